// The agent deployment: the state a host script's CohesiveAgentDeployment
// keeps around one pipeline (its settings, its peer tables, its discovery key
// and rate limits), the discovery helpers, the known-peers files, the peer
// list, the health monitor and the single peer request. The components the
// deployment builds (async manager, result queue, worker pool, fallback peer)
// and the pipeline's agent are reached through one small port each, which the
// binding implements.
//
// Discovery messages are signed with HMAC-SHA256 under the discovery secret
// over their JSON text with sorted keys. There is no built-in secret: without
// one (DISCOVERY_SECRET or the module setting) discovery_on() is false and
// discovery neither broadcasts nor answers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/discovery.hpp"
#include "core/async.hpp"
#include "core/secret.hpp"
#include "core/text_map.hpp"
#include "core/value.hpp"

namespace vk::agents {

constexpr double kDiscoveryWindow = 60.0;            // seconds a discovery reply counts against its sender
constexpr std::size_t kDiscoveryAddresses = 4096;    // senders remembered at most (least recently seen go first)
constexpr double kHealthInterval = 30.0;             // seconds between two health checks
constexpr double kPeerRequestTimeout = 5.0;          // seconds a single peer request may take
constexpr const char* kPeerConfigFile = "peer_config.json";
constexpr const char* kConsecutivePeerConfigFile = "consecutive_peers.json";

// A known peer: "host", "port", "sock" (the agent link's socket, a host
// object), "last_seen" (epoch seconds), "connected".
struct KnownPeer {
    std::string host;
    std::int64_t port = 0;
    Value sock;
    double last_seen = 0;
    bool connected = false;
};

// One entry of the agent's remote-agent table as the deployment reads it:
// its key and the entry's "host", "port", "trust" and "last_seen" (empty
// Values where the entry has none).
struct RemoteAgent {
    std::string id;
    Value host, port, trust, last_seen;
};

// The deployment's shutdown event: set by shutdown, cleared by start; the
// health monitor and the keep-alive loops end when it is set.
class DeployEvent {
public:
    void set();
    void clear();
    bool is_set() const;
    // fn runs once when the event is next set (at once when it is set now),
    // on the setting thread, outside the event's lock. forget(id) drops it.
    std::uint64_t on_set(std::function<void()> fn);
    void forget(std::uint64_t id);

private:
    mutable std::mutex mu_;
    bool set_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

// The async manager, as the deployment uses it. Called without the GIL.
class DeploymentManagerPort {
public:
    virtual ~DeploymentManagerPort() = default;
    // The manager's "advanced" prediction of a request (blocking); its errors
    // (a guard's SecurityError included) propagate.
    virtual Value predict(const Value& request, const Value& api_key, const Value& client_ip) = 0;
    // The manager's statistics written out as text.
    virtual std::string stats_text() = 0;
};

// The pipeline's agent, as the deployment uses it. Called without the GIL.
class DeploymentAgentPort {
public:
    virtual ~DeploymentAgentPort() = default;
    // The agent's own listening port.
    virtual std::int64_t own_port() = 0;
    // A snapshot of the remote-agent table, in its order.
    virtual std::vector<RemoteAgent> remote_agents() = 0;
    // Pings the connected agents; how many answered.
    virtual std::int64_t broadcast_ping() = 0;
    // Asks one agent for a prediction within `timeout` seconds, as a task of
    // the host loop `loop`; done gets the answer (empty when there is none) or
    // the error.
    virtual CancelFn request_prediction(const Value& agent_id, const Value& texts, double timeout, const Value& loop,
                                        Done done) = 0;
};

struct DeploymentSettings {
    std::optional<std::string> peer_config_name = std::string(kPeerConfigFile);  // none stays none
    std::string consecutive_peer_config = kConsecutivePeerConfigFile;
    bool enable_peers = true;
    std::int64_t peer_discovery_port = 5555;
    // The trusted networks in order; an entry that is no text is empty.
    std::optional<std::vector<std::optional<std::string>>> trusted_networks;
    std::optional<std::string> discovery_secret;  // none: discovery is off
};

class Deployment : public std::enable_shared_from_this<Deployment> {
public:
    Deployment(DeploymentSettings settings, std::shared_ptr<DeploymentManagerPort> manager,
               std::shared_ptr<DeploymentAgentPort> agent);

    // ---- settings ----
    const std::optional<std::string> peer_config_name;
    const std::string consecutive_peer_config;
    const std::int64_t peer_discovery_port;
    const std::optional<std::vector<std::optional<std::string>>> trusted_networks;
    std::atomic<bool> enable_peers;
    std::atomic<bool> discovery_enabled{true}, discovery{true}, peer_discovery_broadcast{true},
        discovery_broadcast_only_trusted_network{true};
    std::atomic<std::int64_t> discovery_rate_limit{5};
    std::atomic<std::int64_t> attempt{0}, max_attempts{3};

    bool discovery_on() const { return discovery_secret_.has_value(); }
    // The secret's text (for the host's attribute); none while discovery is off.
    std::optional<std::string> discovery_secret_text() const;

    // ---- tables ----
    const std::shared_ptr<TextMap<KnownPeer>> known_peers = std::make_shared<TextMap<KnownPeer>>();
    // Sender address -> times of its accepted discovery replies. Bounded to
    // kDiscoveryAddresses senders; the sender seen least recently goes first.
    const std::shared_ptr<TextMap<std::vector<double>>> discovery_requests =
        std::make_shared<TextMap<std::vector<double>>>();
    // Peer keys a connection attempt runs for, under connecting_mu.
    std::mutex connecting_mu;
    std::set<std::string> connecting_to;
    const std::shared_ptr<DeployEvent> shutdown_event = std::make_shared<DeployEvent>();
    std::vector<std::string> local_ips;

