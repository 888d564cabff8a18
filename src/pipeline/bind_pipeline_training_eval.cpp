// IntegratedPipeline's evaluation of the dense network for the host: the
// one-hot check of targets, k-fold cross-validation (each fold a fresh network
// in model3, the pipeline's own network put back however the folds end) and
// its prepared, summarised form evaluate_mlp_performance. Fold results can go
// to the optional diagnostics recorder tolvic_diagnostics, looked up among
// the installed packages only.
#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/pyfmt.hpp"
#include "models/mlp.hpp"
#include "pipeline/bind_pipeline_features.hpp"
#include "pipeline/bind_pipeline_training.hpp"
#include "pipeline/training.hpp"

namespace vk::pipeline::bind {
namespace {

using namespace pybind11::literals;

std::string i2s(std::int64_t v) { return std::to_string(v); }

// The optional recorder module, from the installed packages' directories only
// (never the working or the script's directory): none when it is not installed.
py::object recorder_module() {
    constexpr const char* kName = "tolvic_diagnostics";
    py::module_ site = py::module_::import("site");
    py::list dirs;
    if (py::hasattr(site, "getsitepackages"))
        for (py::handle d : site.attr("getsitepackages")()) dirs.append(d);
    if (host::truth(py::getattr(site, "ENABLE_USER_SITE", py::bool_(false))) && py::hasattr(site, "getusersitepackages"))
        dirs.append(site.attr("getusersitepackages")());
    py::module_ sys = py::module_::import("sys");
    py::object loaded = sys.attr("modules").attr("get")(kName);
    try {
        py::object spec = py::module_::import("importlib.machinery").attr("PathFinder").attr("find_spec")(kName, dirs);
        if (spec.is_none()) return py::none();
        if (!loaded.is_none()) {
            py::object have = py::getattr(loaded, "__spec__", py::none());
            if (!have.is_none() && py::getattr(have, "origin", py::none()).equal(spec.attr("origin"))) return loaded;
        }
        py::module_ util = py::module_::import("importlib.util");
        py::object mod = util.attr("module_from_spec")(spec);
        sys.attr("modules")[kName] = mod;
        try {
            spec.attr("loader").attr("exec_module")(mod);
        } catch (...) {
            sys.attr("modules").attr("pop")(kName, py::none());
            throw;
        }
        return mod;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) return py::none();
        throw;
    }
}

py::object find_recorder(py::object self) {
    py::object mod = recorder_module();
    if (mod.is_none()) return py::none();
    py::object get = mod.attr("get_recorder");
    return get(self.attr("memory_name"));
}

// Labels of one axis (or a column) as one-hot rows for the network's training.
py::object training_targets(py::handle y, std::int64_t n_classes) {
    std::vector<double> labels;
    if (!label_values(y, labels)) return py::reinterpret_borrow<py::object>(y);
    return host::to_numpy(host::nogil([&] { return onehot_rows(labels, n_classes); }));
}

py::dict k_fold(py::object self, py::handle X_, py::handle y_, py::handle input_dim, py::handle n_classes_, py::handle k,
                py::handle seed, py::handle epochs_, py::handle lr_, py::handle log_to_diagnostics) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::module_ np = np_module();
    py::object X = np.attr("asarray")(X_), y = np.attr("asarray")(y_);
    const std::int64_t n_classes = host::int_like(n_classes_, "n_classes");
    if (n_classes < 0) throw ValueError("n_classes must not be negative, got " + i2s(n_classes));
    const std::int64_t epochs = host::truth(epochs_) ? host::int_like(epochs_, "epochs") : p.settings.mlp_training_epochs.get();
    const double lr = host::truth(lr_) ? host::float_like(lr_, "lr") : p.settings.mlp_lr.get();
    Held<models::MLP> original = p.parts.model3.get();
    py::object recorder = host::truth(log_to_diagnostics) ? find_recorder(self) : py::none();
    FoldTally tally(n_classes, host::utf8_pass(py::str(k)));
    try {
        py::object folds = slot_object(p.parts.model3).attr("k_fold_split")(X, y, "k"_a = k, "seed"_a = seed);
        std::int64_t fold_idx = 0;
        for (py::handle fold : folds) {
            std::vector<py::object> f = host::unpack(fold, 4);
            self.attr("initialize_model_")(f[0], input_dim, n_classes);
            py::object net = slot_object(p.parts.model3);
            py::object targets = training_targets(f[1], n_classes);
            if (auto m = p.parts.model3.model()) {
                Mat xm = host::as_mat(f[0], "X_train"), ym = host::as_mat(targets, "y_train");
                host::nogil([&] { return train_dense(*m, xm, ym, nullptr, nullptr, epochs, lr, false); });
            } else {
                net.attr("train")(f[0], targets, "epochs"_a = epochs, "lr"_a = lr);
            }
            py::object y_pred = net.attr("forward")(f[2]);
            py::array_t<std::int64_t> cm = net.attr("confusion_matrix")(f[3], y_pred, n_classes);
            const double acc = tally.add(fold_idx, std::vector<std::int64_t>(cm.data(), cm.data() + cm.size()));
            if (!recorder.is_none()) recorder.attr("log_scalar")("mlp/kfold_accuracy", acc, "step"_a = fold_idx);
            ++fold_idx;
        }
    } catch (...) {
        // The pipeline's own network comes back whatever ended the folds.
        p.parts.model3.set(original);
        throw;
    }
    p.parts.model3.set(original);
    const auto [mean, stdev] = tally.finish();
    if (!recorder.is_none()) {
        recorder.attr("log_scalar")("mlp/kfold_mean_accuracy", mean);
        recorder.attr("log_scalar")("mlp/kfold_std_accuracy", stdev);
    }
    py::dict out;
    out["fold_accuracies"] = py::cast(tally.accuracies());
    out["mean_accuracy"] = py::float_(mean);
    out["std_accuracy"] = py::float_(stdev);
    py::array_t<std::int64_t> aggregate({n_classes, n_classes});
    std::copy(tally.aggregate().begin(), tally.aggregate().end(), aggregate.mutable_data());
    out["confusion_matrix"] = aggregate;
    return out;
}

