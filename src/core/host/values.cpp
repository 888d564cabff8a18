#include "core/host/values.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <pybind11/numpy.h>

#include "core/async.hpp"
#include "core/host/args.hpp"
#include "core/host/host.hpp"
#include "core/host/json_host.hpp"
#include "core/interrupt.hpp"
#include "core/records.hpp"

namespace vk::host {

PyHostObject::~PyHostObject() {
    // Released only where the host can take it: with the GIL already held, or
    // from any thread while the host is not exiting. Otherwise the reference is
    // left to the process (the interpreter is going away).
    if (!interpreter_alive() || (!holds_gil() && host_exiting())) {
        obj.release();
        return;
    }
    py::gil_scoped_acquire gil;
    obj = py::object();
}

std::string PyHostObject::type_name() const {
    py::gil_scoped_acquire gil;
    return host::type_name(obj);
}

HostRef wrap(py::object o) { return std::make_shared<PyHostObject>(std::move(o)); }

py::object unwrap(const HostRef& h) {
    if (!h) return py::none();
    auto* p = dynamic_cast<PyHostObject*>(h.get());
    return p ? p->obj : py::none();
}

Value to_value(py::handle h) {
    if (h.is_none()) return Value();
    PyObject* o = h.ptr();
    if (PyBool_Check(o)) return Value(o == Py_True);
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) return Value(static_cast<std::int64_t>(v));
    }
    if (PyFloat_CheckExact(o)) return Value(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_CheckExact(o)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s) return Value(std::string(s, n));
        PyErr_Clear();  // lone surrogates: keep the host string itself
    }
    return Value(wrap(py::reinterpret_borrow<py::object>(h)));
}

py::object from_value(const Value& v) {
    struct Visitor {
        py::object operator()(std::monostate) const { return py::none(); }
        py::object operator()(bool b) const { return py::bool_(b); }
        py::object operator()(std::int64_t i) const { return py::int_(i); }
        py::object operator()(double d) const { return py::float_(d); }
        // Texts built in C++ from host texts may hold a lone surrogate in its three-byte form.
        py::object operator()(const std::string& s) const { return str_from_pass(s); }
        py::object operator()(const json& j) const { return from_json(j); }
        py::object operator()(const HostRef& h) const { return unwrap(h); }
    };
    return std::visit(Visitor{}, v.v);
}

namespace {

// Containers on the current conversion path: a container met again is a cycle.
// It also counts the values converted, so that a huge value ends at Ctrl-C.
struct JsonPath {
    std::vector<PyObject*> open;
    std::size_t steps = 0;
    void step() {
        if ((++steps & 4095) == 0) check_interrupt();
    }
    [[noreturn]] static void too_deep(const char* what) {
        PyErr_Format(PyExc_RecursionError, "maximum nesting depth (%d) exceeded while %s", kMaxJsonDepth, what);
        throw py::error_already_set();
    }
    void enter(PyObject* o) {
        if (open.size() >= static_cast<std::size_t>(kMaxJsonDepth)) too_deep("converting a value to JSON");
        if (std::find(open.begin(), open.end(), o) != open.end()) throw ValueError("Circular reference detected");
        open.push_back(o);
    }
};

// UTF-8 of a host text; a lone surrogate (not valid in JSON text) raises the
// host's own UnicodeEncodeError.
std::string json_text(py::handle h) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<std::size_t>(n));
}

json to_json_at(py::handle h, JsonPath& path);

// Arrays convert through tolist(). A large plain array goes a slice of rows (or a
// row) at a time, with the same values as one tolist() gives: tolist() itself
// never stops for Ctrl-C, and a huge array would run it for minutes. Subclasses
// keep their own tolist().
constexpr py::ssize_t kArrayChunk = py::ssize_t{1} << 16;

