// The prediction agent of one pipeline: its pipeline link, its secrets (the
// signing key and the shared token), its settings, its security records and
// the frame reader and signer of its wire. Host-owned parts (its store, node
// registry, message queue, the sockets and the remote-agent table) stay with
// the binding; the table's multi-step edits hold `remote_lock`.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agents/records.hpp"
#include "agents/wire.hpp"
#include "core/enums.hpp"
#include "core/fields.hpp"
#include "core/pipeline_link.hpp"
#include "core/secret.hpp"

namespace vk::agents {

// The agent's scalar settings, read and replaced as a whole under the agent's
// settings lock.
struct AgentSettings {
    bool running = false;
    bool enable_ssl = true;
    std::optional<std::string> bind_host;
    std::optional<SecurityLevel> security_level;
    std::int64_t max_message_size = kMaxMessageSize;
    std::int64_t CHUNK_SIZE = kChunkSize;
    std::int64_t connection_timeout = 15;
    std::int64_t max_connections_per_minute = 20;
    std::int64_t max_requests_per_minute = 40;
    // The most connections the server serves at once, and the most of them
    // not yet authenticated.
    std::int64_t max_connections = 256;
    std::int64_t max_unauthenticated_connections = 32;
    TrustLevel min_trust_level_for_auto_add = TrustLevel::STANDARD;
    std::optional<std::string> temporary_agent_id;
    static constexpr auto fields() {
        return std::tuple{field("running", &AgentSettings::running), field("enable_ssl", &AgentSettings::enable_ssl),
                          field("bind_host", &AgentSettings::bind_host),
                          field("security_level", &AgentSettings::security_level),
                          field("max_message_size", &AgentSettings::max_message_size),
                          field("CHUNK_SIZE", &AgentSettings::CHUNK_SIZE),
                          field("connection_timeout", &AgentSettings::connection_timeout),
                          field("max_connections_per_minute", &AgentSettings::max_connections_per_minute),
                          field("max_requests_per_minute", &AgentSettings::max_requests_per_minute),
                          field("max_connections", &AgentSettings::max_connections),
                          field("max_unauthenticated_connections", &AgentSettings::max_unauthenticated_connections),
                          field("min_trust_level_for_auto_add", &AgentSettings::min_trust_level_for_auto_add),
                          field("temporary_agent_id", &AgentSettings::temporary_agent_id)};
    }
};

// A message taken from a frame: its tree (arrays as placeholders) and arrays,
// or, when the caller's body reader took it, nothing here (taken).
struct Received {
    Tree message;
    std::vector<DecodedArray> arrays;
    bool taken = false;
};

// Reads a frame's body straight into the caller's own form of the message,
// tried before the tree is built. It takes only a body the tree road would
// accept as it stands: a JSON object without wire-form arrays whose
// "signature", if any, is a text. It then gives its member count, the
// signature and the bytes that signature covers (signature_base of the same
// message). Anything else (invalid text included) it declines, without
// reporting anything, and the tree road reads and reports the frame.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual bool read(std::string_view body, std::size_t& members, std::optional<std::string>& signature,
                      std::string& base) = 0;
};

class Agent {
public:
    PipelineSlot pipeline;
    SecretSetting secret_key, auth_token;
    TrustRegistry trusted_agents;
    SecurityLog security_log;
    IpLists ips;
    // Held for every look-up-and-change of the remote-agent table; waited for
    // without the GIL.
    std::mutex remote_lock;

    AgentSettings settings() const;
    template <class F> void edit_settings(F&& f) {
        std::lock_guard lk(settings_mu_);
        f(settings_);
    }

    Agent();
    // The integer this agent names itself by on the wire: drawn at random when
    // the agent is made (so agents of other processes differ too) and constant
    // for its life.
    std::int64_t identity() const { return identity_; }

    // The network side (event loop, server, admitted peers), owned by the
    // binding that drives it.
    std::shared_ptr<void> net;
    // The request handling's state (exchange locks, reports, background
    // threads), owned by the binding that drives it.
    std::shared_ptr<void> requests;

