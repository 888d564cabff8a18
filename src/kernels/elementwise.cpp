#include "kernels/elementwise.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/simd.hpp"

namespace vk::ew {

VK_CLONES void bias_relu(double* __restrict z, Index rows, Index cols, const double* __restrict bias,
                         double* __restrict relu) {
    for (Index i = 0; i < rows; ++i) {
        double* __restrict zr = z + i * cols;
        if (!bias) {
            double* __restrict ar = relu + i * cols;
            for (Index j = 0; j < cols; ++j) ar[j] = zr[j] < 0.0 ? 0.0 : zr[j];
        } else if (relu) {
            double* __restrict ar = relu + i * cols;
            for (Index j = 0; j < cols; ++j) {
                const double v = zr[j] + bias[j];
                zr[j] = v;
                ar[j] = v < 0.0 ? 0.0 : v;
            }
        } else {
            for (Index j = 0; j < cols; ++j) zr[j] += bias[j];
        }
    }
}

VK_CLONES void relu_mask(const double* __restrict g, const double* __restrict z, double* __restrict dz, Index n) {
    for (Index i = 0; i < n; ++i) {
        const double gi = g[i];  // read unconditionally: a blend, not a masked load
        dz[i] = z[i] > 0.0 ? gi : 0.0;
    }
}

VK_CLONES void relu_mask_inplace(double* __restrict x, const double* __restrict z, Index n) {
    for (Index i = 0; i < n; ++i) {
        const double xi = x[i];
        x[i] = z[i] > 0.0 ? xi : 0.0;
    }
}

VK_CLONES void col_sums(const double* __restrict x, Index rows, Index cols, double* __restrict out) {
    for (Index j = 0; j < cols; ++j) out[j] = 0.0;
    for (Index i = 0; i < rows; ++i) {
        const double* __restrict r = x + i * cols;
        for (Index j = 0; j < cols; ++j) out[j] += r[j];
    }
}

VK_CLONES double sum_sq(const double* __restrict x, Index n) {
    // Eight partial sums: a vectorisable reduction without -ffast-math.
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += x[i + k] * x[i + k];
    for (; i < n; ++i) s[0] += x[i] * x[i];
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

VK_CLONES void scale(double* __restrict x, Index n, double s) {
    for (Index i = 0; i < n; ++i) x[i] *= s;
}

VK_CLONES void axpy(double* __restrict y, const double* __restrict x, Index n, double a) {
    for (Index i = 0; i < n; ++i) y[i] += a * x[i];
}

VK_CLONES void sub_axpy_c(double* __restrict y, const double* __restrict x, Index n, double a, double c) {
    for (Index i = 0; i < n; ++i) y[i] -= a * x[i] + c;
}

VK_CLONES bool all_finite(const double* __restrict x, Index n) {
    // Infinite and NaN values have every exponent bit set; an integer OR of
    // that test vectorises, a floating-point reduction would not.
    constexpr std::uint64_t kExp = 0x7ff0000000000000ULL;
    std::uint64_t bad = 0;
    for (Index i = 0; i < n; ++i) {
        std::uint64_t b;
        std::memcpy(&b, x + i, sizeof b);
        bad |= (b & kExp) == kExp;
    }
    return bad == 0;
}

VK_CLONES void adam(double* __restrict p, double* __restrict m, double* __restrict v, double* __restrict v_max,
                    const double* __restrict g, Index n, const AdamStep& s) {
    // One division and one square root per entry: the bias corrections are
    // folded into a step size and a reciprocal.
    const double b1 = s.beta1, b2 = s.beta2, c1 = 1.0 - s.beta1, c2 = 1.0 - s.beta2;
    const double step = s.rate / s.bc1, inv_bc2 = 1.0 / s.bc2, eps = s.eps, decay = s.decay, gs = s.g_scale;
    if (v_max) {
        for (Index i = 0; i < n; ++i) {
            const double gi = g[i] * gs;
            const double mi = b1 * m[i] + c1 * gi;
            const double vi = b2 * v[i] + c2 * (gi * gi);
            const double vm = v_max[i] < vi ? vi : v_max[i];
            m[i] = mi, v[i] = vi, v_max[i] = vm;
            const double pi = decay != 0.0 ? p[i] - decay * p[i] : p[i];
            p[i] = pi - step * mi / (std::sqrt(vm * inv_bc2) + eps);
        }
    } else {
        for (Index i = 0; i < n; ++i) {
            const double gi = g[i] * gs;
            const double mi = b1 * m[i] + c1 * gi;
            const double vi = b2 * v[i] + c2 * (gi * gi);
            m[i] = mi, v[i] = vi;
            const double pi = decay != 0.0 ? p[i] - decay * p[i] : p[i];
            p[i] = pi - step * mi / (std::sqrt(vi * inv_bc2) + eps);
        }
    }
}

}  // namespace vk::ew
