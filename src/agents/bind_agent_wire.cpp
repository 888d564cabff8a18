// Host values on the agent's wire (see bind_agent.hpp).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "agents/bind_agent.hpp"
#include "agents/deadline.hpp"
#include "agents/signing.hpp"
#include "core/host/json_host.hpp"
#include "core/pyjson.hpp"
#include "core/host/kit.hpp"

namespace vk::agents::bind {
namespace {

// Carries values between Python objects and the agents' wire, and lets a Python socket serve as a
// Connection. Outgoing messages have two roads: PlainMessage writes the signature base and the
// frame directly when every value is plain, while signature_base and frame_body hand the message
// to json_dumps. Incoming bodies likewise: HostBodyReader::read builds Python objects straight
// from parser events and returns false when it meets a wire-form array or a failure, while to_host
// converts an already parsed tree with its decoded arrays. The remaining functions turn arrays
// into dicts and back, or clean text inside nested values. The map of send locks is state shared
// by all sockets, and the GIL guards it.
constexpr int kMaxHostDepth = 1000;  // the host's own recursion limit

[[noreturn]] void too_deep() {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    throw py::error_already_set();
}

// One send lock per socket object, forgotten when the socket goes away.
// Touched only with the GIL held.
struct Gate {
    // Shared, because each HostSocket keeps its own copy: erasing the gate then cannot destroy a
    // mutex that a connection still uses.
    std::shared_ptr<std::mutex> mu;
    py::object ref;  // the weak reference whose callback forgets the gate
};
std::unordered_map<PyObject*, Gate>& gates() {
    // Never deleted, so no static destructor drops the Python references it holds after the
    // interpreter has shut down.
    static auto* g = new std::unordered_map<PyObject*, Gate>();  // kept for the life of the process
    return *g;
}
// Two connections made over the same Python object get the same mutex, because the object's
// address is the key.
std::shared_ptr<std::mutex> send_gate(py::handle sock) {
    auto& g = gates();
    if (auto it = g.find(sock.ptr()); it != g.end()) return it->second.mu;
    PyObject* key = sock.ptr();
    // Captures only the address: holding the object itself would keep it alive and the callback
    // would never run. The entry has to go when the object dies, since a later object may get the
    // same address.
    py::cpp_function forget([key](py::handle) { gates().erase(key); });
    PyObject* ref = PyWeakref_NewRef(sock.ptr(), forget.ptr());
    if (!ref) {
        // Objects without weak references share one lock: frames still never interleave.
        PyErr_Clear();
        static auto* shared = new std::shared_ptr<std::mutex>(std::make_shared<std::mutex>());
        return *shared;
    }
    // The weak reference must be stored with the gate, because Python does not run the callback of
    // a weak reference that died before its target.
    Gate gate{std::make_shared<std::mutex>(), py::reinterpret_steal<py::object>(ref)};
    auto mu = gate.mu;
    g.emplace(key, std::move(gate));
    return mu;
}

// A Connection over a Python socket object. Its Python calls run inside host::with_gil, and the
// send lock is handed out by send_mutex rather than taken by send_all, so the sender has to hold
// it around the call.
class HostSocket final : public Connection {
public:
    explicit HostSocket(py::handle sock)
        : ref_(host::wrap(py::reinterpret_borrow<py::object>(sock))), mu_(send_gate(sock)) {}

