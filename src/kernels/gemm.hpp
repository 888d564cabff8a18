// Matrix products on row-major float64 buffers for the models' hot paths. On
// processors with AVX2 and FMA a register-blocked kernel runs (chosen at run
// time, so the module still loads on older processors, which take Eigen's
// products); large products are split over up to four threads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "core/array.hpp"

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
// Threads worth using for n rows and about `work` multiply-adds (1 for small passes).
std::ptrdiff_t thread_budget(std::ptrdiff_t n, double work);
// Runs fn over [0, n) in row ranges, on up to four threads when `work` is large
// enough to pay for them. fn must not throw.
template <class F>
void parallel_rows(std::ptrdiff_t n, double work, F&& fn) {
    const std::ptrdiff_t T = thread_budget(n, work);
    if (T <= 1) {
        fn(std::ptrdiff_t(0), n);
        return;
    }
    const std::ptrdiff_t chunk = (n + T - 1) / T;
    std::vector<std::thread> pool;
    for (std::ptrdiff_t t = 1; t < T && t * chunk < n; ++t)
        pool.emplace_back([&fn, t, chunk, n] { fn(t * chunk, std::min(n, (t + 1) * chunk)); });
    fn(std::ptrdiff_t(0), std::min(n, chunk));
    for (auto& th : pool) th.join();
}

}  // namespace vk::gemm
