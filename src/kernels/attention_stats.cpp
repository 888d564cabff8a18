#include "kernels/attention_stats.hpp"

#include <cmath>

#include "kernels/elementwise.hpp"

namespace vk::attn {

double entropy(const double* a, std::size_t n, double shift) {
    const auto len = static_cast<ew::Index>(n);
    if (ew::log_shift_safe(a, len, shift)) return -ew::sum_x_log_shifted(a, len, shift);
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += a[j] * std::log(a[j] + shift);
    return -s;
}

RowSums row_entropy_and_max(const double* w, std::size_t rows, std::size_t L, double shift) {
    RowSums out;
    if (L == 0) return out;
    const auto len = static_cast<ew::Index>(L);
    // One safety check for the whole block keeps the vectorised logarithm on
    // the common path; a block that needs the library's cases goes row by row.
    const bool safe = ew::log_shift_safe(w, static_cast<ew::Index>(rows * L), shift);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = w + r * L;
        out.entropy += safe ? -ew::sum_x_log_shifted(row, len, shift) : entropy(row, L, shift);
        out.max += ew::max_nan(row, len);
    }
    return out;
}

}  // namespace vk::attn
