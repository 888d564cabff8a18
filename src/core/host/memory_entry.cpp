/*
 * Judges whether a memory entry can be read as a pair of finite number blocks, and removes from a
 * dict those that cannot. The dropping loop asks memory_entry_fault about each item; that function
 * filters by key and pair shape, then hands input and output in turn to part_fault. A fault
 * travels back as text, with nullopt for none, while host interrupts leave as exceptions. Host
 * objects are touched throughout, so the GIL must be held.
 */
#include "core/host/memory_entry.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>

#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/number_text.hpp"

namespace vk::host {

namespace {

bool gated_key(std::string_view k) {
    // Only the first two bytes count: "TW" and "TW_old" both match, while "T" does not, because
    // substr stops at the end of a shorter key.
    for (std::string_view prefix : {"TW", "MW", "TP", "MP"})
        if (k.substr(0, 2) == prefix) return true;
    return false;
}

bool interrupt(py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit); }

std::optional<std::string> part_fault(py::handle part, const char* name) {
    const std::string which = std::string("its ") + name;
    if (PyUnicode_Check(part.ptr())) {
        // As the gates read a stored text: "[" and "]" stripped from both ends,
        // numbers separated by commas.
        const std::string s = utf8_pass(py::reinterpret_borrow<py::str>(part));
        // A view into s, so s must outlive it; trimming moves only the view's ends. "[[1, 2]]"
        // becomes "1, 2".
        std::string_view t = s;
        while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
        // The exit is tested after the parse, so the piece behind the last comma is checked too.
        // For "1,2.5" the pieces start at 0 and 2, and the second finds no comma and ends the
        // loop.
        for (std::size_t start = 0;;) {
            const std::size_t comma = t.find(',', start);
            double d;
            try {
                d = parse_float(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            } catch (const ValueError&) {
                return which + " is a text that is no list of numbers";
            }
            if (!std::isfinite(d)) return which + " holds values that are not finite";
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return std::nullopt;
    }
    if (!py::isinstance<py::array>(part) && !PyList_Check(part.ptr()) && !PyTuple_Check(part.ptr()))
        return which + " must be an array, a list or a text, not " + type_name(part);
    // An array of the array facility's own class holding booleans or integers
    // (always finite) or C-ordered floats is judged from its buffer, unconverted.
    if (Py_TYPE(part.ptr()) == py::detail::npy_api::get().PyArray_Type_) {
        auto a = py::reinterpret_borrow<py::array>(part);
        const char kind = a.dtype().kind();
        const bool whole = kind == 'b' || kind == 'i' || kind == 'u';
        // True only for doubles that lie contiguous in C order, which lets the loop below walk the
        // buffer with one index. A strided slice or a 2-D Fortran-ordered array fails both float
        // tests and goes on to borrow_nd.
        const bool f64 = py::isinstance<py::array_t<double, py::array::c_style>>(part);
        const bool floats = f64 || py::isinstance<py::array_t<float, py::array::c_style>>(part);
        if (whole || floats) {
            // A 0-D array has size 1, so the emptiness test alone would let it through. A (0, 3)
            // array passes here and is refused as empty on the next line.
            if (a.ndim() < 1 || a.ndim() > 2) return which + " must be 1-D or 2-D, not " + std::to_string(a.ndim()) + "-D";
            if (a.size() == 0) return which + " is empty";
            const auto n = static_cast<std::size_t>(a.size());
            if (f64) {
                const auto* d = static_cast<const double*>(a.data());
                for (std::size_t i = 0; i < n; ++i)
                    if (!std::isfinite(d[i])) return which + " holds values that are not finite";
            } else if (floats) {
                const auto* d = static_cast<const float*>(a.data());
                for (std::size_t i = 0; i < n; ++i)
                    if (!std::isfinite(d[i])) return which + " holds values that are not finite";
            }
            return std::nullopt;
        }
    }
    BorrowedNd b;
    try {
        b = borrow_nd(part, name);
    } catch (py::error_already_set& e) {
        // Ctrl-C and exit requests must reach the host; without this test they would become a
        // fault text and the entry would be dropped.
        if (interrupt(e)) throw;
        return which + " is no rectangular block of numbers (" + utf8_pass(py::str(e.value())) + ")";
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        return which + " is no rectangular block of numbers (" + e.what() + ")";
    }
    const NdView& v = b.view;
    if (v.ndim() < 1 || v.ndim() > 2) return which + " must be 1-D or 2-D, not " + std::to_string(v.ndim()) + "-D";
    if (v.size() == 0) return which + " is empty";
    const double* p = v.data;
    for (std::size_t i = 0, n = v.size(); i < n; ++i)
        if (!std::isfinite(p[i])) return which + " holds values that are not finite";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> memory_entry_fault(py::handle key, py::handle value) {
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    if (!gated_key(utf8_pass(py::reinterpret_borrow<py::str>(key)))) return std::nullopt;
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return "an entry must be a pair (input, output), not " + type_name(value);
    const Py_ssize_t n = PySequence_Size(value.ptr());
    if (n != 2) return "an entry must be a pair (input, output), not " + std::to_string(n) + " items";
    py::object input = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), 0));
    py::object output = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), 1));
    if (!input || !output) throw py::error_already_set();
    // The input is judged first and its fault ends the check, so the text names one reason even
    // when both parts are bad.
    if (auto why = part_fault(input, "input")) return why;
    return part_fault(output, "output");
}

std::size_t drop_unreadable_entries(py::handle memory) {
    if (!PyDict_Check(memory.ptr())) return 0;
    std::size_t dropped = 0;
    // The items are copied into a list first, because the loop deletes from the dict and the host
    // does not allow its size to change during iteration.
    for (py::handle kv : py::list(memory.attr("items")())) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        std::optional<std::string> why = memory_entry_fault(key, value);
        if (!why) continue;
        io::print("[!] Dropping unreadable memory entry '" + utf8_pass(py::str(key)) + "': " + *why);
        // A failed delete, such as for a key no longer present, raises the host's error; entries
        // dropped before it stay dropped.
        if (PyDict_DelItem(memory.ptr(), key.ptr()) != 0) throw py::error_already_set();
        ++dropped;
    }
    return dropped;
}

}  // namespace vk::host
