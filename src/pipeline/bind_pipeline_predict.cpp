// predict_proba: the pipeline's hybrid judgement of one query (token ids for
// the attention classifier, a feature row for the dense network). It asks the
// probability memory first, runs both models, boosts the rows when they agree
// and recalibrates them or hands them to peer help when they do not, then
// records a peer-needs row and the probability memory. Batches go to the batch
// road (bind_pipeline_batch.cpp), a query without token ids to the dense network alone.
//
// The whole call holds the pipeline lock (taken with the GIL released). The
// agreement is measured against the trained dense network (model3 once it
// exists), the memory's class is taken per row, peer_assistance_threshold
// stays within [0, 1] and this agent's id enters the id history once.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/attention_host.hpp"
#include "core/host/pipeline_host.hpp"
#include "kernels/tfidf.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"

namespace vk::pipeline::bind {

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

[[noreturn]] void warning_error(const char* text) {
    PyErr_SetString(PyExc_Warning, text);
    throw py::error_already_set();
}

bool holds(py::handle seq, std::int64_t id) { return host::truth(seq.attr("__contains__")(py::int_(id))); }

// The id list of this query: the store's history with this agent's id added
// once, or, when the history cannot take it, the pipeline's temporary list.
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

// The identity of a query: the shape and float64 bytes of its token ids.
std::string query_key(py::handle input_ids) {
    const NdArray a = host::as_nd(input_ids, "input_ids");
    std::string key;
    for (auto n : a.shape) key += std::to_string(n) + ",";
    key += ':';
    key.append(reinterpret_cast<const char*>(a.data.data()), a.data.size() * sizeof(double));
    return key;
}

// ---- the two models of a query ------------------------------------------------------------------

// The attention classifier's (classes, probability rows, attention weights).
struct AttentionPass {
    py::object classes, probs, attn;
};
AttentionPass attention_pass(Pipeline& p, py::handle input_ids, py::handle embedded) {
    py::object model2 = slot_object(p.parts.model2);
    std::shared_ptr<Transformer> t = p.parts.model2.model();
    if (t && own_model_method<Transformer>(model2, "predict")) {
        attention::Prediction r;
        if (host::truth(embedded)) {
            NdArray x = host::embedded_arg(input_ids);
            r = host::nogil([&] { return t->predict_embedded(x); });
        } else {
            attention::IdBatch ids = host::ids_arg(input_ids, 0);
            r = host::nogil([&] { return t->predict_ids(ids); });
        }
        py::tuple out = host::prediction_result(std::move(r));
        return {out[0], out[1], out[2]};
    }
    py::tuple pred = model2.attr("predict")(input_ids, py::arg("embedded") = embedded);
    return {pred[0], pred[1], pred[2]};
}

// The dense network's probability rows (model3 once it exists, else mlp), as rows.
NdArray dense_pass(Pipeline& p, py::handle X) {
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
    if (out.ndim() == 1) out.shape = {1, out.shape[0]};
    if (out.ndim() != 2) throw ValueError("the dense network's rows must have one or two axes");
    return out;
}

// The index of the first maximum of each run of `width` values (a run holding
// NaN gives its first NaN), as numpy's argmax along the last axis.
std::vector<std::int64_t> classes_of(const NdArray& a) {
    const std::ptrdiff_t width = a.ndim() == 0 ? 1 : a.shape.back();
    std::vector<std::int64_t> out;
    if (width <= 0) throw ValueError("attempt to get argmax of an empty sequence");
    for (std::size_t r = 0; r + static_cast<std::size_t>(width) <= a.size(); r += static_cast<std::size_t>(width)) {
        std::int64_t best = 0;
        for (std::ptrdiff_t j = 0; j < width; ++j) {
            const double v = a.data[r + static_cast<std::size_t>(j)], b = a.data[r + static_cast<std::size_t>(best)];
            if (std::isnan(v)) {
                best = j;
                break;
            }
            if (v > b) best = j;
        }
        out.push_back(best);
    }
    return out;
}

// Element-wise agreement of two class lists; one class on a side is compared
// with every class of the other.
bool agree(const std::vector<double>& x, const std::vector<std::int64_t>& y) {
    const auto nx = x.size(), ny = y.size();
    if (nx != ny && nx != 1 && ny != 1)
        throw ValueError("cannot compare " + std::to_string(nx) + " classes with " + std::to_string(ny));
    for (std::size_t i = 0; i < std::max(nx, ny); ++i) {
        const double a = x[nx == 1 ? 0 : i], b = static_cast<double>(y[ny == 1 ? 0 : i]);
        if (!(std::abs(a - b) <= 1e-08 + 1e-05 * std::abs(b))) return false;
    }
    return true;
}

void move_threshold(Pipeline& p, double by) {
    const double t = p.settings.peer_assistance_threshold.get() + by;
    p.settings.peer_assistance_threshold.set(std::clamp(t, 0.0, 1.0));
}

// Rows of agreeing models: each sample's class entry * 1.2, capped at 0.95, the
// row renormalised.
py::object boost(py::handle probs, const std::vector<std::int64_t>& classes) {
    NdArray rows = host::as_nd(probs, "probs");
    if (rows.ndim() > 2) throw ValueError("probability rows must have one or two axes");
    const std::ptrdiff_t width = rows.ndim() == 0 ? 1 : rows.shape.back();
    const std::size_t nrows = width ? rows.size() / static_cast<std::size_t>(width) : 0;
    for (std::size_t i = 0; i < classes.size() && i < nrows; ++i) {  // rows that do not exist are left alone
        double* row = rows.data.data() + i * static_cast<std::size_t>(width);
        std::int64_t t = classes[i];
        if (t < 0) t += width;
        if (t < 0 || t >= width)
            throw IndexError("index " + std::to_string(classes[i]) + " is out of bounds for axis 0 with size " +
                             std::to_string(width));
        row[t] = std::min(row[t] * 1.2, 0.95);
        double sum = 0.0;
        for (std::ptrdiff_t j = 0; j < width; ++j) sum += row[j];
        for (std::ptrdiff_t j = 0; j < width; ++j) row[j] /= sum;
    }
    return host::to_numpy(rows);
}

// Per row, the dense network's row where it is surer of its class than the
// fused row is of its own, so a sure model is never given up for an unsure one
// (and a query answers the same whether a remembered answer made the models
// agree or not).
// A dense network of another width answers for the classes both rows have:
// its row is cut (and summed to 1 again) or padded with zeros.
py::object keep_surer(py::handle probs, const NdArray& mlp_rows) {
    NdArray rows = host::as_nd(probs, "probs");
    if (rows.ndim() != 2 || mlp_rows.ndim() != 2 || rows.shape[1] == 0 || mlp_rows.shape[1] == 0)
        return py::reinterpret_borrow<py::object>(probs);
    const std::ptrdiff_t n = std::min(rows.shape[0], mlp_rows.shape[0]), rw = rows.shape[1], mw = mlp_rows.shape[1];
    const std::ptrdiff_t w = std::min(rw, mw);
    bool changed = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double* r = rows.data.data() + i * rw;
        const double* m = mlp_rows.data.data() + i * mw;
        if (*std::max_element(m, m + w) > *std::max_element(r, r + rw)) {
            std::fill(r, r + rw, 0.0);
            std::copy(m, m + w, r);
            if (mw > rw) {
                double sum = 0.0;
                for (std::ptrdiff_t j = 0; j < w; ++j) sum += r[j];
                if (sum > 0.0)
                    for (std::ptrdiff_t j = 0; j < w; ++j) r[j] /= sum;
            }
            changed = true;
        }
    }
    return changed ? host::to_numpy(rows) : py::reinterpret_borrow<py::object>(probs);
}

