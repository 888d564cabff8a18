// CrossSessionAutomation for the host, shared by its bind files.
#pragma once
#include <memory>

#include <pybind11/pybind11.h>

#include "explain/session.hpp"

namespace vk::explain::bind {
namespace py = pybind11;

using SessionClass = py::class_<SessionTransfer, std::shared_ptr<SessionTransfer>>;

// The session operations (export, import, listing, transfer) and the TLS
// context attribute (bind_session_files.cpp).
void bind_session_files(SessionClass& c);
// The native TLS client context a new automation starts with.
std::shared_ptr<tls::ClientContext> new_client_context();

}  // namespace vk::explain::bind
