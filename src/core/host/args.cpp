/*
 * Turns Python arguments into C++ values through the CPython number and text calls, and looks up
 * names in the host package. Failures leave as C++ exceptions: either a pending Python error
 * wrapped in `error_already_set`, or an error built here, such as the one from `must_be` with the
 * argument's name. The saturating integer converters end in `saturate`, the float ones in
 * `to_float`. `package_class` and `package_flag` rest on `package_attr`, which reports a missing
 * name as None. The caller must hold the GIL, except for `package_flag`, which takes it itself.
 */
#include "core/host/args.hpp"

#include <limits>

#include "core/host/host.hpp"

namespace vk::host {

std::string type_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

AttributeError no_attribute(py::handle obj, std::string_view attr) { return vk::no_attribute(type_name(obj), attr); }

TypeError must_be(std::string_view what, std::string_view expected, py::handle got) {
    return TypeError(std::string(what) + " must be " + std::string(expected) + ", not " + type_name(got));
}

namespace {

std::int64_t saturate(py::handle n) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    // -1 is also a valid value, so only a pending Python error marks a failure.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

bool is_text_like(py::handle v) { return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()); }

}  // namespace

std::int64_t int_like(py::handle v, const char* name) {
    if (is_text_like(v) || !PyNumber_Check(v.ptr())) throw must_be(name, "a number", v);
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    // Nothing saturates here, unlike in `int_saturating`: the cast fails for a value beyond 64
    // bits.
    return py::reinterpret_steal<py::int_>(r).cast<std::int64_t>();
}

std::int64_t int_saturating(py::handle v, const char* name) {
    if (PyLong_Check(v.ptr())) return saturate(v);
    if (PyIndex_Check(v.ptr())) {  // integers of other kinds (numpy's), which may lack __trunc__
        PyObject* i = PyNumber_Index(v.ptr());
        if (!i) throw py::error_already_set();
        return saturate(py::reinterpret_steal<py::object>(i));
    }
    // Destroying it at process exit would drop a Python reference when the interpreter may already
    // be gone.
    static py::object* real = new py::object(py::module_::import("numbers").attr("Real"));  // leaked on purpose
    if (!py::isinstance(v, *real)) throw must_be(name, "an integer or a real number", v);
    // NaN and infinity raise the host's errors; a real without __trunc__ (numpy's
    // float32) is truncated as a float.
    py::object trunc = py::module_::import("math").attr("trunc");
    // -2.7 gives -2 and Fraction(7, 2) gives 3; 1e30 becomes a large Python int here and saturates
    // below.
    py::object n = py::hasattr(v, "__trunc__") ? trunc(v) : trunc(py::float_(py::reinterpret_borrow<py::object>(v)));
    if (!PyLong_Check(n.ptr())) n = py::int_(n);
    return saturate(n);
}

std::optional<std::int64_t> exact_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) return std::nullopt;
    return saturate(v);
}

double float_like(py::handle v, const char* name) {
    // A complex number passes this test and is refused by `to_float` with the host's own error.
    if (v.is_none() || is_text_like(v) || (!PyNumber_Check(v.ptr()) && !py::hasattr(v, "__float__")))
        throw must_be(name, "a number", v);
    return to_float(v);
}

double to_float(py::handle v) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::float_>(f).cast<double>();
}

std::optional<double> opt_float(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return to_float(v);
}

bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

std::optional<py::str> text_arg(py::handle v, const char* name, bool exact, bool allow_none) {
    if (allow_none && v.is_none()) return std::nullopt;
    if (exact ? PyUnicode_CheckExact(v.ptr()) : PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    throw must_be(name, allow_none ? "str or None" : "str", v);
}

std::string utf8(const py::str& s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    // The explicit length keeps embedded null characters, and the copy outlives `s`, which owns
    // `p`.
    return std::string(p, static_cast<std::size_t>(n));
}

std::string utf8_pass(const py::str& s) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, static_cast<std::size_t>(n));
    PyErr_Clear();  // a lone surrogate: encode it as its own three bytes
    // U+D800, for example, becomes the bytes ED A0 80, which `str_from_pass` turns back into the
    // same character.
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str str_from_pass(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

std::vector<py::object> unpack(py::handle r, std::size_t n) {
    PyObject* it = PyObject_GetIter(r.ptr());
    if (!it) {
        PyErr_Clear();
        throw TypeError("cannot unpack non-iterable " + type_name(r) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (true) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            // A null item means either the end or an error raised by the iterator.
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        // The check comes before the append, so the walk stops at item n + 1 and an endless
        // iterator cannot keep it running; that item is not yet owned by a `py::object` and is
        // released by hand.
        if (out.size() == n) {
            Py_DECREF(item);
            throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() < n)
        throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                         std::to_string(out.size()) + ")");
    return out;
}

py::object package_namespace() {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("Veskarim")) return modules["Veskarim"];
    return py::module_::import("Veskarim._veskarim");
}

py::object package_attr(const char* name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    for (const char* mod : {"Veskarim", "Veskarim._veskarim"})
        if (modules.contains(mod)) {
            py::object o = py::getattr(modules[mod], name, py::none());
            // A None in the package counts as missing, so the search goes on to the extension
            // module.
            if (!o.is_none()) return o;
        }
    return py::none();
}

py::object package_class(const char* name) {
    py::object cls = package_attr(name);
    if (cls.is_none()) throw vk::no_attribute("module", name);
    return cls;
}

bool package_flag(const char* name) {
    // This must come before taking the GIL, which is not possible once the interpreter has been
    // finalised.
    if (!interpreter_alive()) return false;
    py::gil_scoped_acquire gil;
    try {
        return py::bool_(package_attr(name));
    } catch (py::error_already_set&) {
        return false;
    }
}

}  // namespace vk::host
