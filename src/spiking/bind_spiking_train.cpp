// The training road: the STDP memory and learner, the network builder,
// minibatches, the guarded split, STDP pre-training, reports, the health check,
// the diagnostics tracker and train_snn_network.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/pyfmt.hpp"
#include "core/random.hpp"
#include "kernels/split.hpp"
#include "spiking/bind_spiking.hpp"
#include "spiking/encoders.hpp"
#include "spiking/training.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vk::spiking;
using namespace vk::spiking::bind;
using vk::HostRef;
using vk::NdArray;
namespace host = vk::host;
namespace npy = vk::npy;
namespace pyfmt = vk::pyfmt;

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

// ---- the STDP memory and learner ---------------------------------------------------------------------------

struct LearnerHost : vk::Lockable {
    // The double fields of this rule are exposed as Python properties whose setters take this
    // object's exclusive lock.
    StdpRule rule;
    // Holds the trace memory as a Python object: the constructor puts a fresh PerSpikeTimingMemory
    // here. STDPLearner.apply looks at its type on each call and takes either the native or the
    // callback path.
    HostRef memory;
    // Handed to the rule as its write flag; apply copies it while it still holds the GIL, so a
    // change made during a call takes effect at the next one.
    bool write_enabled = true;
};

// Looked up by name on each call, so the constructor of STDPLearner and the type test in its apply
// go through the same package attribute.
py::object memory_class() { return host::package_attr("PerSpikeTimingMemory"); }

// A memory behind the learner: the module's own, or a host object's retrieve/write.
class HostMemory final : public TimingMemoryOps {
public:
    // The object is kept as a HostRef, and each method below unwraps it after taking the GIL.
    explicit HostMemory(py::object m) : m_(host::wrap(std::move(m))) {}
    Recall retrieve(const Array& q, const Array& pre, const Array& post) override {
        // STDPLearner.apply runs the rule with the GIL released, so the callback has to take it
        // back before it touches a Python object. It stays held for the conversions in both
        // directions and for the error handling.
        py::gil_scoped_acquire gil;
        try {
            // The py::tuple conversion accepts other sequences too, so a host retrieve() may
            // return a list of three.
            py::tuple r = py::tuple(host::unwrap(m_).attr("retrieve")(to_host(q), to_host(pre), to_host(post)));
            // Tested before the elements are indexed, so a result of the wrong length gives this
            // message instead of an index error.
            if (r.size() != 3) throw vk::ValueError("retrieve() must give the triple (trace_pre, trace_post, mask)");
            return {to_array(r[0], "trace_pre"), to_array(r[1], "trace_post"), to_array(r[2], "mask")};
        } catch (py::error_already_set& e) {
            // Handled while the GIL is still held, since the caught exception owns Python
            // references. Nothing is returned after it, so the method relies on this call
            // throwing.
            host::rethrow_host_error(e);
        }
    }
    void write(const Array& a, const Array& b) override {
        py::gil_scoped_acquire gil;
        try {
            // The argument order is the one of TimingMemory.write: the pre-synaptic trace first,
            // then the post-synaptic one. The return value of the host method is dropped.
            host::unwrap(m_).attr("write")(to_host(a), to_host(b));
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    }

private:
    HostRef m_;
};

// ---- reports -----------------------------------------------------------------------------------------------

std::string type_name_of(py::handle obj) { return host::type_name(obj); }

// Computes rates from the spike history of the last forward pass instead of running the layer, so
// the result describes whatever batch went through it most recently.
LayerFiringStats firing_of(py::handle layer, double dead, double sat) {
    if (!py::isinstance(layer, classes().lif)) throw vk::TypeError("layer_firing_stats expects a LIFDenseLayer");
    auto& l = layer.cast<LIFHost&>();
    // Copies the cache handle and the threshold together under the shared lock, so both belong to
    // the same moment. The longer computation below then runs without that lock.
    auto [cache, thr] = host::shared(l, [&] { return std::pair{l.cache, l.threshold}; });
    // pybind11 turns std::runtime_error into Python's RuntimeError. network_report and
    // DiagnosticsTracker.record pass through here, so they too need a forward pass on the LIF
    // layers first.
    if (!cache) throw std::runtime_error("layer has no forward-pass cache yet; call forward() first");
    return host::nogil([&] { return firing_stats(cache->spike_hist, thr, dead, sat); });
}

WeightMatrixStats weights_of(py::handle layer) {
    // The attribute is read and converted while the GIL is held; what runs without it below works
    // on the C++ array. No layer type is tested, so an object with a numeric W will do.
    Array W = to_array(layer.attr("W"), "W");
    return host::nogil([&] { return weight_stats(W); });
}

GradNormStats grads_of(py::handle layer) {
    GradNormStats g;
    py::object gw = py::getattr(layer, "grad_W", py::none());
    // A layer without grad_W, or with None there, yields the default-made stats. The bias is then
    // not looked at, even if grad_b exists.
    if (gw.is_none()) return g;
    Array a = to_array(gw, "grad_W");
    g.grad_W_norm = l2_norm(a);
    py::object gb = py::getattr(layer, "grad_b", py::none());
    // The bias gradient is optional on its own: a layer with grad_W but no grad_b keeps the
    // default for grad_b_norm.
    if (!gb.is_none()) g.grad_b_norm = l2_norm(to_array(gb, "grad_b"));
    return g;
}

void merge(py::dict& into, const py::dict& from) {
    // A key present in both dicts takes the value of the second one, so the order of the merges in
    // network_report decides which value survives.
    for (auto kv : from) into[kv.first] = kv.second;
}

py::list network_report(py::handle net, double dead, double sat) {
    py::list out;
    std::int64_t i = 0;
    for (py::handle layer : py::iter(net.attr("layers"))) {
        py::dict entry;
        // Counted before the layer type is tested, so layers that are left out still use up a
        // number. For LIF, dropout, readout the report has two entries, with the indices 0 and 2.
        entry["index"] = i++;
        entry["type"] = type_name_of(layer);
        // Firing statistics go into LIF entries alone. print_report and check_health later tell
        // the two kinds of entry apart by the presence of the mean_rate key, not by the type name.
        if (py::isinstance(layer, classes().lif)) {
            merge(entry, host::to_dict(firing_of(layer, dead, sat)));
        } else if (!py::isinstance(layer, classes().readout)) {
            // Neither LIF nor readout, such as dropout: the entry begun above is dropped and the
            // layer does not appear in the report.
            continue;
        }
        merge(entry, host::to_dict(weights_of(layer)));
        merge(entry, host::to_dict(grads_of(layer)));
        out.append(entry);
    }
    return out;
}

std::string plain(py::handle v) { return py::str(v).cast<std::string>(); }
// The value goes through a float conversion first, so numpy scalars and Python ints are formatted
// by the same spec as floats.
std::string fixed(py::handle v, const char* spec) { return pyfmt::format(host::float_like(v, "value"), spec); }

void print_report(py::handle report) {
    for (py::handle e : py::iter(report)) {
        // The type name is padded to 14 characters to line the columns up: the 13 letters of
        // LIFDenseLayer get one trailing space.
        std::string line = "[" + plain(e["index"]) + "] " + pyfmt::format(plain(e["type"]), "14s");
        // Entries with firing statistics get the long line, the others weights and gradient alone.
        // The gradient norm goes through str() in both branches, which also copes with None, where
        // a fixed-point format would not.
        if (PyMapping_HasKeyString(e.ptr(), "mean_rate")) {
            line += " rate(mean/min/max/std)=" + fixed(e["mean_rate"], ".3f") + "/" + fixed(e["min_rate"], ".3f") + "/" +
                    fixed(e["max_rate"], ".3f") + "/" + fixed(e["std_rate"], ".3f") + "  dead=" + plain(e["n_dead"]) + "/" +
                    plain(e["n_neurons"]) + "  saturated=" + plain(e["n_saturated"]) + "/" + plain(e["n_neurons"]) +
                    "  thresh=" + fixed(e["threshold"], ".3f") + "  |W|=" + fixed(e["norm"], ".3f") + "  |gW|=" +
                    plain(e["grad_W_norm"]);
        } else {
            line += " |W|=" + fixed(e["norm"], ".3f") + "  |gW|=" + plain(e["grad_W_norm"]);
        }
        vk::io::print(line);
    }
}

py::list check_health(py::handle report, py::handle target_rate, py::handle rate_tolerance, py::handle max_weight_norm) {
    py::list warnings;
    // Both numbers are converted once, before the loop, so a bad argument fails even for an empty
    // report.
    const double target = host::float_like(target_rate, "target_rate"), tol = host::float_like(rate_tolerance, "rate_tolerance");
    for (py::handle e : py::iter(report)) {
        const std::string tag = "layer " + plain(e["index"]) + " (" + plain(e["type"]) + ")";
        // Shared by the dead and the saturated count. An entry without the key, such as a readout
        // layer's, passes silently; otherwise a count above zero gives a line like "layer 0
        // (LIFDenseLayer): 3/64 neurons are dead (never fire)".
        auto count_rule = [&](const char* key, const char* text) {
            if (!PyMapping_HasKeyString(e.ptr(), key)) return;
            py::object n = e[key];
            // The comparison is made by Python, so the count may be a plain int or a numpy
            // integer.
            if (py::bool_(n > py::int_(0)))
                warnings.append(tag + ": " + plain(n) + "/" + plain(e["n_neurons"]) + text);
        };
        count_rule("n_dead", " neurons are dead (never fire)");
        count_rule("n_saturated", " neurons are saturated (fire almost every step)");
        if (PyMapping_HasKeyString(e.ptr(), "mean_rate")) {
            const double rate = host::float_like(e["mean_rate"], "mean_rate");
            // The tolerance is relative to the target: a target of 0.15 with a tolerance of 0.5
            // gives the band from 0.075 to 0.225, both ends included.
            const double lo = target * (1 - tol), hi = target * (1 + tol);
            // Written as a negated "inside" test on purpose of NaN: comparisons with NaN are
            // false, so a NaN rate counts as outside and is reported.
            if (!(lo <= rate && rate <= hi))
                warnings.append(tag + ": mean firing rate " + pyfmt::format(rate, ".3f") + " is outside [" +
                                pyfmt::format(lo, ".3f") + ", " + pyfmt::format(hi, ".3f") + "] around target " +
                                plain(target_rate));
        }
        // Read with get(), so an entry without a gradient norm, or with None, skips this check
        // instead of raising KeyError.
        py::object g = e.attr("get")("grad_W_norm", py::none());
        if (!g.is_none()) {
            const double gv = host::float_like(g, "grad_W_norm");
            // The norm stands in for the whole gradient: a NaN or infinite element makes the norm
            // non-finite too. NaN also compares unequal to zero, so it passes the first test and
            // reaches the second.
            if (gv != 0 && !std::isfinite(gv)) warnings.append(tag + ": grad_W contains NaN/Inf");
        }
        // None switches the weight check off; this is the default and also what train_snn_network
        // passes.
        if (!max_weight_norm.is_none()) {
            const double norm = host::float_like(e["norm"], "norm");
            if (norm > host::float_like(max_weight_norm, "max_weight_norm"))
                warnings.append(tag + ": weight norm " + pyfmt::format(norm, ".2f") + " exceeds " + plain(max_weight_norm));
        }
    }
    return warnings;
}

// ---- diagnostics tracker -------------------------------------------------------------------------------------

struct TrackerObj {
    // Parallel lists: record() appends one item to each, None included, so position i refers to
    // the same epoch in all three.
    py::list epochs, loss, test_acc;
    // Maps a layer's index in the network to a dict with its type and one list per tracked
    // quantity; record() creates and fills it.
    py::dict per_layer;
};

// lst[-n:] (the whole list for n == 0, lst[|n|:] for a negative n), without absent values.
std::vector<py::object> tail(py::list lst, std::int64_t n) {
    const auto size = std::int64_t(py::len(lst));
    // With 10 items, n = 3 starts at 7, n = 0 at 0 and n = -2 at 2. The max and min clamp a window
    // larger than the list: n = 20 starts at 0, n = -20 at 10, which gives an empty result.
    std::int64_t from = n > 0 ? std::max<std::int64_t>(size - n, 0) : n == 0 ? 0 : std::min(-n, size);
    std::vector<py::object> out;
    // None values are dropped after the window is chosen, so the result can hold fewer than n
    // items; the window is not extended to make up for them.
    for (std::int64_t i = from; i < size; ++i)
        if (!lst[py::int_(i)].is_none()) out.push_back(lst[py::int_(i)]);
    return out;
}

std::string quoted_list(const std::vector<py::object>& v) {
    std::string s = "[";
    // Each number is rounded to three decimals and put in single quotes, the way Python prints a
    // list of strings: 0.1 and 0.25 become ['0.100', '0.250'].
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", '" : "'") + fixed(v[i], ".3f") + "'";
    return s + "]";
}

