// PipelinePredictionManager: construction and label file, tallies, the
// train/validation split, fusion, reputation penalty, vote and signals.
#include "core/async.hpp"
#include "core/console.hpp"
#include "core/host/gc.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/typed.hpp"
#include "core/random.hpp"
#include "prediction/bind_prediction.hpp"
#include "prediction/decision.hpp"
#include "prediction/label_file.hpp"
#include "prediction/manager_start.hpp"
#include "prediction/signals.hpp"
#include "prediction/split.hpp"

namespace py = pybind11;
using namespace py::literals;
using namespace vk;
using namespace vk::prediction;

namespace vk::prediction::bind {
namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

// A path as the file system takes it (os.fsencode of os.fspath).
std::string fs_bytes(py::handle p) {
    // fsencode takes str, bytes or a path object, and bytes come back unchanged.
    py::bytes b = py::module_::import("os").attr("fsencode")(p);
    return b;
}

// Gathers every place the label search may need while the GIL is held, so that load_labels can
// then run without touching the host.
LabelPlaces label_places() {
    py::module_ os = py::module_::import("os"), path = os.attr("path");
    LabelPlaces places;
    places.cwd = fs_bytes(os.attr("getcwd")());
    // A package without a __file__ leaves module_dir at its default.
    py::object file = py::getattr(host::package_namespace(), "__file__", py::none());
    if (!file.is_none()) places.module_dir = fs_bytes(path.attr("dirname")(path.attr("abspath")(file)));
    places.home = fs_bytes(path.attr("expanduser")("~"));
    // Only non-empty str entries are taken; Python reads an empty entry as the current directory,
    // which cwd already holds.
    for (py::handle entry : py::module_::import("sys").attr("path"))
        if (PyUnicode_Check(entry.ptr()) && py::len(entry) > 0) places.search_path.push_back(fs_bytes(entry));
    return places;
}

std::string column_name(py::handle v, const char* name) {
    return host::utf8_pass(*host::text_arg(v, name, false, false));
}

using LabelResult = host::Typed<"tuple[list[str], list[int], dict[str, int]]">;
using TallyView = host::Typed<"numpy.typing.NDArray[numpy.float64] | None">;

// Converts the arguments first, reads the file into plain C++ data without the GIL, and builds the
// host lists only once the GIL is back.
LabelResult load_labels_from_csv(PyManager&, py::handle filename, py::handle target_title, py::handle label) {
    py::object fname = py::module_::import("os").attr("fspath")(filename);
    const std::string name = fs_bytes(fname);
    const std::string title_col = column_name(target_title, "target_title"), label_col = column_name(label, "label");
    LabelPlaces places = label_places();
    LabelData d = host::nogil([&] { return load_labels(name, title_col, label_col, places); });
    py::list titles, y;
    py::dict label_map;
    for (auto& t : d.titles) titles.append(py::str(t));
    for (auto v : d.y) y.append(py::int_(v));
    // The position of a label in d.labels is its class index: labels "a", "b" give {"a": 0, "b":
    // 1}.
    for (std::size_t k = 0; k < d.labels.size(); ++k) label_map[py::str(d.labels[k])] = py::int_(k);
    return py::make_tuple(titles, y, label_map);
}

// ---- the split ---------------------------------------------------------------------------------------

// The class of each label row: the label itself for rows of one value, the
// position of the largest entry for rows of several (one-hot labels count per class).
struct HostClasses {
    RowClasses rows;
    py::object values;  // the distinct classes, in order
};

// Numbers the classes by their place among the sorted distinct labels, so the labels themselves
// may be any values NumPy can sort. For y = [7, 3, 7], values is [3, 7], of_row is [1, 0, 1] and
// counts is [1, 2].
HostClasses host_classes(py::array y) {
    py::module_ np = numpy();
    py::object labels = y.attr("ravel")();
    // More entries than rows means several values per row, so each row is flattened and its
    // largest position taken: [[0, 1], [1, 0]] gives classes 1 and 0. An n x 1 column has as many
    // entries as rows and keeps its own labels.
    if (y.ndim() >= 2 && y.size() != y.shape(0))
        labels = y.attr("reshape")(y.shape(0), -1).attr("argmax")("axis"_a = 1);
    py::tuple u = np.attr("unique")(labels, "return_inverse"_a = true, "return_counts"_a = true);
    auto inv = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(u[1].attr("ravel")());
    auto counts = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(u[2]);
    HostClasses h;
    h.rows.of_row.assign(inv.data(), inv.data() + inv.size());
    h.rows.counts.assign(counts.data(), counts.data() + counts.size());
    h.values = u[0];
    return h;
}

// Only the class counts reach validation_share, so neither the order of the labels nor their
// values matter.
double dynamic_test_size(PyManager&, py::handle y, py::handle min_val, py::handle min_frac, py::handle max_frac) {
    HostClasses c = host_classes(numpy().attr("asarray")(y));
    return validation_share(c.rows.counts, host::float_like(min_val, "min_val_per_class"),
                            host::float_like(min_frac, "min_frac"), host::float_like(max_frac, "max_frac"));
}

// Keeps all dimensions but the first, so a 20 x 5 input gives a 0 x 5 array that still has the
// right number of columns; the type is float64 whatever the input's was.
py::object empty_rows_like(py::array a) {
    py::list shape;
    shape.append(0);
    for (py::ssize_t k = 1; k < a.ndim(); ++k) shape.append(a.shape(k));
    return numpy().attr("empty")(py::tuple(shape), "dtype"_a = "float64");
}

using SplitResult = host::Typed<"tuple[numpy.typing.NDArray[typing.Any], numpy.typing.NDArray[typing.Any], "
                                 "numpy.typing.NDArray[typing.Any], numpy.typing.NDArray[typing.Any]]">;

// Brings X and y to a common shape and row count, picks the validation share, then draws row
// positions and applies the same positions to both arrays, which keeps each row with its label. It
// takes the manager as a host object because a subclass may have its own dynamic_test_size.
SplitResult prepare_split(py::object self, py::handle X_in, py::handle y_in, py::handle min_val, py::handle min_frac,
                        py::handle max_frac, py::handle random_state) {
    py::module_ np = numpy();
    py::array X = np.attr("asarray")(X_in), y = np.attr("asarray")(y_in);
    // A one-dimensional X is read as n rows of one feature, not as a single row.
    if (X.ndim() == 1) X = X.attr("reshape")(-1, 1);
    // An n x 1 label column becomes flat, so the label parts come out one-dimensional; one-hot
    // labels of several columns keep their shape.
    if (y.ndim() > 1 && y.shape(1) == 1) y = y.attr("ravel")();
    // Scalars have no rows, so they are refused before shape(0) is read just below.
    if (X.ndim() == 0 || y.ndim() == 0) throw IndexError("tuple index out of range");
    // n is the row count both arrays have from here on; an array with another count is cut to its
    // first n rows.
    const std::int64_t n = aligned_rows(X.shape(0), y.shape(0));
    if (n != X.shape(0)) X = X[py::slice(0, n, 1)];
    if (n != y.shape(0)) y = y[py::slice(0, n, 1)];
    // With too few rows everything goes to training and the validation parts are empty. X and y
    // are not copied here, so the result may be the caller's own arrays.
    if (too_few_rows(n)) return py::make_tuple(X, empty_rows_like(X), y, empty_rows_like(y));
    // The library's own class is called directly; a subclass is asked by name, so its override
    // decides the share, and its answer must read as a float.
    const double share =
        own_manager(self) ? dynamic_test_size(self.cast<PyManager&>(), y, min_val, min_frac, max_frac)
                          : host::float_like(self.attr("dynamic_test_size")(y, "min_val_per_class"_a = min_val,
                                                                             "min_frac"_a = min_frac, "max_frac"_a = max_frac),
                                             "the validation share");
    HostClasses classes = host_classes(y);
    const bool stratify = can_stratify(classes.rows.counts);
    if (!stratify) {
        const auto sparse = sparse_classes(classes.rows.counts);
        // Turns positions back into the caller's labels for the message: with values [3, 7, 9] and
        // sparse position 1, it names class 7.
        py::object at = int64_array({sparse.begin(), sparse.end()});
        io::print("[⚠️] Cannot stratify: class(es) " + host::repr(classes.values[at].attr("tolist")()) +
                  " have fewer than 2 samples — falling back to non-stratified split");
    }
    // None draws a fresh seed from the system, so each such call may split differently; a given
    // number makes the split repeatable.
    const std::uint64_t seed = random_state.is_none()
                                   ? rnd::os_seed()
                                   : static_cast<std::uint64_t>(host::int_saturating(random_state, "random_state"));
    split::Parts parts;
    // choose_rows works on plain vectors, so it runs without the GIL. Its ValueError is rethrown
    // as a Warning, which the caller meets as a raised exception and not as a printed message; a
    // handler for ValueError will not catch it.
    try {
        parts = host::nogil([&] { return choose_rows(classes.rows, stratify, share, seed); });
    } catch (const ValueError& e) {
        throw Warning(std::string("[⚠️] train_test_split failed even without stratify: ") + e.what() +
                      " — The model cant learn with very Few Y Signals inside the sample,Cannot proceed with Training "
                      "and prediction and make sure to have Y samples with proper shapes!");
    }
    // Indexing with an integer array copies, so these four parts share no memory with the caller's
    // arrays.
    py::object train = int64_array(parts.train), test = int64_array(parts.test);
    return py::make_tuple(X[train], X[test], y[train], y[test]);
}

// ---- fusion, penalty, vote, signals --------------------------------------------------------------------

ClassTargets class_targets(py::handle t) {
    py::array a = numpy().attr("asarray")(t);
    auto ints = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a.attr("ravel")());
    ClassTargets out;
    out.classes.assign(ints.data(), ints.data() + ints.size());
    out.single = a.ndim() == 0;
    return out;
}

