#include "core/interrupt.hpp"

namespace vk {
namespace {
InterruptHooks g_hooks;
}  // namespace

void set_interrupt_hooks(const InterruptHooks& h) { g_hooks = h; }

bool interrupts_apply() { return g_hooks.check && (!g_hooks.applies || g_hooks.applies()); }

void check_interrupt_now() {
    if (interrupts_apply()) g_hooks.check();
}

void check_interrupt() {
    if (!g_hooks.check) return;
    thread_local std::chrono::steady_clock::time_point next{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next) return;
    next = now + kInterruptInterval;
    check_interrupt_now();
}

bool interruptible_lock_until(std::timed_mutex& mu, std::chrono::steady_clock::time_point deadline) {
    if (!interrupts_apply()) {
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            mu.lock();
            return true;
        }
        return mu.try_lock_until(deadline);
    }
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto slice = deadline - now < kInterruptInterval ? deadline : now + kInterruptInterval;
        if (mu.try_lock_until(slice)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        check_interrupt_now();
    }
}

}  // namespace vk