// The final confidence this call has explained (none: the value a pipeline
// starts with), read in place of the pipeline's final_conf_score, which holds
// what the last explanation of any call left there: an answer never hangs on
// what another call explained before it.
constexpr double kCallConfidence = 0.0;

py::object hybrid(py::object self, Pipeline& p, py::handle input_ids, py::handle X, py::handle embedded,
                  py::handle memory, py::handle ids, bool own_gate) {
    io::print("[=] Hybrid based classification method.");
    // The pipeline's own memory holds only this road's answer to this very
    // query under the learned state of now, or an answer the host stored by
    // hand (see the savers): that answer stands, as fusing it with the models
    // again would give another row than the first call did.
    if (own_gate && !memory.is_none()) return py::module_::import("numpy").attr("atleast_2d")(memory);  // rows, as the models give
    AttentionPass att = attention_pass(p, input_ids, embedded);
    const NdArray mlp_rows = dense_pass(p, X);
    const std::vector<std::int64_t> mlp_idx = classes_of(mlp_rows);
    const bool has_memory = !memory.is_none();
    std::vector<double> own;
    if (has_memory) {
        for (std::int64_t c : classes_of(host::as_nd(memory, "memory"))) own.push_back(static_cast<double>(c));
    } else {
        own = host::as_nd(att.classes, "classes").data;
    }
    const bool agreement = agree(own, mlp_idx);
    p.settings.agreement.set(agreement);
    p.set_agreement_query(query_key(input_ids));
    py::object probs = att.probs;
    auto peers = [&] {
        return self.attr("_handle_distributed_connections")(probs, att.attn, input_ids, agreement);
    };
    if (!agreement) {
        move_threshold(p, 0.1);
        if (!p.settings.autonomous.get() && !has_memory) {
            io::print("|| Uncertain prediction, requesting peer assistance if allowed...");
            probs = peers();
        } else if (kCallConfidence > p.confidence_threshold()) {
            io::print("[||] Uncertain prediction, but memory exist, skipping peer assistance and calibrating with "
                      "attention because of high confidence...");
            py::object targets = int_array(mlp_idx);
            probs = own_or_host(self, "_calibrate_probs",
                                [&] { return calibrate_probs(self, probs, targets, att.attn); }, probs, targets,
                                att.attn, input_ids);
        } else {
            io::print("[-] Uncertain prediction, needing local peer assistance...");
            probs = peers();
        }
    } else {
        move_threshold(p, -0.2);
        io::print("[+] Both Models agree, Normalizing prediction with confidence boost...");
        probs = boost(probs, mlp_idx);
    }
    probs = keep_surer(probs, mlp_rows);
    py::object name = self.attr("memory_name");
    py::handle record = (!agreement && has_memory) ? memory : probs.ptr();
    slot_object(p.parts.storage).attr("save_peer_needs_dict")(name, record, host::to_numpy(mlp_rows), ids);
    own_or_host(self, "modular_probability_saving", [&] {
        save_probabilities(self, input_ids, X, probs);
        return py::none();
    }, input_ids, X, probs);
    io::print("🚀 Memory Added!");
    return probs;
}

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
    host::ExclusiveLock held(p);
    py::object memory = own_or_host(self, "model_probability_gate", [&] { return probability_gate(self, input_ids, X); },
                                    input_ids, X);
    py::object ids = id_list(self, p);
    if (input_ids.is_none()) {
        if (X.is_none()) warning_error("[!] X and input indices are None! cannot proceed with Batching probabilities!");
        return slot_object(p.parts.model3).attr("forward")(X);  // its rows are probabilities already
    }
    auto qvr = [&] {
        (void)own_or_host(self, "QVR_Encoder", [&] { return py::float_(qvr_encoder(self, input_ids)); }, input_ids);
    };
    const bool use_tf = p.settings.use_transformer.get();
    if (p.parts.model2.is_none()) {
        // No attention classifier (trained by `train` alone): the dense network answers every road.
        io::print("[=] MLP Based classification method. Transformer usage permission: False");
        return host::to_numpy(dense_pass(p, X));
    }
    if (use_tf) {
        py::object shape = input_ids.attr("shape");
        if (py::len(shape) == 2 && host::int_like(shape[py::int_(0)], "rows") > 1) {
            qvr();
            return self.attr("_batch_predict_proba")(input_ids, X, type);
        }
    }
    qvr();
    const bool hybrid_road = PyUnicode_Check(type.ptr()) && host::utf8_pass(py::str(type)) == "Hybrid" && use_tf;
    if (hybrid_road) return hybrid(self, p, input_ids, X, embedded, memory, ids, !host_override(self, "model_probability_gate"));
    io::print(std::string("[=] MLP Based classification method. Transformer usage permission: ") +
              (use_tf ? "True" : "False"));
    return slot_object(p.parts.mlp).attr("forward")(X);
}

