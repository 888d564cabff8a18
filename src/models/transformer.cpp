#include "models/transformer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <thread>
#include <typeinfo>

#include "core/sizes.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/accel_kernels.hpp"
#include "core/random.hpp"
#include "core/simd.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/gemm.hpp"
#include "kernels/pool.hpp"
#include "kernels/vmath.hpp"
#include "kernels/per_head_memory.hpp"
#include "models/attention_math.hpp"

namespace vk {

using attention::CacheArray;
using attention::CacheTable;
using attention::CacheValue;
using attention::Key;
using attention::Workspace;

namespace {

std::shared_ptr<NdArray> normal_array(std::vector<std::ptrdiff_t> shape, std::mt19937_64& g) {
    auto a = std::make_shared<NdArray>(std::move(shape));
    std::normal_distribution<double> nd(0.0, 1.0);
    for (double& v : a->data) v = nd(g) * 0.02;
    return a;
}

// ---- the base key table: how each entry reads out of a workspace ----------------------------------

using attention::f32_entry;
using attention::f64_entry;
// (B*S, H*h) heads side by side, presented as (B, H, S, h).
CacheValue heads(const Transformer& m, const Workspace& w, const Mat& x) {
    return attention::heads_entry(x, w.B, m.n_heads, w.S, m.d_model / m.n_heads);
}
CacheValue rows(const Transformer& m, const Workspace& w, const Mat& x) { return f64_entry(x, {w.B, w.S, m.d_model}); }

const CacheTable& base_cache_table() {
    using T = const Transformer&;
    using W = const Workspace&;
    static const CacheTable table = {
        {"embedded_input", [](T, W w) { return f64_entry(w.emb_in, {w.B, w.S, w.width}); }},
        {"input_ids", [](T, W w) -> CacheValue {
             return CacheArray{CacheArray::Type::I64, w.ids.ids.data(), w.ids.ids.size(), {w.B, w.S}, false};
         }},
        {"mask", [](T, W w) { return f32_entry(w.mask, {w.B, 1, 1, w.S}); }},
        {"seq_len", [](T, W w) -> CacheValue { return std::int64_t(w.S); }},
        {"batch_size", [](T, W w) -> CacheValue { return std::int64_t(w.B); }},
        {"x_token", [](T m, W w) { return rows(m, w, w.x); }},
        {"x_pos", [](T m, W w) { return rows(m, w, w.x); }},
        {"Q", [](T m, W w) { return heads(m, w, w.Q); }},
        {"K", [](T m, W w) { return heads(m, w, w.K); }},
        {"V", [](T m, W w) { return heads(m, w, w.V); }},
        {"x_attn_input", [](T m, W w) { return rows(m, w, w.x); }},
        {"attn_weights", [](T m, W w) -> CacheValue {
             return CacheArray{CacheArray::Type::F64, w.attn.data(), w.attn.size(), {w.B, m.n_heads, w.S, w.S}, false};
         }},
        {"attn_output", [](T m, W w) { return heads(m, w, w.concat); }},
        {"attn_concat", [](T m, W w) { return f64_entry(w.concat, {w.B, w.S, m.n_heads * (m.d_model / m.n_heads)}); }},
        {"attn_out", [](T m, W w) { return rows(m, w, w.attn_out); }},
        {"attn_drop_mask", [](T m, W w) { return f32_entry(w.attn_drop.keep, {w.B, w.S, m.d_model}); }},
        {"alpha",
         [](T m, W) -> CacheValue {
             if (m.cache.alpha) return *m.cache.alpha;
             return std::monostate{};
         },
         [](Transformer& m, std::optional<double> v) {
             m.cache.alpha = v;
             m.cache.mark(attention::id(Key::alpha), "alpha", !v);
         }},
        {"x_ln1_input", [](T m, W w) { return rows(m, w, w.x_ln1_in); }},
        {"x_after_ln1", [](T m, W w) { return rows(m, w, w.x1); }},
        {"ln1_mean", [](T, W w) { return f64_entry(w.ln1_mean, {w.B, w.S, 1}); }},
        {"ln1_var", [](T, W w) { return f64_entry(w.ln1_var, {w.B, w.S, 1}); }},
        {"ffn_input", [](T m, W w) { return rows(m, w, w.x1); }},
        {"ffn_pre", [](T m, W w) { return f64_entry(w.ffn_pre, {w.B, w.S, m.ffn1->shape[1]}); }},
        {"ffn_act", [](T m, W w) { return f64_entry(w.ffn_act, {w.B, w.S, m.ffn1->shape[1]}); }},
        {"ffn_drop_mask", [](T m, W w) { return f32_entry(w.ffn_drop.keep, {w.B, w.S, m.ffn1->shape[1]}); }},
        {"ffn_out", [](T m, W w) { return rows(m, w, w.ffn_out); }},
        {"x_ln2_input", [](T m, W w) { return rows(m, w, w.x_ln2_in); }},
        {"x_after_ln2", [](T m, W w) { return rows(m, w, w.x2); }},
        {"ln2_mean", [](T, W w) { return f64_entry(w.ln2_mean, {w.B, w.S, 1}); }},
        {"ln2_var", [](T, W w) { return f64_entry(w.ln2_var, {w.B, w.S, 1}); }},
        {"x_pooled", [](T m, W w) { return f64_entry(w.pooled, {w.B, m.d_model}); }},
        {"logits", [](T, W w) { return f64_entry(w.logits, {w.B, w.C}); }},
        {"probs", [](T, W w) { return f64_entry(w.probs, {w.B, w.C}); }},
    };
    return table;
}

// Population standard deviation (eight running sums: one pass of vector adds
// instead of one chain of dependent ones).
double std_of(const double* p, std::size_t n) {
    double mean, sd;
    ew::mean_pstd(p, std::ptrdiff_t(n), &mean, &sd);
    return sd;
}

// The attention of one head of one sample, in register tiles of a few query rows
// by two vectors of columns whose sums stay in vector registers. The tile fits
// the level's register file: 4 x 16 doubles with AVX-512 (8 of its 32
// registers), 6 x 8 with AVX2 (12 of 16) and 4 x 4 on the baseline (8 of 16);
// a wider tile spills its sums to memory in the innermost loop. Every score and
// every weighted value is one running sum in the order of its terms, so the
// tile's shape does not change a result.
// (-Wpsabi: the vector types never cross a call boundary, exp_core included, so
// ABI notes do not apply.)
#pragma GCC diagnostic ignored "-Wpsabi"
template <int VL> struct VecOf;
template <> struct VecOf<8> {
    typedef double T __attribute__((vector_size(64)));
    typedef long long I __attribute__((vector_size(64)));
};
template <> struct VecOf<4> {
    typedef double T __attribute__((vector_size(32)));
    typedef long long I __attribute__((vector_size(32)));
};
template <> struct VecOf<2> {
    typedef double T __attribute__((vector_size(16)));
    typedef long long I __attribute__((vector_size(16)));
};

// Columns of a tile at the level in use: the scratch panels are padded to it.
std::ptrdiff_t tile_cols() {
    switch (simd::level()) {
        case simd::Level::avx512: return 16;
        case simd::Level::avx2: return 8;
        default: return 4;
    }
}
std::ptrdiff_t tile_width(std::ptrdiff_t n, std::ptrdiff_t w) { return (n + w - 1) / w * w; }

// R rows of a (lda apart, inner values each) times the panel b (inner rows
// of width columns, ldb apart, zero past n) into the first n columns of R rows
// of out (ldo apart). The scores take the queries and the transposed keys, the
// weighted values the weights and the values.
template <int VL, int R>
__attribute__((always_inline)) inline void product_tile(const double* __restrict a, std::ptrdiff_t lda,
                                                        std::ptrdiff_t inner, const double* __restrict b,
                                                        std::ptrdiff_t ldb, std::ptrdiff_t n, double* __restrict out,
                                                        std::ptrdiff_t ldo) {
    using V = typename VecOf<VL>::T;
    constexpr std::ptrdiff_t W = 2 * VL;
    for (std::ptrdiff_t c0 = 0; c0 < n; c0 += W) {
        V lo[R], hi[R];
        for (int r = 0; r < R; ++r) lo[r] = hi[r] = V{};
        for (std::ptrdiff_t t = 0; t < inner; ++t) {
            V b0, b1;
            std::memcpy(&b0, b + t * ldb + c0, sizeof b0);
            std::memcpy(&b1, b + t * ldb + c0 + VL, sizeof b1);
            for (int r = 0; r < R; ++r) {
                const double av = a[r * lda + t];
                lo[r] += av * b0;
                hi[r] += av * b1;
            }
        }
        const std::ptrdiff_t m = std::min(W, n - c0);
        for (int r = 0; r < R; ++r) {
            double* o = out + r * ldo + c0;
            if (m == W) {
                std::memcpy(o, &lo[r], sizeof lo[r]);
                std::memcpy(o + VL, &hi[r], sizeof hi[r]);
            } else {
                double row[W];
                std::memcpy(row, &lo[r], sizeof lo[r]);
                std::memcpy(row + VL, &hi[r], sizeof hi[r]);
                for (std::ptrdiff_t c = 0; c < m; ++c) o[c] = row[c];
            }
        }
    }
}

// R rows of n scores in place (rows n apart), each as ew::attention_row forms
// it (scaled, clipped to [-50, 50], masked keys moved by -1e9, shifted by the
// row's maximum, exponentiated, normalised with 1e-8 added to the sum; the
// maximum and the sum in eight lanes, the sum's lanes added in the same order),
// in three passes over the rows while they are in cache. The eight lanes are
// NV vectors of VL doubles: the level's own width, so no lane is taken apart
// through memory. The exponentials take a vector of each row in turn, so the
// rows' polynomials, each a long chain of dependent steps, overlap.
template <int VL, int R>
__attribute__((always_inline)) inline void softmax_rows(double* __restrict a, std::ptrdiff_t n, double scale,
                                                        const float* __restrict mask) {
    using V = typename VecOf<VL>::T;
    using IV = typename VecOf<VL>::I;
    constexpr int NV = 8 / VL;
    const std::ptrdiff_t n8 = n / 8 * 8;
    const V lo_clip = V{} - 50.0, hi_clip = V{} + 50.0;
    double mx[R];
    for (int r = 0; r < R; ++r) {
        double* __restrict row = a + r * n;
        V mx8[NV];
        for (int q = 0; q < NV; ++q) mx8[q] = V{} - std::numeric_limits<double>::infinity();
        for (std::ptrdiff_t c = 0; c < n8; c += 8) {
            for (int q = 0; q < NV; ++q) {
                V v;
                std::memcpy(&v, row + c + q * VL, sizeof v);
                v = v * scale;
                const V lo = lo_clip < v ? v : lo_clip;
                v = lo < hi_clip ? lo : hi_clip;
                if (mask) {
                    // (1 - m) * -1e9 is exact for a mask of zeros and ones.
                    float mf[VL];
                    std::memcpy(mf, mask + c + q * VL, sizeof mf);
                    V m;
                    for (int k = 0; k < VL; ++k) m[k] = double(mf[k]);
                    v += (1.0 - m) * -1e9;
                }
                mx8[q] = mx8[q] < v ? v : mx8[q];
                std::memcpy(row + c + q * VL, &v, sizeof v);
            }
        }
        double lanes[8];
        std::memcpy(lanes, mx8, sizeof lanes);
        for (std::ptrdiff_t c = n8; c < n; ++c) {
            const double v = row[c] * scale;
            const double lo = -50.0 < v ? v : -50.0;
            double x = lo < 50.0 ? lo : 50.0;
            if (mask) x += (1.0 - double(mask[c])) * -1e9;
            row[c] = x;
            lanes[0] = lanes[0] < x ? x : lanes[0];
        }
        double m = lanes[0];
        for (int k = 1; k < 8; ++k) m = m < lanes[k] ? lanes[k] : m;
        mx[r] = m;
    }
    // The exponentials a vector of the level's width at a time: each lane is the
    // scalar exp_nonpos's arithmetic, so the same bits.
    const V floor = V{} - 708.39;
    std::ptrdiff_t c = 0;
    for (; c + VL <= n; c += VL)
        for (int r = 0; r < R; ++r) {
            V x;
            std::memcpy(&x, a + r * n + c, sizeof x);
            x = x - mx[r];
            const auto under = x < floor;
            V y = vmath::exp_core<V, IV>(under ? floor : x);
            y = under ? V{} : y;
            std::memcpy(a + r * n + c, &y, sizeof y);
        }
    for (; c < n; ++c)
        for (int r = 0; r < R; ++r) a[r * n + c] = vmath::exp_nonpos(a[r * n + c] - mx[r]);
    for (int r = 0; r < R; ++r) {
        double* __restrict row = a + r * n;
        V sum8[NV];
        for (int q = 0; q < NV; ++q) sum8[q] = V{};
        for (std::ptrdiff_t c = 0; c < n8; c += 8)
            for (int q = 0; q < NV; ++q) {
                V v;
                std::memcpy(&v, row + c + q * VL, sizeof v);
                sum8[q] += v;
            }
        double lanes[8];
        std::memcpy(lanes, sum8, sizeof lanes);
        for (std::ptrdiff_t c = n8; c < n; ++c) lanes[0] += row[c];
        const double inv =
            1.0 / ((((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]))) +
                   1e-8);
        for (std::ptrdiff_t c = 0; c < n; ++c) row[c] *= inv;
    }
}

template <int VL, int R>
__attribute__((always_inline)) inline void attention_tile(const double* q, std::ptrdiff_t ld, const double* kt,
                                                          const double* vt, std::ptrdiff_t ldv, std::ptrdiff_t S,
                                                          std::ptrdiff_t hd, double scale, const float* mask, double* a,
                                                          double* out) {
    constexpr std::ptrdiff_t W = 2 * VL;
    product_tile<VL, R>(q, ld, hd, kt, tile_width(S, W), S, a, S);
    softmax_rows<VL, R>(a, S, scale, mask);
    if (out) product_tile<VL, R>(a, S, S, vt, ldv, hd, out, ld);
}

// Where the weighted values of padded queries are not wanted (skip: the
// mask): out for a tile of R queries from row i, or null when all of them
// are padding.
inline double* tile_out(double* out, std::ptrdiff_t ld, const float* skip, std::ptrdiff_t i, std::ptrdiff_t R) {
    if (skip)
        for (std::ptrdiff_t r = 0;; ++r) {
            if (r == R) return nullptr;
            if (skip[i + r] != 0.0f) break;
        }
    return out + i * ld;
}

// The last rows - fewer than a whole tile - in one tile of their number.
template <int VL, int R>
__attribute__((always_inline)) inline void attention_rest(std::ptrdiff_t left, const double* q, std::ptrdiff_t ld,
                                                          const double* kt, const double* vt, std::ptrdiff_t ldv,
                                                          std::ptrdiff_t S, std::ptrdiff_t hd, double scale,
                                                          const float* mask, double* a, double* out) {
    if constexpr (R > 0) {
        if (left == R) return attention_tile<VL, R>(q, ld, kt, vt, ldv, S, hd, scale, mask, a, out);
        attention_rest<VL, R - 1>(left, q, ld, kt, vt, ldv, S, hd, scale, mask, a, out);
    }
}

// kt (hd rows of Sp, zero past S) = the transpose of K's S rows (ld apart) of
// hd columns: four rows by four columns at a time through vector registers
// where the level's vectors hold four, the rest one value at a time.
template <int VL>
__attribute__((always_inline)) inline void transpose_keys(const double* __restrict K, std::ptrdiff_t ld,
                                                          std::ptrdiff_t S, std::ptrdiff_t hd, std::ptrdiff_t Sp,
                                                          double* __restrict kt) {
    std::ptrdiff_t m0 = 0;
    if constexpr (VL >= 4) {
        using V4 = typename VecOf<4>::T;
        for (; m0 + 4 <= hd; m0 += 4) {
            std::ptrdiff_t j = 0;
            for (; j + 4 <= S; j += 4) {
                V4 r0, r1, r2, r3;
                std::memcpy(&r0, K + (j + 0) * ld + m0, sizeof r0);
                std::memcpy(&r1, K + (j + 1) * ld + m0, sizeof r1);
                std::memcpy(&r2, K + (j + 2) * ld + m0, sizeof r2);
                std::memcpy(&r3, K + (j + 3) * ld + m0, sizeof r3);
                const V4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
                const V4 t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
                const V4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
                const V4 t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
                const V4 c[4] = {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 0, 1, 4, 5),
                                 __builtin_shufflevector(t0, t2, 2, 3, 6, 7), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
                for (int k = 0; k < 4; ++k) std::memcpy(kt + (m0 + k) * Sp + j, &c[k], sizeof c[k]);
            }
            for (; j < S; ++j)
                for (int k = 0; k < 4; ++k) kt[(m0 + k) * Sp + j] = K[j * ld + m0 + k];
        }
    }
    for (; m0 < hd; ++m0)
        for (std::ptrdiff_t j = 0; j < S; ++j) kt[m0 * Sp + j] = K[j * ld + m0];
    for (std::ptrdiff_t m = 0; m < hd; ++m)
        for (std::ptrdiff_t j = S; j < Sp; ++j) kt[m * Sp + j] = 0.0;
}

// One head of one sample: scores of S queries over S keys (rows ld apart, hd
// columns), each row scaled, clipped, masked and normalised, into A (S x S),
// and the weighted values into out (rows ld apart). kt and vt are scratch of
// hd x tile_width(S) and S x tile_width(hd) values (tile_cols() a step); the
// values are read where they lie when a head is a whole number of tile columns.
// With `tokens_only` (and a mask), a tile of padded queries alone leaves its
// rows of out as they were. Only the first `rows` queries are taken (their
// rows of A and out; the rest are left as they were): a query's row is the same
// whichever rows are taken with it.
template <int VL, int R>
__attribute__((always_inline)) inline void head_attention_at(
        const double* __restrict Q, const double* __restrict K, const double* __restrict V, std::ptrdiff_t ld,
        std::ptrdiff_t S, std::ptrdiff_t hd, double scale, const float* mask, double* __restrict A,
        double* __restrict out, double* __restrict kt, double* __restrict vt, bool tokens_only,
        std::ptrdiff_t rows) {
    const float* skip = tokens_only ? mask : nullptr;
    constexpr std::ptrdiff_t W = 2 * VL;
    const std::ptrdiff_t Sp = tile_width(S, W), hp = tile_width(hd, W);
    transpose_keys<VL>(K, ld, S, hd, Sp, kt);
    const double* vb = V;
    std::ptrdiff_t ldv = ld;
    if (hp != hd) {
        for (std::ptrdiff_t j = 0; j < S; ++j) {
            double* __restrict row = vt + j * hp;
            for (std::ptrdiff_t c = 0; c < hd; ++c) row[c] = V[j * ld + c];
            for (std::ptrdiff_t c = hd; c < hp; ++c) row[c] = 0.0;
        }
        vb = vt;
        ldv = hp;
    }
    std::ptrdiff_t i = 0;
    for (; i + R <= rows; i += R)
        attention_tile<VL, R>(Q + i * ld, ld, kt, vb, ldv, S, hd, scale, mask, A + i * S, tile_out(out, ld, skip, i, R));
    attention_rest<VL, R - 1>(rows - i, Q + i * ld, ld, kt, vb, ldv, S, hd, scale, mask, A + i * S,
                              tile_out(out, ld, skip, i, rows - i));
}

#define VK_HEAD_PARAMS                                                                                              \
    const double *__restrict Q, const double *__restrict K, const double *__restrict V, std::ptrdiff_t ld,          \
        std::ptrdiff_t S, std::ptrdiff_t hd, double scale, const float *mask, double *__restrict A,                 \
        double *__restrict out, double *__restrict kt, double *__restrict vt, bool tokens_only, std::ptrdiff_t rows
#define VK_HEAD_ARGS Q, K, V, ld, S, hd, scale, mask, A, out, kt, vt, tokens_only, rows
VK_TARGET_V4 __attribute__((noinline)) void head_attention_v4(VK_HEAD_PARAMS) { head_attention_at<8, 4>(VK_HEAD_ARGS); }
VK_TARGET_V3 __attribute__((noinline)) void head_attention_v3(VK_HEAD_PARAMS) { head_attention_at<4, 6>(VK_HEAD_ARGS); }
__attribute__((noinline)) void head_attention_v0(VK_HEAD_PARAMS) { head_attention_at<2, 4>(VK_HEAD_ARGS); }
void head_attention(VK_HEAD_PARAMS) {
    switch (simd::level()) {
        case simd::Level::avx512: return head_attention_v4(VK_HEAD_ARGS);
        case simd::Level::avx2: return head_attention_v3(VK_HEAD_ARGS);
        default: return head_attention_v0(VK_HEAD_ARGS);
    }
}
#undef VK_HEAD_PARAMS
#undef VK_HEAD_ARGS

// The pooled row of one sample from its S rows of d values: the mean of the
// rows at its tokens (mask given: float32, as are its sums, as the host's arrays
// compute them) or of every row.
void pool_sample(const double* x, std::ptrdiff_t S, std::ptrdiff_t d, const float* mask, double* out) {
    std::fill(out, out + d, 0.0);
    if (!mask) {
        if (S == 0) return;
        for (std::ptrdiff_t s = 0; s < S; ++s)
            for (std::ptrdiff_t j = 0; j < d; ++j) out[j] += x[s * d + j];
        for (std::ptrdiff_t j = 0; j < d; ++j) out[j] /= double(S);
        return;
    }
    float len = 0;
    for (std::ptrdiff_t s = 0; s < S; ++s) {
        const float m = mask[s];
        len += m;
        if (m != 0.0f)
            for (std::ptrdiff_t j = 0; j < d; ++j) out[j] += x[s * d + j] * double(m);
    }
    for (std::ptrdiff_t j = 0; j < d; ++j) out[j] /= double(len + 1e-6f);
}

// pool_sample with a mask from the rows at the sample's tokens only, laid out
// one after another from x (the rows its padding left out): the same sums in
// the same order. Returns the row after the sample's last.
const double* pool_tokens(const double* x, std::ptrdiff_t S, std::ptrdiff_t d, const float* mask, double* out) {
    std::fill(out, out + d, 0.0);
    float len = 0;
    for (std::ptrdiff_t s = 0; s < S; ++s) {
        const float m = mask[s];
        len += m;
        if (m != 0.0f) {
            for (std::ptrdiff_t j = 0; j < d; ++j) out[j] += x[j] * double(m);
            x += d;
        }
    }
    for (std::ptrdiff_t j = 0; j < d; ++j) out[j] /= double(len + 1e-6f);
    return x;
}

NdArray ids_as_array(const attention::IdBatch& ids) {
    NdArray a({ids.B, ids.S});
    for (std::size_t i = 0; i < ids.ids.size(); ++i) a.data[i] = double(ids.ids[i]);
    return a;
}

}  // namespace

