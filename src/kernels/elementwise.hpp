// Element-wise steps of the models' training loops on contiguous float64
// buffers: branch-free loops that the compiler vectorises, built for x86-64,
// x86-64-v3 and x86-64-v4 and picked at load time (core/simd.hpp).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vk::ew {

using Index = std::ptrdiff_t;

// Each row of z (rows x cols) plus bias (when given); with relu, relu = max(z, 0)
// (NaN kept). At least one of bias and relu is given.
void bias_relu(double* z, Index rows, Index cols, const double* bias, double* relu);
// dz = g where z > 0, else 0 (a NaN z gives 0, as the comparison is false).
void relu_mask(const double* g, const double* z, double* dz, Index n);
// out[j] = sum over the rows of x[i, j] (x rows x cols).
void col_sums(const double* x, Index rows, Index cols, double* out);
// out[j] += the rows' x[i, j], in row order: col_sums over blocks of rows taken in
// turn (out zeroed first) adds in the same order as over all of them.
void col_sums_add(const double* x, Index rows, Index cols, double* out);
// x = 0 where z > 0 is false, in place.
void relu_mask_inplace(double* x, const double* z, Index n);
// x = 0 where z >= 0 is false (z negative or NaN), in place.
void nonneg_mask_inplace(double* x, const double* z, Index n);
// p = p - lr * (g * coef + decay * p): a clipped step with weight decay.
void decayed_step(double* p, const double* g, Index n, double lr, double coef, double decay);
// The same step over `rows` rows of n values: p's rows one after another, g's
// rows ldg apart.
void decayed_step_rows(double* p, const double* g, Index rows, Index n, Index ldg, double lr, double coef,
                       double decay);
// Sum of squares.
double sum_sq(const double* x, Index n);
// out[i] = sum_sq(x[i], n[i]) for `count` arrays, the same bits: four arrays'
// sums run side by side, so their chains of dependent additions overlap.
void sum_sq_each(const double* const* x, const Index* n, Index count, double* out);
// x *= s.
void scale(double* x, Index n, double s);
// y += a * x.
void axpy(double* y, const double* x, Index n, double a);
// y -= a * x + c.
void sub_axpy_c(double* y, const double* x, Index n, double a, double c);
// True when every entry is finite.
bool all_finite(const double* x, Index n);
// Mean and population standard deviation (divisor n) of n values, two passes;
// NaN for both when n is 0.
void mean_pstd(const double* x, Index n, double* mean, double* sd);
// The largest of n values; NaN when one of them is NaN or n is 0.
double max_nan(const double* x, Index n);
// Sum of x * ln(x + shift) over n values whose x + shift are all positive,
// normal and finite (callers check with log_shift_safe); within a few ulp of the
// std::log form.
double sum_x_log_shifted(const double* x, Index n, double shift);
// out[i] = x[i] * ln(x[i] + shift), under the same condition.
void x_log_shifted(const double* x, Index n, double shift, double* out);
// True when every x + shift is positive, normal and finite.
bool log_shift_safe(const double* x, Index n, double shift);

// Layer normalisation of `rows` rows of width d: per row, mean and (population)
// variance, then out = (x - mean) / sqrt(var + eps) * scale + shift. With `add`,
// x = in + add is normalised and also written to `sum` (a residual connection).
// mean and var receive one value per row.
void layer_norm(const double* in, const double* add, double* sum, Index rows, Index d, const double* scale,
                const double* shift, double eps, double* out, double* mean, double* var);

// Gradient of `rows` layer-normalised rows of width d (a multiple of 4) with
// respect to their input x, for fixed scale and shift: with g = dout * scale,
// xc = x - mean and sd = sqrt(var + 1e-5),
//   dx = g / sd + (sum(g * xc) * -0.5 * sd**-3) * 2 * xc / d + (sum(g) * -1 / sd) / d.
// mean and var (one per row) are taken when given, else recomputed from x (the
// spread about x's own mean). Every sum over a row runs in four lanes, lane l
// over the entries l, l + 4, ..., joined as (l0 + l2) + (l1 + l3): the order of
// the two-lane packets the code without vector variants sums in (no multiply-add
// is fused, at any level).
void layer_norm_backward(const double* dout, const double* x, const double* scale, const double* mean,
                         const double* var, Index rows, Index d, double* dx);
// The gradient at the scores of a row-wise softmax, in place: each row of g (the
// gradient at the weights w) becomes w * (g - dot) * scale, where dot is the row's
// sum of g * w in the four-lane order of layer_norm_backward (n a multiple of 4).
void softmax_backward_rows(double* g, const double* w, Index rows, Index n, double scale);
// out = om * f + a * w over `rows` rows of n entries (f's and w's rows n apart,
// out's ldo apart), each product rounded before the sum at every level.
void blend_rows(double* out, Index ldo, const double* f, const double* w, Index rows, Index n, double om, double a);

// One attention row of n scores in place: scaled and clipped to [-50, 50] (NaN
// becomes -50), pushed down by 1e9 where mask (when given) is 0, then
// exp(s - max) / (sum + 1e-8).
void attention_row(double* row, Index n, double scale, const float* mask);

// Dropout mask of n units from a counter-based stream (SplitMix64 of
// key + (counter + i + 1) * golden gamma): unit i gets `keep` when the top 53
// bits of its draw exceed thr, else 0.
void dropout_mask(double* out, Index n, std::uint64_t key, std::uint64_t counter, std::int64_t thr, double keep);

// One Adam step on n entries of a parameter p with gradient g (scaled by
// g_scale): p *= decay first, then m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2,
// v_max = max(v_max, v) when given, and p -= rate * (m / bc1) / (sqrt(v' / bc2) + eps)
// with v' = v_max or v (the divisions by bc1 and bc2 taken as multiplications,
// within an ulp of the quotients). With `pre` nonzero and no v_max, the pass
// first takes the plain step p += pre * g (g as given, before g_scale): the same
// bits as axpy(p, g, n, pre) before the Adam step.
struct AdamStep {
    double beta1, beta2, rate, bc1, bc2, eps, decay, g_scale;
    double pre = 0.0;
};
void adam(double* p, double* m, double* v, double* v_max, const double* g, Index n, const AdamStep& s);

}  // namespace vk::ew
