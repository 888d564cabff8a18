// Argument helpers of the binding kit: each converts one host argument with a
// named, documented semantics and raises the host's error type with the
// argument's name when it cannot. Bind files use these instead of casting by
// hand, so one kind of argument behaves the same in every class.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/errors.hpp"

namespace vk::host {
namespace py = pybind11;

// ---- error-message builders ---------------------------------------------------------------------

// type(obj).__name__
std::string type_name(py::handle obj);
// "'<type of obj>' object has no attribute '<attr>'"
AttributeError no_attribute(py::handle obj, std::string_view attr);
// "<what> must be <expected>, not <type of got>"
TypeError must_be(std::string_view what, std::string_view expected, py::handle got);

// ---- numbers ----------------------------------------------------------------------------------------

// Python's int(v) for numbers (a float truncates toward zero, NaN/infinity raise
// the host's own ValueError/OverflowError); TypeError naming the argument for
// text, bytes and everything that is not a number.
std::int64_t int_like(py::handle v, const char* name);
// Any real number (numbers.Real) truncated toward zero; values beyond 64 bits
// saturate at the int64 limits. TypeError for everything else.
std::int64_t int_saturating(py::handle v, const char* name);
// An exact int (bool included) saturated at the int64 limits; nullopt when v is
// not an int at all.
std::optional<std::int64_t> exact_int(py::handle v);
// Python's float(v) for numbers and objects with __float__; TypeError naming the
// argument for None, text, bytes and other objects.
double float_like(py::handle v, const char* name);
// None -> empty; anything else through float(v) with the host's own errors.
std::optional<double> opt_float(py::handle v);
// float(v) with the host's own errors (text such as "0.5" is accepted, as float() does).
double to_float(py::handle v);
// bool(v) with the host's own errors.
bool truth(py::handle v);

// ---- texts ----------------------------------------------------------------------------------------------

// A text argument; `exact` refuses subclasses of str, `allow_none` lets None
// through as an empty result. TypeError "<name> must be str[ or None], not <T>".
std::optional<py::str> text_arg(py::handle v, const char* name, bool exact = false, bool allow_none = true);
// Strict UTF-8 of a str (the host's UnicodeEncodeError for a lone surrogate).
std::string utf8(const py::str& s);
// UTF-8 in which lone surrogates keep their own three bytes ("surrogatepass"),
// and its way back to a str.
std::string utf8_pass(const py::str& s);
py::str str_from_pass(std::string_view s);

// ---- results ------------------------------------------------------------------------------------------

// The n values of `r` as the host unpacks `a, b, ... = r`, with its errors.
std::vector<py::object> unpack(py::handle r, std::size_t n);

// ---- the package namespace ------------------------------------------------------------------------

// The module the host imported ("Veskarim", or the extension itself while the
// package is still being imported).
py::object package_namespace();
// A name of that namespace, or None when it is not there.
py::object package_attr(const char* name);
// A class of that namespace, for constructing it as the host would
// (AttributeError when it is not there).
py::object package_class(const char* name);
// The truth of a flag of that namespace read now (taking the GIL): false when
// it is missing, cannot be read, or the interpreter is going away.
bool package_flag(const char* name);

}  // namespace vk::host