Transformer::Transformer(std::int64_t vocab_size, std::int64_t d, std::int64_t H, std::int64_t num_classes,
                         double learning_rate, double attn_dropout, double ffn_dropout, double wd)
    : d_model(d), n_heads(H), attn_dropout_rate(attn_dropout), ffn_dropout_rate(ffn_dropout),
      transformer_lr(learning_rate), weight_decay(wd) {
    if (H == 0) throw ZeroDivisionError("integer division or modulo by zero");
    if (vocab_size < 0 || d < 0 || H < 0 || num_classes < 0) throw ValueError("negative dimensions are not allowed");
    checked_elements("Transformer token embedding", {vocab_size, d});
    checked_elements("Transformer feed-forward weights", {4, d, d});
    checked_elements("Transformer output weights", {d, num_classes});
    std::int64_t h = d / H;
    auto& g = gen();
    token_embedding = normal_array({vocab_size, d}, g);
    pos_embedding = normal_array({100, d}, g);
    W_q = normal_array({H, d, h}, g);
    W_k = normal_array({H, d, h}, g);
    W_v = normal_array({H, d, h}, g);
    W_q_fixed = std::make_shared<NdArray>(*W_q);
    W_k_fixed = std::make_shared<NdArray>(*W_k);
    W_v_fixed = std::make_shared<NdArray>(*W_v);
    W_o = normal_array({d, d}, g);
    ffn1 = normal_array({d, 4 * d}, g);
    ffn2 = normal_array({4 * d, d}, g);
    ln1_scale = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 1.0);
    ln1_shift = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 0.0);
    ln2_scale = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 1.0);
    ln2_shift = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 0.0);
    output = normal_array({d, num_classes}, g);
    output_bias = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{num_classes}, 0.0);
    head_dim = d_model / n_heads;
    make_memory();
}

