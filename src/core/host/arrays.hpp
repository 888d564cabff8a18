// numpy <-> Eigen conversions for the binding layer. Inputs accept any numeric
// dtype, nested lists and scalars; anything else is a clear TypeError or
// ValueError. Outputs are either copies (fresh arrays) or writable views of a
// C++ buffer that keep their owner alive.
#pragma once
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/array.hpp"

namespace vk::host {
namespace py = pybind11;

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The input as a C-contiguous float64 array (no copy when it already is one).
// TypeError for non-numeric data (text, objects, complex), ValueError for
// ragged nesting.
F64Array as_f64(py::handle obj, const char* what = "array");

// Inputs of fixed rank. as_mat: 2-D; a 1-D input becomes one row and a scalar a
// 1x1 matrix. as_vec: 0-D or 1-D. as_nd: any rank.
Mat as_mat(py::handle obj, const char* what = "array");
Vec as_vec(py::handle obj, const char* what = "array");
NdArray as_nd(py::handle obj, const char* what = "array");

// Fresh numpy arrays holding a copy.
py::array_t<double> to_numpy(const Mat& m);
py::array_t<double> to_numpy(const Vec& v);
py::array_t<double> to_numpy(const NdArray& a);
py::array_t<float> to_numpy(const MatF& m);

// Writable views of a C++ buffer; `owner` is kept alive by the view.
py::array_t<double> view(Mat& m, py::handle owner);
py::array_t<double> view(Vec& v, py::handle owner);
py::array_t<double> view(NdArray& a, py::handle owner);

// Copies `src` into `dst` after checking that the shapes agree (assignment of
// a parameter from the host).
void assign(Mat& dst, py::handle src, const char* what);
void assign(NdArray& dst, py::handle src, const char* what);

}  // namespace vk::host
