/*
 * Turns Python objects into JSON text and JSON text into Python objects. For writing, json_dumps
 * runs an Encoder: its value() tries write_scalar first, recurses through lists, tuples and
 * dictionaries, and leaves the rest to other(), where the options decide the form. For reading,
 * pyjson::parse sends events to a Builder, which attaches each new value to the container on top
 * of its stack. Failed Python C calls go through raise_pending, which turns the interpreter's
 * error into a C++ one. Python objects are handled throughout, so callers must hold the GIL.
 */
#include "core/host/json_host.hpp"

#include <unordered_set>
#include <vector>

#include <pybind11/numpy.h>

#include "core/host/args.hpp"
#include "core/host/host.hpp"

namespace vk::host {
namespace {

// Python's own limit on nesting while encoding is its recursion limit.
constexpr int kMaxEncodeDepth = 1000;

// Call only when a Python error is set: error_already_set takes it out of the interpreter, and
// rethrow_host_error throws the C++ form. That form is no error_already_set, so the catch clauses
// for that type in json_dumps and json_loads let it through unchanged.
[[noreturn]] void raise_pending() {
    py::error_already_set e;
    rethrow_host_error(e);
}

[[noreturn]] void raise_type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    raise_pending();
}

// numpy's scalar types, looked up once.
struct NumpyTypes {
    py::object integer, floating, bool_;
    static const NumpyTypes& get() {
        // Held by pointer and not freed, so no static destructor drops Python references after the
        // interpreter has ended.
        static NumpyTypes* t = [] {
            auto* n = new NumpyTypes();  // kept for the life of the process
            py::module_ np = py::module_::import("numpy");
            n->integer = np.attr("integer");
            n->floating = np.attr("floating");
            n->bool_ = np.attr("bool_");
            return n;
        }();
        return *t;
    }
};

bool is_real_scalar(py::handle h) {
    const auto& t = NumpyTypes::get();
    return PyObject_IsInstance(h.ptr(), t.integer.ptr()) > 0 || PyObject_IsInstance(h.ptr(), t.floating.ptr()) > 0 ||
           PyObject_IsInstance(h.ptr(), t.bool_.ptr()) > 0;
}

class Encoder {
public:
    explicit Encoder(const pyjson::Options& o) : w_(o), opt_(o) {}

    std::string run(py::handle obj) {
        value(obj, 0);
        return w_.take();
    }

private:
    void text(py::handle s) {
        Py_ssize_t n = 0;
        // This fails for a str with lone surrogates, which strict UTF-8 cannot hold. The error
        // must be cleared before the fallback makes further Python calls.
        const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (p) {
            w_.string(std::string_view(p, static_cast<std::size_t>(n)));
            return;
        }
        PyErr_Clear();
        w_.string(utf8_pass(py::reinterpret_borrow<py::str>(s)));
    }

    // A member name as json.dumps coerces it.
    void key(py::handle k) {
        PyObject* o = k.ptr();
        if (PyUnicode_Check(o)) {
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(o, &n);
            if (p) w_.key(std::string_view(p, static_cast<std::size_t>(n)));
            else {
                PyErr_Clear();
                w_.key(utf8_pass(py::reinterpret_borrow<py::str>(k)));
            }
        } else if (PyFloat_Check(o)) {
            // A separate writer formats the float, so that its text can be written as a quoted
            // name: the key 1.5 becomes "1.5".
            pyjson::Writer tmp;
            tmp.number(PyFloat_AS_DOUBLE(o));
            w_.key(tmp.text());
        } else if (o == Py_True) {
            // True and False are tested before PyLong_Check because bool is a subclass of int;
            // otherwise the key True would come out as "1".
            w_.key("true");
        } else if (o == Py_False) {
            w_.key("false");
        } else if (o == Py_None) {
            w_.key("null");
        } else if (PyLong_Check(o)) {
            // int's own repr is called, not the object's, so a subclass with its own repr, such as
            // an enum member, still gives plain digits.
            py::object r = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
            if (!r) raise_pending();
            w_.key(r.cast<std::string>());
        } else {
            raise_type_error("keys must be str, int, float, bool or None, not " + type_name(k));
        }
    }

    // Marks a container as open for as long as its contents are being written. A second insert
    // means the container holds itself, directly or further down. Since the mark goes when the
    // scope ends, [a, a] is fine while a list appended to itself raises. When the constructor
    // throws, its destructor does not run, so the outer mark stays for its own owner to remove.
    struct Marker {
        std::unordered_set<PyObject*>& set;
        PyObject* o;
        Marker(std::unordered_set<PyObject*>& s, PyObject* obj) : set(s), o(obj) {
            if (!set.insert(o).second) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                raise_pending();
            }
        }
        ~Marker() { set.erase(o); }
    };

