// Branch-free scalar forms of elementary functions, written so that loops
// calling them vectorise (std::exp and friends are calls GCC cannot vectorise
// without -ffast-math). Meant for use inside the run-time dispatched kernels.
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>

namespace vk::vmath {

// e^x for x <= 0 (and NaN), within a few ulp of std::exp: range reduction by
// ln 2 (Cody-Waite) and a degree-13 Taylor polynomial on |r| <= ln2/2. Values
// below -708.39 (where std::exp turns subnormal) give 0; NaN gives NaN.
inline double exp_nonpos(double x) {
    const double magic = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const double xc = x < -708.39 ? -708.39 : x;
    const double t = xc * 1.4426950408889634 + magic;
    const double k = t - magic;
    const double r = xc - k * 0.693145751953125 - k * 1.42860682030941723212e-6;
    double p = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    std::int64_t tb, mb;
    std::memcpy(&tb, &t, sizeof tb);
    std::memcpy(&mb, &magic, sizeof mb);
    const std::int64_t sb = (tb - mb + 1023) << 52;
    double scale;
    std::memcpy(&scale, &sb, sizeof scale);
    const double y = p * scale;
    return x < -708.39 ? 0.0 : y;
}

}  // namespace vk::vmath
