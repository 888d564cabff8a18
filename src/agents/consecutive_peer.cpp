/*
 * Serves predictions to other peers over TCP and asks them for theirs. An accept loop on its own
 * thread admits allowed addresses and gives each connection a thread, which demands an "auth"
 * message before it answers requests. The asking side keeps one authenticated link per "host:port"
 * and lets one exchange at a time use it. Both sides go through send_message and receive_message,
 * which sign, check and bar repeats. run_mu_ guards the server's state and counters, lock_ the
 * cached links; stop_server takes run_mu_ while holding lock_, so never take them the other way
 * round.
 */
#include "agents/consecutive_peer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "agents/consecutive_peer_net.hpp"
#include "agents/deadline.hpp"
#include "agents/signing.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "core/pyjson.hpp"
#include "core/random.hpp"
#include "core/threads.hpp"
#include "core/value_text.hpp"

namespace vk::agents {
namespace {

constexpr const char* kTag = "[ConsecutivePeerAgent] ";

void say(std::string_view line) { io::print(std::string(kTag) + std::string(line)); }

// A missing member and one that is not a string both give an empty text, so callers can compare
// with "auth" or "ok" without checking the type first.
std::string text_member(const Tree& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A received member as a plain value where it is one (no host call needed).
std::optional<Value> plain_value(const Tree& t) {
    switch (t.type()) {
        case Tree::value_t::null: return Value();
        case Tree::value_t::boolean: return Value(t.get<bool>());
        case Tree::value_t::number_integer: return Value(t.get<std::int64_t>());
        case Tree::value_t::number_float: return Value(t.get<double>());
        case Tree::value_t::string: return Value(t.get<std::string>());
        // Arrays, objects and whatever else is not listed are left to the caller, which asks the
        // host object or uses a fallback of its own.
        default: return std::nullopt;
    }
}

// The JSON text of a plain value (nullopt for host values and trees).
std::optional<std::string> plain_json(const Value& v) {
    pyjson::Writer w;
    if (v.is_none()) w.null();
    else if (auto b = std::get_if<bool>(&v.v)) w.boolean(*b);
    else if (auto i = std::get_if<std::int64_t>(&v.v)) w.integer(*i);
    else if (auto d = std::get_if<double>(&v.v)) w.number(*d);
    else if (auto t = v.text()) w.string(*t);
    else return std::nullopt;
    return w.take();
}

// Compares the spelling only and resolves no names. Callers also compare the port, as another peer
// may run on the same machine.
bool is_self_host(const std::string& h) { return h == "127.0.0.1" || h == "localhost" || h == "local"; }

// The first 16 bytes of a 64-digit signature, as the key of the replay table.
std::string signature_key(std::string_view hex) {
    std::string out(16, '\0');
    // Expects lower-case hex digits. That holds because receive_message calls fresh only after the
    // signature matched our own hex text. For example "a3" gives 10 << 4 | 3, the byte 163.
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<char>((nib(hex[2 * i]) << 4) | nib(hex[2 * i + 1]));
    return out;
}

// One decimal, so 0.873 is shown as "87.3%".
std::string percent(double x) { return pyfmt::format(x, ".1%"); }

// Waits for a link's exchange lock, checking for Ctrl-C; false when `seconds` pass first.
bool take_exchange(TimedLock& lock, double seconds) {
    return lock.try_lock_until(within_operation(std::chrono::steady_clock::now() + limit_span(seconds)), [] {
        check_interrupt();
        run_wait_check();
    });
}

}  // namespace

// ---- texts ------------------------------------------------------------------------------------

std::string json_string(std::string_view utf8) {
    std::string out = "\"";
    pyjson::append_escaped(out, utf8);
    out += '"';
    return out;
}

std::string json_of(const Tree& t) { return tree_json(t, false); }

// The text both sides sign: members sorted by name, without "signature". The members type="ping"
// and timestamp=1.5 give {"timestamp": 1.5, "type": "ping"} in whatever order they came. Values
// are JSON text already and go in as they are. A change of a separator or of the order here makes
// peers that still use the old form refuse every message.
std::string peer_signing_text(const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<const std::pair<std::string, std::string>*> items;
    items.reserve(members.size());
    for (const auto& m : members)
        if (m.first != "signature") items.push_back(&m);
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::size_t size = 2;
    // Eight bytes a member cover the quotes, the colon and the separator. Escaped names can take
    // more; the string then simply grows.
    for (const auto* m : items) size += m->first.size() + m->second.size() + 8;
    std::string out;
    out.reserve(size);
    out += '{';
    bool first = true;
    for (const auto* m : items) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        pyjson::append_escaped(out, m->first);
        out += "\": ";
        out += m->second;
    }
    out += '}';
    return out;
}

// Writes the parsed values out again for signing, so the whitespace and member order of the
// received frame do not matter. The sender's value texts must match what json_of writes for the
// same values, or the signature fails.
std::vector<std::pair<std::string, std::string>> members_of(const Tree& message) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(message.size());
    for (auto it = message.begin(); it != message.end(); ++it) out.emplace_back(it.key(), json_of(it.value()));
    return out;
}

