// Host values on the agent's wire (see bind_agent.hpp).
#include <pybind11/numpy.h>

#include <cstring>
#include <unordered_map>

#include "agents/bind_agent.hpp"
#include "agents/signing.hpp"
#include "core/host/json_host.hpp"
#include "core/host/kit.hpp"

namespace vk::agents::bind {
namespace {

constexpr int kMaxHostDepth = 1000;  // the host's own recursion limit

[[noreturn]] void too_deep() {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    throw py::error_already_set();
}

// One send lock per socket object, forgotten when the socket goes away.
// Touched only with the GIL held.
struct Gate {
    std::shared_ptr<std::mutex> mu;
    py::object ref;  // the weak reference whose callback forgets the gate
};
std::unordered_map<PyObject*, Gate>& gates() {
    static auto* g = new std::unordered_map<PyObject*, Gate>();  // kept for the life of the process
    return *g;
}
std::shared_ptr<std::mutex> send_gate(py::handle sock) {
    auto& g = gates();
    if (auto it = g.find(sock.ptr()); it != g.end()) return it->second.mu;
    PyObject* key = sock.ptr();
    py::cpp_function forget([key](py::handle) { gates().erase(key); });
    PyObject* ref = PyWeakref_NewRef(sock.ptr(), forget.ptr());
    if (!ref) {
        // Objects without weak references share one lock: frames still never interleave.
        PyErr_Clear();
        static auto* shared = new std::shared_ptr<std::mutex>(std::make_shared<std::mutex>());
        return *shared;
    }
    Gate gate{std::make_shared<std::mutex>(), py::reinterpret_steal<py::object>(ref)};
    auto mu = gate.mu;
    g.emplace(key, std::move(gate));
    return mu;
}

class HostSocket final : public Connection {
public:
    explicit HostSocket(py::handle sock)
        : ref_(host::wrap(py::reinterpret_borrow<py::object>(sock))), mu_(send_gate(sock)) {}

    std::size_t recv_some(char* buf, std::size_t max) override {
        return host::with_gil([&]() -> std::size_t {
            py::object data;
            try {
                data = host::unwrap(ref_).attr("recv")(max);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_TimeoutError)) throw TimeoutError(py::str(e.value()).cast<std::string>());
                throw;
            }
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
            const std::size_t n = static_cast<std::size_t>(view.len);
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
            mv.attr("release")();
        });
    }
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
    std::string d(digits);
    PyObject* o = PyLong_FromString(d.c_str(), nullptr, 10);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object array_of(DecodedArray& a) {
    std::vector<py::ssize_t> shape(a.shape.begin(), a.shape.end());
    if (a.kind == 'U') {
        py::list texts;
        for (const auto& t : a.texts) texts.append(host::str_from_pass(t));
        py::object arr = py::module_::import("numpy").attr("array")(texts, py::arg("dtype") = a.dtype);
        return arr.attr("reshape")(py::tuple(py::cast(shape)));
    }
    auto* owner = new std::vector<unsigned char>(std::move(a.bytes));
    py::capsule cap(owner, [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); });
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
        case Tree::value_t::binary: {
            const auto& b = t.get_binary();
            if (b.subtype() == kArray) {
                std::uint64_t i = 0;
                std::memcpy(&i, b.data(), 8);
                return array_of(arrays.at(i));
            }
            if (b.subtype() == kFloats) {
                std::uint64_t n = 0;
                std::memcpy(&n, b.data(), 8);
                py::list out(static_cast<py::ssize_t>(n));
                for (std::uint64_t k = 0; k < n; ++k) {
                    double x;
                    std::memcpy(&x, b.data() + 8 + 8 * k, 8);
                    PyObject* f = PyFloat_FromDouble(x);
                    if (!f) throw py::error_already_set();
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

bool is_array(py::handle o) { return py::isinstance<py::array>(o); }

std::string wire_dtype(py::handle arr) {
    pyjson::ArrayView v;
    py::object dt = arr.attr("dtype");
    if (host::numeric_view(arr, v)) return dt.attr("name").cast<std::string>();
    return py::str(dt).cast<std::string>();
}

py::object encode(py::handle o, int depth) {
    if (depth > kMaxHostDepth) too_deep();
    if (is_array(o)) {
        py::dict d;
        d["__ndarray__"] = py::bool_(true);
        d["data"] = o.attr("ravel")().attr("tolist")();
        d["shape"] = py::list(o.attr("shape"));
        d["dtype"] = wire_dtype(o);
        return d;
    }
    if (PyDict_Check(o.ptr())) {
        py::dict out;
        for (auto kv : items_of(o)) {
            py::tuple p = py::reinterpret_borrow<py::tuple>(kv);
            out[p[0]] = encode(p[1], depth + 1);
        }
        return out;
    }
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        py::list out;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o.ptr()); ++i)
            out.append(encode(PySequence_Fast_GET_ITEM(o.ptr(), i), depth + 1));
        return out;
    }
    return py::reinterpret_borrow<py::object>(o);
}

void count_host_leaves(py::handle o, std::uint64_t& n, int depth) {
    if (depth > static_cast<int>(kMaxWireDepth)) throw ValueError("array data nested too deeply");
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o.ptr()); ++i)
            count_host_leaves(PySequence_Fast_GET_ITEM(o.ptr(), i), n, depth + 1);
    } else {
        ++n;
    }
}

