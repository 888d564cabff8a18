// The host's side of the error policy (core/error_policy.hpp): a host error
// caught as py::error_already_set passes every guard unless it belongs to the
// host's Exception family, and its text is str(error).
#include <pybind11/pybind11.h>

#include "core/error_policy.hpp"
#include "core/host/args.hpp"
#include "core/host/host.hpp"

namespace vk::host {
namespace py = pybind11;

namespace {

bool passes(const std::exception& e) {
    auto* err = dynamic_cast<const py::error_already_set*>(&e);
    if (!err) return false;
    py::gil_scoped_acquire gil;
    return !err->matches(PyExc_Exception);
}

std::string text(const std::exception& e) {
    auto* err = dynamic_cast<const py::error_already_set*>(&e);
    if (!err) return e.what();
    py::gil_scoped_acquire gil;
    return utf8_pass(py::str(err->value()));
}

const bool installed = [] {
    set_host_error_policy({&passes, &text});
    return true;
}();

}  // namespace

py::object error_object(const std::exception_ptr& e) {
    if (!e) return py::none();
    try {
        std::rethrow_exception(e);
    } catch (py::error_already_set& err) {
        return error_value(err);
    } catch (...) {
    }
    return py::none();
}

}  // namespace vk::host
