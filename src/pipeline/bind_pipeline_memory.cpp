// The prediction memory's upkeep on host values: the check that judges a
// memory (is_memory_corrupted with its normalisation and its tuple, list and
// dictionary validators), the restore at construction that keeps, repairs or
// resets the stored memory by the verdict, and the storage sanitiser. The
// memory holds the host's own values (arrays, tuples, texts, numbers), so the
// checks read them as the host gives them, without copying arrays.
//
// Verdicts are (is_corrupted, reason, suggested_fix); their texts are a closed
// vocabulary that callers branch on. A memory that cannot serve at all (None,
// a bare host number, a list that no longer fits the classes) gets a corrupted
// verdict too, so every caller can unpack one.
#include <cmath>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/memory_entry.hpp"
#include "core/host/storage_sanitizer.hpp"
#include "core/number_text.hpp"
#include "pipeline/bind_pipeline.hpp"

namespace vk::pipeline::bind {

namespace {

struct Verdict {
    bool corrupted = false;
    std::string reason;
    std::optional<std::string> fix;

    static Verdict ok(std::string reason) { return {false, std::move(reason), std::nullopt}; }
    static Verdict bad(std::string reason, std::string fix) { return {true, std::move(reason), std::move(fix)}; }
    py::tuple to_host() const {
        return py::make_tuple(py::bool_(corrupted), py::str(reason),
                              fix ? py::object(py::str(*fix)) : py::object(py::none()));
    }
};

// The host's kinds, as the checks tell them apart (the array facility's type
// objects, looked up once: see kinds()).
struct Kinds {
    py::object ndarray, integer, floating;
    Kinds() {
        py::module_ np = py::module_::import("numpy");
        ndarray = np.attr("ndarray");
        integer = np.attr("integer");
        floating = np.attr("floating");
    }
    bool array(py::handle h) const { return PyObject_IsInstance(h.ptr(), ndarray.ptr()) == 1; }
    // Integers (booleans included) and floats of the host, and the array
    // facility's integer and floating scalars.
    bool number(py::handle h) const {
        return PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()) || PyObject_IsInstance(h.ptr(), integer.ptr()) == 1 ||
               PyObject_IsInstance(h.ptr(), floating.ptr()) == 1;
    }
    static bool text(py::handle h) { return PyUnicode_Check(h.ptr()); }
    static bool list_or_tuple(py::handle h) { return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()); }
};

// The kinds, made at the first check and kept for the life of the process
// (the array facility's types live as long as the interpreter that imported it).
// Made with the GIL held; two threads making it at once keep one.
const Kinds& kinds() {
    static Kinds* made = nullptr;
    if (!made) {
        auto* k = new Kinds();
        if (made) delete k;  // another thread made it while the import let go of the GIL
        else made = k;
    }
    return *made;
}

double as_double(py::handle v) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) throw py::error_already_set();
    const double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }
std::string shape_of(py::handle a) { return host::repr(a.attr("shape")); }
std::vector<std::int64_t> dims_of(py::handle a) {
    if (Py_TYPE(a.ptr()) == py::detail::npy_api::get().PyArray_Type_) {
        auto arr = py::reinterpret_borrow<py::array>(a);
        return std::vector<std::int64_t>(arr.shape(), arr.shape() + arr.ndim());
    }
    return a.attr("shape").cast<std::vector<std::int64_t>>();
}
// An array of the array facility's own class (no subclass, which may answer
// otherwise) with a C-contiguous buffer of plain numbers: its size and
// finiteness are read from the buffer itself.
bool plain_array(py::handle a) {
    if (Py_TYPE(a.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    if (!(arr.flags() & py::array::c_style)) return false;
    const char kind = arr.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' ||
           (kind == 'f' && (arr.dtype().itemsize() == 8 || arr.dtype().itemsize() == 4));
}
std::int64_t size_of(py::handle a) {
    if (plain_array(a)) return static_cast<std::int64_t>(py::reinterpret_borrow<py::array>(a).size());
    return host::int_like(a.attr("size"), "size");
}
bool all_finite(py::handle a) {
    if (plain_array(a)) {
        auto arr = py::reinterpret_borrow<py::array>(a);
        if (arr.dtype().kind() != 'f') return true;
        const auto n = static_cast<std::size_t>(arr.size());
        if (arr.dtype().itemsize() == 8) {
            const auto* d = static_cast<const double*>(arr.data());
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isfinite(d[i])) return false;
        } else {
            const auto* d = static_cast<const float*>(arr.data());
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isfinite(d[i])) return false;
        }
        return true;
    }
    return host::truth(py::module_::import("numpy").attr("isfinite")(a).attr("all")());
}

