#include "models/dense_gemm.hpp"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VK_DENSE_X86 1
#endif

namespace vk::models::gemm {
namespace {

#ifdef VK_DENSE_X86

bool has_avx2_fma() {
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok;
}

// C (m x n) = A (m x k) * B (k x n); blocks of 4 rows x 8 columns in registers.
__attribute__((target("avx2,fma"))) void nn_avx2(const double* A, long m, long k, const double* B, long n,
                                                 double* C, const double* bias, double* relu) {
    const __m256d zero = _mm256_setzero_pd();
    // Stores one vector of results: plus the bias, and its rectified copy.
    auto put = [&](long off, long j, __m256d v) __attribute__((target("avx2,fma"))) {
        if (bias) v = _mm256_add_pd(v, _mm256_loadu_pd(bias + j));
        _mm256_storeu_pd(C + off, v);
        if (relu) _mm256_storeu_pd(relu + off, _mm256_max_pd(zero, v));  // NaN stays NaN
    };
    auto put1 = [&](long off, long j, double v) {
        if (bias) v += bias[j];
        C[off] = v;
        if (relu) relu[off] = v < 0.0 ? 0.0 : v;
    };
    long i = 0;
    for (; i + 4 <= m; i += 4) {
        const double* a0 = A + i * k;
        const double* a1 = a0 + k;
        const double* a2 = a1 + k;
        const double* a3 = a2 + k;
        long j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256d c00 = _mm256_setzero_pd(), c01 = _mm256_setzero_pd(), c10 = _mm256_setzero_pd(),
                    c11 = _mm256_setzero_pd(), c20 = _mm256_setzero_pd(), c21 = _mm256_setzero_pd(),
                    c30 = _mm256_setzero_pd(), c31 = _mm256_setzero_pd();
            const double* bp = B + j;
            for (long p = 0; p < k; ++p, bp += n) {
                const __m256d b0 = _mm256_loadu_pd(bp), b1 = _mm256_loadu_pd(bp + 4);
                __m256d x = _mm256_broadcast_sd(a0 + p);
                c00 = _mm256_fmadd_pd(x, b0, c00);
                c01 = _mm256_fmadd_pd(x, b1, c01);
                x = _mm256_broadcast_sd(a1 + p);
                c10 = _mm256_fmadd_pd(x, b0, c10);
                c11 = _mm256_fmadd_pd(x, b1, c11);
                x = _mm256_broadcast_sd(a2 + p);
                c20 = _mm256_fmadd_pd(x, b0, c20);
                c21 = _mm256_fmadd_pd(x, b1, c21);
                x = _mm256_broadcast_sd(a3 + p);
                c30 = _mm256_fmadd_pd(x, b0, c30);
                c31 = _mm256_fmadd_pd(x, b1, c31);
            }
            const long o = i * n;
            put(o + j, j, c00);
            put(o + j + 4, j + 4, c01);
            put(o + n + j, j, c10);
            put(o + n + j + 4, j + 4, c11);
            put(o + 2 * n + j, j, c20);
            put(o + 2 * n + j + 4, j + 4, c21);
            put(o + 3 * n + j, j, c30);
            put(o + 3 * n + j + 4, j + 4, c31);
        }
        for (; j + 4 <= n; j += 4) {
            __m256d r0 = _mm256_setzero_pd(), r1 = _mm256_setzero_pd(), r2 = _mm256_setzero_pd(),
                    r3 = _mm256_setzero_pd();
            const double* bp = B + j;
            for (long p = 0; p < k; ++p, bp += n) {
                const __m256d b0 = _mm256_loadu_pd(bp);
                r0 = _mm256_fmadd_pd(_mm256_broadcast_sd(a0 + p), b0, r0);
                r1 = _mm256_fmadd_pd(_mm256_broadcast_sd(a1 + p), b0, r1);
                r2 = _mm256_fmadd_pd(_mm256_broadcast_sd(a2 + p), b0, r2);
                r3 = _mm256_fmadd_pd(_mm256_broadcast_sd(a3 + p), b0, r3);
            }
            const long o = i * n;
            put(o + j, j, r0);
            put(o + n + j, j, r1);
            put(o + 2 * n + j, j, r2);
            put(o + 3 * n + j, j, r3);
        }
        for (; j < n; ++j) {
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (long p = 0; p < k; ++p) {
                const double b = B[p * n + j];
                s0 += a0[p] * b;
                s1 += a1[p] * b;
                s2 += a2[p] * b;
                s3 += a3[p] * b;
            }
            const long o = i * n;
            put1(o + j, j, s0);
            put1(o + n + j, j, s1);
            put1(o + 2 * n + j, j, s2);
            put1(o + 3 * n + j, j, s3);
        }
    }
    for (; i < m; ++i) {
        const double* a0 = A + i * k;
        long j = 0;
        for (; j + 4 <= n; j += 4) {
            __m256d r0 = _mm256_setzero_pd();
            for (long p = 0; p < k; ++p) r0 = _mm256_fmadd_pd(_mm256_broadcast_sd(a0 + p), _mm256_loadu_pd(B + p * n + j), r0);
            put(i * n + j, j, r0);
        }
        for (; j < n; ++j) {
            double s = 0;
            for (long p = 0; p < k; ++p) s += a0[p] * B[p * n + j];
            put1(i * n + j, j, s);
        }
    }
}

// C (k x n) += A[i0:i1]^T B[i0:i1] with A (m x k), B (m x n); blocks of 4 rows x
// 8 columns of C in registers. Called on row chunks that stay in the L1 cache.
__attribute__((target("avx2,fma"))) void tn_chunk_avx2(const double* A, long i0, long i1, long k, const double* B,
                                                       long n, double* C) {
    long p = 0;
    for (; p + 4 <= k; p += 4) {
        double* c0 = C + p * n;
        long j = 0;
        for (; j + 8 <= n; j += 8) {
            __m256d c00 = _mm256_loadu_pd(c0 + j), c01 = _mm256_loadu_pd(c0 + j + 4),
                    c10 = _mm256_loadu_pd(c0 + n + j), c11 = _mm256_loadu_pd(c0 + n + j + 4),
                    c20 = _mm256_loadu_pd(c0 + 2 * n + j), c21 = _mm256_loadu_pd(c0 + 2 * n + j + 4),
                    c30 = _mm256_loadu_pd(c0 + 3 * n + j), c31 = _mm256_loadu_pd(c0 + 3 * n + j + 4);
            const double* ap = A + i0 * k + p;
            const double* bp = B + i0 * n + j;
            for (long i = i0; i < i1; ++i, ap += k, bp += n) {
                const __m256d b0 = _mm256_loadu_pd(bp), b1 = _mm256_loadu_pd(bp + 4);
                __m256d x = _mm256_broadcast_sd(ap);
                c00 = _mm256_fmadd_pd(x, b0, c00);
                c01 = _mm256_fmadd_pd(x, b1, c01);
                x = _mm256_broadcast_sd(ap + 1);
                c10 = _mm256_fmadd_pd(x, b0, c10);
                c11 = _mm256_fmadd_pd(x, b1, c11);
                x = _mm256_broadcast_sd(ap + 2);
                c20 = _mm256_fmadd_pd(x, b0, c20);
                c21 = _mm256_fmadd_pd(x, b1, c21);
                x = _mm256_broadcast_sd(ap + 3);
                c30 = _mm256_fmadd_pd(x, b0, c30);
                c31 = _mm256_fmadd_pd(x, b1, c31);
            }
            _mm256_storeu_pd(c0 + j, c00);
            _mm256_storeu_pd(c0 + j + 4, c01);
            _mm256_storeu_pd(c0 + n + j, c10);
            _mm256_storeu_pd(c0 + n + j + 4, c11);
            _mm256_storeu_pd(c0 + 2 * n + j, c20);
            _mm256_storeu_pd(c0 + 2 * n + j + 4, c21);
            _mm256_storeu_pd(c0 + 3 * n + j, c30);
            _mm256_storeu_pd(c0 + 3 * n + j + 4, c31);
        }
        for (; j < n; ++j) {
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            const double* ap = A + i0 * k + p;
            for (long i = i0; i < i1; ++i, ap += k) {
                const double bv = B[i * n + j];
                s0 += ap[0] * bv;
                s1 += ap[1] * bv;
                s2 += ap[2] * bv;
                s3 += ap[3] * bv;
            }
            c0[j] += s0;
            c0[n + j] += s1;
            c0[2 * n + j] += s2;
            c0[3 * n + j] += s3;
        }
    }
    for (; p < k; ++p) {
        double* c0 = C + p * n;
        long j = 0;
        for (; j + 4 <= n; j += 4) {
            __m256d r0 = _mm256_loadu_pd(c0 + j);
            for (long i = i0; i < i1; ++i)
                r0 = _mm256_fmadd_pd(_mm256_broadcast_sd(A + i * k + p), _mm256_loadu_pd(B + i * n + j), r0);
            _mm256_storeu_pd(c0 + j, r0);
        }
        for (; j < n; ++j) {
            double s = 0;
            for (long i = i0; i < i1; ++i) s += A[i * k + p] * B[i * n + j];
            c0[j] += s;
        }
    }
}

// Narrow products (few output columns): C (m x n) = A (m x k) * BT^T, with BT
// (n x k) the transposed right factor, as one dot product per output entry.
__attribute__((target("avx2,fma"))) void nt_dots_avx2(const double* A, long m, long k, const double* BT, long n,
                                                      double* C) {
    for (long i = 0; i < m; ++i) {
        const double* a = A + i * k;
        for (long j = 0; j < n; ++j) {
            const double* bt = BT + j * k;
            __m256d acc = _mm256_setzero_pd();
            long p = 0;
            for (; p + 4 <= k; p += 4) acc = _mm256_fmadd_pd(_mm256_loadu_pd(a + p), _mm256_loadu_pd(bt + p), acc);
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, acc);
            double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            for (; p < k; ++p) s += a[p] * bt[p];
            C[i * n + j] = s;
        }
    }
}

