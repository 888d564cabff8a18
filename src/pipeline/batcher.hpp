// The request batcher, as far as it is built: its pipeline, its settings and
// its request ids. It starts no thread at construction.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/pipeline_link.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

class AutoBatcher {
public:
    // ValueError for a batch size below 1 or a negative or non-finite wait.
    AutoBatcher(PipelinePtr pipeline, std::int64_t max_batch_size, Number max_wait_ms);

    PipelineSlot pipeline;
    Setting<std::int64_t> max_batch_size;
    Setting<Number> max_wait_ms;

    std::int64_t next_id() const;
    bool processing() const;

    static void check_batch_size(std::int64_t n);
    static void check_wait(Number ms);

private:
    mutable std::mutex state_;
    std::int64_t next_id_ = 0;
    bool processing_ = false;
};

}  // namespace vk::pipeline
