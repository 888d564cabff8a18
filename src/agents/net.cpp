#include "agents/net.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/threads.hpp"
#include "core/tls_stream.hpp"

namespace vk::agents {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using tcp = asio::ip::tcp;

namespace {

// A step's error as the host's socket and ssl modules report it.
[[noreturn]] void raise_step(tls::Stream& s, const asio::error_code& ec) {
    if (ec == asio::error::timed_out) throw TimeoutError("timed out");
    if (ec.category() == asio::error::get_system_category() && ec != asio::error::eof)
        throw OSError(ec.value());
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
        throw std::runtime_error(s.error_text(ec));
    throw tls::TlsError(s.error_text(ec));
}

// One step's outcome, shared between the waiting thread and the loop.
struct StepState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::error_code ec;
    std::string bytes;  // what a read got / what a write sends
    std::size_t n = 0;
};

}  // namespace

NetConnection::NetConnection(std::shared_ptr<EventLoop> loop, std::unique_ptr<tls::Stream> stream, double timeout)
    : loop_(std::move(loop)), stream_(std::move(stream)), timeout_(timeout) {}

NetConnection::~NetConnection() {
    // The stream belongs to the loop's thread; a connection never used there
    // (or already closed) is released here.
    if (stream_ && !loop_->running()) stream_->close();
}

bool NetConnection::tls() const { return stream_->tls(); }

void NetConnection::note_peer() {
    asio::error_code ec;
    auto ep = stream_->socket().remote_endpoint(ec);
    if (!ec) {
        peer_host_ = ep.address().to_string();
        peer_port_ = ep.port();
    }
    auto lp = stream_->socket().local_endpoint(ec);
    if (!ec) local_port_ = lp.port();
}

std::string NetConnection::peer_common_name() {
    SSL* ssl = stream_->native();
    if (!ssl) return {};
    X509* x = SSL_get1_peer_certificate(ssl);
    if (!x) return {};
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf - 1);
    X509_free(x);
    return buf;
}

// Runs one step on the loop and waits for it: the waiting wakes every 50 ms
// for a pending Ctrl-C, and ends when the connection is closed or the loop
// stops under it (the step then counts as aborted).
template <class Step> void NetConnection::run(Step step) {
    auto st = std::make_shared<StepState>();
    auto self = shared_from_this();
    // Spawned from the loop's own thread: the step's frames belong to it.
    asio::post(loop_->context(), [self, st, step]() mutable {
        asio::co_spawn(self->loop_->context(),
                       [self, st, step]() mutable -> awaitable<void> {
                           asio::error_code ec = co_await step(*self->stream_, *st);
                           std::lock_guard lk(st->mu);
                           st->ec = ec;
                           st->done = true;
                           st->cv.notify_all();
                       },
                       asio::detached);
    });
    std::unique_lock lk(st->mu);
    while (!st->done) {
        st->cv.wait_for(lk, kInterruptInterval);
        if (st->done) break;
        if (!loop_->running() || host_exiting()) {
            st->ec = asio::error::operation_aborted;
            break;
        }
        lk.unlock();
        try {
            check_interrupt();
        } catch (...) {
            close();
            lk.lock();
            st->cv.wait_for(lk, std::chrono::seconds(1), [&] { return st->done; });
            throw;
        }
        lk.lock();
    }
    if (st->ec) {
        if (st->ec == asio::error::operation_aborted && closed_) throw OSError(EBADF);
        raise_step(*stream_, st->ec);
    }
}