Transformer::~Transformer() = default;

std::mt19937_64& Transformer::gen() { return rnd::module_generator(); }

// ---- the forward cache ---------------------------------------------------------------------------

const CacheTable& Transformer::cache_keys() const {
    static_assert(attention::kKeyCount == 33);
    return base_cache_table();
}

int Transformer::cache_key_id(std::string_view name) const {
    const auto& t = cache_keys();
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i].name == name) return int(i);
    return -1;
}

bool Transformer::cache_has(const std::string& name) const {
    const int k = cache_key_id(name);
    return k >= 0 ? cache.has(k) : cache.extra.count(name) > 0;
}

void Transformer::cache_erase(const std::string& name) { cache.erase(cache_key_id(name), name); }

CacheValue Transformer::cache_read(int key) const {
    const auto& t = cache_keys();
    if (key < 0 || key >= int(t.size())) throw KeyError("not a key of the forward cache");
    if (!cache.has(key)) throw KeyError(std::string(t[std::size_t(key)].name));
    if (cache.is_none(key)) return std::monostate{};
    CacheValue v = t[std::size_t(key)].read(*this, ws);
    if (auto* a = std::get_if<CacheArray>(&v); a && a->count != NdArray::count(a->shape))
        throw ValueError("cache entry '" + std::string(t[std::size_t(key)].name) +
                         "' no longer matches the last pass's shapes");
    return v;
}

void Transformer::clear_forward_cache(bool keep_essential, std::int64_t max_age) {
    // The passes write plain keys only; per-pass copies and pointers come from
    // other writers, so a cache without such keys has nothing to prune.
    if (cache.extra.empty()) return;
    static const char* const essential[] = {"input_ids", "mask", "alpha", "attn_weights", "probs", "logits"};
    std::int64_t oldest = _forward_count - max_age;
    std::map<std::int64_t, std::vector<std::string>> groups;
    std::vector<std::string> pointers;
    auto parse_int = [](std::string_view s, std::int64_t& out) {
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!s.empty() && ws(s.front())) s.remove_prefix(1);
        while (!s.empty() && ws(s.back())) s.remove_suffix(1);
        bool neg = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        if (s.empty() || s.front() == '_' || s.back() == '_') return false;
        long double v = 0;
        char prev = 0;
        for (char c : s) {
            if (c == '_') {
                if (prev == '_') return false;
            } else if (c >= '0' && c <= '9') {
                v = v * 10 + (c - '0');
            } else {
                return false;
            }
            prev = c;
        }
        if (neg) v = -v;
        v = std::clamp<long double>(v, (long double)std::numeric_limits<std::int64_t>::min() / 2,
                                    (long double)std::numeric_limits<std::int64_t>::max() / 2);
        out = static_cast<std::int64_t>(v);
        return true;
    };
    const std::vector<std::string> keys = cache.order;  // snapshot
    for (const auto& key : keys) {
        if (key.find("_f") != std::string::npos) {
            std::size_t p = key.find("_f");
            if (key.find("_f", p + 2) != std::string::npos) continue;  // three or more parts
            std::int64_t n;
            if (!parse_int(std::string_view(key).substr(p + 2), n)) continue;
            groups[n].push_back(key);
        } else if (key.rfind("latest_", 0) == 0) {
            pointers.push_back(key);
        }
    }
    for (auto it = groups.begin(); it != groups.end();) {
        if (it->first < oldest) {
            for (const auto& k : it->second) cache_erase(k);
            it = groups.erase(it);
        } else {
            ++it;
        }
    }
    if (!keep_essential) return;
    for (const auto& ptr : pointers) {
        std::string base = ptr;
        for (std::size_t p; (p = base.find("latest_")) != std::string::npos;) base.erase(p, 7);
        bool recent = false;
        for (const auto& [n, ks] : groups)
            for (const auto& k : ks)
                if (k.rfind(base + "_f", 0) == 0) recent = true;
        bool ess = std::find(std::begin(essential), std::end(essential), base) != std::end(essential);
        if (!recent && ess) cache_erase(ptr);
    }
}

double Transformer::get_attn_scale(double d_k) {
    if (!_attn_scale) _attn_scale = 1.0 / std::sqrt(d_k);
    return *_attn_scale;
}

double Transformer::attention_scale(double d_k, Workspace& w) const {
    if (_attn_scale) return *_attn_scale;
    if (!w.attn_scale_to_keep) w.attn_scale_to_keep = 1.0 / std::sqrt(d_k);
    return *w.attn_scale_to_keep;
}

void Transformer::layer_norm_rows(const Mat& in, const NdArray& scale, const NdArray& shift, Mat& out, Vec& mean,
                                  Vec& var) const {
    const std::ptrdiff_t n = in.rows(), d = in.cols();
    if (scale.size() != std::size_t(d) || shift.size() != std::size_t(d))
        throw ValueError("layer normalisation parameters do not match d_model");
    out.resize(n, d);
    mean.resize(n);
    var.resize(n);
    gemm::parallel_rows(n, double(n) * double(d) * 8.0, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        ew::layer_norm(in.data() + r0 * d, nullptr, nullptr, r1 - r0, d, scale.ptr(), shift.ptr(), 1e-5,
                       out.data() + r0 * d, mean.data() + r0, var.data() + r0);
    });
}

void Transformer::dropout_inplace(Mat& x, double rate, bool training, double alpha_mult, attention::DropMask& m) const {
    m.present = false;
    m.scale = 1.0;
    if (!training || rate == 0) return;
    double r = rate * alpha_mult;
    if (r == 0) return;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto& g = gen();
    m.keep.resize(std::size_t(x.size()));
    m.scale = 1.0 / (1.0 - r);
    double* p = x.data();
    for (std::size_t i = 0; i < m.keep.size(); ++i) {
        m.keep[i] = u(g) > r ? 1.0f : 0.0f;
        p[i] = p[i] * double(m.keep[i]) * m.scale;
    }
    m.present = true;
}

void Transformer::check_attention(const attention::AttentionArgs& a) const {
    const std::ptrdiff_t d = d_model, H = n_heads, Hh = H * (d / H);
    if (W_o->shape[0] != Hh)
        throw ValueError("the heads laid side by side have " + std::to_string(Hh) + " columns but W_o has " +
                         std::to_string(W_o->shape[0]) + " rows (d_model must be a multiple of n_heads)");
    for (const Mat* w : {a.Wq, a.Wk, a.Wv})
        if (w->rows() != d || w->cols() != Hh) throw ValueError("blended projections must be (n_heads, d_model, head_dim)");
    if (a.x->rows() != a.B * a.S || a.x->cols() != d) throw ValueError("attention input must be (batch, positions, d_model)");
}

void Transformer::project_heads(const attention::AttentionArgs& a, Workspace& w, bool allow_kernel) const {
    const std::ptrdiff_t B = a.B, S = a.S, d = d_model, H = n_heads, hd = d / H, Hh = H * hd, BS = B * S;
    const Mat& x = *a.x;
    Mat* dst[3] = {&w.Q, &w.K, &w.V};
    const Mat* W[3] = {a.Wq, a.Wk, a.Wv};
    if (allow_kernel && accel::available()) {
        NdArray xin({B, S, d});
        std::copy(x.data(), x.data() + x.size(), xin.data.begin());
        for (int t = 0; t < 3; ++t) {
            NdArray w({H, d, hd});
            for (std::ptrdiff_t h = 0; h < H; ++h)
                for (std::ptrdiff_t i = 0; i < d; ++i)
                    for (std::ptrdiff_t m = 0; m < hd; ++m) w.data[(h * d + i) * hd + m] = (*W[t])(i, h * hd + m);
            NdArray r = accel::call_array("optimized_project_heads", {&xin, &w, std::int64_t(B), std::int64_t(S),
                                                                    std::int64_t(H), std::int64_t(d), std::int64_t(hd)},
                                        {B, H, S, hd});
            dst[t]->resize(BS, Hh);
            for (std::ptrdiff_t b = 0; b < B; ++b)
                for (std::ptrdiff_t h = 0; h < H; ++h)
                    for (std::ptrdiff_t s = 0; s < S; ++s)
                        for (std::ptrdiff_t m = 0; m < hd; ++m)
                            (*dst[t])(b * S + s, h * hd + m) = r.data[((b * H + h) * S + s) * hd + m];
        }
    } else {
        for (int t = 0; t < 3; ++t) gemm::matmul(gemm::arg(x), gemm::arg(*W[t]), *dst[t]);
    }
    mark(w, Key::Q);
    mark(w, Key::K);
    mark(w, Key::V);
    mark(w, Key::x_attn_input);
}

