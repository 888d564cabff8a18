// The decision chain, the second opinion and the finish's choice between the
// two opinions, as the advanced prediction runs them after a vote that did
// not settle the answer. The advanced prediction fills a ChainCall from its
// working state and reads the decision back.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

namespace vk::prediction::bind {
namespace py = pybind11;

struct ChainCall {
    py::object me = py::none(), pipe = py::none();
    py::object results = py::none();  // the per-sample records (a list)
    // The decision: the voted label and confidence, the last voter's confidence.
    py::object voted_label = py::none();
    double voted_confidence = 0.0;
    py::object confidence = py::none();
    bool models_agreement = false, disagreement = false;
    // The fused row of the last valid titled sample (else the first record's
    // rows), its models-agree flag and chosen confidence.
    py::object final_probs = py::none(), agreement = py::none();
    double final_confidence = 0.0;
    py::object target_probs = py::none(), trans_probs = py::none(), attn_weights = py::none();
    py::object sequence_ids = py::none(), input_ids = py::none(), mlp_probs = py::none();
    std::vector<std::int64_t> target_classes;
    bool use_embedded = false, need_ensemble = false, use_transformer = false;
    py::object dataset = py::none(), X = py::none(), y = py::none(), rules = py::none(), titles = py::none(),
               label_map = py::none();
    bool show_proba = false;
    std::int64_t top_k = 3;
    py::dict reverse_map;
    double performance_score = 1.0;
    // The models' agreement the call's hybrid probabilities left (read from
    // the pipeline when not given).
    std::optional<bool> pipeline_agreement;
    // The texts the call encoded: the explanations of its branches read them,
    // not the texts another call left on the pipeline (None: the pipeline's).
    py::object texts = py::none();
    std::optional<std::int64_t> final_idx;  // the latest re-vote's class
    // The second opinion.
    py::object sec_label = py::none();
    double sec_confidence = 0.0;
};

// Runs the one branch of the chain that the decision calls for, the blend and
// the announcement. The robust branch's answer, when the simple pass gives a
// label, is returned at once as (results, label, confidence).
std::optional<py::tuple> decision_chain(ChainCall& c);

// Asks the in-device peer for a second opinion and records it in the first
// per-sample record; its own errors are reported and the cascade's decision
// is recorded instead.
void second_opinion(ChainCall& c);

// The finish's final label: the second opinion when its answers were right
// more often, or when an autonomous pipeline trusts its confidence; else the
// cascade's, announced with its confidence.
py::object final_label(py::handle pipe, py::object voted_label, py::handle voted_confidence, py::handle sec_label,
                       double sec_confidence, std::int64_t correct, std::int64_t sec_correct);

}  // namespace vk::prediction::bind