// Gathers one sample's inputs for fuse_sample as views and callbacks, then turns its result into
// the host dict. The GIL stays held throughout, which the callbacks that index host objects rely
// on.
host::Typed<"dict[str, typing.Any]"> compute_sample_prediction(PyManager& self, py::handle i, py::handle mlp_probs, py::handle target_probs,
                                   py::handle target_pred_indices, py::handle trans_probs, py::handle lstm_probs,
                                   py::handle lstm_pred_indices, py::handle attn_weights, py::handle input_ids,
                                   py::handle num_classes, py::handle need_ensemble_method, py::handle reverse_map,
                                   py::handle eps) {
    FusionInputs in;
    in.i = host::int_like(i, "i");
    // The views point into host buffers that mlp and target hold, so both must live until
    // fuse_sample has returned.
    auto mlp = host::borrow_nd(mlp_probs, "mlp_probs"), target = host::borrow_nd(target_probs, "target_probs");
    in.mlp_probs = mlp.view;
    in.target_probs = target.view;
    const std::int64_t at = in.i;
    // The target is offered in two forms, as this sample's class and as the whole set, and neither
    // is read until asked for. A missing index therefore raises inside fuse_sample, and only if
    // that form is used.
    in.target_class = [&] { return host::int_like(target_pred_indices[py::int_(at)], "target_pred_indices"); };
    in.target_classes = [&] { return class_targets(target_pred_indices); };
    // The holders are declared outside the branches so that the optional views outlive them.
    std::optional<host::BorrowedNd> trans, lstm;
    if (!trans_probs.is_none()) in.trans_probs = (trans = host::borrow_nd(trans_probs, "trans_probs"))->view;
    if (!lstm_probs.is_none()) in.lstm_probs = (lstm = host::borrow_nd(lstm_probs, "lstm_probs"))->view;
    in.lstm_class = [&]() -> std::optional<std::int64_t> {
        if (lstm_pred_indices.is_none()) return std::nullopt;
        return host::int_like(lstm_pred_indices[py::int_(at)], "lstm_pred_indices");
    };
    in.has_attention = !attn_weights.is_none();
    in.attn_weights = host::to_value(attn_weights);
    in.input_ids = host::to_value(input_ids);
    // None is passed on as 0 classes.
    in.num_classes = num_classes.is_none() ? 0 : host::int_like(num_classes, "num_classes");
    in.need_ensemble_method = host::truth(need_ensemble_method);
    in.label_of = label_lookup(reverse_map);
    in.eps = host::float_like(eps, "eps");
    // The local pointer keeps the pipeline alive during the fusion even if the manager is given
    // another one; without a pipeline, get() passes null.
    PipelinePtr p = self.core->pipeline();
    return fusion_dict(fuse_sample(in, p.get()), mlp_probs);
}