// ---- the guarded split ---------------------------------------------------------------------------------------

double dynamic_test_size(py::handle y, double min_val, double min_frac, double max_frac) {
    py::tuple uc = numpy().attr("unique")(y, "return_counts"_a = true);
    py::array counts = uc[1];
    // An empty y has no smallest class. The text is the one numpy gives for min() of an empty
    // array.
    if (counts.size() == 0) throw vk::ValueError("zero-size array to reduction operation minimum which has no identity");
    const double smallest = py::float_(counts.attr("min")()).cast<double>();
    // The share at which the smallest class would still yield min_val rows. With min_val 5 and the
    // bounds 0.1 and 0.3: 20 rows give 0.25 and stay, 100 rows give 0.05 and are raised to 0.1, 10
    // rows give 0.5 and are cut to 0.3. The upper bound is applied last, so it wins if the two
    // bounds conflict.
    double t = min_val / smallest;
    if (min_frac > t) t = min_frac;  // Python's max(needed, min_frac)
    if (max_frac < t) t = max_frac;  // then min(t, max_frac)
    return t;
}

py::object empty_like_rows(py::array a) {
    py::list shape;
    // Zero rows, but the remaining dimensions are kept: an X of shape (3, 5) gives (0, 5) and a
    // 1-D y gives (0,). Callers can thus still read the feature count from an empty part. The
    // dtype is float64 whatever the input had.
    shape.append(0);
    for (py::ssize_t i = 1; i < a.ndim(); ++i) shape.append(a.shape(i));
    return numpy().attr("empty")(py::tuple(shape), "dtype"_a = "float64");
}

