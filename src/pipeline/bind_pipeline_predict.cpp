// predict_proba: the pipeline's hybrid judgement of one query (token ids for
// the attention classifier, a feature row for the dense network). It asks the
// probability memory first, runs both models, boosts the rows when they agree
// and recalibrates them or hands them to peer help when they do not, then
// records a peer-needs row and the probability memory. Batches go to the batch
// road (bind_pipeline_batch.cpp), a query without token ids to the dense network alone.
//
// The call reads under a reading hold of the pipeline lock (taken with the GIL
// released), beside other predictions, and writes in its write section;
// hybrid_prediction and mlp_predict, which may make feature rows or fit the
// vectoriser, hold the lock itself. The agreement is measured against the
// trained dense network (model3 once it exists), the memory's class is taken
// per row, peer_assistance_threshold stays within [0, 1] and this agent's id
// enters the id history once.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/call_context.hpp"
#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/attention_host.hpp"
#include "core/host/pipeline_host.hpp"
#include "kernels/tfidf.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_batch.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "roads/proba.hpp"
#include "roads/single.hpp"

namespace vk::pipeline::bind {

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

[[noreturn]] void warning_error(const char* text) {
    PyErr_SetString(PyExc_Warning, text);
    throw py::error_already_set();
}

bool holds(py::handle seq, std::int64_t id) { return host::truth(seq.attr("__contains__")(py::int_(id))); }

}  // namespace

py::object id_list(py::handle self, Pipeline& p) {
    const std::int64_t id = p.settings.agent_id.get();
    py::object h = slot_object(p.parts.storage).attr("id_history");
    const bool array = py::isinstance<py::array>(h);
    if (!array && py::hasattr(h, "append")) {
        if (!holds(h, id)) h.attr("append")(id);
        return py::list(h);  // the record stores the ids as a list
    }
    if (array && !holds(h, id)) {
        py::list ids = h.attr("tolist")();
        ids.append(id);
        return ids;
    }
    py::object t = self.attr("temporary_id");
    if (!holds(t, id)) t.attr("append")(id);
    return t;
}

// ---- the two models of a query ------------------------------------------------------------------

PipelineLink::SinglePass attention_predict(Pipeline& p, py::handle input_ids, py::handle embedded) {
    py::object model2 = slot_object(p.parts.model2);
    std::shared_ptr<Transformer> t = p.parts.model2.model();
    py::tuple out;
    if (t && own_model_method<Transformer>(model2, "predict")) {
        attention::Prediction r;
        if (host::truth(embedded)) {
            NdArray x = host::embedded_arg(input_ids);
            r = host::nogil([&] { return t->predict_embedded(x); });
        } else {
            attention::IdBatch ids = host::ids_arg(input_ids, 0);
            r = host::nogil([&] { return t->predict_ids(ids); });
        }
        out = host::prediction_result(std::move(r));
    } else {
        out = model2.attr("predict")(input_ids, py::arg("embedded") = embedded);
    }
    return {host::kept(out[0]), host::kept(out[1]), host::kept(out[2])};
}

NdArray dense_rows(Pipeline& p, py::handle X) {
    const bool trained = !p.parts.model3.is_none();
    py::object net = trained ? slot_object(p.parts.model3) : slot_object(p.parts.mlp);
    std::shared_ptr<models::MLP> m = trained ? p.parts.model3.model() : p.parts.mlp.model();
    NdArray out;
    if (m && own_model_method<models::MLP>(net, "forward")) {
        NdArray x = host::as_nd(X, "x");
        out = NdArray::from(host::exclusive(*m, [&] {
            return m->forward_input(x, nullptr, std::nullopt, std::nullopt, false);
        }));
    } else {
        out = host::as_nd(net.attr("forward")(X), "the dense network's rows");
    }
    return host::two_axes(std::move(out));
}