std::shared_ptr<NetConnection> NetConnection::dial(std::shared_ptr<EventLoop> loop, std::shared_ptr<tls::Context> ctx,
                                                   const std::string& host, std::uint16_t port, double timeout,
                                                   int buffer_bytes) {
    auto c = std::make_shared<NetConnection>(
        loop, std::make_unique<tls::Stream>(loop->context().get_executor(), ctx), timeout);
    // Socket options are set before the connect, on the loop's socket object
    // (nothing runs on it yet).
    tcp::socket& s = c->stream_->socket();
    s.open(tcp::v4());
    asio::error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(buffer_bytes), ignored);
    s.set_option(asio::socket_base::send_buffer_size(buffer_bytes), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
    const int idle = 10, intvl = 5, cnt = 3;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
#endif
    const double t = timeout;
    const std::string h = host;
    try {
        c->run([h, port, t](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
            co_return co_await tls::connect(st, h, port, t);
        });
        c->note_peer();
        if (ctx) {
            // Clients name the host dialled (SNI) when it is a name.
            asio::error_code ec;
            asio::ip::make_address_v4(host, ec);
            if (ec) SSL_set_tlsext_host_name(c->stream_->native(), host.c_str());
            if (ctx->options().check_hostname) {
                X509_VERIFY_PARAM* param = SSL_get0_param(c->stream_->native());
                if (!ec) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
                else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            }
            c->run([t](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
                co_return co_await st.handshake(t);
            });
        }
    } catch (...) {
        c->close();
        throw;
    }
    return c;
}

char* NetConnection::Inbox::room(std::size_t n) {
    if (at == len) {
        at = len = 0;
    } else if (at > 0 && data.size() - len < n) {
        std::memmove(data.data(), data.data() + at, len - at);
        len -= at;
        at = 0;
    }
    if (data.size() - len < n) data.resize(len + n);
    return data.data() + len;
}

void NetConnection::Inbox::append(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len += n;
}

void NetConnection::Inbox::consume(std::size_t n) {
    at += n;
    if (at == len) {
        at = len = 0;
        // A large frame's buffer is not kept for the small ones after it.
        if (data.size() > (std::size_t(4) << 20)) std::string().swap(data);
    }
}

std::size_t NetConnection::take(char* buf, std::size_t max) {
    const std::size_t n = std::min(max, in_.held());
    std::memcpy(buf, in_.head(), n);
    in_.consume(n);
    return n;
}

