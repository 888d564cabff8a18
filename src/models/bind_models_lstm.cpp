// Host classes of the recurrent sequence model: LSTMCell, LSTMNetwork and
// LSTMEngine. Arguments are converted with the GIL held, the work runs with it
// released under the model's lock, and host lists/tuples of step records are
// built only here.
#include "core/host/kit.hpp"
#include "core/interrupt.hpp"

#include <cmath>

#include "core/host/pipeline_host.hpp"
#include "core/host/snapshots.hpp"
#include "core/accel_kernels.hpp"
#include "models/lstm.hpp"
#include "models/lstm_engine.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::lstm;
using vk::host::as_f64;
using vk::host::F64Array;
using vk::host::as_nd;
using vk::host::float_like;
using vk::host::int_like;
using vk::host::to_numpy;

namespace {

// Copies the row into a new array that owns its data, so the result outlives the matrix. The copy
// treats the row as cols() adjacent doubles, which holds only while Mat is stored row by row.
py::array_t<double> row_array(const Mat& m, Index r) {
    py::array_t<double> a(m.cols());
    std::copy(m.row(r).data(), m.row(r).data() + m.cols(), a.mutable_data());
    return a;
}

// Copies n columns starting at c0. records_to_host uses it to cut a joined xh row into its two
// parts.
py::array_t<double> row_array(const Mat& m, Index r, Index c0, Index n) {
    py::array_t<double> a(n);
    for (Index k = 0; k < n; ++k) a.mutable_data()[k] = m(r, c0 + k);
    return a;
}

Vec vec_of(py::handle obj, const char* what, Index expect) {
    // An array with two or more axes is refused even when its size fits: for expect = 4, shape
    // (4,) passes and shape (1, 4) does not. A bare number passes when expect is 1. The size check
    // has to come before the copy, since v has room for exactly expect values.
    F64Array a = as_f64(obj, what);
    if (a.ndim() > 1 || Index(a.size()) != expect)
        throw ValueError(std::string(what) + " must hold " + std::to_string(expect) + " values");
    Vec v(expect);
    std::copy(a.data(), a.data() + a.size(), v.data());
    return v;
}

// Host list of step records: each a 10-tuple (x, h_prev, c_prev, f, i, g, o,
// c_new, tanh_c, xh) of separate arrays.
py::list records_to_host(const StepCache& k, Index I, Index H) {
    py::list out;
    for (Index t = 0; t < k.steps(); ++t) {
        // x and h_prev are not stored separately in the cache; both are cut from xh, which holds
        // the input followed by the previous hidden state. With I = 3 and H = 2, x is columns 0 to
        // 2 and h_prev columns 3 and 4, and the whole row is added again as the last element.
        out.append(py::make_tuple(row_array(k.xh, t, 0, I), row_array(k.xh, t, I, H), row_array(k.c_prev, t),
                                  row_array(k.f, t), row_array(k.i, t), row_array(k.g, t), row_array(k.o, t),
                                  row_array(k.c_new, t), row_array(k.tanh_c, t), row_array(k.xh, t)));
    }
    return out;
}

// The first T records of a host cache list back into the C++ form.
StepCache records_from_host(py::handle cache, Index T, Index I, Index H) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(cache);
    if (!PySequence_Check(cache.ptr())) throw TypeError("cache must be a list of step records");
    const Index n = Index(py::len(seq));
    // Fewer steps than records is fine, and the records after the first T are not read. More steps
    // than records is refused before anything is allocated.
    if (T > n) throw IndexError("list index out of range: T_limit exceeds the number of cached steps");
    StepCache k;
    k.resize(T, I, H);
    // The order here must match positions 2 to 8 of the host tuple, because the loop below pairs
    // them by index. Reordering one side alone would swap gate values without an error, since
    // these vectors all have length H.
    Mat* fields[] = {&k.c_prev, &k.f, &k.i, &k.g, &k.o, &k.c_new, &k.tanh_c};
    for (Index t = 0; t < T; ++t) {
        py::sequence rec = py::reinterpret_borrow<py::sequence>(seq[t]);
        const auto len = py::len(rec);
        // The length is checked before any field is read, and the messages follow the wording
        // Python uses when it unpacks a tuple of the wrong length.
        if (len != 10)
            throw ValueError(std::string(len > 10 ? "too many values to unpack (expected 10)"
                                                  : "not enough values to unpack (expected 10, got ") +
                             (len > 10 ? "" : std::to_string(len) + ")"));
        // f = 0 reads rec[2] into c_prev and f = 6 reads rec[8] into tanh_c. Elements 0 and 1 are
        // skipped because xh, read from rec[9], already holds both, so editing x or h_prev in a
        // host record has no effect here.
        for (int f = 0; f < 7; ++f) fields[f]->row(t) = vec_of(rec[std::size_t(2 + f)], "cache record", H).transpose();
        k.xh.row(t) = vec_of(rec[9], "cache record xh", I + H).transpose();
    }
    return k;
}

std::optional<Vec> opt_vec(py::handle v, const char* what, Index H) {
    // None stays distinct from a vector of zeros: the caller turns the empty result into a null
    // pointer and leaves the starting state to the cell.
    if (v.is_none()) return std::nullopt;
    return vec_of(v, what, H);
}

// ------------------------------------------------------------ cell passes for the host

