// Matrix products shared by the models (see gemm.hpp).
#include <immintrin.h>

#include <cblas.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernels/gemm.hpp"

#include "kernels/elementwise.hpp"

#include "core/simd.hpp"

#include "core/async.hpp"

namespace vk::gemm {
namespace {

bool has_avx2_fma() { return simd::has_v3(); }

// C (M x N) = A (M x K) * B (K x N) [+ C], row-major. With AT the stored A is
// (K x M) and read transposed in place (rows lda apart), so A^T B needs no copy.
template <bool AT>
__attribute__((target("avx2,fma"))) void kernel_avx2(const double* A, std::ptrdiff_t lda, const double* B,
                                                     std::ptrdiff_t ldb, double* C, std::ptrdiff_t ldc, std::ptrdiff_t M,
                                                     std::ptrdiff_t N, std::ptrdiff_t K, bool acc) {
    std::ptrdiff_t i = 0;
    for (; i + 4 <= M; i += 4) {
        constexpr std::ptrdiff_t one = 1;
        const std::ptrdiff_t rs = AT ? one : lda, ks = AT ? lda : one;
        const double* a0 = A + i * rs;
        const double* a1 = a0 + rs;
        const double* a2 = a1 + rs;
        const double* a3 = a2 + rs;
        double* c0 = C + i * ldc;
        double* c1 = c0 + ldc;
        double* c2 = c1 + ldc;
        double* c3 = c2 + ldc;
        std::ptrdiff_t j = 0;
        for (; j + 8 <= N; j += 8) {
            __m256d r00, r01, r10, r11, r20, r21, r30, r31;
            if (acc) {
                r00 = _mm256_loadu_pd(c0 + j), r01 = _mm256_loadu_pd(c0 + j + 4);
                r10 = _mm256_loadu_pd(c1 + j), r11 = _mm256_loadu_pd(c1 + j + 4);
                r20 = _mm256_loadu_pd(c2 + j), r21 = _mm256_loadu_pd(c2 + j + 4);
                r30 = _mm256_loadu_pd(c3 + j), r31 = _mm256_loadu_pd(c3 + j + 4);
            } else {
                r00 = r01 = r10 = r11 = r20 = r21 = r30 = r31 = _mm256_setzero_pd();
            }
            const double* b = B + j;
            for (std::ptrdiff_t k = 0; k < K; ++k, b += ldb) {
                __m256d b0 = _mm256_loadu_pd(b), b1 = _mm256_loadu_pd(b + 4);
                __m256d a = _mm256_broadcast_sd(a0 + k * ks);
                r00 = _mm256_fmadd_pd(a, b0, r00);
                r01 = _mm256_fmadd_pd(a, b1, r01);
                a = _mm256_broadcast_sd(a1 + k * ks);
                r10 = _mm256_fmadd_pd(a, b0, r10);
                r11 = _mm256_fmadd_pd(a, b1, r11);
                a = _mm256_broadcast_sd(a2 + k * ks);
                r20 = _mm256_fmadd_pd(a, b0, r20);
                r21 = _mm256_fmadd_pd(a, b1, r21);
                a = _mm256_broadcast_sd(a3 + k * ks);
                r30 = _mm256_fmadd_pd(a, b0, r30);
                r31 = _mm256_fmadd_pd(a, b1, r31);
            }
            _mm256_storeu_pd(c0 + j, r00), _mm256_storeu_pd(c0 + j + 4, r01);
            _mm256_storeu_pd(c1 + j, r10), _mm256_storeu_pd(c1 + j + 4, r11);
            _mm256_storeu_pd(c2 + j, r20), _mm256_storeu_pd(c2 + j + 4, r21);
            _mm256_storeu_pd(c3 + j, r30), _mm256_storeu_pd(c3 + j + 4, r31);
        }
        for (; j + 4 <= N; j += 4) {
            __m256d r0 = acc ? _mm256_loadu_pd(c0 + j) : _mm256_setzero_pd();
            __m256d r1 = acc ? _mm256_loadu_pd(c1 + j) : _mm256_setzero_pd();
            __m256d r2 = acc ? _mm256_loadu_pd(c2 + j) : _mm256_setzero_pd();
            __m256d r3 = acc ? _mm256_loadu_pd(c3 + j) : _mm256_setzero_pd();
            const double* b = B + j;
            for (std::ptrdiff_t k = 0; k < K; ++k, b += ldb) {
                __m256d b0 = _mm256_loadu_pd(b);
                r0 = _mm256_fmadd_pd(_mm256_broadcast_sd(a0 + k * ks), b0, r0);
                r1 = _mm256_fmadd_pd(_mm256_broadcast_sd(a1 + k * ks), b0, r1);
                r2 = _mm256_fmadd_pd(_mm256_broadcast_sd(a2 + k * ks), b0, r2);
                r3 = _mm256_fmadd_pd(_mm256_broadcast_sd(a3 + k * ks), b0, r3);
            }
            _mm256_storeu_pd(c0 + j, r0), _mm256_storeu_pd(c1 + j, r1);
            _mm256_storeu_pd(c2 + j, r2), _mm256_storeu_pd(c3 + j, r3);
        }
        for (; j < N; ++j) {
            double s0 = acc ? c0[j] : 0.0, s1 = acc ? c1[j] : 0.0, s2 = acc ? c2[j] : 0.0, s3 = acc ? c3[j] : 0.0;
            for (std::ptrdiff_t k = 0; k < K; ++k) {
                double bv = B[k * ldb + j];
                s0 += a0[k * ks] * bv, s1 += a1[k * ks] * bv, s2 += a2[k * ks] * bv, s3 += a3[k * ks] * bv;
            }
            c0[j] = s0, c1[j] = s1, c2[j] = s2, c3[j] = s3;
        }
    }
    for (; i < M; ++i) {
        const std::ptrdiff_t ks = AT ? lda : 1;
        const double* a0 = A + i * (AT ? 1 : lda);
        double* c0 = C + i * ldc;
        std::ptrdiff_t j = 0;
        for (; j + 4 <= N; j += 4) {
            __m256d r0 = acc ? _mm256_loadu_pd(c0 + j) : _mm256_setzero_pd();
            const double* b = B + j;
            for (std::ptrdiff_t k = 0; k < K; ++k, b += ldb)
                r0 = _mm256_fmadd_pd(_mm256_broadcast_sd(a0 + k * ks), _mm256_loadu_pd(b), r0);
            _mm256_storeu_pd(c0 + j, r0);
        }
        for (; j < N; ++j) {
            double s = acc ? c0[j] : 0.0;
            for (std::ptrdiff_t k = 0; k < K; ++k) s += a0[k * ks] * B[k * ldb + j];
            c0[j] = s;
        }
    }
}

// ---- Narrow products where OpenBLAS has no small-matrix kernels ----------------
// OpenBLAS runs a product of at most a million multiply-adds without packing its
// operands or clearing C first only on the cores that have small-matrix kernels
// (its AVX-512 ones); on the others (Haswell, Zen, ...) packing and clearing take
// about a third of such a product. There, a product whose inner size (or slice
// of it) and width are at most kNarrow runs on this kernel (A read transposed in
// place, B's transpose packed):
// register tiles of 6 rows by 8 columns (12 of the 16 AVX2 registers; 8 rows
// by 4 when N is at most 4; 8 rows by 16 at the AVX-512 level), B's columns
// in panels of the tile's width, read in place where B is stored row by row and
// the panel is whole, else packed once per call (zero past N), every entry one
// running multiply-add chain over k in order, as OpenBLAS's own kernels form it
// for inner sizes within their block, then added to C when accumulating.
constexpr std::ptrdiff_t kNarrow = 256;
typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

__attribute__((noinline)) double* narrow_panel(std::size_t n) {
    thread_local std::vector<double> panel;
    if (panel.size() < n) panel.resize(n);
    return panel.data();
}

// The first m (0 to 4) values of v to o, added to those there when accumulating;
// nothing past them is read or written.
__attribute__((always_inline)) inline void store_lanes(double* o, V4 v, std::ptrdiff_t m, bool acc) {
    typedef V4 VU __attribute__((aligned(8), may_alias));
    typedef double V2 __attribute__((vector_size(16)));
    typedef V2 V2U __attribute__((aligned(8), may_alias));
    if (m >= 4) {
        VU* q = reinterpret_cast<VU*>(o);
        q[0] = acc ? q[0] + v : v;
    } else if (m == 1) {
        o[0] = acc ? o[0] + v[0] : v[0];
    } else if (m >= 2) {
        V2U* q = reinterpret_cast<V2U*>(o);
        const V2 h = __builtin_shufflevector(v, v, 0, 1);
        q[0] = acc ? q[0] + h : h;
        if (m == 3) o[2] = acc ? o[2] + v[2] : v[2];
    }
}

// A layer's bias (and ReLU) taken by a product's tiles as they store their sums
// (not accumulating, not scaled): each stored entry is the sum plus its column's
// bias, and relu (rows ldr apart) gets it, or 0 where it is below 0, as
// ew::bias_relu forms them.
struct Fold {
    const double* bias;
    double* relu;
    std::ptrdiff_t ldr;
};

// A tile of R rows by L * NV columns (NV 1 or 2; L the lanes of VT, 4 or 8):
// lo (and hi) hold each row's running sums; B's rows for the tile lie ps apart
// from p on.
template <class VT, bool AT, int R, int NV>
__attribute__((always_inline)) inline void narrow_tile(const double* __restrict a, std::ptrdiff_t lda,
                                                       const double* __restrict p, std::ptrdiff_t ps, std::ptrdiff_t K,
                                                       double* __restrict c, std::ptrdiff_t ldc, std::ptrdiff_t n,
                                                       bool acc, const double* sc, const Fold* fd = nullptr) {
    static_assert(NV == 1 || NV == 2);
    constexpr int L = int(sizeof(VT) / sizeof(double)), W = L * NV;
    VT lo[R], hi[R];
    for (int r = 0; r < R; ++r) lo[r] = hi[r] = VT{};
    for (std::ptrdiff_t k = 0; k < K; ++k) {
        VT b0, b1;
        std::memcpy(&b0, p + ps * k, sizeof b0);
        if constexpr (NV == 2) std::memcpy(&b1, p + ps * k + L, sizeof b1);
        for (int r = 0; r < R; ++r) {
            const double av = AT ? a[k * lda + r] : a[r * lda + k];
            lo[r] += av * b0;
            if constexpr (NV == 2) hi[r] += av * b1;
        }
    }
    typedef VT VU __attribute__((aligned(8), may_alias));
    if (fd) {
        VT b0, b1 = VT{};
        if (n == W) {
            std::memcpy(&b0, fd->bias, sizeof b0);
            if constexpr (NV == 2) std::memcpy(&b1, fd->bias + L, sizeof b1);
        } else {
            double bb[W] = {};
            for (std::ptrdiff_t j = 0; j < n; ++j) bb[j] = fd->bias[j];
            std::memcpy(&b0, bb, sizeof b0);
            if constexpr (NV == 2) std::memcpy(&b1, bb + L, sizeof b1);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            lo[r] = lo[r] + b0;
            if constexpr (NV == 2) hi[r] = hi[r] + b1;
        }
        if (fd->relu) {
            double* ar = fd->relu;
            if (n == W) {
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) {
                    reinterpret_cast<VU*>(ar + r * fd->ldr)[0] = lo[r] < 0.0 ? VT{} : lo[r];
                    if constexpr (NV == 2) reinterpret_cast<VU*>(ar + r * fd->ldr + L)[0] = hi[r] < 0.0 ? VT{} : hi[r];
                }
            } else if constexpr (sizeof(VT) == 32) {
                for (int r = 0; r < R; ++r) {
                    store_lanes(ar + r * fd->ldr, lo[r] < 0.0 ? VT{} : lo[r], n, false);
                    if constexpr (NV == 2) store_lanes(ar + r * fd->ldr + L, hi[r] < 0.0 ? VT{} : hi[r], n - L, false);
                }
            } else {
                for (int r = 0; r < R; ++r) {
                    double row[2 * L];
                    std::memcpy(row, &lo[r], sizeof lo[r]);
                    std::memcpy(row + L, &hi[r], sizeof hi[r]);
                    for (std::ptrdiff_t j = 0; j < n; ++j) ar[r * fd->ldr + j] = row[j] < 0.0 ? 0.0 : row[j];
                }
            }
        }
    }
    if (n == W) {
        // Straight from the registers, in whole vectors (one row's values staged
        // in memory would keep every sum of the tile there).
        if (sc) {
            const double sv = *sc;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                lo[r] = lo[r] * sv;
                if constexpr (NV == 2) hi[r] = hi[r] * sv;
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            VU* o = reinterpret_cast<VU*>(c + r * ldc);
            if (acc) lo[r] = o[0] + lo[r];
            o[0] = lo[r];
            if constexpr (NV == 2) {
                VU* o1 = reinterpret_cast<VU*>(c + r * ldc + L);
                if (acc) hi[r] = o1[0] + hi[r];
                o1[0] = hi[r];
            }
        }
        return;
    }
    if constexpr (sizeof(VT) == 32) {
        // Part of the tile's width (the last panel): from the registers too, in
        // whole vectors and then the lanes of the last.
        for (int r = 0; r < R; ++r) {
            if (sc) {
                lo[r] = lo[r] * *sc;
                if constexpr (NV == 2) hi[r] = hi[r] * *sc;
            }
            store_lanes(c + r * ldc, lo[r], n, acc);
            if constexpr (NV == 2) store_lanes(c + r * ldc + L, hi[r], n - L, acc);
        }
        return;
    }
    for (int r = 0; r < R; ++r) {
        double* o = c + r * ldc;
        double row[2 * L];
        std::memcpy(row, &lo[r], sizeof lo[r]);
        std::memcpy(row + L, &hi[r], sizeof hi[r]);
        if (sc)
            for (std::ptrdiff_t j = 0; j < n; ++j) row[j] = row[j] * *sc;
        for (std::ptrdiff_t j = 0; j < n; ++j) o[j] = acc ? o[j] + row[j] : row[j];
    }
}

// The last rows (fewer than a whole tile) in one tile of their number.
template <class VT, bool AT, int R, int NV>
__attribute__((always_inline)) inline void narrow_rest(std::ptrdiff_t left, const double* a, std::ptrdiff_t lda,
                                                       const double* p, std::ptrdiff_t ps, std::ptrdiff_t K,
                                                       double* c, std::ptrdiff_t ldc, std::ptrdiff_t n, bool acc, const double* sc,
                                                       const Fold* fd) {
    if constexpr (R > 0) {
        if (left == R) return narrow_tile<VT, AT, R, NV>(a, lda, p, ps, K, c, ldc, n, acc, sc, fd);
        narrow_rest<VT, AT, R - 1, NV>(left, a, lda, p, ps, K, c, ldc, n, acc, sc, fd);
    }
}

// C's columns in panels of L * NV, each packed once and run in tiles of R rows.
template <class VT, bool AT, int NV, int R>
__attribute__((always_inline)) inline void narrow_panels(const double* A, std::ptrdiff_t lda, const double* B,
                                                         std::ptrdiff_t ldb, bool bt, double* C, std::ptrdiff_t ldc,
                                                         std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                                                         bool acc, const double* sc, const Fold* fold = nullptr) {
    constexpr int W = int(sizeof(VT) / sizeof(double)) * NV;
    double* p = narrow_panel(std::size_t(W * K));
    const std::ptrdiff_t rs = AT ? 1 : lda;  // from one row of op(A) to the next
    for (std::ptrdiff_t j0 = 0; j0 < N; j0 += W) {
        const std::ptrdiff_t n = std::min<std::ptrdiff_t>(W, N - j0);
        if (bt) {
            // Four of B's rows by four of its columns at a time, transposed in
            // vector registers; the rest one value at a time.
            std::ptrdiff_t j = 0;
            for (; j + 4 <= n; j += 4) {
                const double* b = B + (j0 + j) * ldb;
                std::ptrdiff_t k = 0;
                for (; k + 4 <= K; k += 4) {
                    V4 r0, r1, r2, r3;
                    std::memcpy(&r0, b + k, sizeof r0);
                    std::memcpy(&r1, b + ldb + k, sizeof r1);
                    std::memcpy(&r2, b + 2 * ldb + k, sizeof r2);
                    std::memcpy(&r3, b + 3 * ldb + k, sizeof r3);
                    const V4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
                    const V4 t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
                    const V4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
                    const V4 t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
                    const V4 c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
                    const V4 c1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
                    const V4 c2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
                    const V4 c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
                    std::memcpy(p + W * k + j, &c0, sizeof c0);
                    std::memcpy(p + W * (k + 1) + j, &c1, sizeof c1);
                    std::memcpy(p + W * (k + 2) + j, &c2, sizeof c2);
                    std::memcpy(p + W * (k + 3) + j, &c3, sizeof c3);
                }
                for (; k < K; ++k)
                    for (std::ptrdiff_t t = 0; t < 4; ++t) p[W * k + j + t] = b[t * ldb + k];
            }
            for (; j < n; ++j) {
                const double* b = B + (j0 + j) * ldb;
                for (std::ptrdiff_t k = 0; k < K; ++k) p[W * k + j] = b[k];
            }
            for (j = n; j < W; ++j)
                for (std::ptrdiff_t k = 0; k < K; ++k) p[W * k + j] = 0.0;
        } else if (n == W) {
            // A whole panel of B as stored: read in place.
        } else {
            // Entry by entry: a row staged on the stack and copied on in wider
            // pieces would wait for its stores at every row.
            for (std::ptrdiff_t k = 0; k < K; ++k) {
                const double* b = B + k * ldb + j0;
                double* q = p + W * k;
                for (std::ptrdiff_t j = 0; j < W; ++j) q[j] = j < n ? b[j] : 0.0;
            }
        }
        const bool direct = !bt && n == W;
        const double* q = direct ? B + j0 : p;
        const std::ptrdiff_t qs = direct ? ldb : W;
        // A tile of two vectors' width keeps twice its rows in running sums; fewer
        // than four rows leave too few independent chains to hide the latency of
        // a multiply-add. Such a last tile and the whole one before it run as
        // two tiles of about half their rows (the sums are formed as before).
        const std::ptrdiff_t left = M % R;
        const std::ptrdiff_t whole = NV == 2 && M > R && left > 0 && left < 4 ? M - R - left : M - left;
        // The fold's pointers moved to the tile's first row and column.
        Fold f{};
        auto at = [&](std::ptrdiff_t i) -> const Fold* {
            if (!fold) return nullptr;
            f = Fold{fold->bias + j0, fold->relu ? fold->relu + i * fold->ldr + j0 : nullptr, fold->ldr};
            return &f;
        };
        std::ptrdiff_t i = 0;
        for (; i < whole; i += R)
            narrow_tile<VT, AT, R, NV>(A + i * rs, lda, q, qs, K, C + i * ldc + j0, ldc, n, acc, sc, at(i));
        if (M - i > R) {
            const std::ptrdiff_t first = (M - i + 1) / 2;
            narrow_rest<VT, AT, R - 1, NV>(first, A + i * rs, lda, q, qs, K, C + i * ldc + j0, ldc, n, acc, sc, at(i));
            i += first;
        }
        narrow_rest<VT, AT, R - 1, NV>(M - i, A + i * rs, lda, q, qs, K, C + i * ldc + j0, ldc, n, acc, sc, at(i));
    }
}

// C (M x N) = op(A) (M x K) * op(B) (K x N) [+ C], row-major, rows lda, ldb, ldc
// apart; with AT (BT) the stored A (B) is K x M (N x K), read transposed in place.
// Products at most 4 wide (a layer with two to four outputs) take tiles of 8
// rows by one vector instead of 6 by two, half of which would be padding.
template <bool AT>
__attribute__((always_inline)) inline void narrow_body(const double* A, std::ptrdiff_t lda, const double* B,
                                                       std::ptrdiff_t ldb, bool bt, double* C, std::ptrdiff_t ldc,
                                                       std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, bool acc, const double* sc,
                                                       const Fold* fd = nullptr) {
    if (N <= 4) narrow_panels<V4, AT, 1, 8>(A, lda, B, ldb, bt, C, ldc, M, N, K, acc, sc, fd);
    else narrow_panels<V4, AT, 2, 6>(A, lda, B, ldb, bt, C, ldc, M, N, K, acc, sc, fd);
}

// The same with AVX-512's 32 registers: tiles of 8 rows by 16 columns (16
// running sums), 8 by 8 where at most 8 columns are left.
template <bool AT>
__attribute__((always_inline)) inline void narrow_body512(const double* A, std::ptrdiff_t lda, const double* B,
                                                          std::ptrdiff_t ldb, bool bt, double* C, std::ptrdiff_t ldc,
                                                          std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                                                          bool acc, const double* sc, const Fold* fd = nullptr) {
    if (N <= 4) return narrow_panels<V4, AT, 1, 8>(A, lda, B, ldb, bt, C, ldc, M, N, K, acc, sc, fd);
    const std::ptrdiff_t wide = N <= 8 ? 0 : (N % 16 != 0 && N % 16 <= 8 ? N - N % 16 : N);
    if (wide > 0) narrow_panels<V8, AT, 2, 8>(A, lda, B, ldb, bt, C, ldc, M, wide, K, acc, sc, fd);
    if (wide < N) {
        const double* b = bt ? B + wide * ldb : B + wide;
        Fold rest{};
        if (fd) rest = Fold{fd->bias + wide, fd->relu ? fd->relu + wide : nullptr, fd->ldr};
        narrow_panels<V8, AT, 1, 8>(A, lda, b, ldb, bt, C + wide, ldc, M, N - wide, K, acc, sc, fd ? &rest : nullptr);
    }
}

VK_TARGET_V4 __attribute__((noinline)) void narrow_v4(bool at, const double* A, std::ptrdiff_t lda, const double* B,
                                                      std::ptrdiff_t ldb, bool bt, double* C, std::ptrdiff_t ldc,
                                                      std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, bool acc, const double* sc) {
    if (at) narrow_body512<true>(A, lda, B, ldb, bt, C, ldc, M, N, K, acc, sc);
    else narrow_body512<false>(A, lda, B, ldb, bt, C, ldc, M, N, K, acc, sc);
}
VK_TARGET_V3 __attribute__((noinline)) void narrow_v3(bool at, const double* A, std::ptrdiff_t lda, const double* B,
                                                      std::ptrdiff_t ldb, bool bt, double* C, std::ptrdiff_t ldc,
                                                      std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, bool acc, const double* sc) {
    if (at) narrow_body<true>(A, lda, B, ldb, bt, C, ldc, M, N, K, acc, sc);
    else narrow_body<false>(A, lda, B, ldb, bt, C, ldc, M, N, K, acc, sc);
}
// The same, not accumulating, with a layer's bias (and ReLU) folded into the
// stores; A and B as stored (not transposed).
VK_TARGET_V4 __attribute__((noinline)) void narrow_fold_v4(const double* A, std::ptrdiff_t lda, const double* B,
                                                           std::ptrdiff_t ldb, double* C, std::ptrdiff_t ldc,
                                                           std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                                                           const Fold* fd) {
    narrow_body512<false>(A, lda, B, ldb, false, C, ldc, M, N, K, false, nullptr, fd);
}
VK_TARGET_V3 __attribute__((noinline)) void narrow_fold_v3(const double* A, std::ptrdiff_t lda, const double* B,
                                                           std::ptrdiff_t ldb, double* C, std::ptrdiff_t ldc,
                                                           std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K,
                                                           const Fold* fd) {
    narrow_body<false>(A, lda, B, ldb, false, C, ldc, M, N, K, false, nullptr, fd);
}

// thin_product_masked's kernel: each entry one multiply-add chain over k from
// zero, as narrow_tile forms it; bt holds B's transpose (K x N).
typedef long long M4 __attribute__((vector_size(32)));
template <int K>
VK_TARGET_V3 __attribute__((noinline)) void thin_masked_v3(const double* A, std::ptrdiff_t lda, std::ptrdiff_t M,
                                                           const double* bt, std::ptrdiff_t N, const double* z,
                                                           double* C) {
    for (std::ptrdiff_t r = 0; r < M; ++r) {
        const double* a = A + r * lda;
        const double* zr = z + r * N;
        double* c = C + r * N;
        std::ptrdiff_t j = 0;
        for (; j + 4 <= N; j += 4) {
            __m256d acc = _mm256_setzero_pd();
            for (int k = 0; k < K; ++k)
                acc = _mm256_fmadd_pd(_mm256_set1_pd(a[k]), _mm256_loadu_pd(bt + k * N + j), acc);
            V4 zv;
            std::memcpy(&zv, zr + j, sizeof zv);
            const M4 keep = zv > 0.0;
            M4 bits;
            std::memcpy(&bits, &acc, sizeof bits);
            bits &= keep;
            std::memcpy(c + j, &bits, sizeof bits);
        }
        for (; j < N; ++j) {
            double s = 0.0;
            for (int k = 0; k < K; ++k) s = __builtin_fma(a[k], bt[k * N + j], s);
            c[j] = zr[j] > 0.0 ? s : 0.0;
        }
    }
}

// Row-major copy of the transpose of a (rows x cols) matrix whose rows lie ld apart.
const double* transposed(const double* p, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld,
                         std::vector<double>& buf) {
    buf.resize(std::size_t(rows * cols));
    for (std::ptrdiff_t r = 0; r < rows; ++r)
        for (std::ptrdiff_t c = 0; c < cols; ++c) buf[std::size_t(c * rows + r)] = p[r * ld + c];
    return buf.data();
}

#ifndef VK_OPENBLAS_LIB
#define VK_OPENBLAS_LIB "libopenblas.so.0"
#endif

// Below this many multiply-adds a library call costs more than the product.
constexpr double kTiny = kTinyProduct;
// Products from here on are split over the pool, about a million multiply-adds a thread.
constexpr double kThreaded = 2.5e6, kPerThread = 1e6;
// OpenBLAS takes its small-matrix path up to this many multiply-adds.
constexpr double kSmallKernel = 999999.0;

bool fits_blas(std::ptrdiff_t v) { return v >= 0 && v <= std::ptrdiff_t(std::numeric_limits<int>::max()); }

// OpenBLAS, opened on the first product rather than at import (loading it starts
// its thread pool). When this module is its only user, it runs single-threaded
// in each caller and its own pool is shut down: large products are split over
// our pool instead, so the two never compete. A copy that something else in the
// process loaded first keeps its own threads and settings, and gets each
// product whole. Without a thread-safe OpenBLAS, Eigen computes the products.
struct Blas {
    decltype(&cblas_dgemm) dgemm = nullptr;
    bool split = false;   // products may be split over our pool
    bool narrow = false;  // its core has no small-matrix kernels: narrow products run on ours
};

// OpenBLAS's cores with small-matrix kernels for double products.
bool has_small_kernels(const char* core) {
    if (!core) return false;
    std::string c;
    for (const char* p = core; *p; ++p) c += char(std::tolower(static_cast<unsigned char>(*p)));
    return c == "skylakex" || c == "cooperlake" || c == "sapphirerapids";
}

const Blas& blas_library() {
    static const Blas lib = [] {
        Blas b;
        void* h = nullptr;
        bool ours = true;
        for (const char* name : {VK_OPENBLAS_LIB, "libopenblas.so.0"}) {
            if ((h = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))) {
                ours = false;
                break;
            }
            if ((h = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
        }
        if (!h) return b;
        auto parallel = reinterpret_cast<int (*)()>(dlsym(h, "openblas_get_parallel"));
        auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(h, "openblas_set_num_threads"));
        auto shutdown = reinterpret_cast<int (*)()>(dlsym(h, "blas_thread_shutdown_"));
        b.dgemm = reinterpret_cast<decltype(&cblas_dgemm)>(dlsym(h, "cblas_dgemm"));
        auto corename = reinterpret_cast<char* (*)()>(dlsym(h, "openblas_get_corename"));
        b.narrow = !has_small_kernels(corename ? corename() : nullptr);
        // A build without threads has no locks: it must not be called from several threads.
        if (!parallel || parallel() == 0) b.dgemm = nullptr;
        if (b.dgemm && ours && set_threads) {
            set_threads(1);
            if (parallel() == 1 && shutdown) shutdown();
            b.split = true;
        }
        return b;
    }();
    return lib;
}

// The length of the inner-dimension slices blas() runs a product in (K when it
// runs it whole): each slice is one pass of the kernel, added up in C in order.
std::ptrdiff_t k_slice(const Blas& lib, std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K) {
    const bool ours = lib.narrow && N <= kNarrow && simd::has_v3();
    const double work = double(M) * double(N) * double(K);
    if (M <= 128 && N <= 128 && work > kSmallKernel)
        return std::max<std::ptrdiff_t>(8, std::ptrdiff_t(kSmallKernel / double(M * N)));
    if (ours && K > kNarrow && work <= kSmallKernel) return kNarrow;
    return K;
}

// With `fill` (only for a B read as stored), B's rows for each slice of the
// inner dimension are made by fill into a scratch block just before the slice
// runs, so they are still in cache when the kernel reads them; b and ldb are
// then unused.
// One pass of the kernel over the inner-dimension slice [k0, k0 + kk) of op(A)
// and a B already at that slice (rows lb apart): C = slice product, or C += it.
void pass(const Blas& lib, bool ours, bool at, bool bt, std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t k0,
          std::ptrdiff_t kk, const double* a, std::ptrdiff_t lda, const double* b0, std::ptrdiff_t lb, double* c,
          std::ptrdiff_t ldc, bool add) {
    const double* a0 = at ? a + k0 * lda : a + k0;
    if (ours) {
        if (simd::has_v4()) narrow_v4(at, a0, lda, b0, lb, bt, c, ldc, M, N, kk, add, nullptr);
        else narrow_v3(at, a0, lda, b0, lb, bt, c, ldc, M, N, kk, add, nullptr);
    } else {
        lib.dgemm(CblasRowMajor, at ? CblasTrans : CblasNoTrans, bt ? CblasTrans : CblasNoTrans, int(M), int(N),
                  int(kk), 1.0, a0, int(lda), b0, int(lb), add ? 1.0 : 0.0, c, int(ldc));
    }
}

bool ours_for(const Blas& lib, std::ptrdiff_t N, std::ptrdiff_t kc) {
    return lib.narrow && N <= kNarrow && simd::has_v3() && kc <= kNarrow;
}

// Threads for a product that blas() runs in slices of kc of its inner dimension
// (1 when it runs whole or is too small to share). The slices can run apart
// only where each pass forms its sums from zero and then adds them to C: on
// our kernel, on OpenBLAS's small-matrix kernels (every slice of such a core's
// sliced products fits them), or within one block of the inner dimension of
// its other kernels (256 deep or more on every core).
std::ptrdiff_t deep_threads(const Blas& lib, std::ptrdiff_t K, std::ptrdiff_t kc, double work) {
    if (!lib.split || kc >= K || (lib.narrow && kc > kNarrow)) return 1;
    return thread_budget((K + kc - 1) / kc, work);
}

// A product that blas() runs in slices of its inner dimension, on T threads:
// every slice is one pass of the kernel into a block of its own, and the blocks
// are then added to C in the order of the slices (rows of C shared out). Each
// entry of C gets the same sums as when one thread runs the slices one after
// another, adding each to C, so the result does not depend on the threads.
// With `fill`, the thread that runs a slice (its first part) first makes that
// slice's rows of B in the same rows of `made` (K x N, packed); with `sums`, it
// adds their column sums into sums once its pass is done, after the slice
// before has added its own (the rows are still in its cache, and every column
// is summed row after row in order).
void deep_blas(const Blas& lib, std::ptrdiff_t T, bool at, bool bt, std::ptrdiff_t M, std::ptrdiff_t N,
               std::ptrdiff_t K, std::ptrdiff_t kc, const double* a, std::ptrdiff_t lda, const double* b,
               std::ptrdiff_t ldb, double* c, std::ptrdiff_t ldc, bool acc, const RowFill* fill, double* made,
               double* sums) {
    const bool ours = ours_for(lib, N, kc);
    const std::ptrdiff_t slices = (K + kc - 1) / kc, block = M * N;
    // Slices in rounds of at most about 8 MB of blocks (at least one slice a thread).
    const std::ptrdiff_t round =
        std::min(slices, std::max(T, std::ptrdiff_t(1 << 20) / std::max<std::ptrdiff_t>(block, 1)));
    // Every entry of a slice's block is written by its pass before the blocks
    // are added up, so the scratch of a product with small blocks (up to 1 MB
    // in all) is kept by the thread between products: not cleared, and not
    // mapped and faulted in afresh for each product. A product started while
    // this thread's scratch is in use (from a fill) takes its own.
    struct Scratch {
        std::vector<double> v;
        bool busy = false;
    };
    thread_local Scratch kept;
    std::vector<double> own;
    const bool mine = !kept.busy && round * block <= (std::ptrdiff_t(1) << 17);
    std::vector<double>& store = mine ? kept.v : own;
    if (store.size() < std::size_t(round * block)) store.resize(std::size_t(round * block));
    struct Hold {
        Scratch& s;
        bool on;
        ~Hold() {
            if (on) s.busy = false;
        }
    } hold{kept, mine};
    if (mine) kept.busy = true;
    double* const parts = store.data();
    const std::ptrdiff_t lb = fill ? N : ldb;
    const std::ptrdiff_t row_step = std::max<std::ptrdiff_t>(1, (M + T - 1) / T);
    const std::ptrdiff_t row_jobs = (M + row_step - 1) / row_step;
    // Where the slices do not come out in whole rounds over the threads (ten on
    // eight), each also runs in parts of C's columns, whole panels of 8 (an
    // entry's sums do not depend on the columns beside it): the parts that
    // finish the slices soonest, counting the rounds of the longest part.
    // Only on our kernel: OpenBLAS takes a part of the columns far slower than
    // the whole slice (on its small-matrix kernels a 70 x 70 product of ten
    // slices took about four times as long in three parts on 4 or 8 threads).
    const std::ptrdiff_t panels = (N + 7) / 8;
    std::ptrdiff_t P = 1;
    double best = double((std::min(round, slices) + T - 1) / T);
    for (std::ptrdiff_t q = 2; q <= std::min<std::ptrdiff_t>(ours ? 4 : 1, panels); ++q) {
        const std::ptrdiff_t widest = (panels + q - 1) / q;
        const double t = double((std::min(round, slices) * q + T - 1) / T) * double(widest) / double(panels);
        if (t < 0.9 * best) best = t, P = q;
    }
    const std::ptrdiff_t part_w = (panels + P - 1) / P * 8;
    // Slices whose column sums are in `sums`, and slices whose rows of B are
    // made (the pool takes up a job's indices in increasing order, so the
    // first part waited for is already running).
    std::atomic<std::ptrdiff_t> summed{0};
    std::unique_ptr<std::atomic<int>[]> made_ok(new std::atomic<int>[std::size_t(round)]());
    auto wait_for = [](auto&& ready) {
        for (unsigned spins = 0; !ready(); ++spins) {
            if (spins < 4096) _mm_pause();
            else sched_yield();
        }
    };
    for (std::ptrdiff_t s0 = 0; s0 < slices; s0 += round) {
        const std::ptrdiff_t ns = std::min(round, slices - s0);
        for (std::ptrdiff_t i = 0; i < ns; ++i) made_ok[std::size_t(i)].store(0, std::memory_order_relaxed);
        // The first parts of all slices go first: the others then rarely wait.
        pool::for_each(ns * P, [&](std::ptrdiff_t t) {
            const std::ptrdiff_t i = t < ns ? t : (t - ns) / (P - 1);
            const std::ptrdiff_t part = t < ns ? 0 : 1 + (t - ns) % (P - 1);
            const std::ptrdiff_t k0 = (s0 + i) * kc, kk = std::min(kc, K - k0);
            const std::ptrdiff_t c0 = part * part_w, w = std::min(N, c0 + part_w) - c0;
            if (w <= 0) return;
            const double* b0;
            if (fill) {
                b0 = made + k0 * N;
                if (part == 0) {
                    (*fill)(k0, k0 + kk, made + k0 * N);
                    made_ok[std::size_t(i)].store(1, std::memory_order_release);
                } else {
                    wait_for([&] { return made_ok[std::size_t(i)].load(std::memory_order_acquire) != 0; });
                }
            } else {
                b0 = bt ? b + k0 + c0 * ldb : b + k0 * ldb + c0;
            }
            pass(lib, ours, at, bt, M, w, k0, kk, a, lda, fill ? b0 + c0 : b0, lb, parts + i * block + c0, N, false);
            // Only the column sums wait for the slice before.
            if (fill && sums && part == 0) {
                wait_for([&] { return summed.load(std::memory_order_acquire) == s0 + i; });
                ew::col_sums_add(b0, kk, N, sums);
                summed.store(s0 + i + 1, std::memory_order_release);
            }
        });
        pool::for_each(row_jobs, [&](std::ptrdiff_t j) {
            const std::ptrdiff_t r1 = std::min(M, (j + 1) * row_step);
            for (std::ptrdiff_t r = j * row_step; r < r1; ++r) {
                double* o = c + r * ldc;
                for (std::ptrdiff_t i = 0; i < ns; ++i) {
                    const double* p = parts + i * block + r * N;
                    if (i == 0 && s0 == 0 && !acc) std::memcpy(o, p, sizeof(double) * std::size_t(N));
                    else
                        for (std::ptrdiff_t q = 0; q < N; ++q) o[q] += p[q];
                }
            }
        });
    }
}

void blas(const Blas& lib, bool at, bool bt, std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, const double* a,
          std::ptrdiff_t lda, const double* b, std::ptrdiff_t ldb, double* c, std::ptrdiff_t ldc, bool acc,
          const RowFill* fill = nullptr, double* sums = nullptr, std::ptrdiff_t slices = 0, bool any_width = false) {
    thread_local std::vector<double> made;
    auto b_of = [&](std::ptrdiff_t k0, std::ptrdiff_t kk) -> const double* {
        if (!fill) return bt ? b + k0 : b + k0 * ldb;
        if (made.size() < std::size_t(kk * N)) made.resize(std::size_t(kk * N));
        (*fill)(k0, k0 + kk, made.data());
        if (sums) ew::col_sums_add(made.data(), kk, N, sums);
        return made.data();
    };
    const std::ptrdiff_t lb = fill ? N : ldb;
    const std::ptrdiff_t kc = slices > 0 ? slices : k_slice(lib, M, N, K);
    // With any_width, our kernel takes the product whatever its width: its
    // columns go in panels of the tile's width, each entry one chain along the
    // slice as for a narrower product.
    const bool ours = ours_for(lib, any_width ? std::min(N, kNarrow) : N, kc);
    auto run = [&](std::ptrdiff_t k0, std::ptrdiff_t kk, bool add) {
        pass(lib, ours, at, bt, M, N, k0, kk, a, lda, b_of(k0, kk), lb, c, ldc, add);
    };
    // A deep product with a small result: slices of the inner dimension that
    // each fit the small-matrix kernels, added up in C (which stays in cache).
    // Deeper products within the small-matrix bound on our kernel (a gradient
    // summed over a few thousand rows): slices of kNarrow, each one chain.
    for (std::ptrdiff_t k0 = 0; k0 < K; k0 += kc) run(k0, std::min(kc, K - k0), acc || k0 > 0);
}

void tiny(const MatArg& A, std::ptrdiff_t lda, const MatArg& B, std::ptrdiff_t ldb, double* C, std::ptrdiff_t ldc,
          std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, bool acc) {
    thread_local std::vector<double> tb;
    // A transposed is read in place; B transposed is copied (its rows are
    // streamed by every row block).
    const double* b = B.t ? transposed(B.p, B.rows, B.cols, ldb, tb) : B.p;
    const std::ptrdiff_t lb = B.t ? N : ldb;
    if (A.t) kernel_avx2<true>(A.p, lda, b, lb, C, ldc, M, N, K, acc);
    else kernel_avx2<false>(A.p, lda, b, lb, C, ldc, M, N, K, acc);
}

void eigen_product(const MatArg& A, std::ptrdiff_t lda, const MatArg& B, std::ptrdiff_t ldb, double* C,
                   std::ptrdiff_t ldc, std::ptrdiff_t M, std::ptrdiff_t N, bool accumulate) {
    using Stride = Eigen::OuterStride<>;
    Eigen::Map<const Mat, 0, Stride> a(A.p, A.rows, A.cols, Stride(lda)), b(B.p, B.rows, B.cols, Stride(ldb));
    Eigen::Map<Mat, 0, Stride> c(C, M, N, Stride(ldc));
    if (accumulate) {
        if (A.t && B.t) c.noalias() += a.transpose() * b.transpose();
        else if (A.t) c.noalias() += a.transpose() * b;
        else if (B.t) c.noalias() += a * b.transpose();
        else c.noalias() += a * b;
    } else {
        if (A.t && B.t) c.noalias() = a.transpose() * b.transpose();
        else if (A.t) c.noalias() = a.transpose() * b;
        else if (B.t) c.noalias() = a * b.transpose();
        else c.noalias() = a * b;
    }
}

// How matmul_ld splits a product it hands to blas(): along the longer side of
// C (rows when there is an epilogue), in `step`-long blocks over `threads`.
struct Split {
    bool by_rows;
    std::ptrdiff_t threads, len, step;
};

Split split_of(const Blas& lib, std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, bool epilogue, double work) {
    // Split along the longer side of C, in blocks of whole cache lines. Tall
    // products with narrow operands go in blocks of at most a million
    // multiply-adds, which OpenBLAS runs on its small-matrix kernels (no
    // packing, no separate clearing of C: about a third faster). Any other
    // product with an epilogue goes in blocks of rows of about 256 KB of
    // output, so each block is still in cache when its epilogue runs.
    Split sp;
    sp.by_rows = M >= N || epilogue;
    sp.threads = lib.split ? thread_budget((sp.by_rows ? M : N) / 8 + 1, work) : 1;
    sp.len = sp.by_rows ? M : N;
    std::ptrdiff_t step = ((sp.len + sp.threads - 1) / sp.threads + 7) / 8 * 8;
    // Where our kernel runs the blocks, a row's arithmetic does not depend on the
    // blocks, and the cap for the epilogue holds even within that bound (a
    // product with a short inner size writes a large C: masked in cache).
    const bool split_free = lib.narrow && simd::has_v3() && N <= kNarrow && K <= kNarrow;
    if (sp.by_rows && N <= 128 && K <= 128)
        step = std::min(step, std::max<std::ptrdiff_t>(8, std::ptrdiff_t(kSmallKernel / double(N * K)) / 8 * 8));
    if (epilogue && (split_free || !(sp.by_rows && N <= 128 && K <= 128)))
        step = std::min(step, std::clamp<std::ptrdiff_t>(32768 / std::max<std::ptrdiff_t>(N, 1), 64, 2048));
    // Whole rounds of blocks over the threads: ten blocks on eight threads take
    // as long as sixteen of about 5/8 of their size.
    if (sp.threads > 1 && step < sp.len) {
        const std::ptrdiff_t blocks = ((sp.len + step - 1) / step + sp.threads - 1) / sp.threads * sp.threads;
        step = std::max<std::ptrdiff_t>(8, ((sp.len + blocks - 1) / blocks + 7) / 8 * 8);
    }
    sp.step = step;
    return sp;
}

// A streamed product's slice of B (rows x width) is made in a scratch block of
// at most this many elements (512 KB: in the core's second-level cache);
// deeper slices would leave it before the kernel reads them.
constexpr double kStreamBlock = 65536.0;

}  // namespace

