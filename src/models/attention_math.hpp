// Array code of the attention classifier that works on any array: its scores,
// attention and layer normalisation of n-d inputs, and the learning-rate schedules.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/array.hpp"

namespace vk::attention::math {

// QVR score of the classifier (rank-generic array code).
double qvr_score(const NdView& x);
// Relative spread of the gradient magnitudes (array code of the anisotropy).
double anisotropy(const NdArray& x);
// Combined score of a 4-D attention map (robust measure), with a given QVR.
double robust_quality(const NdArray& w, double qvr, double anis);
// Direct measure of a 4-D map whose axes are all even and whose last two agree.
double direct_quality(const NdArray& w, std::optional<double> qvr);
// Scaled, clipped and masked attention of (B, H, Sq, dk) queries over (B, H, Sk, .)
// keys and values; the mask broadcasts against (B, H, Sq, Sk).
void attention_nd(const NdArray& Q, const NdArray& K, const NdArray& V, const NdArray* mask, double scale,
                  NdArray& out, NdArray& weights);
// Layer normalisation over the last axis; scale and shift hold one value, one
// per feature, or one per element.
void layer_norm_nd(const NdArray& x, const NdArray& scale, const NdArray& shift, double eps, NdArray& out,
                   NdArray& mean, NdArray& var);
NdArray layer_norm_backward_nd(const NdArray& d_out, const NdArray& x, const NdArray& scale, const NdArray* mean,
                               const NdArray* var);
// Per-epoch learning rate of a named schedule (ZeroDivisionError where the
// schedule divides by zero).
double learning_rate(std::int64_t epoch, std::int64_t epochs, double lr_base, std::string_view schedule,
                     double warmup_frac);

}  // namespace vk::attention::math