// (X_train, X_test, y_train, y_test, X_val, y_val).
py::tuple prepare_split(py::object X_in, py::object y_in, double min_val, double min_frac, double max_frac,
                        py::object random_state) {
    py::module_ np = numpy();
    py::array X = np.attr("asarray")(X_in), y = np.attr("asarray")(y_in);
    // A flat X is taken as many rows of one feature, not as one row, so its length can be matched
    // against y.
    if (X.ndim() == 1) X = X.attr("reshape")(-1, 1);
    // A column of labels with shape (n, 1) is flattened. A y with several columns stays 2-D and is
    // handled row by row in the stratified branch.
    if (y.ndim() > 1 && y.shape(1) == 1) y = y.attr("ravel")();
    // A 0-d array has no first dimension to ask for, so it counts as zero rows.
    const auto nx = X.ndim() ? X.shape(0) : 0, ny = y.ndim() ? y.shape(0) : 0;
    if (nx != ny) {
        vk::io::print("[⚠️] X/y sample count mismatch: X=" + std::to_string(nx) + ", y=" + std::to_string(ny) +
                      " — aligning to shorter length. This likely indicates an upstream bug where X and y became "
                      "desynchronized; investigate the caller.");
        // Both arrays are cut to their common head: 100 rows of X and 98 labels leave the first 98
        // of each. Rows are paired by position, which is why the mismatch is announced.
        const auto m = std::min(nx, ny);
        X = X[py::slice(0, m, 1)];
        y = y[py::slice(0, m, 1)];
    }
    // Taken again after the cut, since X may have become shorter.
    const auto n = X.ndim() ? X.shape(0) : 0;
    // With fewer than 4 rows there is too little for two cuts in a row. The whole data comes back
    // as the training part and the other parts are empty arrays, so callers still unpack six
    // values.
    if (n < 4) {
        vk::io::print("[⚠️] Only " + std::to_string(n) +
                      " samples — too few for a train/val split, returning all data as training set, no validation");
        return py::make_tuple(X, empty_like_rows(X), y, empty_like_rows(y), empty_like_rows(X), empty_like_rows(y));
    }
    const double t = dynamic_test_size(y, min_val, min_frac, max_frac);
    py::tuple uc = np.attr("unique")(y, "return_counts"_a = true);
    py::array uniq = uc[0], counts = uc[1];
    // Stratifying needs two or more classes and at least 2 rows in the smallest one, because each
    // class has to appear on both sides of the cut.
    const bool can_stratify = host::truth(counts.attr("min")().attr("__ge__")(2)) && uniq.size() > 1;
    if (!can_stratify) {
        py::object sparse = uniq.attr("__getitem__")(counts.attr("__lt__")(2));
        vk::io::print("[⚠️] Cannot stratify: class(es) " + plain(sparse.attr("tolist")()) +
                      " have fewer than 2 samples — falling back to non-stratified split");
    }
    // With None the first cut differs from run to run; with an integer it can be repeated. The
    // seed governs the first cut alone, the second one has its own.
    const std::uint64_t seed =
        random_state.is_none() ? vk::rnd::os_seed() : std::uint64_t(host::int_saturating(random_state, "random_state"));
    // Selects whole rows by position. The indices are copied into a numpy array first, and numpy's
    // take returns a new array, so the parts share no memory with the caller's data.
    auto take = [&](py::array a, const std::vector<std::int64_t>& idx) {
        py::array_t<std::int64_t> ia(static_cast<py::ssize_t>(idx.size()));
        std::copy(idx.begin(), idx.end(), ia.mutable_data());
        return py::array(a.attr("take")(ia, "axis"_a = 0));
    };
    // A ValueError from either cut, or from the stratifying step, is turned into the single
    // message below. Errors raised by numpy itself are of another type and pass through.
    try {
        vk::split::Parts first;
        if (can_stratify) {
            // Class ids of the labels (rows of a 2-D y count as one label each).
            py::tuple ui = y.ndim() > 1 ? py::tuple(np.attr("unique")(y, "axis"_a = 0, "return_inverse"_a = true))
                                        : py::tuple(np.attr("unique")(y, "return_inverse"_a = true));
            // The inverse maps each row to the number of its class, for example labels 7, 3, 7 to
            // 1, 0, 1. ravel() gives one flat id per row whatever shape numpy returns the inverse
            // in.
            auto inv = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(ui[1].attr("ravel")());
            // Copied into C++ memory so that the split can run with the GIL released.
            std::vector<std::int64_t> ids(inv.data(), inv.data() + inv.size());
            const auto k = std::int64_t(py::len(ui[0]));
            first = host::nogil([&] { return vk::split::train_test_split(ids, k, t, seed); });
        } else {
            first = vk::split::train_test_split(n, t, seed);
        }
        py::array X_train = take(X, first.train), y_train = take(y, first.train);
        // The second cut divides what the first left for training, so its indices refer to
        // X_train, not to X. Its share is larger by min_frac, it ignores the classes and its seed
        // is fixed. With 100 rows, t = 0.1 and min_frac = 0.1, the first cut holds out 10 rows and
        // the second about 18 of the remaining 90, leaving 72.
        auto second = vk::split::train_test_split(std::int64_t(first.train.size()), t + min_frac, 42);
        // The order matters to callers that unpack by position: first.test is the test part,
        // second.test the validation part, which comes last.
        return py::make_tuple(take(X_train, second.train), take(X, first.test), take(y_train, second.train),
                              take(y, first.test), take(X_train, second.test), take(y_train, second.test));
    } catch (const vk::ValueError& e) {
        // vk::Warning is thrown here as an exception, so the call ends without a result.
        throw vk::Warning(std::string("[⚠️] train_test_split failed even without stratify: ") + e.what() +
                          " — The model cant learn with very Few Y Signals inside the sample,Cannot proceed with "
                          "Training and prediction and make sure to have Y samples with proper shapes!");
    }
}

// ---- minibatches -------------------------------------------------------------------------------------------------

struct MinibatchIter {
    // Held by reference for the life of the iterator. X has to offer shape, and X and y have to
    // accept an integer array as an index, as numpy arrays do.
    py::object X, y, rng;
    std::int64_t batch_size = 0;
    // started marks that the order has been drawn; this happens at the first request for a batch,
    // not at construction.
    bool shuffle = true, started = false;
    py::object idx;  // the order of the pass
    // n is the row count as seen at the first batch; pos is the first place in idx that has not
    // been handed out.
    std::int64_t n = 0, pos = 0;
    // Once set, by exhaustion, close() or throw(), further requests end in StopIteration.
    bool closed = false;
};

