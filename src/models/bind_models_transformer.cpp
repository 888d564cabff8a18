// Host binding of the attention classifier: argument conversion, the forward
// cache as a mapping, parameter views, and the GIL released around the passes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/host/arrays.hpp"
#include "core/host/host.hpp"
#include "core/host/registry.hpp"
#include "core/host/values.hpp"
#include "core/pyfmt.hpp"
#include "core/random.hpp"
#include "kernels/activations.hpp"
#include "kernels/geometry.hpp"
#include "kernels/per_head_memory.hpp"
#include "core/host/sanitize.hpp"
#include "models/transformer.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::host {
namespace {

using TransformerPtr = std::shared_ptr<Transformer>;

// Holds the model's pass lock; taken with the GIL released so that no thread
// ever waits for it while holding the GIL.
struct ModelLock {
    std::unique_lock<std::recursive_mutex> lk;
    explicit ModelLock(Transformer& m) {
        py::gil_scoped_release nogil;
        lk = std::unique_lock<std::recursive_mutex>(m.mu);
    }
};

py::module_ np() { return py::module_::import("numpy"); }

// ---- parameter views ------------------------------------------------------------------------

py::array param_view(const std::shared_ptr<NdArray>& p) {
    auto* keep = new std::shared_ptr<NdArray>(p);
    py::capsule owner(keep, [](void* v) { delete static_cast<std::shared_ptr<NdArray>*>(v); });
    std::vector<py::ssize_t> shape(p->shape.begin(), p->shape.end()), strides(shape.size());
    py::ssize_t s = sizeof(double);
    for (int i = int(shape.size()) - 1; i >= 0; --i) {
        strides[i] = s;
        s *= shape[i];
    }
    return py::array_t<double>(shape, strides, p->ptr(), owner);
}

std::string shape_text(const std::vector<std::ptrdiff_t>& s) {
    std::string t = "(";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    if (s.size() == 1) t += ",";
    return t + ")";
}

// Copies a host array into a parameter after a shape check. The token table may
// change its row count (the vocabulary grows); it then gets a new buffer, so
// views of the old table stay valid.
void param_assign(std::shared_ptr<NdArray>& p, py::handle src, const char* name, bool rows_may_change = false) {
    NdArray a = as_nd(src, name);
    if (a.shape == p->shape) {
        std::copy(a.data.begin(), a.data.end(), p->data.begin());
        return;
    }
    if (rows_may_change && a.ndim() == 2 && p->ndim() == 2 && a.shape[1] == p->shape[1]) {
        p = std::make_shared<NdArray>(std::move(a));
        return;
    }
    throw ValueError(std::string(name) + ": expected shape " + shape_text(p->shape) + ", got " + shape_text(a.shape));
}

// ---- value sanitiser ------------------------------------------------------------------------

// The value sanitiser shared with the dense network.
py::object sanitize(py::object x) { return vk::host::sanitize_value(std::move(x)); }

// ---- input conversion -----------------------------------------------------------------------

void flatten_into(py::handle x, py::list& out) {
    for (py::handle item : x) {
        if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item)) flatten_into(item, out);
        else out.append(item);
    }
}

// The index handling of the classifier. A ragged batch is padded to a rectangle
// (each row the leaves of one item, or the entries of an array item), so its
// samples stay apart.
py::array handle_indices(py::object input_ids, py::object dtype, std::int64_t pad_token_id = 0) {
    if (dtype.is_none() || !py::bool_(dtype)) dtype = np().attr("int32");
    try {
        return np().attr("asarray")(input_ids);
    } catch (py::error_already_set&) {
    }
    if (py::isinstance<py::list>(input_ids) || py::isinstance<py::tuple>(input_ids)) {
        std::vector<py::list> rows;
        std::size_t width = 0;
        for (py::handle item : input_ids) {
            py::list row;
            if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item)) flatten_into(item, row);
            else if (py::isinstance<py::array>(item)) row = item.attr("ravel")().attr("tolist")();
            else row.append(item);
            width = std::max<std::size_t>(width, row.size());
            rows.push_back(row);
        }
        py::array out = np().attr("full")(py::make_tuple(rows.size(), width), pad_token_id, "dtype"_a = dtype);
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (rows[r].size())
                out[py::make_tuple(r, py::slice(0, py::ssize_t(rows[r].size()), 1))] =
                    np().attr("asarray")(rows[r], "dtype"_a = dtype);
        return out;
    }
    return np().attr("asarray")(input_ids, "dtype"_a = dtype);
}

tf::IdBatch to_ids(py::object input_ids, std::int64_t pad) {
    py::array a = handle_indices(input_ids, np().attr("int32"), pad);
    if (a.ndim() == 1) a = a.attr("reshape")(1, -1);
    if (a.ndim() != 2)
        throw ValueError("token ids must have one or two axes, got " + std::to_string(a.ndim()));
    char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u' && !(a.size() == 0))
        throw IndexError("arrays used as indices must be of integer type (got dtype " +
                         py::str(a.dtype()).cast<std::string>() + ")");
    tf::IdBatch ids;
    ids.B = a.shape(0);
    ids.S = a.shape(1);
    auto arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    ids.ids.assign(arr.data(), arr.data() + arr.size());
    return ids;
}

NdArray to_embedded(py::object input_ids) {
    py::array a;
    try {
        a = np().attr("asarray")(input_ids);
    } catch (py::error_already_set& e) {
        throw ValueError(std::string("embedded input must be a rectangular numeric array: ") + e.what());
    }
    NdArray x = as_nd(a, "embedded input");
    if (x.ndim() == 2) x.shape.insert(x.shape.begin(), 1);
    if (x.ndim() != 3) throw ValueError("embedded input must have two or three axes, got " + std::to_string(a.ndim()));
    return x;
}

std::optional<double> opt_float(py::handle h) {
    if (h.is_none()) return std::nullopt;
    return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>();
}

// ---- results and cache entries ---------------------------------------------------------------

py::array_t<double> rows_to_nd(const double* p, std::vector<py::ssize_t> shape) {
    py::array_t<double> a(shape);
    std::size_t n = 1;
    for (auto s : shape) n *= std::size_t(s);
    std::copy(p, p + n, a.mutable_data());
    return a;
}

