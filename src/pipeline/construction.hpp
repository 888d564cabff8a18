// The pipeline's construction flow: its connection settings, the agent port
// (the call's, else the environment's), its settings at their initial values,
// its components built in order and kept in their slots, the environment's
// mode flags, its token constants and run-time state, and the restore of its
// prediction memory. The pipeline's host object (its instance attributes, the
// package's component classes, the host's random source) is reached through
// ConstructionPort, implemented by the binding.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

// The arguments of the construction, as the caller gave them.
struct InitArgs {
    Value memory_name, use_async, agent_port, ssl_cert_file, ssl_key_file, ssl_context, client_ssl_context,
        secret_key, shared_auth_token, predict_manager, bind_host, security_level;
};

struct ConstructionPort {
    using Args = std::vector<Value>;
    using Kwargs = std::vector<std::pair<std::string, Value>>;
    enum class Empty { set, list, dict };

    virtual ~ConstructionPort() = default;
    // The pipeline's host object; its attribute `name`, read and set.
    virtual Value self() = 0;
    virtual Value get(const char* name) = 0;
    virtual void set(const char* name, const Value& v) = 0;
    // The truth of a value, str() of it and mapping[key].
    virtual bool truth(const Value& v) = 0;
    virtual std::string text(const Value& v) = 0;
    virtual Value item(const Value& mapping, const char* key) = 0;
    // The package's class `cls` made of the arguments and kept in the
    // pipeline's slot `slot`.
    virtual Value build(const char* slot, const char* cls, const Args& args, const Kwargs& kwargs) = 0;
    // A new dictionary of the pairs in order, and a new empty container.
    virtual Value dict(const Kwargs& items) = 0;
    virtual Value empty(Empty kind) = 0;
    // The environment's variable (nullopt when unset).
    virtual std::optional<Value> environ(const char* name) = 0;
    // A port given as an int or as the text of a whole number (TypeError for
    // another kind, ValueError naming `what` outside 1..65535).
    virtual std::int64_t port_of(const Value& v, const char* what) = 0;
    // A secret set from the value given (str, bytes or None), and the value it gives back.
    virtual void set_secret(SecretSetting& s, const Value& v, const char* what) = 0;
    virtual Value secret(const SecretSetting& s) = 0;
    // random.randint(lo, hi) of the host's random source.
    virtual std::int64_t random_int(std::int64_t lo, std::int64_t hi) = 0;
    // The stored prediction memory of that name restored into the pipeline;
    // the message handlers registered on the agent's queue; the agent's
    // table seeded with this process's own entry.
    virtual void restore_memory(const Value& name) = 0;
    virtual void setup_async_queue() = 0;
    virtual void seed_local_agent(const Value& agent) = 0;
    // f() under the module's construction lock, and under the pipeline's own
    // lock (each waited for without the GIL).
    virtual bool under_construction_lock(const std::function<bool()>& f) = 0;
    virtual void under_pipeline_lock(const std::function<void()>& f) = 0;
};

// __init__: the construction once, its arguments recorded (_init_params); a
// second call on a constructed pipeline prints its two lines and changes
// nothing, and a call after a failed construction constructs again.
void initialize(Pipeline& p, ConstructionPort& port, const InitArgs& a);
// Every step after the re-entry test, in order.
void construct(Pipeline& p, ConstructionPort& port, const InitArgs& a);
// The pipeline's agent, built as the construction builds it and kept in its slot.
Value build_agent(Pipeline& p, ConstructionPort& port);
// The agent built again as the construction builds it: its queue's handlers
// registered when it runs asynchronously, and its table seeded.
void init_distributed(Pipeline& p, ConstructionPort& port);

}  // namespace vk::pipeline
