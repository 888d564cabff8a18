/*
 * Fills arrays with random numbers by calling numpy's C distribution functions on a borrowed bit
 * generator, whose state moves on with the draws. The methods that reject arguments do so before
 * the first draw, so an error leaves the sequence where it was. The caller's buffer must have room
 * for the product of the dimensions.
 */
#include "kernels/npy_random.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"

// numpy's distributions (libnpyrandom), as declared in numpy/random/distributions.h.
extern "C" {
void random_standard_uniform_fill(vk::npy::BitGen* bitgen_state, std::ptrdiff_t cnt, double* out);
double random_uniform(vk::npy::BitGen* bitgen_state, double lower, double range);
double random_normal(vk::npy::BitGen* bitgen_state, double loc, double scale);
std::uint64_t random_interval(vk::npy::BitGen* bitgen_state, std::uint64_t max);
void random_bounded_uint64_fill(vk::npy::BitGen* bitgen_state, std::uint64_t off, std::uint64_t rng, std::ptrdiff_t cnt,
                                bool use_masked, std::uint64_t* out);
}

namespace vk::npy {

std::size_t count(const Shape& shape) {
    // Starting at 1 makes an empty shape count as one value; a dimension of 0 makes the count 0.
    std::size_t n = 1;
    for (auto d : shape) {
        if (d < 0) throw ValueError("negative dimensions are not allowed");
        n *= std::size_t(d);
    }
    return n;
}

void BitGenRng::random(const Shape& shape, double* out) {
    random_standard_uniform_fill(bg_, std::ptrdiff_t(count(shape)), out);
}

void BitGenRng::uniform(double low, double high, const Shape& shape, double* out) {
    const double range = high - low;
    // Finite bounds can still have an infinite width: -1e308 and 1e308 lie 2e308 apart, beyond a
    // double. NaN bounds are caught here too.
    if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
    const std::size_t n = count(shape);
    for (std::size_t i = 0; i < n; ++i) out[i] = random_uniform(bg_, low, range);
}

void BitGenRng::normal(double loc, double scale, const Shape& shape, double* out) {
    if (std::isnan(scale) || scale < 0) throw ValueError("scale < 0");
    const std::size_t n = count(shape);
    for (std::size_t i = 0; i < n; ++i) out[i] = random_normal(bg_, loc, scale);
}

void BitGenRng::integers(std::int64_t low, std::int64_t high, const Shape& shape, std::int64_t* out) {
    if (high <= low) throw ValueError(low == 0 ? "high <= 0" : "low >= high");
    const std::size_t n = count(shape);
    // rng is the largest offset, included, not the number of values: low -5 and high 5 give 9.
    // Unsigned arithmetic keeps a span wider than int64 from overflowing.
    const std::uint64_t rng = std::uint64_t(high) - 1 - std::uint64_t(low);
    random_bounded_uint64_fill(bg_, std::uint64_t(low), rng, std::ptrdiff_t(n), false,
                               reinterpret_cast<std::uint64_t*>(out));
}

void BitGenRng::shuffle(std::int64_t* a, std::size_t n) {
    // Walks from the last element down, swapping each with one at or before it; j may equal i.
    // With n of 0 or 1 the loop makes no draw, and stopping at 1 keeps the unsigned i from
    // wrapping.
    for (std::size_t i = n > 0 ? n - 1 : 0; i >= 1; --i) {
        const std::size_t j = std::size_t(random_interval(bg_, i));
        std::swap(a[i], a[j]);
    }
}

}  // namespace vk::npy