    // Returns how many bytes were stored in buf, at most max; 0 means recv() gave an empty result,
    // which for a Python stream socket is the end of the stream.
    std::size_t recv_some(char* buf, std::size_t max) override {
        return host::with_gil([&]() -> std::size_t {
            py::object sock = host::unwrap(ref_);
            py::object data;
            // Inside an operation with a deadline, the read waits no longer
            // than what is left of it (the socket's own time-out comes back after).
            std::optional<py::object> kept;
            // A deadline of time_point::max() stands for no deadline, and the socket's time-out is
            // then left alone.
            if (operation_deadline() != std::chrono::steady_clock::time_point::max()) {
                const double left = seconds_within_operation(1e9);
                if (left <= 0) throw TimeoutError("timed out");
                py::object t = sock.attr("gettimeout")();
                // None means the socket would wait for ever, so it needs the limit too. With 2.5
                // seconds left, a time-out of 10 is lowered to 2.5, while one of 1 is already
                // short enough and stays.
                if (t.is_none() || t.cast<double>() > left) {
                    sock.attr("settimeout")(left);
                    kept = t;
                }
            }
            try {
                data = sock.attr("recv")(max);
            } catch (py::error_already_set& e) {
                // The time-out is put back on the failing path as well, before the error is
                // translated, so later reads do not inherit the shortened one.
                if (kept) sock.attr("settimeout")(*kept);
                // Python's time-out becomes the C++ TimeoutError, the same type as the check above
                // throws, so both kinds of expiry look alike to the caller. Other Python errors
                // pass through unchanged.
                if (e.matches(PyExc_TimeoutError)) throw TimeoutError(py::str(e.value()).cast<std::string>());
                throw;
            }
            if (kept) sock.attr("settimeout")(*kept);
            Py_buffer view;
            // Taken through the buffer protocol, so a socket-like object may return any contiguous
            // bytes-like value, not just bytes.
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
            const std::size_t n = static_cast<std::size_t>(view.len);
            // Copies only what fits in buf. The size error is thrown after the release below, so
            // the view is given back on that path too.
            if (n <= max && n) std::memcpy(buf, view.buf, n);
            PyBuffer_Release(&view);
            if (n > max) throw ValueError("recv() returned more bytes than were asked for");
            return n;
        });
    }
    void send_all(std::string_view bytes) override {
        host::with_gil([&] {
            // The frame's own buffer, without a copy; the socket waits without the GIL.
            py::memoryview mv = py::memoryview::from_memory(bytes.data(), static_cast<py::ssize_t>(bytes.size()));
            host::unwrap(ref_).attr("sendall")(mv);
            // The view points into the caller's memory. Once released, a reference that Python
            // code kept raises an error instead of reading a buffer that may be gone.
            mv.attr("release")();
        });
    }
    // Swallows C++ and Python errors alike, since an exception leaving a noexcept function would
    // end the process.
    void close() noexcept override {
        try {
            host::with_gil([&] { host::unwrap(ref_).attr("close")(); });
        } catch (...) {
        }
    }
    std::mutex& send_mutex() override { return *mu_; }

private:
    HostRef ref_;
    std::shared_ptr<std::mutex> mu_;
};

py::object big_int(std::string_view digits) {
    // PyLong_FromString needs a terminating zero byte, which a string_view does not promise, hence
    // the copy.
    std::string d(digits);
    PyObject* o = PyLong_FromString(d.c_str(), nullptr, 10);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object array_of(DecodedArray& a) {
    // numpy's own limit on an array's size in bytes, checked before the
    // strides are formed (they would overflow past it).
    std::int64_t bytes = std::max(1, a.itemsize);
    for (auto d : a.shape)
        if (__builtin_mul_overflow(bytes, std::max<std::int64_t>(d, 1), &bytes))
            throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
    std::vector<py::ssize_t> shape(a.shape.begin(), a.shape.end());
    // Text arrays are built flat by numpy from Python strings and then given their shape.
    if (a.kind == 'U') {
        py::list texts;
        for (const auto& t : a.texts) texts.append(host::str_from_pass(t));
        py::object arr = py::module_::import("numpy").attr("array")(texts, py::arg("dtype") = a.dtype);
        return arr.attr("reshape")(py::tuple(py::cast(shape)));
    }
    // The bytes are moved out of the DecodedArray, so each one can be turned into a numpy array
    // only once. The capsule owns the vector and frees it when the last array using it is gone.
    auto* owner = new std::vector<unsigned char>(std::move(a.bytes));
    py::capsule cap(owner, [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); });
    // With the capsule as its base the array refers to the vector's memory instead of copying it.
    // An empty vector has no usable memory, so null is passed and numpy makes its own.
    return py::array(py::dtype::from_args(py::str(a.dtype)), shape, owner->empty() ? nullptr : owner->data(), cap);
}

py::object tree_host(const Tree& t, std::vector<DecodedArray>& arrays) {
    switch (t.type()) {
        case Tree::value_t::null: return py::none();
        case Tree::value_t::boolean: return py::bool_(t.get<bool>());
        case Tree::value_t::number_integer: return py::int_(t.get<std::int64_t>());
        case Tree::value_t::number_unsigned: return py::int_(t.get<std::uint64_t>());
        case Tree::value_t::number_float: return py::float_(t.get<double>());
        case Tree::value_t::string: return host::str_from_pass(t.get_ref<const std::string&>());
        // A binary node carries one of three things, told apart by its subtype: the index of a
        // decoded array, a packed run of doubles, or the digits of an integer.
        case Tree::value_t::binary: {
            const auto& b = t.get_binary();
            if (b.subtype() == kArray) {
                std::uint64_t i = 0;
                // The index is copied out because the bytes need not be aligned for a 64-bit read;
                // at() throws if it is out of range.
                std::memcpy(&i, b.data(), 8);
                return array_of(arrays.at(i));
            }
            if (b.subtype() == kFloats) {
                std::uint64_t n = 0;
                // Layout is an 8-byte count followed by the doubles, so value k starts at 8 + 8 *
                // k: three values take 32 bytes and the last one starts at 24.
                std::memcpy(&n, b.data(), 8);
                py::list out(static_cast<py::ssize_t>(n));
                for (std::uint64_t k = 0; k < n; ++k) {
                    double x;
                    std::memcpy(&x, b.data() + 8 + 8 * k, 8);
                    PyObject* f = PyFloat_FromDouble(x);
                    if (!f) throw py::error_already_set();
                    // Takes over the reference to f and fills a slot that is still null, so
                    // nothing has to be released here.
                    PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(k), f);
                }
                return out;
            }
            return big_int(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }
        case Tree::value_t::array: {
            py::list out;
            for (const auto& e : t) out.append(tree_host(e, arrays));
            return out;
        }
        case Tree::value_t::object: {
            py::dict out;
            for (auto it = t.begin(); it != t.end(); ++it) out[host::str_from_pass(it.key())] = tree_host(it.value(), arrays);
            return out;
        }
        default: return py::none();
    }
}

// The items of a dict (its own order for a subclass).
py::list items_of(py::handle d) { return py::list(d.attr("items")()); }

// A new dict of the dict's names and f of each value (in its items' order).
template <class F> py::dict map_values(py::handle d, F&& f) {
    py::dict out;
    // Walks a list made beforehand, so f may run Python code that changes the dict without
    // upsetting the loop.
    for (auto kv : items_of(d)) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(kv);
        out[p[0]] = f(p[1]);
    }
    return out;
}

// A new list of f of each item of a list or a tuple.
template <class F> py::list map_items(py::handle seq, F&& f) {
    py::list out;
    // These macros work only on a real list or tuple, which callers must have checked. The size is
    // read again on each turn, so a list that shrinks while f runs is not read past its end.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) out.append(f(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return out;
}

bool is_array(py::handle o) { return py::isinstance<py::array>(o); }

std::string wire_dtype(py::handle arr) {
    pyjson::ArrayView v;
    py::object dt = arr.attr("dtype");
    if (host::numeric_view(arr, v)) return dt.attr("name").cast<std::string>();
    // Types outside numeric_view use str(), which numpy can read back: a five-character text type
    // gives "<U5", where its name would be "str160".
    return py::str(dt).cast<std::string>();
}

// Returns new containers with arrays replaced by their wire dicts; tuples become lists, and other
// values are shared with the input rather than copied.
py::object encode(py::handle o, int depth) {
    // Without this bound a list that contains itself would recurse until the C stack ran out.
    if (depth > kMaxHostDepth) too_deep();
    if (is_array(o)) {
        py::dict d;
        d["__ndarray__"] = py::bool_(true);
        // The elements are flattened in row order and the shape is kept apart: a 2 by 3 array
        // gives six values and the shape [2, 3].
        d["data"] = o.attr("ravel")().attr("tolist")();
        d["shape"] = py::list(o.attr("shape"));
        d["dtype"] = wire_dtype(o);
        return d;
    }
    auto deeper = [&](py::handle v) { return encode(v, depth + 1); };
    if (PyDict_Check(o.ptr())) return map_values(o, deeper);
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) return map_items(o, deeper);
    return py::reinterpret_borrow<py::object>(o);
}

