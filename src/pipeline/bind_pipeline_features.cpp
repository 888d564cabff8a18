// IntegratedPipeline's feature preparation for the host: vocabulary and token
// ids, the attention classifier's inputs, TF-IDF rows and their repair, the
// dense network's set-up and the host's training entry, dataset features with
// rule labels, sequence tensors and column adaptation. Loops run in C++
// (features*.cpp); this file converts the host's loosely typed values.
#include <cmath>
#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <set>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/live_map.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/texts.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "core/text.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/features.hpp"
#include "pipeline/training.hpp"

namespace vk::pipeline::bind {
namespace {

using namespace pybind11::literals;

std::string i2s(std::int64_t v) { return std::to_string(v); }

// The special tokens as the instance keeps them (its _SPECIAL_TOKENS), else
// the padding and unknown ids.
std::vector<std::pair<std::string, std::int64_t>> special_tokens(py::handle self, const Pipeline& p) {
    // A dict that is present but empty gives an empty list: the fallback pair at the end serves an
    // attribute that is missing or is not a dict. Names and ids are copied into C++ values, so
    // text_encoder can still use them after it has let go of the interpreter lock.
    std::vector<std::pair<std::string, std::int64_t>> out;
    py::object sp = py::getattr(self, "_SPECIAL_TOKENS", py::none());
    if (PyDict_Check(sp.ptr())) {
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(sp)) {
            if (!PyUnicode_Check(k.ptr())) throw TypeError("special token names must be str, not " + host::type_name(k));
            out.emplace_back(host::utf8_pass(py::reinterpret_borrow<py::str>(k)), host::int_like(v, "special token id"));
        }
        return out;
    }
    return {{"[PAD]", p.settings.pad_idx.get()}, {"[UNK]", p.settings.unk_idx.get()}};
}

// The text of a dataset element: element 0 of a tuple, else the element.
py::object element_text(py::handle el) {
    // Just tuples are unpacked; a list goes back whole, as an element of its own. An empty tuple
    // raises the IndexError that indexing it in the host would raise.
    if (PyTuple_Check(el.ptr())) {
        if (PyTuple_GET_SIZE(el.ptr()) == 0) throw IndexError("tuple index out of range");
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(el.ptr(), 0));
    }
    return py::reinterpret_borrow<py::object>(el);
}

// A pair's text is usable when it is not None and its text form is not blank.
bool usable_text(py::handle t) {
    // None has to be tested before text_form, which would turn it into the four letters "None" and
    // so into a text that is not blank.
    if (t.is_none()) return false;
    return !text::is_blank(text_form(t));
}

py::list list_of(const std::vector<std::int64_t>& v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
}

py::array_t<double> numpy_of(NdArray&& a) { return host::adopt(std::move(a)); }

// ---- TF-IDF with the pipeline's vectoriser, or a host vectoriser put in its place

// Fits the vectoriser on the texts (vocab_size follows); with `rows`, gives their rows.
py::object fit_on(Pipeline& p, py::handle texts, bool rows) {
    // With a native vectoriser in the slot, the texts are first copied into C++ strings, because
    // the fit runs without the interpreter lock and must not touch host objects there. The
    // optional matrix is read just when rows were asked for.
    if (p.parts.tfidf.model()) {
        std::vector<std::string> docs = host::lowered_documents(texts);
        std::optional<Mat> m = host::nogil([&] { return fit_tfidf(p, docs, rows); });
        return rows ? py::object(host::to_numpy(*m)) : py::object(py::none());
    }
    // A host vectoriser is fitted through its own methods. Its vocabulary size can be read only
    // after fit, and it must be recorded: initialize_model_encoding takes vocab_size as the input
    // width of the first layer, so a stale value would not match the new rows. The rows then come
    // from a second pass, through transform in rows_of.
    py::object v = slot_object(p.parts.tfidf);
    v.attr("fit")(texts);
    p.settings.vocab_size.set(OptInt{true, true, static_cast<std::int64_t>(py::len(v.attr("get_feature_names_out")()))});
    return rows ? py::object(rows_of(p, texts)) : py::object(py::none());
}

void fit_vectorizer(Pipeline& p, py::handle texts) { fit_on(p, texts, false); }
py::array_t<double> fit_rows_of(Pipeline& p, py::handle texts) { return fit_on(p, texts, true); }

// The texts of a batch as data_preparation and the repair take them.
py::list text_forms(py::handle items) {
    py::list out;
    // A str goes in as the same object and anything else as its str() form, so a None among the
    // labels is fitted as the document "None".
    for (py::handle t : py::iter(items)) out.append(PyUnicode_Check(t.ptr()) ? py::reinterpret_borrow<py::object>(t) : py::str(t));
    return out;
}

