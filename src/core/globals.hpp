// Process-wide state of the module.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vk {

// A plain lock with the host's threading.Lock semantics: not re-entrant, any
// thread may release it, releasing it unlocked is an error. Waits check for
// host interrupts (Ctrl-C).
class ProcessLock {
public:
    using Clock = std::chrono::steady_clock;
    // BasicLockable, for std::lock_guard.
    void lock() { lock_until(Clock::time_point::max()); }
    bool try_lock();
    // Waits until `deadline` at most (for ever at time_point::max()); true when locked.
    bool lock_until(Clock::time_point deadline);
    // Throws std::runtime_error("release unlocked lock") when not locked.
    void unlock();
    bool locked() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool locked_ = false;
};

// The pipeline construction lock: plain (not re-entrant), held by the
// IntegratedPipeline constructor around its construction work.
ProcessLock& integrated_pipeline_lock();

}  // namespace vk