bool narrow_products() { return blas_library().narrow && blas_library().dgemm && simd::has_v3(); }

bool row_exact_products() {
    const Blas& lib = blas_library();
    return lib.dgemm && (!lib.narrow || simd::has_v3());
}

std::ptrdiff_t thread_budget(std::ptrdiff_t n, double work) {
    if (work < kThreaded) return 1;
    return std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>({std::ptrdiff_t(pool::width()), n,
                                                                 std::ptrdiff_t(work / kPerThread)}));
}

namespace {
// True when matmul_ld runs a product of at least kTiny multiply-adds that the
// library can take (sizes and row lengths that fit it) on the library's own
// kernel in one piece and one slice of its inner size, straight from its
// narrow road.
bool direct_narrow(const Blas& lib, std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K, bool epilogue) {
    const double work = double(M) * double(N) * double(K);
    if (!(lib.narrow && simd::has_v3() && N <= 128 && K <= 128 && work <= kSmallKernel)) return false;
    const Split sp = split_of(lib, M, N, K, epilogue, work);
    return sp.step >= sp.len && k_slice(lib, M, N, K) == K;
}
}  // namespace

void matmul_ld(const MatArg& A, std::ptrdiff_t lda, const MatArg& B, std::ptrdiff_t ldb, double* C,
               std::ptrdiff_t ldc, bool accumulate, const RowEpilogue* epilogue) {
    const std::ptrdiff_t M = A.t ? A.cols : A.rows, K = A.t ? A.rows : A.cols;
    const std::ptrdiff_t K2 = B.t ? B.cols : B.rows, N = B.t ? B.rows : B.cols;
    if (K != K2) throw std::invalid_argument("matmul: inner sizes differ");
    if (M == 0 || N == 0) return;
    if (K == 0) {
        if (!accumulate)
            for (std::ptrdiff_t i = 0; i < M; ++i) std::fill(C + i * ldc, C + i * ldc + N, 0.0);
        if (epilogue) (*epilogue)(0, M);
        return;
    }
    const double work = double(M) * double(N) * double(K);
    if (work < kTiny && has_avx2_fma()) {
        tiny(A, lda, B, ldb, C, ldc, M, N, K, accumulate);
        if (epilogue) (*epilogue)(0, M);
        return;
    }
    const Blas& lib = blas_library();
    if (!lib.dgemm ||
        !(fits_blas(M) && fits_blas(N) && fits_blas(K) && fits_blas(lda) && fits_blas(ldb) && fits_blas(ldc))) {
        eigen_product(A, lda, B, ldb, C, ldc, M, N, accumulate);
        if (epilogue) (*epilogue)(0, M);
        return;
    }
    // A narrow product the road below would run in one piece on the library's
    // own kernel, in one slice of its inner size, goes there directly: it
    // makes no library call.
    if (direct_narrow(lib, M, N, K, epilogue != nullptr)) {
        if (simd::has_v4()) narrow_v4(A.t, A.p, lda, B.p, ldb, B.t, C, ldc, M, N, K, accumulate, nullptr);
        else narrow_v3(A.t, A.p, lda, B.p, ldb, B.t, C, ldc, M, N, K, accumulate, nullptr);
        if (epilogue) (*epilogue)(0, M);
        return;
    }
    // OpenBLAS is torn down when the process ends: a product (its pool pieces
    // included) is a library call that the end of the process waits for.
    const LibraryCall in_library;
    const std::ptrdiff_t kc = k_slice(lib, M, N, K), deep = deep_threads(lib, K, kc, work);
    if (deep > 1) {
        deep_blas(lib, deep, A.t, B.t, M, N, K, kc, A.p, lda, B.p, ldb, C, ldc, accumulate, nullptr, nullptr, nullptr);
        if (epilogue) (*epilogue)(0, M);
        return;
    }
    const Split sp = split_of(lib, M, N, K, epilogue != nullptr, work);
    const bool by_rows = sp.by_rows;
    const std::ptrdiff_t T = sp.threads, len = sp.len, step = sp.step;
    if (step >= len) {
        blas(lib, A.t, B.t, M, N, K, A.p, lda, B.p, ldb, C, ldc, accumulate);
        if (epilogue) (*epilogue)(0, M);
        return;
    }
    auto block = [&](std::ptrdiff_t t) {
        const std::ptrdiff_t p0 = t * step, p1 = std::min(len, p0 + step);
        if (by_rows) {
            blas(lib, A.t, B.t, p1 - p0, N, K, A.t ? A.p + p0 : A.p + p0 * lda, lda, B.p, ldb, C + p0 * ldc, ldc,
                 accumulate);
            if (epilogue) (*epilogue)(p0, p1);
        } else {
            blas(lib, A.t, B.t, M, p1 - p0, K, A.p, lda, B.t ? B.p + p0 * ldb : B.p + p0, ldb, C + p0, ldc, accumulate);
        }
    };
    const std::ptrdiff_t blocks = (len + step - 1) / step;
    if (T > 1) {
        pool::for_each(blocks, block);
    } else {
        for (std::ptrdiff_t t = 0; t < blocks; ++t) block(t);
    }
}

