/*
 * Computes the sigmoid, tanh-derivative, ReLU and softmax functions, and the mean categorical
 * cross-entropy with its gradient at the logits. The element-wise functions hand a scalar formula
 * to map_nd or map_mat, so arrays and matrices follow the same arithmetic. Softmax asks
 * accel::available() on each call and either sends the whole input to the accelerated kernel or
 * normalises run by run in softmax_run. Both loss functions first pass through align, which turns
 * their arguments into two matrices of one shape, and only then test for emptiness and calculate.
 */
#include "kernels/activations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/accel_kernels.hpp"
#include "core/pyfmt.hpp"

namespace vk {
namespace {

// The output is sized before the transform because std::transform writes through the iterator and
// does not grow the vector.
template <class F> NdArray map_nd(const NdArray& x, F f) {
    NdArray out;
    out.shape = x.shape;
    out.data.resize(x.data.size());
    std::transform(x.data.begin(), x.data.end(), out.data.begin(), f);
    return out;
}
template <class F> Mat map_mat(const Mat& x, F f) { return x.unaryExpr(f); }

// The clip keeps exp finite: x = -1000 is treated as -500 and gives about 7e-218 instead of 0.
double clipped_sigmoid(double x) { return 1.0 / (1.0 + std::exp(-std::clamp(x, -500.0, 500.0))); }
double plain_sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// std::max(0.0, NaN) would return 0.0, since 0.0 < NaN is false; the explicit test lets NaN
// through.
double relu1(double x) { return std::isnan(x) ? x : std::max(0.0, x); }
double relu_d(double x) { return x > 0.0 ? 1.0 : 0.0; }

}  // namespace

double sigmoid(double x) { return clipped_sigmoid(x); }
Mat sigmoid(const Mat& x) { return map_mat(x, clipped_sigmoid); }
NdArray sigmoid(const NdArray& x) { return map_nd(x, clipped_sigmoid); }
double sigmoid_deriv(double s) { return s * (1.0 - s); }
Mat sigmoid_deriv(const Mat& s) { return map_mat(s, [](double v) { return v * (1.0 - v); }); }
NdArray sigmoid_deriv(const NdArray& s) { return map_nd(s, [](double v) { return v * (1.0 - v); }); }
double tanh_deriv(double t) { return 1.0 - t * t; }
Mat tanh_deriv(const Mat& t) { return map_mat(t, [](double v) { return 1.0 - v * v; }); }
NdArray tanh_deriv(const NdArray& t) { return map_nd(t, [](double v) { return 1.0 - v * v; }); }

namespace activation {

double relu(double x) { return relu1(x); }
Mat relu(const Mat& x) { return map_mat(x, relu1); }
NdArray relu(const NdArray& x) { return map_nd(x, relu1); }
Mat relu_derivative(const Mat& x) { return map_mat(x, relu_d); }
NdArray relu_derivative(const NdArray& x) { return map_nd(x, relu_d); }
double sigmoid(double x) { return plain_sigmoid(x); }
Mat sigmoid(const Mat& x) { return map_mat(x, plain_sigmoid); }
NdArray sigmoid(const NdArray& x) { return map_nd(x, plain_sigmoid); }
// Takes the pre-activation x, whereas sigmoid_deriv takes the sigmoid's output: x = 0 gives s =
// 0.5 and 0.25 here.
double sigmoid_derivative(double x) {
    const double s = plain_sigmoid(x);
    return s * (1.0 - s);
}
Mat sigmoid_derivative(const Mat& x) { return map_mat(x, [](double v) { return sigmoid_derivative(v); }); }
NdArray sigmoid_derivative(const NdArray& x) { return map_nd(x, [](double v) { return sigmoid_derivative(v); }); }

namespace {
// Softmax of `n` consecutive values in place, shifted by their maximum.
void softmax_run(double* p, std::size_t n) {
    if (n == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    double mx = p[0];
    // Once mx is NaN no comparison with a number replaces it, so one NaN turns the whole run into
    // NaN.
    for (std::size_t i = 1; i < n; ++i)
        if (p[i] > mx || std::isnan(p[i])) mx = p[i];
    // For {1, 2, 3} the differences are -2, -1 and 0, the terms 0.1353, 0.3679 and 1, and the
    // results 0.0900, 0.2447 and 0.6652. With finite values no exponent is above 0, so exp can't
    // overflow and the sum is at least 1.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // exp(0) is exactly 1: the maximum (and every value equal to it) needs no call.
        const double d = p[i] - mx;
        p[i] = d == 0.0 ? 1.0 : std::exp(d);
        sum += p[i];
    }
    for (std::size_t i = 0; i < n; ++i) p[i] /= sum;
}

void softmax_rows_into(const Mat& x, Mat& out) {
    out = x;
    if (out.cols() == 0 && out.rows() > 0) softmax_run(out.data(), 0);
    for (Eigen::Index r = 0; r < out.rows(); ++r) softmax_run(out.data() + r * out.cols(), out.cols());
}
}  // namespace

NdArray softmax_plain(const NdArray& x) {
    NdArray out = x;
    if (out.ndim() <= 1) {
        softmax_run(out.ptr(), out.size());
        return out;
    }
    const std::size_t last = static_cast<std::size_t>(out.shape.back());
    // The leading axes collapse into runs: shape (2, 3, 4) gives 6 runs of 4 values.
    const std::size_t rows = NdArray::count({out.shape.begin(), out.shape.end() - 1});
    if (last == 0 && rows > 0) softmax_run(out.ptr(), 0);  // raises
    for (std::size_t r = 0; r < rows; ++r) softmax_run(out.ptr() + r * last, last);
    return out;
}

Mat softmax_rows_plain(const Mat& x) {
    Mat out;
    softmax_rows_into(x, out);
    return out;
}

NdArray softmax(const NdArray& x) {
    if (accel::available()) return accel::call_array("optimized_softmax_2d", {&x}, x.shape);
    return softmax_plain(x);
}

void softmax_into(const Mat& x, Mat& out) {
    if (accel::available()) {
        out = softmax(x);
        return;
    }
    softmax_rows_into(x, out);
}

Mat softmax(const Mat& x) {
    if (accel::available()) {
        NdArray nd = NdArray::from(x);
        NdArray r = accel::call_array("optimized_softmax_2d", {&nd}, nd.shape);
        // The Map only views r's buffer; conversion to the returned Mat copies the values before r
        // is destroyed.
        return Eigen::Map<const Mat>(r.ptr(), x.rows(), x.cols());
    }
    return softmax_rows_plain(x);
}

}  // namespace activation

namespace loss {
namespace {

std::string shape_text(const Mat& m) { return pyfmt::shape({m.rows(), m.cols()}); }

Mat to_rows(const NdArray& a, const char* what) {
    if (a.ndim() == 0) throw ValueError(std::string(what) + " must have at least one dimension");
    if (a.ndim() > 2) throw ValueError(std::string(what) + " must have one or two dimensions");
    if (a.ndim() == 1) return Eigen::Map<const Mat>(a.ptr(), 1, a.shape[0]);
    return Eigen::Map<const Mat>(a.ptr(), a.shape[0], a.shape[1]);
}

// Class indices given as a vector for a multi-row prediction become one-hot rows.
bool as_class_indices(const NdArray& y_true, const Mat& y_pred, Mat& onehot) {
    // With y_pred of shape (2, 3), y_true {2, 0} becomes the rows {0, 0, 1} and {1, 0, 0}. When
    // this returns false, align reads the vector as a single row instead.
    if (y_true.ndim() != 1 || y_pred.rows() < 2 || y_true.shape[0] != y_pred.rows()) return false;
    for (double v : y_true.data)
        if (!(v >= 0.0 && v < static_cast<double>(y_pred.cols()) && v == std::floor(v))) return false;
    onehot = Mat::Zero(y_pred.rows(), y_pred.cols());
    for (Eigen::Index i = 0; i < onehot.rows(); ++i) onehot(i, static_cast<Eigen::Index>(y_true.data[i])) = 1.0;
    return true;
}

// Steps shared by the loss and its gradient: rows, class indices, alignment.
void align(const NdArray& yt_in, const NdArray& yp_in, Mat& yt, Mat& yp, const char* line_head) {
    // y_pred is converted first because its row and column counts decide whether y_true can be
    // class indices.
    yp = to_rows(yp_in, "y_pred");
    if (!as_class_indices(yt_in, yp, yt)) yt = to_rows(yt_in, "y_true");
    const Eigen::Index r = std::min(yt.rows(), yp.rows()), c = std::min(yt.cols(), yp.cols());
    if (yt.rows() != yp.rows() || yt.cols() != yp.cols()) {
        io::print(std::string(line_head) + shape_text(yt) + " y_pred=" + shape_text(yp) + " — aligning to " +
                  pyfmt::shape({r, c}));
        // The corner is a view into the matrix being assigned, so eval() copies it out before the
        // assignment resizes that storage.
        yt = yt.topLeftCorner(r, c).eval();
        yp = yp.topLeftCorner(r, c).eval();
    }
}

}  // namespace

double categorical_crossentropy(const NdArray& y_true, const NdArray& y_pred) {
    Mat yt, yp;
    align(y_true, y_pred, yt, yp, "[!] Shape mismatch in crossentropy: y_true=");
    // The bounds keep each logarithm between about -11.51 and -0.00001, so a predicted 0 costs a
    // finite amount.
    yp = yp.unaryExpr([](double v) { return std::isnan(v) ? v : std::clamp(v, 1e-5, 0.99999); });
    if (yt.size() == 0 || yp.size() == 0) {
        io::print("[!] Empty arrays after alignment — returning safe default loss");
        return 1.0;
    }
    double total = 0.0;
    for (Eigen::Index i = 0; i < yt.rows(); ++i) {
        double row = 0.0;
        for (Eigen::Index j = 0; j < yt.cols(); ++j) row += yt(i, j) * std::log(yp(i, j));
        total += row;
    }
    // Rows are counted after alignment. For one row with y_true {0, 1} and y_pred {0.3, 0.7} the
    // result is -ln(0.7), about 0.357.
    return -(total / static_cast<double>(yt.rows()));
}

double categorical_crossentropy(const Mat& y_true, const Mat& y_pred) {
    return categorical_crossentropy(NdArray::from(y_true), NdArray::from(y_pred));
}

Mat softmax_crossentropy_derivative(const NdArray& y_true, const NdArray& y_pred) {
    Mat yt, yp;
    align(y_true, y_pred, yt, yp, "[!] Shape mismatch in crossentropy derivative: y_true=");
    if (yt.size() == 0 || yp.size() == 0) {
        io::print("[!] Empty arrays after alignment — returning zero gradient");
        return Mat::Zero(1, 1);
    }
    // For softmax outputs the gradient at the logits reduces to prediction minus target; the
    // division matches the loss being a mean over rows. {0.3, 0.7} against {0, 1} gives {0.3,
    // -0.3}.
    return (yp - yt) / static_cast<double>(yt.rows());
}

Mat softmax_crossentropy_derivative(const Mat& y_true, const Mat& y_pred) {
    return softmax_crossentropy_derivative(NdArray::from(y_true), NdArray::from(y_pred));
}

}  // namespace loss
}  // namespace vk
