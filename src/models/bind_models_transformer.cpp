// Host binding of the attention classifier: argument conversions, one call into
// the model (GIL released, model lock held), results converted back. The
// forward cache is a mapping over the model's key table.
#include "core/host/kit.hpp"
#include "core/interrupt.hpp"

#include <cmath>

#include "core/host/attention_host.hpp"
#include "core/host/sanitize.hpp"
#include "core/host/typed.hpp"
#include "core/pyfmt.hpp"
#include "core/host/snapshots.hpp"
#include "core/random.hpp"
#include "kernels/activations.hpp"
#include "kernels/geometry.hpp"
#include "kernels/per_head_memory.hpp"
#include "models/attention_math.hpp"
#include "models/transformer.hpp"

namespace py = pybind11;
using namespace vk;

namespace {

using TransformerPtr = std::shared_ptr<Transformer>;

// The forward cache as a mapping: keys of the model's table read out of its
// last pass (copies); other keys hold what the host stored.
struct CacheRef {
    // Shared ownership keeps the model alive for as long as Python holds the mapping. The mapping
    // stores nothing itself, so every view of one model reads and changes the same cache.
    TransformerPtr model;
};

// Table keys are tried first and read through the model; only a key with a negative id is looked
// up among the extras, so an extra can never shadow a table key. A key found in neither raises
// KeyError. It takes no lock itself: the caller must hold the model's shared or exclusive lock.
py::object cache_get(const Transformer& m, const std::string& key) {
    const int k = m.cache_key_id(key);
    if (k >= 0) return host::cache_value(m.cache_read(k));
    auto it = m.cache.extra.find(key);
    if (it == m.cache.extra.end()) throw py::key_error(key);
    // An extra is held in one of two forms, a Value or a numeric array. If it is not a Value,
    // std::get below relies on it being an NdArray.
    if (auto v = std::get_if<Value>(&it->second)) return host::from_value(*v);
    return host::to_numpy(std::get<NdArray>(it->second));
}

// The counterpart of cache_get, to be called with the exclusive lock held. A key outside the table
// becomes an extra, and a table key goes through the writer of its own entry, so no extra is ever
// stored here under a table name.
void cache_set(Transformer& m, const std::string& key, py::handle value) {
    const int k = m.cache_key_id(key);
    if (k < 0) {
        if (py::isinstance<py::array>(value)) {
            // NumPy kind codes: b is bool, i signed integer, u unsigned integer, f floating point.
            // Arrays of other kinds, such as complex, string or object, do not become an NdArray
            // and take the general conversion below.
            const char kind = py::reinterpret_borrow<py::array>(value).dtype().kind();
            if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
                m.cache.set_extra(key, host::as_nd(value, key.c_str()));
                return;
            }
        }
        m.cache.set_extra(key, host::to_value(value));
        return;
    }
    // The id is also the position in the model's key table, so the cast is valid only because
    // negative ids have returned above.
    const auto& entry = m.cache_keys()[std::size_t(k)];
    // An entry without a writer is read-only from Python. The test must come before the call,
    // because calling an empty writer would fail with an error that does not name the key.
    if (!entry.write) throw TypeError("cache entry '" + key + "' is written by the forward pass only");
    // Writable table entries take an optional number, so arrays cannot be stored under these
    // names.
    entry.write(m, host::opt_float(value));
}

// Copies the keys into a new list in cache order. Callers can hand it to Python after the lock is
// gone, since it does not refer to the model's own container.
py::list cache_keys_list(const Transformer& m) {
    py::list out;
    for (const auto& k : m.cache.order) out.append(k);
    return out;
}

// Keeps "not given" apart from "given but empty": None becomes nullopt, while an array of size
// zero still yields a value. The name in what is handed to the conversion along with the value.
std::optional<NdArray> opt_nd(py::handle h, const char* what) {
    if (h.is_none()) return std::nullopt;
    return host::as_nd(h, what);
}

// Turns an optional array into the nullable pointer the kernels take. The pointer refers into the
// optional, so it must not outlive it and a temporary must not be passed beyond one full
// expression.
const NdArray* ptr(const std::optional<NdArray>& a) { return a ? &*a : nullptr; }

// Gives a matrix with one row per position its batch axis back. The width comes from the size: B =
// 2, S = 3 and 48 values give 48 / 6 = 8, so the shape is (2, 3, 8). With B * S equal to 0 the
// division is impossible and the column count is used instead. The size must be a multiple of B *
// S, and values are copied in storage order.
py::array_t<double> rows_of(const Mat& m, std::ptrdiff_t B, std::ptrdiff_t S) {
    py::array_t<double> a({py::ssize_t(B), py::ssize_t(S), py::ssize_t(B * S ? m.size() / (B * S) : m.cols())});
    std::copy(m.data(), m.data() + a.size(), a.mutable_data());
    return a;
}

