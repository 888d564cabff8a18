// PipelinePredictionManager.knn_forward_inference: the call's values in, the
// memory-augmented flow (roads/flow_knn.hpp) run over the pipeline's link and
// the manager's kept classifier, its answer out.
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "prediction/bind_flows.hpp"
#include "roads/flow_knn.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace vk::prediction::bind {
namespace {

// A caller's value read back as the numbers it prints: a text, or an array
// of texts (or byte strings) joined by spaces; anything else as given.
Value numbers_of(py::handle v, const char* name) {
    // Copies the parsed doubles into a one-dimensional array, so the shape of the input is not
    // kept.
    auto numbers = [](const std::vector<double>& values) {
        Vec out(static_cast<Eigen::Index>(values.size()));
        std::copy(values.begin(), values.end(), out.data());
        return Value(host::wrap(host::to_numpy(out)));
    };
    if (PyUnicode_Check(v.ptr()))
        return numbers(roads::printed_numbers(host::utf8_pass(py::reinterpret_borrow<py::str>(v)), name, true));
    auto as_given = [&] { return Value(host::wrap(py::reinterpret_borrow<py::object>(v))); };
    if (!py::isinstance<py::array>(v)) return as_given();
    py::array a = py::reinterpret_borrow<py::array>(v);
    const char kind = a.dtype().kind();
    // Kinds U, S and O are NumPy's codes for text, bytes and objects; an array of another kind,
    // such as float64, leaves here untouched.
    if (kind != 'U' && kind != 'S' && kind != 'O') return as_given();
    if (kind == 'O') {
        // An object array counts as texts only when it has elements and each one is a str or
        // bytes; a single number among them sends the whole array back as given.
        bool texts = a.size() > 0;
        for (py::handle e : a.attr("ravel")()) texts = texts && (PyUnicode_Check(e.ptr()) || PyBytes_Check(e.ptr()));
        if (!texts) return as_given();
    }
    // The elements are joined in row-major order with a space between them, so the texts "1 2" and
    // "3" read as 1, 2, 3 and not as 1, 23.
    std::string joined;
    for (py::handle e : a.attr("ravel")()) {
        if (!joined.empty()) joined += ' ';
        joined += PyBytes_Check(e.ptr()) ? std::string(py::reinterpret_borrow<py::bytes>(e))
                                         : host::utf8_pass(py::str(e));
    }
    return numbers(roads::printed_numbers(joined, name, false));
}

// The manager's side of the memory-augmented flow: its kept classifier (with
// the GIL, as the manager's other state) and its own split.
class KnnHost final : public roads::KnnManager {
public:
    KnnHost(PyManager& state, py::object self, py::object pipe) : state_(state), self_(std::move(self)), pipe_(std::move(pipe)) {}