// The cell's weights as the accelerated kernels take them (copies).
std::pair<py::array_t<double>, py::array_t<double>> cell_weights(const LSTMCell& c) {
    // One lock covers both copies, so W and b belong to the same state of the cell and no update
    // can fall between them.
    host::SharedLock l(c);
    return {to_numpy(c.W), to_numpy(c.b)};
}

py::tuple cell_forward_host(LSTMCell& c, py::handle x_seq, py::handle h0, py::handle c0) {
    // Two routes give the same form of result, a tuple of three. When the accelerated kernels are
    // available, the function is looked up in the Python package and its three results are passed
    // on as they are; otherwise the C++ cell runs and its records are turned into host tuples.
    if (accel::available()) {
        py::object fn = host::package_namespace().attr("optimized_lstm_cell_forward");
        auto [W, b] = cell_weights(c);
        py::object r = fn(as_f64(x_seq, "x_seq"), W, b, c.input_size, c.hidden_size);
        py::sequence s = py::reinterpret_borrow<py::sequence>(r);
        // The kernel is reached as a Python object, so nothing at compile time fixes what it
        // returns. The length is checked before the elements are indexed.
        if (py::len(s) != 3) throw ValueError("expected 3 values to unpack from optimized_lstm_cell_forward");
        return py::make_tuple(s[0], s[1], s[2]);
    }
    NdArray x = as_nd(x_seq, "x_seq");
    auto hv = opt_vec(h0, "h0", c.H());
    auto cv = opt_vec(c0, "c0", c.H());
    CellForward out;
    // hv and cv live outside the lambda, so the pointers to them stay valid for the whole pass.
    // They are converted beforehand, so a wrong length raises before the lock is taken.
    host::shared(c, [&] { c.forward(sequence_rows(x, c.I()), hv ? &*hv : nullptr, cv ? &*cv : nullptr, out); });
    return py::make_tuple(to_numpy(out.hs), to_numpy(out.cs), records_to_host(out.cache, c.I(), c.H()));
}

py::tuple cell_backward_host(LSTMCell& c, py::handle dhs, py::handle cache, py::handle dh_next, py::handle dc_next,
                             py::handle T_limit) {
    const Index H = c.H(), I = c.I();
    // Without a limit, the pass covers as many steps as the cache has records. An explicit T_limit
    // is taken as given, and a value beyond the cache is refused later, when the C++ route
    // converts the records.
    Index T = T_limit.is_none() ? Index(py::len(cache)) : Index(int_like(T_limit, "T_limit"));
    // Missing gradients from the following step are filled with zeros here, so both routes below
    // receive full vectors of length H.
    Vec dh = dh_next.is_none() ? Vec::Zero(H) : vec_of(dh_next, "dh_next", H);
    Vec dc = dc_next.is_none() ? Vec::Zero(H) : vec_of(dc_next, "dc_next", H);
    if (accel::available()) {
        py::object fn = host::package_namespace().attr("optimized_lstm_cell_backward");
        // The cache goes to the kernel as the host's own list, without conversion to a StepCache.
        // Of the pair of weights only W is passed, while the lock inside cell_weights still covers
        // the copying.
        py::object r = fn(as_f64(dhs, "dhs"), cache, cell_weights(c).first, c.input_size, c.hidden_size, to_numpy(dh),
                          to_numpy(dc), T);
        py::sequence s = py::reinterpret_borrow<py::sequence>(r);
        if (py::len(s) != 4) throw ValueError("expected 4 values to unpack from optimized_lstm_cell_backward");
        return py::make_tuple(s[0], s[1], s[2], s[3]);
    }
    Mat d = host::as_mat(dhs, "dhs");
    // A negative T would be an invalid matrix size, so the conversion is clamped to zero records,
    // while backward still receives T itself.
    StepCache k = records_from_host(cache, std::max<Index>(T, 0), I, H);
    CellBackward out;
    host::shared(c, [&] { c.backward(d, k, &dh, &dc, T, out); });
    return py::make_tuple(host::to_dict(out.grads), to_numpy(out.dx), to_numpy(out.dh), to_numpy(out.dc));
}

// ------------------------------------------------------------ arguments

py::object dict_item(py::handle d, const char* key) {
    py::object k = py::str(key);
    // Lists, tuples and strings also pass PyMapping_Check because they can be subscripted, so
    // PySequence_Check is needed to turn them away. A dict and its subclasses pass the first test
    // and fail the second, which is the combination accepted here.
    if (!PyMapping_Check(d.ptr()) || PySequence_Check(d.ptr()))
        throw TypeError("gradients must be given as a mapping of arrays");
    py::object obj = py::reinterpret_borrow<py::object>(d);
    // Membership is tested before the lookup so that a missing gradient raises KeyError with its
    // name, and so that a defaultdict does not quietly create the entry.
    if (!py::bool_(obj.attr("__contains__")(k))) throw KeyError(std::string("'") + key + "'");
    return obj[k];
}

// ------------------------------------------------------------ sample collections

std::vector<NdArray> samples_of(py::handle X) {
    std::vector<NdArray> out;
    // The collection is read through len() and integer indexing, so lists, tuples and arrays work
    // while a generator fails here.
    const auto n = py::len(X);
    for (std::size_t j = 0; j < n; ++j) {
        vk::check_interrupt();  // a huge sequence still ends at Ctrl-C
        NdArray x = as_nd(py::reinterpret_borrow<py::object>(X)[py::int_(j)], "X_val");
        // The network's pass refuses a sample without a time axis: refused here at once,
        // before the rest of a long (or huge 1-d) collection is read.
        if (x.ndim() == 0) throw TypeError("len() of unsized object: x_seq must have a time axis");
        out.push_back(std::move(x));
    }
    return out;
}