// The inputs of train as the host gave them: sanitised, sample by sample.
attention::TrainInputs train_inputs(py::object input_ids_list, py::object y_true_list, bool embedded,
                                    std::int64_t pad_token_id, py::handle batch_size) {
    // Samples are read before labels, because the number of samples decides how many labels are
    // kept. Depending on embedded, either embedded_x or ids is filled and the other stays empty.
    attention::TrainInputs in;
    in.embedded = embedded;
    in.pad_token_id = pad_token_id;
    // Grouping applies to token ids only: with embedded input a given batch_size is dropped
    // without being cast or checked, so even an invalid value raises nothing here.
    if (!batch_size.is_none() && !embedded) in.batch_size = batch_size.cast<std::int64_t>();
    // Both lists are sanitised before the loops, so the loops and the whole-array conversion at
    // the end all see the same sanitised objects.
    py::object xs = host::sanitize_value(std::move(input_ids_list)), ys = host::sanitize_value(std::move(y_true_list));
    for (py::handle x : xs) {
        vk::check_interrupt();  // a huge or endless sequence still ends at Ctrl-C
        if (embedded) in.embedded_x.push_back(host::as_nd(x, "input sample"));
        else in.ids.push_back(host::ids_arg(x, pad_token_id));
    }
    // Only the labels of the samples (or of their groups) take part in training: the
    // others are still read and converted, so a bad one fails the call, but not kept
    // (a label list far longer than the inputs, or one without end, holds no memory).
    std::size_t keep = embedded ? in.embedded_x.size() : in.ids.size();
    // With groups, the number of labels to keep is the sample count rounded up to a whole group.
    // For 10 samples and batch_size 4, full = 9 / 4 * 4 = 8 and keep = 12; for 8 samples, full = 4
    // and keep = 8. Without samples it is one group's worth.
    if (in.batch_size) {
        // Must come before the cast and the division: zero would divide by zero, and a negative
        // number would turn into a huge unsigned one.
        if (*in.batch_size <= 0) throw ValueError("batch_size must be a positive integer");
        const auto bs = std::size_t(*in.batch_size);
        const std::size_t full = keep == 0 ? 0 : (keep - 1) / bs * bs;  // where the last group starts
        // Adding a very large bs could wrap around to a small count and drop needed labels, so the
        // sum stops at the largest size_t.
        keep = full > std::numeric_limits<std::size_t>::max() - bs ? std::numeric_limits<std::size_t>::max() : full + bs;
    }
    for (py::handle y : ys) {
        vk::check_interrupt();
        NdArray label = host::as_nd(y, "y_true");
        // The label is converted above even when it is not stored; that conversion is what makes a
        // bad late label raise.
        if (in.labels.size() < keep) in.labels.push_back(std::move(label));
    }
    try {
        // The whole input is also offered as one array when its samples line up. Only ValueError
        // is taken to mean that they do not; any other exception still ends the call.
        in.as_array = host::as_nd(xs, "input_ids_list");
    } catch (const ValueError&) {
        // inputs of different lengths: each sample on its own
    }
    return in;
}

}  // namespace

// No constructor is bound, so Python gets this mapping from Transformer.cache. Methods that only
// read hold the shared lock, and those that store or erase hold the exclusive one. Each call locks
// on its own, so two calls in a row are not atomic: another thread may remove a key between `in`
// and `[]`.
VK_BIND_SUPPORT(_TransformerCache) {
    py::class_<CacheRef> c(m, "_TransformerCache",
                           "The attention classifier's forward cache: the arrays of its last pass by key. "
                           "Reads return copies.");
    c.def("__getitem__", [](CacheRef& r, const std::string& key) {
        host::SharedLock l(*r.model);
        return cache_get(*r.model, key);
    });
    c.def("get", [](CacheRef& r, const std::string& key, py::object dflt) {
        host::SharedLock l(*r.model);
        // Presence is tested under the same lock as the read, so the key cannot vanish in between
        // and a missing key gives the default instead of KeyError.
        return r.model->cache_has(key) ? cache_get(*r.model, key) : dflt;
    }, py::arg("key"), py::arg("default") = py::none());
    c.def("__setitem__", [](CacheRef& r, const std::string& key, py::object v) {
        host::ExclusiveLock l(*r.model);
        cache_set(*r.model, key, v);
    });
    c.def("__delitem__", [](CacheRef& r, const std::string& key) {
        host::ExclusiveLock l(*r.model);
        // Checked first so that a missing key raises KeyError as a dict does, whatever cache_erase
        // does with unknown keys.
        if (!r.model->cache_has(key)) throw py::key_error(key);
        r.model->cache_erase(key);
    });
    c.def("pop", [](CacheRef& r, const std::string& key, py::object dflt) {
        // One exclusive lock covers test, read and erase, so two threads popping the same key
        // cannot both receive its value.
        host::ExclusiveLock l(*r.model);
        if (!r.model->cache_has(key)) {
            // Ellipsis stands for "no default given". None could not serve, because pop(key, None)
            // must return None for a missing key rather than raise.
            if (dflt.is(py::ellipsis())) throw py::key_error(key);
            return dflt;
        }
        // The value has to be read before the erase, since afterwards there is nothing left to
        // copy.
        py::object v = cache_get(*r.model, key);
        r.model->cache_erase(key);
        return v;
    }, py::arg("key"), py::arg("default") = py::ellipsis());
    c.def("__contains__", [](CacheRef& r, py::object key) {
        // A key that is not a string is simply absent, as in a dict, instead of failing in the
        // cast to std::string. No lock is needed for that answer.
        if (!py::isinstance<py::str>(key)) return false;
        host::SharedLock l(*r.model);
        return r.model->cache_has(key.cast<std::string>());
    });
    c.def("__len__", [](CacheRef& r) {
        host::SharedLock l(*r.model);
        return r.model->cache.order.size();
    });
    c.def("keys", [](CacheRef& r) {
        host::SharedLock l(*r.model);
        return cache_keys_list(*r.model);
    });
    c.def("__iter__", [](CacheRef& r) {
        // Iteration runs over a list made here, so the lock is released before the first item is
        // drawn. Changes to the cache during the loop neither disturb it nor show up in it.
        host::SharedLock l(*r.model);
        return py::iter(cache_keys_list(*r.model));
    });
    c.def("items", [](CacheRef& r) {
        host::SharedLock l(*r.model);
        py::list out;
        // Follows the same order as keys() and values(). Every array is copied while the lock is
        // held, so for large caches reading single keys is much cheaper.
        for (const auto& k : r.model->cache.order) out.append(py::make_tuple(k, cache_get(*r.model, k)));
        return out;
    });
    c.def("values", [](CacheRef& r) {
        host::SharedLock l(*r.model);
        py::list out;
        for (const auto& k : r.model->cache.order) out.append(cache_get(*r.model, k));
        return out;
    });
    c.def("clear", [](CacheRef& r) {
        host::ExclusiveLock l(*r.model);
        // The key list is copied so that the loop does not depend on the order container staying
        // unchanged while entries are erased.
        const auto keys = r.model->cache.order;
        for (const auto& k : keys) r.model->cache_erase(k);
    });
    c.def("__repr__", [](CacheRef& r) {
        host::SharedLock l(*r.model);
        // Builds a real dict in cache order and prints that, so the text looks like a dict's. All
        // values are copied for it.
        py::dict d;
        for (const auto& k : r.model->cache.order) d[py::str(k)] = cache_get(*r.model, k);
        return host::repr(d);
    });
}

