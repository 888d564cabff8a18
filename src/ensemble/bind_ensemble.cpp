// WeightedEnsemblePredictor for the host: arguments converted with the GIL, the
// combinations run without it, results as fresh arrays. The registry, the
// explanation module and the store are the package's own classes, built by the
// constructor and replaceable by the host.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "agents/query_node.hpp"
#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/storage_sanitizer.hpp"
#include "ensemble/bind_ensemble.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::ensemble;
using namespace vk::ensemble::bind;

namespace {

// The node the ensemble presents to its registry: one interned text for the
// life of the process, so its identity never changes.
py::handle predict_ensemble_node() {
    static PyObject* node = PyUnicode_InternFromString("PredictEnsemble");
    return node;
}

// Admission of the prediction component by the ensemble's registry, asked
// without the GIL: a native registry directly, any other object through its
// _establish_node_connection.
Admission admission(PyEnsemble& e) {
    // Holds the ensemble by reference, so the callable must not outlive the call it was made for.
    // The GIL is taken just to read query_node and build the node id; a native registry is asked
    // after the inner scope has released it.
    return [&e]() -> bool {
        std::shared_ptr<agents::QueryNode> native;
        std::int64_t node_id = 0;
        {
            py::gil_scoped_acquire gil;
            try {
                // The node text is made on first use, which needs the GIL.
                const py::handle node = predict_ensemble_node();
                // The id is the address of the text object, the same number CPython's id() gives,
                // which is why that object has to stay alive.
                node_id = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(node.ptr()));
                py::object q = e.query_node;
                if (py::isinstance<agents::QueryNode>(q)) {
                    // The shared_ptr keeps the registry alive once the GIL is released, even if
                    // the host replaces query_node meanwhile.
                    native = q.cast<std::shared_ptr<agents::QueryNode>>();
                } else {
                    return host::truth(q.attr("_establish_node_connection")(node));
                }
            } catch (py::error_already_set& err) {
                host::rethrow_host_error(err);
            }
        }
        // The component is this process's own prediction, not a connection:
        // the registry admits it without the per-identity rate limit, which
        // would otherwise decide by the number of predictions of the last
        // minute whether a prediction is explained (and so which confidence
        // score later queries read).
        return native->establish_node_connection(agents::NodeRef{node_id, Value("PredictEnsemble"), nullptr},
                                                 /*rate_limited=*/false);
    };
}

Handoff handoff(PyEnsemble& e) {
    return [&e](const Value& ids, const Mat& M, const Mat& T, const NdArray& A) {
        py::gil_scoped_acquire gil;
        try {
            // The type "pipeline" is not "Transformer", so credibility_summarized_prediction skips
            // the recall from memory, explains these very rows and then saves them as the
            // attention memory.
            credibility_summarized_prediction(e, host::from_value(ids), host::to_numpy(M), host::to_numpy(T),
                                              host::to_numpy(A), py::str("pipeline"));
        } catch (py::error_already_set& err) {
            host::rethrow_host_error(err);
        }
    };
}

// A host array converted when first needed (1-D: one row), with the GIL.
Rows rows(py::handle x, const char* what) {
    // The argument is wrapped at once, but its conversion, and an error about its type or shape,
    // waits until the core asks for the rows. The callable stores `what` as a bare pointer, so
    // pass a string literal.
    Value v = host::to_value(x);
    return [v, what]() -> Mat {
        py::gil_scoped_acquire gil;
        try {
            return host::as_mat(host::from_value(v), what);
        } catch (py::error_already_set& err) {
            host::rethrow_host_error(err);
        }
    };
}

// Label rows, which must have a second axis.
Rows label_rows(py::handle y) {
    Value v = host::to_value(y);
    return [v]() -> Mat {
        py::gil_scoped_acquire gil;
        try {
            NdArray a = host::as_nd(host::from_value(v), "y_true");
            // Labels of shape (8,) are refused with the wording numpy uses for a missing axis;
            // unlike in rows(), one dimension is not taken as a single row.
            if (a.ndim() != 2)
                throw ValueError("axis 1 is out of bounds for array of dimension " + std::to_string(a.ndim()));
            // The Map is a view of the buffer in a; returning it as a Mat copies the numbers
            // before a is destroyed.
            return Eigen::Map<const Mat>(a.ptr(), a.shape[0], a.shape[1]);
        } catch (py::error_already_set& err) {
            host::rethrow_host_error(err);
        }
    };
}

