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

namespace vk::host {

pybind11::object sanitize_for_storage(pybind11::handle obj);

}  // namespace vk::host
