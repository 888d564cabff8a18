#include "models/dense_gemm.hpp"

#include "kernels/gemm.hpp"

namespace vk::models::gemm {

void matmul(const Mat& a, const Mat& b, Mat& out, const Mat* bias, Mat* relu) {
    vk::gemm::matmul(vk::gemm::arg(a), vk::gemm::arg(b), out);
    const Eigen::Index n = out.cols();
    if (relu) relu->resize(out.rows(), n);
    if (!bias && !relu) return;
    for (Eigen::Index i = 0; i < out.rows(); ++i) {
        double* row = out.data() + i * n;
        double* r = relu ? relu->data() + i * n : nullptr;
        for (Eigen::Index j = 0; j < n; ++j) {
            if (bias) row[j] += bias->data()[j];
            if (r) r[j] = row[j] < 0.0 ? 0.0 : row[j];
        }
    }
}

void matmul_tn(const Mat& a, const Mat& b, Mat& out) {
    vk::gemm::matmul(vk::gemm::arg(a, true), vk::gemm::arg(b), out);
}

}  // namespace vk::models::gemm
