// The decision chain of the advanced prediction in plain C++: which branch
// refines an uncertain vote, the clamp of a voted index that names no known
// class, the confidence blend, the uncertainty test of the announcement, the
// robust branch's signals and the second opinion's boost. The branches' calls
// to the pipeline, its agent and the manager live in bind_chain.cpp.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/array.hpp"

namespace vk::prediction::chain {

enum class Branch {
    PeerAssistance = 1,  // ask the agent network through the pipeline's peer menu
    StoredPeer,          // the agent's stored in-device peer output
    Hybrid,              // the pipeline's hybrid re-evaluation
    Ensemble,            // the weighted ensemble, dynamic method
    Penalty,             // the manager's calibration penalty over the decision target
    Robust,              // the simple pass when the signals are poor, else a re-vote
    Revote,              // a plain re-vote over the probabilities at hand
};

// What the branch selection reads. Every comparison with the threshold is strict.
struct BranchInputs {
    bool disagreement = false;
    double voted_confidence = 0.0;
    double threshold = 0.45;
    bool need_peer = false;
    bool autonomous = false;
    bool has_attention = false;
    bool models_agreement = false;
    bool use_transformer = false;
    bool need_ensemble = false;
    bool pipeline_agreement = true;
    // The first record's "models_agree": none when it has no such key (counts as agreeing).
    std::optional<bool> first_models_agree;
};
Branch select_branch(const BranchInputs& in);

// A voted index at or above the label count names no known class: it becomes
// the best known class of the rows' mean (columns below the label count), with
// that class's mean value as its confidence. `clamped` tells whether it moved.
struct Clamp {
    std::int64_t index = 0;
    double confidence = 0.0;
    bool clamped = false;
};
Clamp clamp_index(std::int64_t index, double confidence, const NdView& probs, std::int64_t n_labels);

// The blend of a high confidence (above 0.8) with the pipeline's performance
// result: their mean. Others are kept.
double blend(double confidence, double performance);
// The second opinion's boost: the same blend, never above 1.
double second_opinion_boost(double confidence, double performance);

// Mean over the rows of each row's entropy divided by ln(classes) (0 for a
// single class). A vector is one row.
double mean_normalized_entropy(const NdView& probs);
// The attention quality of a mean attention weight m: 1 / (1 + e^-m + 1e-5).
double attention_quality(double mean_weight);

// Whether the robust branch hands the request to the simple pass.
struct RobustSignals {
    double anisotropy = 0.0, mean_entropy = 0.0, voted_confidence = 0.0, attn_quality = 0.0;
    bool models_agreement = false;
};
bool use_simple_pass(const RobustSignals& s);

// The entry met most often (the first met among equals). ValueError for none.
std::int64_t most_frequent(const std::vector<std::int64_t>& v);

}  // namespace vk::prediction::chain