bool thin_product_masked(const double* A, std::ptrdiff_t lda, std::ptrdiff_t M, std::ptrdiff_t K, const double* B,
                         std::ptrdiff_t N, const double* z, double* C) {
    if (K < 1 || K > 4 || M <= 0 || N <= 0 || !simd::has_v3()) return false;
    // Only where matmul_ld runs the product on narrow_v3 or narrow_v4, whose
    // sums are these (kernel_avx2's last columns are not all chains of
    // multiply-adds).
    const double work = double(M) * double(N) * double(K);
    if (work < kTiny) return false;
    const Blas& lib = blas_library();
    if (!lib.dgemm || !fits_blas(M) || !fits_blas(N) || !fits_blas(lda) || !direct_narrow(lib, M, N, K, false))
        return false;
    thread_local std::vector<double> tb;
    const double* bt = transposed(B, N, K, K, tb);
    switch (K) {
        case 1: thin_masked_v3<1>(A, lda, M, bt, N, z, C); break;
        case 2: thin_masked_v3<2>(A, lda, M, bt, N, z, C); break;
        case 3: thin_masked_v3<3>(A, lda, M, bt, N, z, C); break;
        default: thin_masked_v3<4>(A, lda, M, bt, N, z, C); break;
    }
    return true;
}

std::ptrdiff_t inner_slices(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K) {
    if (M <= 0 || N <= 0 || K <= 0) return 0;
    const double work = double(M) * double(N) * double(K);
    if (work < kTiny && has_avx2_fma()) return 0;
    const Blas& lib = blas_library();
    if (!lib.dgemm || !(fits_blas(M) && fits_blas(N) && fits_blas(K))) return 0;
    // Slices shared out over the pool add up in C as on one thread.
    const std::ptrdiff_t kc = k_slice(lib, M, N, K);
    if (deep_threads(lib, K, kc, work) > 1) return kc;
    const Split sp = split_of(lib, M, N, K, false, work);
    return sp.step >= sp.len ? kc : 0;
}

