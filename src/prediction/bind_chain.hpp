// The host side of the advanced prediction's decision chain
// (roads/advanced_chain.hpp): the manager's steps, the call's records and
// reverse label map as the host holds them, and the finish's choice between
// the cascade's decision and the second opinion.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/pipeline_link.hpp"
#include "roads/advanced_chain.hpp"

namespace vk::prediction::bind {
namespace py = pybind11;

class HostChain final : public roads::ChainHost {
public:
    // The manager, its pipeline, the call's per-sample records (a list) and its
    // reverse label map.
    HostChain(py::object manager, py::object pipeline, py::object results, py::dict reverse_map);

    std::pair<std::int64_t, double> voted(const Value& probs, std::int64_t samples) override;
    Value penalized(const Value& target, std::int64_t predicted_idx) override;
    std::pair<Value, Value> simple_pass(const SimplePass& a) override;
    std::optional<bool> first_models_agree() override;
    bool second_opinion_admitted() override;
    void write_second(const Value& label, double confidence, std::optional<std::int64_t> index) override;
    Value label_of(std::int64_t cls) override;
    std::int64_t label_count() override;
    bool embedded_rows(const Value& v) override;
    double mean_of(const Value& v) override;
    roads::ShownLabel shown(const Value& label) override;

private:
    py::object me_, pipe_, results_;
    py::dict reverse_map_;
};

// The chain of one call, its explanations reading the call's `texts` (None:
// the pipeline's); the robust branch's early answer as (results, label,
// confidence). With `second`, the second opinion after a chain that did not
// answer early.
std::optional<py::tuple> run_decision_chain(PipelineLink& link, HostChain& host, roads::ChainState& s,
                                            py::handle results, py::object texts, bool second);

// The finish's final label: the second opinion when its answers were right
// more often, or when an autonomous pipeline trusts its confidence; else the
// cascade's, announced with its confidence.
py::object final_label(py::handle pipe, py::object voted_label, py::handle voted_confidence, py::handle sec_label,
                       double sec_confidence, std::int64_t correct, std::int64_t sec_correct);

}  // namespace vk::prediction::bind