// A class count argument: any number as int() takes it (a float truncated);
// TypeError naming the argument otherwise.
std::int64_t count_arg(py::handle v, const char* name) {
    if (!kinds().number(v)) throw host::must_be(name, "an integer", v);
    return host::int_like(v, name);
}

// ---- the tuple check -------------------------------------------------------------------------

Verdict tuple_check(const Kinds& k, py::handle t) {
    const std::size_t n = py::len(t);
    if (n < 2) return Verdict::bad("Single-element tuple — likely wrapping error", "Unwrap or clear entry");
    const std::string fix = "Clear this memory entry";
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) {
        py::object item = py::reinterpret_borrow<py::tuple>(t)[i];
        const std::string at = std::to_string(i);
        if (item.is_none()) return Verdict::bad("Tuple contains None at position " + at, fix);
        if (Kinds::text(item)) {
            const Py_ssize_t len = PyUnicode_GetLength(item.ptr());
            if (len == 0) return Verdict::bad("Tuple contains empty string at position " + at, fix);
            std::size_t ctrl = 0;
            const int kind = PyUnicode_KIND(item.ptr());
            const void* data = PyUnicode_DATA(item.ptr());
            for (Py_ssize_t j = 0; j < len; ++j) {
                const Py_UCS4 ch = PyUnicode_READ(kind, data, j);
                if (ch < 32 && ch != '\n' && ch != '\t' && ch != '\r') ++ctrl;
            }
            if (ctrl > 0)
                return Verdict::bad("Tuple string at position " + at + " contains " + std::to_string(ctrl) +
                                        " non-printable characters",
                                    fix);
            if (len > 2000)
                return Verdict::bad("Tuple string at position " + at + " is suspiciously long (" + std::to_string(len) +
                                        " chars)",
                                    fix);
        } else if (k.array(item)) {
            if (size_of(item) == 0)
                return Verdict::bad("Tuple contains empty array at position " + at, fix);
            if (!all_finite(item)) return Verdict::bad("Tuple array at position " + at + " contains NaN or Inf values", fix);
        } else if (k.number(item)) {
            if (!std::isfinite(as_double(item)))
                return Verdict::bad("Tuple contains non-finite scalar at position " + at, fix);
        } else if (Kinds::list_or_tuple(item)) {
            if (py::len(item) == 0) return Verdict::bad("Tuple contains empty sequence at position " + at, fix);
        } else {
            const std::string type = host::type_name(item);
            if (type != "bool" && type != "bool_" && type != "datetime")
                return Verdict::bad("Tuple contains unexpected type " + type + " at position " + at,
                                    "Need to Clear this memory entry");
        }
    }
    return Verdict::ok("Valid tuple memory entry (len=" + std::to_string(n) + ")");
}

// ---- the list check ------------------------------------------------------------------------------

