// Host-value conversions of the model store: arguments, payload encoding and
// decoding, and the read-back conversion, repair and inventory of memories.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "core/host/args.hpp"
#include "core/host/call.hpp"
#include "core/host/fallback.hpp"
#include "core/host/host.hpp"
#include "core/host/json_host.hpp"
#include "core/host/live_list.hpp"
#include "core/host/values.hpp"
#include "core/weight_store.hpp"
#include "store/bind_store.hpp"
#include "store/readback.hpp"

namespace vk::store::bind {
namespace {

// Python's own nesting limit for walks over host values.
constexpr int kMaxDepth = 1000;

// Called at the top of each recursive walk below, so a list that contains itself ends in a Python
// RecursionError instead of exhausting the C++ stack. Depth 1000 still passes and 1001 raises.
void check_depth(int depth) {
    if (depth > kMaxDepth) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting a stored value");
        throw py::error_already_set();
    }
}

std::string text_of(py::handle h) { return host::utf8_pass(py::str(h)); }
std::string type_text(py::handle h) { return text_of(py::type::of(h)); }

bool is_array(py::handle h) { return py::isinstance<py::array>(h); }

// An int (true and false included) or a float, as the repair rules count numbers.
bool is_number(py::handle h) { return PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()); }

// Compares with Python's own ==, so a host object's __eq__ may run here and its exception is
// passed on. The caller must hold the GIL. None is answered without a comparison.
bool text_equals(py::handle h, const char* s) {
    if (h.is_none()) return false;
    int r = PyObject_RichCompareBool(h.ptr(), py::str(s).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The shape numpy's array() would give a value: nested lists and tuples while
// they are rectangular (a ragged level ends the shape there), arrays by their
// own shape, anything else a scalar.
std::vector<std::ptrdiff_t> shape_of(py::handle h, int depth = 0) {
    check_depth(depth);
    if (is_array(h)) {
        py::array a = py::reinterpret_borrow<py::array>(h);
        return std::vector<std::ptrdiff_t>(a.shape(), a.shape() + a.ndim());
    }
    if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) return {};
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(h.ptr());
    std::vector<std::ptrdiff_t> shape{n};
    if (n == 0) return shape;
    // The first entry sets the shape that the others must match. [[1,2],[3,4]] gives {2,2}, while
    // [[1,2],[3]] clears `inner` and gives {2}. When the first entry is a scalar, `inner` is
    // already empty and the loop is skipped, so a flat list costs one inner call whatever its
    // length.
    std::vector<std::ptrdiff_t> inner = shape_of(PySequence_Fast_GET_ITEM(h.ptr(), 0), depth + 1);
    for (Py_ssize_t i = 1; i < n && !inner.empty(); ++i)
        if (shape_of(PySequence_Fast_GET_ITEM(h.ptr(), i), depth + 1) != inner) inner.clear();
    shape.insert(shape.end(), inner.begin(), inner.end());
    return shape;
}

// Copies the values into a new array that owns its memory. The product of `a.shape` must equal the
// number of values in `a.data`, because the copy length comes from the data and the buffer size
// from the shape.
py::array to_numpy(const readback::FloatArray& a) {
    py::array_t<float> out(a.shape);
    if (!a.data.empty()) std::memcpy(out.mutable_data(), a.data.data(), a.data.size() * sizeof(float));
    return out;
}

py::object to_numpy(const readback::ExactArray& a) {
    using K = readback::ExactArray::Kind;
    if (a.kind == K::Float) {
        py::array_t<double> out(a.shape);
        if (!a.f.empty()) std::memcpy(out.mutable_data(), a.f.data(), a.f.size() * sizeof(double));
        return out;
    }
    // Bool arrays keep their values in the same int64 buffer as integers. They are built as int64
    // first and then cast, which gives the caller numpy's bool dtype.
    py::array_t<std::int64_t> out(a.shape);
    if (!a.i.empty()) std::memcpy(out.mutable_data(), a.i.data(), a.i.size() * sizeof(std::int64_t));
    if (a.kind == K::Bool) return out.attr("astype")(py::module_::import("numpy").attr("bool_"));
    return out;
}

// Parses the payload according to how it is held: text directly, a host object through its own
// loader. Both get the marker type, which convert_value_at later looks for. Any other kind, such
// as an empty value, becomes a Python TypeError.
py::object decode_payload(const Value& payload) {
    static const pyjson::Limits limits;
    py::object marked = array_text_type();
    if (auto t = payload.text()) return host::json_loads(*t, limits, marked);
    if (auto h = payload.host()) return host::json_loads_host(host::unwrap(*h), limits, marked);
    PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %s", payload.kind().c_str());
    throw py::error_already_set();
}

// The optional module's parser, when the flag is set: its answer, or nothing
// after its failure line.
std::optional<py::object> module_parse(ModelStorage& s, py::handle value) {
    // An empty optional means either that the module is not available or that its call failed, and
    // in both cases the callers go on to the built-in reader. An engaged optional is final, even
    // when the object in it is None.
    if (!wstore::available()) return std::nullopt;
    return host::or_fallback<std::optional<py::object>>("[!] Data cant be parsed due to: ", std::nullopt,
                                                        [&]() -> std::optional<py::object> {
        Value answer = wstore::call("parse_array_string", {Value(s.path()), host::to_value(value)});
        io::print("[+] Data successfully parsed!");
        return host::from_value(answer);
    });
}

py::object convert_value_at(ModelStorage& s, py::handle v, int depth);

// Handles the dict level and leaves everything else to convert_value_at, which calls back here for
// nested dicts. A dict is rebuilt, so the input is not changed.
py::object convert_to_arrays_at(ModelStorage& s, py::handle data, int depth) {
    check_depth(depth);
    if (data.is_none()) return py::none();
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(data)) {
            // An entry whose converted value is None is left out: {"a": None, "b": 1} becomes
            // {"b": 1}. Lists differ, since convert_value_at keeps a None in its place so that
            // positions do not shift.
            py::object v = convert_value_at(s, kv.second, depth + 1);
            if (!v.is_none()) out[kv.first] = v;
        }
        return out;
    }
    // No nesting level has been entered yet, so the depth is passed on unchanged.
    return convert_value_at(s, data, depth);
}

