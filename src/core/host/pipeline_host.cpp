/*
 * Carries out the steps of a prediction or training pipeline by calling attributes and methods of
 * a Python pipeline object, converting arguments and results on the way. Methods that need the
 * pipeline run their body through with_pipeline, which passes that object in; helpers that work on
 * a value alone use with_gil. Free functions hold the block and row handling, so they take plain
 * handles instead of a link. pipeline_link chooses between a native link and the HostPipeline
 * defined near the end. ExplainedTexts keeps a per-thread chain of scopes whose innermost texts
 * are the current ones.
 */
#include "core/host/pipeline_host.hpp"

#include "core/host/args.hpp"
#include "core/host/arrays.hpp"
#include "core/host/host.hpp"
#include "core/host/tfidf_host.hpp"
#include "core/host/values.hpp"
#include "models/lstm.hpp"
#include "models/lstm_engine.hpp"
#include "models/knn_transformer.hpp"
#include "models/transformer.hpp"
#include "store/model_storage.hpp"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <string>

namespace vk::host {

// Reads a model attribute as its C++ class. None means there is no such model and gives a null
// pointer, which callers have to test; an object of another class is refused with an error naming
// the attribute and the expected kind.
template <class M> std::shared_ptr<M> HostPipelineLink::model(const char* attr, const char* kind) {
    return with_pipeline([&](py::object p) -> std::shared_ptr<M> {
        py::object m = p.attr(attr);
        if (m.is_none()) return nullptr;
        if (!py::isinstance<M>(m)) throw must_be(std::string("the pipeline's ") + attr, kind, m);
        return m.cast<std::shared_ptr<M>>();
    });
}

double HostPipelineLink::qvr(const NdArray& x) {
    return with_pipeline([&](py::object p) { return float_like(p.attr("QVR_Encoder")(to_numpy(x)), "QVR score"); });
}

double HostPipelineLink::confidence_threshold() {
    return with_pipeline([](py::object p) { return float_like(p.attr("confidence_threshold"), "confidence_threshold"); });
}

std::int64_t HostPipelineLink::num_classes() {
    return with_pipeline([](py::object p) -> std::int64_t {
        py::object n = p.attr("_get_num_classes")();
        // A count that is false in Python, such as None or 0, is read as 0 here, because
        // PyNumber_Long below would raise on None. A count of 5.0 passes and becomes 5.
        if (!py::bool_(n)) return 0;
        PyObject* i = PyNumber_Long(n.ptr());
        if (!i) throw py::error_already_set();
        return py::reinterpret_steal<py::int_>(i).cast<std::int64_t>();
    });
}

std::shared_ptr<Transformer> HostPipelineLink::model2() { return model<Transformer>("model2", "a Transformer"); }

std::shared_ptr<lstm::LSTMNetwork> HostPipelineLink::network_model() {
    return model<lstm::LSTMNetwork>("network_model", "an LSTMNetwork");
}

std::shared_ptr<lstm::LSTMEngine> HostPipelineLink::lstm_engine() {
    return model<lstm::LSTMEngine>("lstm_engine", "an LSTMEngine");
}

Value HostPipelineLink::sanitize_for_storage(const Value& v) {
    return with_pipeline([&](py::object p) { return to_value(p.attr("_sanitize_for_storage")(from_value(v))); });
}

// Scores with the QVR_Encoder of model2, where qvr asks the pipeline's own QVR_Encoder. model2
// must not be None here.
double HostPipelineLink::transformer_qvr(const Value& ids) {
    return with_pipeline(
        [&](py::object p) { return float_like(p.attr("model2").attr("QVR_Encoder")(from_value(ids)), "QVR score"); });
}

AttentionPass HostPipelineLink::transformer_forward(const Value& ids, double qvr, bool embedded) {
    return with_pipeline([&](py::object p) {
        py::object r = p.attr("model2").attr("forward")(from_value(ids), py::arg("QVR") = qvr,
                                                        py::arg("embedded") = embedded);
        // unpack2 insists on exactly two items, so a forward that answers with a different number
        // fails here instead of having its items misread.
        auto [probs, attn] = unpack2(r);
        AttentionPass out;
        out.probs = as_mat(probs, "transformer probabilities");
        out.attention = as_nd(attn, "attention weights");
        return out;
    });
}

std::int64_t HostPipelineLink::transformer_classes() {
    return with_pipeline([](py::object p) {
        py::tuple shape = p.attr("model2").attr("output").attr("shape");
        // The second dimension of the output weights is the number of classes: a shape of (64, 5)
        // gives 5.
        return int_like(shape[1], "output columns");
    });
}

std::optional<double> HostPipelineLink::transformer_attention_quality(const NdArray& attn) {
    // A classifier of the library's own classes is measured here, under its
    // shared lock, without the host; any other object through its method.
    std::shared_ptr<Transformer> native;
    std::optional<double> got = with_pipeline([&](py::object p) -> std::optional<double> {
        py::object m2 = p.attr("model2");
        if (m2.is_none()) return std::nullopt;
        py::handle cls = py::type::of(m2);
        // The class is compared by identity, not with isinstance. A Python subclass may define its
        // own attention_quality_computing, so it has to take the road through the method below.
        if (cls.is(py::type::of<Transformer>()) || cls.is(py::type::of<KNNAugmentedTransformer>())) {
            native = m2.cast<std::shared_ptr<Transformer>>();
            return std::nullopt;
        }
        py::object f = py::getattr(m2, "attention_quality_computing", py::none());
        if (f.is_none()) return std::nullopt;
        return float_like(f(to_numpy(attn)), "attention quality");
    });
    // Without a native classifier, `got` already holds the final answer: the host method's number,
    // or no value when there is no model2 or it has no such method.
    if (!native) return got;
    // The model's lock is taken after the pipeline callback has returned, so waiting for it does
    // not happen inside the callback. The shared_ptr filled in there keeps the model alive
    // meanwhile.
    std::shared_lock lk(native->mutex());
    return native->attention_quality_computing(attn, std::nullopt, nullptr);
}

Mat HostPipelineLink::dense_forward(const Value& x, const Value& y) {
    return with_pipeline([&](py::object p) {
        return as_mat(p.attr("model3").attr("forward")(from_value(x), py::arg("y") = from_value(y)),
                      "dense network probabilities");
    });
}

namespace {

// The mean of all entries (NaN for none, as the host's mean gives).
double mean_of(const NdArray& a) {
    // Dividing by a size of zero is avoided by answering NaN directly. Callers handle a missing
    // array (None) before this point, so only an array that exists but is empty gets here.
    if (a.data.empty()) return std::numeric_limits<double>::quiet_NaN();
    double s = 0.0;
    for (double v : a.data) s += v;
    return s / static_cast<double>(a.data.size());
}

}  // namespace

double HostPipelineLink::dense_mean_pred_counts() {
    return with_pipeline([](py::object p) {
        py::object pc = p.attr("model3").attr("pred_counts");
        // A network that no prediction manager has corrected yet has no counts:
        // it weighs in with the count term its own performance score uses then.
        if (pc.is_none()) return 1e-5;
        return mean_of(as_nd(pc, "pred_counts"));
    });
}

double HostPipelineLink::dense_mean_error_counts() {
    return with_pipeline([](py::object p) {
        py::object ec = p.attr("model3").attr("error_counts");
        if (ec.is_none()) return 0.0;  // a dense network that has not been corrected yet erred nowhere
        return mean_of(as_nd(ec, "error_counts"));
    });
}

double HostPipelineLink::error_decay() {
    return with_pipeline([](py::object p) { return float_like(p.attr("error_decay"), "error_decay"); });
}

NdArray HostPipelineLink::calibrate_probs(const NdView& probs, const ClassTargets& target, const Value& attn,
                                          const Value& ids) {
    return with_pipeline([&](py::object p) {
        py::object t;
        // A single target is passed as a plain Python int and several as an int64 array, so the
        // host method can tell the two forms apart. at(0) throws if a single target carries no
        // class.
        if (target.single) {
            t = py::int_(target.classes.at(0));
        } else {
            py::array_t<std::int64_t> a(static_cast<py::ssize_t>(target.classes.size()));
            std::copy(target.classes.begin(), target.classes.end(), a.mutable_data());
            t = a;
        }
        return as_nd(p.attr("_calibrate_probs")(to_numpy(probs.copy()), t, from_value(attn), from_value(ids)),
                     "calibrated probabilities");
    });
}

void HostPipelineLink::add_verified(const Value& x_mlp, const Value& input_ids, const Value& prediction,
                                    const Value& confidence, const Value& index, const std::string& source) {
    with_pipeline([&](py::object p) {
        p.attr("accurate_cache_lookup")
            .attr("add_verified")(from_value(x_mlp), from_value(input_ids), from_value(prediction),
                                  from_value(confidence), from_value(index), py::arg("source") = source);
    });
}

Mat HostPipelineLink::second_dense_forward(const Value& x) {
    return with_pipeline(
        [&](py::object p) { return as_mat(p.attr("mlp").attr("forward")(from_value(x)), "dense network probabilities"); });
}

std::optional<double> HostPipelineLink::lstm_residual_std() {
    return with_pipeline([](py::object p) -> std::optional<double> {
        py::object e = p.attr("lstm_engine");
        // Both a pipeline without an engine and an engine without a residual_std give no value.
        // The engine is tested first because None has no residual_std to read.
        if (e.is_none()) return std::nullopt;
        py::object r = e.attr("residual_std");
        if (r.is_none()) return std::nullopt;
        return float_like(r, "residual_std");
    });
}

LstmReading HostPipelineLink::lstm_predict(const Mat& row, const Value& bins) {
    return with_pipeline([&](py::object p) {
        py::object report;
        try {
            report = p.attr("lstm_engine").attr("predict")(to_numpy(row), py::arg("label_bins") = from_value(bins));
        } catch (py::error_already_set& e) {
            // A failed assertion in the host's predict is rethrown as the C++ AssertionError with
            // the same message, so callers can catch it by type. Other Python errors go on
            // unchanged.
            if (e.matches(PyExc_AssertionError)) throw AssertionError(py::str(e.value()).cast<std::string>());
            throw;
        }
        LstmReading out;
        // The prediction and, further down, mc_confidence are sequences whose last entry is the
        // one that counts; the other entries are ignored.
        out.raw = to_float(last_item(py::object(report["prediction"])));
        out.overall = to_float(py::object(report["overall"]));
        py::object lc = report["label_confidence"];
        // Either the shares or mc_confidence is filled, depending on whether the report has label
        // confidences. share_labels and shares run in parallel, so entry i of one belongs to entry
        // i of the other. An empty mapping still sets shares, to an empty vector.
        if (!lc.is_none()) {
            std::vector<double> shares;
            for (auto kv : lc.attr("items")()) {
                auto item = py::reinterpret_borrow<py::object>(kv);
                out.share_labels.push_back(py::str(item[py::int_(0)]).cast<std::string>());
                shares.push_back(to_float(item[py::int_(1)]));
            }
            out.shares = std::move(shares);
        } else {
            out.mc_confidence = to_float(last_item(py::object(report["mc_confidence"])));
        }
        return out;
    });
}

std::optional<Value> HostPipelineLink::cached(std::string_view key) {
    return with_pipeline([&](py::object p) -> std::optional<Value> {
        py::object c = p.attr("cache");
        if (c.is_none() || !truth(c)) return std::nullopt;
        py::str k{std::string(key)};
        // Asking first keeps a missing key from raising. A key that is present but holds None
        // still gives a set optional, so callers can tell it from a missing key.
        if (!c.contains(k)) return std::nullopt;
        return to_value(py::object(c[k]));
    });
}

std::optional<std::vector<Value>> HostPipelineLink::texts() {
    return with_pipeline([](py::object p) -> std::optional<std::vector<Value>> {
        py::object t = p.attr("texts");
        // None means the pipeline keeps no texts and gives no value, whereas an empty sequence
        // gives an empty vector.
        if (t.is_none()) return std::nullopt;
        std::vector<Value> out;
        for (auto item : t) out.push_back(to_value(item));
        return out;
    });
}

bool HostPipelineLink::show_explainability_details() {
    return with_pipeline([](py::object p) { return truth(p.attr("show_explainability_details")); });
}

std::optional<Value> HostPipelineLink::label_of(std::int64_t cls) {
    return with_pipeline([&](py::object p) -> std::optional<Value> {
        py::object m = p.attr("reverse_map");
        py::int_ k(cls);
        // An unknown class number gives no value instead of a KeyError. The key is a Python int,
        // so a map keyed by the text "3" has no entry for 3.
        if (!m.contains(k)) return std::nullopt;
        return to_value(py::object(m[k]));
    });
}

double HostPipelineLink::cosine_similarity(const Value& a, const Value& b) {
    return with_pipeline([&](py::object p) {
        return float_like(p.attr("cosine_similarity")(from_value(a), from_value(b)), "cosine similarity");
    });
}

double HostPipelineLink::anisotropy(const NdArray& x) {
    return with_pipeline(
        [&](py::object p) { return float_like(p.attr("anisotropy_measurement")(to_numpy(x)), "anisotropy"); });
}

bool HostPipelineLink::agreement() {
    return with_pipeline([](py::object p) { return truth(p.attr("agreement")); });
}

double HostPipelineLink::final_conf_score() {
    return with_pipeline([](py::object p) { return float_like(p.attr("final_conf_score"), "final_conf_score"); });
}

void HostPipelineLink::set_final_conf_score(double v) {
    with_pipeline([&](py::object p) { p.attr("final_conf_score") = v; });
}

double HostPipelineLink::temperature() {
    return with_pipeline([](py::object p) { return float_like(p.attr("temperature"), "temperature"); });
}

bool HostPipelineLink::use_transformer() {
    return with_pipeline([](py::object p) { return truth(p.attr("use_transformer")); });
}

bool HostPipelineLink::has_attention_classifier() {
    return with_pipeline([](py::object p) { return !p.attr("model2").is_none(); });
}

double HostPipelineLink::performance_result() {
    return with_pipeline([](py::object p) {
        // A pipeline that lacks the attribute counts as having a performance of 1.0.
        return float_like(py::getattr(p, "performance_result", py::float_(1.0)), "performance_result");
    });
}

bool HostPipelineLink::has_anisotropy_measurement() {
    return with_pipeline([](py::object p) { return py::hasattr(p, "anisotropy_measurement"); });
}

TextFeatures HostPipelineLink::tfidf_features(const Value& text, std::size_t max_terms) {
    return with_pipeline([&](py::object p) {
        py::object tf = p.attr("tfidf");
        // sklearn_rows_ may be able to produce the row itself; when it gives no value, the general
        // road below asks the vectoriser's own methods and builds the same kind of result.
        if (std::optional<TextFeatures> fast = sklearn_rows_.row(tf, text, max_terms)) return std::move(*fast);
        py::list docs;
        docs.append(from_value(text));
        py::object rows = tf.attr("transform")(docs);
        // Vectorisers commonly return a sparse matrix, which has to be made dense before as_nd can
        // read it as numbers.
        if (py::hasattr(rows, "toarray")) rows = rows.attr("toarray")();
        NdArray a = as_nd(rows, "TF-IDF rows");
        // The text is the only document, so the first `cols` numbers are its row: a shape of (1,
        // 500) copies 500 values. The min below keeps the copy inside the data when the result is
        // empty.
        const std::size_t cols = a.ndim() == 0 ? 1 : static_cast<std::size_t>(a.shape.back());
        TextFeatures out;
        out.row.assign(a.data.begin(), a.data.begin() + static_cast<std::ptrdiff_t>(std::min(cols, a.size())));
        py::object names;
        // Terms are collected in column order, not by weight, and the loop ends once max_terms are
        // found. With max_terms 2 and a row of 0, 0.3, 0.1, 0.9, the terms of columns 1 and 2 are
        // taken.
        for (std::size_t j = 0; j < out.row.size() && out.terms.size() < max_terms; ++j) {
            // Written as a negated comparison so that NaN is skipped along with zero and negative
            // weights.
            if (!(out.row[j] > 0.0)) continue;
            // The list of names can be long, so it is fetched at the first positive weight and
            // reused after that. Older vectorisers offer get_feature_names instead of
            // get_feature_names_out.
            if (!names) names = py::hasattr(tf, "get_feature_names_out") ? tf.attr("get_feature_names_out")()
                                                                          : tf.attr("get_feature_names")();
            out.terms.push_back(utf8_pass(py::str(names[py::int_(j)])));
        }
        return out;
    });
}

Value HostPipelineLink::memory() {
    return with_pipeline([](py::object p) { return to_value(p.attr("memory")); });
}

std::optional<std::string> HostPipelineLink::memory_entry_refusal(const std::string& key, const Value& entry) {
    // The class count comes from a pipeline call of its own, made before the validating call that
    // needs it.
    const std::int64_t classes = num_classes();
    return with_pipeline([&](py::object p) -> std::optional<std::string> {
        // The host validator takes a whole memory dict, so the entry is wrapped as a dict with
        // that one key. The verdict's first item says whether it passed and its second item holds
        // the reason, which is returned on refusal.
        py::dict one;
        one[str_from_pass(key)] = from_value(entry);
        py::object verdict = p.attr("_validate_dict_memory")(one, classes);
        if (!truth(verdict[py::int_(0)])) return std::nullopt;
        return utf8_pass(py::str(verdict[py::int_(1)]));
    });
}

std::string HostPipelineLink::memory_name() {
    return with_pipeline([](py::object p) {
        py::object n = p.attr("memory_name");
        // A name that is not a str is an error here, while memory_name_text answers the same case
        // with no value.
        if (!PyUnicode_Check(n.ptr())) throw must_be("the pipeline's memory_name", "str", n);
        return utf8(py::reinterpret_borrow<py::str>(n));
    });
}

std::shared_ptr<store::ModelStorage> HostPipelineLink::storage() {
    return model<store::ModelStorage>("storage", "a ModelStorage");
}

Mat HostPipelineLink::safe_to_2d_float(const Value& x) {
    return with_pipeline([&](py::object p) { return as_mat(p.attr("_safe_to_2d_float")(from_value(x)), "2-D array"); });
}

Mat HostPipelineLink::safe_to_2d_float(const TypedVec& x) {
    return with_pipeline([&](py::object p) { return as_mat(p.attr("_safe_to_2d_float")(to_numpy(x)), "2-D array"); });
}

double HostPipelineLink::cosine_robust_similarity(const NdArray& a, const NdArray& b) {
    return with_pipeline([&](py::object p) {
        return float_like(p.attr("cosine_robust_similarity")(to_numpy(a), to_numpy(b)), "cosine similarity");
    });
}

// ---- the single roads

Value kept(py::object o) { return o.is_none() ? Value() : Value(wrap(std::move(o))); }

NdArray two_axes(NdArray rows) {
    // A single row of n numbers becomes a 1 x n block by changing the shape alone; the data stays
    // as it is. Scalars and arrays of three or more axes are refused on the next line.
    if (rows.ndim() == 1) rows.shape = {1, rows.shape[0]};
    if (rows.ndim() != 2) throw ValueError("the dense network's rows must have one or two axes");
    return rows;
}

NdArray HostPipelineLink::numbers(const Value& v, const char* what) {
    return with_gil([&] { return as_nd(from_value(v), what); });
}

Value HostPipelineLink::probability_gate(const Value& ids, const Value& x) {
    return with_pipeline([&](py::object p) { return kept(p.attr("model_probability_gate")(from_value(ids), from_value(x))); });
}

bool HostPipelineLink::own_probability_gate() { return false; }

// Gives the list of known agent ids with this pipeline's agent_id included, adding it where it is
// missing. What gets changed depends on the container: a history with append grows in place, an
// array is copied to a list, and temporary_id serves as the last resort.
Value HostPipelineLink::id_list() {
    return with_pipeline([&](py::object p) -> Value {
        py::object id = p.attr("agent_id");
        auto holds = [&](py::handle seq) { return truth(seq.attr("__contains__")(id)); };
        py::object h = p.attr("storage").attr("id_history");
        const bool array = py::isinstance<py::array>(h);
        // The history grows in place, so the new id stays in the storage. The caller receives a
        // fresh list, and changes to that list do not reach the history.
        if (!array && py::hasattr(h, "append")) {
            if (!holds(h)) h.attr("append")(id);
            return kept(py::list(h));
        }
        if (array && !holds(h)) {
            // A numpy array has no append, so its ids are copied into a list and the new id is
            // added there; id_history itself is left untouched.
            py::list ids = h.attr("tolist")();
            ids.append(id);
            return kept(ids);
        }
        py::object t = p.attr("temporary_id");
        if (!holds(t)) t.attr("append")(id);
        return kept(t);
    });
}

PipelineLink::SinglePass HostPipelineLink::attention_predict(const Value& ids, bool embedded) {
    return with_pipeline([&](py::object p) {
        // predict has to answer at least three items, and they fill the SinglePass in order. An
        // item that is None becomes an empty value.
        py::tuple pred = p.attr("model2").attr("predict")(from_value(ids), py::arg("embedded") = embedded);
        return SinglePass{kept(pred[0]), kept(pred[1]), kept(pred[2])};
    });
}

NdArray HostPipelineLink::dense_rows(const Value& x) {
    return with_pipeline([&](py::object p) {
        py::object net = p.attr("model3");
        // model3 is the preferred dense network and mlp stands in when model3 is None. The same
        // choice is made in dense_prediction, the batch methods and block_dense_forward, so a
        // change to the order belongs in each of them.
        if (net.is_none()) net = p.attr("mlp");
        return two_axes(as_nd(net.attr("forward")(from_value(x)), "the dense network's rows"));
    });
}

Value HostPipelineLink::peer_help(const Value& probs, const Value& attention, const Value& ids, bool agreement) {
    return with_pipeline([&](py::object p) {
        return kept(p.attr("_handle_distributed_connections")(from_value(probs), from_value(attention), from_value(ids),
                                                              agreement));
    });
}

Value HostPipelineLink::calibrate_rows(const Value& probs, const std::vector<std::int64_t>& classes,
                                       const Value& attention, const Value& ids) {
    // Unlike calibrate_probs, this passes the classes as an int64 array even when there is one,
    // and returns the host's answer as it came, without reading it as numbers.
    return with_pipeline([&](py::object p) {
        py::array_t<std::int64_t> t(static_cast<py::ssize_t>(classes.size()));
        std::copy(classes.begin(), classes.end(), t.mutable_data());
        return kept(p.attr("_calibrate_probs")(from_value(probs), t, from_value(attention), from_value(ids)));
    });
}

void HostPipelineLink::note_agreement(bool agreement, const Value&, double by) {
    with_pipeline([&](py::object p) {
        p.attr("agreement") = agreement;
        const double t = float_like(p.attr("peer_assistance_threshold"), "peer_assistance_threshold") + by;
        // The moved threshold is held within 0 and 1: 0.95 moved by 0.1 is stored as 1.0, and 0.05
        // moved by -0.1 as 0.0. The unnamed query argument is not used.
        p.attr("peer_assistance_threshold") = std::clamp(t, 0.0, 1.0);
    });
}

bool HostPipelineLink::autonomous() {
    return with_pipeline([](py::object p) { return truth(p.attr("autonomous")); });
}

void HostPipelineLink::save_peer_needs(const Value& record, const NdArray& rows, const Value& ids) {
    with_pipeline([&](py::object p) {
        p.attr("storage").attr("save_peer_needs_dict")(p.attr("memory_name"), from_value(record), to_numpy(rows),
                                                       from_value(ids));
    });
}

void HostPipelineLink::save_probabilities(const Value& ids, const Value& x, const Value& probs) {
    with_pipeline([&](py::object p) {
        p.attr("modular_probability_saving")(from_value(ids), from_value(x), from_value(probs));
    });
}

Value HostPipelineLink::rows_value(const NdArray& rows) {
    return with_gil([&] { return kept(to_numpy(rows)); });
}

void HostPipelineLink::query_qvr(const Value& ids) {
    with_pipeline([&](py::object p) { (void)p.attr("QVR_Encoder")(from_value(ids)); });
}

std::optional<std::int64_t> HostPipelineLink::query_rows(const Value& ids) {
    return with_gil([&]() -> std::optional<std::int64_t> {
        py::object shape = from_value(ids).attr("shape");
        // Only ids with two axes have a row count: a shape of (8, 32) gives 8, and a single row of
        // shape (32,) gives no value. A value without a shape attribute raises.
        if (py::len(shape) != 2) return std::nullopt;
        return int_like(shape[py::int_(0)], "rows");
    });
}

bool HostPipelineLink::has_attention() {
    return with_pipeline([](py::object p) { return !p.attr("model2").is_none(); });
}

Value HostPipelineLink::batch_proba(const Value& ids, const Value& x, const Value& type) {
    return with_pipeline([&](py::object p) {
        return kept(p.attr("_batch_predict_proba")(from_value(ids), from_value(x), from_value(type)));
    });
}

Value HostPipelineLink::trained_dense_answer(const Value& x) {
    return with_pipeline([&](py::object p) { return kept(p.attr("model3").attr("forward")(from_value(x))); });
}

Value HostPipelineLink::mlp_answer(const Value& x) {
    return with_pipeline([&](py::object p) { return kept(p.attr("mlp").attr("forward")(from_value(x))); });
}

std::optional<std::string> HostPipelineLink::untrained_dense_network() { return std::nullopt; }

bool HostPipelineLink::vectoriser_fitted() {
    // scikit-learn's vectorisers gain the vocabulary_ attribute when they are fitted, so its
    // presence is the test.
    return with_pipeline([](py::object p) { return py::hasattr(p.attr("tfidf"), "vocabulary_"); });
}

void HostPipelineLink::fit_vectoriser(const Value& texts) {
    with_pipeline([&](py::object p) { (void)p.attr("initialize_fitting")(from_value(texts)); });
}

Value HostPipelineLink::tfidf_rows(const Value& texts) {
    return with_pipeline([&](py::object p) {
        py::object rows = p.attr("tfidf").attr("transform")(from_value(texts));
        // A sparse result is made dense, so callers get an ordinary array whichever form the
        // vectoriser returns.
        if (py::hasattr(rows, "toarray")) rows = rows.attr("toarray")();
        return kept(rows);
    });
}

Value HostPipelineLink::dense_prediction(const Value& rows) {
    return with_pipeline([&](py::object p) {
        py::object net = p.attr("model3");
        if (net.is_none()) net = p.attr("mlp");
        return kept(net.attr("prediction")(from_value(rows)));
    });
}

Value HostPipelineLink::memory_gate(const Value& ids, const Value& x) {
    return with_pipeline([&](py::object p) { return kept(p.attr("model_memory_gate")(from_value(ids), from_value(x))); });
}

// A host pipeline keeps no record of the query its agreement was for: its flag alone answers.
bool HostPipelineLink::agreed_on(const Value&) {
    return with_pipeline([](py::object p) { return truth(p.attr("agreement")); });
}

void HostPipelineLink::set_autonomous() {
    with_pipeline([](py::object p) { p.attr("autonomous") = true; });
}

Value HostPipelineLink::ensemble_rows(const Value& ids, const Value& x, const Value& y, const std::string& method,
                                      const Value& embedded) {
    return with_pipeline([&](py::object p) {
        py::object result = p.attr("ensemble").attr("predict_ensemble")(
            from_value(ids), from_value(x), from_value(y), py::arg("method") = method,
            py::arg("embedded") = from_value(embedded));
        // predict_ensemble answers with a sequence whose first item holds the rows; the rest is
        // dropped.
        return kept(result[py::int_(0)]);
    });
}

void HostPipelineLink::save_predictions(const Value& ids, const Value& x, const Value& rows) {
    with_pipeline([&](py::object p) {
        p.attr("modular_prediction_saving")(from_value(ids), from_value(x), from_value(rows));
    });
}

// ---- the advanced cascade's decision chain

double HostPipelineLink::peer_assistance_threshold() {
    return with_pipeline(
        [](py::object p) { return float_like(p.attr("peer_assistance_threshold"), "peer_assistance_threshold"); });
}

Value HostPipelineLink::peer_menu(const Value& probs, const Value& attention, const Value& ids, const Value& agreement) {
    return with_pipeline([&](py::object p) {
        // The flag is remembered because the host call on the next line may switch it.
        py::object autonomous = p.attr("autonomous");
        py::object rows = p.attr("_handle_distributed_connections")(from_value(probs), from_value(attention),
                                                                    from_value(ids), from_value(agreement));
        // The flag is compared by truth and written back when the call flipped it, so asking for
        // the peer rows leaves the pipeline's autonomy as it was. When nothing flipped, the
        // attribute is not assigned.
        if (truth(p.attr("autonomous")) != truth(autonomous)) p.attr("autonomous") = autonomous;
        return kept(rows);
    });
}

Value HostPipelineLink::device_peer_output(const Value& probs, const Value& attention, const Value& ids,
                                           const Value& agreement) {
    return with_pipeline([&](py::object p) {
        return kept(p.attr("distribution")
                        .attr("_handle_peer_agent_request")(from_value(probs), from_value(attention), from_value(ids),
                                                            py::arg("type") = "DevicePeer",
                                                            py::arg("agreement") = from_value(agreement)));
    });
}

double HostPipelineLink::anisotropy_of(const Value& x) {
    return with_pipeline(
        [&](py::object p) { return float_like(p.attr("anisotropy_measurement")(from_value(x)), "anisotropy"); });
}

// Splits an iterable into exactly two objects and raises Python's own messages for unpacking into
// two names otherwise: three items are too many, and one item reports "expected 2, got 1".
std::pair<py::object, py::object> HostPipelineLink::unpack2(py::handle r) {
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(r.ptr()));
    if (!items) throw py::error_already_set();
    const std::size_t n = items.size();
    if (n > 2) throw ValueError("too many values to unpack (expected 2)");
    if (n < 2) throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {items[0], items[1]};
}

