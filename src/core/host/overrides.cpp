/*
 * Decides whether an object answers a listed method differently from the library class. replaced
 * asks of_type about the object's type while holding the mutex, and looks in the object's own dict
 * after releasing it. of_type keeps one bit per name for a type and works the bits out again when
 * the type's version tag differs. Entries are keyed by the type alone, so a table has to be asked
 * with the same library class throughout.
 */
#include "core/host/overrides.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace vk::host {

namespace {

// The type's version tag, assigned if it has none yet; 0 when Python gives it
// none (the answer is then worked out at each question).
unsigned version_of(PyTypeObject* type, PyObject* any_name) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)any_name;
    if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
    return type->tp_version_tag;
#else
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) (void)_PyType_Lookup(type, any_name);  // assigns the tag
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
    return type->tp_version_tag;
#endif
}

// What `type` finds under `key` along its resolution order, without calling
// descriptors (null when nothing).
PyObject* find_in_mro(PyTypeObject* type, PyObject* key) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        py::object dict = py::reinterpret_steal<py::object>(PyType_GetDict(base));
        PyObject* d = dict.ptr();
#else
        PyObject* d = base->tp_dict;
#endif
        if (!d) continue;
        if (PyObject* v = PyDict_GetItemWithError(d, key)) return v;
        // A null from the dict means either no such key or a failed lookup; the error flag tells
        // the two apart, and without this test a failure would pass for a missing name.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return nullptr;
}

}  // namespace

PyObject* instance_dict(py::handle obj) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
#if PY_VERSION_HEX >= 0x030B0000
    const bool managed = t->tp_flags & Py_TPFLAGS_MANAGED_DICT;
#else
    const bool managed = false;
#endif
    // A positive offset counts from the start of the object and can be read directly. A negative
    // one does not, so it takes the generic road below together with managed dicts.
    if (!managed && t->tp_dictoffset > 0)
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + t->tp_dictoffset);
    if (!managed && t->tp_dictoffset == 0) return nullptr;
    // Kept elsewhere by Python itself: asked through the attribute.
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(d);  // the object keeps it
    return d;
}

OverrideTable::OverrideTable(std::initializer_list<const char*> names) : names_(names) {}

int OverrideTable::index(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (name == names_[i]) return static_cast<int>(i);
    return -1;
}

const std::vector<bool>& OverrideTable::of_type(PyTypeObject* type, PyTypeObject* own) {
    if (keys_.empty()) {
        keys_.reserve(names_.size());
        for (const char* n : names_) {
            PyObject* k = PyUnicode_InternFromString(n);
            if (!k) throw py::error_already_set();
            keys_.push_back(py::reinterpret_steal<py::object>(k));
        }
    }
    const unsigned version = version_of(type, keys_.front().ptr());
    if (version != 0) {
        auto it = types_.find(type);
        if (it != types_.end() && it->second.version == version) return it->second.replaced;
    }
    // Starting from true makes a type that does not derive from `own` count as replacing every
    // name. For `own` itself, and for its subclasses, the loop overwrites each bit, comparing by
    // address what the two resolution orders find.
    std::vector<bool> replaced(names_.size(), true);
    if (type == own || PyType_IsSubtype(type, own)) {
        for (std::size_t i = 0; i < names_.size(); ++i)
            replaced[i] = type != own && find_in_mro(type, keys_[i].ptr()) != find_in_mro(own, keys_[i].ptr());
    }
    if (version == 0) {
        // Without a version tag nothing could show that a kept answer is stale, so it goes to
        // scratch_. The next such question overwrites it, which is why the caller reads its bit
        // before releasing the mutex.
        scratch_ = std::move(replaced);
        return scratch_;
    }
    Entry& e = types_[type];
    e.version = version;
    e.replaced = std::move(replaced);
    return e.replaced;
}

bool OverrideTable::replaced(py::handle obj, py::handle own, int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= names_.size()) throw std::logic_error("no such replaceable method");
    const auto k = static_cast<std::size_t>(i);
    PyObject* key = nullptr;
    {
        std::lock_guard lk(mu_);
        if (of_type(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject*>(own.ptr()))[k]) return true;
        // The pointer stays good after the lock is released, because the table owns the keys and
        // does not change them once they are made.
        key = keys_[k].ptr();
    }
    PyObject* d = instance_dict(obj);
    if (!d || !PyDict_Check(d)) return false;
    if (PyDict_GetItemWithError(d, key)) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

bool OverrideTable::replaced(py::handle obj, py::handle own, std::string_view name) {
    const int i = index(name);
    if (i < 0) throw std::logic_error("'" + std::string(name) + "' is not in the table of replaceable methods");
    return replaced(obj, own, i);
}

bool OverrideTable::any_replaced(py::handle obj, py::handle own, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (replaced(obj, own, n)) return true;
    return false;
}

}  // namespace vk::host