void matmul_ld_slices(const MatArg& A, std::ptrdiff_t lda, const MatArg& B, std::ptrdiff_t ldb, double* C,
                      std::ptrdiff_t ldc, std::ptrdiff_t kc) {
    const std::ptrdiff_t M = A.t ? A.cols : A.rows, K = A.t ? A.rows : A.cols;
    const std::ptrdiff_t K2 = B.t ? B.cols : B.rows, N = B.t ? B.rows : B.cols;
    if (K != K2) throw std::invalid_argument("matmul: inner sizes differ");
    if (M == 0 || N == 0) return;
    const Blas& lib = blas_library();
    if (K == 0 || kc <= 0 || !lib.dgemm) return matmul_ld(A, lda, B, ldb, C, ldc);
    const LibraryCall in_library;
    blas(lib, A.t, B.t, M, N, K, A.p, lda, B.p, ldb, C, ldc, false, nullptr, nullptr, kc, true);
}

void matmul(const MatArg& A, const MatArg& B, Mat& C, bool accumulate, const RowEpilogue* epilogue) {
    const std::ptrdiff_t M = A.t ? A.cols : A.rows, N = B.t ? B.rows : B.cols;
    if (!accumulate) C.resize(M, N);
    matmul_ld(A, A.cols, B, B.cols, C.data(), N, accumulate, epilogue);
}