// The index -1 is resolved by the sequence itself, as in Python, so an empty list raises an
// IndexError.
py::object HostPipelineLink::last_item(py::handle seq) { return seq[py::int_(-1)]; }

// ---- the flows

namespace {
// A host value as the host gave it (None as no value).
Value held(py::object o) { return o.is_none() ? Value() : Value(wrap(std::move(o))); }
}  // namespace

std::vector<Value> HostPipelineLink::knn_settings() {
    return with_pipeline([](py::object p) {
        std::vector<Value> out;
        // The order of these names is a contract: ensure_attention_classifier and
        // new_knn_classifier read the values by position, with 0 to 2 for the vocabulary, width
        // and heads, and 3 and 4 for the memory settings.
        for (const char* name : {"vocab_size", "transformer_d_model", "transformer_heads", "memory_capacity", "memory_k"})
            out.push_back(held(p.attr(name)));
        return out;
    });
}

void HostPipelineLink::ensure_attention_classifier(const std::vector<Value>& settings, std::int64_t num_classes) {
    with_pipeline([&](py::object p) {
        // An existing classifier is kept as it is, whatever the settings say, so repeated calls do
        // not discard trained weights.
        if (!p.attr("model2").is_none()) return;
        p.attr("model2") = package_namespace().attr("Transformer")(
            py::arg("vocab_size") = from_value(settings.at(0)), py::arg("d_model") = from_value(settings.at(1)),
            py::arg("n_heads") = from_value(settings.at(2)), py::arg("num_classes") = num_classes);
    });
}

