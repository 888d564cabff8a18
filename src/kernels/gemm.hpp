// Matrix products on row-major float64 buffers for the models' hot paths: a
// thin dispatch over OpenBLAS (run single-threaded in each caller). Tiny
// products, where a library call costs more than the arithmetic, take a
// register-blocked kernel on processors with AVX2 and FMA; products of a few
// million multiply-adds and more are split by rows (or columns) over the shared
// compute pool (kernels/pool.hpp), so no product starts a thread.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>

#include "core/array.hpp"
#include "kernels/pool.hpp"

namespace vk::gemm {

// A row-major operand of a product, used as it is or transposed.
struct MatArg {
    const double* p;
    std::ptrdiff_t rows, cols;  // of the stored matrix
    bool t = false;
};
inline MatArg arg(const Mat& m, bool t = false) { return {m.data(), m.rows(), m.cols(), t}; }
inline MatArg arg(const NdArray& a, bool t = false) {
    return {a.ptr(), a.ndim() ? a.shape[0] : 1, a.ndim() ? std::ptrdiff_t(a.size()) / std::max<std::ptrdiff_t>(a.shape[0], 1) : 1, t};
}
// Work on finished rows [r0, r1) of a product, run by the thread that computed
// them while they are still in its cache (a layer's bias and activation, say).
using RowEpilogue = std::function<void(std::ptrdiff_t r0, std::ptrdiff_t r1)>;
// C = op(A) * op(B), or C += op(A) * op(B) with accumulate (C already sized).
void matmul(const MatArg& A, const MatArg& B, Mat& C, bool accumulate = false, const RowEpilogue* epilogue = nullptr);
// The same on row-major blocks whose rows lie lda, ldb, ldc elements apart.
void matmul_ld(const MatArg& A, std::ptrdiff_t lda, const MatArg& B, std::ptrdiff_t ldb, double* C, std::ptrdiff_t ldc,
               bool accumulate = false, const RowEpilogue* epilogue = nullptr);
// C (resized) = A * B with `bias` (N values) added to each row and, when relu is
// given (already M x N), max(C, 0) (NaN and -0 kept) in it: the same bits as
// matmul with an epilogue of ew::bias_relu, made as the product's tiles store
// their sums. False (nothing done) where matmul would run the product on
// another road than the library's own narrow kernel in one piece.
bool matmul_bias_relu(const Mat& A, const Mat& B, const double* bias, Mat& C, Mat* relu);
// C (resized) = A * B (A and B as stored) where each row of C is worked out
// from its row of A alone, whatever rows come with it and however the rows are
// shared over threads: every entry one multiply-add chain over the inner size
// in order (slices of 256 added up in order past that), on the library's own
// kernel at any width. The epilogue, when given, runs on each block of finished
// rows. For passes whose answers must not depend on the batch they are asked
// in (a model's prediction). Without AVX2 and FMA a plain loop keeps the same
// property. Always true.
bool matmul_exact_rows(const Mat& A, const Mat& B, Mat& C, const RowEpilogue* epilogue = nullptr);
// C = s * (op(A) * op(B)): each entry the product's sum times s, as matmul and
// then C's scaling give it (C resized).
void matmul_scaled(const MatArg& A, const MatArg& B, Mat& C, double s);
// The library's own kernel where matmul_ld runs a product of M rows, N wide
// with inner size K (no epilogue) straight on it, else null: kernel(at, A, lda,
// B, ldb, bt, C, ldc, M, N, K, accumulate, scale) gives the same bits as
// matmul_ld(A, lda, B, ldb, C, ldc, accumulate) (A and B transposed with at and
// bt), each sum multiplied by *scale as it is stored when scale is not null
// (only without accumulate); rows lie less than 2**31 entries apart. For
// products repeated at one shape.
using NarrowKernel = void (*)(bool, const double*, std::ptrdiff_t, const double*, std::ptrdiff_t, bool, double*,
                              std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, bool, const double*);
NarrowKernel narrow_kernel(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K);
// C (M x N, packed) = A (M x K, rows lda apart) * B^T for B (N x K, packed) with
// an inner size K of at most 4 (a layer with a few outputs handing its gradient
// down), zeroed where the matching entry of z (M x N, packed) is not above 0:
// in one pass, with the same bits as matmul_ld followed by
// ew::relu_mask_inplace. False (nothing done) where matmul_ld would run the
// product on another kernel than the library's own narrow one.
bool thin_product_masked(const double* A, std::ptrdiff_t lda, std::ptrdiff_t M, std::ptrdiff_t K, const double* B,
                         std::ptrdiff_t N, const double* z, double* C);
// Makes rows [r0, r1) of a product's operand into `out` (r1 - r0 rows, packed).
using RowFill = std::function<void(std::ptrdiff_t r0, std::ptrdiff_t r1, double* out)>;
// C (k x n) = A^T B for A (rows x k, row-major) and a B (rows x n) that `fill`
// makes: the same sums as matmul(arg(A, true), arg(B), C) on the whole of B.
// Where that product runs in slices of B's rows on one thread, each slice is
// made just before the kernel reads it, in a scratch block that stays in cache;
// where it runs them on several threads, the thread that runs a slice makes it
// in its rows of `whole`; otherwise fill makes all of B at once in `whole`. fill
// sees every row once, and may be called from several threads at once (on
// different rows). With `sums`, B's column sums, taken row after row in order,
// are added into sums[0, n) (the same bits however the product runs).
void matmul_tn_streamed(const double* A, std::ptrdiff_t rows, std::ptrdiff_t k, std::ptrdiff_t n, const RowFill& fill,
                        Mat& C, Mat& whole, double* sums = nullptr);
// True when products with inner size and width of at most 256 run on the library's own register-tiled kernel (OpenBLAS's
// core has no small-matrix kernels and the processor has AVX2): such a product
// then gives every row the same arithmetic however its rows are split.
bool narrow_products();
// Products of fewer multiply-adds than this run on a kernel of their own (with
// AVX2 and FMA), whose rounding may differ from the larger products' kernels.
inline constexpr double kTinyProduct = 4096.0;
// True when a product of at least kTinyProduct and at most a million
// multiply-adds, of inner size and width up to 128, gives each row of its
// result the same arithmetic whatever rows it is taken with (OpenBLAS's
// small-matrix kernels, or the library's own where narrow_products()).
bool row_exact_products();
// The length of the inner-dimension slices matmul_ld runs a product of M rows
// (N wide, inner size K) in, each one pass of the kernel added up in C in
// order (K: one slice), when it runs the product in one piece or shares its
// slices over the pool; 0 when it splits it into pieces of rows, runs it on
// the tiny kernel, or does not take it to OpenBLAS or the library's own kernel.
std::ptrdiff_t inner_slices(std::ptrdiff_t M, std::ptrdiff_t N, std::ptrdiff_t K);
// C = op(A) op(B) in one piece with the inner dimension in slices of kc (a
// value inner_slices gave for at least as many rows): where
// row_exact_products(), each row comes out as in the product inner_slices was
// asked about, at any width. Where narrow_products(), the library's own kernel
// runs slices of up to 256 however wide the product is (matmul_ld gives one
// wider than 256 to OpenBLAS's packed kernels, which form a row's sums by
// where it lies among the product's rows).
void matmul_ld_slices(const MatArg& A, std::ptrdiff_t lda, const MatArg& B, std::ptrdiff_t ldb, double* C,
                      std::ptrdiff_t ldc, std::ptrdiff_t kc);
// Threads worth using for n rows and about `work` multiply-adds: 1 below a few
// million, then one per million up to the pool's width.
std::ptrdiff_t thread_budget(std::ptrdiff_t n, double work);
// Runs fn over [0, n) in row ranges, on the shared pool when `work` is large
// enough to pay for more than one thread. fn must not throw.
template <class F>
void parallel_rows(std::ptrdiff_t n, double work, F&& fn) {
    const std::ptrdiff_t T = thread_budget(n, work);
    if (T <= 1) {
        fn(std::ptrdiff_t(0), n);
        return;
    }
    const std::ptrdiff_t chunk = (n + T - 1) / T;
    pool::for_each((n + chunk - 1) / chunk, [&fn, chunk, n](std::ptrdiff_t t) {
        fn(t * chunk, std::min(n, (t + 1) * chunk));
    });
}

}  // namespace vk::gemm
