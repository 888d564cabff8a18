// Host bindings of the numeric kernels: the module functions sigmoid,
// sigmoid_deriv and tanh_deriv, Activation, Loss and GeometricWeightShaping.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>

#include "core/host/arrays.hpp"
#include "core/host/call.hpp"
#include "core/host/registry.hpp"
#include "kernels/activations.hpp"
#include "core/errors.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/gemm.hpp"
#include "core/simd.hpp"
#include "kernels/geometry.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vk::NdArray;

namespace {

// Subclasses count too: a bool is an int and a numpy.float64 is a float, so both are handled as
// host numbers.
bool is_py_number(py::handle x) {
    return py::isinstance<py::float_>(x) || py::isinstance<py::int_>(x);
}

bool is_f32_array(py::handle x) {
    if (!py::isinstance<py::array>(x)) return false;
    // Compares the dtype object by identity, so a byte-swapped float32 array does not count and is
    // handled in double precision.
    return py::reinterpret_borrow<py::array>(x).dtype().is(py::dtype::of<float>());
}

// Element-wise function keeping the host's result types: a host number gives a
// float, a float32 array is computed and returned in single precision, anything
// else numeric in double precision. A numpy scalar comes back as a numpy scalar.
template <class F> py::object elementwise(py::handle x, F f) {
    // Here f runs on a double, so the callbacks passed in must accept both double and float.
    if (is_py_number(x)) return py::float_(f(py::cast<double>(x)));
    py::object arr = py::reinterpret_borrow<py::object>(x);
    bool scalar = false;
    // An object with a dtype that is not an array, such as a numpy.float32, becomes a
    // zero-dimensional array so that the branches below can treat it like any other array.
    if (!py::isinstance<py::array>(x) && py::hasattr(x, "dtype")) {
        arr = py::module_::import("numpy").attr("asarray")(x);
        scalar = true;
    }
    py::object out;
    if (is_f32_array(arr)) {
        // The c_style flag makes the data contiguous in row order, copying a strided slice if need
        // be. The flat loop below depends on that, as it pairs s[i] with d[i] in a freshly
        // allocated array of the same shape.
        auto a = vk::host::ensure_array<py::array_t<float, py::array::c_style | py::array::forcecast>>(arr);
        py::array_t<float> r(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
        const float* s = a.data();
        float* d = r.mutable_data();
        // f is instantiated for float here. The callbacks build their constants from the
        // argument's type so that the arithmetic isn't promoted to double.
        for (py::ssize_t i = 0; i < a.size(); ++i) d[i] = f(s[i]);
        out = r;
    } else {
        NdArray nd = vk::host::as_nd(arr, "x");
        for (double& v : nd.data) v = f(v);
        out = vk::host::to_numpy(nd);
    }
    // Indexing with an empty tuple takes the single element out of a zero-dimensional array as a
    // numpy scalar.
    if (scalar) return out[py::tuple()];
    return out;
}

// Results of double-precision kernels turned back into the caller's float32.
py::object like_input(py::handle x, py::array_t<double> r) {
    // The test looks at the caller's original object, so a list or an integer array keeps the
    // float64 result. A float32 array gets values computed in double and rounded once at the end.
    if (is_f32_array(x)) return r.attr("astype")("float32");
    return r;
}

// A sample's column count after flattening to (rows, rest); -1 when undefined.
std::ptrdiff_t flat_cols(const NdArray& a) {
    // The guard also avoids dividing by zero rows. Shapes (10,) and (10, 1) both give 1, and (10,
    // 2, 3) gives 6. The callers compare the result with 1 to find single-column samples.
    if (a.ndim() == 0 || a.shape[0] == 0) return -1;
    return static_cast<std::ptrdiff_t>(a.size()) / a.shape[0];
}

// Empty types that only give pybind11 a distinct C++ type for each host class; the functions bound
// on them are static and hold no state.
struct Activation {};
struct Loss {};

}  // namespace

VK_BIND(sigmoid) {
    m.def("sigmoid", [](py::handle x) { return elementwise(x, [](auto v) {
              using T = decltype(v);
              // In single precision exp already overflows to infinity above about 88.7, so a
              // float32 input of -100 gives exactly 0 despite the clip, while the same value as a
              // host float gives about 3.7e-44.
              const T c = std::clamp(v, T(-500), T(500));
              return T(1) / (T(1) + std::exp(-c));
          }); }, "x"_a, "Logistic function of x clipped to [-500, 500].");
}

VK_BIND(sigmoid_deriv) {
    // Expects the sigmoid's output, not x: s = 0.5 gives 0.25.
    m.def("sigmoid_deriv", [](py::handle s) { return elementwise(s, [](auto v) { return v * (decltype(v)(1) - v); }); },
          "s"_a, "Derivative of the sigmoid from its output s: s * (1 - s).");
}

VK_BIND(tanh_deriv) {
    // Expects the tanh output, not x: t = 0.5 gives 0.75.
    m.def("tanh_deriv", [](py::handle t) { return elementwise(t, [](auto v) { return decltype(v)(1) - v * v; }); },
          "t"_a, "Derivative of tanh from its output t: 1 - t**2.");
}

VK_BIND(Activation) {
    py::class_<Activation> c(m, "Activation", "Activation functions and their derivatives on arrays and numbers.");
    c.def(py::init<>());
    c.def_static("relu", [](py::handle x) -> py::object {
        // Integers are compared as host integers, so one of any size keeps its exact value: 10**30
        // comes back unchanged and -3 gives 0. A bool is left to elementwise and comes back as a
        // float, True as 1.0.
        if (py::isinstance<py::int_>(x) && !py::isinstance<py::bool_>(x)) {
            py::int_ zero(0);
            return x.cast<py::int_>() < zero ? py::object(zero) : py::reinterpret_borrow<py::object>(x);
        }
        if (py::isinstance<py::array>(x)) {
            auto a = py::reinterpret_borrow<py::array>(x);
            const char kind = a.dtype().kind();
            if (kind == 'i' || kind == 'u') {
                // Integer input stays integer.
                return py::module_::import("numpy").attr("maximum")(0, a).attr("astype")(a.dtype());
            }
        }
        // The NaN test comes first because std::max(0, NaN) would return 0.
        return elementwise(x, [](auto v) { return std::isnan(v) ? v : std::max(decltype(v)(0), v); });
    }, "x"_a, "Element-wise max(0, x).");
    c.def_static("relu_derivative", [](py::handle x) -> py::object {
        // Host numbers are answered directly with a float; the other inputs go through the
        // double-precision array kernel, so a float32 array gives a float64 result here, unlike
        // the other element-wise functions.
        if (is_py_number(x)) return py::float_(py::cast<double>(x) > 0.0 ? 1.0 : 0.0);
        return vk::host::to_numpy(vk::activation::relu_derivative(vk::host::as_nd(x, "x")));
    }, "x"_a, "1.0 where x > 0, else 0.0 (float64).");
    c.def_static("sigmoid", [](py::handle x) {
        // Without the clip a large negative input makes exp infinite and the quotient exactly 0: a
        // host float of -1000 gives 0.0.
        return elementwise(x, [](auto v) { return decltype(v)(1) / (decltype(v)(1) + std::exp(-v)); });
    }, "x"_a, "Logistic function 1 / (1 + exp(-x)), unclipped.");
    c.def_static("sigmoid_derivative", [](py::handle x) {
        return elementwise(x, [](auto v) {
            using T = decltype(v);
            // The sigmoid is worked out once from x and used twice. Where it rounds to 1, as for
            // large positive x, the derivative is exactly 0.
            const T s = T(1) / (T(1) + std::exp(-v));
            return s * (T(1) - s);
        });
    }, "x"_a, "sigmoid(x) * (1 - sigmoid(x)) from the pre-activation x.");
    c.def_static("softmax", [](py::handle x) -> py::object {
        // The host object is converted before nogil, so the code inside works on the C++ array
        // rather than on the caller's object.
        NdArray nd = vk::host::as_nd(x, "x");
        NdArray r = vk::host::nogil([&] { return vk::activation::softmax(nd); });
        // A zero-dimensional result is handed back as a plain float, not as an array.
        if (r.ndim() == 0) return py::float_(r.data[0]);
        return like_input(x, vk::host::to_numpy(r));
    }, "x"_a, "Softmax along the last axis (over all elements for 1-D input), shifted by the maximum.");
}

VK_BIND(Loss) {
    py::class_<Loss> c(m, "Loss", "Cross-entropy loss of probability rows and its gradient at the logits.");
    c.def(py::init<>());
    c.def_static("categorical_crossentropy", [](py::handle y_true, py::handle y_pred) {
        NdArray t = vk::host::as_nd(y_true, "y_true"), p = vk::host::as_nd(y_pred, "y_pred");
        return vk::loss::categorical_crossentropy(t, p);
    }, "y_true"_a, "y_pred"_a, "Mean per-row categorical cross-entropy of probability rows.");
    c.def_static("softmax_crossentropy_derivative", [](py::handle y_true, py::handle y_pred) {
        NdArray t = vk::host::as_nd(y_true, "y_true"), p = vk::host::as_nd(y_pred, "y_pred");
        // The gradient stays in float64 even for float32 arguments, as it does not go through
        // like_input.
        return vk::host::to_numpy(vk::loss::softmax_crossentropy_derivative(t, p));
    }, "y_true"_a, "y_pred"_a, "Gradient of the mean cross-entropy with respect to the logits: (y_pred - y_true) / rows.");
}

VK_BIND(GeometricWeightShaping) {
    using G = vk::GeometricWeightShaping;
    py::class_<G> c(m, "GeometricWeightShaping",
                    "Initial weights shaped by a data sample, and the sample measures they use (QVR, anisotropy, spectra).");
    c.def(py::init<std::int64_t, std::int64_t>(), "input_size"_a, "output_size"_a);
    // The two sizes stay writable from the host. Only tolvic_weight_shaping and weight_shaping are
    // called on the instance; the other methods forward to free functions and ignore it.
    c.def_readwrite("input_size", &G::input_size);
    c.def_readwrite("output_size", &G::output_size);
    c.def("eigenvalue_encoder", [](const G&, py::handle x) {
        NdArray nd = vk::host::as_nd(x, "x");
        vk::EigenEncoding e = vk::host::nogil([&] { return vk::eigenvalue_encoder(nd); });
        return py::make_tuple(py::int_(e.k), vk::host::to_numpy(e.floating_point),
                              vk::host::to_numpy(e.structured_noise));
    }, "x"_a, "Spectral encoding of a sample: (eigenvalues holding 90% of the spectrum, random matrix, structured noise).");
    c.def("spectral_signature", [](const G&, py::handle x, py::handle structured_noise, std::int64_t k) {
        NdArray nd = vk::host::as_nd(x, "x");
        NdArray noise;
        // The noise is converted only for a sample with one column after flattening. For wider
        // samples the argument is not looked at, so the host may pass None, and the kernel
        // receives a null pointer.
        const bool need = flat_cols(nd) == 1;
        if (need) noise = vk::host::as_nd(structured_noise, "structured_noise");
        vk::Vec r = vk::host::nogil([&] { return vk::spectral_signature(nd, need ? &noise : nullptr, k); });
        return vk::host::to_numpy(r);
    }, "x"_a, "structured_noise"_a, "k"_a = 5, "The k leading normalised covariance eigenvalues of a sample.");
    c.def("spectral_similarity", [](const G&, py::handle a, py::handle b, py::handle structured_noise) {
        NdArray na = vk::host::as_nd(a, "a"), nb = vk::host::as_nd(b, "b");
        NdArray noise;
        // One single-column sample out of the two is enough to require the noise.
        const bool need = flat_cols(na) == 1 || flat_cols(nb) == 1;
        if (need) noise = vk::host::as_nd(structured_noise, "structured_noise");
        return vk::host::nogil([&] { return vk::spectral_similarity(na, nb, need ? &noise : nullptr); });
    }, "a"_a, "b"_a, "structured_noise"_a, "Similarity in (0, 1] of two samples' spectral signatures.");
    c.def("QVR_Encoder", [](const G&, py::handle x) {
        NdArray nd = vk::host::as_nd(x, "x");
        return vk::host::nogil([&] { return vk::qvr_encoder(nd); });
    }, "x"_a, "QVR score of a sample: log mean row norm of the sample times that of its gradient.");
    c.def("anisotropy_measurement", [](const G&, py::handle x) {
        NdArray nd = vk::host::as_nd(x, "x");
        return vk::host::nogil([&] { return vk::anisotropy_measurement(nd); });
    }, "x"_a, "Anisotropy of a sample: spread over mean of its per-axis gradient norms.");
    c.def("tolvic_weight_shaping", [](const G& self, py::handle x) {
        NdArray nd = vk::host::as_nd(x, "x");
        vk::Mat w = vk::host::nogil([&] { return self.tolvic_weight_shaping(nd); });
        return vk::host::to_numpy(w);
    }, "x"_a, "Raw shaped draw (input_size, output_size) scaled by the sample's measures, before normalising.");
    c.def("weight_shaping", [](const G& self, py::handle x, py::handle type) {
        NdArray nd = vk::host::as_nd(x, "x");
        vk::Mat w = vk::host::nogil([&] { return self.weight_shaping(nd); });
        return vk::host::to_numpy(w);
    }, "x"_a, "type"_a = py::none(), "Initial weight matrix (input_size, output_size) in [0, 1) shaped by a data sample.");
}

// The shared matrix product as the models call it, for the project's tests:
// op(a) @ op(b), added to a copy of `c` when given, or times `scale` when given.
VK_BIND_SUPPORT(_testing_kernels) {
    // The _testing submodule must already exist on m, because attr raises when the name is
    // missing.
    py::module_ t = m.attr("_testing");
    t.def("matmul", [](py::handle a, py::handle b, bool trans_a, bool trans_b, py::handle c, std::optional<double> scale) {
        const vk::Mat A = vk::host::as_mat(a), B = vk::host::as_mat(b);
        // The sizes are those after transposing: a of shape (2, 3) with trans_a gives M = 3 and K
        // = 2, so op(b) must have 2 rows.
        const std::ptrdiff_t M = trans_a ? A.cols() : A.rows(), K = trans_a ? A.rows() : A.cols();
        const std::ptrdiff_t K2 = trans_b ? B.cols() : B.rows(), N = trans_b ? B.rows() : B.cols();
        if (K != K2) throw vk::ValueError("matmul: inner sizes differ");
        const bool acc = !c.is_none();
        // With c given, C starts as its values and acc tells matmul to add to them; otherwise C
        // starts empty and the kernel supplies its size.
        vk::Mat C = acc ? vk::host::as_mat(c) : vk::Mat();
        if (acc && (C.rows() != M || C.cols() != N)) throw vk::ValueError("matmul: c has the wrong shape");
        if (acc && scale) throw vk::ValueError("matmul: a scaled product does not add to c");
        vk::host::nogil([&] {
            if (scale) vk::gemm::matmul_scaled(vk::gemm::arg(A, trans_a), vk::gemm::arg(B, trans_b), C, *scale);
            else vk::gemm::matmul(vk::gemm::arg(A, trans_a), vk::gemm::arg(B, trans_b), C, acc);
        });
        return vk::host::to_numpy(C);
    }, py::arg("a"), py::arg("b"), py::arg("trans_a") = false, py::arg("trans_b") = false, py::arg("c") = py::none(),
       py::arg("scale") = py::none());
    // a @ b with each row of the result from its row of a alone (the dense layers' prediction product).
    t.def("matmul_exact_rows", [](py::handle a, py::handle b) {
        const vk::Mat A = vk::host::as_mat(a), B = vk::host::as_mat(b);
        if (A.cols() != B.rows()) throw vk::ValueError("matmul: inner sizes differ");
        vk::Mat C;
        vk::host::nogil([&] {
            // A false return means the row-exact kernel did not deliver the product, so the
            // general one fills C instead.
            if (!vk::gemm::matmul_exact_rows(A, B, C)) vk::gemm::matmul(vk::gemm::arg(A), vk::gemm::arg(B), C);
        });
        return vk::host::to_numpy(C);
    }, py::arg("a"), py::arg("b"));
    t.def("pool_width", &vk::pool::width);
    t.def("row_exact_products", &vk::gemm::row_exact_products);
    // The sums of squares of several arrays: one at a time, and side by side.
    t.def("sums_of_squares", [](const std::vector<py::handle>& arrays) {
        std::vector<vk::Vec> v;
        for (py::handle a : arrays) v.push_back(vk::host::as_vec(a));
        std::vector<const double*> x;
        std::vector<vk::ew::Index> n;
        std::vector<double> one, each(v.size());
        // Pointers are collected only after v is complete, and v is not changed afterwards, so
        // they stay valid for the side-by-side call below.
        for (const vk::Vec& a : v) {
            x.push_back(a.data());
            n.push_back(a.size());
            one.push_back(vk::ew::sum_sq(a.data(), a.size()));
        }
        // The kernel writes through a bare pointer, which is why each was given its full length
        // beforehand.
        vk::ew::sum_sq_each(x.data(), n.data(), vk::ew::Index(v.size()), each.data());
        return py::make_tuple(one, each);
    });
    // A row-wise softmax's backward step (g the gradient at the weights w, each
    // row's width a multiple of 4): the kernel's rows, and the same rows by the
    // Eigen expressions it stands in for.
    t.def("softmax_backward_rows", [](py::handle g, py::handle w, double scale) {
        const vk::Mat G = vk::host::as_mat(g), W = vk::host::as_mat(w);
        if (G.rows() != W.rows() || G.cols() != W.cols() || G.cols() % 4 != 0 || G.cols() == 0)
            throw vk::ValueError("softmax_backward_rows: g and w must share a shape whose width is a multiple of 4");
        // Both routes overwrite the gradient in place, so each one gets its own copy of G.
        vk::Mat kernel = G, eigen = G;
        vk::ew::softmax_backward_rows(kernel.data(), W.data(), W.rows(), W.cols(), scale);
        for (std::ptrdiff_t r = 0; r < W.rows(); ++r) {
            // The dot product has to be a finished number before the row is overwritten. With w =
            // {0.5, 0.5, 0, 0}, g = {1, 3, 0, 0} and scale 1, dot is 2 and the row becomes {-0.5,
            // 0.5, 0, 0}.
            double dot = (eigen.row(r).array() * W.row(r).array()).sum();
            eigen.row(r) = (W.row(r).array() * (eigen.row(r).array() - dot) * scale).matrix();
        }
        return py::make_tuple(vk::host::to_numpy(kernel), vk::host::to_numpy(eigen));
    });
    t.def("simd_level", [] { return std::string(vk::simd::name(vk::simd::level())); });
    t.def("simd_supported", [] { return std::string(vk::simd::name(vk::simd::supported())); });
}
