#include "core/globals.hpp"

namespace vk {
std::timed_mutex& integrated_pipeline_lock() {
    static std::timed_mutex* m = new std::timed_mutex();  // never destroyed: threads may hold it at exit
    return *m;
}
}  // namespace vk
