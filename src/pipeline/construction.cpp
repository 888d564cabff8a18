/*
 * Builds a pipeline's state step by step through the host port. The entry function admits one
 * construction under a short lock, then runs the long sequence under the pipeline's own lock and
 * records whether it succeeded. The sequence stores settings before the components that read them,
 * and fills run-time state before the prediction memory is restored. The agent is built from
 * stored attributes rather than call arguments, which lets it be built again later without them.
 */
#include "pipeline/construction.hpp"

#include <cctype>

#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk::pipeline {

namespace {

using Empty = ConstructionPort::Empty;

constexpr std::int64_t kDefaultPort = 5555;

// The agent port of the environment: AGENT_PORT, 5555 when unset. A value that
// is no port raises its ValueError.
std::int64_t env_port(ConstructionPort& port) {
    const std::optional<Value> v = port.environ("AGENT_PORT");
    return v ? port.port_of(*v, "AGENT_PORT") : kDefaultPort;
}

// Whether a flag's text reads "true" in any case (no other letters lower-case
// to these four).
bool reads_true(std::string text) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char can hold for non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "true";
}

// A secret's place in the recorded arguments: its presence, never its value.
Value redacted(const Value& v) { return v.is_none() ? Value() : Value("***"); }

}  // namespace

// The two locks are taken one after the other, never nested: the first decides who constructs, the
// second covers the work. The arguments are recorded before that work starts, so they stay in
// place even if it fails.
void initialize(Pipeline& p, ConstructionPort& port, const InitArgs& a) {
    io::print("[= MEMORY =] Initializing IntegratedPipeline with memory name: " + port.text(a.memory_name));
    const Value params = port.dict({{"memory_name", a.memory_name},
                                    {"port", a.agent_port},
                                    {"secret_key", redacted(a.secret_key)},
                                    {"ssl_cert_file", a.ssl_cert_file},
                                    {"ssl_key_file", a.ssl_key_file},
                                    {"shared_auth_token", redacted(a.shared_auth_token)}});
    // The construction lock covers the re-entry test only.
    const bool begun = port.under_construction_lock([&] {
        if (!p.begin_construction()) {
            io::print("[===] IntegratedPipeline already initialized, reusing...");
            return false;
        }
        port.set("_init_params", params);
        return true;
    });
    // The caller that finds construction already begun leaves here without waiting for the
    // pipeline lock.
    if (!begun) return;
    port.under_pipeline_lock([&] {
        try {
            construct(p, port, a);
        } catch (...) {
            // Reports the failure before passing the exception on, which lets a later call
            // construct again. Attributes and slots already filled are not rolled back here.
            p.end_construction(false);
            throw;
        }
        p.end_construction(true);
        // Set only after construct has returned, so a failed run does not reach it.
        port.set("_singleton_initialized", true);
    });
}


// Reads everything from the port's attributes and the pipeline's secret settings, so storage,
// port, memory_name, the certificate paths, both secrets and _agent_options must be stored first.
// Adding an input here means storing it earlier in construct.
Value build_agent(Pipeline& p, ConstructionPort& port) {
    const Value options = port.get("_agent_options");
    const Value memory_name = port.get("memory_name");
    const Value secret_key = port.secret(p.secret_key);
    const Value storage = port.get("storage"), agent_port = port.get("port");
    const Value use_async = port.item(options, "use_async");
    const Value cert = port.get("ssl_cert_file"), key = port.get("ssl_key_file");
    const Value token = port.secret(p.shared_auth_token);
    const Value bind_host = port.item(options, "bind_host"), level = port.item(options, "security_level");
    return port.build("distribution", "AgentDistributedInference", {port.self(), storage, memory_name},
                      {{"port", agent_port},
                       {"use_async", use_async},
                       {"secret_key", secret_key},
                       {"ssl_cert_file", cert},
                       {"ssl_key_file", key},
                       {"ssl_context", Value()},
                       {"client_ssl_context", Value()},
                       {"shared_auth_token", token},
                       {"predict_manager", Value()},
                       {"bind_host", bind_host},
                       {"security_level", level}});
}

