// The pipeline's hooks into its agent and the console: the weights a trusted
// in-process sender hands over, the agent seen through one narrow interface
// (the peer controls and the peer menu), and the console tools (the session
// menu, the writable-path check and the checked save).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/records.hpp"
#include "core/value.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

// ---- model updates ---------------------------------------------------------------------------

// One parameter array for one model of the pipeline.
struct ParamUpdate {
    std::string model;  // "mlp", "model3", "focused_mlp" or "model2"
    std::string name;   // "layers.<i>.W" / "layers.<i>.b" of a dense network, an array name of model2
    NdArray value;
};

// The models update_weights reaches, and their parameter names (for messages).
const std::vector<std::string>& updatable_models();
bool is_dense_model(const std::string& model);

// Checks every update against the pipeline's models (a known model that is
// built, a known parameter, the parameter's shape, finite values, no parameter
// twice), then copies all of them into the models' own buffers under the
// models' locks. Raises KeyError, ValueError or TypeError before anything
// changes. The caller holds the pipeline lock.
// With `shapes_only`, each update's value carries only the shape its array
// will have (no data): the same checks of names and shapes, nothing applied, so
// a wrong update is refused before its array is converted.
void update_weights(Pipeline& p, const std::vector<ParamUpdate>& updates, bool shapes_only = false);

// Whether a queued message may change the models: a message the host
// published in this process (sender "local") whose trust is still proper.
bool trusted_local_sender(const Message& m);

// ---- the agent's queue handlers ("custom_prediction", "model_update") ---------------------------

// What a handler reads of its message and its pipeline. Values travel as the
// host gave them; host errors reach the handler, which answers them.
struct HookPort {
    virtual ~HookPort() = default;
    // The message's payload (the message's own, or the payload it was given
    // as), payload.get(key) and payload.get(key, fallback).
    virtual Value payload() = 0;
    virtual Value get(const Value& payload, const char* key) = 0;
    virtual Value get(const Value& payload, const char* key, const Value& fallback) = 0;
    virtual bool truth(const Value& v) = 0;
    // The pipeline's predict_single(text): its prediction and confidence.
    virtual std::pair<Value, Value> predict_single(const Value& text) = 0;
    // The pipeline's update_weights(weights).
    virtual void update_weights(const Value& weights) = 0;
};

// A handler's reply: its keys in the order the reply shows them.
using HookReply = std::vector<std::pair<std::string, Value>>;

// The reply to "custom_prediction": the label and confidence predict_single
// gives the payload's text (success False and the error's text when it fails).
HookReply custom_prediction_reply(HookPort& port);
// The reply to "model_update": the payload's weights applied when `trusted`
// (a local sender with proper trust) sent them.
HookReply model_update_reply(HookPort& port, bool trusted);

// ---- the agent, as the pipeline reaches it ----------------------------------------------------

// Probability blocks, attention weights and ids travel as the caller gave them.
class AgentPort {
public:
    virtual ~AgentPort() = default;
    // _handle_peer_agent_request(probs, attn, ids, type=..., agreement=...)
    virtual Value peer_request(const Value& probs, const Value& attn, const Value& ids, const std::string& type,
                               const Value& agreement) = 0;
    // broadcast_ping(): the ids of the agents that answered, and their list's text.
    virtual std::vector<Value> broadcast_ping(std::string& shown) = 0;
    virtual bool server_running() = 0;
    virtual void start_server() = 0;
    virtual bool connect_to_agent(const std::string& host, std::int64_t port) = 0;
    // The keys of remote_agents, in order.
    virtual std::vector<Value> remote_agent_ids() = 0;
    // The host of a remote_agents entry ("" when it has none).
    virtual std::string remote_host(const Value& agent_id) = 0;
    // The trust this pipeline keeps for a connected agent (its remote_agents entry).
    virtual std::optional<double> kept_trust(const Value& agent_id) = 0;
    // request_prediction_method(agent_id, text): the answer's text form.
    virtual std::string request_prediction(const Value& agent_id, const Value& text) = 0;
    // request_ensemble_vote(agent_id, text): the vote record, empty when none came.
    struct Vote {
        std::string prediction;
        double confidence = 0.0;
    };
    virtual std::optional<Vote> request_ensemble_vote(const Value& agent_id, const Value& text) = 0;
    virtual void print_network_status() = 0;
    virtual void report_failure(const std::string& task_type, const std::string& reason) = 0;
    // The agent's node registry's peer_trust.
    virtual double peer_trust() = 0;
    // The block after a vote: every entry scaled by `factor`, then each row
    // divided by its sum.
    virtual Value scale_rows(const Value& probs, double factor) = 0;
};

// The factor one vote applies: 1 + trust * confidence with both kept within
// [0, 1]; 1 (no change) for a vote at or below the threshold or with values
// that are not finite.
double vote_factor(double kept_trust, double confidence, double threshold);

// Each row scaled by `factor` and divided by its own sum (rows that sum to 0
// or to a value that is not finite are left as they are).
void scale_and_normalise_rows(NdArray& block, double factor);

// The peer menu: asks at the console (unless autonomous) whether and which
// peer should help, and returns the block to use.
struct PeerMenuState {
    Pipeline& pipeline;
    AgentPort& agent;
    std::function<std::vector<Value>()> intents;  // the pipeline's intents (raises when it has none)
};
Value peer_menu(PeerMenuState& s, const Value& probs, const Value& attn, const Value& ids, const Value& agreement);

// ---- console tools ----------------------------------------------------------------------------

// The session operations the session menu drives.
struct SessionOps {
    std::function<void(const std::string&)> export_session, import_session, sync_with_device, list_sessions;
};
void session_menu(const SessionOps& ops);

// A leading ~ or ~user expanded as the host's os.path.expanduser does.
std::string expand_user(const std::string& path);

// Whether a file can be written at `path` (after ~ expansion), and why not.
std::pair<bool, std::string> validate_writable_path(const std::string& path);

// The save dialogue. `serialise` gives the object's bytes (called once, after
// the path passed its check; its errors are reported as a failed save).
void save_with_feedback(const std::optional<std::string>& suggested_path,
                        const std::function<std::string()>& serialise);

}  // namespace vk::pipeline