py::object convert_value_at(ModelStorage& s, py::handle v, int depth) {
    check_depth(depth);
    PyObject* o = v.ptr();
    if (o == Py_None || is_array(v)) return py::reinterpret_borrow<py::object>(v);
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        // The list is created at its full length with unset slots, so the loop has to fill each
        // one before the list is handed out. Tuples come back as lists too.
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = convert_value_at(s, PySequence_Fast_GET_ITEM(o, i), depth + 1);
        return out;
    }
    // The depth goes up here and again for the dict's values, so a nested dict uses two levels of
    // the limit where a list uses one.
    if (PyDict_Check(o)) return convert_to_arrays_at(s, v, depth + 1);
    // Just the marker subclass is read as an array. An ordinary str that happens to look like one
    // falls through to the last line and is returned as it is.
    if (PyUnicode_Check(o) && py::isinstance(v, array_text_type())) {
        // A text the store wrote for an array: the array again, exactly.
        if (auto m = module_parse(s, v)) return *m;
        std::string text = host::utf8_pass(py::reinterpret_borrow<py::str>(v));
        if (auto a = readback::marked_array(text)) return to_numpy(*a);
        return host::str_from_pass(text);
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Turns a value into plain containers for the JSON writer: arrays become nested lists through
// tolist() and tuples become lists. Unlike convert_to_arrays_at, it keeps dict entries that are
// None. Objects of other types pass through unchanged, so the writer has to accept them or raise.
py::object prepare_at(py::handle obj, int depth) {
    check_depth(depth);
    PyObject* o = obj.ptr();
    if (is_array(obj)) return obj.attr("tolist")();
    if (PyDict_Check(o)) {
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(obj)) out[kv.first] = prepare_at(kv.second, depth + 1);
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = prepare_at(PySequence_Fast_GET_ITEM(o, i), depth + 1);
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// The argument must be a list or tuple, since the size and item macros do no type check. An empty
// list counts as all numbers, which matters to the length rule in validate_and_repair.
bool all_numbers(py::handle list) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!is_number(PySequence_Fast_GET_ITEM(list.ptr(), i))) return false;
    return true;
}

}  // namespace

