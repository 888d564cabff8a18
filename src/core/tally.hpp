// Per-class tallies (how often each class was predicted, how often wrongly)
// that a prediction manager keeps and the dense network's correction shares:
// float64 buffers held by shared_ptr, so a host view keeps its buffer alive and
// two owners can hold the very same buffer. Every update in C++ holds the one
// tally lock, so flows running at once never tear a count; the lock guards only
// arithmetic and is never held while the host is called.
#pragma once
#include <memory>
#include <mutex>

#include "core/array.hpp"

namespace vk {

using Tally = std::shared_ptr<NdArray>;

inline std::mutex& tally_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace vk