// Counts everything that is not a list or tuple, None and strings included. It also bounds the
// depth of the data.
void count_host_leaves(py::handle o, std::uint64_t& n, int depth) {
    if (depth > static_cast<int>(kMaxWireDepth)) throw ValueError("array data nested too deeply");
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o.ptr()); ++i)
            count_host_leaves(PySequence_Fast_GET_ITEM(o.ptr(), i), n, depth + 1);
    } else {
        ++n;
    }
}

// Has no depth check of its own, so count_host_leaves must have passed over the same data first.
void feed_host(py::handle o, ArrayAssembler& a) {
    PyObject* p = o.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i) feed_host(PySequence_Fast_GET_ITEM(p, i), a);
    } else if (p == Py_None) {
        a.null();
    } else if (PyBool_Check(p)) {
        // Tested before integers because Python's bool is a subclass of int, and True would
        // otherwise be fed as 1.
        a.boolean(p == Py_True);
    } else if (PyLong_Check(p)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        // Integers beyond 64 bits are passed on as decimal text, so no digits are lost.
        if (overflow) a.big_integer(py::str(o).cast<std::string>());
        else a.integer(v);
    } else if (PyFloat_Check(p)) {
        a.number(PyFloat_AS_DOUBLE(p));
    } else if (PyUnicode_Check(p)) {
        a.text(host::utf8_pass(py::reinterpret_borrow<py::str>(o)));
    } else {
        a.other(host::type_name(o));
    }
}

