// PipelinePredictionManager.regular_prediction_method and the host steps the
// flows share: the pipeline's operations are called by name on the manager's
// pipeline; the flow itself runs in plain C++ (roads/flow_regular.hpp) over
// the manager's side of its ports (ManagerFlowHost, RegularSteps).
#include "prediction/bind_flows.hpp"

#include <functional>
#include <memory>
#include <unordered_map>

#include "core/console.hpp"
#include "core/host/attention_host.hpp"
#include "core/host/gc.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "models/mlp.hpp"
#include "core/host/live_map.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "kernels/pool.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "pipeline/features.hpp"
#include "pipeline/pipeline.hpp"
#include "prediction/background.hpp"
#include "prediction/dict_shape.hpp"
#include "prediction/text_ids.hpp"
#include "roads/flow_regular.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {

py::module_ numpy_module() { return py::module_::import("numpy"); }

// Inverts a label map so that a class leads to its label. Labels that share a class overwrite one
// another in iteration order: {"a": 0, "b": 0} gives {0: "b"}.
py::dict reverse_map_of(py::handle label_map) {
    py::dict out;
    // The library's own label maps are plain dicts, read without a host call.
    if (PyDict_CheckExact(label_map.ptr())) {
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(label_map)) out[v] = k;
        return out;
    }
    // Anything that is not exactly a dict, subclasses included, is read through its own items(),
    // so an overridden one is respected. Each item has to be a tuple of key and value, because the
    // cast below does not check it.
    for (py::handle item : label_map.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        out[kv[1]] = kv[0];
    }
    return out;
}

// Turns the reversed map into the table the native flow looks labels up in. The entry count is
// taken from the whole map before filtering, so it also counts keys that are then skipped: {0:
// "a", "x": "b"} counts 2 entries but adds one label.
LabelTable label_table(py::handle reverse_map) {
    LabelTable t;
    py::dict m = py::reinterpret_borrow<py::dict>(reverse_map);
    t.entries = m.size();
    py::object integer;  // numpy's integer type, asked for only for a key that is no int
    for (auto [k, v] : m) {
        // Only integer keys can be found by a class index.
        if (!PyLong_Check(k.ptr())) {
            if (!integer) integer = numpy_module().attr("integer");
            // A key that is neither a Python int nor a numpy integer, such as "x" or 2.0, is
            // passed over without an error.
            if (!py::isinstance(k, integer)) continue;
        }
        std::int64_t cls = 0;
        try {
            cls = host::int_like(k, "class index");
        } catch (const OverflowError&) {
            // A key too large for 64 bits cannot equal a class index, so it is dropped and the
            // rest of the table is still built.
            continue;
        }
        t.add(cls, host::to_value(v));
    }
    return t;
}

// The caller names the keyword under which the value is passed, so one helper serves several
// arguments of _get_num_classes. An answer of None is reported as 0 classes.
std::int64_t class_count(py::handle pipe, const char* keyword, py::handle value) {
    py::object n = pipe.attr("_get_num_classes")(**py::dict(py::arg(keyword) = value));
    return n.is_none() ? 0 : host::int_like(n, "the number of classes");
}

bool list_or_array(py::handle v) { return PyList_Check(v.ptr()) || py::isinstance<py::array>(v); }

Mat rows_of(py::handle v, const char* what) {
    // An array that already holds doubles is borrowed as it is. Lists and arrays of other types,
    // float32 for example, go through numpy.asarray first, so the matrix below is built from
    // float64 data in both cases.
    py::array a = py::isinstance<py::array_t<double>>(v) ? py::reinterpret_borrow<py::array>(v)
                                                         : py::array(numpy_module().attr("asarray")(v, "dtype"_a = "float64"));
    if (a.ndim() > 2) throw ValueError(std::string(what) + " must be rows of probabilities, not an array of " +
                                       std::to_string(a.ndim()) + " dimensions");
    return host::as_mat(a, what);
}

namespace {

// Answers false for None and for a host's own network, since only a library MLP can be asked. The
// shared lock lets the layers and the trained flag be read together, not halfway through a change
// by another thread.
bool trained_network(py::handle net) {
    if (!py::isinstance<models::MLP>(net)) return false;
    const models::MLP& m = net.cast<const models::MLP&>();
    host::SharedLock held(m);
    return !m.layers.empty() && m.trained_once;
}

}  // namespace

// Picks the network in this order: a host's own or trained model3, a trained mlp, an untrained
// model3, and last whatever mlp is, which may be None. An untrained library model3 beside a
// trained mlp therefore gives mlp.
py::object dense_network(py::handle pipe) {
    py::object model3 = py::getattr(pipe, "model3", py::none());
    // A host's own network is used as it is; a library network only once trained.
    if (!model3.is_none() && (!py::isinstance<models::MLP>(model3) || trained_network(model3))) return model3;
    py::object mlp = py::getattr(pipe, "mlp", py::none());
    if (trained_network(mlp)) return mlp;
    return model3.is_none() ? mlp : model3;
}

// Asks for a library pipeline, a fitted vectoriser and a trained library network together.
// scikit-learn vectorisers gain vocabulary_ when fitted, hence that test. A host's own model3 is
// chosen by dense_network but does not pass trained_network, so a pipeline with one answers false.
bool models_trained(py::handle pipe) {
    if (!py::isinstance<pipeline::Pipeline>(pipe)) return false;
    py::object tfidf = py::getattr(pipe, "tfidf", py::none());
    if (tfidf.is_none() || !py::hasattr(tfidf, "vocabulary_")) return false;
    return trained_network(dense_network(pipe));
}