// An error in reading the indices is stored in the result and not raised here, so penalize
// receives it along with whatever rows there are.
ClassIndices class_indices(py::handle predicted) {
    ClassIndices out;
    out.error = host::error_of([&] {
        py::array a = numpy().attr("asarray")(predicted);
        const char kind = a.dtype().kind();
        // Float indices such as [0.0, 1.0] end here, and so does an empty list, which NumPy reads
        // as a float64 array.
        if (kind != 'i' && kind != 'u') throw IndexError("arrays used as indices must be of integer (or boolean) type");
        auto ints = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a.attr("ravel")());
        out.values.assign(ints.data(), ints.data() + ints.size());
    });
    return out;
}

// Runs the core's penalty over the rows and gives back the caller's own object when that is an
// array, or a new array otherwise, so use the returned value and do not count on a list being
// changed.
py::object calibration_penalized_check(PyManager& self, py::object final_probs, py::handle predicted_index) {
    const ClassIndices idx = class_indices(predicted_index);
    py::object label_map = self.label_map;
    // The core calls this while the GIL is released, so it takes the GIL itself. The local
    // label_map keeps the map alive if the attribute is replaced in the meantime.
    auto n_classes = [&] { return host::with_gil([&] { return static_cast<std::int64_t>(py::len(label_map)); }); };
    // Without rows the indices still go to penalize, with a null row pointer, and the answer is
    // None.
    if (final_probs.is_none()) {
        host::nogil([&] { return self.core->penalize(nullptr, idx, n_classes); });
        return py::none();
    }
    // The rows are changed in their own buffer when it is a writable float64
    // array in row-major order, else in a float64 copy written back into the
    // caller's array (or returned, for input that is not an array).
    const bool is_array = py::isinstance<py::array>(final_probs);
    host::F64Array work;
    bool in_place = false;
    if (is_array) {
        auto a = py::reinterpret_borrow<py::array>(final_probs);
        // All three conditions matter, because the core writes through a raw double pointer with
        // rows laid end to end. A float32, transposed or read-only array fails one of them and
        // takes the copy.
        in_place = a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style) && a.writeable();
        work = in_place ? py::reinterpret_borrow<host::F64Array>(final_probs)
                        : host::F64Array(numpy().attr("array")(a, "dtype"_a = "float64"));
    } else {
        work = host::F64Array(numpy().attr("array")(final_probs, "dtype"_a = "float64"));
    }
    // The last axis holds the classes and the axes before it are flattened into rows: shape (2, 3,
    // 4) gives 6 rows of 4, and a one-dimensional array of 3 gives 1 row of 3. A scalar or an
    // empty last axis gives 0 rows, which also avoids dividing by zero.
    ProbRows rows;
    rows.data = work.mutable_data();
    rows.ndim = static_cast<int>(work.ndim());
    rows.cols = rows.ndim == 0 ? 0 : work.shape(rows.ndim - 1);
    rows.rows = rows.ndim == 0 || rows.cols == 0 ? 0 : work.size() / rows.cols;
    host::nogil([&] { return self.core->penalize(&rows, idx, n_classes); });
    if (in_place) return final_probs;
    if (!is_array) return work;
    // Writes the result into the caller's array and converts it to that array's type, so a float32
    // array receives rounded values; a read-only array raises here.
    final_probs[py::ellipsis()] = work;
    return final_probs;
}