py::object array_text_type() {
    // One type object serves the whole process, so the texts marked while decoding and the
    // isinstance test in convert_value_at agree. It sits behind a pointer that is not freed, so no
    // Python reference is dropped after the interpreter has shut down.
    static py::object* type = [] {
        py::object t = py::module_::import("builtins").attr("type")(
            "_ArrayText", py::make_tuple(py::module_::import("builtins").attr("str")),
            py::dict(py::arg("__module__") = "Veskarim",
                     py::arg("__doc__") = "A text the model store wrote for an array; read back as that array.",
                     py::arg("__slots__") = py::tuple()));
        return new py::object(std::move(t));  // kept for the life of the process
    }();
    return *type;
}

// Fills the forms side by side: `value` and `text` for any argument, `str` for a Python str, and
// `param` by type. A value that cannot be bound is recorded in `param` as refused or unsupported
// instead of raising here. True and false are Python ints, so they bind as 1 and 0.
Arg arg_of(py::handle h) {
    Arg a;
    a.value = host::to_value(h);
    a.text = text_of(h);
    PyObject* o = h.ptr();
    if (o == Py_None) {
        a.param = sql::Param::null();
    } else if (PyLong_Check(o)) {
        int overflow = 0;
        // An int outside 64 bits sets `overflow` without raising, so 2**63 takes the refused
        // branch. A result of -1 alone is ambiguous, which is why the pending error is checked as
        // well.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        a.param = overflow ? sql::Param::refused("Python int too large to convert to SQLite INTEGER", "OverflowError")
                           : sql::Param::integer(v);
    } else if (PyFloat_Check(o)) {
        a.param = sql::Param::real(PyFloat_AS_DOUBLE(o));
    } else if (PyUnicode_Check(o)) {
        std::string s = host::utf8_pass(py::reinterpret_borrow<py::str>(h));
        a.str = s;
        Py_ssize_t n = 0;
        // Strict UTF-8 fails for a str with lone surrogates. Taking the error into `e` also clears
        // it from the interpreter, and its message goes into the refused parameter.
        if (PyUnicode_AsUTF8AndSize(o, &n)) {
            a.param = sql::Param::str(std::move(s));
        } else {
            py::error_already_set e;
            a.param = sql::Param::refused(py::str(e.value()).cast<std::string>(), "UnicodeEncodeError");
        }
    } else if (PyObject_CheckBuffer(o)) {
        // The bytes are copied into the parameter with their explicit length, so zero bytes
        // survive and the host may change or free its buffer afterwards.
        PyObject* b = PyBytes_FromObject(o);
        if (!b) throw py::error_already_set();
        py::object keep = py::reinterpret_steal<py::object>(b);
        a.param = sql::Param::blob(std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))));
    } else {
        a.param = sql::Param::unsupported(host::type_name(h));
    }
    return a;
}

