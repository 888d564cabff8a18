// Python's text forms of numbers and strings, so printed reports and JSON text
// read exactly as the host language would write them: repr(float), format specs
// such as ".2f", ".4f", ".1%", ">10" and "+.3e", and repr(str).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::pyfmt {

// repr(x) / str(x) of a Python float.
std::string repr(double x);
// The same appended to `out` (no temporaries: for writers of many numbers).
void append_repr(std::string& out, double x);
// format(x, spec) for a Python float.
std::string format(double x, std::string_view spec);
// format(x, ".<precision>%") for a Python float, without reading a spec (for
// writers of many percentages).
std::string percent(double x, int precision);
// format(n, spec) for a Python int.
std::string format(std::int64_t n, std::string_view spec);
// format(s, spec) for a Python str (UTF-8 in and out; width counts code points).
std::string format(std::string_view s, std::string_view spec);
// The same as format(s, "<width") appended to `out`, without reading a spec
// (for writers of many padded texts).
void append_left(std::string& out, std::string_view s, std::size_t width);
// repr(s) of a Python str.
std::string repr(std::string_view s);
// str(shape) of an array shape, a tuple: "(8, 4)", "(5,)", "()".
std::string shape(const std::vector<std::ptrdiff_t>& dims);
// str(b) of a Python bool.
inline std::string repr(bool b) { return b ? "True" : "False"; }

}  // namespace vk::pyfmt