// Works in three steps: judge the rows as given, refit on the batch if it holds texts, then fill
// the rows that are zero at that point. When sparse_zero_rows gives nothing, the caller gets its
// rows back as a float32 copy and the vectoriser is left as it was.
py::object refit_sparse_data(py::handle self, Pipeline& p, py::handle X_features, py::handle texts, double threshold) {
    py::module_ np = py::module_::import("numpy");
    // np.array copies by default, so the filling in place further down does not write into the
    // caller's own array.
    py::object X = np.attr("array")(X_features, "dtype"_a = np.attr("float32"));
    const auto ndim = X.attr("ndim").cast<int>();
    // A single flat row is taken as a matrix of one sample, for example shape (5,) becomes (1, 5).
    // Zero axes, or three and more, raise.
    if (ndim == 1) X = X.attr("reshape")(1, -1);
    else if (ndim != 2) throw ValueError("feature rows must have one or two axes, not " + std::to_string(ndim));
    std::optional<std::vector<std::int64_t>> sparse = sparse_zero_rows(host::as_mat(X, "X_features"), threshold);
    if (!sparse) return X;
    std::vector<std::int64_t> zeros = std::move(*sparse);
    py::object batch = py::reinterpret_borrow<py::object>(texts);
    bool refit = false;
    // A lone str is wrapped in a list, since iterating over it would fit each character as a
    // document and batch[0] would be its first letter instead of the text.
    if (PyUnicode_Check(texts.ptr())) {
        batch = py::list();
        batch.attr("append")(texts);
        refit = true;
    } else if (PyUnicode_Check(py::reinterpret_borrow<py::object>(texts)[py::int_(0)].ptr())) {
        // The first element alone decides whether the batch counts as texts. If it is not a str
        // there is no refit, and the zero rows found above are filled at their present width.
        refit = true;
    }
    // Remembers the element type of X: float32 for the copy made above, float64 once a refit has
    // replaced it. The filling writes through a raw pointer and must use the matching type.
    bool wide = false;
    if (refit) {
        X = fit_rows_of(p, batch);
        wide = true;
        // The refit gives new rows over a new vocabulary, so the earlier indices describe a matrix
        // that is gone. The zero rows have to be looked up again, and the column count below is
        // read after this for the same reason.
        zeros = exact_zero_rows(host::as_mat(X, "X_features"));
    }
    const std::int64_t cols = X.attr("shape")[py::int_(1)].cast<std::int64_t>();
    auto text_of = [&](std::int64_t i) { return text_form(batch[py::int_(i)]); };
    // An array_t made from an array that already has its element type refers to the same buffer,
    // so writing through this temporary changes X itself. With the other type it would be a
    // converted copy, and the filled rows would be lost.
    if (wide) checksum_fill(py::array_t<double>(X).mutable_data(), cols, zeros, text_of);
    else checksum_fill(py::array_t<float>(X).mutable_data(), cols, zeros, text_of);
    return X;
}

// ---- dense network set-up

py::object package_class(const char* name) {
    py::object cls = host::package_attr(name);
    if (cls.is_none()) throw no_attribute("module", name);
    return cls;
}

// The product is made with host integers and so cannot overflow a machine word. The division is a
// true one and int() cuts the fraction: 1000 inputs and 4 classes give 2000, while 5 and 3 give
// 7.5 and so 7.
py::object automatic_parameterization(py::handle input_size, py::handle num_classes) {
    py::object prod = py::reinterpret_borrow<py::object>(input_size) * py::reinterpret_borrow<py::object>(num_classes);
    return builtins("int")(prod / py::int_(2));
}

// The width h leaves the first layer and enters the second, so both must be built from the same
// value for the pair to chain. With input_dim 1000 and 4 classes the shapes are 1000 to 2000 and
// 2000 to 4.
py::tuple automatic_dense_layer(py::handle X, py::handle input_dim, py::handle num_classes) {
    py::object h = automatic_parameterization(input_dim, num_classes);
    py::object dense = package_class("Dense");
    py::object first = dense(X, input_dim, h, "activation"_a = "relu");
    py::object second = dense(X, h, num_classes, "activation"_a = "relu");
    return py::make_tuple(first, second);
}