namespace {

// ValueError when numeric rows hold a value that is not finite; values that are
// no numbers are left to the models' own checks.
void require_finite(py::handle rows, const char* what) {
    if (rows.is_none() || PyUnicode_Check(rows.ptr())) return;
    std::optional<TypedVec> flat = host::typed_flat(rows);
    if (!flat || flat->integral()) return;
    for (std::size_t i = 0, n = flat->size(); i < n; ++i)
        if (!std::isfinite(flat->real(i)))
            throw ValueError(std::string(what) + " holds values that are not finite (NaN or infinity)");
}

py::object predict_proba(py::object self, py::handle input_ids, py::handle X, py::handle type, py::handle embedded) {
    Pipeline& p = self.cast<Pipeline&>();
    // Checked before the lock and the memory: a refused query leaves nothing behind.
    require_finite(input_ids, "input_ids");
    require_finite(X, "X");
    ReadingHold held(p.mutex());
    roads::ProbaCall call{host::kept(py::reinterpret_borrow<py::object>(input_ids)),
                          host::kept(py::reinterpret_borrow<py::object>(X)),
                          host::kept(py::reinterpret_borrow<py::object>(type)),
                          PyUnicode_Check(type.ptr()) && host::utf8_pass(py::str(type)) == "Hybrid", host::truth(embedded)};
    CallContext ctx;
    roads::ProbaAnswer a = roads::predict_proba(*native_link(self), ctx, call);
    if (a.missing_inputs) warning_error("[!] X and input indices are None! cannot proceed with Batching probabilities!");
    py::object rows = host::from_value(a.rows);
    return a.two_d ? py::object(numpy().attr("atleast_2d")(rows)) : rows;
}

// ---- hybrid_prediction ------------------------------------------------------------------------

// The texts of a dataset of texts (or of (text, label) pairs) with one entry
// per row of the given shape; None otherwise.
static py::object dataset_texts(py::handle dataset, py::handle shape) {
    if (shape.is_none() || py::len(shape) == 0 || !(PyList_Check(dataset.ptr()) || PyTuple_Check(dataset.ptr())))
        return py::none();
    const std::int64_t rows = py::len(shape) == 1 ? 1 : host::int_like(shape[py::int_(0)], "rows");
    if (static_cast<std::int64_t>(py::len(dataset)) != rows) return py::none();
    py::list texts;
    for (py::handle d : dataset) {
        py::handle t = PyTuple_Check(d.ptr()) && py::len(d) > 0 ? py::handle(PyTuple_GET_ITEM(d.ptr(), 0)) : d;
        if (!PyUnicode_Check(t.ptr())) return py::none();
        texts.append(t);
    }
    return texts;
}

// The host side of hybrid_prediction's call (GIL held). The dataset's texts,
// once noted, stay the explanations' texts while it lives.
class HostHybridEntry final : public roads::HybridEntry {
public:
    HostHybridEntry(py::handle self, Pipeline& p, py::handle rules, py::handle input_ids, py::handle dataset,
                    py::handle use_embedded)
        : self_(self), p_(p), rules_(rules), input_ids_(input_ids), dataset_(dataset), embedded_(use_embedded),
          own_features_(host_override(self, "feature_generation")) {}

    bool own_feature_generation() override { return !own_features_; }
    Value rule_labels() override {
        return host::kept(self_.attr("mlp_training_features")(rules_, dataset_)[py::int_(1)]);
    }
    std::pair<Value, Value> features(bool want_rows, bool want_labels) override {
        py::object f = own_features_ ? own_features_(rules_, dataset_) : feature_generation(self_, p_, rules_, dataset_);
        return {want_rows ? host::kept(f[py::int_(0)]) : Value(), want_labels ? host::kept(f[py::int_(1)]) : Value()};
    }
    Value query_ids() override {
        py::object ids = py::reinterpret_borrow<py::object>(input_ids_);
        if (!PyList_Check(ids.ptr())) return host::kept(ids);
        try {
            return host::kept(numpy().attr("array")(ids));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
        }
        py::object own = host_override(self_, "_safe_to_2d_float");
        return host::kept(own ? own(input_ids_) : safe_to_2d_float(input_ids_));
    }
    std::optional<std::int64_t> note_query(const Value& ids) override {
        py::object shape = py::getattr(host::from_value(ids), "shape", py::none());
        // The dataset holds the texts of the rows: the ensemble's explanation
        // step explains those, not whatever batch the pipeline's texts last held.
        if (py::object texts = dataset_texts(dataset_, shape); !texts.is_none()) explained_.emplace(texts);
        if (shape.is_none() || py::len(shape) != 2) return std::nullopt;
        return host::int_like(shape[py::int_(0)], "rows");
    }
    Value block_answer(const Value& ids, const Value& x, const Value& y) override {
        return host::kept(self_.attr("_batch_hybrid_prediction")(host::from_value(ids), host::from_value(x),
                                                                 host::from_value(y), py::arg("embedded") = embedded_));
    }

private:
    py::handle self_;
    Pipeline& p_;
    py::handle rules_, input_ids_, dataset_, embedded_;
    py::object own_features_;
    std::optional<host::ExplainedTexts> explained_;
};

py::object hybrid_prediction(py::object self, py::handle rules, py::handle input_ids, py::handle dataset, py::handle X,
                             py::handle y, py::handle use_embedded) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    HostHybridEntry entry(self, p, rules, input_ids, dataset, use_embedded);
    CallContext ctx;
    return host::from_value(roads::hybrid_prediction(
        *native_link(self), entry, ctx,
        {host::kept(py::reinterpret_borrow<py::object>(X)), host::kept(py::reinterpret_borrow<py::object>(y)),
         host::kept(py::reinterpret_borrow<py::object>(use_embedded))}));
}

