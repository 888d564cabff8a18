// Activation functions, the softmax and the categorical cross-entropy loss with
// its gradient. Plain functions on numbers, matrices and n-dimensional arrays.
#pragma once
#include "core/array.hpp"

namespace vk {

// ---- Module functions used by the recurrent cell -------------------------------
// 1 / (1 + exp(-clip(x, -500, 500))): never exactly 0 in double precision.
double sigmoid(double x);
Mat sigmoid(const Mat& x);
NdArray sigmoid(const NdArray& x);
// s * (1 - s) for a sigmoid output s.
double sigmoid_deriv(double s);
Mat sigmoid_deriv(const Mat& s);
NdArray sigmoid_deriv(const NdArray& s);
// 1 - t^2 for a tanh output t.
double tanh_deriv(double t);
Mat tanh_deriv(const Mat& t);
NdArray tanh_deriv(const NdArray& t);

// ---- Activation: functions of the pre-activation x -----------------------------
namespace activation {
double relu(double x);  // max(0, x); NaN stays NaN
Mat relu(const Mat& x);
NdArray relu(const NdArray& x);
Mat relu_derivative(const Mat& x);  // 1.0 where x > 0, else 0.0 (NaN gives 0.0)
NdArray relu_derivative(const NdArray& x);
double sigmoid(double x);  // 1 / (1 + exp(-x)), no clipping: exactly 0.0 below about -709.78
Mat sigmoid(const Mat& x);
NdArray sigmoid(const NdArray& x);
double sigmoid_derivative(double x);  // sigma(x) * (1 - sigma(x))
Mat sigmoid_derivative(const Mat& x);
NdArray sigmoid_derivative(const NdArray& x);
// Softmax shifted by the maximum. Up to one dimension: over all elements (a 0-D
// input gives 1.0). Two or more: along the last axis (rows of a matrix).
// Uses the accelerated kernel when it is available at the time of the call.
// ValueError when the normalised axis holds no elements.
NdArray softmax(const NdArray& x);
Mat softmax(const Mat& x);  // row-wise
void softmax_into(const Mat& x, Mat& out);  // the same into a reused buffer
// The same computations without consulting the accelerated kernel.
NdArray softmax_plain(const NdArray& x);
Mat softmax_rows_plain(const Mat& x);
}  // namespace activation

// ---- Loss -----------------------------------------------------------------------
namespace loss {
// Mean over rows of -sum(y_true * ln(clip(y_pred, 1e-5, 0.99999))).
// Arguments of up to two dimensions; a 1-D argument is one row, except that a
// 1-D y_true of whole numbers in [0, classes) whose length equals the row count
// of a y_pred of two or more rows is read as class indices (one-hot rows).
// Shapes that still differ print one "[!] Shape mismatch in crossentropy" line
// and are cut to the common (rows, cols); empty data prints a line and gives
// 1.0. A non-finite loss is returned as it is (NaN or infinity), never hidden.
// ValueError for 0-D or >2-D arguments.
double categorical_crossentropy(const NdArray& y_true, const NdArray& y_pred);
double categorical_crossentropy(const Mat& y_true, const Mat& y_pred);
// (y_pred - y_true) / rows after the same alignment (y_pred not clipped); a
// (1, 1) zero matrix with a printed line for empty data.
Mat softmax_crossentropy_derivative(const NdArray& y_true, const NdArray& y_pred);
Mat softmax_crossentropy_derivative(const Mat& y_true, const Mat& y_pred);
}  // namespace loss

}  // namespace vk