// Takes one number per sample, the first element of each target in flat order: a target [0.7, 0.2]
// contributes 0.7. The count n comes from the samples, so surplus targets are ignored and a list
// that is too short raises on its first missing index.
std::vector<double> first_targets(py::handle Y, std::size_t n) {
    std::vector<double> out;
    py::object y = py::reinterpret_borrow<py::object>(Y);
    for (std::size_t j = 0; j < n; ++j) {
        F64Array a = as_f64(y[py::int_(j)], "Y_val");
        if (a.size() == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0: empty target");
        out.push_back(a.data()[0]);
    }
    return out;
}

// Label bins: keys in order and their (low, high) ranges.
struct HostBins {
    // The two vectors run in parallel: labels[j] names ranges[j]. The labels are Python objects
    // and must be touched with the GIL held, whereas the ranges are plain numbers that can be
    // handed to code running without it.
    std::vector<py::object> labels;
    std::vector<Range> ranges;
};

HostBins bins_of(py::handle label_bins) {
    // The dict test comes first so that the usual case skips the import and the slower
    // abstract-class check. Other mapping types are accepted through collections.abc.Mapping.
    if (!PyDict_Check(label_bins.ptr()) &&
        !py::isinstance(label_bins, py::module_::import("collections.abc").attr("Mapping")))
        throw TypeError("label_bins must be a mapping of label -> (low, high) or None");
    HostBins b;
    py::object m = py::reinterpret_borrow<py::object>(label_bins);
    for (py::handle key : m.attr("keys")()) {
        py::object pair = m[key];
        py::sequence s = py::reinterpret_borrow<py::sequence>(pair);
        // The sequence test must stay to the left of the length test: for a bin given as a single
        // number, len() would raise its own error before this message could be used.
        if (!PySequence_Check(pair.ptr()) || py::len(s) != 2)
            throw ValueError("each label bin must be a (low, high) pair");
        b.labels.push_back(py::reinterpret_borrow<py::object>(key));
        b.ranges.push_back({float_like(s[0], "bin low"), float_like(s[1], "bin high")});
    }
    return b;
}

// Puts the host's labels back on a list of shares by position. s must hold at least one value per
// label, in the order bins_of read them.
py::dict shares_dict(const HostBins& b, const std::vector<double>& s) {
    py::dict d;
    for (std::size_t j = 0; j < b.labels.size(); ++j) d[b.labels[j]] = py::float_(s[j]);
    return d;
}

py::object quantiles_host(const LSTMEngine& e) {
    // Raising AttributeError makes hasattr(engine, 'quantiles') false until calibrate or an
    // assignment has set them. The dict below is built anew on each read, so changing it does not
    // change the engine; a new mapping has to be assigned.
    if (!e.quantiles) throw AttributeError("'LSTMEngine' object has no attribute 'quantiles' (calibrate creates it)");
    py::dict d;
    for (const auto& [k, v] : *e.quantiles) d[py::float_(k)] = py::make_tuple(v.first, v.second);
    return d;
}

// Accepts a bare number or an array of any shape and returns its first element, so a bound or mean
// stored as a one-element array works like a plain float.
double first_of(py::handle v, const char* what) {
    F64Array a = as_f64(v, what);
    if (a.size() == 0) throw IndexError(std::string(what) + " is empty: index 0 is out of bounds");
    return a.data()[0];
}

void set_quantiles(LSTMEngine& e, py::handle v) {
    if (!PyMapping_Check(v.ptr()) || PySequence_Check(v.ptr()))
        throw TypeError("quantiles must be a mapping of confidence level -> (lower, upper)");
    // The entries are gathered in a local first and moved into the engine once the last one has
    // converted. A bad entry therefore leaves the previous quantiles untouched, and no Python code
    // from the mapping runs while the lock is held. An empty mapping counts as set, with no levels
    // in it.
    Quantiles q;
    py::object m = py::reinterpret_borrow<py::object>(v);
    for (py::handle key : m.attr("keys")()) {
        py::object pair = m[key];
        if (!PySequence_Check(pair.ptr()) || py::len(pair) != 2)
            throw ValueError("each quantile entry must be a (lower, upper) pair");
        py::sequence s = py::reinterpret_borrow<py::sequence>(pair);
        q.push_back({float_like(key, "quantile level"), {first_of(s[0], "lower bias"), first_of(s[1], "upper bias")}});
    }
    host::ExclusiveLock l(e);
    e.quantiles = std::move(q);
}

// The report's dict; its label shares keyed by the host's bin labels (None without bins).
py::dict report_dict(const UncertaintyReport& r, const HostBins* bins) {
    py::dict d = host::to_dict(r);
    // Replaces whatever to_dict stored under this key, because the report itself knows the shares
    // by position and not by label. Both arms are wrapped in py::object since the conditional
    // needs a single type.
    d["label_confidence"] = (bins && r.label_confidence) ? py::object(shares_dict(*bins, *r.label_confidence))
                                                         : py::object(py::none());
    return d;
}

void check_dropout(const LSTMEngine& e) {
    // At a dropout of exactly 1, the kept share 1 - dropout is 0 and cannot be divided by; 0.1
    // leaves 0.9 and passes. The check uses no Python object, so callers run it inside their
    // locked section with the GIL released, where the value tested is also the value used.
    if (1.0 - e.dropout == 0.0) throw ZeroDivisionError("float division by zero");
}

// A setting of the engine as a read-write attribute, converted with `from`.
template <class V, class From> void engine_setting(py::class_<LSTMEngine, std::shared_ptr<LSTMEngine>>& c,
                                                  const char* name, V LSTMEngine::*member, From from) {
    // The setter converts the value before it takes the lock, so a failed conversion changes
    // nothing and no Python code runs under the lock. The getter returns a copy made under the
    // shared lock. name is captured as a bare pointer and has to outlive the class, which string
    // literals do.
    c.def_property(
        name,
        [member](const LSTMEngine& e) -> V {
            host::SharedLock l(e);
            return e.*member;
        },
        [member, name, from](LSTMEngine& e, py::handle v) {
            V value = from(v, name);
            host::ExclusiveLock l(e);
            e.*member = std::move(value);
        });
}

std::optional<double> opt_number(py::handle v, const char* name) {
    // None empties the setting instead of raising, so a script can reset a calibrated value such
    // as residual_std.
    if (v.is_none()) return std::nullopt;
    return float_like(v, name);
}

// The warning fit_stm prints when its targets look like raw class indices: an
// integer vector of at most 20 distinct values (listed as the host prints them).
std::optional<std::string> class_index_warning(const py::array& Y) {
    const char kind = Y.dtype().kind();
    // The dtype decides, not the values: [0, 1, 2] as integers is a candidate, while the same
    // labels stored as floats or booleans give no warning. A column vector of shape (n, 1) is
    // passed over as well.
    if (Y.ndim() != 1 || (kind != 'i' && kind != 'u')) return std::nullopt;
    py::object uniq = py::module_::import("numpy").attr("unique")(Y);
    // For [0, 1, 1, 2] the three distinct values are listed in the message; a vector with 21 or
    // more distinct integers is taken as a genuine target. The text is built here because it needs
    // numpy and the GIL, and fit_stm runs without the GIL.
    if (py::len(uniq) > 20) return std::nullopt;
    return "[⚠️] fit_stm: Y looks like raw class indices (unique values: " + py::str(uniq).cast<std::string>() +
           ") — LSTM regression on unbounded class integers is semantically wrong. Pass a genuine continuous target "
           "(confidence score or normalized value) instead.";
}

// The host pipeline a model holds takes part in the cycle collector (a pipeline
// usually holds its models in turn). An engine also reports the pipeline of a
// network that only it holds.
void traverse_network(LSTMNetwork& n, host::GcVisit& visit) { host::visit_pipeline(visit, PipelinePtr(n.pipeline)); }
// Dropping the link breaks a cycle between a network and the pipeline that holds it, after which
// normal reference counting can free both.
void clear_network(LSTMNetwork& n) { n.pipeline = nullptr; }
void traverse_engine(LSTMEngine& e, host::GcVisit& visit) {
    host::visit_pipeline(visit, PipelinePtr(e.pipeline));
    // A count of 1 means the engine is the sole owner, so no Python wrapper exists that would
    // report the network's pipeline itself. With a wrapper alive the count is at least 2, and
    // reporting here too would show the collector the same reference twice.
    if (e.model && e.model.use_count() == 1) traverse_network(*e.model, visit);
}
void clear_engine(LSTMEngine& e) {
    e.pipeline = nullptr;
    // The same ownership test as in the traversal: a network that someone else still holds must
    // keep its pipeline when this engine is collected.
    if (e.model && e.model.use_count() == 1) clear_network(*e.model);
}

// The pipeline a model reads its QVR score and threshold from, as the host object it is.
template <class T, class Cls> void pipeline_property(Cls& c) {
    // The link is resolved before the exclusive lock is taken, so an object that cannot serve as a
    // pipeline raises and leaves the old one in place. Reading goes through the shared lock and
    // converts the link back to a host object.
    c.def_property(
        "pipeline",
        [](const T& m) {
            host::SharedLock l(m);
            return host::pipeline_object(m.pipeline);
        },
        [](T& m, py::object v) {
            auto p = host::pipeline_link(v);
            host::ExclusiveLock l(m);
            m.pipeline = std::move(p);
        });
}

}  // namespace