// Puts the titles first and the label names after them; iterating the label map yields its keys.
// Two titles and three labels give five texts, with the titles in rows 0 and 1.
// RegularSteps::attention relies on this order to reuse the titles' ids, so keep it.
py::list texts_as_trained(py::handle titles, py::handle label_map) {
    py::list texts;
    for (py::handle t : titles) texts.append(PyTuple_Check(t.ptr()) ? py::str(t[py::int_(0)]) : py::str(t));
    for (py::handle l : label_map) texts.append(py::str(l));
    return texts;
}

py::object rows_of_texts(py::handle pipe, py::handle texts) {
    py::object rows = pipe.attr("tfidf").attr("transform")(texts);
    // A vectoriser may answer with a SciPy sparse matrix, which numpy.asarray does not spread out
    // into rows; toarray has to come first.
    if (py::hasattr(rows, "toarray")) rows = rows.attr("toarray")();
    return numpy_module().attr("asarray")(rows, "dtype"_a = "float64");
}

// Returns the texts along with their rows, so that a caller can encode exactly the texts the rows
// were made from, in the same order.
std::pair<py::object, py::object> rows_as_trained(py::handle pipe, py::handle titles, py::handle label_map) {
    py::list texts = texts_as_trained(titles, label_map);
    return {texts, rows_of_texts(pipe, texts)};
}

// Does nothing on a pipeline without the method, so a host's own pipeline need not provide it.
void cover_vocabulary(py::handle pipe) {
    if (py::hasattr(pipe, "_sync_vocab_to_embedding")) pipe.attr("_sync_vocab_to_embedding")();
}

namespace {

// The token ids of `texts` as rows of an int64 array, encoded in one pass
// without a host call per text, when the pipeline encodes with the library's
// own encode over its own vocabulary; nullopt otherwise (and for no texts or
// no columns, where the host's array of rows has another shape). Gives what
// numpy.array([encode(t, vocab) for t in texts]) gives, truncation lines
// printed in the same order.
bool own_encode(py::handle pipe) {
    // Both tests are needed: another class has an encoding of its own, and even a library pipeline
    // may have had encode replaced by the host, in which case the replacement has to be called for
    // every text.
    return py::isinstance<pipeline::Pipeline>(pipe) && !pipeline::bind::host_override(pipe, "encode");
}

std::optional<py::object> native_title_ids(py::handle pipe, py::handle vocab, const py::list& texts,
                                           EncodedTexts* kept = nullptr) {
    if (!own_encode(pipe)) return std::nullopt;
    // Only the library's live map has a C++ map behind it that can be read without the GIL. Any
    // other vocabulary, a plain dict included, sends the caller to the encoding that goes text by
    // text.
    if (!py::isinstance<host::LiveMap<std::int64_t>>(vocab)) return std::nullopt;
    const pipeline::Pipeline& p = pipe.cast<const pipeline::Pipeline&>();
    const std::int64_t L = p.settings.max_seq_len.get(), pad = p.settings.pad_idx.get(), unk = p.settings.unk_idx.get();
    const auto n = static_cast<std::size_t>(py::len(texts));
    if (n == 0 || L <= 0) return std::nullopt;
    // The copied shared pointer keeps this map alive through the encoding below, even if the
    // pipeline is given another vocabulary while the GIL is released.
    const std::shared_ptr<pipeline::Vocab> map = vocab.cast<const host::LiveMap<std::int64_t>&>().map;
    // Texts that are no str, or blank, encode as padding alone.
    std::vector<std::optional<std::string>> docs(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::handle t = PyList_GET_ITEM(texts.ptr(), static_cast<py::ssize_t>(i));
        if (!PyUnicode_Check(t.ptr())) continue;
        std::string s = host::utf8_pass(py::reinterpret_borrow<py::str>(t));
        if (!text::is_blank(s)) docs[i] = std::move(s);
    }
    // The GIL can be released here because the texts were copied into C++ strings above and no
    // Python object is touched inside the call.
    TextIdRows rows = host::nogil([&] { return text_id_rows(*map, std::move(docs), L, pad, unk); });
    print_truncations(rows, n);
    py::array_t<std::int64_t> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(L)});
    // The ids are copied out before the rows are moved into kept. The host thus gets an array of
    // its own, and writing to it does not change the ids that title_ids_again reads later.
    std::copy(rows.ids.begin(), rows.ids.end(), out.mutable_data());
    if (kept) kept->rows = std::move(rows);
    return py::object(std::move(out));
}

// Takes the first element of a tuple title and any other title as it stands. Unlike
// texts_as_trained it does not convert to str: title_ids_again compares these objects by identity,
// and a value that is no str has to stay recognisable to the native encoding.
py::list title_texts(py::handle titles) {
    py::list texts;
    for (py::handle t : titles)
        texts.append(PyTuple_Check(t.ptr()) ? py::object(t[py::int_(0)]) : py::reinterpret_borrow<py::object>(t));
    return texts;
}

}  // namespace

py::object title_ids(py::handle pipe, py::handle titles) {
    EncodedTexts unused;
    return title_ids(pipe, titles, unused);
}

