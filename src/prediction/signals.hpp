// Signals the advanced cascade consults before it picks a path: the entropy of
// probability rows, whether the situation calls for the ensemble method, and
// whether the attention classifier is worth using for a batch of sequences.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"

namespace vk::prediction {

// Shannon entropy (natural log) along the last axis, -sum(p * ln(p + 1e-10));
// the result has the shape of `probs` without its last axis. ValueError for an
// input without axes.
NdArray entropy(const NdView& probs);

// A threshold as the caller gave it: its value and its text as the host writes it.
struct Threshold {
    double value = 0.0;
    std::string text;
};

// True when at least `min_signals` of these fire (each strictly above its
// threshold): the anisotropy, the QVR score, the largest per-class error
// count (the first of equal maxima); prints the signals that fired when true.
bool need_ensemble(std::optional<double> anisotropy, std::optional<double> qvr, const NdView* error_counts,
                   double anisotropy_threshold, double qvr_threshold, double error_threshold, double min_signals);

struct GateLimits {
    Threshold min_seq_len{3, "3"}, min_samples{10, "10"}, min_qvr{0.5, "0.5"}, min_anisotropy{0.5, "0.5"};
};

// Whether the attention classifier may be used for these sequences: enough
// samples, enough positions, enough anisotropy, a QVR score above its
// threshold and a dense network that errs often (mean error tally above 0.5)
// must all hold. Prints a line per unmet requirement and per complexity
// signal, then the verdict. The pipeline's measures and the dense network's
// tallies are read through the pipeline.
bool transformer_worth(const NdArray& sequences, const GateLimits& limits, PipelineLink& pipeline);

}  // namespace vk::prediction