// Follows the life of a Python generator: the first call does the set-up, later calls hand out
// slices of the order, and the end is sticky.
py::object minibatch_next(MinibatchIter& it) {
    if (it.closed) throw py::stop_iteration();
    if (!it.started) {
        it.started = true;
        // Read at the first batch instead of in iterate_minibatches, so an X without a usable
        // shape raises its error here.
        it.n = host::int_like(it.X.attr("shape")[py::int_(0)], "the number of rows");
        py::array_t<std::int64_t> idx(static_cast<py::ssize_t>(it.n));
        for (std::int64_t i = 0; i < it.n; ++i) idx.mutable_data()[i] = i;
        // Shuffling moves the row numbers, not the data, and X and y are later indexed by the same
        // numbers, which keeps features and labels paired. An empty pass takes no draws from rng.
        if (it.shuffle && it.n > 0) {
            // The session lives in this block alone, so the generator is not kept locked between
            // batches. It has to be registered before the session is locked and locked before the
            // draw.
            host::RngSession rs;
            npy::Rng* r = rs.add(it.rng);
            rs.lock();
            r->shuffle(idx.mutable_data(), std::size_t(it.n));
        }
        it.idx = idx;
        // Placed after the shuffle, so rng has already advanced when this error is raised. The
        // text is the one Python's range() gives for a zero step.
        if (it.batch_size == 0) throw vk::ValueError("range() arg 3 must not be zero");
    }
    // A negative batch size gives an empty pass, as a Python range with a negative step would, not
    // an error.
    if (it.batch_size < 0 || it.pos >= it.n) {
        it.closed = true;
        throw py::stop_iteration();
    }
    // The last batch may be short: 10 rows in batches of 4 come out as 4, 4 and 2.
    const std::int64_t end = std::min(it.n, it.pos + it.batch_size);
    py::object sel = it.idx[py::slice(it.pos, end, 1)];
    it.pos = end;
    // Indexing a numpy array with an integer array makes a copy, so changing a batch leaves X and
    // y untouched.
    return py::make_tuple(it.X[sel], it.y[sel]);
}

}  // namespace

// ---- bindings ------------------------------------------------------------------------------------------------

VK_BIND(PerSpikeTimingMemory) {
    py::class_<TimingMemory, std::shared_ptr<TimingMemory>> c(
        m, "PerSpikeTimingMemory", py::dynamic_attr(),
        "Per batch row, stored (post-synaptic, pre-synaptic) trace pairs for the STDP learner, keys in a graph index.");
    // Mind the order: the C++ constructor takes k before capacity, while the Python signature has
    // capacity first. Both go through int_like and arrive as integers.
    c.def(py::init([](double a_plus, double a_minus, double tau_pre, double tau_post, double w_min, double w_max,
                      double dt, py::object, py::object capacity, py::object k, std::string metric, double evict_fraction) {
              return std::make_shared<TimingMemory>(a_plus, a_minus, tau_pre, tau_post, w_min, w_max, dt,
                                                    host::int_like(k, "k"), host::int_like(capacity, "capacity"),
                                                    std::move(metric), evict_fraction);
          }),
          "a_plus"_a = 0.01, "a_minus"_a = 0.012, "tau_pre"_a = 20.0, "tau_post"_a = 20.0, "w_min"_a = 0.0, "w_max"_a = 1.0,
          "dt"_a = 1.0, "K"_a = 8, "capacity"_a = 8000, "k"_a = 8, "metric"_a = "euclidean", "evict_fraction"_a = 0.1);
    // The six members share the type double, which lets one braced list hold their member
    // pointers. Members of other types cannot join this list and are registered one by one below.
    for (auto [name, member] : {std::pair{"a_plus", &TimingMemory::a_plus}, std::pair{"a_minus", &TimingMemory::a_minus},
                                std::pair{"decay_pre", &TimingMemory::decay_pre},
                                std::pair{"decay_post", &TimingMemory::decay_post}, std::pair{"w_min", &TimingMemory::w_min},
                                std::pair{"w_max", &TimingMemory::w_max}})
        host::value_property<TimingMemory, double>(c, name, member);
    host::value_property<TimingMemory, std::int64_t>(c, "memory_k", &TimingMemory::memory_k);
    host::value_property<TimingMemory, std::int64_t>(c, "mem_capacity", &TimingMemory::mem_capacity);
    host::value_property<TimingMemory, std::int64_t>(c, "evict_batch", &TimingMemory::evict_batch);
    host::value_property<TimingMemory, std::string>(c, "metric", &TimingMemory::metric);
    // None until the memory has been set up, then one index object per batch row. The list itself
    // is built anew on each read, so appending to it does not alter the memory.
    c.def_property_readonly("indices", [](TimingMemory& s) -> py::object {
        host::SharedLock lk(s);
        if (!s.made) return py::none();
        py::list out;
        for (auto& h : s.indices) out.append(py::cast(h));
        return out;
    });
    // None before set-up, otherwise a list per batch row with one array per stored entry. The
    // values are copied under the shared lock, so the caller's arrays stay unchanged when the
    // memory later evicts or writes.
    c.def_property_readonly("_values", [](TimingMemory& s) -> py::object {
        host::SharedLock lk(s);
        if (!s.made) return py::none();
        py::list out;
        for (auto& row : s.values) {
            py::list r;
            for (auto& v : row) {
                Array a = Array::empty({std::ptrdiff_t(v.size())});
                std::copy(v.begin(), v.end(), a.data());
                r.append(to_host(a));
            }
            out.append(r);
        }
        return out;
    });
    c.def_property_readonly("_count", [](TimingMemory& s) -> py::object {
        host::SharedLock lk(s);
        // Both branches are cast to py::object because the conditional operator needs one common
        // type.
        return s.made ? py::object(py::cast(s.count)) : py::none();
    });
    c.def_property_readonly("dim", [](TimingMemory& s) -> py::object {
        host::SharedLock lk(s);
        return s.dim ? py::object(py::int_(*s.dim)) : py::none();
    });
    c.def(
        "write",
        [](TimingMemory& s, py::object trace_pre, py::object trace_post) {
            // Converted before the lock is taken, so a bad argument fails without touching the
            // memory and no Python conversion runs while it is locked.
            Array a = to_array(trace_pre, "trace_pre"), b = to_array(trace_post, "trace_post");
            host::exclusive(s, [&] { s.write(a, b); });
        },
        "trace_pre"_a, "trace_post"_a, "Stores one entry per batch row: key trace_post[b], value a copy of trace_pre[b].");
    c.def(
        "_evict_and_rebuild", [](TimingMemory& s, std::int64_t b) { host::exclusive(s, [&] { s.evict_and_rebuild(b); }); },
        "b"_a);
    c.def(
        "retrieve",
        [](TimingMemory& s, py::object W, py::object pre, py::object post) {
            Array q = to_array(W, "W"), a = to_array(pre, "pre_spikes"), b = to_array(post, "post_spikes");
            // Recall takes the exclusive lock, unlike the properties above with their shared one,
            // so recalls on the same memory from several threads run one after another. The
            // results are turned into Python arrays after the lock is released.
            Recall r = host::exclusive(s, [&] { return s.retrieve(q, a, b); });
            return py::make_tuple(to_host(r.pre), to_host(r.post), to_host(r.mask));
        },
        "W"_a, "pre_spikes"_a, "post_spikes"_a,
        "(trace_pre, trace_post, mask) of the nearest stored entries of each batch row's slot to that row of W.");
}

