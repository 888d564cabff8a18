// The dense layers' products: the shared matrix product plus the layer's bias
// and ReLU applied in one pass over the result.
#pragma once
#include "core/array.hpp"

namespace vk::models::gemm {

// out (m x n) = a (m x k) * b (k x n), then each row plus `bias` (1 x n) when
// given; `relu`, when given, receives max(out, 0) (NaN kept).
void matmul(const Mat& a, const Mat& b, Mat& out, const Mat* bias = nullptr, Mat* relu = nullptr);
// The same where each row of out comes from its row of a alone, whatever rows
// come with it (the kernels' row-exact product where the processor has one,
// else matmul): a prediction pass answers a row alike alone and in any batch.
void matmul_exact_rows(const Mat& a, const Mat& b, Mat& out, const Mat* bias = nullptr, Mat* relu = nullptr);
// out (k x n) = a^T * b, with a (m x k) and b (m x n).
void matmul_tn(const Mat& a, const Mat& b, Mat& out);

}  // namespace vk::models::gemm
