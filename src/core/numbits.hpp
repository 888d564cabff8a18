// Reading numbers out of raw element bytes (array buffers, .npy data): either
// byte order, and IEEE half precision.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vk::numbits {

// The value of type T stored at p, its bytes reversed when `swap`.
template <class T> T load(const char* p, bool swap) {
    char b[sizeof(T)];
    std::memcpy(b, p, sizeof b);
    if (swap)
        for (std::size_t i = 0; i < sizeof b / 2; ++i) std::swap(b[i], b[sizeof b - 1 - i]);
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

// An IEEE 754 half-precision value as a double (exact).
inline double half_to_double(std::uint16_t h) {
    const int sign = h >> 15, exp = (h >> 10) & 0x1f, man = h & 0x3ff;
    double v;
    if (exp == 0) v = std::ldexp(double(man), -24);
    else if (exp == 31) v = man ? std::nan("") : INFINITY;
    else v = std::ldexp(double(man | 0x400), exp - 25);
    return sign ? -v : v;
}

}  // namespace vk::numbits
