// Host forms of the explanation module's inputs and records.
#include "explain/bind_explain_args.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vk::host {

// The stored count is split into whole seconds, rounded down, and a remainder of 0 to 999999
// microseconds, which is the range datetime accepts. Plain integer division rounds toward zero, so
// negative times are negated and rounded up first: -1500000 gives sec -2 and us 500000.
py::object HostCodec<explain::LocalTime>::to(const explain::LocalTime& t) {
    const std::int64_t sec = t.micros >= 0 ? t.micros / 1000000 : -((-t.micros + 999999) / 1000000);
    const std::int64_t us = t.micros - sec * 1000000;
    py::object dt = py::module_::import("datetime").attr("datetime");
    // Passing whole seconds and setting the microseconds afterwards keeps a floating-point
    // timestamp, and its rounding, out of the result.
    return dt.attr("fromtimestamp")(sec).attr("replace")(py::arg("microsecond") = us);
}

}  // namespace vk::host

namespace vk::explain::bind {
namespace {

// A missing key surfaces as the host's own lookup error, so callers test optional keys with
// has_key first.
py::object item(py::handle mapping, const char* key) { return py::reinterpret_borrow<py::object>(mapping)[key]; }

bool has_key(py::handle mapping, const char* key) {
    return py::reinterpret_borrow<py::object>(mapping).contains(py::str(key));
}

// Tells arrays and NumPy scalars, which carry a shape, from plain lists, tuples and numbers.
bool has_shape(py::handle obj) { return py::hasattr(obj, "shape"); }

// The clip applies to the mean and not to each value: 0.5 and 2.5 average 1.5, which gives 1.0.
// With n of 0 the division yields NaN, and a NaN mean is returned as it is.
double mean_clipped(const double* v, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += v[i];
    const double m = s / static_cast<double>(n);
    return std::isnan(m) ? m : std::clamp(m, 0.0, 1.0);
}

// argmax over the values (the first NaN wins, as the host's argmax has it) and
// the confidence there: the value itself for a vector, else the sub-array at
// that index of the first axis, reduced to its mean clipped to [0, 1].
Verdict arg_max(const NdArray& first) {
    // A 0-dimensional array has no axis to search, and an empty one has no maximum; both are
    // refused before data[0] is read below.
    if (first.ndim() == 0) throw IndexError("invalid index to scalar variable.");
    if (first.data.empty()) throw ValueError("attempt to get argmax of an empty sequence");
    std::size_t best = 0;
    for (std::size_t j = 0; j < first.size(); ++j) {
        // Comparisons with NaN are false, so without this test a later NaN would be passed over.
        // The strict comparison below keeps the earliest of equal maxima.
        if (std::isnan(first.data[j])) {
            best = j;
            break;
        }
        if (first.data[j] > first.data[best]) best = j;
    }
    if (first.ndim() == 1) return {static_cast<std::int64_t>(best), first.data[best]};
    // The winning position counts through all values, yet it is used as an index of the first
    // axis. In a (2, 3) array a maximum at position 1 selects row 1, values 3 to 5, while one at
    // position 4 is out of bounds and throws.
    const auto rows = static_cast<std::size_t>(first.shape[0]);
    if (best >= rows)
        throw IndexError("index " + std::to_string(best) + " is out of bounds for axis 0 with size " +
                         std::to_string(rows));
    // The data is not empty here, so rows cannot be zero.
    const std::size_t width = first.size() / rows;
    return {static_cast<std::int64_t>(best), mean_clipped(first.ptr() + best * width, width)};
}

// The first element of an array along its first axis.
NdArray first_of(const NdArray& a) {
    NdArray out;
    // The input needs at least one dimension and one entry on its first axis; first_row checks
    // both before calling. A (2, 3, 4) array gives shape (3, 4), filled from the first 12 values
    // of the row-major data.
    out.shape.assign(a.shape.begin() + 1, a.shape.end());
    const auto n = static_cast<std::ptrdiff_t>(NdArray::count(out.shape));
    out.data.assign(a.data.begin(), a.data.begin() + n);
    return out;
}

// Index -1 goes through the host's indexing, so lists and arrays both work and an empty sequence
// raises there.
py::object last(py::handle seq) { return py::reinterpret_borrow<py::object>(seq)[py::int_(-1)]; }

// Each entry goes through str(), so entries that are not text are accepted too. A bare string
// passed as seq would be split into its characters.
std::vector<std::string> words_of(py::handle seq) {
    std::vector<std::string> out;
    for (py::handle w : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(host::utf8_pass(py::str(w)));
    return out;
}

LstmExplanation lstm_of(py::handle r) {
    LstmExplanation e;
    e.mc_confidence = host::float_like(item(r, "mc_confidence"), "mc_confidence");
    e.mc_std = host::float_like(item(r, "mc_std"), "mc_std");
    e.gate_stability = host::float_like(item(r, "gate_stability"), "gate_stability");
    // The bounds are read by position, low then high, so a list, tuple or array serves; further
    // entries are ignored.
    py::object iv = item(r, "interval");
    e.interval = {host::float_like(iv[py::int_(0)], "interval"), host::float_like(iv[py::int_(1)], "interval")};
    e.overall = host::float_like(item(r, "overall"), "overall");
    e.dominant_label = host::to_value(item(r, "dominant_label"));
    e.dominant_prob = host::float_like(item(r, "dominant_prob"), "dominant_prob");
    return e;
}

}  // namespace

std::optional<Attention> attention_arg(py::handle obj, bool check_len) {
    if (obj.is_none()) return std::nullopt;
    // A negative length means the host has already set an exception; it is passed on before any
    // conversion is tried.
    if (check_len && PyObject_Length(obj.ptr()) < 0) throw py::error_already_set();
    Attention a;
    // The weights are kept twice: as numbers to compute with, and as the value that was given.
    a.w = host::as_nd(obj, "attn_weights");
    a.given = host::to_value(obj);
    // Real arrays need no notes on their form. For other objects the type names of the object and
    // of its first entry are recorded when these lack a shape.
    if (!py::isinstance<py::array>(obj)) {
        if (!has_shape(obj)) a.shapeless = host::type_name(obj);
        // Entry 0 is fetched only once the converted weights show a non-empty first axis, so an
        // empty list is not indexed.
        if (a.w.ndim() > 0 && a.w.shape[0] > 0) {
            py::object first = py::reinterpret_borrow<py::object>(obj)[py::int_(0)];
            if (!has_shape(first)) a.first_shapeless = host::type_name(first);
            a.first_is_sequence = PyList_Check(first.ptr()) || PyTuple_Check(first.ptr());
        }
    }
    return a;
}

InputText input_text(py::handle obj) {
    InputText t;
    t.value = host::to_value(obj);
    t.kind = host::type_name(obj);
    // For anything but a str, utf8 is left as it was constructed, and kind and value describe the
    // input.
    if (PyUnicode_Check(obj.ptr())) {
        // The stored value's own text is used when it has one; otherwise the str object is
        // converted directly.
        if (const std::string* s = t.value.text()) t.utf8 = *s;
        else t.utf8 = host::utf8_pass(py::reinterpret_borrow<py::str>(obj));
    }
    return t;
}

Verdict first_row(py::handle probs, const char* what) {
    NdArray a = host::as_nd(probs, what);
    // The three shapes are settled in order: no dimension is an error, one dimension is the row
    // itself, and deeper blocks use their first entry, so (2, 3) is judged on its first three
    // values.
    if (a.ndim() == 0) throw IndexError("too many indices for array: array is 0-dimensional, but 1 were indexed");
    if (a.ndim() == 1) return arg_max(a);
    // A block such as (0, 3) has no first row, and first_of would read past its empty data.
    if (a.shape[0] == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    return arg_max(first_of(a));
}

Verdict dense_verdict(py::handle probs) {
    // The normal reading comes first, and an ordinary failure of it leads to the fallbacks below.
    // Errors raised by the fallbacks themselves reach the caller.
    try {
        return first_row(probs, "mlp_probs");
    } catch (const HostInterrupt&) {
        throw;
    } catch (py::error_already_set& e) {
        // Host exceptions outside Exception, such as KeyboardInterrupt and SystemExit, are not
        // failures of the reading and must pass. This handler stands before the std::exception
        // one, which would otherwise swallow them.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
    }
    // A plain float is taken as the class itself, with a fixed confidence of 0.15: 2.0 gives class
    // 2 at 0.15.
    if (PyFloat_Check(probs.ptr())) return {host::int_saturating(probs, "mlp_probs"), 0.15};
    py::object first = py::reinterpret_borrow<py::object>(probs)[py::int_(0)];
    return arg_max(host::as_nd(first, "mlp_probs[0]"));
}

py::object as_rows(py::handle probs) {
    // Only a NumPy array is reshaped, from (n,) to (1, n); a flat list is returned unchanged.
    if (py::isinstance<py::array>(probs) && py::reinterpret_borrow<py::array>(probs).ndim() == 1)
        return py::reinterpret_borrow<py::object>(probs).attr("reshape")(1, -1);
    return py::reinterpret_borrow<py::object>(probs);
}

double confidence_arg(py::handle v, const char* name) {
    // A plain number is returned without clipping; the clip belongs to the array path alone.
    if (!py::isinstance<py::array>(v)) return host::float_like(v, name);
    NdArray a = host::as_nd(v, name);
    // An empty array has no mean, so the answer is NaN and no error.
    if (a.data.empty()) return std::numeric_limits<double>::quiet_NaN();
    return mean_clipped(a.ptr(), a.size());
}

std::optional<LstmReportView> report_of(py::handle r) {
    if (r.is_none()) return std::nullopt;
    // The type must be dict exactly; subclasses and other mappings are refused.
    if (Py_TYPE(r.ptr()) != &PyDict_Type) throw host::must_be("lstm_result", "dict", r);
    py::dict d = py::reinterpret_borrow<py::dict>(r);
    // Fetches a required key and raises KeyError with the key in quotes, as the host prints it.
    // The first key missing in the order of the reads below is the one reported.
    auto need = [&](const char* key) -> py::object {
        py::str k(key);
        if (!d.contains(k)) throw KeyError(std::string("'") + key + "'");
        return d[k];
    };
    LstmReportView v;
    // Most entries are sequences of which the last element is reported; overall is read directly
    // as a single number.
    v.mc_confidence = host::to_float(last(need("mc_confidence")));
    v.gate_uncertainty = host::to_float(last(need("gate_uncertainty")));
    v.overall = host::to_float(need("overall"));
    v.interval_low = host::to_float(last(need("interval_low")));
    v.interval_high = host::to_float(last(need("interval_high")));
    v.mc_std = host::to_float(last(need("mc_std")));
    // An absent label_confidence is treated like one that is None.
    py::object lc = d.contains("label_confidence") ? py::object(d["label_confidence"]) : py::object(py::none());
    v.label_confidence = host::to_value(lc);
    // None leaves shares unset, while an empty mapping sets an empty list. The pairs keep the
    // order in which items() yields them.
    if (!lc.is_none()) {
        std::vector<std::pair<Value, double>> shares;
        for (auto kv : lc.attr("items")()) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
            shares.emplace_back(host::to_value(t[0]), host::to_float(t[1]));
        }
        v.shares = std::move(shares);
    }
    return v;
}

ExplanationDetails details_of(py::handle d) {
    ExplanationDetails x;
    x.final_label = host::to_value(item(d, "final_label"));
    x.final_confidence = host::float_like(item(d, "final_confidence"), "final_confidence");
    py::object mlp = item(d, "mlp"), trans = item(d, "transformer"), geo = item(d, "geometric_features");
    x.mlp.label = host::to_value(item(mlp, "label"));
    x.mlp.confidence = host::float_like(item(mlp, "confidence"), "confidence");
    x.transformer.label = host::to_value(item(trans, "label"));
    x.transformer.confidence = host::float_like(item(trans, "confidence"), "confidence");
    x.transformer.attention_words.items = words_of(item(trans, "attention_words"));
    py::object lstm = item(d, "lstm");
    // The lstm key must be present even when there is no such result; None is what leaves x.lstm
    // unset.
    if (!lstm.is_none()) x.lstm = lstm_of(lstm);
    x.geometric_features.dominant_features.items = words_of(item(geo, "dominant_features"));
    x.geometric_features.anisotropy = host::float_like(item(geo, "anisotropy"), "anisotropy");
    x.geometric_features.feature_energy = host::float_like(item(geo, "feature_energy"), "feature_energy");
    x.geometric_features.qvr = host::float_like(item(geo, "QVR"), "QVR");
    x.agreement = host::truth(item(d, "agreement"));
    // The defaults differ: a missing attention quality becomes 0.5 here, whereas a missing
    // anisotropy stays without a value. This anisotropy is the record's top-level entry, separate
    // from the one under geometric_features.
    x.attention_quality = has_key(d, "attention_quality") ? host::opt_float(item(d, "attention_quality")) : 0.5;
    x.anisotropy = has_key(d, "anisotropy") ? host::opt_float(item(d, "anisotropy")) : std::nullopt;
    return x;
}

ConfidenceInputs confidence_inputs(py::handle d) {
    ConfidenceInputs c;
    c.mlp = host::float_like(item(item(d, "mlp"), "confidence"), "confidence");
    c.transformer = host::float_like(item(item(d, "transformer"), "confidence"), "confidence");
    c.agreement = host::truth(item(d, "agreement"));
    // Unlike details_of, no default is filled in here, so an absent quality can be told from a
    // measured 0.5.
    if (has_key(d, "attention_quality")) c.attention_quality = host::opt_float(item(d, "attention_quality"));
    return c;
}

DecisionRecord record_of(py::handle r) {
    // The mapping check alone also accepts lists and strings, since they support subscripting; the
    // sequence check turns those away. Dicts and their subclasses do not count as sequences and
    // pass.
    if (!PyMapping_Check(r.ptr()) || PySequence_Check(r.ptr()))
        throw host::must_be("a decision record", "a dict", r);
    DecisionRecord rec;
    // Timestamp and details are stored only in their given form, not as a native time or record,
    // so converting the record back returns what the host supplied.
    rec.timestamp.given = host::to_value(item(r, "timestamp"));
    rec.input = host::to_value(item(r, "input"));
    rec.prediction = host::to_value(item(r, "prediction"));
    rec.confidence = host::float_like(item(r, "confidence"), "confidence");
    rec.explanation = host::to_value(item(r, "explanation"));
    rec.details.given = host::to_value(item(r, "details"));
    return rec;
}

// For stamps and details the codecs prefer a native value and otherwise return the given one, so
// records from record_of and records made natively both convert here.
py::object record_to_host(const DecisionRecord& r) { return host::to_dict(r); }

}  // namespace vk::explain::bind
