/*
 * Turns text and character arrays into 1-D float64 arrays by passing their UTF-8 to the number
 * parser; other values pass through untouched.
 */
#include "core/host/sanitize.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "core/host/args.hpp"
#include "core/number_text.hpp"

namespace vk::host {
namespace py = pybind11;

namespace {

py::array_t<double> vec_to_numpy(const std::vector<double>& v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Object arrays holding strings have kind 'O', so they do not match.
bool is_char_array(py::handle x) {
    if (!py::isinstance<py::array>(x)) return false;
    char k = py::reinterpret_borrow<py::array>(x).dtype().kind();
    return k == 'U' || k == 'S';
}

}  // namespace

py::object sanitize_value(py::object x, bool skip_missing) {
    // Texts go through as UTF-8, a lone surrogate as its own three bytes (never a digit).
    if (py::isinstance<py::str>(x)) return vec_to_numpy(numbers_from_text(utf8_pass(x)));
    if (!is_char_array(x)) return x;
    py::array arr = py::reinterpret_borrow<py::array>(x);
    const bool bytes = arr.dtype().kind() == 'S';
    std::string joined;
    bool first = true;
    // ravel flattens in row-major order: [['1','2'],['3','4']] joins to "1 2 3 4". Without the
    // space, neighbours would fuse into one number.
    for (py::handle item : arr.attr("ravel")()) {
        if (!first) joined += ' ';
        first = false;
        if (bytes) {
            py::bytes b = py::reinterpret_borrow<py::object>(item).attr("__bytes__")();
            // Invalid UTF-8 bytes become U+FFFD instead of raising.
            joined += utf8_pass(py::str(b.attr("decode")("utf-8", "replace")));
        } else {
            joined += utf8_pass(py::str(item));
        }
    }
    return vec_to_numpy(numbers_from_tokens(std::move(joined), skip_missing));
}

}  // namespace vk::host