Verdict list_check(const Kinds& k, py::handle memory, std::int64_t classes) {
    py::list list = py::reinterpret_borrow<py::list>(memory);
    const std::size_t n = list.size();
    if (n == 0) return Verdict::bad("Empty list", "Initialize new memory dict");
    std::vector<py::object> sample;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) sample.push_back(list[i]);

    if (static_cast<std::int64_t>(n) == classes) {
        bool numbers = true;
        for (auto& v : sample) numbers = numbers && k.number(v);
        if (numbers) {
            bool unit = true;
            for (auto& v : sample) {
                const double d = as_double(v);
                unit = unit && d >= 0.0 && d <= 1.0;
            }
            if (unit) return Verdict::ok("Valid probability list");
        }
    }
    bool entries = true;
    for (auto& v : sample) entries = entries && Kinds::list_or_tuple(v) && py::len(v) > 1;
    if (entries) {
        for (auto& v : sample) {
            py::object entry = PyTuple_Check(v.ptr()) ? v : py::object(py::tuple(v));
            Verdict e = tuple_check(k, entry);
            if (e.corrupted) return Verdict{true, "List contains corrupted entry: " + e.reason, e.fix};
        }
        return Verdict::ok("Valid memory entries list");
    }
    bool arrays = false;
    for (auto& v : sample) arrays = arrays || k.array(v);
    if (arrays) {
        for (std::size_t i = 0; i < n; ++i) {
            py::object v = list[i];
            if (!k.array(v)) continue;
            const auto d = dims_of(v);
            const bool fits = (!d.empty() && d[0] == classes) || (d.size() > 1 && d[1] == classes);
            if (!fits) return Verdict::bad("List contains arrays with mismatched shapes", "Clear and retrain");
        }
        return Verdict::ok("Valid list of probability arrays");
    }
    if (static_cast<std::int64_t>(n) != classes)
        return Verdict::bad("Hybrid feature list (length " + std::to_string(n) + ", expected " + std::to_string(classes) +
                                ") stored as memory",
                            "Clear memory and retrain");
    return Verdict::bad("Suspicious list contents — type: " + host::type_name(sample.front()), "Inspect memory contents");
}

// ---- the dictionary check -------------------------------------------------------------------------

Verdict dict_check(const Kinds& k, py::handle memory, std::int64_t classes) {
    // A plain dict's pairs are read from it directly; a dict of another kind
    // gives them through its own items().
    py::list items = PyDict_CheckExact(memory.ptr()) ? py::reinterpret_steal<py::list>(PyDict_Items(memory.ptr()))
                                                     : py::list(memory.attr("items")());
    if (!items) throw py::error_already_set();
    if (items.empty()) return Verdict::ok("Empty dict (no memory yet)");
    for (py::handle pair : items) {
        py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
        const std::string key_text = str_of(key);
        if (PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr()))
            return Verdict::bad("Dict has numeric key: " + key_text, "Likely deserialization error, clear memory");
        const auto key_len = PyUnicode_GetLength(py::str(key).ptr());
        if (key_len > 100)
            return Verdict::bad("Dict has very long key (" + std::to_string(key_len) + " chars)",
                                "Possible corruption, clear memory");
        if (k.array(value)) {
            const auto d = dims_of(value);
            if (classes > 0 && !d.empty() && d[0] != classes && (d.size() < 2 || d[1] != classes))
                return Verdict::bad("Array shape " + shape_of(value) + " doesn't match " + std::to_string(classes) +
                                        " classes in key '" + key_text + "'",
                                    "Hybrid feature stored incorrectly, clear entry");
            if (size_of(value) == 0)
                return Verdict::bad("Empty array in key '" + key_text + "'", "Corrupted array, clear entry");
            if (!all_finite(value))
                return Verdict::bad("NaN/Inf values in array at key '" + key_text + "'", "Corrupted values, clear entry");
        } else if (PyTuple_Check(value.ptr())) {
            Verdict e = tuple_check(k, value);
            if (e.corrupted) return Verdict{true, "Corrupted tuple value at key '" + key_text + "': " + e.reason, e.fix};
        }
    }
    return Verdict::ok("Valid dict structure");
}

// ---- normalisation and the whole check --------------------------------------------------------

