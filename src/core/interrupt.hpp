// Interrupting long native work. Epoch, step and Monte-Carlo loops and blocking
// waits call check_interrupt() as they go. When the host has a signal pending
// (Ctrl-C), its handler runs there and then, and what it raises (KeyboardInterrupt)
// comes out of check_interrupt() as a HostInterrupt, which every catch-all lets
// pass back to the host.
//
// A call costs a clock read: the host is asked at most once per kInterruptInterval
// per thread, and only from the host's main thread (the only thread its signal
// handlers run in). Asking takes the GIL briefly, so call it between steps, never
// while holding a C++ mutex other than a model lock, and only where stopping
// leaves the object consistent (after a completed step).
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vk {

inline constexpr std::chrono::milliseconds kInterruptInterval{50};

struct InterruptHooks {
    bool (*applies)() = nullptr;  // can host signals reach the calling thread?
    void (*check)() = nullptr;    // runs pending host signal handlers; throws HostInterrupt
};
// Installed once by the binding layer; without it (plain C++ use) nothing interrupts.
void set_interrupt_hooks(const InterruptHooks& h);

// Throws HostInterrupt when a host signal handler raised. Rate-limited.
void check_interrupt();
// The same, asking the host now.
void check_interrupt_now();
// True when check_interrupt() can ever throw in the calling thread.
bool interrupts_apply();

// cv.wait_until(lk, deadline, pred) that wakes every kInterruptInterval to check
// for interrupts where they apply, with lk released during the check. Returns
// pred() (false on time-out); on an interrupt lk is held again when it throws.
template <class Pred>
bool interruptible_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                              std::chrono::steady_clock::time_point deadline, Pred pred) {
    if (!interrupts_apply()) {
        if (deadline != std::chrono::steady_clock::time_point::max()) return cv.wait_until(lk, deadline, pred);
        cv.wait(lk, pred);
        return true;
    }
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return pred();
        const auto slice = deadline - now < kInterruptInterval ? deadline : now + kInterruptInterval;
        if (cv.wait_until(lk, slice, pred)) return true;
        lk.unlock();
        try {
            check_interrupt_now();
        } catch (...) {
            lk.lock();
            throw;
        }
        lk.lock();
    }
}

}  // namespace vk
