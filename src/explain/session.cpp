/*
 * Formats the current local time as a session stamp; localtime_r fills a local struct, so threads
 * share no buffer.
 */
#include "explain/session.hpp"

#include <ctime>

namespace vk::explain {

std::string session_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return std::string(buf, n);
}

}  // namespace vk::explain
