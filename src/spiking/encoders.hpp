// Spike encoders: (B, F) intensities -> (T, B, F) spike trains of 0.0 and 1.0.
#pragma once
#include <cstdint>

#include "kernels/npy_random.hpp"
#include "spiking/array.hpp"

namespace vk::spiking {

// Each element fires at each step with probability clip(x, 0, 1) * max_rate: one
// (T, B, F) uniform draw per call.
Array poisson_encode(const Array& x, std::int64_t n_steps, double max_rate, npy::Rng& rng);
// Regular spikes: a neuron fires whenever the running sum of clip(x, 1e-6, 1)
// over the steps crosses a whole number.
Array rate_encode(const Array& x, std::int64_t n_steps);
// One spike per element at step int(clip(tau * ln(1 / clip(x, threshold, 1)), 0, T - 1)).
Array latency_encode(const Array& x, std::int64_t n_steps, double tau, double threshold);

}  // namespace vk::spiking
