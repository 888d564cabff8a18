/*
 * Turns a tree of host values into tagged bytes and back. ValueWriter and read_value are mirror
 * recursions: one tag byte, then the payload, with containers giving their count before their
 * items, so a change to one side needs the same change to the other. Objects that are not plain
 * values or arrays go through a process-wide registry, which is searched by class when writing and
 * by tag when reading. The outer functions wrap and unwrap the whole tree in a "Value" frame.
 */
#include "core/host/snapshots.hpp"

#include <unordered_set>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/binform.hpp"
#include "core/host/args.hpp"
#include "core/host/host.hpp"

namespace vk::host {
namespace {
// The vector is never destroyed because its entries hold Python references, and releasing those at
// process exit could come after the interpreter has gone.
std::vector<SnapshotType>& types() {
    static auto* t = new std::vector<SnapshotType>();  // kept for the life of the process
    return *t;
}
}  // namespace

// Adding an entry may move the vector's storage, so a pointer from either lookup below must not be
// held across a registration.
void register_snapshot_type(SnapshotType t) { types().push_back(std::move(t)); }

const SnapshotType* snapshot_type_of(py::handle obj) {
    // The most derived registered class the object is an instance of.
    const SnapshotType* best = nullptr;
    // A later match replaces the best one only if it is a subclass of it, so registration order
    // does not matter along one line of inheritance. With Base and Derived registered, a Derived
    // instance gets Derived either way; of two unrelated bases the first registered stays.
    for (const auto& t : types())
        if (py::isinstance(obj, t.cls) &&
            (!best || PyObject_IsSubclass(t.cls.ptr(), best->cls.ptr()) == 1))
            best = &t;
    return best;
}

const SnapshotType* snapshot_type_named(std::string_view tag) {
    for (const auto& t : types())
        if (t.tag == tag) return &t;
    return nullptr;
}

namespace {

// The numeric values are part of the stored form, from None = 0 to Model = 13. A new tag belongs
// at the end, since inserting one would shift the meaning of bytes already written.
enum Tag : std::uint8_t { None, False, True, Int, BigInt, Float, Str, Bytes, List, Tuple, Dict, Array, Scalar, Model };
constexpr int kMaxDepth = 1000;

struct ValueWriter {
    bin::Writer w;
    // Containers on the path from the root to the current value, by address.
    std::unordered_set<PyObject*> open;

    void array(py::handle h) {
        py::array a = py::reinterpret_borrow<py::array>(h);
        py::dtype dt = a.dtype();
        const char kind = dt.kind();
        // Only these kinds hold their values in the element bytes themselves; an object array
        // would yield mere pointers.
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c')
            throw TypeError("cannot store an array of element type " + std::string(py::str(dt)) +
                            " in a binary snapshot (numeric arrays only)");
        // A one-dimensional or doubly contiguous array counts as C order, so the flag is set only
        // where column order really differs.
        const bool fortran = a.ndim() > 1 && (a.flags() & py::array::f_style) && !(a.flags() & py::array::c_style);
        w.text(dt.attr("str").cast<std::string>());
        w.boolean(fortran);
        std::vector<std::int64_t> shape(a.shape(), a.shape() + a.ndim());
        w.i64s(shape);
        w.bytes(a.attr("tobytes")(fortran ? "F" : "C").cast<std::string>());
    }

    // The order of the tests matters. True and False are ints to PyLong_Check, so they are matched
    // by identity first, and np.float64 is a float subclass, so it is stored as Float and reads
    // back as a plain float.
    void value(py::handle h, int depth) {
        if (depth > kMaxDepth) throw ValueError("a value nested more than 1000 levels deep cannot be stored");
        PyObject* o = h.ptr();
        if (o == Py_None) return w.u8(None);
        if (o == Py_True) return w.u8(True);
        if (o == Py_False) return w.u8(False);
        if (PyLong_Check(o)) {
            int overflow = 0;
            // A value beyond 64 bits only sets the overflow flag: 2**63 takes the BigInt road as
            // the text "9223372036854775808".
            const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow && !(v == -1 && PyErr_Occurred())) {
                w.u8(Int);
                return w.i64(v);
            }
            PyErr_Clear();
            w.u8(BigInt);
            // Calling int's own repr slot gives plain digits even for a subclass that overrides
            // its repr.
            return w.text(py::str(py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o))).cast<std::string>());
        }
        if (PyFloat_Check(o)) {
            w.u8(Float);
            return w.f64(PyFloat_AS_DOUBLE(o));
        }
        if (PyUnicode_Check(o)) {
            w.u8(Str);
            return w.text(utf8_pass(py::reinterpret_borrow<py::str>(h)));
        }
        if (PyBytes_Check(o)) {
            w.u8(Bytes);
            return w.bytes(std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
        }
        // These checks accept subclasses too, so a named tuple or an ordered dict comes back as a
        // plain tuple or dict.
        if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) {
            if (!open.insert(o).second) throw ValueError("Circular reference detected");
            if (PyDict_Check(o)) {
                // The items are copied into a list first, so the count written stays true even if
                // storing a nested value changes the dict.
                py::list items = py::reinterpret_steal<py::list>(PyDict_Items(o));
                w.u8(Dict);
                w.u64(items.size());
                for (auto kv : items) {
                    value(kv.cast<py::tuple>()[0], depth + 1);
                    value(kv.cast<py::tuple>()[1], depth + 1);
                }
            } else {
                py::object seq = py::reinterpret_borrow<py::object>(h);
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
                w.u8(PyList_Check(o) ? List : Tuple);
                w.u64(static_cast<std::uint64_t>(n));
                // Storing an item can run Python code that resizes the list, so the size is read
                // again each round and the item is held by its own reference. The count is already
                // written, hence the error below on a mismatch.
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o) && i < n; ++i)
                    value(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i)), depth + 1);
                if (PySequence_Fast_GET_SIZE(o) != n) throw ValueError("a list changed size while it was stored");
            }
            // Leaving the path lets the same container appear twice side by side; only one nested
            // within itself is a cycle.
            open.erase(o);
            return;
        }
        if (py::isinstance<py::array>(h)) {
            w.u8(Array);
            return array(h);
        }
        py::module_ np = py::module_::import("numpy");
        if (py::isinstance(h, np.attr("generic")) && !py::isinstance(h, np.attr("object_"))) {
            w.u8(Scalar);
            // A scalar is stored as an array of no dimensions, whose shape is empty and whose
            // element count is 1.
            return array(np.attr("asarray")(h));
        }
        if (const SnapshotType* t = snapshot_type_of(h)) {
            w.u8(Model);
            return w.section(t->save(h));
        }
        throw TypeError("cannot store an object of type " + type_name(h) +
                        " in a binary snapshot (plain values, numeric arrays and the library's models only)");
    }
};