    void value(py::handle h, int depth) {
        // The outermost value has depth 0, so a value at depth 1000 is still written and one at
        // 1001 raises, before recursion can exhaust the native stack.
        if (depth > kMaxEncodeDepth) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while encoding a JSON object");
            raise_pending();
        }
        PyObject* o = h.ptr();
        if (write_scalar(w_, o)) return;
        if (PyList_Check(o) || PyTuple_Check(o)) {
            Marker m(markers_, o);
            // Keeps the container alive while its items run host code that might drop the last
            // other reference to it.
            py::object seq = py::reinterpret_borrow<py::object>(h);
            w_.begin_list();
            // Items are taken by index each time: a list may change while str() runs.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
                // An owned reference: host code run for this item may remove it from the list.
                py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
                value(item, depth + 1);
            }
            w_.end_list();
            return;
        }
        if (PyDict_Check(o)) {
            Marker m(markers_, o);
            // A separate list of pairs, so the loop is unaffected if host code changes the
            // dictionary meanwhile.
            py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(o));
            if (!items) raise_pending();
            // Sorts the pairs by the keys themselves, before key() makes them text: 2 comes before
            // 10, though "10" sorts before "2" as text. Keys that cannot be compared, such as 1
            // and "a", raise TypeError.
            if (opt_.sort_keys && PyList_Sort(items.ptr()) < 0) raise_pending();
            w_.begin_dict();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
                key(PyTuple_GET_ITEM(kv, 0));
                value(PyTuple_GET_ITEM(kv, 1), depth + 1);
            }
            w_.end_dict();
            return;
        }
        other(h, depth);
    }

    // Values JSON cannot hold.
    void other(py::handle h, int depth) {
        // The order of the tests sets which option wins: wire_arrays for arrays, then default_str,
        // then arrays_as_lists, and text_form last. With none that applies, the value is a
        // TypeError.
        const bool is_array = py::isinstance<py::array>(h);
        if (is_array && opt_.wire_arrays) return wire_array(h, depth);
        if (opt_.default_str) {
            py::object s = py::reinterpret_steal<py::object>(PyObject_Str(h.ptr()));
            if (!s) raise_pending();
            return text(s);
        }
        if (is_array && opt_.arrays_as_lists) {
            pyjson::ArrayView v;
            if (numeric_view(h, v)) return w_.array(v);
            return value(h.attr("tolist")(), depth + 1);
        }
        if (!opt_.text_form)
            raise_type_error("Object of type " + type_name(h) + " is not JSON serializable");
        if (is_array) {
            pyjson::ArrayView v;
            if (numeric_view(h, v)) return w_.array_text(v);
            py::object list = h.attr("tolist")();
            // tolist() of an array without dimensions gives the bare element, not a list; it is
            // written as an ordinary value.
            if (!PyList_Check(list.ptr())) return value(list, depth + 1);
            // Other element types: the list's JSON text, unmarked.
            pyjson::Options one = opt_;
            // The text becomes a single JSON string inside the outer document, so it is kept on
            // one line and dictionaries in it stay in their own order.
            one.indent = -1;
            one.sort_keys = false;
            Encoder inner(one);
            // With the open containers carried over, an array element that leads back to one of
            // them is still reported as circular.
            inner.markers_ = markers_;
            return w_.string(inner.run(list));
        }
        // A numpy.int64(7) is no Python int, so write_scalar refused it; item() gives the int 7,
        // which goes round again.
        if (is_real_scalar(h)) return value(h.attr("item")(), depth + 1);
        py::object s = py::reinterpret_steal<py::object>(PyObject_Str(h.ptr()));
        if (!s) raise_pending();
        value(s, depth + 1);
    }

    // The agents' wire form of an array: numeric elements straight from its
    // buffer, other element types through their tolist() values.
    void wire_array(py::handle h, int depth) {
        py::array a = py::reinterpret_borrow<py::array>(h);
        pyjson::ArrayView v;
        const bool numeric = numeric_view(h, v);
        py::dtype dt = a.dtype();
        // The name leaves out byte order, which numeric elements written as numbers no longer
        // have: big-endian doubles are "float64", not ">f8". Other types need the full form, such
        // as "<U3".
        const std::string dtype = numeric ? dt.attr("name").cast<std::string>() : py::str(dt).cast<std::string>();
        w_.begin_dict();
        w_.key("__ndarray__");
        w_.boolean(true);
        w_.key("data");
        // The kept text comes from a writer of its own that starts at the outermost level, so it
        // is used only without indentation, where nesting does not alter the layout.
        if (numeric && opt_.array_texts && opt_.indent < 0) {
            auto& texts = opt_.array_texts->by_array;
            auto it = texts.find(h.ptr());
            if (it == texts.end()) {
                pyjson::Writer one(opt_);
                one.flat_list(v);
                // Released with the GIL held: the cache lives in a host call.
                std::shared_ptr<void> owner(h.inc_ref().ptr(), [](void* p) { Py_DECREF(static_cast<PyObject*>(p)); });
                // The cache is keyed by the array's address. The owner's reference keeps the array
                // alive with its entry, so no other object can take that address and be given this
                // text.
                it = texts.emplace(h.ptr(), pyjson::KeptArrayText{std::move(owner), one.take()}).first;
            }
            w_.encoded(it->second.text);
        } else if (numeric) {
            w_.flat_list(v);
        } else {
            // Elements go out flat in row order; a 2 by 3 array gives six values, and "shape"
            // carries [2, 3].
            value(a.attr("ravel")().attr("tolist")(), depth + 1);
        }
        auto shape = [&] {
            w_.key("shape");
            w_.begin_list();
            for (py::ssize_t k = 0; k < a.ndim(); ++k) w_.integer(static_cast<std::int64_t>(a.shape(k)));
            w_.end_list();
        };
        auto name = [&] {
            w_.key("dtype");
            w_.string(dtype);
        };
        // The members are written by hand, so sorted order is too: "__ndarray__" and "data"
        // already come first, and only "dtype" and "shape" need swapping.
        if (opt_.sort_keys) name(), shape();
        else shape(), name();
        w_.end_dict();
    }

    pyjson::Writer w_;
    pyjson::Options opt_;
    // Addresses of the containers now being written, from the outermost down to the current one;
    // Marker adds and removes them.
    std::unordered_set<PyObject*> markers_;
};