VK_BIND(STDPLearner) {
    py::class_<LearnerHost, std::shared_ptr<LearnerHost>> c(
        m, "STDPLearner", py::dynamic_attr(),
        "Pair-based spike-timing-dependent plasticity whose traces are blended with a per-spike timing memory.");
    c.def(py::init([](py::object, py::object, double a_plus, double a_minus, double tau_pre, double tau_post, double w_min,
                      double w_max, double dt) {
              auto l = std::make_shared<LearnerHost>();
              l->rule.a_plus = a_plus;
              l->rule.a_minus = a_minus;
              // The factor by which a trace shrinks per time step: dt = 1 and tau = 20 give
              // exp(-0.05), about 0.951. A tau of zero raises what Python's own division would,
              // where C++ would quietly give an infinity or NaN.
              auto decay = [&](double tau) {
                  if (tau == 0.0) throw vk::ZeroDivisionError("float division by zero");
                  return std::exp(-dt / tau);
              };
              l->rule.decay_pre = decay(tau_pre);
              l->rule.decay_post = decay(tau_post);
              l->rule.w_min = w_min;
              l->rule.w_max = w_max;
              // The memory is built with its own default arguments; the amplitudes, time constants
              // and weight bounds given to the learner are not passed on to it.
              l->memory = host::wrap(memory_class()());
              return l;
          }),
          "in_features"_a, "out_features"_a, "a_plus"_a = 0.01, "a_minus"_a = 0.012, "tau_pre"_a = 20.0,
          "tau_post"_a = 20.0, "w_min"_a = 0.0, "w_max"_a = 1.0, "dt"_a = 1.0);
    // The decays are stored as ready factors and the time constants are not kept, so later tuning
    // means setting decay_pre or decay_post directly. The setters lock the learner exclusively.
    for (auto [name, member] : {std::pair{"a_plus", &StdpRule::a_plus}, std::pair{"a_minus", &StdpRule::a_minus},
                                std::pair{"decay_pre", &StdpRule::decay_pre}, std::pair{"decay_post", &StdpRule::decay_post},
                                std::pair{"w_min", &StdpRule::w_min}, std::pair{"w_max", &StdpRule::w_max}})
        c.def_property(
            name, [member](LearnerHost& s) { return s.rule.*member; },
            [member](LearnerHost& s, double v) { host::exclusive(s, [&] { s.rule.*member = v; }); });
    // The Python name differs from the C++ field: memory_write_enabled is write_enabled.
    host::value_property<LearnerHost, bool>(c, "memory_write_enabled", &LearnerHost::write_enabled);
    host_field<LearnerHost>(c, "memory_spike", &LearnerHost::memory);
    c.def(
        "memory_init",
        [](LearnerHost& s, std::int64_t ind, py::object pre, py::object post, py::object tr_pre, py::object tr_post,
           py::object post_mem, py::object pre_mem, py::object mask) {
            // Watch the order: the live traces come as pre then post, the recalled ones as post
            // then pre. The arrays go to the rule in this same order, and the result is again
            // (pre, post).
            Array a = to_array(pre, "pre_spikes"), b = to_array(post, "post_spikes"), c1 = to_array(tr_pre, "tr_pre"),
                  c2 = to_array(tr_post, "tr_post"), d1 = to_array(post_mem, "trace_post_mem"),
                  d2 = to_array(pre_mem, "trace_pre_mem"), e = to_array(mask, "mem_mask");
            // The inputs are C++ arrays by now, so the blend can run without the GIL.
            auto r = host::nogil([&] { return s.rule.memory_init(ind, a, b, c1, c2, d1, d2, e); });
            return py::make_tuple(to_host(r.first), to_host(r.second));
        },
        "ind"_a, "pre_spikes"_a, "post_spikes"_a, "tr_pre"_a, "tr_post"_a, "trace_post_mem"_a, "trace_pre_mem"_a,
        "mem_mask"_a, "The effective (pre, post) traces of step ind: the recalled traces blended over the step's spikes.");
    c.def(
        "apply",
        [](LearnerHost& s, py::object W, py::object pre, py::object post) {
            py::array w = W;
            // Tests the object the caller passed, not the converted w. A list would convert
            // without trouble, but the updated weights have to land in the caller's own array.
            if (!py::isinstance<py::array>(W) || w.ndim() != 2)
                throw vk::ValueError("W must be a 2-D (in_features, out_features) array");
            // Yields W itself when it is already a C-ordered float64 array, and a converted copy
            // otherwise, for example for float32 weights or a transposed view.
            py::array_t<double, py::array::c_style> buf = vk::host::ensure_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(W);
            // Getting the same object back proves that no conversion took place. A read-only W
            // fails the second test, since the rule needs a writable buffer.
            const bool in_place = buf.ptr() == W.ptr() && buf.writeable();
            // The rule then works on a private copy, which is written back to W after the call.
            if (!in_place) buf = py::array_t<double, py::array::c_style>(buf.attr("copy")());
            Array a = to_array(pre, "pre_spikes"), b = to_array(post, "post_spikes");
            py::object mem = host::unwrap(s.memory);
            // Read here, before the GIL is released for the rule.
            const bool write = s.write_enabled;
            Array dW;
            // Chooses between direct C++ calls and callbacks into Python. Another object needs
            // retrieve() and write() methods to serve as a memory.
            if (py::isinstance(mem, memory_class())) {
                auto& tm = mem.cast<TimingMemory&>();
                NativeMemory ops(tm);
                dW = host::nogil([&] {
                    // Taken after the GIL is released: waiting for the mutex with the GIL held
                    // could deadlock with a holder that needs the GIL. It is kept for the whole
                    // call, so the rule's recalls and writes are not interleaved with those of
                    // another thread.
                    std::unique_lock lk(tm.mutex());
                    return s.rule.apply(buf.mutable_data(), buf.shape(0), buf.shape(1), a, b, ops, write);
                });
            } else {
                // HostMemory takes the GIL back for each of its calls, so the rule itself can run
                // without it here too.
                HostMemory ops(mem);
                dW = host::nogil([&] { return s.rule.apply(buf.mutable_data(), buf.shape(0), buf.shape(1), a, b, ops, write); });
            }
            // An assignment into the existing array, not a rebinding: the caller's W gets the new
            // values, cast to its own dtype. If W is read-only, numpy raises here.
            if (!in_place) W[py::ellipsis()] = buf;
            return to_host(dW);
        },
        "W"_a, "pre_spikes"_a, "post_spikes"_a,
        "One STDP call: W changes in place (and is clipped); returns the batch-mean change before clipping.");
}

