// The memory port over a host pipeline object and its prediction memory
// (memory_port.hpp): the host's own values (arrays, tuples, texts, numbers)
// read as the host gives them, without copying arrays. Beside it the bound
// check (is_memory_corrupted, its normalisation and its tuple, list and
// dictionary validators, whose verdicts memory_check.cpp gives as
// (is_corrupted, reason, suggested_fix)), the restore at construction and the
// storage sanitiser.
#include <cmath>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "core/host/kit.hpp"
#include "core/host/memory_entry.hpp"
#include "core/host/overrides.hpp"
#include "core/host/storage_sanitizer.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_memory.hpp"
#include "store/model_storage.hpp"

namespace vk::pipeline::bind {

namespace {

// The host's kinds, as the checks tell them apart (the array facility's type
// objects, looked up once: see kinds()).
struct Kinds {
    // integer and floating are numpy's abstract scalar bases, so one instance test covers a whole
    // family: an int16 or uint64 scalar passes the first, a float16 or float32 scalar the second.
    // numpy's own boolean scalar belongs to neither.
    py::object ndarray, integer, floating;
    Kinds() {
        py::module_ np = py::module_::import("numpy");
        ndarray = np.attr("ndarray");
        integer = np.attr("integer");
        floating = np.attr("floating");
    }
    bool array(py::handle h) const { return PyObject_IsInstance(h.ptr(), ndarray.ptr()) == 1; }
    // Integers (booleans included) and floats of the host, and the array
    // facility's integer and floating scalars.
    bool number(py::handle h) const {
        // The C-level type checks run first and settle Python's numbers without an instance test.
        // A float64 scalar derives from Python's float and passes there; a float32 scalar does not
        // and is caught by the last test.
        return PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()) || PyObject_IsInstance(h.ptr(), integer.ptr()) == 1 ||
               PyObject_IsInstance(h.ptr(), floating.ptr()) == 1;
    }
};

// The kinds, made at the first check and kept for the life of the process
// (the array facility's types live as long as the interpreter that imported it).
// Made with the GIL held; two threads making it at once keep one.
const Kinds& kinds() {
    // A plain pointer, not a static Kinds object: the constructor imports numpy, which may release
    // the GIL, and a thread holding the compiler's initialisation guard while another waits on it
    // with the GIL would deadlock. Since the object is not destroyed at exit, its references are
    // not dropped after the interpreter has gone.
    static Kinds* made = nullptr;
    if (!made) {
        auto* k = new Kinds();
        // The pointer is tested again because the constructor ran Python code. From this test to
        // the assignment no Python code runs, so the GIL keeps the two together. Deleting the
        // spare drops its three references, which needs the GIL as well.
        if (made) delete k;  // another thread made it while the import let go of the GIL
        else made = k;
    }
    return *made;
}

// Converts as Python's float() does, so an object with __float__ or __index__ works and a text
// such as "1.5" is parsed to 1.5. A failed conversion leaves as the Python error. PyNumber_Float
// returns a new reference, released after the value is read out.
double as_double(py::handle v) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) throw py::error_already_set();
    const double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }
std::vector<std::int64_t> dims_of(py::handle a) {
    // For numpy's exact array class the shape is read from the array's struct. A subclass, or
    // another object with a shape, is asked through its attribute, so an overridden shape is
    // honoured. A 3 by 4 array gives {3, 4}, a zero-dimensional one an empty list.
    if (Py_TYPE(a.ptr()) == py::detail::npy_api::get().PyArray_Type_) {
        auto arr = py::reinterpret_borrow<py::array>(a);
        return std::vector<std::int64_t>(arr.shape(), arr.shape() + arr.ndim());
    }
    return a.attr("shape").cast<std::vector<std::int64_t>>();
}
// An array of the array facility's own class (no subclass, which may answer
// otherwise) with a C-contiguous buffer of plain numbers: its size and
// finiteness are read from the buffer itself.
bool plain_array(py::handle a) {
    if (Py_TYPE(a.ptr()) != py::detail::npy_api::get().PyArray_Type_) return false;
    auto arr = py::reinterpret_borrow<py::array>(a);
    // Without this flag the elements need not lie in one run: a transposed matrix or a slice
    // taking every other element fails here, and the callers go through numpy instead.
    if (!(arr.flags() & py::array::c_style)) return false;
    const char kind = arr.dtype().kind();
    // Floats are limited to 8 and 4 bytes because all_finite reads the buffer as double or float;
    // half and extended precision take the numpy path.
    return kind == 'b' || kind == 'i' || kind == 'u' ||
           (kind == 'f' && (arr.dtype().itemsize() == 8 || arr.dtype().itemsize() == 4));
}
std::int64_t size_of(py::handle a) {
    if (plain_array(a)) return static_cast<std::int64_t>(py::reinterpret_borrow<py::array>(a).size());
    return host::int_like(a.attr("size"), "size");
}
// False as soon as one element is NaN or infinite; an empty array counts as finite. Boolean and
// integer arrays are answered without a scan, since their elements cannot hold either value.
bool all_finite(py::handle a) {
    if (plain_array(a)) {
        auto arr = py::reinterpret_borrow<py::array>(a);
        if (arr.dtype().kind() != 'f') return true;
        const auto n = static_cast<std::size_t>(arr.size());
        if (arr.dtype().itemsize() == 8) {
            const auto* d = static_cast<const double*>(arr.data());
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isfinite(d[i])) return false;
        } else {
            // plain_array admits floats of 8 or 4 bytes, so what is left here is 4 bytes wide.
            const auto* d = static_cast<const float*>(arr.data());
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isfinite(d[i])) return false;
        }
        return true;
    }
    // Strided arrays, subclasses and other float widths are judged by numpy. isfinite has no rule
    // for text or object arrays and raises TypeError, which reaches the caller.
    return host::truth(py::module_::import("numpy").attr("isfinite")(a).attr("all")());
}

// A class count argument: any number as int() takes it (a float truncated);
// TypeError naming the argument otherwise.
std::int64_t count_arg(py::handle v, const char* name) {
    // The kind is tested before the conversion, so the text "3" is refused here although Python's
    // int() would parse it.
    if (!kinds().number(v)) throw host::must_be(name, "an integer", v);
    return host::int_like(v, name);
}

py::module_ numpy() { return py::module_::import("numpy"); }
// numpy.array copies by default, so the result does not share its buffer with v. Rows of unequal
// length raise ValueError.
py::object float32_of(py::handle v) { return numpy().attr("array")(v, py::arg("dtype") = numpy().attr("float32")); }

// The memory port over the pipeline object `self` (GIL held).
class HostMemory final : public MemoryPort {
public:
    HostMemory(py::handle self, Pipeline& p) : self_(self), p_(p) {}

    MemoryItem memory() override { return attr("memory"); }
    // The bind:: prefix is needed: inside the class the plain name finds this method and hides the
    // free function. The same holds for all_finite below.
    std::int64_t num_classes() override { return bind::num_classes(p_, py::none(), py::none()); }
    std::int64_t class_count() override { return class_count_now(p_); }
    bool has_dense_network() override { return !p_.parts.model3.is_none(); }
    std::string signature(bool host_save) override {
        return host_save ? answer_signature(self_, p_, "") : answer_signature(self_, p_);
    }

