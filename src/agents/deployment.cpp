/*
 * Keeps the rules and shared state of one agent's peer discovery: which senders are trusted and
 * how often they are heard, how records are signed and checked, which peers are listed and which
 * connections are under way. A discovery reply is meant to pass reply_sender_ok() and then
 * admit_reply(), while outgoing announcements come from broadcast_datagram() and answers from the
 * responder port. The health monitor runs as a chain of timers on an executor until the shutdown
 * event, a cancel or a fatal error ends it. The monitor and the responder port hold the deployment
 * weakly, so neither keeps it alive.
 */
#include "agents/deployment.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "agents/signing.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "guards/ip_address.hpp"

namespace vk::agents {

namespace {
// Shared by the whole process and read anew for each health pause, so a change takes hold from the
// next pause: 0.5 halves it.
std::atomic<double> g_time_scale{1.0};
}

double deployment_time_scale() { return g_time_scale.load(); }
void set_deployment_time_scale(double s) { g_time_scale.store(s); }

// ---- the shutdown event ------------------------------------------------------------------------

void DeployEvent::set() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
        // The callbacks are moved out under the lock and run after it is released, so one of them
        // may call back into this event without a deadlock. The swap also empties the list, so
        // each runs once per registration.
        std::lock_guard lk(mu_);
        set_ = true;
        run.swap(waiters_);
    }
    for (auto& [id, fn] : run) fn();
}

// Callbacks that have already run are not put back; whoever wants the next set() must register
// again.
void DeployEvent::clear() {
    std::lock_guard lk(mu_);
    set_ = false;
}

bool DeployEvent::is_set() const {
    std::lock_guard lk(mu_);
    return set_;
}

std::uint64_t DeployEvent::on_set(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    const std::uint64_t id = ++next_;
    // On an event already set, the callback runs at once on the calling thread, outside the lock.
    // The id returned then names no entry, and forgetting it does nothing.
    if (set_) {
        lk.unlock();
        fn();
        return id;
    }
    waiters_.emplace(id, std::move(fn));
    return id;
}

// Has no effect on a callback that set() has already taken out to run.
void DeployEvent::forget(std::uint64_t id) {
    std::lock_guard lk(mu_);
    waiters_.erase(id);
}

// ---- construction ------------------------------------------------------------------------------

Deployment::Deployment(DeploymentSettings s, std::shared_ptr<DeploymentManagerPort> manager,
                       std::shared_ptr<DeploymentAgentPort> agent)
    : peer_config_name(std::move(s.peer_config_name)),
      consecutive_peer_config(std::move(s.consecutive_peer_config)),
      peer_discovery_port(s.peer_discovery_port),
      trusted_networks(std::move(s.trusted_networks)),
      enable_peers(s.enable_peers),
      manager_(std::move(manager)),
      agent_(std::move(agent)) {
    // Without a secret, sign() throws and verify() refuses every signature.
    if (s.discovery_secret) discovery_secret_.emplace(std::move(*s.discovery_secret));
    // Asks the name service, so construction can wait on it.
    local_ips = local_ipv4_addresses();
}

std::optional<std::string> Deployment::discovery_secret_text() const {
    if (!discovery_secret_) return std::nullopt;
    return std::string(discovery_secret_->view());
}

// ---- discovery helpers -------------------------------------------------------------------------

bool Deployment::is_trusted(std::string_view ip) const {
    if (!trusted_networks) return false;
    const auto a = ip::parse_address(ip);
    if (!a) return false;
    for (const auto& entry : *trusted_networks) {
        if (!entry) return false;
        // Strict form: the address part is the network address itself.
        const auto net = ip::parse_network(*entry);
        if (!net) return false;
        const std::string_view text(*entry);
        const auto base = ip::parse_address(text.substr(0, text.find('/')));
        if (!base || base->v6 != net->v6 || base->value != net->base) return false;
        if (ip::contains(*net, *a)) return true;
    }
    return false;
}