// Gives the titles' ids out of an earlier native encoding when the titles are its leading texts,
// and nullopt when the caller has to encode them anew. Only exact str objects are compared, and by
// identity: a str cannot change, so the same object is the same text and no characters need
// comparing.
std::optional<py::object> title_ids_again(py::handle pipe, py::handle titles, const EncodedTexts& kept) {
    // The rows are empty unless the native encoding succeeded, so this test also guards the reads
    // of kept.texts below.
    if (kept.rows.words.empty()) return std::nullopt;
    py::list texts = title_texts(titles);
    const auto n = static_cast<std::size_t>(py::len(texts));
    if (n == 0 || n > kept.rows.words.size()) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* t = PyList_GET_ITEM(texts.ptr(), static_cast<py::ssize_t>(i));
        if (!PyUnicode_CheckExact(t) || t != PyList_GET_ITEM(kept.texts.ptr(), static_cast<py::ssize_t>(i)))
            return std::nullopt;
    }
    const auto L = static_cast<std::size_t>(kept.rows.max_len);
    py::array_t<std::int64_t> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(L)});
    // Rows lie one after another, so the first n rows are the first n * L ids: two titles of
    // length 8 take the first 16.
    std::copy(kept.rows.ids.begin(), kept.rows.ids.begin() + static_cast<std::ptrdiff_t>(n * L), out.mutable_data());
    // The lines the encoding printed of these texts, printed again as encoding them again would.
    print_truncations(kept.rows, n);
    // The pipeline's texts shrink to the titles here, just as title_ids would leave them, so that
    // they match the rows returned.
    pipe.attr("texts") = texts;
    host::ExplainedTexts::note(texts);
    return py::object(std::move(out));
}

py::object title_ids(py::handle pipe, py::handle titles, EncodedTexts& kept) {
    // The library's own encode is run natively and not read; a replaced one is read as before.
    py::object vocab = pipe.attr("vocab"), encode = own_encode(pipe) ? py::object() : pipe.attr("encode");
    py::list texts = title_texts(titles);
    // Cleared before the attempt, so that after a fallback kept is empty and title_ids_again
    // declines, instead of matching old rows with new texts.
    kept = EncodedTexts{};
    if (std::optional<py::object> ids = native_title_ids(pipe, vocab, texts, &kept)) {
        kept.texts = texts;
        pipe.attr("texts") = texts;
    host::ExplainedTexts::note(texts);
        return *ids;
    }
    py::list rows;
    // Reached when the library's own encode was expected to run natively but the native pass
    // declined, for instance for an empty list of texts or a plain dict as vocabulary.
    if (!encode) encode = pipe.attr("encode");
    for (py::handle text : texts) rows.append(encode(text, vocab));
    // The explanation step of a hybrid prediction reads the texts of the rows
    // from the pipeline, where input_encoding would have left them.
    pipe.attr("texts") = texts;
    host::ExplainedTexts::note(texts);
    return numpy_module().attr("array")(rows);
}

// Gives the first part of what the ensemble's _get_lstm_probs returns, or None when there is no
// cache, no label_bins in it, or no need for the hint.
py::object lstm_hint(py::handle pipe, py::handle input_ids, py::handle X, bool needed) {
    py::object cache = py::getattr(pipe, "cache", py::none());
    if (cache.is_none() || !host::truth(cache)) return py::none();
    // The library's own cache is a plain dict, asked without a host call.
    const bool has_bins = PyDict_CheckExact(cache.ptr()) ? py::reinterpret_borrow<py::dict>(cache).contains("label_bins")
                                                         : host::truth(cache.attr("__contains__")("label_bins"));
    if (!has_bins) return py::none();
    // Printed before the test of needed, so the line appears whenever label_bins are cached, even
    // if the hint itself is not computed.
    io::print("[=] label_bins cache found!");
    if (!needed) return py::none();
    py::object label_bins = cache["label_bins"];
    py::object hint = pipe.attr("ensemble").attr("_get_lstm_probs")(input_ids, X, "label_bins"_a = label_bins);
    return hint[py::int_(0)];
}

namespace {

// The keys of the records and the host texts of their labels, made once per
// call instead of once per record (a thousand titles make some 20,000 keys
// and labels).
struct RecordTexts {
    // These keys have to stay declared before the shapes below: members are initialised in the
    // order of declaration, and each shape is built from these strings.
    py::str title{"title"}, expected{"expected"}, predicted{"predicted"}, confidence{"confidence"}, index{"index"},
        mlp_prediction{"mlp_prediction"}, mlp_confidence{"mlp_confidence"},
        transformer_prediction{"transformer_prediction"}, transformer_confidence{"transformer_confidence"},
        top_predictions{"top_predictions"}, mlp_top_predictions{"mlp_top_predictions"},
        transformer_top_predictions{"transformer_top_predictions"}, label{"label"};
    std::unordered_map<std::string, py::object> labels;
    // The records' shapes: without ranked lists, with them, and with the attention classifier's too.
    DictShape plain{title, expected, predicted, confidence, index, mlp_prediction, mlp_confidence,
                    transformer_prediction, transformer_confidence};
    DictShape ranked{title, expected, predicted, confidence, index, mlp_prediction, mlp_confidence,
                     transformer_prediction, transformer_confidence, top_predictions, mlp_top_predictions};
    DictShape ranked_all{title, expected, predicted, confidence, index, mlp_prediction, mlp_confidence,
                         transformer_prediction, transformer_confidence, top_predictions, mlp_top_predictions,
                         transformer_top_predictions};
    DictShape entry{label, confidence};