// ---- mlp_predict -------------------------------------------------------------------------------

}  // namespace

py::object answering_dense_network(Pipeline& p) {
    py::object m3 = slot_object(p.parts.model3);
    return m3.is_none() ? slot_object(p.parts.mlp) : m3;
}

bool tfidf_fitted(Pipeline& p) {
    if (auto v = p.parts.tfidf.model()) return v->fitted();
    return py::hasattr(slot_object(p.parts.tfidf), "vocabulary_");
}

namespace {

// Texts or feature rows, told apart before any work: an empty batch, a
// mixture of texts and other values or rows of no two axes would otherwise
// fail deep in the network with an error about indices.
bool texts_for_mlp(py::handle X) {
    if (PyUnicode_Check(X.ptr())) return true;
    const bool seq = PySequence_Check(X.ptr()) && !py::isinstance<py::array>(X);
    if (seq && py::len(X) == 0) throw ValueError("mlp_predict needs at least one text or feature row, got an empty " + host::type_name(X));
    if (seq) {
        std::size_t i = 0, strs = 0;
        py::handle other;
        std::size_t other_at = 0;
        for (py::handle v : py::iter(X)) {
            if (PyUnicode_Check(v.ptr())) ++strs;
            else if (!other) other = v, other_at = i;
            ++i;
        }
        if (strs == i) return true;
        if (strs > 0)
            throw TypeError("mlp_predict takes texts or feature rows, not both: X[" + std::to_string(other_at) +
                            "] is " + host::type_name(other) + " " + host::repr(other));
    }
    py::object a = py::module_::import("numpy").attr("asarray")(X);
    const auto nd = host::int_like(a.attr("ndim"), "ndim");
    if (nd != 2 || host::int_like(a.attr("size"), "size") == 0)
        throw ValueError("mlp_predict takes texts, or feature rows as a 2-D array (samples x features), not " +
                         host::type_name(X) + " of shape " + host::utf8_pass(py::str(a.attr("shape"))));
    return false;
}

py::object mlp_predict(py::object self, py::handle X) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    PipelinePtr link = native_link(self);
    roads::require_trained_dense(*link);
    const bool one_text = PyUnicode_Check(X.ptr());
    const bool texts = texts_for_mlp(X);
    py::object given = py::reinterpret_borrow<py::object>(X);
    if (texts) {
        py::list docs;
        if (one_text) docs.append(X);
        else docs = py::reinterpret_steal<py::list>(PySequence_List(X.ptr()));
        if (!docs) throw py::error_already_set();
        given = docs;
    }
    CallContext ctx;
    return host::from_value(roads::mlp_predict(*link, ctx, {host::kept(given), texts}));
}

}  // namespace

void bind_prediction(PipelineClass& c) {
    c.def("mlp_predict",
          [](py::object self, host::Typed<"str | collections.abc.Sequence[str] | numpy.typing.ArrayLike"> X)
              -> host::Typed<"numpy.typing.NDArray[numpy.float64]"> { return mlp_predict(self, X); },
          py::arg("X"),
          "The trained dense network's probability rows for texts (TF-IDF rows under the fitted vectoriser) or "
          "for feature rows.");
    c.def("hybrid_prediction",
          [](py::object self, py::handle rules, py::handle input_ids, py::handle dataset, py::handle X, py::handle y,
             py::handle use_embedded) {
              return road_answer(self, "hybrid", input_ids, X,
                                 [&] { return hybrid_prediction(self, rules, input_ids, dataset, X, y, use_embedded); });
          },
          py::arg("rules"), py::arg("input_ids"), py::arg("dataset"), py::arg("X") = py::none(),
          py::arg("y") = py::none(), py::arg("use_embedded") = true,
          "The ensemble's probability rows for a query: the remembered answer when the last probability "
          "prediction found both models agreeing on this query, else the weighted ensemble.");
    c.def("predict_proba",
          [](py::object self, py::handle input_ids, py::handle X, py::handle type, py::handle embedded) {
              return reading_road_answer(self, "proba", input_ids, X,
                                         [&] { return predict_proba(self, input_ids, X, type, embedded); });
          },
          py::arg("input_ids"), py::arg("X"), py::arg("type") = "Hybrid", py::arg("embedded") = false,
          "Class-probability rows for token ids and feature rows: memory first, then the attention classifier "
          "and the dense network side by side.");
}

}  // namespace vk::pipeline::bind