py::object read_array(bin::Reader& r) {
    const std::string descr = r.text();
    const bool fortran = r.boolean();
    const std::vector<std::int64_t> shape = r.i64s();
    const std::string_view data = r.bytes();
    // The text comes from the input, so its form is checked before numpy parses it.
    if (descr.size() < 3 || (descr[0] != '<' && descr[0] != '>' && descr[0] != '|') ||
        std::string_view("biufc").find(descr[1]) == std::string_view::npos)
        r.fail("an array's element type '" + descr + "' is not numeric");
    py::dtype dt(descr);
    // A text such as "<f8,<i4" passes the first test yet parses to a structured type, which this
    // one refuses.
    if (std::string_view("biufc").find(dt.kind()) == std::string_view::npos || dt.attr("fields").ptr() != Py_None)
        r.fail("an array's element type '" + descr + "' is not numeric");
    std::uint64_t n = 1;
    for (auto d : shape) {
        // Dividing before multiplying keeps the product from wrapping. For 48 bytes of "<f8"
        // shaped (2, 3): 1 <= 24 gives n = 2, 2 <= 16 gives n = 6, and 6 * 8 matches the 48 bytes.
        if (d < 0 || (d && n > data.size() / static_cast<std::uint64_t>(d))) r.fail("an array's shape does not fit its bytes");
        n *= static_cast<std::uint64_t>(d);
    }
    if (n * static_cast<std::uint64_t>(dt.itemsize()) != data.size()) r.fail("an array's shape does not fit its bytes");
    py::module_ np = py::module_::import("numpy");
    py::object flat = np.attr("frombuffer")(py::bytes(data.data(), data.size()), dt);
    // The array from frombuffer is a read-only view of the bytes object; the copy is writable and
    // owns its memory.
    return flat.attr("reshape")(py::cast(shape), py::arg("order") = fortran ? "F" : "C").attr("copy")(fortran ? "F" : "C");
}

py::object read_value(bin::Reader& r, int depth) {
    // The same limit as the writer's, so whatever it stored can be read, and crafted nesting
    // cannot exhaust the C stack.
    if (depth > kMaxDepth) r.fail("nested more than 1000 levels deep");
    const std::uint8_t tag = r.u8();
    switch (tag) {
        case None: return py::none();
        case False: return py::bool_(false);
        case True: return py::bool_(true);
        case Int: return py::int_(r.i64());
        case BigInt: {
            const std::string digits = r.text();
            // PyLong_FromString alone would also take spaces and underscores. A misplaced minus
            // passes this filter and fails there.
            if (digits.empty() || digits.find_first_not_of("-0123456789") != std::string::npos)
                r.fail("an integer's digits are unreadable");
            PyObject* v = PyLong_FromString(digits.c_str(), nullptr, 10);
            if (!v) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(v);
        }
        case Float: return py::float_(r.f64());
        case Str: return str_from_pass(r.bytes());
        case Bytes: {
            std::string_view b = r.bytes();
            return py::bytes(b.data(), b.size());
        }
        case List:
        case Tuple: {
            const std::uint64_t n = r.count(1);
            py::list items;
            for (std::uint64_t i = 0; i < n; ++i) items.append(read_value(r, depth + 1));
            if (tag == List) return items;
            return py::tuple(items);
        }
        case Dict: {
            const std::uint64_t n = r.count(2);
            py::dict d;
            for (std::uint64_t i = 0; i < n; ++i) {
                // The key is read in a statement of its own because an assignment evaluates its
                // right side first, which would swap key and value.
                py::object k = read_value(r, depth + 1);
                d[k] = read_value(r, depth + 1);
            }
            return d;
        }
        case Array: return read_array(r);
        // Indexing with an empty tuple takes the scalar out of the dimensionless array.
        case Scalar: return read_array(r)[py::tuple()];
        case Model: {
            std::string_view b = r.bytes();
            // The model's bytes name their own type, so no separate tag is stored beside them.
            const std::string tag_name = bin::type_of(b);
            const SnapshotType* t = snapshot_type_named(tag_name);
            if (!t) r.fail("unknown model type '" + tag_name + "'");
            return t->load(b);
        }
        default: r.fail("unknown value tag " + std::to_string(tag));
    }
}

}  // namespace

std::string value_bytes(py::handle obj) {
    ValueWriter vw;
    vw.value(obj, 0);
    return bin::frame("Value", vw.w.data());
}

py::object value_from_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "Value");
    py::object v = read_value(r, 0);
    r.done();
    return v;
}

}  // namespace vk::host
