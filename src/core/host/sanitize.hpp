// The value sanitiser of the model classes in host terms: a text or a
// character array becomes a 1-D float64 array of the numbers it holds (rules in
// core/number_text.hpp; `skip_missing` drops the tokens "NaN" and "null" of a
// character array); every other value is returned as the very object it was.
#pragma once
#include <pybind11/pybind11.h>

namespace vk::host {

pybind11::object sanitize_value(pybind11::object x, bool skip_missing = true);

}  // namespace vk::host
