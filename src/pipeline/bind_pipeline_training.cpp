// IntegratedPipeline's training road for the host: the two training gates and
// transformer_utilities, which brings the attention classifier (model2), the
// dense network (model3) and the recurrent engine up to date with a labelled
// batch, or reloads what is stored when the gate finds the batch unsuitable.
// The whole call holds the pipeline lock exclusively; the models train through
// their own bindings, which release the GIL.
#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/pyfmt.hpp"
#include "models/lstm_engine.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/bind_pipeline_training.hpp"
#include "pipeline/features.hpp"
#include "pipeline/training.hpp"
#include "store/model_storage.hpp"

namespace vk::pipeline::bind {

using namespace pybind11::literals;

py::module_ np_module() { return py::module_::import("numpy"); }

bool label_values(py::handle y, std::vector<double>& values) {
    py::array arr = np_module().attr("asarray")(y);
    const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
    if (kind.find_first_of("biuf") == std::string::npos) return false;
    if (arr.ndim() == 2 && arr.shape(1) == 1) arr = arr.attr("ravel")();
    if (arr.ndim() != 1) return false;
    py::array_t<double> f = np_module().attr("asarray")(arr, "dtype"_a = "float64");
    values.assign(f.data(), f.data() + f.size());
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v) && v == std::floor(v); });
}

bool validate_onehot(py::handle y_true, const std::string& context) {
    py::array_t<double> a = np_module().attr("asarray")(y_true, "dtype"_a = "float64");
    if (a.ndim() == 0) throw IndexError("tuple index out of range: the targets need at least one axis");
    if (a.ndim() > 2) throw ValueError("targets must have one or two axes, not " + std::to_string(a.ndim()));
    bool needs = true;
    if (a.ndim() == 2) {
        Mat y = host::as_mat(a, "y_true");
        needs = host::nogil([&] { return needs_onehot(y, false); });
    }
    if (needs) io::print(onehot_line(context));
    return needs;
}

OnehotRepair repair_onehot(py::handle y, std::int64_t n_classes, py::handle label_map) {
    OnehotRepair r{py::reinterpret_borrow<py::object>(y), n_classes, false};
    if (!label_map.is_none()) {
        const auto size = static_cast<std::int64_t>(py::len(label_map));
        if (size != r.n_classes) r.n_classes = size;
    }
    std::vector<double> labels;
    const bool whole = label_values(y, labels);
    auto encode = [&](std::int64_t n) {
        if (!whole) throw ValueError("the labels are not class indices of one axis");
        return host::to_numpy(host::nogil([&] { return onehot_rows(labels, n); }));
    };
    const double largest = labels.empty() ? -1.0 : *std::max_element(labels.begin(), labels.end());
    try {
        if (whole && !labels.empty() && static_cast<double>(r.n_classes) > largest) {
            r.y = encode(r.n_classes);
            return r;
        }
        io::print("[⚠️] Warning: Proper Y onehot encoding fails, modifying number of classes to exactly match Y values "
                  "to do one final one hot encoding...");
        if (labels.empty()) throw ValueError("there are no labels to count the classes from");
        if (whole) r.n_classes = static_cast<std::int64_t>(largest) + 1;
        r.y = encode(r.n_classes);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        r.failed = true;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        r.failed = true;
    }
    if (r.failed) {
        io::print("[!] Error: One hot encoding failed, please check your Y values and label map for consistency, "
                  "passing raw Y and skipping MLP Training...");
        r.y = np_module().attr("array")(y, "copy"_a = true);
    }
    return r;
}