// Keeps the number together with the text the host prints for it, so 10 stays "10" and 0.5 stays
// "0.5".
Threshold threshold(py::handle v, const char* name) { return {host::float_like(v, name), py::str(v)}; }

}  // namespace

// Copies the vector into a new array. An empty vector still gives an int64 array, which NumPy
// accepts as an index, where an empty list would turn into float64.
py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Compares the exact type, so an instance of a subclass gives false. The helpers below rest on
// this: the library's own manager is called directly in C++, and a subclass goes through its
// attributes, where its overrides are found.
bool own_manager(py::handle self) { return Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(py::type::of<PyManager>().ptr()); }

// For the library's own class the pipeline comes from the core's link; a subclass may answer with
// its own property.
py::object manager_pipeline(py::handle self) {
    if (own_manager(self)) return host::pipeline_object(self.cast<PyManager&>().core->pipeline());
    return self.attr("pipeline");
}

// The direct call repeats the defaults bound for _prepare_train_val_split (5, 0.1, 0.3 and seed
// 42), so change them in both places. The call by name leaves out random_state, so an override
// without that parameter works and its own default applies.
py::object train_val_split(py::handle self, py::handle X, py::handle y) {
    if (own_manager(self))
        return as_called([&] {
            return prepare_split(py::reinterpret_borrow<py::object>(self), X, y, py::int_(5), py::float_(0.1),
                                 py::float_(0.3), py::int_(42));
        });
    return self.attr("_prepare_train_val_split")(X, y, "min_val_per_class"_a = 5, "min_frac"_a = 0.1, "max_frac"_a = 0.3);
}

