// The agent's request handlers' port over host objects: the agent's pipeline
// and prediction manager as the agent's attributes name them.
#pragma once
#include <pybind11/pybind11.h>

#include <mutex>

#include "agents/agent_host.hpp"
#include "agents/agent.hpp"
#include "agents/bind_ask_pipeline.hpp"
#include "agents/peer_requests.hpp"
#include "core/host/kit.hpp"
#include "core/host/names.hpp"

namespace vk::agents::bind {

// ---- the agent's request arguments and its table of connected agents (GIL held) ----
// A request's, reply's or record's members as a mapping, in their order.
pybind11::dict dict_of(const Fields& fields);
// Whether a value is a mapping (a dict, or one the host calls a Mapping).
bool is_mapping(pybind11::handle v);
// A trust level argument: a TrustLevel member or its integer value.
TrustLevel trust_level_arg(pybind11::handle v, const char* what);
// The manager's advanced prediction of a request's titles, as the manager
// answers it: advanced_prediction_method(titles, label_map, rules, X=, y=,
// show_proba=, use_transformer=).
pybind11::object manager_prediction(pybind11::handle manager, const AdvancedAsk& ask, pybind11::handle use_transformer);
// An attribute of the agent's own state: from its instance dict for an agent
// of exactly the library's class, by name otherwise.
pybind11::object own_attr(pybind11::handle self, pybind11::handle name);
// Runs f over the agent's remote_agents, holding its table lock (waited for
// without the GIL).
template <class F> auto with_table(pybind11::handle self, F&& f) {
    Agent& a = self.cast<Agent&>();
    std::unique_lock lk(a.remote_lock, std::defer_lock);
    host::nogil([&] { lk.lock(); });
    return f(own_attr(self, host::name<"remote_agents">()));
}

// Over the agent object `self` (borrowed: the caller keeps it alive), for one
// request. Every
// step takes the GIL itself (at no cost when the caller holds it); the
// agent's own locks are waited on without it.
class HostAgentHost final : public AgentHost {
public:
    explicit HostAgentHost(pybind11::handle self) : self_(self) {}
    // Dropped with the GIL held, like any host reference.
    ~HostAgentHost() override;

    void unattended() override;
    void require_pipeline() override;
    SinglePrediction predict_one(const Value& text) override;
    bool has_manager() override;
    AdvancedPrediction advanced(const AdvancedAsk& ask) override;
    Value memory_entry(const Value& name) override;
    Value stored_memory(const Value& name) override;
    Value peer_trust(const Value& agent_id) override;
    void log_interaction(const Value& agent_id, const char* type, const Value& confidence,
                         const std::vector<std::pair<const char*, Value>>& details) override;
    void count_failure(const Value& agent_id) override;
    bool set_peer_trust(const Value& agent_id, double trust) override;
    bool truth(const Value& v) override;
    std::string text_of(const Value& v) override;
    std::string shape_text(const Value& X) override;
    Value cleaned(const Value& v, std::int64_t amount, bool arrays_and_dicts) override;
    std::pair<Value, Value> queued_advanced(const AdvancedAsk& ask) override;
    std::vector<Value> advanced_by(const Value& manager, const AdvancedAsk& ask) override;
    void outside_host(const std::function<void()>& work) override;
    Value queue_stats() override;
    std::int64_t connected_count() override;
    std::optional<std::int64_t> memory_size() override;
    std::optional<double> start_time() override;
    Value pending_count(const Value& stats) override;
    double number_of(const Value& v) override;
    std::string memory_name_text() override;
    std::string port_text() override;
    std::string own_log_text() override;

private:
    // The agent's pipeline, read once per adapter (GIL held).
    pybind11::object pipeline();
    // The agent's own manager's advanced answer (an error without a manager; GIL held).
    pybind11::object own_manager_answer(const AdvancedAsk& ask);

    pybind11::handle self_;
    pybind11::object pipeline_;
};

}  // namespace vk::agents::bind
