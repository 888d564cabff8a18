// The pipeline's geometric measures of one converted sample, read by the
// components through the pipeline link without the GIL.
#pragma once
#include "core/array.hpp"

namespace vk::pipeline {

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

}  // namespace vk::pipeline