// Written like a Python address tuple, for example ('localhost', 5000).
std::string address_text(const std::string& ip, std::int64_t port) {
    return "(" + pyfmt::repr(std::string_view(ip)) + ", " + std::to_string(port) + ")";
}

// ---- state ------------------------------------------------------------------------------------

struct PeerAgent::Run {
    // Set by serve under run_mu_ once the port is bound; null before that and when the set-up
    // failed.
    std::shared_ptr<PeerListener> listener;
    // The server context copied to each accepted connection; null when TLS is off.
    std::shared_ptr<tls::Context> tls;
    bool stopping = false;  // under run_mu_
    bool ended = false;     // under run_mu_
};

// The host may be null: TLS is then off and predict_local gives its default answer. Threads and
// the exit hook use shared_from_this and weak_from_this, so the agent has to be owned by a
// shared_ptr.
PeerAgent::PeerAgent(std::string id, std::int64_t p, std::string secret_key, std::shared_ptr<PeerHost> host)
    : peer_id(std::move(id)), port(p), host_(std::move(host)), secret_(std::move(secret_key)) {}

PeerAgent::~PeerAgent() = default;

// Returns a copy, so the accept loop can search it without the lock; a changed list counts from
// the next connection on.
std::set<std::string> PeerAgent::allowed_ips() const {
    std::lock_guard lk(ips_mu_);
    return allowed_ips_;
}

void PeerAgent::set_allowed_ips(std::set<std::string> ips) {
    std::lock_guard lk(ips_mu_);
    allowed_ips_ = std::move(ips);
}

// The counters are read one after another, so they are no exact snapshot of one moment.
// connected_peers counts the cached outgoing links, not the clients being served.
PeerStats PeerAgent::stats() const {
    PeerStats s;
    s.predictions = predictions_.load();
    s.peer_requests = peer_requests_.load();
    s.errors = errors_.load();
    std::lock_guard lk(lock_);
    s.connected_peers = static_cast<std::int64_t>(peers_.size());
    return s;
}

std::vector<PeerEntry> PeerAgent::connected_peers() const {
    std::lock_guard lk(lock_);
    return peers_;
}

// Gives 0 until serve has published its listener, and again once a stop begins, so it tells
// whether an asynchronous start has succeeded.
std::uint16_t PeerAgent::listening_port() const {
    std::lock_guard lk(run_mu_);
    return run_ && run_->listener && !run_->ended && running.load() ? static_cast<std::uint16_t>(port) : 0;
}

// ---- wire -------------------------------------------------------------------------------------

std::string PeerAgent::sign(const std::vector<std::pair<std::string, std::string>>& members) const {
    return hmac_sha256_hex(secret_.view(), peer_signing_text(members));
}

bool PeerAgent::verify(const std::vector<std::pair<std::string, std::string>>& members,
                       std::string_view signature) const {
    const std::string expected = sign(members);
    io::print(std::string(kTag) + "Comparing Signature and verifying...");
    // Compares in constant time, so the duration does not tell how much of a wrong signature was
    // right.
    return equal_in_constant_time(expected, signature);
}

// Returns nullopt without a connection, false when sending failed (told here) and true when the
// whole frame was handed over. Callers take the first two alike.
std::optional<bool> PeerAgent::send_message(Connection* c, const Outgoing& message) {
    if (!c) {
        io::print("[=] Sock is None !");
        return std::nullopt;
    }
    try {
        // A copy, so the timestamp and signature do not end up in the caller's message.
        auto members = message.members;
        const std::string stamp = pyfmt::repr(wall_time());
        // Replaces a member of the same name or appends one. The frame then holds a name once even
        // if the caller had set its own timestamp.
        auto put = [&](const char* key, std::string value) {
            for (auto& m : members)
                if (m.first == key) {
                    m.second = std::move(value);
                    return;
                }
            members.emplace_back(key, std::move(value));
        };
        put("timestamp", stamp);
        // Has to follow the timestamp, because the signature covers it; a signature without it
        // could not tie a message to its moment.
        put("signature", json_string(sign(members)));
        std::size_t size = 2;
        for (const auto& m : members) size += m.first.size() + m.second.size() + 8;
        // Four bytes are kept free for the length, which is known only when the body is complete;
        // put_frame_length fills them in.
        std::string frame(4, '\0');
        frame.reserve(4 + size);
        frame += '{';
        bool first = true;
        for (const auto& m : members) {
            if (!first) frame += ", ";
            first = false;
            frame += '"';
            pyjson::append_escaped(frame, m.first);
            frame += "\": ";
            frame += m.second;
        }
        frame += '}';
        put_frame_length(frame);
        // Held for the sending only, after the signing is done. Two threads writing to one
        // connection would otherwise mix their frames.
        std::lock_guard lk(c->send_mutex());
        c->send_all(frame);
        return true;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        say(std::string("Send error: ") + e.what());
        return false;
    }
}

