// The value sanitiser in the form the bound model classes call it: texts and
// character arrays become 1-D float arrays, every other value is returned as
// the very object it was. For binding code only (it speaks pybind11).
#pragma once
#include <pybind11/pybind11.h>

namespace vk::models {

pybind11::object sanitize_value(pybind11::object x);

}  // namespace vk::models