    const std::shared_ptr<DeploymentManagerPort>& manager_port() const { return manager_; }
    const std::shared_ptr<DeploymentAgentPort>& agent_port() const { return agent_; }

    // ---- discovery helpers ----
    // Whether the address lies in one of the trusted networks, taken in order;
    // the first entry that is no strict network (host bits set, no text) ends
    // the test with false.
    bool is_trusted(std::string_view ip) const;
    // Admits one discovery reply of `ip` (at most discovery_rate_limit within
    // the window); a refusal logs its warning and is not recorded.
    bool check_discovery_rate_limit(const std::string& ip);
    // HMAC-SHA256 (hex) of a message's signing text under the discovery secret;
    // RuntimeError while discovery is off.
    std::string sign(std::string_view signing_text) const;
    // Whether `signature` is the signing text's, in constant time (false while
    // discovery is off).
    bool verify(std::string_view signing_text, std::string_view signature) const;

    // ---- files ----
    // The text of a known-peers file, or none when nothing exists at `path`.
    static std::optional<std::string> read_peers_file(const std::string& path);
    // Writes the configured known-peers file (kPeerConfigFile when none is
    // configured) atomically and logs the count.
    void save_peer_config(std::string_view json_text, std::size_t count);

    // ---- peers ----
    // The remote agents but "local", port 0 and any entry on the agent's own port.
    std::vector<RemoteAgent> list_peers();
    // Whether something accepts TCP connections on 127.0.0.1:peer_discovery_port
    // (probed within 1 s); prints its line only when it does.
    bool is_server_listening();

    // ---- running work ----
    // The health monitor on `loop`: checks every kHealthInterval seconds until
    // the shutdown event is set, which ends it at once, as a cancellation does.
    CancelFn health_monitor(ExecutorRef loop, Done done);
    // One agent's prediction within kPeerRequestTimeout; an error becomes a
    // logged warning and an empty answer.
    CancelFn request_peer_prediction(const Value& agent_id, std::string agent_id_text, const Value& texts,
                                     const Value& loop, Done done);

    // ---- the running operations' rules (the binding's script bodies ask them) ----
    // A connection attempt to `key` (host:port) while the token lives; none
    // (with its printed line) while another attempt to it runs. The key is free
    // again when the token goes, whatever the attempt's outcome, so a peer that
    // failed once can be tried again later.
    struct Connecting {
        std::shared_ptr<Deployment> owner;
        std::string key;
        Connecting(std::shared_ptr<Deployment> o, std::string k) : owner(std::move(o)), key(std::move(k)) {}
        Connecting(const Connecting&) = delete;
        Connecting& operator=(const Connecting&) = delete;
        ~Connecting();
    };
    std::unique_ptr<Connecting> begin_connecting(const std::string& key);
    // The local probe's targets: the first three local addresses but the
    // loopback address, on each of the four ports above the discovery port
    // (port by port).
    std::vector<std::pair<std::string, std::int64_t>> local_probe_targets() const;
    // Whether (host, port) names this deployment itself in its known peers:
    // a loopback host text on the discovery port.
    bool is_own_entry(std::string_view host, std::int64_t port) const;
    // A broadcast reply's sender is looked at: not this deployment itself, in
    // a trusted network. Prints or logs why not.
    bool reply_sender_ok(const std::string& ip, std::int64_t port) const;
    // A reply record of `ip` is taken: signed under the discovery secret,
    // fresh and never seen before (the process's one reply guard), within the
    // sender's allowance (signature and freshness come first, so forged
    // datagrams spend nothing of it), and a DISCOVERY_RESPONSE. Logs why not.
    bool admit_reply(const std::string& ip, const discovery::Record& reply, double now);
    // The answers of this deployment's responder: its secret, trust and
    // allowance, and the reply naming where agent `agent_id` really listens.
    // Holds the deployment weakly.
    std::shared_ptr<discovery::ResponderPort> responder_port(std::int64_t agent_id, std::int64_t agent_port);
    // One broadcast cycle's datagram for agent `agent_id`: the DISCOVERY
    // record signed under `secret`, as it travels (its printed line counts the
    // cycles of the process).
    std::string broadcast_datagram(std::int64_t agent_id, const std::string& secret) const;

private:
    std::optional<Secret> discovery_secret_;
    std::shared_ptr<DeploymentManagerPort> manager_;
    std::shared_ptr<DeploymentAgentPort> agent_;
    std::mutex rate_mu_;  // one rate-limit check at a time
};

// The keep-alive's verdict on one link, pass by pass: the link is given up
// when its exchange failed (the socket is gone) or after kMissedPongLimit
// passes in a row without a PONG: one missed answer may only mean that a long
// exchange (an advanced prediction, say) held the link for the whole pass.
constexpr int kMissedPongLimit = 3;
struct LinkWatch {
    int missed = 0;
    bool give_up(bool reached, bool pong) {
        missed = pong ? 0 : missed + 1;
        return !reached || missed >= kMissedPongLimit;
    }
};

// The choice among the peers' answers: the most confident one (on a tie the
// one asked first), taken when it is more confident than the local answer.
struct PeerChoice {
    std::size_t best = 0;
    bool use_peer = false;
};
PeerChoice choose_peer_answer(double local_confidence, const std::vector<double>& answer_confidences);

// Tests: a factor on the deployment's fixed pauses (the health interval).
double deployment_time_scale();
void set_deployment_time_scale(double s);

// This host's IPv4 addresses: the one its name resolves to, every address of
// the full look-up of its name, then "127.0.0.1"; each once, first occurrence
// kept. A failed look-up logs its warning; never raises.
std::vector<std::string> local_ipv4_addresses();

}  // namespace vk::agents