// A sliding window per address. Only admitted requests are recorded, so refused ones do not
// prolong the wait: with a limit of 3, a fourth request is refused until the oldest of the three
// leaves the window.
bool Deployment::check_discovery_rate_limit(const std::string& ip) {
    bool admitted = false;
    {
        // Held from the take to the put, so two requests from one address cannot both claim its
        // last free place.
        std::lock_guard lk(rate_mu_);
        const double now = wall_time();
        std::vector<double> times = discovery_requests->take(ip).value_or(std::vector<double>{});
        // A time exactly one window old no longer counts.
        std::erase_if(times, [now](double t) { return !(now - t < kDiscoveryWindow); });
        if (static_cast<std::int64_t>(times.size()) < discovery_rate_limit.load()) {
            times.push_back(now);
            admitted = true;
        }
        // The sender moves to the end: the front is always the least recently seen.
        discovery_requests->put(ip, std::move(times));
        // Bounds the memory that many different sender addresses can use. The one just put sits at
        // the back, so it is the last to go.
        while (discovery_requests->size() > kDiscoveryAddresses) {
            auto items = discovery_requests->items();
            discovery_requests->take(items.front().first);
        }
    }
    // Logged after the lock is released, so writing the line does not hold up other senders.
    if (!admitted) io::log_warning("[=] Discovery rate limit exceeded for " + ip);
    return admitted;
}

std::string Deployment::sign(std::string_view signing_text) const {
    if (!discovery_secret_)
        throw std::runtime_error("peer discovery is off: no discovery secret (set DISCOVERY_SECRET)");
    return hmac_sha256_hex(discovery_secret_->view(), signing_text);
}

bool Deployment::verify(std::string_view signing_text, std::string_view signature) const {
    if (!discovery_secret_) return false;
    // The comparison takes the same time wherever the first difference lies, so its duration tells
    // nothing about how much of a signature was right.
    return equal_in_constant_time(hmac_sha256_hex(discovery_secret_->view(), signing_text), signature);
}

// ---- files -------------------------------------------------------------------------------------

std::optional<std::string> Deployment::read_peers_file(const std::string& path) {
    struct stat st {};
    // Only ENOENT counts as "no file". Other failures, such as a denied directory, go on to the
    // read instead of passing for an empty peer list.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;  // a dangling link
    // The size limit is 64 MiB, 67,108,864 bytes.
    return files::read_all(path, std::size_t(64) << 20);
}

void Deployment::save_peer_config(std::string_view json_text, std::size_t count) {
    // The configured known-peers file, the one the loaders read.
    files::write_atomic(peer_config_name ? *peer_config_name : std::string(kPeerConfigFile), json_text);
    // `count` serves this line alone; the text is written as given.
    io::log_info("[==] Saved " + std::to_string(count) + " peers to config");
}

// ---- peers -------------------------------------------------------------------------------------