void check_size(std::size_t have, std::size_t want, const char* key) {
    if (have != want)
        throw ValueError(std::string("cache entry '") + key + "' no longer matches the last pass's shapes");
}

py::array_t<double> mat_nd(const Mat& m, std::vector<py::ssize_t> shape, const char* key) {
    std::size_t n = 1;
    for (auto s : shape) n *= std::size_t(s);
    check_size(std::size_t(m.size()), n, key);
    return rows_to_nd(m.data(), shape);
}

// (B*S, H*h) heads side by side -> (B, H, S, h).
py::array_t<double> heads_nd(const Mat& m, py::ssize_t B, py::ssize_t S, py::ssize_t H, py::ssize_t h, const char* key) {
    check_size(std::size_t(m.size()), std::size_t(B * S * H * h), key);
    py::array_t<double> a({B, H, S, h});
    double* o = a.mutable_data();
    for (py::ssize_t b = 0; b < B; ++b)
        for (py::ssize_t hh = 0; hh < H; ++hh)
            for (py::ssize_t s = 0; s < S; ++s)
                for (py::ssize_t k = 0; k < h; ++k) o[((b * H + hh) * S + s) * h + k] = m(b * S + s, hh * h + k);
    return a;
}

py::array_t<float> mask_nd(const std::vector<float>& v, std::vector<py::ssize_t> shape, const char* key) {
    std::size_t n = 1;
    for (auto s : shape) n *= std::size_t(s);
    check_size(v.size(), n, key);
    py::array_t<float> a(shape);
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

py::object cache_get(Transformer& m, const std::string& key) {
    auto k = tf::key_from_name(key);
    if (!k) {
        auto it = m.cache.extra.find(key);
        if (it == m.cache.extra.end()) throw py::key_error(key);
        if (auto v = std::get_if<Value>(&it->second)) return from_value(*v);
        return to_numpy(std::get<NdArray>(it->second));
    }
    if (!m.cache.has(*k)) throw py::key_error(key);
    if (m.cache.none[int(*k)]) return py::none();
    const auto& w = m.ws;
    const py::ssize_t B = w.B, S = w.S, d = m.d_model, H = m.n_heads, h = m.d_model / m.n_heads,
                      F = m.ffn1->shape[1], C = w.C;
    using K = tf::Key;
    switch (*k) {
        case K::embedded_input: return mat_nd(w.emb_in, {B, S, w.width}, "embedded_input");
        case K::input_ids: {
            check_size(w.ids.ids.size(), std::size_t(B * S), "input_ids");
            py::array_t<std::int64_t> a({B, S});
            std::copy(w.ids.ids.begin(), w.ids.ids.end(), a.mutable_data());
            return a;
        }
        case K::mask: return mask_nd(w.mask, {B, 1, 1, S}, "mask");
        case K::seq_len: return py::int_(S);
        case K::batch_size: return py::int_(B);
        case K::x_token: case K::x_pos: case K::x_attn_input: return mat_nd(w.x, {B, S, d}, key.c_str());
        case K::Q: return heads_nd(w.Q, B, S, H, h, "Q");
        case K::K: return heads_nd(w.K, B, S, H, h, "K");
        case K::V: return heads_nd(w.V, B, S, H, h, "V");
        case K::attn_weights: {
            check_size(w.attn.size(), std::size_t(B * H * S * S), "attn_weights");
            return rows_to_nd(w.attn.data(), {B, H, S, S});
        }
        case K::attn_output: return heads_nd(w.concat, B, S, H, h, "attn_output");
        case K::attn_concat: return mat_nd(w.concat, {B, S, H * h}, "attn_concat");
        case K::attn_out: return mat_nd(w.attn_out, {B, S, d}, "attn_out");
        case K::attn_drop_mask: return mask_nd(w.attn_drop.keep, {B, S, d}, "attn_drop_mask");
        case K::alpha: return m.cache.alpha ? py::object(py::float_(*m.cache.alpha)) : py::object(py::none());
        case K::x_ln1_input: return mat_nd(w.x_ln1_in, {B, S, d}, "x_ln1_input");
        case K::x_after_ln1: case K::ffn_input: return mat_nd(w.x1, {B, S, d}, key.c_str());
        case K::ln1_mean: return rows_to_nd((check_size(w.ln1_mean.size(), B * S, "ln1_mean"), w.ln1_mean.data()), {B, S, 1});
        case K::ln1_var: return rows_to_nd((check_size(w.ln1_var.size(), B * S, "ln1_var"), w.ln1_var.data()), {B, S, 1});
        case K::ffn_pre: return mat_nd(w.ffn_pre, {B, S, F}, "ffn_pre");
        case K::ffn_act: return mat_nd(w.ffn_act, {B, S, F}, "ffn_act");
        case K::ffn_drop_mask: return mask_nd(w.ffn_drop.keep, {B, S, F}, "ffn_drop_mask");
        case K::ffn_out: return mat_nd(w.ffn_out, {B, S, d}, "ffn_out");
        case K::x_ln2_input: return mat_nd(w.x_ln2_in, {B, S, d}, "x_ln2_input");
        case K::x_after_ln2: return mat_nd(w.x2, {B, S, d}, "x_after_ln2");
        case K::ln2_mean: return rows_to_nd((check_size(w.ln2_mean.size(), B * S, "ln2_mean"), w.ln2_mean.data()), {B, S, 1});
        case K::ln2_var: return rows_to_nd((check_size(w.ln2_var.size(), B * S, "ln2_var"), w.ln2_var.data()), {B, S, 1});
        case K::x_pooled: return mat_nd(w.pooled, {B, d}, "x_pooled");
        case K::logits: return mat_nd(w.logits, {B, C}, "logits");
        case K::probs: return mat_nd(w.probs, {B, C}, "probs");
        default: break;
    }
    throw py::key_error(key);
}

void cache_set(Transformer& m, const std::string& key, py::handle value) {
    auto k = tf::key_from_name(key);
    if (!k) {
        if (py::isinstance<py::array>(value)) {
            auto a = py::reinterpret_borrow<py::array>(value);
            char kind = a.dtype().kind();
            if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
                m.cache.set_extra(key, as_nd(value, key.c_str()));
                return;
            }
        }
        m.cache.set_extra(key, to_value(value));
        return;
    }
    if (*k == tf::Key::alpha) {
        m.cache.alpha = opt_float(value);
        m.cache.mark(tf::Key::alpha, !m.cache.alpha);
        return;
    }
    throw TypeError("cache entry '" + key + "' is written by the forward pass only");
}

