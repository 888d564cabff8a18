// Attribute and member names made once as interned host strings and kept for
// the life of the process. A look-up by such a name is hashed once and hits
// the host's attribute cache of the type; one by a C string makes, hashes and
// drops a new string each time and never hits that cache:
//
//   py::object p = self.attr(host::name<"pipeline">());
//
// The first use of each name holds the GIL (as every attribute look-up does).
#pragma once
#include <pybind11/pybind11.h>

#include "core/host/typed.hpp"

namespace vk::host {

template <TypeName Name> pybind11::handle name() {
    static PyObject* const s = [] {
        PyObject* o = PyUnicode_InternFromString(Name.text);
        if (!o) throw pybind11::error_already_set();
        return o;
    }();
    return s;
}

// d.get(key): an exact dict is read directly, any other mapping through its
// own get (which a subclass may change).
template <TypeName Key> pybind11::object get_item(pybind11::handle d) {
    if (PyDict_CheckExact(d.ptr())) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), name<Key>().ptr());
        if (!v && PyErr_Occurred()) throw pybind11::error_already_set();
        return v ? pybind11::reinterpret_borrow<pybind11::object>(v) : pybind11::object(pybind11::none());
    }
    return d.attr(name<"get">())(name<Key>());
}

}  // namespace vk::host
