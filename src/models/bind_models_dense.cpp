// Dense network classes: Dense, SoftmaxOutput, AdamOptimizer and MLP, with the
// k-fold split iterator. Parameters are C++ buffers shown as writable numpy
// views; long work runs with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/host/args.hpp"
#include "core/host/arrays.hpp"
#include "core/host/host.hpp"
#include "core/host/registry.hpp"
#include "core/host/typed.hpp"
#include "core/pyfmt.hpp"
#include "kernels/geometry.hpp"
#include "models/dense.hpp"
#include "core/host/sanitize.hpp"
#include "core/host/snapshots.hpp"
#include "models/mlp.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using vk::Mat;
using vk::NdArray;
using vk::models::AdamOptimizer;
using vk::models::Dense;
using vk::models::MLP;
using vk::models::SoftmaxOutput;
using vk::host::as_f64;
using vk::host::as_mat;
using vk::host::as_nd;
using vk::host::to_numpy;

namespace {

// ---- helpers -------------------------------------------------------------------------------------

// A layer input: sanitised, and required to carry a shape as an array would.
NdArray layer_input(py::object x) {
    py::object s = vk::host::sanitize_value(std::move(x));
    if (!py::isinstance<py::array>(s) && !py::hasattr(s, "shape"))
        throw vk::AttributeError("'" + py::str(py::type::of(s).attr("__name__")).cast<std::string>() +
                                 "' object has no attribute 'shape'");
    return as_nd(s, "layer input");
}

py::tuple shape_tuple(const vk::models::Shape& s) {
    py::tuple t(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) t[i] = py::int_(s[i]);
    return t;
}

vk::models::Shape shape_of(py::handle h) {
    vk::models::Shape s;
    if (py::isinstance<py::int_>(h)) {
        s.push_back(h.cast<std::ptrdiff_t>());
        return s;
    }
    for (py::handle d : h) s.push_back(py::cast<std::ptrdiff_t>(d));
    return s;
}

bool writable_f64(py::handle h) {
    if (!py::isinstance<py::array>(h)) return false;
    py::array a = py::reinterpret_borrow<py::array>(h);
    return a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style) && a.writeable();
}

py::dict buffers_dict(AdamOptimizer::Buffers& b, py::handle owner) {
    py::dict d;
    for (auto& e : b) d[py::str(e.key)] = vk::host::view(e.value, owner);
    return d;
}

void set_buffers(AdamOptimizer::Buffers& b, py::handle src) {
    AdamOptimizer::Buffers out;
    for (auto kv : py::reinterpret_borrow<py::dict>(src)) out.push_back({py::str(kv.first), as_nd(kv.second)});
    b = std::move(out);
}

py::dict key_grads(const Mat& dW, const Mat& db) {
    py::dict d;
    d["W1"] = to_numpy(dW);
    d["b1"] = to_numpy(db);
    return d;
}

std::optional<double> measure_arg(py::handle h) {
    if (h.is_none()) return std::nullopt;
    return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>();
}

// ---- k-fold split iterator ----------------------------------------------------------------------

struct KFoldIter {
    py::object X, y;
    std::int64_t k, min_fold_size;
    std::uint64_t seed;
    bool planned = false;
    vk::models::KFoldPlan plan;
    std::int64_t next_fold = 0;
};

py::tuple kfold_next(KFoldIter& it) {
    py::module_ np = py::module_::import("numpy");
    if (!it.planned) {
        it.X = np.attr("asarray")(it.X);
        it.y = np.attr("asarray")(it.y);
        py::array Xa = it.X;
        if (Xa.ndim() == 0) throw vk::TypeError("len() of unsized object");
        it.plan = vk::models::k_fold_plan(Xa.shape(0), it.k, it.seed, it.min_fold_size);
        it.planned = true;
    }
    if (it.next_fold >= it.plan.effective_k) throw py::stop_iteration();
    const std::int64_t i = it.next_fold++;
    std::vector<std::int64_t> train;
    for (std::int64_t f = 0; f < it.plan.effective_k; ++f)
        if (f != i) train.insert(train.end(), it.plan.folds[f].begin(), it.plan.folds[f].end());
    auto as_index = [](const std::vector<std::int64_t>& v) {
        py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    };
    py::array_t<std::int64_t> tr = as_index(train), va = as_index(it.plan.folds[i]);
    return py::make_tuple(it.X[tr], it.y[tr], it.X[va], it.y[va]);
}

