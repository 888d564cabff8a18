// A lock whose waits have a deadline and wake every kInterruptInterval to run a
// check (Ctrl-C, a stop), built from a mutex, a condition variable and a flag.
// Unlike std::timed_mutex, whose timed waits go through pthread_mutex_clocklock,
// every step of it is visible to ThreadSanitizer. It is Lockable, so
// std::unique_lock and std::lock_guard hold it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "core/interrupt.hpp"

namespace vk {

class TimedLock {
public:
    using Clock = std::chrono::steady_clock;

    TimedLock() = default;
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

    // Takes the lock when it is free; otherwise waits for it until `deadline`,
    // running `on_wake` at least every kInterruptInterval while it waits (without
    // any lock held; what it throws ends the wait, the lock not taken, and an
    // `on_wake` answering a bool gives up with false). False when the deadline
    // passes first.
    template <class OnWake>
    bool try_lock_until(Clock::time_point deadline, OnWake&& on_wake) {
        std::unique_lock lk(mu_);
        for (;;) {
            if (!held_) {
                held_ = true;
                return true;
            }
            const auto now = Clock::now();
            if (now >= deadline) return false;
            const auto slice = deadline - now < kInterruptInterval ? deadline : now + kInterruptInterval;
            if (cv_.wait_until(lk, slice, [&] { return !held_; })) continue;
            lk.unlock();
            if constexpr (std::is_same_v<std::invoke_result_t<OnWake&>, bool>) {
                if (!on_wake()) return false;
            } else {
                on_wake();
            }
            lk.lock();
        }
    }

    bool try_lock() {
        std::lock_guard lk(mu_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    void lock() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !held_; });
        held_ = true;
    }

    void unlock() {
        {
            std::lock_guard lk(mu_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

}  // namespace vk
