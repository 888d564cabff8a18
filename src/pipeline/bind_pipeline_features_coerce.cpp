// IntegratedPipeline's coercion of loosely typed numeric input into
// two-dimensional float64 arrays: the entry _safe_to_2d_float and its family,
// and the text-tolerant readers behind it. Every conversion is numpy's own
// (np.asarray with float64), so value and type errors, object arrays and views
// are numpy's: a float64 array comes back as a view of the caller's buffer.
// Every row and column is kept; one-axis input becomes one row.
#include <set>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/host/kit.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"
#include "pipeline/bind_pipeline_features.hpp"

namespace vk::pipeline::bind {
namespace {

using namespace pybind11::literals;

// The numpy objects the converters share. Each bound method builds one and hands it down by const
// reference, so the lookups happen once per call. `np` has to stay the first member, because the
// others are initialised from it in declaration order. Building it imports modules, so the GIL
// must be held.
struct Np {
    py::module_ np = py::module_::import("numpy");
    py::object ndarray = np.attr("ndarray"), f64 = np.attr("float64"), object = py::module_::import("builtins").attr("object");
};

bool is_array(const Np& n, py::handle x) { return py::isinstance(x, n.ndarray); }
// numpy's one-letter dtype kind. Object ('O') and bool ('b') arrays count neither as numeric nor
// as text below, so the dispatchers send them to safe_to_2d.
char kind(py::handle arr) { return arr.attr("dtype").attr("kind").cast<std::string>()[0]; }
bool numeric_kind(char k) { return k == 'f' || k == 'i' || k == 'u'; }
bool text_kind(char k) { return k == 'U' || k == 'S'; }
bool is_text(py::handle x) { return PyUnicode_Check(x.ptr()); }
bool is_seq(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

// asarray copies only when it must, so the result may share the caller's buffer. Code that fills
// in values allocates its own array instead of writing into this one.
py::object as_f64(const Np& n, py::handle x) { return n.np.attr("asarray")(x, "dtype"_a = n.f64); }
py::object as_object(const Np& n, py::handle x) { return n.np.attr("array")(x, "dtype"_a = n.object); }
py::object one_by_one(const Np& n, double v) {
    py::array_t<double> a({1, 1});
    *a.mutable_data() = v;
    return a;
}
double host_float(py::handle v) { return py::module_::import("builtins").attr("float")(v).cast<double>(); }

py::object row_of(const std::vector<double>& v) {
    py::array_t<double> a({py::ssize_t(1), static_cast<py::ssize_t>(v.size())});
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// A Python error of the Exception family as the given class (KeyboardInterrupt
// and the like never match).
bool is_error(py::error_already_set& e, PyObject* cls) { return e.matches(cls); }

std::string error_text(py::error_already_set& e) { return host::utf8_pass(py::str(e.value())); }

// Numbers of joined texts: "[" and "]" removed, tokens split on white space,
// those in `skip` dropped, every other one read by float() (ValueError otherwise).
std::vector<double> token_values(std::string s, std::initializer_list<std::string_view> skip) {
    std::string clean;
    clean.reserve(s.size());
    for (char c : s)
        if (c != '[' && c != ']') clean += c;
    std::vector<double> out;
    // Commas do not separate tokens: "[1 2 ... 9]" with "..." skipped gives 1, 2 and 9, while
    // "1,2" reaches parse_float as a single token.
    for (std::string_view tok : text::split(clean)) {
        if (std::find(skip.begin(), skip.end(), tok) != skip.end()) continue;
        out.push_back(parse_float(tok));
    }
    return out;
}

// ---- the shape rule

py::object normalize_to_2d(const Np& n, py::handle X) {
    // squeeze drops the axes of length 1 wherever they stand, so a column of shape (3, 1) becomes
    // one axis and leaves as a row of shape (1, 3).
    py::object x = n.np.attr("squeeze")(X);
    const auto nd = x.attr("ndim").cast<int>();
    // A single value is copied into a fresh (1, 1) array, so this result never shares memory with
    // the input.
    if (nd == 0) return one_by_one(n, host_float(x));
    if (nd == 1) return x.attr("reshape")(1, -1);
    if (nd == 2) return x;
    // The first axis stays the row axis and the rest are flattened: (2, 3, 4) becomes (2, 12).
    return x.attr("reshape")(x.attr("shape")[py::int_(0)], -1);
}

// ---- the text-tolerant readers

py::object pad_ragged_to_array(const Np& n, py::handle x) {
    std::vector<py::array_t<double>> rows;
    try {
        for (py::handle el : py::iter(x)) {
            vk::check_interrupt();  // a huge or endless sequence still ends at Ctrl-C
            // Each element becomes one flat row, and a bare number becomes a row of one value.
            // [[1, 2], 3] therefore gives the rows 1 2 and 3, padded to 1 2 and 3 0.
            rows.push_back(as_f64(n, el).attr("ravel")());
        }
    } catch (py::error_already_set& e) {
        // TypeError covers both an element float64 cannot take and an x that cannot be iterated.
        // Other errors, an interrupt among them, pass through.
        if (!is_error(e, PyExc_TypeError) && !is_error(e, PyExc_ValueError)) throw;
        return as_object(n, x);
    }
    if (rows.empty()) return py::none();
    py::ssize_t width = 0;
    for (auto& r : rows) width = std::max(width, r.size());
    // Rows that are all empty count as no values, just like no rows at all. safe_to_2d passes this
    // None on to its caller.
    if (width == 0) return py::none();
    py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), width});
    // A new array_t holds uninitialised memory, so the zeros must be written before the shorter
    // rows are copied in; they are the padding.
    std::fill_n(out.mutable_data(), out.size(), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::copy_n(rows[i].data(), rows[i].size(), out.mutable_data(static_cast<py::ssize_t>(i), 0));
    return out;
}

// Elements that hold texts (a text array, or a list or tuple with texts among
// numbers and rows), read token by token into one row; nullopt when no element
// is a text or something is no number.
std::optional<py::object> text_elements(const Np& n, py::handle x) {
    // Two kinds of failure end in nullopt: the ValueError of token_values and Python's errors from
    // as_f64. Either way safe_to_2d goes on to pad_ragged_to_array.
    try {
        if (is_array(n, x)) {
            if (!text_kind(kind(x))) return std::nullopt;
            return row_of(token_values(joined_texts(x), {"..."}));
        }
        if (!is_seq(x)) return std::nullopt;
        std::vector<double> values;
        // Without this flag plain ragged rows would be flattened here. ["1 2", 3, [4, 5]] becomes
        // the single row 1 2 3 4 5, whereas [[1, 2], [3]] holds no text, gives nullopt and keeps
        // its two rows through padding.
        bool texts = false;
        for (py::handle el : x) {
            vk::check_interrupt();
            if (is_text(el)) {
                texts = true;
                std::vector<double> v = token_values(text_form(el), {"..."});
                values.insert(values.end(), v.begin(), v.end());
            } else {
                py::array_t<double> v = as_f64(n, el).attr("ravel")();
                values.insert(values.end(), v.data(), v.data() + v.size());
            }
        }
        if (!texts) return std::nullopt;
        return row_of(values);
    } catch (const ValueError&) {
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
        return std::nullopt;
    }
}

// Tries the cheapest reading first: a text by its numbers, then numpy's own conversion, then the
// elements as texts, then padding. Only a ValueError from numpy opens the last two steps; a
// TypeError goes to the caller.
py::object safe_to_2d(const Np& n, py::handle x) {
    if (x.is_none()) return py::none();
    if (is_text(x)) {
        std::vector<double> v = numbers_from_text(text_form(x));
        if (v.empty()) return py::none();
        return row_of(v);
    }
    py::object arr;
    try {
        arr = as_f64(n, x);
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_ValueError)) throw;
        // Texts come before padding because as_f64 refuses an element such as "1 2", which would
        // make pad_ragged_to_array give up and return an object array.
        if (auto t = text_elements(n, x)) return *t;
        arr = pad_ragged_to_array(n, x);
        if (arr.is_none()) return arr;
    }
    py::object s = n.np.attr("squeeze")(arr);
    const auto nd = s.attr("ndim").cast<int>();
    if (nd == 0) return one_by_one(n, host_float(s));
    if (nd == 1) return s.attr("reshape")(1, -1);
    // The cast matters for an object array from pad_ragged_to_array; with copy=False a float64
    // array passes through uncopied.
    if (nd == 2) return s.attr("astype")(n.f64, "copy"_a = false);
    return s.attr("reshape")(s.attr("shape")[py::int_(0)], -1).attr("astype")(n.f64, "copy"_a = false);
}