// May change final_probs in its own buffer, as calibration_penalized_check does, so a caller that
// still needs the old rows must copy them first.
py::object penalized_rows(py::handle self, py::handle final_probs, py::handle predicted_index) {
    if (own_manager(self))
        return as_called([&] {
            return calibration_penalized_check(self.cast<PyManager&>(), py::reinterpret_borrow<py::object>(final_probs),
                                               predicted_index);
        });
    return self.attr("calibration_penalized_check")(final_probs, predicted_index);
}

// The direct call spells out need_ensemble_method as false and eps as 1e-8, the same values as the
// bound defaults. The call by name omits both, so an override uses its own.
py::object sample_prediction(py::handle self, std::int64_t i, const SampleArgs& a) {
    if (own_manager(self))
        return as_called([&]() -> py::object {
            return compute_sample_prediction(self.cast<PyManager&>(), py::int_(i), a.mlp_probs, a.target_probs,
                                             a.target_idx, a.trans_probs, a.lstm_probs, a.lstm_idx, a.attn_weights,
                                             a.input_ids, py::int_(a.num_classes), py::bool_(false), a.reverse_map,
                                             py::float_(1e-8));
        });
    return self.attr("_compute_sample_prediction")(
        i, a.mlp_probs, a.target_probs, a.target_idx, "trans_probs"_a = a.trans_probs, "lstm_probs"_a = a.lstm_probs,
        "lstm_pred_indices"_a = a.lstm_idx, "attn_weights"_a = a.attn_weights, "input_ids"_a = a.input_ids,
        "num_classes"_a = a.num_classes, "reverse_map"_a = a.reverse_map);
}