// Builds host objects from the reader's events.
class Builder final : public pyjson::Handler {
public:
    // The type is only borrowed and must outlive the builder. A null handle makes marked strings
    // plain str.
    explicit Builder(py::handle marked) : marked_(marked) {}

    // Moves the root out, so it can be taken once, after parsing has finished.
    py::object result() { return std::move(root_); }

    void null() override { put(py::none()); }
    void boolean(bool b) override { put(py::bool_(b)); }
    void integer(std::int64_t v) override { put(steal(PyLong_FromLongLong(v))); }
    void big_integer(std::string_view d) override {
        // The view need not end in a null character, which PyLong_FromString requires, hence the
        // copy.
        std::string digits(d);
        put(steal(PyLong_FromString(digits.c_str(), nullptr, 10)));
    }
    void number(double x) override { put(steal(PyFloat_FromDouble(x))); }
    void string(std::string_view s, bool marked) override {
        py::object str = str_from_pass(s);
        if (marked && marked_) str = steal(PyObject_CallOneArg(marked_.ptr(), str.ptr()));
        put(std::move(str));
    }
    void key(std::string_view s) override {
        py::object k = str_from_pass(s);
        // Equal names share one str object: a thousand records with an "id" member keep a single
        // "id". The returned reference is borrowed, so key_ takes its own.
        PyObject* memo = PyDict_SetDefault(memo_.ptr(), k.ptr(), k.ptr());
        if (!memo) raise_pending();
        key_ = py::reinterpret_borrow<py::object>(memo);
    }
    void begin_list() override { open(steal(PyList_New(0))); }
    void begin_dict() override { open(steal(PyDict_New())); }
    void end_list() override { close(); }
    void end_dict() override { close(); }

private:
    static py::object steal(PyObject* o) {
        if (!o) raise_pending();
        return py::reinterpret_steal<py::object>(o);
    }

    // The first value, met with an empty stack, is the root. Later ones are appended to the list
    // on top or stored under key_ in the dictionary on top, where a repeated name replaces the
    // earlier value.
    void put(py::object v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        PyObject* top = stack_.back().ptr();
        if (PyList_CheckExact(top)) {
            if (PyList_Append(top, v.ptr()) < 0) raise_pending();
        } else if (PyDict_SetItem(top, key_.ptr(), v.ptr()) < 0) {
            raise_pending();
        }
    }
    void open(py::object c) {
        // The container joins its parent while still empty and is filled in place. This must
        // precede the push, or put() would add the container to itself.
        put(c);
        stack_.push_back(std::move(c));
        keys_.push_back(key_);
    }
    void close() {
        stack_.pop_back();
        // Names inside the closed container overwrote key_; this brings back the one that was
        // current when it opened. keys_ and stack_ grow and shrink together.
        key_ = std::move(keys_.back());
        keys_.pop_back();
    }