// Narrow transposed products: CT (n x k) = B^T A with A (m x k), B (m x n), n small.
__attribute__((target("avx2,fma"))) void tn_narrow_avx2(const double* A, long m, long k, const double* B, long n,
                                                        double* CT) {
    std::fill(CT, CT + n * k, 0.0);
    for (long i = 0; i < m; ++i) {
        const double* a = A + i * k;
        for (long j = 0; j < n; ++j) {
            const __m256d w = _mm256_set1_pd(B[i * n + j]);
            double* c = CT + j * k;
            long p = 0;
            for (; p + 4 <= k; p += 4)
                _mm256_storeu_pd(c + p, _mm256_fmadd_pd(w, _mm256_loadu_pd(a + p), _mm256_loadu_pd(c + p)));
            for (; p < k; ++p) c[p] += B[i * n + j] * a[p];
        }
    }
}

void tn_avx2(const double* A, long m, long k, const double* B, long n, double* C) {
    std::fill(C, C + k * n, 0.0);
    // Rows of A and B per chunk: both chunks fit the L1 cache together.
    const long bytes_per_row = (k + n) * static_cast<long>(sizeof(double));
    const long chunk = std::max(8L, std::min(256L, 24576L / std::max(1L, bytes_per_row)));
    for (long i0 = 0; i0 < m; i0 += chunk) tn_chunk_avx2(A, i0, std::min(m, i0 + chunk), k, B, n, C);
}

