// Secret attributes at the host boundary: a key or token the host passes as
// str or bytes goes straight into a SecretSetting, and reads hand it back in
// the type it was given.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

#include "core/secret.hpp"

namespace vk::host {
namespace py = pybind11;

// None clears it; str and bytes are kept; TypeError "<what> must be str, bytes
// or None, not <T>" otherwise.
void set_secret(SecretSetting& s, py::handle v, const char* what);
py::object secret_object(const SecretSetting& s);

}  // namespace vk::host

namespace vk::host {

// Whether a parameter or keyword name reads as a secret (a key, token,
// password, passphrase, credential ...): the values under such names are never
// shown in an error text.
bool secret_name(std::string_view name);

// Makes the binding's "incompatible function arguments" errors of every
// function and method reachable from the module show the values of secret
// parameters (by their name, or the name a wrong keyword was given under) as a
// placeholder instead of their repr. Called once, after every name is bound.
void hide_secret_arguments(py::module_ m);

}  // namespace vk::host