// Writes the ids as one JSON list and a shortened text for messages. `json` is set only after the
// whole walk succeeds; the early returns leave `error` set instead, so a caller has to look at
// `error` first.
HistoryArg history_of(py::handle h) {
    HistoryArg out;
    const Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) {
        // The pending exception is taken before text_of runs, because that call executes more
        // Python code and needs a clean error state.
        py::error_already_set e;
        out.text = shown(text_of(h));
        out.error = py::str(e.value()).cast<std::string>();
        return out;
    }
    if (n > static_cast<Py_ssize_t>(kShownChars) && (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()))) {
        // A long history is not turned into text whole: its first entries give
        // the line its first characters, its length the rest.
        std::string head = text_of(h[py::slice(0, static_cast<Py_ssize_t>(kShownChars), 1)]);
        head.resize(shown_bytes(head));
        out.text = head + "... (" + std::to_string(n) + " ids)";
    } else {
        out.text = shown(text_of(h));
    }
    pyjson::Writer w;
    w.begin_list();
    std::size_t idx = 1;
    for (auto item : py::reinterpret_borrow<py::iterable>(h)) {
        // The counter starts at 1 and is raised before use, so the first id is reported as
        // parameter 2 in the error below. Skipped entries count as well.
        ++idx;
        if ((idx & 1023) == 0) check_interrupt();  // a history of millions of entries (a huge array)
        PyObject* o = item.ptr();
        if (o == Py_None) {
            w.null();
        } else if (PyLong_Check(o)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) {
                out.error = "Python int too large to convert to SQLite INTEGER";
                return out;
            }
            w.integer(v);
        } else if (PyFloat_Check(o)) {
            const double d = PyFloat_AS_DOUBLE(o);
            // As SQLite binds them: NaN is NULL; the infinities read back as Inf.
            if (std::isnan(d)) w.null();
            else if (std::isinf(d)) w.integer_text(d > 0 ? "9e999" : "-9e999");
            else w.number(d);
        } else if (PyUnicode_Check(o)) {
            w.string(host::utf8_pass(py::reinterpret_borrow<py::str>(item)));
        } else if (PyIndex_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o)) {
            // A NumPy integer (an element of an id array) is the id it holds,
            // as a Python int would be; it is not a blob of its bytes.
            PyObject* v = PyNumber_Index(o);
            // Only a TypeError means that the object is no integer. Other exceptions from its
            // __index__ are passed on to the caller.
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();  // not an integer after all (a NumPy bool): as before, never an id
                continue;
            }
            py::object keep = py::reinterpret_steal<py::object>(v);
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow) {
                out.error = "Python int too large to convert to SQLite INTEGER";
                return out;
            }
            w.integer(x);
        } else if (PyObject_CheckBuffer(o)) {
            // The entry is left out of the list without an error: [b"x", "a"] is written as ["a"].
            continue;  // bytes never equal a stored text
        } else {
            out.error = "Error binding parameter " + std::to_string(idx) + ": type '" +
                        host::type_name(item) + "' is not supported";
            return out;
        }
    }
    w.end_list();
    out.json = w.take();
    return out;
}

// The closure holds `value` as a borrowed handle, so the caller must keep the host object alive
// until the last call. The options and the pipeline pointer are copied. Each call encodes the
// value as it is at that moment, not as it was when the encoder was made.
Encode encoder(py::handle value, const pyjson::Options& options, const PipelinePtr& sanitize) {
    return [value, options, sanitize, use = static_cast<bool>(sanitize)]() -> std::string {
        py::gil_scoped_acquire gil;
        // The sanitiser and the values' own conversions may be host code.
        io::flush_lines();
        py::object v = py::reinterpret_borrow<py::object>(value);
        if (use) v = host::from_value(sanitize->sanitize_for_storage(host::to_value(v)));
        return host::json_dumps(v, options);
    };
}

// The closure refers to `s`, so the storage must outlive it. It takes the GIL itself and can
// therefore run inside store code called through host::nogil.
Decode decoder(ModelStorage& s, bool repair) {
    return [&s, repair](const Value& payload) -> Value {
        py::gil_scoped_acquire gil;
        try {
            py::object v = decode_payload(payload);
            if (repair) v = validate_and_repair(s, v);
            return host::to_value(v);
        } catch (py::error_already_set& e) {
            // The handler still runs under the GIL taken above, which it needs because the caught
            // exception holds Python references.
            host::rethrow_host_error(e);
        }
    };
}

// Tries to read any non-empty str as an array, whether or not it carries the marker type, which is
// the difference from convert_value_at. Other values, and the empty str, are returned untouched.
py::object parse_array_string(ModelStorage& s, py::handle value) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0)
        return py::reinterpret_borrow<py::object>(value);
    if (auto m = module_parse(s, value)) return *m;
    readback::Parsed p = readback::parse_array_string(host::utf8_pass(py::reinterpret_borrow<py::str>(value)));
    if (p.array) return to_numpy(*p.array);
    return host::str_from_pass(p.text);
}

py::object convert_value(ModelStorage& s, py::handle value) { return convert_value_at(s, value, 0); }
py::object convert_to_arrays(ModelStorage& s, py::handle data) { return convert_to_arrays_at(s, data, 0); }
py::object prepare_for_serialization(py::handle obj) { return prepare_at(obj, 0); }

