// Conversions between host objects and the C++ layer's Value, JSON trees and
// enumerations. Included by bind_*.cpp files only.
#pragma once
#include <concepts>
#include <string>

#include <pybind11/pybind11.h>

#include "core/enums.hpp"
#include "core/value.hpp"

namespace vk::host {
namespace py = pybind11;

// A host object kept alive by C++ code; released under the GIL.
struct PyHostObject final : HostObject {
    py::object obj;
    explicit PyHostObject(py::object o) : obj(std::move(o)) {}
    ~PyHostObject() override;
    std::string type_name() const override;
};

HostRef wrap(py::object o);
// The host object behind a HostRef (None for an empty reference).
py::object unwrap(const HostRef& h);

// None, bool, int, float and str (exact types) become native values; every
// other object is kept as a host reference, so it comes back unchanged.
Value to_value(py::handle h);
py::object from_value(const Value& v);

// JSON trees: dict/list/tuple/str/int/float/bool/None and numpy arrays (as
// nested lists); anything else is a TypeError. A container that contains itself
// is a ValueError ("Circular reference detected", as the host's json module
// says), nesting deeper than kMaxJsonDepth a RecursionError, both ways.
constexpr int kMaxJsonDepth = 1000;
json to_json(py::handle h);
py::object from_json(const json& j);
// The same for JSON built with its keys in insertion order (dict order kept).
py::object from_json(const nlohmann::ordered_json& j);

// The Python enum class registered for E.
template <class E> py::object& enum_class() {
    static py::object* cls = new py::object();  // deliberately leaked: outlives interpreter teardown
    return *cls;
}

// Creates the Python enum class for E (functional API, module "Veskarim"),
// binds it in m and registers it for conversions.
template <class E> py::object make_py_enum(py::module_& m) {
    using Info = EnumInfo<E>;
    py::list members;
    for (const auto& mem : Info::members) {
        py::object val;
        if (mem.value.index() == 0) val = py::int_(std::get<0>(mem.value));
        else val = py::str(std::string(std::get<1>(mem.value)));
        members.append(py::make_tuple(std::string(mem.name), val));
    }
    py::object base = py::module_::import("enum").attr(std::string(Info::base).c_str());
    py::object cls = base(std::string(Info::name), members, py::arg("module") = "Veskarim",
                          py::arg("qualname") = std::string(Info::name));
    if (Info::doc) cls.attr("__doc__") = py::str(Info::doc);
    else cls.attr("__doc__") = py::none();
    m.attr(std::string(Info::name).c_str()) = cls;
    enum_class<E>() = cls;
    return cls;
}

template <class E> py::object enum_member(E e) {
    return enum_class<E>().attr(std::string(enum_name(e)).c_str());
}

template <class E> bool load_enum(py::handle src, E& out) {
    auto& cls = enum_class<E>();
    if (!cls || !py::isinstance(src, cls)) return false;
    std::string name = py::str(src.attr("name"));
    std::size_t i = 0;
    for (const auto& mem : EnumInfo<E>::members) {
        if (mem.name == name) { out = static_cast<E>(i); return true; }
        ++i;
    }
    return false;
}

template <class E>
concept PyEnum = requires { EnumInfo<E>::members; };

}  // namespace vk::host

namespace pybind11::detail {

template <> struct type_caster<vk::Value> {
    PYBIND11_TYPE_CASTER(vk::Value, const_name("object"));
    bool load(handle src, bool) {
        value = vk::host::to_value(src);
        return true;
    }
    static handle cast(const vk::Value& v, return_value_policy, handle) {
        return vk::host::from_value(v).release();
    }
};

template <> struct type_caster<vk::json> {
    PYBIND11_TYPE_CASTER(vk::json, const_name("object"));
    bool load(handle src, bool) {
        try {
            value = vk::host::to_json(src);
            return true;
        } catch (const vk::HostInterrupt&) {
            throw;  // Ctrl-C during a long conversion
        } catch (const std::exception&) {
            return false;
        }
    }
    static handle cast(const vk::json& j, return_value_policy, handle) { return vk::host::from_json(j).release(); }
};

template <class E> struct vk_enum_caster {
    PYBIND11_TYPE_CASTER(E, const_name("Enum"));
    bool load(handle src, bool) { return vk::host::load_enum<E>(src, value); }
    static handle cast(E e, return_value_policy, handle) { return vk::host::enum_member(e).release(); }
};
// Each enum shows its own class name in signatures.
#define VK_ENUM_CASTER(E)                                                        \
    template <> struct type_caster<vk::E> : vk_enum_caster<vk::E> {              \
        static constexpr auto name = const_name("Veskarim." #E);                 \
    };
VK_ENUM_CASTER(MessagePriority)
VK_ENUM_CASTER(WrapperState)
VK_ENUM_CASTER(TrustLevel)
VK_ENUM_CASTER(RequestStatus)
VK_ENUM_CASTER(SecurityLevel)
VK_ENUM_CASTER(AdminRole)
#undef VK_ENUM_CASTER

}  // namespace pybind11::detail
