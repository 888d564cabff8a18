// PipelinePredictionManager.knn_forward_inference: the memory-augmented
// attention classifier of the pipeline (its knn_tf), kept while its settings
// stay the same, trained on the training rows of a call, and asked for the
// class of the validation rows once it has been trained.
#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/pyfmt.hpp"
#include "prediction/bind_flows.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {
namespace {

// A printed array ("[1. 2. 3.]", or an array of such texts) read back as the
// flat float64 array of its numbers. A summarised print ("...") has lost
// values and is refused.
py::object from_text(py::handle v, const char* name) {
    py::module_ np = numpy_module();
    auto refuse_summary = [&](const std::string& text) {
        if (text.find("...") != std::string::npos)
            throw ValueError(std::string(name) + " is a summarised array print ('...' stands for values left out): "
                                                 "pass the whole array");
    };
    auto numbers = [](std::string text) {
        text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return ch == '[' || ch == ']'; }), text.end());
        return text;
    };
    if (PyUnicode_Check(v.ptr())) {
        const std::string text = host::utf8_pass(py::reinterpret_borrow<py::str>(v));
        refuse_summary(text);
        // The numbers in order, up to the first token that is none.
        py::list values;
        for (py::handle tok : py::str(numbers(text)).attr("split")()) {
            try {
                values.append(py::float_(py::reinterpret_borrow<py::object>(tok)));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                break;
            }
        }
        return np.attr("array")(values, "dtype"_a = "float64");
    }
    if (!py::isinstance<py::array>(v)) return py::reinterpret_borrow<py::object>(v);
    py::array a = py::reinterpret_borrow<py::array>(v);
    const char kind = a.dtype().kind();
    if (kind != 'U' && kind != 'S' && kind != 'O') return py::reinterpret_borrow<py::object>(v);
    if (kind == 'O') {
        bool texts = a.size() > 0;
        for (py::handle e : a.attr("ravel")()) texts = texts && (PyUnicode_Check(e.ptr()) || PyBytes_Check(e.ptr()));
        if (!texts) return py::reinterpret_borrow<py::object>(v);
    }
    std::string joined;
    for (py::handle e : a.attr("ravel")()) {
        if (!joined.empty()) joined += ' ';
        joined += PyBytes_Check(e.ptr()) ? std::string(py::reinterpret_borrow<py::bytes>(e))
                                         : host::utf8_pass(py::str(e));
    }
    refuse_summary(joined);
    py::list values;
    for (py::handle tok : py::str(numbers(joined)).attr("split")()) values.append(py::float_(py::reinterpret_borrow<py::object>(tok)));
    return np.attr("array")(values, "dtype"_a = "float64");
}

// Class indices as one-hot rows of n classes (rows of several values stay as they are).
py::object one_hot_targets(py::handle y, std::int64_t n) {
    py::module_ np = numpy_module();
    py::array a = np.attr("asarray")(y);
    if (a.ndim() == 2 && a.shape(1) > 1) return a;
    py::array flat = a.attr("ravel")();
    const char kind = flat.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'b')
        throw TypeError("class labels must be numbers, not " + host::repr(flat.dtype()));
    py::array idx = np.attr("asarray")(flat, "dtype"_a = "int64");
    if (!host::truth(np.attr("array_equal")(idx, flat)))
        throw ValueError("class labels must be whole numbers to train on");
    if (idx.size() > 0) {
        const std::int64_t lo = host::int_like(idx.attr("min")(), "label"), hi = host::int_like(idx.attr("max")(), "label");
        if (lo < 0 || hi >= n)
            throw ValueError("class label " + std::to_string(lo < 0 ? lo : hi) + " is outside the " + std::to_string(n) +
                             " classes of the model");
    }
    return np.attr("eye")(n)[idx];
}