// The holder is a shared_ptr because the cache mapping shares ownership of the model. dynamic_attr
// lets Python code set further attributes of its own on an instance.
VK_BIND(Transformer) {
    py::class_<Transformer, TransformerPtr> c(m, "Transformer", py::dynamic_attr(),
                                              "Attention text classifier: one encoder block over token-id sequences.");
    host::def_binary_form(c, "Transformer");
    c.def(py::init<std::int64_t, std::int64_t, std::int64_t, std::int64_t, double, double, double, double>(),
          py::arg("vocab_size"), py::arg("d_model") = 8, py::arg("n_heads") = 2, py::arg("num_classes") = 7,
          py::arg("learning_rate") = 0.01, py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0,
          py::arg("weight_decay") = 0.0001);

    // ---- attributes ----
    c.def_readonly("d_model", &Transformer::d_model);
    // The sizes can be read but not assigned from Python. The projections are split by n_heads and
    // d_model, so a changed size would no longer match the weights already stored.
    c.def_readonly("n_heads", &Transformer::n_heads);
    c.def_readonly("head_dim", &Transformer::head_dim);
    host::value_property(c, "attn_dropout_rate", &Transformer::attn_dropout_rate);
    host::value_property(c, "ffn_dropout_rate", &Transformer::ffn_dropout_rate);
    host::value_property(c, "transformer_lr", &Transformer::transformer_lr);
    host::value_property(c, "weight_decay", &Transformer::weight_decay);
    host::value_property(c, "encoded", &Transformer::encoded);
    host::value_property(c, "_attn_quality_step", &Transformer::_attn_quality_step);
    host::value_property(c, "_forward_count", &Transformer::_forward_count);
    host::value_property(c, "_attn_scale", &Transformer::_attn_scale);
    host::optional_property(c, "alpha", &Transformer::alpha);
    host::optional_property(c, "_cached_attn_quality", &Transformer::_cached_attn_quality);
    host::array_property<host::Reshape::Rows>(c, "token_embedding", &Transformer::token_embedding);
    // The first std::pair fixes the element type of the list, so every later entry must name a
    // member of the same type as pos_embedding. A member of another type needs its own call.
    for (auto [name, member] : {std::pair{"pos_embedding", &Transformer::pos_embedding}, {"W_q", &Transformer::W_q},
                                {"W_k", &Transformer::W_k}, {"W_v", &Transformer::W_v},
                                {"W_q_fixed", &Transformer::W_q_fixed}, {"W_k_fixed", &Transformer::W_k_fixed},
                                {"W_v_fixed", &Transformer::W_v_fixed}, {"W_o", &Transformer::W_o},
                                {"ffn1", &Transformer::ffn1}, {"ffn2", &Transformer::ffn2},
                                {"ln1_scale", &Transformer::ln1_scale}, {"ln1_shift", &Transformer::ln1_shift},
                                {"ln2_scale", &Transformer::ln2_scale}, {"ln2_shift", &Transformer::ln2_shift},
                                {"output", &Transformer::output}, {"output_bias", &Transformer::output_bias}})
        host::array_property(c, name, member);
    // Takes the shared_ptr rather than a reference, so the returned mapping can own a share of the
    // model. Each access makes a new view, which costs only a pointer copy.
    c.def_property_readonly("cache", [](TransformerPtr t) { return CacheRef{t}; });
    c.def_property_readonly("memory", [](const Transformer& t) { return t.memory; });
    // The object is copied while the lock is held, so the caller gets its own
    // GeometricWeightShaping instead of a reference into the model. While the model has none, the
    // access fails as a missing attribute.
    c.def_property_readonly("shaping", [](const Transformer& t) {
        host::SharedLock l(t);
        if (!t.shaping) throw vk::no_attribute("Transformer", "shaping");
        return GeometricWeightShaping(*t.shaping);
    });

    // ---- cache pruning ----
    c.def("_clear_forward_cache", [](Transformer& t, py::object keep_essential, std::int64_t max_age) {
        // Truth testing may run Python code of the argument, so it is done before the model is
        // locked.
        const bool keep = host::truth(keep_essential);
        host::exclusive(t, [&] { t.clear_forward_cache(keep, max_age); });
    }, py::arg("keep_essential") = true, py::arg("max_age_forward_passes") = 5);

    // ---- layer normalisation ----
    c.def("layer_norm", [](Transformer&, py::object x, py::object scale, py::object shift) {
        // All arguments become native arrays while the GIL is still held; the kernel then works on
        // those alone and can run without it. The model is not used, so no model lock is taken.
        // Mean and variance are computed as well and dropped.
        NdArray xs = host::as_nd(x, "x"), sc = host::as_nd(scale, "scale"), sh = host::as_nd(shift, "shift"), out, mean, var;
        host::nogil([&] { attention::math::layer_norm_nd(xs, sc, sh, 1e-5, out, mean, var); });
        return host::to_numpy(out);
    }, py::arg("x"), py::arg("scale"), py::arg("shift"),
       "Layer normalisation over the last axis with learned scale and shift (eps 1e-5).");
    c.def("layer_norm_with_cache", [](Transformer&, py::object x, py::object scale, py::object shift, double eps) {
        // Same kernel as layer_norm, but eps is the caller's. With the default 1e-5 the output is
        // the same as that of layer_norm.
        NdArray xs = host::as_nd(x, "x"), sc = host::as_nd(scale, "scale"), sh = host::as_nd(shift, "shift"), out, mean, var;
        host::nogil([&] { attention::math::layer_norm_nd(xs, sc, sh, eps, out, mean, var); });
        return py::make_tuple(host::to_numpy(out), host::to_numpy(mean), host::to_numpy(var));
    }, py::arg("x"), py::arg("scale"), py::arg("shift"), py::arg("eps") = 1e-5,
       "Layer normalisation that also returns the mean and variance the backward pass needs.");
    c.def("layer_norm_backward", [](Transformer&, py::object d_out, py::object x, py::object scale, py::object shift,
                                    py::object mean, py::object var) {
        // mean and var are optional: None reaches the kernel as a null pointer. Both optionals
        // live until the call returns, which keeps the pointers made by ptr valid.
        auto mn = opt_nd(mean, "mean"), vr = opt_nd(var, "var");
        NdArray d = host::as_nd(d_out, "d_out"), xs = host::as_nd(x, "x"), sc = host::as_nd(scale, "scale");
        return host::to_numpy(host::nogil([&] { return attention::math::layer_norm_backward_nd(d, xs, sc, ptr(mn), ptr(vr)); }));
    }, py::arg("d_out"), py::arg("x"), py::arg("scale"), py::arg("shift"), py::arg("mean") = py::none(),
       py::arg("var") = py::none(), "Gradient of layer normalisation with respect to its input.");

    // ---- attention kernels ----
    c.def("_get_attn_scale", [](Transformer& t, double d_k) {
        // attention takes its scale from this same function, with the last axis of Q as d_k.
        return host::exclusive(t, [&] { return t.get_attn_scale(d_k); });
    }, py::arg("d_k"));
    c.def("attention", [](Transformer& t, py::object Q, py::object K, py::object V, py::object mask) {
        NdArray q = host::as_nd(Q, "Q"), k = host::as_nd(K, "K"), v = host::as_nd(V, "V"), out, w;
        auto mk = opt_nd(mask, "mask");
        // Must precede the kernel call, which reads shape[3]. For Q of shape (2, 4, 5, 16) that is
        // 16, the width per head handed to get_attn_scale.
        if (q.ndim() != 4) throw ValueError("Q must have four axes (batch, heads, positions, width)");
        host::exclusive(t, [&] {
            attention::math::attention_nd(q, k, v, ptr(mk), t.get_attn_scale(double(q.shape[3])), out, w);
        });
        return py::make_tuple(host::to_numpy(out), host::to_numpy(w));
    }, py::arg("Q"), py::arg("K"), py::arg("V"), py::arg("mask") = py::none(),
       "Scaled dot-product attention per head with an optional key mask: (output, attention weights).");
    c.def("softmax", [](Transformer&, py::object x) {
        NdArray a = host::as_nd(x, "x");
        return host::to_numpy(host::nogil([&] { return activation::softmax(a); }));
    }, py::arg("x"), "Softmax along the last axis.");
    c.def("dropout", [](Transformer&, py::object x, double rate, py::object training, py::object alpha) -> py::tuple {
        // With dropout off the very object passed in comes back, not a copy and not converted, and
        // None in place of the mask tells the caller that nothing was dropped.
        if (!host::truth(training) || rate == 0) return py::make_tuple(x, py::none());
        // alpha scales the rate: 0.1 with alpha 0.5 drops at 0.05. An alpha of 0 gives rate 0 and
        // is treated like no dropout just below.
        const double r = alpha.is_none() ? rate : rate * host::to_float(alpha);
        if (r == 0) return py::make_tuple(x, py::none());
        NdArray a = host::as_nd(x, "x");
        // The values in a are changed in place and the mask is returned separately, so a is what
        // goes back as the output. The draws come from the module's generator, so the result
        // depends on its current state.
        std::vector<float> mask = attention::dropout(a, r, rnd::module_generator());
        // The mask comes back as a flat float vector; this gives it the shape of the input, so it
        // can be multiplied elementwise with a gradient of that shape.
        py::array_t<float> mk(std::vector<py::ssize_t>(a.shape.begin(), a.shape.end()));
        std::copy(mask.begin(), mask.end(), mk.mutable_data());
        return py::make_tuple(host::to_numpy(a), mk);
    }, py::arg("x"), py::arg("rate") = 0.1, py::arg("training") = true, py::arg("alpha") = py::none(),
       "Inverted dropout at rate (times alpha when given): (output, keep mask), or (x, None) when not training.");
    c.def("padding_mask_utility", [](Transformer&, py::object input_ids, py::object pad_token_id) {
        py::module_ np = py::module_::import("numpy");
        py::array ids = np.attr("asarray")(input_ids);
        // One-dimensional ids have no batch axis, and the indexing below would give them the wrong
        // layout without complaint.
        if (ids.ndim() < 2) throw IndexError("too many indices for array: padding masks need (batch, positions) ids");
        // Ids [[5, 7, 0]] with pad id 0 become [[1, 1, 0]]. The index below, [:, None, None, ...],
        // puts two axes of length 1 after the batch, giving shape (1, 1, 1, 3), which broadcasts
        // over heads and query positions.
        py::object mask = np.attr("not_equal")(ids, pad_token_id).attr("astype")(np.attr("float32"));
        py::object all = py::slice(py::none(), py::none(), py::none());
        return py::object(mask[py::make_tuple(all, py::none(), py::none(), py::ellipsis())]);
    }, py::arg("input_ids"), py::arg("pad_token_id") = 0,
       "Key mask (batch, 1, 1, positions): 1.0 at tokens, 0.0 at padding.");
    c.def("multi_head_attention", [](Transformer& t, py::object x, py::object mask, py::object alpha,
                                     py::object W_q_mix, py::object W_k_mix, py::object W_v_mix) {
        NdArray xin = host::as_nd(x, "x");
        if (xin.ndim() != 3)
            throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(xin.ndim()) + ")");
        // Read only after the rank check above, since shape[1] and shape[2] need three axes. The
        // width must equal d_model because x is mapped below as B * S rows of d values.
        const std::ptrdiff_t B = xin.shape[0], S = xin.shape[1], H = t.n_heads, d = t.d_model;
        if (xin.shape[2] != d) throw ValueError("x must have d_model features");
        std::vector<float> mk;
        if (auto ma = opt_nd(mask, "mask")) {
            // Only the number of values is checked, not the shape: (B, S) and (B, 1, 1, S) both
            // pass, and the values are taken in flat order. They are narrowed to float.
            if (ma->size() != std::size_t(B * S))
                throw ValueError("mask must hold one value per key position, shape (batch, 1, 1, positions)");
            mk.assign(ma->data.begin(), ma->data.end());
        }
        std::optional<double> a;
        std::optional<NdArray> wq, wk, wv;
        // There are two ways to get the projections: blending the model's own by alpha, or taking
        // all three from the caller. W_q_mix decides which, and when it is given alpha is ignored.
        if (W_q_mix.is_none()) {
            // The message is the one Python gives for subtracting None from a float.
            if (alpha.is_none()) throw TypeError("unsupported operand type(s) for -: 'float' and 'NoneType'");
            a = host::to_float(alpha);
        } else {
            if (W_k_mix.is_none() || W_v_mix.is_none()) throw TypeError("W_k_mix and W_v_mix must be given with W_q_mix");
            wq = host::as_nd(W_q_mix, "W_q_mix");
            wk = host::as_nd(W_k_mix, "W_k_mix");
            wv = host::as_nd(W_v_mix, "W_v_mix");
        }
        // The lock spans the whole rest of the call, not just the computation: the results lie in
        // the model's workspace and are copied from there at the end. Another pass in between
        // would overwrite them.
        host::ExclusiveLock l(t);
        host::nogil([&] {
            Mat q, k, v;
            if (a) {
                // alpha blends each fixed projection with its learned counterpart. All three use
                // the same alpha and the same split into H heads, so q, k and v match in layout.
                q = attention::blend_side_by_side(*t.W_q_fixed, *t.W_q, *a, H, d);
                k = attention::blend_side_by_side(*t.W_k_fixed, *t.W_k, *a, H, d);
                v = attention::blend_side_by_side(*t.W_v_fixed, *t.W_v, *a, H, d);
            } else {
                q = attention::heads_side_by_side(*wq, H, d, "W_q_mix");
                k = attention::heads_side_by_side(*wk, H, d, "W_k_mix");
                v = attention::heads_side_by_side(*wv, H, d, "W_v_mix");
            }
            // The workspace sizes and input are set before run_attention, as the arguments point
            // at ws.x. This replaces what an earlier pass left there, so a later backward call no
            // longer finds that pass's input.
            t.ws.B = B;
            t.ws.S = S;
            t.ws.x = ConstMatMap(xin.ptr(), B * S, d);
            // A null mask pointer means that no mask was given. The arguments hold pointers to
            // locals of this block and are valid only until run_attention returns.
            attention::AttentionArgs args{B, S, &t.ws.x, mk.empty() ? nullptr : mk.data(), &q, &k, &v};
            t.run_attention(args);
        });
        // One S by S map per head and sample, so the copy needs ws.attn to hold exactly B * H * S
        // * S values.
        py::array_t<double> w({B, H, S, S});
        std::copy(t.ws.attn.begin(), t.ws.attn.end(), w.mutable_data());
        return py::make_tuple(rows_of(t.ws.attn_out, B, S), w);
    }, py::arg("x"), py::arg("mask") = py::none(), py::arg("alpha") = py::none(), py::arg("W_q_mix") = py::none(),
       py::arg("W_k_mix") = py::none(), py::arg("W_v_mix") = py::none(),
          "Multi-head self-attention of (batch, positions, d_model) input with blended or given projections.");

    // ---- input handling, forward and prediction ----
    c.def("_handle_indices", [](Transformer&, py::object input_ids, py::object dtype) {
        return host::handle_indices(input_ids, dtype);
    }, py::arg("input_ids"), py::arg("dtype") = py::none());
    c.def("forward", [](Transformer& t, py::object input_ids, py::object QVR, py::object update_rate, bool embedded,
                        std::int64_t pad_token_id, py::object training, double attn_dropout, double ffn_dropout) {
        // The options are filled completely before the lock, since reading them may call into
        // Python. The dropout rates are those of this call, 0.1 by default, not the model's
        // attn_dropout_rate and ffn_dropout_rate.
        attention::ForwardOptions o;
        o.training = host::truth(training);
        o.attn_dropout = attn_dropout;
        o.ffn_dropout = ffn_dropout;
        o.pad_token_id = pad_token_id;
        o.qvr = host::opt_float(QVR);
        o.update_rate = host::opt_float(update_rate);
        std::optional<NdArray> x;
        std::optional<attention::IdBatch> ids;
        // Exactly one of x and ids is set, and the test of x below picks the matching forward
        // pass. Dereferencing ids is therefore valid whenever x is empty.
        if (embedded) x = host::embedded_arg(input_ids);
        else ids = host::ids_arg(input_ids, pad_token_id);
        // Held until forward_result has read the pass's output from the model, so another thread's
        // pass cannot replace it first.
        host::ExclusiveLock l(t);
        host::nogil([&] { x ? t.forward_embedded(*x, o) : t.forward_ids(*ids, o); });
        return host::forward_result(t);
    }, py::arg("input_ids"), py::arg("QVR") = py::none(), py::arg("_update_quality_matrix") = py::none(),
       py::arg("embedded") = false, py::arg("pad_token_id") = 0, py::arg("training") = true,
       py::arg("attn_dropout") = 0.1, py::arg("ffn_dropout") = 0.1,
          "Forward pass over token ids or embedded input: (class probabilities, attention weights).");
    using Prediction = host::Typed<"tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], "
                                   "numpy.typing.NDArray[numpy.float64]]">;
    c.def("predict", [](Transformer& t, py::object input_ids, bool embedded) -> Prediction {
        if (embedded) {
            NdArray x = host::embedded_arg(input_ids);
            return host::prediction_result(host::nogil([&] { return t.predict_embedded(x); }));
        }
        // Unlike forward, there is no argument for the padding id: token ids are read here with 0
        // as padding. The result is built from what predict_ids returns, not read back from the
        // model as forward does.
        attention::IdBatch ids = host::ids_arg(input_ids, 0);
        return host::prediction_result(host::nogil([&] { return t.predict_ids(ids); }));
    }, py::arg("input_ids"), py::arg("embedded") = false,
       "Predicted class per sequence with the class probabilities and attention weights (no dropout).");

    // ---- scores ----
    c.def("_sanitize_string_chars", [](Transformer&, py::object x) { return host::sanitize_value(std::move(x)); },
          py::arg("x"));
    c.def("QVR_Encoder", [](Transformer& t, py::object x) -> py::object {
        // The input is read in place (a large embedded block is not copied).
        const host::BorrowedNd a = host::borrow_nd(host::sanitize_value(std::move(x)), "x");
        // The borrowed array must stay in scope for the whole call, because a.view does not own
        // the values. An empty result becomes None.
        auto q = host::shared(t, [&] { return t.qvr_or_fallback(a.view); });
        return q ? py::object(py::float_(*q)) : py::object(py::none());
    }, py::arg("x"), "QVR score of an input sample (None when the score is not finite).");
    c.def("anisotropy_measurement", [](Transformer& t, py::object x) {
        NdArray a = host::as_nd(host::sanitize_value(std::move(x)), "x");
        return host::shared(t, [&] { return t.anisotropy_measurement(a); });
    }, py::arg("x"), "Anisotropy of an input sample (spread over mean of its gradient norms).");
    c.def("robust_attention_quality_computing", [](Transformer& t, py::object w, py::object QVR, py::object mask) {
        NdArray a = host::as_nd(w, "attn_weights");
        auto q = host::opt_float(QVR);
        return host::shared(t, [&] { return t.robust_attention_quality_computing(a, q); });
    }, py::arg("attn_weights"), py::arg("QVR") = py::none(), py::arg("mask") = py::none(),
       "Quality of attention maps that stays defined for short or odd axes.");
    c.def("attention_quality_computing", [](Transformer& t, py::object w, py::object QVR, py::object mask) {
        NdArray a = host::as_nd(w, "attn_weights");
        std::optional<double> q;
        // Going through numpy.float64 accepts whatever NumPy can turn into a number, including a
        // string such as "0.5", and raises NumPy's own error for the rest.
        if (!QVR.is_none()) q = host::to_float(py::module_::import("numpy").attr("float64")(QVR));
        auto mk = opt_nd(mask, "mask");
        return host::shared(t, [&] { return t.attention_quality_computing(a, q, ptr(mk)); });
    }, py::arg("attn_weights"), py::arg("QVR") = py::none(), py::arg("mask") = py::none(),
       "Quality of attention maps (how focused the masked attention rows are), weighted by QVR.");

    // ---- training utilities ----
    c.def("apply_update", [](Transformer& t, py::object param, py::object grad, double lr) {
        // The update works on the converted param, which is moved into apply_update and comes back
        // as the result. The shared lock is there because the model's weight_decay is read.
        NdArray p = host::as_nd(param, "param"), g = host::as_nd(grad, "grad");
        return host::to_numpy(host::shared(t, [&] { return attention::apply_update(std::move(p), g, lr, t.weight_decay); }));
    }, py::arg("param"), py::arg("grad"), py::arg("lr"),
       "One descent step with weight decay: the updated copy of param.");
    c.def("clip_gradients", [](Transformer&, py::object grads, py::object max_norm) {
        // The exact type is required: a subclass of dict is refused too. Its own item access could
        // otherwise behave differently from the direct dict access used below.
        if (!py::type::of(grads).is(py::type::of(py::dict()))) throw host::must_be("grads", "a dict", grads);
        const double mx = host::to_float(max_norm);
        py::dict g = grads;
        std::vector<NdArray> arrays;
        for (auto item : g) arrays.push_back(host::as_nd(item.second, "gradient"));
        // One norm is taken over all gradients together, so they share a single factor and keep
        // their relative sizes. A factor of 1 or more leaves the dict untouched.
        const double total = attention::global_norm(arrays), coef = attention::clip_coefficient(total, mx);
        if (coef < 1.0)  // each gradient scaled in place, as `*=` does
            for (auto item : g) {
                // A NumPy array is changed in place, so the caller's arrays change as well. A
                // value without in-place multiplication, such as a float, yields a new object,
                // which is why the result is stored back. Storing under an existing key keeps the
                // dict's size, so the iteration stays valid.
                PyObject* r = PyNumber_InPlaceMultiply(item.second.ptr(), py::float_(coef).ptr());
                if (!r) throw py::error_already_set();
                g[item.first] = py::reinterpret_steal<py::object>(r);
            }
        return py::make_tuple(g, total);
    }, py::arg("grads"), py::arg("max_norm") = 1.0,
       "Scales a dict of gradients to a global L2 norm of at most max_norm: (gradients, norm before).");
    c.def("smoothing_labels_utility", [](Transformer&, py::object y_true, double smoothing) {
        // With 4 classes and smoothing 0.1, the formula turns a 1 into 0.9 + 0.025 = 0.925 and a 0
        // into 0.025, so each row still sums to 1.
        return host::to_numpy(attention::smooth_labels(host::as_nd(y_true, "y_true"), smoothing));
    }, py::arg("y_true"), py::arg("smoothing") = 0.1,
       "Label smoothing of one-hot rows: (1 - smoothing) * y + smoothing / classes.");
    c.def("learning_rate_warm_up", [](Transformer&, std::int64_t epoch, std::int64_t epochs, double lr_base,
                                      const std::string& schedule, double warmup_frac) {
        return attention::math::learning_rate(epoch, epochs, lr_base, schedule, warmup_frac);
    }, py::arg("epoch"), py::arg("epochs"), py::arg("lr_base"), py::arg("schedule") = "cosine_warmup",
       py::arg("warmup_frac") = 0.1,
          "Learning rate of an epoch: cosine_warmup (warm-up then cosine decay), step (halved every 30%) or constant.");
    c.def("batch_padding_utility", [](Transformer&, py::object sequences, std::int64_t pad_token_id) {
        std::vector<std::vector<double>> rows;
        for (py::handle s : sequences) {
            vk::check_interrupt();  // a huge or endless group of sequences still ends at Ctrl-C
            // Each item is a sequence with a length: a number (the items of a 1-d array,
            // or of an object that yields numbers without end) is refused at once with
            // the host's own error for its length.
            if (PyObject_Length(s.ptr()) < 0) throw py::error_already_set();
            NdArray row = host::as_nd(s, "sequence");
            // A nested list passes the length test above but converts to more than one axis;
            // flattening it would silently join several sequences into one.
            if (row.ndim() != 1)
                throw ValueError("each sequence must be one row of token ids, got an array of shape " +
                                 pyfmt::shape(row.shape));
            rows.push_back(std::move(row.data));
        }
        // Without rows there is no longest length. The text is that of Python's max() on an empty
        // sequence.
        if (rows.empty()) throw ValueError("max() arg is an empty sequence");
        std::ptrdiff_t width = 0;
        // pad_rows also reports the common length through width. Rows of 3 and 1 ids give width 3
        // and 6 values, which become a (2, 3) array.
        std::vector<double> flat = attention::pad_rows(rows, double(pad_token_id), width);
        NdArray out({std::ptrdiff_t(rows.size()), width});
        // The buffer is replaced as a whole, so flat must hold exactly rows * width values to fit
        // the shape set above.
        out.data = std::move(flat);
        return host::to_numpy(out).attr("astype")("int32");
    }, py::arg("sequences"), py::arg("pad_token_id") = 0,
       "Pads token sequences to one length: an int32 (batch, longest) array.");

    // ---- backward passes and training ----
    c.def("fixed_attention_backward", [](Transformer& t, py::object d_logits, double lr, double max_norm) {
        // Works on the workspace of the last pass, whose B and S this call reads but does not set,
        // so d_logits must belong to that pass. The lock lasts until d_ln1 has been copied out.
        Mat g = host::as_mat(d_logits, "d_logits");
        host::ExclusiveLock l(t);
        host::nogil([&] { t.fixed_attention_backward(g, lr, max_norm); });
        return rows_of(t.ws.d_ln1, t.ws.B, t.ws.S);
    }, py::arg("d_logits"), py::arg("lr") = 0.01, py::arg("max_norm") = 1.0,
       "Backward pass and update of the output, feed-forward and layer-norm weights (attention kept fixed).");
    c.def("dynamic_backward", [](Transformer& t, py::object d_logits, double lr, double max_norm) -> py::object {
        Mat g = host::as_mat(d_logits, "d_logits");
        host::ExclusiveLock l(t);
        const double norm = host::nogil([&] { return t.dynamic_backward(g, lr, max_norm); });
        // The kind of result follows the last pass, not an argument: after embedded input the
        // caller gets d_xt per position, to carry the gradient further back, and after token ids
        // only the norm as a float.
        if (t.ws.embedded) return rows_of(t.ws.d_xt, t.ws.B, t.ws.S);
        return py::float_(norm);
    }, py::arg("d_logits"), py::arg("lr") = 0.01, py::arg("max_norm") = 1.0,
       "Backward pass and update of every parameter including the attention projections and embeddings.");
    c.def("train_step", [](Transformer& t, py::object input_ids, py::object epoch, py::object y_true, double lr,
                           py::object QVR, py::object mode, bool embedded, double max_norm, std::int64_t pad_token_id,
                           py::object y_true_smooth) {
        attention::Sample s;
        // Labels are brought to two dimensions first, because both the smoothing and the column
        // alignment below work on s.y.
        s.y = attention::labels_2d(host::as_nd(y_true, "y_true"));
        std::optional<Mat> ys;
        if (!y_true_smooth.is_none()) ys = attention::given_smoothed_labels(host::as_nd(y_true_smooth, "y_true_smooth"));
        // Smoothed labels given by the caller take precedence; otherwise they are derived from s.y
        // with the default smoothing.
        s.y_smooth = ys ? *ys : attention::smooth_labels(s.y);
        // Has to follow both assignments, since it takes the plain and the smoothed labels
        // together with the model's class count.
        attention::align_label_columns(s.y, s.y_smooth, t.num_classes());
        if (embedded) s.embedded = host::embedded_arg(input_ids);
        else s.ids = host::ids_arg(input_ids, pad_token_id);
        const auto q = host::opt_float(QVR);
        const auto md = host::mode_arg(mode);
        const attention::StepResult r =
            host::exclusive(t, [&] { return t.train_step(s, lr, q, md, embedded, max_norm, pad_token_id); });
        return py::make_tuple(py::module_::import("numpy").attr("float64")(r.loss), r.acc);
    }, py::arg("input_ids"), py::arg("epoch"), py::arg("y_true"), py::arg("lr") = 0.01, py::arg("QVR") = py::none(),
       py::arg("mode") = py::none(), py::arg("embedded") = false, py::arg("max_norm") = 1.0,
       py::arg("pad_token_id") = 0, py::arg("y_true_smooth") = py::none(),
          "One training step on one batch: forward, backward, update; returns (loss, accuracy).");
    c.def("train", [](Transformer& t, py::object input_ids_list, py::object y_true_list, std::int64_t epochs,
                      py::object mode, py::object lr, bool embedded, double max_norm, std::string schedule,
                      std::int64_t pad_token_id, py::object batch_size) -> py::object {
        // Reading the inputs runs Python iterators, possibly for a long time, so it is finished
        // before the model is locked.
        attention::TrainInputs in = train_inputs(input_ids_list, y_true_list, embedded, pad_token_id, batch_size);
        attention::TrainOptions o;
        o.epochs = epochs;
        o.epochs_text = std::to_string(epochs);
        o.mode = host::mode_arg(mode);
        // The options carry the host's own spelling of mode and lr beside the converted values: a
        // mode of None gives the text "None", and an lr of 0.01 gives "0.01".
        o.mode_text = py::str(mode).cast<std::string>();
        o.lr = host::to_float(lr);
        o.lr_text = py::str(lr).cast<std::string>();
        o.embedded = embedded;
        o.max_norm = max_norm;
        o.schedule = schedule;
        o.pad_token_id = pad_token_id;
        // Preparation and training share one lock, so the model cannot change between them. p owns
        // the samples and must stay in scope until train returns.
        const attention::Curves cv = host::exclusive(t, [&] {
            Transformer::Prepared p = t.prepare_training(in);
            return t.train(p.set.samples, o, p.set.shaping_input, p.qvr);
        });
        // A refused run is reported as (None, None) and not as an exception, so callers have to
        // test for None before using the curves.
        if (cv.refused) return py::make_tuple(py::none(), py::none());
        return py::make_tuple(py::cast(cv.losses), py::cast(cv.accs));
    }, py::arg("input_ids_list"), py::arg("y_true_list"), py::arg("epochs") = 100, py::arg("mode") = py::none(),
       py::arg("lr") = 0.01, py::arg("embedded") = false, py::arg("max_norm") = 1.0,
       py::arg("schedule") = "cosine_warmup", py::arg("pad_token_id") = 0, py::arg("batch_size") = py::none(),
          "Trains for epochs over the sequences with a learning-rate schedule: (losses, accuracies) per epoch.");
}
