// The weighted ensemble's attention memory and explanation hand-off: host
// values (texts, token ids, probability rows, attention weights) passed between
// the memory dict, the store, the explanation module and the agent as the host
// gave them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/storage_sanitizer.hpp"
#include "core/pyfmt.hpp"
#include "ensemble/bind_ensemble.hpp"
#include "store/bind_store.hpp"

namespace vk::ensemble::bind {
namespace {

PipelinePtr pipeline_of(const PyEnsemble& e, const char* attr) {
    return need_pipeline(e.core->pipeline(), attr);
}

// The n items of a value unpacked as the host unpacks `a, b, ... = v`.
std::vector<py::object> unpack(py::handle v, std::size_t n) {
    PyObject* it = PyObject_GetIter(v.ptr());
    if (!it) {
        PyErr_Clear();
        throw TypeError("cannot unpack non-iterable " + host::type_name(v) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        out.push_back(py::reinterpret_steal<py::object>(item));
        if (out.size() > n) throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < n)
        throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                         std::to_string(out.size()) + ")");
    return out;
}

bool text_equals(py::handle v, const char* s) {
    const int r = PyObject_RichCompareBool(v.ptr(), py::str(s).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool empty_or_none(py::handle v) {
    if (v.is_none()) return true;
    const Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n == 0;
}

// The texts being explained: those a batch road gave for the rows it handed
// over, else the pipeline's. A call given rows without their texts explains
// none: the pipeline's texts are then those of an earlier or another call.
py::object pipeline_texts(const PyEnsemble& e) {
    py::object given = host::ExplainedTexts::current();
    if (!given.is_none()) return given;
    if (host::ExplainedTexts::open()) return py::list();
    std::optional<std::vector<Value>> t = pipeline_of(e, "texts")->texts();
    if (!t) return py::none();
    py::list out;
    for (const Value& v : *t) out.append(host::from_value(v));
    return out;
}

// How a probability or attention argument of a batch is cut per text: row i of
// an array of several rows, or the whole value (a single row, a number, None).
struct RowSource {
    py::object whole, array;
    std::ptrdiff_t rows = -1;  // -1: every text gets the whole value
    py::object at(std::size_t i) const {
        if (rows < 0) return whole;
        return array[py::slice(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(i + 1), 1)];
    }
};

// The rows of a value as the host's array facility sees them; nullopt when it is
// not an array of two or more axes.
std::optional<std::pair<py::object, std::ptrdiff_t>> rows_of(py::handle x) {
    if (x.is_none()) return std::nullopt;
    py::object a;
    try {
        a = py::module_::import("numpy").attr("asarray")(x);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    py::array arr = py::reinterpret_borrow<py::array>(a);
    if (arr.ndim() < 2) return std::nullopt;
    return std::make_pair(a, static_cast<std::ptrdiff_t>(arr.shape(0)));
}

RowSource source_of(py::handle x, std::size_t texts, const char* what) {
    RowSource s;
    s.whole = py::reinterpret_borrow<py::object>(x);
    auto r = rows_of(x);
    if (!r || r->second == 1) return s;
    if (static_cast<std::size_t>(r->second) < texts)
        throw ValueError("the batch has " + std::to_string(texts) + " texts but " + what + " holds " +
                         std::to_string(r->second) + " rows");
    s.array = r->first;
    s.rows = r->second;
    return s;
}

// Explains every text and prints the batch summary; returns the explanations.
py::list summarize(PyEnsemble& e, py::handle texts, py::handle mlp, py::handle trans, py::handle attn) {
    py::list predictions = explainability_prediction_batch(e, texts, mlp, trans, attn, py::bool_(false));
    py::dict counts;
    double total = 0.0;
    for (auto p : predictions) {
        py::object label = p["prediction"];
        py::object seen = counts.attr("get")(label, 0);
        counts[label] = seen + py::int_(1);
        total += host::to_float(py::object(p["confidence"]));
    }
    const std::size_t n = predictions.size();
    const double mean = n ? total / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
    io::print("\n📊 Batch Summary:");
    io::print("   Total: " + std::to_string(n) + " predictions");
    io::print("   Avg Confidence: " + pyfmt::format(mean, ".1%"));
    io::print("   Distribution: " + host::utf8_pass(py::str(counts)));
    return predictions;
}

}  // namespace

py::tuple attention_memory_gate(PyEnsemble& e, py::handle, py::handle x) {
    py::list items(e.memory.attr("items")());
    std::optional<py::tuple> hit;
    const Value xv = host::to_value(x);
    for (auto kv : items) {
        std::vector<py::object> pair = unpack(kv, 2);
        std::vector<py::object> entry = unpack(pair[1], 5);
        PyObject* key = pair[0].ptr();
        if (!PyUnicode_Check(key) || PyUnicode_Tailmatch(key, py::str("TA").ptr(), 0, PY_SSIZE_T_MAX, -1) != 1)
            continue;
        const double sim = pipeline_of(e, "cosine_similarity")->cosine_similarity(xv, host::to_value(entry[1]));
        if (sim >= 0.85) hit = py::make_tuple(entry[0], entry[2], entry[3], entry[4]);
    }
    if (hit) {
        io::print("[+] Found matching attention memory!");
        return *hit;
    }
    io::print("🔄 No Matching Attention Weights!");
    if (e.self_attn_weights.is_none()) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    io::print("|| Using current attention weights because of no matches found.");
    return py::make_tuple(py::none(), py::none(), py::none(), e.self_attn_weights);
}

void modular_attention_saving(PyEnsemble& e, py::handle text, py::handle X, py::handle X2, py::handle X3,
                              py::handle X4) {
    py::object name = e.memory_name;
    py::object sx = host::sanitize_for_storage(X), sx2 = host::sanitize_for_storage(X2),
               sx3 = host::sanitize_for_storage(X3), sx4 = host::sanitize_for_storage(X4);
    py::tuple entry = py::make_tuple(sx, text, sx2, sx3, sx4);
    if (PyObject_SetItem(e.memory.ptr(), py::str("TA").ptr(), entry.ptr()) < 0) throw py::error_already_set();
    // The library's own store is called directly; another store (or a replaced saver) by name.
    if (store::ModelStorage* own = store::bind::own_store(e.storage))
        store::bind::save_model_dict(*own, name, e.memory, py::str("Transformer"), py::str("attention"));
    else
        e.storage.attr("save_model_dict")(name, e.memory, py::arg("type") = "Transformer",
                                          py::arg("model_type") = "attention");
    io::print("🚀 Memory Probability Added!");
}

void credibility_summarized_prediction(PyEnsemble& e, py::handle input_ids, py::handle mlp_probs,
                                       py::handle trans_probs, py::handle attn_weights, py::handle type) {
    py::object texts, mlp = py::reinterpret_borrow<py::object>(mlp_probs),
                      trans = py::reinterpret_borrow<py::object>(trans_probs),
                      attn = py::reinterpret_borrow<py::object>(attn_weights);
    if (text_equals(type, "Transformer")) {
        py::tuple recall = attention_memory_gate(e, py::none(), input_ids);
        texts = recall[0];
        mlp = recall[1];
        trans = recall[2];
        attn = recall[3];
        if (empty_or_none(texts)) texts = pipeline_texts(e);
    } else {
        texts = pipeline_texts(e);
    }
    summarize(e, texts, mlp, trans, attn);
    modular_attention_saving(e, input_ids, texts, mlp, trans, attn);
}

py::list explainability_prediction_batch(PyEnsemble& e, py::handle texts, py::handle mlp_probs,
                                         py::handle trans_probs, py::handle attn_weights, py::handle) {
    py::list all(py::reinterpret_borrow<py::object>(texts));
    const std::size_t n = all.size();
    // Text i is explained with row i of each batch array (a single row serves every text).
    const RowSource mlp = source_of(mlp_probs, n, "mlp_probs"), trans = source_of(trans_probs, n, "trans_probs"),
                    attn = source_of(attn_weights, n, "attn_weights");
    py::list out;
    for (std::size_t i = 0; i < n; ++i) {
        py::dict r = predict_single(e, all[i], mlp.at(i), trans.at(i), attn.at(i), py::int_(2));
        out.append(r);
        io::print("[+] Explanation: " + host::utf8_pass(py::str(r["explanation"])));
    }
    return out;
}

py::dict predict_single(PyEnsemble& e, py::handle text, py::handle mlp_probs, py::handle trans_probs,
                        py::handle attn_weights, py::handle batch_size) {
    std::optional<Value> lstm = pipeline_of(e, "cache")->cached("lstm_result");
    py::object details_of = e.explainer.attr("_get_prediction_details");
    py::object r = lstm ? details_of(text, mlp_probs, trans_probs, attn_weights,
                                     py::arg("lstm_result") = host::from_value(*lstm), py::arg("batch_size") = batch_size)
                        : details_of(text, mlp_probs, trans_probs, attn_weights, py::arg("batch_size") = batch_size);
    std::vector<py::object> pair = unpack(r, 2);
    py::object details = pair[0];
    py::dict out;
    out["prediction"] = details[py::str("final_label")];
    out["confidence"] = details[py::str("final_confidence")];
    out["explanation"] = pair[1];
    out["details"] = details;
    return out;
}

py::object explain_past_memory(PyEnsemble& e, py::handle self, py::handle probs, py::handle input_ids) {
    py::tuple recall = attention_memory_gate(e, probs, input_ids);
    py::object texts = recall[0], mlp = recall[1], trans = recall[2], attn = recall[3];
    e.self_attn_weights = attn;
    if (!trans.is_none()) {
        // Remembered rows stand in for this batch only when they are as many.
        auto now = rows_of(probs), then = rows_of(trans);
        const std::ptrdiff_t n_now = now ? now->second : (probs.is_none() ? 0 : 1);
        const std::ptrdiff_t n_then = then ? then->second : 1;
        if (n_now == n_then) {
            io::print("[+] Attention memory retrieved! ");
            // The remembered batch is explained with its own texts; nothing is saved.
            summarize(e, empty_or_none(texts) ? pipeline_texts(e) : texts, mlp, trans, attn);
            return dynamic_method(e, trans, mlp, attn, py::none(), py::float_(0.0));
        }
        io::print("|| Remembered batch holds " + std::to_string(n_then) + " samples, this batch " +
                  std::to_string(n_now) + ": not reused.");
    }
    io::print("[-] Ambiguity present, Requesting peer assistance... ");
    try {
        return e.inference.attr("_handle_peer_agent_request")(probs, e.self_attn_weights, input_ids,
                                                              py::arg("type") = "DevicePeer",
                                                              py::arg("agreement") = false);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        const std::string msg = host::utf8_pass(py::str(err.value()));
        io::print("|| Error initiating peer request: " + msg + ", returning regular probs.");
        e.inference.attr("report_failure")(py::int_(reinterpret_cast<std::intptr_t>(self.ptr())), "processing",
                                           py::arg("reason") = msg);
        return py::reinterpret_borrow<py::object>(probs);
    }
}

}  // namespace vk::ensemble::bind