void Transformer::softmax_heads(const attention::AttentionArgs& a, Workspace& w, Mat& out) const {
    const std::ptrdiff_t B = a.B, S = a.S, d = d_model, H = n_heads, hd = d / H, Hh = H * hd, BS = B * S;
    const double scale = attention_scale(double(hd), w);
    w.attn.resize(std::size_t(B * H * S * S));
    out.resize(BS, Hh);
    gemm::parallel_rows(B, double(B) * double(H) * double(S) * double(S) * double(2 * hd + 8),
                        [&](std::ptrdiff_t b0, std::ptrdiff_t b1) { attend_samples(a, w, out, scale, b0, b1); });
}

void Transformer::attend_samples(const attention::AttentionArgs& a, attention::Workspace& w, Mat& out, double scale,
                                 std::ptrdiff_t b0, std::ptrdiff_t b1) const {
    const std::ptrdiff_t S = a.S, H = n_heads, Hh = H * (d_model / H), off = b0 * S * Hh;
    attend_rows(w.Q.data() + off, w.K.data() + off, w.V.data() + off, a.mask ? a.mask + b0 * S : nullptr,
                w.attn.data() + b0 * H * S * S, out.data() + off, S, b1 - b0, scale);
}

void Transformer::attend_rows(const double* Q, const double* K, const double* V, const float* mask, double* attn,
                              double* out, std::ptrdiff_t S, std::ptrdiff_t samples, double scale,
                              bool tokens_only) const {
    const std::ptrdiff_t d = d_model, H = n_heads, hd = d / H, Hh = H * hd;
    const std::ptrdiff_t tw = tile_cols();
    std::vector<double> kt(std::size_t(hd * tile_width(S, tw))), vt(std::size_t(S * tile_width(hd, tw)));
    std::vector<double> one(attn ? 0 : std::size_t(S * S));  // a head's weights when they are not kept
    for (std::ptrdiff_t b = 0; b < samples; ++b) {
        const float* mk = mask ? mask + b * S : nullptr;
        // With no weights kept, the queries past the sample's last token are not asked.
        std::ptrdiff_t rows = S;
        if (tokens_only && mk && !attn)
            while (rows > 0 && mk[rows - 1] == 0.0f) --rows;
        for (std::ptrdiff_t h = 0; h < H; ++h) {
            const std::ptrdiff_t off = b * S * Hh + h * hd;
            head_attention(Q + off, K + off, V + off, Hh, S, hd, scale, mk,
                           attn ? attn + (b * H + h) * S * S : one.data(), out + off, kt.data(), vt.data(),
                           tokens_only && mk, rows);
        }
    }
}

void Transformer::output_projection(Workspace& w) const {
    gemm::matmul(gemm::arg(w.concat), gemm::arg(*W_o), w.attn_out);
    mark(w, Key::attn_out);
}

void Transformer::multi_head_attention(const attention::AttentionArgs& a, attention::Workspace& w) const {
    check_attention(a);
    project_heads(a, w, true);
    softmax_heads(a, w, w.concat);
    mark(w, Key::attn_weights);
    mark(w, Key::attn_output);
    mark(w, Key::attn_concat);
    output_projection(w);
}

void Transformer::run_attention(const attention::AttentionArgs& a) {
    ws.reuse.reset();
    ws.in_blocks = false;
    try {
        multi_head_attention(a, ws);
    } catch (...) {
        commit(ws);
        throw;
    }
    commit(ws);
}

// ---- passes --------------------------------------------------------------------------------------

Transformer::InputStats Transformer::input_stage(const attention::IdBatch& ids, const attention::ForwardOptions& o,
                                                 Workspace& w) const {
    const std::ptrdiff_t B = ids.B, S = ids.S, d = d_model, V = vocab_size();
    for (auto id : ids.ids)
        if (id < 0 || id >= V)
            throw IndexError("index " + std::to_string(id) + " is out of bounds for axis 0 with size " +
                             std::to_string(V));
    if (S > pos_embedding->shape[0])
        throw ValueError("a sequence of " + std::to_string(S) + " positions is longer than the " +
                         std::to_string(pos_embedding->shape[0]) + " rows of pos_embedding");
    w.embedded = false;
    w.in_blocks = false;
    w.B = B;
    w.S = S;
    w.width = d;
    w.ids.B = B;
    w.ids.S = S;
    w.ids.ids.assign(ids.ids.begin(), ids.ids.end());
    w.x.resize(B * S, d);
    ConstMatMap tok(token_embedding->ptr(), V, d), pos(pos_embedding->ptr(), pos_embedding->shape[0], d);
    for (std::ptrdiff_t b = 0; b < B; ++b)
        for (std::ptrdiff_t s = 0; s < S; ++s) w.x.row(b * S + s) = tok.row(ids.at(b, s)) + pos.row(s);
    mark(w, Key::embedded_input, true);
    mark(w, Key::input_ids);
    w.mask.resize(std::size_t(B * S));
    for (std::size_t i = 0; i < w.mask.size(); ++i) w.mask[i] = ids.ids[i] != o.pad_token_id ? 1.0f : 0.0f;
    InputStats st;
    st.empty = ids.ids.empty();
    if (!st.empty) {
        std::vector<double> v(ids.ids.begin(), ids.ids.end());
        st.sd = std_of(v.data(), v.size());
    }
    return st;
}

Transformer::InputStats Transformer::input_stage(const NdArray& xin, Workspace& w) const {
    if (xin.ndim() != 3) throw ValueError("embedded input must have two or three axes");
    const std::ptrdiff_t B = xin.shape[0], S = xin.shape[1], width = xin.shape[2];
    if (width != d_model)
        throw ValueError("embedded input has width " + std::to_string(width) + ", the model's d_model is " +
                         std::to_string(d_model));
    w.embedded = true;
    w.in_blocks = false;
    w.B = B;
    w.S = S;
    w.width = width;
    w.emb_in = ConstMatMap(xin.ptr(), B * S, width);
    mark(w, Key::embedded_input);
    mark(w, Key::input_ids, true);
    w.x = w.emb_in;
    InputStats st;
    st.empty = xin.size() == 0;
    if (!st.empty) st.sd = std_of(xin.ptr(), xin.size());
    return st;
}

void Transformer::forward_ids(const attention::IdBatch& ids, const attention::ForwardOptions& o,
                              bool keep_attention) {
    ++_forward_count;
    clear_forward_cache(true, 5);
    if (repeat_forward(&ids, nullptr, o)) return;
    ws.reuse.reset();
    if (Workspace blocks; pass_in_blocks(&ids, nullptr, o, keep_attention ? &blocks.attn : nullptr, blocks)) {
        ws = std::move(blocks);
        commit_blocks(ws);
        return;
    }
    try {
        const InputStats st = input_stage(ids, o, ws);
        forward_common(o, st, ws, this);
        if (!o.training) keep_pass_key(ws, o.pad_token_id, st);
    } catch (...) {
        commit(ws);
        throw;
    }
    commit(ws);
}

void Transformer::forward_embedded(const NdArray& x, const attention::ForwardOptions& o, bool keep_attention) {
    ++_forward_count;
    clear_forward_cache(true, 5);
    if (repeat_forward(nullptr, &x, o)) return;
    ws.reuse.reset();
    if (Workspace blocks; pass_in_blocks(nullptr, &x, o, keep_attention ? &blocks.attn : nullptr, blocks)) {
        ws = std::move(blocks);
        commit_blocks(ws);
        return;
    }
    try {
        const InputStats st = input_stage(x, ws);
        forward_common(o, st, ws, this);
        if (!o.training) keep_pass_key(ws, o.pad_token_id, st);
    } catch (...) {
        commit(ws);
        throw;
    }
    commit(ws);
}

// ---- repeated inference calls ----------------------------------------------------------------------

