// IntegratedPipeline's dataset features for the host: the three dataset
// shapes, the caller's label map extended in place, rule labels through
// RuleSet (PCRE2 with bounded work) and the TF-IDF rows of text datasets.
#include <map>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/pyfmt.hpp"
#include "core/text.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/features.hpp"

namespace vk::pipeline::bind {

// Writes through to the caller's own mapping. Labels must be hashable and comparable with each
// other, because they pass through a set and sorted(); duplicates collapse there.
void extend_label_map(py::handle label_map, py::handle labels, const char* who) {
    py::object mapping = py::reinterpret_borrow<py::object>(label_map);
    py::list missing;
    for (py::handle v : builtins("sorted")(py::set(py::reinterpret_borrow<py::object>(labels))))
        if (!mapping.attr("__contains__")(v).cast<bool>()) missing.append(v);
    if (py::len(missing) == 0) return;
    io::print(std::string("[⚠️] ") + who + ": labels " + host::repr(missing) +
              " not in label_map — assigning new indices at the end");
    // Counts on from the largest index, not from the size: with {"a": 0, "c": 5}, the missing "b"
    // and "d" get 6 and 7. When labels are missing, the map needs at least one entry, since max()
    // of nothing raises ValueError.
    py::object next = builtins("max")(mapping.attr("values")()) + py::int_(1);
    for (py::handle v : missing) {
        mapping[v] = next;
        next = next + py::int_(1);
    }
}

namespace {

using namespace pybind11::literals;

py::list auto_generate_labels(py::handle self, py::handle rules, py::handle texts) {
    // Stored before the rules are checked, so a call that throws further down has still replaced
    // self.rules.
    py::setattr(self, "rules", rules);
    std::vector<std::string> patterns;
    py::list rule_labels;
    for (py::handle rule : py::iter(rules)) {
        py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(rule));
        if (py::len(pair) != 2)
            throw ValueError("a rule is a (pattern, label) pair, got " + std::to_string(py::len(pair)) + " values");
        py::object pat = pair[0];
        // A compiled regular expression is reduced to its pattern text; flags held by the object
        // are not carried over.
        if (py::hasattr(pat, "pattern") && !PyUnicode_Check(pat.ptr())) pat = pat.attr("pattern");
        if (!PyUnicode_Check(pat.ptr())) throw host::must_be("a rule pattern", "str", pat);
        patterns.push_back(host::utf8_pass(py::reinterpret_borrow<py::str>(pat)));
        rule_labels.append(pair[1]);
    }
    std::vector<std::string> lowered;
    for (py::handle t : py::iter(texts)) {
        if (!PyUnicode_Check(t.ptr())) throw host::no_attribute(t, "lower");
        // Only the texts are lower-cased here; the patterns are passed on as written.
        lowered.push_back(text::lower(host::utf8_pass(py::reinterpret_borrow<py::str>(t))));
    }
    // Everything needed was copied into C++ strings above, which is what allows the matching to
    // run without the GIL. No Python object may be touched inside this lambda.
    std::vector<std::int64_t> hits = host::nogil([&] { return first_matches(patterns, lowered); });
    py::list labels;
    // `rule_labels` grew in step with `patterns`, so a hit is an index into both; a negative one
    // means that no rule matched.
    for (std::int64_t h : hits) labels.append(h < 0 ? py::object(py::str("other")) : py::object(rule_labels[h]));
    io::print("\n[📊] Auto-generated label distribution:");
    py::dict counts;
    for (py::handle l : labels) counts[l] = py::int_(counts.contains(l) ? counts[l].cast<std::int64_t>() + 1 : 1);
    const double n = static_cast<double>(py::len(labels));
    // The labels must sort among themselves, and with "other" when a text went unmatched. With 3
    // of 8 texts a line shows 37.5%; without texts the loop does not run, so nothing is divided by
    // zero.
    for (py::handle l : builtins("sorted")(counts)) {
        const auto k = counts[l].cast<std::int64_t>();
        io::print("   " + text_form(l) + ": " + std::to_string(k) + " (" + pyfmt::format(static_cast<double>(k) / n * 100.0, ".1f") + "%)");
    }
    return labels;
}

// The dataset's shape: 1 pairs, 2 labelled rows, 3 texts.
int dataset_shape(py::handle first) {
    // Judged by the first element alone. A tuple of exactly two is a pair, while a list of two is
    // a row with one feature and its label. A tuple of three or a list of one falls through to
    // texts.
    if (PyTuple_Check(first.ptr()) && PyTuple_GET_SIZE(first.ptr()) == 2) return 1;
    const bool row = PyList_Check(first.ptr()) || py::isinstance(first, py::module_::import("numpy").attr("ndarray"));
    if (row && py::len(first) >= 2) return 2;
    return 3;
}

// Only the first element was seen to be a pair, so each one is checked here. Any iterable of two
// items passes, as in Python's own unpacking.
py::tuple unpack_pair(py::handle el) {
    py::list parts = py::list(py::reinterpret_borrow<py::object>(el));
    if (py::len(parts) > 2) throw ValueError("too many values to unpack (expected 2)");
    if (py::len(parts) < 2)
        throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(py::len(parts)) + ")");
    return py::make_tuple(parts[0], parts[1]);
}