// ---- confusion matrix -----------------------------------------------------------------------------

struct Labels {
    std::vector<double> v;
    bool is_float = false;
};

Labels class_labels(py::handle obj) {
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("asarray")(obj);
    Labels out;
    if (a.ndim() > 1) {
        py::array idx = a.attr("argmax")("axis"_a = 1);
        for (py::handle h : idx.attr("ravel")()) out.v.push_back(py::cast<double>(h));
        return out;
    }
    char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'b')
        throw vk::TypeError("class labels must be numbers, got dtype " + py::str(a.dtype()).cast<std::string>());
    out.is_float = kind == 'f';
    py::array_t<double> f = as_f64(a.attr("ravel")());
    out.v.assign(f.data(), f.data() + f.size());
    return out;
}

std::string label_text(double v, bool is_float) {
    return is_float ? vk::pyfmt::repr(v) : std::to_string(static_cast<std::int64_t>(v));
}

py::array_t<std::int64_t> confusion(py::handle y_true, py::handle y_pred, std::int64_t k) {
    if (k < 0) throw vk::ValueError("negative dimensions are not allowed");
    Labels t = class_labels(y_true), p = class_labels(y_pred);
    py::array_t<std::int64_t> cm({k, k});
    std::int64_t* d = cm.mutable_data();
    std::fill(d, d + k * k, 0);
    const std::size_t n = std::min(t.v.size(), p.v.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double a = t.v[i], b = p.v[i];
        if (a >= 0 && a < static_cast<double>(k) && b >= 0 && b < static_cast<double>(k)) {
            // Whole-number float labels (1.0) count as their class.
            if (a != std::floor(a) || b != std::floor(b))
                throw vk::IndexError("class labels must be whole numbers, got true=" + label_text(a, t.is_float) +
                                     ", pred=" + label_text(b, p.is_float));
            d[static_cast<std::int64_t>(a) * k + static_cast<std::int64_t>(b)] += 1;
        } else {
            vk::io::print("[⚠️] confusion_matrix: label out of range (true=" + label_text(a, t.is_float) +
                          ", pred=" + label_text(b, p.is_float) + ", num_classes=" + std::to_string(k) +
                          ") — skipped");
        }
    }
    return cm;
}

// ---- adapt_predict_shape -------------------------------------------------------------------------

py::tuple adapt_predict_shape(py::object y_pred, py::object y_true) {
    try {
        py::module_ np = py::module_::import("numpy");
        py::array p = np.attr("asarray")(y_pred), t = np.attr("asarray")(y_true);
        if (p.ndim() == 1) p = p.attr("reshape")(1, -1);
        if (t.ndim() == 1) t = t.attr("reshape")(1, -1);
        if (p.ndim() < 1 || t.ndim() < 1) throw vk::IndexError("tuple index out of range");
        if (p.ndim() < 2 || t.ndim() < 2) throw vk::IndexError("tuple index out of range");
        const py::ssize_t rows = std::min(p.shape(0), t.shape(0)), cols = std::min(p.shape(1), t.shape(1));
        py::object key = py::make_tuple(py::slice(0, rows, 1), py::slice(0, cols, 1));
        py::array pc = p[key], tc = t[key];
        if (pc.size() == 0 || tc.size() == 0) vk::io::print("[!] Cannot compute accuracy — empty after alignment");
        return py::make_tuple(pc, tc);
    } catch (py::error_already_set& e) {
        vk::io::print(std::string("[!] Cant adapt shape of Y sample arrays due to: ") + py::str(e.value()).cast<std::string>());
    } catch (const std::exception& e) {
        vk::io::print(std::string("[!] Cant adapt shape of Y sample arrays due to: ") + e.what());
    }
    return py::make_tuple(y_pred, y_true);
}