    // Converts a text label once and then hands the same Python object to every record that
    // carries it. Values that are no text are converted on each call.
    py::object label_of(const Value& v) {
        const std::string* s = v.text();
        if (!s) return host::from_value(v);
        auto it = labels.find(*s);
        if (it == labels.end()) it = labels.emplace(*s, host::from_value(v)).first;
        return it->second;
    }
};

py::list ranked_list(const std::vector<TopPrediction>& rows, RecordTexts& texts) {
    py::list out(rows.size());
    std::size_t i = 0;
    for (const TopPrediction& t : rows) {
        py::dict d = texts.entry.make();
        put(d, texts.label, texts.label_of(t.label));
        put(d, texts.confidence, py::float_(t.confidence));
        out[i++] = std::move(d);
    }
    return out;
}

// Compares as the host's == does, except that an object always equals itself. A negative result
// means the comparison raised, and that error has to be thrown on rather than read as an answer.
bool equal(py::handle a, py::handle b) {
    const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// Whether a titled pass can do without the attention classifier's weights:
// their one reader there is the batch calibration, which a title needs only
// for a dense class the classifier lacks. When the library's own dense network
// answers no class beyond the library's own classifier's, no title can.
bool titled_weights_unread(py::handle pipe, py::handle model2) {
    if (!py::isinstance<Transformer>(model2) || !pipeline::bind::own_model_method<Transformer>(model2, "forward"))
        return false;
    py::object model3 = py::getattr(pipe, "model3", py::none());
    if (!py::isinstance<models::MLP>(model3) || !pipeline::bind::own_model_method<models::MLP>(model3, "forward"))
        return false;
    // Takes the number of classes the dense network can answer from the column count of its last
    // layer; -1, for a network without layers, makes the answer false. With 10 dense classes and
    // 12 in the classifier the weights go unread; with 14 against 12 a title could land in class
    // 12 or 13, so they are kept.
    std::int64_t width = -1;
    {
        const auto& m = model3.cast<const models::MLP&>();
        // This lock ends with the block, before the classifier's lock is taken, so the two are not
        // held together here.
        host::SharedLock held(m);
        if (!m.layers.empty() && m.layers.back()) width = m.layers.back()->W.cols();
    }
    const auto& t = model2.cast<const Transformer&>();
    host::SharedLock held(t);
    return width >= 0 && t.num_classes() >= width;
}

}  // namespace

py::object probs_without_weights(Transformer& t, py::handle input_ids, py::handle qvr, bool embedded) {
    const attention::ForwardOptions o = roads::titled_pass_options(host::opt_float(qvr));
    std::optional<NdArray> x;
    std::optional<attention::IdBatch> ids;
    // Exactly one of the two inputs is filled, and the other reaches the pass as a null pointer.
    // The host's arguments are read before the lock is taken and the GIL released.
    if (embedded) x = host::embedded_arg(input_ids);
    else ids = host::ids_arg(input_ids, 0);
    host::ExclusiveLock l(t);
    return host::to_numpy(host::nogil([&] { return roads::titled_pass_rows(t, x ? &*x : nullptr, ids ? &*ids : nullptr, o); }));
}

// Runs the pass as asked and, if it fails, once more as token ids. An error in the second run goes
// to the caller. An interrupt is thrown on at once, so that it stops the call instead of starting
// the second pass.
py::object titled_probs(Transformer& t, py::handle input_ids, py::handle qvr, bool embedded) {
    try {
        return probs_without_weights(t, input_ids, qvr, embedded);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave here and
        // are not answered with a retry.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
    }
    return probs_without_weights(t, input_ids, qvr, false);
}

// Starts the titled pass beside the calling thread, or returns null when it should run in line: a
// pool one thread wide, input that is no two-dimensional int64 array, no rows, or more cells than
// kMaxTokens. 100 rows of 32 ids count as 3200 cells.
std::unique_ptr<PassAside> PassAside::start(Transformer& t, py::handle input_ids, py::handle qvr, bool embedded) {
    if (pool::width() <= 1 || !py::isinstance<py::array_t<std::int64_t>>(input_ids)) return nullptr;
    py::array a = py::reinterpret_borrow<py::array>(input_ids);
    if (a.ndim() != 2 || a.shape(0) == 0 || a.shape(0) * a.shape(1) > kMaxTokens) return nullptr;
    auto p = std::make_unique<PassAside>();
    attention::ForwardOptions o;
    std::optional<NdArray> x;
    attention::IdBatch ids;
    try {
        o = roads::titled_pass_options(host::opt_float(qvr));
        if (embedded) x = host::embedded_arg(input_ids);
        // Unlike in probs_without_weights, the token ids are read for embedded input too, so the
        // run is handed both forms.
        ids = host::ids_arg(input_ids, 0);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;  // the calling thread's road meets the same error in its own order
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        return nullptr;
    }
    p->run_.emplace(t, std::move(x), std::move(ids), std::move(o));
    return p;
}

PassAside::~PassAside() {
    // The run is ended with the GIL released if this thread holds it, because the pass may be
    // waiting on a lock whose holder needs the GIL. A thread without the GIL skips this block and
    // leaves the run to the member's own destructor.
    if (run_ && PyGILState_Check()) {
        py::gil_scoped_release release;
        run_.reset();
    }
}

// Waits for the rows with the GIL released and takes it back only to build the numpy array, so it
// has to be called with the GIL held.
py::object PassAside::probs() { return host::to_numpy(host::nogil([&] { return rows(); })); }

Mat PassAside::rows() { return run_->rows(); }

// None becomes an empty Value, which is what the flow's tests for a missing argument look for; any
// other object is wrapped, not converted.
Value flow_value(py::handle v) {
    return v.is_none() ? Value() : Value(host::wrap(py::reinterpret_borrow<py::object>(v)));
}

// Like the other ports below, this takes the GIL for itself, so the native flow can call it
// without holding it.
bool ManagerFlowHost::models_trained() {
    return host::with_gil([&] { return bind::models_trained(pipe_); });
}

Value ManagerFlowHost::texts_as_trained(const Value& titles, const Value& label_map) {
    return host::with_gil(
        [&] { return flow_value(bind::texts_as_trained(host::from_value(titles), host::from_value(label_map))); });
}

Value ManagerFlowHost::rows_of_texts(const Value& texts) {
    return host::with_gil([&] { return flow_value(bind::rows_of_texts(pipe_, host::from_value(texts))); });
}

std::array<Value, 4> ManagerFlowHost::train_val_split(const Value& X, const Value& y) {
    return host::with_gil([&] {
        auto parts = host::unpack(bind::train_val_split(self_, host::from_value(X), host::from_value(y)), 4);
        return std::array<Value, 4>{flow_value(parts[0]), flow_value(parts[1]), flow_value(parts[2]),
                                    flow_value(parts[3])};
    });
}

// Also keeps the reversed map, which sample_prediction passes on with each sample. It therefore
// has to run before the first sample_prediction of a call.
LabelTable ManagerFlowHost::labels(const Value& label_map) {
    return host::with_gil([&] {
        py::dict reverse = reverse_map_of(host::from_value(label_map));
        reverse_ = reverse;
        return label_table(reverse);
    });
}

Value ManagerFlowHost::sample_prediction(std::int64_t i, const roads::SampleValues& a) {
    return host::with_gil([&] {
        using host::from_value;
        // The converted arguments are held in named locals so that they stay alive until the
        // sample has been answered.
        const py::object mlp = from_value(a.mlp_probs), target = from_value(a.target_probs),
                         target_idx = from_value(a.target_idx), trans = from_value(a.trans_probs),
                         lstm = from_value(a.lstm_probs), lstm_idx = from_value(a.lstm_idx),
                         attn = from_value(a.attn_weights), ids = from_value(a.input_ids);
        const SampleArgs args{mlp, target, target_idx, trans, lstm, lstm_idx, attn, ids, a.num_classes, reverse_};
        return flow_value(bind::sample_prediction(self_, i, args));
    });
}

namespace {

// The manager's side of the regular flow (roads/flow_regular.hpp): the call's
// encoding, its attention pass and its records, kept between the steps.
class RegularSteps final : public roads::RegularHost {
public:
    RegularSteps(py::object self, py::object pipe, const CallContext& call)
        : self_(std::move(self)), pipe_(std::move(pipe)), call_(call) {}

