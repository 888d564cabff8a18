// The fallback peer: a small prediction server of its own, next to the agent
// network, with its own signed frames. It answers "predict" messages of other
// fallback peers with its local prediction, asks other fallback peers over one
// cached authenticated connection each, and keeps the most confident answer.
//
// Frames are those of the agents' wire (a 4-byte big-endian length, then
// UTF-8 JSON of one object); every message carries "timestamp" and
// "signature" (HMAC-SHA256 under the shared key of the signing text: the
// members but "signature", top-level keys sorted, as json.dumps writes them).
// A message older or newer than kFreshWindow seconds, or whose signature was
// already accepted within that window, is refused like a bad signature. The
// shared key is never sent: the first message of a connection is an "auth"
// message whose proof is its signature (its "token" is a fresh nonce).
//
// The server listens on 127.0.0.1 only. Each accepted connection is served by
// a thread of its own; the TLS handshake and the authentication run there,
// together within kAuthLimit, so a silent or dripping client never holds the
// accept loop nor its thread for longer. At most kMaxClientHandlers
// connections are served at once (a new one beyond is refused), at most
// kMaxAuthenticating of them before their authentication (a new one beyond
// closes the oldest of those), and each refusal is told.
// Models and the agent's TLS settings are reached through the PeerHost port.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/agent.hpp"
#include "agents/wire.hpp"
#include "core/secret.hpp"
#include "core/value.hpp"

namespace vk::tls {
class Context;
}

namespace vk::agents {

class PeerLink;
class PeerListener;

constexpr double kFreshWindow = 30.0;           // seconds a message's time stamp may lie from ours
constexpr std::size_t kRecentSignatures = 1 << 19;  // accepted signatures remembered at most
constexpr std::size_t kMaxClientHandlers = 64;  // connections served at once
constexpr std::size_t kMaxAuthenticating = 16;  // of them before their authentication
constexpr double kAuthLimit = 10.0;             // seconds for a client's handshake and its "auth" together
constexpr std::int64_t kPeerReadChunk = 4096;   // body reads, in bytes at most

// A message to send: its members in order, each value as its JSON text.
struct Outgoing {
    std::vector<std::pair<std::string, std::string>> members;
    Outgoing& add(std::string key, std::string json) {
        members.emplace_back(std::move(key), std::move(json));
        return *this;
    }
};
// JSON texts of a text and of a received member.
std::string json_string(std::string_view utf8);
std::string json_of(const Tree& t);

// The signing text of members ("signature" left out, sorted by key).
std::string peer_signing_text(const std::vector<std::pair<std::string, std::string>>& members);
// The members of a received message, each value written again.
std::vector<std::pair<std::string, std::string>> members_of(const Tree& message);

// A prediction record: "text", "prediction", "confidence", "source" and, in an
// error result only, "error".
struct PeerResult {
    Value text;
    Value prediction;
    Value confidence;
    std::string source = "local";
    std::optional<std::string> error;
};

// One answer of a model road.
struct LocalAnswer {
    Value prediction;
    Value confidence;
};

// The TLS settings of the pipeline's agent: whether TLS is on, and its
// server and client contexts (the client context verifies the peer).
struct PeerTls {
    bool on = false;
    std::shared_ptr<tls::Context> server, client;
};

// What the fallback peer needs of its host: the models, the host forms of
// values, and the agent's TLS settings. Called from any thread without the GIL.
class PeerHost {
public:
    virtual ~PeerHost() = default;
    virtual bool has_manager() = 0;
    virtual bool has_pipeline() = 0;
    // A mapping holding "test_titles".
    virtual bool is_request(const Value& text) = 0;
    // The manager's advanced prediction of a request mapping: its label and confidence.
    virtual LocalAnswer advanced(const Value& request) = 0;
    // The pipeline's single-text prediction: the "prediction" and "confidence"
    // of its record ("unknown" and 0.5 where it has none).
    virtual LocalAnswer single(const Value& text) = 0;
    // The value of a received member (arrays as restored).
    virtual Value from_tree(const Tree& t, std::vector<DecodedArray>& arrays) = 0;
    // A value's JSON text on the wire; its str(); its float() (TypeError otherwise).
    virtual std::string to_json(const Value& v) = 0;
    virtual std::string str(const Value& v) = 0;
    virtual double number(const Value& v) = 0;
    virtual PeerTls tls() = 0;
};

// An entry of the ensemble's peer list: a host and a port, or the error that
// entry gives when it is reached.
struct PeerAddress {
    std::string host;
    std::int64_t port = 0;
    std::exception_ptr bad;
};

// The counters, as get_stats reports them.
struct PeerStats {
    std::int64_t predictions = 0, peer_requests = 0, errors = 0, connected_peers = 0;
    static constexpr auto fields() {
        return std::tuple{field("predictions", &PeerStats::predictions),
                          field("peer_requests", &PeerStats::peer_requests), field("errors", &PeerStats::errors),
                          field("connected_peers", &PeerStats::connected_peers)};
    }
};

// A cached connection to another fallback peer.
struct PeerEntry {
    std::string key;
    std::shared_ptr<PeerLink> sock;
    std::string host;
    std::int64_t port = 0;
    double last_seen = 0;
};

class PeerAgent : public std::enable_shared_from_this<PeerAgent> {
public:
    PeerAgent(std::string peer_id, std::int64_t port, std::string secret_key, std::shared_ptr<PeerHost> host);
    ~PeerAgent();