NarrowKernel narrow_kernel(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K) {
    const Blas& lib = blas_library();
    const double work = double(M) * double(N) * double(K);
    if (M <= 0 || N <= 0 || K <= 0 || (work < kTiny && has_avx2_fma()) || !lib.dgemm || !fits_blas(M) ||
        !fits_blas(N) || !fits_blas(K) || !direct_narrow(lib, M, N, K, false))
        return nullptr;
    return simd::has_v4() ? &narrow_v4 : &narrow_v3;
}

bool matmul_bias_relu(const Mat& A, const Mat& B, const double* bias, Mat& C, Mat* relu) {
    const std::ptrdiff_t M = A.rows(), K = A.cols(), N = B.cols();
    if (!bias || B.rows() != K || (relu && (relu->rows() != M || relu->cols() != N))) return false;
    // Only where matmul with an epilogue runs the product on the narrow kernel
    // in one piece, after which the epilogue would go over all of C.
    if (!narrow_kernel(M, N, K) || !direct_narrow(blas_library(), M, N, K, true)) return false;
    C.resize(M, N);
    const Fold fd{bias, relu ? relu->data() : nullptr, N};
    if (simd::has_v4()) narrow_fold_v4(A.data(), K, B.data(), N, C.data(), N, M, N, K, &fd);
    else narrow_fold_v3(A.data(), K, B.data(), N, C.data(), N, M, N, K, &fd);
    return true;
}