VK_BIND(LSTMCell) {
    py::class_<LSTMCell, std::shared_ptr<LSTMCell>> c(
        m, "LSTMCell", "One LSTM cell for one time step and its gate layout in one concatenated weight matrix.");
    host::def_binary_form(c, "LSTMCell");
    c.def(py::init([](py::object input_size, py::object hidden_size, py::object seed) {
              return std::make_shared<LSTMCell>(int_like(input_size, "input_size"), int_like(hidden_size, "hidden_size"),
                                                int_like(seed, "seed"));
          }),
          py::arg("input_size"), py::arg("hidden_size"), py::arg("seed") = 42);
    // The sizes cannot be assigned because the weights are laid out from them: W has 4 * H rows
    // and I + H columns. An input of 3 and a hidden size of 2 give an 8 by 5 matrix and 8 biases.
    c.def_readonly("input_size", &LSTMCell::input_size);
    c.def_readonly("hidden_size", &LSTMCell::hidden_size);
    host::array_property(c, "W", &LSTMCell::W);
    host::array_property(c, "b", &LSTMCell::b);
    host::array_property(c, "Wy", &LSTMCell::Wy);
    host::array_property(c, "by", &LSTMCell::by);
    // Each name cuts one gate's block of H entries out of a stacked vector, in the order the gates
    // are stored. With H = 2, _f is v[0:2], _i is v[2:4], _g is v[4:6] and _o is v[6:], left open
    // at the end. Given a numpy array, the slice is a view, so writing to it changes v.
    const char* names[] = {"_f", "_i", "_g", "_o"};
    for (int k = 0; k < 4; ++k) {
        c.def(names[k], [k](const LSTMCell& s, py::handle v) -> py::object {
            py::object a = py::module_::import("numpy").attr("asarray")(v);
            const py::ssize_t H = s.hidden_size;
            py::object stop = k == 3 ? py::object(py::none()) : py::object(py::int_((k + 1) * H));
            return a[py::slice(py::int_(k * H), stop, py::none())];
        }, py::arg("v"));
    }
    c.def("forward", &cell_forward_host, py::arg("x_seq"), py::arg("h0") = py::none(), py::arg("c0") = py::none(),
          "Runs the cell over a sequence: (hidden states, cell states, per-step gate records).");
    c.def("backward", &cell_backward_host, py::arg("dhs"), py::arg("cache"), py::arg("dh_next") = py::none(),
          py::arg("dc_next") = py::none(), py::arg("T_limit") = py::none(),
          "Backpropagation through time from the hidden-state gradients: (cell gradients, input gradients).");
}