// The recurrent weight hint: one number for every sample, or one per sample.
Hints hints_of(py::handle h) {
    Hints out;
    PyObject* o = h.ptr();
    if (PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o)) {
        out.all = host::float_like(h, "lstm_weight_hint");
        return out;
    }
    NdArray a = host::as_nd(h, "lstm_weight_hint");
    if (a.ndim() == 0) {
        out.all = a.data[0];
        return out;
    }
    // Values per entry of the first axis: shapes (8,) and (8, 1) give 1 and pass, while (8, 3)
    // gives 3 and is refused. An empty first axis would divide by zero, so it counts as 1.
    const std::size_t per = a.shape[0] ? a.size() / static_cast<std::size_t>(a.shape[0]) : 1;
    if (per != 1) throw TypeError("only length-1 arrays can be converted to Python scalars");
    out.each = std::move(a.data);
    return out;
}

std::optional<Mat> optional_rows(py::handle x, const char* what) {
    if (x.is_none()) return std::nullopt;
    return host::as_mat(x, what);
}

// Attention entries: one array (entries along its first axis), or a sequence
// of per-sample arrays of different shapes.
struct Attention {
    // The borrowed array behind entries, kept beside them so that it lives as long as the core may
    // read them.
    std::optional<host::BorrowedNd> whole;
    AttentionEntries entries;
};
// Tries the value as a single array first. If that fails and it is a sequence, its items are
// converted one by one, which admits samples of different shapes; for other values the first error
// goes on to the caller. An interrupt is rethrown before the general handler could take it for a
// failed conversion.
Attention attention_of(py::handle attn) {
    Attention a;
    if (attn.is_none()) return a;
    try {
        a.whole = host::borrow_nd(attn, "attn_weights");
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        if (!py::isinstance<py::sequence>(attn)) throw;
        std::vector<NdArray> list;
        for (auto item : attn) list.push_back(host::as_nd(item, "attn_weights entry"));
        a.entries = AttentionEntries(std::move(list));
        return a;
    }
    a.entries = AttentionEntries(a.whole->view);
    return a;
}

py::object copy_of(py::handle x) { return py::module_::import("copy").attr("copy")(x); }

}  // namespace

