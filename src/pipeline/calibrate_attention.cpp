/*
 * Turns attention weights into calibration figures for each row: an anisotropy, a quality list and
 * the tolvic computed from them. One road goes row by row through reader callbacks, the other over
 * a contiguous buffer of doubles, first in parallel and then serially for the entries whose quick
 * measure gave nothing. For a row with its own entry both compute tolvic as th plus spread times
 * anisotropy, and both fall back on the same fixed result when there is no attention.
 */
#include "pipeline/calibrate_attention.hpp"

#include <cmath>
#include <exception>

#include "core/interrupt.hpp"
#include "kernels/pool.hpp"
#include "pipeline/measures.hpp"

namespace vk::pipeline {

// Divides by n, not n - 1: the values 1 and 3 have mean 2 and squared deviations summing to 2, so
// the result is sqrt(2 / 2) = 1. A single value gives 0.
double population_std(const NdArray& a) {
    if (a.data.empty()) return std::nan("");
    double m = 0.0;
    for (double v : a.data) m += v;
    m /= static_cast<double>(a.size());
    double s = 0.0;
    for (double v : a.data) s += (v - m) * (v - m);
    return std::sqrt(s / static_cast<double>(a.size()));
}

// The threshold is mirrored here: th = 0.8 gives a tolvic of 0.20001, while a row with its own
// entry starts from th itself.
RowAttention no_attention(double th) {
    RowAttention r;
    r.anisotropy = 1e-5;
    r.quality = {th};
    r.tolvic = 1.0 - th + 1e-5;
    return r;
}

RowAttention entry_attention(const NdArray& entry, double anisotropy, double th) {
    RowAttention r;
    r.anisotropy = anisotropy;
    // An empty entry takes th as its spread, which keeps the NaN of population_std out of tolvic.
    r.quality = {entry.data.empty() ? th : population_std(entry)};
    r.tolvic = th + r.quality[0] * r.anisotropy;
    return r;
}

std::vector<RowAttention> rows_attention(std::size_t n, std::size_t entries, double th,
                                         const std::function<double(std::size_t)>& anisotropy,
                                         const std::function<NdArray(std::size_t)>& entry) {
    std::vector<RowAttention> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        RowAttention& r = rows[i];
        if (entries == 0) {
            r = no_attention(th);
        } else if (i < entries) {
            // Read in its own statement because C++ leaves the evaluation order of call arguments
            // open; inside the call below, entry(i) could run first.
            const double a = anisotropy(i);
            r = entry_attention(entry(i), a, th);
        } else {
            r.anisotropy = anisotropy(0);
            NdArray last = entry(entries - 1);
            double s = 0.0;
            for (double& v : last.data) {
                // The values are overwritten in place, so quality receives the logistic values and
                // not the raw weights.
                v = 1.0 / (1.0 + std::exp(-v));
                s += v;
            }
            r.quality = last.data.size() == 1 ? std::vector<double>{last.data[0]} : last.data;
            // One minus the mean logistic value: two weights of 0 each become 0.5, giving a tolvic
            // of 0.50001.
            r.tolvic = 1.0 - s / static_cast<double>(last.data.size()) + 1e-5;
        }
    }
    return rows;
}

std::vector<RowAttention> block_attention_rows(const double* block, std::int64_t entries,
                                               const std::vector<std::ptrdiff_t>& shape,
                                               const std::vector<std::int64_t>& rows, double th) {
    std::vector<RowAttention> out(rows.size());
    const std::size_t size = NdArray::count(shape);
    // The offset counts doubles: with shape {3, 4}, entry 2 starts at double 24. A negative k
    // would wrap in the cast, so k must be range-checked before the call.
    auto entry_of = [&](std::int64_t k) { return NdView(block + static_cast<std::size_t>(k) * size, shape).copy(); };
    vk::check_interrupt();
    // One char per row, not vector<bool>, whose packed bits would make parallel writes to
    // neighbouring rows a data race.
    std::vector<char> later(rows.size(), 0);
    std::vector<std::exception_ptr> failed(rows.size());
    pool::for_each(static_cast<std::ptrdiff_t>(rows.size()), [&](std::ptrdiff_t j) {
        const auto i = static_cast<std::size_t>(j);
        try {
            const std::int64_t k = rows[i];
            if (k < 0 || k >= entries) {
                out[i] = no_attention(th);
                return;
            }
            const NdArray entry = entry_of(k);
            std::optional<double> a = anisotropy_from_magnitudes(entry, th);
            if (!a) {
                later[i] = 1;
                return;
            }
            RowAttention& r = out[i];
            r.anisotropy = *a;
            r.quality = {population_std(entry)};
            r.tolvic = th + r.quality[0] * r.anisotropy;
        } catch (...) {
            // Held per row so that the rethrow below picks the lowest failing row, whichever task
            // failed first, and does so before the serial pass begins.
            failed[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A flagged row has already passed the range check, so entry_of needs no second one here.
        if (!later[i]) continue;
        const NdArray entry = entry_of(rows[i]);
        RowAttention& r = out[i];
        r.anisotropy = anisotropy_score(entry, th);
        r.quality = {population_std(entry)};
        r.tolvic = th + r.quality[0] * r.anisotropy;
    }
    return out;
}

}  // namespace vk::pipeline