    // The order matters: Python's bool is a subclass of int, so True would come out as integer if
    // the boolean test came later. Subclasses count as their base, so a float64 scalar is real and
    // a named tuple is a tuple. An int64 or float32 scalar is none of these and gives other,
    // though number() accepts it.
    Kind kind(const MemoryItem& v) override {
        py::object h = obj(v);
        PyObject* o = h.ptr();
        if (h.is_none()) return Kind::none;
        if (PyBool_Check(o)) return Kind::boolean;
        if (PyLong_Check(o)) return Kind::integer;
        if (PyFloat_Check(o)) return Kind::real;
        if (PyUnicode_Check(o)) return Kind::text;
        if (py::isinstance<py::array>(h)) return Kind::array;
        if (PyList_Check(o)) return Kind::list;
        if (PyTuple_Check(o)) return Kind::tuple;
        if (PyDict_Check(o)) return Kind::dict;
        return Kind::other;
    }
    // Stricter than kind(): a subclass of list is Kind::list there but gives false here.
    bool exact_list(const MemoryItem& v) override { return PyList_CheckExact(obj(v).ptr()); }
    std::size_t length(const MemoryItem& v) override { return py::len(obj(v)); }
    MemoryItem at(const MemoryItem& v, std::size_t i) override { return host::kept(obj(v)[py::int_(i)]); }
    std::string text(const MemoryItem& v) override { return host::utf8_pass(py::str(obj(v))); }
    std::string type_text(const MemoryItem& v) override { return py::str(py::type::of(obj(v))).cast<std::string>(); }
    NdArray numbers(const MemoryItem& v) override { return host::as_nd(obj(v), "value"); }
    std::optional<NdArray> number_block(const MemoryItem& v) override {
        py::object h = obj(v);
        if (!py::isinstance<py::array>(h)) return std::nullopt;
        py::array a = py::reinterpret_borrow<py::array>(h);
        const char k = a.dtype().kind();
        // Refused with nullopt are zero-dimensional arrays, which have no rows, and arrays of
        // booleans, texts, objects or complex numbers.
        if (a.ndim() < 1 || (k != 'i' && k != 'u' && k != 'f')) return std::nullopt;
        return host::as_nd(h, "rows");
    }
    std::vector<std::int64_t> dims(const MemoryItem& a) override {
        // The cast checks nothing, so v must already be known to be an array; shape() is the one
        // that also takes other objects with a shape attribute.
        py::array arr = py::reinterpret_borrow<py::array>(obj(a));
        return std::vector<std::int64_t>(arr.shape(), arr.shape() + arr.ndim());
    }
    std::string shape_text(const MemoryItem& a) override { return host::repr(obj(a).attr("shape")); }
    std::vector<std::string> words(const std::string& text) override {
        std::vector<std::string> out;
        // Python's split without a separator cuts at runs of whitespace and yields no empty parts:
        // "1  2" gives two words, a blank text none.
        for (auto part : py::str(text).attr("split")()) out.push_back(host::utf8_pass(py::str(part)));
        return out;
    }

    bool ndarray(const MemoryItem& v) override { return kinds().array(obj(v)); }
    bool number(const MemoryItem& v) override { return kinds().number(obj(v)); }
    double to_double(const MemoryItem& v) override { return as_double(obj(v)); }
    std::string type_name(const MemoryItem& v) override { return host::type_name(obj(v)); }
    std::string dtype_kind(const MemoryItem& a) override { return py::str(obj(a).attr("dtype").attr("kind")); }
    std::vector<std::int64_t> shape(const MemoryItem& a) override { return dims_of(obj(a)); }
    std::int64_t array_size(const MemoryItem& a) override { return size_of(obj(a)); }
    bool all_finite(const MemoryItem& a) override { return bind::all_finite(obj(a)); }
    // ravel flattens the array in row order, so a 2 by 3 array gives six texts. Bytes are decoded
    // first, since str() of them would put the b and the quotes into the text; surrogateescape
    // lets bytes that are not UTF-8 through without an error.
    std::vector<std::string> array_texts(const MemoryItem& a) override {
        std::vector<std::string> out;
        for (py::handle e : obj(a).attr("ravel")())
            out.push_back(PyBytes_Check(e.ptr()) ? str_of(e.attr("decode")("utf-8", "surrogateescape")) : str_of(e));
        return out;
    }
    MemoryItem as_tuple(const MemoryItem& v) override { return host::kept(py::tuple(obj(v))); }
    std::vector<std::pair<MemoryItem, MemoryItem>> check_items(const MemoryItem& d) override {
        // A plain dict's pairs are read from it directly; a dict of another kind
        // gives them through its own items().
        py::object m = obj(d);
        py::list items = PyDict_CheckExact(m.ptr()) ? py::reinterpret_steal<py::list>(PyDict_Items(m.ptr()))
                                                    : py::list(m.attr("items")());
        // PyDict_Items reports failure with a null pointer, which the steal passes on as an empty
        // handle; this turns it into the Python error. The other branch throws by itself.
        if (!items) throw py::error_already_set();
        return pairs(items);
    }

