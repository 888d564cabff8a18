// Many dicts of one shape (the flows' records and ranked entries), made by
// copying a dict of that shape: copying a plain dict is one block copy of its
// table, where building it key by key grows and fills the table anew. The keys
// keep their order; each value is then set in place.
#pragma once
#include <initializer_list>

#include <pybind11/pybind11.h>

namespace vk::prediction::bind {

class DictShape {
public:
    DictShape() = default;
    DictShape(std::initializer_list<pybind11::handle> keys) {
        for (pybind11::handle k : keys) add(k);
    }
    void add(pybind11::handle key) {
        if (PyDict_SetItem(shape_.ptr(), key.ptr(), Py_None) != 0) throw pybind11::error_already_set();
    }
    // A new dict of the shape's keys, each holding None.
    pybind11::dict make() const {
        PyObject* d = PyDict_Copy(shape_.ptr());
        if (!d) throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::dict>(d);
    }

private:
    pybind11::dict shape_;
};

// d[key] = value without a host method call.
inline void put(pybind11::dict& d, pybind11::handle key, pybind11::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw pybind11::error_already_set();
}

}  // namespace vk::prediction::bind