// Builds one of two dicts, so check is_valid before reading further: the failed form has an error
// key but lacks the per-model predictions and confidences, and the valid form has no error key.
py::dict fusion_dict(const SampleFusion& f, py::handle mlp_probs) {
    py::dict d;
    auto opt = [](const auto& v) -> py::object {
        if (!v) return py::none();
        return py::cast(*v);
    };
    if (!f.is_valid) {
        d["predicted"] = py::none();
        d["confidence"] = 0.0;
        d["mlp_class"] = 0;
        d["predicted_idx"] = 0;
        d["models_agree"] = false;
        // The failed form hands back the caller's own mlp_probs object, not a copy or a fused row.
        d["final_probs"] = mlp_probs;
        d["is_valid"] = false;
        d["error"] = f.error;
        return d;
    }
    d["is_valid"] = true;
    d["predicted"] = host::from_value(*f.predicted);
    d["predicted_idx"] = f.predicted_idx;
    d["confidence"] = f.confidence;
    d["mlp_class"] = f.mlp_class;
    d["mlp_prediction"] = host::from_value(f.mlp_prediction);
    d["mlp_confidence"] = f.mlp_confidence;
    d["trans_class"] = opt(f.trans_class);
    d["trans_prediction"] = f.trans_prediction ? host::from_value(*f.trans_prediction) : py::none();
    d["trans_confidence"] = opt(f.trans_confidence);
    d["lstm_class"] = opt(f.lstm_class);
    d["lstm_confidence"] = opt(f.lstm_confidence);
    d["models_agree"] = f.models_agree;
    d["final_probs"] = host::to_numpy(f.final_probs);
    return d;
}

// Gives an empty function for None or an empty map, so test the result before calling it.
LabelOf label_lookup(py::handle reverse_map) {
    if (reverse_map.is_none() || !host::truth(reverse_map)) return {};
    // The returned function owns a reference to the map. Calling it takes the GIL by itself, but
    // copying or destroying it changes a reference count and needs the GIL held.
    py::object m = py::reinterpret_borrow<py::object>(reverse_map);
    return [m](std::int64_t cls) -> std::optional<Value> {
        return host::with_gil([&]() -> std::optional<Value> {
            // The key is looked up as an int, so a map keyed by texts such as "0" gives no label.
            py::int_ k(cls);
            if (!m.contains(k)) return std::nullopt;
            return host::to_value(m[k]);
        });
    };
}

// Shows the garbage collector the host references the manager holds, so that a cycle, such as a
// pipeline that refers back to its manager, can be found. A new host object field has to be added
// here and in clear().
void traverse(PyManager& m, host::GcVisit& visit) {
    visit(m.pipeline);
    visit(m.titles);
    visit(m.y_raw);
    visit(m.label_map);
    visit(m.knn.model);
    visit(m.knn.config);
    // The core's link may hold a host reference of its own, apart from m.pipeline, so it is
    // visited separately.
    if (m.core)
        if (const HostRef* r = host::pipeline_ref(m.core->pipeline())) visit(*r);
}

// Breaks the cycles that traverse() reports. The fields become None and not null, so reading them
// afterwards still works, and the core's link is dropped too because it can hold the pipeline by
// itself.
void clear(PyManager& m) {
    m.pipeline = py::none();
    m.titles = py::none();
    m.y_raw = py::none();
    m.label_map = py::none();
    m.knn.model = m.knn.config = py::none();
    if (m.core) m.core->set_pipeline(nullptr);
}

}  // namespace vk::prediction::bind

using namespace vk::prediction::bind;

