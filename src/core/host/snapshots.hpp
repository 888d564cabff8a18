// Objects kept in the system's own binary form (core/binform.hpp): each model
// class binds its pickling to its save_bytes/load_bytes here and registers its
// type, so the store's binary snapshots and Python's pickle use the same bytes
// and a snapshot never needs unpickling.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/errors.hpp"
#include "core/host/call.hpp"

namespace vk::host {
namespace py = pybind11;

struct SnapshotType {
    py::object cls;                                    // the bound class
    std::string tag;                                   // the type tag of its bytes
    std::function<std::string(py::handle)> save;      // an instance's bytes (model lock and GIL as needed)
    std::function<py::object(std::string_view)> load;  // a new instance from bytes (validated)
};

// The registered type of an object (its class or a base), or null.
const SnapshotType* snapshot_type_of(py::handle obj);
// The registered type of a tag, or null.
const SnapshotType* snapshot_type_named(std::string_view tag);
void register_snapshot_type(SnapshotType t);

// A value tree in the binary form (type tag "Value"): None, bool, int, float,
// str, bytes, list, tuple, dict, numeric numpy arrays and scalars, and the
// registered models. Any other object is a TypeError; a cycle a ValueError.
std::string value_bytes(py::handle obj);
// The value tree of such bytes (validated; ValueError for anything else).
py::object value_from_bytes(std::string_view bytes);

// The object's bytes, taken under its model lock (shared) when it has one, without the GIL.
template <class T> std::string object_bytes(const T& t) {
    if constexpr (LockedModel<T>) return shared(t, [&] { return t.save_bytes(); });
    else return nogil([&] { return t.save_bytes(); });
}

// Pickling through the binary form, and the type's registration for snapshots.
template <class T, class Holder, class... Extra>
void def_binary_form(py::class_<T, Holder, Extra...>& c, const char* tag) {
    c.def(py::pickle([](const T& t) { return py::make_tuple(py::bytes(object_bytes(t))); },
                     [](const py::tuple& state) {
                         if (state.size() != 1 || !py::isinstance<py::bytes>(state[0]))
                             throw vk::TypeError("the pickled state of a model must be its snapshot bytes");
                         std::string b = state[0].cast<std::string>();
                         return nogil([&] { return T::load_bytes(b); });
                     }));
    SnapshotType st;
    st.cls = c;
    st.tag = tag;
    st.save = [](py::handle h) { return object_bytes(h.cast<const T&>()); };
    st.load = [](std::string_view b) {
        std::string bytes(b);
        return py::cast(nogil([&] { return T::load_bytes(bytes); }));
    };
    register_snapshot_type(std::move(st));
}

}  // namespace vk::host