// A label as the host's int() reads it.
py::object int_label(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::array_t<double> initialize_model_encoding(py::handle self, Pipeline& p, py::handle X, py::handle y_raw) {
    // A recorded vocab_size goes before the matrix's own last axis, which serves when none is
    // recorded. In train the fit has just run, so the width is the one of the new vocabulary.
    const OptInt vs = p.settings.vocab_size.get();
    py::object w = vs.present ? py::object(py::int_(vs.value))
                              : py::object(py::module_::import("numpy").attr("shape")(X)[py::int_(-1)]);
    py::list labels = py::list(py::reinterpret_borrow<py::object>(y_raw));
    // The count is settled from the pipeline's own class number and the number of distinct labels
    // before any label is converted, because the loop below compares each label with it.
    const std::int64_t c = dense_class_count(num_classes(p, py::none(), py::none()),
                                             static_cast<std::int64_t>(py::len(py::set(labels))));
    std::vector<ClassLabel> read;
    for (py::handle v : labels) {
        PyObject* r = PyNumber_Long(v.ptr());
        if (!r) {
            // The labels before it say their lines first, as a pass over them would.
            py::error_already_set e;
            // The error object above has already taken the pending Python error off the
            // interpreter, so this call can run and print before the same error is thrown on.
            dense_onehot(read, c, false);
            throw e;
        }
        py::object k = py::reinterpret_steal<py::object>(r);
        ClassLabel& l = read.emplace_back();
        int overflow = 0;
        // An integer beyond 64 bits sets the overflow flag here instead of raising, so a huge
        // label is passed on marked as not fitting and dense_onehot can deal with it.
        l.value = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
        l.fits = !overflow;
        // The written form is kept for labels outside 0 to c - 1. With c = 3 the labels 0, 1 and 2
        // carry no text, while 3 and -1 do.
        if (overflow || l.value < 0 || l.value >= c) l.text = host::utf8_pass(py::str(k));
    }
    py::array_t<double> y = host::to_numpy(dense_onehot(read, c));
    py::object h = automatic_parameterization(w, py::int_(c));
    // The hidden width is recorded as embedding_dim. It is worked out here from the same two
    // numbers that automatic_dense_layer uses, so the setting and the layers agree.
    p.settings.embedding_dim.set(OptInt{true, true, host::int_like(h, "embedding_dim")});
    py::tuple layers = automatic_dense_layer(X, w, py::int_(c));
    // A repeated set-up replaces the layers: appended ones would not chain.
    py::object mlp = slot_object(p.parts.mlp);
    // A native network is emptied inside host::exclusive; a host object simply gets a new list.
    // Either way the two add calls below start from no layers.
    if (auto m = p.parts.mlp.model()) host::exclusive(*m, [&] { m->layers.clear(); });
    else py::setattr(mlp, "layers", py::list());
    mlp.attr("add")(layers[0]);
    mlp.attr("add")(layers[1]);
    return y;
}

// The new network gets both its layers before it goes into the slot, so an error while building
// leaves the old model3 in place.
void initialize_model_(Pipeline& p, py::handle X, py::handle input_dim, py::handle num_classes_) {
    py::tuple layers = automatic_dense_layer(X, input_dim, num_classes_);
    py::object net = package_class("MLP")();
    net.attr("add")(layers[0]);
    net.attr("add")(layers[1]);
    set_slot(p.parts.model3, net);
}

// The training labels of train: one class index per text (integers, or
// whole-valued floats); a clear error names the mistake before any work.
void check_training_labels(py::handle X, py::handle y_raw) {
    // A str is a sequence too, and "012" would pass as the labels 0, 1 and 2, so it is refused by
    // name. An iterator without a length is refused as well, because the labels are walked several
    // times and the first pass would use it up.
    if (PyUnicode_Check(y_raw.ptr()) || !PySequence_Check(y_raw.ptr()) || !py::hasattr(y_raw, "__len__"))
        throw TypeError("train's labels must be a sequence of class indices, not " + host::type_name(y_raw));
    // The comparison of lengths and the walk over the texts need something that can be read again.
    // Walking a one-shot iterator here would leave nothing for the fit.
    if (PySequence_Check(X.ptr()) && !PyUnicode_Check(X.ptr())) {
        const auto texts = py::len(X), labels = py::len(y_raw);
        if (texts != labels)
            throw ValueError("train needs one label per text: got " + std::to_string(texts) + " texts and " +
                             std::to_string(labels) + " labels");
        std::size_t i = 0;
        for (py::handle t : py::iter(X)) {
            if (!PyUnicode_Check(t.ptr()))
                throw TypeError("train's texts must be str, not " + host::type_name(t) + " " + host::repr(t) +
                                " (X[" + std::to_string(i) + "])");
            ++i;
        }
    }
    // numpy's float64 derives from the host's float but float32 does not, so both tests are needed
    // to catch every floating label before int() could cut its fraction unnoticed.
    py::object floating = py::module_::import("numpy").attr("floating");
    for (py::handle v : py::iter(y_raw)) {
        // A class index as the host's int() reads it (a text of a whole number
        // included); a float only when it is whole.
        bool ok;
        if (PyFloat_Check(v.ptr()) || py::isinstance(v, floating)) {
            const double d = host::to_float(v);
            // 2.0 passes and 2.5 does not. The finite test is needed besides the floor test
            // because infinity equals its own floor.
            ok = std::isfinite(d) && d == std::floor(d);
        } else {
            // Only whether the conversion works matters here, so its result is dropped. A failed
            // one leaves a Python error pending, which must be cleared before the clearer
            // TypeError below is built and thrown.
            PyObject* r = PyNumber_Long(v.ptr());
            ok = r != nullptr;
            Py_XDECREF(r);
            if (!ok) PyErr_Clear();
        }
        if (!ok)
            throw TypeError("train's labels must be class indices (whole numbers 0, 1, 2, ...), not " +
                            host::type_name(v) + " " + host::repr(v) +
                            "; number label texts first, e.g. {label: i for i, label in enumerate(sorted(set(labels)))}");
    }
    // One class teaches nothing: the network would answer it for every text, sure of it.
    py::set classes;
    // Classes are compared after int(), so 1, 1.0 and "1" count as one class. int_label is not
    // expected to fail here, since the loop above has already tried the labels.
    for (py::handle v : py::iter(y_raw)) classes.add(int_label(v));
    if (py::len(classes) == 1)
        throw ValueError("train needs labels of at least two classes, but every label is class " +
                         host::repr(*classes.begin()));
}

// The order matters. The checks come first, so refused labels leave the vectoriser and the layers
// as they were. The fit must precede initialize_model_encoding, which reads the vocab_size it
// sets, and the layers must exist before the training at the end.
void train(py::handle self, Pipeline& p, py::handle X, py::handle y_raw) {
    check_training_labels(X, y_raw);
    py::array_t<double> rows = fit_rows_of(p, X);
    py::setattr(self, "X", rows);
    io::print("\n🚀 Separate Modular MLP Pipeline:");
    io::print(" Samples: " + i2s(static_cast<std::int64_t>(rows.shape(0))));
    py::array_t<double> y = initialize_model_encoding(self, p, rows, y_raw);
    // Fit the dense network on the rows, so that mlp answers for the texts.
    const std::int64_t epochs = p.settings.mlp_training_epochs.get();
    const double lr = p.settings.mlp_lr.get();
    if (auto m = p.parts.mlp.model()) {
        // Both matrices are made while the interpreter lock is held, since reading the arrays
        // needs it; the training itself then runs without it.
        Mat xm = host::as_mat(rows, "X"), ym = host::as_mat(y, "y");
        host::nogil([&] { return train_dense(*m, xm, ym, nullptr, nullptr, epochs, lr, false); });
    } else {
        // A host network put in the slot is trained through its own train method, with the same
        // epochs and learning rate handed over by keyword.
        py::object mlp = slot_object(p.parts.mlp);
        mlp.attr("train")(rows, y, "epochs"_a = epochs, "lr"_a = lr);
    }
    io::print("✅ Done Training MLP Model! ");
}

// ---- the attention classifier's inputs

py::tuple empty_encoding(py::handle self, Pipeline& p) {
    // The three attributes are reset as well, so that what an earlier call stored is not mistaken
    // for this call's data.
    py::setattr(self, "texts", py::list());
    py::setattr(self, "intents", py::list());
    py::setattr(self, "reverse_map", py::dict());
    std::int64_t c = num_classes(p, py::none(), py::none());
    // With no classes known, the targets still get one column: the shape is (0, 1), and code that
    // reads the second axis finds a positive width.
    if (c == 0) c = 1;
    return py::make_tuple(py::list(), py::module_::import("numpy").attr("zeros")(py::make_tuple(0, c)));
}

py::tuple input_encoding(py::handle self, Pipeline& p, py::handle datasets) {
    if (datasets.is_none() || py::len(datasets) == 0) {
        io::print("[⚠️] input_encoding: datasets is empty — returning empty input_ids_list and empty y_true. Caller "
                  "must handle this case explicitly rather than passing it downstream to the Transformer.");
        return empty_encoding(self, p);
    }
    py::list all_texts, all_intents;
    for (py::handle d : py::iter(datasets)) {
        all_texts.append(d[py::int_(0)]);
        all_intents.append(d[py::int_(1)]);
    }
    // The class list is built from all intents, those whose text is dropped below included, so
    // dropping a text does not shift the ids. With a blank text for "a" and a good one for "b",
    // "b" still gets id 1. The intents must be hashable and comparable with each other.
    py::list sorted_intents = builtins("sorted")(py::set(all_intents));
    py::list texts, intents;
    // Text and intent are kept or dropped together, so position i means the same pair in both
    // lists, and later in labels and strs.
    for (std::size_t i = 0; i < py::len(all_texts); ++i)
        if (usable_text(all_texts[i])) {
            texts.append(all_texts[i]);
            intents.append(all_intents[i]);
        }
    const auto dropped = static_cast<std::int64_t>(py::len(all_texts) - py::len(texts));
    if (dropped) io::print("[⚠️] input_encoding: dropped " + i2s(dropped) + " entries with empty/None text");
    if (py::len(texts) == 0) {
        io::print("[⚠️] input_encoding: no valid (non-empty) text entries remain after filtering — returning empty result");
        return empty_encoding(self, p);
    }
    std::int64_t count = batch_class_count(num_classes(p, py::none(), py::none()),
                                           static_cast<std::int64_t>(py::len(sorted_intents)));
    // Intent ids: the sorted intents numbered from 0, or the host's label map
    // where it has one (each intent it lacks gets its own next id).
    py::dict intent_to_id;
    py::object label_map = py::getattr(self, "label_map", py::none());
    // A missing, None or empty map takes the plain numbering from 0; max() over an empty map would
    // raise.
    if (host::truth(label_map)) {
        // New ids start above the largest one in the map, so they cannot collide with it. With
        // {"a": 0, "b": 3} an unknown "c" gets 4 and an unknown "d" gets 5. The host's map itself
        // is not changed.
        py::object next = builtins("max")(label_map.attr("values")()) + py::int_(1);
        for (py::handle intent : sorted_intents) {
            if (label_map.attr("__contains__")(intent).cast<bool>()) {
                intent_to_id[intent] = label_map[intent];
            } else {
                intent_to_id[intent] = next;
                io::print("[⚠️] Unknown intent \"" + text_form(intent) + "\" not in label_map — assigned index " +
                          text_form(next));
                next = next + py::int_(1);
            }
        }
    } else {
        std::int64_t k = 0;
        for (py::handle intent : sorted_intents) intent_to_id[intent] = py::int_(k++);
    }
    std::vector<std::int64_t> labels;
    for (py::handle intent : intents) labels.push_back(host::int_like(intent_to_id[intent], "class id"));
    // Ids from a label map can have gaps: with {"a": 0, "b": 7} two intents already reach id 7.
    // The count is therefore settled again against the ids really used, before the targets are
    // built.
    count = cover_labels(count, labels);
    py::dict reverse_map;
    // Turns the numbering round for reading answers back. If the label map gives two intents the
    // same id, the one later in sorted order stays.
    for (auto [intent, id] : intent_to_id) reverse_map[id] = intent;
    // The instance's attributes are replaced only after every class id has been read, so an id
    // that is not a whole number raises with the former values still in place.
    py::setattr(self, "texts", texts);
    host::ExplainedTexts::note(texts);  // the running call's own texts, for its explanations
    py::setattr(self, "intents", intents);
    py::setattr(self, "reverse_map", reverse_map);
    // A text that is not a str keeps its place as an empty optional, so the entries stay in step
    // with labels.
    std::vector<std::optional<std::string>> strs;
    for (py::handle t : texts)
        strs.push_back(PyUnicode_Check(t.ptr()) ? std::optional(host::utf8_pass(py::reinterpret_borrow<py::str>(t)))
                                                : std::nullopt);
    SlotFeatureHost host(p);
    IntentBatch b = intent_batch(p, host, labels, count, strs, [&](std::size_t i) { return text_form(intents[i]); });
    py::list ids;
    for (const std::vector<std::int64_t>& row : b.ids) ids.append(int_array(row));
    return py::make_tuple(ids, host::to_numpy(b.targets));
}

py::array_t<double> sequence_encoding(Pipeline& p, py::handle datasets, py::handle label_map, std::int64_t max_len) {
    if (datasets.is_none() || py::len(datasets) == 0)
        throw Warning("[!] Dataset is None or empty! Make sure you provide a dataset or create it automatically.");
    SlotFeatureHost host(p);
    // The class count and the texts are handed over as callables, so the work is done when the
    // encoder asks for it. Both read host objects and so need the interpreter lock when they are
    // called.
    auto classes = [&] { return num_classes(p, label_map, py::none()); };
    auto items = [&] {
        std::vector<SequenceText> out;
        for (py::handle el : py::iter(datasets)) {
            py::object text = element_text(el);
            SequenceText& item = out.emplace_back();
            // A None element stays in the list with its default fields, so the items keep the
            // dataset's length and order. Anything else that is not a str, such as 42, gives the
            // text "42" with is_text false.
            if (text.is_none()) continue;
            item.text = text_form(text);
            item.usable = !text::is_blank(item.text);
            item.is_text = PyUnicode_Check(text.ptr());
        }
        return out;
    };
    return numpy_of(pipeline::sequence_encoding(p, host, max_len, classes, items));
}

// ---- sequence tensors and column adaptation

py::array_t<double> features_to_sequence(Pipeline& p, py::handle X_provided, py::handle d_model, py::handle min_seq_len_) {
    py::module_ np = py::module_::import("numpy");
    const std::int64_t min_seq_len = host::int_like(min_seq_len_, "min_seq_len");
    py::object x = py::reinterpret_borrow<py::object>(X_provided);
    // Numbers read from text form a vector of one axis, which the reshape below turns into a
    // single row.
    auto parsed = [&](const std::string& s) {
        std::vector<double> v = parse_numbers(s);
        return py::object(host::to_numpy(Vec(Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size())))));
    };
    if (PyUnicode_Check(x.ptr())) {
        x = parsed(host::utf8_pass(py::reinterpret_borrow<py::str>(x)));
    } else if (py::isinstance(x, np.attr("ndarray")) && std::string("US").find(x.attr("dtype").attr("kind").cast<std::string>()) != std::string::npos) {
        // A numpy array of text is joined in full and read as one row, whatever its shape: a (2,
        // 3) array of single numbers becomes one row of six values.
        x = parsed(joined_texts(x));
    }
    py::array_t<double> arr = np.attr("asarray")(x, "dtype"_a = np.attr("float64"));
    if (arr.ndim() == 1) arr = arr.attr("reshape")(1, -1);
    if (arr.ndim() != 2)
        throw ValueError("feature rows must have one or two axes, got an array of " + std::to_string(arr.ndim()) + " axes");
    SlotFeatureHost host(p);
    // Stays empty when d_model is None, which lets the callee tell "not given" from a width; a
    // given one is converted when it is asked for.
    std::function<std::int64_t()> given;
    if (!d_model.is_none()) given = [&] { return host::int_like(d_model, "d_model"); };
    return numpy_of(pipeline::features_to_sequence(p, host, host::as_mat(arr, "X_provided"), given, min_seq_len));
}

