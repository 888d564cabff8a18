/*
 * Moves numeric data between Python objects and the C++ containers, either by copying or by
 * sharing one buffer. Input meant as doubles passes through `as_f64`; `as_mat`, `as_vec` and
 * `as_nd` copy its result, while `borrow_nd` only points into it. Output is a copy from `to_numpy`
 * or a view whose base object keeps the C++ memory alive. For a shared buffer that base is a named
 * capsule holding a `shared_ptr`, and `shared_buffer_of` uses the name to recover the buffer when
 * Python hands the view back. `typed_flat` keeps the element type instead of converting to double.
 */
#include "core/host/arrays.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/host/host.hpp"
#include "core/pyfmt.hpp"

namespace vk::host {

F64Array as_f64(py::handle obj, const char* what) {
    if (py::isinstance<F64Array>(obj)) {
        auto a = py::reinterpret_borrow<py::array>(obj);
        // The same object comes back without a copy, so the result may share memory with the
        // caller's array.
        if (a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style))
            return py::reinterpret_borrow<F64Array>(obj);
    }
    py::module_ np = py::module_::import("numpy");
    py::array arr;
    try {
        arr = np.attr("asarray")(obj);
    } catch (py::error_already_set& e) {
        // Ragged nesting such as [[1, 2], [3]] either raises ValueError here or, in older numpy
        // releases, yields an object array, which is refused further down.
        if (e.matches(PyExc_ValueError))
            throw ValueError(std::string(what) + " must be a rectangular numeric array: " + e.what());
        throw;
    }
    char kind = arr.dtype().kind();
    // Only bool, integer and float kinds pass, so a list of strings is refused, not parsed, and a
    // complex array does not lose its imaginary part.
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        std::string dt = py::str(arr.dtype());
        if (kind == 'O') throw ValueError(std::string(what) + " must be a rectangular numeric array (got dtype object)");
        throw TypeError(std::string(what) + " must hold numbers, got dtype " + dt);
    }
    return vk::host::ensure_array<F64Array>(arr);
}

Mat as_mat(py::handle obj, const char* what) {
    F64Array a = as_f64(obj, what);
    if (a.ndim() > 2) throw ValueError(std::string(what) + " must be 2-D, got " + std::to_string(a.ndim()) + "-D");
    // A scalar becomes 1x1 and a 1-D input one row: shape (3,) gives rows 1, cols 3.
    py::ssize_t rows = a.ndim() == 2 ? a.shape(0) : 1;
    py::ssize_t cols = a.ndim() == 0 ? 1 : a.shape(a.ndim() - 1);
    Mat m(rows, cols);
    std::copy(a.data(), a.data() + a.size(), m.data());
    return m;
}

Vec as_vec(py::handle obj, const char* what) {
    F64Array a = as_f64(obj, what);
    if (a.ndim() > 1) throw ValueError(std::string(what) + " must be 1-D, got " + std::to_string(a.ndim()) + "-D");
    Vec v(a.size());
    std::copy(a.data(), a.data() + a.size(), v.data());
    return v;
}

BorrowedNd borrow_nd(py::handle obj, const char* what) {
    BorrowedNd b;
    b.keep = as_f64(obj, what);
    // The view points into the array held by `keep`, so it is valid only as long as that reference
    // is; when `as_f64` did not copy, it shows the caller's own memory.
    b.view = NdView(b.keep.data(), std::vector<std::ptrdiff_t>(b.keep.shape(), b.keep.shape() + b.keep.ndim()));
    return b;
}

NdArray as_nd(py::handle obj, const char* what) {
    F64Array a = as_f64(obj, what);
    NdArray out;
    out.shape.assign(a.shape(), a.shape() + a.ndim());
    out.data.assign(a.data(), a.data() + a.size());
    return out;
}

py::array_t<double> to_numpy(const Mat& m) {
    py::array_t<double> a({m.rows(), m.cols()});
    std::copy(m.data(), m.data() + m.size(), a.mutable_data());
    return a;
}

