// IntegratedPipeline's evaluation of the dense network for the host: the
// one-hot check of targets, k-fold cross-validation and its prepared,
// summarised form evaluate_mlp_performance convert their arguments and run
// plain (training_eval.cpp, training_road.cpp). Fold results can go to the
// optional diagnostics recorder tolvic_diagnostics, looked up here among the
// installed packages only.
#include <algorithm>

#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "pipeline/bind_pipeline_training.hpp"
#include "pipeline/training.hpp"
#include "pipeline/training_eval.hpp"
#include "pipeline/training_road.hpp"

namespace vk::pipeline::bind {
namespace {

using namespace pybind11::literals;

// The optional recorder module, from the installed packages' directories only
// (never the working or the script's directory): none when it is not installed.
py::object recorder_module() {
    // The name is used as the search key, as the sys.modules key and for the removal after a
    // failed run, so all of these have to stay the same string.
    constexpr const char* kName = "tolvic_diagnostics";
    py::module_ site = py::module_::import("site");
    py::list dirs;
    if (py::hasattr(site, "getsitepackages"))
        for (py::handle d : site.attr("getsitepackages")()) dirs.append(d);
    // ENABLE_USER_SITE can be False or None as well as True, and a missing attribute counts as
    // False, so the user's directory joins the search only when Python itself has it switched on.
    if (host::truth(py::getattr(site, "ENABLE_USER_SITE", py::bool_(false))) && py::hasattr(site, "getusersitepackages"))
        dirs.append(site.attr("getusersitepackages")());
    py::module_ sys = py::module_::import("sys");
    // Whatever already sits under this name is only a candidate: it may have been imported from
    // another directory, so it is compared with the search result below before it is handed out.
    py::object loaded = sys.attr("modules").attr("get")(kName);
    try {
        // Passing dirs makes PathFinder search those entries instead of sys.path, which can begin
        // with the script's or the working directory.
        py::object spec = py::module_::import("importlib.machinery").attr("PathFinder").attr("find_spec")(kName, dirs);
        if (spec.is_none()) return py::none();
        if (!loaded.is_none()) {
            py::object have = py::getattr(loaded, "__spec__", py::none());
            // The origin is the file a module was loaded from. Equal origins mean the installed
            // module is already running, and returning it keeps its state; executing it again
            // would make a second copy.
            if (!have.is_none() && py::getattr(have, "origin", py::none()).equal(spec.attr("origin"))) return loaded;
        }
        py::module_ util = py::module_::import("importlib.util");
        py::object mod = util.attr("module_from_spec")(spec);
        // The module is registered before its code runs, as importlib does, so that an import of
        // the same name during execution finds this object.
        sys.attr("modules")[kName] = mod;
        try {
            spec.attr("loader").attr("exec_module")(mod);
        } catch (...) {
            // A module whose code raised is left half filled, so its entry goes before the
            // exception travels on; the None default keeps pop quiet when the entry is already
            // gone.
            sys.attr("modules").attr("pop")(kName, py::none());
            throw;
        }
        return mod;
    } catch (py::error_already_set& e) {
        // ImportError also covers ModuleNotFoundError, and it may come from an import inside the
        // recorder itself: a recorder whose own dependency is absent counts as not installed.
        // Other exceptions reach the caller.
        if (e.matches(PyExc_ImportError)) return py::none();
        throw;
    }
}

py::object find_recorder(py::object self) {
    py::object mod = recorder_module();
    if (mod.is_none()) return py::none();
    // This stands outside the ImportError handling, so an installed module without get_recorder
    // raises here and is not taken for an absent one.
    py::object get = mod.attr("get_recorder");
    return get(self.attr("memory_name"));
}

py::dict k_fold(py::object self, py::handle X, py::handle y, py::handle input_dim, py::handle n_classes_, py::handle k,
                py::handle seed, py::handle epochs, py::handle lr, py::handle log_to_diagnostics) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::module_ np = np_module();
    FoldCall call;
    // Everything that touches Python objects happens from here to the nogil call, because the
    // folds run without the GIL.
    call.X = host::kept(np.attr("asarray")(X));
    call.y = host::kept(np.attr("asarray")(y));
    call.input_dim = host::kept(input_dim);
    call.k = host::kept(k);
    call.seed = host::kept(seed);
    call.n_classes = host::int_like(n_classes_, "n_classes");
    // The count becomes both sides of the confusion matrix below, so a negative one is refused
    // before any fold is trained; zero passes this check.
    if (call.n_classes < 0) throw ValueError("n_classes must not be negative, got " + std::to_string(call.n_classes));
    // The test is for truth, not for None: epochs=0 also falls back to the setting, and so does
    // lr=0.0 on the next line.
    call.epochs = host::truth(epochs) ? host::int_like(epochs, "epochs") : p.settings.mlp_training_epochs.get();
    call.lr = host::truth(lr) ? host::float_like(lr, "lr") : p.settings.mlp_lr.get();
    if (host::truth(log_to_diagnostics)) call.recorder = host::kept(find_recorder(self));
    PipelinePtr link = native_link(self);
    FoldResult r = host::nogil([&] { return k_fold_cross_validate(p, *link, call); });
    py::dict out;
    out["fold_accuracies"] = py::cast(r.accuracies);
    out["mean_accuracy"] = py::float_(r.mean);
    out["std_accuracy"] = py::float_(r.stdev);
    // The copy below is as long as r.aggregate, so that has to hold exactly n_classes * n_classes
    // counts, row after row: 9 for 3 classes.
    py::array_t<std::int64_t> aggregate({call.n_classes, call.n_classes});
    std::copy(r.aggregate.begin(), r.aggregate.end(), aggregate.mutable_data());
    out["confusion_matrix"] = aggregate;
    return out;
}

py::object evaluate(py::object self, py::handle X, py::handle y, py::handle label_map, py::handle k, py::handle seed) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    // The arguments are taken with the GIL held; the evaluation runs without it.
    const Value args[] = {host::kept(X), host::kept(y), host::kept(label_map), host::kept(k), host::kept(seed)};
    PipelinePtr link = native_link(self);
    // The result stays a plain Value until the nogil call has returned; the Python object is built
    // from it on the next line, with the GIL held again.
    const Value result =
        host::nogil([&] { return evaluate_mlp_performance(*link, args[0], args[1], args[2], args[3], args[4]); });
    return host::from_value(result);
}

}  // namespace

void bind_training_eval(PipelineClass& c) {
    c.def("_validate_onehot", [](py::object self, py::handle y_true, py::handle context) {
        const std::string ctx = host::utf8_pass(*host::text_arg(context, "context", false, false));
        PipelinePtr link = native_link(self);
        const Value y = host::kept(py::reinterpret_borrow<py::object>(y_true));
        return host::nogil([&] { return validate_onehot(*link, y, ctx); });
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