py::object shape_adaptation(py::handle X, py::handle target_features) {
    py::module_ np = py::module_::import("numpy");
    py::object x = py::reinterpret_borrow<py::object>(X);
    // Declared outside the try block so that a failure after the allocation can still hand back a
    // matrix of the wanted shape, even if its columns were not copied.
    py::object adapted;
    std::string why;
    // A wanted width too large to hold is said as the memory error it is, after
    // the fallback lines, not as a wrong argument.
    std::optional<py::error_already_set> no_room;
    bool no_native_room = false;
    try {
        if (x.attr("ndim").cast<int>() == 1) x = x.attr("reshape")(1, -1);
        py::tuple shape = x.attr("shape");
        if (py::len(shape) != 2) throw ValueError("expected 2 axes, got " + std::to_string(py::len(shape)));
        py::object n_samples = shape[0], n_features = shape[1];
        // With the width already right the array goes back without a copy or a change of element
        // type; one of a single axis comes back as a row.
        if (n_features.equal(target_features)) return x;
        io::print("[⚠️] shape_adaptation: X has " + text_form(n_features) + " features, target is " +
                  text_form(target_features) + " — adapting columns only (rows=" + text_form(n_samples) + " unchanged)");
        adapted = np.attr("zeros")(py::make_tuple(n_samples, target_features), "dtype"_a = np.attr("float64"));
        // The shared columns are copied and the rest stays as zeros made it. With 5 columns and a
        // target of 8, columns 0 to 4 are copied and 5 to 7 stay zero; with a target of 2, columns
        // 2 to 4 are dropped.
        py::object m = builtins("min")(n_features, target_features);
        py::tuple cols = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(py::none(), m, py::none()));
        adapted[cols] = x[cols];
        if (n_features > target_features) {
            io::print("[⚠️] shape_adaptation: TRUNCATED " + text_form(n_features - target_features) + " feature columns (" +
                      text_form(n_features) + " → " + text_form(target_features) + ")");
        } else {
            io::print("[=] shape_adaptation: PADDED " + text_form(target_features - n_features) +
                      " feature columns with zeros");
        }
        return adapted;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave at once and
        // do not end in the fallback.
        if (!e.matches(PyExc_Exception)) throw;
        // The message is read before the next line may move the error away.
        why = host::utf8_pass(py::str(e.value()));
        if (e.matches(PyExc_MemoryError)) no_room = std::move(e);
    } catch (const HostInterrupt&) {
        // Stands ahead of the general handler so that an interrupt cannot be taken for a failed
        // adaptation.
        throw;
    } catch (const std::exception& e) {
        why = e.what();
        no_native_room = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    }
    io::print("[-] Fallback to primitive shape adaptation due to " + why);
    io::print("[!] WARNING: This may pad shapes aggressively! ");
    // The order decides the outcome: a matrix already allocated is returned, then a lack of memory
    // is raised as such, and whatever is left becomes a TypeError that carries the reason.
    if (adapted) return adapted;
    if (no_room) throw std::move(*no_room);
    if (no_native_room) throw std::bad_alloc();
    throw TypeError("shape_adaptation needs an array of one or two axes and a whole number of columns: " + why);
}

}  // namespace