namespace {
// The parameters a pass reads besides the token and position tables (whose rows
// it reads through its input rows), in one fixed order.
std::array<const NdArray*, 15> pass_parameters(const Transformer& m) {
    return {m.W_q.get(), m.W_k.get(), m.W_v.get(), m.W_q_fixed.get(), m.W_k_fixed.get(), m.W_v_fixed.get(),
            m.W_o.get(), m.ffn1.get(), m.ffn2.get(), m.ln1_scale.get(), m.ln1_shift.get(), m.ln2_scale.get(),
            m.ln2_shift.get(), m.output.get(), m.output_bias.get()};
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

void Transformer::keep_pass_key(Workspace& w, std::int64_t pad_token_id, const InputStats& st) const {
    w.reuse.reset();
    if (typeid(*this) != typeid(Transformer) || st.empty || w.B * w.S == 0) return;
    auto k = std::make_shared<attention::PassKey>();
    k->pad_token_id = pad_token_id;
    k->d_model = d_model;
    k->n_heads = n_heads;
    k->input_sd = st.sd;
    std::size_t n = 0;
    for (const NdArray* p : pass_parameters(*this)) n += p->size();
    k->params.reserve(n);
    for (const NdArray* p : pass_parameters(*this)) {
        k->shapes.push_back(p->shape);
        k->params.insert(k->params.end(), p->data.begin(), p->data.end());
    }
    k->marks = w.marks;
    w.reuse = std::move(k);
}

bool Transformer::same_pass(const Workspace& w, const attention::IdBatch* ids, const NdArray* x,
                            const attention::ForwardOptions& o, Blend& b) const {
    const attention::PassKey* k = w.reuse.get();
    if (!k || o.training || typeid(*this) != typeid(Transformer)) return false;
    if (k->d_model != d_model || k->n_heads != n_heads || w.B * w.S == 0) return false;
    const std::ptrdiff_t d = d_model;
    if (ids) {
        if (w.embedded || ids->B != w.B || ids->S != w.S || k->pad_token_id != o.pad_token_id || ids->ids != w.ids.ids)
            return false;
        // The pass read the tables through its input rows: the rows these ids
        // give now must be those rows, bit for bit.
        const std::ptrdiff_t V = vocab_size(), P = pos_embedding->shape[0];
        if (token_embedding->ndim() != 2 || pos_embedding->ndim() != 2 || token_embedding->shape[1] != d ||
            pos_embedding->shape[1] != d || w.S > P || w.x.rows() != w.B * w.S || w.x.cols() != d)
            return false;
        const double* tok = token_embedding->ptr();
        const double* pos = pos_embedding->ptr();
        for (std::ptrdiff_t r = 0; r < w.B * w.S; ++r) {
            const std::int64_t id = w.ids.ids[std::size_t(r)];
            if (id < 0 || id >= V) return false;
            const double* t = tok + id * d;
            const double* p = pos + (r % w.S) * d;
            const double* row = w.x.data() + r * d;
            for (std::ptrdiff_t c = 0; c < d; ++c)
                if (!same_bits(t[c] + p[c], row[c])) return false;
        }
    } else {
        if (!w.embedded || x->ndim() != 3 || x->shape[0] != w.B || x->shape[1] != w.S || x->shape[2] != w.width ||
            w.emb_in.size() != std::ptrdiff_t(x->size()) ||
            std::memcmp(x->ptr(), w.emb_in.data(), x->size() * sizeof(double)) != 0)
            return false;
    }
    std::size_t at = 0, i = 0;
    for (const NdArray* p : pass_parameters(*this)) {
        if (p->shape != k->shapes[i++] || at + p->size() > k->params.size() ||
            std::memcmp(p->ptr(), k->params.data() + at, p->size() * sizeof(double)) != 0)
            return false;
        at += p->size();
    }
    if (!same_bits(_attn_scale.value_or(1.0 / std::sqrt(double(d / n_heads))), w.attn_scale)) return false;
    InputStats st;
    st.sd = k->input_sd;
    b = blend_weight(o, st, w);
    return same_bits(b.a, w.alpha_used);
}

bool Transformer::repeat_forward(const attention::IdBatch* ids, const NdArray* x, const attention::ForwardOptions& o) {
    Blend b;
    if (!same_pass(ws, ids, x, o, b)) return false;
    quality_step(false, b.a, b.q, b.should_update, cache.alpha.value_or(0.0), ws);
    ws.marks = ws.reuse->marks;
    commit(ws);
    return true;
}

Transformer::Blend Transformer::blend_weight(const attention::ForwardOptions& o, const InputStats& st,
                                              const Workspace& w) const {
    const std::ptrdiff_t B = w.B, S = w.S, d = d_model;
    Blend out;
    // Blend weight from the QVR score.
    std::optional<double> qvr = o.qvr;
    if (!qvr) {
        NdArray xs({B, S, d});
        std::copy(w.x.data(), w.x.data() + w.x.size(), xs.data.begin());
        if (B == 0) {
            io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
            qvr = attn_dropout_rate;
        } else {
            try {
                qvr = qvr_encoder(xs);
            } catch (const ValueError&) {
                qvr.reset();  // no score for this shape: the fallback below takes over
            }
        }
    }
    const double sd = st.sd;
    double q = qvr ? *qvr : std::numeric_limits<double>::quiet_NaN();
    double consistency = 1.0 / (1.0 + sd);
    if (!std::isfinite(q)) q = 1.0 - consistency;
    double a = 1.0 / (1.0 + std::exp(-q));
    if (!std::isfinite(a)) a = (1.0 - o.ffn_dropout) * 0.5;
    if (st.empty) {
        io::print("[⚠️] score computation: input_ids is empty — using safe default consistency");
        consistency = (1.0 - o.attn_dropout) * 0.5;
    } else {
        consistency = std::isfinite(sd) ? 1.0 / (1.0 + sd) : (1.0 - o.attn_dropout) * 0.5;
    }
    double rate;
    if (o.update_rate) {
        rate = *o.update_rate;
    } else {
        double alpha_rate = 1.0 / (1.0 + a);
        rate = alpha_rate * (1.0 - o.ffn_dropout) * consistency + 1e-3;
    }
    if (!std::isfinite(rate)) {
        if (!std::isfinite(consistency)) consistency = (1.0 - o.ffn_dropout) * 0.5;
        rate = consistency;
    }
    if (rate == 0) throw ZeroDivisionError("float division by zero");
    const double period = std::trunc(1.0 / rate + 1e-6);
    if (o.training) {
        const double p = std::max(period, 1.0);
        out.should_update = !(p < 9.2e18) ? _attn_quality_step == 0
                                          : _attn_quality_step % static_cast<std::int64_t>(p) == 0;
    }
    out.q = q;
    out.a = a;
    return out;
}

void Transformer::blend_projections(double a, Workspace& w) const {
    const std::ptrdiff_t d = d_model, H = n_heads, hd = d / H, Hh = H * hd;
    const double om = 1.0 - a;
    Mat* mix[3] = {&w.Wq_mix, &w.Wk_mix, &w.Wv_mix};
    const NdArray* Wt[3] = {W_q.get(), W_k.get(), W_v.get()};
    const NdArray* Wf[3] = {W_q_fixed.get(), W_k_fixed.get(), W_v_fixed.get()};
    for (int t = 0; t < 3; ++t) {
        mix[t]->resize(d, Hh);
        double* __restrict out = mix[t]->data();
        for (std::ptrdiff_t h = 0; h < H; ++h)
            ew::blend_rows(out + h * hd, Hh, Wf[t]->data.data() + h * d * hd, Wt[t]->data.data() + h * d * hd, d, hd,
                           om, a);
    }
    w.alpha_used = a;
}

void Transformer::attention_sublayer(Workspace& w) const {
    attention::AttentionArgs args;
    args.B = w.B;
    args.S = w.S;
    args.x = &w.x;
    args.mask = w.embedded ? nullptr : w.mask.data();
    args.Wq = &w.Wq_mix;
    args.Wk = &w.Wk_mix;
    args.Wv = &w.Wv_mix;
    multi_head_attention(args, w);
    w.attn_scale = _attn_scale.value_or(w.attn_scale_to_keep.value_or(1.0 / std::sqrt(double(d_model / n_heads))));
}

void Transformer::quality_step(bool training, double a, double q, bool should_update, double current_alpha,
                               Workspace& w) {
    // Attention quality; a measure that is not a number leaves the last good value in place.
    const std::ptrdiff_t B = w.B, S = w.S, H = n_heads;
    double quality;
    if (training) {
        ++_attn_quality_step;
        if (should_update && _attn_quality_step % 10 == 0) {
            NdArray wts({B, H, S, S});
            std::copy(w.attn.begin(), w.attn.end(), wts.data.begin());
            NdArray mk;
            if (!w.embedded) {
                mk = NdArray({B, 1, 1, S});
                std::copy(w.mask.begin(), w.mask.end(), mk.data.begin());
            }
            quality = attention_quality_computing(wts, q, w.embedded ? nullptr : &mk);
            if (std::isfinite(quality)) _cached_attn_quality = quality;
            else quality = _cached_attn_quality.value_or(0.5);
        } else {
            quality = _cached_attn_quality.value_or(0.5);
        }
    } else {
        _attn_quality_step = 0;
        quality = a * (1.0 - current_alpha);
        if (std::isfinite(quality)) _cached_attn_quality = quality;
        else quality = _cached_attn_quality.value_or(0.5);
    }
    const double a_next = 0.95 * a + 0.05 * quality;
    alpha = a_next;
    cache.alpha = a_next;
}

void Transformer::encoder_tail(const attention::ForwardOptions& o, double current_alpha, Workspace& w) const {
    // First residual and normalisation.
    const std::ptrdiff_t BS = w.x.rows(), d = d_model;
    const std::ptrdiff_t F = ffn1->shape.size() == 2 ? ffn1->shape[1] : 0;
    for (const NdArray* p : {ln1_scale.get(), ln1_shift.get(), ln2_scale.get(), ln2_shift.get()})
        if (p->size() != std::size_t(d)) throw ValueError("layer normalisation parameters do not match d_model");
    if (ffn2->shape.size() != 2 || ffn2->shape[0] != F || ffn2->shape[1] != d)
        throw ValueError("ffn2 must map the feed-forward width back to d_model");
    const bool dropped = w.attn_drop.present;  // then x_ln1_in holds the attention output after dropout
    w.x_ln1_in.resize(BS, d);
    w.x1.resize(BS, d);
    w.ln1_mean.resize(BS);
    w.ln1_var.resize(BS);
    gemm::parallel_rows(BS, double(BS) * double(d) * 8.0, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        double* sum = w.x_ln1_in.data() + r0 * d;
        if (dropped) {
            const double* x = w.x.data() + r0 * d;
            for (std::ptrdiff_t i = 0; i < (r1 - r0) * d; ++i) sum[i] += x[i];
        }
        ew::layer_norm(dropped ? sum : w.attn_out.data() + r0 * d, dropped ? nullptr : w.x.data() + r0 * d, sum,
                       r1 - r0, d, ln1_scale->ptr(), ln1_shift->ptr(), 1e-5, w.x1.data() + r0 * d,
                       w.ln1_mean.data() + r0, w.ln1_var.data() + r0);
    });
    mark(w, Key::x_ln1_input);
    mark(w, Key::x_after_ln1);
    mark(w, Key::ln1_mean);
    mark(w, Key::ln1_var);
    mark(w, Key::ffn_input);

    // Feed-forward: the ReLU, and then the second residual and normalisation,
    // run on each block of rows as the products finish it.
    w.ffn_act.resize(BS, F);
    gemm::RowEpilogue relu = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        ew::bias_relu(w.ffn_pre.data() + r0 * F, r1 - r0, F, nullptr, w.ffn_act.data() + r0 * F);
    };
    gemm::matmul(gemm::arg(w.x1), gemm::arg(*ffn1), w.ffn_pre, false, &relu);
    mark(w, Key::ffn_pre);
    dropout_inplace(w.ffn_act, ffn_dropout_rate, o.training, current_alpha, w.ffn_drop);
    mark(w, Key::ffn_act);
    mark(w, Key::ffn_drop_mask, !w.ffn_drop.present);
    w.x_ln2_in.resize(BS, d);
    w.x2.resize(BS, d);
    w.ln2_mean.resize(BS);
    w.ln2_var.resize(BS);
    gemm::RowEpilogue norm2 = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        ew::layer_norm(w.x1.data() + r0 * d, w.ffn_out.data() + r0 * d, w.x_ln2_in.data() + r0 * d, r1 - r0, d,
                       ln2_scale->ptr(), ln2_shift->ptr(), 1e-5, w.x2.data() + r0 * d, w.ln2_mean.data() + r0,
                       w.ln2_var.data() + r0);
    };
    gemm::matmul(gemm::arg(w.ffn_act), gemm::arg(*ffn2), w.ffn_out, false, &norm2);
    mark(w, Key::ffn_out);
    mark(w, Key::x_ln2_input);
    mark(w, Key::x_after_ln2);
    mark(w, Key::ln2_mean);
    mark(w, Key::ln2_var);
}

void Transformer::pool_and_classify(Workspace& w) const {
    const std::ptrdiff_t B = w.B, S = w.S, d = d_model;
    w.pooled.resize(B, d);
    for (std::ptrdiff_t b = 0; b < B; ++b)
        pool_sample(w.x2.data() + b * S * d, S, d, w.embedded ? nullptr : w.mask.data() + b * S, w.pooled.data() + b * d);
    mark(w, Key::x_pooled);
    classify(w);
}

void Transformer::classify(Workspace& w) const {
    const std::ptrdiff_t d = d_model, C = num_classes();
    // Output head.
    if (output->shape[0] != d || output_bias->size() != std::size_t(C))
        throw ValueError("output head shapes do not match: output " + std::to_string(output->shape[0]) + "x" +
                         std::to_string(C) + ", output_bias " + std::to_string(output_bias->size()));
    gemm::matmul(gemm::arg(w.pooled), gemm::arg(*output), w.logits);
    w.logits.rowwise() += Eigen::Map<const RowVec>(output_bias->ptr(), C);
    mark(w, Key::logits);
    softmax_rows(w.logits, w.probs);
    w.C = C;
    mark(w, Key::probs);
}

