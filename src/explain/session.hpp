// Session transfer of the prediction memory: the pipeline it serves, the
// session id stamped at construction and the TLS client context of transfers
// to another device. The session operations work on the host's own memory
// values and live with the binding (bind_session_files.cpp).
#pragma once
#include <memory>
#include <string>

#include "core/pipeline_link.hpp"
#include "core/tls.hpp"
#include "core/value.hpp"

namespace vk::explain {

struct SessionTransfer {
    PipelineSlot pipeline;
    std::string session_id;
    // The TLS client context of transfers: the native one made at construction,
    // or, once the host assigns another object, that object (which offers
    // wrap_socket, as an ssl.SSLContext does) in host_tls. Read and replaced
    // only with the GIL held.
    std::shared_ptr<tls::ClientContext> tls;
    Value host_tls;
};

// The local time now as "%Y%m%d_%H%M%S".
std::string session_stamp();

}  // namespace vk::explain