VK_BIND(DiagnosticsTracker) {
    py::class_<TrackerObj, std::shared_ptr<TrackerObj>> c(m, "DiagnosticsTracker", py::dynamic_attr(),
                                                          "Per-epoch history of a training run, one record() per epoch.");
    c.def(py::init([] { return std::make_shared<TrackerObj>(); }));
    // The four histories are exposed as the live Python containers, so changing one from Python
    // changes what summary() prints.
    c.def_readwrite("epochs", &TrackerObj::epochs);
    c.def_readwrite("loss", &TrackerObj::loss);
    c.def_readwrite("test_acc", &TrackerObj::test_acc);
    c.def_readwrite("per_layer", &TrackerObj::per_layer);
    c.def(
        "record",
        [](TrackerObj& s, py::object net, py::object epoch, py::object loss, py::object test_acc) {
            s.epochs.append(epoch);
            s.loss.append(loss);
            s.test_acc.append(test_acc);
            py::list report = network_report(net, 1e-4, 0.99);
            // Pairs of history name and report key. Two names differ between them: weight_norm is
            // read from norm, and grad_norm from grad_W_norm.
            static const char* keys[][2] = {{"mean_rate", "mean_rate"}, {"threshold", "threshold"}, {"weight_norm", "norm"},
                                            {"grad_norm", "grad_W_norm"}, {"n_dead", "n_dead"}, {"n_saturated", "n_saturated"}};
            for (py::handle e : report) {
                py::object index = e["index"];
                // Set up when a layer is first seen, with empty lists for the whole key table, so
                // the append below can rely on them.
                if (!s.per_layer.contains(index)) {
                    py::dict h;
                    h["type"] = e["type"];
                    for (auto& k : keys) h[k[0]] = py::list();
                    s.per_layer[index] = h;
                }
                py::object h = s.per_layer[index];
                // A key that the entry lacks is recorded as None. A readout layer has no
                // mean_rate, for example, yet its lists keep growing in step with each other.
                for (auto& k : keys) h[k[0]].attr("append")(e.attr("get")(k[1], py::none()));
            }
        },
        "net"_a, "epoch"_a, "loss"_a = py::none(), "test_acc"_a = py::none(),
        "Appends the epoch, its loss and test accuracy, and the network report's trajectories per layer.");
    c.def(
        "summary",
        [](TrackerObj& s, py::object last_n) {
            const std::int64_t n = host::int_like(last_n, "last_n");
            vk::io::print("[=] Epochs recorded: " + std::to_string(py::len(s.epochs)));
            // Finds the first value that is not None, so a run whose early epochs had no accuracy
            // still shows a starting point.
            auto first_present = [](py::list l) -> py::object {
                for (py::handle v : l)
                    if (!v.is_none()) return py::reinterpret_borrow<py::object>(v);
                return py::none();
            };
            // Printed if the latest loss is present; that also guarantees that first_present finds
            // something to format.
            if (py::len(s.loss) && !s.loss[py::int_(-1)].is_none())
                vk::io::print("[=] loss: " + fixed(first_present(s.loss), ".4f") + " -> " + fixed(s.loss[py::int_(-1)], ".4f"));
            // Accuracy is stored as a fraction and shown in percent: 0.875 prints as 87.5%.
            if (py::len(s.test_acc) && !s.test_acc[py::int_(-1)].is_none())
                vk::io::print("[=] test_acc: " +
                              pyfmt::format(host::float_like(first_present(s.test_acc), "test_acc") * 100, ".1f") + "% -> " +
                              pyfmt::format(host::float_like(s.test_acc[py::int_(-1)], "test_acc") * 100, ".1f") + "%");
            for (auto kv : s.per_layer) {
                py::object h = py::reinterpret_borrow<py::object>(kv.second);
                // Other layers hold None in their rate lists, so there would be nothing to show
                // for them.
                if (!py::str(h["type"]).equal(py::str("LIFDenseLayer"))) continue;
                // The number printed is the count of rates that are present, which can be lower
                // than last_n early in a run.
                auto rates = tail(h["mean_rate"], n), thresholds = tail(h["threshold"], n);
                vk::io::print("[=] layer " + plain(kv.first) + " last " + std::to_string(rates.size()) +
                              " epochs -- rate: " + quoted_list(rates) + "  threshold: " + quoted_list(thresholds));
            }
        },
        "last_n"_a = 5, "Prints the trajectory table: epochs, loss, accuracy and the last rates and thresholds per LIF layer.");
}

VK_BIND(build_snn_network) {
    m.def(
        "build_snn_network",
        [](py::object n_in, py::object n_hidden, py::object n_classes, py::object rng, py::object decay, py::object threshold,
           py::object noise, py::object reduction) {
            const Classes& c = classes();
            // One rng goes to the layers and the network in turn. Whatever a constructor draws
            // shifts the stream for the next, so changing the order of these lines can change the
            // network that a given seed produces.
            py::object layer1 = c.lif(n_in, n_hidden, "decay"_a = decay, "threshold"_a = threshold, "rng"_a = rng);
            py::object drop = c.dropout("p"_a = 0.2, "rng"_a = rng);
            py::object readout = c.readout(n_hidden, n_classes, "decay"_a = decay, "rng"_a = rng);
            py::list layers;
            layers.append(layer1);
            layers.append(drop);
            layers.append(readout);
            py::object net = c.network(layers, "readout_reduction"_a = reduction, "input_noise_std"_a = noise, "rng"_a = rng);
            // The hidden layer is returned beside the network because train_snn_network needs it
            // by itself, for STDP pre-training among other things.
            return py::make_tuple(net, layer1);
        },
        "n_in"_a, "n_hidden"_a, "n_classes"_a, "rng"_a, "decay"_a = 0.95, "threshold"_a = 0.1, "input_noise_std"_a = 0.0,
        "reduction"_a = "mean", "(net, hidden layer) of the standard LIF -> dropout(0.2) -> readout network.");
}

VK_BIND_SUPPORT(_MinibatchIterator) {
    py::class_<MinibatchIter> c(m, "_MinibatchIterator", "The minibatches of iterate_minibatches, drawn lazily.");
    c.def("__iter__", [](py::object self) { return self; });
    c.def("__next__", &minibatch_next);
    // Behaves as a plain next: the value sent is ignored, since the iterator has no use for it.
    c.def("send", [](MinibatchIter& it, py::object) { return minibatch_next(it); }, "value"_a);
    c.def("throw", [](MinibatchIter& it, py::object type, py::object value, py::object) -> py::object {
        // Closed first, so after the exception reaches the caller the iterator yields no more
        // batches.
        it.closed = true;
        // With a type alone, an instance is made by calling it. The pair below then sets that
        // instance as the current Python error and lets pybind11 carry it out.
        py::object exc = value.is_none() ? type() : value;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }, "typ"_a, "val"_a = py::none(), "tb"_a = py::none());
    c.def("close", [](MinibatchIter& it) { it.closed = true; });
    // Registers the class as a virtual subclass, so isinstance(it, collections.abc.Generator)
    // holds although it is not a real generator.
    py::module_::import("collections.abc").attr("Generator").attr("register")(c);
}

VK_BIND(iterate_minibatches) {
    m.def(
        "iterate_minibatches",
        [](py::object X, py::object y, py::object batch_size, py::object rng, py::object shuffle) {
            // The arguments are checked for type here, but no row is read and nothing is drawn.
            // The place of the shuffle in the stream of rng therefore depends on when the first
            // batch is requested.
            MinibatchIter it;
            it.X = X;
            it.y = y;
            it.rng = rng;
            it.batch_size = host::int_like(batch_size, "batch_size");
            it.shuffle = host::truth(shuffle);
            return it;
        },
        "X"_a, "y"_a, "batch_size"_a, "rng"_a, "shuffle"_a = true,
        "A lazy generator of (features, labels) minibatches over one pass in an order shuffled by rng.");
}