#endif

// The hand-written kernels pay off from about a vector width of columns on.
constexpr Eigen::Index kMinCols = 8;

}  // namespace

void matmul(const Mat& a, const Mat& b, Mat& out, const Mat* bias, Mat* relu) {
    out.resize(a.rows(), b.cols());
    if (relu) relu->resize(a.rows(), b.cols());
#ifdef VK_DENSE_X86
    if (has_avx2_fma() && b.cols() >= kMinCols && a.cols() > 0 && a.rows() > 0) {
        nn_avx2(a.data(), a.rows(), a.cols(), b.data(), b.cols(), out.data(), bias ? bias->data() : nullptr,
                relu ? relu->data() : nullptr);
        return;
    }
    if (has_avx2_fma() && b.cols() > 0 && a.cols() >= 4 && a.rows() > 0) {
        const Mat bt = b.transpose();
        nt_dots_avx2(a.data(), a.rows(), a.cols(), bt.data(), b.cols(), out.data());
        if (bias) out.rowwise() += bias->row(0);
        if (relu) *relu = out.unaryExpr([](double v) { return v < 0.0 ? 0.0 : v; });
        return;
    }
#endif
    out.noalias() = a * b;
    if (bias) out.rowwise() += bias->row(0);
    if (relu) *relu = out.unaryExpr([](double v) { return v < 0.0 ? 0.0 : v; });
}

void matmul_tn(const Mat& a, const Mat& b, Mat& out) {
    out.resize(a.cols(), b.cols());
#ifdef VK_DENSE_X86
    if (has_avx2_fma() && b.cols() >= kMinCols && a.rows() > 0 && a.cols() > 0) {
        tn_avx2(a.data(), a.rows(), a.cols(), b.data(), b.cols(), out.data());
        return;
    }
    if (has_avx2_fma() && b.cols() > 0 && a.cols() >= 4 && a.rows() > 0) {
        Mat ct(b.cols(), a.cols());
        tn_narrow_avx2(a.data(), a.rows(), a.cols(), b.data(), b.cols(), ct.data());
        out = ct.transpose();
        return;
    }
#endif
    out.noalias() = a.transpose() * b;
}

}  // namespace vk::models::gemm