// ---- hybrid_prediction ------------------------------------------------------------------------

// The ensemble method: "dynamic" for an autonomous pipeline, else asked at the console.
std::string ensemble_method(Pipeline& p) {
    if (p.settings.autonomous.get()) {
        io::print("[+] Autonomous dynamic prediction: ");
        return "dynamic";
    }
    for (const char* line : {"= Prediction Method needed: ", "[1]. dynamic", "[2]. meta", "[3]. attention",
                             "[-] Autonomous prediction give the model full control of its dynamic prediction, "
                             "without any user input."})
        io::print(line);
    if (io::input("[=] Autonomous prediction initiated? [Y/N] (press N to insert manual prediction method): ") == "Y") {
        p.settings.autonomous.set(true);
        return "dynamic";
    }
    std::string method = io::input("|| Choose one method (ex: dynamic): ");
    if (method.empty()) {
        io::print("|| Invalid Method.. returning to dynamic prediction..");
        return "dynamic";
    }
    return method;
}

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

py::object hybrid_prediction(py::object self, py::handle rules, py::handle input_ids_in, py::handle dataset,
                             py::handle X_in, py::handle y_in, py::handle use_embedded) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::object X = py::reinterpret_borrow<py::object>(X_in), y = py::reinterpret_borrow<py::object>(y_in);
    py::object own_features = host_override(self, "feature_generation");
    if (!X.is_none() && y.is_none() && !own_features) {
        // Only the labels are missing: they come from the rules without making
        // rows, which would refit the vectoriser the trained dense network reads
        // (every later prediction would read other columns).
        y = self.attr("mlp_training_features")(rules, dataset)[py::int_(1)];
    }
    if (X.is_none() || y.is_none()) {
        py::object own = own_features;
        py::object features = own ? own(rules, dataset) : feature_generation(self, p, rules, dataset);
        if (X.is_none()) X = features[py::int_(0)];  // a given X is kept; only what is missing is derived
        if (y.is_none()) y = features[py::int_(1)];
    }
    py::object input_ids = py::reinterpret_borrow<py::object>(input_ids_in);
    if (PyList_Check(input_ids.ptr())) {
        try {
            input_ids = numpy().attr("array")(input_ids);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
            py::object own = host_override(self, "_safe_to_2d_float");
            input_ids = own ? own(input_ids_in) : safe_to_2d_float(input_ids_in);
        }
    }
    py::object shape = py::getattr(input_ids, "shape", py::none());
    // The dataset holds the texts of the rows: the ensemble's explanation step
    // explains those, not whatever batch the pipeline's texts last held.
    std::optional<host::ExplainedTexts> explained;
    if (py::object texts = dataset_texts(dataset, shape); !texts.is_none()) explained.emplace(texts);
    if (!shape.is_none() && py::len(shape) == 2 && host::int_like(shape[py::int_(0)], "rows") > 1)
        return self.attr("_batch_hybrid_prediction")(input_ids, X, y, py::arg("embedded") = use_embedded);
    py::object remembered =
        own_or_host(self, "model_memory_gate", [&] { return memory_gate(self, input_ids, X); }, input_ids, X);
    if (!remembered.is_none() && p.settings.agreement.get() && p.agreement_was_for(query_key(input_ids)))
        return remembered;
    const std::string method = ensemble_method(p);
    py::object result = slot_object(p.parts.ensemble)
                            .attr("predict_ensemble")(input_ids, X, y, py::arg("method") = method,
                                                      py::arg("embedded") = use_embedded);
    py::object probs = result[py::int_(0)];
    own_or_host(self, "modular_prediction_saving", [&] {
        save_predictions(self, input_ids, X, probs);
        return py::none();
    }, input_ids, X, probs);
    io::print("🚀 Memory Added!");
    return probs;
}