    py::handle marked_;
    py::object root_;
    std::vector<py::object> stack_, keys_;
    py::object key_;
    py::dict memo_;
};

}  // namespace

bool write_scalar(pyjson::Writer& w, PyObject* o) {
    // The three singletons are compared by identity ahead of the int test, which True and False
    // would pass as well, to be written as 1 and 0.
    if (o == Py_None) return w.null(), true;
    if (o == Py_True) return w.boolean(true), true;
    if (o == Py_False) return w.boolean(false), true;
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(o, &n)) {
            w.string(std::string_view(p, static_cast<std::size_t>(n)));
        } else {
            PyErr_Clear();
            w.string(utf8_pass(py::reinterpret_borrow<py::str>(o)));
        }
        return true;
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A result of -1 is ambiguous, so it counts as a failure only with an error set. An int
        // beyond 64 bits, such as 2**63, sets overflow and is written from its decimal digits
        // below.
        if (!overflow && !(v == -1 && PyErr_Occurred())) return w.integer(v), true;
        PyErr_Clear();
        py::object r = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
        if (!r) raise_pending();
        w.integer_text(r.cast<std::string>());
        return true;
    }
    if (PyFloat_Check(o)) return w.number(PyFloat_AS_DOUBLE(o)), true;
    return false;
}

// The caller must pass a numpy array, as the type is not checked here. The view points into the
// array's own buffer, so it is valid only while the array lives. After false, its contents must
// not be used.
bool numeric_view(py::handle h, pyjson::ArrayView& v) {
    py::array a = py::reinterpret_borrow<py::array>(h);
    py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const int size = static_cast<int>(dt.itemsize());
    switch (kind) {
        case 'b': v.elem = pyjson::Elem::Bool; break;
        case 'i': v.elem = pyjson::Elem::Int; break;
        case 'u': v.elem = pyjson::Elem::UInt; break;
        case 'f': v.elem = pyjson::Elem::Float; break;
        default: return false;
    }
    // Keeps out wider elements, such as a 16-byte long double.
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    if (kind == 'f' && size == 1) return false;
    const char order = dt.byteorder();
    v.swap = order == '>';  // the machine is little-endian
    v.itemsize = size;
    v.data = static_cast<const char*>(a.data());
    v.shape.assign(a.shape(), a.shape() + a.ndim());
    // Strides are in bytes and let slices and transposed arrays be read without a copy: a 2 by 3
    // array of 4-byte integers in row order has 12 and 4, its transpose 4 and 12.
    v.strides.assign(a.strides(), a.strides() + a.ndim());
    return true;
}

std::string json_dumps(py::handle obj, const pyjson::Options& options) {
    try {
        return Encoder(options).run(obj);
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

py::object json_loads(std::string_view text, const pyjson::Limits& limits, py::handle marked_type) {
    Builder b(marked_type);
    try {
        pyjson::parse(text, b, limits);
    } catch (const pyjson::JsonDecodeError& e) {
        py::object cls = py::module_::import("json").attr("JSONDecodeError");
        py::object doc = str_from_pass(text);
        // The exception is built from message, document and position, from which Python works out
        // the line and column it reports.
        PyErr_SetObject(cls.ptr(), cls(e.msg, doc, e.pos).ptr());
        raise_pending();
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
    return b.result();
}

py::object json_loads_host(py::handle text, const pyjson::Limits& limits, py::handle marked_type) {
    // The temporary UTF-8 string lives until json_loads returns, so the view of it stays valid
    // during the parse.
    if (PyUnicode_Check(text.ptr())) return json_loads(utf8_pass(py::reinterpret_borrow<py::str>(text)), limits, marked_type);
    if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr())) {
        py::object b = py::reinterpret_steal<py::object>(PyBytes_FromObject(text.ptr()));
        if (!b) raise_pending();
        std::string s(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
        // A leading UTF-8 byte order mark is dropped for bytes input only; a str is passed on with
        // its first character intact.
        if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
        return json_loads(s, limits, marked_type);
    }
    PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %s", Py_TYPE(text.ptr())->tp_name);
    raise_pending();
}

}  // namespace vk::host