// A lone integer counts as a shape of one dimension, as in numpy: 5 gives {5}.
std::vector<std::int64_t> host_shape(py::handle s) {
    std::vector<std::int64_t> out;
    auto dim = [&](py::handle d) {
        if (!PyLong_Check(d.ptr()))
            throw TypeError("'" + host::type_name(d) + "' object cannot be interpreted as an integer");
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(d.ptr(), &overflow);
        if (overflow) throw ValueError("array is too big");
        out.push_back(v);
    };
    if (PyList_Check(s.ptr()) || PyTuple_Check(s.ptr())) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(s.ptr()); ++i) dim(PySequence_Fast_GET_ITEM(s.ptr(), i));
    } else {
        dim(s);
    }
    return out;
}

py::object member(py::handle d, const char* name) {
    PyObject* v = PyDict_GetItemString(d.ptr(), name);
    // The name is quoted inside the message, as Python prints a KeyError.
    if (!v) throw KeyError(std::string("'") + name + "'");
    return py::reinterpret_borrow<py::object>(v);
}

// Reverses encode. Only dicts and lists are searched; a tuple, unlike in encode, comes back as it
// is with anything inside it.
py::object decode(py::handle o, int depth, bool numeric_only) {
    if (depth > kMaxHostDepth) too_deep();
    if (PyDict_Check(o.ptr())) {
        PyObject* mark = PyDict_GetItemString(o.ptr(), "__ndarray__");
        // A dict whose mark is absent or false is treated as an ordinary dict and its values are
        // decoded in turn.
        if (mark && PyObject_IsTrue(mark) == 1) {
            py::object data = member(o, "data");
            py::object shape = member(o, "shape");
            // Used when the dict names no type; it is numpy's own default for floating-point
            // numbers.
            std::string dtype = "float64";
            if (PyObject* dt = PyDict_GetItemString(o.ptr(), "dtype")) {
                if (!PyUnicode_Check(dt)) throw TypeError("data type must be given by its name, not " + host::type_name(dt));
                dtype = host::utf8_pass(py::reinterpret_borrow<py::str>(dt));
            }
            ArrayAssembler a(dtype, host_shape(shape));
            // Refused before the elements are counted or read.
            if (numeric_only && a.kind() == 'U')
                throw TypeError("arrays of type '" + dtype + "' are not taken: numbers and booleans only");
            std::uint64_t n = 0;
            count_host_leaves(data, n, 0);
            // The assembler is told the number of elements before the first one is fed.
            a.expect(n);
            feed_host(data, a);
            DecodedArray arr = a.finish();
            return array_of(arr);
        }
        return map_values(o, [&](py::handle v) { return decode(v, depth + 1, numeric_only); });
    }
    if (PyList_Check(o.ptr())) return map_items(o, [&](py::handle v) { return decode(v, depth + 1, numeric_only); });
    return py::reinterpret_borrow<py::object>(o);
}

// The argument must already be a str, since the cast does not check it.
py::object clean(py::handle text, std::optional<std::int64_t> amount) {
    return host::str_from_pass(sanitize_text(host::utf8_pass(py::reinterpret_borrow<py::str>(text)), amount));
}