// Unlike the converters around it, this one turns a single axis into a column: input of shape (1,
// 3) is squeezed to (3,) and returned as (3, 1). A single number stays without axes.
py::object safe_convert(const Np& n, py::handle x) {
    py::object arr = n.np.attr("asarray")(x);
    if (text_kind(kind(arr))) {
        std::vector<double> v = token_values(joined_texts(arr), {"..."});
        // Building the Vec copies the mapped values, so nothing refers to `v` after this block
        // ends.
        arr = host::to_numpy(Vec(Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size()))));
    }
    arr = n.np.attr("squeeze")(arr);
    if (arr.attr("ndim").cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    return arr;
}

// Reads a text or a text array and hands back the same object for everything else, so a list of
// texts is returned unread.
py::object sanitize_string_chars(const Np& n, py::handle x) {
    py::object out = py::reinterpret_borrow<py::object>(x);
    if (is_text(out)) {
        std::vector<double> v = numbers_from_text(text_form(out));
        return host::to_numpy(Vec(Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size()))));
    }
    if (is_array(n, out) && text_kind(kind(out))) {
        // Here "nan" and "null" are dropped as well, in exactly this spelling, so the result can
        // be shorter than the array: "1", "nan", "2" gives 1 and 2. The other readers pass such
        // tokens to parse_float.
        std::vector<double> v = token_values(joined_texts(out), {"...", "nan", "null"});
        return host::to_numpy(Vec(Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size()))));
    }
    return out;
}