// Accepts a message once and only near its own time. Call it after the signature is verified: it
// records what it accepts, and unverified messages would fill the table. The sender's clock and
// ours may differ by kFreshWindow at most.
bool PeerAgent::fresh(const Tree& message, std::string_view signature) {
    auto it = message.find("timestamp");
    if (it == message.end() || !it->is_number()) return false;
    const double ts = it->get<double>();
    const double now = wall_time();
    // The finite test comes first because every comparison with NaN is false, so a NaN timestamp
    // would pass the window test.
    if (!std::isfinite(ts) || std::fabs(ts - now) > kFreshWindow) return false;
    std::string key = signature_key(signature);
    std::lock_guard lk(seen_mu_);
    // An entry goes once its timestamp has left the window; from then on the test above refuses
    // the message anyway. The queue is in order of arrival and not of expiry, so an entry may stay
    // a little longer behind a later one, which only costs space.
    while (!seen_order_.empty() && seen_order_.front().first < now) {
        seen_.erase(seen_order_.front().second);
        seen_order_.pop_front();
    }
    // A full table refuses new messages and does not drop old entries, since a forgotten signature
    // could be accepted a second time within the window.
    if (seen_.count(key) || seen_.size() >= kRecentSignatures) return false;
    seen_.insert(key);
    // The entry lasts until the timestamp plus the window. A message stamped 5 seconds ahead of
    // our clock is therefore remembered 5 seconds longer than one stamped now.
    seen_order_.emplace_back(ts + kFreshWindow, std::move(key));
    return true;
}

