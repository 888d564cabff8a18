/*
 * Encodes a (samples, features) array as 0/1 spikes over T time steps, by random draws, by an
 * accumulating phase or by a single spike time. Each encoder validates its input first, then
 * treats sample and feature as one flat index i, with step t stored at t * BF + i. Only
 * poisson_encode depends on outside state, the caller's generator, which it advances.
 */
#include "spiking/encoders.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace vk::spiking {
namespace {

// numpy's clip: NaN stays NaN.
inline double clip(double v, double lo, double hi) { return std::isnan(v) ? v : std::min(std::max(v, lo), hi); }

void check_rows(const Array& x, std::int64_t n_steps) {
    if (x.ndim() < 2) throw IndexError("tuple index out of range (the encoders take a 2-D (samples, features) array)");
    if (x.ndim() > 2)
        throw ValueError("the encoders take a 2-D (samples, features) array, got " + std::to_string(x.ndim()) + "-D");
    if (n_steps < 0) throw ValueError("negative dimensions are not allowed");
}

}  // namespace

Array poisson_encode(const Array& x, std::int64_t T, double max_rate, npy::Rng& rng) {
    check_rows(x, T);
    const std::ptrdiff_t B = x.dim(0), F = x.dim(1), BF = B * F;
    std::vector<double> p(static_cast<std::size_t>(BF));
    // A NaN input stays NaN here and never spikes, because the comparison below is then false.
    for (std::ptrdiff_t i = 0; i < BF; ++i) p[std::size_t(i)] = clip(x.data()[i], 0.0, 1.0) * max_rate;
    Array out = Array::empty({T, B, F});
    // The draws go straight into the output and are replaced in place by spikes, so no second
    // buffer is needed.
    rng.random(out.shape, out.data());
    double* o = out.data();
    for (std::ptrdiff_t t = 0; t < T; ++t)
        for (std::ptrdiff_t i = 0; i < BF; ++i) o[t * BF + i] = o[t * BF + i] < p[std::size_t(i)] ? 1.0 : 0.0;
    return out;
}

Array rate_encode(const Array& x, std::int64_t T) {
    check_rows(x, T);
    const std::ptrdiff_t B = x.dim(0), F = x.dim(1), BF = B * F;
    std::vector<double> xc(static_cast<std::size_t>(BF)), phase(static_cast<std::size_t>(BF), 0.0);
    for (std::ptrdiff_t i = 0; i < BF; ++i) xc[std::size_t(i)] = clip(x.data()[i], 1e-6, 1.0);
    Array out = Array::empty({T, B, F});
    double* o = out.data();
    for (std::ptrdiff_t t = 0; t < T; ++t)
        for (std::ptrdiff_t i = 0; i < BF; ++i) {
            double& ph = phase[std::size_t(i)];
            ph = t ? ph + xc[std::size_t(i)] : xc[std::size_t(i)];
            // A spike marks the phase passing a whole number. An input of 0.5 has phases 0.5, 1.0,
            // 1.5, 2.0 and gives 0, 1, 0, 1; an input of 1 spikes at the first step.
            o[t * BF + i] = std::floor(ph) > std::floor(ph - xc[std::size_t(i)]) ? 1.0 : 0.0;
        }
    return out;
}

Array latency_encode(const Array& x, std::int64_t T, double tau, double threshold) {
    check_rows(x, T);
    const std::ptrdiff_t B = x.dim(0), F = x.dim(1), BF = B * F;
    Array out = Array::zeros({T, B, F});
    // Tested before T, so input without elements is accepted even with zero steps.
    if (BF == 0) return out;
    if (T == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    for (std::ptrdiff_t i = 0; i < BF; ++i) {
        const double xc = clip(x.data()[i], threshold, 1.0);
        // Larger inputs spike earlier, and times past the end are held at the last step. With tau
        // = 5, T = 10 and input 0.5 the time is about 3.47, which the cast truncates to step 3.
        double st = clip(tau * std::log(1.0 / xc), 0.0, double(T - 1));
        if (std::isnan(st)) throw ValueError("cannot convert float NaN to integer");
        out.data()[std::int64_t(st) * BF + i] = 1.0;
    }
    return out;
}

}  // namespace vk::spiking