// Cleans strings at every level and keeps the kind of container, so a tuple stays a tuple. Only
// the values of a dict are cleaned; its keys are kept as they are.
py::object structured(py::handle o, std::optional<std::int64_t> amount, std::size_t depth) {
    if (depth > kMaxWireDepth)
        throw ValueError("structure nested deeper than " + std::to_string(kMaxWireDepth) + " levels");
    PyObject* p = o.ptr();
    if (PyUnicode_Check(p)) return clean(o, amount);
    auto deeper = [&](py::handle v) { return structured(v, amount, depth + 1); };
    if (PyList_Check(p)) return map_items(o, deeper);
    if (PyTuple_Check(p)) return py::tuple(map_items(o, deeper));
    if (PyDict_Check(p)) return map_values(o, deeper);
    return py::reinterpret_borrow<py::object>(o);
}

// ---- the library's writer on plain messages ----

// numpy's name of a built-in element type of booleans or numbers (the name its
// dtype gives, computed without the host's dtype.name), or nullopt.
std::optional<std::string> builtin_dtype_name(const pyjson::ArrayView& v, const py::dtype& dt) {
    const int num = dt.num();
    if (!((num >= 0 && num <= 12) || num == 23)) return std::nullopt;  // bool .. double, half
    // numpy puts the width in bits in the name: a float of 4 bytes gives "float32".
    const std::string bits = std::to_string(8 * v.itemsize);
    switch (v.elem) {
        case pyjson::Elem::Bool: return v.itemsize == 1 ? std::optional<std::string>("bool") : std::nullopt;
        case pyjson::Elem::Int: return "int" + bits;
        case pyjson::Elem::UInt: return "uint" + bits;
        case pyjson::Elem::Float: return "float" + bits;
    }
    return std::nullopt;
}

// Writes a value as json.dumps(value, default=str) with arrays in wire form
// writes it (members sorted at every level in `sorted` mode), as long as it is
// plain; false (part of it written) when it is not.
class PlainWriter {
public:
    explicit PlainWriter(bool sorted) : sorted_(sorted) {}
    // Whether a dict of more than one member or an array was written (their
    // sorted and unsorted forms differ).
    bool differs = false;

    bool value(pyjson::Writer& w, PyObject* o, int depth) {
        // Too deep a value is not an error here: it only makes the message not plain, which leaves
        // it to the general road.
        if (depth > PlainMessage::kPlainDepth) return false;
        if (host::write_scalar(w, o)) return true;
        if (PyList_Check(o) || PyTuple_Check(o)) {
            w.begin_list();
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
                if (!value(w, PySequence_Fast_GET_ITEM(o, i), depth + 1)) return false;
            w.end_list();
            return true;
        }
        // Subclasses are turned away because they may override items(), which PyDict_Next would
        // bypass.
        if (PyDict_CheckExact(o)) return dict(w, o, depth);
        if (Py_TYPE(o) == py::detail::npy_api::get().PyArray_Type_) return array(w, o);
        return false;
    }

private:
    bool dict(pyjson::Writer& w, PyObject* o, int depth) {
        std::vector<std::pair<std::string_view, PyObject*>> items;
        items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v)) {
            // json.dumps turns some other keys, such as 1, into strings; those messages are left
            // to the general writer.
            if (!PyUnicode_CheckExact(k)) return false;
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(k, &n);
            if (!p) {
                // A str with a lone surrogate has no UTF-8 form. The Python error is cleared
                // because false is an ordinary answer here, not a failure.
                PyErr_Clear();
                return false;
            }
            items.emplace_back(std::string_view(p, static_cast<std::size_t>(n)), v);
        }
        if (items.size() > 1) {
            // A single member has only one order, so it does not count by itself; dicts nested in
            // it set the flag on their own.
            differs = true;
            // UTF-8 bytes order as the code points do.
            if (sorted_) std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        w.begin_dict();
        for (const auto& [name, item] : items) {
            w.key(name);
            if (!value(w, item, depth + 1)) return false;
        }
        w.end_dict();
        return true;
    }

    bool array(pyjson::Writer& w, PyObject* o) {
        py::handle h(o);
        pyjson::ArrayView v;
        if (!host::numeric_view(h, v)) return false;
        py::array a = py::reinterpret_borrow<py::array>(h);
        const std::optional<std::string> name = builtin_dtype_name(v, a.dtype());
        if (!name) return false;
        differs = true;
        w.begin_dict();
        w.key("__ndarray__");
        w.boolean(true);
        w.key("data");
        w.encoded(data_text(o, v));
        auto shape = [&] {
            w.key("shape");
            w.begin_list();
            for (auto d : v.shape) w.integer(static_cast<std::int64_t>(d));
            w.end_list();
        };
        auto dtype = [&] {
            w.key("dtype");
            w.string(*name);
        };
        // In sorted form "dtype" comes before "shape"; the unsorted form keeps the order in which
        // encode builds its dict. "__ndarray__" and "data" come first in both.
        if (sorted_) dtype(), shape();
        else shape(), dtype();
        w.end_dict();
        return true;
    }

    // The elements' list text, formatted once per array.
    const std::string& data_text(PyObject* o, const pyjson::ArrayView& v) {
        // Arrays are matched by identity, so one that appears twice in a message, or in both
        // passes, is formatted once. The pointers stay valid because the message's members hold
        // the arrays.
        for (const auto& [arr, text] : arrays_)
            if (arr == o) return text;
        pyjson::Writer one;
        one.flat_list(v);
        arrays_.emplace_back(o, one.take());
        return arrays_.back().second;
    }

