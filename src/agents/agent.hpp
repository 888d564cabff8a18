// The prediction agent of one pipeline, as far as it is built: its pipeline
// link and its secrets (the signing key and the shared token). Its other state
// is the host's (its store, registry, message queue and agent table).
#pragma once
#include "core/pipeline_link.hpp"
#include "core/secret.hpp"

namespace vk::agents {

struct Agent {
    PipelineSlot pipeline;
    SecretSetting secret_key, auth_token;
};

}  // namespace vk::agents