namespace {
constexpr std::size_t kReadAhead = 64 << 10;

bool peer_closed(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Whether more bytes can be read without waiting.
bool more_ready(tls::Stream& st) {
    if (SSL* ssl = st.native(); ssl && SSL_pending(ssl) > 0) return true;
    asio::error_code ec;
    return st.socket().available(ec) > 0 && !ec;
}
}  // namespace

std::size_t NetConnection::recv_some(char* buf, std::size_t max) {
    if (closed_) throw OSError(EBADF);
    if (max == 0) return 0;
    asio::error_code end;
    {
        std::lock_guard lk(in_mu_);
        if (in_.held()) return take(buf, max);
        if (in_.timeouts > 0) {
            --in_.timeouts;
            throw TimeoutError("timed out");
        }
        if (in_.ended) {
            if (!in_.end) return 0;
            end = in_.end;
        }
    }
    if (end) raise_step(*stream_, end);
    // One step reads what is asked for and whatever else has already arrived.
    const double t = timeout_.load();
    const std::size_t want = std::max(std::min<std::size_t>(max, 1 << 20), kReadAhead);
    run([this, t, want](tls::Stream& st, StepState& s) -> awaitable<asio::error_code> {
        // The server is reading this connection's next frame itself (checked
        // on the loop, where that reading starts).
        if (reading_ahead_) co_return asio::error::already_started;
        s.bytes.resize(want);
        std::size_t total = 0;
        asio::error_code ec;
        do {
            std::size_t n = 0;
            ec = co_await st.read_some(asio::buffer(s.bytes.data() + total, want - total), n, t);
            total += n;
        } while (!ec && total < want && more_ready(st));
        std::lock_guard lk(in_mu_);
        in_.append(s.bytes.data(), total);
        if (peer_closed(ec)) {
            in_.ended = true;
            co_return asio::error_code();
        }
        if (ec && total) {
            // The bytes first; a broken stream's end after them.
            if (ec != asio::error::timed_out) {
                in_.ended = true;
                in_.end = ec;
            }
            co_return asio::error_code();
        }
        co_return ec;
    });
    std::lock_guard lk(in_mu_);
    if (in_.held()) return take(buf, max);
    return 0;
}

awaitable<void> NetConnection::read_ahead_frame(std::int64_t max_size) {
    // How many bytes the frame at the head needs (its prefix alone when it
    // announces more than max_size).
    auto needed = [&]() -> std::size_t {
        if (in_.held() < 4) return 4;
        const auto* p = reinterpret_cast<const unsigned char*>(in_.head());
        const std::uint64_t len = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) |
                                  (std::uint64_t(p[2]) << 8) | p[3];
        if (static_cast<std::int64_t>(len) > max_size) return 4;
        return 4 + static_cast<std::size_t>(len);
    };
    reading_ahead_ = true;
    struct Clear {
        std::atomic<bool>& f;
        ~Clear() { f = false; }
    } clear{reading_ahead_};
    bool retried = false;
    for (;;) {
        std::size_t held, room;
        char* into;
        {
            std::lock_guard lk(in_mu_);
            if (in_.ended || in_.timeouts) co_return;
            const std::size_t want = needed();
            held = in_.held();
            if (held >= want) co_return;
            room = std::max(want - held, kReadAhead);
            into = in_.room(room);
        }
        // Only this coroutine touches the buffer until it returns: the frame's
        // handler runs after it.
        std::size_t n = 0;
        const asio::error_code ec = co_await stream_->read_some(asio::buffer(into, room), n, timeout_.load());
        std::lock_guard lk(in_mu_);
        in_.len += n;
        if (!ec) continue;
        if (ec == asio::error::timed_out) {
            // The reader waits once more for a frame that has not begun.
            if (!retried && held + n == 0) {
                retried = true;
                continue;
            }
            in_.timeouts = held + n == 0 ? 2 : 1;
            co_return;
        }
        in_.ended = true;
        if (!peer_closed(ec)) in_.end = ec;
        co_return;
    }
}

bool NetConnection::head_frame(std::string_view& body) {
    std::lock_guard lk(in_mu_);
    if (in_.held() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.head());
    const std::uint64_t len = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
    if (in_.held() - 4 < len) return false;
    body = std::string_view(in_.head() + 4, static_cast<std::size_t>(len));
    return true;
}

void NetConnection::drop_head_frame() {
    std::string_view body;
    if (!head_frame(body)) return;
    std::lock_guard lk(in_mu_);
    in_.consume(4 + body.size());
}

void NetConnection::send_all(std::string_view bytes) {
    if (closed_) throw OSError(EBADF);
    const double t = timeout_.load();
    auto data = std::make_shared<std::string>(bytes);
    run([t, data](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
        co_return co_await st.write(asio::buffer(*data), t);
    });
}

void NetConnection::close() noexcept {
    if (closed_.exchange(true)) return;
    auto self = weak_from_this().lock();
    if (self && loop_->running()) {
        asio::post(loop_->context(), [self] { self->stream_->close(); });
    } else {
        try {
            stream_->close();
        } catch (...) {
        }
    }
}

// ---- the server ----

struct Server::Impl {
    std::optional<tcp::acceptor> acceptor;
    std::mutex mu;
    std::set<std::shared_ptr<NetConnection>> conns;
    std::condition_variable ended_cv;
    bool ended = false;
    int handlers = 0;  // connection handlers queued or running on the shared executor
    std::shared_ptr<void> exit_token;
};

Server::Server(std::shared_ptr<EventLoop> loop, std::shared_ptr<tls::Context> ctx, std::shared_ptr<ServerPort> port,
               double timeout)
    : impl_(std::make_unique<Impl>()), loop_(std::move(loop)), ctx_(std::move(ctx)), port_cb_(std::move(port)),
      timeout_(timeout) {}

Server::~Server() = default;