// ---- mlp_predict -------------------------------------------------------------------------------

// The dense network whose classes the attention classifier is compared with:
// the trained one (model3) once it exists, else mlp.
py::object dense_network(Pipeline& p) {
    py::object m3 = slot_object(p.parts.model3);
    return m3.is_none() ? slot_object(p.parts.mlp) : m3;
}

bool vectoriser_fitted(Pipeline& p, py::handle tf) {
    if (auto v = p.parts.tfidf.model()) return v->fitted();
    return py::hasattr(tf, "vocabulary_");
}

// The dense network's rows for texts: TF-IDF rows under the vectoriser as
// fitted (a vectoriser never fitted is fitted on these texts first, through
// initialize_fitting); numeric feature rows go to the network as they are.
// The library's dense network about to answer must have been trained: an
// empty or never-trained one would answer near-uniform rows as if it knew.
// (A network of another class is the host's own business.)
void require_trained_network(Pipeline& p) {
    const bool trained = !p.parts.model3.is_none();
    std::shared_ptr<models::MLP> m = trained ? p.parts.model3.model() : p.parts.mlp.model();
    if (!m) return;
    const bool ready = host::shared(*m, [&] { return !m->layers.empty() && m->trained_once; });
    if (!ready)
        throw std::runtime_error(std::string("mlp_predict needs a trained dense network, but the pipeline's ") +
                           (trained ? "model3" : "mlp") +
                           " has not been trained: train the pipeline first (train, then transformer_utilities)");
}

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
    require_trained_network(p);
    const bool one_text = PyUnicode_Check(X.ptr());
    const bool texts = texts_for_mlp(X);
    py::object rows = py::reinterpret_borrow<py::object>(X);
    if (texts) {
        py::list docs;
        if (one_text) docs.append(X);
        else docs = py::reinterpret_steal<py::list>(PySequence_List(X.ptr()));
        if (!docs) throw py::error_already_set();
        py::object tf = slot_object(p.parts.tfidf);
        if (!vectoriser_fitted(p, tf)) self.attr("initialize_fitting")(docs);
        rows = tf.attr("transform")(docs);
        if (py::hasattr(rows, "toarray")) rows = rows.attr("toarray")();
    }
    return dense_network(p).attr("prediction")(rows);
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
              return road_answer(self, "proba", input_ids, X, [&] { return predict_proba(self, input_ids, X, type, embedded); });
          },
          py::arg("input_ids"), py::arg("X"), py::arg("type") = "Hybrid", py::arg("embedded") = false,
          "Class-probability rows for token ids and feature rows: memory first, then the attention classifier "
          "and the dense network side by side.");
}

}  // namespace vk::pipeline::bind