py::array_t<double> to_numpy(const Vec& v) {
    py::array_t<double> a(v.size());
    std::copy(v.data(), v.data() + v.size(), a.mutable_data());
    return a;
}

py::array_t<double> to_numpy(const NdArray& x) {
    py::array_t<double> a(std::vector<py::ssize_t>(x.shape.begin(), x.shape.end()));
    std::copy(x.data.begin(), x.data.end(), a.mutable_data());
    return a;
}

py::array_t<float> to_numpy(const MatF& m) {
    py::array_t<float> a({m.rows(), m.cols()});
    std::copy(m.data(), m.data() + m.size(), a.mutable_data());
    return a;
}

std::optional<TypedVec> typed_flat(py::handle obj) {
    // A plain numpy array of numbers in one C-ordered run of the native byte
    // order is read from its buffer as it stands.
    if (auto* t = py::detail::npy_api::get().PyArray_Type_; obj && Py_TYPE(obj.ptr()) == t) {
        auto arr = py::reinterpret_borrow<py::array>(obj);
        const py::dtype dt = arr.dtype();
        const char kind = dt.kind(), order = dt.byteorder();
        const auto size = dt.itemsize();
        if ((kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') && (order == '=' || order == '|') &&
            (size == 1 || size == 2 || size == 4 || size == 8) && (arr.flags() & py::array::c_style)) {
            TypedVec out;
            out.elem = kind == 'b' ? pyjson::Elem::Bool
                       : kind == 'i' ? pyjson::Elem::Int
                       : kind == 'u' ? pyjson::Elem::UInt
                                     : pyjson::Elem::Float;
            out.itemsize = static_cast<int>(size);
            out.bytes.resize(static_cast<std::size_t>(arr.nbytes()));
            if (!out.bytes.empty()) std::memcpy(out.bytes.data(), arr.data(), out.bytes.size());
            return out;
        }
    }
    py::module_ np = py::module_::import("numpy");
    py::array arr;
    try {
        arr = np.attr("asarray")(obj);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the host
        // instead of turning into an empty result.
        if (!e.matches(PyExc_Exception)) rethrow_host_error(e);
        return std::nullopt;
    }
    TypedVec out;
    const char kind = arr.dtype().kind();
    switch (kind) {
        case 'b': out.elem = pyjson::Elem::Bool; break;
        case 'i': out.elem = pyjson::Elem::Int; break;
        case 'u': out.elem = pyjson::Elem::UInt; break;
        case 'f': out.elem = pyjson::Elem::Float; break;
        // Object arrays end here too, for example from integers too large for 64 bits.
        default: return std::nullopt;
    }
    out.itemsize = static_cast<int>(arr.dtype().itemsize());
    if (out.itemsize != 1 && out.itemsize != 2 && out.itemsize != 4 && out.itemsize != 8) return std::nullopt;
    // One contiguous row of the native byte order.
    py::array flat = np.attr("ascontiguousarray")(arr.attr("reshape")(-1),
                                                  py::arg("dtype") = arr.dtype().attr("newbyteorder")("="));
    out.bytes.resize(static_cast<std::size_t>(flat.nbytes()));
    if (!out.bytes.empty()) std::memcpy(out.bytes.data(), flat.data(), out.bytes.size());
    return out;
}

// Collects the leaves in reading order: [1, [2, (3, 4)], 5] gives [1, 2, 3, 4, 5]. `seq` itself
// must be a list or tuple, since the size and item macros do not check the type.
py::list flatten_nested(py::handle seq) {
    py::list out;
    // Depth-first walk with an explicit stack of (sequence, next position).
    std::vector<std::pair<py::object, Py_ssize_t>> stack;
    stack.emplace_back(py::reinterpret_borrow<py::object>(seq), 0);
    while (!stack.empty()) {
        auto& [s, pos] = stack.back();
        PyObject* fast = s.ptr();
        const Py_ssize_t n = PyList_Check(fast) ? PyList_GET_SIZE(fast) : PyTuple_GET_SIZE(fast);
        if (pos >= n) {
            stack.pop_back();
            continue;
        }
        py::object item = py::reinterpret_borrow<py::object>(PyList_Check(fast) ? PyList_GET_ITEM(fast, pos)
                                                                                 : PyTuple_GET_ITEM(fast, pos));
        // This must advance before the push: `emplace_back` may reallocate the stack and leave
        // `pos` dangling, and the parent has to resume after this child.
        ++pos;
        if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
            // The limit also ends the walk of a list that contains itself.
            if (stack.size() >= 1000) throw ValueError("token ids nested too deeply to flatten");
            stack.emplace_back(std::move(item), 0);
        } else {
            out.append(item);
        }
    }
    return out;
}

