// Dense arrays of the C++ layer: float64, row-major, as the host's arrays are.
// Higher-rank data is one contiguous buffer with a shape; Eigen maps view it.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <vector>

#include <Eigen/Dense>

namespace vk {

using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;
using RowVec = Eigen::Matrix<double, 1, Eigen::Dynamic>;
using MatF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using VecF = Eigen::VectorXf;
using MatMap = Eigen::Map<Mat>;
using ConstMatMap = Eigen::Map<const Mat>;

// An n-dimensional float64 array in one contiguous row-major buffer.
struct NdArray {
    std::vector<std::ptrdiff_t> shape;
    std::vector<double> data;

    NdArray() = default;
    explicit NdArray(std::vector<std::ptrdiff_t> s, double fill = 0.0) : shape(std::move(s)) {
        data.assign(count(shape), fill);
    }
    static std::size_t count(const std::vector<std::ptrdiff_t>& s) {
        return std::accumulate(s.begin(), s.end(), std::size_t{1},
                               [](std::size_t a, std::ptrdiff_t b) { return a * static_cast<std::size_t>(b); });
    }
    std::size_t size() const { return data.size(); }
    int ndim() const { return static_cast<int>(shape.size()); }
    double* ptr() { return data.data(); }
    const double* ptr() const { return data.data(); }
    // View as (rows, cols) where cols is the last axis and rows the product of the others.
    MatMap as_matrix() {
        std::ptrdiff_t cols = shape.empty() ? 1 : shape.back();
        std::ptrdiff_t rows = cols ? static_cast<std::ptrdiff_t>(size()) / cols : 0;
        return MatMap(data.data(), rows, cols);
    }
    ConstMatMap as_matrix() const {
        std::ptrdiff_t cols = shape.empty() ? 1 : shape.back();
        std::ptrdiff_t rows = cols ? static_cast<std::ptrdiff_t>(size()) / cols : 0;
        return ConstMatMap(data.data(), rows, cols);
    }
    static NdArray from(const Mat& m) {
        NdArray a({m.rows(), m.cols()});
        std::copy(m.data(), m.data() + m.size(), a.data.begin());
        return a;
    }
};

// A borrowed n-dimensional float64 array in row-major order: whoever made it
// keeps the buffer alive and unchanged while the view is in use.
struct NdView {
    const double* data = nullptr;
    std::vector<std::ptrdiff_t> shape;

    NdView() = default;
    NdView(const double* d, std::vector<std::ptrdiff_t> s) : data(d), shape(std::move(s)) {}
    NdView(const NdArray& a) : data(a.ptr()), shape(a.shape) {}  // NOLINT: a view of any array
    std::size_t size() const { return NdArray::count(shape); }
    int ndim() const { return static_cast<int>(shape.size()); }
    NdArray copy() const {
        NdArray a(shape);
        std::copy(data, data + size(), a.data.begin());
        return a;
    }
};

}  // namespace vk
