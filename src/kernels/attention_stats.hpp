// Statistics of attention rows shared by the attention classifier's quality
// measures, the weighted ensemble's per-sample weights and the explanations:
// each row's entropy and its largest weight.
#pragma once
#include <cstddef>

namespace vk::attn {

// -sum(a * ln(a + shift)) over n values (the library's logarithm wherever a
// value needs its special cases: negative, zero, huge or not finite).
double entropy(const double* a, std::size_t n, double shift);

// Sums over `rows` rows of L contiguous values: of each row's entropy
// -sum(w * ln(w + shift)) and of each row's largest value, which is NaN for a
// row holding NaN, as the host's max gives it.
struct RowSums {
    double entropy = 0.0, max = 0.0;
};
RowSums row_entropy_and_max(const double* w, std::size_t rows, std::size_t L, double shift);

}  // namespace vk::attn
