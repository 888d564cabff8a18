// Host side of the optional weight-storage module: the flag and `wc` are read
// from the package namespace at every call, so a host that rebinds them (or a
// test that installs a stand-in) is heard at once.
#include <pybind11/pybind11.h>

#include "core/host/args.hpp"
#include "core/host/host.hpp"
#include "core/host/values.hpp"
#include "core/weight_store.hpp"

namespace vk::host {
namespace {

bool flag() {
    if (!interpreter_alive()) return false;
    py::gil_scoped_acquire gil;
    try {
        return py::bool_(package_attr("_WEIGHT_CORE_AVAILABLE"));
    } catch (py::error_already_set&) {
        return false;
    }
}

Value call(const char* op, const std::vector<wstore::Arg>& args) {
    py::gil_scoped_acquire gil;
    try {
        py::object fn = package_namespace().attr("wc").attr(op);
        py::tuple pargs(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (auto b = std::get_if<wstore::Bytes>(&args[i])) pargs[i] = py::bytes(b->data);
            else pargs[i] = from_value(std::get<Value>(args[i]));
        }
        return to_value(fn(*pargs));
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

std::string text(const Value& v) {
    py::gil_scoped_acquire gil;
    try {
        return py::str(from_value(v)).cast<std::string>();
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

bool truth(const Value& v) {
    py::gil_scoped_acquire gil;
    try {
        return py::bool_(from_value(v));
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

std::string bytes(const Value& v) {
    py::gil_scoped_acquire gil;
    try {
        py::object o = from_value(v);
        PyObject* b = PyBytes_FromObject(o.ptr());
        if (!b) throw py::error_already_set();
        py::object keep = py::reinterpret_steal<py::object>(b);
        return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

}  // namespace

void install_weight_store_hooks() {
    wstore::Hooks h;
    h.flag = &flag;
    h.call = &call;
    h.text = &text;
    h.truth = &truth;
    h.bytes = &bytes;
    wstore::set_hooks(h);
}

}  // namespace vk::host
