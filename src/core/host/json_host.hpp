// The JSON codec on host values: json.dumps and json.loads of Python objects
// through the C++ writer and reader of core/pyjson.hpp.
#pragma once
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/pyjson.hpp"

namespace vk::host {
namespace py = pybind11;

// json.dumps(obj) with the codec's options: ", " and ": " (or "," and ": " when
// indented), ASCII escapes, NaN and the infinities allowed, dictionary order or
// sorted keys, "Circular reference detected". Values JSON cannot hold raise
// TypeError unless options.text_form: then an array is its marked JSON-list text
// (a JSON list with arrays_as_lists), a real-number array scalar its number,
// anything else its str(); options.default_str writes every such value as its
// str() (json.dumps(obj, default=str)); options.wire_arrays writes arrays in the
// agents' wire form. Host errors come back as HostError.
std::string json_dumps(py::handle obj, const pyjson::Options& options = {});

// json.loads of UTF-8 text into host objects. Decoding errors are raised as the
// host's json.JSONDecodeError (as HostError). Strings that a writer of this
// codec marked as array texts are built as instances of marked_type when one is
// given (a str subclass), as plain str otherwise.
py::object json_loads(std::string_view text, const pyjson::Limits& limits = {}, py::handle marked_type = {});

// json.loads of a host value: str, or bytes/bytearray holding UTF-8; any other
// value is the TypeError that json.loads raises.
py::object json_loads_host(py::handle text, const pyjson::Limits& limits = {}, py::handle marked_type = {});

// Writes None, a boolean, a text (a lone surrogate as "surrogatepass" gives it),
// an int of any size or a float as json.dumps writes it; false, with nothing
// written, for any other value.
bool write_scalar(pyjson::Writer& w, PyObject* o);

// A numpy array as a view the codec can write from, when its elements are
// booleans, integers or floats of up to 64 bits; false otherwise.
bool numeric_view(py::handle arr, pyjson::ArrayView& view);

}  // namespace vk::host