    // ---- security records ----
    void log_security_event(Value event, Value details);
    // A hand registration: the full entry at `level` (STANDARD by default).
    void add_trusted_agent(const Value& id, const Value& token, TrustLevel level = TrustLevel::STANDARD);
    void add_trusted_agent_from(const Value& id, const Value& token, TrustLevel level, const std::string& source);
    void add_ip(IpLists::List l, const std::string& ip);
    void remove_ip(IpLists::List l, const std::string& ip);

    // ---- settings ----
    std::string bind_host() const;
    // Prints, logs and records a warning for each risky setting of the address
    // the server would bind.
    void validate_security_config();

    // ---- connection policy (each answers true to let the peer through) ----
    // The address policy: block list, loopback, allow list, then the security
    // level. Prints its decision; refusals record their security event.
    bool check_ip_access(const std::string& ip);
    // The rate windows (60 s): a check refuses when the connection window, or
    // the agent's request window, already holds its limit; a passed check is
    // recorded in the agent's window (in the connection window without an id).
    bool check_rate_limit(const std::optional<std::string>& agent_id);
    // Records an accepted connection in the connection window.
    void record_connection();
    std::vector<double> connection_times() const;
    std::vector<std::pair<std::string, std::vector<double>>> request_times() const;
    // The shared token (compared in constant time) gives FULL trust; a known id
    // is admitted with the token on its record; an unknown id without the
    // shared token is admitted at BASIC only at the DEVELOPMENT level (and when
    // the auto-add threshold is below FULL).
    bool authenticate(const Value& token, const Value& agent_id);

    // ---- signatures ----
    // Signing is on while the key is set and not empty.
    bool signing_enabled() const;
    // The signature of a signature base; TypeError without a key.
    std::string sign(std::string_view base, std::size_t members) const;
    // Whether `signature` is the signature of `base`; TypeError without a key.
    bool verify(std::string_view base, std::string_view signature, std::size_t members) const;
    // verify, where `base` may differ from the message's signature base only in
    // how its numbers are written: when it does not verify, the base that
    // `exact_base` forms is compared as well (same lines, one result).
    bool verify(std::string_view base, std::string_view signature, std::size_t members,
                const std::function<std::string()>& exact_base) const;

    // ---- frames ----
    // Reads one frame from `c` (none: the "Sock is None" path) and returns its
    // message, or nothing, with the console lines, log lines and security events
    // of each outcome. A refused or partial frame calls on_refused (the owner
    // closes the connection and forgets it). Interrupts propagate; nothing else.
    // A body reader, when given, is tried on the frame's body first. `convert`,
    // when given, turns an accepted message into the caller's own form before
    // it counts as received; its failure is a receive error. A whole frame
    // refused for what it holds records the security event "invalid_message".
    std::optional<Received> receive(Connection* c, const std::string& sock_text,
                                    const std::function<void()>& on_refused, BodyReader* reader = nullptr,
                                    const std::function<void(Received&)>& convert = nullptr);

    // The answer to a received frame body that needs no host code: a PING that
    // the reader would accept gets its PONG (the frame's bytes, signed while
    // signing is on), a DISCONNECT nothing. Any other frame, or one the reader
    // would refuse or report, is NotHere and goes the host's way. Prints nothing.
    // Bodies larger than this are NotHere without being parsed.
    static constexpr std::size_t kNativeAnswerMaxBody = 4096;
    enum class NativeAnswer { NotHere, Nothing, Reply };
    NativeAnswer answer_natively(std::string_view body, std::string& reply_frame) const;

private:
    mutable std::mutex settings_mu_;
    AgentSettings settings_;
    std::int64_t identity_ = 0;
    mutable std::mutex rate_mu_;
    std::deque<double> connection_window_;
    std::map<std::string, std::deque<double>> request_windows_;
};

const char* trust_level_name(TrustLevel l);
const char* security_level_value(SecurityLevel l);

// The text of bytes as the host prints a bytes object: b'\x00\x00\x01,'.
std::string bytes_repr(std::string_view b);

}  // namespace vk::agents
