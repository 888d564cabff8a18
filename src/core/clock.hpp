#pragma once
#include <chrono>

namespace vk {
// Wall-clock seconds since the Unix epoch, as the host's time.time() gives them.
inline double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
// Monotonic seconds for measuring intervals.
inline double mono_time() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace vk
