/*
 * Forwards interrupt checks to one process-wide hook set; the throttled check ends in the
 * immediate one.
 */
#include "core/interrupt.hpp"

namespace vk {
namespace {
InterruptHooks g_hooks;
}  // namespace

void set_interrupt_hooks(const InterruptHooks& h) { g_hooks = h; }

// With no applies hook, the check hook covers every thread.
bool interrupts_apply() { return g_hooks.check && (!g_hooks.applies || g_hooks.applies()); }

void check_interrupt_now() {
    if (interrupts_apply()) g_hooks.check();
}

void check_interrupt() {
    if (!g_hooks.check) return;
    thread_local std::chrono::steady_clock::time_point next{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next) return;
    // Stored before the check, which may throw, so the 50 ms wait restarts even then.
    next = now + kInterruptInterval;
    check_interrupt_now();
}

}  // namespace vk