py::array to_numpy(const TypedVec& v) {
    std::string name;
    switch (v.elem) {
        case pyjson::Elem::Bool: name = "bool"; break;
        case pyjson::Elem::Int: name = "int" + std::to_string(v.itemsize * 8); break;
        case pyjson::Elem::UInt: name = "uint" + std::to_string(v.itemsize * 8); break;
        case pyjson::Elem::Float: name = "float" + std::to_string(v.itemsize * 8); break;
    }
    py::array a(py::dtype::from_args(py::str(name)), std::vector<py::ssize_t>{static_cast<py::ssize_t>(v.size())});
    if (!v.bytes.empty()) std::memcpy(a.mutable_data(), v.bytes.data(), v.bytes.size());
    return a;
}

py::array_t<double> view(Mat& m, py::handle owner) {
    // A 2x3 matrix gets strides of 24 and 8 bytes, which matches row-major storage. `owner`
    // becomes the array's base and must keep the memory of `m` alive and in place.
    return py::array_t<double>({m.rows(), m.cols()}, {m.cols() * py::ssize_t(sizeof(double)), py::ssize_t(sizeof(double))},
                               m.data(), owner);
}

py::array_t<double> view(Vec& v, py::handle owner) {
    return py::array_t<double>({v.size()}, {py::ssize_t(sizeof(double))}, v.data(), owner);
}

py::array_t<double> view(NdArray& a, py::handle owner) {
    std::vector<py::ssize_t> shape(a.shape.begin(), a.shape.end()), strides(shape.size());
    py::ssize_t s = sizeof(double);
    // Strides grow from the last axis to the first: shape (2, 3, 4) gives 8, then 32, then 96
    // bytes.
    for (int i = int(shape.size()) - 1; i >= 0; --i) {
        strides[i] = s;
        s *= shape[i];
    }
    return py::array_t<double>(shape, strides, a.data.data(), owner);
}

namespace {

// The capsule behind a view of a shared buffer; its name tells the buffer's type,
// so an assignment can find the very buffer a view shows (shared_buffer_of).
template <class B> constexpr const char* keeper_name();
// The names must differ: the validity check compares them, which keeps a Mat keeper from being
// cast to an NdArray one.
template <> constexpr const char* keeper_name<Mat>() { return "Veskarim.shared Mat"; }
template <> constexpr const char* keeper_name<NdArray>() { return "Veskarim.shared NdArray"; }

template <class B> py::capsule keeper(const std::shared_ptr<B>& p) {
    // The capsule owns a heap copy of the `shared_ptr`, so the buffer lives until both the C++
    // holders and the numpy views have let go.
    auto* keep = new std::shared_ptr<B>(p);
    return py::capsule(keep, keeper_name<B>(), [](void* v) { delete static_cast<std::shared_ptr<B>*>(v); });
}

}  // namespace

std::vector<std::ptrdiff_t> dims(const Mat& m) { return {m.rows(), m.cols()}; }
std::vector<std::ptrdiff_t> dims(const Vec& v) { return {v.size()}; }
std::vector<std::ptrdiff_t> dims(const NdArray& a) { return a.shape; }

