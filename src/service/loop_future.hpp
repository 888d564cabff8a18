// The future of work handed to an event loop from another thread: it can be
// waited for with a time-out and cancelled from any thread; completion
// callbacks run at once on the thread that completes or cancels it, never
// under the future's own mutex.
//
// Like the future asyncio gives for a coroutine handed over from another
// thread, it stays cancellable until its outcome is set: cancelling marks it
// cancelled, runs the callbacks and then asks the work to stop through the
// cancel hook (the work's later outcome is ignored).
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async.hpp"

namespace vk::service {

class LoopFuture : public std::enable_shared_from_this<LoopFuture> {
public:
    using Callback = std::function<void(const std::shared_ptr<LoopFuture>&)>;
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<LoopFuture> make() { return std::make_shared<LoopFuture>(); }

    // Sets the outcome; false when the future was already settled (cancelled).
    bool set_outcome(Outcome o);
    // Cancels a future that has no outcome yet: true then (and also for a
    // future cancelled before), false once it has one.
    bool cancel();
    bool cancelled() const;
    bool done() const;
    // Waits until settled or until the deadline; Ctrl-C in the host's main
    // thread ends the wait (HostInterrupt). True when settled.
    bool wait_until(Clock::time_point deadline);
    // The outcome of a settled future (an empty one while pending; a
    // CancelledError for a cancelled one).
    Outcome outcome() const;
    // Runs cb at once (on this thread) when the future is settled already,
    // else on the thread that settles it.
    void add_done_callback(Callback cb);
    // How to stop the work; called once, outside the mutex, on cancellation.
    // A hook set after the cancellation runs at once.
    void set_cancel_hook(CancelFn hook);

private:
    void settle(std::unique_lock<std::mutex>& lk);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    enum class St { Pending, Done, Cancelled } st_ = St::Pending;
    Outcome outcome_;
    std::vector<Callback> callbacks_;
    CancelFn cancel_hook_;
};

}  // namespace vk::service