namespace {

std::string i2s(std::int64_t v) { return std::to_string(v); }

py::object number_object(const Number& n) {
    if (n.integral) return py::int_(static_cast<std::int64_t>(n.value));
    return py::float_(n.value);
}

// ---- the two gates

bool training_necessary_condition(py::object self, py::handle input_ids, py::handle x) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    const double final_conf = p.settings.final_conf_score.get();
    const double previous = p.confidence_threshold();
    py::object probs = self.attr("model_memory_gate")(input_ids, x);
    py::object match = slot_object(p.parts.accurate_cache_lookup).attr("lookup")("x_mlp"_a = x, "input_ids"_a = input_ids);
    bool cached = false;
    if (!match.is_none()) {
        // A stand-in cache may answer without a similarity: that is no close match.
        py::object sim = py::hasattr(match, "get") ? py::object(match.attr("get")("similarity")) : py::object(py::none());
        cached = !sim.is_none() && host::to_float(sim) >= 0.95;
    }
    ConditionInputs in{final_conf, previous};
    in.anisotropy = host::to_float(self.attr("anisotropy_measurement")(input_ids));
    in.qvr = host::to_float(self.attr("QVR_Encoder")(input_ids));
    in.remembered = !probs.is_none();
    in.cached = cached;
    return evaluate_training_conditions(p, in);
}

py::tuple should_train_transformer(py::object self, py::handle sequence_inputs, py::handle min_seq_len,
                                   py::handle min_anisotropy, py::handle min_samples, py::handle ram_headroom_mb) {
    py::array arr = np_module().attr("asarray")(sequence_inputs);
    TrainGateInput in;
    in.n_samples = arr.ndim() == 0 ? 0 : static_cast<std::int64_t>(arr.shape(0));
    in.T = arr.ndim() < 2 ? 1 : static_cast<std::int64_t>(arr.shape(1));
    in.min_seq_len = host::int_like(min_seq_len, "min_seq_len");
    in.min_samples = host::int_like(min_samples, "min_samples");
    in.min_anisotropy = host::float_like(min_anisotropy, "min_anisotropy");
    in.min_seq_len_text = host::utf8_pass(py::str(min_seq_len));
    in.min_samples_text = host::utf8_pass(py::str(min_samples));
    in.min_anisotropy_text = host::utf8_pass(py::str(min_anisotropy));
    if (!ram_headroom_mb.is_none()) {
        in.ram_headroom_mb = host::float_like(ram_headroom_mb, "ram_headroom_mb");
        in.ram_headroom_text = host::utf8_pass(py::str(ram_headroom_mb));
    }
    TrainDecision d = decide_transformer_training(
        in, [&] { return host::to_float(self.attr("anisotropy_measurement")(arr)); },
        [] { return available_memory_bytes() / 1048576.0; });
    return py::make_tuple(d.allowed, d.reason);
}

// ---- transformer_utilities

struct UtilArgs {
    py::object X_val, y_val, X_provided, X_raw, y_true, rules, datasets, label_map, batch_size, min_signal,
        max_samples_for_focused_fit, max_ram_used;
};

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()) || py::isinstance(v, np_module().attr("str_")); }

// The first element of a batch of rows or texts (IndexError when empty).
py::object first_of(py::handle batch) { return py::reinterpret_borrow<py::object>(batch)[py::int_(0)]; }

std::int64_t ndim_of(py::handle v) { return static_cast<std::int64_t>(py::len(np_module().attr("shape")(v))); }

// Columns of a value of two or more axes, else 1; distinct values of one axis.
std::int64_t column_count(py::handle v) {
    py::tuple shape = np_module().attr("shape")(v);
    return py::len(shape) > 1 ? shape[1].cast<std::int64_t>() : 1;
}
std::int64_t class_count_of(py::handle y) {
    py::array a = np_module().attr("asarray")(y);
    if (a.ndim() > 1) return static_cast<std::int64_t>(a.shape(1));
    return static_cast<std::int64_t>(py::len(np_module().attr("unique")(a)));
}