py::object validate_and_repair(ModelStorage& s, py::handle data) {
    if (data.is_none()) return py::dict();
    // The expected length comes from the pipeline when there is one, otherwise from the first
    // one-dimensional list or array in the dict. For {"w": [[1,2],[3,4]], "p": [0.1,0.2,0.7]} it
    // is 3. Zero, also the result when this step fails, switches the length rules off.
    const std::int64_t count = host::or_fallback<std::int64_t>("[!] Could not determine num_classes: ", 0,
                                                               [&]() -> std::int64_t {
        if (PipelinePtr p = s.pipeline()) return p->num_classes();
        if (PyDict_Check(data.ptr())) {
            for (auto kv : py::reinterpret_borrow<py::dict>(data)) {
                if (!PyList_Check(kv.second.ptr()) && !is_array(kv.second)) continue;
                auto shape = shape_of(kv.second);
                if (shape.size() == 1) return shape[0];
            }
        }
        return 0;
    });
    if (PyList_Check(data.ptr()) && PyList_GET_SIZE(data.ptr()) > 0) {
        const Py_ssize_t n = PyList_GET_SIZE(data.ptr());
        // The length rule is for lists of numbers only: other lists are records.
        if (count > 0 && n != count && all_numbers(data)) {
            io::print("[!] Shape mismatch: got " + std::to_string(n) + ", expected " + std::to_string(count) +
                      " — repairing");
            return py::dict();
        }
        // Up to ten leading entries decide whether the list is numeric, which keeps the test cheap
        // for long lists. [0.1, 0.2, 0.7] becomes {"_cached_probs": float64 array}, while a list
        // that starts with a record stays a list.
        bool probabilities = true;
        for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(n, 10); ++i)
            probabilities = probabilities && is_number(PyList_GET_ITEM(data.ptr(), i));
        if (probabilities) {
            io::print("[!] List appears to be probabilities, wrapping");
            py::dict out;
            out["_cached_probs"] = py::module_::import("numpy").attr("asarray")(data, "float64");
            return out;
        }
    }
    // Lists of records, empty lists, arrays and scalars leave here unchanged; the rules below
    // apply to dict entries.
    if (!PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(data)) {
        if (kv.second.is_none()) continue;
        // Only lists are measured. Arrays and other values are kept whatever their shape.
        if (PyList_Check(kv.second.ptr())) {
            auto shape = shape_of(kv.second);
            if (shape.size() > 2) {
                io::print("[!] Corrupted value for key " + text_of(kv.first) + " (ndim=" + std::to_string(shape.size()) +
                          "), removing");
                continue;
            }
            // With a count of 3, number lists of length 3 or 6 stay and one of length 4 is
            // removed. An empty list has shape {0} and is removed too. A ragged list also has a
            // single dimension, but its entries are not all numbers, so it is kept.
            if (count > 0 && shape.size() == 1 && shape[0] != count && shape[0] != 2 * count && all_numbers(kv.second)) {
                io::print("[!] Suspicious shape for key " + text_of(kv.first) + ": " + pyfmt::shape(shape) + ", expected " +
                          std::to_string(count) + " — removing");
                continue;
            }
        }
        out[kv.first] = kv.second;
    }
    return out;
}

void print_memory_value(py::handle key, py::handle value) {
    const std::string k = "  " + text_of(key);
    if (PyList_Check(value.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(value.ptr());
        io::print(k + ": list of " + std::to_string(n) + " items");
        // At most five entries are listed: a list of seven prints five lines and then "... and 2
        // more items".
        for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(n, 5); ++i) {
            py::handle item = PyList_GET_ITEM(value.ptr(), i);
            if (is_array(item))
                io::print("    [" + std::to_string(i) + "]: array shape " + pyfmt::shape(shape_of(item)));
            else
                io::print("    [" + std::to_string(i) + "]: " + type_text(item));
        }
        if (n > 5) io::print("    ... and " + std::to_string(n - 5) + " more items");
    } else if (is_array(value)) {
        io::print(k + ": array shape " + pyfmt::shape(shape_of(value)) + ", dtype=" + text_of(value.attr("dtype")));
    } else if (PyDict_Check(value.ptr())) {
        io::print(k + ": dict with " + std::to_string(PyDict_Size(value.ptr())) + " keys");
    } else {
        io::print(k + ": " + type_text(value));
    }
}