// Reads one frame and returns it only if it parses, is signed and is fresh. Everything else gives
// nullopt, and callers then end the connection or drop it from the cache. An interrupt is passed
// on.
std::optional<Received> PeerAgent::receive_message(Connection& c) {
    try {
        bool consumed = false;
        FrameRead f = read_frame(c, max_message_size.load(), kPeerReadChunk, consumed, [](const FrameRead& r) {
            io::print(std::string(kTag) + "Got data length: " + bytes_repr(r.prefix));
        });
        // The peer simply ended, so this is not counted as an error, unlike a frame over the size
        // limit.
        if (f.end == FrameRead::End::Empty || f.end == FrameRead::End::Closed) return std::nullopt;
        if (f.end == FrameRead::End::TooLarge) {
            ++errors_;
            return std::nullopt;
        }
        Received r;
        try {
            check_utf8(f.body);
            r.message = parse_message(f.body);
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            ++errors_;
            io::log_warning(std::string("[=] Invalid JSON from peer: ") + e.what());
            return std::nullopt;
        }
        say("Received a message!");
        Tree& m = r.message;
        if (!m.is_object()) {
            ++errors_;
            // Names the kind as Python would; what is left after the other tests is a number
            // without a fraction, hence "int".
            const char* kind = m.is_array() ? "list" : m.is_string() ? "str" : m.is_boolean() ? "bool"
                               : m.is_null() ? "NoneType" : m.is_number_float() ? "float" : "int";
            say(std::string("Receive error: a message must be a JSON object, not ") + kind);
            return std::nullopt;
        }
        auto sig = m.find("signature");
        if (sig == m.end()) {
            ++errors_;
            say("Invalid signature authentication from message, Message Ignored.");
            return std::nullopt;
        }
        // The TypeErrors thrown here are caught at the end of this method: they count as one error
        // and give nullopt.
        if (!sig->is_string()) throw TypeError("a signature must be str, not " + std::string(sig->type_name()));
        const std::string signature = sig->get<std::string>();
        if (!std::all_of(signature.begin(), signature.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
            throw TypeError("comparing strings with non-ASCII characters is not supported");
        // Taken out before verifying because the signature is not part of the signed text; it is
        // put back afterwards for the caller.
        m.erase("signature");
        // The order matters: fresh runs only when verify succeeded, so a forged message leaves no
        // trace in the table of signatures.
        if (!verify(members_of(m), signature) || !fresh(m, signature)) {
            ++errors_;
            say("Invalid signature authentication from message, Message Ignored.");
            return std::nullopt;
        }
        m["signature"] = signature;
        // Decoding works on the tree itself, so it waits until the signature has been checked
        // against the members as they were sent.
        decode_arrays(m, r.arrays, true);
        return r;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        ++errors_;
        say(std::string("Receive error: ") + e.what());
        return std::nullopt;
    }
}

// ---- server -----------------------------------------------------------------------------------

void PeerAgent::thread_started() { ++threads_; }  // under run_mu_

void PeerAgent::thread_ended() {
    {
        std::lock_guard lk(run_mu_);
        --threads_;
    }
    run_cv_.notify_all();
}

// At host exit every listener and link of this peer is shut down, so the
// threads and requests waiting on them end (under run_mu_).
void PeerAgent::ensure_exit_hook() {
    if (exit_hook_) return;
    // The hook holds a weak pointer, so it does not keep the agent alive; if the agent is gone by
    // then, both steps do nothing.
    std::weak_ptr<PeerAgent> weak = weak_from_this();
    exit_hook_ = add_exit_hook(ExitHook{
        [weak] {
            if (auto self = weak.lock()) self->stop_all();
        },
        [weak](std::chrono::steady_clock::time_point deadline) {
            if (auto self = weak.lock()) self->wait_threads(deadline);
        }});
}

// Lets stop_all reach an outgoing link that is still connecting and not yet in peers_. The list
// holds weak pointers, so it keeps no link open, and expired ones are swept on each call.
void PeerAgent::track(const std::shared_ptr<PeerLink>& link) {
    std::lock_guard lk(run_mu_);
    ensure_exit_hook();
    std::erase_if(links_, [](const std::weak_ptr<PeerLink>& w) { return w.expired(); });
    links_.push_back(link);
}

// Returns once the thread is started, before the port is bound. A failure to bind is printed by
// serve; listening_port tells whether it worked. Calling it while a server runs or is being set up
// does nothing.
void PeerAgent::start_server() {
    std::unique_lock lk(run_mu_);
    while (run_ && !run_->ended) {
        // A server that listens, or is being set up, stays as it is.
        if (!run_->stopping) return;
        // One that is stopping ends within a wake-up of its accept loop (another
        // start may have begun a server meanwhile: look again).
        auto old = run_;
        // The wait releases run_mu_, so another thread may replace run_ meanwhile. The copy in old
        // keeps the watched run alive, and the loop then looks at run_ afresh.
        interruptible_wait_until(run_cv_, lk, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                 [&] { return old->ended; });
        if (!old->ended) throw std::runtime_error("the previous server of this peer has not ended yet");
    }
    ensure_exit_hook();
    auto run = std::make_shared<Run>();
    run_ = run;
    // Counted before the thread exists and under the lock, so wait_threads cannot see zero while a
    // thread is about to start.
    thread_started();
    try {
        std::thread([self = shared_from_this(), run] { self->serve(run); }).detach();
    } catch (const std::exception&) {
        --threads_;
        // Marked as ended, or the next start would take this run for a live server and return
        // without starting one.
        run->ended = true;
        throw std::runtime_error("can't start new thread");
    }
}

// The life of one server run: set up, accept until stopped, close, mark as ended. The end is
// reached after a failed set-up too, because start_server and stop_server wait for that mark.
void PeerAgent::serve(std::shared_ptr<Run> run) {
    set_thread_name("PeerServer");
    std::shared_ptr<PeerListener> listener;
    try {
        PeerTls t = host_ ? host_->tls() : PeerTls{};
        if (t.on && !t.server) throw std::runtime_error("TLS is on but the agent has no server context");
        listener = std::make_shared<PeerListener>(static_cast<std::uint16_t>(port));
        bool go = false;
        {
            std::lock_guard lk(run_mu_);
            // A stop may have come during the set-up. The listener is then not published and
            // running stays false, and the loop below ends before its first accept.
            if (!run->stopping) {
                run->listener = listener;
                run->tls = t.on ? t.server : nullptr;
                running = true;
                go = true;
            }
        }
        if (go) say("Server listening on port " + std::to_string(port) + "!");
    } catch (const std::exception& e) {
        // No traceback while the host is exiting, when a failed set-up is only part of the
        // shutdown.
        if (!host_exiting()) io::print_traceback(e);
        listener.reset();
    }
    // running alone is not enough to end the loop: stop_all clears it before taking the lock, so
    // the set-up above may set it again just afterwards. The run's own mark is not undone.
    auto stopping = [&] {
        std::lock_guard lk(run_mu_);
        return run->stopping;
    };
    if (listener) {
        while (running.load() && !stopping() && !host_exiting()) {
            auto link = std::make_shared<PeerLink>();
            try {
                // Waits a second at most and then looks at the stop conditions again, so a missed
                // wake-up delays the end by no more than that.
                if (!listener->accept(*link, 1.0)) continue;
            } catch (const std::exception& e) {
                // Stopping aborts the listener, which may make accept fail; that is expected and
                // not told.
                if (running.load() && !stopping()) say(std::string("Server error: ") + e.what());
                continue;
            }
            const std::string ip = link->remote_ip();
            // Checked before any byte is read or a thread is made. The address has to match an
            // entry exactly, and an empty list admits nobody.
            if (!allowed_ips().count(ip)) {
                say("Rejected connection from " + address_text(ip, link->remote_port()));
                link->close();
                continue;
            }
            std::shared_ptr<tls::Context> tls;
            std::shared_ptr<PeerLink> evicted;
            bool admitted = false;
            {
                std::lock_guard lk(run_mu_);
                // Admission is decided and counted under one lock, so the limits hold against
                // handlers ending at the same time. Room is made among the waiting connections
                // only if a handler slot is free.
                if (handlers_ < kMaxClientHandlers && !run->stopping) {
                    std::erase_if(authenticating_, [](const std::weak_ptr<PeerLink>& w) { return w.expired(); });
                    if (authenticating_.size() >= kMaxAuthenticating) {
                        // The front is the oldest connection still unauthenticated. It gives way,
                        // so clients that connect and stay silent cannot keep new ones out.
                        // Example: with a limit of 4 and 4 waiting, the fifth connection ends the
                        // first.
                        evicted = authenticating_.front().lock();
                        authenticating_.pop_front();
                    }
                    authenticating_.push_back(link);
                    // Both counts are taken back by serve_client at its end, or below if its
                    // thread cannot start.
                    ++handlers_;
                    thread_started();
                    std::erase_if(links_, [](const std::weak_ptr<PeerLink>& w) { return w.expired(); });
                    links_.push_back(link);
                    tls = run->tls;
                    admitted = true;
                }
            }
            if (evicted) {
                // Its thread wakes, closes it and tells of its end.
                evicted->abort();
                const std::string line = "Closed the connection from " +
                                         address_text(evicted->remote_ip(), evicted->remote_port()) + ": " +
                                         std::to_string(kMaxAuthenticating) +
                                         " connections are waiting for their authentication";
                say(line);
                io::log_warning(std::string(kTag) + line);
            }
            if (!admitted) {
                // While stopping, the connection is closed without a message, since it is not the
                // limit that turned it away.
                if (running.load() && !stopping()) {
                    const std::string line = "Server error: " + std::to_string(kMaxClientHandlers) +
                                             " connections are being served already";
                    say(line);
                    io::log_warning(std::string(kTag) + "Refused the connection from " + address_text(ip, link->remote_port()) +
                                    ": " + std::to_string(kMaxClientHandlers) + " connections are being served already");
                }
                link->close();
                continue;
            }
            try {
                // The thread is detached, so it holds the agent and the link itself and both
                // outlive this loop if need be.
                std::thread([self = shared_from_this(), link, tls] { self->serve_client(link, tls); }).detach();
            } catch (const std::exception&) {
                {
                    std::lock_guard lk(run_mu_);
                    // serve_client will not run, so its counts are taken back here. The lists need
                    // no clean-up, as their weak pointers expire with the link.
                    --handlers_;
                    --threads_;
                }
                say("Server error: can't start new thread");
                link->close();
            }
        }
        // Closed by the thread that accepts on it; stop_all only aborts it, so it is not closed
        // under a running accept.
        listener->close();
    }
    {
        std::lock_guard lk(run_mu_);
        // Set after the listener is closed, so whoever waits for this mark can rely on this thread
        // having finished with the port.
        run->ended = true;
        --threads_;
    }
    run_cv_.notify_all();
}

// Frees the link's place among the waiting connections. It is called when authentication succeeds
// and again when the thread ends; the second call finds nothing to remove unless authentication
// failed.
void PeerAgent::authenticated(const PeerLink* link) {
    if (!link) return;
    std::lock_guard lk(run_mu_);
    std::erase_if(authenticating_, [&](const std::weak_ptr<PeerLink>& w) {
        auto l = w.lock();
        return !l || l.get() == link;
    });
}

void PeerAgent::serve_client(std::shared_ptr<PeerLink> link, std::shared_ptr<tls::Context> tls) {
    set_thread_name("PeerClient");
    // An exception leaving a detached thread would end the process, so all are stopped here;
    // handle_client has already told the ordinary ones.
    try {
        handle_client(*link, link.get(), link->remote_ip(), link->remote_port(), tls);
    } catch (...) {
    }
    authenticated(link.get());
    // Closed before the count goes down, so when stop_server sees no handlers left, their
    // connections are closed as well.
    link->close();
    {
        std::lock_guard lk(run_mu_);
        --handlers_;
        --threads_;
    }
    run_cv_.notify_all();
}

// Serves one client: handshake if TLS is on, one "auth" message, then requests until the
// connection or the server ends. link is null for a connection that is no PeerLink; the handshake
// and the timeouts are then skipped and the messages work the same.
void PeerAgent::handle_client(Connection& c, PeerLink* link, const std::string& ip, std::int64_t client_port,
                              const std::shared_ptr<tls::Context>& tls) {
    const std::string addr = address_text(ip, client_port);
    // The TLS handshake and the "auth" message together within kAuthLimit,
    // however the client spreads its bytes.
    std::optional<OperationDeadline> auth_deadline;
    auth_deadline.emplace(kAuthLimit);
    if (link && tls) {
        try {
            link->handshake_server(*tls, kAuthLimit);
        } catch (const HostInterrupt&) {
            c.close();
            throw;
        } catch (const std::exception& e) {
            ++errors_;
            if (running.load()) say(std::string("Server error: ") + e.what());
            c.close();
            return;
        }
    }
    say("Client connected from " + addr);
    try {
        if (is_self_host(ip) && client_port == port) {
            io::print("[❌] Client is self, ignoring...");
        } else {
            if (link) link->set_timeout(kAuthLimit);
            auto first = receive_message(c);
            // receive_message has already counted and told a bad message, so this branch raises no
            // error count of its own.
            if (!first || first->message.empty()) {
                say("No authentication message from peer " + addr);
            } else if (text_member(first->message, "type") != "auth") {
                ++errors_;
                say("Auth failed from " + addr);
            } else {
                // Values are given as JSON text, hence the quotes inside the strings.
                send_message(&c, Outgoing().add("type", "\"auth_response\"").add("status", "\"ok\""));
                // The limits end with the authentication: an authenticated client may stay idle as
                // long as it likes. It is still reached at a stop, because stop_all aborts its
                // link and so wakes the read.
                auth_deadline.reset();
                authenticated(link);
                if (link) link->set_timeout(std::nullopt);
                while (running.load() && !host_exiting()) {
                    auto m = receive_message(c);
                    // A closed connection and a refused message both end the session; the client
                    // has to connect and authenticate again.
                    if (!m) break;
                    const std::string type = text_member(m->message, "type");
                    if (type == "predict") {
                        // A request without a "text" member is answered as one for the empty text.
                        Value text = std::string();
                        if (auto it = m->message.find("text"); it != m->message.end()) {
                            if (auto plain = plain_value(*it)) text = std::move(*plain);
                            else if (host_) text = host_->from_tree(*it, m->arrays);
                            else throw TypeError("a text to predict must be str");
                        }
                        say("Received prediction request!");
                        // An ordinary failure comes back as the prediction "error" with confidence
                        // 0.0, so the client still gets an answer and the connection goes on.
                        PeerResult r = predict_local(text);
                        // Tries the cheapest way first: plain values without the host, then the
                        // host's conversion, and the general writer when there is no host.
                        auto json = [&](const Value& v) {
                            if (auto plain = plain_json(v)) return std::move(*plain);
                            if (host_) return host_->to_json(v);
                            pyjson::Writer w;
                            write_value(w, v);
                            return w.take();
                        };
                        send_message(&c, Outgoing()
                                             .add("type", "\"predict_response\"")
                                             .add("prediction", json(r.prediction))
                                             .add("confidence", json(r.confidence)));
                    } else if (type == "ping") {
                        // Other message types are passed over without an answer, and the
                        // connection stays open.
                        send_message(&c, Outgoing().add("type", "\"pong\""));
                    }
                }
            }
        }
    } catch (const HostInterrupt&) {
        c.close();
        throw;
    } catch (const std::exception& e) {
        ++errors_;
        say(std::string("Client handler error: ") + e.what());
    }
    c.close();
    say("Client disconnected from " + addr);
}

// Wakes everything and waits for nothing, so it can also serve as the first step of the exit hook.
// Sockets are only aborted here; the threads that use them close them.
void PeerAgent::stop_all() noexcept {
    running = false;
    std::vector<std::shared_ptr<PeerLink>> live;
    {
        std::lock_guard lk(run_mu_);
        if (run_) {
            run_->stopping = true;
            if (run_->listener) run_->listener->abort();
        }
        // Strong references are gathered under the lock and used after it, so aborting a link, or
        // destroying one that is held last here, does not happen while run_mu_ is held.
        for (auto& w : links_)
            if (auto l = w.lock()) live.push_back(std::move(l));
        links_.clear();
    }
    for (auto& l : live) l->abort();
    live.clear();
}

void PeerAgent::wait_threads(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(run_mu_);
    // Returns when all threads have ended or at the deadline, without saying which.
    run_cv_.wait_until(lk, deadline, [&] { return threads_ == 0; });
}

// Ends the cached links, the listener and the accepted connections, then waits a short while for
// their threads. A later start_server may begin a new run on the same agent.
void PeerAgent::stop_server() {
    running = false;
    io::print(std::string(kTag) + "Initiating Server shutdown...");
    std::vector<std::shared_ptr<PeerLink>> closing;
    {
        std::lock_guard lk(lock_);
        // Tells a request that is connecting right now that a stop came in between. It read, say,
        // 3 at its beginning and finds 4 when it wants to cache its link, so it closes the link
        // instead.
        ++stops_;
        for (auto& e : peers_) closing.push_back(std::move(e.sock));
        peers_.clear();
        // Aborted under the lock, which wakes threads waiting for an answer on these links;
        // closing follows once the lock is released.
        for (auto& l : closing) l->abort();
        // Accepted connections and the listener: their threads wake and close them.
        stop_all();
        say("Server Successfully Stopped listening !");
    }
    for (auto& l : closing) l->close();
    closing.clear();
    // The accept loop closes its listener within a wake-up, and the handlers
    // of idle connections end at once: wait for them (a handler still
    // predicting ends when its prediction does), so the port is free and no
    // handler speaks for this server once this returns.
    std::unique_lock lk(run_mu_);
    // One deadline for both waits, so together they take two seconds at most. When it passes, the
    // method returns although a handler may still be predicting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // A copy, because run_ may already point to a newer run once the wait has released the lock.
    if (auto run = run_) run_cv_.wait_until(lk, deadline, [&] { return run->ended; });
    run_cv_.wait_until(lk, deadline, [&] { return handlers_ == 0; });
}

// ---- predictions ------------------------------------------------------------------------------

PeerResult PeerAgent::predict_local(const Value& text) {
    PeerResult r;
    r.text = text;
    try {
        auto h = host_;
        // The answer when there is no host, or one with neither a manager nor a pipeline.
        LocalAnswer a{Value("unknown"), Value(0.5)};
        // A manager goes before a pipeline; only with a manager can a request take the advanced
        // path.
        if (h && h->has_manager()) a = h->is_request(text) ? h->advanced(text) : h->single(text);
        else if (h && h->has_pipeline()) a = h->single(text);
        r.prediction = std::move(a.prediction);
        r.confidence = std::move(a.confidence);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        ++errors_;
        say(std::string("Local prediction error: ") + e.what());
        r.prediction = Value("error");
        r.confidence = Value(0.0);
        r.error = e.what();
    }
    return r;
}

// Compares the link as well as the key, so a newer link that another thread has cached under the
// same key is left alone.
void PeerAgent::drop_entry(const std::string& key, const std::shared_ptr<PeerLink>& link) {
    {
        std::lock_guard lk(lock_);
        std::erase_if(peers_, [&](const PeerEntry& e) { return e.key == key && e.sock == link; });
    }
    link->abort();
}

// Takes the cached link or makes and authenticates one without holding lock_, so a slow peer does
// not block other requests. It then sends the question and reads one answer under the link's
// exchange lock. Ordinary failures are told and give nullopt; an interrupt closes or drops the
// link and is passed on.
std::optional<PeerResult> PeerAgent::request_peer_prediction(const std::string& host, std::int64_t peer_port,
                                                             const Value& text, const std::string& text_json,
                                                             double timeout) {
    // The request signs, draws nonces and may speak TLS through OpenSSL, which
    // tears itself down when the process ends: a host daemon thread still asking
    // then is waited for (or parked) instead of meeting freed library state.
    const LibraryCall in_library;
    // The whole request (connect, handshake, authentication, the exchange)
    // within `timeout`, however the peer spreads its bytes.
    const OperationDeadline op(timeout);
    const std::string key = host + ":" + std::to_string(peer_port);
    std::shared_ptr<PeerLink> link;
    std::uint64_t stops_at = 0;
    {
        std::lock_guard lk(lock_);
        for (const auto& e : peers_)
            if (e.key == key) link = e.sock;
        // Read under the same lock as the cache, so a stop after this moment is noticed before the
        // new link is cached.
        stops_at = stops_;
    }
    if (!link) {
        auto fresh_link = std::make_shared<PeerLink>();
        // Registered before connecting, so a stop or the host's exit can end the connect and the
        // handshake too.
        track(fresh_link);
        try {
            PeerTls t = host_ ? host_->tls() : PeerTls{};
            io::print(t.on ? "[+] Prediction Request is Initiated with SSL."
                           : "[!] Prediction Request is Initiated without Any SSL!");
            if (t.on && !t.client) throw std::runtime_error("TLS is on but the agent has no client context");
            // Checked before the cast to 16 bits, where 70000 would silently become port 4464.
            if (peer_port < 0 || peer_port > 65535) throw OverflowError("connect(): port must be 0-65535.");
            fresh_link->set_timeout(timeout);
            fresh_link->connect(host, static_cast<std::uint16_t>(peer_port), timeout, !t.on);
            if (t.on) fresh_link->handshake_client(*t.client, host, timeout);
            if (is_self_host(host) && peer_port == port) {
                io::print("[❌] Requesting to self, ignoring request...");
                fresh_link->close();
                return std::nullopt;
            }
            // The key never travels: the signature is the proof, the token a fresh nonce.
            Outgoing auth;
            auth.add("type", "\"auth\"").add("peer_id", json_string(peer_id)).add("token", json_string(rnd::token_hex(32)));
            const auto sent = send_message(fresh_link.get(), auth);
            if (!sent || !*sent) {
                ++errors_;
                say("Failed to send auth to " + key);
                fresh_link->close();
                return std::nullopt;
            }
            say("Successfully send Authentication message");
            auto reply = receive_message(*fresh_link);
            say("Got Authentication response from peer!");
            if (!reply || reply->message.empty() || text_member(reply->message, "status") != "ok") {
                ++errors_;
                fresh_link->close();
                say("Socket is closed!");
                return std::nullopt;
            }
            say("Received Response from peer");
            std::lock_guard lk(lock_);
            // The cache was emptied by a stop while this link was being made. Caching it now would
            // leave a link that the stop should have ended.
            if (stops_ != stops_at) {
                fresh_link->close();
                return std::nullopt;
            }
            // Looked up again because lock_ was free during the connect. The link cached first is
            // kept and ours is closed, so there is one link per key.
            for (const auto& e : peers_)
                if (e.key == key) link = e.sock;  // a request on another thread cached one meanwhile
            if (!link) {
                peers_.push_back(PeerEntry{key, fresh_link, host, peer_port, wall_time()});
                link = fresh_link;
            } else {
                fresh_link->close();
            }
        } catch (const HostInterrupt&) {
            fresh_link->close();
            throw;
        } catch (const std::exception& e) {
            ++errors_;
            say("Connection to " + key + " failed: " + e.what());
            fresh_link->close();
            return std::nullopt;
        }
    }
    // One exchange at a time on a connection, so an answer always meets its own request.
    if (!take_exchange(link->exchange, timeout)) {
        // Another request still has the link, so it is not dropped: its exchange may yet end well.
        ++errors_;
        say("Peer request error: timed out");
        return std::nullopt;
    }
    // Takes over the lock already held, so that every way out below releases it.
    std::unique_lock ex(link->exchange, std::adopt_lock);
    try {
        link->set_timeout(timeout);
        Outgoing req;
        req.add("type", "\"predict\"").add("text", text_json).add("peer_id", json_string(peer_id));
        const auto sent = send_message(link.get(), req);
        if (!sent || !*sent) {
            ++errors_;
            say("Send Prediction request Message Failed!");
            drop_entry(key, link);
            return std::nullopt;
        }
        say("Prediction request Message send successful ");
        auto reply = receive_message(*link);
        // The link goes back to the cache without this request's limit; the next request sets its
        // own.
        link->set_timeout(std::nullopt);
        say("Got Prediction response from peer with address: " + host + ":" + std::to_string(peer_port));
        if (!reply || reply->message.empty() || text_member(reply->message, "type") != "predict_response") {
            // The connection may stand inside a frame, or a late answer may still come: drop it.
            ++errors_;
            drop_entry(key, link);
            return std::nullopt;
        }
        ++peer_requests_;
        PeerResult r;
        r.text = text;
        r.source = "peer_" + key;
        const Tree& m = reply->message;
        // Turns a member into a value by the same steps as the serving side: plain, then by the
        // host, then whatever string or number can be read without one. A missing member gives the
        // fallback, so an answer without confidence counts as 0.0.
        auto get = [&](const char* name, Value fallback) -> Value {
            auto it = m.find(name);
            if (it == m.end()) return fallback;
            if (auto plain = plain_value(*it)) return std::move(*plain);
            if (host_) return host_->from_tree(*it, reply->arrays);
            if (it->is_string()) return Value(it->get<std::string>());
            if (it->is_number()) return Value(it->get<double>());
            return Value();
        };
        r.prediction = get("prediction", Value());
        r.confidence = get("confidence", Value(0.0));
        return r;
    } catch (const HostInterrupt&) {
        // After an interrupt the answer may still be on its way, and the next request would read
        // it as its own; so the link is not kept.
        drop_entry(key, link);
        throw;
    } catch (const std::exception& e) {
        ++errors_;
        say(std::string("Peer request error: ") + e.what());
        drop_entry(key, link);
        return std::nullopt;
    }
}

// Predicts locally, asks the peers one after another and returns the surest single answer; answers
// are not averaged. Peers that fail are left out, and if none answers the local result stands.
PeerResult PeerAgent::ensemble_predict(const std::vector<PeerAddress>& peers, const std::string& peers_text,
                                       const Value& text, const std::string& text_json, double threshold) {
    auto str = [&](const Value& v) { return host_ ? host_->str(v) : value_str(v); };
    auto num = [&](const Value& v) { return host_ ? host_->number(v) : v.number("confidence"); };
    say("Starting ensemble prediction with port " + std::to_string(port) + "!");
    say("Peer Addresses: " + peers_text);
    PeerResult local = predict_local(text);
    const double local_conf = num(local.confidence);
    say("Local: " + str(local.prediction) + " (" + percent(local_conf) + ")");
    if (peers.empty()) {
        say("Skipping Ensemble prediction... Peer address is None or empty");
        return local;
    }
    const std::string n = std::to_string(peers.size());
    // The threshold only changes this message; the peers are asked in both cases.
    if (local_conf < threshold) say("Low confidence, asking " + n + " peers...");
    else say("Verifying answer.., asking " + n + " peers...");
    std::vector<std::pair<PeerResult, double>> answers;
    for (const auto& p : peers) {
        // An address that could not be read is raised when its turn comes, so the peers before it
        // have already been asked.
        if (p.bad) std::rethrow_exception(p.bad);
        // Each peer has 60 seconds of its own, so three silent peers can take up to three minutes.
        auto r = request_peer_prediction(p.host, p.port, text, text_json, 60.0);
        if (!r) continue;
        // Kept beside the result, so that the host converts each confidence once and the choice
        // below compares plain numbers.
        const double c = num(r->confidence);
        say("Peer " + p.host + ":" + std::to_string(p.port) + ": " + str(r->prediction) + " (" + percent(c) + ")");
        io::print("[==] Local result: " + str(local.prediction) + " With Confidence: " + str(local.confidence));
        io::print("[==] Peer result: " + str(r->prediction) + " With Confidence: " + str(r->confidence));
        answers.emplace_back(std::move(*r), c);
    }
    if (answers.empty()) {
        ++predictions_;
        return local;
    }
    // Only a greater confidence replaces the best so far, so of equal answers the first peer's is
    // taken.
    std::size_t best = 0;
    for (std::size_t i = 1; i < answers.size(); ++i)
        if (answers[i].second > answers[best].second) best = i;
    // A peer's answer replaces ours only when it is surer.
    const bool peer_wins = answers[best].second > local_conf;
    const PeerResult& chosen = peer_wins ? answers[best].first : local;
    const double chosen_conf = peer_wins ? answers[best].second : local_conf;
    // For the message only: a chosen confidence of 0.9 with two peers is shown as 0.9 / 3, or
    // 30.0%. The returned result keeps its own confidence.
    const double weighted = std::min(1.0, chosen_conf / static_cast<double>(peers.size() + 1));
    say("Using Ensemble prediction result is: " + str(chosen.prediction) + " || With Confidence: (" +
        percent(weighted) + ")");
    ++predictions_;
    // chosen may refer to the answer moved from here, so nothing may read it after this point.
    return peer_wins ? std::move(answers[best].first) : local;
}

}  // namespace vk::agents
