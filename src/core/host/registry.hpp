// The module's creation table. Each bind_*.cpp registers a binder under the
// public name it creates; src/module.cpp calls the binders in the module's fixed
// creation order, so a name whose subsystem is not built is simply absent.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace vk::host {
namespace py = pybind11;

using Binder = void (*)(py::module_&);

struct BinderEntry {
    std::string name;
    Binder fn;
    bool support;  // a helper type bound before the public names (not in the creation table)
};

void register_binder(const char* name, Binder fn, bool support);
const std::vector<BinderEntry>& binders();

struct BinderRegistration {
    BinderRegistration(const char* name, Binder fn, bool support = false) { register_binder(name, fn, support); }
};

}  // namespace vk::host

// Registers the binder of one public name of the creation table:
//   VK_BIND(HNSW) { py::class_<HNSW>(m, "HNSW") ... ; }
#define VK_BIND(NAME)                                                                   \
    static void vk_bind_##NAME(::pybind11::module_& m);                                 \
    static ::vk::host::BinderRegistration vk_reg_##NAME(#NAME, &vk_bind_##NAME, false); \
    static void vk_bind_##NAME(::pybind11::module_& m)

// Registers a helper type (a view or result class under an underscore name) that
// must exist before the public names; support binders run in name order.
#define VK_BIND_SUPPORT(NAME)                                                           \
    static void vk_bind_##NAME(::pybind11::module_& m);                                 \
    static ::vk::host::BinderRegistration vk_reg_##NAME(#NAME, &vk_bind_##NAME, true);  \
    static void vk_bind_##NAME(::pybind11::module_& m)