// The form of the result depends on `data2`: without it the converted first value is returned
// alone, with it a pair. If `data2` is given but `type_func` is not "TwoPass", the second value is
// not converted and the pair holds None there.
py::object convertables_utility(ModelStorage& s, py::handle name, py::handle data, py::handle data2,
                                py::handle type_func, bool verbose) {
    py::object c1, c2 = py::none();
    if (text_equals(type_func, "TwoPass") && !data2.is_none()) {
        io::print("|| Two pass utility converting.");
        c1 = convert_to_arrays(s, data);
        c2 = convert_to_arrays(s, data2);
    } else {
        c1 = convert_to_arrays(s, data);
    }
    if (verbose && !c1.is_none()) {
        io::print("[=] Retrieved memory: " + text_of(name));
        if (PyDict_Check(c1.ptr())) {
            for (auto kv : py::reinterpret_borrow<py::dict>(c1)) print_memory_value(kv.first, kv.second);
        } else {
            io::print("[!] Result is not a dict: " + type_text(c1));
            const Py_ssize_t n = PyObject_Length(c1.ptr());
            // An object without a length, such as a float, leaves a Python error pending. It has
            // to be cleared, or it would surface at some later, unrelated call.
            if (n < 0) PyErr_Clear();
            io::print("[!] Result length: " + (n < 0 ? std::string("N/A") : std::to_string(n)));
        }
    }
    if (verbose && !data2.is_none() && !c2.is_none()) {
        io::print("[=] Retrieved secondary memory: " + text_of(name) + "_secondary");
        if (PyDict_Check(c2.ptr())) {
            for (auto kv : py::reinterpret_borrow<py::dict>(c2)) print_memory_value(kv.first, kv.second);
        } else {
            io::print("[!] Secondary result is not a dict: " + type_text(c2));
        }
    }
    if (data2.is_none()) return c1;
    return py::make_tuple(c1, c2);
}

// Everything that needs Python objects is prepared first. The load then runs without the GIL, and
// the decoders take it back for each payload. The repairing decoder goes to the model reader
// alone.
py::object memory_retrieval(ModelStorage& s, py::handle name, py::handle type_func, bool verbose) {
    Arg n = arg_of(name);
    Decode plain = decoder(s), repaired = decoder(s, true);
    if (text_equals(type_func, "Peer")) {
        py::object history = py::cast(host::LiveList<IdHistory>{s.id_history});
        HistoryArg h = history_of(history);
        std::pair<Value, Value> pair = host::nogil([&] { return s.load_peer_request_dict(n, h, plain); });
        py::object data = host::from_value(pair.first), data2 = host::from_value(pair.second);
        // "TwoPass" is passed so that the second value is converted as well. If it is None, the
        // helper returns a single value, which the next step wraps into a pair.
        py::object r = convertables_utility(s, name, data, data2, py::str("TwoPass"), verbose);
        // Always a pair: nothing stored (or no second value) gives None in its place.
        if (data2.is_none()) return py::make_tuple(r, py::none());
        return r;
    }
    enum class Reader { Attention, Node, Model };
    // The reader is chosen before the GIL is released, because the comparisons run Python code.
    // Any `type_func` other than "Peer", "Transformer" or "Node", None included, selects the model
    // reader.
    const Reader reader = text_equals(type_func, "Transformer") ? Reader::Attention
                          : text_equals(type_func, "Node")      ? Reader::Node
                                                                : Reader::Model;
    Value found = host::nogil([&] {
        switch (reader) {
            case Reader::Attention: return s.load_transformer_dict(n, plain);
            case Reader::Node: return s.load_node_dict(n, plain);
            default: return s.load_model_dict(n, repaired);
        }
    });
    py::object data = host::from_value(found);
    // A missing memory gives an empty dict here, whereas weight_retrieval returns None, so callers
    // have to test the two results differently.
    if (data.is_none()) {
        io::print("[-] No memory found: " + text_of(name));
        return py::dict();
    }
    return convertables_utility(s, name, data, py::none(), type_func, verbose);
}

py::object weight_retrieval(ModelStorage& s, py::handle name, bool verbose) {
    Arg n = arg_of(name);
    Decode d = decoder(s);
    py::object data = host::from_value(host::nogil([&] { return s.load_weights_row(n, d); }));
    if (data.is_none()) {
        io::print("[-] No Saved Weight found: " + text_of(name));
        return py::none();
    }
    // With no second value the helper returns the converted weights alone, and the type text does
    // not affect the result.
    return convertables_utility(s, name, data, py::none(), py::str("firstpass"), verbose);
}

}  // namespace vk::store::bind