public:
    // Shared by the sorted and the unsorted writing of one message.
    std::vector<std::pair<PyObject*, std::string>> arrays_;

private:
    bool sorted_;
};

}  // namespace

// Leaves ok_ false on every early return, so the texts may be used only when ok() is true.
PlainMessage::PlainMessage(py::handle message, bool signing, bool frame) {
    PyObject* m = message.ptr();
    if (!PyDict_CheckExact(m)) return;
    members_.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(m)));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(m, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return;
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(k, &n);
        if (!p) {
            PyErr_Clear();
            return;
        }
        const std::string_view name(p, static_cast<std::size_t>(n));
        // Kept out of members_, so the signature never becomes part of the text it signs; frame
        // and sorted put one back in its place.
        if (name == "signature") {
            had_signature_ = true;
            continue;
        }
        // The name points into the key's own UTF-8 text, so the key has to be held along with the
        // value.
        members_.push_back({name, py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v)});
    }
    // The outer members are sorted in both forms; only nested dicts and arrays keep their own
    // order in the frame.
    std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    std::size_t before = 0;  // members whose names come before "signature"
    while (before < members_.size() && members_[before].name < std::string_view("signature")) ++before;

    // One pass over the members: the sorted form (the signature base, a text
    // "timestamp" naming its offset as its epoch seconds) or the frame's.
    std::vector<std::pair<PyObject*, std::string>> arrays;
    auto write = [&](bool base, std::string& out, std::size_t& at, bool& differs) {
        PlainWriter pw(base);
        // The formatted array texts travel into this pass and back out at its end, so the second
        // pass does not format them again.
        pw.arrays_ = std::move(arrays);
        pyjson::Writer w;
        w.begin_dict();
        // Just after the opening brace, which stays the insertion point when no name sorts before
        // "signature".
        at = 1;
        bool ok = true;
        for (std::size_t i = 0; i < members_.size() && ok; ++i) {
            const Member& mb = members_[i];
            w.key(mb.name);
            std::optional<double> secs;
            if (base && mb.name == "timestamp" && PyUnicode_Check(mb.value.ptr()))
                secs = zoned_iso_seconds(host::utf8_pass(py::reinterpret_borrow<py::str>(mb.value)));
            if (secs) {
                w.number(*secs);
                // The base holds a number where the frame keeps the text, so the frame needs a
                // pass of its own.
                pw.differs = true;
            } else {
                ok = pw.value(w, mb.value.ptr(), 1);
            }
            // Marks the end of the last member before "signature", ahead of the next separator.
            // For {"id": 1, "type": "x"} one name comes before, and at is 8, the length of {"id":
            // 1.
            if (i + 1 == before) at = w.text().size();
        }
        if (!ok) return false;
        w.end_dict();
        out = w.take();
        differs = pw.differs;
        arrays = std::move(pw.arrays_);
        return true;
    };
    // The frame's text is the base's unless a dict, an array or the time differs.
    bool differs = true;
    if (signing && !write(true, base_, base_at_, differs)) return;
    if (frame && differs && !write(false, body_, body_at_, differs)) return;
    ok_ = true;
}