bool matmul_exact_rows(const Mat& A, const Mat& B, Mat& C, const RowEpilogue* epilogue) {
    const std::ptrdiff_t M = A.rows(), K = A.cols(), N = B.cols();
    if (B.rows() != K) throw std::invalid_argument("matmul: inner sizes differ");
    if (!simd::has_v3() || !fits_blas(K) || !fits_blas(N)) {
        // Without the vector kernel: each row on its own, its entries summed
        // over the inner size in order, which is just as independent of the
        // rows that come with it.
        C.resize(M, N);
        parallel_rows(M, double(M) * double(N) * double(K), [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
            for (std::ptrdiff_t i = r0; i < r1; ++i) {
                double* c = C.data() + i * N;
                std::fill(c, c + N, 0.0);
                const double* a = A.data() + i * K;
                for (std::ptrdiff_t k = 0; k < K; ++k) {
                    const double aik = a[k];
                    const double* b = B.data() + k * N;
                    for (std::ptrdiff_t j = 0; j < N; ++j) c[j] += aik * b[j];
                }
            }
            if (epilogue) (*epilogue)(r0, r1);
        });
        return true;
    }
    C.resize(M, N);
    if (M == 0 || N == 0) return true;
    const std::ptrdiff_t kc = std::min(K, kNarrow);
    const bool v4 = simd::has_v4();
    // Rows are shared out in blocks: a row's sums do not depend on its block.
    parallel_rows(M, double(M) * double(N) * double(K), [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        double* c = C.data() + r0 * N;
        if (K == 0) std::fill(c, c + (r1 - r0) * N, 0.0);
        for (std::ptrdiff_t k0 = 0; k0 < K; k0 += kc) {
            const double* a = A.data() + r0 * K + k0;
            const double* b = B.data() + k0 * N;
            const std::ptrdiff_t kk = std::min(kc, K - k0);
            if (v4) narrow_v4(false, a, K, b, N, false, c, N, r1 - r0, N, kk, k0 > 0, nullptr);
            else narrow_v3(false, a, K, b, N, false, c, N, r1 - r0, N, kk, k0 > 0, nullptr);
        }
        if (epilogue) (*epilogue)(r0, r1);
    });
    return true;
}

