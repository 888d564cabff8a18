/*
 * Settles a future once: set_outcome() and cancel() race for mu_, and the first to find st_
 * Pending decides the result. Both pass their lock to settle(), which unlocks it, wakes the
 * waiters and runs the callbacks on the calling thread. cancel() then calls the hook that stops
 * the work, while a late set_outcome() finds the state changed and returns false.
 */
#include "service/loop_future.hpp"

#include "core/interrupt.hpp"

namespace vk::service {

void LoopFuture::settle(std::unique_lock<std::mutex>& lk) {
    // The callbacks (host callables among them) run on this thread, after the unlock.
    std::vector<Callback> cbs = std::move(callbacks_);
    callbacks_.clear();
    lk.unlock();
    cv_.notify_all();
    // A callback may drop the last outside reference, so the future holds itself until the loop
    // ends.
    auto self = shared_from_this();
    for (auto& cb : cbs) cb(self);
}

bool LoopFuture::set_outcome(Outcome o) {
    std::unique_lock lk(mu_);
    if (st_ != St::Pending) return false;  // o is dropped after the unlock
    st_ = St::Done;
    outcome_ = std::move(o);
    // Taken out of the object but not called; it is destroyed after settle() has released mu_.
    CancelFn hook = std::move(cancel_hook_);
    cancel_hook_ = nullptr;
    settle(lk);
    return true;
}

bool LoopFuture::cancel() {
    std::unique_lock lk(mu_);
    if (st_ == St::Cancelled) return true;
    if (st_ == St::Done) return false;
    st_ = St::Cancelled;
    outcome_ = Outcome::fail_with(CancelledError());
    CancelFn hook = std::move(cancel_hook_);
    cancel_hook_ = nullptr;
    settle(lk);
    if (hook) hook();
    return true;
}

bool LoopFuture::cancelled() const {
    std::lock_guard lk(mu_);
    return st_ == St::Cancelled;
}

bool LoopFuture::done() const {
    std::lock_guard lk(mu_);
    return st_ != St::Pending;
}

bool LoopFuture::wait_until(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return interruptible_wait_until(cv_, lk, deadline, [&] { return st_ != St::Pending; });
}

Outcome LoopFuture::outcome() const {
    std::lock_guard lk(mu_);
    return outcome_;
}

void LoopFuture::add_done_callback(Callback cb) {
    {
        std::lock_guard lk(mu_);
        if (st_ == St::Pending) {
            callbacks_.push_back(std::move(cb));
            return;
        }
    }
    cb(shared_from_this());
}

void LoopFuture::set_cancel_hook(CancelFn hook) {
    {
        std::lock_guard lk(mu_);
        if (st_ == St::Pending) {
            cancel_hook_ = std::move(hook);
            return;
        }
        if (st_ == St::Done) return;
    }
    if (hook) hook();  // cancelled before the work began
}

}  // namespace vk::service