std::string PlainMessage::frame(const std::string* signature) const {
    // A written text holds at least its two braces, so an empty body_ means that the base serves
    // as the frame too.
    const std::string& t = body_.empty() ? base_ : body_;
    const std::size_t at = body_.empty() ? base_at_ : body_at_;
    std::string out;
    out.reserve(4 + t.size() + (signature ? signature->size() + 20 : 0));
    // Room for the length prefix, which is put in last, once the final size is known.
    out.resize(4);
    if (!signature) {
        out += t;
    } else {
        out.append(t, 0, at);
        // A separator is needed before the signature only when a member precedes it. With at 8 in
        // the example, the result is {"id": 1, "signature": "...", "type": "x"}.
        if (at > 1) out += ", ";
        out += "\"signature\": \"";
        pyjson::append_escaped(out, *signature);
        out += '"';
        // When the signature comes first, the member after it has no separator of its own, so one
        // is added unless the object is empty. In other cases the rest of the text already begins
        // with one.
        if (at == 1 && t.size() > 2) out += ", ";
        out.append(t, at, std::string::npos);
    }
    put_frame_length(out);
    return out;
}

py::dict PlainMessage::sorted(const std::string* signature) const {
    py::dict d;
    auto sign = [&] {
        if (signature) d[py::str("signature")] = host::str_from_pass(*signature);
    };
    bool signed_ = false;
    for (const Member& mb : members_) {
        // Python dicts keep insertion order, so the signature goes in just before the first name
        // that sorts after it.
        if (!signed_ && mb.name > std::string_view("signature")) sign(), signed_ = true;
        d[mb.key] = mb.value;
    }
    // Reached when no name sorts after "signature", or when there are no members.
    if (!signed_) sign();
    return d;
}

namespace {

// Builds host objects from the reader's events; a wire-form array (an object
// with an "__ndarray__" member) stops it, as the tree road restores those.
class HostBuilder final : public pyjson::Handler {
public:
    // Thrown from key() to abandon the parse and caught in HostBodyReader::read, which then
    // returns false.
    struct HasArray {};
    py::object root;

    void null() override { put(py::none()); }
    void boolean(bool b) override { put(py::bool_(b)); }
    void integer(std::int64_t v) override { put(steal(PyLong_FromLongLong(v))); }
    void big_integer(std::string_view d) override { put(big_int(d)); }
    void number(double x) override { put(steal(PyFloat_FromDouble(x))); }
    void string(std::string_view s, bool) override { put(host::str_from_pass(s)); }
    void key(std::string_view s) override {
        if (s == "__ndarray__") throw HasArray{};
        // One pending name is enough despite nesting: a container is stored under its name as soon
        // as it opens, before any inner name replaces this one.
        key_ = host::str_from_pass(s);
    }
    void begin_list() override { open(steal(PyList_New(0))); }
    void begin_dict() override { open(steal(PyDict_New())); }
    void end_list() override { stack_.pop_back(); }
    void end_dict() override { stack_.pop_back(); }

private:
    static py::object steal(PyObject* o) {
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }
    // Into the open list or object (a repeated name keeps its place and takes
    // the last value, as the tree does).
    void put(const py::object& v) {
        if (stack_.empty()) {
            root = v;
            return;
        }
        PyObject* top = stack_.back();
        const int rc = PyList_CheckExact(top) ? PyList_Append(top, v.ptr()) : PyDict_SetItem(top, key_.ptr(), v.ptr());
        if (rc < 0) throw py::error_already_set();
    }
    void open(py::object c) {
        // Stored in its parent first, because the stack keeps only a borrowed pointer. A repeated
        // name can replace a container only after it has closed, so an open one is not freed.
        put(c);
        stack_.push_back(c.ptr());  // held by its parent or the root
    }
    std::vector<PyObject*> stack_;
    py::object key_;
};

}  // namespace