    const std::string peer_id;
    const std::int64_t port;
    std::shared_ptr<PeerHost> host() const { return host_; }

    std::atomic<bool> running{false};
    std::atomic<std::int64_t> max_message_size{kMaxMessageSize};
    std::set<std::string> allowed_ips() const;
    void set_allowed_ips(std::set<std::string> ips);

    PeerStats stats() const;
    std::vector<PeerEntry> connected_peers() const;
    // The listening socket's port while a server listens (0 otherwise).
    std::uint16_t listening_port() const;

    // ---- wire ----
    std::string sign(const std::vector<std::pair<std::string, std::string>>& members) const;
    bool verify(const std::vector<std::pair<std::string, std::string>>& members, std::string_view signature) const;
    // Writes one frame: the members, "timestamp" now and "signature"; nullopt
    // when c is null, false (after its line) when writing failed.
    std::optional<bool> send_message(Connection* c, const Outgoing& message);
    // Reads one frame: the message, or nothing (each refusal prints its line).
    std::optional<Received> receive_message(Connection& c);

    // ---- server ----
    void start_server();
    void stop_server();
    // Serves one accepted connection on the calling thread until it closes.
    // `link`, when the connection is the peer's own, takes the handshake and
    // the time limits.
    void handle_client(Connection& c, PeerLink* link, const std::string& ip, std::int64_t client_port,
                       const std::shared_ptr<tls::Context>& tls);

    // ---- predictions ----
    PeerResult predict_local(const Value& text);
    std::optional<PeerResult> request_peer_prediction(const std::string& host, std::int64_t port, const Value& text,
                                                      const std::string& text_json, double timeout);
    PeerResult ensemble_predict(const std::vector<PeerAddress>& peers, const std::string& peers_text,
                                const Value& text, const std::string& text_json, double threshold);

private:
    struct Run;
    bool fresh(const Tree& message, std::string_view signature);
    void serve(std::shared_ptr<Run> run);
    void serve_client(std::shared_ptr<PeerLink> link, std::shared_ptr<tls::Context> tls);
    void drop_entry(const std::string& key, const std::shared_ptr<PeerLink>& link);
    void track(const std::shared_ptr<PeerLink>& link);
    void ensure_exit_hook();
    // Takes a link out of those before their authentication (a no-op once out).
    void authenticated(const PeerLink* link);
    void thread_started();
    void thread_ended();
    void stop_all() noexcept;
    void wait_threads(std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<PeerHost> host_;
    Secret secret_;

    mutable std::mutex ips_mu_;
    std::set<std::string> allowed_ips_{"127.0.0.1"};

    std::atomic<std::int64_t> predictions_{0}, peer_requests_{0}, errors_{0};

    // The `_lock` of the table of cached connections; waited for without the GIL.
    mutable std::recursive_mutex lock_;
    std::vector<PeerEntry> peers_;
    std::uint64_t stops_ = 0;  // counts stop_server calls (under lock_)

    // Server state, under run_mu_.
    mutable std::mutex run_mu_;
    std::condition_variable run_cv_;
    std::shared_ptr<Run> run_;
    std::size_t threads_ = 0, handlers_ = 0;
    std::vector<std::weak_ptr<PeerLink>> links_;
    std::deque<std::weak_ptr<PeerLink>> authenticating_;  // oldest first
    std::shared_ptr<void> exit_hook_;

    // Signatures accepted within the window: arrival order and set.
    std::mutex seen_mu_;
    std::deque<std::pair<double, std::string>> seen_order_;
    std::unordered_set<std::string> seen_;
};

// The text of a client address as the host prints the pair: ('127.0.0.1', 5656).
std::string address_text(const std::string& ip, std::int64_t port);

}  // namespace vk::agents
