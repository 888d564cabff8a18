// The agent's side of its network in plain C++: the network state of one
// agent (its loop, its server, the ids of admitted connections), the
// handshake's nonces and proofs, the server port's limits, refusals, address
// gate and native answers, the bookkeeping of each served connection's
// handshake, and the checks an outgoing connection and a starting server make.
// The frames themselves are read, answered and written through the agent's
// reader, dispatcher and writer, which the host may replace (the binding).
#pragma once
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.hpp"
#include "agents/handshake.hpp"
#include "agents/net.hpp"

namespace vk::agents {

constexpr int kAgentInfo = 9, kPing = 10, kDisconnect = 12;

// ('127.0.0.1', 5556) as the host prints the address pair.
std::string addr_text(const std::string& host, int port);
// A handshake nonce: 32 lowercase hexadecimal digits.
bool valid_nonce(std::string_view s);
// The handshake proofs: HMAC-SHA256 of "<side>|<first nonce>|<second nonce>"
// keyed with the shared token.
std::string handshake_proof(const std::string& token, const char* side, const std::string& a, const std::string& b);
// The shared token, when the agent has one.
std::optional<std::string> shared_token(Agent& a);

// The network state of one agent.
struct AgentNet {
    std::shared_ptr<EventLoop> loop;
    // Claims an agent id for an admitted connection; false when another
    // admitted connection holds it.
    bool claim(std::int64_t id);
    void release(std::int64_t id);
    // The number of the next outgoing socket (1, 2, ...).
    std::int64_t next_socket();
    // Puts a new server in place; the one it replaces is stopped.
    void install(std::shared_ptr<Server> s);
    std::shared_ptr<Server> take_server();
    std::shared_ptr<Server> server();

private:
    std::mutex mu_;  // guards the fields below
    std::shared_ptr<Server> server_;
    std::map<std::int64_t, int> admitted_;  // authenticated agent ids of admitted connections
    std::int64_t sockets_made_ = 0;
};

// The agent's network state, made (with its running loop) on first use.
AgentNet& net_of(Agent& a);
// The state when the agent has one.
AgentNet* net_if(Agent& a);

// The handshake state of one served connection.
struct Handshake {
    std::string nonce_c, nonce_s;
    std::int64_t claimed = 0;
    bool has_claim = false, admitted = false;
};

// The plain side of the agent's server port. The binding derives from it and
// adds the frames, which go through the agent's host reader and writer.
class AgentServerPort : public ServerPort {
public:
    explicit AgentServerPort(Agent* a) : agent(a) {}

    std::int64_t max_message_size() final { return agent->settings().max_message_size; }
    std::int64_t max_connections() final { return agent->settings().max_connections; }
    std::int64_t max_unauthenticated() final { return agent->settings().max_unauthenticated_connections; }
    void refused(const std::string& host, int port, const std::string& why) final;
    bool opened(const std::shared_ptr<NetConnection>& c) final;
    Answer answer(std::string_view body, std::string& reply_frame) final;

protected:
    // The first two frames of a served connection, read and answered: the
    // peer's greeting (stage 0) and its proof (stage 1); whether the
    // connection goes on. Called without the host lock; the frames go through
    // the hooks below.
    bool greet(const std::shared_ptr<NetConnection>& c, const std::string& h, int p);
    bool admit(const std::shared_ptr<NetConnection>& c, const std::string& h, int p, const std::string& ident);

    // ---- the handshake's frames and reports, through the agent's host reader and writer ----
    // The next frame, read by `read` with the host lock held; false when no
    // frame with members came.
    virtual bool receive(const std::shared_ptr<NetConnection>& c, const std::function<void(FrameMembers&)>& read) = 0;
    // A frame of the given members; whether it was sent.
    virtual bool send(const std::shared_ptr<NetConnection>& c, const Fields& frame) = 0;
    // The agent's name as its info frame gives it.
    virtual Value agent_name() = 0;
    // The agent's report of a failed peer.
    virtual void report_failure(const std::string& who, const char* task, const std::string& reason) = 0;
    // An admitted connection's owner recorded; whether its frames that need
    // no host code may be answered natively.
    virtual bool admitted(const std::shared_ptr<NetConnection>& c) = 0;