py::object evaluate(py::object self, py::handle X_, py::handle y_, py::handle label_map, py::handle k, py::handle seed) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::module_ np = np_module();
    py::object X = np.attr("asarray")(X_), y = np.attr("asarray")(y_);
    if (host::int_like(X.attr("ndim"), "ndim") == 1) X = X.attr("reshape")(-1, 1);
    const std::int64_t input_dim = X.attr("shape")[py::int_(1)].cast<std::int64_t>();
    std::int64_t model_classes = host::int_like(self.attr("_get_num_classes")(), "num_classes");
    py::object y_arr = y;
    if (host::truth(self.attr("_validate_onehot")(y))) {
        py::object lm = py::reinterpret_borrow<py::object>(label_map);
        if (!lm.is_none() && py::len(lm) == 0) lm = py::none();
        OnehotRepair r = repair_onehot(y, model_classes, lm);
        y = r.y;
        model_classes = r.n_classes;
    }
    // One class count for the targets, the network and the matrix: the
    // width of one-hot targets, else the largest label + 1.
    std::int64_t n_classes;
    if (host::int_like(y.attr("ndim"), "ndim") > 1) {
        n_classes = y.attr("shape")[py::int_(1)].cast<std::int64_t>();
    } else {
        if (py::len(y) == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
        n_classes = static_cast<std::int64_t>(std::floor(host::to_float(np.attr("max")(y)))) + 1;
    }
    if (model_classes != n_classes)
        io::print("[⚠️] evaluate_mlp_performance: n_classes mismatch — model reports " + i2s(model_classes) +
                  ", y data implies " + i2s(n_classes) + ". Using y-derived value (" + i2s(n_classes) +
                  ") since k-fold must match the ACTUAL labels being evaluated.");
    io::print("[=] evaluate_mlp_performance: derived input_dim=" + i2s(input_dim) + ", n_classes=" + i2s(n_classes) +
              " from provided X/y (shapes: X=" + host::repr(X.attr("shape")) + ", y=" + host::repr(y_arr.attr("shape")) + ")");
    py::dict result = self.attr("k_fold_cross_validate")(X, y, input_dim, n_classes, "k"_a = k, "seed"_a = seed);
    const double mean = host::to_float(result["mean_accuracy"]), stdev = host::to_float(result["std_accuracy"]);
    io::print("========= MLP Performance Evaluation Summary ============");
    io::print("[=>] MLP performance evaluation complete: mean accuracy=" + pyfmt::format(mean, ".2%") +
              ", std accuracy=" + pyfmt::format(stdev, ".2%"));
    io::print("[=>] Confusion matrix:\n" + host::utf8_pass(py::str(result["confusion_matrix"])));
    io::print("[=>] Fold accuracies: " + host::repr(result["fold_accuracies"]));
    io::print("[=>] K-Fold CV complete: " + pyfmt::format(mean, ".2%") + " ± " + pyfmt::format(stdev, ".2%"));
    return result;
}

}  // namespace

void bind_training_eval(PipelineClass& c) {
    c.def("_validate_onehot", [](py::handle, py::handle y_true, py::handle context) {
        return validate_onehot(y_true, host::utf8_pass(*host::text_arg(context, "context", false, false)));
    }, "y_true"_a, "context"_a = "train()",
       "True (after one line) when the targets are not one-hot rows; targets of one axis are class indices.");
    c.def("k_fold_cross_validate",
          [](py::object self, py::handle X, py::handle y, py::handle input_dim, py::handle n_classes, py::handle k,
             py::handle seed, py::handle epochs, py::handle lr, py::handle log_to_diagnostics) {
              return k_fold(self, X, y, input_dim, n_classes, k, seed, epochs, lr, log_to_diagnostics);
          },
          "X"_a, "y"_a, "input_dim"_a, "n_classes"_a, "k"_a = 5, "seed"_a = 42, "epochs"_a = py::none(),
          "lr"_a = py::none(), "log_to_diagnostics"_a = true,
          "K-fold cross-validation of a freshly built dense network per fold: fold accuracies, their mean and "
          "spread, and the summed confusion matrix. model3 is the same object afterwards.");
    c.def("evaluate_mlp_performance",
          [](py::object self, py::handle X, py::handle y, py::handle label_map, py::handle k, py::handle seed) {
              return evaluate(self, X, y, label_map, k, seed);
          },
          "X"_a, "y"_a, "label_map"_a, "k"_a = 5, "seed"_a = 42,
          "K-fold evaluation of the dense network on (X, y) with the class count and width taken from the data, "
          "and its printed summary.");
}

}  // namespace vk::pipeline::bind