void Server::listen(const std::string& host, std::uint16_t port) {
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(host == "localhost" ? std::string("127.0.0.1") : host, ec);
    if (ec) throw OSError(EINVAL, {}, "invalid address: " + host);
    tcp::acceptor a(loop_->context());
    tcp::endpoint ep(addr, port);
    a.open(tcp::v4(), ec);
    if (ec) throw OSError(ec.value());
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) throw OSError(ec.value());
    a.listen(5, ec);
    if (ec) throw OSError(ec.value());
    port_ = a.local_endpoint().port();
    host_ = addr.to_string();
    impl_->acceptor.emplace(std::move(a));
}

namespace {

// Runs `work` on the shared executor and resumes the awaiting coroutine on
// its own loop with the result (false when `work` threw). The task holds
// what `work` captured (the connection, and through it the loop) until the
// resumption is queued, so the loop outlives every handler in flight. The
// server's handler count covers the task until `work` has returned.
template <class Work> awaitable<bool> on_executor(Server::Impl& im, Work work) {
    auto ex = co_await asio::this_coro::executor;
    {
        std::lock_guard lk(im.mu);
        ++im.handlers;
    }
    const bool r = co_await asio::async_initiate<decltype(use_awaitable), void(bool)>(
        [&](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(shared_executor(), [w = work, h, ex, &im]() mutable {
                bool out = false;
                if (!host_exiting()) {
                    try {
                        out = w();
                    } catch (...) {
                    }
                }
                {
                    std::lock_guard lk(im.mu);
                    if (--im.handlers == 0) im.ended_cv.notify_all();
                }
                asio::post(ex, [h, out]() mutable { std::move(*h)(out); });
            });
        },
        use_awaitable);
    co_return r;
}

}  // namespace

void Server::start() {
    auto self = shared_from_this();
    // At host exit the server stops, and the handlers in flight get until the
    // deadline to end.
    std::weak_ptr<Server> weak = self;
    ExitHook hook;
    hook.wake = [weak] {
        if (auto s = weak.lock()) s->stop();
    };
    hook.wait = [weak](std::chrono::steady_clock::time_point deadline) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lk(s->impl_->mu);
        s->impl_->ended_cv.wait_until(lk, deadline, [&] { return s->impl_->handlers == 0; });
    };
    impl_->exit_token = add_exit_hook(std::move(hook));
    asio::co_spawn(
        loop_->context(),
        [self]() -> awaitable<void> {
            Impl& im = *self->impl_;
            while (!self->stopped_) {
                auto [ec, sock] = co_await im.acceptor->async_accept(as_tuple(use_awaitable));
                if (self->stopped_) break;
                if (ec) {
                    if (ec == asio::error::operation_aborted) break;
                    auto port = self->port_cb_;
                    const std::string text = asio::system_error(ec).what();
                    asio::post(shared_executor(), [port, text] { port->accept_error(text); });
                    continue;
                }
                // Each connection goes its own way: handshakes run side by side.
                asio::co_spawn(
                    self->loop_->context(),
                    [self, s = std::move(sock)]() mutable -> awaitable<void> {
                        auto c = std::make_shared<NetConnection>(
                            self->loop_, std::make_unique<tls::Stream>(std::move(s), self->ctx_), self->timeout_);
                        c->note_peer();
                        {
                            std::lock_guard lk(self->impl_->mu);
                            if (self->stopped_) {
                                c->stream().close();
                                co_return;
                            }
                            self->impl_->conns.insert(c);
                        }
                        auto port = self->port_cb_;
                        asio::error_code ec = co_await c->stream().handshake(c->timeout());
                        if (ec) {
                            if (ec != asio::error::timed_out && !self->stopped_) {
                                const std::string text = c->stream().error_text(ec);
                                asio::post(shared_executor(), [port, text] { port->accept_error(text); });
                            }
                            c->close();
                            c->stream().close();
                            std::lock_guard lk(self->impl_->mu);
                            self->impl_->conns.erase(c);
                            co_return;
                        }
                        co_await self->serve(c);
                    },
                    asio::detached);
            }
            std::lock_guard lk(im.mu);
            im.ended = true;
            im.ended_cv.notify_all();
        },
        asio::detached);
}

