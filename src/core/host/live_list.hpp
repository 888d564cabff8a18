// A C++ vector (or deque) shown to the host as a mutable list: reads and edits
// go to the C++ container at once, under its owner's mutex (held only for the
// copy or the edit, never while host code runs; items that leave the container
// are released after the mutex).
//
//   struct Ids { std::mutex mu; std::vector<Value> items; };
//   host::bind_live_list<Ids, Value>(m, "_IdList", "doc", to_host, from_host);
//   host::bind_value_list<Ids>(m, "_IdList", "doc");  // the same, Values as host values
//   ... then a property returns host::LiveList<Ids>{shared_ptr_to_ids}.
//
// An owner with a `static constexpr std::size_t max_items` keeps only that many
// of the most recent items: appends and inserts drop the oldest first.
#pragma once
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/errors.hpp"
#include "core/host/host.hpp"
#include "core/host/values.hpp"

namespace vk::host {
namespace py = pybind11;

template <class Owner> struct LiveList {
    std::shared_ptr<Owner> owner;
};

// Drops the oldest items beyond the owner's bound into `gone` (to be released
// by the caller after the mutex).
template <class Owner, class Items> void trim_to_bound(Items& items, Items& gone) {
    if constexpr (requires { Owner::max_items; }) {
        if (items.size() <= Owner::max_items) return;
        const auto excess = static_cast<std::ptrdiff_t>(items.size() - Owner::max_items);
        gone.insert(gone.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.begin() + excess));
        items.erase(items.begin(), items.begin() + excess);
    }
}

