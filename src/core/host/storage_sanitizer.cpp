#include "core/host/storage_sanitizer.hpp"

#include <unordered_set>
#include <vector>

#include <pybind11/numpy.h>

#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk::host {
namespace py = pybind11;
namespace {

bool is_ellipsis(py::handle h) { return h.ptr() == Py_Ellipsis; }

// A generic-object array that holds Ellipsis, rebuilt with 0.0 in its place;
// the element type is inferred from the values as numpy does for a list. When
// the values do not form an array of the original shape (an element is itself
// a sequence), the result stays a generic-object array of that shape.
py::object clean_object_array(const py::array& a) {
    py::object flat = a.attr("ravel")();
    const Py_ssize_t n = py::len(flat);
    py::list items(n);
    bool found = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object e = flat[py::int_(i)];
        if (is_ellipsis(e)) {
            found = true;
            items[static_cast<std::size_t>(i)] = py::float_(0.0);
        } else {
            items[static_cast<std::size_t>(i)] = e;
        }
    }
    if (!found) return py::reinterpret_borrow<py::object>(a);
    io::print("[⚠️] _sanitize_for_storage: array contains Ellipsis objects, replacing with 0.0");
    py::module_ np = py::module_::import("numpy");
    py::object shape = a.attr("shape");
    try {
        py::object built = np.attr("array")(items);
        if (py::len(built.attr("shape")) == 1) return built.attr("reshape")(shape);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    py::object out = np.attr("empty")(n, py::arg("dtype") = py::module_::import("builtins").attr("object"));
    for (Py_ssize_t i = 0; i < n; ++i) out[py::int_(i)] = items[static_cast<std::size_t>(i)];
    return out.attr("reshape")(shape);
}

struct Frame {
    enum Kind { Dict, List, Tuple } kind;
    PyObject* id;         // the source container, for the cycle test
    py::list entries;     // dict: (key, value) pairs; list/tuple: the items
    Py_ssize_t next = 0;  // index of the next entry to visit
    py::object pending;   // dict: the key of the value being cleaned; list: the incoming item
    py::object out;       // dict or list being built
};

}  // namespace

py::object sanitize_for_storage(py::handle root) {
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> active;  // containers on the path from the root
    py::object done;                       // the cleaned value of the latest finished child

    // Cleans a leaf into `done`, or opens a frame for a container (false).
    auto start = [&](py::handle v) -> bool {
        PyObject* o = v.ptr();
        if (is_ellipsis(v)) {
            io::print("[⚠️] _sanitize_for_storage: found literal Ellipsis, replacing with None");
            done = py::none();
            return true;
        }
        if (PyUnicode_Check(o)) {
            done = py::reinterpret_borrow<py::object>(v);
            return true;
        }
        if (py::isinstance<py::array>(v)) {
            py::array a = py::reinterpret_borrow<py::array>(v);
            if (a.dtype().kind() != 'O') done = py::reinterpret_borrow<py::object>(v);
            else done = clean_object_array(a);
            return true;
        }
        const bool dict = PyDict_Check(o), list = PyList_Check(o), tuple = PyTuple_Check(o);
        if (!dict && !list && !tuple) {
            done = py::reinterpret_borrow<py::object>(v);
            return true;
        }
        if (!active.insert(o).second) throw ValueError("Circular reference detected");
        Frame f;
        f.id = o;
        if (dict) {
            f.kind = Frame::Dict;
            f.entries = py::reinterpret_steal<py::list>(PyDict_Items(o));
            if (!f.entries) throw py::error_already_set();
            f.out = py::dict();
        } else {
            f.kind = list ? Frame::List : Frame::Tuple;
            f.entries = py::reinterpret_steal<py::list>(PySequence_List(o));
            if (!f.entries) throw py::error_already_set();
            f.out = py::list();
        }
        stack.push_back(std::move(f));
        return false;
    };

    // Puts the cleaned child into its parent, under the rules of the parent's kind.
    auto keep = [&](Frame& f) {
        if (f.kind == Frame::Dict) {
            py::handle key = PyTuple_GET_ITEM(f.pending.ptr(), 0), incoming = PyTuple_GET_ITEM(f.pending.ptr(), 1);
            if (!done.is_none() || incoming.is_none())
                if (PyDict_SetItem(f.out.ptr(), key.ptr(), done.ptr()) < 0) throw py::error_already_set();
        } else if (!is_ellipsis(f.pending)) {
            if (PyList_Append(f.out.ptr(), done.ptr()) < 0) throw py::error_already_set();
        }
        f.pending = py::object();
        done = py::object();
    };

    if (start(root)) return done;
    while (!stack.empty()) {
        const std::size_t top = stack.size() - 1;
        if (stack[top].pending) keep(stack[top]);  // a child frame just finished
        Frame& f = stack[top];
        if (f.next < static_cast<Py_ssize_t>(py::len(f.entries))) {
            py::object entry = f.entries[static_cast<std::size_t>(f.next++)];
            py::handle value = entry;
            if (f.kind == Frame::Dict) {
                if (is_ellipsis(PyTuple_GET_ITEM(entry.ptr(), 0))) {
                    io::print("[⚠️] _sanitize_for_storage: dropping key that is Ellipsis/\"...\"");
                    continue;
                }
                value = PyTuple_GET_ITEM(entry.ptr(), 1);
            }
            f.pending = entry;
            if (start(value)) keep(stack[top]);
            continue;
        }
        py::object out = std::move(f.out);
        if (f.kind == Frame::Tuple) out = py::tuple(out);
        active.erase(f.id);
        stack.pop_back();
        done = std::move(out);
        if (stack.empty()) return done;
    }
    return done;
}

}  // namespace vk::host