void matmul_scaled(const MatArg& A, const MatArg& B, Mat& C, double s) {
    const std::ptrdiff_t M = A.t ? A.cols : A.rows, K = A.t ? A.rows : A.cols;
    const std::ptrdiff_t K2 = B.t ? B.cols : B.rows, N = B.t ? B.rows : B.cols;
    if (K != K2) throw std::invalid_argument("matmul: inner sizes differ");
    C.resize(M, N);
    if (const NarrowKernel kernel = narrow_kernel(M, N, K)) {
        // Each sum scaled as the tile stores it.
        kernel(A.t, A.p, A.cols, B.p, B.cols, B.t, C.data(), N, M, N, K, false, &s);
        return;
    }
    matmul_ld(A, A.cols, B, B.cols, C.data(), N);
    ew::scale(C.data(), C.size(), s);
}

void matmul_tn_streamed(const double* A, std::ptrdiff_t rows, std::ptrdiff_t k, std::ptrdiff_t n, const RowFill& fill,
                        Mat& C, Mat& whole, double* sums) {
    const MatArg at{A, rows, k, true};
    auto plain = [&] {
        whole.resize(rows, n);
        if (rows > 0 && n > 0) {
            fill(0, rows, whole.data());
            if (sums) ew::col_sums_add(whole.data(), rows, n, sums);
        }
        matmul(at, arg(whole), C);
    };
    const std::ptrdiff_t M = k, N = n, K = rows;
    if (M == 0 || N == 0 || K == 0) return plain();
    const double work = double(M) * double(N) * double(K);
    if (work < kTiny && has_avx2_fma()) return plain();
    const Blas& lib = blas_library();
    if (!lib.dgemm || !(fits_blas(M) && fits_blas(N) && fits_blas(K))) return plain();
    const std::ptrdiff_t kc = k_slice(lib, M, N, K), deep = deep_threads(lib, K, kc, work);
    if (deep > 1) {
        // The slices run on the pool as matmul would run them, each made by its thread.
        whole.resize(rows, n);
        C.resize(M, N);
        const LibraryCall in_library;
        deep_blas(lib, deep, true, false, M, N, K, kc, A, k, nullptr, N, C.data(), N, false, &fill, whole.data(), sums);
        return;
    }
    // Only a product that matmul would hand to blas() whole, in more than one
    // slice of its inner dimension, is streamed: the slices are then the same.
    const Split sp = split_of(lib, M, N, K, false, work);
    if (sp.step < sp.len || kc >= K || double(kc) * double(N) > kStreamBlock) return plain();
    C.resize(M, N);
    const LibraryCall in_library;
    blas(lib, true, false, M, N, K, A, k, nullptr, N, C.data(), N, false, &fill, sums);
}

}  // namespace vk::gemm