Value HostPipelineLink::new_knn_classifier(const std::vector<Value>& settings, std::int64_t num_classes,
                                           const Value& metric) {
    return with_pipeline([&](py::object p) {
        py::object model = package_namespace().attr("KNNAugmentedTransformer")(
            py::arg("vocab_size") = from_value(settings.at(0)), py::arg("d_model") = from_value(settings.at(1)),
            py::arg("n_heads") = from_value(settings.at(2)), py::arg("num_classes") = num_classes,
            py::arg("memory_capacity") = from_value(settings.at(3)), py::arg("memory_k") = from_value(settings.at(4)),
            py::arg("memory_metric") = from_value(metric));
        // The new model is both stored on the pipeline as knn_tf and returned, so the caller and
        // the pipeline refer to the same object. An earlier knn_tf is replaced.
        p.attr("knn_tf") = model;
        return held(model);
    });
}

Value HostPipelineLink::features_to_sequence(const Mat& rows) {
    return with_pipeline([&](py::object p) { return held(p.attr("_features_to_sequence")(to_numpy(rows))); });
}

Value HostPipelineLink::training_epochs() {
    return with_pipeline([](py::object p) { return held(p.attr("transformer_training_epochs")); });
}

std::pair<Value, Value> HostPipelineLink::knn_train(const Value& model, const Value& seq, const Mat& targets,
                                                    const KnnTraining& how) {
    return with_gil([&] {
        // The model comes in as a value, so no pipeline is needed. train must answer two items,
        // and a curve that is None becomes an empty value.
        auto curves = unpack(from_value(model).attr("train")(
                                 py::arg("input_ids_list") = from_value(seq), py::arg("y_true_list") = to_numpy(targets),
                                 py::arg("epochs") = from_value(how.epochs), py::arg("mode") = from_value(how.mode),
                                 py::arg("lr") = from_value(how.lr), py::arg("embedded") = true,
                                 py::arg("batch_size") = from_value(how.batch_size)),
                             2);
        return std::pair<Value, Value>(held(curves[0]), held(curves[1]));
    });
}

KnnPass HostPipelineLink::knn_forward(const Value& model, const Value& seq, double qvr) {
    return with_gil([&] {
        // The pass asks for training off and embedded input, matching the embedded flag that
        // knn_train uses for its sequences.
        auto pass = unpack(from_value(model).attr("forward")(py::arg("input_ids") = from_value(seq),
                                                             py::arg("QVR") = qvr, py::arg("embedded") = true,
                                                             py::arg("training") = false),
                           2);
        return KnnPass{held(pass[0]), held(pass[1])};
    });
}

bool HostPipelineLink::holds_nothing(const Value& v) {
    // None is answered before entering the host and counts as nothing. Any other value has to
    // support len(), so a bare number raises.
    if (v.is_none()) return true;
    return with_gil([&] { return py::len(from_value(v)) == 0; });
}

Value HostPipelineLink::hybrid_prediction(const HybridArgs& a, bool use_embedded) {
    return with_pipeline([&](py::object p) {
        return held(p.attr("hybrid_prediction")(from_value(a.rules), from_value(a.input_ids), from_value(a.datasets),
                                                py::arg("X") = from_value(a.X), py::arg("y") = from_value(a.y),
                                                py::arg("use_embedded") = use_embedded));
    });
}

Mat HostPipelineLink::probability_rows(const Value& probs, const char* what) {
    return with_gil([&] {
        // Lists and integer arrays are converted to float64 here. Arrays of more than two axes are
        // then refused with a message that uses `what`, before as_mat sees them.
        py::array a = py::module_::import("numpy").attr("asarray")(from_value(probs), py::arg("dtype") = "float64");
        if (a.ndim() > 2)
            throw ValueError(std::string(what) + " must be rows of probabilities, not an array of " +
                             std::to_string(a.ndim()) + " dimensions");
        return as_mat(a, what);
    });
}