json array_to_json(py::handle h, JsonPath& path) {
    static py::handle ndarray = py::object(py::module_::import("numpy").attr("ndarray")).release();
    const py::array a = py::reinterpret_borrow<py::array>(h);
    if (!py::type::handle_of(h).is(ndarray) || a.ndim() == 0 || a.size() <= kArrayChunk)
        return to_json_at(h.attr("tolist")(), path);
    const py::ssize_t rows = a.shape(0), row_size = a.size() / rows;  // size > 0: no axis is empty
    json j = json::array();
    if (row_size > kArrayChunk) {
        for (py::ssize_t i = 0; i < rows; ++i) {
            check_interrupt();
            j.push_back(array_to_json(a[py::int_(i)], path));
        }
        return j;
    }
    const py::ssize_t step = std::max<py::ssize_t>(1, kArrayChunk / row_size);
    for (py::ssize_t i = 0; i < rows; i += step) {
        check_interrupt();
        py::object part = a[py::slice(i, std::min(rows, i + step), 1)].attr("tolist")();
        for (auto item : part) {
            path.step();
            j.push_back(to_json_at(item, path));
        }
    }
    return j;
}

json to_json_at(py::handle h, JsonPath& path) {
    PyObject* o = h.ptr();
    if (h.is_none()) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return py::cast<double>(h);
        return static_cast<std::int64_t>(v);
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o)) return json_text(h);
    if (PyDict_Check(o)) {
        path.enter(o);
        json j = json::object();
        for (auto kv : py::reinterpret_borrow<py::dict>(h)) {
            path.step();
            std::string key = json_text(PyUnicode_Check(kv.first.ptr()) ? py::reinterpret_borrow<py::object>(kv.first)
                                                                         : py::object(py::str(kv.first)));
            j[key] = to_json_at(kv.second, path);
        }
        path.open.pop_back();
        return j;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        path.enter(o);
        json j = json::array();
        for (auto item : h) {
            path.step();
            j.push_back(to_json_at(item, path));
        }
        path.open.pop_back();
        return j;
    }
    if (py::isinstance<py::array>(h)) return array_to_json(h, path);
    // numpy scalars and other number-likes
    if (py::hasattr(h, "item") && py::hasattr(h, "dtype")) return to_json_at(h.attr("item")(), path);
    throw TypeError(std::string("Object of type ") + type_name(h) +
                    " is not JSON serializable");
}

}  // namespace

json to_json(py::handle h) {
    JsonPath path;
    return to_json_at(h, path);
}

namespace {
template <class J> py::object json_to_host(const J& j, int depth = 0) {
    if (depth > kMaxJsonDepth) JsonPath::too_deep("converting JSON to a host value");
    switch (j.type()) {
        case J::value_t::null: return py::none();
        case J::value_t::boolean: return py::bool_(j.template get<bool>());
        case J::value_t::number_integer: return py::int_(j.template get<std::int64_t>());
        case J::value_t::number_unsigned: return py::int_(j.template get<std::uint64_t>());
        case J::value_t::number_float: return py::float_(j.template get<double>());
        case J::value_t::string: return py::str(j.template get_ref<const std::string&>());
        case J::value_t::array: {
            py::list l;
            for (const auto& e : j) l.append(json_to_host(e, depth + 1));
            return l;
        }
        case J::value_t::object: {
            py::dict d;
            for (auto it = j.begin(); it != j.end(); ++it) d[py::str(it.key())] = json_to_host(it.value(), depth + 1);
            return d;
        }
        default: return py::none();
    }
}
}  // namespace

py::object from_json(const json& j) { return json_to_host(j); }
py::object from_json(const nlohmann::ordered_json& j) { return json_to_host(j); }

// Host equality for values that hold host objects (installed at module start).
bool host_values_equal(const Value& a, const Value& b) {
    py::gil_scoped_acquire gil;
    return from_value(a).equal(from_value(b));
}

// str() of a value that holds a host object or a JSON tree (installed at module start).
std::string host_value_str(const Value& v) {
    return with_gil([&] { return utf8_pass(py::str(from_value(v))); });
}

// json.dumps of such a value in the store's text form (installed at module start).
std::string host_value_json(const Value& v) {
    return with_gil([&] {
        pyjson::Options o;
        o.text_form = true;
        return json_dumps(from_value(v), o);
    });
}

}  // namespace vk::host
