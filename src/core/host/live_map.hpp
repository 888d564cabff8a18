// A C++ TextMap shown to the host as a mutable mapping with dict's methods:
// reads and edits go to the C++ map at once, under its own mutex (held only
// for the copy or the edit, never while host code runs). Keys are str; a key
// of another type is never present, and storing one is a TypeError.
//
//   host::bind_live_map<std::int64_t>(m, "_Vocabulary", "doc", "vocabulary", to_host, from_host);
//   ... then a property returns host::LiveMap<std::int64_t>{shared_ptr_to_map}.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/errors.hpp"
#include "core/host/args.hpp"
#include "core/host/host.hpp"
#include "core/text_map.hpp"

namespace vk::host {
namespace py = pybind11;

template <class V> struct LiveMap {
    std::shared_ptr<TextMap<V>> map;
};

namespace detail {
// The UTF-8 of a str key, or nullopt for a key of another type.
inline std::optional<std::string> text_key(py::handle k) {
    if (!PyUnicode_Check(k.ptr())) return std::nullopt;
    return utf8_pass(py::reinterpret_borrow<py::str>(k));
}
// The host's KeyError carrying the key itself, as dict raises it.
inline py::error_already_set key_error(py::handle k) {
    PyErr_SetObject(PyExc_KeyError, k.ptr());
    return py::error_already_set();
}
}  // namespace detail

// Binds LiveMap<V> as a host mapping type named `name`; `what` names the table
// in error texts. to_host(const V&) -> py::object; from_host(py::handle) -> V.
template <class V, class ToHost, class FromHost>
void bind_live_map(py::module_& m, const char* name, const char* doc, const char* what, ToHost to_host,
                   FromHost from_host) {
    using L = LiveMap<V>;
    const std::string table(what);
    auto key_of = [table](py::handle k) {
        auto key = detail::text_key(k);
        if (!key) throw TypeError(table + " keys must be str, not " + type_name(k));
        return std::move(*key);
    };
    auto as_dict = [to_host](const L& l) {
        py::dict out;
        for (auto& [k, v] : l.map->items()) out[str_from_pass(k)] = to_host(v);
        return out;
    };
    auto items_of = [key_of, from_host](py::handle other) {
        // A mapping's items (keys()/[] as dict.update takes them) or an iterable of pairs.
        std::vector<std::pair<std::string, V>> out;
        if (py::hasattr(other, "keys")) {
            for (py::handle k : other.attr("keys")()) out.emplace_back(key_of(k), from_host(other[k]));
        } else {
            for (py::handle pair : py::iter(other)) {
                py::tuple kv = py::tuple(py::reinterpret_borrow<py::object>(pair));
                if (kv.size() != 2)
                    throw ValueError("dictionary update sequence element has length " + std::to_string(kv.size()) +
                                     "; 2 is required");
                out.emplace_back(key_of(kv[0]), from_host(kv[1]));
            }
        }
        return out;
    };

    py::class_<L> c(m, name, doc);
    c.def("__len__", [](const L& l) { return l.map->size(); });
    c.def("__getitem__", [to_host](const L& l, py::handle k) {
        auto key = detail::text_key(k);
        std::optional<V> v = key ? l.map->get(*key) : std::nullopt;
        if (!v) throw detail::key_error(k);
        return to_host(*v);
    });
    c.def("__setitem__", [key_of, from_host](L& l, py::handle k, py::handle v) { l.map->put(key_of(k), from_host(v)); });
    c.def("__delitem__", [](L& l, py::handle k) {
        auto key = detail::text_key(k);
        if (!key || !l.map->take(*key)) throw detail::key_error(k);
    });
    c.def("__contains__", [](const L& l, py::handle k) {
        auto key = detail::text_key(k);
        return key && l.map->contains(*key);
    });
    c.def("__iter__", [](const L& l) {
        py::list keys;
        for (auto& item : l.map->items()) keys.append(str_from_pass(item.first));
        return py::iter(keys);
    });
    c.def("keys", [as_dict](const L& l) { return as_dict(l).attr("keys")(); }, "The keys now (a copy).");
    c.def("values", [as_dict](const L& l) { return as_dict(l).attr("values")(); }, "The values now (a copy).");
    c.def("items", [as_dict](const L& l) { return as_dict(l).attr("items")(); }, "The items now (a copy).");
    c.def("get", [to_host](const L& l, py::handle k, py::object dflt) -> py::object {
        auto key = detail::text_key(k);
        std::optional<V> v = key ? l.map->get(*key) : std::nullopt;
        return v ? to_host(*v) : dflt;
    }, py::arg("key"), py::arg("default") = py::none());
    c.def("pop", [to_host](L& l, py::handle k, py::args dflt) -> py::object {
        if (dflt.size() > 1) throw TypeError("pop expected at most 2 arguments, got " + std::to_string(dflt.size() + 1));
        auto key = detail::text_key(k);
        std::optional<V> v = key ? l.map->take(*key) : std::nullopt;
        if (v) return to_host(*v);
        if (dflt.size() == 1) return dflt[0];
        throw detail::key_error(k);
    });
    c.def("popitem", [to_host](L& l) {
        auto item = l.map->pop_last();
        if (!item) throw KeyError("popitem(): dictionary is empty");
        return py::make_tuple(str_from_pass(item->first), to_host(item->second));
    });
    c.def("setdefault", [key_of, to_host, from_host](L& l, py::handle k, py::handle dflt) {
        return to_host(l.map->setdefault(key_of(k), from_host(dflt)));
    }, py::arg("key"), py::arg("default") = py::none());
    c.def("update", [items_of, key_of, from_host](L& l, py::args args, py::kwargs kw) {
        if (args.size() > 1) throw TypeError("update expected at most 1 argument, got " + std::to_string(args.size()));
        std::vector<std::pair<std::string, V>> add;
        if (args.size() == 1) add = items_of(args[0]);
        for (auto kv : kw) add.emplace_back(key_of(kv.first), from_host(kv.second));
        for (auto& [k, v] : add) l.map->put(std::move(k), std::move(v));
    });
    c.def("clear", [](L& l) { l.map->clear(); });
    c.def("copy", [as_dict](const L& l) { return as_dict(l); }, "A plain dict of the items now.");
    c.def("__eq__", [as_dict](const L& l, py::handle o) -> py::object {
        if (py::isinstance<L>(o)) return py::bool_(as_dict(l).equal(as_dict(o.cast<const L&>())));
        if (PyDict_Check(o.ptr())) return py::bool_(as_dict(l).equal(o));
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    });
    c.attr("__hash__") = py::none();
    c.def("__repr__", [as_dict](const L& l) { return host::repr(as_dict(l)); });
    py::module_::import("collections.abc").attr("MutableMapping").attr("register")(c);
}

}  // namespace vk::host