// The outputs count only when true is returned. An unsigned message leaves signature and base
// untouched.
bool HostBodyReader::read(std::string_view body, std::size_t& members, std::optional<std::string>& signature,
                          std::string& base) {
    try {
        HostBuilder b;
        pyjson::Limits lim;
        lim.max_depth = kMaxWireDepth;
        lim.max_bytes = std::numeric_limits<std::size_t>::max();
        pyjson::parse(body, b, lim);
        PyObject* m = b.root.ptr();
        if (!m || !PyDict_CheckExact(m)) return false;
        if (PyObject* sig = PyDict_GetItemString(m, "signature")) {
            if (!PyUnicode_CheckExact(sig)) return false;
            // Asks for the signature base only. A signed message that is not plain is refused as a
            // whole, since its base could not be formed here.
            const PlainMessage plain(b.root, true, false);
            if (!plain.ok()) return false;
            base = plain.signature_base();
            signature = host::utf8_pass(py::reinterpret_borrow<py::str>(sig));
        }
        // The count includes the signature.
        members = static_cast<std::size_t>(PyDict_GET_SIZE(m));
        message = std::move(b.root);
        return true;
    } catch (const HostBuilder::HasArray&) {
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
    // All the failures caught above end here, Python ones included, so the caller sees a refusal
    // and not the error itself.
    return false;
}

std::shared_ptr<Connection> host_connection(py::handle sock) {
    // A Python object is wrapped only when native_connection has none to offer.
    if (auto c = native_connection(sock)) return c;
    return std::make_shared<HostSocket>(sock);
}

std::string signature_base(py::handle message, pyjson::ArrayTexts* array_texts) {
    // A shallow copy, so dropping the signature and replacing the time do not change the caller's
    // message.
    py::dict copy;
    for (auto kv : items_of(message)) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(kv);
        if (PyUnicode_Check(p[0].ptr()) && py::str(p[0]).equal(py::str("signature"))) continue;
        copy[p[0]] = p[1];
    }
    if (PyObject* ts = PyDict_GetItemString(copy.ptr(), "timestamp"); ts && PyUnicode_Check(ts)) {
        // A text without a usable zoned time stays as it is. The rule matches the one in
        // PlainMessage, since both roads must give the same base for the same message.
        if (auto secs = zoned_iso_seconds(host::utf8_pass(py::reinterpret_borrow<py::str>(ts))))
            copy["timestamp"] = py::float_(*secs);
    }
    pyjson::Options o;
    o.sort_keys = true;
    o.default_str = true;
    o.wire_arrays = true;
    o.array_texts = array_texts;
    return host::json_dumps(copy, o);
}

std::string frame_body(py::handle message, pyjson::ArrayTexts* array_texts) {
    // Keys are not sorted here, so the members go out in the message's own order.
    pyjson::Options o;
    o.default_str = true;
    o.wire_arrays = true;
    o.array_texts = array_texts;
    return host::json_dumps(message, o);
}

// Takes the message by rvalue because the arrays' bytes are moved out into numpy.
py::object to_host(Received&& r) { return tree_host(r.message, r.arrays); }

py::object encode_arrays(py::handle obj) { return encode(obj, 0); }
py::object decode_arrays(py::handle obj, bool numeric_only) { return decode(obj, 0, numeric_only); }

py::object tree_to_host(const Tree& t, std::vector<DecodedArray>& arrays) { return tree_host(t, arrays); }

py::object sanitize_input(py::handle text, std::optional<std::int64_t> amount) {
    if (!PyUnicode_Check(text.ptr())) return py::str(text);
    return clean(text, amount);
}

py::object sanitize_structured(py::handle data, std::optional<std::int64_t> amount) {
    return structured(data, amount, 0);
}

// Goes one level deep only: strings directly in a list or dict are cleaned, while nested
// containers are passed on as they are, unlike in sanitize_structured.
py::object sanitize_arrays_and_dicts(py::handle data, std::optional<std::int64_t> amount) {
    PyObject* p = data.ptr();
    auto texts_cleaned = [&](py::handle e) {
        return PyUnicode_Check(e.ptr()) ? clean(e, amount) : py::reinterpret_borrow<py::object>(e);
    };
    if (PyList_Check(p)) {
        // A numeric list is returned as the same object, not a copy. An empty list counts as
        // numeric too, because numpy makes it float64.
        if (looks_numeric(data)) return py::reinterpret_borrow<py::object>(data);
        return map_items(data, texts_cleaned);
    }
    if (PyDict_Check(p)) return map_values(data, texts_cleaned);
    if (PyUnicode_Check(p)) return clean(data, amount);
    return py::reinterpret_borrow<py::object>(data);
}

bool looks_numeric(py::handle data) {
    // numpy's own inference decides, as the host's array facility would.
    try {
        py::object kind = py::module_::import("numpy").attr("asarray")(data).attr("dtype").attr("kind");
        const std::string k = kind.cast<std::string>();
        // Booleans have the kind "b" and do not count as numeric. A mix such as [1, "a"] becomes a
        // text array and does not count either.
        return k == "i" || k == "u" || k == "f" || k == "c";
    } catch (py::error_already_set& e) {
        // Ordinary errors, such as numpy refusing a ragged list, mean not numeric; a
        // KeyboardInterrupt is not an Exception and is passed on.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

}  // namespace vk::agents::bind
