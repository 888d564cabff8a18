// Probability calibration of the prediction flows in plain C++: the per-row
// rescaling of the class another model predicted (calibrate_rows) and the
// temperature softmax.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/array.hpp"

namespace vk::pipeline {

// What the attention says of one row: its anisotropy and its quality score
// (one number, or the logistic of a whole attention entry).
struct RowAttention {
    double anisotropy = 1e-5;
    std::vector<double> quality;  // one value, or the entry's logistic values
    double tolvic = 0.0;          // the row's calibration score
};

// Calibrates `probs` (a vector, or a matrix of rows) in place: for each target
// row i, the target class's entry is scaled by f = max(0, 1.5 * (1 - tolvic))
// and capped at 0.95, the row's entries are kept within [0, 1] and renormalised
// (uniform when they sum to 1e-5 or less, or to no number). Rows past the last
// one are left alone. Returns the mean of the rows' temperatures
// (1 - tolvic) + quality * anisotropy (a spread-out quality averaged and kept
// within [1e-5, 5]), itself kept within [1e-5, 5]; nullopt when there is no
// target, or the mean is no number.
std::optional<double> calibrate_rows(NdArray& probs, const std::vector<std::int64_t>& targets,
                                     const std::vector<RowAttention>& rows);

// exp((x - max) / t) normalised along the second axis (a vector: over all its
// entries), with x divided by the temperature first.
NdArray temperature_softmax(const NdArray& x, double temperature);

}  // namespace vk::pipeline
