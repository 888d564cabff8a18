// The numbers behind an explanation, as plain array code: the module's QVR
// score, its own anisotropy and attention quality of attention weights, the
// positions the attention concentrates on, and the geometric signature of a
// text's TF-IDF row. The module (explainer.hpp) decides when the pipeline's or
// the classifier's own measures take their place.
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

#include "core/array.hpp"

namespace vk::explain {

// ln(1 + mean row norm of x) * ln(1 + mean row norm of its gradient along the
// last axis), rows running along the last axis (a vector is one row). The
// optional kernel takes a 2-D input whenever it is available; an input with no
// rows prints its notice and gives `empty()`. TypeError for a 0-D input,
// ValueError when the last axis holds fewer than two values.
double qvr_score(const NdArray& x, const std::function<double()>& empty);

// std(|gradient|) / (mean(|gradient|) + 1e-8) of all weights in row-major
// order; ValueError for fewer than two weights.
double flat_anisotropy(const NdArray& w);

// The attention quality of 4-D weights (batch, heads, queries, keys) from their
// row entropy, row maxima and variance, weighted by the squashed QVR score
// `qvr`. ValueError for weights of another rank, or rows without keys.
double own_attention_quality(const NdArray& w, const std::function<double()>& qvr);

// The scores of the positions the attention is read at: the first batch
// element, averaged over its first axis when it has more than one, flattened.
std::vector<double> focus_scores(const NdArray& w);

// The positions of the three largest scores, largest first (NaN counts as the
// largest; of two equal scores the later position comes first).
std::vector<std::size_t> top3(const std::vector<double>& scores);

// Population standard deviation over (mean + 1e-8), the sum of squares, of one row.
struct RowShape {
    double anisotropy = 0.0, energy = 0.0;
};
RowShape row_shape(const std::vector<double>& row);

}  // namespace vk::explain
