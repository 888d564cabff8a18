// Finite-difference gradients and the norm helpers the geometry measures are
// built from. Shapes follow the host array facility: the gradient along an axis
// has the input's shape, central differences inside, one-sided at both ends.
#pragma once
#include <vector>

#include "core/array.hpp"

namespace vk {

// Gradient along one axis with unit spacing: (a[i+1] - a[i-1]) / 2 inside,
// a[1] - a[0] and a[n-1] - a[n-2] at the ends. A negative axis counts from the
// end. ValueError when the axis holds fewer than 2 points or does not exist.
NdArray gradient(const NdArray& a, int axis);
// The same into a caller's buffer of the input's size (no allocation).
void gradient_into(const double* x, const std::vector<std::ptrdiff_t>& shape, int axis, double* out);
// The gradients along every axis 0..ndim-1, in order (one element for 1-D input,
// none for a 0-D input).
std::vector<NdArray> gradient(const NdArray& a);
// Matrix forms: axis 0 runs down the rows, axis 1 along a row.
Mat gradient(const Mat& a, int axis);

// The input viewed as (first extent, product of the others) in row-major order;
// a 1-D vector of n values becomes n rows of one column. ValueError for a 0-D
// input or an input with no rows (its column count is undefined).
NdArray reshape_rows(const NdArray& a);
// The first min(rows, 10) rows and first min(cols, 10) columns of a sample of two
// or more dimensions (further axes whole), flattened row-major to 1-D.
// ValueError for a sample of fewer than two dimensions.
NdArray block10(const NdArray& a);

// Euclidean norms along the last axis, averaged over every other position.
// A 1-D input gives its single norm, a 0-D input its absolute value.
double mean_row_norm(const NdArray& a);
// The same for a list of per-axis gradients stacked on a new leading axis.
double mean_row_norm(const std::vector<NdArray>& grads);
// Square root of the sum of squares of every element.
double whole_norm(const NdArray& a);
double whole_norm(const std::vector<NdArray>& grads);
// whole_norm(gradient(a)) in one pass over the input, without materialising the
// gradients (the same sums in the same order). ValueError as gradient() gives.
double whole_gradient_norm(const NdView& a);
// Per point of the sample, the Euclidean norm of its vector of partial
// differences (the gradients stacked on a new last axis). grads must share a shape.
std::vector<double> point_magnitudes(const std::vector<NdArray>& grads);
// Count, mean and population variance of the finite point magnitudes of a
// sample (as point_magnitudes of its gradients would give them), accumulated
// row by row without materialising the gradients or the magnitudes. ValueError
// when an axis holds fewer than 2 points (as gradient() says).
struct Moments {
    double count = 0.0, mean = 0.0, m2 = 0.0;  // m2: sum of squared deviations
    double variance() const { return m2 / count; }
};
Moments magnitude_moments(const NdView& a);

// Mean and population standard deviation (divisor n) of all elements; NaN when empty.
double mean_of(const std::vector<double>& v);
double pstd_of(const std::vector<double>& v);

}  // namespace vk
