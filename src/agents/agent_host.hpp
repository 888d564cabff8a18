// AgentHost: what the agent's request handlers need of the pipeline and the
// prediction manager they serve, in C++ types. The handlers (handle_*.cpp) are
// plain C++ over this port; the binding implements it over the host objects
// (bind_agent_host.cpp), answering natively where the agent itself holds the
// state (its identity, its trust registry, its rate windows).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace vk::agents {

// One text's prediction as every handler reads it: the pipeline's
// predict_single record shaped once (its probabilities as a list, an empty
// list when it has none).
struct SinglePrediction {
    Value prediction, confidence, probabilities;
};

// The advanced prediction's triple: per-sample results, chosen label, confidence.
struct AdvancedPrediction {
    Value results, label, confidence;
};

// The parts of an advanced request, as the requester sent them (cleaned).
struct AdvancedAsk {
    Value titles, label_map, rules, X, y;
    bool show_proba = true;
};

class AgentHost {
public:
    virtual ~AgentHost() = default;

    // ---- the pipeline and the manager ----
    // Requests from peers and from the queue run the pipeline unattended: it
    // never waits at the console for them.
    virtual void unattended() = 0;
    // Raises when the agent's pipeline is gone.
    virtual void require_pipeline() = 0;
    // The one way the handlers ask the pipeline for one text.
    virtual SinglePrediction predict_one(const Value& text) = 0;
    // Whether the agent has a prediction manager for titles.
    virtual bool has_manager() = 0;
    // The manager's advanced prediction, with the pipeline's use_transformer.
    virtual AdvancedPrediction advanced(const AdvancedAsk& ask) = 0;
    // The prediction memory's entry of that name (an empty map without one),
    // and the model memory stored under it.
    virtual Value memory_entry(const Value& name) = 0;
    virtual Value stored_memory(const Value& name) = 0;

    // ---- the agent's records ----
    // A connected agent's trust (1.0 when it has no entry or no trust).
    virtual Value peer_trust(const Value& agent_id) = 0;
    // One record of the interaction log, with its details' members (none: no details).
    virtual void log_interaction(const Value& agent_id, const char* type, const Value& confidence,
                                 const std::vector<std::pair<const char*, Value>>& details = {}) = 0;

    // ---- the connected agents' table ----
    // A connected agent's failure counted: its failures one more and its trust
    // max(0.1, 1 - failures / 10); nothing when it is not connected.
    virtual void count_failure(const Value& agent_id) = 0;
    // A connected agent's trust set (and the node registry's peer trust);
    // false when it is not connected.
    virtual bool set_peer_trust(const Value& agent_id, double trust) = 0;

    // Runs work that waits on the agent's own locks (its trust registry, its
    // rate windows) without holding the host.
    virtual void outside_host(const std::function<void()>& work) { work(); }

    // ---- the in-process queue's predictions ----
    // The agent's manager's advanced answer: a triple's label and confidence,
    // or a mapping's "prediction" and "confidence" ("unknown" and 0 without).
    virtual std::pair<Value, Value> queued_advanced(const AdvancedAsk& ask) = 0;
    // The given manager's advanced answer as a sequence of its values.
    virtual std::vector<Value> advanced_by(const Value& manager, const AdvancedAsk& ask) = 0;

    // ---- the requester's values ----
    // Truth and text form of a value as the host reads them.
    virtual bool truth(const Value& v) = 0;
    virtual std::string text_of(const Value& v) = 0;
    // The shape of X as its array form gives it ("None" without X).
    virtual std::string shape_text(const Value& X) = 0;
    // A structure with its texts cleaned through nested lists and mappings
    // (arrays_and_dicts: one level, numeric lists kept as they are).
    virtual Value cleaned(const Value& v, std::int64_t amount, bool arrays_and_dicts) = 0;

    // ---- the status reports ----
    // The message queue's statistics; the connected agents' count; the
    // prediction memory's size (none without a pipeline); the time the agent
    // started (none before).
    virtual Value queue_stats() = 0;
    virtual std::int64_t connected_count() = 0;
    virtual std::optional<std::int64_t> memory_size() = 0;
    virtual std::optional<double> start_time() = 0;
    // The statistics' pending count (0 without one), and a value as a number.
    virtual Value pending_count(const Value& stats) = 0;
    virtual double number_of(const Value& v) = 0;
    // The text forms of the agent's memory name, its port and its interaction
    // log for its temporary id.
    virtual std::string memory_name_text() = 0;
    virtual std::string port_text() = 0;
    virtual std::string own_log_text() = 0;
};

}  // namespace vk::agents