// What the check judges: the memory, text forms read into arrays; nullopt when
// the memory cannot serve (a bare host number, or a list that no longer fits
// the classes), after the line that says so.
std::optional<py::object> normalise(const Kinds& k, Pipeline& p, py::handle memory) {
    py::object m = py::reinterpret_borrow<py::object>(memory);
    if (PyLong_Check(m.ptr()) || PyFloat_Check(m.ptr())) {
        io::print("[!] Memory is single scalar! returning 0.0 similarity");
        return std::nullopt;
    }
    py::module_ np = py::module_::import("numpy");
    if (Kinds::text(m)) {
        std::vector<double> v = numbers_from_text(host::utf8_pass(py::reinterpret_borrow<py::str>(m)));
        m = host::to_numpy(Vec(Eigen::Map<Vec>(v.data(), static_cast<Eigen::Index>(v.size()))));
    }
    if (k.array(m)) {
        const std::string kind = py::str(m.attr("dtype").attr("kind"));
        if (kind == "U" || kind == "S") {
            std::string joined;
            for (py::handle e : m.attr("ravel")()) {
                if (!joined.empty()) joined += ' ';
                joined += PyBytes_Check(e.ptr()) ? str_of(e.attr("decode")("utf-8", "surrogateescape")) : str_of(e);
            }
            std::vector<double> v = numbers_from_tokens(joined, false);
            m = host::to_numpy(Vec(Eigen::Map<Vec>(v.data(), static_cast<Eigen::Index>(v.size()))));
        }
    }
    if (PyList_Check(m.ptr()) && !p.parts.model3.is_none()) {
        const std::int64_t c = class_count_now(p);
        if (static_cast<std::int64_t>(py::len(m)) != c) {
            io::print("[!] Memory length is not tied with current number of classes! skipping Memory.");
            return std::nullopt;
        }
    }
    return m;
}

Verdict unusable(py::handle memory, Pipeline& p) {
    if (PyList_Check(memory.ptr())) {
        const std::int64_t c = class_count_now(p);
        return Verdict::bad("Hybrid feature list (length " + std::to_string(py::len(memory)) + ", expected " +
                                std::to_string(c) + ") stored as memory",
                            "Clear memory and retrain");
    }
    return Verdict::bad("Unexpected memory type: " + host::type_name(memory), "Clear and reinitialize memory");
}

Verdict scalar_verdict(py::handle v) {
    const double d = as_double(v);
    if (d >= 0.0 && d <= 1.0) return Verdict::ok("Valid scalar probability");
    return Verdict::bad("Scalar value " + str_of(v) + " out of [0,1] range", "Clear and reinitialize");
}

Verdict check(Pipeline& p, py::handle memory, py::handle num_classes_arg) {
    std::int64_t classes;
    if (!num_classes_arg.is_none()) classes = count_arg(num_classes_arg, "num_classes");
    else classes = class_count_now(p);
    if (classes < 0) classes = 0;
    const Kinds& k = kinds();
    if (memory.is_none()) return Verdict::bad("Unexpected memory type: NoneType", "Clear and reinitialize memory");
    std::optional<py::object> m = normalise(k, p, memory);
    if (!m) return unusable(memory, p);
    if (k.array(*m)) {
        const auto d = dims_of(*m);
        if (d.empty()) {
            const std::string kind = py::str(m->attr("dtype").attr("kind"));
            if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return scalar_verdict(*m);
            return Verdict::bad("Unexpected array shape: () for " + std::to_string(classes) + " classes",
                                "Clear memory and retrain model");
        }
        if (d.size() == 1 && d[0] == classes) return Verdict::ok("Valid probability array");
        if (d.size() == 2 && d[1] == classes) return Verdict::ok("Valid probability matrix");
        if (d[0] == 0) return Verdict::bad("Empty array", "Clear and reinitialize");
        return Verdict::bad("Unexpected array shape: " + shape_of(*m) + " for " + std::to_string(classes) + " classes",
                            "Clear memory and retrain model");
    }
    if (PyTuple_Check(m->ptr())) return tuple_check(k, *m);
    if (PyList_Check(m->ptr())) return list_check(k, *m, classes);
    if (PyDict_Check(m->ptr())) return dict_check(k, *m, classes);
    if (k.number(*m)) return scalar_verdict(*m);
    return Verdict::bad("Unexpected memory type: " + host::type_name(*m), "Clear and reinitialize memory");
}

}  // namespace