std::string text_form(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return host::utf8_pass(py::reinterpret_borrow<py::str>(v));
    return host::utf8_pass(py::str(v));
}

py::array_t<double> fit_rows(Pipeline& p, py::handle texts) { return fit_rows_of(p, texts); }

py::object builtins(const char* name) { return py::module_::import("builtins").attr(name); }

py::array_t<std::int64_t> int_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

std::string joined_texts(py::handle arr) {
    std::string out;
    // A flag rather than a test for an empty result, because the first element may itself be an
    // empty string and the space after it must still be written.
    bool first = true;
    for (py::handle el : arr.attr("ravel")()) {
        if (!first) out += ' ';
        first = false;
        out += text_form(el);
    }
    return out;
}

// Transforms without fitting, so the columns are those of the last fit. A host vectoriser's sparse
// result is made dense and float64, which gives both roads the same kind of array.
py::array_t<double> rows_of(Pipeline& p, py::handle texts) {
    if (p.parts.tfidf.model()) {
        std::vector<std::string> docs = host::lowered_documents(texts);
        return host::to_numpy(host::nogil([&] { return tfidf_rows(p, docs); }));
    }
    py::object v = slot_object(p.parts.tfidf);
    return py::module_::import("numpy").attr("array")(v.attr("transform")(texts).attr("toarray")(), "dtype"_a = "float64");
}

