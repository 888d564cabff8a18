#include "core/globals.hpp"

#include <stdexcept>

#include "core/interrupt.hpp"

namespace vk {

bool ProcessLock::try_lock() {
    std::lock_guard<std::mutex> g(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

bool ProcessLock::lock_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    auto free = [&] { return !locked_; };
    bool got;
    if (deadline == Clock::time_point::max() && !interrupts_apply()) {
        cv_.wait(lk, free);
        got = true;
    } else {
        got = interruptible_wait_until(cv_, lk, deadline, free);
    }
    if (got) locked_ = true;
    return got;
}

void ProcessLock::unlock() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!locked_) throw std::runtime_error("release unlocked lock");
        locked_ = false;
    }
    cv_.notify_all();  // a waiter that gives up (time-out, Ctrl-C) must not swallow the wake-up
}

bool ProcessLock::locked() const {
    std::lock_guard<std::mutex> g(mu_);
    return locked_;
}

ProcessLock& integrated_pipeline_lock() {
    static auto* m = new ProcessLock();  // never destroyed: threads may hold it at exit
    return *m;
}

}  // namespace vk
