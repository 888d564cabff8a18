/*
 * Carries an agent's connection handshake on both ends, and the starting and stopping of its
 * server. A served connection goes through opened, greet and admit in that order: greet stores the
 * two nonces and the claimed id under the connection's pointer, admission checks the peer's proof
 * against them, and forget drops the entry and gives the id back. On the dialling side
 * outgoing_allowed, server_admitted and client_proof make the matching checks. The mutexes cover
 * only short changes of state; printing, authentication and stopping a server happen after they
 * are released.
 */
#include "agents/agent_server.hpp"

#include <utility>

#include "agents/signing.hpp"
#include "core/async.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "core/random.hpp"

namespace vk::agents {

std::string addr_text(const std::string& host, int port) { return "('" + host + "', " + std::to_string(port) + ")"; }

// Uppercase digits are refused too. Since only hexadecimal digits pass, a nonce can never contain
// the "|" that separates the parts of the text signed in handshake_proof.
bool valid_nonce(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The server signs "server|nonce_c|nonce_s" and the client "client|nonce_s|nonce_c". The side name
// and the swapped order keep one end's proof from being sent back as the other's, so both ends
// must build exactly the same text.
std::string handshake_proof(const std::string& token, const char* side, const std::string& a, const std::string& b) {
    return hmac_sha256_hex(token, std::string(side) + "|" + a + "|" + b);
}

std::optional<std::string> shared_token(Agent& a) {
    auto t = a.auth_token.get();
    // An empty token counts as no token, so callers have a single case to test.
    if (!t || t->value.empty()) return std::nullopt;
    return std::move(t->value);
}

// ---- the network state ----

bool AgentNet::claim(std::int64_t id) {
    std::lock_guard lk(mu_);
    // emplace inserts only when the id is absent, and its flag is the answer. Test and insertion
    // share one lock, so two connections claiming the same id cannot both win.
    return admitted_.emplace(id, 1).second;
}

void AgentNet::release(std::int64_t id) {
    std::lock_guard lk(mu_);
    // The map does not record which connection holds an id, so only the holder may release it;
    // forget checks this before it calls here.
    admitted_.erase(id);
}

std::int64_t AgentNet::next_socket() {
    std::lock_guard lk(mu_);
    return ++sockets_made_;
}

void AgentNet::install(std::shared_ptr<Server> s) {
    std::shared_ptr<Server> old;
    {
        std::lock_guard lk(mu_);
        old = std::exchange(server_, std::move(s));
    }
    // Stopped after the lock is dropped, so that other threads can still claim and release ids
    // while the old server winds down.
    if (old) old->stop();
}

std::shared_ptr<Server> AgentNet::take_server() {
    std::lock_guard lk(mu_);
    // The move leaves server_ empty, so of two callers only one receives the server and stops it.
    return std::move(server_);
}

std::shared_ptr<Server> AgentNet::server() {
    std::lock_guard lk(mu_);
    return server_;
}

namespace {
// One mutex shared by all agents guards the creation of their network states; a function-local
// static is initialised once even when threads race to it.
std::mutex& net_mu() {
    static std::mutex mu;
    return mu;
}
}  // namespace

AgentNet& net_of(Agent& a) {
    std::lock_guard lk(net_mu());
    if (!a.net) a.net = std::make_shared<AgentNet>();
    auto* n = static_cast<AgentNet*>(a.net.get());
    (void)shared_executor();  // its threads are made here, not by the network thread
    if (!n->loop) n->loop = std::make_shared<EventLoop>("vk-agent-net");
    // Reached on every call, not just the first, so start has to accept a loop that is already
    // running.
    n->loop->start();
    return *n;
}

// Gives null until net_of has made the state, so a caller that cannot rely on that must test the
// result.
AgentNet* net_if(Agent& a) { return static_cast<AgentNet*>(a.net.get()); }

// ---- the server port ----

void AgentServerPort::refused(const std::string& host, int port, const std::string& why) {
    std::int64_t untold;
    {
        std::lock_guard lk(refused_mu_);
        const auto now = std::chrono::steady_clock::now();
        // A window opens with the first refusal that comes at least a second after the previous
        // window opened. With 20 refusals in one window, 8 are told and 12 counted; the next one
        // told reports those 12.
        if (now - refused_window_ >= std::chrono::seconds(1)) {
            refused_window_ = now;
            refused_told_ = 0;
        }
        if (refused_told_ >= kToldPerSecond) {
            ++refused_untold_;
            return;
        }
        ++refused_told_;
        // Read and reset in one step under the lock, so each untold refusal is reported in one
        // line only.
        untold = std::exchange(refused_untold_, 0);
    }
    if (host_exiting()) return;
    std::string line = "[-] Connection from " + addr_text(host, port) + " refused: " + why;
    if (untold > 0) line += " (and " + std::to_string(untold) + " more refused before, untold)";
    io::print(line);
    io::log_warning(line);
    agent->log_security_event(Value("connection_refused"), Value(json{{"ip", host}, {"reason", why}, {"untold", untold}}));
}

bool AgentServerPort::opened(const std::shared_ptr<NetConnection>& c) {
    // Refused before anything of the peer is read or answered.
    const std::string h = c->peer_host();
    if (!agent->check_ip_access(h)) {
        io::print("[-] Connection attempt from blocked IP: " + h);
        agent->log_security_event(Value("connection_blocked"), Value(json{{"ip", h}}));
        return false;
    }
    // Reached only past the address check, so blocked peers do not count as connections.
    agent->record_connection();
    io::print("📡 Connected to agent at " + addr_text(h, c->peer_port()));
    return true;
}

ServerPort::Answer AgentServerPort::answer(std::string_view body, std::string& reply_frame) {
    switch (agent->answer_natively(body, reply_frame)) {
        case Agent::NativeAnswer::Reply: return Answer::Reply;
        case Agent::NativeAnswer::Nothing: return Answer::Nothing;
        // Leaves the switch for the return below, which tells the caller that the frame needs the
        // host.
        case Agent::NativeAnswer::NotHere: break;
    }
    return Answer::NotHere;
}

bool AgentServerPort::greet(const std::shared_ptr<NetConnection>& c, const std::string& h, int p) {
    std::optional<Greeting> g;
    // The lambda fills g while the frame is being read; g is dereferenced below on the strength of
    // receive returning true only after it ran the reader.
    if (!receive(c, [&](FrameMembers& m) { g = greeting_of(m); })) {
        io::print("[-] No authentication message from " + addr_text(h, p));
        return false;
    }
    std::optional<Handshake> st = greeting(h, p, *g);
    if (!st) return false;
    std::optional<std::string> proof;
    if (auto tok = shared_token(*agent)) proof = handshake_proof(*tok, "server", st->nonce_c, st->nonce_s);
    if (!send(c, info_frame(agent->identity(), agent_name(), st->nonce_s, proof))) return false;
    // Stored only once the info frame is sent, so a failed send leaves no entry behind. admit
    // relies on this entry for both nonces.
    remember(c.get(), std::move(*st));
    return true;
}

bool AgentServerPort::admit(const std::shared_ptr<NetConnection>& c, const std::string& h, int p,
                            const std::string& ident) {
    std::optional<ProofFrame> f;
    if (!receive(c, [&](FrameMembers& m) { f = proof_of(m); })) {
        io::print("[-] No authentication proof from " + addr_text(h, p));
        return false;
    }
    switch (admission(c.get(), h, p, ident, *f)) {
        case Admission::Refused:
            // The refusal is told already; the peer that failed is reported
            // (never this agent).
            send(c, error_frame("Authentication failed"));
            report_failure(ident, "authentication", "Failed authentication from " + addr_text(h, p));
            return false;
        // No failure is reported here: this peer did authenticate, but its id is already held by
        // another connection.
        case Admission::Duplicate:
            send(c, error_frame("Duplicate connection"));
            return false;
        case Admission::Admitted: break;
    }
    // If this send fails the id is already claimed, and it stays claimed until forget runs for the
    // connection.
    if (!send(c, ack_frame())) return false;
    agent->edit_settings([&](AgentSettings& s) { s.temporary_agent_id = ident; });
    c->native_answers = admitted(c);
    return true;
}

std::optional<Handshake> AgentServerPort::greeting(const std::string& h, int p, const Greeting& g) {
    if (!g.type_ok || !g.nonce || !valid_nonce(*g.nonce)) {
        io::print("[-] Invalid authentication message from " + addr_text(h, p));
        agent->log_security_event(Value("authentication_failed"),
                                  Value(json{{"agent", h + ":" + std::to_string(p)}, {"reason", "bad greeting"}}));
        return std::nullopt;
    }
    Handshake st;
    st.nonce_c = *g.nonce;
    if (g.claim) {
        st.claimed = *g.claim;
        st.has_claim = true;
    }
    // A claim equal to this agent's own id means it has dialled itself. The connection ends, but
    // no security event is logged.
    if (st.has_claim && st.claimed == agent->identity()) {
        io::print("[❌] Client is self, ignoring");
        return std::nullopt;
    }
    st.nonce_s = rnd::token_hex(16);
    return st;
}

void AgentServerPort::remember(NetConnection* c, Handshake st) {
    std::lock_guard lk(mu_);
    // The key is the bare pointer, so forget must run before a new connection can be given the
    // same address.
    conns_[c] = std::move(st);
}

void tell_authentication_failed(Agent& a, const std::string& h, int p, const std::string& ident) {
    io::print("[-] Authentication failed for agent with address: " + addr_text(h, p));
    a.log_security_event(Value("authentication_failed"), Value(json{{"agent", ident}}));
}

AgentServerPort::Admission AgentServerPort::admission(NetConnection* c, const std::string& h, int p,
                                                      const std::string& ident, const ProofFrame& f) {
    Handshake st;
    {
        std::lock_guard lk(mu_);
        // Copied out so that the proof check and the authentication below run without holding mu_.
        st = conns_[c];
    }
    auto refuse = [&] {
        tell_authentication_failed(*agent, h, p, ident);
        return Admission::Refused;
    };
    if (!f.type_ok) return refuse();
    auto tok = shared_token(*agent);
    bool ok = false;
    if (f.proof) {
        // A proof sent to an agent that holds no token is refused as well, since there is nothing
        // to check it against.
        const bool valid = tok && equal_in_constant_time(*f.proof, handshake_proof(*tok, "client", st.nonce_s, st.nonce_c));
        if (!valid) return refuse();
        ok = agent->authenticate(Value(*tok), Value(ident));
    } else if (f.proof_none) {
        // A peer that states it has no proof is left to authenticate to decide. A frame with
        // neither form leaves ok false and is refused.
        ok = agent->authenticate(Value(std::string()), Value(ident));
    }
    if (!ok) return refuse();
    // The id is claimed only after authentication, so a peer that fails it cannot occupy another
    // agent's id. net_of must have run before, as the pointer is not tested.
    if (st.has_claim && !net_if(*agent)->claim(st.claimed)) {
        io::print("[⚠️] Duplicate connection from " + h + ":" + std::to_string(p) + ", rejecting");
        return Admission::Duplicate;
    }
    std::lock_guard lk(mu_);
    // Set only once the claim is won. A rejected duplicate keeps it false, which stops forget from
    // releasing the id of the connection that holds it.
    conns_[c].admitted = true;
    return Admission::Admitted;
}

std::optional<Handshake> AgentServerPort::forget(NetConnection* c) {
    Handshake st;
    {
        std::lock_guard lk(mu_);
        auto it = conns_.find(c);
        if (it == conns_.end()) return std::nullopt;
        st = it->second;
        conns_.erase(it);
    }
    // If one connection holds id 7 and a second is turned away as a duplicate of 7, ending the
    // second leaves 7 claimed. The erase above makes a second call return early, so an id is not
    // released twice.
    if (st.admitted && st.has_claim)
        if (AgentNet* n = net_if(*agent)) n->release(st.claimed);
    return st;
}

// ---- outgoing connections ----

bool outgoing_allowed(Agent& a, const std::string& h, std::int64_t port, std::int64_t own_port) {
    const std::string hp = h + ":" + std::to_string(port);
    if (h == "local") {
        io::print("[❌] Cannot connect to 'local'");
        return false;
    }
    // With own_port 5556, localhost:5556 is rejected only while the server runs, whereas port 0 on
    // these three names is rejected at any time.
    if ((h == "127.0.0.1" || h == "localhost" || h == "0.0.0.0") && (port == own_port || port == 0) &&
        (port == 0 || a.settings().running)) {
        io::print("[❌] Rejecting self-connection attempt to " + hp);
        return false;
    }
    if (port < 0 || port > 65535) {
        io::print("[❌] Failed to connect to " + hp + ": port must be 0-65535");
        return false;
    }
    io::print("🔗 Attempting to connect to agent: " + hp);
    // The limit is keyed by host and port together, while the address policy below looks at the
    // host alone. Addresses rejected above never reach the limiter.
    if (!a.check_rate_limit(hp)) {
        io::print("[❌] Rate limit exceeded for " + hp);
        a.log_security_event(Value("rate_limit_exceeded"), Value(json{{"type", "connection_attempt"}, {"agent", hp}}));
        return false;
    }
    if (!a.check_ip_access(h)) {
        io::print("[-] Connection attempt to blocked IP: " + h);
        a.log_security_event(Value("connection_blocked"), Value(json{{"ip", h}}));
        return false;
    }
    return true;
}

void tell_socket_made(Agent& a, const std::string& hp) {
    const std::int64_t made = net_of(a).next_socket();
    io::print("[connect_to_agent() SOCKET CREATED] id=" + std::to_string(made));
    io::print("[==] Connecting to " + hp + "...");
}

bool server_admitted(Agent& a, const std::string& hp, const std::string& nonce_c, const std::string& nonce_s,
                     const std::optional<std::string>& server_proof) {
    auto tok = shared_token(a);
    const bool proven =
        tok && server_proof && equal_in_constant_time(*server_proof, handshake_proof(*tok, "server", nonce_c, nonce_s));
    // Without a token the decision rests on authenticate alone. With one, a missing or wrong proof
    // makes ok false and authenticate is not called.
    bool ok = !tok || proven;
    if (ok) ok = a.authenticate(Value(proven ? *tok : std::string()), Value(hp));
    if (!ok) {
        io::print("[-] Authentication failed for agent " + hp);
        a.log_security_event(Value("authentication_failed"), Value(json{{"agent", hp}}));
    }
    return ok;
}

std::optional<std::string> client_proof(Agent& a, const std::string& nonce_s, const std::string& nonce_c) {
    auto tok = shared_token(a);
    if (!tok) return std::nullopt;
    // The server's nonce comes first, the order in which admission recomputes it.
    return handshake_proof(*tok, "client", nonce_s, nonce_c);
}

// ---- the server ----

void check_server_level(Agent& a, bool have_tls) {
    const AgentSettings s = a.settings();
    // An unset level equals neither value, so it passes without these checks.
    if (s.security_level == SecurityLevel::PRODUCTION || s.security_level == SecurityLevel::HARDENED) {
        const std::string lv = security_level_value(*s.security_level);
        if (!have_tls) throw SecurityError("the agent's server does not start at the " + lv + " level without working TLS");
        if (!a.signing_enabled())
            throw SecurityError("the agent's server does not start at the " + lv + " level without a signing key");
    }
}

void tell_server_started(Agent& a, std::uint16_t port) {
    a.edit_settings([](AgentSettings& st) { st.running = true; });
    const AgentSettings s = a.settings();
    io::log_info("[=] Server started on port " + std::to_string(port) + " with SSL=" +
                 (s.enable_ssl ? "enabled" : "disabled"));
    io::print("[🤖] Agent listening on port " + std::to_string(port));
    if (a.bind_host() == "0.0.0.0" && !s.enable_ssl) {
        io::log_warning("[⚠️] SECURITY WARNING: Server bound to 0.0.0.0 without SSL. All network interfaces are "
                        "exposed. Use security_level=PRODUCTION or higher, or set enable_ssl=True for external "
                        "deployments.");
        io::print("[⚠️] SECURITY WARNING: Bound to all interfaces without SSL — suitable for local P2P only");
    }
}

void stop_agent_server(Agent& a) {
    AgentNet* n = net_if(a);
    if (!n) return;
    if (auto srv = n->take_server()) srv->stop();
}

void stop_serving(Agent& a, ServerStopPort& port) {
    // Cleared before anything is closed, so loops that test running end instead of working on
    // closed connections.
    a.edit_settings([](AgentSettings& st) { st.running = false; });
    if (auto conns = port.connections()) {
        const Fields bye = {{"type", Value(kDisconnect)}};
        for (const HostRef& c : *conns)
            if (!guarded_print("[= ERROR =] Socket cant be shutdown due to: ", [&] { port.say_goodbye(c, bye); }))
                port.close(c);
        port.clear_connections();
    }
    stop_agent_server(a);
    guarded_print("[= ERROR =] Socket cant be closed due to: ", [&] { port.close_listener(); });
    io::print("[🛑] Server stopped");
}

void wait_agent_server(Agent& a) {
    AgentNet* n = net_if(a);
    if (!n) return;
    // Waits on a copy and leaves the server in place, so stop_agent_server can still find it and
    // stop it from another thread.
    if (auto srv = n->server()) srv->wait_ended();
}

}  // namespace vk::agents