    py::list results;

    // Encodes all the texts and remembers the result in encoded_, from which attention can later
    // take the titles' rows.
    Value text_ids(const Value& datasets) override {
        return host::with_gil([&] { return flow_value(title_ids(pipe_, host::from_value(datasets), encoded_)); });
    }
    bool vectors(const Value& input_ids) override {
        return host::with_gil([&] { return list_or_array(host::from_value(input_ids)); });
    }
    // Asking for the transformer is not enough: without a vocabulary, or with an empty one, there
    // is nothing to encode with and the answer is false.
    bool attention_in_use(bool use_transformer) override {
        return host::with_gil([&] {
            py::object vocab = py::getattr(pipe_, "vocab", py::none());
            return use_transformer && !vocab.is_none() && host::truth(vocab);
        });
    }
    // Takes one of three roads. Without titles it runs a single pass and lets an error through.
    // With titles whose weights go unread it takes the probabilities alone, beside this thread or
    // in line, and leaves a way to get the weights later. Otherwise it runs the full pass with its
    // retry and keeps both results.
    roads::AttentionRows attention(const Value& ids, const Value& titles, bool use_embedded) override {
        return host::with_gil([&] {
            py::object input_ids = host::from_value(ids), model2 = pipe_.attr("model2"), pair;
            const bool titled = !titles.is_none();
            // The rows as trained hold the titles' texts first: their ids are already made.
            if (titled) {
                py::object t = host::from_value(titles);
                std::optional<py::object> again = title_ids_again(pipe_, t, encoded_);
                input_ids = again ? *again : title_ids(pipe_, t);
            }
            py::object qvr = model2.attr("QVR_Encoder")(input_ids);
            // Everything is captured by value because this function may be stored in
            // titled_weights_ and called after attention has returned.
            auto pass = [model2, ids = input_ids, qvr](bool embedded) {
                return model2.attr("forward")(ids, "QVR"_a = qvr, "embedded"_a = embedded, "training"_a = false);
            };
            // A titled pass that fails as embedded input is run again as token ids.
            auto forward = [pass, use_embedded] {
                return or_retry([&] { return pass(use_embedded); }, [&] { return pass(false); });
            };
            if (!titled) {
                pair = pass(use_embedded);
            } else if (titled_weights_unread(pipe_, model2)) {
                // With the feature rows' vectoriser fitted, nothing the calling
                // thread does before it reads the rows touches the classifier.
                if (py::hasattr(pipe_, "tfidf") && !pipe_.attr("tfidf").is_none())
                    aside_ = PassAside::start(model2.cast<Transformer&>(), input_ids, qvr, use_embedded);
                if (aside_) {
                    aside_model_ = model2;
                    alone_.emplace();
                } else {
                    trans_probs_ = titled_probs(model2.cast<Transformer&>(), input_ids, qvr, use_embedded);
                }
                // Getting the weights repeats the whole forward pass, so it is put off until
                // batch_calibration finds that it needs them. Element 1 of the pair is the
                // weights, element 0 the probabilities.
                titled_weights_ = [forward] { return host::unpack(forward(), 2)[1]; };
            } else {
                pair = forward();
            }
            // The pair stays null on the road without weights. There the probabilities are already
            // set, or still None while the pass runs aside; the last field returned below tells
            // the flow which of the two holds.
            if (pair) {
                auto pa = host::unpack(pair, 2);
                trans_probs_ = pa[0];
                attn_weights_ = pa[1];
            }
            return roads::AttentionRows{flow_value(input_ids), flow_value(trans_probs_), flow_value(attn_weights_),
                                        aside_ != nullptr};
        });
    }
    std::optional<Mat> attention_rows() override {
        if (aside_) {
            // The pass's thread may wait for the classifier's lock, whose holder may wait for the GIL.
            Mat rows = host::nogil([&] { return aside_->rows(); });
            // The pass has finished, so the calling thread's products may use the pool again.
            alone_.reset();
            return rows;
        }
        // None here means that attention was not run or gave no probabilities, which the flow has
        // to tell apart from an empty matrix.
        if (trans_probs_.is_none()) return std::nullopt;
        return rows_of(trans_probs_, "trans_probs");
    }
    // Fits on the titles only when the pipeline has no vectoriser yet, and leaves an existing one
    // as it is.
    void ensure_vectoriser(const Value& titles) override {
        host::with_gil([&] {
            if (!py::hasattr(pipe_, "tfidf") || pipe_.attr("tfidf").is_none())
                pipe_.attr("initialize_fitting")(host::from_value(titles));
        });
    }
    roads::DenseRows dense_rows(const Value& X, const Value& y) override {
        return host::with_gil([&] {
            py::object probs = dense_network(pipe_).attr("forward")(host::from_value(X), "y"_a = host::from_value(y));
            py::array a = py::isinstance<py::array>(probs) ? py::reinterpret_borrow<py::array>(probs)
                                                           : py::array(numpy_module().attr("asarray")(probs));
            // Stricter than rows_of: a single flat row is refused too, since each sample needs a
            // row of its own. The host's object is returned beside the matrix because the
            // pipeline's calibration is later called with it.
            if (a.ndim() != 2)
                throw ValueError("the dense network must give rows of class probabilities, not an array of " +
                                 std::to_string(a.ndim()) + " dimensions");
            return roads::DenseRows{flow_value(probs), host::as_mat(a, "mlp_probs")};
        });
    }
    std::optional<double> anisotropy(const Value& input_ids) override {
        return host::with_gil([&]() -> std::optional<double> {
            py::object a = pipe_.attr("anisotropy_measurement")(host::from_value(input_ids));
            if (a.is_none()) return std::nullopt;
            return host::float_like(a, "anisotropy");
        });
    }
    // First half of making the records: fills in what the dense network already knows and returns
    // the titles' texts for the native part. finish_records adds the rest. Titles and dense
    // answers are matched by position, so their order has to agree.
    std::vector<TitleText> begin_records(const Value& titles_v, const std::vector<DenseAnswer>& dense, bool show_proba,
                                         bool with_attention) override {
        return host::with_gil([&] {
            py::object titles = host::from_value(titles_v);
            RecordTexts& keys = keys_.emplace();
            const std::size_t n = dense.size();
            std::vector<TitleText> texts;
            shown_.assign(n, py::object());
            std::vector<py::object> expected(n, py::none()), predicted(n);
            texts.reserve(n);
            std::size_t i = 0;
            for (py::handle title : titles) {
                if (i == n) break;
                shown_[i] = py::reinterpret_borrow<py::object>(title);
                if (PyTuple_Check(title.ptr())) {
                    py::tuple tup = py::reinterpret_borrow<py::tuple>(title);
                    // ("Foo", "Bar") shows "Foo" and expects "Bar"; ("Foo",) expects nothing; an
                    // empty tuple shows None.
                    shown_[i] = tup.empty() ? py::object(py::none()) : py::object(tup[0]);
                    if (tup.size() >= 2) expected[i] = tup[1];
                }
                predicted[i] = keys.label_of(dense[i].label);
                TitleText text{host::utf8_pass(py::str(shown_[i])), std::nullopt, false};
                // An expected label that is None, "" or 0 leaves the title without an expectation
                // and not counted as right, though the record still carries the value as given.
                if (!expected[i].is_none() && host::truth(expected[i])) {
                    text.expected = host::utf8_pass(py::str(expected[i]));
                    // Compared as host objects, before any conversion to text: an expected 1 does
                    // not match a predicted "1".
                    text.right = equal(predicted[i], expected[i]);
                }
                texts.push_back(std::move(text));
                ++i;
            }
            shown_.resize(i);  // a sequence may yield fewer titles than its length says
            const DictShape& shape = !show_proba ? keys.plain : with_attention ? keys.ranked_all : keys.ranked;
            // All the slots share one empty dict at first, so the loop has to put a new dict in
            // each slot instead of writing into the one it finds there.
            records_.assign(i, py::dict());
            host::CollectionPause pause;  // thousands of records and lists, no cycles
            for (i = 0; i < records_.size(); ++i) {
                py::dict d = shape.make();
                put(d, keys.title, shown_[i]);
                put(d, keys.expected, expected[i]);
                // The dense answer stands as the prediction for now. A taught label may replace it
                // in finish_records, while mlp_prediction keeps what the network said.
                put(d, keys.predicted, predicted[i]);
                put(d, keys.index, py::int_(dense[i].index));
                put(d, keys.mlp_prediction, predicted[i]);
                put(d, keys.mlp_confidence, py::float_(dense[i].confidence));
                if (show_proba) put(d, keys.mlp_top_predictions, ranked_list(dense[i].top, keys));
                records_[i] = std::move(d);
            }
            return texts;
        });
    }
    Mat batch_calibration(const roads::DenseRows& dense, const std::vector<std::int64_t>& classes,
                          const Value& input_ids) override {
        return host::with_gil([&] {
            // Runs the postponed pass the first time the weights are needed and stores them, so a
            // later call does not repeat it.
            if (titled_weights_ && attn_weights_.is_none()) attn_weights_ = titled_weights_();
            return rows_of(pipe_.attr("_calibrate_probs")(host::from_value(dense.probs), int64_array(classes),
                                                          attn_weights_, host::from_value(input_ids)),
                           "calibrated probabilities");
        });
    }
    // Expects one native record for each record begun, in the same order; the index into native is
    // not checked.
    void finish_records(const std::vector<TitledRecord>& native) override {
        host::with_gil([&] {
            RecordTexts& keys = *keys_;
            const std::size_t count = records_.size();
            {
                host::CollectionPause pause;
                for (std::size_t i = 0; i < count; ++i) {
                    const TitledRecord& r = native[i];
                    py::dict& d = records_[i];
                    put(d, keys.confidence, py::float_(r.confidence));
                    put(d, keys.transformer_prediction, keys.label_of(r.transformer_prediction));
                    put(d, keys.transformer_confidence, py::float_(r.transformer_confidence));
                    if (r.ranked) {
                        put(d, keys.top_predictions, ranked_list(r.top, keys));
                        if (r.has_transformer_top)
                            put(d, keys.transformer_top_predictions, ranked_list(r.transformer_top, keys));
                    }
                    // The list holds the same dict object as records_, so the corrections written
                    // through records_ further down show up in the results too.
                    results.append(d);
                }
            }
            // Titles a user corrected are answered with the label taught, as every road answers them.
            py::list shown_texts;
            for (std::size_t i = 0; i < count; ++i) shown_texts.append(py::str(shown_[i]));
            // One lesson comes back per text, in order; a negative class marks a title that was
            // not corrected.
            const std::vector<pipeline::bind::TextLesson> lessons = pipeline::bind::text_lessons(pipe_, shown_texts);
            for (std::size_t i = 0; i < count; ++i)
                if (lessons[i].cls >= 0) {
                    // Only the final answer is replaced. The mlp_ and transformer_ fields still
                    // show what each network answered.
                    put(records_[i], keys.predicted, lessons[i].label);
                    put(records_[i], keys.index, py::int_(lessons[i].cls));
                    put(records_[i], keys.confidence, py::float_(1.0));
                }
        });
    }
    Value penalized_rows(const roads::DenseRows& dense, const std::vector<std::int64_t>& classes) override {
        return host::with_gil([&] {
            return flow_value(bind::penalized_rows(self_, host::from_value(dense.probs), int64_array(classes)));
        });
    }
    void add_sample_record(const Value& outcome) override {
        host::with_gil([&] {
            py::object o = host::from_value(outcome);
            py::dict d;
            d["title"] = "Unknown";
            d["expected"] = "Unknown";
            // The defaults are written first, so a title or expected value in the outcome takes
            // their place.
            for (auto [k, v] : py::reinterpret_borrow<py::dict>(o)) d[k] = v;
            results.append(d);
        });
    }
    double first_confidence() override {
        return host::with_gil([&] {
            // This is the same dict as the one in results, not a copy, so what write_back changes
            // is what the caller receives. It has to run after a record was added and before
            // first_answer and write_back, which both use first_.
            first_ = results[0];
            return host::float_like(first_["confidence"], "confidence");
        });
    }
    void display(const Value& X, const Value& input_ids, std::int64_t final_class_idx, std::int64_t top_k,
                 bool verbose) override {
        host::with_gil([&] {
            py::dict payload;
            payload["X_samples"] = host::from_value(X);
            payload["input_ids"] = host::from_value(input_ids);
            // The library's own manager is called directly, with the label map in call_. Any other
            // goes through its display_hybrid_results method, so that an override is used.
            if (own_manager(self_))
                as_called([&] {
                    return show_hybrid_results(self_.cast<PyManager&>(), call_, payload, py::int_(final_class_idx),
                                               results, py::int_(top_k), py::bool_(verbose));
                });
            else
                self_.attr("display_hybrid_results")(payload, final_class_idx, results, top_k, "verbose"_a = verbose);
        });
    }
    roads::RegularFirst first_answer() override {
        return host::with_gil([&] {
            chosen_ = first_["predicted"];
            // A numeric prediction is turned into text, class 3 into "3", and kept in that form
            // for write_back. A record without models_agree, as titled ones are, counts as
            // agreeing.
            if (PyLong_Check(chosen_.ptr()) || py::isinstance(chosen_, numpy_module().attr("integer")))
                chosen_ = py::str(chosen_);
            return roads::RegularFirst{host::utf8_pass(py::str(chosen_)), 0.0,
                                       !first_.contains("models_agree") || host::truth(first_["models_agree"])};
        });
    }
    void write_back(const roads::RegularChoice& c) override {
        host::with_gil([&] {
            // Without a recalibration only the label is written, in the text form first_answer
            // gave it; confidence and class stay as they were.
            if (!c.recalibrated) {
                first_["predicted"] = chosen_;
                return;
            }
            first_["predicted"] = host::from_value(c.label);
            first_["confidence"] = c.confidence;
            // The record's class follows the label written into it.
            if (first_.contains("index")) first_["index"] = c.index;
            // The class is updated only under keys the record already has, so the set of keys does
            // not change.
            if (first_.contains("predicted_idx")) first_["predicted_idx"] = c.index;
        });
    }

private:
    py::object self_, pipe_;
    // Only a reference: the context has to outlive the steps, which is why regular declares it
    // before them.
    const CallContext& call_;
    EncodedTexts encoded_;
    // A titled pass run beside the dense network's: its classifier, kept alive
    // for it, and the calling thread's products kept off the pool meanwhile.
    py::object aside_model_;
    // Has to stay declared after aside_model_: members are destroyed in reverse order, so the pass
    // is ended before the reference to its classifier is dropped.
    std::unique_ptr<PassAside> aside_;
    std::optional<pool::Alone> alone_;
    // Set when a titled pass left the weights out: gives them should they be read after all.
    std::function<py::object()> titled_weights_;
    py::object trans_probs_ = py::none(), attn_weights_ = py::none();
    std::optional<RecordTexts> keys_;
    std::vector<py::object> shown_;
    std::vector<py::dict> records_;
    py::dict first_;
    py::object chosen_;
};

// Ties one call together: the pipeline, the context, the two sides of the ports and the arguments
// are set up here, then the native flow runs and calls back into steps, whose results list is the
// return value.
py::object regular(py::object self, py::object titles, py::object label_map, py::object rules, py::object X,
                   py::object y, bool show_proba, std::int64_t top_k, py::object batch_size, bool use_transformer) {
    io::print("\n[🚀] Regular Prediction Initiated...");
    py::object pipe = manager_pipeline(self);
    PipelinePtr link = need_pipeline(host::pipeline_link(pipe), "titles");
    // The call's label map travels in its context, where the display reads it.
    CallContext call;
    call.labels = flow_value(label_map);
    ManagerFlowHost flow(self, pipe);
    RegularSteps steps(self, pipe, call);
    const roads::RegularCall c{flow_value(titles), flow_value(label_map), flow_value(rules), flow_value(X),
                               flow_value(y),      flow_value(batch_size), show_proba,      top_k,
                               use_transformer};
    // An error in the flow leaves regular before the return, so records already added are not
    // handed out.
    roads::regular_flow(*link, flow, steps, c);
    return steps.results;
}

}  // namespace

void bind_regular(ManagerClass& c) {
    c.def(
        "regular_prediction_method",
        [](py::object self, py::object titles, py::object label_map, py::object rules, py::object X, py::object y,
           py::object show_proba, py::object top_k, py::object batch_size,
           py::object use_transformer) -> host::Typed<"list[dict[str, typing.Any]]"> {
            host::ExplainedTexts own{py::none()};  // the texts this call encodes (see title_ids)
            return host::or_fallback<py::object>(
                "[=] Error during prediction: ", py::list(),
                [&] {
                    // The flags and top_k are converted inside the guarded call, so an unusable
                    // top_k is reported like any other error and answered with an empty list, not
                    // raised to the caller.
                    return regular(self, titles, label_map, rules, X, y, host::truth(show_proba),
                                   host::int_like(top_k, "top_k"), batch_size, host::truth(use_transformer));
                },
                Report::PrintTraceback);
        },
        "titles"_a = py::none(), "label_map"_a = py::none(), "rules"_a = py::none(), "X"_a = py::none(),
        "y"_a = py::none(), "show_proba"_a = false, "top_k"_a = 3, "batch_size"_a = 2, "use_transformer"_a = true,
        "Classifies titles (or feature rows) with the dense network and the attention classifier, prints the report "
        "and the final decision, and returns one record per sample.");
}

}  // namespace vk::prediction::bind

// For the tests: the titled pass's probabilities as the regular flow takes them
// (no attention weights kept), to hold against a pass that keeps them.
VK_BIND_SUPPORT(_testing_titled_probs) {
    // Expects the _testing submodule to exist on the module already; the attribute lookup raises
    // otherwise.
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def(
        "titled_probs",
        [](py::object model, py::object input_ids, py::object qvr, bool embedded) {
            return vk::prediction::bind::titled_probs(model.cast<vk::Transformer&>(), input_ids, qvr, embedded);
        },
        "model"_a, "input_ids"_a, "qvr"_a = py::none(), "embedded"_a = false,
        "The attention classifier's probabilities from a pass that keeps no attention weights, as the regular flow's "
        "titled pass takes them.");
}
