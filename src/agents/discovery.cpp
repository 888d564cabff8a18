/*
 * Signs, checks and exchanges small JSON records over UDP, so that holders of one secret can find
 * each other. On the answering side each datagram goes from the receive loop into a judging step,
 * which parses it, runs it through a chain of refusals and sends back a signed reply. On the
 * asking side one cycle sends a broadcast and ends with the first of a reply, a timeout, an error
 * or a cancel. Sockets are worked by handlers posted to an event loop's thread, so most of their
 * state needs no lock. The blocking call and the fixed responder at the end wrap these two sides,
 * each with a loop of its own.
 */
#include "agents/discovery.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "agents/signing.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/pyjson.hpp"

namespace vk::agents::discovery {

using asio::ip::udp;

namespace {

// Guards the address below, which is read and replaced through the two accessors further down.
std::mutex g_addr_mu;
std::string g_broadcast_address = "255.255.255.255";

// Works on a copy, so the caller's record keeps its signature for the replay check that follows
// verification.
Record without_signature(const Record& record) {
    Record r = record;
    r.erase("signature");
    return r;
}

// Takes a numeric IPv4 address only: no name is resolved, so "localhost" ends in the EINVAL error.
udp::endpoint endpoint_of(const std::string& host, std::uint16_t port) {
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(host, ec);
    if (ec) throw OSError(EINVAL, {}, "invalid address: " + host);
    return udp::endpoint(addr, port);
}

}  // namespace

// Sorting makes the signed bytes independent of member order: {"b":1,"a":2} and {"a":2,"b":1} give
// the same text, so a receiver can rebuild it from a record that travelled in another order.
std::string signing_text(const Record& record) {
    pyjson::Options o;
    o.sort_keys = true;
    return pyjson::dumps(record, o);
}

std::string sign(std::string_view secret, const Record& record) {
    return hmac_sha256_hex(secret, signing_text(record));
}

bool verify(std::string_view secret, const Record& record) {
    if (!record.is_object()) return false;
    auto it = record.find("signature");
    if (it == record.end() || !it->is_string()) return false;
    std::string expected;
    try {
        expected = sign(secret, without_signature(record));
    } catch (const std::exception&) {
        // A record that cannot be written out as JSON text cannot be signed either, so it counts
        // as unverified instead of raising into the receive loop.
        return false;
    }
    return equal_in_constant_time(expected, it->get_ref<const std::string&>());
}

std::string wire_text(const Record& record) { return pyjson::dumps(record); }

std::optional<Record> parse(std::string_view payload) {
    try {
        // The limits bound the work one datagram can cause: nesting beyond 32 levels or more than
        // 4096 bytes ends in the catch below, like any malformed text.
        pyjson::Limits lim;
        lim.max_depth = 32;
        lim.max_bytes = kDatagramBytes;
        Record r = pyjson::loads(payload, lim);
        if (!r.is_object()) return std::nullopt;
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- replay guard ---------------------------------------------------------------------------

ReplayGuard::ReplayGuard(double window, std::size_t max_entries) : window_(window), max_(max_entries) {}

// The caller verifies the signature first, so only signatures made with the secret take up room
// here. A refused record leaves nothing behind; an admitted one is entered in both the lookup map
// and the queue, which must stay in step.
bool ReplayGuard::admit(const Record& record, double now) {
    auto ts = record.find("timestamp");
    auto sig = record.find("signature");
    if (ts == record.end() || !ts->is_number() || sig == record.end() || !sig->is_string()) return false;
    const double t = ts->get<double>();
    if (!std::isfinite(t) || std::fabs(now - t) > window_) return false;
    const std::string& s = sig->get_ref<const std::string&>();
    std::lock_guard lk(mu_);
    // Forget signatures whose records can no longer be fresh.
    while (!order_.empty() && (order_.front().first < now - 2 * window_ || order_.size() >= max_)) {
        seen_.erase(order_.front().second);
        order_.pop_front();
    }
    if (seen_.count(s)) return false;
    seen_.emplace(s, now);
    order_.emplace_back(now, s);
    return true;
}

std::size_t ReplayGuard::size() const {
    std::lock_guard lk(mu_);
    return seen_.size();
}

// ---- responder ------------------------------------------------------------------------------

struct Responder::Impl {
    // Held by shared pointer and captured by the handlers, so the socket, buffer and sender
    // address outlive the responder while a receive is still pending.
    explicit Impl(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    // The one spare byte tells an oversized datagram from one that just fits: 4096 bytes are
    // judged, while a longer one fills 4097 and is dropped.
    std::array<char, kDatagramBytes + 1> buf{};
    udp::endpoint from;
    std::atomic<bool> open{false};
    std::uint16_t port = 0;
};

// The implementation is declared first in the class and so is built first, while the loop argument
// has not yet been moved from.
Responder::Responder(std::shared_ptr<EventLoop> loop, std::shared_ptr<ResponderPort> port)
    : impl_(std::make_shared<Impl>(loop->context())), loop_(std::move(loop)), port_cb_(std::move(port)) {}

Responder::~Responder() { stop(); }

void Responder::start(const std::string& host, std::uint16_t port) {
    if (impl_->open.load()) return;
    const udp::endpoint ep = endpoint_of(host, port);
    asio::error_code ec;
    udp::socket& s = impl_->sock;
    // Each step runs only if the one before it succeeded, so the first error code survives to be
    // thrown after the socket is closed.
    s.open(udp::v4(), ec);
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) s.bind(ep, ec);
    if (ec) {
        asio::error_code ignored;
        s.close(ignored);
        throw OSError(ec.value());
    }
    // Asked from the socket because a requested port of 0 lets the system choose one.
    impl_->port = s.local_endpoint(ec).port();
    // Must be set before the receive is posted, since receiving returns at once while this is
    // false. Taking a shared pointer to itself also requires that the responder is owned by one.
    impl_->open = true;
    loop_->start();
    auto self = shared_from_this();
    loop_->post([self] { self->receive(); });
}

void Responder::stop() {
    // The exchange lets one caller do the closing and makes repeated stops harmless. Clearing the
    // flag first also keeps a handler that is still running from arming another receive.
    if (!impl_->open.exchange(false)) return;
    auto impl = impl_;
    auto done = std::make_shared<std::promise<void>>();
    // The socket belongs to the loop's thread: close it there (or here when the
    // loop no longer runs).
    if (loop_->running() && !loop_->in_loop_thread()) {
        auto fut = done->get_future();
        loop_->post([impl, done] {
            asio::error_code ignored;
            impl->sock.close(ignored);
            done->set_value();
        });
        if (fut.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return;
    }
    asio::error_code ignored;
    impl->sock.close(ignored);
}

bool Responder::running() const { return impl_->open.load(); }
std::uint16_t Responder::port() const { return impl_->port; }

void Responder::receive() {
    if (!impl_->open.load()) return;
    // The pending handler holds the responder weakly, so waiting for a datagram does not keep it
    // alive.
    std::weak_ptr<Responder> weak = weak_from_this();
    auto impl = impl_;
    impl->sock.async_receive_from(asio::buffer(impl->buf), impl->from,
                                  [weak, impl](const asio::error_code& ec, std::size_t n) {
                                      auto self = weak.lock();
                                      if (!self || !impl->open.load() || ec == asio::error::operation_aborted) return;
                                      if (!ec && n <= kDatagramBytes) {
                                          try {
                                              self->judge(impl->from.address().to_string(), impl->from.port(),
                                                          std::string(impl->buf.data(), n));
                                          } catch (const std::exception& e) {
                                              self->port_cb_->note(10, std::string("Discovery responder error: ") +
                                                                           e.what());
                                          }
                                      }
                                      // The next receive is armed only after judging ends, because
                                      // both use the same buffer and sender address. Receive
                                      // errors other than an abort also come here, so one failure
                                      // does not end the answering.
                                      self->receive();
                                  });
}

void Responder::judge(const std::string& ip, std::uint16_t port, std::string payload) {
    auto rec = parse(payload);
    if (!rec) return;
    auto type = rec->find("type");
    if (type == rec->end() || !type->is_string() || type->get_ref<const std::string&>() != "DISCOVERY") return;
    // Our own broadcast comes back to us: never answer it.
    auto id = rec->find("agent_id");
    if (id != rec->end() && id->is_number_integer() && id->get<std::int64_t>() == port_cb_->own_id()) return;
    if (!port_cb_->trusted(ip)) {
        port_cb_->note(10, "[==] Ignoring discovery from untrusted network: " + ip);
        return;
    }
    // Read once, so the check and the reply use the same secret even if the owner changes it in
    // between.
    const std::string secret = port_cb_->secret();
    if (secret.empty()) return;
    if (!verify(secret, *rec)) {
        port_cb_->note(30, "[=-=] Invalid discovery signature from " + ip);
        return;
    }
    // Comes after verification and before the allowance: a datagram refused by the allowance has
    // already used up its signature and is not admitted when sent again.
    if (!replay_.admit(*rec, wall_time())) {
        port_cb_->note(30, "[=-=] Stale or replayed discovery message from " + ip);
        return;
    }
    if (!port_cb_->rate_ok(ip)) return;
    Record reply = port_cb_->response();
    // Signing covers every member present, so a signature left in the record would be signed too
    // and the receiver's check, which removes it, would fail.
    reply.erase("signature");
    reply["signature"] = sign(secret, reply);
    const std::string text = wire_text(reply);
    // The answer leaves from a socket of its own: a reply from the discovery
    // port would read as the broadcaster's own answer.
    ++answered_;
    // The count has already risen at this point, so whoever holds the reply finds it counted; a
    // failed send takes it back.
    asio::error_code ec;
    udp::socket out(loop_->context());
    out.open(udp::v4(), ec);
    if (!ec) out.send_to(asio::buffer(text), udp::endpoint(impl_->from.address(), port), 0, ec);
    if (ec) {
        --answered_;
        port_cb_->note(10, "Discovery reply error: " + ec.message());
    }
}

// ---- one broadcast cycle --------------------------------------------------------------------

namespace {

struct Cycle {
    Cycle(asio::io_context& io, ReplyDone d) : sock(io), timer(io), done(std::move(d)) {}
    udp::socket sock;
    asio::steady_timer timer;
    std::array<char, kReplyBytes> buf{};
    udp::endpoint from;
    std::string payload;
    ReplyDone done;
    // A plain flag is enough because finishing happens on the loop's thread only.
    bool finished = false;

    void finish(std::optional<Reply> r, std::exception_ptr e) {
        if (finished) return;
        // Set before the timer and socket are ended, so their handlers, which run later, find the
        // cycle over and the callback runs once.
        finished = true;
        asio::error_code ignored;
        timer.cancel();
        sock.close(ignored);
        auto d = std::move(done);
        d(std::move(r), e);
    }
};

}  // namespace

CancelFn broadcast_once(const std::shared_ptr<EventLoop>& loop, std::string address, std::uint16_t port,
                        std::string payload, double wait, ReplyDone done) {
    // Each handler shares ownership of the cycle, which keeps the socket, buffer and payload alive
    // until the last of them has run.
    auto c = std::make_shared<Cycle>(loop->context(), std::move(done));
    c->payload = std::move(payload);
    loop->start();
    loop->post([c, address = std::move(address), port, wait] {
        try {
            const udp::endpoint to = endpoint_of(address, port);
            asio::error_code ec;
            c->sock.open(udp::v4(), ec);
            if (!ec) c->sock.set_option(asio::socket_base::broadcast(true), ec);
            if (!ec) c->sock.send_to(asio::buffer(c->payload), to, 0, ec);
            if (ec) throw OSError(ec.value());
        } catch (...) {
            // Ends the cycle before either wait is armed, so a failed send is reported at once and
            // not after the timeout.
            c->finish(std::nullopt, std::current_exception());
            return;
        }
        c->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(wait, 0.0))));
        // A cancelled timer arrives with an error code and is ignored; only a real expiry means
        // that no reply came.
        c->timer.async_wait([c](const asio::error_code& ec) {
            if (!ec) c->finish(std::nullopt, nullptr);
        });
        c->sock.async_receive_from(asio::buffer(c->buf), c->from, [c](const asio::error_code& ec, std::size_t n) {
            if (c->finished) return;
            // A datagram longer than the buffer is cut to its first bytes, as
            // a read of that many bytes takes it.
            if (ec && ec != asio::error::message_size) {
                c->finish(std::nullopt, ec == asio::error::operation_aborted
                                            ? nullptr
                                            : std::make_exception_ptr(OSError(ec.value())));
                return;
            }
            c->finish(Reply{c->from.address().to_string(), c->from.port(), std::string(c->buf.data(), n)}, nullptr);
        });
    });
    // The hook holds the loop weakly, so keeping it does not prolong the loop; once the loop is
    // gone it does nothing. The finish is posted because the cycle belongs to the loop's thread,
    // and it has no effect on a cycle already over.
    std::weak_ptr<EventLoop> wl = loop;
    return [c, wl] {
        if (auto l = wl.lock()) l->post([c] { c->finish(std::nullopt, nullptr); });
    };
}

std::string broadcast_address() {
    std::lock_guard lk(g_addr_mu);
    return g_broadcast_address;
}

void set_broadcast_address(std::string address) {
    std::lock_guard lk(g_addr_mu);
    g_broadcast_address = std::move(address);
}

std::optional<Reply> broadcast_and_wait(const std::string& address, std::uint16_t port, const std::string& payload,
                                        double wait) {
    auto loop = std::make_shared<EventLoop>("DiscoveryTest");
    // Shared because the callback type needs a copyable callable and a promise can only be moved.
    auto prom = std::make_shared<std::promise<std::pair<std::optional<Reply>, std::exception_ptr>>>();
    auto fut = prom->get_future();
    broadcast_once(loop, address, port, payload, wait,
                   [prom](std::optional<Reply> r, std::exception_ptr e) { prom->set_value({std::move(r), e}); });
    auto [reply, err] = fut.get();
    // The loop is stopped before the error is rethrown, so both outcomes leave it ended.
    loop->stop();
    if (err) std::rethrow_exception(err);
    return reply;
}

struct FixedResponder::Decisions final : ResponderPort {
    std::string key;
    std::int64_t id = 0;
    std::set<std::string> trusted_ips;
    int limit = 5;
    std::map<std::string, int> seen;
    Record reply;
    std::mutex mu;
    std::string secret() override { return key; }
    std::int64_t own_id() override { return id; }
    bool trusted(const std::string& ip) override { return trusted_ips.count(ip) > 0; }
    bool rate_ok(const std::string& ip) override {
        std::lock_guard lk(mu);
        // Counts before comparing, and the count never resets: with a limit of 5 the first five
        // datagrams of an address pass and the sixth is refused.
        return ++seen[ip] <= limit;
    }
    Record response() override { return reply; }
    void note(int, const std::string&) override {}
};

FixedResponder::FixedResponder(std::string secret, std::int64_t own_id, std::vector<std::string> trusted, int limit,
                               Record reply) {
    auto d = std::make_shared<Decisions>();
    d->key = std::move(secret);
    d->id = own_id;
    d->trusted_ips = {trusted.begin(), trusted.end()};
    d->limit = limit;
    d->reply = std::move(reply);
    loop_ = std::make_shared<EventLoop>("DiscoveryTest");
    responder_ = std::make_shared<Responder>(loop_, d);
}

std::uint16_t FixedResponder::start(const std::string& host, std::uint16_t port) {
    responder_->start(host, port);
    return responder_->port();
}

std::uint64_t FixedResponder::answered() const { return responder_->answered(); }

void FixedResponder::stop() {
    // The responder goes first, because its close is posted to the loop and needs it still
    // running.
    responder_->stop();
    loop_->stop();
}

}  // namespace vk::agents::discovery
