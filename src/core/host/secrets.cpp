/*
 * Stores a host's secret with a flag for whether it came as bytes, and rebuilds it in that same
 * type; an unset secret reads as None.
 */
#include "core/host/secrets.hpp"

#include "core/host/args.hpp"

namespace vk::host {

void set_secret(SecretSetting& s, py::handle v, const char* what) {
    if (v.is_none()) return s.set(std::nullopt);
    if (PyUnicode_Check(v.ptr())) return s.set(utf8_pass(py::reinterpret_borrow<py::str>(v)));
    if (PyBytes_Check(v.ptr())) {
        char* p = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(v.ptr(), &p, &n) < 0) throw py::error_already_set();
        // The explicit length keeps zero bytes inside the key; true marks the bytes form.
        return s.set(std::string(p, static_cast<std::size_t>(n)), true);
    }
    throw must_be(what, "str, bytes or None", v);
}

py::object secret_object(const SecretSetting& s) {
    auto v = s.get();
    if (!v) return py::none();
    Secret copy(std::move(v->value));  // the transient copy is wiped on return
    if (v->bytes) return py::bytes(copy.data(), copy.size());
    return str_from_pass(copy.view());
}

}  // namespace vk::host