VK_BIND(stdp_pretrain) {
    m.def(
        "stdp_pretrain",
        [](py::object layer, py::object encoder, py::object X, py::object rng, py::object n_steps, py::object batch_size,
           double a_plus, double a_minus, double tau_pre, double tau_post) {
            if (!py::isinstance(layer, classes().lif)) throw vk::TypeError("stdp_pretrain expects a LIFDenseLayer");
            auto& l = layer.cast<LIFHost&>();
            PretrainSettings st{host::int_like(n_steps, "n_steps"), host::int_like(batch_size, "batch_size"), a_plus, a_minus,
                                tau_pre, tau_post};
            Array x = to_array(X, "X_unlabeled");
            if (x.ndim() != 2) throw vk::ValueError("X_unlabeled must be a 2-D (rows, features) array");
            // The generators are added while the arguments are being resolved and locked together
            // further down. The session has to outlive the training call, because the raw pointers
            // from add() are used there.
            host::RngSession rs;
            npy::Rng* r = rs.add(rng);
            // The encoder's own draws (or its host method) for each batch of rows.
            std::function<Array(const Array&)> encode;
            // The direct C++ encoder is used for a Poisson encoder whose encode is its own;
            // otherwise the Python method is called, so an override is respected.
            if (own_methods(encoder, classes().poisson, {"encode"})) {
                auto& e = encoder.cast<PoissonHost&>();
                // This may be the same generator as the rng argument: train_snn_network gives one
                // rng to both, so the session has to cope with the repeat.
                npy::Rng* er = rs.add(host::unwrap(e.rng));
                // The step count and rate are copied into the closure, so changes to the encoder
                // during the run have no effect on it.
                encode = [er, T = e.n_steps, rate = e.max_rate](const Array& xb) { return poisson_encode(xb, T, rate, *er); };
            } else {
                HostRef enc = host::wrap(encoder);
                encode = [enc](const Array& xb) {
                    // Taking the GIL here makes the callback independent of whether the training
                    // loop holds it.
                    py::gil_scoped_acquire gil;
                    try {
                        return to_array(host::unwrap(enc).attr("encode")(to_host(xb)), "spike train");
                    } catch (py::error_already_set& e) {
                        host::rethrow_host_error(e);
                    }
                };
            }
            SpikeFns fns = spike_fns(l);
            // The generators are locked before the layer, and everything that has to be looked up
            // in Python was resolved above. train_snn_network takes its locks in the same order;
            // keep the two alike, since opposite orders could deadlock.
            rs.lock();
            host::exclusive(l, [&] { stdp_pretrain(l, fns, encode, x, *r, st); });
            // The same object that came in, changed in place, not a copy.
            return layer;
        },
        "layer"_a, "encoder"_a, "X_unlabeled"_a, "rng"_a, "n_steps"_a = 200, "batch_size"_a = 32, "a_plus"_a = 0.01,
        "a_minus"_a = 0.011, "tau_pre"_a = 15.0, "tau_post"_a = 15.0,
        "Re-draws the layer's weights on [0, 0.4) and shapes them by STDP on random batches of unlabelled rows.");
}

VK_BIND(layer_firing_stats) {
    m.def(
        "layer_firing_stats",
        [](py::object layer, double dead, double sat) { return host::to_dict(firing_of(layer, dead, sat)); }, "layer"_a,
        "dead_thresh"_a = 1e-4, "saturated_thresh"_a = 0.99, "Per-neuron firing rates of the layer's latest forward pass.");
}

VK_BIND(weight_stats) {
    m.def(
        "weight_stats", [](py::object layer) { return host::to_dict(weights_of(layer)); }, "layer"_a,
        "mean, std, norm and max_abs of the layer's W.");
}

VK_BIND(grad_norm_stats) {
    m.def(
        "grad_norm_stats", [](py::object layer) { return host::to_dict(grads_of(layer)); }, "layer"_a,
        "Norms of the layer's current weight and bias gradients.");
}

VK_BIND(network_report) {
    m.def("network_report", &network_report, "net"_a, "dead_thresh"_a = 1e-4, "saturated_thresh"_a = 0.99,
          "One report entry per LIF and readout layer, with the layer's position in the network.");
}

VK_BIND(print_report) {
    m.def("print_report", &print_report, "report"_a, "Prints one line per report entry.");
}

VK_BIND(check_health) {
    m.def("check_health", &check_health, "report"_a, "target_rate"_a = 0.15, "rate_tolerance"_a = 0.5,
          "max_weight_norm"_a = py::none(), "Warnings about dead or saturated neurons, firing rates, gradients and weights.");
}

VK_BIND(dynamic_test_size) {
    m.def("dynamic_test_size", &dynamic_test_size, "y"_a, "min_val_per_class"_a = 5, "min_frac"_a = 0.1,
          "max_frac"_a = 0.3, "The held-out share that leaves about min_val_per_class rows of the smallest class.");
}

VK_BIND(_prepare_train_val_split) {
    m.def("_prepare_train_val_split", &prepare_split, "X"_a, "y"_a, "min_val_per_class"_a = 5, "min_frac"_a = 0.1,
          "max_frac"_a = 0.3, "random_state"_a = 42,
          "(X_train, X_test, y_train, y_test, X_val, y_val): aligned rows, a stratified first cut where the classes "
          "allow and a plain second cut.");
}