// ---- error-count correction -----------------------------------------------------------------------

// A count array of the manager usable in place; other kinds are converted and
// written back to the manager afterwards.
struct CountArray {
    py::array_t<double> arr;
    bool copied = false;
};

CountArray count_array(py::handle h) {
    if (h.is_none()) throw vk::TypeError("'NoneType' object is not subscriptable");
    CountArray c;
    if (writable_f64(h)) {
        c.arr = py::reinterpret_borrow<py::array_t<double>>(h);
    } else {
        c.arr = py::array_t<double>(as_f64(h, "count array").attr("copy")());
        c.copied = true;
    }
    if (c.arr.ndim() > 1) c.arr = py::array_t<double>(c.arr[py::int_(0)]);  // a record of rows: its first row
    return c;
}

py::object correction(MLP& self, py::object manager, py::object prob, py::object predicted, py::object qvr,
                      py::object aniso) {
    py::object ec = manager.attr("error_counts");
    py::object pc = manager.attr("pred_counts");
    py::object decay = manager.attr("decay");
    py::object label_map = manager.attr("label_map");
    auto copy_counts = [](py::handle h) -> std::optional<NdArray> {
        if (h.is_none()) return std::nullopt;
        try {
            return as_nd(h);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    self.error_counts = copy_counts(ec);
    self.pred_counts = copy_counts(pc);
    self.error_decay = decay.is_none() ? std::nullopt : std::optional<double>(py::float_(decay).cast<double>());
    if (prob.is_none()) {
        vk::io::print("[!] Probabilities is None! returning the probabilities...");
        return py::none();
    }
    CountArray e, p;
    MLP::Manager mgr;
    NdArray pn;
    std::vector<std::int64_t> idx;
    bool prob_inplace = writable_f64(prob);
    try {
        e = count_array(ec);
        p = count_array(pc);
        mgr.error_counts = e.arr.mutable_data();
        mgr.n_error = static_cast<std::size_t>(e.arr.size());
        mgr.pred_counts = p.arr.mutable_data();
        mgr.n_pred = static_cast<std::size_t>(p.arr.size());
        mgr.decay = py::float_(decay).cast<double>();
        mgr.n_classes = py::len(label_map);
        if (!py::isinstance<py::array>(prob)) throw vk::TypeError("the probabilities must be an array");
        pn = as_nd(prob, "prob");
        py::array_t<std::int64_t> ia = py::array_t<std::int64_t, py::array::forcecast>::ensure(
            py::module_::import("numpy").attr("asarray")(predicted).attr("ravel")());
        if (!ia) throw vk::IndexError("predicted_index must hold integer class indices");
        idx.assign(ia.data(), ia.data() + ia.size());
    } catch (py::error_already_set& err) {
        vk::io::print(std::string("[!] Cant check and calibrate probs based on penalty due to: ") +
                      py::str(err.value()).cast<std::string>());
        return prob;
    } catch (const std::exception& err) {
        vk::io::print(std::string("[!] Cant check and calibrate probs based on penalty due to: ") + err.what());
        vk::io::print_traceback(err);
        return prob;
    }
    self.continuous_predictive_correction(mgr, pn, idx, measure_arg(qvr), measure_arg(aniso));
    if (e.copied) manager.attr("error_counts") = e.arr;
    if (p.copied) manager.attr("pred_counts") = p.arr;
    if (prob_inplace) {
        py::array_t<double> pa = py::reinterpret_borrow<py::array_t<double>>(prob);
        std::copy(pn.data.begin(), pn.data.end(), pa.mutable_data());
        return prob;
    }
    py::array_t<double> out = to_numpy(pn);
    return out.attr("astype")(py::reinterpret_borrow<py::array>(prob).dtype());
}

[[noreturn]] void missing_attr(const char* cls, const char* attr) {
    throw vk::AttributeError(std::string("'") + cls + "' object has no attribute '" + attr + "'");
}

}  // namespace



// ---- Dense --------------------------------------------------------------------------------------------

VK_BIND(Dense) {
    py::class_<Dense, std::shared_ptr<Dense>> c(m, "Dense", "One fully connected layer of the dense network.");
    vk::host::def_binary_form(c, "Dense");
    c.def(py::init([](py::object x, std::int64_t input_size, std::int64_t output_size, py::object activation) {
              std::optional<std::string> act;
              if (!activation.is_none()) {
                  if (py::isinstance<py::str>(activation)) act = activation.cast<std::string>();
                  else if (py::bool_(activation))
                      throw vk::TypeError("attribute name must be string, not '" +
                                          py::str(py::type::of(activation).attr("__name__")).cast<std::string>() +
                                          "'");
              }
              NdArray sample = as_nd(x, "sample");
              py::gil_scoped_release nogil;
              return std::make_shared<Dense>(sample, input_size, output_size, act);
          }),
          "x"_a, "input_size"_a, "output_size"_a, "activation"_a = py::none());
    c.def_property(
        "W", [](py::object self) { return vk::host::view(self.cast<Dense&>().W, self); },
        [](Dense& d, py::handle v) { vk::host::assign(d.W, v, "W"); });
    c.def_property(
        "b", [](py::object self) { return vk::host::view(self.cast<Dense&>().b, self); },
        [](Dense& d, py::handle v) { vk::host::assign(d.b, v, "b"); });
    c.def_property_readonly("params", [](py::object self) {
        Dense& d = self.cast<Dense&>();
        py::dict out;
        out["W1"] = vk::host::view(d.W, self);
        out["b1"] = vk::host::view(d.b, self);
        return out;
    });
    c.def_property_readonly("params_shape", [](Dense& d) {
        py::dict out;
        out["W1"] = shape_tuple(d.params_shape_W);
        out["b1"] = shape_tuple(d.params_shape_b);
        return out;
    });
    // The optimiser's class is bound after this one: its name is written out.
    c.def_property_readonly("opt", [](Dense& d) -> vk::host::Typed<"Veskarim.AdamOptimizer"> { return py::cast(d.opt); });
    c.def_property_readonly("special_weight", [](Dense& d) -> py::object {
        // The shaper holds nothing but its two sizes.
        py::object cls = vk::host::package_attr("GeometricWeightShaping");
        if (cls.is_none()) return py::none();
        return cls(d.special_weight->input_size, d.special_weight->output_size);
    });
    c.def_property_readonly("activation_name", [](Dense& d) -> py::object {
        if (d.activation_name) return py::str(*d.activation_name);
        return py::none();
    });
    c.def_property_readonly("activation", [](Dense& d) -> py::object {
        if (d.act == vk::models::Act::None) return py::none();
        py::object cls = vk::host::package_attr("Activation");
        return cls.is_none() ? py::none() : cls.attr(d.activation_name->c_str());
    });
    c.def_property_readonly("activation_derivative", [](Dense& d) -> py::object {
        if (d.act == vk::models::Act::None) return py::none();
        py::object cls = vk::host::package_attr("Activation");
        return cls.is_none() ? py::none() : cls.attr((*d.activation_name + "_derivative").c_str());
    });
    c.def_property_readonly("x", [](Dense& d) -> py::object {
        if (!d.has_forward) missing_attr("Dense", "x");
        return to_numpy(d.x);
    });
    c.def_property_readonly("z", [](Dense& d) -> py::object {
        if (!d.has_forward) missing_attr("Dense", "z");
        return to_numpy(d.z);
    });
    c.def_property_readonly("a", [](Dense& d) -> py::object {
        if (!d.has_forward) missing_attr("Dense", "a");
        return to_numpy(d.a);
    });
    c.def("_sanitize_string_chars", [](Dense&, py::object x) { return vk::host::sanitize_value(std::move(x)); }, "x"_a);
    c.def(
        "multi_modal_linear_transformation",
        [](Dense& d, py::object x, py::object perf_score) {
            NdArray in = layer_input(std::move(x));
            Mat out;
            {
                py::gil_scoped_release nogil;
                out = d.linear(in);
            }
            return to_numpy(out);
        },
        "x"_a, "perf_score"_a);
    c.def(
        "forward",
        [](Dense& d, py::object x, py::object perf_score) {
            NdArray in = layer_input(std::move(x));
            Mat out;
            {
                py::gil_scoped_release nogil;
                out = d.forward(in);
            }
            return to_numpy(out);
        },
        "x"_a, "perf_score"_a);
    c.def(
        "backward",
        [](Dense& d, py::object da, double lr, double perf_score, double clip_value) {
            Mat g = as_mat(da, "da");
            Dense::Grads r;
            {
                py::gil_scoped_release nogil;
                r = d.backward(g, lr, perf_score, clip_value);
            }
            return py::make_tuple(to_numpy(r.dx), key_grads(r.dW, r.db));
        },
        "da"_a, "lr"_a, "perf_score"_a, "clip_value"_a = 1.0);
}

// ---- SoftmaxOutput ----------------------------------------------------------------------------------

VK_BIND(SoftmaxOutput) {
    py::class_<SoftmaxOutput, std::shared_ptr<SoftmaxOutput>> c(m, "SoftmaxOutput",
                                                                "The softmax stage of the dense network.");
    c.def(py::init<>());
    c.def_property_readonly("out", [](SoftmaxOutput& s) -> py::object {
        if (!s.has_out) missing_attr("SoftmaxOutput", "out");
        return s.out_is_nd ? py::object(to_numpy(s.out_nd)) : py::object(to_numpy(s.out));
    });
    c.def(
        "forward",
        [](SoftmaxOutput& s, py::object x) {
            NdArray a = as_nd(x, "x");
            NdArray r;
            {
                py::gil_scoped_release nogil;
                r = s.forward(a);
            }
            return to_numpy(r);
        },
        "x"_a);
    c.def("backward", [](SoftmaxOutput&, py::object d) { return d; }, "dL_dZ"_a);
}

// ---- AdamOptimizer ---------------------------------------------------------------------------------

VK_BIND(AdamOptimizer) {
    py::class_<AdamOptimizer, std::shared_ptr<AdamOptimizer>> c(m, "AdamOptimizer",
                                                                "Adam with AMSGrad, decoupled weight decay and clipping.");
    c.def(py::init([](py::object params_shapes, double lr, double beta1, double beta2, double eps,
                      double weight_decay, py::object amsgrad) {
              if (params_shapes.is_none()) throw vk::AttributeError("'NoneType' object has no attribute 'items'");
              std::vector<std::pair<std::string, vk::models::Shape>> shapes;
              for (py::handle item : params_shapes.attr("items")()) {
                  py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                  shapes.emplace_back(py::str(kv[0]).cast<std::string>(), shape_of(kv[1]));
              }
              return std::make_shared<AdamOptimizer>(shapes, lr, beta1, beta2, eps, weight_decay,
                                                     static_cast<bool>(py::bool_(amsgrad)));
          }),
          "params_shapes"_a, "lr"_a = 0.001, "beta1"_a = 0.9, "beta2"_a = 0.999, "eps"_a = 1e-08,
          "weight_decay"_a = 0.0, "amsgrad"_a = false);
    c.def_readwrite("lr", &AdamOptimizer::lr);
    c.def_readwrite("beta1", &AdamOptimizer::beta1);
    c.def_readwrite("beta2", &AdamOptimizer::beta2);
    c.def_readwrite("eps", &AdamOptimizer::eps);
    c.def_readwrite("weight_decay", &AdamOptimizer::weight_decay);
    c.def_readwrite("amsgrad", &AdamOptimizer::amsgrad);
    c.def_readwrite("t", &AdamOptimizer::t);
    c.def_property(
        "m", [](py::object self) { return buffers_dict(self.cast<AdamOptimizer&>().m, self); },
        [](AdamOptimizer& o, py::handle v) { set_buffers(o.m, v); });
    c.def_property(
        "v", [](py::object self) { return buffers_dict(self.cast<AdamOptimizer&>().v, self); },
        [](AdamOptimizer& o, py::handle v) { set_buffers(o.v, v); });
    c.def_property(
        "v_max",
        [](py::object self) -> py::object {
            AdamOptimizer& o = self.cast<AdamOptimizer&>();
            if (!o.amsgrad && o.v_max.empty()) missing_attr("AdamOptimizer", "v_max");
            return buffers_dict(o.v_max, self);
        },
        [](AdamOptimizer& o, py::handle v) { set_buffers(o.v_max, v); });
    c.def(
        "step",
        [](AdamOptimizer& self, py::object params, py::object grads, py::object lr, py::object clip_norm) {
            std::vector<AdamOptimizer::Slot> slots;
            std::vector<py::array_t<double>> keep;
            std::deque<std::pair<py::object, NdArray>> copies;
            for (py::handle item : grads.attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                AdamOptimizer::Slot s;
                s.key = py::str(kv[0]).cast<std::string>();
                py::array_t<double> g = as_f64(kv[1], "gradient");
                keep.push_back(g);
                s.grad = g.data();
                s.grad_shape.assign(g.shape(), g.shape() + g.ndim());
                if (params.contains(kv[0])) {
                    py::object p = params[kv[0]];
                    if (writable_f64(p)) {
                        py::array_t<double> pa = py::reinterpret_borrow<py::array_t<double>>(p);
                        keep.push_back(pa);
                        s.param = pa.mutable_data();
                        s.param_shape.assign(pa.shape(), pa.shape() + pa.ndim());
                    } else {
                        copies.emplace_back(py::reinterpret_borrow<py::object>(kv[0]), as_nd(p, "parameter"));
                        s.param = copies.back().second.ptr();
                        s.param_shape = copies.back().second.shape;
                    }
                }
                slots.push_back(std::move(s));
            }
            auto store_back = [&] {
                for (auto& [key, arr] : copies) params[key] = to_numpy(arr);
            };
            try {
                self.step(slots, measure_arg(lr), measure_arg(clip_norm));
            } catch (...) {
                store_back();
                throw;
            }
            store_back();
            return params;
        },
        "params"_a, "grads"_a, "lr"_a = py::none(), "clip_norm"_a = py::none());
}

// ---- MLP -----------------------------------------------------------------------------------------------

VK_BIND_SUPPORT(_KFoldSplitIterator) {
    py::class_<KFoldIter>(m, "_KFoldSplitIterator", "The folds of MLP.k_fold_split, handed out one at a time.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &kfold_next);
}

VK_BIND(MLP) {
    py::class_<MLP, std::shared_ptr<MLP>> c(m, "MLP", "The dense multi-layer classifier.");
    vk::host::def_binary_form(c, "MLP");
    c.def(py::init<>());
    c.def_property(
        "layers",
        [](MLP& s) {
            py::list out;
            for (auto& l : s.layers) out.append(py::cast(l));
            return out;
        },
        [](MLP& s, py::iterable items) {
            std::vector<std::shared_ptr<Dense>> v;
            for (py::handle h : items) v.push_back(h.cast<std::shared_ptr<Dense>>());
            s.layers = std::move(v);
        });
    c.def_readwrite("lr", &MLP::lr);
    auto counts_prop = [&](const char* name, std::optional<NdArray> MLP::*member) {
        c.def_property(
            name,
            [member](py::object self) -> py::object {
                MLP& s = self.cast<MLP&>();
                if (!(s.*member)) return py::none();
                return vk::host::view(*(s.*member), self);
            },
            [member](MLP& s, py::handle v) {
                if (v.is_none()) s.*member = std::nullopt;
                else s.*member = as_nd(v);
            });
    };
    counts_prop("error_counts", &MLP::error_counts);
    counts_prop("pred_counts", &MLP::pred_counts);
    c.def_property(
        "error_decay",
        [](MLP& s) -> py::object { return s.error_decay ? py::object(py::float_(*s.error_decay)) : py::none(); },
        [](MLP& s, py::handle v) { s.error_decay = measure_arg(v); });
    c.def_property(
        "temp_QVR_sample",
        [](MLP& s) -> py::object {
            return s.trained_once ? py::object(py::float_(s.temp_QVR_sample)) : py::object(py::int_(0));
        },
        [](MLP& s, double v) {
            s.temp_QVR_sample = v;
            s.trained_once = true;
        });
    c.def_property(
        "temp_anisotropy_sample",
        [](MLP& s) -> py::object {
            return s.trained_once ? py::object(py::float_(s.temp_anisotropy_sample)) : py::object(py::int_(0));
        },
        [](MLP& s, double v) {
            s.temp_anisotropy_sample = v;
            s.trained_once = true;
        });
    c.def_property_readonly("softmax", [](MLP& s) { return s.softmax; });
    c.def_property(
        "acc2",
        [](MLP& s) -> py::object {
            if (!s.acc2) missing_attr("MLP", "acc2");
            return py::cast(*s.acc2);
        },
        [](MLP& s, std::vector<double> v) { s.acc2 = std::move(v); });

    c.def(
        "add",
        [](MLP& s, py::object layer) {
            if (!py::isinstance<Dense>(layer))
                throw vk::TypeError("MLP.add expects a Dense layer, got " +
                                    py::str(py::type::of(layer).attr("__name__")).cast<std::string>());
            s.add(layer.cast<std::shared_ptr<Dense>>());
        },
        "layer"_a);
    c.def(
        "k_fold_split",
        [](MLP&, py::object X, py::object y, std::int64_t k, std::int64_t seed, std::int64_t min_fold_size) {
            KFoldIter it;
            it.X = X;
            it.y = y;
            it.k = k;
            it.seed = static_cast<std::uint64_t>(seed);
            it.min_fold_size = min_fold_size;
            return it;
        },
        "X"_a, "y"_a, "k"_a = 5, "seed"_a = 42, "min_fold_size"_a = 2);
    c.def(
        "confusion_matrix",
        [](MLP&, py::object y_true, py::object y_pred, std::int64_t num_classes) {
            return confusion(y_true, y_pred, num_classes);
        },
        "y_true"_a, "y_pred"_a, "num_classes"_a);
    c.def(
        "performance_calculation",
        [](MLP& s, py::object x, py::object qvr, py::object aniso) {
            auto q = measure_arg(qvr), a = measure_arg(aniso);
            NdArray xn;
            if (!q && !a) xn = as_nd(x, "x");
            py::gil_scoped_release nogil;
            return s.performance_calculation(xn, q, a);
        },
        "x"_a, "QVR"_a = py::none(), "anisotropy"_a = py::none());
    c.def(
        "forward",
        [](MLP& s, py::object x, py::object y, py::object qvr, py::object aniso, py::object condition) {
            auto q = measure_arg(qvr), a = measure_arg(aniso);
            NdArray xn = as_nd(x, "x");
            if (xn.ndim() > 2) throw vk::ValueError("the network input must be 2-D, got " + std::to_string(xn.ndim()) + "-D");
            std::optional<Mat> ym;
            if (!y.is_none()) {
                py::array_t<double> ya = as_f64(y, "y");
                if (ya.ndim() == 2) ym = as_mat(ya);
            }
            const bool training = py::isinstance<py::str>(condition) && condition.cast<std::string>() == "training";
            Mat out;
            {
                py::gil_scoped_release nogil;
                if (!q && !a) (void)s.performance_calculation(xn, q, a);  // the measures of the unchanged input
                Mat xm = xn.ndim() == 2 ? Mat(vk::ConstMatMap(xn.ptr(), xn.shape[0], xn.shape[1]))
                                        : Mat(vk::ConstMatMap(xn.ptr(), 1, xn.size()));
                out = s.forward(xm, ym ? &*ym : nullptr, q ? q : std::optional<double>(0.0),
                                a ? a : std::optional<double>(0.0), training);
            }
            return to_numpy(out);
        },
        "x"_a, "y"_a = py::none(), "QVR"_a = py::none(), "anisotropy"_a = py::none(),
        "condition"_a = py::none());
    c.def("_sanitize_string_chars", [](MLP&, py::object x) { return vk::host::sanitize_value(std::move(x)); }, "x"_a);
    c.def("continuous_predictive_correction", &correction, "manager"_a, "prob"_a, "predicted_index"_a,
          "QVR"_a = py::none(), "anisotropy"_a = py::none());
    c.def(
        "backward",
        [](MLP& s, py::object grad, double lr) {
            Mat g = as_mat(grad, "grad");
            MLP::BackwardResult r;
            {
                py::gil_scoped_release nogil;
                r = s.backward(g, lr);
            }
            return py::make_tuple(to_numpy(r.dx), key_grads(r.dW, r.db));
        },
        "grad"_a, "lr"_a);
    c.def(
        "predict",
        [](MLP& s, py::object X, py::object y, std::int64_t epochs, py::object verbose) {
            Mat xm = as_mat(X, "X"), ym = as_mat(y, "y");
            const bool v = py::bool_(verbose);
            py::gil_scoped_release nogil;
            s.predict(xm, ym, epochs, v);
        },
        "X"_a, "y"_a, "epochs"_a = 1000, "verbose"_a = true);
    c.def(
        "prediction",
        [](MLP& s, py::object X) {
            NdArray xn = as_nd(X, "X");
            if (xn.ndim() > 2) throw vk::ValueError("the network input must be 2-D, got " + std::to_string(xn.ndim()) + "-D");
            Mat out;
            {
                py::gil_scoped_release nogil;
                (void)s.performance_calculation(xn, std::nullopt, std::nullopt);
                Mat xm = xn.ndim() == 2 ? Mat(vk::ConstMatMap(xn.ptr(), xn.shape[0], xn.shape[1]))
                                        : Mat(vk::ConstMatMap(xn.ptr(), 1, xn.size()));
                out = s.forward(xm, nullptr, 0.0, 0.0, true);
            }
            return to_numpy(out);
        },
        "X"_a);
    c.def(
        "QVR_Encoder",
        [](MLP&, py::object x) {
            NdArray xn = as_nd(x, "x");
            py::gil_scoped_release nogil;
            return vk::models::mlp_qvr_encoder(xn);
        },
        "x"_a);
    c.def(
        "anisotropy_measurement",
        [](MLP&, py::object x) {
            NdArray xn = as_nd(x, "x");
            py::gil_scoped_release nogil;
            return vk::models::mlp_anisotropy(xn);
        },
        "x"_a);
    c.def("adapt_predict_shape", [](MLP&, py::object p, py::object t) { return adapt_predict_shape(p, t); },
          "y_pred"_a, "y_true"_a);
    c.def(
        "train",
        [](MLP& s, py::object X, py::object y, py::object X_val, py::object y_val, std::int64_t epochs,
           py::object lr, py::object verbose, py::object max_samples_for_focused_fit) {
            py::object xs = vk::host::sanitize_value(X), ys = vk::host::sanitize_value(y);
            py::array_t<double> xa = as_f64(xs, "X");
            if (xa.ndim() != 2) throw vk::IndexError("tuple index out of range");
            Mat xm = as_mat(xa, "X"), ym = as_mat(ys, "y");
            std::optional<Mat> xv, yv;
            if (!X_val.is_none() && !y_val.is_none()) {
                xv = as_mat(X_val, "X_val");
                yv = as_mat(y_val, "y_val");
            }
            const bool v = py::bool_(verbose);
            py::gil_scoped_release nogil;
            s.train(xm, ym, xv ? &*xv : nullptr, yv ? &*yv : nullptr, epochs, v);
        },
        "X"_a, "y"_a, "X_val"_a = py::none(), "y_val"_a = py::none(), "epochs"_a = 1000, "lr"_a = 0.01,
        "verbose"_a = true, "max_samples_for_focused_fit"_a = 500);
}