    std::vector<std::pair<MemoryItem, MemoryItem>> items(const MemoryItem& d) override {
        // The pairs are copied into a list before they are returned, so the caller can remove()
        // entries while walking them; deleting from a dictionary under a live items() view makes
        // Python raise RuntimeError.
        return pairs(py::list(obj(d).attr("items")()));
    }
    std::optional<MemoryItem> get(const MemoryItem& d, const MemoryItem& key) override {
        // PyDict_GetItem suppresses errors, so a key that cannot be hashed looks the same as an
        // absent one. It also bypasses a subclass's own __getitem__ and __missing__.
        return found(PyDict_GetItem(obj(d).ptr(), obj(key).ptr()));
    }
    std::optional<MemoryItem> get(const MemoryItem& d, const char* key) override {
        return found(PyDict_GetItemString(obj(d).ptr(), key));
    }
    void remove(const MemoryItem& d, const MemoryItem& key) override {
        if (PyObject_DelItem(obj(d).ptr(), obj(key).ptr()) != 0) throw py::error_already_set();
    }

    MemoryItem copy(const MemoryItem& a) override { return host::kept(obj(a).attr("copy")()); }
    MemoryItem plain_list(const MemoryItem& seq) override {
        PyObject* l = PySequence_List(obj(seq).ptr());
        if (!l) throw py::error_already_set();
        return host::kept(py::reinterpret_steal<py::object>(l));
    }
    MemoryItem one_row(const MemoryItem& a) override {
        py::array arr = py::reinterpret_borrow<py::array>(obj(a));
        // Meant for one-dimensional input: five numbers become shape (1, 5). A 3 by 4 array would
        // ask for (1, 3) out of twelve elements, which numpy refuses with ValueError.
        return host::kept(arr.attr("reshape")(1, arr.shape(0)));
    }
    MemoryItem float32_array(const MemoryItem& v) override { return host::kept(float32_of(obj(v))); }
    MemoryItem float32_scalar(const MemoryItem& number) override {
        // The list gives the result shape (1,); the bare number would make a zero-dimensional
        // array.
        py::list one;
        one.append(obj(number));
        return host::kept(float32_of(one));
    }
    MemoryItem float32_array(const std::vector<double>& numbers) override { return host::kept(float32_of(py::cast(numbers))); }
    MemoryItem float32_json(const std::string& text) override {
        // Nested JSON lists become dimensions: "[[1, 2], [3, 4]]" gives a 2 by 2 array. Malformed
        // JSON and ragged rows both raise a ValueError.
        return host::kept(float32_of(py::module_::import("json").attr("loads")(text)));
    }
    MemoryItem float64_array(const std::vector<double>& n) override {
        // The map merely looks into n; the Vec built from it holds its own copy, so what to_numpy
        // receives does not depend on the caller's vector.
        return host::kept(host::to_numpy(Vec(Eigen::Map<const Vec>(n.data(), static_cast<Eigen::Index>(n.size())))));
    }
    MemoryItem row_slice(const MemoryItem& block, std::size_t i) override {
        const auto at = static_cast<py::ssize_t>(i);
        // A slice keeps the row dimension: from a 10 by 4 array, i = 2 gives shape (1, 4), where
        // an index would give (4,). The result is a view on the block's buffer, and an i past the
        // end gives zero rows, not an error.
        return host::kept(obj(block)[py::slice(at, at + 1, 1)]);
    }