// A numeric matrix of the raw rows, or none when they are not numbers (texts,
// None, ragged rows) or do not line up with the feature rows.
py::object numeric_rows(py::handle raw, py::ssize_t rows) {
    if (raw.is_none()) return py::none();
    try {
        py::array a = np_module().attr("asarray")(raw);
        const std::string kind = a.attr("dtype").attr("kind").cast<std::string>();
        if (kind.find_first_of("biuf") == std::string::npos) return py::none();
        if (a.ndim() == 1) a = a.attr("reshape")(-1, 1);
        if (a.ndim() != 2 || a.shape(0) != rows) return py::none();
        return np_module().attr("asarray")(a, "dtype"_a = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// The label map the models' class indices follow: the call's, else one a host
// set on the pipeline; none when neither has entries (the labels' own sorted
// order then numbers the classes).
py::object label_map_in_use(py::handle self, py::handle given) {
    py::object m = host::truth(given) ? py::reinterpret_borrow<py::object>(given)
                                      : py::getattr(self, "label_map", py::none());
    if (!host::truth(m)) return py::none();
    if (!py::isinstance(m, py::module_::import("collections.abc").attr("Mapping")))
        throw host::must_be("label_map", "a mapping of labels to class indices", m);
    return m;
}

// Classes a label map names: one past its largest index, at least its size.
std::int64_t label_map_width(py::handle label_map) {
    auto width = static_cast<std::int64_t>(py::len(label_map));
    for (py::handle v : label_map.attr("values")()) width = std::max(width, host::int_like(v, "class index") + 1);
    return width;
}

// input_encoding's one-hot targets (column k is the class of the pipeline's
// reverse_map[k]) rearranged so that column i is the label map's class i;
// intents the map lacks are added to it first, after its largest index.
py::object targets_by_label_map(py::handle self, py::handle y, py::handle label_map) {
    py::dict reverse = py::dict(py::getattr(self, "reverse_map", py::dict()));
    py::list intents;
    for (auto kv : reverse) intents.append(kv.second);
    extend_label_map(label_map, intents, "transformer_utilities");
    py::array_t<double, py::array::c_style | py::array::forcecast> src = np_module().attr("asarray")(y, "dtype"_a = "float64");
    if (src.ndim() != 2) return py::reinterpret_borrow<py::object>(y);
    const std::int64_t width = label_map_width(label_map);
    std::vector<std::pair<std::int64_t, std::int64_t>> moves;
    for (auto kv : reverse)
        moves.emplace_back(host::int_like(kv.first, "class id"), host::int_like(label_map[kv.second], "class index"));
    Mat m = host::as_mat(src, "y");
    return host::to_numpy(host::nogil([&] { return rearrange_columns(m, moves, width); }));
}

// The pipeline's class names (its reverse_map, which the batch road's records
// read) follow the label map the models were trained by.
void name_classes_by(py::handle self, py::handle label_map) {
    py::dict reverse;
    for (py::handle item : label_map.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        reverse[kv[1]] = kv[0];
    }
    py::setattr(self, "reverse_map", reverse);
}

struct Assembly {
    py::object X_raw_generation, y, X_features, hybrid_X;
    std::int64_t n_classes = 0, input_dim = 0;
    bool texts = false, unsuitable = false;
};

// The dense network's training data: labelled rows, feature rows with their
// weak-row report, refit and checksum filler, the per-sample hybrid matrix,
// the vocabulary size and the labels as one-hot rows.
Assembly assemble(py::object self, Pipeline& p, const UtilArgs& a, double min_signal) {
    py::module_ np = np_module();
    Assembly s;
    // 1. Labelled rows.
    if (a.X_provided.is_none()) {
        if (a.datasets.is_none() || a.rules.is_none())
            throw ValueError("[!] X_provided is None but the auto-generation branch conditions were not met — cannot "
                             "proceed Training and prediction!");
        // The dataset's labels take the label map's indices (labels it lacks
        // join it), so the dense network's class i is the map's class i.
        std::vector<py::object> r = host::unpack(
            self.attr("mlp_training_features")(a.rules, a.datasets, "label_map"_a = a.label_map), 4);
        s.X_raw_generation = r[0];
        s.y = r[1];
        s.n_classes = host::int_like(r[2], "n_classes");
        s.input_dim = host::int_like(r[3], "input_dim");
    } else {
        py::object xp = np.attr("asarray")(a.X_provided);
        if (ndim_of(xp) == 1) xp = xp.attr("reshape")(-1, 1);
        s.X_raw_generation = xp;
        s.y = a.y_true;
        s.n_classes = a.y_true.is_none() ? 0 : class_count_of(a.y_true);
        s.input_dim = column_count(xp);
        const auto rows = py::len(xp);
        if (s.input_dim == 1 && rows > 1)
            io::print("[⚠️] input_dim resolved to 1 from X_provided.shape=" + host::repr(xp.attr("shape")) +
                      " — this usually means X_provided was already narrowed upstream (e.g. by a string-parsing gate "
                      "or prior truncation) BEFORE reaching this point. If your real feature count should be larger, "
                      "trace X_provided backward from here to find where it got reduced to a single column.");
    }
    s.texts = is_text(first_of(s.X_raw_generation));
    // 2. Feature rows.
    py::object features;
    if (s.texts) {
        // The repair may refit the vectoriser on these texts; the dense network
        // then learns their rows as that fit gives them, the rows its
        // predictions will read (a text without any term keeps its zero row).
        self.attr("_refit_sparse_data")(rows_of(p, s.X_raw_generation), s.X_raw_generation);
        features = rows_of(p, s.X_raw_generation);
    } else if (!a.X_provided.is_none()) features = self.attr("_refit_sparse_data")(a.X_provided, s.X_raw_generation);
    else features = np.attr("asarray")(s.X_raw_generation);
    py::array_t<double> f = np.attr("array")(features, "dtype"_a = "float64");
    if (f.ndim() == 1) f = f.attr("reshape")(1, -1);
    // 3./4. Weak rows, and rows still all zero.
    Mat fm = repair_dense_rows(
        host::as_mat(f, "features"), s.texts, min_signal,
        [&] { return host::as_mat(fit_rows(p, s.X_raw_generation), "features"); },
        [&](std::int64_t i) { return text_form(py::reinterpret_borrow<py::object>(s.X_raw_generation)[py::int_(i)]); });
    // 5./6. Per-sample hybrid matrix: the feature rows, then the raw rows when
    // they are numbers of their own that line up with them. Each row depends
    // on its own sample only.
    s.X_features = host::to_numpy(fm);
    py::list blocks;
    blocks.append(s.X_features);
    py::object raw = numeric_rows(a.X_raw, static_cast<py::ssize_t>(fm.rows()));
    if (!raw.is_none() && !a.X_raw.is(a.X_provided)) blocks.append(raw);
    s.hybrid_X = np.attr("concatenate")(blocks, "axis"_a = 1);
    // The dense network reads the feature rows' width: the width its
    // predictions are given (TF-IDF rows of the vectoriser, or the provided rows).
    s.input_dim = static_cast<std::int64_t>(fm.cols());
    // 7. Vocabulary size.
    if (s.texts) self.attr("initialize_fitting")(s.X_raw_generation);
    else p.settings.vocab_size.set(OptInt{true, true, 1});
    // 8. Labels.
    if (s.y.is_none()) throw ValueError("[!] there are no labels for the dense network (y_true is None)");
    if (validate_onehot(s.y, "train()")) {
        OnehotRepair r = repair_onehot(s.y, s.n_classes, a.label_map);
        s.y = r.y;
        s.n_classes = r.n_classes;
        s.unsuitable = r.failed;
    } else {
        // Rows already one-hot: their width is the class count.
        s.n_classes = column_count(s.y);
    }
    return s;
}

// model2 for `classes` classes: kept when it has them, rebuilt with its
// trained weights carried over when its head has another width, made when absent.
void fit_classifier_classes(py::object self, Pipeline& p, std::int64_t classes) {
    if (p.parts.model2.foreign()) return;
    auto old = p.parts.model2.model();
    ClassifierChoice c = host::nogil([&] { return classifier_with_classes(p, old, classes); });
    if (c.fresh) set_slot(p.parts.model2, py::cast(std::move(c.fresh)));
}

// An engine over the pipeline's recurrent network, so that stored weights
// have somewhere to land when no set-up has run yet.
void ensure_engine(py::object self, Pipeline& p) {
    if (!p.parts.lstm_engine.is_none()) return;
    const std::int64_t n = p.settings.lstm_n_samples.get();
    py::object engine = host::package_class("LSTMEngine")(self, slot_object(p.parts.network_model),
                                                          "dropout"_a = p.settings.dropout_rate.get(),
                                                          "n_samples"_a = n > 0 ? n : 50);
    set_slot(p.parts.lstm_engine, engine);
}

// A class name as the store keeps it: a text as itself, anything else as its JSON text.
std::string class_text(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return host::utf8_pass(py::reinterpret_borrow<py::str>(v));
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "true" : "false";
    return host::utf8_pass(py::str(v));
}

// The classes of the call (its label map's, else those input_encoding took
// from its datasets) against the classes of the state stored under the
// memory name: a stored state of other classes would load into models of
// another width (the classifier's load fails, its chunks answer NaN) and name
// its answers by the wrong labels.
void check_call_classes(py::object self, Pipeline& p, const UtilArgs& a) {
    auto store = p.parts.storage.model();
    py::object name = py::getattr(self, "memory_name", py::none());
    if (!store || !PyUnicode_Check(name.ptr())) return;
    std::vector<std::string> given;
    if (!a.label_map.is_none()) {
        for (py::handle k : a.label_map) given.push_back(class_text(k));
    } else if (!a.datasets.is_none()) {
        py::object reverse = py::getattr(self, "reverse_map", py::none());
        if (!PyDict_Check(reverse.ptr())) return;
        for (auto kv : py::reinterpret_borrow<py::dict>(reverse)) given.push_back(class_text(kv.second));
    }
    if (given.empty()) return;
    const store::Arg memory = store::Arg::of(host::utf8_pass(py::reinterpret_borrow<py::str>(name)));
    std::vector<std::string> taught;
    const auto stored = host::nogil([&] { return store->stored_classes(memory, &taught); });
    if (!stored) return;
    check_stored_classes(host::repr(name), given, *stored, taught,
                         [](const std::string& n) { return host::repr(py::str(n)); });
}

// Whether either dense network has been trained (in this process or by a load).
bool dense_trained(Pipeline& p) {
    for (auto* slot : {&p.parts.model3, &p.parts.mlp})
        if (auto m = slot->model(); m && host::shared(*m, [&] { return m->trained_once; })) return true;
    return false;
}

void load_path(py::object self, Pipeline& p, const UtilArgs& a) {
    io::print("[=] No suitable condition for training!");
    io::print("[>] Loading Weights for prediction...");
    check_call_classes(self, p, a);
    std::int64_t num_classes_ = 0;
    if (host::truth(a.label_map)) num_classes_ = host::int_like(self.attr("_get_num_classes")("label_map"_a = a.label_map), "num_classes");
    else num_classes_ = class_count_of(a.y_true);
    py::object X = a.X_provided.is_none() ? a.X_raw : a.X_provided;
    std::int64_t n_classes = a.y_true.is_none() ? column_count(X) : class_count_of(a.y_true);
    // A fresh dense network has a column for every class of the label map.
    if (!a.label_map.is_none()) n_classes = std::max(n_classes, label_map_width(a.label_map));
    // The width of the rows the dense network is given: numeric rows' own, the
    // vectoriser's vocabulary for texts.
    std::int64_t input_dim = 1;
    py::object rows = X.is_none() ? py::object(py::none())
                                  : numeric_rows(X, static_cast<py::ssize_t>(py::len(np_module().attr("atleast_1d")(X))));
    if (!rows.is_none()) {
        input_dim = column_count(rows);
    } else {
        const OptInt vs = p.settings.vocab_size.get();
        if (vs.present && vs.value > 0) input_dim = vs.value;
        rows = np_module().attr("zeros")(py::make_tuple(2, input_dim));
    }
    // Trained models stay; fresh ones are built only where there are none.
    if (p.parts.model3.is_none()) self.attr("initialize_model_")(rows, input_dim, n_classes);
    if (p.parts.model2.is_none()) fit_classifier_classes(self, p, std::max<std::int64_t>(num_classes_, 1));
    ensure_engine(self, p);
    py::object loaded = slot_object(p.parts.storage).attr("load_weights")(self.attr("memory_name"));
    // Asked to load and learn nothing, with nothing under its memory name: a
    // mistyped name would otherwise answer with untrained models.
    if (p.settings.freeze_learning.get() && loaded.ptr() == Py_False && !dense_trained(p))
        throw ValueError("nothing is stored under memory name " + host::repr(self.attr("memory_name")) +
                         " and freeze_learning is set, so there is nothing to predict with: check the memory "
                         "name the models were trained under, or clear freeze_learning to train them");
}

// The classifier's training step reads each target as a row over its classes:
// class indices of one axis go as one-hot rows of its class count. Read as
// rows, they would be one weight per sample, and the classifier would learn to
// answer one class for everything. Other targets are handed on as they are.
py::object classifier_targets(py::handle y_true, std::int64_t classes) {
    if (ndim_of(y_true) != 1) return py::reinterpret_borrow<py::object>(y_true);
    std::vector<double> labels;
    if (!label_values(y_true, labels) || labels.empty()) return py::reinterpret_borrow<py::object>(y_true);
    const auto [lo, hi] = std::minmax_element(labels.begin(), labels.end());
    if (*lo < 0 || *hi >= static_cast<double>(classes)) return py::reinterpret_borrow<py::object>(y_true);
    return host::to_numpy(host::nogil([&] { return onehot_rows(labels, classes); }));
}

// The token ids of a dataset's texts (element 0 of a pair), one row per text as
// encode gives them, when they line up with `labels` labels (blank texts left
// out when that makes them line up, as the encoders leave them out); None when
// an element holds no text or the rows do not line up.
py::object text_ids(py::object self, py::handle datasets, std::size_t labels) {
    py::object encode = self.attr("encode"), vocab = self.attr("vocab");
    py::list all, kept;
    for (py::handle item : datasets) {
        py::object text = (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr())) && py::len(item) > 0
                              ? py::object(item[py::int_(0)]) : py::reinterpret_borrow<py::object>(item);
        if (!PyUnicode_Check(text.ptr())) return py::none();
        py::object ids = encode(text, vocab);
        all.append(ids);
        if (host::truth(text.attr("strip")())) kept.append(ids);
    }
    py::list* rows = all.size() == labels ? &all : kept.size() == labels ? &kept : nullptr;
    if (!rows || rows->size() == 0) return py::none();
    return np_module().attr("asarray")(*rows, "dtype"_a = "int64");
}

void training_path(py::object self, Pipeline& p, UtilArgs& a, py::object sequence_inputs, double lr) {
    io::print("🚀 Training Transformer with " + i2s(static_cast<std::int64_t>(py::len(sequence_inputs))) + " Samples: ");
    const double min_signal = host::float_like(a.min_signal, "min_signal");
    auto aniso = [&](py::handle v) { return host::to_float(self.attr("anisotropy_measurement")(v)); };
    auto qvr = [&](py::handle v) { return host::to_float(self.attr("QVR_Encoder")(v)); };
    const double x_aniso = aniso(sequence_inputs), s_aniso = aniso(a.X_raw);
    const double qvr_x = qvr(a.X_raw), qvr_s = qvr(sequence_inputs);
    const bool dynamic = dynamic_backward(x_aniso, s_aniso, qvr_x, qvr_s, min_signal);
    const char* mode = dynamic ? "dynamic_backward" : "fixed_backward";

    Assembly s = assemble(self, p, a, min_signal);

    // The classifier learns y_true: its head has y_true's class count.
    const std::int64_t classifier_classes = ndim_of(a.y_true) > 1 ? column_count(a.y_true) : s.n_classes;
    fit_classifier_classes(self, p, std::max<std::int64_t>(classifier_classes, 1));
    py::object model2 = slot_object(p.parts.model2);

    std::vector<py::object> gate = host::unpack(
        self.attr("_should_train_transformer")(sequence_inputs, a.X_raw, "min_seq_len"_a = 3, "min_anisotropy"_a = 0.35,
                                               "min_samples"_a = 10, "ram_headroom_mb"_a = a.max_ram_used),
        2);
    const bool allowed = host::truth(gate[0]);
    const bool aligned = py::len(sequence_inputs) == py::len(a.y_true);
    if (p.settings.use_transformer.get() && allowed) {
        io::print("[=] Transformer Training allowed, Reason: " + text_form(gate[1]));
        // Texts are learnt as the token ids every prediction road gives the
        // classifier (their padding masked, the token table trained with the
        // rest); embedded rows would teach it unmasked padding and a fixed
        // table that no prediction of a text reads that way.
        py::object ids = py::none();
        if (a.X_provided.is_none() && !a.datasets.is_none()) ids = text_ids(self, a.datasets, py::len(a.y_true));
        if (!ids.is_none()) {
            model2.attr("train")(ids, classifier_targets(a.y_true, classifier_classes),
                                 "epochs"_a = p.settings.transformer_training_epochs.get(),
                                 "mode"_a = mode, "lr"_a = lr, "embedded"_a = false, "batch_size"_a = a.batch_size);
        } else if (aligned) {
            model2.attr("train")(sequence_inputs, classifier_targets(a.y_true, classifier_classes),
                                 "epochs"_a = p.settings.transformer_training_epochs.get(),
                                 "mode"_a = mode, "lr"_a = lr, "embedded"_a = true, "batch_size"_a = a.batch_size);
        } else {
            io::print("[!] Transformer training skipped: " + i2s(static_cast<std::int64_t>(py::len(sequence_inputs))) +
                      " sequences but " + i2s(static_cast<std::int64_t>(py::len(a.y_true))) + " labels");
        }
    }
    py::object hybrid = s.hybrid_X;
    if (allowed) {
        py::object pooled = self.attr("transformer_pooled_features")(sequence_inputs);
        if (py::len(pooled) == py::len(hybrid)) hybrid = np_module().attr("concatenate")(py::make_tuple(hybrid, pooled), "axis"_a = -1);
    }
    py::object X = self.attr("shape_adaptation")(hybrid, s.input_dim);
    // Only the adapted rows are read from here on: the blocks they were cut
    // from are let go before the dense network allocates its passes.
    hybrid = py::none();
    s.hybrid_X = py::none();
    s.X_features = py::none();
    self.attr("initialize_model_")(X, s.input_dim, s.n_classes);
    if (!s.unsuitable) {
        py::object net = slot_object(p.parts.model3);
        const std::int64_t epochs = p.settings.mlp_training_epochs.get();
        const double mlp_lr = p.settings.mlp_lr.get();
        if (auto m = p.parts.model3.model()) {
            Mat xm = host::as_mat(X, "X"), ym = host::as_mat(s.y, "y");
            std::optional<Mat> xv, yv;
            if (!a.X_val.is_none() && !a.y_val.is_none()) {
                xv = host::as_mat(a.X_val, "X_val");
                yv = host::as_mat(a.y_val, "y_val");
            }
            host::nogil([&] { return train_dense(*m, xm, ym, xv ? &*xv : nullptr, yv ? &*yv : nullptr, epochs, mlp_lr, true); });
        } else {
            net.attr("train")(X, s.y, "X_val"_a = a.X_val, "y_val"_a = a.y_val, "epochs"_a = epochs, "lr"_a = mlp_lr,
                              "max_samples_for_focused_fit"_a = a.max_samples_for_focused_fit);
        }
    } else {
        io::print("[->] MLP Training skipped due to unproper Y samples.");
    }
    self.attr("lstm_setup_inference")(X, s.y, "input_ids"_a = sequence_inputs);
    p.corrections->learned();
    if (!p.parts.lstm_engine.is_none())
        slot_object(p.parts.storage).attr("save_weights")(self.attr("memory_name"), "model_type"_a = "Pipeline");
    io::print("🎉 All Model Trained!");
}

void transformer_utilities(py::object self, UtilArgs a) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    if (a.max_ram_used.is_none()) a.max_ram_used = number_object(p.settings.max_ram_allowed.get());
    if (!a.X_provided.is_none()) a.X_raw = a.X_provided;
    // Every model numbers its classes by one label map.
    a.label_map = label_map_in_use(self, a.label_map);
    if (a.y_true.is_none()) {
        if (a.datasets.is_none())
            throw ValueError("[!] y_true samples is None and datasets is not provided! Cannot proceed with Full Training! "
                             "(give datasets=[(text, label), ...] or y_true=...: a restart that loads the stored "
                             "models passes them too, so their classes are checked against the stored ones)");
        a.y_true = host::unpack(self.attr("input_encoding")(a.datasets), 2)[1];
        if (!a.label_map.is_none()) a.y_true = targets_by_label_map(self, a.y_true, a.label_map);
    }
    const bool same = a.X_raw.is(a.X_provided);
    a.y_true = self.attr("_sanitize_string_chars")(a.y_true);
    a.X_raw = self.attr("_sanitize_string_chars")(a.X_raw);
    a.X_provided = same ? a.X_raw : self.attr("_sanitize_string_chars")(a.X_provided);
    if (!a.datasets.is_none()) self.attr("text_encoder")(a.datasets);
    // The classifier is trained on sequences of the length its predictions are given.
    py::object sequence_inputs =
        a.X_provided.is_none()
            ? self.attr("sequence_encoding")(a.datasets, "label_map"_a = a.label_map, "max_len"_a = p.settings.max_seq_len.get())
            : self.attr("_features_to_sequence")(a.X_provided, "d_model"_a = p.settings.transformer_d_model.get());
    const bool unsuitable = host::truth(self.attr("training_necessary_condition")(sequence_inputs, a.X_raw));
    double lr = p.settings.transformer_lr.get();
    if (auto t = p.parts.model2.model()) lr = host::shared(*t, [&] { return t->transformer_lr; });
    else if (p.parts.model2.foreign()) lr = host::to_float(slot_object(p.parts.model2).attr("transformer_lr"));
    if (unsuitable) load_path(self, p, a);
    else training_path(self, p, a, sequence_inputs, lr);
    if (!a.label_map.is_none()) name_classes_by(self, a.label_map);
}

}  // namespace