VK_BIND(train_snn_network) {
    m.def(
        "train_snn_network",
        [](py::object X, py::object y, py::object net, py::object hidden, py::object epochs, py::object batch_size,
           py::object n_steps, py::object n_hidden, double lr, py::object seed, py::object pretrain_steps,
           py::object unsupervised_stdp, py::object random_state) {
            if (X.is_none() || y.is_none()) throw vk::ValueError("train_snn_network needs both X and y");
            // A network built here would not contain the given layer, so training it and
            // pre-training the layer would concern different objects.
            if (net.is_none() && !hidden.is_none())
                throw vk::ValueError("train_snn_network: hidden_layer was given without its network (net)");
            const Classes& c = classes();
            py::object utility = c.utility();
            // This one generator feeds the network's construction, the encoder, the pre-training
            // and the epochs in turn. An extra draw at an early stage thus alters the random
            // numbers of the later ones.
            py::object rng = utility.attr("seed_everything")(seed);
            py::tuple parts = prepare_split(X, y, 5, 0.1, 0.3, random_state);
            // The first four parts feed the run; the validation rows in parts[4] and parts[5] stay
            // out of both training and testing.
            py::array X_train = parts[0], X_test = parts[1], y_train = parts[2], y_test = parts[3];
            const std::int64_t n_in = X_train.ndim() >= 2 ? X_train.shape(1) : 1;
            // Every label counts for the classes, not only the training part's.
            py::object all_labels = numpy().attr("asarray")(y);
            // Labels are taken as class numbers from zero, so the width is the largest label plus
            // one: labels 0 and 2 give three outputs, one of them without examples.
            const std::int64_t n_classes = host::int_like(numpy().attr("max")(all_labels), "the largest label") + 1;
            const std::int64_t hidden_width = host::int_like(n_hidden, "n_hidden");
            if (net.is_none()) {
                py::tuple built = host::package_attr("build_snn_network")(n_in, hidden_width, n_classes, rng);
                net = built[0];
                hidden = built[1];
            } else if (hidden.is_none()) {
                // Given a network without a named hidden layer, the first LIF layer in network
                // order is taken.
                for (py::handle l : py::iter(net.attr("layers")))
                    if (py::isinstance(l, c.lif)) {
                        hidden = py::reinterpret_borrow<py::object>(l);
                        break;
                    }
                if (hidden.is_none()) throw vk::ValueError("train_snn_network: the network has no LIFDenseLayer");
            }
            // These checks have to come before the casts to NetHost and LIFHost below; they also
            // turn a wrong argument into a message that names it.
            if (!py::isinstance(net, c.network)) throw host::must_be("net", "an SNNNetwork", net);
            if (!py::isinstance(hidden, c.lif)) throw host::must_be("hidden_layer", "a LIFDenseLayer", hidden);
            py::object encoder = c.poisson(n_steps, 1.0, rng);
            py::object optimizer = c.adam("lr"_a = lr, "weight_decay"_a = 1e-5);
            if (host::truth(unsupervised_stdp)) {
                // Pre-training runs when the number of features equals the hidden width: with the
                // default n_hidden of 64, X needs 64 columns. Otherwise a notice is printed and
                // training goes on from the initial weights.
                if (n_in == hidden_width) {
                    // Gets the training rows alone, so the test rows have no influence on the
                    // weights. The layer is changed in place, and hidden and net keep referring to
                    // it.
                    host::package_attr("stdp_pretrain")(hidden, encoder, X_train, rng, "n_steps"_a = pretrain_steps,
                                                        "batch_size"_a = batch_size);
                    // The figures come from the spike history left in the layer's cache, not from
                    // a new forward pass over the data.
                    py::dict cache = hidden.attr("_cache");
                    Array sh = to_array(cache["spike_hist"], "spike_hist");
                    auto& hl = hidden.cast<LIFHost&>();
                    LayerFiringStats fs = host::nogil([&] { return firing_stats(sh, hl.threshold, 1e-4, 0.99); });
                    vk::io::print("[=] After STDP pretraining: hidden layer mean firing rate = " +
                                  pyfmt::format(mean_of(sh), ".3f"));
                    vk::io::print("[=] Dead neurons: " + std::to_string(fs.n_dead) + " / " + std::to_string(fs.n_neurons));
                    vk::io::print("[=] Neuron firing rates - min: " + pyfmt::repr(fs.min_rate) + " max: " +
                                  pyfmt::repr(fs.max_rate) + " std: " + pyfmt::repr(fs.std_rate));
                } else {
                    vk::io::print("[>] Unsupervised STDP pretraining skipped due to mismatched Input_shapes[1] size with "
                                  "the amount of network hidden layers");
                }
            }

            // The epochs, in C++.
            NetHost& nh = net.cast<NetHost&>();
            // From here to the locks, what the epochs need is collected into C++ structures while
            // the GIL is held. run keeps raw pointers into call, rs, host_clip and the host
            // objects, so these locals have to stay alive until train_epochs returns.
            host::RngSession rs;
            NetCall call;
            resolve_net(call, nh, rs);
            EpochRun run;
            run.net = &nh;
            run.layers = &call.layers.list;
            run.mode = call.mode;
            run.noise = call.noise;
            run.rng = rs.add(rng);
            auto& adam = optimizer.cast<Adam&>();
            // Each object that the epochs change is added to one lock set. The hidden layer can be
            // added again as a homeostatic layer, so the set has to accept repeats.
            call.layers.locks.add(adam);
            run.optimizer = &adam;
            // Passed to clipper_for and declared at this level, so that a clipper stored in it
            // lives through the epochs.
            std::unique_ptr<Clipper> host_clip;
            run.clipper = clipper_for(nh, host_clip);
            // Collects the LIF layers of the whole network, which may be more than the hidden one.
            for (py::handle l : py::iter(host::unwrap(nh.layers)))
                if (py::isinstance(l, c.lif)) run.homeostatic.push_back(&l.cast<LIFHost&>());
            run.homeostasis = Homeostasis{0.15, 0.05, 0.1, 10.0};
            run.hidden = &hidden.cast<LIFHost&>();
            call.layers.locks.add(*run.hidden);
            for (LIFLayer* l : run.homeostatic) call.layers.locks.add(*l);
            run.X_train = to_array(X_train, "X_train");
            run.X_test = to_array(X_test, "X_test");
            // prepare_split has already made a flat X into one column, so this rejects features
            // with three or more dimensions, and scalars.
            if (run.X_train.ndim() != 2 || run.X_test.ndim() != 2)
                throw vk::ValueError("the features must be a 2-D (rows, features) array");
            Array ytr = to_array(y_train, "y"), yte = to_array(y_test, "y");
            // The training labels are kept twice, as doubles and, after the check below, as
            // integers. The test labels are kept as doubles.
            run.y_train_values.assign(ytr.data(), ytr.data() + ytr.size());
            run.y_test_values.assign(yte.data(), yte.data() + yte.size());
            for (double v : run.y_train_values) {
                // The labels serve as class indices, so fractions are refused. NaN fails the first
                // test, because it is unequal to itself; infinity equals its own floor and needs
                // the second. Converting either to an integer would be undefined behaviour.
                if (v != std::floor(v) || !std::isfinite(v))
                    throw vk::IndexError("arrays used as indices must be of integer (or boolean) type");
                run.y_train.push_back(std::int64_t(v));
            }
            run.epochs = host::int_like(epochs, "epochs");
            run.batch_size = host::int_like(batch_size, "batch_size");
            // With zero epochs the batch size is never applied, so a bad value is let through.
            // Otherwise zero and negative sizes are both refused with the message of Python's
            // range().
            if (run.batch_size < 1 && run.epochs > 0) throw vk::ValueError("range() arg 3 must not be zero");
            run.n_steps = host::int_like(n_steps, "n_steps");
            rs.lock();
            host::nogil([&] {
                // Locked inside the GIL-free section, after the generators: a thread that waited
                // here with the GIL held could block the very holder it waits for. The lock set
                // lives in call, outside this lambda.
                call.layers.locks.lock();
                train_epochs(run);
                return 0;
            });

            // Built after the epochs, so the firing rates are those of the last forward pass the
            // layers made and the gradients those still stored on them.
            py::list report = network_report(net, 1e-4, 0.99);
            print_report(report);
            // Uses a target of 0.15 with a relative tolerance of 0.5, so mean rates outside 0.075
            // to 0.225 are reported, and sets no limit on the weight norm.
            py::list warnings = check_health(report, py::float_(0.15), py::float_(0.5), py::none());
            if (py::len(warnings)) vk::io::print(py::str("\n").attr("join")(warnings).cast<std::string>());
            // net is the object that was trained, the caller's own if one was given. The warnings
            // come back as a list too, which is empty when no check fired.
            return py::make_tuple(encoder, net, report, warnings);
        },
        "X"_a = py::none(), "y"_a = py::none(), "net"_a = py::none(), "hidden_layer"_a = py::none(), "epochs"_a = 50,
        "batch_size"_a = 32, "n_steps"_a = 20, "n_hidden"_a = 64, "lr"_a = 0.002, "seed"_a = 0, "pretrain_steps"_a = 200,
        "unsupervised_stdp"_a = false, "random_state"_a = 42,
        "Splits the data, builds (or takes) a spiking network, optionally pre-trains its hidden layer by STDP, trains "
        "it for the epochs with one progress line each and returns (encoder, net, report, warnings).");
}
