// Property helpers of the binding kit.
//
//   host::array_property(c, "W", &Dense::W);                // writable view, shape-checked assignment
//   host::optional_property(c, "alpha", &Transformer::alpha);  // AttributeError while unset
//
// Setters of a model with a lock (src/core/model_lock.hpp) convert the value
// first and then copy it in holding the lock exclusively.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/host/arrays.hpp"
#include "core/host/call.hpp"
#include "core/host/fields.hpp"
#include "core/host/typed.hpp"

namespace vk::host {
namespace py = pybind11;

// The host name of a bound class, for error texts.
template <class Cls> std::string class_name(const Cls& cls) { return py::str(cls.attr("__name__")); }

namespace detail {
// A copy of a member, read holding the model's lock shared when it has one.
template <class T, class M> M read(const T& obj, M T::*member) {
    if constexpr (LockedModel<T>) {
        SharedLock lk(obj);
        return obj.*member;
    } else {
        return obj.*member;
    }
}

template <class T, class F> void with_lock(T& obj, F&& f) {
    if constexpr (LockedModel<T>) {
        ExclusiveLock lk(obj);
        f();
    } else {
        f();
    }
}
}  // namespace detail

// A plain member (number, flag, text, optional) as a read-write attribute; on a
// model with a lock, reads hold it shared and writes exclusively, so a setting
// never changes under a running call.
template <class T, class V, class Cls> void value_property(Cls& cls, const char* name, V T::*member) {
    cls.def_property(
        name,
        [member](const T& obj) -> V { return detail::read(obj, member); },
        [member](T& obj, V value) { detail::with_lock(obj, [&] { obj.*member = std::move(value); }); });
}

// The same with the value converted by `from(value, name)` (a kit argument helper).
template <class T, class V, class Cls, class From>
void value_property(Cls& cls, const char* name, V T::*member, From from) {
    cls.def_property(
        name,
        [member](const T& obj) -> V { return detail::read(obj, member); },
        [member, name, from](T& obj, py::handle v) {
            V value = from(v, name);
            detail::with_lock(obj, [&] { obj.*member = std::move(value); });
        });
}

// A buffer member (Mat, Vec or NdArray) shown as a writable numpy view kept
// alive by the object; the buffer must never be reallocated while the object
// lives. Assignment copies in after a shape check.
template <class T, class B, class Cls> void array_property(Cls& cls, const char* name, B T::*member) {
    cls.def_property(
        name, [member](py::object self) { return view(self.cast<T&>().*member, self); },
        [member, name](T& obj, py::handle v) {
            NdArray a = as_nd(v, name);
            detail::with_lock(obj, [&] { copy_checked(obj.*member, a, name); });
        });
}

// How a buffer held by shared_ptr may be replaced by an assignment of another shape.
enum class Reshape {
    Never,  // ValueError: the shape is fixed
    Rows,   // a 2-D value with the same columns and other rows (a growing token table)
    Any,    // any shape; None empties the member
    Share,  // as Any, but a view of a whole shared buffer is held itself (both owners see every change);
            // any other value, also of the same shape, is copied into a new buffer (NdArray members)
};

// A buffer held by shared_ptr (Mat or NdArray): each view keeps the buffer
// itself alive, so it stays valid when the model replaces the buffer; an empty
// member reads as None. Assignment of the same shape copies in place (views see
// it); another shape replaces the buffer where `reshape` allows it.
template <Reshape reshape = Reshape::Never, class T, class B, class Cls>
void array_property(Cls& cls, const char* name, std::shared_ptr<B> T::*member) {
    constexpr bool optional = reshape == Reshape::Any || reshape == Reshape::Share;
    using Array = std::conditional_t<optional, Typed<"numpy.typing.NDArray[numpy.float64] | None">,
                                     Typed<"numpy.typing.NDArray[numpy.float64]">>;
    cls.def_property(
        name,
        [member](const T& obj) -> Array {
            const std::shared_ptr<B> p = detail::read(obj, member);
            if (!p) return py::none();  // an emptied member (Reshape::Any, Reshape::Share)
            return view(p);
        },
        [member, name](T& obj, py::handle v) {
            if (v.is_none() && optional) {
                detail::with_lock(obj, [&] { (obj.*member).reset(); });
                return;
            }
            if constexpr (reshape == Reshape::Share) {
                std::shared_ptr<B> held = shared_buffer_of(v, name);
                detail::with_lock(obj, [&] { obj.*member = std::move(held); });
                return;
            }
            B value = HostCodec<B>::from(v, name);
            detail::with_lock(obj, [&] {
                auto& p = obj.*member;
                if (p && dims(*p) == dims(value)) {  // in place: live views see the new values
                    if constexpr (std::is_same_v<B, NdArray>) std::copy(value.data.begin(), value.data.end(), p->data.begin());
                    else std::copy(value.data(), value.data() + value.size(), p->data());
                    return;
                }
                const bool rows_only = p && dims(value).size() == 2 && dims(*p).size() == 2 &&
                                       dims(value)[1] == dims(*p)[1];
                if (reshape == Reshape::Any || (reshape == Reshape::Rows && rows_only)) {
                    p = std::make_shared<B>(std::move(value));
                    return;
                }
                throw shape_error(name, p ? dims(*p) : std::vector<std::ptrdiff_t>{}, dims(value));
            });
        });
}

// An optional member that the host sees as an attribute that is not there
// while it is unset ("'<Class>' object has no attribute '<name>'"). Values are
// converted by `from(value, name)` (the member type's own conversion by default).
template <class T, class V, class Cls, class Set>
void optional_property_with(Cls& cls, const char* name, std::optional<V> T::*member, Access access, Set set) {
    const std::string cname = class_name(cls);
    auto get = [member, name, cname](const T& obj) -> V {
        const std::optional<V> v = detail::read(obj, member);
        if (!v) throw vk::no_attribute(cname, name);
        return *v;
    };
    if (access == ReadOnly) cls.def_property_readonly(name, get);
    else cls.def_property(name, get, set);
}

template <class T, class V, class Cls>
void optional_property(Cls& cls, const char* name, std::optional<V> T::*member, Access access = Writable) {
    optional_property_with(cls, name, member, access, [member](T& obj, V value) {
        detail::with_lock(obj, [&] { obj.*member = std::move(value); });
    });
}

// The same with the value converted by `from(value, name)` (a kit argument helper).
template <class T, class V, class Cls, class From>
void optional_property(Cls& cls, const char* name, std::optional<V> T::*member, Access access, From from) {
    optional_property_with(cls, name, member, access, [member, name, from](T& obj, py::handle v) {
        V value = from(v, name);
        detail::with_lock(obj, [&] { obj.*member = std::move(value); });
    });
}

}  // namespace vk::host
