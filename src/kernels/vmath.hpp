// Branch-free forms of elementary functions, written so that loops calling them
// vectorise (std::exp and friends are calls GCC cannot vectorise without
// -ffast-math). Meant for use inside the run-time dispatched kernels.
#pragma once

namespace vk::vmath {

// e^x on a double or on a GCC vector of doubles (I: the integer type of the same
// shape), within a few ulp: range reduction by ln 2 (Cody-Waite), a degree-13
// Taylor polynomial on |r| <= ln2/2, then the scale 2^k built in the exponent
// bits. x must lie in [-708.39, 709] (callers clip or select around it).
// (-Wpsabi: it is inlined into its vector callers, so no vector crosses a call.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class D, class I> inline D exp_core(D x) {
    const double magic = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const D t = x * 1.4426950408889634 + magic;
    const D k = t - magic;
    const D r = x - k * 0.693145751953125 - k * 1.42860682030941723212e-6;
    D p = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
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
    const long long mbits = __builtin_bit_cast(long long, magic);
    const I scale = (__builtin_bit_cast(I, t) - mbits + 1023) << 52;
    return p * __builtin_bit_cast(D, scale);
}
#pragma GCC diagnostic pop

// e^x for x <= 0 (and NaN): values below -708.39 (where std::exp turns
// subnormal) give 0; NaN gives NaN.
inline double exp_nonpos(double x) {
    const double y = exp_core<double, long long>(x < -708.39 ? -708.39 : x);
    return x < -708.39 ? 0.0 : y;
}

// ln(x) for positive normal finite x (DBL_MIN <= x <= DBL_MAX), within about
// two ulp of std::log: x = m * 2^k with m in [sqrt(1/2), sqrt(2)), and ln(m) =
// 2 atanh(s) with s = (m - 1) / (m + 1), |s| <= 0.1716, by its odd series to
// s^23. Only shifts, masks and double arithmetic, so loops over it vectorise.
// Other inputs give meaningless values: callers check the range first.
inline double log_pos(double x) {
    std::int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // The biased exponent as a double: (2^52 + e) - 2^52, by setting the bits of 2^52.
    std::int64_t eb = (static_cast<std::int64_t>(static_cast<std::uint64_t>(bits) >> 52)) | 0x4330000000000000LL;
    double e;
    std::memcpy(&e, &eb, sizeof e);
    e -= 4503599627370496.0 + 1023.0;
    const std::int64_t mb = (bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
    double m;
    std::memcpy(&m, &mb, sizeof m);
    const bool big = m > 1.4142135623730951;
    m = big ? m * 0.5 : m;
    e = big ? e + 1.0 : e;
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    double p = 1.0 / 23.0;
    p = p * z + 1.0 / 21.0;
    p = p * z + 1.0 / 19.0;
    p = p * z + 1.0 / 17.0;
    p = p * z + 1.0 / 15.0;
    p = p * z + 1.0 / 13.0;
    p = p * z + 1.0 / 11.0;
    p = p * z + 1.0 / 9.0;
    p = p * z + 1.0 / 7.0;
    p = p * z + 1.0 / 5.0;
    p = p * z + 1.0 / 3.0;
    // 2s = f - f*s: keeps the leading term exact for m near 1.
    const double r = f - s * f + 2.0 * s * z * p;
    return e * 6.93147180369123816490e-01 + (e * 1.90821492927058770002e-10 + r);
}

}  // namespace vk::vmath