py::tuple knn(PyManager& state, py::object self, py::object X, py::object y, py::object label_map,
              py::object memory_metric, bool training, py::object batch_size, py::object train_mode, py::object lr) {
    py::object pipe = self.attr("pipeline");
    const std::int64_t num_classes = [&] {
        py::object n = pipe.attr("_get_num_classes")();
        return n.is_none() ? std::int64_t{0} : host::int_like(n, "the number of classes");
    }();
    py::dict reverse;
    if (!label_map.is_none() && host::truth(label_map)) reverse = reverse_map_of(label_map);

    py::object ns = host::package_namespace();
    py::object vocab_size = pipe.attr("vocab_size"), d_model = pipe.attr("transformer_d_model"),
               heads = pipe.attr("transformer_heads");
    if (pipe.attr("model2").is_none())
        pipe.attr("model2") = ns.attr("Transformer")("vocab_size"_a = vocab_size, "d_model"_a = d_model,
                                                     "n_heads"_a = heads, "num_classes"_a = num_classes);
    // The memory-augmented model is built once per setting and kept, so that
    // what a training call taught it is there for the calls that predict.
    py::object capacity = pipe.attr("memory_capacity"), k = pipe.attr("memory_k");
    py::tuple config = py::make_tuple(vocab_size, d_model, heads, num_classes, capacity, k, memory_metric);
    py::object current = py::getattr(pipe, "knn_tf", py::none());
    const bool kept = !state.knn.model.is_none() && current.is(state.knn.model) && !state.knn.config.is_none() &&
                      host::truth(state.knn.config.attr("__eq__")(config));
    if (!kept) {
        py::object model = ns.attr("KNNAugmentedTransformer")("vocab_size"_a = vocab_size, "d_model"_a = d_model,
                                                              "n_heads"_a = heads, "num_classes"_a = num_classes,
                                                              "memory_capacity"_a = capacity, "memory_k"_a = k,
                                                              "memory_metric"_a = memory_metric);
        pipe.attr("knn_tf") = model;
        state.knn.model = model;
        state.knn.config = config;
        state.knn.trained = false;
    }
    py::object model = state.knn.model;

    auto work = [&]() -> py::tuple {
        if (X.is_none() || y.is_none()) throw ValueError("[!] Some Sample is None or missing!");
        io::print("[🔍] Processing X and y samples for kNN Augmented Transformer...");
        py::object Xa = from_text(X, "X"), ya = from_text(y, "y");
        py::object shape = Xa.attr("shape");
        const std::int64_t rows = host::int_like(shape[py::int_(0)], "rows");
        if (rows <= 4)
            io::print("[⚠️] Warning: Only " + std::to_string(rows) +
                      " samples provided. Consider providing more samples for better prediction accuracy!");
        for (py::handle d : shape)
            if (host::int_like(d, "dimension") == 0)
                throw ValueError("X has no values (shape " + host::utf8_pass(py::str(shape)) +
                                 "): there is nothing to train on or predict");
        auto parts = host::unpack(self.attr("_prepare_train_val_split")(Xa, ya, "min_val_per_class"_a = 5,
                                                                        "min_frac"_a = 0.1, "max_frac"_a = 0.3),
                                  4);
        const Mat X_train = host::as_mat(parts[0], "X_train");
        // Rows to predict are standardised with the statistics of the rows the
        // model learned: those of the batch asked about are other numbers (a
        // column without spread in its share scales its values by 1e8).
        const ColumnStats stats = training || !state.knn.trained ? column_stats(X_train) : state.knn.stats;
        py::object train_rows = host::to_numpy(standardise(X_train, stats));
        py::object val_rows = host::to_numpy(standardise(host::as_mat(parts[1], "X_val"), stats));
        py::object qvr = pipe.attr("QVR_Encoder")(val_rows);
        if (training) {
            io::print("[>] Starting kNN Augmented Transformer Training...");
            py::object seq = pipe.attr("_features_to_sequence")(train_rows);
            py::object targets = one_hot_targets(parts[2], num_classes);
            auto curves = host::unpack(model.attr("train")("input_ids_list"_a = seq, "y_true_list"_a = targets,
                                                           "epochs"_a = pipe.attr("transformer_training_epochs"),
                                                           "mode"_a = train_mode, "lr"_a = lr, "embedded"_a = true,
                                                           "batch_size"_a = batch_size),
                                       2);
            // Another call may have replaced the model meanwhile: only this one counts as taught.
            if (!curves[0].is_none() && state.knn.model.is(model)) {
                state.knn.trained = true;
                state.knn.stats = stats;
            }
            return py::make_tuple(curves[0], curves[1], py::none());
        }
        io::print("[>] Processing kNN Augmented Transformer probabilities...");
        if (!state.knn.trained)
            throw ValueError("the memory-augmented classifier has not been trained yet: call knn_forward_inference "
                             "with training=True first");
        py::object seq = pipe.attr("_features_to_sequence")(val_rows);
        auto pass = host::unpack(model.attr("forward")("input_ids"_a = seq, "QVR"_a = qvr, "embedded"_a = true,
                                                       "training"_a = false),
                                 2);
        py::object trans_probs = pass[0], attn_weights = pass[1];
        if (label_map.is_none()) {
            io::print("[⚠️] > label_map is None, returning kNN Transformer probabilities without any label mapping...");
            return py::make_tuple(trans_probs, attn_weights, py::none());
        }
        if (reverse.empty()) throw ValueError("the label map is empty: there is no label to name the prediction");
        const LabelTable labels = label_table(reverse);
        const MeanChoice c = mean_row_choice(rows_of(trans_probs, "trans_probs"), 0, 0);
        std::optional<Value> label = labels.find(c.index);
        py::object shown = label ? host::from_value(*label) : py::object(py::str("Unknown"));
        io::print("[=] kNN Augmented Transformer Prediction: " + host::utf8_pass(py::str(shown)) + " with probability " +
                  pyfmt::format(c.confidence, ".2%"));
        return py::make_tuple(trans_probs, attn_weights, shown);
    };
    return host::or_fallback<py::tuple>("[>] Error initating kNN forward Inference: ",
                                        py::make_tuple(py::list(), py::list(), py::none()), work, Report::PrintTraceback);
}

}  // namespace

void bind_knn_inference(ManagerClass& c) {
    c.def(
        "knn_forward_inference",
        [](py::object me, py::object X, py::object y, py::object label_map, py::object memory_metric,
           py::object training, py::object batch_size, py::object train_mode,
           py::object lr) -> host::Typed<"tuple[typing.Any, typing.Any, typing.Any]"> {
            return knn(me.cast<PyManager&>(), me, X, y, label_map, memory_metric, host::truth(training), batch_size, train_mode, lr);
        },
        "X"_a, "y"_a, "label_map"_a = py::none(), "memory_metric"_a = "euclidean",
        "training"_a = false, "batch_size"_a = 2, "train_mode"_a = "fixed_backward", "lr"_a = 0.1,
        "Trains the pipeline's memory-augmented attention classifier on the training rows (training=True), or "
        "names the class of the validation rows with it once trained.");
}

}  // namespace vk::prediction::bind
