// The storage sanitiser shared by every saver of host values (the weighted
// ensemble's attention memory, the pipeline's memories through the model
// store): a cleaned copy of a value tree without the host's Ellipsis marker.
//
// Rules, first match wins: Ellipsis itself becomes None (one warning line); a
// generic-object array holding Ellipsis is rebuilt with 0.0 in its place; a
// dictionary (any kind) becomes a plain dict without Ellipsis keys and without
// entries whose value was Ellipsis; a list or tuple (any kind) becomes a plain
// list or tuple without its Ellipsis items; everything else (texts included,
// whatever they hold) comes back as the very object it was. The walk keeps no
// depth limit and uses no C stack per level; a value that contains itself is a
// ValueError ("Circular reference detected").
#pragma once
#include <pybind11/pybind11.h>

#include "core/host/args.hpp"

namespace vk::host {

pybind11::object sanitize_for_storage(pybind11::handle obj);

// Binds `_sanitize_for_storage(obj, _depth=0, _max_depth=10)` on a class that
// stores host values. The depth arguments are checked as integers and
// otherwise unused: the walk has no depth limit.
template <class Cls> void def_sanitize_for_storage(Cls& c) {
    using Self = typename Cls::type;
    c.def("_sanitize_for_storage", [](Self&, pybind11::handle obj, pybind11::handle depth, pybind11::handle max_depth) {
        (void)int_like(depth, "_depth");
        (void)int_like(max_depth, "_max_depth");
        return sanitize_for_storage(obj);
    }, pybind11::arg("obj"), pybind11::arg("_depth") = 0, pybind11::arg("_max_depth") = 10,
       "A copy of a value tree without the Ellipsis marker, ready to store.");
}

}  // namespace vk::host