std::ptrdiff_t Transformer::block_samples(std::ptrdiff_t B, std::ptrdiff_t S) const {
    // A model whose attention is its own (the memory-augmented one) runs stage by stage.
    if (typeid(*this) != typeid(Transformer)) return 0;
    const std::ptrdiff_t d = d_model, H = n_heads, hd = H ? d / H : 0, Hh = H * hd;
    if (B == 0 || S == 0 || accel::available() || hd == 0) return 0;
    if (W_o->shape.size() != 2 || W_o->shape[0] != Hh || W_o->shape[1] != d) return 0;
    if (ffn1->shape.size() != 2 || ffn1->shape[0] != d || ffn2->shape.size() != 2 || ffn2->shape[1] != d ||
        ffn2->shape[0] != ffn1->shape[1])
        return 0;
    for (const NdArray* p : {ln1_scale.get(), ln1_shift.get(), ln2_scale.get(), ln2_shift.get()})
        if (p->size() != std::size_t(d)) return 0;
    const std::ptrdiff_t F = ffn1->shape[1];
    // See encode_in_blocks for the bounds that keep each row's arithmetic that of the stage-by-stage pass.
    const std::ptrdiff_t widest = std::max(d * Hh, F <= 128 ? d * F : 0), narrowest = std::min(d * Hh, d * F);
    if (d > 128 || Hh > 128 || F == 0 || d * F > 999999 / 8) return 0;
    const std::ptrdiff_t cap = 999999 / widest;
    if (S > cap || (B > 1 && S * narrowest < 4096)) return 0;
    const std::ptrdiff_t rows = std::min<std::ptrdiff_t>(256 * 32 / std::max<std::ptrdiff_t>(d, 32), cap);
    return std::max<std::ptrdiff_t>(1, rows / S);
}

std::ptrdiff_t Transformer::ffn_slice() const {
    const std::ptrdiff_t d = d_model, F = ffn1->shape[1];
    // Where the products of these shapes run on the library's own kernel, a
    // row's arithmetic does not depend on how the rows are split: the whole block
    // goes through the feed-forward stage at once.
    if (F <= 128 || (F <= 256 && gemm::narrow_products())) return std::numeric_limits<std::ptrdiff_t>::max();
    return std::max<std::ptrdiff_t>(1, 999999 / (d * F));
}

namespace {
// Runs fn(c) for every block c in [0, blocks) on as many threads as the work
// is worth. Each thread takes the next block not yet taken, so a thread the
// machine's other work slows down takes fewer blocks instead of holding up the
// others at the end.
// `first`, when given, is run once, before any block, by the first of the
// threads to start (the others take blocks meanwhile).
template <class F>
void run_blocks(std::ptrdiff_t blocks, double work, F&& fn, const std::function<void()>& first = nullptr) {
    const std::ptrdiff_t T = gemm::thread_budget(blocks, work);
    if (T <= 1) {
        if (first) first();
        for (std::ptrdiff_t c = 0; c < blocks; ++c) fn(c);
        return;
    }
    std::atomic<std::ptrdiff_t> next{0};
    std::atomic<bool> started{false};
    pool::for_each(T, [&](std::ptrdiff_t) {
        if (first && !started.exchange(true, std::memory_order_relaxed)) first();
        for (std::ptrdiff_t c = next.fetch_add(1, std::memory_order_relaxed); c < blocks;
             c = next.fetch_add(1, std::memory_order_relaxed))
            fn(c);
    });
}
}  // namespace

bool Transformer::block_stages(const double* x, const float* mask, std::ptrdiff_t samples, std::ptrdiff_t full,
                               std::ptrdiff_t S, const Mat* const Wm[3], double scale, std::ptrdiff_t slice,
                               const BlockRows& at, double* weights, bool tokens_only) const {
    const std::ptrdiff_t d = d_model, H = n_heads, Hh = H * (d / H), F = ffn1->shape[1];
    std::ptrdiff_t n = samples * S;
    // A product deep enough to be sliced (at d_model 64 the feed-forward's
    // second, 256 deep) is sliced by its number of rows. Where the products
    // give a row the same arithmetic however many rows they take, a block
    // shorter than a full one (the last) and the rows at tokens alone (below)
    // keep the inner slices each product takes over a full block's rows (the
    // feed-forward stage's over its slices of rows), so a sample's numbers do
    // not depend on the samples passed with it. kc: the projections, the
    // output projection and the feed-forward's two products. Past the heads
    // every block then runs its products in those slices, which gives a full
    // block the same sums as the plain products but for one wider than 256
    // (the feed-forward's first from d_model 128 on the cores without
    // small-matrix kernels), which the library's own kernel then takes instead
    // of OpenBLAS's packed kernels, where a row's sums follow its place.
    const bool shorter = samples < full;
    std::ptrdiff_t kc[4] = {0, 0, 0, 0};
    bool sliced = false;
    if (gemm::row_exact_products()) {
        const std::ptrdiff_t R = full * S, first = std::min(slice, R), last = R % first == 0 ? first : R % first;
        kc[0] = gemm::inner_slices(R, Hh, d);
        kc[1] = gemm::inner_slices(R, d, Hh);
        kc[2] = gemm::inner_slices(first, F, d);
        kc[3] = gemm::inner_slices(first, d, F);
        sliced = kc[1] > 0 && kc[2] > 0 && kc[3] > 0 && gemm::inner_slices(last, F, d) == kc[2] &&
                 gemm::inner_slices(last, d, F) == kc[3];
    }
    double* dst[3] = {at.q, at.k, at.v};
    for (int t = 0; t < 3; ++t) {
        if (shorter && kc[0] > 0) gemm::matmul_ld_slices({x, n, d, false}, d, gemm::arg(*Wm[t]), Hh, dst[t], Hh, kc[0]);
        else gemm::matmul_ld({x, n, d, false}, d, gemm::arg(*Wm[t]), Hh, dst[t], Hh);
    }
    // Past the heads a row is worked on by itself. Where only the pooled rows
    // (and the heads' weights) are kept, the rows at padding (pooled with
    // weight 0) go no further: the rows at tokens go on, gathered in order
    // (their heads' rows in the place of the queries, their inputs in the place
    // of the last rows), in the slices above. The heads then skip the weighted
    // values of tiles of padded queries, and where no weight is kept (the
    // regular flow's titled pass) the queries past a sample's last token
    // altogether.
    bool gathered = false;
    if (sliced && tokens_only && mask) {
        std::ptrdiff_t kept = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i) kept += mask[i] != 0.0f;
        gathered = kept < n && double(kept) * double(std::min(d * Hh, d * F)) >= gemm::kTinyProduct;
    }
    attend_rows(at.q, at.k, at.v, mask, weights, at.concat, S, samples, scale, gathered);
    const double* concat = at.concat;
    if (gathered) {
        std::ptrdiff_t kept = 0;
        double *xs = at.x2, *cs = at.q;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            if (mask[i] == 0.0f) continue;
            std::copy(x + i * d, x + (i + 1) * d, xs);
            std::copy(at.concat + i * Hh, at.concat + (i + 1) * Hh, cs);
            xs += d;
            cs += Hh;
            ++kept;
        }
        x = at.x2;
        concat = at.q;
        n = kept;
    }
    auto product = [&](const gemm::MatArg& a, std::ptrdiff_t lda, const NdArray& b, double* c, std::ptrdiff_t ldc,
                       int which) {
        if (sliced) gemm::matmul_ld_slices(a, lda, gemm::arg(b), b.shape[1], c, ldc, kc[which]);
        else gemm::matmul_ld(a, lda, gemm::arg(b), b.shape[1], c, ldc);
    };
    product({concat, n, Hh, false}, Hh, *W_o, at.attn_out, d, 1);
    ew::layer_norm(at.attn_out, x, at.ln1_in, n, d, ln1_scale->ptr(), ln1_shift->ptr(), 1e-5, at.x1, at.ln1_mean,
                   at.ln1_var);
    for (std::ptrdiff_t f0 = 0; f0 < n;) {
        const std::ptrdiff_t m = std::min(slice, n - f0);
        product({at.x1 + f0 * d, m, d, false}, d, *ffn1, at.ffn_pre + f0 * F, F, 2);
        ew::bias_relu(at.ffn_pre + f0 * F, m, F, nullptr, at.ffn_act + f0 * F);
        product({at.ffn_act + f0 * F, m, F, false}, F, *ffn2, at.ffn_out + f0 * d, d, 3);
        ew::layer_norm(at.x1 + f0 * d, at.ffn_out + f0 * d, at.ln2_in + f0 * d, m, d, ln2_scale->ptr(),
                       ln2_shift->ptr(), 1e-5, at.x2 + f0 * d, at.ln2_mean + f0, at.ln2_var + f0);
        f0 += m;
    }
    return gathered;
}

bool Transformer::encode_in_blocks(const Blend& b, Workspace& w, Transformer* state) const {
    const std::ptrdiff_t B = w.B, S = w.S, BS = B * S, d = d_model, H = n_heads, hd = H ? d / H : 0, Hh = H * hd;
    const std::ptrdiff_t per = block_samples(B, S);
    if (per == 0 || w.x.rows() != BS || w.x.cols() != d) return false;
    const std::ptrdiff_t F = ffn1->shape[1];
    // Each row's arithmetic must be that of the stage-by-stage pass, whose
    // products of these shapes run in blocks of at most a million multiply-adds
    // on OpenBLAS's small-matrix kernels (and below 4,096 on the tiny one): a
    // block here holds whole samples and stays within the same bounds, so the
    // results are the same to the bit. A feed-forward stage wider than 128
    // (d_model above 32) runs in slices of a block's rows within the same
    // bounds (ffn_slice), where the stage-by-stage pass takes OpenBLAS's packed
    // kernels: its numbers then agree with that pass's to rounding, not to the bit.
    const std::ptrdiff_t slice = ffn_slice();
    attention::AttentionArgs a;
    a.B = B;
    a.S = S;
    a.x = &w.x;
    a.mask = w.embedded ? nullptr : w.mask.data();
    a.Wq = &w.Wq_mix;
    a.Wk = &w.Wk_mix;
    a.Wv = &w.Wv_mix;
    check_attention(a);
    const double scale = attention_scale(double(hd), w);
    for (Mat* m : {&w.Q, &w.K, &w.V, &w.concat}) m->resize(BS, Hh);
    w.attn.resize(std::size_t(B * H * S * S));
    for (Mat* m : {&w.attn_out, &w.x_ln1_in, &w.x1, &w.ffn_out, &w.x_ln2_in, &w.x2}) m->resize(BS, d);
    w.ffn_pre.resize(BS, F);
    w.ffn_act.resize(BS, F);
    for (Vec* v : {&w.ln1_mean, &w.ln1_var, &w.ln2_mean, &w.ln2_var}) v->resize(BS);

    // Blocks of whole samples, at most 256 rows at d_model 32 and fewer for wider
    // rows: a block's rows of every stage stay in the core's cache from one
    // stage to the next.
    const std::ptrdiff_t blocks = (B + per - 1) / per;
    const Mat* Wm[3] = {&w.Wq_mix, &w.Wk_mix, &w.Wv_mix};
    const double work = double(BS) * double(d) * double(4 * Hh + 2 * F) + double(B * H * S * S) * double(2 * hd + 8);
    run_blocks(blocks, work, [&](std::ptrdiff_t c) {
        const std::ptrdiff_t b0 = c * per, b1 = std::min(B, b0 + per), r0 = b0 * S;
        const BlockRows at{w.Q.data() + r0 * Hh,       w.K.data() + r0 * Hh,      w.V.data() + r0 * Hh,
                           w.concat.data() + r0 * Hh,  w.attn_out.data() + r0 * d, w.x_ln1_in.data() + r0 * d,
                           w.x1.data() + r0 * d,       w.ffn_pre.data() + r0 * F, w.ffn_act.data() + r0 * F,
                           w.ffn_out.data() + r0 * d,  w.x_ln2_in.data() + r0 * d, w.x2.data() + r0 * d,
                           w.ln1_mean.data() + r0,     w.ln1_var.data() + r0,     w.ln2_mean.data() + r0,
                           w.ln2_var.data() + r0};
        block_stages(w.x.data() + r0 * d, a.mask ? a.mask + r0 : nullptr, b1 - b0, per, S, Wm, scale, slice, at,
                     w.attn.data() + b0 * H * S * S);
    });

    // The cache keys and the model's state in the order the stage-by-stage pass leaves them.
    for (Key k : {Key::Q, Key::K, Key::V, Key::x_attn_input, Key::attn_weights, Key::attn_output, Key::attn_concat,
                  Key::attn_out})
        mark(w, k);
    w.attn_scale = _attn_scale.value_or(w.attn_scale_to_keep.value_or(1.0 / std::sqrt(double(d_model / n_heads))));
    const double current_alpha = cache.alpha.value_or(0.0);
    w.attn_drop.present = false;
    w.attn_drop.scale = 1.0;
    mark(w, Key::attn_drop_mask, true);
    if (state) state->quality_step(false, b.a, b.q, b.should_update, current_alpha, w);
    else w.quality_pending = true;
    mark(w, Key::alpha);
    for (Key k : {Key::x_ln1_input, Key::x_after_ln1, Key::ln1_mean, Key::ln1_var, Key::ffn_input, Key::ffn_pre})
        mark(w, k);
    w.ffn_drop.present = false;
    w.ffn_drop.scale = 1.0;
    mark(w, Key::ffn_act);
    mark(w, Key::ffn_drop_mask, true);
    for (Key k : {Key::ffn_out, Key::x_ln2_input, Key::x_after_ln2, Key::ln2_mean, Key::ln2_var}) mark(w, k);
    return true;
}

