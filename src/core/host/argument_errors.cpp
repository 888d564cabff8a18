// The binding's own argument errors without secrets. When no overload of a
// bound function accepts a call, pybind11 raises TypeError "f(): incompatible
// function arguments ... Invoked with: <repr of every argument>", keys and
// tokens included, and a service that logs its errors writes them out. Every
// bound function shares the binding's one dispatcher; after the module is
// built, each function object is pointed at a thin wrapper that calls that
// dispatcher and, when it refuses the call, rewrites the "Invoked with" part
// with the values of secret parameters hidden.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>

#include "core/host/secrets.hpp"

namespace vk::host {

namespace {

namespace pd = pybind11::detail;

constexpr const char* kHidden = "<hidden>";

// pybind11's dispatcher, as the first function object found holds it.
PyCFunction g_dispatch = nullptr;

bool names_secret_at(const pd::function_record* rec, std::size_t pos) {
    for (; rec; rec = rec->next) {
        if (pos >= rec->args.size()) return true;  // a value beyond the parameters: unknown, so hidden
        const char* n = rec->args[pos].name;
        if (n && secret_name(n)) return true;
    }
    return false;
}

std::string shown(PyObject* v, bool hide) {
    if (hide) return kHidden;
    PyObject* r = PyObject_Repr(v);
    if (!r) {
        PyErr_Clear();
        return "<repr raised Error>";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(r, &n);
    std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : "<repr raised Error>";
    if (!s) PyErr_Clear();
    Py_DECREF(r);
    return out;
}

// The "Invoked with" text of a refused call, secrets hidden.
std::string invoked_with(const pd::function_record* rec, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    const bool all_secret = rec->name && secret_name(rec->name);  // a setter of a secret property, say
    std::string out;
    for (std::size_t i = rec->is_constructor ? 1 : 0; i < nargs; ++i) {
        if (!out.empty()) out += ", ";
        const bool self = i == 0 && rec->is_method && !rec->is_constructor;
        out += shown(args[i], !self && (all_secret || names_secret_at(rec, i)));
    }
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nk > 0) {
        if (!out.empty()) out += "; ";
        out += "kwargs: ";
        for (Py_ssize_t k = 0; k < nk; ++k) {
            if (k) out += ", ";
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            const char* name = PyUnicode_AsUTF8(key);
            if (!name) {
                PyErr_Clear();
                name = "?";
            }
            out += name;
            out += '=';
            out += shown(args[nargs + static_cast<std::size_t>(k)], all_secret || secret_name(name));
        }
    }
    return out;
}

PyObject* dispatch(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, std::size_t, PyObject*);
    PyObject* result = reinterpret_cast<Fast>(reinterpret_cast<void (*)()>(g_dispatch))(self, args, nargsf, kwnames);
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
    const pd::function_record* rec = pd::function_record_ptr_from_PyObject(self);
    if (!rec) return nullptr;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text;
    if (value && Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        if (PyObject* s = PyObject_Str(value)) {
            Py_ssize_t n = 0;
            if (const char* c = PyUnicode_AsUTF8AndSize(s, &n)) text.assign(c, static_cast<std::size_t>(n));
            Py_DECREF(s);
        }
        PyErr_Clear();
    }
    static const std::string marker = "\nInvoked with: ";
    const auto at = text.find(marker);
    if (at != std::string::npos && text.find("(): incompatible ") != std::string::npos) {
        std::string fixed = text.substr(0, at + marker.size()) +
                            invoked_with(rec, args, PyVectorcall_NARGS(nargsf), kwnames);
        if (PyObject* msg = PyUnicode_DecodeUTF8(fixed.data(), static_cast<Py_ssize_t>(fixed.size()), "replace")) {
            if (PyObject* new_args = PyTuple_Pack(1, msg)) {
                if (PyObject_SetAttrString(value, "args", new_args) < 0) PyErr_Clear();
                Py_DECREF(new_args);
            }
            Py_DECREF(msg);
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return nullptr;
}

void patch_function(PyObject* f) {
    if (!f || !PyCFunction_Check(f)) return;
    PyObject* self = PyCFunction_GET_SELF(f);
    if (!self || !pd::function_record_ptr_from_PyObject(self)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (!def || !(def->ml_flags & METH_FASTCALL) || !(def->ml_flags & METH_KEYWORDS)) return;
    const auto wrapper = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch));
    if (def->ml_meth == wrapper) return;
    if (!g_dispatch) g_dispatch = def->ml_meth;
    if (def->ml_meth != g_dispatch) return;  // not the binding's dispatcher
    def->ml_meth = wrapper;
}

// The function objects behind an attribute: plain functions, methods, static
// and class methods, and the accessors of properties.
void patch_attribute(py::handle v, std::unordered_set<PyObject*>& seen);

void patch_namespace(py::handle ns, std::unordered_set<PyObject*>& seen) {
    py::dict d = py::reinterpret_borrow<py::dict>(ns);
    for (auto item : d) patch_attribute(item.second, seen);
}

void patch_attribute(py::handle v, std::unordered_set<PyObject*>& seen) {
    PyObject* o = v.ptr();
    if (!o || !seen.insert(o).second) return;
    if (PyCFunction_Check(o)) return patch_function(o);
    if (PyInstanceMethod_Check(o)) return patch_attribute(PyInstanceMethod_GET_FUNCTION(o), seen);
    if (PyMethod_Check(o)) return patch_attribute(PyMethod_GET_FUNCTION(o), seen);
    if (PyType_Check(o)) {
        // The module's own classes only (a bound class is given the module's name).
        py::object mod = py::getattr(v, "__module__", py::none());
        if (!PyUnicode_Check(mod.ptr()) || mod.cast<std::string>() != "Veskarim") return;
        return patch_namespace(reinterpret_cast<PyTypeObject*>(o)->tp_dict, seen);
    }
    if (PyObject_TypeCheck(o, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) {
            py::object f = py::getattr(v, part, py::none());
            if (!f.is_none()) patch_attribute(f, seen);
        }
        return;
    }
    if (PyObject_TypeCheck(o, &PyStaticMethod_Type) || PyObject_TypeCheck(o, &PyClassMethod_Type))
        patch_attribute(py::getattr(v, "__func__", py::none()), seen);
}

}  // namespace

bool secret_name(std::string_view name) {
    std::string n(name);
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"key", "token", "secret", "password", "passwd", "passphrase", "pwd", "credential", "auth",
                             "cookie"})
        if (n.find(word) != std::string::npos) return true;
    return false;
}

void hide_secret_arguments(py::module_ m) {
    std::unordered_set<PyObject*> seen;
    patch_namespace(m.attr("__dict__"), seen);
}

}  // namespace vk::host
