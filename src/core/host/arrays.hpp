// numpy <-> Eigen conversions for the binding layer. Inputs accept any numeric
// dtype, nested lists and scalars; anything else is a clear TypeError or
// ValueError. Outputs are either copies (fresh arrays) or writable views of a
// C++ buffer that keep their owner alive.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/array.hpp"
#include "core/errors.hpp"
#include "core/typed_vec.hpp"

namespace vk::host {
namespace py = pybind11;

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A conversion to the array type A that keeps NumPy's error when it fails (an
// allocation too large for a broadcast shape, an object that will not convert):
// A::ensure clears it and hands back a null array.
template <class A> A ensure_array(py::handle obj) { return A(py::reinterpret_borrow<py::object>(obj)); }

// The input as a C-contiguous float64 array (no copy when it already is one).
// TypeError for non-numeric data (text, objects, complex), ValueError for
// ragged nesting.
F64Array as_f64(py::handle obj, const char* what = "array");

// Inputs of fixed rank. as_mat: 2-D; a 1-D input becomes one row and a scalar a
// 1x1 matrix. as_vec: 0-D or 1-D. as_nd: any rank.
Mat as_mat(py::handle obj, const char* what = "array");
Vec as_vec(py::handle obj, const char* what = "array");
NdArray as_nd(py::handle obj, const char* what = "array");

// The input seen in place when it is a C-contiguous float64 array (converted
// once otherwise); `keep` holds the buffer for as long as `view` is used.
struct BorrowedNd {
    F64Array keep;
    NdView view;
};
BorrowedNd borrow_nd(py::handle obj, const char* what = "array");
// The input as the host's array facility makes it (numpy.asarray, the element
// type inferred as numpy infers it), flattened in row-major order; nullopt when
// that is no array of booleans, integers or floats (ragged nesting, text,
// objects, complex numbers). The host's interrupts pass through.
std::optional<TypedVec> typed_flat(py::handle obj);
// The items of nested lists and tuples, depth first and left to right; any
// other item (an array or a text included) is taken as it is. ValueError for
// nesting deeper than the host's JSON limit (a list that contains itself).
py::list flatten_nested(py::handle seq);

// Fresh numpy arrays holding a copy.
py::array_t<double> to_numpy(const Mat& m);
py::array_t<double> to_numpy(const Vec& v);
py::array_t<double> to_numpy(const NdArray& a);
py::array_t<float> to_numpy(const MatF& m);
py::array to_numpy(const TypedVec& v);  // of its own element type

// Writable views of a C++ buffer; `owner` is kept alive by the view. Use these
// only for buffers that are never reallocated while their owner lives.
py::array_t<double> view(Mat& m, py::handle owner);
py::array_t<double> view(Vec& v, py::handle owner);
py::array_t<double> view(NdArray& a, py::handle owner);
// Writable views that keep the buffer itself alive: they stay valid when the
// model replaces the buffer (a view then shows the old one).
py::array_t<double> view(const std::shared_ptr<Mat>& m);
py::array_t<double> view(const std::shared_ptr<NdArray>& a);
// The same, None for an empty pointer.
py::object view_or_none(const std::shared_ptr<NdArray>& a);
// A fresh result handed over without a copy: the array takes over the buffer,
// and shared_buffer_behind finds it again when the array comes back.
py::array_t<double> adopt(NdArray&& a);
// The buffer an assignment binds: the very buffer behind a view that shows all
// of one (made by view(shared_ptr)), so that both owners hold it; otherwise a
// float64 copy of the value in a new buffer; null for None. `ndim` >= 0
// requires that many axes (ValueError otherwise).
std::shared_ptr<NdArray> shared_buffer_of(py::handle v, const char* what, int ndim = -1);
// The buffer behind a view that shows all of one; null for anything else.
std::shared_ptr<NdArray> shared_buffer_behind(py::handle v);

// Copies `src` into `dst` after checking that the shapes agree (assignment of
// a parameter from the host): ValueError "<what>: expected shape (..), got (..)".
void assign(Mat& dst, py::handle src, const char* what);
void assign(Vec& dst, py::handle src, const char* what);
void assign(NdArray& dst, py::handle src, const char* what);
// Shapes in the host's terms, and the error of a shape that does not fit.
std::vector<std::ptrdiff_t> dims(const Mat& m);
std::vector<std::ptrdiff_t> dims(const Vec& v);
std::vector<std::ptrdiff_t> dims(const NdArray& a);
ValueError shape_error(const char* what, const std::vector<std::ptrdiff_t>& want,
                       const std::vector<std::ptrdiff_t>& got);
// The same checks for an array already converted.
void copy_checked(Mat& dst, const NdArray& src, const char* what);
void copy_checked(Vec& dst, const NdArray& src, const char* what);
void copy_checked(NdArray& dst, const NdArray& src, const char* what);

}  // namespace vk::host