// The order of steps is part of the contract: later steps read attributes, settings and slots that
// earlier ones wrote. An exception from any step except the second reading of the port leaves the
// rest undone.
void construct(Pipeline& p, ConstructionPort& port, const InitArgs& a) {
    const Value self = port.self();

    // Connection settings.
    port.set("ssl_cert_file", a.ssl_cert_file);
    port.set("ssl_key_file", a.ssl_key_file);
    port.set_secret(p.secret_key, a.secret_key, "secret_key");
    port.set("_use_async", port.truth(a.use_async));
    // A false value such as None or 0 counts as not given, so 0 leads to AGENT_PORT or 5555
    // instead of a range error. On this path a malformed AGENT_PORT ends the construction.
    const std::int64_t agent_port = port.truth(a.agent_port) ? port.port_of(a.agent_port, "agent_port") : env_port(port);
    port.set("port", agent_port);
    port.set_secret(p.shared_auth_token, a.shared_auth_token, "shared_auth_token");
    p.parts.manager.clear();
    port.set("memory_name", a.memory_name);
    port.set("client_ssl_context", Value());
    port.set("ssl_context", Value());

    // Hyper-parameters and flags (and every other setting, at its initial value).
    p.reset_settings();

    // Components, each stored before the next is built.
    port.build("standard_scaler", "_StandardScaler", {}, {});
    port.build("tfidf", "_TfidfVectorizer", {}, {{"max_features", 70}});
    const Value network = port.build("network_model", "LSTMNetwork", {self},
                                     {{"input_size", 1}, {"hidden_size", 32}, {"output_size", 1}});
    port.build("scrapper_model", "LSTMEngine", {self, network}, {{"dropout", 0.1}, {"n_samples", 50}});
    p.parts.knn_tf.clear();
    p.parts.lstm_engine.clear();
    const Value storage =
        port.build("storage", "ModelStorage", {self, a.memory_name}, {{"db_path", "activity_log.db"}});
    // Must come before build_agent, which reads use_async, bind_host and security_level back from
    // this dictionary. init_distributed relies on it as well.
    port.set("_agent_options",
             port.dict({{"use_async", a.use_async}, {"bind_host", a.bind_host}, {"security_level", a.security_level}}));
    const Value agent = build_agent(p, port);
    port.build("ensemble", "WeightedEnsemblePredictor", {self, agent, a.memory_name}, {});
    port.build("session_automation", "CrossSessionAutomation", {self}, {});
    port.build("batcher", "AutoBatcherAutomation", {self}, {});
    port.build("query_node", "QueryNode", {self, a.memory_name, storage}, {});
    // max_size is read from the settings, so this has to follow reset_settings to pick up the
    // initial value.
    port.build("accurate_cache_lookup", "AccurateAnswerCache", {self},
               {{"similarity_threshold", 0.85}, {"max_size", p.settings.max_size.get()}});

    // Environment.
    port.set("_agent_mode", port.environ("AGENT_MODE").value_or(Value("single")));
    // Stays at 5555 if AGENT_PORT is malformed. That case gets this far only when the caller gave
    // a port, since otherwise the same ValueError has already been raised above.
    std::int64_t mode_port = kDefaultPort;
    try {
        mode_port = env_port(port);
    } catch (const ValueError&) {
    }
    port.set("_agent_port", mode_port);
    // An unset variable counts as "true"; any set text other than "true", such as "1" or "yes",
    // turns the flag off.
    port.set("_use_async", reads_true(port.text(port.environ("USE_ASYNC_QUEUE").value_or(Value("true")))));

    // Token constants.
    port.set("_SPECIAL_TOKENS", port.dict({{"[PAD]", p.settings.pad_idx.get()}, {"[UNK]", p.settings.unk_idx.get()}}));

    io::print("[= PORT =] IntegratedPipeline initialized on port " + port.text(port.get("_agent_port")));

    // Run-time state.
    port.set("_async_tasks", port.empty(Empty::set));
    port.set("_loop", Value());
    port.build("mlp", "MLP", {}, {});
    port.build("focused_mlp", "MLP", {}, {});
    p.parts.model2.clear();
    p.parts.model3.clear();
    for (const char* name : {"X", "texts", "intents", "role_bot", "batch_timer", "reverse_map", "rules", "titles", "labels"})
        port.set(name, Value());
    port.set("memory_name", a.memory_name);
    port.set("pending_batch", port.empty(Empty::list));
    port.set("temporary_id", port.empty(Empty::list));
    // Both bounds are included, as with Python's randint, so 10000 is a possible id and two
    // pipelines can draw the same one.
    p.settings.agent_id.set(port.random_int(0, 10000));
    p.vocab->clear();
    port.set("cache", port.empty(Empty::dict));

    // Follows the resets above, because clearing the vocabulary or replacing the cache afterwards
    // would discard anything restored there.
    port.restore_memory(a.memory_name);

    // Decided by the caller's argument, not by _use_async, which by now holds the environment's
    // choice.
    if (port.truth(a.use_async)) port.setup_async_queue();

    // Uses the agent built earlier in this run, and comes last so that the restore and any queue
    // set-up are done.
    port.seed_local_agent(agent);
}

// Repeats only the agent steps of construct, from stored values, so it needs a pipeline whose
// _agent_options and connection settings are in place. It takes neither lock itself.
void init_distributed(Pipeline& p, ConstructionPort& port) {
    const Value agent = build_agent(p, port);
    if (port.truth(port.item(port.get("_agent_options"), "use_async"))) port.setup_async_queue();
    port.seed_local_agent(agent);
}

}  // namespace vk::pipeline
