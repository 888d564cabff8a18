// Cyclic garbage collection for bound classes that hold host objects.
//
// A class that keeps host objects (directly, or through Values and HostRefs held
// by its C++ object) takes part in the host's cycle collector:
//
//   py::class_<T, Holder> c(m, "T", host::gc_support<T, Holder>(&traverse, &clear));
//   void traverse(T& self, host::GcVisit& visit) { visit(self.callback); ... }
//   void clear(T& self) { self.callback = Value(); ... }
//
// traverse must report each host reference the object owns, once; clear drops
// them (the collector calls it only on unreachable objects). The helpers below
// report a HostRef only while nothing but this object holds it, and
// gc_support skips a C++ object shared with other C++ owners (a shared_ptr
// holder used elsewhere): references reachable from C++ are never reported as the
// object's own, so the collector never frees what C++ code still uses.
#pragma once
#include <memory>
#include <typeinfo>

#include <pybind11/pybind11.h>

#include "core/value.hpp"
#include "core/host/values.hpp"

namespace vk::host {
namespace py = pybind11;

class GcVisit {
public:
    GcVisit(visitproc visit, void* arg) : visit_(visit), arg_(arg) {}
    void operator()(py::handle h) {
        if (rc_ == 0 && h) rc_ = visit_(h.ptr(), arg_);
    }
    void operator()(const HostRef& r) {
        if (!r || r.use_count() != 1) return;
        if (auto* p = dynamic_cast<const PyHostObject*>(r.get())) (*this)(p->obj);
    }
    void operator()(const Value& v) {
        if (auto* r = v.host()) (*this)(*r);
    }
    int result() const { return rc_; }

private:
    visitproc visit_;
    void* arg_;
    int rc_ = 0;
};

namespace detail {
// The bound C++ object of a host instance when nothing else owns it, else null.
template <class T, class Holder> T* owned_alone(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    // An instance whose layout pybind11 has not allocated yet (the first
    // instance of a host subclass can be visited while pybind11 still builds
    // the subclass's type list, whose look-up then reads past an empty list).
    if (!inst->simple_layout && inst->nonsimple.values_and_holders == nullptr) return nullptr;
    auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (v_h.inst == nullptr || !v_h || !v_h.holder_constructed()) return nullptr;
    Holder& h = v_h.template holder<Holder>();
    if constexpr (requires { h.use_count(); }) {
        if (h.use_count() != 1) return nullptr;
    }
    return h.get();
}
}  // namespace detail

template <class T, class Holder = std::unique_ptr<T>>
py::custom_type_setup gc_support(void (*traverse)(T&, GcVisit&), void (*clear)(T&)) {
    // Captureless: the two functions are stored per type.
    static void (*s_traverse)(T&, GcVisit&) = nullptr;
    static void (*s_clear)(T&) = nullptr;
    // A class with py::dynamic_attr() already has pybind11's pair (the instance
    // dict and the type): ours runs after it.
    static traverseproc s_base_traverse = nullptr;
    static inquiry s_base_clear = nullptr;
    s_traverse = traverse;
    s_clear = clear;
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        s_base_traverse = type->tp_traverse;
        s_base_clear = type->tp_clear;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            if (s_base_traverse) {
                if (const int r = s_base_traverse(self, visit, arg)) return r;
            } else {
                Py_VISIT(Py_TYPE(self));
            }
            T* obj = detail::owned_alone<T, Holder>(self);
            if (!obj) return 0;
            GcVisit v(visit, arg);
            s_traverse(*obj, v);
            return v.result();
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (s_base_clear) s_base_clear(self);
            if (T* obj = detail::owned_alone<T, Holder>(self)) s_clear(*obj);
            return 0;
        };
    });
}

// While one lives, the host's automatic cycle collection does not run: for a
// stretch that makes thousands of containers (records, their ranked lists)
// that cannot form a cycle while they are made. Each container allocated
// there still counts towards the next collection, which runs as usual after
// the pause; without it, the young collections that a thousand records trigger
// midway promote the records being made to the older generations, whose
// collections then walk every object the interpreter tracks. Held with the GIL
// over code that runs no host code (no user callables, no __eq__ or __hash__
// of user objects), so no other thread sees the collector paused; a collector
// already disabled stays so.
class CollectionPause {
public:
    CollectionPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectionPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectionPause(const CollectionPause&) = delete;
    CollectionPause& operator=(const CollectionPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace vk::host