ValueError shape_error(const char* what, const std::vector<std::ptrdiff_t>& want,
                       const std::vector<std::ptrdiff_t>& got) {
    return ValueError(std::string(what) + ": expected shape " + pyfmt::shape(want) + ", got " + pyfmt::shape(got));
}

py::array_t<double> view(const std::shared_ptr<Mat>& m) { return view(*m, keeper(m)); }
py::array_t<double> view(const std::shared_ptr<NdArray>& a) { return view(*a, keeper(a)); }

py::object view_or_none(const std::shared_ptr<NdArray>& a) { return a ? py::object(view(a)) : py::none(); }

py::array_t<double> adopt(NdArray&& a) {
    // An empty buffer has no elements to share and its data pointer may be null, so a fresh array
    // carries just the shape.
    if (a.size() == 0) return to_numpy(a);
    return view(std::make_shared<NdArray>(std::move(a)));
}

std::shared_ptr<NdArray> shared_buffer_behind(py::handle v) {
    if (!py::isinstance<py::array>(v)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(v);
    // The array's base, read from the array itself (null when it owns its data).
    PyObject* base = py::detail::array_proxy(arr.ptr())->base;
    if (!base || !PyCapsule_IsValid(base, keeper_name<NdArray>())) return nullptr;
    const auto& buf = *static_cast<std::shared_ptr<NdArray>*>(PyCapsule_GetPointer(base, keeper_name<NdArray>()));
    // Assigning to an array's shape or dtype in place leaves its base as it was, so the capsule
    // alone does not prove a match: a (2, 3) view reshaped to (6,) is rejected.
    const bool whole = arr.data() == buf->ptr() && arr.dtype().is(py::dtype::of<double>()) &&
                       (arr.flags() & py::array::c_style) &&
                       std::vector<std::ptrdiff_t>(arr.shape(), arr.shape() + arr.ndim()) == buf->shape;
    return whole ? buf : nullptr;
}

std::shared_ptr<NdArray> shared_buffer_of(py::handle v, const char* what, int ndim) {
    if (v.is_none()) return nullptr;
    // A recovered buffer is returned itself, so both holders then see each other's writes; one
    // with the wrong number of dimensions falls through to the error below.
    if (auto buf = shared_buffer_behind(v); buf && (ndim < 0 || buf->ndim() == ndim)) return buf;
    NdArray a = as_nd(v, what);
    if (ndim >= 0 && a.ndim() != ndim)
        throw ValueError(std::string(what) + " must be " + std::to_string(ndim) + "-D, got " + std::to_string(a.ndim()) +
                         "-D");
    return std::make_shared<NdArray>(std::move(a));
}

void copy_checked(Mat& dst, const NdArray& a, const char* what) {
    // Shapes must be equal, with no broadcasting, and the check comes before the first write, so a
    // mismatch leaves `dst` untouched.
    if (a.shape != dims(dst)) throw shape_error(what, dims(dst), a.shape);
    std::copy(a.data.begin(), a.data.end(), dst.data());
}

void copy_checked(Vec& dst, const NdArray& a, const char* what) {
    if (a.shape != dims(dst)) throw shape_error(what, dims(dst), a.shape);
    std::copy(a.data.begin(), a.data.end(), dst.data());
}

void copy_checked(NdArray& dst, const NdArray& a, const char* what) {
    if (a.shape != dst.shape) throw shape_error(what, dst.shape, a.shape);
    // Writing into the existing storage keeps the views of `dst` valid and shows them the new
    // values.
    std::copy(a.data.begin(), a.data.end(), dst.data.begin());
}

// `as_nd` copies the source first, so `src` may be a view of `dst` itself, even a transposed one,
// without reading values already overwritten.
void assign(Mat& dst, py::handle src, const char* what) { copy_checked(dst, as_nd(src, what), what); }
void assign(Vec& dst, py::handle src, const char* what) { copy_checked(dst, as_nd(src, what), what); }
void assign(NdArray& dst, py::handle src, const char* what) { copy_checked(dst, as_nd(src, what), what); }

}  // namespace vk::host
