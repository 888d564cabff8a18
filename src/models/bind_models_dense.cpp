// Dense network classes: Dense, SoftmaxOutput, AdamOptimizer and MLP, with the
// k-fold split iterator. Parameters are C++ buffers shown as writable numpy
// views; calls convert their arguments, make one call into the model (GIL
// released, model lock held) and convert the result back.
#include "core/host/kit.hpp"
#include "core/timed_lock.hpp"

#include <deque>

#include "core/console.hpp"
#include "core/host/sanitize.hpp"
#include "core/host/typed.hpp"
#include "kernels/geometry.hpp"
#include "models/dense.hpp"
#include "core/host/snapshots.hpp"
#include "models/mlp.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vk;
using vk::models::AdamOptimizer;
using vk::models::Dense;
using vk::models::MLP;
using vk::models::SoftmaxOutput;

namespace {

// A layer input: sanitised, and required to carry a shape as an array would.
NdArray layer_input(py::object x) {
    // The sanitised value, not the caller's original, goes through the shape test and the
    // conversion, so an input that sanitising turns into an array passes even if it had no shape
    // before.
    py::object s = host::sanitize_value(std::move(x));
    if (!py::isinstance<py::array>(s) && !py::hasattr(s, "shape")) throw host::no_attribute(s, "shape");
    return host::as_nd(s, "layer input");
}

// The cast yields a Python sequence of the sizes and the tuple constructor turns it into the form
// numpy uses for shapes, so (3, 4) compares equal to an array's own shape.
py::tuple shape_tuple(const models::Shape& s) { return py::tuple(py::cast(s)); }

// A plain Python int stands for one axis: 5 gives {5}, (3, 4) gives {3, 4}, and an empty tuple
// gives a shape with no axes. A value that is neither an int nor iterable raises from the loop.
models::Shape shape_of(py::handle h) {
    if (py::isinstance<py::int_>(h)) return {h.cast<std::ptrdiff_t>()};
    models::Shape s;
    for (py::handle d : h) s.push_back(py::cast<std::ptrdiff_t>(d));
    return s;
}

// A float64 C-contiguous writable array, usable in place.
std::optional<py::array_t<double>> writable_f64(py::handle h) {
    if (!py::isinstance<py::array>(h)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(h);
    // Callers write through a raw double pointer from the first element to the last, so each test
    // matters: another dtype would be misread, a strided slice has gaps between its elements, and
    // a read-only array must not be written. The dtype is compared by identity, so byte-swapped
    // doubles fail as well and take the callers' conversion path.
    if (!a.dtype().is(py::dtype::of<double>()) || !(a.flags() & py::array::c_style) || !a.writeable()) return std::nullopt;
    // Borrowing adds a reference to the same array and copies nothing, which is why writes through
    // the result show up in the caller's array.
    return py::reinterpret_borrow<py::array_t<double>>(h);
}

// The dict is built anew on each read, while its values are views of the optimiser's buffers.
// Adding or removing a key in it therefore leaves the optimiser as it was; to change the set of
// buffers, assign a whole dict to the property.
py::dict buffers_dict(const AdamOptimizer::Buffers& b) {
    py::dict d;
    for (const auto& e : b) d[py::str(e.key)] = host::view(e.value);
    return d;
}

// Builds a complete new list under string keys before the setters take the lock, so a value that
// cannot be converted raises while the optimiser still has its old buffers.
AdamOptimizer::Buffers buffers_arg(py::handle src) {
    AdamOptimizer::Buffers out;
    for (auto kv : py::reinterpret_borrow<py::dict>(src))
        out.push_back({py::str(kv.first), std::make_shared<NdArray>(host::as_nd(kv.second, "moment buffer"))});
    return out;
}

// The keys are those of Dense.params and Dense.params_shape. AdamOptimizer.step finds a parameter
// by its gradient's key, so a different name here would leave the gradient without its parameter.
py::dict key_grads(const Mat& dW, const Mat& db) {
    py::dict d;
    d["W1"] = host::to_numpy(dW);
    d["b1"] = host::to_numpy(db);
    return d;
}

// Copies the vector into memory that numpy owns, so the index array stays valid after the fold's
// C++ lists are gone.
py::array_t<std::int64_t> index_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// ---- k-fold split iterator ----------------------------------------------------------------------

struct KFoldIter {
    // Held as the caller passed them until the first __next__, which replaces both with numpy
    // arrays.
    py::object X, y;
    std::int64_t k, min_fold_size;
    std::uint64_t seed;
    // Empty until the first __next__, so bad split arguments are reported there and not by
    // k_fold_split. The number of folds handed out comes from the plan's effective_k, not from k
    // above.
    std::optional<models::KFoldPlan> plan;
    std::int64_t next_fold = 0;
    // The plan and the fold counter, while the shuffle and the index lists are
    // built without the GIL (threads sharing one iterator take turns).
    std::shared_ptr<TimedLock> busy = std::make_shared<TimedLock>();
};

// Works in three stages: the data is converted and measured with the GIL, the plan and index lists
// are built without it under the iterator's lock, and the rows are picked with the GIL again. With
// an effective_k of 3, calls one to three deliver folds 0, 1 and 2, and the fourth raises
// StopIteration.
py::tuple kfold_next(KFoldIter& it) {
    py::module_ np = py::module_::import("numpy");
    // Converted once: the arrays of the first call are the ones later calls index.
    it.X = np.attr("asarray")(it.X);
    it.y = np.attr("asarray")(it.y);
    py::array Xa = it.X;
    // A zero-axis array has no first dimension to read, so it is refused before shape(0), in the
    // words Python uses for len() of a scalar.
    if (Xa.ndim() == 0) throw TypeError("len() of unsized object");
    // The row count comes from X alone. The same row numbers later index y, so a y with fewer rows
    // fails with numpy's index error when a fold reaches past its end.
    const std::int64_t n = Xa.shape(0);
    // This copy of the pointer keeps the lock object alive until the guard below has released it.
    std::shared_ptr<TimedLock> busy = it.busy;
    // The body runs without the GIL and so may use the plan, the counter and plain numbers, but
    // not X, y or other Python objects.
    std::optional<models::KFoldIndices> f = host::nogil([&]() -> std::optional<models::KFoldIndices> {
        // The deadline is the largest time point, so the wait has no practical limit; the callback
        // is there so that an interrupt can be noticed while another thread is building its fold.
        busy->try_lock_until(TimedLock::Clock::time_point::max(), [] { check_interrupt_now(); });
        // Takes over the lock obtained above instead of locking again, and releases it both on
        // return and when building the plan or the indices throws.
        std::lock_guard held(*busy, std::adopt_lock);
        // The plan is made once, from the row count of that call, and then reused, so the folds
        // come from one shuffle. If planning throws, the plan stays empty and the next call tries
        // again.
        if (!it.plan) {
            it.plan = models::k_fold_plan(n, it.k, it.seed, it.min_fold_size);
        }
        // The counter is left alone here, so an exhausted iterator keeps reporting its end on
        // further calls.
        if (it.next_fold >= it.plan->effective_k) return std::nullopt;
        // The counter advances while the lock is held, so two threads sharing the iterator receive
        // different folds.
        return models::k_fold_indices(*it.plan, it.next_fold++);
    });
    // The end of the folds leaves the GIL-free part as an empty optional and becomes a Python
    // exception here, where the GIL is held again.
    if (!f) throw py::stop_iteration();
    py::array_t<std::int64_t> tr = index_array(f->train), va = index_array(f->validation);
    // Indexing with integer arrays copies the chosen rows, so changing a fold does not change the
    // source data or another fold.
    return py::make_tuple(it.X[tr], it.y[tr], it.X[va], it.y[va]);
}

// ---- evaluation utilities -------------------------------------------------------------------------

// Class labels of a host array, and whether they are read as floats.
std::pair<std::vector<double>, bool> labels_arg(py::handle obj) {
    // asarray keeps the caller's dtype, which the float test below needs; the converted NdArray no
    // longer tells integer labels from float ones.
    py::array a = py::module_::import("numpy").attr("asarray")(obj);
    NdArray y = host::as_nd(a, "class labels");
    // The flag needs both a float dtype and at most one axis: [0.0, 2.0, 1.0] gives true, while
    // the integers [0, 2, 1] or a (4, 3) float array give false.
    return {models::class_labels(y), y.ndim() <= 1 && a.dtype().kind() == 'f'};
}

// ---- error-count correction -----------------------------------------------------------------------

// A count array of the manager usable in place; other kinds are converted and
// written back to the manager afterwards.
struct CountArray {
    py::array_t<double> arr;
    // Tells correction() to assign arr back to the manager; without that the updated counts would
    // stay in a temporary array.
    bool copied = false;
};

CountArray count_array(py::handle h) {
    if (h.is_none()) throw TypeError("'NoneType' object is not subscriptable");
    CountArray c;
    if (auto w = writable_f64(h)) {
        c.arr = *w;
    } else {
        // The explicit copy guarantees writable memory of our own, even if the conversion hands
        // back the caller's read-only array. The manager's object stays untouched until the
        // write-back.
        c.arr = py::array_t<double>(host::as_f64(h, "count array").attr("copy")());
        c.copied = true;
    }
    // Indexing with one integer gives a view, so for an array used in place the updates land
    // directly in the first row of the manager's record.
    if (c.arr.ndim() > 1) c.arr = py::array_t<double>(c.arr[py::int_(0)]);  // a record of rows: its first row
    return c;
}

// A prediction manager's own one-axis tally behind a view of it (null for other arrays).
std::shared_ptr<NdArray> own_tally(py::handle h) {
    auto own = host::shared_buffer_behind(h);
    // A buffer with another number of axes counts as a foreign array, which correction() then
    // copies through count_copy.
    return own && own->ndim() == 1 ? own : nullptr;
}

// Returns null both for None and for a value that cannot be converted. The error may be dropped
// here because correction_args converts the same object again and raises there if it is unusable.
std::shared_ptr<NdArray> count_copy(py::handle h) {
    if (h.is_none()) return nullptr;
    try {
        return std::make_shared<NdArray>(host::as_nd(h));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The manager's records, the probabilities and the predicted classes in C++ terms.
struct CorrectionArgs {
    // These arrays own the memory that the raw count pointers in mgr refer to, so they must live
    // as long as mgr does. Moving the struct is fine, since that hands over the references and
    // leaves the numpy data where it is.
    CountArray errors, preds;
    MLP::Manager mgr;
    NdArray prob;
    std::vector<std::int64_t> predicted;
};

// Converts in one place whatever can fail because of the caller's data, so correction() can fall
// back before a single count has been updated.
CorrectionArgs correction_args(py::handle ec, py::handle pc, py::handle decay, py::handle label_map, py::handle prob,
                               py::handle predicted) {
    CorrectionArgs a;
    a.errors = count_array(ec);
    a.preds = count_array(pc);
    // Taken after count_array has settled on the final array; a pointer fetched earlier could
    // refer to the unconverted array or to the whole record of rows.
    a.mgr.error_counts = a.errors.arr.mutable_data();
    a.mgr.n_error = static_cast<std::size_t>(a.errors.arr.size());
    a.mgr.pred_counts = a.preds.arr.mutable_data();
    a.mgr.n_pred = static_cast<std::size_t>(a.preds.arr.size());
    a.mgr.decay = host::to_float(decay);
    // The number of entries in the label map, so a map of three labels gives 3. A map without a
    // length raises here.
    a.mgr.n_classes = py::len(label_map);
    // Null when the manager holds an ordinary numpy array; the raw pointers and sizes above are
    // set in either case.
    a.mgr.error_buffer = own_tally(ec);
    a.mgr.pred_buffer = own_tally(pc);
    // Lists are refused because correction() later reads the dtype of this same object to give the
    // result its original type.
    if (!py::isinstance<py::array>(prob)) throw TypeError("the probabilities must be an array");
    a.prob = host::as_nd(prob, "prob");
    // asarray and ravel turn a single index into a one-element list and lay out any array
    // contiguously, as the pointer range below needs. The forced cast truncates floats, so 2.7
    // becomes 2.
    auto ia = py::array_t<std::int64_t, py::array::forcecast>::ensure(
        py::module_::import("numpy").attr("asarray")(predicted).attr("ravel")());
    // ensure() reports a failed cast as an empty array and clears the Python error, so the failure
    // has to be raised explicitly.
    if (!ia) throw IndexError("predicted_index must hold integer class indices");
    a.predicted.assign(ia.data(), ia.data() + ia.size());
    return a;
}

// A label map that grew after its manager was built (labels the request's data
// added) has classes the manager's one-axis tallies lack: each gets a zero entry.
void grow_tallies(py::handle manager, py::handle label_map) {
    // Leaves a map without a length alone; the length taken in correction_args raises for it.
    if (label_map.is_none() || !py::hasattr(label_map, "__len__")) return;
    const auto n = static_cast<py::ssize_t>(py::len(label_map));
    for (const char* name : {"error_counts", "pred_counts"}) {
        py::object t = manager.attr(name);
        if (!py::isinstance<py::array>(t)) continue;
        auto a = py::reinterpret_borrow<py::array>(t);
        // Tallies are extended and never shortened: with five labels, three entries grow to five
        // while six stay six. Arrays with another number of axes are left as they are.
        if (a.ndim() != 1 || a.shape(0) >= n) continue;
        py::array_t<double> grown(n);
        std::fill_n(grown.mutable_data(), n, 0.0);
        // The old counts keep their positions, so entry i still belongs to class i: [4, 1, 2] with
        // five labels becomes [4, 1, 2, 0, 0]. The assignment also converts integer counts to
        // doubles.
        grown[py::slice(0, a.shape(0), 1)] = a;
        manager.attr(name) = grown;
    }
}

// A correction that fell back (the probabilities as they were) tells its caller
// so, not only the console: a RuntimeWarning, which a caller may turn into an error.
void warn_uncorrected(const std::string& why) {
    const std::string text = "the error-count correction failed (" + why + "); the probabilities are returned uncorrected";
    // A negative result means the warning filter turned the warning into an exception that Python
    // has already set. Throwing error_already_set passes that exception on to the caller.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

// Hands the manager's tallies to the network, runs the correction on converted arguments, then
// stores counts and probabilities back. A writable, contiguous float64 prob is changed in place
// and returned itself; another array type yields a new array of the same dtype, and None comes
// back as None.
py::object correction(MLP& self, py::object manager, py::object prob, py::object predicted, py::object qvr,
                      py::object aniso) {
    grow_tallies(manager, manager.attr("label_map"));
    // Read after grow_tallies, which may have replaced the count arrays on the manager; references
    // taken before it could be too short for the label map.
    py::object ec = manager.attr("error_counts"), pc = manager.attr("pred_counts"), decay = manager.attr("decay"),
               label_map = manager.attr("label_map");
    // A prediction manager's own tallies are held as they are; other arrays are copied.
    auto hold = [](py::handle h) {
        auto own = own_tally(h);
        return own ? own : count_copy(h);
    };
    auto errors = hold(ec), preds = hold(pc);
    auto dec = host::opt_float(decay);
    {
        // The values were converted beforehand, so the lock covers only three assignments and a
        // decay that cannot be read raises before the network has changed.
        host::ExclusiveLock l(self);
        self.error_counts = std::move(errors);
        self.pred_counts = std::move(preds);
        self.error_decay = dec;
    }
    // The network has already taken over the manager's tallies and decay at this point, although
    // nothing is corrected.
    if (prob.is_none()) {
        io::print("[!] Probabilities is None! returning the probabilities...");
        return py::none();
    }
    // Decided from the caller's own object, before the conversion to an NdArray loses track of
    // whether its memory can be written.
    auto prob_inplace = writable_f64(prob);
    std::optional<std::string> failed;
    auto args = host::or_fallback<std::optional<CorrectionArgs>>(models::kCorrectionFailed, std::nullopt, [&] {
        // The inner catch only keeps the message for the warning and rethrows, so that or_fallback
        // still makes its console report and supplies the empty result.
        try {
            return std::optional(correction_args(ec, pc, decay, label_map, prob, predicted));
        } catch (const std::exception& e) {
            failed = e.what();
            throw;
        }
    }, Report::PrintTraceback);
    if (!args) {
        if (failed) warn_uncorrected(*failed);
        return prob;
    }
    const auto q = host::opt_float(qvr), a = host::opt_float(aniso);
    {
        host::ExclusiveLock l(self);  // the records are the host's arrays: updated with the GIL held
        // Replaces the earlier reason with the model's own: an empty value means the correction
        // went through, a text says why it did not.
        failed = self.continuous_predictive_correction(args->mgr, args->prob, args->predicted, q, a);
    }
    // The counts go back before any warning is raised; a caller who turns warnings into errors
    // would otherwise lose them.
    if (args->errors.copied) manager.attr("error_counts") = args->errors.arr;
    if (args->preds.copied) manager.attr("pred_counts") = args->preds.arr;
    py::object out = prob;
    // The model worked on a separate NdArray, so its values are copied into the caller's memory
    // here. Without writable float64 memory, for example with float32 input, the else branch
    // builds a new array and the caller's stays as it was.
    if (prob_inplace) std::copy(args->prob.data.begin(), args->prob.data.end(), prob_inplace->mutable_data());
    else out = host::to_numpy(args->prob).attr("astype")(py::reinterpret_borrow<py::array>(prob).dtype());
    // Raised last because it may throw; by now both the counts and the probabilities have been
    // stored.
    if (failed) warn_uncorrected(*failed);
    return out;
}

// The measures' host form: 0 (an int) until the first training, then a float.
template <double MLP::*Member> void sample_property(py::class_<MLP, std::shared_ptr<MLP>>& c, const char* name) {
    c.def_property(
        name,
        [](const MLP& s) -> py::object {
            host::SharedLock l(s);
            // The flag is shared by the properties made from this template, so the type of each
            // measure depends on the network's state and not on the measure's own value.
            return s.trained_once ? py::object(py::float_(s.*Member)) : py::object(py::int_(0));
        },
        [](MLP& s, double v) {
            host::ExclusiveLock l(s);
            s.*Member = v;
            // Assigning one measure marks the network as trained, so the other measure reads as a
            // float from then on too.
            s.trained_once = true;
        });
}

}  // namespace

// ---- Dense --------------------------------------------------------------------------------------------

VK_BIND(Dense) {
    // The shared_ptr holder lets Python and an MLP's layer list own the same layer, so a change
    // made through one is seen through the other.
    py::class_<Dense, std::shared_ptr<Dense>> c(m, "Dense", "One fully connected layer of the dense network.");
    vk::host::def_binary_form(c, "Dense");
    c.def(py::init([](py::object x, std::int64_t input_size, std::int64_t output_size, py::object activation) {
              std::optional<std::string> act;
              // None and other false values that are not strings, such as 0, mean no activation; a
              // true value of another type, such as 3, is an error.
              if (!activation.is_none()) {
                  if (py::isinstance<py::str>(activation)) act = activation.cast<std::string>();
                  else if (host::truth(activation))
                      throw TypeError("attribute name must be string, not '" + host::type_name(activation) + "'");
              }
              // Reading the Python object needs the GIL, so it happens before the constructor runs
              // without it.
              NdArray sample = host::as_nd(x, "sample");
              return host::nogil([&] { return std::make_shared<Dense>(sample, input_size, output_size, act); });
          }),
          "x"_a, "input_size"_a, "output_size"_a, "activation"_a = py::none());
    host::array_property(c, "W", &Dense::W);
    host::array_property(c, "b", &Dense::b);
    // A new dict of views on each read, with the layer passed along because the buffers belong to
    // it. Given to AdamOptimizer.step, such views can be updated in place, which changes the
    // layer's weights directly.
    c.def_property_readonly("params", [](py::object self) {
        Dense& d = self.cast<Dense&>();
        py::dict out;
        out["W1"] = host::view(d.W, self);
        out["b1"] = host::view(d.b, self);
        return out;
    });
    // Has the name-to-shape form that AdamOptimizer's constructor takes as params_shapes.
    c.def_property_readonly("params_shape", [](const Dense& d) {
        py::dict out;
        out["W1"] = shape_tuple(d.params_shape_W);
        out["b1"] = shape_tuple(d.params_shape_b);
        return out;
    });
    // The optimiser's class is bound after this one: its name is written out.
    c.def_property_readonly("opt", [](const Dense& d) -> host::Typed<"Veskarim.AdamOptimizer"> { return py::cast(d.opt); });
    // Each read builds a new Python object from the stored sizes, so identity comparisons and
    // attributes set on an earlier result do not carry over. None is returned if the package lacks
    // the class.
    c.def_property_readonly("special_weight", [](const Dense& d) -> py::object {
        // The shaper holds nothing but its two sizes.
        py::object cls = host::package_attr("GeometricWeightShaping");
        if (cls.is_none()) return py::none();
        return cls(d.special_weight->input_size, d.special_weight->output_size);
    });
    c.def_readonly("activation_name", &Dense::activation_name);
    c.def_property_readonly("activation", [](const Dense& d) -> py::object {
        // Tested first because activation_name is optional and is dereferenced below.
        if (d.act == models::Act::None) return py::none();
        py::object cls = host::package_attr("Activation");
        return cls.is_none() ? py::none() : py::object(cls.attr(d.activation_name->c_str()));
    });
    c.def_property_readonly("activation_derivative", [](const Dense& d) -> py::object {
        if (d.act == models::Act::None) return py::none();
        py::object cls = host::package_attr("Activation");
        // The derivative is found by name on the same class: a layer with activation "relu" looks
        // up "relu_derivative".
        return cls.is_none() ? py::none() : py::object(cls.attr((*d.activation_name + "_derivative").c_str()));
    });
    c.def_property_readonly("x", [](const Dense& d) {
        host::SharedLock l(d);
        // One flag covers x, z and a; reading any of them before the first forward is an attribute
        // error. The shared lock keeps a forward on another thread from replacing the matrix
        // during the conversion.
        if (!d.has_forward) throw vk::no_attribute("Dense", "x");
        return host::to_numpy(d.x);
    });
    c.def_property_readonly("z", [](const Dense& d) {
        host::SharedLock l(d);
        if (!d.has_forward) throw vk::no_attribute("Dense", "z");
        return host::to_numpy(d.z);
    });
    c.def_property_readonly("a", [](const Dense& d) {
        host::SharedLock l(d);
        if (!d.has_forward) throw vk::no_attribute("Dense", "a");
        return host::to_numpy(d.a);
    });
    c.def("_sanitize_string_chars", [](Dense&, py::object x) { return host::sanitize_value(std::move(x)); }, "x"_a);
    c.def("multi_modal_linear_transformation", [](Dense& d, py::object x, py::object perf_score) {
        NdArray in = layer_input(std::move(x));
        // The linear part stores nothing in the layer, so a shared lock is enough and several
        // threads may compute it at once.
        return host::to_numpy(host::shared(d, [&] { return d.linear(in); }));
    }, "x"_a, "perf_score"_a, "The layer's linear part x @ W + b, narrower input padded with zeros, wider input cut.");
    c.def("forward", [](Dense& d, py::object x, py::object perf_score) {
        NdArray in = layer_input(std::move(x));
        // Forward stores its input and outputs in the layer and so needs the exclusive lock.
        // Mat(...) makes a separate result while the lock is held, so the conversion to numpy
        // afterwards does not read memory another forward could overwrite.
        return host::to_numpy(host::exclusive(d, [&] { return Mat(d.forward(in)); }));
    }, "x"_a, "perf_score"_a,
       "Forward pass of the layer (linear part and activation); keeps the input and outputs for backward.");
    c.def("backward", [](Dense& d, py::object da, double lr, double perf_score, double clip_value) {
        Mat g = host::as_mat(da, "da");
        // Exclusive because the layer's weights change in this call. The gradients come back by
        // value and can be converted after the lock is released.
        Dense::Grads r = host::exclusive(d, [&] { return d.backward(g, lr, perf_score, clip_value); });
        return py::make_tuple(host::to_numpy(r.dx), key_grads(r.dW, r.db));
    }, "da"_a, "lr"_a, "perf_score"_a, "clip_value"_a = 1.0,
       "Backward pass with the layer's own update step: (gradient at the input, {'W': dW, 'b': db}).");
}

// ---- SoftmaxOutput ----------------------------------------------------------------------------------

VK_BIND(SoftmaxOutput) {
    py::class_<SoftmaxOutput, std::shared_ptr<SoftmaxOutput>> c(m, "SoftmaxOutput",
                                                                "The softmax stage of the dense network.");
    c.def(py::init<>());
    c.def_property_readonly("out", [](const SoftmaxOutput& s) -> py::object {
        host::SharedLock l(s);
        if (!s.has_out) throw vk::no_attribute("SoftmaxOutput", "out");
        // The result is kept in one of two members depending on the input's form, and the flag
        // says which one the last forward filled.
        return s.out_is_nd ? py::object(host::to_numpy(s.out_nd)) : py::object(host::to_numpy(s.out));
    });
    c.def("forward", [](SoftmaxOutput& s, py::object x) {
        NdArray a = host::as_nd(x, "x");
        return host::to_numpy(host::exclusive(s, [&] { return s.forward(a); }));
    }, "x"_a, "Softmax of the scores along the last axis (kept as out).");
    // Returns the very object it was given, so the caller's gradient and the result are the same
    // array.
    c.def("backward", [](SoftmaxOutput&, py::object d) { return d; }, "dL_dZ"_a,
          "The gradient at the scores, passed through unchanged (the loss gives it for the softmax).");
}

// ---- AdamOptimizer ---------------------------------------------------------------------------------

VK_BIND(AdamOptimizer) {
    py::class_<AdamOptimizer, std::shared_ptr<AdamOptimizer>> c(m, "AdamOptimizer",
                                                                "Adam with AMSGrad, decoupled weight decay and clipping.");
    c.def(py::init([](py::object params_shapes, double lr, double beta1, double beta2, double eps,
                      double weight_decay, py::object amsgrad) {
              // None is refused with the attribute error that calling items() on it would give in
              // Python.
              if (params_shapes.is_none()) throw host::no_attribute(params_shapes, "items");
              std::vector<std::pair<std::string, models::Shape>> shapes;
              for (py::handle item : params_shapes.attr("items")()) {
                  py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                  // Names are turned into strings here and in step(), so a key that is not a
                  // string still matches its buffers.
                  shapes.emplace_back(py::str(kv[0]).cast<std::string>(), shape_of(kv[1]));
              }
              return std::make_shared<AdamOptimizer>(shapes, lr, beta1, beta2, eps, weight_decay, host::truth(amsgrad));
          }),
          "params_shapes"_a, "lr"_a = 0.001, "beta1"_a = 0.9, "beta2"_a = 0.999, "eps"_a = 1e-08,
          "weight_decay"_a = 0.0, "amsgrad"_a = false);
    host::value_property(c, "lr", &AdamOptimizer::lr);
    host::value_property(c, "beta1", &AdamOptimizer::beta1);
    host::value_property(c, "beta2", &AdamOptimizer::beta2);
    host::value_property(c, "eps", &AdamOptimizer::eps);
    host::value_property(c, "weight_decay", &AdamOptimizer::weight_decay);
    host::value_property(c, "amsgrad", &AdamOptimizer::amsgrad);
    host::value_property(c, "t", &AdamOptimizer::t);
    // The member pointer is captured by value in both accessors, because they run long after this
    // loop and its variables have ended.
    for (auto [name, member] : {std::pair{"m", &AdamOptimizer::m}, {"v", &AdamOptimizer::v}})
        c.def_property(
            name,
            [member](const AdamOptimizer& o) {
                host::SharedLock l(o);
                return buffers_dict(o.*member);
            },
            [member](AdamOptimizer& o, py::handle v) {
                auto b = buffers_arg(v);
                host::ExclusiveLock l(o);
                o.*member = std::move(b);
            });
    c.def_property(
        "v_max",
        [](const AdamOptimizer& o) {
            host::SharedLock l(o);
            // Without AMSGrad the attribute is missing until buffers are assigned to it; after
            // that it can be read even with amsgrad off.
            if (!o.amsgrad && o.v_max.empty()) throw vk::no_attribute("AdamOptimizer", "v_max");
            return buffers_dict(o.v_max);
        },
        [](AdamOptimizer& o, py::handle v) {
            auto b = buffers_arg(v);
            host::ExclusiveLock l(o);
            o.v_max = std::move(b);
        });
    // Walks the gradients, not the parameters: a parameter without a gradient is left alone, and a
    // gradient without a parameter still gets a slot, but with no parameter pointer.
    c.def("step", [](AdamOptimizer& self, py::object params, py::object grads, py::object lr, py::object clip_norm) {
        // Slots point at the caller's parameter arrays where they can be updated in
        // place; other parameters are converted and stored back afterwards.
        std::vector<AdamOptimizer::Slot> slots;
        // Holds references to the arrays behind the slots' raw pointers. A gradient converted by
        // as_f64 may be a temporary that would otherwise be freed before the step runs.
        std::vector<py::array_t<double>> keep;
        // A deque keeps its elements in place as it grows, so slots can point at the converted
        // arrays while more are added; a vector could move them.
        std::deque<std::pair<py::object, NdArray>> copies;
        for (py::handle item : grads.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            AdamOptimizer::Slot s;
            s.key = py::str(kv[0]).cast<std::string>();
            py::array_t<double> g = host::as_f64(kv[1], "gradient");
            keep.push_back(g);
            s.grad = g.data();
            s.grad_shape.assign(g.shape(), g.shape() + g.ndim());
            if (params.contains(kv[0])) {
                py::object p = params[kv[0]];
                if (auto pa = writable_f64(p)) {
                    keep.push_back(*pa);
                    s.param = pa->mutable_data();
                    s.param_shape.assign(pa->shape(), pa->shape() + pa->ndim());
                } else {
                    copies.emplace_back(py::reinterpret_borrow<py::object>(kv[0]), host::as_nd(p, "parameter"));
                    s.param = copies.back().second.ptr();
                    s.param_shape = copies.back().second.shape;
                }
            }
            slots.push_back(std::move(s));
        }
        const auto rate = host::opt_float(lr), clip = host::opt_float(clip_norm);
        auto store_back = [&] {
            // Replaces the dict entry with a new array, so a parameter given as a list or as
            // float32 is found updated in params, not in the old object.
            for (auto& [key, arr] : copies) params[key] = host::to_numpy(arr);
        };
        try {
            host::ExclusiveLock l(self);  // the parameters are the host's arrays: updated with the GIL held
            self.step(slots, rate, clip);
        } catch (...) {
            // The step may throw after it has updated some parameters in place. Storing the
            // converted ones back as well keeps the whole dict in the state the step left.
            store_back();
            throw;
        }
        store_back();
        return params;
    }, "params"_a, "grads"_a, "lr"_a = py::none(), "clip_norm"_a = py::none(),
       "One Adam step on the named parameters from their gradients (in place where possible); returns params.");
}

// ---- MLP -----------------------------------------------------------------------------------------------

VK_BIND_SUPPORT(_KFoldSplitIterator) {
    py::class_<KFoldIter>(m, "_KFoldSplitIterator", "The folds of MLP.k_fold_split, handed out one at a time.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &kfold_next);
}

VK_BIND(MLP) {
    py::class_<MLP, std::shared_ptr<MLP>> c(m, "MLP", "The dense multi-layer classifier.");
    vk::host::def_binary_form(c, "MLP");
    c.def(py::init<>());
    c.def_property(
        "layers",
        [](const MLP& s) {
            host::SharedLock l(s);
            // Python receives a new list of the same layer objects: appending to that list does
            // not extend the network, but changing a layer in it does.
            return s.layers;
        },
        [](MLP& s, py::iterable items) {
            std::vector<std::shared_ptr<Dense>> v;
            // The whole iterable is converted before the lock is taken, so one item that is not a
            // Dense leaves the old layers in place.
            for (py::handle h : items) v.push_back(h.cast<std::shared_ptr<Dense>>());
            host::ExclusiveLock l(s);
            s.layers = std::move(v);
        });
    host::value_property(c, "lr", &MLP::lr);
    // The tallies a prediction manager shares with the network: assigning a
    // manager's view binds its very buffer, any other array ends the sharing.
    host::array_property<host::Reshape::Share>(c, "error_counts", &MLP::error_counts);
    host::array_property<host::Reshape::Share>(c, "pred_counts", &MLP::pred_counts);
    c.def_property(
        "error_decay",
        [](const MLP& s) {
            host::SharedLock l(s);
            return s.error_decay;
        },
        [](MLP& s, py::handle v) {
            // None clears the decay; a number replaces it.
            auto d = host::opt_float(v);
            host::ExclusiveLock l(s);
            s.error_decay = d;
        });
    sample_property<&MLP::temp_QVR_sample>(c, "temp_QVR_sample");
    sample_property<&MLP::temp_anisotropy_sample>(c, "temp_anisotropy_sample");
    c.def_readonly("softmax", &MLP::softmax);
    host::optional_property(c, "acc2", &MLP::acc2);

    c.def("add", [](MLP& s, py::object layer) {
        // Checked before the cast so that the error names the argument and the type it needs.
        if (!py::isinstance<Dense>(layer)) throw host::must_be("MLP.add's layer", "a Dense layer", layer);
        auto d = layer.cast<std::shared_ptr<Dense>>();
        host::exclusive(s, [&] { s.add(std::move(d)); });
    }, "layer"_a, "Appends a Dense layer to the network.");
    c.def("k_fold_split", [](MLP&, py::object X, py::object y, std::int64_t k, std::int64_t seed,
                             std::int64_t min_fold_size) {
        // Only stores the arguments; the data is converted and shuffled at the first __next__. A
        // negative seed wraps around: -1 becomes 18446744073709551615.
        return KFoldIter{X, y, k, min_fold_size, static_cast<std::uint64_t>(seed)};
    }, "X"_a, "y"_a, "k"_a = 5, "seed"_a = 42, "min_fold_size"_a = 2,
       "Shuffled k-fold split of (X, y) from seed: yields (X_train, y_train, X_val, y_val) per fold.");
    c.def("confusion_matrix", [](MLP&, py::object y_true, py::object y_pred, std::int64_t num_classes) {
        auto [t, t_float] = labels_arg(y_true);
        auto [p, p_float] = labels_arg(y_pred);
        std::vector<std::int64_t> cm = models::confusion_matrix(t, p, num_classes, t_float, p_float);
        py::array_t<std::int64_t> out({num_classes, num_classes});
        // The flat counts fill the array row by row, so with three classes flat entry 7 lands at
        // [2, 1].
        std::copy(cm.begin(), cm.end(), out.mutable_data());
        return out;
    }, "y_true"_a, "y_pred"_a, "num_classes"_a,
       "Counts of (true, predicted) label pairs as a num_classes x num_classes matrix.");
    c.def("performance_calculation", [](MLP& s, py::object x, py::object qvr, py::object aniso) {
        const auto q = host::opt_float(qvr), a = host::opt_float(aniso);
        NdArray xn;
        // The data is converted only when neither measure is given; with one or both supplied, the
        // model receives an empty array.
        if (!q && !a) xn = host::as_nd(x, "x");
        return host::shared(s, [&] { return s.performance_calculation(xn, q, a); });
    }, "x"_a, "QVR"_a = py::none(), "anisotropy"_a = py::none(),
       "The performance score that scales each layer's step, from the data's QVR score and anisotropy.");
    c.def("forward", [](MLP& s, py::object x, py::object y, py::object qvr, py::object aniso, py::object condition) {
        const auto q = host::opt_float(qvr), a = host::opt_float(aniso);
        NdArray xn = host::as_nd(x, "x");
        std::optional<Mat> ym;
        if (!y.is_none()) {
            py::array_t<double> ya = host::as_f64(y, "y");
            // Labels are used only with two axes; a one-axis y is converted and then ignored, so
            // the pass runs as if none had been given.
            if (ya.ndim() == 2) ym = host::as_mat(ya);
        }
        // Only the exact string "training" selects training mode; other strings, None and other
        // types do not.
        const bool training = py::isinstance<py::str>(condition) && condition.cast<std::string>() == "training";
        return host::to_numpy(host::exclusive(s, [&] { return s.forward_input(xn, ym ? &*ym : nullptr, q, a, training); }));
    }, "x"_a, "y"_a = py::none(), "QVR"_a = py::none(), "anisotropy"_a = py::none(), "condition"_a = py::none(),
       "Forward pass through every layer and the softmax: class probability rows.");
    c.def("_sanitize_string_chars", [](MLP&, py::object x) { return host::sanitize_value(std::move(x)); }, "x"_a);
    c.def("continuous_predictive_correction", &correction, "manager"_a, "prob"_a, "predicted_index"_a,
          "QVR"_a = py::none(), "anisotropy"_a = py::none(),
          "Corrects probabilities in place from the manager's decayed error and prediction counts.");
    c.def("backward", [](MLP& s, py::object grad, double lr) {
        Mat g = host::as_mat(grad, "grad");
        MLP::BackwardResult r = host::exclusive(s, [&] { return s.backward(g, lr); });
        return py::make_tuple(host::to_numpy(r.dx), key_grads(r.dW, r.db));
    }, "grad"_a, "lr"_a,
       "Backward pass through every layer, each applying its own step: (input gradient, first layer's gradients).");
    c.def("predict", [](MLP& s, py::object X, py::object y, std::int64_t epochs, py::object verbose) {
        Mat xm = host::as_mat(X, "X"), ym = host::as_mat(y, "y");
        const bool v = host::truth(verbose);
        // The lock is held across the whole run of epochs, so other calls that need this network's
        // lock wait until it ends.
        host::exclusive(s, [&] { s.predict(xm, ym, epochs, v); });
    }, "X"_a, "y"_a, "epochs"_a = 1000, "verbose"_a = true,
       "Evaluation passes over (X, y) printing loss and accuracy every 100 epochs (nothing trains).");
    c.def("prediction", [](MLP& s, py::object X) {
        NdArray xn = host::as_nd(X, "X");
        // Only the GIL is released here; unlike forward, this binding takes no exclusive lock
        // around the call.
        return host::to_numpy(host::nogil([&] { return s.prediction(xn); }));
    }, "X"_a, "Class probability rows for X (no training, safe from several threads).");
    c.def("QVR_Encoder", [](MLP&, py::object x) {
        NdArray xn = host::as_nd(x, "x");
        return host::nogil([&] { return models::mlp_qvr_encoder(xn); });
    }, "x"_a, "QVR score of a data sample as the network measures it.");
    c.def("anisotropy_measurement", [](MLP&, py::object x) {
        NdArray xn = host::as_nd(x, "x");
        return host::nogil([&] { return models::mlp_anisotropy(xn); });
    }, "x"_a, "Anisotropy of a data sample as the network measures it.");
    c.def("adapt_predict_shape", [](MLP&, py::object y_pred, py::object y_true) {
        // If a step below fails, for example slicing two axes out of a zero-axis array, the two
        // inputs are returned as they came.
        return host::or_fallback<py::tuple>("[!] Cant adapt shape of Y sample arrays due to: ", py::make_tuple(y_pred, y_true),
                                            [&] {
            py::module_ np = py::module_::import("numpy");
            py::array p = np.attr("asarray")(y_pred), t = np.attr("asarray")(y_true);
            // Computed from the shapes as given, before the reshaping below turns one axis into a
            // single row, so (5,) becomes (1, 5) afterwards.
            const models::Aligned al = models::adapt_shapes({p.shape(), p.shape() + p.ndim()}, {t.shape(), t.shape() + t.ndim()});
            if (p.ndim() == 1) p = p.attr("reshape")(1, -1);
            if (t.ndim() == 1) t = t.attr("reshape")(1, -1);
            py::object key = py::make_tuple(py::slice(0, al.rows, 1), py::slice(0, al.cols, 1));
            // Slicing gives views, so the returned arrays share memory with the inputs wherever
            // asarray did not have to copy.
            py::array pc = p[key], tc = t[key];
            if (pc.size() == 0 || tc.size() == 0) io::print("[!] Cannot compute accuracy — empty after alignment");
            return py::make_tuple(pc, tc);
        });
    }, "y_pred"_a, "y_true"_a, "Predictions and labels cut to their common (rows, columns) shape.");
    c.def("train", [](MLP& s, py::object X, py::object y, py::object X_val, py::object y_val, std::int64_t epochs,
                      py::object lr, py::object verbose, py::object max_samples_for_focused_fit) {
        py::object xs = host::sanitize_value(X), ys = host::sanitize_value(y);
        py::array_t<double> xa = host::as_f64(xs, "X");
        // Checked before the conversion to a matrix, so X must come with two axes; a single sample
        // has to be passed as one row.
        if (xa.ndim() != 2) throw IndexError("tuple index out of range");
        Mat xm = host::as_mat(xa, "X"), ym = host::as_mat(ys, "y");
        std::optional<Mat> xv, yv;
        // Validation needs both arrays; if just one is given it is ignored and training runs
        // without validation.
        if (!X_val.is_none() && !y_val.is_none()) {
            xv = host::as_mat(X_val, "X_val");
            yv = host::as_mat(y_val, "y_val");
        }
        const bool v = host::truth(verbose);
        // The optional matrices outlive the call, so the pointers into them stay valid. The
        // exclusive lock lasts for the whole training, and other locked calls on the network wait
        // for it.
        host::exclusive(s, [&] { s.train(xm, ym, xv ? &*xv : nullptr, yv ? &*yv : nullptr, epochs, v); });
    }, "X"_a, "y"_a, "X_val"_a = py::none(), "y_val"_a = py::none(), "epochs"_a = 1000, "lr"_a = 0.01,
       "verbose"_a = true, "max_samples_for_focused_fit"_a = 500,
       "Full-batch training for epochs with Adam on the first layer; refuses data whose QVR score is too low.");
}
