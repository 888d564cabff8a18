#include "models/dense_gemm.hpp"

#include "kernels/elementwise.hpp"
#include "kernels/gemm.hpp"

namespace vk::models::gemm {

void matmul(const Mat& a, const Mat& b, Mat& out, const Mat* bias, Mat* relu) {
    const Eigen::Index n = b.cols();
    if (relu) relu->resize(a.rows(), n);
    if (!bias && !relu) {
        vk::gemm::matmul(vk::gemm::arg(a), vk::gemm::arg(b), out);
        return;
    }
    // On the narrow kernel the tiles add the bias (and take the ReLU) as they
    // store their sums.
    if (bias && vk::gemm::matmul_bias_relu(a, b, bias->data(), out, relu)) return;
    // Bias and ReLU on each block of rows right after the thread computed it.
    vk::gemm::RowEpilogue finish = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        ew::bias_relu(out.data() + r0 * n, r1 - r0, n, bias ? bias->data() : nullptr,
                      relu ? relu->data() + r0 * n : nullptr);
    };
    vk::gemm::matmul(vk::gemm::arg(a), vk::gemm::arg(b), out, false, &finish);
}

void matmul_exact_rows(const Mat& a, const Mat& b, Mat& out, const Mat* bias, Mat* relu) {
    const Eigen::Index n = b.cols();
    if (relu) relu->resize(a.rows(), n);
    // The narrow kernel's folded bias and ReLU take the whole product in one
    // piece, each entry one chain over the inner size: the same sums.
    if (bias && vk::gemm::matmul_bias_relu(a, b, bias->data(), out, relu)) return;
    vk::gemm::RowEpilogue finish = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        ew::bias_relu(out.data() + r0 * n, r1 - r0, n, bias ? bias->data() : nullptr,
                      relu ? relu->data() + r0 * n : nullptr);
    };
    if (vk::gemm::matmul_exact_rows(a, b, out, bias || relu ? &finish : nullptr)) return;
    matmul(a, b, out, bias, relu);
}

void matmul_tn(const Mat& a, const Mat& b, Mat& out) {
    vk::gemm::matmul(vk::gemm::arg(a, true), vk::gemm::arg(b), out);
}

}  // namespace vk::models::gemm