    void set_memory(const MemoryItem& m) override { py::setattr(self_, "memory", obj(m)); }
    MemoryItem new_dict() override { return host::kept(py::dict()); }
    bool stored_memory_exists(const MemoryItem& name) override {
        return host::truth(storage().attr("memory_exists")(obj(name), py::arg("type") = "Pipeline"));
    }
    MemoryItem stored_memory(const MemoryItem& name) override {
        py::object memory =
            storage().attr("memory_retrieval")(obj(name), py::arg("type_func") = "Pipeline", py::arg("verbose") = true);
        // Entries the gates could not read never reach them (a damaged or hostile row).
        host::drop_unreadable_entries(memory);
        return host::kept(memory);
    }
    void fix_stored_memory(const MemoryItem& name) override { storage().attr("fix_corrupted_memory")(obj(name)); }

    MemoryItem memory_name() override { return attr("memory_name"); }
    MemoryItem sanitized(const MemoryItem& v) override { return host::kept(host::sanitize_for_storage(obj(v))); }
    MemoryItem pair(const MemoryItem& a, const MemoryItem& b) override { return host::kept(py::make_tuple(obj(a), obj(b))); }
    std::optional<std::string> entry_fault(const char* key, const MemoryItem& entry) override {
        return host::memory_entry_fault(py::str(key), obj(entry));
    }
    // Unlike get(), which answers nullopt, a missing key raises KeyError here.
    MemoryItem item_at(const MemoryItem& d, const char* key) override { return host::kept(obj(d)[py::str(key)]); }
    void set_item(const MemoryItem& d, const char* key, const MemoryItem& v) override { obj(d)[py::str(key)] = obj(v); }
    void store_memory(const MemoryItem& name, const MemoryItem& memory, const char* model_type) override {
        try {
            // this-> is required, because the local variable already hides the method of the same
            // name inside its own initialiser.
            py::object storage = this->storage();
            py::object store = storage.attr("save_model_dict");
            // The library's own store takes its arguments by position, as it names them.
            if (own_store(storage)) store(obj(name), obj(memory), "Pipeline", model_type);
            else store(obj(name), obj(memory), py::arg("type") = "Pipeline", py::arg("model_type") = model_type);
        } catch (py::error_already_set& e) {
            // A Python error from the saver leaves here as a host error, whereas the other storage
            // calls let it pass as it is.
            host::rethrow_host_error(e);
        }
    }

private:
    static py::object obj(const MemoryItem& v) { return host::from_value(v); }
    static std::vector<std::pair<MemoryItem, MemoryItem>> pairs(const py::list& items) {
        std::vector<std::pair<MemoryItem, MemoryItem>> out;
        // The items are taken by position through Python indexing, so a pair from a foreign
        // items() may be a list as well as a tuple.
        for (py::handle kv : items) out.emplace_back(host::kept(kv[py::int_(0)]), host::kept(kv[py::int_(1)]));
        return out;
    }
    py::object storage() const { return slot_object(p_.parts.storage); }
    // The pipeline's attribute, read from its own attributes where it can be.
    MemoryItem attr(const char* name) const {
        // An empty answer from pipeline_attr falls back to Python's attribute lookup, which raises
        // AttributeError if the name is unknown. The explicit py::object gives both branches one
        // type.
        py::object v = pipeline_attr(self_, name);
        return host::kept(v ? v : py::object(self_.attr(name)));
    }
    // Whether the store is the library's own, its saver not replaced on the object.
    static bool own_store(py::handle storage) {
        // The exact type is required, so a subclass, which may define its own saver, is called
        // with keywords. So is a store whose instance dictionary holds a save_model_dict of its
        // own; a store with no such dictionary cannot carry one.
        if (Py_TYPE(storage.ptr()) != reinterpret_cast<PyTypeObject*>(py::type::of<store::ModelStorage>().ptr())) return false;
        PyObject* dict = host::instance_dict(storage);
        return !dict || !PyDict_Check(dict) || !PyDict_GetItemString(dict, "save_model_dict");
    }
    static std::optional<MemoryItem> found(PyObject* borrowed) {
        if (!borrowed) return std::nullopt;
        // The dictionary owns the borrowed pointer, so a reference is taken here; the value then
        // survives removal of its entry.
        return host::kept(py::reinterpret_borrow<py::object>(borrowed));
    }

