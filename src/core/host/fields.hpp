// Host forms of field-table records (src/core/fields.hpp): the dict with the
// table's keys in table order, and one property per field.
//
//   py::dict d = host::to_dict(stats);             // {"processed": 3, ...}
//   host::def_fields<QueueStats>(cls);              // read-only properties
//   host::def_fields<Config>(cls, host::Writable);  // read-write properties
//
// Each value goes through HostCodec<Type>: arrays are copied into fresh numpy
// arrays, nested records become dicts, everything else uses the binding's own
// casters (numbers, text, optional, containers, enums, bound classes). A type
// with another host form (a timestamp shown as datetime, say) specialises
// HostCodec in its bind file.
#pragma once
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/host/arrays.hpp"
#include "core/host/values.hpp"

namespace vk::host {
namespace py = pybind11;

template <class M, class = void> struct HostCodec {
    static py::object to(const M& v) { return py::cast(v); }
    static M from(py::handle h, const char*) { return h.cast<M>(); }
};

template <Record T> py::dict to_dict(const T& obj);

template <Record M> struct HostCodec<M> {
    static py::object to(const M& v) { return to_dict(v); }
};
template <class M> struct HostCodec<std::optional<M>> {
    static py::object to(const std::optional<M>& v) { return v ? HostCodec<M>::to(*v) : py::none(); }
    static std::optional<M> from(py::handle h, const char* name) {
        if (h.is_none()) return std::nullopt;
        return HostCodec<M>::from(h, name);
    }
};
template <> struct HostCodec<NdArray> {
    static py::object to(const NdArray& v) { return to_numpy(v); }
    static NdArray from(py::handle h, const char* name) { return as_nd(h, name); }
};
template <> struct HostCodec<TypedVec> {
    static py::object to(const TypedVec& v) { return to_numpy(v); }
    static TypedVec from(py::handle h, const char* name) {
        if (auto v = typed_flat(h)) return *v;
        throw TypeError(std::string(name) + " must be a numeric array");
    }
};
template <> struct HostCodec<Vec> {
    static py::object to(const Vec& v) { return to_numpy(v); }
    static Vec from(py::handle h, const char* name) { return as_vec(h, name); }
};
template <> struct HostCodec<Mat> {
    static py::object to(const Mat& v) { return to_numpy(v); }
    static Mat from(py::handle h, const char* name) { return as_mat(h, name); }
};

template <> struct HostCodec<WallTime> {
    static py::object to(const WallTime& t);  // datetime.datetime.fromtimestamp
};
template <> struct HostCodec<NaiveLocalTime> {
    // A datetime.datetime without tzinfo of the same calendar fields; `from`
    // refuses any other type and aware date-times (TypeError naming `what`).
    static py::object to(const NaiveLocalTime& t);
    static NaiveLocalTime from(py::handle h, const std::string& what);
};

template <Record T> py::dict to_dict(const T& obj) {
    py::dict d;
    for_each_field<T>([&](const auto& f) {
        const auto& v = f.of(obj);
        using M = std::decay_t<decltype(v)>;
        if constexpr (is_optional<M>::value)
            if (f.omit_empty && !v) return;
        d[py::str(f.name.data(), f.name.size())] = HostCodec<M>::to(v);
    });
    return d;
}

enum Access { ReadOnly, Writable };

// One property per field of T's table on the bound class `cls` (whose objects
// are T or derive from it).
template <Record T, class Cls> void def_fields(Cls& cls, Access access = ReadOnly) {
    for_each_field<T>([&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Type;
        const std::string name(f.name);
        auto member = f.member;
        auto get = [member](const T& obj) { return HostCodec<M>::to(obj.*member); };
        if (access == Writable) {
            auto set = [member, name](T& obj, py::handle v) { obj.*member = HostCodec<M>::from(v, name.c_str()); };
            cls.def_property(name.c_str(), get, set);
        } else {
            cls.def_property_readonly(name.c_str(), get);
        }
    });
}

}  // namespace vk::host