    // Gives the kept classifier only while the pipeline's knn_tf is the very object keep() stored
    // and its settings equal those of c; after knn_tf is replaced, or for other settings, the
    // answer is nullopt. The flow runs without the GIL, so this and the other overrides take it
    // before they touch host objects.
    std::optional<roads::KnnKept> kept(const roads::KnnConfig& c) override {
        return host::with_gil([&]() -> std::optional<roads::KnnKept> {
            py::object current = py::getattr(pipe_, "knn_tf", py::none());
            // The None checks come first, so same_config compares only against a stored tuple.
            const bool same = !state_.knn.model.is_none() && current.is(state_.knn.model) &&
                              !state_.knn.config.is_none() && same_config(c);
            if (!same) return std::nullopt;
            return roads::KnnKept{Value(host::wrap(state_.knn.model)), state_.knn.trained, state_.knn.stats};
        });
    }
    // A new model starts as untrained. The stats stay as they were until taught() replaces them,
    // so read them only together with the trained flag.
    void keep(const Value& model, const roads::KnnConfig& c) override {
        host::with_gil([&] {
            state_.knn.model = host::from_value(model);
            state_.knn.config = config(c);
            state_.knn.trained = false;
        });
    }
    void taught(const Value& model, const ColumnStats& stats) override {
        host::with_gil([&] {
            // Another call may have put its own model in the state while this one ran without the
            // GIL; these stats do not belong to that model, so they are dropped.
            if (!state_.knn.model.is(host::from_value(model))) return;
            state_.knn.trained = true;
            state_.knn.stats = stats;
        });
    }
    roads::KnnSamples samples(const Value& X, const Value& y) override {
        return host::with_gil([&] {
            // X is converted before y, and the shape is read from the converted X, so a text of
            // three numbers gives the one dimension 3.
            roads::KnnSamples s{numbers_of(host::from_value(X), "X"), numbers_of(host::from_value(y), "y"), {}};
            for (py::handle d : host::from_value(s.X).attr("shape")) s.shape.push_back(host::int_like(d, "dimension"));
            return s;
        });
    }
    roads::KnnSplit split(const Value& X, const Value& y) override {
        return host::with_gil([&] {
            // The four parts are X_train, X_val, y_train and y_val, in that order.
            auto parts = host::unpack(train_val_split(self_, host::from_value(X), host::from_value(y)), 4);
            roads::KnnSplit s;
            s.X_train = host::as_mat(parts[0], "X_train");
            s.X_val = host::as_mat(parts[1], "X_val");
            py::array labels = numpy_module().attr("asarray")(parts[2]);
            // Labels of several columns stay a matrix in y_rows; a single column is flattened
            // instead and goes on as plain labels.
            if (labels.ndim() == 2 && labels.shape(1) > 1) {
                s.y_rows = host::as_mat(labels, "y_train");
                return s;
            }
            py::array flat = labels.attr("ravel")();
            s.y_kind = flat.dtype().kind();
            s.y_type = host::repr(flat.dtype());
            // Labels of another kind, such as texts, leave y_labels empty; y_kind and y_type still
            // tell the flow what was given.
            if (s.y_kind == 'i' || s.y_kind == 'u' || s.y_kind == 'f' || s.y_kind == 'b') {
                // Whole numbers beyond a double's exact range stay whole: none of them is a class index anyway.
                py::array_t<double> values = numpy_module().attr("asarray")(flat, "dtype"_a = "float64");
                s.y_labels.assign(values.data(), values.data() + values.size());
            }
            return s;
        });
    }

private:
    // Whether the kept classifier was built with the settings of c (both are tuples: compared as the host compares them).
    bool same_config(const roads::KnnConfig& c) const {
        // The comparison gives -1 when an element's own equality raises; the host error is then
        // already set and has to be passed on.
        const int eq = PyObject_RichCompareBool(state_.knn.config.ptr(), config(c).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        return eq == 1;
    }

    // keep() and same_config() both build the tuple here, so stored and requested settings line up
    // element by element.
    static py::tuple config(const roads::KnnConfig& c) {
        const auto& s = c.settings;
        return py::make_tuple(host::from_value(s.at(0)), host::from_value(s.at(1)), host::from_value(s.at(2)),
                              c.num_classes, host::from_value(s.at(3)), host::from_value(s.at(4)),
                              host::from_value(c.metric));
    }

    PyManager& state_;
    py::object self_, pipe_;
};

py::tuple knn(PyManager& state, py::object self, py::object X, py::object y, py::object label_map,
              py::object memory_metric, bool training, py::object batch_size, py::object train_mode, py::object lr) {
    py::object pipe = manager_pipeline(self);
    PipelinePtr link = need_pipeline(host::pipeline_link(pipe), "_get_num_classes");
    roads::KnnCall call;
    auto given = [](py::object v) { return v.is_none() ? Value() : Value(host::wrap(std::move(v))); };
    if (!X.is_none()) call.X = given(X);
    if (!y.is_none()) call.y = given(y);
    call.label_map_given = !label_map.is_none();
    // An empty map counts as given but fills no labels.
    if (call.label_map_given && host::truth(label_map)) call.labels = label_table(reverse_map_of(label_map));
    call.memory_metric = given(memory_metric);
    call.training = training;
    call.batch_size = given(batch_size);
    call.train_mode = given(train_mode);
    call.lr = given(lr);
    KnnHost manager(state, self, pipe);
    std::optional<roads::KnnAnswer> a = host::nogil([&] { return roads::knn_inference(*link, manager, call); });
    if (!a) return py::make_tuple(py::list(), py::list(), py::none());
    return py::make_tuple(host::from_value(a->first), host::from_value(a->second), host::from_value(a->third));
}

}  // namespace

void bind_knn_inference(ManagerClass& c) {
    // The manager goes in twice: as PyManager& for the kept state, and as an object so that a
    // subclass's split is found by name.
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