// The work runs without the interpreter lock, so what is passed in must not touch host objects.
void SlotFeatureHost::unlocked(const std::function<void()>& work) { host::nogil([&] { work(); }); }

// The dense network is read second and overrides model2: if model2 has 5 output columns and the
// last dense layer 3, the answer is 3. A network without layers leaves model2's count, and with
// neither there is no count.
std::optional<std::int64_t> SlotFeatureHost::host_model_classes() {
    std::optional<std::int64_t> count;
    py::object m2 = slot_object(p_.parts.model2);
    if (!m2.is_none()) count = host::int_like(m2.attr("output").attr("shape")[py::int_(1)], "model2.output columns");
    py::object mlp = slot_object(p_.parts.mlp);
    if (!mlp.is_none()) {
        py::object layers = mlp.attr("layers");
        if (host::truth(layers))
            count = host::int_like(layers[py::int_(-1)].attr("b").attr("shape")[py::int_(1)], "last layer columns");
    }
    return count;
}

// No manager, or a falsy one, gives no count, which differs from the 0 that a manager with an
// empty label_map gives.
std::optional<std::int64_t> SlotFeatureHost::manager_label_count() {
    py::object manager = slot_object(p_.parts.manager);
    if (!host::truth(manager)) return std::nullopt;
    return static_cast<std::int64_t>(py::len(manager.attr("label_map")));
}

// Needs a model2 in the slot: None has no d_model, and reading it raises.
std::int64_t SlotFeatureHost::host_attention_width() {
    return host::int_like(slot_object(p_.parts.model2).attr("d_model"), "model2.d_model");
}

void SlotFeatureHost::store_classifier(std::shared_ptr<Transformer> t) { set_slot(p_.parts.model2, py::cast(std::move(t))); }

