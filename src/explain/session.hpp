// Session transfer of the prediction memory, as far as it is built: the
// pipeline it serves and the session id stamped at construction.
#pragma once
#include <string>

#include "core/pipeline_link.hpp"

namespace vk::explain {

struct SessionTransfer {
    PipelineSlot pipeline;
    std::string session_id;
};

// The local time now as "%Y%m%d_%H%M%S".
std::string session_stamp();

}  // namespace vk::explain