std::vector<RemoteAgent> Deployment::list_peers() {
    const std::int64_t own = agent_->own_port();
    std::vector<RemoteAgent> out;
    for (auto& e : agent_->remote_agents()) {
        if (e.id == "local") continue;
        // A port may hold several kinds of value. Integers, booleans and floating-point numbers
        // are compared as numbers; an entry with another kind is kept.
        if (const auto* p = std::get_if<std::int64_t>(&e.port.v)) {
            // Port 0, and every entry on the agent's own port whatever its host.
            if (*p == 0 || *p == own) continue;
        } else if (const auto* b = std::get_if<bool>(&e.port.v)) {
            // True counts as port 1 and false as port 0.
            if (!*b || static_cast<std::int64_t>(*b) == own) continue;
        } else if (const auto* d = std::get_if<double>(&e.port.v)) {
            if (*d == 0 || *d == static_cast<double>(own)) continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

bool Deployment::is_server_listening() {
    // Non-blocking, so the wait is bounded by the poll below and not by the system's connect
    // time-out.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw OSError(errno);
    bool listening = false;
    // The cast to 16 bits would turn 65536 into 0, so a port out of range is reported as not
    // listening without a connect.
    if (peer_discovery_port >= 0 && peer_discovery_port <= 65535) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(peer_discovery_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc == 0) {
            listening = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) == 1) {
                // poll() also wakes for a connect that failed; the socket's pending error tells a
                // refusal from a success.
                int err = 0;
                socklen_t len = sizeof err;
                listening = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
    }
    ::close(fd);
    if (listening) io::print("[=+=] Server is listening!");
    return listening;
}

// ---- running work ------------------------------------------------------------------------------

namespace {

// Shared by the timer, the event's callback and the cancel function, which may run on different
// threads. Whichever calls finish() first decides the outcome, and `done` is called once.
struct Monitor {
    std::mutex mu;
    Done done;
    CancelFn timer;
    std::function<void()> next;  // waits for the next pass; holds the monitor until it finishes
    std::uint64_t waiter = 0;
    bool finished = false;
};

// Ends the monitor once: the timer, the next step and the event's waiter go first.
void finish(const std::shared_ptr<Monitor>& m, const std::shared_ptr<DeployEvent>& event, Outcome o) {
    // Moved out under the lock but called and destroyed outside it, so `done` may take locks of
    // its own. Emptying `next` also breaks the circle in which the monitor holds a closure that
    // holds the monitor.
    Done d;
    CancelFn timer;
    std::function<void()> next;
    {
        std::lock_guard lk(m->mu);
        if (m->finished) return;
        m->finished = true;
        d = std::move(m->done);
        timer = std::move(m->timer);
        next = std::move(m->next);
    }
    event->forget(m->waiter);
    if (timer) timer();
    d(std::move(o));
}

}  // namespace

// next waits one interval and then runs pass, and pass calls next again. Since the start goes
// through next, the first check comes after a full pause. The function returned ends the monitor
// with a CancelledError, and does nothing if it has already finished.
CancelFn Deployment::health_monitor(ExecutorRef loop, Done done) {
    io::print("[💓] Peer health monitor started");
    auto m = std::make_shared<Monitor>();
    m->done = std::move(done);
    // The monitor must not keep the deployment alive; once it is gone, the next pass ends with an
    // empty value. The event is held strongly, because finish() still needs it then.
    std::weak_ptr<Deployment> weak = weak_from_this();
    auto event = shutdown_event;

    // One pass of checks; an ordinary error is logged and the loop goes on.
    auto pass = [m, weak, event]() {
        auto self = weak.lock();
        if (!self) return finish(m, event, Outcome::of(Value()));
        try {
            io::log_info("[==] Health Check - Stats: " + self->manager_->stats_text());
            if (self->enable_peers.load())
                io::log_info("[=+=] Connected peers: " + std::to_string(self->agent_->broadcast_ping()));
        } catch (const HostInterrupt&) {
            // An interrupt or a cancellation must end the monitor; if the general handler logged
            // it, the loop would carry on.
            return finish(m, event, Outcome::fail(std::current_exception()));
        } catch (...) {
            const auto e = std::current_exception();
            if (is_cancelled_error(e)) return finish(m, event, Outcome::fail(e));
            io::log_error("[❌] Health monitor error: " + error_text(e));
        }
        std::function<void()> next;
        {
            std::lock_guard lk(m->mu);
            // A copy, because finish() may empty the member from another thread while the closure
            // is running.
            next = m->next;
        }
        if (next) next();
    };
    // The event is tested before each wait; a set event ends the monitor.
    m->next = [m, loop, event, pass]() {
        if (event->is_set()) return finish(m, event, Outcome::of(Value()));
        CancelFn t = loop->call_later(kHealthInterval * deployment_time_scale(), pass);
        bool over;
        {
            std::lock_guard lk(m->mu);
            // The monitor may finish between scheduling the timer and storing it. finish() then
            // found no timer to cancel, so the new one is cancelled here.
            over = m->finished;
            if (!over) m->timer = t;
        }
        if (over && t) t();
    };
    // Setting the event ends the pause at once, on the loop's thread.
    m->waiter = event->on_set([m, event, loop]() { loop->post([m, event] { finish(m, event, Outcome::of(Value())); }); });
    std::function<void()> first;
    {
        std::lock_guard lk(m->mu);
        first = m->next;
    }
    if (first) first();
    return [m, event]() { finish(m, event, Outcome::fail_with(CancelledError())); };
}

CancelFn Deployment::request_peer_prediction(const Value& agent_id, std::string agent_id_text, const Value& texts,
                                             const Value& loop, Done done) {
    return agent_->request_prediction(
        agent_id, texts, kPeerRequestTimeout, loop,
        [done = std::move(done), id = std::move(agent_id_text)](Outcome o) {
            // A success or a cancellation is handed on unchanged, and so is a host interrupt
            // below. Other failures become a successful outcome with an empty value, so one
            // failing peer does not fail the caller's whole request.
            if (o.ok() || is_cancelled_error(o.error)) return done(std::move(o));
            try {
                // Rethrown only to learn its type.
                std::rethrow_exception(o.error);
            } catch (const HostInterrupt&) {
                return done(std::move(o));
            } catch (...) {
            }
            io::log_warning("[=-] Peer " + id + " failed: " + error_text(o.error));
            done(Outcome::of(Value()));
        });
}

// ---- local addresses ---------------------------------------------------------------------------

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> out;
    auto add = [&out](std::string ip) {
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    };
    try {
        // One byte is kept back from gethostname(), so a name that fills the buffer still ends in
        // a zero.
        char name[256] = {};
        // Failures in this block end in the warning below; addresses added before the failure stay
        // in the result.
        if (::gethostname(name, sizeof name - 1) != 0) throw OSError(errno);
        // The address the name resolves to (the first IPv4 answer of the resolver).
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(name, nullptr, &hints, &res);
        if (rc != 0) throw std::runtime_error(std::string("[Errno ") + std::to_string(rc) + "] " + ::gai_strerror(rc));
        {
            char buf[INET_ADDRSTRLEN] = {};
            // The hints ask for IPv4 alone, so the answer can be read as a sockaddr_in.
            const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
            ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
            ::freeaddrinfo(res);
            add(buf);
        }
        // Every IPv4 address of the name, in the name service's order.
        hostent he{}, *result = nullptr;
        std::vector<char> scratch(16384);
        int herr = 0;
        // ERANGE means that the scratch buffer was too small. It doubles from 16 KiB to at most 4
        // MiB, eight times; if that is still too little, `result` is null and the lookup counts as
        // failed.
        while (::gethostbyname_r(name, &he, scratch.data(), scratch.size(), &result, &herr) == ERANGE &&
               scratch.size() < (1u << 22))
            scratch.resize(scratch.size() * 2);
        if (!result) throw std::runtime_error(std::string("[Errno ") + std::to_string(herr) + "] " + ::hstrerror(herr));
        // The list ends with a null pointer, and its addresses are already in the network byte
        // order that inet_ntop() expects.
        for (char** p = result->h_addr_list; p && *p; ++p) {
            char buf[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, *p, buf, sizeof buf);
            add(buf);
        }
    } catch (const std::exception& e) {
        io::log_warning(std::string("[-] Could not get local IPs: ") + e.what());
    }
    add("127.0.0.1");
    return out;
}

// ---- the running operations' rules ---------------------------------------------------------

Deployment::Connecting::~Connecting() {
    // Frees the key however the attempt ends. The guard owns a share of the deployment, so the set
    // still exists here.
    std::lock_guard lk(owner->connecting_mu);
    owner->connecting_to.erase(key);
}

// Claims `key` for one connection attempt. The claim lasts as long as the returned guard, so the
// caller must hold it until the attempt is over; null means that another attempt has the key.
std::unique_ptr<Deployment::Connecting> Deployment::begin_connecting(const std::string& key) {
    bool fresh = false;
    {
        std::lock_guard lk(connecting_mu);
        // Test and claim are one insert under the lock, so two threads cannot both start on the
        // same key.
        fresh = connecting_to.insert(key).second;
    }
    if (fresh) return std::make_unique<Connecting>(shared_from_this(), key);
    io::print("[⚠️] Already connecting to " + key + ", skipping");
    return nullptr;
}

std::vector<std::pair<std::string, std::int64_t>> Deployment::local_probe_targets() const {
    std::vector<std::string> hosts;
    // The limit of three applies before loopback is dropped, so fewer than three hosts may remain.
    for (std::size_t i = 0; i < local_ips.size() && i < 3; ++i)
        if (local_ips[i] != "127.0.0.1") hosts.push_back(local_ips[i]);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (std::int64_t p = peer_discovery_port + 1; p <= peer_discovery_port + 4; ++p)
        for (const auto& h : hosts) out.emplace_back(h, p);
    return out;
}

// Compares the text as given, without a lookup.
bool Deployment::is_own_entry(std::string_view host, std::int64_t port) const {
    return (host == "127.0.0.1" || host == "localhost") && port == peer_discovery_port;
}

bool Deployment::reply_sender_ok(const std::string& ip, std::int64_t port) const {
    // Comes before the trust test, so the agent's own reply is reported as such even when loopback
    // is not a trusted network.
    if ((ip == "127.0.0.1" || ip == "localhost") && port == peer_discovery_port) {
        io::print("[=] Ignoring self-discovery response");
        return false;
    }
    if (!is_trusted(ip)) {
        io::log_debug("[==] Ignoring discovery from untrusted network: " + ip);
        return false;
    }
    return true;
}

namespace {
discovery::ReplayGuard& reply_guard() {
    // One guard for the whole process, shared by its deployments. It is not deleted, so threads
    // still running at exit can use it.
    static auto* g = new discovery::ReplayGuard();
    return *g;
}
}  // namespace

// The order matters. The signature comes first, so a forged reply neither reaches the replay guard
// nor uses up the sender's allowance; a replayed one is likewise dropped before it is counted.
bool Deployment::admit_reply(const std::string& ip, const discovery::Record& reply, double now) {
    auto secret = discovery_secret_text();
    if (!secret || !discovery::verify(*secret, reply)) {
        io::log_warning("[=-=] Invalid discovery response signature from " + ip);
        return false;
    }
    if (!reply_guard().admit(reply, now)) {
        io::log_warning("[=-=] Stale or replayed discovery response from " + ip);
        return false;
    }
    // The same count serves the responder port's rate_ok(), so an address's requests and replies
    // share one allowance. A reply refused below for its type has already been counted.
    if (!check_discovery_rate_limit(ip)) return false;
    auto type = reply.find("type");
    if (type == reply.end() || !type->is_string() || type->get<std::string>() != "DISCOVERY_RESPONSE") return false;
    io::log_info("✅ Received discovery response from " + ip);
    return true;
}

namespace {
struct DeploymentResponderPort : discovery::ResponderPort {
    // Weak, so the port may outlive the deployment; trusted() and rate_ok() then refuse every
    // sender.
    std::weak_ptr<Deployment> core;
    std::int64_t id = 0;
    std::int64_t agent_port = 0;
    std::string secret() override {
        auto c = core.lock();
        if (!c) return {};
        return c->discovery_secret_text().value_or("");
    }
    std::int64_t own_id() override { return id; }
    bool trusted(const std::string& ip) override {
        auto c = core.lock();
        return c && c->is_trusted(ip);
    }
    bool rate_ok(const std::string& ip) override {
        auto c = core.lock();
        return c && c->check_discovery_rate_limit(ip);
    }
    discovery::Record response() override {
        discovery::Record r;
        r["type"] = "DISCOVERY_RESPONSE";
        r["version"] = "1.0";
        r["port"] = agent_port;
        r["requires_auth"] = true;
        r["timestamp"] = wall_time();
        return r;
    }
    void note(int level, const std::string& line) override {
        // Level 30 and above is logged as a warning, lower levels as debug.
        io::log(level >= 30 ? io::Level::Warning : io::Level::Debug, line);
    }
};
}  // namespace

// The id and port are fixed when this is called, while the secret, the trusted networks and the
// rate limit are read from the deployment at each use.
std::shared_ptr<discovery::ResponderPort> Deployment::responder_port(std::int64_t agent_id, std::int64_t agent_port) {
    auto port = std::make_shared<DeploymentResponderPort>();
    port->core = weak_from_this();
    port->id = agent_id;
    port->agent_port = agent_port;
    return port;
}

std::string Deployment::broadcast_datagram(std::int64_t agent_id, const std::string& secret) const {
    // Counts datagrams over the whole process, for the log line below.
    static std::atomic<std::uint64_t> cycles{0};
    discovery::Record rec;
    rec["type"] = "DISCOVERY";
    rec["agent_id"] = agent_id;
    // The discovery port, whereas the answer built by response() carries the agent's port.
    rec["port"] = peer_discovery_port;
    rec["timestamp"] = wall_time();
    // The right side is evaluated first, so the signature covers the record without its own field.
    // A field changed or added after this line would no longer match it.
    rec["signature"] = discovery::sign(secret, rec);
    io::print("[broadcast_discovery() SOCKET CREATED] id=" + std::to_string(++cycles));
    return discovery::wire_text(rec);
}

// On a tie the earliest answer stays best, and a peer must be strictly more confident than the
// local answer. Local 0.7 against 0.6, 0.9, 0.9 gives best 1 and use_peer true; with local 0.9,
// best is still 1 but use_peer is false. Without answers the default choice is returned.
PeerChoice choose_peer_answer(double local_confidence, const std::vector<double>& answer_confidences) {
    PeerChoice c;
    if (answer_confidences.empty()) return c;
    double top = answer_confidences[0];
    for (std::size_t i = 1; i < answer_confidences.size(); ++i)
        if (answer_confidences[i] > top) {
            top = answer_confidences[i];
            c.best = i;
        }
    c.use_peer = top > local_confidence;
    return c;
}

}  // namespace vk::agents
