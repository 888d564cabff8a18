// The population standard deviation (divisor n) of n values, summed in order
// in two passes: the one form the feature checks and the peer calibration
// share, so both give the same bits.
#pragma once
#include <cmath>
#include <cstddef>

namespace vk {

inline double population_std(const double* v, std::size_t n) {
    double mean = 0.0;
    for (std::size_t k = 0; k < n; ++k) mean += v[k];
    mean /= static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t k = 0; k < n; ++k) ss += (v[k] - mean) * (v[k] - mean);
    return std::sqrt(ss / static_cast<double>(n));
}

}  // namespace vk
