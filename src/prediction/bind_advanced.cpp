// PipelinePredictionManager.advanced_prediction_method: the request's text
// forms, the forward runs and the probability sources, the host sides of the
// plain stages (the request's rows, training hook, verified-answer check, vote,
// decision chain, fallback and finish in src/roads/), the per-sample fusion and
// the vote in plain C++ (advanced.hpp, run without the GIL) and the records'
// host dicts. The pipeline is
// reached through its own methods, so a stand-in pipeline works as well as the
// library's; no C++ lock is held while the host is called.
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/call_context.hpp"
#include "core/console.hpp"
#include "core/host/fallback.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/values.hpp"
#include "core/pyfmt.hpp"
#include "kernels/pool.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "prediction/advanced.hpp"
#include "prediction/background.hpp"
#include "prediction/bind_chain.hpp"
#include "prediction/bind_flows.hpp"
#include "prediction/bind_prediction.hpp"
#include "prediction/dict_shape.hpp"
#include "prediction/display.hpp"
#include "prediction/flows.hpp"
#include "prediction/signals.hpp"
#include "roads/advanced_chain.hpp"
#include "roads/advanced_finish.hpp"
#include "roads/advanced_inputs.hpp"
#include "roads/advanced_training.hpp"
#include "roads/advanced_verified.hpp"
#include "roads/advanced_vote.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {
namespace {
namespace adv = vk::prediction::advanced;

py::module_ numpy() { return numpy_module(); }
std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }
std::string percent(double v, const char* spec = ".1%") { return pyfmt::format(v, spec); }

using host::on_ordinary_error;