VK_BIND(LSTMNetwork) {
    py::class_<LSTMNetwork, std::shared_ptr<LSTMNetwork>> c(
        m, "LSTMNetwork",
        host::gc_support<LSTMNetwork, std::shared_ptr<LSTMNetwork>>(&traverse_network, &clear_network),
        "An LSTM cell followed by a linear head, trained many-to-one on a sequence-level target.");
    host::def_binary_form(c, "LSTMNetwork");
    c.def(py::init([](py::object pipeline, py::object input_size, py::object hidden_size, py::object output_size,
                      py::object seed) {
              return std::make_shared<LSTMNetwork>(host::pipeline_link(pipeline), int_like(input_size, "input_size"),
                                                   int_like(hidden_size, "hidden_size"),
                                                   int_like(output_size, "output_size"), int_like(seed, "seed"));
          }),
          py::arg("pipeline"), py::arg("input_size"), py::arg("hidden_size"), py::arg("output_size"),
          py::arg("seed") = 0);
    // Hands out the network's own cell, not a copy, so its attributes show the weights that
    // training updates. The attribute itself cannot be pointed at another cell.
    c.def_readonly("cell", &LSTMNetwork::cell);
    // The network owns this object and Python gets a plain reference, so reference_internal keeps
    // the network alive as long as the reference is held. A null pointer reads as None.
    c.def_property_readonly(
        "weight_shaper", [](LSTMNetwork& n) { return n.weight_shaper.get(); }, py::return_value_policy::reference_internal);
    host::array_property<host::Reshape::Any>(c, "Wy", &LSTMNetwork::Wy);
    host::array_property(c, "by", &LSTMNetwork::by);
    pipeline_property<LSTMNetwork>(c);
    host::value_property(c, "_trained", &LSTMNetwork::trained);
    host::value_property(c, "_grad_norm_history", &LSTMNetwork::grad_norm_history);
    c.def("forward", [](LSTMNetwork& n, py::handle x_seq) {
        NdArray x = as_nd(x_seq, "x_seq");
        NetForward f = host::nogil([&] { return n.run_forward(x); });
        return py::make_tuple(to_numpy(f.preds), to_numpy(f.cell.hs), to_numpy(f.cell.cs),
                              records_to_host(f.cell.cache, n.cell->I(), n.cell->H()));
    }, py::arg("x_seq"),
       "Runs the cell and the head over a sequence: (predictions, hidden states, cell states, gate records).");
    {
        // The options object restores the previous settings when it is destroyed, so the braces
        // limit the change to loss_mse: its docstring is the text below without a generated
        // signature line.
        py::options plain;
        plain.disable_function_signatures();
        c.def("loss_mse", [](LSTMNetwork&, py::handle preds, py::handle targets, py::handle AMR) {
            double amr = float_like(AMR, "AMR");
            Mat p = host::as_mat(preds, "preds");
            F64Array t = as_f64(targets, "targets");
            Vec tv = Eigen::Map<const Vec>(t.data(), Index(t.size()));
            LossResult r = LSTMNetwork::loss_mse(p, tv, amr);
            return py::make_tuple(r.loss, to_numpy(r.dpreds));
        }, py::arg("preds"), py::arg("targets"), py::arg("AMR"),
              "Many-to-one loss: only the final timestep's prediction is\n"
              "compared against the single sequence-level target.");
    }
    c.def("backward", [](LSTMNetwork& n, py::handle dpreds, py::handle hs, py::handle cache) {
        Mat d = host::as_mat(dpreds, "dpreds");
        Mat h = host::as_mat(hs, "hs");
        // Works on the steps that both arrays cover: 20 rows of dpreds and 18 of hs give 18, and
        // the cache must then hold at least 18 records.
        const Index minT = std::min(d.rows(), h.rows());
        StepCache k = records_from_host(cache, minT, n.cell->I(), n.cell->H());
        NetBackward b;
        host::shared(n, [&] { n.backward(d, h, k, b); });
        // update looks the head's gradients up under these exact keys, so its out_grads argument
        // can be this dict unchanged.
        py::dict og;
        og["dWy"] = to_numpy(b.out.dWy);
        og["dby"] = to_numpy(b.out.dby);
        return py::make_tuple(host::to_dict(b.cell), og, to_numpy(b.dx));
    }, py::arg("dpreds"), py::arg("hs"), py::arg("cache"),
       "Gradients of the cell and the head from the prediction gradients: (cell grads, head grads, input grads).");
    c.def("update", [](LSTMNetwork& n, py::handle cell_grads, py::handle out_grads, py::handle lr_,
                       py::handle max_norm_) {
        const double lr = float_like(lr_, "lr"), max_norm = float_like(max_norm_, "max_norm");
        const char* keys[] = {"dW", "db", "dWy", "dby"};
        py::object items[4] = {dict_item(cell_grads, keys[0]), dict_item(cell_grads, keys[1]),
                               dict_item(out_grads, keys[2]), dict_item(out_grads, keys[3])};
        py::array_t<double> arrs[4];
        for (int k = 0; k < 4; ++k) arrs[k] = as_f64(items[k], keys[k]);  // the caller's own array when it is contiguous float64
        // The head is checked before O is read, because the expected shapes of dWy and dby below
        // are derived from it.
        host::shared(n, [&] { n.check_head(); });
        const Index H = n.cell->H(), I = n.cell->I(), O = n.O();
        auto to_mat = [](const py::array_t<double>& a, Index r, Index c, const char* what) {
            // The number of values is compared, not the shape, and the values are then read in row
            // order. For H = 2, I = 3 and O = 1, dW needs 40 values, db 8, dWy 2 and dby 1. A
            // mismatch raises before update is called, so the weights stay as they were.
            if (Index(a.size()) != r * c) throw ValueError(std::string(what) + " does not match its parameter's shape");
            return Mat(Eigen::Map<const Mat>(a.data(), r, c));
        };
        CellGrads cg;
        OutGrads og;
        // These are copies, so the clipping inside update does not reach the caller's arrays; the
        // loop at the end carries it back.
        cg.dW = to_mat(arrs[0], 4 * H, I + H, "dW");
        cg.db = to_mat(arrs[1], 4 * H, 1, "db");
        og.dWy = to_mat(arrs[2], O, H, "dWy");
        og.dby = to_mat(arrs[3], O, 1, "dby");
        host::exclusive(n, [&] { n.update(cg, og, lr, max_norm); });
        // Clipping scales the caller's gradient arrays in place.
        const double* scaled[4] = {cg.dW.data(), cg.db.data(), og.dWy.data(), og.dby.data()};
        for (int k = 0; k < 4; ++k) {
            // An array is written back only if as_f64 returned the caller's own object. A float32
            // gradient was converted to a temporary, so the original keeps its unclipped values,
            // and a read-only array is left alone.
            if (!arrs[k].writeable() || !items[k].is(arrs[k])) continue;
            std::copy(scaled[k], scaled[k] + arrs[k].size(), arrs[k].mutable_data());
        }
    }, py::arg("cell_grads"), py::arg("out_grads"), py::arg("lr") = 0.001, py::arg("max_norm") = 5.0,
       "Applies the gradients with a step of lr after clipping their global norm to max_norm.");
    c.def("train_step", [](LSTMNetwork& n, py::handle x_seq, py::handle targets, py::handle lr_, py::handle AMR,
                           bool log_grad_health) {
        const double lr = float_like(lr_, "lr");
        // None becomes an empty optional rather than a number, so the network can tell that no AMR
        // was given.
        const auto amr = opt_number(AMR, "AMR");
        NdArray x = as_nd(x_seq, "x_seq");
        F64Array t = as_f64(targets, "targets");
        Vec tv = Eigen::Map<const Vec>(t.data(), Index(t.size()));
        Mat preds;
        // The weights change here, so the step holds the exclusive lock. preds is filled through
        // the pointer while locked and turned into an array afterwards, once the GIL is held
        // again.
        const double loss = host::exclusive(n, [&] { return n.train_step(x, tv, lr, amr, log_grad_health, &preds); });
        return py::make_tuple(loss, to_numpy(preds));
    }, py::arg("x_seq"), py::arg("targets"), py::arg("lr") = 0.001, py::arg("AMR") = py::none(),
          py::arg("log_grad_health") = true, "One training step on one sequence and its target: (loss, predictions).");
}