// ---- the float64 converters

py::object coerce_to_2d_float(const Np& n, py::handle x) {
    if (x.is_none()) return py::none();
    if (is_array(n, x)) return normalize_to_2d(n, as_f64(n, x));
    if (is_seq(x) && py::len(x) > 0) {
        py::object first_obj = py::reinterpret_borrow<py::object>(x)[py::int_(0)];
        // The first element alone decides whether x is treated as rows. If it is a plain number,
        // the lengths are not examined and numpy's conversion is tried directly.
        if (is_seq(first_obj) || is_array(n, first_obj)) {
            std::set<std::int64_t> lengths;
            for (py::handle el : x) {
                if (is_array(n, el)) lengths.insert(el.attr("size").cast<std::int64_t>());
                else if (is_seq(el)) lengths.insert(static_cast<std::int64_t>(py::len(el)));
                else lengths.insert(1);
            }
            if (lengths.size() > 1) {
                // The set is ordered, so its last entry is the longest row and sets the column
                // count.
                const std::int64_t L = *lengths.rbegin();
                py::set shown;
                for (std::int64_t l : lengths) shown.add(py::int_(l));
                io::print("[=] QVR_Encoder: ragged input detected (lengths: " + host::repr(shown) + ") — padding to " +
                          std::to_string(L));
                py::array_t<double> out({static_cast<py::ssize_t>(py::len(x)), static_cast<py::ssize_t>(L)});
                std::fill_n(out.mutable_data(), out.size(), 0.0);
                py::ssize_t i = 0;
                for (py::handle el : x) {
                    py::array_t<double> row = as_f64(n, el).attr("ravel")();
                    // A nested list was measured by its outer length, but ravel flattens it fully.
                    // [[[1, 2], [3, 4]], [5]] measures 2 and 1, so L is 2, yet the first row holds
                    // 4 values. The check stops copy_n from writing past the row.
                    if (row.size() > L)
                        throw ValueError("row " + std::to_string(i) + " holds " + std::to_string(row.size()) +
                                         " values, more than the " + std::to_string(L) + " columns");
                    std::copy_n(row.data(), row.size(), out.mutable_data(i, 0));
                    ++i;
                }
                return out;
            }
        }
    }
    try {
        return normalize_to_2d(n, as_f64(n, x));
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_ValueError)) throw;
    }
    // Last numeric attempt: all elements are read one by one into a single row. None entries are
    // left out, and one element that float() refuses ends the attempt, leaving the object array
    // below.
    try {
        std::vector<double> vals;
        for (py::handle el : as_object(n, x).attr("ravel")())
            if (!el.is_none()) vals.push_back(host_float(el));
        return row_of(vals);
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_Exception)) throw;
    }
    io::print("[!] Cant Process and Convert X samples!");
    return as_object(n, x);
}

// Picks a path by the kind of input: numeric data goes to numpy and the shape rule, anything
// holding texts to safe_to_2d, ragged rows to coerce_to_2d_float.
py::object convert_to_2d_float(const Np& n, py::handle x) {
    if (x.is_none()) throw Warning("[!] X samples is None!");
    if (is_array(n, x)) return numeric_kind(kind(x)) ? normalize_to_2d(n, as_f64(n, x)) : safe_to_2d(n, x);
    if (is_text(x)) return safe_to_2d(n, x);
    if (is_seq(x) && py::len(x) > 0) {
        py::object first = py::reinterpret_borrow<py::object>(x)[py::int_(0)];
        if (is_text(first)) return safe_to_2d(n, x);
        if (is_seq(first) || is_array(n, first)) {
            std::set<std::int64_t> lengths;
            for (py::handle el : x) {
                // One text among the rows sends the whole input to safe_to_2d, since
                // coerce_to_2d_float does not split texts into tokens.
                if (is_text(el) || (is_array(n, el) && text_kind(kind(el)))) return safe_to_2d(n, x);
                if (is_array(n, el)) lengths.insert(el.attr("size").cast<std::int64_t>());
                else if (is_seq(el)) lengths.insert(static_cast<std::int64_t>(py::len(el)));
            }
            // Bare numbers are not counted in this loop. For [[1, 2], 3] the set is just {2},
            // numpy then raises ValueError, and coerce_to_2d_float, which counts the 3 as length
            // 1, pads it to 1 2 and 3 0.
            if (lengths.size() > 1) return coerce_to_2d_float(n, x);
            try {
                return normalize_to_2d(n, as_f64(n, x));
            } catch (py::error_already_set& e) {
                if (!is_error(e, PyExc_ValueError)) throw;
            }
            return coerce_to_2d_float(n, x);
        }
        try {
            return normalize_to_2d(n, as_f64(n, x));
        } catch (py::error_already_set& e) {
            if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
        }
        return safe_to_2d(n, x);
    }
    // Reached by single numbers, other objects and also an empty list, which float() refuses with
    // a TypeError, so it ends as an object array.
    try {
        return one_by_one(n, host_float(x));
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_ValueError) && !is_error(e, PyExc_TypeError)) throw;
    }
    io::print("[!] Cant normalize and Convert X Samples! - Using dtype object to compensate failure!");
    return as_object(n, x);
}