struct CacheRef {
    TransformerPtr model;
};

// ---- helpers for methods ----------------------------------------------------------------------

py::tuple forward_result(Transformer& m) {
    const auto& w = m.ws;
    py::ssize_t B = w.B, S = w.S, H = m.n_heads;
    return py::make_tuple(rows_to_nd(w.probs.data(), {py::ssize_t(w.probs.rows()), py::ssize_t(w.probs.cols())}),
                          rows_to_nd(w.attn.data(), {B, H, S, S}));
}

// d x (H*h) side-by-side projections from an (H, d, h) array.
Mat heads_side_by_side(const NdArray& w, std::int64_t H, std::int64_t d, const char* name) {
    if (w.ndim() != 3 || w.shape[0] != H || w.shape[1] != d || w.shape[2] != d / H)
        throw ValueError(std::string(name) + " must have shape (n_heads, d_model, head_dim)");
    std::ptrdiff_t hd = w.shape[2];
    Mat out(d, H * hd);
    for (std::ptrdiff_t h = 0; h < H; ++h)
        for (std::ptrdiff_t i = 0; i < d; ++i)
            for (std::ptrdiff_t k = 0; k < hd; ++k) out(i, h * hd + k) = w.data[(h * d + i) * hd + k];
    return out;
}

NdArray mask_arg(py::handle h) { return as_nd(h, "mask"); }

// ---- training inputs ----------------------------------------------------------------------------

// Label entries as two axes: none -> 1x1, one -> one row, more -> rows of the last axis.
Mat labels_2d(py::handle y) {
    NdArray a = as_nd(y, "y_true");
    if (a.ndim() == 0) return ConstMatMap(a.ptr(), 1, 1);
    std::ptrdiff_t cols = a.shape.back(), rows = cols ? std::ptrdiff_t(a.size()) / cols : 0;
    if (a.ndim() == 1) rows = 1;
    return ConstMatMap(a.ptr(), rows, cols);
}

Mat smooth(const Mat& y, double s = 0.1) {
    Mat out = y * (1.0 - s);
    out.array() += s / double(y.cols());
    return out;
}

// Brings the label columns to the class count: missing classes get zero columns;
// surplus columns are cut only when no label lies in them.
void align_columns(Mat& y, Mat& ys, std::ptrdiff_t C) {
    auto fit = [C](Mat& m, bool check) {
        if (m.cols() > C) {
            if (check && m.rightCols(m.cols() - C).cwiseAbs().sum() != 0)
                throw ValueError("labels have " + std::to_string(m.cols()) + " classes but the model has " +
                                 std::to_string(C) + "; cutting the extra columns would lose labels");
            Mat cut = m.leftCols(C);
            m = cut;
        } else if (m.cols() < C) {
            Mat wide = Mat::Zero(m.rows(), C);
            wide.leftCols(m.cols()) = m;
            m = wide;
        }
    };
    bool cut = ys.cols() > C;
    fit(y, true);
    if (cut || ys.cols() < C) fit(ys, false);
}

// The smoothed labels a caller gave, repaired as the step does; none when they
// must be recomputed from the hard labels.
std::optional<Mat> given_smooth(py::object ys) {
    if (ys.is_none()) return std::nullopt;
    NdArray a = as_nd(ys, "y_true_smooth");
    if (a.ndim() == 0) {
        io::print("[!] y_true_smooth was scalar (" + pyfmt::format(a.data[0], ".4f") + ") — recomputing");
        return std::nullopt;
    }
    while (a.ndim() > 2) {
        if (a.shape[0] != 1)
            throw ValueError("cannot squeeze y_true_smooth of shape " + shape_text(a.shape) + " to two axes");
        a.shape.erase(a.shape.begin());
    }
    if (a.ndim() == 1) return Mat(ConstMatMap(a.ptr(), 1, a.shape[0]));
    return Mat(ConstMatMap(a.ptr(), a.shape[0], a.shape[1]));
}

std::optional<std::string> mode_arg(py::handle mode) {
    if (py::isinstance<py::str>(mode)) return mode.cast<std::string>();
    if (mode.is_none()) return std::nullopt;
    return std::string("\x01");  // any other value: the dynamic pass
}

// Rows of every sample, padded to one width (for samples that do not form one array).
NdArray padded_rows(const std::vector<tf::IdBatch>& batches, std::int64_t pad) {
    std::ptrdiff_t R = 0, W = 0;
    for (const auto& b : batches) {
        R += b.B;
        W = std::max(W, b.S);
    }
    NdArray out({R, W}, double(pad));
    std::ptrdiff_t r = 0;
    for (const auto& b : batches)
        for (std::ptrdiff_t i = 0; i < b.B; ++i, ++r)
            for (std::ptrdiff_t s = 0; s < b.S; ++s) out.data[r * W + s] = double(b.at(i, s));
    return out;
}

NdArray stacked_rows(const std::vector<NdArray>& xs) {
    std::ptrdiff_t R = 0, W = -1;
    for (const auto& x : xs) {
        std::ptrdiff_t w = x.ndim() ? x.shape.back() : 1;
        if (W >= 0 && w != W) throw ValueError("embedded samples must share their last axis");
        W = w;
        R += w ? std::ptrdiff_t(x.size()) / w : 0;
    }
    NdArray out({R, std::max<std::ptrdiff_t>(W, 0)});
    std::size_t k = 0;
    for (const auto& x : xs)
        for (double v : x.data) out.data[k++] = v;
    return out;
}

}  // namespace