awaitable<void> Server::serve(std::shared_ptr<NetConnection> c) {
    // Holds the server (and its Impl, which handlers count in) to the end.
    std::shared_ptr<Server> self = shared_from_this();
    std::shared_ptr<ServerPort> port = port_cb_;
    auto going = [&] { return !stopped_ && !c->closed() && !host_exiting(); };
    auto open_work = [port, c] { return port->opened(c); };
    const bool opened = co_await on_executor(*impl_, open_work);
    int stage = 0;
    bool ok = opened;
    while (ok && going()) {
        const std::int64_t max_size = port->max_message_size();
        co_await c->read_ahead_frame(max_size);
        if (!going()) break;
        // Frames that need no host code are answered here, in their turn.
        if (stage >= 2 && c->native_answers) {
            std::string reply;
            ServerPort::Answer a = ServerPort::Answer::NotHere;
            std::string_view body;
            if (c->head_frame(body)) a = port->answer(body, reply);
            if (a != ServerPort::Answer::NotHere) {
                c->drop_head_frame();
                if (a == ServerPort::Answer::Reply) {
                    // Frames written by other threads never interleave with it; a
                    // failed write ends the connection at the next read.
                    const bool free_to_send = c->send_mutex().try_lock();
                    if (free_to_send) {
                        const double t = c->timeout();
                        asio::error_code ec = co_await c->stream().write(asio::buffer(reply), t);
                        (void)ec;
                        c->send_mutex().unlock();
                    } else {
                        auto write_work = [c, reply] {
                            std::lock_guard lk(c->send_mutex());
                            c->send_all(reply);
                            return true;
                        };
                        (void)co_await on_executor(*impl_, write_work);
                    }
                }
                continue;
            }
        }
        auto frame_work = [port, c, stage] { return port->frame(c, stage); };
        ok = co_await on_executor(*impl_, frame_work);
        ++stage;
    }
    if (opened) {
        auto end_work = [port, c, stage] {
            port->ended(c, stage);
            return true;
        };
        (void)co_await on_executor(*impl_, end_work);
    }
    c->close();
    std::lock_guard lk(impl_->mu);
    impl_->conns.erase(c);
}

void Server::stop() {
    if (stopped_.exchange(true)) return;
    auto self = shared_from_this();
    std::vector<std::shared_ptr<NetConnection>> conns;
    {
        std::lock_guard lk(impl_->mu);
        conns.assign(impl_->conns.begin(), impl_->conns.end());
    }
    for (auto& c : conns) c->close();
    if (loop_->running() && !loop_->in_loop_thread()) {
        // The listening socket is closed on the loop, and closed when this
        // returns (new connections are then refused).
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        asio::post(loop_->context(), [self, closed] {
            asio::error_code ignored;
            if (self->impl_->acceptor) self->impl_->acceptor->close(ignored);
            closed->set_value();
        });
        done.wait_for(std::chrono::seconds(2));
    } else if (loop_->running()) {
        asio::error_code ignored;
        if (impl_->acceptor) impl_->acceptor->close(ignored);
    } else {
        asio::error_code ignored;
        if (impl_->acceptor) impl_->acceptor->close(ignored);
        std::lock_guard lk(impl_->mu);
        impl_->ended = true;
        impl_->ended_cv.notify_all();
    }
}

void Server::wait_ended() {
    std::unique_lock lk(impl_->mu);
    while (!impl_->ended) {
        impl_->ended_cv.wait_for(lk, kInterruptInterval);
        if (!loop_->running() || host_exiting()) return;
        lk.unlock();
        check_interrupt();
        lk.lock();
    }
}

}  // namespace vk::agents
