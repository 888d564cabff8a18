// The pipeline's geometric measures of one converted sample, read by the
// components through the pipeline link without the GIL.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>

#include "core/accel_kernels.hpp"
#include "core/array.hpp"

namespace vk::pipeline {

class Pipeline;

// The QVR score ln(1 + |X|) * ln(1 + |grad X|): for a column (n x 1, or any
// sample whose second axis has length 1) the mean row norms of the sample and
// of its gradient down the rows, otherwise the whole norms of the sample and
// of its gradients along every axis. A 1-D sample counts as a column. The
// accelerated kernel serves 2-D samples when present (its sequence results
// averaged). A sample without rows prints the size line and gives
// `threshold`; a score <= 1e-5 gives the floor (1 - threshold) + 1e-5, and so
// does any error, after the line "[!] Cant calculate QVR from samples due to:
// <error>, using normalized value...".
double qvr_score(const NdArray& x, double threshold);
// The QVR score's answer to an error (its line, then the floor value).
double qvr_failed(const std::exception& e, double threshold);

// The anisotropy of a converted sample: std / (mean + 1e-5) of the finite
// gradient magnitudes at every point (0.0 when none is finite). Where that
// gradient cannot be taken (an axis of fewer than 2 points), std / mean + 1e-5
// of the whole norms of the per-axis gradients, or, when those cannot be taken
// either, of the absolute gradient of the flattened leading 10 x 10 block; an
// error there prints "[!] Cant calculate anisotropy due to: <error>" and gives
// `threshold`, as does any result that is not finite.
double anisotropy_score(const NdArray& x, double threshold);
// anisotropy_score where the gradient magnitudes can be taken (it prints
// nothing then, and may run on any thread); nullopt where the score needs its
// fallbacks.
std::optional<double> anisotropy_from_magnitudes(const NdArray& x, double threshold);

// The pipeline's measures of a sample as it converts it: `sample()` gives its
// numbers (host errors as HostError, whose text the lines show).
// QVR_Encoder: the QVR score, or, when the sample gives no numbers, the
// floor after the error's line.
double qvr_of(const Pipeline& p, const std::function<NdArray()>& sample);
// anisotropy_measurement: the accelerated kernel's answer of the sample as one
// column when the companion module is present; else the anisotropy score (a
// list of `list_length` values read as rows, after its line), or the threshold
// after the error's line when the sample gives no numbers.
accel::KResult anisotropy_of(const Pipeline& p, const std::function<NdArray()>& sample,
                             std::optional<std::size_t> list_length);

}  // namespace vk::pipeline