VK_BIND_SUPPORT(_TransformerCache) {
    py::class_<CacheRef> c(m, "_TransformerCache",
                           "The attention classifier's forward cache: the arrays of its last pass by key. "
                           "Reads return copies.");
    auto keys = [](CacheRef& r) {
        ModelLock l(*r.model);
        py::list out;
        for (const auto& k : r.model->cache.order) out.append(k);
        return out;
    };
    c.def("__getitem__", [](CacheRef& r, const std::string& key) {
        ModelLock l(*r.model);
        return cache_get(*r.model, key);
    });
    c.def("get", [](CacheRef& r, const std::string& key, py::object dflt) {
        ModelLock l(*r.model);
        if (!r.model->cache.has(key)) return dflt;
        return cache_get(*r.model, key);
    }, py::arg("key"), py::arg("default") = py::none());
    c.def("__setitem__", [](CacheRef& r, const std::string& key, py::object v) {
        ModelLock l(*r.model);
        cache_set(*r.model, key, v);
    });
    c.def("__delitem__", [](CacheRef& r, const std::string& key) {
        ModelLock l(*r.model);
        if (!r.model->cache.has(key)) throw py::key_error(key);
        r.model->cache.erase(key);
    });
    c.def("pop", [](CacheRef& r, const std::string& key, py::object dflt) {
        ModelLock l(*r.model);
        if (!r.model->cache.has(key)) {
            if (dflt.is(py::module_::import("builtins").attr("Ellipsis"))) throw py::key_error(key);
            return dflt;
        }
        py::object v = cache_get(*r.model, key);
        r.model->cache.erase(key);
        return v;
    }, py::arg("key"), py::arg("default") = py::ellipsis());
    c.def("__contains__", [](CacheRef& r, py::object key) {
        if (!py::isinstance<py::str>(key)) return false;
        ModelLock l(*r.model);
        return r.model->cache.has(key.cast<std::string>());
    });
    c.def("__len__", [](CacheRef& r) {
        ModelLock l(*r.model);
        return r.model->cache.order.size();
    });
    c.def("keys", keys);
    c.def("__iter__", [keys](CacheRef& r) { return py::iter(keys(r)); });
    c.def("items", [](CacheRef& r) {
        ModelLock l(*r.model);
        py::list out;
        for (const auto& k : r.model->cache.order) out.append(py::make_tuple(k, cache_get(*r.model, k)));
        return out;
    });
    c.def("values", [](CacheRef& r) {
        ModelLock l(*r.model);
        py::list out;
        for (const auto& k : r.model->cache.order) out.append(cache_get(*r.model, k));
        return out;
    });
    c.def("clear", [](CacheRef& r) {
        ModelLock l(*r.model);
        auto keys = r.model->cache.order;
        for (const auto& k : keys) r.model->cache.erase(k);
    });
    c.def("__repr__", [](CacheRef& r) {
        ModelLock l(*r.model);
        py::dict d;
        for (const auto& k : r.model->cache.order) d[py::str(k)] = cache_get(*r.model, k);
        return py::repr(d).cast<std::string>();
    });
}