// The entries that fit, train or set up layers take the pipeline lock here, around the whole call.
// The functions above that do this work rely on it and do not take it themselves.
void bind_features(PipelineClass& c) {
    // Vocabulary and token ids.
    c.def("text_encoder", [](py::object self, py::handle texts) {
        auto& p = self.cast<Pipeline&>();
        host::ExclusiveLock held(p);
        std::vector<std::string> docs;
        for (py::handle el : py::iter(texts)) {
            vk::check_interrupt();  // a huge or endless sequence still ends at Ctrl-C
            py::object t = PyTuple_Check(el.ptr()) ? element_text(el) : py::reinterpret_borrow<py::object>(el);
            // Elements that are not text are passed over without an error, and blank texts are
            // left out below.
            if (!PyUnicode_Check(t.ptr())) continue;
            std::string s = host::utf8_pass(py::reinterpret_borrow<py::str>(t));
            if (!text::is_blank(s)) docs.push_back(std::move(s));
        }
        auto special = special_tokens(self, p);
        // grow_vocab sees only the strings and ids copied above, so other host threads can run
        // meanwhile, while the pipeline lock still keeps the vocabulary to this call.
        host::nogil([&] {
            grow_vocab(*p.vocab, special, docs);
            return 0;
        });
    }, "texts"_a, "Grows the vocabulary with the lower-cased words of the texts (or of element 0 of tuples).");
    c.def("encode", [](Pipeline& p, py::handle sentence, py::handle vocab, py::handle max_len) -> py::list {
        std::optional<std::int64_t> len;
        // None stands for max_seq_len, while 0 is a length of its own and gives an empty list for
        // a blank sentence.
        if (!max_len.is_none()) {
            len = host::int_like(max_len, "max_len");
            if (*len < 0) throw ValueError("max_len must not be negative, got " + i2s(*len));
        }
        const std::int64_t L = len.value_or(p.settings.max_seq_len.get());
        // A sentence that is not a str is answered with padding alone instead of an error, so the
        // list keeps its length: with L = 4 and padding id 0 it is 0, 0, 0, 0.
        if (!PyUnicode_Check(sentence.ptr())) return list_of(std::vector<std::int64_t>(static_cast<std::size_t>(L), p.settings.pad_idx.get()));
        const std::string s = host::utf8_pass(py::reinterpret_borrow<py::str>(sentence));
        if (text::is_blank(s)) return list_of(std::vector<std::int64_t>(static_cast<std::size_t>(L), p.settings.pad_idx.get()));
        if (py::isinstance<host::LiveMap<std::int64_t>>(vocab)) {
            auto map = vocab.cast<const host::LiveMap<std::int64_t>&>().map;
            return list_of(host::nogil([&] { return encode_with(p, *map, s, L); }));
        }
        // Another mapping: its own look-up with the unknown id as default.
        py::object get = vocab.attr("get");
        const std::vector<std::string> words = text::lower_words(s);
        py::list out;
        py::int_ unk(p.settings.unk_idx.get());
        // Stops at L ids, and the loop after it pads a shorter list up to L. With L = 4, three
        // words of which the second is unknown give its id, the unknown id, the third's id and one
        // padding id.
        for (std::size_t i = 0; i < words.size() && static_cast<std::int64_t>(i) < L; ++i)
            out.append(get(host::str_from_pass(words[i]), unk));
        if (static_cast<std::int64_t>(words.size()) > L) io::print(truncation_line(s, words.size(), L));
        while (static_cast<std::int64_t>(py::len(out)) < L) out.append(py::int_(p.settings.pad_idx.get()));
        return out;
    }, "sentence"_a, "vocab"_a, "max_len"_a = py::none(),
       "The token ids of a text: max_len ids (max_seq_len by default), unknown words as _UNK_IDX, padded with _PAD_IDX.");
    c.def("transformer_input_encoding", [](Pipeline& p, py::handle titles) -> py::object {
        SlotFeatureHost host(p);
        std::optional<py::iterator> it;
        // The outer optional says whether there is another title and the inner one whether that
        // title is a str. A title of another type thus keeps its row, and the end of the titles is
        // not confused with it.
        auto next = [&]() -> std::optional<std::optional<std::string>> {
            // The iterator is made at the first request, so titles is not touched if title_id_rows
            // answers without asking for one.
            if (!it) it = py::iter(titles);
            if (*it == py::iterator::sentinel()) return std::nullopt;
            py::object t = element_text(**it);
            ++*it;
            if (!PyUnicode_Check(t.ptr())) return std::optional<std::string>();
            return std::optional<std::string>(host::utf8_pass(py::reinterpret_borrow<py::str>(t)));
        };
        std::optional<IdRows> rows = title_id_rows(p, host, next);
        if (!rows) return py::list();
        py::array_t<std::int64_t> out({static_cast<py::ssize_t>(rows->rows), static_cast<py::ssize_t>(rows->cols)});
        // The ids lie in one flat block, row after row, as the new array does in memory: column c
        // of row r is at r * cols + c.
        std::copy(rows->ids.begin(), rows->ids.end(), out.mutable_data());
        return out;
    }, "titles"_a, "The token ids of titles as one (titles x max_seq_len) integer array; [] with an empty vocabulary.");

    // The attention classifier's inputs.
    c.def("input_encoding", [](py::object self, py::handle datasets) {
        auto& p = self.cast<Pipeline&>();
        host::ExclusiveLock held(p);
        return input_encoding(self, p, datasets);
    }, "datasets"_a, "Token ids and one-hot targets of (text, intent) pairs; sizes model2 for the vocabulary and classes.");
    c.def("sequence_encoding", [](Pipeline& p, py::handle datasets, py::handle label_map, std::int64_t max_len) {
        host::ExclusiveLock held(p);
        return sequence_encoding(p, datasets, label_map, max_len);
    }, "datasets"_a = py::none(), "label_map"_a = py::none(), "max_len"_a = 32,
       "Embedded sequences (texts x max_len x d_model) from model2's token and positional tables.");
    c.def("_sync_vocab_to_embedding", [](Pipeline& p) {
        host::ExclusiveLock held(p);
        SlotFeatureHost host(p);
        sync_vocab_to_embedding(p, host);
    },
          "Grows model2's token table to the vocabulary's size.");

    // TF-IDF rows.
    c.def("initialize_fitting", [](Pipeline& p, py::handle text) {
        host::ExclusiveLock held(p);
        fit_vectorizer(p, text);
    }, "text"_a,
          "Fits the TF-IDF vectoriser on the texts and records its vocabulary size as vocab_size.");
    c.def("data_preparation", [](Pipeline& p, py::handle titles, py::handle labels) {
        host::ExclusiveLock held(p);
        // Labels are fitted as documents just like the titles and follow them in order: with 2
        // titles and 2 labels, rows 0 and 1 are the titles and rows 2 and 3 the labels.
        py::list datasets = text_forms(titles);
        for (py::handle l : text_forms(labels)) datasets.append(l);
        py::list raw = py::list(datasets);
        py::array_t<double> X = fit_rows_of(p, raw);
        // The batch is made of str, so if too many rows are zero the repair fits the vectoriser
        // again on the same texts. The rows come back as float32 without that second fit and as
        // float64 after it.
        return py::make_tuple(datasets, refit_sparse_data(py::none(), p, X, raw, 0.3));
    }, "titles"_a, "labels"_a, "The texts of titles then labels, and their repaired TF-IDF rows (refitting the vectoriser).");
    c.def("_refit_sparse_data", [](py::object self, py::handle X_features, py::handle texts, py::handle threshold) {
        auto& p = self.cast<Pipeline&>();
        host::ExclusiveLock held(p);
        return refit_sparse_data(self, p, X_features, texts, host::float_like(threshold, "threshold"));
    }, "X_features"_a, "texts"_a, "threshold"_a = 0.3,
       "Refits on the batch when too many rows are zero; rows still zero get checksum rows in [0.01, 0.1).");

    // Dense network set-up and the host's training entry.
    c.def("train", [](py::object self, py::handle X, py::handle y_raw) {
        auto& p = self.cast<Pipeline&>();
        host::ExclusiveLock held(p);
        train(self, p, X, y_raw);
        // Reached only when train has returned normally; a call that raises does not report to the
        // corrections.
        p.corrections->learned();
    },
          "X"_a, "y_raw"_a, "Fits the TF-IDF vectoriser on the texts, sets up mlp's layers and trains mlp on the rows.");
    c.def("initialize_model_encoding", [](py::object self, py::handle X, py::handle y_raw) {
        auto& p = self.cast<Pipeline&>();
        host::ExclusiveLock held(p);
        return initialize_model_encoding(self, p, X, y_raw);
    }, "X"_a, "y_raw"_a, "One-hot targets of the labels; gives mlp its (vocab_size -> h -> classes) layers.");
    c.def("automatic_parameterization", [](py::handle, py::handle input_size, py::handle num_classes_) {
        return automatic_parameterization(input_size, num_classes_);
    }, "input_size"_a, "num_classes"_a, "The hidden width int(input_size * num_classes / 2).");
    c.def("automatic_dense_layer", [](py::handle, py::handle X, py::handle input_dim, py::handle num_classes_) {
        return automatic_dense_layer(X, input_dim, num_classes_);
    }, "X"_a, "input_dim"_a, "num_classes"_a, "The relu layer pair input_dim -> h -> num_classes.");
    c.def("initialize_model_", [](Pipeline& p, py::handle X, py::handle input_dim, py::handle num_classes_) {
        host::ExclusiveLock held(p);
        initialize_model_(p, X, input_dim, num_classes_);
    }, "X"_a, "input_dim"_a, "num_classes"_a, "Replaces model3 by a fresh two-layer network.");

    bind_dataset_features(c);

    // Sequence tensors and column adaptation.
    c.def("_features_to_sequence", [](Pipeline& p, py::handle X_provided, py::handle d_model, py::handle min_seq_len) {
        return features_to_sequence(p, X_provided, d_model, min_seq_len);
    }, "X_provided"_a, "d_model"_a = py::none(), "min_seq_len"_a = 2,
       "Flat rows folded into a (samples, T, d_model) tensor, rows padded by repetition.");
    c.def("transformer_pooled_features", [](py::handle, py::handle sequence_inputs) {
        // Read in place: the sequences of a large batch are the biggest block of training.
        host::BorrowedNd x = host::borrow_nd(sequence_inputs, "sequence_inputs");
        // The view reads the borrowed array, so x has to live until the pooling is done.
        return numpy_of(pooled_features(x.view));
    }, "sequence_inputs"_a, "Mean, max and standard deviation over the time axis, side by side.");
    c.def("shape_adaptation", [](py::handle, py::handle X, py::handle target_features) {
        return shape_adaptation(X, target_features);
    }, "X"_a, "target_features"_a, "The matrix with target_features columns: surplus dropped, missing ones zero.");
}

}  // namespace vk::pipeline::bind