py::tuple mlp_training_features(py::handle self, Pipeline& p, py::handle rules, py::handle dataset, py::handle label_map) {
    py::module_ np = py::module_::import("numpy");
    io::print("\n[🔄] Preparing MLP data from dataset format");
    py::object data = py::reinterpret_borrow<py::object>(dataset);
    // Needs a non-empty dataset that can be indexed; indexing an empty list raises here.
    const int shape = dataset_shape(data[py::int_(0)]);
    py::object X_mlp, y_raw;
    if (shape == 1) {
        io::print("[=] Dataset Type 1: [(features, label), ...]");
        py::list xs, ys;
        for (py::handle el : py::iter(data)) {
            py::tuple pr = unpack_pair(el);
            xs.append(pr[0]);
            ys.append(pr[1]);
        }
        X_mlp = np.attr("array")(xs);
        y_raw = np.attr("array")(ys);
    } else if (shape == 2) {
        io::print("[=] Dataset Type 2: [feature1, feature2, ..., label]");
        py::list xs, ys;
        for (py::handle row : py::iter(data)) {
            xs.append(row[py::slice(py::none(), py::int_(-1), py::none())]);
            ys.append(row[py::int_(-1)]);
        }
        X_mlp = np.attr("array")(xs);
        y_raw = np.attr("array")(ys);
    } else {
        io::print("[=] Dataset type 3: raw texts, auto-labeling via rules");
        // The dataset must offer copy(), as lists and arrays do. The copy is returned as the
        // features, so the caller gets a container of its own.
        X_mlp = data.attr("copy")();
        y_raw = np.attr("array")(auto_generate_labels(self, rules, data));
    }
    // tolist turns numpy scalars into plain Python values, which then serve as map keys. np.array
    // has already brought the labels to one common dtype.
    py::list values = y_raw.attr("tolist")();
    py::object mapping;
    if (!label_map.is_none()) {
        mapping = py::reinterpret_borrow<py::object>(label_map);
        extend_label_map(mapping, values, "mlp_training_features");
    } else {
        py::dict m;
        std::int64_t k = 0;
        // Distinct labels are numbered in sorted order, so row order does not matter: b, a, b
        // gives a = 0 and b = 1, hence the indices 1, 0, 1.
        for (py::handle v : builtins("sorted")(py::set(values))) m[v] = py::int_(k++);
        mapping = m;
    }
    // Counts the entries of the map, so labels the caller's map holds but this dataset lacks are
    // included.
    const auto n_classes = static_cast<std::int64_t>(py::len(mapping));
    std::vector<std::int64_t> idx;
    idx.reserve(py::len(values));
    // No lookup can miss, because both branches above leave the map with an entry for each value.
    for (py::handle v : values) idx.push_back(host::int_like(mapping[v], "class index"));
    py::array_t<std::int64_t> y_indices = int_array(idx);
    std::map<std::int64_t, std::int64_t> counts;
    for (std::int64_t i : idx) ++counts[i];
    py::list scarce;
    py::dict reverse;
    // Inverts a dict copy to name classes in the warning. If two labels share an index, the later
    // one names it.
    for (auto [label, index] : py::reinterpret_borrow<py::dict>(builtins("dict")(mapping))) reverse[index] = label;
    for (auto [i, k] : counts)
        if (k == 1) scarce.append(py::make_tuple(reverse.contains(py::int_(i)) ? py::object(reverse[py::int_(i)]) : py::object(py::none()), k));
    if (py::len(scarce))
        io::print("[⚠️] mlp_training_features: classes with <2 samples: " + host::repr(scarce) +
                  " — these cannot be stratified/validated on downstream. Consider collecting more data for these "
                  "classes, or merging them into a broader bucket.");
    const bool is_array = py::isinstance(X_mlp, np.attr("ndarray"));
    std::int64_t input_dim = 0;
    if (shape == 3) {
        // Texts become TF-IDF rows: their width is the vectoriser's vocabulary.
        const OptInt vs = p.settings.vocab_size.get();
        // Nothing is fitted here, so the width is the vocabulary size set at this moment, or 0
        // when none is.
        input_dim = vs.present ? vs.value : 0;
    } else if (is_array) {
        const auto nd = X_mlp.attr("ndim").cast<int>();
        input_dim = nd > 1 ? X_mlp.attr("shape")[py::int_(1)].cast<std::int64_t>() : 1;
    } else {
        input_dim = py::len(X_mlp) ? static_cast<std::int64_t>(py::len(X_mlp[py::int_(0)])) : 0;
    }
    io::print("\n✅ MLP data ready:");
    io::print("[=] X shape: " + (is_array ? host::repr(X_mlp.attr("shape")) : std::to_string(static_cast<std::int64_t>(py::len(X_mlp)))));
    io::print("[=] input_dim: " + std::to_string(input_dim));
    io::print("[=] y shape: " + host::repr(y_indices.attr("shape")) + " (label-encoded, " + std::to_string(n_classes) + " classes)");
    io::print("[=] Classes: " + host::repr(mapping));
    return py::make_tuple(X_mlp, y_indices, n_classes, input_dim);
}

}  // namespace

