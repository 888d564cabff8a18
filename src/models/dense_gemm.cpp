#include "models/dense_gemm.hpp"

#include "kernels/gemm.hpp"

namespace vk::models::gemm {

void matmul(const Mat& a, const Mat& b, Mat& out, const Mat* bias, Mat* relu) {
    const Eigen::Index n = b.cols();
    if (relu) relu->resize(a.rows(), n);
    if (!bias && !relu) {
        vk::gemm::matmul(vk::gemm::arg(a), vk::gemm::arg(b), out);
        return;
    }
    // Bias and ReLU on each block of rows right after the thread computed it.
    vk::gemm::RowEpilogue finish = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        for (std::ptrdiff_t i = r0; i < r1; ++i) {
            double* row = out.data() + i * n;
            double* r = relu ? relu->data() + i * n : nullptr;
            for (Eigen::Index j = 0; j < n; ++j) {
                if (bias) row[j] += bias->data()[j];
                if (r) r[j] = row[j] < 0.0 ? 0.0 : row[j];
            }
        }
    };
    vk::gemm::matmul(vk::gemm::arg(a), vk::gemm::arg(b), out, false, &finish);
}

void matmul_tn(const Mat& a, const Mat& b, Mat& out) {
    vk::gemm::matmul(vk::gemm::arg(a, true), vk::gemm::arg(b), out);
}

}  // namespace vk::models::gemm
