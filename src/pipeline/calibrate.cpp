/*
 * Rescales class probabilities by what the attention says of each row, and turns scores into
 * probabilities at a given temperature. calibrate_rows works out one temperature per target,
 * passes the rows that exist to calibrate_row to be changed in place, and returns the
 * temperatures' clamped mean. temperature_softmax works on a copy and shares no state with it. NaN
 * has a role in the first path: it makes a row uniform, or the returned mean nullopt.
 */
#include "pipeline/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace vk::pipeline {

namespace {
constexpr double kMinTemp = 1e-5, kMaxTemp = 5.0;

double mean(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? std::numeric_limits<double>::quiet_NaN() : s / static_cast<double>(v.size());
}

// One row: the target entry scaled and capped, then all entries within [0, 1]
// and renormalised.
void calibrate_row(double* row, std::int64_t n, std::int64_t target, double f) {
    // The cap comes before the renormalising, so it does not bound the final share. For the row
    // {0.2, 0.8}, target 1 and f = 1.35, 1.08 is capped to 0.95 and the row ends near {0.174,
    // 0.826}.
    if (target >= 0 && target < n) row[target] = std::min(row[target] * f, 0.95);
    double sum = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (!std::isnan(row[j])) row[j] = std::clamp(row[j], 0.0, 1.0);
        sum += row[j];
    }
    // A NaN entry makes the sum NaN, and this comparison is then false, so such a row becomes
    // uniform too.
    if (sum > 1e-5) {
        for (std::int64_t j = 0; j < n; ++j) row[j] /= sum;
    } else {
        for (std::int64_t j = 0; j < n; ++j) row[j] = 1.0 / static_cast<double>(n);
    }
}
}  // namespace

std::optional<double> calibrate_rows(NdArray& probs, const std::vector<std::int64_t>& targets,
                                     const std::vector<RowAttention>& rows) {
    if (probs.ndim() == 0) throw ValueError("probs must be a vector or a matrix of rows, not a single number");
    if (probs.ndim() > 2) throw ValueError("probs must be a vector or a matrix of rows");
    const bool matrix = probs.ndim() == 2;
    const std::int64_t n = matrix ? probs.shape[1] : probs.shape[0];
    const std::int64_t nrows = matrix ? probs.shape[0] : 1;
    std::vector<double> temps;
    temps.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // rows is indexed without a check and needs at least as many entries as targets.
        const RowAttention& r = rows[i];
        double temp;
        if (r.quality.size() == 1) {
            temp = (1.0 - r.tolvic) + r.quality[0] * r.anisotropy;
        } else {
            std::vector<double> t(r.quality.size());
            for (std::size_t k = 0; k < t.size(); ++k) t[k] = (1.0 - r.tolvic) + r.quality[k] * r.anisotropy;
            // An empty quality has the mean NaN, which clamp lets through; one such row makes the
            // overall mean NaN and the result nullopt.
            temp = std::clamp(mean(t), kMinTemp, kMaxTemp);
        }
        temps.push_back(temp);
        // The temperature was stored above, so a target without a row still counts in the mean.
        if (static_cast<std::int64_t>(i) >= nrows || n == 0) continue;  // a row that does not exist
        const double f = std::max(0.0, 1.5 * (1.0 - r.tolvic));
        calibrate_row(probs.ptr() + static_cast<std::ptrdiff_t>(i) * (matrix ? n : 0), n, targets[i], f);
    }
    if (temps.empty()) return std::nullopt;
    const double m = mean(temps);
    if (std::isnan(m)) return std::nullopt;
    return std::clamp(m, kMinTemp, kMaxTemp);
}

NdArray temperature_softmax(const NdArray& x, double temperature) {
    NdArray out = x;
    for (double& v : out.data) v /= temperature;
    // Lines along the second axis: `outer` blocks of `len` entries spaced `stride` apart.
    std::size_t outer = 1, len = out.size(), stride = 1, inner = 1;
    if (out.ndim() >= 2) {
        outer = static_cast<std::size_t>(out.shape[0]);
        len = static_cast<std::size_t>(out.shape[1]);
        for (std::size_t k = 2; k < out.shape.size(); ++k) inner *= static_cast<std::size_t>(out.shape[k]);
        stride = inner;
    }
    for (std::size_t o = 0; o < outer; ++o)
        for (std::size_t in = 0; in < inner; ++in) {
            // For the shape (2, 3, 4), o = 1 and in = 2 start at 1 * 3 * 4 + 2 = 14, and the line
            // is made of entries 14, 18 and 22.
            double* base = out.ptr() + o * len * inner + in;
            double mx = -std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < len; ++j) mx = std::max(mx, base[j * stride]);
            double sum = 0.0;
            for (std::size_t j = 0; j < len; ++j) {
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow on
                // large finite scores.
                base[j * stride] = std::exp(base[j * stride] - mx);
                sum += base[j * stride];
            }
            for (std::size_t j = 0; j < len; ++j) base[j * stride] /= sum;
        }
    return out;
}

}  // namespace vk::pipeline