namespace vk::ensemble::bind {

// Converts the arguments with the GIL and runs the combination without it. A failed conversion
// does not reach the caller: it is reported and the dense rows come back unweighted. Errors from
// the combination itself lie outside the try and do propagate.
py::object dynamic_method(PyEnsemble& e, py::handle trans_probs, py::handle mlp_probs, py::handle attn_weights,
                          py::handle lstm_probs, py::handle lstm_weight_hint) {
    // Both pipeline reads come before the try, so an error here reaches the caller instead of
    // ending in the dense-row fallback.
    PipelinePtr p = need_pipeline(e.core->pipeline(), "model3");
    const double mean_pc = p->dense_mean_pred_counts();
    Mat T, M;
    // Tells the handler how far the conversion got. After a bad trans_probs it is still false and
    // the host's own mlp_probs is copied; after a bad lstm_probs it is true and the converted M is
    // returned.
    bool have_mlp = false;
    std::optional<host::BorrowedNd> attn;
    std::optional<Mat> lstm;
    Hints hints;
    try {
        T = host::as_mat(trans_probs, "trans_probs");
        M = host::as_mat(mlp_probs, "mlp_probs");
        have_mlp = true;
        if (!attn_weights.is_none()) attn = host::borrow_nd(attn_weights, "attn_weights");
        lstm = optional_rows(lstm_probs, "lstm_probs");
        hints = hints_of(lstm_weight_hint);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& err) {
        report_dynamic_failure(err);
        return have_mlp ? py::object(host::to_numpy(M)) : copy_of(mlp_probs);
    }
    DynamicArgs a;
    // The arguments are bare pointers to the locals above, which must stay in place until the
    // nogil call returns. A null attn or lstm stands for an argument given as None.
    a.trans = &T;
    a.mlp = &M;
    a.attn = attn ? &attn->view : nullptr;
    a.lstm = lstm ? &*lstm : nullptr;
    a.hints = &hints;
    return host::to_numpy(host::nogil([&] { return e.core->dynamic(a, mean_pc); }));
}

// Everything the predictor holds of the host takes part in the cycle collector:
// its parts (the store, the registry and the explanations all hold the pipeline,
// which usually holds the predictor) and the pipeline itself.
template <class F> void each_part(PyEnsemble& e, F&& f) {
    // Traversal and clearing share this list, so a new py::object member of PyEnsemble has to be
    // added here for the collector to see it.
    for (py::object* o : {&e.storage, &e.inference, &e.query_node, &e.explainer, &e.calibration_history,
                          &e.memory_name, &e.db_path, &e.error_counts, &e.pred_counts, &e.error_decay,
                          &e.self_attn_weights, &e.memory})
        f(*o);
}
void traverse_predictor(PyEnsemble& e, host::GcVisit& visit) {
    each_part(e, [&](py::object& o) { visit(o); });
    // The core's link to the pipeline is reported just while this object is the core's sole owner.
    // With a second owner the reference would not be this object's alone, and reporting it could
    // make a pipeline still in use look like garbage.
    if (e.core && e.core.use_count() == 1) host::visit_pipeline(visit, e.core->pipeline());
}
void clear_predictor(PyEnsemble& e) {
    // Members become None rather than null, so an attribute read after clearing still yields a
    // Python object.
    each_part(e, [](py::object& o) { o = py::none(); });
    if (e.core && e.core.use_count() == 1) e.core->set_pipeline(nullptr);
}

}  // namespace vk::ensemble::bind