void bind_training(PipelineClass& c) {
    bind_training_gates(c);
    bind_training_lstm(c);
    bind_training_eval(c);
}

void bind_training_gates(PipelineClass& c) {
    c.def("training_necessary_condition", [](py::object self, py::handle input_ids, py::handle x) {
        return training_necessary_condition(self, input_ids, x);
    }, "input_ids"_a, "x"_a,
       "True when the batch is unsuitable for training (stored weights are loaded instead); re-derives "
       "confidence_threshold and records the three condition flags.");
    c.def("_should_train_transformer",
          [](py::object self, py::handle sequence_inputs, py::handle X_raw, py::handle min_seq_len,
             py::handle min_anisotropy, py::handle min_samples, py::handle ram_headroom_mb) {
              (void)X_raw;
              return should_train_transformer(self, sequence_inputs, min_seq_len, min_anisotropy, min_samples,
                                              ram_headroom_mb);
          },
          "sequence_inputs"_a, "X_raw"_a, "min_seq_len"_a = 3, "min_anisotropy"_a = 0.35, "min_samples"_a = 10,
          "ram_headroom_mb"_a = 80,
          "(allowed, reason): whether the attention classifier may train on these sequences (samples, length, "
          "anisotropy, free memory).");
    c.def("transformer_utilities",
          [](py::object self, py::object X_val, py::object y_val, py::object X_provided, py::object X_raw,
             py::object y_true, py::object rules, py::object datasets, py::object label_map, py::object batch_size,
             py::object min_signal, py::object max_samples_for_focused_fit, py::object max_ram_used) {
              transformer_utilities(self, UtilArgs{X_val, y_val, X_provided, X_raw, y_true, rules, datasets, label_map,
                                                   batch_size, min_signal, max_samples_for_focused_fit, max_ram_used});
          },
          "X_val"_a = py::none(), "y_val"_a = py::none(), "X_provided"_a = py::none(), "X_raw"_a = py::none(),
          "y_true"_a = py::none(), "rules"_a = py::none(), "datasets"_a = py::none(), "label_map"_a = py::none(),
          "batch_size"_a = 2, "min_signal"_a = 0.001, "max_samples_for_focused_fit"_a = 500, "max_ram_used"_a = 80,
          "Trains model2, model3 and the recurrent engine on a labelled batch and stores their weights, or loads the "
          "stored weights when the batch is unsuitable for training.");
}

}  // namespace vk::pipeline::bind