// Binds LiveList<Owner> (Owner has `mu` and `items`, a vector of T) as a host
// list type. to_host(const T&) -> py::object; from_host(py::handle) -> T.
template <class Owner, class T, class ToHost, class FromHost>
void bind_live_list(py::module_& m, const char* name, const char* doc, ToHost to_host, FromHost from_host) {
    using L = LiveList<Owner>;
    using Items = std::decay_t<decltype(std::declval<Owner&>().items)>;
    auto snapshot = [](const L& l) {
        std::lock_guard lk(l.owner->mu);
        return l.owner->items;
    };
    auto as_list = [snapshot, to_host](const L& l) {
        Items items = snapshot(l);
        py::list out(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) out[i] = to_host(items[i]);
        return out;
    };
    auto index_of = [](std::size_t n, std::ptrdiff_t i) {
        const auto size = static_cast<std::ptrdiff_t>(n);
        if (i < 0) i += size;
        if (i < 0 || i >= size) throw IndexError("list index out of range");
        return static_cast<std::size_t>(i);
    };
    // Position of the first item equal to v (host equality), or npos.
    auto find = [as_list](const L& l, py::handle v, std::size_t from = 0) {
        py::list items = as_list(l);
        for (std::size_t i = from; i < items.size(); ++i)
            if (py::object(items[i]).equal(v)) return i;
        return std::string::npos;
    };

    py::class_<L> c(m, name, doc);
    c.def("__len__", [](const L& l) {
        std::lock_guard lk(l.owner->mu);
        return l.owner->items.size();
    });
    c.def("__getitem__", [as_list, index_of, to_host](const L& l, py::handle i) -> py::object {
        if (PyLong_Check(i.ptr())) {  // one item: only that one is copied and converted
            const Py_ssize_t k = PyLong_AsSsize_t(i.ptr());
            if (k == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                throw IndexError("cannot fit 'int' into an index-sized integer");
            }
            T item;
            {
                std::lock_guard lk(l.owner->mu);
                item = l.owner->items[index_of(l.owner->items.size(), k)];
            }
            return to_host(item);
        }
        return as_list(l)[i];
    });
    c.def("__setitem__", [index_of, from_host](L& l, std::ptrdiff_t i, py::handle v) {
        T item = from_host(v);
        std::lock_guard lk(l.owner->mu);
        std::swap(l.owner->items[index_of(l.owner->items.size(), i)], item);
    });
    c.def("__delitem__", [index_of](L& l, std::ptrdiff_t i) {
        T gone;
        std::lock_guard lk(l.owner->mu);
        auto& v = l.owner->items;
        const auto k = index_of(v.size(), i);
        gone = std::move(v[k]);
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(k));
    });
    c.def("__iter__", [as_list](const L& l) { return py::iter(as_list(l)); });
    c.def("__contains__", [find](const L& l, py::handle v) { return find(l, v) != std::string::npos; });
    c.def("__eq__", [as_list](const L& l, py::handle o) -> py::object {
        if (py::isinstance<L>(o)) return py::bool_(as_list(l).equal(as_list(o.cast<const L&>())));
        if (py::isinstance<py::list>(o)) return py::bool_(as_list(l).equal(o));
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    });
    c.attr("__hash__") = py::none();
    c.def("__repr__", [as_list](const L& l) { return host::repr(as_list(l)); });
    c.def("append", [from_host](L& l, py::handle v) {
        T item = from_host(v);
        Items gone;
        std::lock_guard lk(l.owner->mu);
        l.owner->items.push_back(std::move(item));
        trim_to_bound<Owner>(l.owner->items, gone);
    });
    c.def("extend", [from_host](L& l, py::iterable vs) {
        std::vector<T> add;
        for (auto v : vs) add.push_back(from_host(v));
        Items gone;
        std::lock_guard lk(l.owner->mu);
        for (auto& v : add) l.owner->items.push_back(std::move(v));
        trim_to_bound<Owner>(l.owner->items, gone);
    });
    c.def("__iadd__", [from_host](py::object self, py::iterable vs) {
        std::vector<T> add;
        for (auto v : vs) add.push_back(from_host(v));
        L& l = self.cast<L&>();
        {
            Items gone;
            std::lock_guard lk(l.owner->mu);
            for (auto& v : add) l.owner->items.push_back(std::move(v));
            trim_to_bound<Owner>(l.owner->items, gone);
        }
        return self;
    });
    c.def("insert", [from_host](L& l, std::ptrdiff_t i, py::handle v) {
        T item = from_host(v);
        Items gone;
        std::lock_guard lk(l.owner->mu);
        auto& items = l.owner->items;
        const auto n = static_cast<std::ptrdiff_t>(items.size());
        if (i < 0) i = std::max<std::ptrdiff_t>(0, i + n);
        items.insert(items.begin() + std::min(i, n), std::move(item));
        trim_to_bound<Owner>(items, gone);
    });
    c.def("remove", [find](L& l, py::handle v) {
        const std::size_t k = find(l, v);
        if (k == std::string::npos) throw ValueError("list.remove(x): x not in list");
        T gone;
        std::lock_guard lk(l.owner->mu);
        auto& items = l.owner->items;
        if (k < items.size()) {
            gone = std::move(items[k]);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
        }
    });
    c.def("pop", [index_of, to_host](L& l, std::ptrdiff_t i) {
        T item;
        {
            std::lock_guard lk(l.owner->mu);
            auto& items = l.owner->items;
            if (items.empty()) throw IndexError("pop from empty list");
            const auto k = index_of(items.size(), i);
            item = std::move(items[k]);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
        }
        return to_host(item);
    }, py::arg("index") = -1);
    c.def("clear", [](L& l) {
        Items gone;
        std::lock_guard lk(l.owner->mu);
        gone.swap(l.owner->items);
    });
    c.def("index", [find](const L& l, py::handle v) {
        const std::size_t k = find(l, v);
        if (k == std::string::npos) throw ValueError(host::repr(v) + " is not in list");
        return k;
    });
    c.def("count", [as_list](const L& l, py::handle v) { return as_list(l).attr("count")(v); });
    c.def("copy", [as_list](const L& l) { return as_list(l); });
}

// A live list of host values (items kept as Value).
template <class Owner> void bind_value_list(py::module_& m, const char* name, const char* doc) {
    bind_live_list<Owner, Value>(
        m, name, doc, [](const Value& v) { return from_value(v); }, [](py::handle h) { return to_value(h); });
}

}  // namespace vk::host