VK_BIND(WeightedEnsemblePredictor) {
    using Class = py::class_<PyEnsemble, std::shared_ptr<PyEnsemble>>;
    Class c(
        m, "WeightedEnsemblePredictor",
        host::gc_support<PyEnsemble, std::shared_ptr<PyEnsemble>>(&traverse_predictor, &clear_predictor),
        "Combines the attention classifier, the dense network and the recurrent model into one probability row per "
        "sample, keeps an attention memory and hands its decisions to the explanations.");
    // Built in the order the attributes are listed; the explanation module gets
    // the predictor itself, and the attention memory of an earlier run is loaded last.
    c.def(
        "__init__",
        [](py::detail::value_and_holder& v_h, py::object pipeline, py::object distribution, py::object memory_name) {
            auto e = std::make_shared<PyEnsemble>();
            e->core = std::make_shared<WeightedEnsemble>(host::pipeline_link(pipeline));
            // The store comes before the registry because QueryNode takes it as an argument.
            e->storage = host::package_class("ModelStorage")(pipeline, memory_name, py::arg("db_path") = "activity_log.db");
            e->inference = distribution;
            e->query_node = host::package_class("QueryNode")(pipeline, memory_name, e->storage);
            e->calibration_history = py::list();
            e->memory_name = memory_name;
            e->db_path = py::str("activity_log.db");
            e->error_counts = py::none();
            e->pred_counts = py::none();
            e->error_decay = py::float_(0.85);
            e->self_attn_weights = py::none();
            e->memory = py::dict();
            // Taken before e is moved away; the object then lives on in the instance's holder, so
            // this reference stays valid.
            PyEnsemble& self = *e;
            // Installs the object in the Python instance by hand, so that the instance is usable
            // before __init__ ends and can be given to ExplainabilityModule on the next lines. A
            // factory that returns e would install it too late. This relies on pybind11's detail
            // namespace, so check it when that library is upgraded.
            py::detail::initimpl::construct<Class>(v_h, std::move(e), false);
            py::handle instance(reinterpret_cast<PyObject*>(v_h.inst));
            self.explainer = host::package_class("ExplainabilityModule")(pipeline, instance);
            // If the store knows no such memory, the empty dict set above stays; otherwise the
            // retrieved object replaces it and must offer items(), which attention_memory_gate
            // calls. The two store methods name their filter differently, type here and type_func
            // in the retrieval.
            if (host::truth(self.storage.attr("memory_exists")(memory_name, py::arg("type") = "Transformer")))
                self.memory = self.storage.attr("memory_retrieval")(memory_name, py::arg("type_func") = "Transformer",
                                                                    py::arg("verbose") = true);
        },
        py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("distribution"), py::arg("memory_name"));

    c.def_property(
        "pipeline", [](const PyEnsemble& e) { return host::pipeline_object(e.core->pipeline()); },
        [](PyEnsemble& e, py::object p) { e.core->set_pipeline(host::pipeline_link(std::move(p))); });
    c.def_property(
        "transformer_weight", [](const PyEnsemble& e) { return e.core->transformer_weight.load(); },
        [](PyEnsemble& e, py::handle v) { e.core->transformer_weight = host::float_like(v, "transformer_weight"); });
    c.def_property(
        "mlp_weight", [](const PyEnsemble& e) { return e.core->mlp_weight.load(); },
        [](PyEnsemble& e, py::handle v) { e.core->mlp_weight = host::float_like(v, "mlp_weight"); });
    // Python may replace these members with objects of other types, so code that uses them reads
    // them from e when needed, as admission() does with query_node.
    c.def_readwrite("storage", &PyEnsemble::storage);
    c.def_readwrite("inference", &PyEnsemble::inference);
    c.def_readwrite("query_node", &PyEnsemble::query_node);
    c.def_readwrite("explainer", &PyEnsemble::explainer);
    c.def_readwrite("calibration_history", &PyEnsemble::calibration_history);
    c.def_readwrite("memory_name", &PyEnsemble::memory_name);
    c.def_readwrite("db_path", &PyEnsemble::db_path);
    c.def_readwrite("error_counts", &PyEnsemble::error_counts);
    c.def_readwrite("pred_counts", &PyEnsemble::pred_counts);
    c.def_readwrite("error_decay", &PyEnsemble::error_decay);
    c.def_readwrite("self_attn_weights", &PyEnsemble::self_attn_weights);
    c.def_readwrite("memory", &PyEnsemble::memory);

    c.def("predict_ensemble", [](PyEnsemble& e, py::handle input_ids, py::handle X_mlp, py::handle y_true,
                                 py::handle method, py::handle embedded) {
        PredictArgs a;
        a.input_ids = host::to_value(input_ids);
        a.X = host::to_value(X_mlp);
        a.y = host::to_value(y_true);
        a.x_rows = rows(X_mlp, "X_mlp");
        a.y_rows = label_rows(y_true);
        // Filled for a real str alone, while method_text takes str() of whatever was given: for
        // method=3 this field keeps its default and method_text is "3".
        if (PyUnicode_Check(method.ptr())) a.method = host::utf8_pass(py::reinterpret_borrow<py::str>(method));
        a.method_text = host::utf8_pass(py::str(method));
        a.embedded = host::truth(embedded);
        Admission admit = admission(e);
        Handoff hand = handoff(e);
        Prediction p = host::nogil([&] { return e.core->predict(a, admit, hand); });
        py::object M = host::to_numpy(p.mlp);
        // On a fallback the "ensemble" entry is the same array object as "mlp", so a write to one
        // shows in the other, and "method" is None to tell the caller that no combination was
        // used.
        py::object E = p.fallback ? M : py::object(host::to_numpy(p.rows));
        py::dict breakdown;
        breakdown["transformer"] = host::to_numpy(p.transformer);
        breakdown["mlp"] = M;
        breakdown["ensemble"] = E;
        breakdown["method"] = p.fallback ? py::object(py::none()) : py::reinterpret_borrow<py::object>(method);
        return py::make_tuple(E, breakdown);
    }, py::arg("input_ids"), py::arg("X_mlp"), py::arg("y_true"), py::arg("method") = "dynamic",
       py::arg("embedded") = false,
       "Runs the three models on a batch and combines their rows by the named method: (rows, breakdown).");

    c.def("_get_lstm_probs", [](PyEnsemble& e, py::handle, py::handle X_mlp, py::handle label_bins, py::handle) {
        Rows x = rows(X_mlp, "X_mlp");
        Value bins = host::to_value(label_bins);
        LstmHint h = host::nogil([&] { return e.core->lstm_probs(x, bins); });
        py::object probs = h.probs ? py::object(host::to_numpy(*h.probs)) : py::object(py::none());
        return py::make_tuple(probs, h.hint);
    }, py::arg("input_ids"), py::arg("X_mlp"), py::arg("label_bins") = py::none(), py::arg("confidence_level") = 0.9,
       "The recurrent engine's class rows for the feature rows and their weight hint; (None, 0.0) while it is not ready.");

    // The token ids are accepted but not used. The work is in dynamic_method because
    // explain_past_memory calls it too, with no recurrent rows and a hint of 0.0.
    c.def("_dynamic_weighted_ensemble", [](PyEnsemble& e, py::handle trans_probs, py::handle mlp_probs,
                                           py::handle attn_weights, py::handle, py::handle lstm_probs,
                                           py::handle lstm_weight_hint) {
        return dynamic_method(e, trans_probs, mlp_probs, attn_weights, lstm_probs, lstm_weight_hint);
    }, py::arg("trans_probs"), py::arg("mlp_probs"), py::arg("attn_weights"), py::arg("input_ids"),
       py::arg("lstm_probs") = py::none(), py::arg("lstm_weight_hint") = 0.0,
       "Per sample, weights from the attention spread, the dense row's entropy and the models' agreement.");

    c.def("_meta_ensemble", [](PyEnsemble& e, py::handle trans_probs, py::handle mlp_probs, py::handle attn_weights,
                               py::handle, py::handle lstm_probs, py::handle lstm_weight_hint) {
        // Unlike in the dynamic method, a conversion error here goes to the caller; there is no
        // fallback to the dense rows.
        const Mat T = host::as_mat(trans_probs, "trans_probs"), M = host::as_mat(mlp_probs, "mlp_probs");
        const Attention attn = attention_of(attn_weights);
        const std::optional<Mat> lstm = optional_rows(lstm_probs, "lstm_probs");
        const Hints hints = hints_of(lstm_weight_hint);
        return host::to_numpy(host::nogil([&] { return e.core->meta(T, M, attn.entries, lstm ? &*lstm : nullptr, hints); }));
    }, py::arg("trans_probs"), py::arg("mlp_probs"), py::arg("attn_weights"), py::arg("X_mlp"),
       py::arg("lstm_probs") = py::none(), py::arg("lstm_weight_hint") = 0.0,
       "Per sample, weights from a table of meta-features scored once for the batch.");

    c.def("_attention_weighted_ensemble", [](PyEnsemble& e, py::handle trans_probs, py::handle mlp_probs,
                                             py::handle attn_weights) {
        // The mean is not used below, but asking for it lets a pipeline error surface ahead of a
        // complaint about the arguments.
        PipelinePtr p = need_pipeline(e.core->pipeline(), "model3");
        (void)p->dense_mean_pred_counts();  // first, before the arguments are looked at
        const Mat T = host::as_mat(trans_probs, "trans_probs"), M = host::as_mat(mlp_probs, "mlp_probs");
        const Attention attn = attention_of(attn_weights);
        return host::to_numpy(host::nogil([&] { return e.core->attention(T, M, attn.entries); }));
    }, py::arg("trans_probs"), py::arg("mlp_probs"), py::arg("attn_weights"),
       "Per sample, the classifier's trust is one minus the entropy of its attention.");

    c.def("calibrate_weights", [](PyEnsemble& e, py::handle input_ids, py::handle X_mlp, py::handle y_true,
                                  py::handle step) {
        const std::int64_t s = host::int_like(step, "step");
        Value ids = host::to_value(input_ids), X = host::to_value(X_mlp);
        // Labels are converted when the core asks for them, so a one-dimensional y_true is refused
        // from inside calibrate.
        Rows y = label_rows(y_true);
        return host::nogil([&] { return e.core->calibrate(ids, X, y, s); });
    }, py::arg("input_ids"), py::arg("X_mlp"), py::arg("y_true"), py::arg("step") = 3,
       "Searches the classifier's weight of the two-model blend over 0.0, 0.1, ..., 1.0; returns the best weight.");

    c.def("anisotropy_measurement", [](PyEnsemble& e, py::handle x) {
        // Keeps the borrowed array in place while the core reads its view without the GIL.
        host::BorrowedNd a = host::borrow_nd(x, "x");
        return host::nogil([&] { return e.core->anisotropy(a.view); });
    }, py::arg("x"), "The spread of an array's gradient magnitudes relative to their mean.");

    host::def_sanitize_for_storage(c);

    // probs is ignored; x is compared by cosine similarity with entries whose key ends in "TA",
    // and 0.85 or more is a match. If several match, the last in the memory's order wins. Without
    // a match the first three results are None and the fourth is self_attn_weights, which may be
    // None as well.
    c.def("attention_memory_gate", [](PyEnsemble& e, py::handle probs, py::handle x) {
        return attention_memory_gate(e, probs, x);
    }, py::arg("probs"), py::arg("x"),
       "The remembered batch whose token ids resemble x: (texts, dense rows, classifier rows, attention weights).");
    // The internal caller passes the token ids as text and the texts as X. The entry is stored as
    // (X, text, X2, X3, X4), so attention_memory_gate finds the ids at index 1; keep the two in
    // step. The key is the fixed "TA", so a new batch replaces the one saved before.
    c.def("modular_attention_saving", [](PyEnsemble& e, py::handle text, py::handle X, py::handle X2, py::handle X3,
                                         py::handle X4) { modular_attention_saving(e, text, X, X2, X3, X4); },
          py::arg("text"), py::arg("X"), py::arg("X2"), py::arg("X3"), py::arg("X4"),
          "Keeps one batch as the attention memory and writes the memory to the store.");
    // With type "Transformer" the given rows are set aside for whatever attention_memory_gate
    // returns; with another type, the default None included, the given rows are explained and
    // saved.
    c.def("credibility_summarized_prediction", [](PyEnsemble& e, py::handle input_ids, py::handle mlp_probs,
                                                  py::handle trans_probs, py::handle attn_weights, py::handle type) {
        credibility_summarized_prediction(e, input_ids, mlp_probs, trans_probs, attn_weights, type);
    }, py::arg("input_ids"), py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"),
       py::arg("type") = py::none(), "Explains a batch, prints its summary and keeps it as the attention memory.");
    // show_explanation has no effect. For 3 texts, a 3-row array gives text i its row i, a single
    // row serves all three, and 2 rows raise ValueError before the first text is explained.
    c.def("explainability_prediction_batch", [](PyEnsemble& e, py::handle texts, py::handle mlp_probs,
                                                py::handle trans_probs, py::handle attn_weights, py::handle show) {
        return explainability_prediction_batch(e, texts, mlp_probs, trans_probs, attn_weights, show);
    }, py::arg("texts"), py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"),
       py::arg("show_explanation") = false, "Explains every text of a batch with its own row.");
    // show_explanation is ignored here too. A cached "lstm_result" of the pipeline is passed to
    // the explanation module when there is one.
    c.def("predict_single", [](PyEnsemble& e, py::handle text, py::handle mlp_probs, py::handle trans_probs,
                               py::handle attn_weights, py::handle, py::handle batch_size) {
        return predict_single(e, text, mlp_probs, trans_probs, attn_weights, batch_size);
    }, py::arg("text"), py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"),
       py::arg("show_explanation") = true, py::arg("batch_size") = 2,
       "Explains one text through the explanation module.");
    // Takes the Python object besides the C++ reference because a failure report to inference
    // carries that object's address. Remembered rows are recombined just when they are as many as
    // the rows of probs; otherwise the peer is asked, and if that request raises an ordinary
    // exception, probs is returned unchanged.
    c.def("explain_past_memory", [](py::object self, py::handle probs, py::handle input_ids) {
        return explain_past_memory(self.cast<PyEnsemble&>(), self, probs, input_ids);
    }, py::arg("probs"), py::arg("input_ids"),
       "Recombines a remembered batch like this one, or asks the peer device for help.");
}
