// Process-wide state of the module.
#pragma once
#include <mutex>

namespace vk {
// The pipeline construction lock: plain (not re-entrant), held by the
// IntegratedPipeline constructor around its construction work.
std::timed_mutex& integrated_pipeline_lock();
}  // namespace vk