MemoryVerdict memory_verdict(Pipeline& p, py::handle memory) {
    const Verdict v = check(p, memory, py::none());
    return {v.corrupted, v.reason};
}

void restore_memory(py::handle self, Pipeline& p, py::handle memory_name) {
    py::object storage = slot_object(p.parts.storage);
    if (!host::truth(storage.attr("memory_exists")(memory_name, py::arg("type") = "Pipeline"))) {
        py::setattr(self, "memory", py::dict());
        return;
    }
    io::print("|| Found Matched Memory: " + str_of(memory_name) + "!");
    py::object memory =
        storage.attr("memory_retrieval")(memory_name, py::arg("type_func") = "Pipeline", py::arg("verbose") = true);
    // Entries the gates could not read never reach them (a damaged or hostile row).
    host::drop_unreadable_entries(memory);
    py::setattr(self, "memory", memory);
    const Verdict v = check(p, memory, py::none());
    if (!v.corrupted) {
        io::print("[✅] Memory validation passed: " + v.reason);
        return;
    }
    io::print("[⚠️] MEMORY CORRUPTION DETECTED!");
    io::print("    Reason: " + v.reason);
    io::print("    Suggestion: " + (v.fix ? *v.fix : std::string("None")));
    std::string lower = v.reason;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const char* line = nullptr;
    if (lower.find("deserialization") != std::string::npos) line = "[!] Deserialization error - resetting memory";
    else if (lower.find("unexpected") != std::string::npos) line = "[!] Unexpected shape in memory - resetting memory";
    if (!line) {
        io::print("[!] Keeping memory but will validate on access");
        return;
    }
    io::print(line);
    storage.attr("fix_corrupted_memory")(memory_name);
    py::setattr(self, "memory", py::dict());
}

void bind_memory_upkeep(PipelineClass& c) {
    c.def("is_memory_corrupted", [](Pipeline& p, py::handle memory, py::handle num_classes) {
        return check(p, memory, num_classes).to_host();
    }, py::arg("memory"), py::arg("num_classes") = py::none(),
       "(is_corrupted, reason, suggested_fix): the verdict on a prediction memory.");
    c.def("_validate_properties", [](Pipeline& p, py::handle memory) -> py::object {
        auto m = normalise(kinds(), p, memory);
        return m ? *m : py::object(py::none());
    }, py::arg("memory"), "The memory with its text forms read into arrays; None when it cannot serve.");
    c.def("_validate_tuple_memory", [](Pipeline&, py::handle memory, py::handle num_classes) {
        if (!PyTuple_Check(memory.ptr())) throw host::must_be("memory", "tuple", memory);
        (void)count_arg(num_classes, "num_classes");
        return tuple_check(kinds(), memory).to_host();
    }, py::arg("memory"), py::arg("num_classes"), "The verdict on one memory entry.");
    c.def("_validate_list_memory", [](Pipeline&, py::handle memory, py::handle num_classes) {
        if (!PyList_Check(memory.ptr())) throw host::must_be("memory", "list", memory);
        const std::int64_t classes = count_arg(num_classes, "num_classes");
        return list_check(kinds(), memory, classes).to_host();
    }, py::arg("memory"), py::arg("num_classes"),
       "Validate list memory — probability lists, entry lists, feature lists.");
    c.def("_validate_dict_memory", [](Pipeline&, py::handle memory, py::handle num_classes) {
        if (!PyDict_Check(memory.ptr())) throw host::must_be("memory", "dict", memory);
        const std::int64_t classes = count_arg(num_classes, "num_classes");
        return dict_check(kinds(), memory, classes).to_host();
    }, py::arg("memory"), py::arg("num_classes"), "Validate dict memory — expected primary format.");
    host::def_sanitize_for_storage(c);
}

}  // namespace vk::pipeline::bind
