/*
 * Holds the arithmetic and case choices behind an uncertain vote, as free functions that keep no
 * state and call no pipeline or manager. Each works only from its arguments, so the order of calls
 * is up to the caller. The matrix functions read rows laid end to end, and count a
 * zero-dimensional view as one column.
 */
#include "prediction/chain.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/errors.hpp"

namespace vk::prediction::chain {

// The tests run in order and the first match wins, so moving one changes the result. A confidence
// equal to the threshold passes neither strict test: 0.45 against 0.45 skips both PeerAssistance
// and Hybrid, and ends in Ensemble or Penalty unless StoredPeer applies.
Branch select_branch(const BranchInputs& in) {
    if (in.disagreement) {
        if (in.voted_confidence < in.threshold && in.need_peer) return Branch::PeerAssistance;
        if (in.autonomous && in.need_peer && in.has_attention) return Branch::StoredPeer;
        if (!in.models_agreement && in.voted_confidence > in.threshold) return Branch::Hybrid;
        if (in.use_transformer && in.need_ensemble) return Branch::Ensemble;
        return Branch::Penalty;
    }
    const bool first_disagrees = !in.first_models_agree.value_or(true);
    if (in.voted_confidence < in.threshold && !in.pipeline_agreement && first_disagrees) return Branch::Robust;
    return Branch::Revote;
}

Clamp clamp_index(std::int64_t index, double confidence, const NdView& probs, std::int64_t n_labels) {
    Clamp out{index, confidence, false};
    // A negative index also returns unchanged, since only the upper bound is tested.
    if (index < n_labels || n_labels <= 0 || probs.size() == 0) return out;
    const std::ptrdiff_t cols = probs.ndim() == 0 ? 1 : probs.shape.back();
    const std::size_t rows = cols > 0 ? probs.size() / static_cast<std::size_t>(cols) : 0;
    const std::ptrdiff_t known = std::min<std::ptrdiff_t>(cols, n_labels);
    if (rows == 0 || known <= 0) return out;
    // With two labels, index 2 and rows {0.2, 0.3, 0.5} and {0.4, 0.1, 0.5}, the means are 0.3 and
    // 0.2, giving index 0 with confidence 0.3. The dropped column's share is not redistributed.
    std::vector<double> mean(static_cast<std::size_t>(known), 0.0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::ptrdiff_t k = 0; k < known; ++k) mean[static_cast<std::size_t>(k)] += probs.data[r * cols + k];
    for (double& m : mean) m /= static_cast<double>(rows);
    const auto best = std::max_element(mean.begin(), mean.end());  // the first of equals
    out.index = best - mean.begin();
    out.confidence = *best;
    out.clamped = true;
    return out;
}

double blend(double confidence, double performance) {
    // The dense network's performance score is a measure of its data, not a
    // probability (a product of logarithms, often well above 1): it takes part
    // as a share in [0, 1], so the blended confidence stays a confidence.
    const double share = std::isfinite(performance) ? std::clamp(performance, 0.0, 1.0) : 1.0;
    // The blend can lower a confidence: 0.9 with a share of 0.2 becomes 0.55, while exactly 0.8 is
    // kept.
    return confidence > 0.8 ? (confidence + share) / 2.0 : confidence;
}

double second_opinion_boost(double confidence, double performance) {
    return std::min(1.0, blend(confidence, performance));
}

double mean_normalized_entropy(const NdView& probs) {
    if (probs.size() == 0) return 0.0;
    const std::ptrdiff_t cols = probs.ndim() == 0 ? 1 : probs.shape.back();
    const std::size_t rows = probs.size() / static_cast<std::size_t>(cols);
    const double norm = cols > 1 ? std::log(static_cast<double>(cols)) : 0.0;
    double total = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        double h = 0.0;
        for (std::ptrdiff_t k = 0; k < cols; ++k) {
            const double p = probs.data[r * cols + k];
            // The small addend keeps the logarithm finite at p = 0, where 0 times infinity would
            // turn the total into NaN.
            h -= p * std::log(p + 1e-10);
        }
        total += norm > 0.0 ? h / norm : 0.0;
    }
    return total / static_cast<double>(rows);
}

// A mean of 0 gives just under 0.5; use_simple_pass's cut of 0.4 is reached near -0.405.
double attention_quality(double mean_weight) { return 1.0 / (1.0 + std::exp(-mean_weight) + 1e-05); }

bool use_simple_pass(const RobustSignals& s) {
    return s.anisotropy < 0.3 || s.mean_entropy < 0.5 || s.voted_confidence < 0.4 || !s.models_agreement ||
           s.attn_quality < 0.4;
}

std::int64_t most_frequent(const std::vector<std::int64_t>& v) {
    if (v.empty()) throw ValueError("no decision-target classes to count");
    std::unordered_map<std::int64_t, std::size_t> counts;
    for (auto x : v) ++counts[x];
    std::int64_t best = v.front();
    std::size_t best_n = 0;
    for (auto x : v)  // in order: the first met wins among equals
        if (counts[x] > best_n) best = x, best_n = counts[x];
    return best;
}

}  // namespace vk::prediction::chain