VK_BIND(PipelinePredictionManager) {
    using Class = ManagerClass;
    Class c(m, "PipelinePredictionManager",
            "Runs prediction flows over one pipeline: its label file, the per-class error and prediction tallies, and "
            "the split, fusion, penalty, vote, signal and display blocks the flows are built from.",
            host::gc_support<PyManager, std::shared_ptr<PyManager>>(&traverse, &clear));
    c.def(
        "__init__",
        [](py::detail::value_and_holder& v_h, py::object pipeline, py::object label_csv, py::object target_title,
           py::object label) {
            // The order matters: the state is built first and placed in the instance next, and
            // only then is the loader called, since it is looked up on the instance and needs a
            // constructed manager behind it.
            auto made = std::make_shared<PyManager>();
            made->core = std::make_shared<PredictionManager>(host::pipeline_link(pipeline));
            made->pipeline = pipeline;
            // Taken before made is moved into the holder below; made is empty after that.
            PyManager& self = *made;
            py::detail::initimpl::construct<Class>(v_h, std::move(made), false);
            py::handle instance(reinterpret_cast<PyObject*>(v_h.inst));
            // The instance's own loader: a subclass's override is used.
            auto size = [](py::handle v) { return static_cast<std::size_t>(py::len(v)); };
            // start_manager drives the loading through these callbacks, in order: load the three
            // label values, reset them to None, tell whether a map is there, count its classes,
            // count the titles, and give the file's name as text. They capture locals by
            // reference, so they must not be kept beyond this call.
            start_manager(*self.core,
                          {[&] {
                               auto data = host::unpack(
                                   instance.attr("load_labels_from_csv")(label_csv, target_title, label), 3);
                               self.titles = data[0];
                               self.y_raw = data[1];
                               self.label_map = data[2];
                           },
                           [&] { self.titles = self.y_raw = self.label_map = py::none(); },
                           [&] { return !self.label_map.is_none(); }, [&] { return size(self.label_map); },
                           [&] { return size(self.titles); },
                           [&] {
                               py::object name = py::module_::import("os").attr("fsdecode")(label_csv);
                               return host::utf8_pass(py::str(name));
                           }});
        },
        py::detail::is_new_style_constructor(), "pipeline"_a, "label_csv"_a = "labels.csv", "target_title"_a = "title",
        "label"_a = "label");

    // The getter reads the core's link and not the stored object. The setter changes the core
    // first, so if linking the new object throws, the stored pipeline stays as it was.
    c.def_property(
        "pipeline", [](const PyManager& s) { return host::pipeline_object(s.core->pipeline()); },
        [](PyManager& s, py::object p) {
            s.core->set_pipeline(host::pipeline_link(p));
            s.pipeline = std::move(p);
        });
    c.def_readwrite("titles", &PyManager::titles);
    c.def_readwrite("y_raw", &PyManager::y_raw);
    c.def_readwrite("label_map", &PyManager::label_map);
    c.def_property(
        "error_counts", [](const PyManager& s) -> TallyView { return host::view_or_none(s.core->error_counts()); },
        [](PyManager& s, py::handle v) { s.core->set_error_counts(host::shared_buffer_of(v, "error_counts", 1)); });
    c.def_property(
        "pred_counts", [](const PyManager& s) -> TallyView { return host::view_or_none(s.core->pred_counts()); },
        [](PyManager& s, py::handle v) { s.core->set_pred_counts(host::shared_buffer_of(v, "pred_counts", 1)); });
    c.def_property(
        "decay", [](const PyManager& s) { return s.core->decay.load(); },
        [](PyManager& s, py::handle v) { s.core->decay = host::float_like(v, "decay"); });

    c.def("load_labels_from_csv", &load_labels_from_csv, "filename"_a, "target_title"_a, "label"_a,
          "Finds the label file, reads it and returns (titles, class indices, label map).");
    c.def("dynamic_test_size", &dynamic_test_size, "y"_a, "min_val_per_class"_a = 5, "min_frac"_a = 0.1,
          "max_frac"_a = 0.3, "The validation share that gives the rarest class its validation rows, within bounds.");
    // Takes self as a host object and not as PyManager&, so that prepare_split can tell a subclass
    // from the library's own class.
    c.def(
        "_prepare_train_val_split",
        [](py::object self, py::handle X, py::handle y, py::handle min_val, py::handle min_frac, py::handle max_frac,
           py::handle random_state) -> SplitResult {
            return prepare_split(self, X, y, min_val, min_frac, max_frac, random_state);
        },
        "X"_a, "y"_a, "min_val_per_class"_a = 5, "min_frac"_a = 0.1, "max_frac"_a = 0.3, "random_state"_a = 42,
        "(X_train, X_val, y_train, y_val): a seeded split, stratified by class where the classes allow it.");
    c.def("_compute_sample_prediction", &compute_sample_prediction, "i"_a, "mlp_probs"_a, "target_probs"_a,
          "target_pred_indices"_a, "trans_probs"_a = py::none(), "lstm_probs"_a = py::none(),
          "lstm_pred_indices"_a = py::none(), "attn_weights"_a = py::none(), "input_ids"_a = py::none(),
          "num_classes"_a = py::none(), "need_ensemble_method"_a = false, "reverse_map"_a = py::none(),
          "eps"_a = 1e-8, "One sample's decision from the models' probability rows.");
    c.def("calibration_penalized_check", &calibration_penalized_check, "final_probs"_a, "predicted_index"_a,
          "Scales down the probability of classes often predicted wrongly, in place, and renormalises every row.");
    c.def(
        "_get_voted_results",
        [](PyManager&, py::handle probs, py::handle, py::handle n_samples) {
            // p holds the host buffer, so the view stays valid while the vote runs without the
            // GIL.
            auto p = host::borrow_nd(probs, "probs");
            const std::int64_t n = host::int_like(n_samples, "n_samples");
            return host::nogil([&] { return vote(p.view, n); });
        },
        "probs"_a, "reverse_map"_a, "n_samples"_a, "(winning class index, its confidence) of a vote over the rows.");
    c.def(
        "calculate_entropy",
        [](PyManager&, py::handle probs) -> host::Typed<"float | numpy.typing.NDArray[numpy.float64]"> {
            auto p = host::borrow_nd(probs, "probs");
            NdArray e = host::nogil([&] { return entropy(p.view); });
            // A result without dimensions is returned as a plain float. The row [0.5, 0.5], for
            // example, has entropy ln 2, about 0.693.
            if (e.ndim() == 0) return py::float_(e.data[0]);
            return host::to_numpy(e);
        },
        "probs"_a, "The Shannon entropy (natural log) of each probability row.");
    c.def(
        "_compute_need_ensemble_method",
        [](PyManager&, py::handle anisotropy, py::handle QVR, py::handle error_counts, py::handle a_th,
           py::handle q_th, py::handle e_th, py::handle min_signals) {
            // The holder sits outside the branch because need_ensemble reads through a pointer to
            // its view; a null pointer stands for no error counts.
            std::optional<host::BorrowedNd> ec;
            if (!error_counts.is_none()) ec = host::borrow_nd(error_counts, "error_counts");
            return need_ensemble(host::opt_float(anisotropy), host::opt_float(QVR), ec ? &ec->view : nullptr,
                                 host::float_like(a_th, "anisotropy_threshold"), host::float_like(q_th, "qvr_threshold"),
                                 host::float_like(e_th, "error_threshold"),
                                 host::float_like(min_signals, "min_signals_required"));
        },
        "anisotropy"_a, "QVR"_a, "error_counts"_a, "anisotropy_threshold"_a = 0.3, "qvr_threshold"_a = 0.3,
        "error_threshold"_a = 0.3, "min_signals_required"_a = 1,
        "Whether the anisotropy, the QVR score or a class's error count calls for the ensemble method.");
    c.def(
        "_check_for_transformer_sequences",
        [](PyManager& s, py::handle sequence_inputs, py::handle min_seq_len, py::handle min_samples, py::handle min_QVR,
           py::handle min_anisotropy) {
            NdArray seq = host::as_nd(numpy().attr("asarray")(sequence_inputs), "sequence_inputs");
            // The thresholds are read, and their texts made, while the GIL is still held.
            GateLimits limits{threshold(min_seq_len, "min_seq_len"), threshold(min_samples, "min_samples"),
                              threshold(min_QVR, "min_QVR"), threshold(min_anisotropy, "min_anisotropy")};
            // The pipeline is dereferenced below, so it is obtained through require_pipeline and
            // not pipeline(), which may give null. The local pointer keeps it alive while the GIL
            // is released.
            PipelinePtr p = s.core->require_pipeline();
            return host::nogil([&] { return transformer_worth(seq, limits, *p); });
        },
        "sequence_inputs"_a, "min_seq_len"_a = 3, "min_samples"_a = 10, "min_QVR"_a = 0.5, "min_anisotropy"_a = 0.5,
        "Whether the attention classifier is worth using for these token-id sequences.");
    // The remaining methods are added to the same class object by their own binders, so c has to
    // be complete with its constructor and collector support before this point.
    bind_display(c);
    bind_advanced(c);
    bind_regular(c);
    bind_simple_pass(c);
    bind_knn_inference(c);
}