    // The greeting's answer: the server's nonce and proof, or nothing when the
    // greeting is refused (told here). `remember` keeps the state once sent.
    std::optional<Handshake> greeting(const std::string& h, int p, const Greeting& g);
    void remember(NetConnection* c, Handshake st);
    enum class Admission { Refused, Duplicate, Admitted };
    // Checks the proof frame, authenticates the peer and claims its id. A
    // refusal or a duplicate is told here; the binding writes the error frame.
    // Runs without the host lock.
    Admission admission(NetConnection* c, const std::string& h, int p, const std::string& ident, const ProofFrame& f);
    // The connection's handshake state, taken out when it ends; its claimed id
    // is released. Nothing when the connection never greeted.
    std::optional<Handshake> forget(NetConnection* c);

    Agent* agent;

private:
    std::mutex mu_;
    std::map<NetConnection*, Handshake> conns_;
    // Refusals are told at most kToldPerSecond times a second (a later line
    // gives the number left untold since), so a flood of connections cannot
    // flood the log and the security log.
    static constexpr int kToldPerSecond = 8;
    std::mutex refused_mu_;
    std::chrono::steady_clock::time_point refused_window_{};
    int refused_told_ = 0;
    std::int64_t refused_untold_ = 0;
};

// The refusal of a failed authentication, told and logged.
void tell_authentication_failed(Agent& a, const std::string& h, int p, const std::string& ident);

// The checks an outgoing connection makes before it dials (the address, the
// port, the rate window and the address policy); false when refused, told
// here. Runs without the host lock.
bool outgoing_allowed(Agent& a, const std::string& h, std::int64_t port, std::int64_t own_port);
// Counts the outgoing socket and tells it is being made.
void tell_socket_made(Agent& a, const std::string& hp);
// Whether the server's answer to the greeting admits it: a client holding the
// token admits only a server that proves it; then the authentication. A
// refusal is told here. Runs without the host lock.
bool server_admitted(Agent& a, const std::string& hp, const std::string& nonce_c, const std::string& nonce_s,
                     const std::optional<std::string>& server_proof);
// The client's proof of the token over the two nonces, when it holds one.
std::optional<std::string> client_proof(Agent& a, const std::string& nonce_s, const std::string& nonce_c);

// A starting server's TLS and signing key, which the production and hardened
// levels require (SecurityError).
void check_server_level(Agent& a, bool have_tls);
// Lines told once the server listens on `port`.
void tell_server_started(Agent& a, std::uint16_t port);
// Stops the agent's server, when it has one.
void stop_agent_server(Agent& a);

// What stopping the server needs of the host agent: its connections and its
// listening socket, host objects.
class ServerStopPort {
public:
    virtual ~ServerStopPort() = default;
    // The agent's connections (a copy); none when it holds no list of them.
    virtual std::optional<std::vector<HostRef>> connections() = 0;
    // A goodbye through the agent's writer, then the connection shut down and closed.
    virtual void say_goodbye(const HostRef& c, const Fields& bye) = 0;
    // Closes a connection, an ordinary error of the close ignored.
    virtual void close(const HostRef& c) = 0;
    virtual void clear_connections() = 0;
    // Closes the listening socket, when the agent has one.
    virtual void close_listener() = 0;
};
// Stops serving: a goodbye on every connection (each closed), the server
// stopped and the listening socket closed; failures are told.
void stop_serving(Agent& a, ServerStopPort& port);
// Waits while the agent's server accepts connections.
void wait_agent_server(Agent& a);

}  // namespace vk::agents