VK_BIND(LSTMEngine) {
    using C = py::class_<LSTMEngine, std::shared_ptr<LSTMEngine>>;
    C c(m, "LSTMEngine", host::gc_support<LSTMEngine, std::shared_ptr<LSTMEngine>>(&traverse_engine, &clear_engine),
        "The three confidence layers (Monte-Carlo dropout, gate uncertainty, calibrated prediction intervals) "
        "added to a trained LSTMNetwork, and their use.");
    host::def_binary_form(c, "LSTMEngine");
    c.def(py::init([](py::object pipeline, std::shared_ptr<LSTMNetwork> model, py::object dropout,
                      py::object n_samples) {
              // pybind11 turns None into a null shared_ptr, so it has to be refused here before
              // the engine stores it. The engine shares the given network instead of copying it,
              // and training through one is visible through the other.
              if (!model) throw TypeError("model_network must be an LSTMNetwork");
              return std::make_shared<LSTMEngine>(host::pipeline_link(pipeline), model, float_like(dropout, "dropout"),
                                                  int_like(n_samples, "n_samples"));
          }),
          py::arg("pipeline"), py::arg("model_network"), py::arg("dropout") = 0.1, py::arg("n_samples") = 50);
    pipeline_property<LSTMEngine>(c);
    c.def_property(
        "model",
        [](const LSTMEngine& e) {
            host::SharedLock l(e);
            return e.model;
        },
        [](LSTMEngine& e, std::shared_ptr<LSTMNetwork> v) {
            if (!v) throw TypeError("model must be an LSTMNetwork");
            host::ExclusiveLock l(e);
            e.model = std::move(v);
        });
    engine_setting(c, "dropout", &LSTMEngine::dropout, float_like);
    engine_setting(c, "n_samples", &LSTMEngine::n_samples, int_like);
    // The two residual settings use opt_number, so None is a valid value for them, unlike dropout
    // and n_samples above.
    engine_setting(c, "residual_std", &LSTMEngine::residual_std, opt_number);
    engine_setting(c, "residual_mean", &LSTMEngine::residual_mean, opt_number);
    host::optional_property(c, "calibration_coverage", &LSTMEngine::calibration_coverage, host::Writable, float_like);
    host::optional_property(c, "n_calibration_samples", &LSTMEngine::n_calibration_samples, host::Writable, int_like);
    c.def_property("quantiles", &quantiles_host, &set_quantiles);

    c.def("calibrate_residual", [](LSTMEngine& e, py::handle X_val, py::handle Y_val) {
        // The samples are read first because their number decides how many targets are taken. Both
        // conversions finish before the exclusive lock, so a malformed entry raises without
        // changing the engine.
        auto X = samples_of(X_val);
        auto y = first_targets(Y_val, X.size());
        host::exclusive(e, [&] { e.calibrate_residual(X, y); });
    }, py::arg("X_val"), py::arg("Y_val"),
       "Sets residual_mean, residual_std and the coverage from the errors on validation sequences.");
    c.def("_mc_forward", [](LSTMEngine& e, py::handle x_seq) {
        NdArray x = as_nd(x_seq, "x_seq");
        Mat s = host::shared(e, [&] {
            check_dropout(e);
            // Runs a single pass and returns its row as a 1-d array.
            return e.mc_passes(x, 1);
        });
        return to_numpy(Vec(s.row(0).transpose()));
    }, py::arg("x_seq"));
    c.def("_gate_uncertainty", [](LSTMEngine& e, py::handle x_seq, py::handle AMR) {
        const double amr = float_like(AMR, "AMR");
        NdArray x = as_nd(x_seq, "x_seq");
        return to_numpy(host::shared(e, [&] { return e.gate_uncertainty(x, amr); }));
    }, py::arg("x_seq"), py::arg("AMR"));
    c.def("calibrate", [](LSTMEngine& e, py::handle X_val, py::handle Y_val) {
        auto X = samples_of(X_val);
        auto y = first_targets(Y_val, X.size());
        host::exclusive(e, [&] { e.calibrate(X, y); });
    }, py::arg("X_val"), py::arg("Y_val"),
       "Sets residual_mean, residual_std and the interval quantiles from the validation residuals.");
    c.def("_interval", [](LSTMEngine& e, py::handle mc_mean, py::handle confidence_level) {
        // The mean may come as an array, in which case the interval is built around its first
        // element.
        const double mval = first_of(mc_mean, "mc_mean");
        const double level = float_like(confidence_level, "confidence_level");
        Range r = host::shared(e, [&] { return e.interval(mval, level); });
        return py::make_tuple(r.first, r.second);
    }, py::arg("mc_mean"), py::arg("confidence_level"));
    c.def("_label_confidence_empirical", [](LSTMEngine&, py::handle mc_samples_last, py::handle label_bins) {
        HostBins b = bins_of(label_bins);
        F64Array a = as_f64(mc_samples_last, "mc_samples_last");
        Vec s = Eigen::Map<const Vec>(a.data(), Index(a.size()));
        // Needs nothing from the engine's state: the ranges go in without their labels, and
        // shares_dict pairs the results with the labels again by position.
        return shares_dict(b, LSTMEngine::label_shares(s, b.ranges));
    }, py::arg("mc_samples_last"), py::arg("label_bins"));
    c.def("fit_stm", [](LSTMEngine& e, py::handle X_, py::handle Y_, py::handle epochs, py::handle hidden,
                        py::handle lr, py::handle seq_len, py::handle print_every) {
        FitOptions opt;
        opt.epochs = int_like(epochs, "epochs");
        opt.lr = float_like(lr, "lr");
        opt.print_every = int_like(print_every, "print_every");
        // Refused up front instead of partway through training. With epochs = 0 no epoch runs, so
        // a print_every of 0 is let through.
        if (opt.print_every == 0 && opt.epochs >= 1) throw ZeroDivisionError("integer modulo by zero");
        NdArray X = as_nd(X_, "X");
        // Y is kept in its original dtype for the warning check, since integer targets can no
        // longer be recognised once as_nd has turned them into doubles.
        py::array Yarr = py::module_::import("numpy").attr("asarray")(Y_);
        if (Yarr.ndim() == 0) throw TypeError("len() of unsized object: Y must hold one target per sample");
        opt.class_index_warning = class_index_warning(Yarr);
        NdArray Yn = as_nd(Yarr, "Y");
        std::vector<Vec> Y;
        for (Index j = 0; j < Index(Yn.shape[0]); ++j) {
            NdArray s = sample_of(Yn, j);
            // Flattens each target into a Vec that owns its values, which is needed because s is
            // gone at the end of the iteration.
            Y.push_back(Eigen::Map<const Vec>(s.ptr(), Index(s.size())));
        }
        // The exclusive lock lasts for the whole training run, so other calls that lock this
        // engine wait until it ends.
        host::exclusive(e, [&] { e.fit_stm(X, Y, opt); });
    }, py::arg("X"), py::arg("Y"), py::arg("epochs") = 50, py::arg("hidden") = 32, py::arg("lr") = 0.005,
          py::arg("seq_len") = 20, py::arg("print_every") = 5,
          "Trains the network on 80% of the sequences and calibrates the residual spread on the rest.");
    // Works on the engine passed as an argument, not on the object the method is called on, and
    // that argument is also the one locked.
    c.def("lstm_optimal_samples", [](LSTMEngine&, std::shared_ptr<LSTMEngine> engine, py::handle x_seq,
                                     py::handle tolerance, py::object max_n) -> py::object {
        if (!engine) throw TypeError("engine must be an LSTMEngine");
        const double tol = float_like(tolerance, "tolerance");
        // Accepts Python and numpy integers and raises TypeError for a float such as 500.0,
        // instead of rounding it. The call returns a new reference, which reinterpret_steal takes
        // over so that it is released.
        PyObject* idx = PyNumber_Index(max_n.ptr());
        if (!idx) throw py::error_already_set();
        const std::int64_t mx = py::reinterpret_steal<py::int_>(idx).cast<std::int64_t>();
        NdArray x = as_nd(x_seq, "x_seq");
        const std::int64_t n = host::shared(*engine, [&] {
            // With max_n at 10 or below, a dropout of 1 is not refused here; above that the check
            // runs before the first pass.
            if (mx > 10) check_dropout(*engine);
            return LSTMEngine::optimal_samples(*engine, x, tol, mx);
        });
        if (n == mx) return max_n;  // not converged: the given object itself
        return py::int_(n);
    }, py::arg("engine"), py::arg("x_seq"), py::arg("tolerance") = 0.005, py::arg("max_n") = 500,
       "The smallest number of Monte-Carlo passes (step 10) at which the spread estimate settles.");
    c.def("derive_bins_from_data", [](LSTMEngine&, py::handle y_values, py::handle n_bins_, py::object labels,
                                      py::object value_range) {
        NdArray y = as_nd(y_values, "y_values");
        const std::int64_t n_bins = int_like(n_bins_, "n_bins");
        std::optional<Range> vr;
        // Whether value_range was given and whether it counts as true are passed on separately.
        // None leaves vr empty and this flag false.
        bool truthy = false;
        if (!value_range.is_none()) {
            truthy = host::truth(value_range);
            vr = Range{float_like(value_range[py::int_(0)], "value_range"), float_like(value_range[py::int_(1)], "value_range")};
        }
        const BinRanges b = host::nogil([&] { return LSTMEngine::derive_bins(y.data, n_bins, vr, truthy); });
        // The default names are made after the ranges, because they depend on the result as well
        // as on n_bins. Labels from the caller are read by index, so there must be one for each
        // range.
        if (labels.is_none()) labels = py::cast(LSTMEngine::default_bin_labels(b, n_bins));
        py::dict out;
        for (std::size_t i = 0; i < b.ranges.size(); ++i) {
            // The dominant-value branch's first range is always "Base".
            py::object key = (b.kind == BinRanges::Dominant && i == 0) ? py::object(py::str("Base"))
                                                                      : py::object(labels[py::int_(i)]);
            // Ranges that share a label overwrite each other, and the last one stays, so repeated
            // labels give a dict with fewer entries than ranges.
            out[key] = py::make_tuple(b.ranges[i].first, b.ranges[i].second);
        }
        return out;
    }, py::arg("y_values"), py::arg("n_bins") = 4, py::arg("labels") = py::none(), py::arg("value_range") = py::none(),
       "Label bins {label: (low, high)} that split observed target values into n_bins ranges.");
    c.def("predict", [](LSTMEngine& e, py::handle x_seq, py::handle label_bins, py::handle confidence_level) {
        std::optional<HostBins> bins;
        if (!label_bins.is_none()) bins = bins_of(label_bins);
        const double level = float_like(confidence_level, "confidence_level");
        NdArray x = as_nd(x_seq, "x_seq");
        // A shared lock is enough, so predictions can overlap with one another but not with
        // training or calibration. The pointer to the ranges stays valid because bins outlives the
        // lambda, and the labels are not touched until report_dict runs with the GIL held.
        UncertaintyReport r = host::shared(e, [&] {
            check_dropout(e);
            return e.predict(x, bins ? &bins->ranges : nullptr, level);
        });
        return report_dict(r, bins ? &*bins : nullptr);
    }, py::arg("x_seq"), py::arg("label_bins") = py::none(), py::arg("confidence_level") = 0.9,
       "Uncertainty report of a sequence: prediction, Monte-Carlo mean and spread, gate uncertainty, interval.");
    // Describes the network passed in, which need not be the one this engine holds.
    c.def("architectural_summary", [](LSTMEngine&, std::shared_ptr<LSTMNetwork> model) {
        if (!model) throw TypeError("model must be an LSTMNetwork");
        host::nogil([&] { LSTMEngine::architectural_summary(*model); });
    }, py::arg("model"), "Prints the network's sizes and parameter counts as a table.");
}
