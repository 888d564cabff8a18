// Secret attributes at the host boundary: a key or token the host passes as
// str or bytes goes straight into a SecretSetting, and reads hand it back in
// the type it was given.
#pragma once
#include <pybind11/pybind11.h>

#include "core/secret.hpp"

namespace vk::host {
namespace py = pybind11;

// None clears it; str and bytes are kept; TypeError "<what> must be str, bytes
// or None, not <T>" otherwise.
void set_secret(SecretSetting& s, py::handle v, const char* what);
py::object secret_object(const SecretSetting& s);

}  // namespace vk::host
