// The pipeline's own link, which its components hold (through
// host::pipeline_link) instead of a reference to the host object: it reaches
// the facade without the GIL for what the facade keeps (thresholds, scores,
// flags, the model slots, the QVR score, the class count of C++ models) and
// the host object, held weakly, for the rest. Holding it weakly keeps the
// pipeline and its components out of a reference cycle: a component outliving
// its pipeline finds no pipeline (None), as after the pipeline was replaced.
#include <cstring>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/call_context.hpp"

#include "core/host/attention_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/overrides.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/storage_sanitizer.hpp"
#include "core/text.hpp"
#include "kernels/tfidf.hpp"
#include "models/lstm.hpp"
#include "models/mlp.hpp"
#include "models/lstm_engine.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/calibrate.hpp"

#include "pipeline/bind_pipeline_batch.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "roads/batch.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "roads/proba.hpp"

namespace vk::pipeline::bind {

namespace {

// The batch road: the library's own attention classifier's rows of a block of
// token ids, as its forward(ids, embedded=False, training=False) gives them and
// leaves its state; nullopt when the classifier is not the library's own, or
// the pass fails in an ordinary way (the host call then meets the failure as it
// always did).
std::optional<Mat> own_attention_rows(py::handle m, py::handle input_ids) {
    if (!py::isinstance<Transformer>(m) || !own_model_method<Transformer>(m, "forward")) return std::nullopt;
    Transformer& t = m.cast<Transformer&>();
    try {
        attention::ForwardOptions o;
        o.training = false;
        o.attn_dropout = 0.1;
        o.ffn_dropout = 0.1;
        o.pad_token_id = 0;
        const attention::IdBatch ids = host::ids_arg(input_ids, 0);
        host::ExclusiveLock l(t);
        host::nogil([&] { t.forward_ids(ids, o); });
        auto& w = t.ws;
        Mat rows = w.probs;
        // The weights of a pass run in blocks leave the model with the result.
        if (w.in_blocks && w.attn.size() == std::size_t(w.B * t.n_heads * w.S * w.S)) {
            w.attn.clear();
            t.cache_erase("attn_weights");
        }
        return rows;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

class NativeLink final : public host::HostPipelineLink {
public:
    NativeLink(std::weak_ptr<Pipeline> core, py::handle self) : core_(std::move(core)), weak_self_(weak_ref(self)) {}

    py::object object() const override { return unwrap_weak()(); }

    double qvr(const NdArray& x) override { return core("QVR_Encoder")->qvr(x); }
    double confidence_threshold() override { return core("confidence_threshold")->confidence_threshold(); }
    std::int64_t num_classes() override {
        auto p = core("_get_num_classes");
        const ModelClasses mc = p->model_classes();
        if (!mc.needs_host) {
            if (mc.count) return *mc.count;
            if (p->parts.manager.is_none()) return 1;
        }
        return host::with_gil([&] { return bind::num_classes(*p, py::none(), py::none()); });
    }
    std::shared_ptr<Transformer> model2() override { return typed(core("model2")->parts.model2, "model2", "a Transformer"); }
    std::shared_ptr<lstm::LSTMNetwork> network_model() override {
        return typed(core("network_model")->parts.network_model, "network_model", "an LSTMNetwork");
    }
    std::shared_ptr<lstm::LSTMEngine> lstm_engine() override {
        return typed(core("lstm_engine")->parts.lstm_engine, "lstm_engine", "an LSTMEngine");
    }
    std::string prediction_state() override {
        auto p = core("storage");
        return host::with_gil([&] { return bind::prediction_state(unwrap_weak()(), *p); });
    }
    void restore_prediction_state(const std::string& object_text) override {
        auto p = core("storage");
        host::with_gil([&] { bind::restore_prediction_state(unwrap_weak()(), *p, object_text); });
    }
    Value sanitize_for_storage(const Value& v) override {
        return host::with_gil([&] { return host::to_value(host::sanitize_for_storage(host::from_value(v))); });
    }
    bool show_explainability_details() override {
        return core("show_explainability_details")->settings.show_explainability_details.get();
    }
    bool agreement() override { return core("agreement")->settings.agreement.get(); }
    double final_conf_score() override { return core("final_conf_score")->settings.final_conf_score.get(); }
    void set_final_conf_score(double v) override { core("final_conf_score")->settings.final_conf_score.set(v); }
    double temperature() override { return core("temperature")->settings.temperature.get(); }
    bool use_transformer() override { return core("use_transformer")->settings.use_transformer.get(); }
    // The row of the pipeline's own vectoriser without the GIL (under its shared
    // lock); a vectoriser the host put in its place goes through the host.
    TextFeatures tfidf_features(const Value& text, std::size_t max_terms) override {
        Held<text::TfidfVectorizer> h = core("tfidf")->parts.tfidf.get();
        const std::string* s = text.text();
        if (!h.model || !s) return HostPipelineLink::tfidf_features(text, max_terms);
        const std::vector<std::string> docs{text::lower(*s)};
        std::shared_lock lk(h.model->mutex());
        const text::SparseRows rows = h.model->transform(docs);
        TextFeatures out;
        out.row.assign(static_cast<std::size_t>(rows.cols), 0.0);
        rows.scatter(out.row.data());
        const std::vector<std::string>& terms = h.model->terms();
        for (std::size_t j = 0; j < out.row.size() && out.terms.size() < max_terms; ++j)
            if (out.row[j] > 0.0) out.terms.push_back(terms[j]);
        return out;
    }
    double error_decay() override { return core("error_decay")->settings.error_decay.get(); }
    // The ensemble weighs the dense network by the count term of a network no
    // prediction manager has corrected, as a freshly loaded pipeline does: the
    // manager's running tally grows with every advanced call and is not part of
    // the stored learned state, so weighing by it made one text's answer
    // depend on the calls asked before it. The tally itself is kept and shown
    // as before.
    double dense_mean_pred_counts() override {
        if (!core("model3")->parts.model3.get().object) return HostPipelineLink::dense_mean_pred_counts();
        return 1e-5;
    }
    // The pipeline's own calibration of a block whose attention entries are
    // its own measure's (see block_attention): worked out in one native pass,
    // the same rows and temperature as the host call. A replaced
    // _calibrate_probs, a replaced measure or an attention of another form goes
    // through the host.
    NdArray calibrate_probs(const NdView& probs, const ClassTargets& target, const Value& attn_weights,
                            const Value& input_ids) override {
        auto p = core("_calibrate_probs");
        std::optional<NdArray> native = host::with_gil([&]() -> std::optional<NdArray> {
            py::object self = unwrap_weak()();
            if (self.is_none() || host_override(self, "_calibrate_probs")) return std::nullopt;
            py::object attn = host::from_value(attn_weights);
            const std::size_t n = target.classes.size();
            if (!attn.is_none() && !(py::isinstance<py::array>(attn) && py::reinterpret_borrow<py::array>(attn).ndim() > 0 &&
                                     n <= static_cast<std::size_t>(py::reinterpret_borrow<py::array>(attn).shape(0))))
                return std::nullopt;
            std::vector<std::int64_t> rows(n);
            for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::int64_t>(i);
            std::optional<std::vector<RowAttention>> attention = block_attention(self, *p, attn, rows);
            if (!attention) return std::nullopt;
            NdArray calibrated = probs.copy();
            std::optional<double> temp =
                host::nogil([&] { return pipeline::calibrate_rows(calibrated, target.classes, *attention); });
            if (n == 0) p->settings.temperature.set(1.0);
            else if (temp) p->settings.temperature.set(*temp);
            return calibrated;
        });
        if (native) return std::move(*native);
        return HostPipelineLink::calibrate_probs(probs, target, attn_weights, input_ids);
    }

    // ---- the advanced cascade
    bool has_attention_classifier() override {
        Held<Transformer> h = core("model2")->parts.model2.get();
        return h.object != nullptr || h.model != nullptr;
    }
    double performance_result() override { return core("performance_result")->settings.performance_result.get(); }
    // The library's own engine reads its report natively: the GIL only to ask
    // whether the host replaced the engine's predict and to read the label bins'
    // ranges and labels, the passes without it. An engine of another class, a
    // replaced predict, a dropout the report divides by zero with, or bins that
    // are no plain mapping of (low, high) pairs go through the host, whose
    // errors they raise.
    LstmReading lstm_predict(const Mat& row, const Value& label_bins) override {
        Held<lstm::LSTMEngine> h = core("lstm_engine")->parts.lstm_engine.get();
        if (!h.model) return HostPipelineLink::lstm_predict(row, label_bins);
        {
            // A dropout of 1 is the host road's ZeroDivisionError; the setting
            // is written under the engine's lock.
            std::shared_lock lk(h.model->mutex());
            if (1.0 - h.model->dropout == 0.0) {
                lk.unlock();
                return HostPipelineLink::lstm_predict(row, label_bins);
            }
        }
        struct Bins {
            std::vector<std::string> labels;
            std::vector<lstm::Range> ranges;
        };
        std::optional<std::optional<Bins>> bins = host::with_gil([&]() -> std::optional<std::optional<Bins>> {
            if (!own_model_method<lstm::LSTMEngine>(host::unwrap(h.object), "predict")) return std::nullopt;
            if (label_bins.is_none()) return std::optional<Bins>();
            py::object m = host::from_value(label_bins);
            if (!PyDict_CheckExact(m.ptr())) return std::nullopt;
            Bins b;
            PyObject *key = nullptr, *pair = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(m.ptr(), &pos, &key, &pair)) {
                if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return std::nullopt;
                PyObject* lo = PyTuple_GET_ITEM(pair, 0);
                PyObject* hi = PyTuple_GET_ITEM(pair, 1);
                if (!PyFloat_CheckExact(lo) || !PyFloat_CheckExact(hi)) return std::nullopt;
                b.labels.push_back(py::str(key).cast<std::string>());
                b.ranges.push_back({PyFloat_AS_DOUBLE(lo), PyFloat_AS_DOUBLE(hi)});
            }
            return std::optional<Bins>(std::move(b));
        });
        if (!bins) return HostPipelineLink::lstm_predict(row, label_bins);
        const NdArray x = NdArray::from(row);
        lstm::UncertaintyReport r;
        {
            std::shared_lock lk(h.model->mutex());
            r = h.model->predict(x, *bins ? &(*bins)->ranges : nullptr, 0.9);
        }
        auto last = [](const Vec& v, const char* what) {
            if (v.size() == 0) throw IndexError(std::string(what) + ": index -1 is out of bounds for axis 0 with size 0");
            return v[v.size() - 1];
        };
        LstmReading out;
        out.raw = last(r.prediction, "prediction");
        out.overall = r.overall;
        if (*bins && r.label_confidence) {
            out.share_labels = std::move((*bins)->labels);
            out.shares = std::move(*r.label_confidence);
        } else {
            out.mc_confidence = last(r.mc_confidence, "mc_confidence");
        }
        return out;
    }

    // ---- the advanced cascade's recurrent hint: the label names, the engine's
    // spread and the classifier's width read from the library's own state
    // (another kind of engine or classifier, or a reverse map the pipeline's
    // class puts elsewhere, through the host adapter).
    std::optional<Value> label_of(std::int64_t cls) override {
        (void)core("reverse_map");
        std::optional<std::optional<Value>> got = host::with_gil([&]() -> std::optional<std::optional<Value>> {
            PyObject* self = PyWeakref_GetObject(host::unwrap(weak_self_).ptr());
            if (!self || self == Py_None) return std::nullopt;
            py::str name("reverse_map");
            if (_PyType_Lookup(Py_TYPE(self), name.ptr())) return std::nullopt;
            PyObject* dict = host::instance_dict(self);
            PyObject* m = dict ? PyDict_GetItemWithError(dict, name.ptr()) : nullptr;
            if (!m || !PyDict_CheckExact(m)) return std::nullopt;
            py::int_ key(cls);
            PyObject* label = PyDict_GetItemWithError(m, key.ptr());
            if (!label) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return std::optional<Value>();
            }
            return std::optional<Value>(host::to_value(py::reinterpret_borrow<py::object>(label)));
        });
        return got ? *got : HostPipelineLink::label_of(cls);
    }
    std::optional<double> lstm_residual_std() override {
        Held<lstm::LSTMEngine> h = core("lstm_engine")->parts.lstm_engine.get();
        if (!h.object) return std::nullopt;
        if (!h.model) return HostPipelineLink::lstm_residual_std();
        std::shared_lock lk(h.model->mutex());
        return h.model->residual_std;
    }
    std::int64_t transformer_classes() override {
        Held<Transformer> h = core("model2")->parts.model2.get();
        if (!h.model) return HostPipelineLink::transformer_classes();
        std::shared_lock lk(h.model->mutex());
        if (!h.model->output || h.model->output->shape.size() < 2) {
            lk.unlock();
            return HostPipelineLink::transformer_classes();
        }
        return h.model->output->shape[1];
    }

    // ---- the flows
    // The memory-augmented classifier's settings, read from the facade.
    std::vector<Value> knn_settings() override {
        auto p = core("vocab_size");
        const Settings& s = p->settings;
        const OptInt vocab = s.vocab_size.get();
        if (!vocab.set) return HostPipelineLink::knn_settings();  // the host's error for the missing attribute
        return {vocab.present ? Value(vocab.value) : Value(), Value(s.transformer_d_model.get()),
                Value(s.transformer_heads.get()), Value(s.memory_capacity.get()), Value(s.memory_k.get())};
    }
    Value training_epochs() override {
        return Value(core("transformer_training_epochs")->settings.transformer_training_epochs.get());
    }

    // ---- the batch road: the pipeline's own steps from its slots, a step the
    // host replaced through the host object (the base).
    std::int64_t batch_chunk_size(const BatchBlock& b) override {
        return host::with_gil([&] {
            py::object self = unwrap_weak()(), ids = host::from_value(b.ids), X = host::from_value(b.X);
            py::object f = batch_step_override(self, "_calculate_optimal_batch_size");
            py::object size = f ? f(ids, X) : py::int_(optimal_batch_size(ids, X));
            if (py::object c = batch_step_override(self, "_coerce_batch_size")) return host::int_like(c(size, 32), "batch size");
            return coerce_batch_size(size, 32);
        });
    }
    Mat batch_chunk(const BatchBlock& chunk, CallContext& ctx) override {
        auto p = core("_process_batch_chunk");
        if (batch_step_replaced("_process_batch_chunk")) return HostPipelineLink::batch_chunk(chunk, ctx);
        std::optional<ReadingHold> held;  // the chunk's writes take the write section (model_lock.hpp)
        std::optional<AnswerRoad> road;
        host::with_gil([&] {
            held.emplace(p->mutex());
            road.emplace("batch");
        });
        return roads::chunk_rows(*this, chunk, ctx);
    }
    std::vector<std::optional<std::vector<double>>> batch_memory_gate(const BatchBlock& b) override {
        return host::with_gil([&] {
            py::object self = unwrap_weak()(), ids = host::from_value(b.ids), X = host::from_value(b.X);
            py::object f = batch_step_override(self, "_batch_model_memory_gate");
            return host::flat_rows(f ? f(ids, X) : batch_memory_gate_rows(self, ids, X));
        });
    }
    Mat batch_dense_rows(const BatchBlock& b, double& performance) override {
        auto p = core("model3");
        return host::with_gil([&] {
            py::object d = answering_dense_network(*p);
            std::shared_ptr<models::MLP> m = p->parts.model3.is_none() ? p->parts.mlp.model() : p->parts.model3.model();
            // The library's own network of its own class: its pass and its
            // performance score natively, as its two methods compute them.
            if (m && own_model_method<models::MLP>(d, "forward") && Py_TYPE(d.ptr()) == mlp_type() &&
                !own_attribute(d, "performance_calculation")) {
                NdArray x = host::as_nd(host::from_value(b.X), "x");
                // The pass itself beside other predictions; only keeping its
                // activations in the layers is exclusive.
                Mat rows = host::nogil([&] { return m->prediction(x); });
                performance = host::shared(*m, [&] { return m->performance_calculation(x, std::nullopt, std::nullopt); });
                return rows;
            }
            return host::dense_block_rows(d, host::from_value(b.X), performance);
        });
    }
    std::optional<Mat> batch_attention_rows(const BatchBlock& b, bool retry, bool& retried) override {
        auto p = core("model2");
        return host::with_gil([&]() -> std::optional<Mat> {
            py::object m = slot_object(p->parts.model2);
            if (m.is_none()) return std::nullopt;
            py::object ids = host::from_value(b.ids);
            if (std::optional<Mat> own = own_attention_rows(m, ids)) return own;
            return host::attention_block_rows(m, ids, retry, retried);
        });
    }
    Mat batch_ensemble_rows(const BatchBlock& b, std::int64_t classes, bool embedded, const CallContext& ctx) override {
        auto p = core("ensemble");
        return host::with_gil([&] {
            // The ensemble keeps what it explained and recalls (its attention
            // memory): under a reading hold its pass is the call's write section.
            host::ExclusiveLock section(*p);
            return host::ensemble_block_rows(slot_object(p->parts.ensemble), host::from_value(b.ids),
                                             host::from_value(b.X), classes, embedded, ctx);
        });
    }
    std::optional<Mat> batch_block_proba(const BatchBlock& b) override {
        return host::with_gil([&]() -> std::optional<Mat> {
            py::object self = unwrap_weak()(), ids = host::from_value(b.ids), X = host::from_value(b.X);
            py::object f = batch_step_override(self, "_batch_predict_proba");
            py::object r = f ? f(ids, X, "Hybrid") : block_proba_answer(self, ids, X);
            if (r.is_none()) return std::nullopt;
            return host::probability_block(r);
        });
    }
    Mat batch_labelled_dense_rows(const BatchBlock& b, std::int64_t classes) override {
        auto p = core("model3");
        return host::with_gil([&] {
            py::object d = slot_object(p->parts.model3);
            if (d.is_none()) d = slot_object(p->parts.mlp);
            return host::labelled_dense_block_rows(d, b, classes);
        });
    }
    std::int64_t cache_save_count() override { return core("_cache_save_count")->settings.cache_save_count.get(); }
    void set_cache_save_count(std::int64_t n) override { core("_cache_save_count")->settings.cache_save_count.set(n); }
    void save_batch_prediction(const BatchBlock& b, std::int64_t k, const std::vector<double>& row) override {
        if (batch_step_replaced("modular_prediction_saving")) return HostPipelineLink::save_batch_prediction(b, k, row);
        host::with_gil([&] {
            auto flat = [&](const Value& v) -> py::object {
                py::object block = host::from_value(v);
                // Row k of a C-ordered block of numbers: copied as it is.
                if (py::isinstance<py::array>(block)) {
                    auto a = py::reinterpret_borrow<py::array>(block);
                    const char kind = a.dtype().kind();
                    if (a.ndim() == 2 && (a.flags() & py::array::c_style) && k >= 0 && k < a.shape(0) &&
                        (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f')) {
                        py::array out(a.dtype(), std::vector<py::ssize_t>{a.shape(1)});
                        std::memcpy(out.mutable_data(), a.data(k, 0), static_cast<std::size_t>(a.shape(1) * a.itemsize()));
                        return out;
                    }
                }
                py::module_ np = py::module_::import("numpy");
                return np.attr("ravel")(np.attr("asarray")(py::object(block[py::int_(k)]))).attr("copy")();
            };
            py::array_t<double> out(static_cast<py::ssize_t>(row.size()));
            std::copy(row.begin(), row.end(), out.mutable_data());
            bind::save_predictions(unwrap_weak()(), flat(b.ids), flat(b.X), out);
        });
    }

    // ---- the single roads: the pipeline's own steps natively, a step the host
    // replaced through the host adapter.
    Value probability_gate(const Value& ids, const Value& x) override {
        return replaceable(
            "model_probability_gate", [&] { return HostPipelineLink::probability_gate(ids, x); },
            [&](py::handle self) { return host::kept(bind::probability_gate(self, host::from_value(ids), host::from_value(x))); });
    }
    bool own_probability_gate() override {
        return host::with_gil([&] { return !host_override(unwrap_weak()(), "model_probability_gate"); });
    }
    Value id_list() override {
        auto p = core("storage");
        return host::with_gil([&] { return host::kept(bind::id_list(unwrap_weak()(), *p)); });
    }
    SinglePass attention_predict(const Value& ids, bool embedded) override {
        auto p = core("model2");
        return host::with_gil([&] { return bind::attention_predict(*p, host::from_value(ids), py::bool_(embedded)); });
    }
    NdArray dense_rows(const Value& x) override {
        auto p = core("model3");
        return host::with_gil([&] { return bind::dense_rows(*p, host::from_value(x)); });
    }
    Value calibrate_rows(const Value& probs, const std::vector<std::int64_t>& classes, const Value& attention,
                         const Value& ids) override {
        return replaceable(
            "_calibrate_probs", [&] { return HostPipelineLink::calibrate_rows(probs, classes, attention, ids); },
            [&](py::handle self) {
                return host::kept(bind::calibrate_probs(self, host::from_value(probs), int_array(classes),
                                                        host::from_value(attention)));
            });
    }
    void note_agreement(bool agreement, const Value& ids, double by) override {
        core("agreement")->note_agreement(agreement, numbers(ids, "input_ids"), by);
    }
    bool autonomous() override { return core("autonomous")->settings.autonomous.get(); }
    void save_peer_needs(const Value& record, const NdArray& rows, const Value& ids) override {
        auto p = core("storage");
        host::with_gil([&] {
            py::object name = unwrap_weak()().attr("memory_name");
            slot_object(p->parts.storage)
                .attr("save_peer_needs_dict")(name, host::from_value(record), host::to_numpy(rows), host::from_value(ids));
        });
    }
    void save_probabilities(const Value& ids, const Value& x, const Value& probs) override {
        replaceable(
            "modular_probability_saving", [&] { HostPipelineLink::save_probabilities(ids, x, probs); },
            [&](py::handle self) {
                bind::save_probabilities(self, host::from_value(ids), host::from_value(x), host::from_value(probs));
            });
    }
    void query_qvr(const Value& ids) override {
        replaceable("QVR_Encoder", [&] { HostPipelineLink::query_qvr(ids); },
                    [&](py::handle self) { (void)qvr_encoder(self, host::from_value(ids)); });
    }
    bool has_attention() override { return !core("model2")->parts.model2.is_none(); }
    Value trained_dense_answer(const Value& x) override {
        auto p = core("model3");
        return host::with_gil(
            [&] { return host::kept(slot_object(p->parts.model3).attr("forward")(host::from_value(x))); });
    }
    Value mlp_answer(const Value& x) override {
        auto p = core("mlp");
        return host::with_gil([&] { return host::kept(slot_object(p->parts.mlp).attr("forward")(host::from_value(x))); });
    }
    std::optional<std::string> untrained_dense_network() override {
        auto p = core("model3");
        // The network's lock is waited for without the GIL.
        return host::with_gil([&] { return host::nogil([&] { return p->untrained_dense_network(); }); });
    }
    bool vectoriser_fitted() override {
        auto p = core("tfidf");
        return host::with_gil([&] { return bind::tfidf_fitted(*p); });
    }
    Value tfidf_rows(const Value& texts) override {
        auto p = core("tfidf");
        return host::with_gil([&] {
            py::object rows = slot_object(p->parts.tfidf).attr("transform")(host::from_value(texts));
            if (py::hasattr(rows, "toarray")) rows = rows.attr("toarray")();
            return host::kept(rows);
        });
    }
    Value dense_prediction(const Value& rows) override {
        auto p = core("model3");
        return host::with_gil([&] { return host::kept(answering_dense_network(*p).attr("prediction")(host::from_value(rows))); });
    }
    Value memory_gate(const Value& ids, const Value& x) override {
        return replaceable(
            "model_memory_gate", [&] { return HostPipelineLink::memory_gate(ids, x); },
            [&](py::handle self) { return host::kept(bind::memory_gate(self, host::from_value(ids), host::from_value(x))); });
    }
    bool agreed_on(const Value& ids) override {
        auto p = core("agreement");
        if (!p->settings.agreement.get()) return false;
        return p->agreement_was_for(numbers(ids, "input_ids"));
    }
    void set_autonomous() override { core("autonomous")->settings.autonomous.set(true); }
    Value ensemble_rows(const Value& ids, const Value& x, const Value& y, const std::string& method,
                        const Value& embedded) override {
        auto p = core("ensemble");
        return host::with_gil([&] {
            py::object result = slot_object(p->parts.ensemble)
                                    .attr("predict_ensemble")(host::from_value(ids), host::from_value(x),
                                                              host::from_value(y), py::arg("method") = method,
                                                              py::arg("embedded") = host::from_value(embedded));
            return host::kept(result[py::int_(0)]);
        });
    }
    void save_predictions(const Value& ids, const Value& x, const Value& rows) override {
        replaceable(
            "modular_prediction_saving", [&] { HostPipelineLink::save_predictions(ids, x, rows); },
            [&](py::handle self) {
                bind::save_predictions(self, host::from_value(ids), host::from_value(x), host::from_value(rows));
            });
    }

    // ---- the advanced cascade's decision chain: the threshold from the facade;
    // the pipeline's class always has its anisotropy measure.
    double peer_assistance_threshold() override {
        return core("peer_assistance_threshold")->settings.peer_assistance_threshold.get();
    }
    bool has_anisotropy_measurement() override { return true; }
    // ---- the training road: the steps on the pipeline's own parts (its
    // vectoriser, the label map's extension, the model slots).
    void extend_label_map_by_classes(const Value& label_map) override {
        (void)core("reverse_map");
        host::with_gil([&] {
            py::dict reverse = py::dict(py::getattr(unwrap_weak()(), "reverse_map", py::dict()));
            py::list intents;
            for (auto kv : reverse) intents.append(kv.second);
            extend_label_map(host::from_value(label_map), intents, "transformer_utilities");
        });
    }
    Value training_tfidf_rows(const Value& texts) override {
        auto p = core("tfidf");
        return host::with_gil([&] { return host::kept(rows_of(*p, host::from_value(texts))); });
    }
    Mat refit_tfidf_rows(const Value& texts) override {
        auto p = core("tfidf");
        return host::with_gil([&] { return host::as_mat(fit_rows(*p, host::from_value(texts)), "features"); });
    }
    void set_attention_classifier(std::shared_ptr<Transformer> model) override {
        auto p = core("model2");
        host::with_gil([&] { set_slot(p->parts.model2, py::cast(std::move(model))); });
    }
    void new_lstm_engine(double dropout, std::int64_t n_samples) override {
        auto p = core("lstm_engine");
        host::with_gil([&] {
            py::object engine = host::package_class("LSTMEngine")(unwrap_weak()(), slot_object(p->parts.network_model),
                                                                  py::arg("dropout") = dropout,
                                                                  py::arg("n_samples") = n_samples);
            set_slot(p->parts.lstm_engine, engine);
        });
    }
    // ---- the block form of predict_proba: the pipeline's own gates, models
    // and calibration; a step the host replaced through the host object.
    void ask_block_memory_gate(const BatchBlock& b) override {
        host::with_gil([&] { (void)batch_memory_gate_rows(unwrap_weak()(), host::from_value(b.ids), host::from_value(b.X)); });
    }
    std::int64_t block_classes() override {
        return host::with_gil([&] { return block_class_count(unwrap_weak()()); });
    }
    std::vector<GateRow> block_probability_gate(const BatchBlock& b) override {
        return host::with_gil([&] {
            return host::gate_first_rows(
                gate_per_row(unwrap_weak()(), "model_probability_gate", host::from_value(b.ids), host::from_value(b.X)));
        });
    }
    BlockPrediction block_attention_predict(const BatchBlock& b) override {
        auto p = core("model2");
        return host::with_gil([&] { return host::block_prediction(slot_object(p->parts.model2), host::from_value(b.ids)); });
    }
    Mat block_dense_forward(const BatchBlock& b) override {
        auto p = core("model3");
        return host::with_gil(
            [&] { return host::probability_block(answering_dense_network(*p).attr("forward")(host::from_value(b.X))); });
    }
    std::vector<std::vector<double>> calibrate_block_rows(const Mat& probs, const Value& attention, const BatchBlock& b,
                                                          const std::vector<std::int64_t>& rows,
                                                          const std::vector<std::int64_t>& classes) override {
        auto p = core("_calibrate_probs");
        return host::with_gil([&] {
            return calibrated_block_rows(unwrap_weak()(), *p, probs, host::from_value(attention), host::from_value(b.ids),
                                         rows, classes);
        });
    }
    std::int64_t prob_save_count() override { return core("_prob_save_count")->settings.prob_save_count.get(); }
    void set_prob_save_count(std::int64_t n) override { core("_prob_save_count")->settings.prob_save_count.set(n); }
    void in_write_section(const std::function<void()>& write) override {
        auto p = core("_prob_save_count");
        host::with_gil([&] {
            host::ExclusiveLock section(*p);
            write();
        });
    }

private:
    static PyTypeObject* mlp_type() { return reinterpret_cast<PyTypeObject*>(py::type::of<models::MLP>().ptr()); }
    // Whether the object's own attributes hold `name` (an instance's replacement of a method).
    static bool own_attribute(py::handle obj, const char* name) {
        PyObject* dict = host::instance_dict(obj);
        return dict && PyDict_GetItemString(dict, name) != nullptr;
    }
    bool batch_step_replaced(const char* name) const {
        return host::with_gil([&] { return bool(batch_step_override(unwrap_weak()(), name)); });
    }
    static HostRef weak_ref(py::handle self) {
        PyObject* r = PyWeakref_NewRef(self.ptr(), nullptr);
        if (!r) throw py::error_already_set();
        return host::wrap(py::reinterpret_steal<py::object>(r));
    }
    py::object unwrap_weak() const { return host::unwrap(weak_self_); }
    std::shared_ptr<Pipeline> core(const char* attr) const {
        auto p = core_.lock();
        if (!p) throw no_attribute("NoneType", attr);
        return p;
    }
    // The pipeline's own step `name` (own(self)), or, when the host replaced
    // that method, the host adapter's (by_host(), which calls it by name).
    template <class ByHost, class Own>
    auto replaceable(const char* name, ByHost&& by_host, Own&& own) -> decltype(by_host()) {
        (void)core(name);
        return host::with_gil([&] {
            py::object self = unwrap_weak()();
            if (host_override(self, name)) return by_host();
            return own(self);
        });
    }
    template <class T> static std::shared_ptr<T> typed(const Slot<T>& s, const char* attr, const char* kind) {
        Held<T> h = s.get();
        if (h.object && !h.model)
            return host::with_gil([&]() -> std::shared_ptr<T> {
                throw host::must_be(std::string("the pipeline's ") + attr, kind, host::unwrap(h.object));
            });
        return h.model;
    }

    std::weak_ptr<Pipeline> core_;
    HostRef weak_self_;
};

PipelinePtr links_of(py::handle obj) {
    if (!py::isinstance<Pipeline>(obj)) return nullptr;
    return native_link(obj);
}

}  // namespace

PipelinePtr native_link(py::handle self) {
    auto core = self.cast<std::shared_ptr<Pipeline>>();
    return std::make_shared<NativeLink>(core, self);
}

void install_native_links() { host::set_native_pipeline_links(&links_of); }

}  // namespace vk::pipeline::bind

// What a component reads through the link of an object (the native link for a
// pipeline, the host link for anything else), for the project's tests.
VK_BIND_SUPPORT(_testing_pipeline_link) {
    namespace py = pybind11;
    py::module_ t = m.attr("_testing");
    t.def(
        "pipeline_link_reads",
        [](py::object obj, py::handle x) {
            vk::PipelinePtr link = vk::host::pipeline_link(obj);
            vk::NdArray sample = vk::host::as_nd(x, "x");
            auto reads = vk::host::nogil([&] {
                return std::make_tuple(link->qvr(sample), link->confidence_threshold(), link->num_classes(),
                                       link->model2());
            });
            py::dict out;
            out["native"] = py::bool_(vk::host::pipeline_object(link).is(obj) && py::isinstance<vk::pipeline::Pipeline>(obj));
            out["qvr"] = std::get<0>(reads);
            out["confidence_threshold"] = std::get<1>(reads);
            out["num_classes"] = std::get<2>(reads);
            out["model2"] = std::get<3>(reads) ? py::cast(std::get<3>(reads)) : py::object(py::none());
            return out;
        },
        py::arg("pipeline"), py::arg("x"),
        "The QVR score of x, the confidence threshold, the class count and model2 as the pipeline link reads them.");
    t.def(
        "proba_over_link",
        [](py::object obj, py::handle input_ids, py::handle X, py::handle type, bool embedded) -> py::object {
            vk::PipelinePtr link = vk::host::pipeline_link(obj);
            vk::CallContext ctx;
            vk::roads::ProbaCall call{vk::host::kept(py::reinterpret_borrow<py::object>(input_ids)),
                                      vk::host::kept(py::reinterpret_borrow<py::object>(X)),
                                      vk::host::kept(py::reinterpret_borrow<py::object>(type)),
                                      PyUnicode_Check(type.ptr()) && py::str(type).cast<std::string>() == "Hybrid",
                                      embedded};
            vk::roads::ProbaAnswer a = vk::roads::predict_proba(*link, ctx, call);
            if (a.missing_inputs) return py::none();
            py::object rows = vk::host::from_value(a.rows);
            return a.two_d ? py::object(py::module_::import("numpy").attr("atleast_2d")(rows)) : rows;
        },
        py::arg("pipeline"), py::arg("input_ids"), py::arg("X"), py::arg("type") = "Hybrid",
        py::arg("embedded") = false,
        "predict_proba's road over the link of an object (the host adapter for one that is no pipeline); None "
        "when neither input is given.");
}