void feed_host(py::handle o, ArrayAssembler& a) {
    PyObject* p = o.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i) feed_host(PySequence_Fast_GET_ITEM(p, i), a);
    } else if (p == Py_None) {
        a.null();
    } else if (PyBool_Check(p)) {
        a.boolean(p == Py_True);
    } else if (PyLong_Check(p)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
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
    if (!v) throw KeyError(std::string("'") + name + "'");
    return py::reinterpret_borrow<py::object>(v);
}

py::object decode(py::handle o, int depth, bool numeric_only) {
    if (depth > kMaxHostDepth) too_deep();
    if (PyDict_Check(o.ptr())) {
        PyObject* mark = PyDict_GetItemString(o.ptr(), "__ndarray__");
        if (mark && PyObject_IsTrue(mark) == 1) {
            py::object data = member(o, "data");
            py::object shape = member(o, "shape");
            std::string dtype = "float64";
            if (PyObject* dt = PyDict_GetItemString(o.ptr(), "dtype")) {
                if (!PyUnicode_Check(dt)) throw TypeError("data type must be given by its name, not " + host::type_name(dt));
                dtype = host::utf8_pass(py::reinterpret_borrow<py::str>(dt));
            }
            ArrayAssembler a(dtype, host_shape(shape));
            if (numeric_only && a.kind() == 'U')
                throw TypeError("arrays of type '" + dtype + "' are not taken: numbers and booleans only");
            std::uint64_t n = 0;
            count_host_leaves(data, n, 0);
            a.expect(n);
            feed_host(data, a);
            DecodedArray arr = a.finish();
            return array_of(arr);
        }
        py::dict out;
        for (auto kv : items_of(o)) {
            py::tuple p = py::reinterpret_borrow<py::tuple>(kv);
            out[p[0]] = decode(p[1], depth + 1, numeric_only);
        }
        return out;
    }
    if (PyList_Check(o.ptr())) {
        py::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o.ptr()); ++i) out.append(decode(PyList_GET_ITEM(o.ptr(), i), depth + 1, numeric_only));
        return out;
    }
    return py::reinterpret_borrow<py::object>(o);
}

py::object clean(py::handle text, std::optional<std::int64_t> amount) {
    return host::str_from_pass(sanitize_text(host::utf8_pass(py::reinterpret_borrow<py::str>(text)), amount));
}

py::object structured(py::handle o, std::optional<std::int64_t> amount, std::size_t depth) {
    if (depth > kMaxWireDepth)
        throw ValueError("structure nested deeper than " + std::to_string(kMaxWireDepth) + " levels");
    PyObject* p = o.ptr();
    if (PyUnicode_Check(p)) return clean(o, amount);
    if (PyList_Check(p)) {
        py::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) out.append(structured(PyList_GET_ITEM(p, i), amount, depth + 1));
        return out;
    }
    if (PyTuple_Check(p)) {
        py::tuple out(PyTuple_GET_SIZE(p));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p); ++i) out[i] = structured(PyTuple_GET_ITEM(p, i), amount, depth + 1);
        return out;
    }
    if (PyDict_Check(p)) {
        py::dict out;
        for (auto kv : items_of(o)) {
            py::tuple pr = py::reinterpret_borrow<py::tuple>(kv);
            out[pr[0]] = structured(pr[1], amount, depth + 1);
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(o);
}

}  // namespace

std::shared_ptr<Connection> host_connection(py::handle sock) {
    if (auto c = native_connection(sock)) return c;
    return std::make_shared<HostSocket>(sock);
}

std::string signature_base(py::handle message, pyjson::ArrayTexts* array_texts) {
    py::dict copy;
    for (auto kv : items_of(message)) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(kv);
        if (PyUnicode_Check(p[0].ptr()) && py::str(p[0]).equal(py::str("signature"))) continue;
        copy[p[0]] = p[1];
    }
    if (PyObject* ts = PyDict_GetItemString(copy.ptr(), "timestamp"); ts && PyUnicode_Check(ts)) {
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
    pyjson::Options o;
    o.default_str = true;
    o.wire_arrays = true;
    o.array_texts = array_texts;
    return host::json_dumps(message, o);
}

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

py::object sanitize_arrays_and_dicts(py::handle data, std::optional<std::int64_t> amount) {
    PyObject* p = data.ptr();
    if (PyList_Check(p)) {
        if (looks_numeric(data)) return py::reinterpret_borrow<py::object>(data);
        py::list out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i) {
            py::handle e = PyList_GET_ITEM(p, i);
            out.append(PyUnicode_Check(e.ptr()) ? clean(e, amount) : py::reinterpret_borrow<py::object>(e));
        }
        return out;
    }
    if (PyDict_Check(p)) {
        py::dict out;
        for (auto kv : items_of(data)) {
            py::tuple pr = py::reinterpret_borrow<py::tuple>(kv);
            out[pr[0]] = PyUnicode_Check(pr[1].ptr()) ? clean(pr[1], amount) : py::object(pr[1]);
        }
        return out;
    }
    if (PyUnicode_Check(p)) return clean(data, amount);
    return py::reinterpret_borrow<py::object>(data);
}

bool looks_numeric(py::handle data) {
    // numpy's own inference decides, as the host's array facility would.
    try {
        py::object kind = py::module_::import("numpy").attr("asarray")(data).attr("dtype").attr("kind");
        const std::string k = kind.cast<std::string>();
        return k == "i" || k == "u" || k == "f" || k == "c";
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

}  // namespace vk::agents::bind