py::tuple feature_generation(py::handle self, Pipeline& p, py::handle rules, py::handle dataset) {
    py::tuple data = mlp_training_features(self, p, rules, dataset, py::none());
    // Runs after the labelling, so a bad rule throws before the vectoriser is refitted. The width
    // reported by mlp_training_features predates this fit, which is why it is taken from the new
    // rows.
    py::array_t<double> X = fit_rows(p, data[0]);
    // The rows keep their own width: the vectoriser's vocabulary.
    const auto width = static_cast<std::int64_t>(X.shape(1));
    // Width comes before class count here, the reverse of the order in mlp_training_features,
    // whose data[2] is the class count.
    return py::make_tuple(X, data[1], width, data[2]);
}

void bind_dataset_features(PipelineClass& c) {
    c.def("auto_generate_labels_from_texts", [](py::object self, py::handle rules, py::handle texts) {
        return auto_generate_labels(self, rules, texts);
    }, "rules"_a, "texts"_a, "Labels texts by the first (pattern, label) rule found in the lower-cased text, else 'other'.");
    c.def("mlp_training_features", [](py::object self, py::handle rules, py::handle dataset, py::handle label_map) {
        return mlp_training_features(self, self.cast<Pipeline&>(), rules, dataset, label_map);
    }, "rules"_a, "dataset"_a, "label_map"_a = py::none(),
       "(features, class indices, class count, input width) of a dataset of pairs, labelled rows or texts.");
    c.def("feature_generation", [](py::object self, py::handle rules, py::handle dataset) {
        auto& p = self.cast<Pipeline&>();
        // fit_rows changes the pipeline's vectoriser, so the lock is held over labelling and
        // fitting together. `p` is a reference into `self`, which the by-value argument keeps
        // alive.
        host::ExclusiveLock held(p);
        return feature_generation(self, p, rules, dataset);
    }, "rules"_a, "dataset"_a, "(TF-IDF rows, class indices, input width, class count) of a text dataset.");

}

}  // namespace vk::pipeline::bind
