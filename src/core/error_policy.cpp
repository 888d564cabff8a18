/*
 * Keeps one process-wide set of host hooks and consults it to classify a caught error and word it,
 * with plain C++ fallbacks.
 */
#include "core/error_policy.hpp"

namespace vk {

namespace {
HostErrorPolicy& policy() {
    static HostErrorPolicy p;
    return p;
}
}  // namespace

void set_host_error_policy(HostErrorPolicy p) { policy() = p; }

bool passes_through(const std::exception& e) {
    // These types pass even with no hook installed.
    if (dynamic_cast<const PassThrough*>(&e) || dynamic_cast<const HostInterrupt*>(&e)) return true;
    return policy().passes && policy().passes(e);
}

std::string failure_text(const std::exception& e) {
    if (policy().text) return policy().text(e);
    return e.what();
}

}  // namespace vk
