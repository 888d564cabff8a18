// Matrix products of the dense layers' hot path on row-major float64 buffers,
// with AVX2/FMA kernels picked at run time when the processor has them and
// Eigen's products otherwise.
#pragma once
#include "core/array.hpp"

namespace vk::models::gemm {

// out (m x n) = a (m x k) * b (k x n), then each row plus `bias` (1 x n) when
// given; `relu`, when given, receives max(out, 0) (NaN kept) in the same pass.
void matmul(const Mat& a, const Mat& b, Mat& out, const Mat* bias = nullptr, Mat* relu = nullptr);
// out (k x n) = a^T * b, with a (m x k) and b (m x n).
void matmul_tn(const Mat& a, const Mat& b, Mat& out);

}  // namespace vk::models::gemm