// ---- inference passes in blocks of samples -------------------------------------------------------

namespace {
// An inference pass over more positions than this runs in blocks of samples.
constexpr std::ptrdiff_t kBlockPassPositions = 4096;
}  // namespace

bool Transformer::pass_in_blocks(const attention::IdBatch* ids, const NdArray* x, const attention::ForwardOptions& o,
                                 std::vector<double>* attention, Workspace& out) const {
    if (o.training) return false;
    if (x && (x->ndim() != 3 || x->shape[2] != d_model)) return false;
    const std::ptrdiff_t B = ids ? ids->B : x->shape[0], S = ids ? ids->S : x->shape[1];
    const std::ptrdiff_t d = d_model, H = n_heads, C = num_classes();
    if (B * S <= kBlockPassPositions) return false;
    const std::ptrdiff_t per = block_samples(B, S);
    if (per == 0) return false;
    if (ids) {
        // Ids the tables do not hold: the whole pass reports them.
        if (S > pos_embedding->shape[0] || token_embedding->ndim() != 2 || token_embedding->shape[1] != d ||
            pos_embedding->ndim() != 2 || pos_embedding->shape[1] != d)
            return false;
        const std::int64_t V = vocab_size();
        for (auto id : ids->ids)
            if (id < 0 || id >= V) return false;
    }
    // The blend weight is the whole pass's: from the spread and the score of all its input rows.
    InputStats st;
    attention::ForwardOptions ob = o;
    std::optional<double> q = o.qvr;
    if (ids) {
        std::vector<double> v(ids->ids.begin(), ids->ids.end());
        st.sd = std_of(v.data(), v.size());
        if (!q) {
            NdArray rows({B, S, d});
            ConstMatMap tok(token_embedding->ptr(), vocab_size(), d), pos(pos_embedding->ptr(), pos_embedding->shape[0], d);
            MatMap r(rows.ptr(), B * S, d);
            for (std::ptrdiff_t b = 0; b < B; ++b)
                for (std::ptrdiff_t s = 0; s < S; ++s) r.row(b * S + s) = tok.row(ids->at(b, s)) + pos.row(s);
            try {
                q = qvr_encoder(rows);
            } catch (const ValueError&) {
                q.reset();
            }
            if (!q) q = std::numeric_limits<double>::quiet_NaN();
        }
    } else {
        st.sd = std_of(x->ptr(), x->size());
        if (!q) {
            try {
                q = qvr_encoder(*x);
            } catch (const ValueError&) {
                q.reset();
            }
            if (!q) q = std::numeric_limits<double>::quiet_NaN();
        }
    }
    ob.qvr = q;

    out = Workspace{};
    out.in_blocks = true;
    out.B = B;
    out.S = S;
    out.C = C;
    out.embedded = !ids;
    out.width = ids ? 0 : x->shape[2];
    if (ids) {
        out.ids = *ids;
        out.mask.resize(std::size_t(B * S));
    }
    out.pooled.resize(B, d);

    // The blend weight and the blended projections are the whole pass's; every
    // block then runs its stages in one block's worth of this thread's
    // scratch, which stays in the core's cache, from its input rows (its
    // embedded rows made there, or the caller's rows) to its pooled rows,
    // writing its attention weights straight into `attention`. Each block holds
    // the same whole samples as the stage-by-stage road's blocks, so every row
    // goes through the same arithmetic as in one pass over all of them.
    Workspace mix;
    mix.B = B;
    mix.S = S;
    const Blend bl = blend_weight(ob, st, mix);
    blend_projections(bl.a, mix);
    const double scale = attention_scale(double(d / H), mix);
    const Mat* Wm[3] = {&mix.Wq_mix, &mix.Wk_mix, &mix.Wv_mix};
    const std::ptrdiff_t Hh = H * (d / H), F = ffn1->shape[1], slice = ffn_slice();
    const std::ptrdiff_t blocks = (B + per - 1) / per, rows = per * S;
    const std::size_t need = std::size_t(rows * (4 * Hh + 6 * d + 2 * F + 4 + (ids ? d : 0)));
    const double work =
        double(B * S) * double(d) * double(4 * Hh + 2 * F) + double(B * H * S * S) * double(2 * (d / H) + 8);
    const double* tok = token_embedding->ptr();
    const double* pos = pos_embedding->ptr();
    const std::int64_t pad = ob.pad_token_id;
    // The blocks run in rounds of at most 65,536 positions, with a look for
    // Ctrl-C between rounds. In each round the attention weights' array is
    // sized, and so cleared, by the first thread in, a block's weights at a
    // time in the blocks' order, while the other threads start their blocks: a
    // block writes its weights once the array has reached them. Its buffer is
    // reserved whole beforehand, so it never moves. (A pass on one thread
    // clears a round's weights first.)
    const std::ptrdiff_t each = H * S * S;
    const std::ptrdiff_t round = std::max<std::ptrdiff_t>(1, 65536 / rows);
    double* weights = nullptr;
    std::atomic<std::ptrdiff_t> sized{0};
    std::ptrdiff_t c0 = 0, c1 = 0;  // the round's blocks
    std::function<void()> size_weights;
    if (attention) {
        attention->clear();
        attention->reserve(std::size_t(B * each));
        weights = attention->data();
        size_weights = [&] {
            for (std::ptrdiff_t c = c0; c < c1; ++c) {
                const std::ptrdiff_t end = std::min(B, (c + 1) * per) * each;
                attention->resize(std::size_t(end));
                sized.store(end, std::memory_order_release);
            }
        };
    }
    for (; c0 < blocks; c0 = c1) {
        check_interrupt();
        c1 = std::min(blocks, c0 + round);
        run_blocks(c1 - c0, work * double(c1 - c0) / double(blocks), [&](std::ptrdiff_t k) {
            const std::ptrdiff_t c = c0 + k;
            thread_local std::vector<double> scratch;
            if (scratch.size() < need) scratch.resize(need);
            double* p = scratch.data();
            auto take = [&](std::ptrdiff_t cols) {
                double* t = p;
                p += rows * cols;
                return t;
            };
            const BlockRows at{take(Hh), take(Hh), take(Hh), take(Hh), take(d), take(d), take(d), take(F),
                               take(F),  take(d),  take(d),  take(d),  take(1), take(1), take(1), take(1)};
            const std::ptrdiff_t b0 = c * per, b1 = std::min(B, b0 + per), r0 = b0 * S, n = (b1 - b0) * S;
            const double* in;
            float* mask = nullptr;
            if (ids) {
                // The block's embedded rows (token row plus position row) and mask.
                double* rows_in = take(d);
                mask = out.mask.data() + r0;
                const std::int64_t* id = ids->ids.data() + r0;
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double* t = tok + id[i] * d;
                    const double* ps = pos + (i % S) * d;
                    double* r = rows_in + i * d;
                    for (std::ptrdiff_t j = 0; j < d; ++j) r[j] = t[j] + ps[j];
                    mask[i] = id[i] != pad ? 1.0f : 0.0f;
                }
                in = rows_in;
            } else {
                in = x->ptr() + r0 * d;
            }
            if (weights)
                for (unsigned k = 0; sized.load(std::memory_order_acquire) < b1 * each; ++k)
                    if (k >= 64) std::this_thread::yield();
            if (block_stages(in, mask, b1 - b0, per, S, Wm, scale, slice, at, weights ? weights + b0 * each : nullptr,
                             true)) {
                const double* row = at.x2;
                for (std::ptrdiff_t s0 = b0; s0 < b1; ++s0)
                    row = pool_tokens(row, S, d, mask + (s0 - b0) * S, out.pooled.data() + s0 * d);
            } else {
                for (std::ptrdiff_t s0 = b0; s0 < b1; ++s0)
                    pool_sample(at.x2 + (s0 - b0) * S * d, S, d, mask ? mask + (s0 - b0) * S : nullptr,
                                out.pooled.data() + s0 * d);
            }
        }, size_weights);
    }
    // The output head over all the pooled rows at once, as in one pass.
    out.marks.clear();
    classify(out);
    out.marks.clear();
    out.alpha_used = mix.alpha_used;
    out.attn_scale_to_keep = mix.attn_scale_to_keep;
    out.attn_scale = _attn_scale.value_or(mix.attn_scale_to_keep.value_or(1.0 / std::sqrt(double(d_model / n_heads))));
    out.quality_pending = true;
    // The cache keys of a pass in blocks: its per-sample results and the
    // attention weights when the workspace holds them, not the per-position
    // activations of its stages.
    const bool kept = attention == &out.attn;
    if (ids) mark(out, Key::embedded_input, true);
    mark(out, Key::input_ids, !ids);
    mark(out, Key::mask, !ids);
    mark(out, Key::seq_len);
    mark(out, Key::batch_size);
    if (kept) mark(out, Key::attn_weights);
    mark(out, Key::attn_drop_mask, true);
    mark(out, Key::alpha);
    mark(out, Key::ffn_drop_mask, true);
    mark(out, Key::x_pooled);
    mark(out, Key::logits);
    mark(out, Key::probs);
    return true;
}