// ---- the flows' shared steps

void HostPipelineLink::show_flow_call(const Value& titles, const Value& label_map) {
    with_pipeline([&](py::object p) {
        p.attr("titles") = from_value(titles);
        p.attr("labels") = from_value(label_map);
    });
}

std::int64_t HostPipelineLink::label_map_class_count(const Value& label_map) {
    return with_pipeline([&](py::object p) -> std::int64_t {
        py::object n = p.attr("_get_num_classes")(**py::dict(py::arg("label_map") = from_value(label_map)));
        // A host answer of None means that no count is known and is returned as 0; num_classes_for
        // passes the answer to int_like without that rule.
        return n.is_none() ? 0 : int_like(n, "the number of classes");
    });
}

void HostPipelineLink::train_flow_rows(const FlowTraining& r) {
    with_pipeline([&](py::object p) {
        p.attr("transformer_utilities")(py::arg("X_provided") = from_value(r.X_provided),
                                        py::arg("X_raw") = from_value(r.X_raw), py::arg("y_true") = from_value(r.y_true),
                                        py::arg("rules") = from_value(r.rules), py::arg("datasets") = from_value(r.datasets),
                                        py::arg("label_map") = from_value(r.label_map),
                                        py::arg("batch_size") = from_value(r.batch_size));
    });
}

void HostPipelineLink::cover_vocabulary() {
    with_pipeline([](py::object p) {
        // The step is optional: a pipeline without this method is left alone, and no error is
        // raised.
        if (py::hasattr(p, "_sync_vocab_to_embedding")) p.attr("_sync_vocab_to_embedding")();
    });
}

Value HostPipelineLink::rows_sequence(const Value& X) {
    return with_pipeline([&](py::object p) { return held(p.attr("_features_to_sequence")(from_value(X))); });
}

Value HostPipelineLink::input_encoding(const Value& datasets) {
    return with_pipeline([&](py::object p) { return held(p.attr("transformer_input_encoding")(from_value(datasets))); });
}

Value HostPipelineLink::hybrid_proba(const Value& input_ids, const Value& x) {
    return with_pipeline([&](py::object p) {
        return held(p.attr("predict_proba")(from_value(input_ids), from_value(x), py::arg("type") = "Hybrid",
                                            py::arg("embedded") = true));
    });
}

bool HostPipelineLink::has_label_bins() {
    return with_pipeline([](py::object p) {
        py::object cache = py::getattr(p, "cache", py::none());
        // A missing, None or empty cache holds no bins. The exact dict test below matters because
        // a dict subclass may define its own __contains__, which then has to be asked.
        if (cache.is_none() || !truth(cache)) return false;
        // The library's own cache is a plain dict, asked without a host call.
        return PyDict_CheckExact(cache.ptr()) ? py::reinterpret_borrow<py::dict>(cache).contains("label_bins")
                                              : truth(cache.attr("__contains__")("label_bins"));
    });
}

Value HostPipelineLink::lstm_rows(const Value& input_ids, const Value& x) {
    return with_pipeline([&](py::object p) {
        // The cache has to hold label_bins, which has_label_bins can tell beforehand; a plain dict
        // without the key raises a KeyError here.
        py::object label_bins = p.attr("cache")["label_bins"];
        py::object hint = p.attr("ensemble").attr("_get_lstm_probs")(from_value(input_ids), from_value(x),
                                                                     py::arg("label_bins") = label_bins);
        return held(hint[py::int_(0)]);
    });
}

std::pair<Value, Value> HostPipelineLink::data_preparation(const Value& titles, const Value& label_map) {
    return with_pipeline([&](py::object p) {
        auto prepared = unpack(p.attr("data_preparation")(from_value(titles), from_value(label_map)), 2);
        return std::pair<Value, Value>(held(prepared[0]), held(prepared[1]));
    });
}

Value HostPipelineLink::rule_labels(const Value& rules, const Value& datasets, const Value& label_map) {
    return with_pipeline([&](py::object p) {
        py::object features = p.attr("mlp_training_features")(from_value(rules), from_value(datasets),
                                                              py::arg("label_map") = from_value(label_map));
        // The labels are the second item of the features; mlp_training_features is the method that
        // hands back all four.
        return held(features[py::int_(1)]);
    });
}

bool HostPipelineLink::one_hot_labels(const Value& y) {
    return with_pipeline([&](py::object p) { return truth(p.attr("_validate_onehot")(from_value(y))); });
}

namespace {

bool array_or_list(py::handle v) { return PyList_Check(v.ptr()) || py::isinstance<py::array>(v); }

// Labels k as rows of the n x n identity (numpy's indexing: its errors for
// labels that are no integer indices).
py::object flow_one_hot(py::handle y, std::int64_t n) {
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("asarray")(y);
    // numpy makes an empty list a float array, which cannot be used as an index, so no labels are
    // answered directly with a block of 0 rows and n columns.
    if (a.size() == 0) return np.attr("zeros")(py::make_tuple(0, n));
    // Picking rows of the identity matrix gives the encoding: labels 2 and 0 with n = 3 give the
    // rows 0 0 1 and 1 0 0. A label of n or more raises an IndexError.
    return np.attr("eye")(n)[a];
}

}  // namespace

std::size_t HostPipelineLink::value_length(const Value& v) {
    return with_gil([&] { return static_cast<std::size_t>(py::len(from_value(v))); });
}

std::vector<std::string> HostPipelineLink::value_texts(const Value& v) {
    return with_gil([&] {
        std::vector<std::string> out;
        for (py::handle t : from_value(v)) out.push_back(utf8_pass(py::str(t)));
        return out;
    });
}

Value HostPipelineLink::value_item(const Value& v, const char* key) {
    return with_gil([&] { return held(py::object(from_value(v)[key])); });
}

Value HostPipelineLink::value_item(const Value& v, std::size_t k) {
    return with_gil([&] { return held(py::object(from_value(v)[py::int_(k)])); });
}

AnswerShape HostPipelineLink::answer_shape(const Value& v) {
    return with_gil([&] {
        py::object o = from_value(v);
        AnswerShape s;
        s.type_text = utf8_pass(py::str(py::type::of(o)));
        // tuple_length is set for tuples alone, so callers can tell a tuple answer from a list or
        // an array of the same length.
        if (PyTuple_Check(o.ptr())) s.tuple_length = py::len(o);
        return s;
    });
}