// Works in three stages: the direct conversion with its fallbacks, then convert_to_2d_float, then
// an object array whose shape is whatever numpy gives it.
py::object safe_to_2d_float(const Np& n, py::handle x) {
    std::string why;
    try {
        if (x.is_none()) throw Warning("[!] X samples is None!");
        if (is_array(n, x)) return numeric_kind(kind(x)) ? normalize_to_2d(n, as_f64(n, x)) : safe_to_2d(n, x);
        // The handlers of this inner try run inside the outer one, so an error thrown by a
        // fallback called there is caught below and still leads to the second stage.
        try {
            return normalize_to_2d(n, as_f64(n, x));
        } catch (py::error_already_set& e) {
            if (is_error(e, PyExc_ValueError)) {
                io::print("[=] _to_2d_float: ragged input detected — padding to uniform shape");
                return coerce_to_2d_float(n, x);
            }
            if (is_error(e, PyExc_TypeError)) {
                io::print("[=] _to_2d_float: type conversion failed — trying safe path");
                return safe_to_2d(n, x);
            }
            throw;
        }
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_Exception)) throw;
        why = error_text(e);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        why = e.what();
    }
    io::print("[!] _to_2d_float: unexpected error: " + why + " — using Robust method");
    try {
        return convert_to_2d_float(n, x);
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_Exception)) throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
    }
    io::print("[!] cant Convert and calculate samples! - Using dtype object to compensate for the failure");
    return as_object(n, x);
}

}  // namespace

py::object safe_convert(py::handle x) { return safe_convert(Np{}, x); }
py::object safe_to_2d_float(py::handle x) { return safe_to_2d_float(Np{}, x); }

// The lambdas take self but leave it unused: the result depends on x alone, so no pipeline lock is
// taken.
void bind_coercion(PipelineClass& c) {
    c.def("_safe_to_2d_float", [](py::handle, py::handle x) { return safe_to_2d_float(Np{}, x); }, "x"_a,
          "x as a two-dimensional float64 array (a view of a float64 array); never raises for bad data, falling "
          "back to an object array of x.");
    c.def("_coerce_to_2d_float", [](py::handle, py::handle x) { return coerce_to_2d_float(Np{}, x); }, "x"_a,
          "Rows of unequal length zero-filled to the longest; other input through the float64 conversion.");
    c.def("_convert_to_2d_float", [](py::handle, py::handle x) { return convert_to_2d_float(Np{}, x); }, "x"_a,
          "The converter that dispatches on the kind of input; Warning for None.");
    c.def("_normalize_to_2d", [](py::handle, py::handle X) { return normalize_to_2d(Np{}, X); }, "X"_a,
          "Axes of length 1 removed; one axis becomes one row, more than two are flattened after the first.");
    c.def("_safe_to_2d", [](py::handle, py::handle x) { return safe_to_2d(Np{}, x); }, "x"_a,
          "A two-dimensional float64 array of numbers, texts holding numbers or ragged rows; None when nothing reads.");
    c.def("_pad_ragged_to_array", [](py::handle, py::handle x) { return pad_ragged_to_array(Np{}, x); }, "x"_a,
          "Rows of unequal length zero-filled to the longest; None without values; an object array when a row is no number.");
    c.def("_safe_convert", [](py::handle, py::handle x) { return safe_convert(Np{}, x); }, "x"_a,
          "x as an array (its element type kept, text read as numbers); one axis becomes a column.");
    c.def("_sanitize_string_chars", [](py::handle, py::handle x) { return sanitize_string_chars(Np{}, x); }, "x"_a,
          "The numbers of a text or a text array as one float64 axis; anything else unchanged.");
}

}  // namespace vk::pipeline::bind