VK_BIND(Transformer) {
    static bool translator = [] {
        py::register_exception_translator([](std::exception_ptr p) {
            try {
                if (p) std::rethrow_exception(p);
            } catch (const tf::ZeroDivision& e) {
                PyErr_SetString(PyExc_ZeroDivisionError, e.what());
            }
        });
        return true;
    }();
    (void)translator;

    py::class_<Transformer, TransformerPtr> c(m, "Transformer", py::dynamic_attr(),
                                              "Attention text classifier: one encoder block over token-id sequences.");
    c.def(py::init([](std::int64_t vocab_size, std::int64_t d_model, std::int64_t n_heads, std::int64_t num_classes,
                      double learning_rate, double attn_dropout, double ffn_dropout, double weight_decay) {
              return std::make_shared<Transformer>(vocab_size, d_model, n_heads, num_classes, learning_rate,
                                                   attn_dropout, ffn_dropout, weight_decay);
          }),
          py::arg("vocab_size"), py::arg("d_model") = 8, py::arg("n_heads") = 2, py::arg("num_classes") = 7,
          py::arg("learning_rate") = 0.01, py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0,
          py::arg("weight_decay") = 0.0001);

    // ---- attributes ----
    c.def_property_readonly("d_model", [](Transformer& t) { return t.d_model; });
    c.def_property_readonly("n_heads", [](Transformer& t) { return t.n_heads; });
    c.def_property_readonly("head_dim", [](Transformer& t) { return t.head_dim; });
    c.def_readwrite("attn_dropout_rate", &Transformer::attn_dropout_rate);
    c.def_readwrite("ffn_dropout_rate", &Transformer::ffn_dropout_rate);
    c.def_readwrite("transformer_lr", &Transformer::transformer_lr);
    c.def_readwrite("weight_decay", &Transformer::weight_decay);
    c.def_readwrite("encoded", &Transformer::encoded);
    c.def_readwrite("_attn_quality_step", &Transformer::_attn_quality_step);
    c.def_readwrite("_forward_count", &Transformer::_forward_count);
    c.def_readwrite("_attn_scale", &Transformer::_attn_scale);
    auto opt_attr = [&c](const char* name, std::optional<double> Transformer::*field) {
        c.def_property(
            name,
            [name, field](Transformer& t) -> double {
                if (!(t.*field)) throw AttributeError(std::string("'Transformer' object has no attribute '") + name + "'");
                return *(t.*field);
            },
            [field](Transformer& t, double v) { t.*field = v; });
    };
    opt_attr("alpha", &Transformer::alpha);
    opt_attr("_cached_attn_quality", &Transformer::_cached_attn_quality);

#define VK_TF_PARAM(NAME, ROWS)                                                                          \
    c.def_property(                                                                                      \
        #NAME, [](Transformer& t) { return param_view(t.NAME); },                                        \
        [](Transformer& t, py::object v) {                                                               \
            ModelLock l(t);                                                                              \
            param_assign(t.NAME, v, #NAME, ROWS);                                                        \
        });
    VK_TF_PARAM(token_embedding, true)
    VK_TF_PARAM(pos_embedding, false)
    VK_TF_PARAM(W_q, false)
    VK_TF_PARAM(W_k, false)
    VK_TF_PARAM(W_v, false)
    VK_TF_PARAM(W_q_fixed, false)
    VK_TF_PARAM(W_k_fixed, false)
    VK_TF_PARAM(W_v_fixed, false)
    VK_TF_PARAM(W_o, false)
    VK_TF_PARAM(ffn1, false)
    VK_TF_PARAM(ffn2, false)
    VK_TF_PARAM(ln1_scale, false)
    VK_TF_PARAM(ln1_shift, false)
    VK_TF_PARAM(ln2_scale, false)
    VK_TF_PARAM(ln2_shift, false)
    VK_TF_PARAM(output, false)
    VK_TF_PARAM(output_bias, false)
#undef VK_TF_PARAM
    c.def_property_readonly("cache", [](TransformerPtr t) { return CacheRef{t}; });

    // ---- cache pruning ----
    c.def("_clear_forward_cache", [](Transformer& t, py::object keep_essential, std::int64_t max_age) {
        bool keep = py::bool_(keep_essential);
        ModelLock l(t);
        t.clear_forward_cache(keep, max_age);
    }, py::arg("keep_essential") = true, py::arg("max_age_forward_passes") = 5);

    // ---- layer normalisation ----
    c.def("layer_norm", [](Transformer&, py::object x, py::object scale, py::object shift) {
        NdArray out, mean, var;
        tfmath::layer_norm_nd(as_nd(x, "x"), as_nd(scale, "scale"), as_nd(shift, "shift"), 1e-5, out, mean, var);
        return to_numpy(out);
    }, py::arg("x"), py::arg("scale"), py::arg("shift"));
    c.def("layer_norm_with_cache", [](Transformer&, py::object x, py::object scale, py::object shift, double eps) {
        NdArray out, mean, var;
        tfmath::layer_norm_nd(as_nd(x, "x"), as_nd(scale, "scale"), as_nd(shift, "shift"), eps, out, mean, var);
        return py::make_tuple(to_numpy(out), to_numpy(mean), to_numpy(var));
    }, py::arg("x"), py::arg("scale"), py::arg("shift"), py::arg("eps") = 1e-5);
    c.def("layer_norm_backward", [](Transformer&, py::object d_out, py::object x, py::object scale, py::object shift,
                                    py::object mean, py::object var) {
        std::optional<NdArray> mn, vr;
        if (!mean.is_none()) mn = as_nd(mean, "mean");
        if (!var.is_none()) vr = as_nd(var, "var");
        return to_numpy(tfmath::layer_norm_backward_nd(as_nd(d_out, "d_out"), as_nd(x, "x"), as_nd(scale, "scale"),
                                                       mn ? &*mn : nullptr, vr ? &*vr : nullptr));
    }, py::arg("d_out"), py::arg("x"), py::arg("scale"), py::arg("shift"), py::arg("mean") = py::none(),
       py::arg("var") = py::none());

    // ---- attention kernels ----
    c.def("_get_attn_scale", [](Transformer& t, double d_k) {
        ModelLock l(t);
        return t.get_attn_scale(d_k);
    }, py::arg("d_k"));
    c.def("attention", [](Transformer& t, py::object Q, py::object K, py::object V, py::object mask) {
        NdArray q = as_nd(Q, "Q"), k = as_nd(K, "K"), v = as_nd(V, "V"), out, w;
        std::optional<NdArray> mk;
        if (!mask.is_none()) mk = mask_arg(mask);
        if (q.ndim() != 4) throw ValueError("Q must have four axes (batch, heads, positions, width)");
        ModelLock l(t);
        double scale = t.get_attn_scale(double(q.shape[3]));
        tfmath::attention_nd(q, k, v, mk ? &*mk : nullptr, scale, out, w);
        return py::make_tuple(to_numpy(out), to_numpy(w));
    }, py::arg("Q"), py::arg("K"), py::arg("V"), py::arg("mask") = py::none());
    c.def("softmax", [](Transformer&, py::object x) {
        return to_numpy(activation::softmax(as_nd(x, "x")));
    }, py::arg("x"));
    c.def("dropout", [](Transformer& t, py::object x, double rate, py::object training, py::object alpha) -> py::tuple {
        if (!py::bool_(training) || rate == 0) return py::make_tuple(x, py::none());
        double r = alpha.is_none() ? rate : rate * py::float_(alpha).cast<double>();
        if (r == 0) return py::make_tuple(x, py::none());
        NdArray a = as_nd(x, "x");
        py::array_t<float> mask(std::vector<py::ssize_t>(a.shape.begin(), a.shape.end()));
        float* mk = mask.mutable_data();
        std::uniform_real_distribution<double> u(0.0, 1.0);
        auto& g = rnd::module_generator();
        for (std::size_t i = 0; i < a.size(); ++i) {
            mk[i] = u(g) > r ? 1.0f : 0.0f;
            a.data[i] = a.data[i] * double(mk[i]) / (1.0 - r);
        }
        return py::make_tuple(py::object(to_numpy(a)), py::object(mask));
    }, py::arg("x"), py::arg("rate") = 0.1, py::arg("training") = true, py::arg("alpha") = py::none());
    c.def("padding_mask_utility", [](Transformer&, py::object input_ids, py::object pad_token_id) {
        py::array ids = np().attr("asarray")(input_ids);
        if (ids.ndim() < 2) throw IndexError("too many indices for array: padding masks need (batch, positions) ids");
        py::object mask = np().attr("not_equal")(ids, pad_token_id).attr("astype")(np().attr("float32"));
        py::object sl = py::slice(py::none(), py::none(), py::none());
        return py::object(mask[py::make_tuple(sl, py::none(), py::none(), py::ellipsis())]);
    }, py::arg("input_ids"), py::arg("pad_token_id") = 0);
    c.def("multi_head_attention", [](Transformer& t, py::object x, py::object mask, py::object alpha,
                                     py::object W_q_mix, py::object W_k_mix, py::object W_v_mix) {
        NdArray xin = as_nd(x, "x");
        if (xin.ndim() != 3)
            throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(xin.ndim()) + ")");
        const std::ptrdiff_t B = xin.shape[0], S = xin.shape[1], d = xin.shape[2];
        if (d != t.d_model) throw ValueError("x must have d_model features");
        std::vector<float> mk;
        if (!mask.is_none()) {
            NdArray ma = mask_arg(mask);
            if (ma.size() != std::size_t(B * S))
                throw ValueError("mask must hold one value per key position, shape (batch, 1, 1, positions)");
            mk.assign(ma.data.begin(), ma.data.end());
        }
        ModelLock l(t);
        Mat q, k, v;
        if (W_q_mix.is_none()) {
            if (alpha.is_none()) throw TypeError("unsupported operand type(s) for -: 'float' and 'NoneType'");
            double a = py::float_(alpha).cast<double>();
            auto blend = [&](const NdArray& f, const NdArray& w) {
                NdArray r = f;
                for (std::size_t i = 0; i < r.size(); ++i) r.data[i] = (1.0 - a) * f.data[i] + a * w.data[i];
                return heads_side_by_side(r, t.n_heads, t.d_model, "W_mix");
            };
            q = blend(*t.W_q_fixed, *t.W_q);
            k = blend(*t.W_k_fixed, *t.W_k);
            v = blend(*t.W_v_fixed, *t.W_v);
        } else {
            if (W_k_mix.is_none() || W_v_mix.is_none())
                throw TypeError("W_k_mix and W_v_mix must be given with W_q_mix");
            q = heads_side_by_side(as_nd(W_q_mix, "W_q_mix"), t.n_heads, t.d_model, "W_q_mix");
            k = heads_side_by_side(as_nd(W_k_mix, "W_k_mix"), t.n_heads, t.d_model, "W_k_mix");
            v = heads_side_by_side(as_nd(W_v_mix, "W_v_mix"), t.n_heads, t.d_model, "W_v_mix");
        }
        t.ws.B = B;
        t.ws.S = S;
        t.ws.x = ConstMatMap(xin.ptr(), B * S, d);
        tf::AttentionArgs args;
        args.B = B;
        args.S = S;
        args.x = &t.ws.x;
        args.mask = mk.empty() ? nullptr : mk.data();
        args.Wq = &q;
        args.Wk = &k;
        args.Wv = &v;
        {
            py::gil_scoped_release nogil;
            t.multi_head_attention(args);
        }
        py::ssize_t H = t.n_heads;
        return py::make_tuple(rows_to_nd(t.ws.attn_out.data(), {B, S, py::ssize_t(t.ws.attn_out.cols())}),
                              rows_to_nd(t.ws.attn.data(), {B, H, S, S}));
    }, py::arg("x"), py::arg("mask") = py::none(), py::arg("alpha") = py::none(), py::arg("W_q_mix") = py::none(),
       py::arg("W_k_mix") = py::none(), py::arg("W_v_mix") = py::none());

    // ---- input handling, forward and prediction ----
    c.def("_handle_indices", [](Transformer&, py::object input_ids, py::object dtype) {
        return handle_indices(input_ids, dtype);
    }, py::arg("input_ids"), py::arg("dtype") = py::none());
    c.def("forward", [](Transformer& t, py::object input_ids, py::object QVR, py::object update_rate, bool embedded,
                        std::int64_t pad_token_id, py::object training, double attn_dropout, double ffn_dropout) {
        tf::ForwardOptions o;
        o.training = py::bool_(training);
        o.attn_dropout = attn_dropout;
        o.ffn_dropout = ffn_dropout;
        o.pad_token_id = pad_token_id;
        o.qvr = opt_float(QVR);
        o.update_rate = opt_float(update_rate);
        ModelLock l(t);
        if (embedded) {
            NdArray x = to_embedded(input_ids);
            py::gil_scoped_release nogil;
            t.forward_embedded(x, o);
        } else {
            tf::IdBatch ids = to_ids(input_ids, pad_token_id);
            py::gil_scoped_release nogil;
            t.forward_ids(ids, o);
        }
        return forward_result(t);
    }, py::arg("input_ids"), py::arg("QVR") = py::none(), py::arg("_update_quality_matrix") = py::none(),
       py::arg("embedded") = false, py::arg("pad_token_id") = 0, py::arg("training") = true,
       py::arg("attn_dropout") = 0.1, py::arg("ffn_dropout") = 0.1);
    c.def("predict", [](Transformer& t, py::object input_ids, bool embedded) {
        ModelLock l(t);
        if (embedded) {
            NdArray x = to_embedded(input_ids);
            py::gil_scoped_release nogil;
            t.predict_embedded(x);
        } else {
            tf::IdBatch ids = to_ids(input_ids, 0);
            py::gil_scoped_release nogil;
            t.predict_ids(ids);
        }
        auto labels = t.labels();
        py::array_t<std::int64_t> lab(py::ssize_t(labels.size()));
        std::copy(labels.begin(), labels.end(), lab.mutable_data());
        py::tuple r = forward_result(t);
        return py::make_tuple(lab, r[0], r[1]);
    }, py::arg("input_ids"), py::arg("embedded") = false);

    // ---- scores ----
    c.def("_sanitize_string_chars", [](Transformer&, py::object x) { return sanitize(x); }, py::arg("x"));
    c.def("QVR_Encoder", [](Transformer& t, py::object x) -> py::object {
        x = sanitize(x);
        if (py::len(x) == 0) {
            io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
            return py::float_(t.attn_dropout_rate);
        }
        NdArray a = as_nd(x, "x");
        std::optional<double> q;
        {
            py::gil_scoped_release nogil;
            q = t.qvr_encoder(a);
        }
        if (!q) return py::none();
        return py::float_(*q);
    }, py::arg("x"));
    c.def("anisotropy_measurement", [](Transformer& t, py::object x) {
        NdArray a = as_nd(sanitize(x), "x");
        return t.anisotropy_measurement(a);
    }, py::arg("x"));
    c.def("robust_attention_quality_computing", [](Transformer& t, py::object w, py::object QVR, py::object mask) {
        NdArray a = as_nd(w, "attn_weights");
        std::optional<double> q = opt_float(QVR);
        py::gil_scoped_release nogil;
        return t.robust_attention_quality_computing(a, q);
    }, py::arg("attn_weights"), py::arg("QVR") = py::none(), py::arg("mask") = py::none());
    c.def("attention_quality_computing", [](Transformer& t, py::object w, py::object QVR, py::object mask) {
        NdArray a = as_nd(w, "attn_weights");
        std::optional<double> q;
        if (!QVR.is_none()) q = py::float_(np().attr("float64")(QVR)).cast<double>();
        std::optional<NdArray> mk;
        if (!mask.is_none()) mk = mask_arg(mask);
        py::gil_scoped_release nogil;
        return t.attention_quality_computing(a, q, mk ? &*mk : nullptr);
    }, py::arg("attn_weights"), py::arg("QVR") = py::none(), py::arg("mask") = py::none());

    // ---- training utilities ----
    c.def("apply_update", [](Transformer& t, py::object param, py::object grad, double lr) {
        NdArray p = as_nd(param, "param"), g = as_nd(grad, "grad");
        if (p.shape != g.shape && g.size() != 1)
            throw ValueError("grad of shape " + shape_text(g.shape) + " does not fit param of shape " +
                             shape_text(p.shape));
        for (std::size_t i = 0; i < p.size(); ++i)
            p.data[i] = p.data[i] - lr * (g.data[g.size() == 1 ? 0 : i] + t.weight_decay * p.data[i]);
        return to_numpy(p);
    }, py::arg("param"), py::arg("grad"), py::arg("lr"));
    c.def("clip_gradients", [](Transformer&, py::object grads, py::object max_norm) {
        if (!py::type::of(grads).is(py::type::of(py::dict())))
            throw TypeError("grads must be a dict, got " + py::type::of(grads).attr("__name__").cast<std::string>());
        double mx = py::float_(max_norm).cast<double>();
        py::dict g = grads;
        double total = 0;
        for (auto item : g) {
            py::array a = np().attr("asarray")(item.second);
            total += np().attr("sum")(np().attr("square")(a)).cast<double>();
        }
        total = std::sqrt(total);
        double coef = mx / (total + 1e-6);
        if (coef < 1.0)
            for (auto item : g) {
                py::object v = py::reinterpret_borrow<py::object>(item.second);
                PyObject* r = PyNumber_InPlaceMultiply(v.ptr(), py::float_(coef).ptr());
                if (!r) throw py::error_already_set();
                g[item.first] = py::reinterpret_steal<py::object>(r);
            }
        return py::make_tuple(g, total);
    }, py::arg("grads"), py::arg("max_norm") = 1.0);
    c.def("smoothing_labels_utility", [](Transformer&, py::object y_true, double smoothing) {
        NdArray y = as_nd(y_true, "y_true");
        double k = y.ndim() >= 2 ? double(y.shape[1]) : 1.0;
        for (double& v : y.data) v = v * (1.0 - smoothing) + smoothing / k;
        return to_numpy(y);
    }, py::arg("y_true"), py::arg("smoothing") = 0.1);
    c.def("learning_rate_warm_up", [](Transformer&, std::int64_t epoch, std::int64_t epochs, double lr_base,
                                      const std::string& schedule, double warmup_frac) {
        return tfmath::learning_rate(epoch, epochs, lr_base, schedule, warmup_frac);
    }, py::arg("epoch"), py::arg("epochs"), py::arg("lr_base"), py::arg("schedule") = "cosine_warmup",
       py::arg("warmup_frac") = 0.1);
    c.def("batch_padding_utility", [](Transformer&, py::object sequences, std::int64_t pad_token_id) {
        std::vector<py::array> seqs;
        std::size_t width = 0;
        for (py::handle s : sequences) {
            py::array a = np().attr("asarray")(s);
            if (a.ndim() != 1) a = a.attr("reshape")(-1);
            width = std::max<std::size_t>(width, std::size_t(a.size()));
            seqs.push_back(a);
        }
        if (seqs.empty()) throw ValueError("max() arg is an empty sequence");
        py::array out = np().attr("full")(py::make_tuple(seqs.size(), width), pad_token_id, "dtype"_a = "int32");
        for (std::size_t r = 0; r < seqs.size(); ++r)
            if (seqs[r].size())
                out[py::make_tuple(r, py::slice(0, seqs[r].size(), 1))] = seqs[r];
        return out;
    }, py::arg("sequences"), py::arg("pad_token_id") = 0);

    // ---- backward passes and training ----
    c.def("fixed_attention_backward", [](Transformer& t, py::object d_logits, double lr, double max_norm) {
        Mat g = as_mat(d_logits, "d_logits");
        ModelLock l(t);
        {
            py::gil_scoped_release nogil;
            t.fixed_attention_backward(g, lr, max_norm);
        }
        return rows_to_nd(t.ws.d_ln1.data(), {py::ssize_t(t.ws.B), py::ssize_t(t.ws.S), py::ssize_t(t.d_model)});
    }, py::arg("d_logits"), py::arg("lr") = 0.01, py::arg("max_norm") = 1.0);
    c.def("dynamic_backward", [](Transformer& t, py::object d_logits, double lr, double max_norm) -> py::object {
        Mat g = as_mat(d_logits, "d_logits");
        ModelLock l(t);
        double norm;
        {
            py::gil_scoped_release nogil;
            norm = t.dynamic_backward(g, lr, max_norm);
        }
        if (t.ws.embedded)
            return rows_to_nd(t.ws.d_xt.data(), {py::ssize_t(t.ws.B), py::ssize_t(t.ws.S), py::ssize_t(t.d_model)});
        return py::float_(norm);
    }, py::arg("d_logits"), py::arg("lr") = 0.01, py::arg("max_norm") = 1.0);
    c.def("train_step", [](Transformer& t, py::object input_ids, py::object epoch, py::object y_true, double lr,
                           py::object QVR, py::object mode, bool embedded, double max_norm, std::int64_t pad_token_id,
                           py::object y_true_smooth) {
        tf::Sample s;
        s.y = labels_2d(y_true);
        auto ys = given_smooth(y_true_smooth);
        s.y_smooth = ys ? *ys : smooth(s.y);
        align_columns(s.y, s.y_smooth, t.num_classes());
        if (embedded) s.embedded = to_embedded(input_ids);
        else s.ids = to_ids(input_ids, pad_token_id);
        std::optional<double> q = opt_float(QVR);
        auto md = mode_arg(mode);
        ModelLock l(t);
        tf::StepResult r;
        {
            py::gil_scoped_release nogil;
            r = t.train_step(s, lr, q, md, embedded, max_norm, pad_token_id);
        }
        return py::make_tuple(np().attr("float64")(r.loss), r.acc);
    }, py::arg("input_ids"), py::arg("epoch"), py::arg("y_true"), py::arg("lr") = 0.01, py::arg("QVR") = py::none(),
       py::arg("mode") = py::none(), py::arg("embedded") = false, py::arg("max_norm") = 1.0,
       py::arg("pad_token_id") = 0, py::arg("y_true_smooth") = py::none());
    c.def("train", [](Transformer& t, py::object input_ids_list, py::object y_true_list, std::int64_t epochs,
                      py::object mode, py::object lr, bool embedded, double max_norm, std::string schedule,
                      std::int64_t pad_token_id, py::object batch_size) -> py::object {
        py::object xs = sanitize(input_ids_list), ys = sanitize(y_true_list);
        std::vector<py::object> xl, yl;
        for (py::handle h : xs) xl.push_back(py::reinterpret_borrow<py::object>(h));
        for (py::handle h : ys) yl.push_back(py::reinterpret_borrow<py::object>(h));
        // Shaping sample of a first training: the inputs as one array.
        NdArray shaping_input;
        std::vector<tf::IdBatch> per_sample;
        std::vector<NdArray> embedded_samples;
        for (auto& x : xl) {
            if (embedded) embedded_samples.push_back(as_nd(x, "input sample"));
            else per_sample.push_back(to_ids(x, pad_token_id));
        }
        if (!t.encoded) {
            if (embedded) {
                shaping_input = stacked_rows(embedded_samples);
            } else {
                try {
                    shaping_input = as_nd(xs, "input_ids_list");
                } catch (const ValueError&) {
                    std::vector<tf::IdBatch> flat;
                    for (const auto& b : per_sample) {
                        tf::IdBatch f;
                        f.B = 1;
                        f.S = b.B * b.S;
                        f.ids = b.ids;
                        flat.push_back(f);
                    }
                    shaping_input = padded_rows(flat, pad_token_id);
                }
            }
        }
        // Samples or padded groups, each with its hard and smoothed labels.
        std::vector<tf::Sample> samples;
        bool grouped = !batch_size.is_none() && !embedded;
        if (grouped) {
            std::int64_t bs = batch_size.cast<std::int64_t>();
            if (bs <= 0) throw ValueError("batch_size must be a positive integer");
            std::size_t nx = xl.size(), ny = yl.size();
            for (std::size_t start = 0; start < std::min(nx, ny); start += std::size_t(bs)) {
                std::size_t end = std::min(start + std::size_t(bs), nx);
                tf::Sample smp;
                std::ptrdiff_t W = 0;
                for (std::size_t i = start; i < end; ++i) W = std::max(W, per_sample[i].B * per_sample[i].S);
                smp.ids.B = std::ptrdiff_t(end - start);
                smp.ids.S = W;
                smp.ids.ids.assign(std::size_t(smp.ids.B * W), pad_token_id);
                for (std::size_t i = start; i < end; ++i)
                    std::copy(per_sample[i].ids.begin(), per_sample[i].ids.end(),
                              smp.ids.ids.begin() + std::ptrdiff_t((i - start) * std::size_t(W)));
                py::list group;
                for (std::size_t i = start; i < std::min(start + std::size_t(bs), ny); ++i) group.append(yl[i]);
                smp.y = labels_2d(np().attr("stack")(group));
                samples.push_back(std::move(smp));
            }
        } else {
            for (std::size_t i = 0; i < std::min(xl.size(), yl.size()); ++i) {
                tf::Sample smp;
                if (embedded) {
                    NdArray x = embedded_samples[i];
                    if (x.ndim() == 1) x.shape.insert(x.shape.begin(), 1);
                    if (x.ndim() == 2) x.shape.insert(x.shape.begin(), 1);
                    if (x.ndim() != 3) throw ValueError("embedded samples must have one to three axes");
                    smp.embedded = std::move(x);
                } else {
                    smp.ids = per_sample[i];
                }
                smp.y = labels_2d(yl[i]);
                samples.push_back(std::move(smp));
            }
        }
        for (auto& smp : samples) {
            smp.y_smooth = smooth(smp.y);
            align_columns(smp.y, smp.y_smooth, t.num_classes());
        }
        // QVR score of the (grouped) inputs; inputs that do not form one array are
        // scored as their rows padded to one width.
        std::optional<double> qvr;
        std::size_t n_inputs = grouped ? samples.size() : xl.size();
        ModelLock l(t);
        if (n_inputs == 0) {
            io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
            qvr = t.attn_dropout_rate;
        } else {
            NdArray qin;
            if (embedded) {
                try {
                    qin = as_nd(xs, "input_ids_list");
                } catch (const ValueError&) {
                    qin = stacked_rows(embedded_samples);
                }
            } else {
                std::vector<tf::IdBatch> rows;
                for (const auto& smp : samples) rows.push_back(smp.ids);
                bool same = true;
                for (const auto& b : rows) same = same && b.B == rows[0].B && b.S == rows[0].S;
                if (grouped && same) {
                    qin = NdArray({std::ptrdiff_t(rows.size()), rows[0].B, rows[0].S});
                    std::size_t k = 0;
                    for (const auto& b : rows)
                        for (auto id : b.ids) qin.data[k++] = double(id);
                } else if (!grouped) {
                    try {
                        qin = as_nd(xs, "input_ids_list");
                    } catch (const ValueError&) {
                        qin = padded_rows(rows, pad_token_id);
                    }
                } else {
                    qin = padded_rows(rows, pad_token_id);
                }
            }
            try {
                py::gil_scoped_release nogil;
                qvr = t.qvr_encoder(qin);
            } catch (const ValueError&) {
                qvr.reset();  // the inputs cannot be scored (one position each): refused below
            }
        }
        tf::TrainOptions o;
        o.epochs = epochs;
        o.epochs_text = std::to_string(epochs);
        o.mode = mode_arg(mode);
        o.mode_text = py::str(mode).cast<std::string>();
        o.lr = py::float_(lr).cast<double>();
        o.lr_text = py::str(lr).cast<std::string>();
        o.embedded = embedded;
        o.max_norm = max_norm;
        o.schedule = schedule;
        o.pad_token_id = pad_token_id;
        tf::Curves cv;
        {
            py::gil_scoped_release nogil;
            cv = t.train(samples, o, shaping_input, qvr);
        }
        if (cv.refused) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(py::cast(cv.losses), py::cast(cv.accs));
    }, py::arg("input_ids_list"), py::arg("y_true_list"), py::arg("epochs") = 100, py::arg("mode") = py::none(),
       py::arg("lr") = 0.01, py::arg("embedded") = false, py::arg("max_norm") = 1.0,
       py::arg("schedule") = "cosine_warmup", py::arg("pad_token_id") = 0, py::arg("batch_size") = py::none());
    c.def_property_readonly("memory", [](Transformer& t) { return t.memory; });
    c.def_property_readonly("shaping", [](Transformer& t) -> py::object {
        if (!t.shaping) throw AttributeError("'Transformer' object has no attribute 'shaping'");
        return py::cast(GeometricWeightShaping(*t.shaping));
    });
}

}  // namespace vk::host
