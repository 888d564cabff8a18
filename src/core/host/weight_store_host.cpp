// Host side of the optional weight-storage module: the flag and `wc` are read
// from the package namespace at every call, so a host that rebinds them (or a
// test that installs a stand-in) is heard at once. The module's operations are
// host code: lines the calling thread holds are written before them.
#include <pybind11/pybind11.h>

#include "core/console.hpp"

#include "core/host/args.hpp"
#include "core/host/host.hpp"
#include "core/host/json_host.hpp"
#include "core/host/values.hpp"
#include "core/weight_store.hpp"

namespace vk::host {
namespace {

// The flag as package_flag reads it (the package, else the extension module;
// a missing or None value is no flag), looked up in the namespaces' own
// dictionaries: reading it makes no call into host objects.
bool flag() {
    if (!interpreter_alive()) return false;
    py::gil_scoped_acquire gil;
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return package_flag("_WEIGHT_CORE_AVAILABLE");
    for (const char* name : {"Veskarim", "Veskarim._veskarim"}) {
        PyObject* mod = PyDict_GetItemString(modules, name);
        if (!mod) continue;
        if (!PyModule_CheckExact(mod)) return package_flag("_WEIGHT_CORE_AVAILABLE");
        PyObject* v = PyDict_GetItemString(PyModule_GetDict(mod), "_WEIGHT_CORE_AVAILABLE");
        if (!v || v == Py_None) continue;
        const int t = PyObject_IsTrue(v);
        if (t < 0) {
            PyErr_Clear();
            return false;
        }
        return t != 0;
    }
    return false;
}

Value call(const char* op, const std::vector<wstore::Arg>& args) {
    return with_gil([&] {
        io::flush_lines();
        py::object fn = package_namespace().attr("wc").attr(op);
        py::tuple pargs(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (auto b = std::get_if<wstore::Bytes>(&args[i])) pargs[i] = py::bytes(b->data);
            else pargs[i] = from_value(std::get<Value>(args[i]));
        }
        return to_value(fn(*pargs));
    });
}

std::string text(const Value& v) {
    return with_gil([&] {
        io::flush_lines();
        return py::str(from_value(v)).cast<std::string>();
    });
}

bool truth(const Value& v) {
    return with_gil([&] {
        io::flush_lines();
        return static_cast<bool>(py::bool_(from_value(v)));
    });
}

std::string bytes(const Value& v) {
    return with_gil([&] {
        io::flush_lines();
        py::object b = py::reinterpret_steal<py::object>(PyBytes_FromObject(from_value(v).ptr()));
        if (!b) throw py::error_already_set();
        return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
    });
}

std::string json(const Value& v) {
    return with_gil([&] {
        io::flush_lines();
        return json_dumps(from_value(v));
    });
}

}  // namespace

void install_weight_store_hooks() {
    wstore::Hooks h;
    h.flag = &flag;
    h.call = &call;
    h.text = &text;
    h.truth = &truth;
    h.bytes = &bytes;
    h.json = &json;
    wstore::set_hooks(h);
}

}  // namespace vk::host