    // Held without a reference: the caller keeps the pipeline object alive while the port is in
    // use. The validators below pass None, so methods that go through self_, such as set_memory,
    // have no pipeline to act on there.
    py::handle self_;
    Pipeline& p_;
};

py::tuple to_host(const MemoryCheck& v) {
    // The tuple has three places in either case; without a suggested fix the last is None.
    return py::make_tuple(py::bool_(v.corrupted), py::str(v.reason), v.fix ? py::object(py::str(*v.fix)) : py::object(py::none()));
}

}  // namespace

// The port refers to self and p without owning them, so both must outlive the returned pointer.
std::unique_ptr<MemoryPort> host_memory(py::handle self, Pipeline& p) { return std::make_unique<HostMemory>(self, p); }

void restore_memory(py::handle self, Pipeline& p, py::handle memory_name) {
    HostMemory port(self, p);
    restore_stored_memory(port, item(memory_name));
}

void bind_memory_upkeep(PipelineClass& c) {
    c.def("is_memory_corrupted", [](Pipeline& p, py::handle memory, py::handle num_classes) {
        std::optional<std::int64_t> classes;
        // None leaves the count unset for check_memory to deal with; another value must pass
        // count_arg, so a text raises TypeError before the memory is looked at.
        if (!num_classes.is_none()) classes = count_arg(num_classes, "num_classes");
        HostMemory port(py::none(), p);
        return to_host(check_memory(port, item(memory), classes));
    }, py::arg("memory"), py::arg("num_classes") = py::none(),
       "(is_corrupted, reason, suggested_fix): the verdict on a prediction memory.");
    c.def("_validate_properties", [](Pipeline& p, py::handle memory) -> py::object {
        HostMemory port(py::none(), p);
        auto m = normalise_memory(port, item(memory));
        return m ? host::from_value(*m) : py::object(py::none());
    }, py::arg("memory"), "The memory with its text forms read into arrays; None when it cannot serve.");
    c.def("_validate_tuple_memory", [](Pipeline& p, py::handle memory, py::handle num_classes) {
        if (!PyTuple_Check(memory.ptr())) throw host::must_be("memory", "tuple", memory);
        (void)count_arg(num_classes, "num_classes");
        HostMemory port(py::none(), p);
        return to_host(check_tuple(port, item(memory)));
    }, py::arg("memory"), py::arg("num_classes"), "The verdict on one memory entry.");
    c.def("_validate_list_memory", [](Pipeline& p, py::handle memory, py::handle num_classes) {
        // The memory's type is tested before the count, so when both are wrong the error names
        // memory. Subclasses of list pass.
        if (!PyList_Check(memory.ptr())) throw host::must_be("memory", "list", memory);
        const std::int64_t classes = count_arg(num_classes, "num_classes");
        HostMemory port(py::none(), p);
        return to_host(check_list(port, item(memory), classes));
    }, py::arg("memory"), py::arg("num_classes"),
       "Validate list memory — probability lists, entry lists, feature lists.");
    c.def("_validate_dict_memory", [](Pipeline& p, py::handle memory, py::handle num_classes) {
        if (!PyDict_Check(memory.ptr())) throw host::must_be("memory", "dict", memory);
        const std::int64_t classes = count_arg(num_classes, "num_classes");
        HostMemory port(py::none(), p);
        return to_host(check_dict(port, item(memory), classes));
    }, py::arg("memory"), py::arg("num_classes"), "Validate dict memory — expected primary format.");
    host::def_sanitize_for_storage(c);
}

}  // namespace vk::pipeline::bind
