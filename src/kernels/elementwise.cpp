/*
 * Runs the dense double-precision loops for activations, normalisation, attention, dropout,
 * parameter updates and simple statistics. The routines work on row-major buffers owned by the
 * caller, allocate nothing and keep no state between calls, so all results go through the output
 * pointers or the return value. Pointers marked __restrict must not overlap. Many reductions are
 * split into four or eight interleaved partial sums joined in a fixed order, which lets them
 * vectorise while the rounding stays tied to that order. Forward and backward passes meet through
 * caller buffers: layer_norm writes the row means and variances that layer_norm_backward can take
 * back.
 */
#include "kernels/elementwise.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/simd.hpp"
#include "kernels/vmath.hpp"

namespace vk::ew {

// Has three modes, chosen by which pointers are null. With both, z gains the bias in place and
// relu receives the clamped result: z = -1.5 with bias 1 leaves z = -0.5 and relu = 0. With bias
// alone, only z changes. A NaN fails the test against 0 and is passed through.
VK_LEVELS(void, bias_relu, (double* __restrict z, Index rows, Index cols, const double* __restrict bias,
          double* __restrict relu), (z, rows, cols, bias, relu)) {
    for (Index i = 0; i < rows; ++i) {
        double* __restrict zr = z + i * cols;
        // Without a bias z is only read, and relu must then be non-null, since this branch writes
        // to it.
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

VK_LEVELS(void, relu_mask, (const double* __restrict g, const double* __restrict z, double* __restrict dz, Index n),
          (g, z, dz, n)) {
    for (Index i = 0; i < n; ++i) {
        const double gi = g[i];  // read unconditionally: a blend, not a masked load
        // The test is strict, so an entry with z = 0 passes no gradient; a NaN in z gives 0 as
        // well.
        dz[i] = z[i] > 0.0 ? gi : 0.0;
    }
}

VK_LEVELS(void, relu_mask_inplace, (double* __restrict x, const double* __restrict z, Index n), (x, z, n)) {
    for (Index i = 0; i < n; ++i) {
        const double xi = x[i];
        x[i] = z[i] > 0.0 ? xi : 0.0;
    }
}

// Differs from relu_mask_inplace at z = 0, where the value is kept here and cleared there. A NaN
// in z clears the value in both.
VK_LEVELS(void, nonneg_mask_inplace, (double* __restrict x, const double* __restrict z, Index n), (x, z, n)) {
    for (Index i = 0; i < n; ++i) {
        const double xi = x[i];
        x[i] = z[i] >= 0.0 ? xi : 0.0;
    }
}

// The decay term uses the old p and is multiplied by lr along with the gradient. With p = 1, g =
// 0.5, lr = 0.1, coef = 2 and decay = 0.01 the step is 0.1 * (1 + 0.01), leaving p = 0.899.
VK_LEVELS(void, decayed_step, (double* __restrict p, const double* __restrict g, Index n, double lr, double coef,
          double decay), (p, g, n, lr, coef, decay)) {
    for (Index i = 0; i < n; ++i) p[i] = p[i] - lr * (g[i] * coef + decay * p[i]);
}

// Applies decayed_step's formula row by row, where p is packed with n values per row but g's rows
// start ldg apart. That allows g to be the leading columns of a wider matrix.
VK_LEVELS(void, decayed_step_rows, (double* __restrict p, const double* __restrict g, Index rows, Index n, Index ldg,
          double lr, double coef, double decay), (p, g, rows, n, ldg, lr, coef, decay)) {
    for (Index r = 0; r < rows; ++r) {
        double* __restrict pr = p + r * n;
        const double* __restrict gr = g + r * ldg;
        for (Index i = 0; i < n; ++i) pr[i] = pr[i] - lr * (gr[i] * coef + decay * pr[i]);
    }
}

// Adds onto whatever out already holds, so sums can be built up over several blocks; col_sums is
// the variant that starts from zero. Walking row by row reads x in memory order.
VK_LEVELS(void, col_sums_add, (const double* __restrict x, Index rows, Index cols, double* __restrict out),
          (x, rows, cols, out)) {
    for (Index i = 0; i < rows; ++i) {
        const double* __restrict r = x + i * cols;
        for (Index j = 0; j < cols; ++j) out[j] += r[j];
    }
}

void col_sums(const double* x, Index rows, Index cols, double* out) {
    // A negative cols is clamped to 0 because the conversion to size_t would turn it into a huge
    // length.
    std::memset(out, 0, sizeof(double) * std::size_t(cols > 0 ? cols : 0));
    col_sums_add(x, rows, cols, out);
}

VK_LEVELS(double, sum_sq, (const double* __restrict x, Index n), (x, n)) {
    // Eight partial sums: a vectorisable reduction without -ffast-math.
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += x[i + k] * x[i + k];
    // Leftover values all go to the first partial sum: with n = 10, x[8] and x[9] land in s[0].
    // sum_sq_each treats its tails in the same way and joins the sums in the same order, so the
    // two must be changed together.
    for (; i < n; ++i) s[0] += x[i] * x[i];
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

namespace {
typedef double SumV4 __attribute__((vector_size(32)));

// sum_sq's eight partial sums as two vectors of four lanes for each of A
// arrays, added on from x[a] + at[a] over len values (a multiple of 8).
template <int A>
__attribute__((always_inline)) inline void sum_sq_lanes(const double* const* x, const Index* at, Index len,
                                                        SumV4* lo, SumV4* hi) {
    SumV4 l[A], h[A];
    const double* p[A];
    for (int a = 0; a < A; ++a) l[a] = lo[a], h[a] = hi[a], p[a] = x[a] + at[a];
    for (Index i = 0; i < len; i += 8)
        for (int a = 0; a < A; ++a) {
            SumV4 v0, v1;
            // Copying with memcpy loads from any address, whereas reading through a SumV4 pointer
            // would require 32-byte alignment.
            std::memcpy(&v0, p[a] + i, sizeof v0);
            std::memcpy(&v1, p[a] + i + 4, sizeof v1);
            l[a] += v0 * v0;
            h[a] += v1 * v1;
        }
    for (int a = 0; a < A; ++a) lo[a] = l[a], hi[a] = h[a];
}
}  // namespace

VK_LEVELS(void, sum_sq_each, (const double* const* x, const Index* n, Index count, double* out), (x, n, count, out)) {
    // Four slots, each running one array's sums; an array that ends hands its
    // slot to the next one. Every lane still takes its values in order.
    constexpr Index kChunk = 64;
    // Slots 0 to act - 1 are live. Each holds its array's pointer, length, position and index in
    // out, and the index is needed because arrays finish out of order.
    const double* px[4];
    Index pn[4], at[4], id[4];
    SumV4 lo[4], hi[4];
    int act = 0;
    Index next = 0;
    auto fill = [&](int a) {
        px[a] = x[next], pn[a] = n[next], at[a] = 0, id[a] = next, lo[a] = hi[a] = SumV4{};
        ++next;
    };
    while (act < 4 && next < count) fill(act++);
    while (act > 0) {
        Index steps = std::numeric_limits<Index>::max();
        // All live slots advance together by the smallest number of whole chunks left in any of
        // them. With 200, 130, 500 and 70 values left, the counts are 3, 2, 7 and 1, so each slot
        // moves on by 64.
        for (int a = 0; a < act; ++a) steps = std::min(steps, (pn[a] - at[a]) / kChunk);
        // The count can be 0 on the first round, when an array shorter than a chunk was filled in.
        // The loop below then finishes that array.
        if (steps > 0) {
            const Index len = steps * kChunk;
            if (act == 4) sum_sq_lanes<4>(px, at, len, lo, hi);
            else if (act == 3) sum_sq_lanes<3>(px, at, len, lo, hi);
            else if (act == 2) sum_sq_lanes<2>(px, at, len, lo, hi);
            else sum_sq_lanes<1>(px, at, len, lo, hi);
            for (int a = 0; a < act; ++a) at[a] += len;
        }
        // The slot index moves on only when the slot still has a full chunk. After a refill or a
        // move the same slot is looked at again, so a short or empty new array is finished at once
        // and each slot left live has at least one chunk.
        for (int a = 0; a < act;) {
            if (pn[a] - at[a] >= kChunk) {
                ++a;
                continue;
            }
            const double* v = px[a];
            double s[8];
            // lo carries partial sums 0 to 3 and hi carries 4 to 7. Positions advance in multiples
            // of 8, so the scalar tail continues each sum with the values that belong to it.
            std::memcpy(s, &lo[a], sizeof lo[a]);
            std::memcpy(s + 4, &hi[a], sizeof hi[a]);
            Index i = at[a];
            for (; i + 8 <= pn[a]; i += 8)
                for (int k = 0; k < 8; ++k) s[k] += v[i + k] * v[i + k];
            for (; i < pn[a]; ++i) s[0] += v[i] * v[i];
            out[id[a]] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
            if (next < count) {
                fill(a);
            } else {
                // The last live slot is moved into the gap to keep the live slots contiguous,
                // which the kernel's fixed slot count relies on. If the finished slot was itself
                // the last, it is copied onto itself and the loop ends.
                --act;
                px[a] = px[act], pn[a] = pn[act], at[a] = at[act], id[a] = id[act], lo[a] = lo[act], hi[a] = hi[act];
            }
        }
    }
}

namespace {
// Sum of n values in eight interleaved partial sums (vectorisable).
inline double sum8(const double* __restrict x, Index n) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += x[i + k];
    for (; i < n; ++i) s[0] += x[i];
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}
// Sums squared deviations from a mean the caller has already computed, which makes the variance a
// second pass over the data after sum8.
inline double sq_dev8(const double* __restrict x, Index n, double m) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += (x[i + k] - m) * (x[i + k] - m);
    for (; i < n; ++i) s[0] += (x[i] - m) * (x[i] - m);
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}
}  // namespace

VK_LEVELS(void, layer_norm, (const double* __restrict in, const double* __restrict add, double* __restrict sum,
          Index rows, Index d, const double* __restrict scale, const double* __restrict shift, double eps,
          double* __restrict out, double* __restrict mean, double* __restrict var), (in, add, sum, rows, d, scale,
          shift, eps, out, mean, var)) {
    // Rows four at a time, each step over the four before the next: a row's
    // mean, spread, square root and division are one chain of dependent steps,
    // and four rows' chains overlap. Each row's arithmetic is that of a row alone.
    constexpr Index G = 4;
    for (Index r0 = 0; r0 < rows; r0 += G) {
        // The last group may be smaller: 10 rows run as groups of 4, 4 and 2.
        const Index g = std::min(G, rows - r0);
        const double* xs[G];
        double m[G], inv[G];
        for (Index k = 0; k < g; ++k) {
            const Index r = r0 + k;
            const double* x = in + r * d;
            // With add given, the sum is stored and is what gets normalised. Without it the input
            // is used directly, and sum is not touched and may be null.
            if (add) {
                double* __restrict sr = sum + r * d;
                const double* __restrict ar = add + r * d;
                for (Index j = 0; j < d; ++j) sr[j] = x[j] + ar[j];
                x = sr;
            }
            xs[k] = x;
        }
        for (Index k = 0; k < g; ++k) m[k] = sum8(xs[k], d) / double(d);
        for (Index k = 0; k < g; ++k) {
            // This is the population variance, divided by d. A row {1, 3} has mean 2 and variance
            // 1, so it normalises to about -1 and 1 before scale and shift.
            const double v = sq_dev8(xs[k], d, m[k]) / double(d);
            mean[r0 + k] = m[k];
            var[r0 + k] = v;
            // eps sits inside the root, so a constant row, whose variance is 0, still gets a
            // finite factor when eps is positive and comes out as shift.
            inv[k] = 1.0 / std::sqrt(v + eps);
        }
        for (Index k = 0; k < g; ++k) {
            const double* __restrict x = xs[k];
            double* __restrict o = out + (r0 + k) * d;
            for (Index j = 0; j < d; ++j) o[j] = (x[j] - m[k]) * inv[k] * scale[j] + shift[j];
        }
    }
}

namespace {
// A row's sum in four lanes joined as (l0 + l2) + (l1 + l3); n a multiple of 4, at least 4.
__attribute__((always_inline)) inline double sum_lanes4(const double* __restrict x, Index n) {
    double s[4] = {x[0], x[1], x[2], x[3]};
    for (Index i = 4; i < n; i += 4)
        for (int l = 0; l < 4; ++l) s[l] += x[i + l];
    return (s[0] + s[2]) + (s[1] + s[3]);
}
// Has sum_lanes4's precondition: the first four values are read before any length test, and the
// loop then steps by whole fours.
__attribute__((always_inline)) inline double sq_dev_lanes4(const double* __restrict x, Index n, double m) {
    double s[4];
    for (int l = 0; l < 4; ++l) s[l] = (x[l] - m) * (x[l] - m);
    for (Index i = 4; i < n; i += 4)
        for (int l = 0; l < 4; ++l) s[l] += (x[i + l] - m) * (x[i + l] - m);
    return (s[0] + s[2]) + (s[1] + s[3]);
}
}  // namespace

// Takes the gradient at the normalised output back to the input. d must be a multiple of 4 and at
// least 4. With contraction off, products and sums are rounded separately instead of being fused
// into one multiply-add, so results do not depend on whether the target has such an instruction.
VK_LEVELS_ATTR((unused, optimize("fp-contract=off")), void, layer_norm_backward,
               (const double* __restrict dout, const double* __restrict x, const double* __restrict scale,
                const double* __restrict mean, const double* __restrict var, Index rows, Index d,
                double* __restrict dx), (dout, x, scale, mean, var, rows, d, dx)) {
    const double dd = double(d);
    // A power of two shares no bits with its predecessor: 64 & 63 is 0, while 12 & 11 is 8.
    const bool pow2 = d > 0 && (d & (d - 1)) == 0;
    const double inv_d = 1.0 / dd;
    for (Index r = 0; r < rows; ++r) {
        const double* __restrict xr = x + r * d;
        const double* __restrict gr = dout + r * d;
        double* __restrict o = dx + r * d;
        // Both mean and var may be null and are then worked out from the row. A missing var is
        // measured around a mean recomputed from x, even if mean was supplied.
        const double m = mean ? mean[r] : sum_lanes4(xr, d) / dd;
        const double v = var ? var[r] : sq_dev_lanes4(xr, d, mean ? sum_lanes4(xr, d) / dd : m) / dd;
        // The constant is fixed here while layer_norm takes eps as an argument, so the gradient
        // belongs to a forward pass that ran with 1e-5.
        const double sd = std::sqrt(v + 1e-5);
        double sg[4], sgx[4];
        for (int l = 0; l < 4; ++l) {
            const double g = gr[l] * scale[l];
            sg[l] = g;
            sgx[l] = g * (xr[l] - m);
        }
        for (Index i = 4; i < d; i += 4)
            for (int l = 0; l < 4; ++l) {
                const double g = gr[i + l] * scale[i + l];
                sg[l] += g;
                sgx[l] += g * (xr[i + l] - m);
            }
        // These are the row's gradients with respect to its variance and its mean. Each input then
        // collects three parts: its direct share g / sd, the variance's share 2 * dvar * (x - m) /
        // d, and the mean's share dmean / d.
        const double dvar = ((sgx[0] + sgx[2]) + (sgx[1] + sgx[3])) * -0.5 * std::pow(sd, -3.0);
        const double dmean = ((sg[0] + sg[2]) + (sg[1] + sg[3])) * (-1.0 / sd);
        const double dv2 = dvar * 2.0, dm = dmean / dd;
        if (pow2) {
            // Dividing by a power of two is multiplying by its exact reciprocal:
            // the same rounding of the same quotient.
            for (Index j = 0; j < d; ++j) {
                const double g = gr[j] * scale[j];
                o[j] = (g / sd + dv2 * (xr[j] - m) * inv_d) + dm;
            }
        } else {
            for (Index j = 0; j < d; ++j) {
                const double g = gr[j] * scale[j];
                o[j] = (g / sd + dv2 * (xr[j] - m) / dd) + dm;
            }
        }
    }
}

// Multiplies each row's gradient by the softmax Jacobian without forming the matrix. n must be a
// multiple of 4 and at least 4.
VK_LEVELS_ATTR((unused, optimize("fp-contract=off")), void, softmax_backward_rows,
               (double* __restrict g, const double* __restrict w, Index rows, Index n, double scale),
               (g, w, rows, n, scale)) {
    for (Index r = 0; r < rows; ++r) {
        double* __restrict gr = g + r * n;
        const double* __restrict wr = w + r * n;
        double s[4];
        for (int l = 0; l < 4; ++l) s[l] = gr[l] * wr[l];
        for (Index i = 4; i < n; i += 4)
            for (int l = 0; l < 4; ++l) s[l] += gr[i + l] * wr[i + l];
        const double dot = (s[0] + s[2]) + (s[1] + s[3]);
        // The dot product has to be complete before this loop, which overwrites g. With g = {1, 0,
        // 0, 0}, all weights 0.25 and scale 1, dot is 0.25 and the row becomes {0.1875, -0.0625,
        // -0.0625, -0.0625}, which sums to 0.
        for (Index j = 0; j < n; ++j) gr[j] = wr[j] * (gr[j] - dot) * scale;
    }
}

// Output rows start ldo apart, while f and w are packed. The weights om and a are used as given,
// with nothing here making them add up to 1.
VK_LEVELS_ATTR((unused, optimize("fp-contract=off")), void, blend_rows,
               (double* __restrict out, Index ldo, const double* __restrict f, const double* __restrict w, Index rows,
                Index n, double om, double a), (out, ldo, f, w, rows, n, om, a)) {
    for (Index r = 0; r < rows; ++r) {
        double* __restrict o = out + r * ldo;
        const double* __restrict fr = f + r * n;
        const double* __restrict wr = w + r * n;
        for (Index i = 0; i < n; ++i) o[i] = om * fr[i] + a * wr[i];
    }
}

VK_LEVELS(void, attention_row, (double* __restrict row, Index n, double scale, const float* __restrict mask), (row, n,
          scale, mask)) {
    for (Index c = 0; c < n; ++c) {
        const double v = row[c] * scale;
        // The comparison is written so that a NaN fails it and becomes -50.
        const double lo = -50.0 < v ? v : -50.0;
        row[c] = lo < 50.0 ? lo : 50.0;
    }
    // The mask comes after the clip, which would otherwise lift masked scores back to -50. An
    // entry of 1 leaves the score alone and 0 lowers it by 1e9.
    if (mask)
        for (Index c = 0; c < n; ++c) row[c] += (1.0 - double(mask[c])) * -1e9;
    // The maximum in eight lanes (no score is NaN after the clip).
    double m[8];
    // Starting from minus infinity keeps lanes that receive no value, as when n is below 8, from
    // winning.
    for (double& v : m) v = -std::numeric_limits<double>::infinity();
    Index c = 0;
    for (; c + 8 <= n; c += 8)
        for (int k = 0; k < 8; ++k) m[k] = m[k] < row[c + k] ? row[c + k] : m[k];
    for (; c < n; ++c) m[0] = m[0] < row[c] ? row[c] : m[0];
    double mx = m[0];
    for (int k = 1; k < 8; ++k) mx = mx < m[k] ? m[k] : mx;
    // Subtracting the maximum makes each exponent zero or negative, so the largest score maps to 1
    // and nothing can overflow.
    for (Index c = 0; c < n; ++c) row[c] = vmath::exp_nonpos(row[c] - mx);
    const double inv = 1.0 / (sum8(row, n) + 1e-8);
    for (Index c = 0; c < n; ++c) row[c] *= inv;
}

VK_LEVELS(void, dropout_mask, (double* __restrict out, Index n, std::uint64_t key, std::uint64_t counter,
          std::int64_t thr, double keep), (out, n, key, counter, thr, keep)) {
    // Entry i hashes key + (counter + i + 1) * g (mod 2^64): one addition of g per entry.
    constexpr std::uint64_t g = 0x9E3779B97F4A7C15ULL;
    // An entry depends only on key and counter + i, so a mask can be produced in pieces: a call
    // with counter raised by 100 yields the entries from 100 onwards.
    std::uint64_t base = key + (counter + 1) * g;
    for (Index i = 0; i < n; ++i, base += g) {
        std::uint64_t z = base;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The shift leaves 53 bits, which fit a signed integer without turning negative. A thr of
        // -1 therefore keeps every entry. keep is the value written for a kept entry, not a
        // probability.
        out[i] = std::int64_t(z >> 11) > thr ? keep : 0.0;
    }
}

VK_LEVELS(void, scale, (double* __restrict x, Index n, double s), (x, n, s)) {
    for (Index i = 0; i < n; ++i) x[i] *= s;
}

VK_LEVELS(void, axpy, (double* __restrict y, const double* __restrict x, Index n, double a), (y, x, n, a)) {
    for (Index i = 0; i < n; ++i) y[i] += a * x[i];
}

VK_LEVELS(void, sub_axpy_c, (double* __restrict y, const double* __restrict x, Index n, double a, double c), (y, x, n,
          a, c)) {
    for (Index i = 0; i < n; ++i) y[i] -= a * x[i] + c;
}

VK_LEVELS(void, mean_pstd, (const double* __restrict x, Index n, double* mean, double* sd), (x, n, mean, sd)) {
    // An empty input has no mean, so both results are NaN and the division by n is avoided.
    if (n == 0) {
        *mean = *sd = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const double m = sum8(x, n) / static_cast<double>(n);
    *mean = m;
    *sd = std::sqrt(sq_dev8(x, n, m) / static_cast<double>(n));
}

VK_LEVELS(double, max_nan, (const double* __restrict x, Index n), (x, n)) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // Eight running maxima (a compare-and-select the compiler turns into vector
    // max instructions) and eight sums of v - v, which stay 0 unless a value is
    // not finite; only then are the values scanned for a NaN.
    double s[8], z[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Starting from x[0] needs no sentinel. If x[0] is NaN the comparisons cannot replace it, but
    // the scan at the end returns it anyway.
    for (int k = 0; k < 8; ++k) s[k] = x[0];
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) {
            const double v = x[i + k];
            s[k] = v > s[k] ? v : s[k];
            z[k] += v - v;
        }
    for (; i < n; ++i) {
        const double v = x[i];
        s[0] = v > s[0] ? v : s[0];
        z[0] += v - v;
    }
    double m = s[0], zz = z[0];
    for (int k = 1; k < 8; ++k) {
        m = s[k] > m ? s[k] : m;
        zz += z[k];
    }
    // A NaN total also compares unequal to 0, so NaN and infinite values both lead here. If only
    // infinities were present the scan finds nothing and the maximum stands.
    if (zz != 0.0)
        for (Index j = 0; j < n; ++j)
            if (std::isnan(x[j])) return x[j];
    return m;
}

// Sums x * log(x + shift) in one pass, with the terms that x_log_shifted writes out singly.
// log_shift_safe tests the range of the same x + shift.
VK_LEVELS(double, sum_x_log_shifted, (const double* __restrict x, Index n, double shift), (x, n, shift)) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Index i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += x[i + k] * vmath::log_pos(x[i + k] + shift);
    for (; i < n; ++i) s[0] += x[i] * vmath::log_pos(x[i] + shift);
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

VK_LEVELS(void, x_log_shifted, (const double* __restrict x, Index n, double shift, double* __restrict out), (x, n,
          shift, out)) {
    for (Index i = 0; i < n; ++i) out[i] = x[i] * vmath::log_pos(x[i] + shift);
}

VK_LEVELS(bool, log_shift_safe, (const double* __restrict x, Index n, double shift), (x, n, shift)) {
    Index bad = 0;
    for (Index i = 0; i < n; ++i) {
        const double v = x[i] + shift;
        // The range test is negated as a whole so that NaN counts as bad, together with zero,
        // negative, subnormal and infinite sums. Counting instead of leaving early keeps the loop
        // free of branches.
        bad += !(v >= DBL_MIN && v <= DBL_MAX);
    }
    return bad == 0;
}

VK_LEVELS(bool, all_finite, (const double* __restrict x, Index n), (x, n)) {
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

VK_LEVELS(void, adam, (double* __restrict p, double* __restrict m, double* __restrict v, double* __restrict v_max,
          const double* __restrict g, Index n, const AdamStep& s), (p, m, v, v_max, g, n, s)) {
    // One division and one square root per entry: the bias corrections are
    // folded into a step size and a reciprocal.
    const double b1 = s.beta1, b2 = s.beta2, c1 = 1.0 - s.beta1, c2 = 1.0 - s.beta2;
    // Dividing the rate by bc1 corrects m for the whole array at once: a rate of 0.001 with bc1 =
    // 0.1 gives a step of 0.01.
    const double step = s.rate / s.bc1, inv_bc2 = 1.0 / s.bc2, eps = s.eps, decay = s.decay, gs = s.g_scale;
    // The extra step adds the raw gradient times pre, while the moments below use the gradient
    // times g_scale. It must come before the decay, and the branch without v_max keeps that order
    // by forming p0 first.
    if (v_max && s.pre != 0.0) axpy(p, g, n, s.pre);
    if (v_max) {
        for (Index i = 0; i < n; ++i) {
            const double gi = g[i] * gs;
            const double mi = b1 * m[i] + c1 * gi;
            const double vi = b2 * v[i] + c2 * (gi * gi);
            // The running maximum is kept on the uncorrected second moment, and the bias
            // correction is applied to it under the root.
            const double vm = v_max[i] < vi ? vi : v_max[i];
            m[i] = mi, v[i] = vi, v_max[i] = vm;
            // Decay shrinks the parameter directly and does not enter the moments. It is not
            // multiplied by the rate here, so decay = 0.001 takes 0.1% off p whatever the rate is.
            const double pi = decay != 0.0 ? p[i] - decay * p[i] : p[i];
            p[i] = pi - step * mi / (std::sqrt(vm * inv_bc2) + eps);
        }
    } else if (s.pre != 0.0) {
        // The plain step's loads and multiply-adds ride along: the pass is
        // bound by its divisions and square roots.
        const double pre = s.pre;
        for (Index i = 0; i < n; ++i) {
            const double p0 = p[i] + pre * g[i];
            const double gi = g[i] * gs;
            const double mi = b1 * m[i] + c1 * gi;
            const double vi = b2 * v[i] + c2 * (gi * gi);
            m[i] = mi, v[i] = vi;
            const double pi = decay != 0.0 ? p0 - decay * p0 : p0;
            p[i] = pi - step * mi / (std::sqrt(vi * inv_bc2) + eps);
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