void Transformer::commit_blocks(Workspace& w) {
    // Keys the pass did not write read buffers it no longer holds: they go.
    std::vector<char> written(std::size_t(attention::kKeyCount), 0);
    for (const auto& [k, none] : w.marks)
        if (k < attention::kKeyCount) written[std::size_t(k)] = 1;
    const auto& t = cache_keys();
    for (int k = 0; k < attention::kKeyCount; ++k)
        if (!written[std::size_t(k)] && k != attention::id(Key::alpha) && cache.has(k))
            cache.erase(k, std::string(t[std::size_t(k)].name));
    commit(w);
}

void Transformer::forward_common(const attention::ForwardOptions& o, const InputStats& st, Workspace& w,
                                 Transformer* state) const {
    mark(w, Key::mask, w.embedded);
    mark(w, Key::seq_len);
    mark(w, Key::batch_size);
    mark(w, Key::x_token);
    mark(w, Key::x_pos);
    const Blend b = blend_weight(o, st, w);
    blend_projections(b.a, w);
    if (!o.training && encode_in_blocks(b, w, state)) {
        pool_and_classify(w);
        return;
    }
    attention_sublayer(w);
    const double current_alpha = cache.alpha.value_or(0.0);
    // Dropout of the attention output: w.attn_out keeps the value before
    // dropout. Without dropout the residual sum is formed with the first
    // normalisation (encoder_tail), in one pass.
    if (o.training && attn_dropout_rate != 0 && attn_dropout_rate * current_alpha != 0) w.x_ln1_in = w.attn_out;
    dropout_inplace(w.x_ln1_in, attn_dropout_rate, o.training, current_alpha, w.attn_drop);
    mark(w, Key::attn_drop_mask, !w.attn_drop.present);
    if (state) state->quality_step(o.training, b.a, b.q, b.should_update, current_alpha, w);
    else w.quality_pending = true;
    mark(w, Key::alpha);
    encoder_tail(o, current_alpha, w);
    pool_and_classify(w);
}

void Transformer::commit(Workspace& w) {
    if (w.attn_scale_to_keep && !_attn_scale) _attn_scale = w.attn_scale_to_keep;
    w.attn_scale_to_keep.reset();
    if (w.quality_pending) {
        quality_step(false, w.alpha_used, 0.0, true, cache.alpha.value_or(0.0), w);
        w.quality_pending = false;
    }
    const auto& t = cache_keys();
    for (const auto& [k, none] : w.marks) cache.mark(k, t[std::size_t(k)].name, none);
    w.marks.clear();
}

attention::Prediction Transformer::predict_with(const std::optional<attention::IdBatch>& ids, const NdArray* x) {
    attention::ForwardOptions o;
    o.training = false;
    o.attn_dropout = 0.0;
    o.ffn_dropout = 0.0;
    Workspace w;
    attention::Prediction p;
    std::shared_ptr<const attention::PassKey> repeated;  // the key of the model's pass that answered
    Blend b;
    bool in_blocks = false;
    {
        std::shared_lock lk(mutex());
        o.qvr = ids ? predict_qvr(ids_as_array(*ids)) : predict_qvr(*x);  // the embedded block in place
        if (same_pass(ws, ids ? &*ids : nullptr, x, o, b)) {
            repeated = ws.reuse;
            p.labels = labels_of(ws.probs);
            p.probs = ws.probs;
            p.attn = ws.attn;
            p.B = ws.B;
            p.S = ws.S;
        } else if (pass_in_blocks(ids ? &*ids : nullptr, x, o, &p.attn, w)) {
            in_blocks = true;
            p.labels = labels_of(w.probs);
            p.probs = w.probs;
            p.B = w.B;
            p.S = w.S;
        } else {
            const InputStats st = ids ? input_stage(*ids, o, w) : input_stage(*x, w);
            forward_common(o, st, w, nullptr);
            keep_pass_key(w, o.pad_token_id, st);
            p.labels = labels_of(w.probs);
            p.probs = w.probs;
            p.attn = w.attn;
            p.B = w.B;
            p.S = w.S;
        }
    }
    p.H = n_heads;
    std::unique_lock lk(mutex());
    ++_forward_count;
    clear_forward_cache(true, 5);
    if (repeated) {
        // The model's pass answered: it counts as this call's pass. Another
        // call may have replaced it meanwhile; its buffers then stay in place.
        quality_step(false, b.a, 0.0, true, cache.alpha.value_or(0.0), ws);
        if (ws.reuse == repeated) {
            ws.marks = repeated->marks;
            commit(ws);
        }
        return p;
    }
    if (in_blocks) {
        ws = std::move(w);
        commit_blocks(ws);
        return p;
    }
    commit(w);
    ws = std::move(w);
    return p;
}

attention::Prediction Transformer::predict_ids(const attention::IdBatch& ids) { return predict_with(ids, nullptr); }

attention::Prediction Transformer::predict_embedded(const NdArray& x) { return predict_with(std::nullopt, &x); }

std::optional<double> Transformer::predict_qvr(const NdView& x) const {
    // The score of the inputs themselves; a batch it cannot score (one position,
    // no positions) gets no score, and the forward pass's fallback takes over.
    if (x.ndim() > 0 && x.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return attn_dropout_rate;
    }
    try {
        auto q = qvr_encoder(x);
        return q ? q : std::optional<double>(std::numeric_limits<double>::quiet_NaN());
    } catch (const ValueError&) {
        return std::numeric_limits<double>::quiet_NaN();
    }
}

std::optional<double> Transformer::qvr_or_fallback(const NdView& x) const {
    if (x.ndim() == 0) throw TypeError("len() of unsized object");
    if (x.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return attn_dropout_rate;
    }
    return qvr_encoder(x);
}

void Transformer::softmax_rows(const Mat& x, Mat& out) {
    if (accel::available()) {
        NdArray in = NdArray::from(x);
        NdArray r = accel::call_array("optimized_softmax_2d", {&in}, in.shape);
        out = ConstMatMap(r.ptr(), x.rows(), x.cols());
        return;
    }
    out.resize(x.rows(), x.cols());
    if (x.cols() == 0) return;
    // Eigen forms a row's exponentials and their sum in packets from the row's
    // first aligned element, so a row that starts off the alignment (every
    // other row at an odd number of classes) would round unlike the row before
    // it. Every row runs in one aligned row instead: a sample's probabilities
    // do not depend on its place in the pass, and are those of a row that
    // starts on the alignment.
    RowVec row(x.cols());
    for (std::ptrdiff_t r = 0; r < x.rows(); ++r) {
        row = x.row(r);
        const double mx = row.maxCoeff();
        row = (row.array() - mx).exp().matrix();
        row /= row.sum();
        out.row(r) = row;
    }
}

std::vector<std::int64_t> Transformer::labels_of(const Mat& probs) {
    std::vector<std::int64_t> out(std::size_t(probs.rows()), 0);
    for (std::ptrdiff_t r = 0; r < probs.rows(); ++r) {
        std::int64_t best = 0;
        for (std::ptrdiff_t c = 0; c < probs.cols(); ++c) {
            double v = probs(r, c);
            if (std::isnan(v)) {
                best = c;
                break;
            }
            if (v > probs(r, best)) best = c;
        }
        out[std::size_t(r)] = best;
    }
    return out;
}

std::optional<double> Transformer::qvr_encoder(const NdView& x) const {
    if (accel::available() && x.ndim() == 2) {
        const NdArray whole = x.copy();
        double v = accel::call_scalar("optimized_qvr_encoder", {&whole});
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }
    return attention::math::qvr_score(x);
}

double Transformer::anisotropy_measurement(const NdArray& x) const {
    if (accel::available()) {
        if (x.ndim() == 0) throw ValueError("anisotropy needs an array with at least one axis");
        NdArray m = x;
        std::ptrdiff_t rows = x.shape[0];
        m.shape = {rows, rows ? std::ptrdiff_t(x.size()) / rows : 0};
        return accel::call_scalar("optimized_anisotropy", {&m});
    }
    return attention::math::anisotropy(x);
}

double Transformer::robust_attention_quality_computing(const NdArray& w, std::optional<double> qvr) const {
    if (w.ndim() != 4)
        throw ValueError("not enough values to unpack (expected 4, got " + std::to_string(w.ndim()) + ")");
    double q;
    if (qvr) {
        q = *qvr;
    } else {
        auto s = qvr_encoder(w);
        q = s ? *s : std::numeric_limits<double>::quiet_NaN();
    }
    double anis = anisotropy_measurement(w);
    return attention::math::robust_quality(w, q, anis);
}

double Transformer::attention_quality_computing(const NdArray& w_in, std::optional<double> qvr,
                                                const NdArray* mask) const {
    if (w_in.ndim() != 4)
        throw ValueError("not enough values to unpack (expected 4, got " + std::to_string(w_in.ndim()) + ")");
    const NdArray* w = &w_in;
    NdArray masked;
    const std::ptrdiff_t B = w_in.shape[0], H = w_in.shape[1], S = w_in.shape[2], L = w_in.shape[3];
    if (mask) {
        if (L != S) throw ValueError("a masked attention map must be square");
        // Broadcast the mask against (B, H, S, S), numpy's rules.
        std::vector<std::ptrdiff_t> ms = mask->shape;
        if (ms.size() > 4) throw ValueError("mask has more axes than the attention map");
        while (ms.size() < 4) ms.insert(ms.begin(), 1);
        const std::ptrdiff_t full[4] = {B, H, S, S};
        std::ptrdiff_t st[4];
        std::ptrdiff_t acc = 1;
        for (int i = 3; i >= 0; --i) {
            if (ms[i] != 1 && ms[i] != full[i]) throw ValueError("mask does not broadcast to the attention map");
            st[i] = ms[i] == 1 ? 0 : acc;
            acc *= ms[i];
        }
        masked = w_in;
        for (std::ptrdiff_t b = 0; b < B; ++b)
            for (std::ptrdiff_t h = 0; h < H; ++h)
                for (std::ptrdiff_t q = 0; q < S; ++q) {
                    double* row = masked.ptr() + ((b * H + h) * S + q) * S;
                    double sum = 0;
                    for (std::ptrdiff_t k = 0; k < S; ++k) {
                        row[k] *= mask->data[std::size_t(b * st[0] + h * st[1] + q * st[2] + k * st[3])];
                        sum += row[k];
                    }
                    sum += 1e-5;
                    for (std::ptrdiff_t k = 0; k < S; ++k) row[k] /= sum;
                }
        w = &masked;
    }
    // Maps with an odd-sized axis (one sample, one head, odd lengths) take the
    // robust measure; maps whose four axes are all even take the direct one.
    bool unsuitable = false;
    for (auto n : {B, H, S, L}) unsuitable = unsuitable || n < 2 || n % 2;
    if (unsuitable) return robust_attention_quality_computing(*w, qvr);
    return attention::math::direct_quality(*w, qvr);
}

void Transformer::make_memory() {
    memory = std::make_shared<PerHeadMemory>(n_heads, head_dim, 8000, 8, "euclidean");
}

}  // namespace vk