// A host call with keyword arguments of distinct, fixed names: they go into the
// call's keyword dict directly (pybind11's call would first ask the dict, through
// the host, whether each name is there already).
py::object call_kw(py::handle fn, const py::tuple& args, std::initializer_list<std::pair<const char*, py::object>> kw) {
    py::dict d;
    for (const auto& [name, value] : kw)
        if (PyDict_SetItemString(d.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), d.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_array(py::handle v) { return py::isinstance<py::array>(v); }

// A request's X or y as given, or the numbers of its text form.
py::object parse_form(py::object v, bool labels) {
    std::string text;
    if (PyUnicode_Check(v.ptr())) {
        text = str_of(v);
    } else if (is_array(v) && (py::reinterpret_borrow<py::array>(v).dtype().kind() == 'U' ||
                               py::reinterpret_borrow<py::array>(v).dtype().kind() == 'S')) {
        py::object items = v.attr("astype")("str").attr("ravel")().attr("tolist")();
        text = str_of(py::str(" ").attr("join")(items));
    } else {
        return v;
    }
    const std::vector<double> numbers = adv::numbers_from_text(text);
    py::array_t<double> out(static_cast<py::ssize_t>(numbers.size()));
    std::copy(numbers.begin(), numbers.end(), out.mutable_data());
    if (!labels) return out;
    // Labels read from text are class indices: whole numbers only.
    for (double d : numbers)
        if (!(std::isfinite(d) && d == std::floor(d)))
            throw ValueError("labels must be whole class indices, not " + pyfmt::repr(d));
    return out.attr("astype")("int64");
}

// The working state of one call.
struct Call {
    py::object me = py::none(), pipe = py::none();
    PyManager* self = nullptr;
    PipelinePtr link;  // the pipeline's typed steps (native for the library's own pipeline)
    // The values the call hands from step to step instead of leaving them on
    // the shared pipeline (agreement, performance score).
    CallContext ctx;
    // The titles and label map the pipeline shows once the call ends (the
    // caller's own objects), set where the call took them.
    std::optional<std::pair<py::object, py::object>> shown;
    // The texts the call encoded (None when it encoded none): its explanations read them.
    py::object texts = py::none();
    py::object titles, label_map, rules, X, y, batch_size;
    bool show_proba = false, use_transformer_arg = true;
    std::int64_t top_k = 3;

    py::dict reverse_map;
    LabelTable table;  // the reverse map read once
    LabelOf labels;
    std::int64_t num_classes = 0;
    py::object X_train = py::none(), X_val = py::none(), y_train = py::none(), y_val = py::none();
    py::object y_forward = py::none();
    py::object dataset = py::none(), X_gen = py::none(), input_ids = py::none(), sequence_ids = py::none();
    py::object trans_probs = py::none(), attn_weights = py::none(), lstm_probs = py::none();
    py::object mlp_probs = py::none(), target_probs = py::none();
    double anisotropy = 0.0, QVR = 0.0, performance_score = 1.0;
    bool use_embedded = false, no_samples = false, low_similarity = false, need_ensemble = false;
    bool generated_rows = false;  // X and y are the rows and rule labels the training hook's preparation made
    EncodedTexts encoded;         // the training hook's encoding of the prepared texts
    // The forward run's attention weights when its pass left them out (no
    // stage of the call's road reads them): made by the classifier's own
    // forward once a stage does (attention_weights()).
    std::function<py::object()> weights_later;
    // The forward run's pass on a thread of its own while the dense network's
    // rows are made (more than one compute thread): its classifier, kept alive
    // for it, and the calling thread's products kept off the pool meanwhile.
    py::object aside_model = py::none();
    std::unique_ptr<PassAside> aside;
    std::optional<pool::Alone> alone;
    std::function<void()> forward_again;  // the forward run as the host call, should the pass aside fail
    std::optional<host::BorrowedNd> mlp, target, trans, lstm;
    std::vector<std::int64_t> mlp_classes, target_classes, lstm_classes;
    std::vector<adv::Record> records;
    std::vector<py::object> display_titles, expected;
    py::object final_class_idx = py::none();

    py::object results = py::none(), voted_label = py::none(), voted_confidence = py::float_(0.0);
    bool fell_back = false;
    // What the decision chain reads and the finish chooses from.
    adv::Vote vote;
    bool disagreement = false;
    py::object final_probs = py::none(), agreement = py::none();
    double final_confidence = 0.0;
    py::object sec_label = py::none();
    double sec_confidence = 0.0;
    std::vector<std::string> title_texts;  // str() of each title, as the result display writes it
    // The result display's lines written from the native records on a thread
    // of their own while the host records and the vote are made (last: it
    // reads the records and texts above).
    std::optional<Background<std::string>> display_text;

    // The attention classifier's standing for this call: the pipeline's flag,
    // off for a call whose texts encode to nothing or a pipeline that has no
    // classifier (trained by `train` alone: the dense network answers).
    bool pipeline_transformer() const {
        return need_pipeline(link, "use_transformer")->use_transformer() && !no_samples &&
               link->has_attention_classifier();
    }
    double confidence_threshold() const { return need_pipeline(link, "confidence_threshold")->confidence_threshold(); }
    // The models' agreement the call's hybrid probabilities left, read once.
    bool pipeline_agreement() {
        if (!ctx.agreement) ctx.agreement = need_pipeline(link, "agreement")->agreement();
        return *ctx.agreement;
    }
    bool has_titles() const { return !titles.is_none() && py::len(titles) > 0; }
    // Title i as shown (the first element of a (title, expected) pair).
    py::object display_title(std::size_t i) const {
        py::object t = titles[py::int_(i)];
        return PyTuple_Check(t.ptr()) && py::len(t) > 0 ? py::object(t[py::int_(0)]) : t;
    }
};

py::object first_of(py::handle pair) { return py::reinterpret_borrow<py::object>(pair)[py::int_(0)]; }

// Whether a value has a length (its type answers len()), asked of its type
// rather than through an attribute read.
bool has_len(py::handle v) {
    PyTypeObject* t = Py_TYPE(v.ptr());
    return (t->tp_as_sequence && t->tp_as_sequence->sq_length) || (t->tp_as_mapping && t->tp_as_mapping->mp_length);
}

// The pipeline's class count given a label map or rows: the library's own
// pipeline counts natively unless the host replaced its count.
std::int64_t classes_given(const Call& c, const char* keyword, py::handle value) {
    if (py::isinstance<pipeline::Pipeline>(c.pipe) && !pipeline::bind::host_override(c.pipe, "_get_num_classes")) {
        pipeline::Pipeline& p = c.pipe.cast<pipeline::Pipeline&>();
        const bool map = std::string_view(keyword) == "label_map";
        return pipeline::bind::num_classes(p, map ? value : py::handle(py::none()), map ? py::handle(py::none()) : value);
    }
    return class_count(c.pipe, keyword, value);
}

// ---- request inputs and training hook ------------------------------------------------------------

void request_inputs(Call& c) {
    if (c.label_map.is_none()) throw ValueError("[!] label_map must be provided for all prediction methods!");
    io::print("\n[🚀] Starting Advanced Hybrid Prediction Method");
    c.reverse_map = reverse_map_of(c.label_map);
    c.table = label_table(c.reverse_map);
    c.labels = c.table.lookup();
    c.num_classes = classes_given(c, "label_map", c.label_map);
    c.shown.emplace(c.titles, c.label_map);
    if (c.X.is_none() || c.y.is_none()) return;

    io::print(roads::kProcessingRowsLine);
    roads::RequestRows r;
    r.X = host::kept(parse_form(c.X, false));
    r.y = host::kept(parse_form(c.y, true));
    r.titles = host::kept(c.titles);
    r.label_map = host::kept(c.label_map);
    r.num_classes = c.num_classes;
    ManagerFlowHost manager(c.me, c.pipe);
    roads::request_rows(*c.link, manager, r);
    c.num_classes = r.num_classes;
    c.X = host::from_value(r.X), c.y = host::from_value(r.y);
    c.X_train = host::from_value(r.X_train), c.X_val = host::from_value(r.X_val);
    c.y_train = host::from_value(r.y_train), c.y_val = host::from_value(r.y_val);
    c.y_forward = c.y;
}

// The training hook's steps over the call's pipeline and values.
class CallTraining final : public roads::TrainingHost {
public:
    explicit CallTraining(Call& c) : c_(c) {}
    bool models_trained() override { return bind::models_trained(c_.pipe); }
    std::pair<Value, Value> rows_as_trained() override {
        io::print(kept_models_line);
        auto [texts, rows] = bind::rows_as_trained(c_.pipe, c_.titles, c_.label_map);
        return {host::kept(texts), host::kept(rows)};
    }
    Value prepared_texts() override {
        py::object prepared = c_.pipe.attr("data_preparation")(c_.titles, c_.label_map);
        return host::kept(PyTuple_Check(prepared.ptr()) ? first_of(prepared) : prepared);
    }
    void train(const roads::TrainingArgs& a) override {
        c_.pipe.attr("transformer_utilities")(
            "X_provided"_a = host::from_value(a.X_provided), "X_raw"_a = host::from_value(a.X_raw),
            "y_true"_a = host::from_value(roads::training_targets(*c_.link, a.y_train, host::kept(c_.label_map))),
            "rules"_a = host::from_value(a.rules), "datasets"_a = host::from_value(a.datasets),
            "label_map"_a = c_.label_map, "batch_size"_a = c_.batch_size, "max_samples_for_focused_fit"_a = a.samples);
    }
    void refresh_labels() override {
        c_.reverse_map = reverse_map_of(c_.label_map);
        c_.table = label_table(c_.reverse_map);
        c_.labels = c_.table.lookup();
        c_.num_classes = std::max(c_.num_classes, classes_given(c_, "label_map", c_.label_map));
    }
    Value text_ids(const Value& texts) override {
        return host::kept(title_ids(c_.pipe, host::from_value(texts), c_.encoded));
    }
    std::optional<std::int64_t> length_if_any(const Value& v) override {
        py::object o = host::from_value(v);
        if (!has_len(o)) return std::nullopt;
        return static_cast<std::int64_t>(py::len(o));
    }
    Value first_rows(const Value& rows, std::int64_t n) override {
        return host::kept(host::from_value(rows)[py::slice(0, static_cast<py::ssize_t>(n), 1)]);
    }

private:
    Call& c_;
};

void training_hook(Call& c) {
    using host::kept;
    roads::TrainingState s;
    s.titles = kept(c.titles);
    s.label_map = kept(c.label_map);
    s.rules = kept(c.rules);
    s.X = kept(c.X);
    s.y = kept(c.y);
    s.X_train = kept(c.X_train);
    s.y_train = kept(c.y_train);
    s.X_gen = kept(c.X_gen);
    s.dataset = kept(c.dataset);
    CallTraining h(c);
    roads::training_hook(*c.link, h, s);
    c.X = host::from_value(s.X);
    c.y = host::from_value(s.y);
    c.y_train = host::from_value(s.y_train);
    c.X_gen = host::from_value(s.X_gen);
    c.dataset = host::from_value(s.dataset);
    c.input_ids = host::from_value(s.input_ids);
    c.generated_rows = s.generated_rows;
    c.no_samples = s.no_samples;
}

// ---- forward runs ------------------------------------------------------------------------------------

// `input` is measured; the classifier reads `ids` (token ids, padding masked)
// when given, else `input` as embedded rows.
void attention_run(Call& c, py::object input, py::object ids = py::object()) {
    py::object model2 = c.pipe.attr("model2");
    py::object sample = c.X.is_none() ? input : c.X_train;
    c.anisotropy = host::float_like(c.pipe.attr("anisotropy_measurement")(sample), "anisotropy");
    io::print("[⚡] anisotropy rate detected on input: " + percent(c.anisotropy) + ".");
    c.QVR = host::float_like(model2.attr("QVR_Encoder")(input), "QVR");
    const bool embedded = !ids;
    // Whether the classifier's input, handed on to the later stages, is embedded.
    c.use_embedded = embedded;
    // An inference pass: no dropout masks.
    auto host_forward = [&c, model2, x = embedded ? input : ids, qvr = py::float_(c.QVR), embedded] {
        auto out = host::unpack(
            call_kw(model2.attr("forward"), py::make_tuple(x),
                    {{"QVR", qvr}, {"embedded", py::bool_(embedded)}, {"training", py::bool_(false)}}),
            2);
        c.trans_probs = out[0];
        c.attn_weights = out[1];
    };
    if (embedded || !py::isinstance<Transformer>(model2) || !pipeline::bind::own_model_method<Transformer>(model2, "forward")) {
        host_forward();
        return;
    }
    // The library's classifier over token ids: its pass without the weights
    // (their one use on the usual road is to say that the pass gave some),
    // the same rows; the weights are made by the same forward should a stage
    // read them. Any ordinary failure of that pass is met again by the host
    // call, so the call fails as it always did.
    py::object qvr = py::float_(c.QVR);
    c.weights_later = [model2, ids, qvr] {
        return host::unpack(
            call_kw(model2.attr("forward"), py::make_tuple(ids),
                    {{"QVR", qvr}, {"embedded", py::bool_(false)}, {"training", py::bool_(false)}}),
            2)[1];
    };
    c.forward_again = [&c, host_forward] {
        c.weights_later = nullptr;
        host_forward();
    };
    Transformer& t = model2.cast<Transformer&>();
    on_ordinary_error(
        [&] {
            c.aside = PassAside::start(t, ids, qvr, false);
            if (c.aside) {
                c.aside_model = model2;
                c.alone.emplace();
            } else {
                c.trans_probs = probs_without_weights(t, ids, qvr, false);
            }
        },
        [&](const std::exception&) { c.forward_again(); });
}

// The forward run's rows, once a pass started aside has given them.
void collect_aside(Call& c) {
    if (!c.aside) return;
    on_ordinary_error([&] { c.trans_probs = c.aside->probs(); }, [&](const std::exception&) {
        c.aside.reset();
        c.alone.reset();
        c.forward_again();
    });
    c.aside.reset();
    c.alone.reset();
}

// The forward run's attention weights (made now when its pass left them out).
py::object attention_weights(Call& c) {
    if (c.weights_later) {
        auto later = std::exchange(c.weights_later, nullptr);
        c.attn_weights = later();
    }
    return c.attn_weights;
}

bool feature_rows_unusable(py::handle X) {
    if (X.is_none()) return true;
    if (is_array(X) && py::reinterpret_borrow<py::array>(X).size() == 0) return true;
    return py::len(X) == 0;
}

void forward_runs(Call& c) {
    py::object vocab = py::getattr(c.pipe, "vocab", py::none());
    py::object sequence_token_ids;  // the token ids of the embedded sequences' texts
    const bool attention = c.use_transformer_arg && !c.no_samples && !vocab.is_none() && host::truth(vocab);
    if (attention) {
        io::print("\n[🔄] Running Transformer prediction method (Transformer)");
        if (!c.dataset.is_none()) {
            // The prepared texts are the titles' own: their ids are already made.
            std::optional<py::object> again = title_ids_again(c.pipe, c.titles, c.encoded);
            c.input_ids = again ? *again : title_ids(c.pipe, c.titles);
            // The embedded sequences (built with the classifier's tables, which
            // the encoding grows to the vocabulary) are measured; the classifier
            // answers from the same texts' token ids, as it was trained and as
            // every other road asks it: an embedded pass has no padding mask,
            // reads the padding rows as words and gave one class for every text.
            py::object encode_sequences = c.pipe.attr("sequence_encoding");
            c.sequence_ids = encode_sequences(c.dataset, "label_map"_a = c.label_map);
            // The library's own sequence encoding leaves the vocabulary as it
            // was: the prepared texts' ids made by the training hook still hold.
            std::optional<py::object> same;
            if (py::isinstance<pipeline::Pipeline>(c.pipe) && !pipeline::bind::host_override(c.pipe, "sequence_encoding"))
                same = title_ids_again(c.pipe, c.dataset, c.encoded);
            sequence_token_ids = same ? *same : title_ids(c.pipe, c.dataset);
            attention_run(c, c.sequence_ids, sequence_token_ids);
        } else {
            attention_run(c, c.input_ids);
        }
    } else {
        io::print("\n[⚡] Running MLP-only predictions");
        io::print("[⚡] Note: Transformer not available, so Transformer results will be replaced with MLP results.");
        const double th = c.confidence_threshold();
        c.anisotropy = c.X.is_none() ? th : host::float_like(c.pipe.attr("anisotropy_measurement")(c.X), "anisotropy");
        c.QVR = th;
        if (!c.X.is_none())
            on_ordinary_error([&] { c.QVR = host::float_like(c.pipe.attr("model2").attr("QVR_Encoder")(c.X), "QVR"); },
                              [&](const std::exception&) { c.QVR = th; });
    }
    if (feature_rows_unusable(c.X)) {
        c.titles = py::none();
        if (!c.X_gen.is_none()) c.X = c.X_gen;
        if (!c.X.is_none() && py::len(c.X) > 0) c.X = numpy().attr("asarray")(c.X);
    }
    c.mlp_probs = call_kw(dense_network(c.pipe).attr("forward"), py::make_tuple(c.X), {{"y", c.y_forward}});
    c.mlp = host::borrow_nd(c.mlp_probs, "mlp_probs");
    // The classes of the network that answers, so that no answer of it is
    // replaced by a class of another network's width.
    // The width of the rows, read from the rows already borrowed.
    if (c.mlp->view.ndim() == 2 && c.mlp->view.shape[1] > 0) c.num_classes = c.mlp->view.shape[1];
    if (c.num_classes <= 0) c.num_classes = classes_given(c, "mlp_probs", c.mlp_probs);
    const Mat mlp = adv::rows_matrix(c.mlp->view, "mlp_probs");
    c.mlp_classes = host::nogil([&] { return dense_classes(mlp, c.num_classes); });
    collect_aside(c);
    if (!c.sequence_ids.is_none()) {
        io::print("\n[🔍] Using sequence encoding for transformer input due to low anisotropy.");
        // The later stages (hybrid target, recurrent rows, calibration, memory)
        // get the sequences' token ids, one row per sequence, for the same
        // reason: the models read ids.
        c.input_ids = sequence_token_ids;
    }
}

py::array_t<std::int64_t> int_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// ---- verified answer, probability sources --------------------------------------------------------------

std::optional<py::tuple> verified_answer(Call& c) {
    roads::VerifiedCall v;
    v.titles = c.has_titles() ? static_cast<std::int64_t>(py::len(c.titles)) : 0;
    v.X = host::kept(c.X);
    v.input_ids = host::kept(c.input_ids);
    std::optional<roads::VerifiedAnswer> a = roads::verified_answer(*c.link, v, c.low_similarity);
    if (!a) return std::nullopt;
    py::list results;
    for (const roads::VerifiedRecord& r : a->records) {
        py::dict d;
        if (r.title) d["title"] = c.display_title(static_cast<std::size_t>(*r.title));
        d["predicted"] = host::from_value(r.predicted);
        d["confidence"] = py::float_(r.confidence);
        d["index"] = py::int_(r.index);
        d["models_agree"] = true;
        results.append(d);
    }
    return py::make_tuple(results, host::from_value(a->label), host::from_value(a->confidence));
}

// The rule labels of this call may have grown the label map (new classes take
// the next indices) and the dense network and the attention head were trained
// for the grown map, while the hybrid rows still come out at the class count
// the pipeline was trained with. Their columns are the first classes of the
// grown map, in its order: the classes they never saw get zero columns, so the
// rows line up with the dense network's. Rows narrower than that for any other
// reason are left as they are (and refused below).
py::array widened_to_label_map(const Call& c, py::array t, std::int64_t dense_cols) {
    const auto map_classes = static_cast<std::int64_t>(py::len(c.reverse_map));
    if (t.ndim() != 2 || t.shape(1) < 1 || t.shape(1) >= dense_cols || dense_cols > map_classes) return t;
    py::array wide = numpy().attr("zeros")(py::make_tuple(t.shape(0), dense_cols), "dtype"_a = "float64");
    wide[py::make_tuple(py::slice(0, t.shape(0), 1), py::slice(0, t.shape(1), 1))] = t;
    return wide;
}

void probability_sources(Call& c) {
    py::module_ np = numpy();
    if (c.low_similarity) {
        c.target_probs = np.attr("array")(c.mlp_probs, "dtype"_a = "float64", "copy"_a = true);
    } else {
        py::object target;
        if (c.pipeline_transformer()) {
            // Embedded rows have three axes; token ids (two) are read as ids.
            const bool embedded = c.use_embedded || (is_array(c.input_ids) &&
                                                     py::reinterpret_borrow<py::array>(c.input_ids).ndim() == 3);
            target = call_kw(c.pipe.attr("predict_proba"), py::make_tuple(c.input_ids, c.X),
                             {{"type", py::str("Hybrid")}, {"embedded", py::bool_(embedded)}});
        } else {
            target = np.attr("array")(c.mlp_probs, "dtype"_a = "float64", "copy"_a = true);
        }
        // A plain float64 array is its own float64 array.
        py::array t = Py_TYPE(target.ptr()) == py::detail::npy_api::get().PyArray_Type_ &&
                              py::reinterpret_borrow<py::array>(target).dtype().is(py::dtype::of<double>())
                          ? py::reinterpret_borrow<py::array>(target)
                          : py::array(np.attr("asarray")(target, "dtype"_a = "float64"));
        const adv::Rows mlp(c.mlp->view);
        t = widened_to_label_map(c, t, mlp.cols);
        if (t.ndim() != 2 || t.shape(0) < mlp.rows || t.shape(1) < mlp.cols)
            throw ValueError("the hybrid probabilities have the shape " + str_of(np.attr("shape")(t)) +
                             ", smaller than the dense network's " + str_of(np.attr("shape")(c.mlp_probs)));
        t = t[py::make_tuple(py::slice(0, mlp.rows, 1), py::slice(0, mlp.cols, 1))];
        c.target_probs = call_kw(dense_network(c.pipe).attr("continuous_predictive_correction"),
                                 py::make_tuple(c.me, t, int_array(c.mlp_classes)),
                                 {{"QVR", py::float_(c.QVR)}, {"anisotropy", py::float_(c.anisotropy)}});
    }
    c.target = host::borrow_nd(c.target_probs, "target_probs");
    const Mat target = adv::rows_matrix(c.target->view, "target_probs");
    c.target_classes = host::nogil([&] { return row_argmax(target); });
    c.lstm_probs = lstm_hint(c.pipe, c.input_ids, c.X, true);
    if (!c.lstm_probs.is_none()) {
        c.lstm = host::borrow_nd(c.lstm_probs, "lstm_probs");
        const Mat lstm = adv::rows_matrix(c.lstm->view, "lstm_probs");
        c.lstm_classes = host::nogil([&] { return row_argmax(lstm); });
    }
    // The library's own manager: its tallies and its ensemble test read natively.
    const py::object own = py::type::of<PyManager>();
    if (!pipeline::bind::manager_replaced(c.me, own, "error_counts") &&
        !pipeline::bind::manager_replaced(c.me, own, "_compute_need_ensemble_method")) {
        const Tally counts = c.self->core->error_counts();
        std::vector<double> errors;
        if (counts) errors.assign(counts->ptr(), counts->ptr() + counts->size());
        const double th = adv::decision_threshold(c.confidence_threshold(), errors);
        const NdView view = counts ? NdView(*counts) : NdView();
        c.need_ensemble = need_ensemble(c.anisotropy, c.QVR, counts ? &view : nullptr, th, th, th, 1.0);
        return;
    }
    std::vector<double> errors;
    py::object counts = c.me.attr("error_counts");
    if (!counts.is_none()) {
        auto e = host::borrow_nd(counts, "error_counts");
        errors.assign(e.view.data, e.view.data + e.view.size());
    }
    const double th = adv::decision_threshold(c.confidence_threshold(), errors);
    c.need_ensemble = host::truth(c.me.attr("_compute_need_ensemble_method")(
        c.anisotropy, c.QVR, counts, "anisotropy_threshold"_a = th, "qvr_threshold"_a = th, "error_threshold"_a = th,
        "min_signals_required"_a = 1));
}

// ---- per-sample records ----------------------------------------------------------------------------------

std::optional<adv::Rows> borrowed_rows(py::handle probs, std::optional<host::BorrowedNd>& keep, const char* what) {
    if (probs.is_none()) return std::nullopt;
    keep = host::borrow_nd(probs, what);
    return adv::Rows(keep->view);
}

// The arrays and labels every sample's fusion reads.
void sample_inputs(Call& c, adv::SampleInputs& in) {
    in.mlp = adv::Rows(c.mlp->view);
    in.target = adv::Rows(c.target->view);
    in.target_classes = c.target_classes;
    in.trans = borrowed_rows(c.trans_probs, c.trans, "trans_probs");
    in.lstm = c.lstm ? std::optional<adv::Rows>(adv::Rows(c.lstm->view)) : borrowed_rows(c.lstm_probs, c.lstm, "lstm_probs");
    // The titled records read the weights only for a request that takes the ensemble road.
    if (c.need_ensemble || !c.has_titles()) attention_weights(c);
    in.has_attention = !c.attn_weights.is_none() || c.weights_later;
    in.attn_weights = host::to_value(c.attn_weights);
    in.input_ids = host::to_value(c.input_ids);
    in.num_classes = c.num_classes;
    in.label_of = c.labels;
}

// Titles a user corrected are answered with the label taught, as every road answers them.
void correct_titled(Call& c) {
    py::list texts;
    for (const std::string& t : c.title_texts) texts.append(host::str_from_pass(t));
    const std::vector<pipeline::bind::TextLesson> lessons = pipeline::bind::text_lessons(c.pipe, texts);
    for (adv::Record& r : c.records) {
        const auto i = static_cast<std::size_t>(r.sample);
        if (r.kind != adv::RecordKind::Titled || i >= lessons.size() || lessons[i].cls < 0) continue;
        r.predicted = host::to_value(lessons[i].label);
        r.predicted_idx = lessons[i].cls;
        r.confidence = 1.0;
    }
}

void per_sample(Call& c) {
    PipelinePtr link = c.self->core->require_pipeline();
    if (c.has_titles()) {
        adv::TitledInputs in;
        for (py::handle t : c.titles) {
            py::object title = py::reinterpret_borrow<py::object>(t), expected = py::none();
            if (PyTuple_Check(t.ptr())) {
                title = first_of(t);
                if (py::len(t) > 1) expected = py::reinterpret_borrow<py::tuple>(t)[1];
            }
            in.title_texts.push_back(str_of(title));
            c.display_titles.push_back(title);
            c.expected.push_back(expected);
        }
        in.n_titles = static_cast<std::int64_t>(c.display_titles.size());
        c.title_texts = in.title_texts;
        sample_inputs(c, in);
        in.mlp_classes = c.mlp_classes;
        in.need_ensemble = c.need_ensemble;
        in.show_proba = c.show_proba;
        in.top_k = c.top_k;
        adv::TitledResult r = host::nogil([&] { return adv::fuse_titles(in, link.get()); });
        c.records = std::move(r.records);
        correct_titled(c);
        if (r.final_class) c.final_class_idx = py::int_(*r.final_class);
        if (r.final_probs) c.final_probs = host::to_numpy(*r.final_probs);
        if (r.final_class) c.agreement = py::bool_(r.final_agreement);
        c.final_confidence = r.final_confidence;
        return;
    }
    io::print("[=] Initiating Continuous sample prediction without Titles.");
    adv::UntitledInputs in;
    in.lstm_classes = c.lstm_classes;
    in.attention_leads = host::truth(call_kw(c.me.attr("_check_for_transformer_sequences"), py::make_tuple(c.input_ids),
                                             {{"min_seq_len", py::int_(3)}, {"min_samples", py::int_(10)},
                                              {"min_QVR", py::float_(0.5)}, {"min_anisotropy", py::float_(0.5)}}));
    sample_inputs(c, in);
    c.records = host::nogil([&] { return adv::fuse_rows(in, link.get()); });
    if (!c.records.empty()) c.final_class_idx = py::int_(c.records.front().predicted_idx);
}

// The record keys, made once per call instead of once per record.
struct Keys {
    py::str title{"title"}, expected{"expected"}, predicted{"predicted"}, confidence{"confidence"},
        predicted_idx{"predicted_idx"}, mlp_prediction{"mlp_prediction"}, mlp_confidence{"mlp_confidence"},
        models_agree{"models_agree"}, sec_predicted{"sec_predicted"}, sec_confidence{"sec_confidence"},
        sec_index{"sec_index"}, transformer_prediction{"transformer_prediction"},
        transformer_confidence{"transformer_confidence"}, top_predictions{"top_predictions"}, mlp_top{"mlp_top"},
        transformer_top{"transformer_top"}, mlp_class{"mlp_class"}, is_valid{"is_valid"}, error{"error"},
        index{"index"}, final_probs{"final_probs"}, label{"label"};
    DictShape entry{label, confidence};
    // The titled records' shapes, made when first needed: with or without the
    // attention classifier's answer, times no ranked lists, two or three.
    std::optional<DictShape> titled_shapes[2][3];

    DictShape& titled(bool trans, int ranked) {
        std::optional<DictShape>& s = titled_shapes[trans ? 1 : 0][ranked];
        if (!s) {
            s.emplace(std::initializer_list<py::handle>{title, expected, predicted, confidence, predicted_idx,
                                                        mlp_prediction, mlp_confidence, models_agree, sec_predicted,
                                                        sec_confidence, sec_index});
            if (trans) s->add(transformer_prediction), s->add(transformer_confidence);
            if (ranked > 0) s->add(top_predictions), s->add(mlp_top);
            if (ranked > 1) s->add(transformer_top);
        }
        return *s;
    }
};

py::list top_list(Keys& k, const std::vector<TopPrediction>& tops) {
    py::list out(tops.size());
    std::size_t i = 0;
    for (const auto& t : tops) {
        py::dict d = k.entry.make();
        put(d, k.label, host::from_value(t.label));
        put(d, k.confidence, py::float_(t.confidence));
        out[i++] = std::move(d);
    }
    return out;
}

py::object label_obj(const std::optional<Value>& v) { return v ? host::from_value(*v) : py::none(); }

py::dict record_dict(const Call& c, Keys& k, const adv::Record& r) {
    py::dict d;
    const auto i = static_cast<std::size_t>(r.sample);
    const bool titled = i < c.display_titles.size();
    py::object title = titled ? c.display_titles[i] : py::str("Unknown");
    py::object expected = titled ? c.expected[i] : py::none();
    switch (r.kind) {
        case adv::RecordKind::Titled: {
            d = k.titled(r.trans_prediction.has_value(), !c.show_proba ? 0 : r.trans_top ? 2 : 1).make();
            put(d, k.title, title);
            put(d, k.expected, expected);
            put(d, k.predicted, label_obj(r.predicted));
            put(d, k.confidence, py::float_(r.confidence));
            put(d, k.predicted_idx, py::int_(r.predicted_idx));
            put(d, k.mlp_prediction, host::from_value(r.mlp_prediction));
            put(d, k.mlp_confidence, py::float_(r.mlp_confidence));
            put(d, k.models_agree, py::bool_(r.models_agree));
            put(d, k.sec_confidence, py::float_(0.0));
            if (r.trans_prediction) {
                put(d, k.transformer_prediction, host::from_value(*r.trans_prediction));
                put(d, k.transformer_confidence, py::float_(r.trans_confidence));
            }
            if (c.show_proba) {
                put(d, k.top_predictions, top_list(k, r.top));
                put(d, k.mlp_top, top_list(k, r.mlp_top));
                if (r.trans_top) put(d, k.transformer_top, top_list(k, *r.trans_top));
            }
            break;
        }
        case adv::RecordKind::OutOfRange:
            d[k.title] = title;
            d[k.expected] = expected;
            d[k.predicted] = py::none();
            d[k.confidence] = 0.0;
            d[k.mlp_class] = py::none();
            d[k.is_valid] = false;
            d[k.error] = r.error;
            d[k.mlp_prediction] = host::from_value(r.mlp_prediction);
            d[k.mlp_confidence] = 0.0;
            break;
        case adv::RecordKind::Fused: {
            d[k.title] = "Unknown";
            d[k.expected] = "Unknown";
            py::dict f = fusion_dict(*r.fusion, c.mlp_probs);
            for (auto kv : f) d[kv.first] = kv.second;
            break;
        }
        case adv::RecordKind::DenseOnly:
            d[k.predicted] = label_obj(r.predicted);
            d[k.confidence] = r.confidence;
            d[k.mlp_class] = r.mlp_class;
            d[k.index] = r.predicted_idx;
            d[k.models_agree] = false;
            d[k.final_probs] = c.mlp_probs;
            d[k.is_valid] = true;
            d[k.title] = title;
            d[k.expected] = expected;
            d[k.mlp_prediction] = host::from_value(r.mlp_prediction);
            d[k.mlp_confidence] = r.mlp_confidence;
            break;
    }
    return d;
}

py::list results_list(const Call& c) {
    Keys keys;
    py::list out(static_cast<py::ssize_t>(c.records.size()));
    std::size_t i = 0;
    for (const auto& r : c.records) out[i++] = record_dict(c, keys, r);
    return out;
}

// ---- vote, display, announcement --------------------------------------------------------------------------

py::dict display_payload(const Call& c) {
    py::dict payload;
    payload["X_samples"] = c.X;
    payload["input_ids"] = c.input_ids;
    return payload;
}

py::object display(Call& c) {
    return c.me.attr("display_hybrid_results")(display_payload(c), c.final_class_idx, c.results, c.top_k,
                                               "verbose"_a = true);
}

bool own_display(const Call& c) {
    return !pipeline::bind::manager_replaced(c.me, py::type::of<PyManager>(), "display_hybrid_results");
}

// The titled records' result display as the manager's own display_hybrid_results
// writes it for records of no expected label and no ranked lists (no answer
// to confirm, none to charge), written from the native records on a thread of
// its own (on the calling thread with one compute thread). Not started for
// any other batch: that one is read from the host records as ever.
void start_display(Call& c) {
    if (!c.has_titles() || c.show_proba || c.records.size() != c.title_texts.size() || !own_display(c)) return;
    for (const py::object& e : c.expected)
        if (!e.is_none() && host::truth(e)) return;
    if (!roads::display_from_records(c.records)) return;
    c.display_text.emplace([&records = c.records, &titles = c.title_texts] { return roads::display_lines(records, titles); });
}

// The vote's result display: the lines written aside when they were, else the host's display.
void show_results(Call& c) {
    if (c.display_text) {
        std::optional<std::string> text;
        try {
            text = host::nogil([&] { return c.display_text->get(); });
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception&) {
            // The host's display meets the same records and reports as it always did.
        }
        c.display_text.reset();
        if (text && own_display(c)) {
            display::emit_lines(*text);
            return;
        }
    }
    display(c);
}

std::optional<py::tuple> vote_stage(Call& c) {
    adv::Vote v = host::nogil([&] { return adv::vote(c.records); });
    if (!(v.label && v.label->is_text())) {
        // No text won: the dense network's own classes replace the records.
        const adv::Rows mlp(c.mlp->view);
        const auto n_labels = static_cast<std::int64_t>(py::len(c.reverse_map));
        c.display_text.reset();  // written from the records replaced here
        c.records = host::nogil(
            [&] { return adv::dense_only(mlp, c.mlp_classes, c.num_classes, n_labels, c.labels); });
        if (c.records.empty()) throw ValueError("no per-sample results to vote on");
        v.label = c.records.front().predicted;
        v.voted_confidence = c.records.front().confidence;
    }
    if (v.label && v.label->is_number()) v.label = Value(str_of(host::from_value(*v.label)));
    c.results = results_list(c);
    c.voted_label = label_obj(v.label);
    c.voted_confidence = py::float_(v.voted_confidence);
    roads::VoteStage stage;
    stage.vote = &v;
    stage.records = &c.records;
    stage.need_ensemble = c.need_ensemble;
    stage.has_titles = c.has_titles();
    stage.transformer_in_use = [&c] { return c.pipeline_transformer(); };
    stage.show_results = [&c] { show_results(c); };
    const roads::VoteResult r = roads::vote_stage(*c.link, c.ctx, stage);
    if (r.unknown) c.voted_label = py::str("Unknown");
    if (r.end != roads::VoteEnd::Undecided) return py::make_tuple(c.results, c.voted_label, c.voted_confidence);
    c.vote = v;
    c.disagreement = r.disagreement;
    return std::nullopt;
}

// A record's entry (None when it has none): a plain dict read as a dict, any
// other record through its get.
py::object record_get(py::handle record, const char* key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject* v = PyDict_GetItemString(record.ptr(), key);
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return record.attr("get")(key);
}

// ---- decision chain and second opinion ----------------------------------------------------------------

std::optional<py::tuple> chain_stage(Call& c) {
    using host::kept;
    roads::ChainState k;
    k.voted_label = kept(c.voted_label);
    k.voted_confidence = c.vote.voted_confidence;
    k.confidence = Value(c.vote.confidence);
    k.models_agreement = c.vote.models_agreement;
    k.disagreement = c.disagreement;
    py::object final_probs = c.final_probs, agreement = c.agreement;
    if (final_probs.is_none() && py::len(c.results) > 0) {
        // Without a fused titled row: the first record's rows and flag.
        py::object first = c.results[py::int_(0)];
        final_probs = record_get(first, "final_probs");
        agreement = record_get(first, "models_agree");
    }
    k.final_probs = kept(final_probs);
    k.agreement = kept(agreement);
    k.target_probs = kept(c.target_probs);
    k.target_classes = c.target_classes;
    k.trans_probs = kept(c.trans_probs);
    k.attn_weights = kept(attention_weights(c));
    // The ensemble reads the token ids, as the attention classifier did (the
    // embedded sequences have no padding mask).
    k.input_ids = kept(c.input_ids);
    k.mlp_probs = kept(c.mlp_probs);
    k.use_embedded = c.use_embedded;
    k.need_ensemble = c.need_ensemble;
    k.use_transformer = c.pipeline_transformer();
    k.dataset = kept(c.dataset);
    k.X = kept(c.X);
    k.y = kept(c.y);
    k.rules = kept(c.rules);
    k.titles = kept(c.titles);
    k.titled = c.has_titles();
    k.label_map = kept(c.label_map);
    k.show_proba = c.show_proba;
    k.top_k = c.top_k;
    k.performance_score = c.performance_score;
    k.pipeline_agreement = c.ctx.agreement;
    HostChain h(c.me, c.pipe, c.results, c.reverse_map);
    if (auto early = run_decision_chain(*c.link, h, k, c.results, c.texts, true)) return early;
    c.voted_label = host::from_value(k.voted_label);
    c.voted_confidence = py::float_(k.voted_confidence);
    c.sec_label = host::from_value(k.sec_label);
    c.sec_confidence = k.sec_confidence;
    return std::nullopt;
}

// ---- fallback and finish ------------------------------------------------------------------------------------

// Rows the preparation generated hold the titles' rows first and the label
// texts' rows after them; the regular flow takes the rows it is given as one
// per title, so it gets the titles' own rows and labels.
std::pair<py::object, py::object> fallback_rows(Call& c) {
    if (!c.generated_rows || !c.has_titles()) return {c.X, c.y};
    const auto n = static_cast<std::int64_t>(py::len(c.titles));
    CallTraining h(c);
    auto titles_rows = [&](const py::object& rows) {
        return host::from_value(roads::leading_rows(h, host::kept(rows), n));
    };
    return {titles_rows(c.X), titles_rows(c.y)};
}

// The titles and label map the call took, shown on the pipeline once.
void show_call_values(Call& c) {
    if (!c.shown) return;
    auto shown = *std::exchange(c.shown, std::nullopt);
    c.pipe.attr("titles") = shown.first;
    c.pipe.attr("labels") = shown.second;
}

// A host step whose host errors leave in their C++ form.
template <class F> auto as_cpp(F&& f) { return host::detail::host_errors_as_cpp(f); }

// The fallback's steps over the call's host objects.
class CallFallback final : public roads::FallbackHost {
public:
    explicit CallFallback(Call& c) : c_(c) {}
    void end_aside() override {
        c_.aside.reset();
        c_.alone.reset();
    }
    void show_call_values() override { bind::show_call_values(c_); }
    void regular() override {
        as_cpp([&] {
            bool flag = c_.pipeline_transformer();
            auto [X, y] = fallback_rows(c_);
            c_.results = c_.me.attr("regular_prediction_method")(
                "titles"_a = c_.titles, "label_map"_a = c_.label_map, "rules"_a = c_.rules, "X"_a = X, "y"_a = y,
                "show_proba"_a = false, "top_k"_a = 3, "batch_size"_a = 2, "use_transformer"_a = flag);
            py::object first = c_.results[py::int_(0)];
            c_.voted_label = first["predicted"];
            c_.voted_confidence = first["confidence"];
        });
    }
    void no_answer() override {
        c_.results = py::none();
        c_.voted_label = py::none();
        c_.voted_confidence = py::float_(0.0);
    }

private:
    Call& c_;
};

void regular_fallback(Call& c, const std::exception& e) {
    c.fell_back = true;
    CallFallback h(c);
    roads::regular_fallback(h, e);
}

// The run-time entries of the pipeline's cache go; the recurrent model's
// label bins and set-up report, which its training set-up wrote there and
// which no prediction writes again, stay. Without them every later call
// would answer without the recurrent model, so the first call after training
// and the next ones gave the same titles other records.
void clear_run_cache(py::handle pipe) {
    py::object cache = pipe.attr("cache");
    if (!PyDict_Check(cache.ptr())) {
        cache.attr("clear")();
        return;
    }
    py::dict kept;
    if (PyDict_CheckExact(cache.ptr())) {
        // A plain dict: kept, emptied and refilled in place.
        for (const char* key : {"label_bins", "lstm_result"}) {
            PyObject* v = PyDict_GetItemString(cache.ptr(), key);
            if (v) kept[key] = py::reinterpret_borrow<py::object>(v);
        }
        PyDict_Clear(cache.ptr());
        if (PyDict_Update(cache.ptr(), kept.ptr()) != 0) throw py::error_already_set();
        return;
    }
    for (const char* key : {"label_bins", "lstm_result"})
        if (cache.contains(key)) kept[key] = cache[key];
    cache.attr("clear")();
    cache.attr("update")(kept);
}

// The finish's steps over the call's host objects; their host errors leave in
// their C++ form, so that the finish reports them with the host's tracebacks.
class CallFinish final : public roads::FinishHost {
public:
    explicit CallFinish(Call& c) : c_(c) {}
    std::pair<std::int64_t, std::int64_t> display_counts() override {
        return as_cpp([&] {
            auto counts = host::unpack(display(c_), 2);
            return std::pair{host::int_like(counts[0], "correct"), host::int_like(counts[1], "sec_correct")};
        });
    }
    void choose_final(std::int64_t correct, std::int64_t sec_correct) override {
        as_cpp([&] {
            c_.voted_label = final_label(c_.pipe, c_.voted_label, c_.voted_confidence, c_.sec_label, c_.sec_confidence,
                                         correct, sec_correct);
        });
    }
    void evaluate_dense() override {
        as_cpp([&] { c_.pipe.attr("evaluate_mlp_performance")(c_.X, c_.y, c_.me.attr("label_map")); });
    }
    void clear_cache() override {
        as_cpp([&] { clear_run_cache(c_.pipe); });
    }

private:
    Call& c_;
};

void finish(Call& c) {
    roads::FinishCall f;
    f.show_records = !c.fell_back && c.has_titles() && !c.results.is_none();
    f.has_rows = !c.X.is_none() && !c.y.is_none();
    CallFinish host(c);
    roads::finish(host, f);
}

std::optional<py::tuple> stages(Call& c) {
    c.ctx.performance_result = c.link->performance_result();
    c.performance_score = *c.ctx.performance_result;
    request_inputs(c);
    training_hook(c);
    forward_runs(c);
    // The texts the call encoded, which its explanations read.
    c.texts = host::ExplainedTexts::current();
    if (auto early = verified_answer(c)) return early;
    probability_sources(c);
    // The models' agreement the hybrid probabilities left for this call, read
    // at once from the library's own pipeline (a stand-in is asked when the
    // vote needs it).
    if (py::isinstance<pipeline::Pipeline>(c.pipe)) c.pipeline_agreement();
    per_sample(c);
    if (!c.need_ensemble) start_display(c);  // the vote's display (the ensemble road shows its own)
    if (auto early = vote_stage(c)) return early;
    return chain_stage(c);
}

host::Typed<"tuple[list[dict[str, typing.Any]] | None, typing.Any, typing.Any]">
advanced_prediction_method(py::object self, py::object titles, py::object label_map, py::object rules, py::object X,
                           py::object y, py::handle show_proba, py::handle top_k, py::handle use_transformer,
                           py::handle /*return_attention*/, py::object batch_size) {
    host::ExplainedTexts own{py::none()};  // the texts this call encodes (see title_ids)
    Call c;
    c.me = self;
    c.self = &self.cast<PyManager&>();
    c.titles = std::move(titles);
    c.label_map = std::move(label_map);
    c.rules = std::move(rules);
    c.X = std::move(X);
    c.y = std::move(y);
    c.batch_size = std::move(batch_size);
    c.show_proba = host::truth(show_proba);
    c.top_k = host::int_like(top_k, "top_k");
    c.use_transformer_arg = host::truth(use_transformer);
    std::optional<py::tuple> early;
    on_ordinary_error(
        [&] {
            c.link = c.self->core->require_pipeline();
            c.pipe = host::pipeline_object(c.link);
            early = stages(c);
        },
        [&](const std::exception& e) { regular_fallback(c, e); });
    show_call_values(c);
    if (early) return *early;
    finish(c);
    return py::make_tuple(c.results, c.voted_label, c.voted_confidence);
}

}  // namespace

void bind_advanced(ManagerClass& c) {
    c.def("advanced_prediction_method", &advanced_prediction_method, "titles"_a = py::none(),
          "label_map"_a = py::none(), "rules"_a = py::none(), "X"_a = py::none(), "y"_a = py::none(),
          "show_proba"_a = false, "top_k"_a = 3, "use_transformer"_a = true, "return_attention"_a = false,
          "batch_size"_a = 2,
          "The main prediction: inputs parsed and split, models trained or loaded and run, a verified answer when "
          "the cache has one, fused per-sample records, the vote and its announcement; any error falls back to the "
          "regular flow. Returns (results, chosen label, confidence).");
}

}  // namespace vk::prediction::bind
