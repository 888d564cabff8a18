#include "pipeline/batcher.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace vk::pipeline {

void AutoBatcher::check_batch_size(std::int64_t n) {
    if (n < 1) throw ValueError("max_batch_size must be at least 1, got " + std::to_string(n));
}

void AutoBatcher::check_wait(Number ms) {
    if (!std::isfinite(ms.value) || ms.value < 0)
        throw ValueError("max_wait_ms must be a finite number of milliseconds >= 0");
}

AutoBatcher::AutoBatcher(PipelinePtr p, std::int64_t batch, Number wait)
    : pipeline(std::move(p)), max_batch_size(batch), max_wait_ms(wait) {
    check_batch_size(batch);
    check_wait(wait);
}

std::int64_t AutoBatcher::next_id() const {
    std::lock_guard lk(state_);
    return next_id_;
}

bool AutoBatcher::processing() const {
    std::lock_guard lk(state_);
    return processing_;
}

}  // namespace vk::pipeline