bool HostPipelineLink::holds_probability_rows(const Value& v) {
    return with_gil([&] {
        py::object o = from_value(v);
        if (!array_or_list(o)) return false;
        try {
            py::array a = py::module_::import("numpy").attr("asarray")(o);
            // Three conditions have to hold: two axes, more than one column and a floating type.
            // The list [[0.2, 0.8]] passes, while [[0, 1]] fails because its numbers are integers.
            return a.ndim() == 2 && a.shape(1) > 1 && a.dtype().kind() == 'f';
        } catch (py::error_already_set& e) {
            // Input that numpy cannot turn into an array simply holds no probability rows.
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed
            // on.
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    });
}

Value HostPipelineLink::argmax_rows(const Value& v) {
    return with_gil([&] {
        py::module_ np = py::module_::import("numpy");
        // atleast_2d lets a single row be handled as a block of one: 0.1, 0.9 gives an array
        // holding the index 1.
        return held(np.attr("argmax")(np.attr("atleast_2d")(from_value(v)), py::arg("axis") = 1));
    });
}

// Turns an answer of class indices into a numpy array, whatever container it came in, and
// describes it with its size, shape text and printed text. The branches differ for nested input: a
// list of rows gives the first entry of each row, while an array is flattened whole.
FlatIndices HostPipelineLink::flat_indices(const Value& value) {
    return with_gil([&] {
        py::module_ np = py::module_::import("numpy");
        py::object v = from_value(value), flat;
        if ((PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && py::len(v) > 0) {
            // The first element alone decides whether the list is treated as nested; the loop
            // below still accepts plain entries among the nested ones.
            py::object first = v[py::int_(0)];
            if (!array_or_list(first)) {
                flat = np.attr("array")(v);
            } else {
                py::list items;
                // Each nested entry contributes its first item: [[3, 9], [1, 2]] gives 3 and 1. An
                // entry that is itself empty raises an IndexError.
                for (py::handle e : v)
                    items.append(array_or_list(e) ? py::object(e[py::int_(0)]) : py::reinterpret_borrow<py::object>(e));
                flat = np.attr("array")(items);
            }
        } else if (py::isinstance<py::array>(v)) {
            py::array a = py::reinterpret_borrow<py::array>(v);
            // An array keeps all its entries: the 2 x 2 array of 3, 9, 1, 2 gives four indices,
            // not the two that the equal nested list gives.
            flat = a.ndim() > 1 ? py::object(a.attr("flatten")()) : py::object(a);
        } else {
            // A lone value is put in a list of one. An empty list or tuple also ends up here and
            // gives an array of size 0.
            py::list one;
            one.append(v);
            flat = np.attr("array")(one);
        }
        py::array indices = flat;
        FlatIndices out;
        out.size = static_cast<std::size_t>(indices.size());
        out.shape_text = utf8_pass(py::str(indices.attr("shape")));
        out.text = utf8_pass(py::str(indices));
        out.array = held(indices);
        return out;
    });
}

std::vector<std::int64_t> HostPipelineLink::class_indices(const Value& array, std::size_t n) {
    return with_gil([&] {
        py::object indices = from_value(array);
        std::vector<std::int64_t> out;
        // The entries are read by position from the front, so n must not exceed the array's
        // length; an index past the end raises an IndexError.
        for (std::size_t i = 0; i < n; ++i) out.push_back(int_like(indices[py::int_(i)], "class index"));
        return out;
    });
}

std::optional<std::string> HostPipelineLink::shape_text(const Value& v) {
    return with_gil([&]() -> std::optional<std::string> {
        py::object shape = py::getattr(from_value(v), "shape", py::none());
        if (shape.is_none()) return std::nullopt;
        return utf8_pass(py::str(shape));
    });
}

std::optional<std::int64_t> HostPipelineLink::leading_size(const Value& v) {
    return with_gil([&]() -> std::optional<std::int64_t> {
        py::object shape = py::getattr(from_value(v), "shape", py::none());
        // A value without a shape and a scalar array, whose shape is empty, both have no leading
        // size. An array of shape (32,) gives 32, where query_rows would give no value.
        if (shape.is_none() || py::len(shape) == 0) return std::nullopt;
        return int_like(shape[py::int_(0)], "rows");
    });
}

Value HostPipelineLink::as_rows(const Value& v) {
    return with_gil([&] {
        py::object o = from_value(v);
        // A 1-D array of n entries becomes a single row of shape (1, n). Other values, lists
        // included, are returned as the very value passed in.
        if (py::isinstance<py::array>(o) && py::reinterpret_borrow<py::array>(o).ndim() == 1)
            return held(o.attr("reshape")(1, -1));
        return v;
    });
}

Value HostPipelineLink::zero_rows(std::size_t rows, std::int64_t cols) {
    return with_gil([&] { return held(py::module_::import("numpy").attr("zeros")(py::make_tuple(rows, cols))); });
}

std::int64_t HostPipelineLink::row_count(const Value& v) {
    // numpy's shape function also accepts nested lists, so the value need not be an array. A
    // scalar has an empty shape and raises an IndexError.
    return with_gil(
        [&] { return int_like(py::module_::import("numpy").attr("shape")(from_value(v))[py::int_(0)], "rows"); });
}

bool HostPipelineLink::below(const Value& y, std::int64_t n) {
    return with_gil([&] {
        py::object largest = py::module_::import("numpy").attr("max")(from_value(y));
        // Labels count from 0, so n classes cover them when the largest is under n: a largest
        // label of 4 fits 5 classes but not 4. numpy raises a ValueError for an empty y.
        return py::int_(n) > largest;
    });
}

Value HostPipelineLink::one_hot(const Value& y, std::int64_t n) {
    return with_gil([&] { return held(flow_one_hot(from_value(y), n)); });
}

Value HostPipelineLink::copy_of(const Value& v) {
    return with_gil(
        [&] { return held(py::module_::import("numpy").attr("array")(from_value(v), py::arg("copy") = true)); });
}

Mat HostPipelineLink::value_matrix(const Value& v, const char* what) {
    return with_gil([&] { return as_mat(from_value(v), what); });
}

Value HostPipelineLink::matrix_value(const Mat& rows) {
    return with_gil([&] { return held(to_numpy(rows)); });
}

// ---- the advanced cascade's verified answer

Value HostPipelineLink::verified_lookup(const Value& x_mlp, const Value& input_ids, std::optional<std::size_t> row) {
    return with_pipeline([&](py::object p) {
        py::object x = from_value(x_mlp), ids = from_value(input_ids);
        // With a row given, both inputs are narrowed to that row by index, which drops the leading
        // axis. ids may be None and is then passed on as None, since None cannot be indexed.
        if (row) {
            py::int_ at(*row);
            x = x[at];
            if (!ids.is_none()) ids = ids[at];
        }
        py::object lookup = p.attr("accurate_cache_lookup").attr("lookup");
        // The keywords go into the call's dict directly (pybind11's call would
        // first ask the dict, through the host, whether each name is there).
        py::dict kw;
        // Setting an item makes the dict take its own references, so x and ids stay valid for the
        // call. A nonzero result means a Python error is already set.
        if (PyDict_SetItemString(kw.ptr(), "x_mlp", x.ptr()) != 0 ||
            PyDict_SetItemString(kw.ptr(), "input_ids", ids.ptr()) != 0)
            throw py::error_already_set();
        PyObject* r = PyObject_Call(lookup.ptr(), py::tuple().ptr(), kw.ptr());
        if (!r) throw py::error_already_set();
        // The result is a new reference, so it is taken over rather than borrowed. A lookup that
        // finds nothing and answers None becomes an empty value.
        return kept(py::reinterpret_steal<py::object>(r));
    });
}

// ---- the advanced cascade's request rows

PipelineLink::LabelNumbers HostPipelineLink::label_numbers(const Value& y) {
    return with_gil([&] {
        LabelNumbers out;
        py::module_ np = py::module_::import("numpy");
        py::array a = np.attr("asarray")(from_value(y));
        out.kind = a.dtype().kind();
        out.dtype_text = utf8_pass(py::str(a.dtype()));
        // The shape is kept separately because the numbers below are stored flat; a shape of (2,
        // 3) goes with six numbers in row order.
        out.shape.assign(a.shape(), a.shape() + a.ndim());
        if (out.kind == 'f') {
            // The c_style flag gives one contiguous run in row order, copying if the array was
            // strided or transposed, so the plain pointer range read next is valid.
            py::array_t<double, py::array::c_style | py::array::forcecast> f(a);
            out.floats.assign(f.data(), f.data() + f.size());
        } else if (out.kind == 'b' || out.kind == 'i' || out.kind == 'u') {
            // Booleans and unsigned numbers join the signed ones as int64. For other kinds, such
            // as text or objects, both number lists stay empty and the caller has dtype_text to go
            // by.
            py::array_t<std::int64_t, py::array::c_style> i = a.attr("astype")("int64");
            out.ints.assign(i.data(), i.data() + i.size());
        }
        return out;
    });
}

// ---- the batch road

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

BatchBlock block_of(py::object ids, py::object X, py::object y, std::int64_t rows) {
    BatchBlock out;
    out.ids = Value(wrap(std::move(ids)));
    out.X = Value(wrap(std::move(X)));
    // A y of None leaves the block's y at its default, so the later b.y.is_none() tests recognise
    // a block without labels.
    if (!y.is_none()) out.y = Value(wrap(std::move(y)));
    out.rows = rows;
    out.x_rows = rows;
    return out;
}

// A 1-D copy of a row of a model-input block.
py::object flat_row(py::handle block, std::int64_t k) {
    // ravel may return a view into the block, so the final copy is needed to keep the saved row
    // independent of later changes to the block.
    return numpy().attr("ravel")(numpy().attr("asarray")(block[py::int_(k)])).attr("copy")();
}

py::array_t<double> as_row(const std::vector<double>& v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Row k of a block with its answer into one of the pipeline's memories (its saver `saver`), each as a 1-D row.
void save_block_row(py::handle p, const char* saver, const BatchBlock& b, std::int64_t k, const std::vector<double>& row) {
    p.attr(saver)(flat_row(from_value(b.ids), k), flat_row(from_value(b.X), k), as_row(row));
}

}  // namespace

Mat probability_block(py::handle v) {
    // A block (or one row) of numbers is read in place; anything else through numpy.
    if (py::isinstance<py::array>(v)) {
        auto arr = py::reinterpret_borrow<py::array>(v);
        const char kind = arr.dtype().kind();
        if ((arr.ndim() == 1 || arr.ndim() == 2) && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'))
            return as_mat(arr, "probability rows");
    }
    // Lists, object arrays and the like are converted to float64, which raises for entries that
    // are no numbers. A scalar becomes a 1 x 1 block; arrays of three or more axes pass through
    // unchanged and are refused next.
    py::array a = numpy().attr("atleast_2d")(numpy().attr("asarray")(v, "float64"));
    if (a.ndim() != 2)
        throw ValueError("expected a block of probability rows, got " + std::to_string(a.ndim()) + " dimensions");
    return as_mat(a, "probability rows");
}

// Flattens each answer to a row of doubles. The result has one entry per answer, with an empty
// optional for None, so entry i still belongs to row i of the block that was asked about.
std::vector<std::optional<std::vector<double>>> flat_rows(py::handle answers) {
    std::vector<std::optional<std::vector<double>>> out;
    for (py::handle a : answers) {
        if (a.is_none()) {
            out.emplace_back();
            continue;
        }
        py::array_t<double, py::array::c_style | py::array::forcecast> r =
            numpy().attr("ravel")(numpy().attr("asarray")(a, "float64"));
        out.emplace_back(std::vector<double>(r.data(), r.data() + r.size()));
    }
    return out;
}

py::object rows_at(py::handle a, const std::vector<std::int64_t>& rows) {
    py::list l;
    for (auto i : rows) l.append(i);
    // Indexing with a list selects rows in the order given: rows 2 and 0 come back as 2, then 0.
    // `a` has to support numpy's list indexing, so a plain Python list raises.
    return a[l];
}

Mat dense_block_rows(py::handle dense, py::handle X, double& performance) {
    if (dense.is_none()) throw std::runtime_error("[!] The pipeline has no dense network to predict with");
    Mat rows = probability_block(dense.attr("forward")(X));
    // The out parameter is written last, after the forward pass and the performance call have both
    // succeeded; if either throws, the caller's value is unchanged.
    performance = float_like(dense.attr("performance_calculation")(X), "performance");
    return rows;
}

Mat labelled_dense_block_rows(py::handle dense, const BatchBlock& b, std::int64_t classes) {
    // forward expects labels beside X, so a block without them gets zeros of shape (rows,
    // classes).
    py::object y = b.y.is_none() ? py::object(numpy().attr("zeros")(py::make_tuple(b.rows, classes))) : from_value(b.y);
    return probability_block(dense.attr("forward")(from_value(b.X), y));
}

Mat attention_block_rows(py::handle model2, py::handle ids, bool retry, bool& retried) {
    // A prediction pass runs without dropout, so a text gets the same row alone
    // and inside any batch.
    auto rows = [&](bool embedded) {
        py::object r = model2.attr("forward")(ids, py::arg("embedded") = embedded, py::arg("training") = false);
        if (py::len(r) != 2) throw ValueError("the attention classifier must answer (probs, attn_weights)");
        return probability_block(r[py::int_(0)]);
    };
    // The first attempt treats the ids as not embedded. An ordinary failure, including an answer
    // of the wrong shape, is swallowed and leads to the second attempt; errors from that one reach
    // the caller.
    try {
        return rows(false);
    } catch (py::error_already_set& e) {
        // An interrupt or an exit request has to end the call, so it must not be taken for a
        // failed attempt and retried.
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
    }
    // Set to true when the fallback runs and otherwise left alone, so the caller has to start with
    // false. `retry` is the embedded flag for the second attempt, not a switch that permits it.
    retried = true;
    return rows(retry);
}

Mat ensemble_block_rows(py::handle ensemble, py::handle ids, py::handle X, std::int64_t classes, bool embedded,
                        const CallContext& ctx) {
    // The explanations read the texts of the rows handed over, never another call's.
    std::optional<ExplainedTexts> texts;
    // The scope lasts until this function returns, so it covers the predict_ensemble call, and its
    // destructor then brings back the outer texts, also after an exception. Without texts in the
    // context no scope is opened, and one opened further out stays in force.
    if (ctx.texts) {
        py::list l;
        for (const Value& t : *ctx.texts) l.append(from_value(t));
        texts.emplace(std::move(l));
    }
    // predict_ensemble takes labels as its third argument; a prediction has none, so zeros with
    // one row per text fill the place.
    py::object zeros = numpy().attr("zeros")(py::make_tuple(py::len(ids), classes));
    py::object r = ensemble.attr("predict_ensemble")(ids, X, zeros, py::arg("method") = "dynamic",
                                                      py::arg("embedded") = embedded);
    py::object rows = r[py::int_(0)];
    if (rows.is_none()) return Mat(0, 0);  // no rows to take
    return probability_block(rows);
}

BatchBlock HostPipelineLink::block_rows(const BatchBlock& b, std::int64_t begin, std::int64_t end) {
    return with_gil([&] {
        // Python slices stop at the end of the data by themselves, so the row count passed on has
        // to be clipped in the same way. With 70 rows, begin 64 and end 96 give 6 rows, and a
        // begin past the end gives 0.
        py::slice s(begin, end, 1);
        py::object y = b.y.is_none() ? py::object(py::none()) : py::object(from_value(b.y)[s]);
        return block_of(from_value(b.ids)[s], from_value(b.X)[s], y,
                        std::max<std::int64_t>(0, std::min(end, b.rows) - begin));
    });
}

BatchBlock HostPipelineLink::block_rows_at(const BatchBlock& b, const std::vector<std::int64_t>& rows) {
    return with_gil([&] {
        py::object y = b.y.is_none() ? py::object(py::none()) : rows_at(from_value(b.y), rows);
        return block_of(rows_at(from_value(b.ids), rows), rows_at(from_value(b.X), rows), y,
                        static_cast<std::int64_t>(rows.size()));
    });
}

std::int64_t HostPipelineLink::batch_chunk_size(const BatchBlock& b) {
    return with_pipeline([&](py::object p) {
        py::object size = p.attr("_calculate_optimal_batch_size")(from_value(b.ids), from_value(b.X));
        // The pipeline's own estimate is passed through its _coerce_batch_size before int_like
        // reads it, so the estimate may be in a form that the pipeline understands but int_like
        // would refuse.
        return int_like(p.attr("_coerce_batch_size")(size, 32), "batch size");
    });
}

Mat HostPipelineLink::batch_chunk(const BatchBlock& chunk, CallContext&) {
    return with_pipeline([&](py::object p) {
        return probability_block(p.attr("_process_batch_chunk")(from_value(chunk.ids), from_value(chunk.X)));
    });
}

std::vector<std::optional<std::vector<double>>> HostPipelineLink::batch_memory_gate(const BatchBlock& b) {
    return with_pipeline(
        [&](py::object p) { return flat_rows(p.attr("_batch_model_memory_gate")(from_value(b.ids), from_value(b.X))); });
}

Mat HostPipelineLink::batch_dense_rows(const BatchBlock& b, double& performance) {
    return with_pipeline([&](py::object p) {
        py::object d = p.attr("model3");
        if (d.is_none()) d = p.attr("mlp");
        return dense_block_rows(d, from_value(b.X), performance);
    });
}

std::optional<Mat> HostPipelineLink::batch_attention_rows(const BatchBlock& b, bool retry, bool& retried) {
    return with_pipeline([&](py::object p) -> std::optional<Mat> {
        py::object m = p.attr("model2");
        // Without a classifier there is no value and `retried` stays as the caller set it. This
        // differs from a classifier that fails twice, which throws.
        if (m.is_none()) return std::nullopt;
        return attention_block_rows(m, from_value(b.ids), retry, retried);
    });
}

Mat HostPipelineLink::batch_ensemble_rows(const BatchBlock& b, std::int64_t classes, bool embedded,
                                          const CallContext& ctx) {
    return with_pipeline([&](py::object p) {
        return ensemble_block_rows(p.attr("ensemble"), from_value(b.ids), from_value(b.X), classes, embedded, ctx);
    });
}

std::optional<Mat> HostPipelineLink::batch_block_proba(const BatchBlock& b) {
    return with_pipeline([&](py::object p) -> std::optional<Mat> {
        py::object r = p.attr("_batch_predict_proba")(from_value(b.ids), from_value(b.X), "Hybrid");
        // None from the host means that it has no answer for the block, and is kept apart from a
        // block of zero rows.
        if (r.is_none()) return std::nullopt;
        return probability_block(r);
    });
}

Mat HostPipelineLink::batch_labelled_dense_rows(const BatchBlock& b, std::int64_t classes) {
    return with_pipeline([&](py::object p) {
        py::object d = p.attr("model3");
        if (d.is_none()) d = p.attr("mlp");
        return labelled_dense_block_rows(d, b, classes);
    });
}

std::int64_t HostPipelineLink::cache_save_count() {
    return with_pipeline([](py::object p) { return int_like(p.attr("_cache_save_count"), "_cache_save_count"); });
}

void HostPipelineLink::set_cache_save_count(std::int64_t n) {
    with_pipeline([&](py::object p) { p.attr("_cache_save_count") = n; });
}

void HostPipelineLink::save_batch_prediction(const BatchBlock& b, std::int64_t k, const std::vector<double>& row) {
    with_pipeline([&](py::object p) { save_block_row(p, "modular_prediction_saving", b, k, row); });
}

// ---- the block form of predict_proba

py::list per_row_answers(py::handle gate, py::handle ids, py::handle X) {
    py::list out;
    const auto n = static_cast<std::int64_t>(py::len(ids));
    // Slicing with i to i + 1 keeps the leading axis, so the gate sees a block of shape (1, width)
    // as it would for a single query, not a bare row.
    for (std::int64_t i = 0; i < n; ++i) out.append(gate(ids[py::slice(i, i + 1, 1)], X[py::slice(i, i + 1, 1)]));
    return out;
}

// Reduces each answer to its first row as an array of its own. None stays None, which keeps the
// positions matched to the rows asked about.
py::list first_row_copies(py::handle answers) {
    py::list out;
    for (py::handle answer : answers) {
        if (answer.is_none()) {
            out.append(py::none());
            continue;
        }
        py::array arr = numpy().attr("asarray")(answer);
        // An answer of shape (1, 3) becomes one of shape (3,), and the next line turns a scalar
        // into an array of length 1.
        if (arr.ndim() > 1) arr = arr[py::int_(0)];
        if (arr.ndim() == 0) arr = arr.attr("reshape")(1);
        out.append(arr.attr("copy")());
    }
    return out;
}

// Reads the first row of each gate answer into a GateRow, one per answer and in the same order. An
// answer of None leaves `given` false, which separates a gate that declined from one whose row
// cannot be read as numbers.
std::vector<PipelineLink::GateRow> gate_first_rows(py::handle answers) {
    using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;
    std::vector<PipelineLink::GateRow> out;
    for (py::handle a : answers) {
        PipelineLink::GateRow& r = out.emplace_back();
        if (a.is_none()) continue;
        py::object first = numpy().attr("atleast_2d")(a)[py::int_(0)];
        r.given = true;
        // The conversion to doubles runs inside error_of and its outcome is stored with the row.
        // Taking the first row on the line above is outside it, so an error there leaves the
        // function.
        r.unreadable = error_of([&] {
            Rows row = numpy().attr("ravel")(numpy().attr("asarray")(first, "float64"));
            r.row.assign(row.data(), row.data() + row.size());
        });
    }
    return out;
}

PipelineLink::BlockPrediction block_prediction(py::handle model2, py::handle ids) {
    // predict answers with a sequence of which items 1 and 2, the probabilities and the attention,
    // are used here; item 0 is ignored, whereas attention_predict hands on all three.
    py::object pred = model2.attr("predict")(ids);
    PipelineLink::BlockPrediction out;
    out.probs = probability_block(pred[py::int_(1)]);
    out.attention = kept(pred[py::int_(2)]);
    return out;
}

// Calibrates row k of a block by itself, handing the host method blocks of one row for the
// probabilities, attention and ids, and a list of one class as target. The first row of the answer
// is the result.
std::vector<double> calibrated_row(py::handle calibrate, const Mat& probs, std::int64_t k, std::int64_t cls,
                                   py::handle attention, py::handle ids) {
    using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // A k past the last row gives an array of shape (0, width), just as a Python slice past the
    // end would: with 4 rows, k = 3 copies a row and k = 4 copies nothing.
    const py::ssize_t width = probs.cols(), rows = k < probs.rows() ? 1 : 0;
    py::array_t<double> row({rows, width});
    if (rows) std::copy(probs.row(k).data(), probs.row(k).data() + width, row.mutable_data());
    py::list target;
    target.append(cls);
    py::object a = attention.is_none() ? py::object(py::none()) : py::object(attention[py::slice(k, k + 1, 1)]);
    py::object r = calibrate(row, target, a, ids[py::slice(k, k + 1, 1)]);
    Rows c = numpy().attr("atleast_2d")(numpy().attr("asarray")(r, "float64"));
    // Without this test the pointer access below would read past an empty answer. The message is
    // the one numpy gives for index 0 of an empty axis.
    if (c.shape(0) < 1) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    return std::vector<double>(c.data(0, 0), c.data(0, 0) + c.shape(1));
}

// Asks the memory gate once for each row and turns the answers into row copies, then drops them.
// An error from the gate or from a malformed answer still reaches the caller.
void HostPipelineLink::ask_block_memory_gate(const BatchBlock& b) {
    with_pipeline([&](py::object p) {
        (void)first_row_copies(per_row_answers(p.attr("model_memory_gate"), from_value(b.ids), from_value(b.X)));
    });
}

// ---- the training road

namespace {

using namespace pybind11::literals;

std::string text_of(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return utf8_pass(py::reinterpret_borrow<py::str>(v));
    return utf8_pass(py::str(v));
}

// A class name as the store keeps it: a text as itself, anything else as its JSON text.
std::string class_text(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return utf8_pass(py::reinterpret_borrow<py::str>(v));
    // None and the booleans need their own spelling because str() would give None, True and False.
    // Numbers have the same text in both, so 3 gives "3".
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "true" : "false";
    return utf8_pass(py::str(v));
}

}  // namespace

Value HostPipelineLink::training_label_map(const Value& given) {
    return with_pipeline([&](py::object p) {
        py::object g = from_value(given);
        // An empty or missing map falls back to the pipeline's label_map. When that one is empty
        // or absent too, an empty value is returned without an error.
        py::object m = truth(g) ? g : py::getattr(p, "label_map", py::none());
        if (!truth(m)) return Value();
        // The test uses the abstract Mapping class, so mapping types other than dict are accepted,
        // while a list of labels is refused.
        if (!py::isinstance(m, py::module_::import("collections.abc").attr("Mapping")))
            throw must_be("label_map", "a mapping of labels to class indices", m);
        return kept(m);
    });
}

Value HostPipelineLink::encoded_targets(const Value& datasets) {
    return with_pipeline([&](py::object p) { return kept(unpack(p.attr("input_encoding")(from_value(datasets)), 2)[1]); });
}

std::vector<std::pair<std::int64_t, std::int64_t>> HostPipelineLink::class_moves(const Value& label_map) {
    return with_pipeline([&](py::object p) {
        py::dict reverse = py::dict(py::getattr(p, "reverse_map", py::dict()));
        py::object m = from_value(label_map);
        std::vector<std::pair<std::int64_t, std::int64_t>> moves;
        // Pairs each old class id with the index its label has in the new map. With reverse_map
        // {0: "a", 1: "b"} and label_map {"a": 1, "b": 0} the moves are (0, 1) and (1, 0). A plain
        // dict that lacks a label raises a KeyError.
        for (auto kv : reverse) moves.emplace_back(int_like(kv.first, "class id"), int_like(m[kv.second], "class index"));
        return moves;
    });
}

std::int64_t HostPipelineLink::label_map_width(const Value& label_map) {
    return with_gil([&] {
        py::object m = from_value(label_map);
        auto width = static_cast<std::int64_t>(py::len(m));
        // The indices may have gaps, so the number of labels is not enough: {"a": 0, "b": 4} has
        // two labels but needs a width of 5.
        for (py::handle v : m.attr("values")()) width = std::max(width, int_like(v, "class index") + 1);
        return width;
    });
}

std::vector<std::string> HostPipelineLink::label_map_classes(const Value& label_map) {
    return with_gil([&] {
        std::vector<std::string> out;
        for (py::handle k : from_value(label_map)) out.push_back(class_text(k));
        return out;
    });
}

std::optional<std::vector<std::string>> HostPipelineLink::reverse_map_classes() {
    return with_pipeline([&](py::object p) -> std::optional<std::vector<std::string>> {
        py::object reverse = py::getattr(p, "reverse_map", py::none());
        // A missing reverse_map, or one that is no dict, gives no value. The names otherwise come
        // in the dict's own order, which need not be the order of the class ids.
        if (!PyDict_Check(reverse.ptr())) return std::nullopt;
        std::vector<std::string> out;
        for (auto kv : py::reinterpret_borrow<py::dict>(reverse)) out.push_back(class_text(kv.second));
        return out;
    });
}

void HostPipelineLink::name_classes_by(const Value& label_map) {
    with_pipeline([&](py::object p) {
        py::dict reverse;
        for (py::handle item : from_value(label_map).attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            // Turns label to index into index to label. If two labels share an index, the one that
            // comes later in the map stays.
            reverse[kv[1]] = kv[0];
        }
        py::setattr(p, "reverse_map", reverse);
    });
}

Value HostPipelineLink::sanitize_string_chars(const Value& v) {
    return with_pipeline([&](py::object p) { return kept(p.attr("_sanitize_string_chars")(from_value(v))); });
}

void HostPipelineLink::text_encoder(const Value& datasets) {
    with_pipeline([&](py::object p) { (void)p.attr("text_encoder")(from_value(datasets)); });
}

Value HostPipelineLink::sequence_encoding(const Value& datasets, const Value& label_map, std::int64_t max_len) {
    return with_pipeline([&](py::object p) {
        return kept(p.attr("sequence_encoding")(from_value(datasets), "label_map"_a = from_value(label_map),
                                                "max_len"_a = max_len));
    });
}

Value HostPipelineLink::features_sequence(const Value& X, std::int64_t d_model) {
    return with_pipeline([&](py::object p) { return kept(p.attr("_features_to_sequence")(from_value(X), "d_model"_a = d_model)); });
}

bool HostPipelineLink::training_necessary_condition(const Value& sequences, const Value& X_raw) {
    return with_pipeline(
        [&](py::object p) { return truth(p.attr("training_necessary_condition")(from_value(sequences), from_value(X_raw))); });
}

double HostPipelineLink::training_anisotropy(const Value& x) {
    return with_pipeline([&](py::object p) { return to_float(p.attr("anisotropy_measurement")(from_value(x))); });
}

double HostPipelineLink::qvr_of(const Value& x) {
    return with_pipeline([&](py::object p) { return to_float(p.attr("QVR_Encoder")(from_value(x))); });
}

// the training gate
bool HostPipelineLink::close_cached_answer(const Value& x, const Value& input_ids) {
    return with_pipeline([&](py::object p) {
        py::object match = p.attr("accurate_cache_lookup").attr("lookup")("x_mlp"_a = from_value(x), "input_ids"_a = from_value(input_ids));
        // A lookup that found nothing gives None, and an answer without a get method cannot be
        // asked for its similarity; both count as no close match.
        if (match.is_none() || !py::hasattr(match, "get")) return false;
        py::object sim = match.attr("get")("similarity");
        // The limit is inclusive, so a similarity of exactly 0.95 counts as close. A match that
        // carries no similarity does not.
        return !sim.is_none() && to_float(sim) >= 0.95;
    });
}

std::vector<Value> HostPipelineLink::mlp_training_features(const Value& rules, const Value& datasets, const Value& label_map) {
    return with_pipeline([&](py::object p) {
        std::vector<Value> out;
        // The host method must give exactly four items. They are passed on in its order, with None
        // turned into an empty value.
        for (py::object& v : unpack(p.attr("mlp_training_features")(from_value(rules), from_value(datasets),
                                                                    "label_map"_a = from_value(label_map)),
                                    4))
            out.push_back(kept(v));
        return out;
    });
}

Value HostPipelineLink::refit_sparse_data(const Value& X, const Value& texts) {
    return with_pipeline([&](py::object p) { return kept(p.attr("_refit_sparse_data")(from_value(X), from_value(texts))); });
}

Value HostPipelineLink::transformer_pooled_features(const Value& sequences) {
    return with_pipeline([&](py::object p) { return kept(p.attr("transformer_pooled_features")(from_value(sequences))); });
}

Value HostPipelineLink::shape_adaptation(const Value& X, std::int64_t input_dim) {
    return with_pipeline([&](py::object p) { return kept(p.attr("shape_adaptation")(from_value(X), input_dim)); });
}

void HostPipelineLink::initialize_model(const Value& X, const Value& input_dim, std::int64_t n_classes) {
    with_pipeline([&](py::object p) { (void)p.attr("initialize_model_")(from_value(X), from_value(input_dim), n_classes); });
}

void HostPipelineLink::lstm_setup_inference(const Value& X, const Value& y, const Value& input_ids) {
    with_pipeline([&](py::object p) {
        (void)p.attr("lstm_setup_inference")(from_value(X), from_value(y), "input_ids"_a = from_value(input_ids));
    });
}

std::int64_t HostPipelineLink::num_classes_for(const Value& label_map) {
    return with_pipeline([&](py::object p) {
        // Without a map the keyword is left out altogether, so the host method's own default
        // applies instead of an explicit None.
        if (label_map.is_none()) return int_like(p.attr("_get_num_classes")(), "num_classes");
        return int_like(p.attr("_get_num_classes")("label_map"_a = from_value(label_map)), "num_classes");
    });
}

std::pair<bool, std::string> HostPipelineLink::should_train_transformer(const Value& sequences, const Value& X_raw,
                                                                        const Value& ram_headroom_mb) {
    return with_pipeline([&](py::object p) {
        std::vector<py::object> gate =
            unpack(p.attr("_should_train_transformer")(from_value(sequences), from_value(X_raw), "min_seq_len"_a = 3,
                                                       "min_anisotropy"_a = 0.35, "min_samples"_a = 10,
                                                       "ram_headroom_mb"_a = from_value(ram_headroom_mb)),
                   2);
        const bool allowed = truth(gate[0]);
        // The accompanying text is read and returned only when training is allowed; a refusal
        // comes back with an empty string.
        return std::make_pair(allowed, allowed ? text_of(gate[1]) : std::string());
    });
}

std::optional<std::vector<PipelineLink::EncodedText>> HostPipelineLink::encode_dataset_texts(const Value& datasets) {
    return with_pipeline([&](py::object p) -> std::optional<std::vector<EncodedText>> {
        py::object encode = p.attr("encode"), vocab = p.attr("vocab");
        std::vector<EncodedText> out;
        for (py::handle item : from_value(datasets)) {
            // A dataset entry may be a text or a tuple or list whose first item is the text; an
            // empty tuple or list stays as it is and fails the text test below.
            py::object text = (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr())) && py::len(item) > 0
                                  ? py::object(item[py::int_(0)]) : py::reinterpret_borrow<py::object>(item);
            // One entry that is no text makes the whole result empty, dropping the encodings made
            // so far, so a caller gets either all the texts or none.
            if (!PyUnicode_Check(text.ptr())) return std::nullopt;
            py::object ids = encode(text, vocab);
            // The second field marks a blank text: strip() leaves nothing of "  ", so it is
            // marked, while " a " is not.
            out.push_back({kept(ids), !truth(text.attr("strip")())});
        }
        return out;
    });
}

double HostPipelineLink::attention_classifier_lr() {
    return with_pipeline([&](py::object p) { return to_float(p.attr("model2").attr("transformer_lr")); });
}

void HostPipelineLink::train_attention_classifier(const Value& x, const Value& targets, std::int64_t epochs,
                                                  const std::string& mode, double lr, bool embedded,
                                                  const Value& batch_size) {
    with_pipeline([&](py::object p) {
        (void)p.attr("model2").attr("train")(from_value(x), from_value(targets), "epochs"_a = epochs, "mode"_a = mode,
                                             "lr"_a = lr, "embedded"_a = embedded,
                                             "batch_size"_a = from_value(batch_size));
    });
}

void HostPipelineLink::train_host_dense_network(const Value& X, const Value& y, const Value& X_val, const Value& y_val,
                                                std::int64_t epochs, double lr, const Value& max_samples) {
    with_pipeline([&](py::object p) {
        (void)p.attr("model3").attr("train")(from_value(X), from_value(y), "X_val"_a = from_value(X_val),
                                             "y_val"_a = from_value(y_val), "epochs"_a = epochs, "lr"_a = lr,
                                             "max_samples_for_focused_fit"_a = from_value(max_samples));
    });
}

bool HostPipelineLink::load_pipeline_weights() {
    return with_pipeline([&](py::object p) {
        py::object loaded = p.attr("storage").attr("load_weights")(p.attr("memory_name"));
        // The answer is true exactly when load_weights returns the False object. None, 0 and other
        // false values give false here, so this must not be read as a success flag.
        return loaded.ptr() == Py_False;
    });
}

void HostPipelineLink::save_pipeline_weights() {
    with_pipeline(
        [&](py::object p) { (void)p.attr("storage").attr("save_weights")(p.attr("memory_name"), "model_type"_a = "Pipeline"); });
}

std::optional<std::string> HostPipelineLink::memory_name_text() {
    return with_pipeline([&](py::object p) -> std::optional<std::string> {
        py::object name = py::getattr(p, "memory_name", py::none());
        if (!PyUnicode_Check(name.ptr())) return std::nullopt;
        return utf8_pass(py::reinterpret_borrow<py::str>(name));
    });
}

std::string HostPipelineLink::memory_name_repr() {
    return with_pipeline([&](py::object p) { return repr(p.attr("memory_name")); });
}

std::string HostPipelineLink::quoted(const std::string& text) { return with_gil([&] { return host::repr(py::handle(str_from_pass(text))); }); }

std::int64_t HostPipelineLink::length_of(const Value& v) {
    return with_gil([&] { return static_cast<std::int64_t>(py::len(from_value(v))); });
}

std::vector<std::int64_t> HostPipelineLink::shape_of(const Value& v) {
    return with_gil([&] {
        std::vector<std::int64_t> out;
        // numpy's shape function also works on nested lists: three rows of two numbers give 3 and
        // 2. A scalar gives an empty vector.
        for (py::handle d : py::tuple(numpy().attr("shape")(from_value(v)))) out.push_back(d.cast<std::int64_t>());
        return out;
    });
}

std::int64_t HostPipelineLink::atleast_1d_rows(const Value& v) {
    // A scalar counts as one row, where length_of would raise because a number has no len().
    return with_gil([&] { return static_cast<std::int64_t>(py::len(numpy().attr("atleast_1d")(from_value(v)))); });
}

std::int64_t HostPipelineLink::int_of(const Value& v, const char* what) {
    return with_gil([&] { return int_like(from_value(v), what); });
}

double HostPipelineLink::float_of(const Value& v, const char* what) {
    return with_gil([&] { return float_like(from_value(v), what); });
}

std::string HostPipelineLink::item_text(const Value& v, std::int64_t i) {
    return with_gil([&] { return text_of(from_value(v)[py::int_(i)]); });
}

bool HostPipelineLink::first_is_text(const Value& v) {
    return with_gil([&] {
        py::object first = from_value(v)[py::int_(0)];  // IndexError when empty
        return PyUnicode_Check(first.ptr()) || py::isinstance(first, numpy().attr("str_"));
    });
}

bool HostPipelineLink::same_object(const Value& a, const Value& b) {
    // Tests identity, not equality: two separate arrays with the same contents give false.
    return with_gil([&] { return from_value(a).is(from_value(b)); });
}

std::int64_t HostPipelineLink::class_count(const Value& y) {
    return with_gil([&] {
        py::array a = numpy().attr("asarray")(from_value(y));
        // Labels with two axes are counted by their columns, so a shape of (100, 4) gives 4. Flat
        // labels are counted by distinct values: 0, 2, 2 gives 2, which can be less than the
        // largest label plus one.
        if (a.ndim() > 1) return static_cast<std::int64_t>(a.shape(1));
        return static_cast<std::int64_t>(py::len(numpy().attr("unique")(a)));
    });
}

Value HostPipelineLink::provided_rows(const Value& v) {
    return with_gil([&] {
        py::object xp = numpy().attr("asarray")(from_value(v));
        // A flat array of n entries becomes n rows of one column. This is the opposite of as_rows
        // and float_rows, which read it as one row of n columns.
        if (py::len(numpy().attr("shape")(xp)) == 1) xp = xp.attr("reshape")(-1, 1);
        return kept(xp);
    });
}

Value HostPipelineLink::array_copy(const Value& v) {
    return with_gil([&] { return kept(numpy().attr("array")(from_value(v), "copy"_a = true)); });
}

Value HostPipelineLink::int64_rows(const std::vector<Value>& rows) {
    return with_gil([&] {
        py::list l;
        for (const Value& r : rows) l.append(from_value(r));
        // The rows have to be of equal length, because numpy cannot form an int64 array from
        // ragged rows and raises.
        return kept(numpy().attr("asarray")(l, "dtype"_a = "int64"));
    });
}

Mat HostPipelineLink::float_rows(const Value& v) {
    return with_gil([&] {
        py::array_t<double> f = numpy().attr("array")(from_value(v), "dtype"_a = "float64");
        // A flat array is taken as one sample: n numbers become a 1 x n matrix.
        if (f.ndim() == 1) f = f.attr("reshape")(1, -1);
        return as_mat(f, "features");
    });
}

NdArray HostPipelineLink::float64_array(const Value& v) {
    return with_gil([&] { return as_nd(numpy().attr("asarray")(from_value(v), "dtype"_a = "float64"), "values"); });
}

Mat HostPipelineLink::matrix(const Value& v, const char* what) {
    return with_gil([&] { return as_mat(from_value(v), what); });
}

std::optional<std::vector<double>> HostPipelineLink::label_values(const Value& y) {
    return with_gil([&]() -> std::optional<std::vector<double>> {
        py::array arr = numpy().attr("asarray")(from_value(y));
        const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
        // Kinds b, i, u and f are booleans, signed and unsigned integers and floats. Text or
        // object labels give no value, so the caller can treat them differently without catching
        // an error.
        if (kind.find_first_of("biuf") == std::string::npos) return std::nullopt;
        // A single column, such as a shape of (100, 1), is flattened to 100 labels. Wider arrays,
        // one-hot rows among them, fail the next test and give no value.
        if (arr.ndim() == 2 && arr.shape(1) == 1) arr = arr.attr("ravel")();
        if (arr.ndim() != 1) return std::nullopt;
        py::array_t<double> f = numpy().attr("asarray")(arr, "dtype"_a = "float64");
        return std::vector<double>(f.data(), f.data() + f.size());
    });
}

std::optional<Mat> HostPipelineLink::numeric_rows(const Value& v, std::optional<std::int64_t> rows) {
    if (v.is_none()) return std::nullopt;
    return with_gil([&]() -> std::optional<Mat> {
        try {
            py::array a = numpy().attr("asarray")(from_value(v));
            const std::string kind = a.attr("dtype").attr("kind").cast<std::string>();
            if (kind.find_first_of("biuf") == std::string::npos) return std::nullopt;
            // A flat array is read as one column here, so n numbers make n rows; the row count
            // asked for is compared after this step.
            if (a.ndim() == 1) a = a.attr("reshape")(-1, 1);
            // When a row count is given, it has to match exactly: 99 rows where 100 are wanted
            // give no value instead of an error.
            if (a.ndim() != 2 || (rows && a.shape(0) != *rows)) return std::nullopt;
            return as_mat(numpy().attr("asarray")(a, "dtype"_a = "float64"), "rows");
        } catch (py::error_already_set& e) {
            // Ordinary errors from numpy mean that the value is not numeric rows.
            // KeyboardInterrupt and SystemExit lie outside Exception and are passed on.
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    });
}

std::string HostPipelineLink::str_of(const Value& v) { return with_gil([&] { return utf8_pass(py::str(from_value(v))); }); }

Value HostPipelineLink::as_array(const Value& v) { return with_gil([&] { return kept(numpy().attr("asarray")(from_value(v))); }); }

double HostPipelineLink::max_value(const Value& v) {
    return with_gil([&] { return to_float(numpy().attr("max")(from_value(v))); });
}

// ---- the dense network's evaluation

Value HostPipelineLink::dense_folds(const Value& X, const Value& y, const Value& k, const Value& seed) {
    return with_pipeline([&](py::object p) {
        py::object folds = p.attr("model3").attr("k_fold_split")(from_value(X), from_value(y), "k"_a = from_value(k),
                                                                 "seed"_a = from_value(seed));
        // An iterator is returned whether the host gave a list or a generator, because next_fold
        // advances it with PyIter_Next, which needs an iterator. It can be walked through once.
        return kept(py::iter(folds));
    });
}

std::optional<std::vector<Value>> HostPipelineLink::next_fold(const Value& folds) {
    return with_gil([&]() -> std::optional<std::vector<Value>> {
        PyObject* next = PyIter_Next(from_value(folds).ptr());
        if (!next) {
            // PyIter_Next gives null both at the end and on failure. The error flag separates
            // them; without this test a fold that failed would look like the last one.
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
        std::vector<Value> out;
        // A fold has to hold exactly four items, which are passed on in the host's order.
        for (py::object& v : unpack(py::reinterpret_steal<py::object>(next), 4)) out.push_back(kept(v));
        return out;
    });
}

void HostPipelineLink::train_host_dense_fold(const Value& X, const Value& y, std::int64_t epochs, double lr) {
    with_pipeline([&](py::object p) {
        (void)p.attr("model3").attr("train")(from_value(X), from_value(y), "epochs"_a = epochs, "lr"_a = lr);
    });
}

std::vector<std::int64_t> HostPipelineLink::dense_confusion_matrix(const Value& y_true, const Value& y_pred,
                                                                   std::int64_t n_classes) {
    return with_pipeline([&](py::object p) {
        py::array_t<std::int64_t> cm = p.attr("model3").attr("confusion_matrix")(from_value(y_true), from_value(y_pred), n_classes);
        return std::vector<std::int64_t>(cm.data(), cm.data() + cm.size());
    });
}

void HostPipelineLink::log_diagnostic(const Value& recorder, const std::string& name, double value,
                                      std::optional<std::int64_t> step) {
    with_gil([&] {
        py::object log = from_value(recorder).attr("log_scalar");
        // The step is left out of the call when there is none, so the recorder's own default
        // applies.
        if (step) log(name, value, "step"_a = *step);
        else log(name, value);
    });
}

bool HostPipelineLink::onehot_needed(const Value& y) {
    return with_pipeline([&](py::object p) { return truth(p.attr("_validate_onehot")(from_value(y))); });
}

Value HostPipelineLink::k_fold_step(const Value& X, const Value& y, std::int64_t input_dim, std::int64_t n_classes,
                                    const Value& k, const Value& seed) {
    return with_pipeline([&](py::object p) {
        py::dict result = p.attr("k_fold_cross_validate")(from_value(X), from_value(y), input_dim, n_classes,
                                                          "k"_a = from_value(k), "seed"_a = from_value(seed));
        return kept(result);
    });
}

PipelineLink::FoldSummary HostPipelineLink::fold_summary(const Value& result) {
    return with_gil([&] {
        py::object r = from_value(result);
        FoldSummary s;
        // The two numbers are read as doubles, while the matrix and the fold accuracies are kept
        // as text: the matrix as str() prints it and the accuracies by their repr.
        s.mean = to_float(r["mean_accuracy"]);
        s.stdev = to_float(r["std_accuracy"]);
        s.matrix_text = utf8_pass(py::str(r["confusion_matrix"]));
        s.accuracies_text = repr(r["fold_accuracies"]);
        return s;
    });
}
std::int64_t HostPipelineLink::block_classes() { return num_classes(); }

std::vector<PipelineLink::GateRow> HostPipelineLink::block_probability_gate(const BatchBlock& b) {
    return with_pipeline([&](py::object p) {
        return gate_first_rows(per_row_answers(p.attr("model_probability_gate"), from_value(b.ids), from_value(b.X)));
    });
}

PipelineLink::BlockPrediction HostPipelineLink::block_attention_predict(const BatchBlock& b) {
    return with_pipeline([&](py::object p) { return block_prediction(p.attr("model2"), from_value(b.ids)); });
}

Mat HostPipelineLink::block_dense_forward(const BatchBlock& b) {
    return with_pipeline([&](py::object p) {
        py::object d = p.attr("model3");
        if (d.is_none()) d = p.attr("mlp");
        return probability_block(d.attr("forward")(from_value(b.X)));
    });
}

std::vector<std::vector<double>> HostPipelineLink::calibrate_block_rows(const Mat& probs, const Value& attention,
                                                                        const BatchBlock& b,
                                                                        const std::vector<std::int64_t>& rows,
                                                                        const std::vector<std::int64_t>& classes) {
    return with_pipeline([&](py::object p) {
        // The method, the attention and the ids are fetched once before the loop and reused for
        // each row.
        py::object calibrate = p.attr("_calibrate_probs"), attn = from_value(attention), ids = from_value(b.ids);
        // rows and classes run in parallel: classes[i] is the target for rows[i]. No length check
        // is made, so classes must be at least as long as rows.
        std::vector<std::vector<double>> out;
        for (std::size_t i = 0; i < rows.size(); ++i)
            out.push_back(calibrated_row(calibrate, probs, rows[i], classes[i], attn, ids));
        return out;
    });
}

std::int64_t HostPipelineLink::prob_save_count() {
    return with_pipeline([](py::object p) { return int_like(p.attr("_prob_save_count"), "_prob_save_count"); });
}
void HostPipelineLink::set_prob_save_count(std::int64_t n) {
    with_pipeline([&](py::object p) { p.attr("_prob_save_count") = n; });
}
void HostPipelineLink::save_block_probability(const BatchBlock& b, std::int64_t k, const std::vector<double>& row) {
    with_pipeline([&](py::object p) { save_block_row(p, "modular_probability_saving", b, k, row); });
}

// The callback runs at once on the calling thread, and no lock is taken here.
void HostPipelineLink::in_write_section(const std::function<void()>& write) { write(); }

namespace {

// The link that holds its host object.
struct HostPipeline final : HostPipelineLink {
    HostRef ref;
    explicit HostPipeline(py::object o) : ref(wrap(std::move(o))) {}
    py::object object() const override { return unwrap(ref); }
};

// Null until set_native_pipeline_links is called; until then pipeline_link gives every pipeline
// other than None a HostPipeline.
NativeLinks native_links = nullptr;

}  // namespace

// This is a plain global without a lock, so it has to be set before other threads may be making
// links.
void set_native_pipeline_links(NativeLinks f) { native_links = f; }

PipelinePtr pipeline_link(py::object pipeline) {
    if (pipeline.is_none()) return nullptr;
    // The native factory is asked first, and a null answer from it means that the pipeline is not
    // one of its own and gets the general link below. A pipeline of None was already answered with
    // a null link.
    if (native_links)
        if (PipelinePtr own = native_links(pipeline)) return own;
    return std::make_shared<HostPipeline>(std::move(pipeline));
}

const HostRef* pipeline_ref(const PipelinePtr& link) {
    // The pointer leads into the link, so it is valid only while the caller keeps the link alive.
    // A null link, or one of another class, gives null.
    if (auto* h = dynamic_cast<HostPipeline*>(link.get())) return &h->ref;
    return nullptr;
}

void visit_pipeline(GcVisit& visit, const PipelinePtr& copy) {
    // A count of 2 stands for the owner's pointer and the copy passed in. With further holders the
    // host reference is not the owner's alone, and reporting it could make Python's collector take
    // a pipeline still in use for garbage.
    if (copy.use_count() != 2) return;
    if (const HostRef* r = pipeline_ref(copy)) visit(*r);
}

py::object pipeline_object(const PipelinePtr& link) {
    // The cast is to the base class, so other links derived from HostPipelineLink also give their
    // object. A null link or one of an unrelated class gives None.
    if (auto h = std::dynamic_pointer_cast<HostPipelineLink>(link)) return h->object();
    return py::none();
}

namespace {
thread_local PyObject* explained_texts = nullptr;  // borrowed from the innermost scope
// Head of this thread's chain of open scopes, linked through outer_. It and explained_texts have
// to change together, or note would alter a scope other than the one whose texts are current.
thread_local ExplainedTexts* innermost_scope = nullptr;
}

// Opens a scope: the previous texts and scope are saved before the globals are pointed at this
// one. The scope owns its texts, which keeps the borrowed global pointer valid. The global holds
// the object's address, so a scope has to stay where it was built.
ExplainedTexts::ExplainedTexts(py::object texts)
    : texts_(std::move(texts)), previous_(explained_texts), outer_(innermost_scope) {
    explained_texts = texts_.ptr();
    innermost_scope = this;
}

ExplainedTexts::~ExplainedTexts() {
    // Restoring the saved pointers is right only when scopes close in the reverse order of opening
    // and on the thread that opened them, as local variables do.
    explained_texts = previous_;
    innermost_scope = outer_;
}

void ExplainedTexts::note(py::object texts) {
    if (!innermost_scope) return;
    // Replaces the texts of the innermost scope, which releases the old ones, so the global
    // pointer is renewed on the next line. Outer scopes are not touched, and the pointers that
    // inner scopes saved therefore stay valid. Without an open scope the texts are dropped.
    innermost_scope->texts_ = std::move(texts);
    explained_texts = innermost_scope->texts_.ptr();
}

bool ExplainedTexts::open() { return innermost_scope != nullptr; }

py::object ExplainedTexts::current() {
    if (!explained_texts) return py::none();
    // The caller gets a reference of its own, so the texts outlive the scope if the caller keeps
    // them.
    return py::reinterpret_borrow<py::object>(explained_texts);
}

}  // namespace vk::host
