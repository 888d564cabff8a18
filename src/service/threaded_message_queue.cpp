/*
 * Passes messages from publishers to worker threads through one queue and carries the outcomes
 * back. publish() queues an Item with a Waiter and blocks on it; publish_async() queues one
 * without a Waiter and returns. worker_main() pops items, calls the handler for the type and gives
 * the result to deliver(), which fills the Waiter or calls a callback. start() gives its workers a
 * fresh Run; stop() flags that Run, waits for the workers and fails the waiters that are left.
 * Each Waiter has its own mutex, separate from mu_.
 */
#include "service/threaded_message_queue.hpp"

#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/threads.hpp"
#include "core/pyfmt.hpp"
#include "service/message_queue.hpp"

namespace vk {

using Clock = std::chrono::steady_clock;

// The queue has to be owned by a shared_ptr because start() calls shared_from_this(). The exit
// hook holds a weak_ptr only: the queue keeps the hook registered, so a strong pointer in the hook
// would make the two keep each other alive.
std::shared_ptr<ThreadedMessageQueue> ThreadedMessageQueue::create(std::int64_t max_size, std::int64_t workers) {
    auto q = std::shared_ptr<ThreadedMessageQueue>(new ThreadedMessageQueue(max_size, workers));
    // At host exit the workers are woken (they leave their loop on host_exiting())
    // and waited for until the deadline.
    std::weak_ptr<ThreadedMessageQueue> weak = q;
    ExitHook hook;
    hook.wake = [weak] {
        if (auto self = weak.lock()) {
            { std::lock_guard<std::mutex> g(self->mu_); }  // a worker between its test and its wait sees the flag
            self->items_cv_.notify_all();
        }
    };
    hook.wait = [weak](Clock::time_point deadline) {
        if (auto self = weak.lock()) {
            std::unique_lock<std::mutex> lk(self->mu_);
            // Covers the threads listed by start(). After stop() has taken the list, all_of over
            // an empty vector is true and the wait ends at once.
            self->exited_cv_.wait_until(lk, deadline, [&] {
                return std::all_of(self->workers_.begin(), self->workers_.end(), [](const Worker& w) { return *w.exited; });
            });
        }
    };
    q->exit_token_ = add_exit_hook(std::move(hook));
    return q;
}

ThreadedMessageQueue::ThreadedMessageQueue(std::int64_t max_size, std::int64_t workers)
    : max_size_(max_size), worker_threads_(workers) {}

ThreadedMessageQueue::~ThreadedMessageQueue() {
    // Workers hold the queue alive while they run, so this runs on no worker's
    // behalf; any thread objects left are detached (never joined here).
    for (auto& w : workers_)
        if (w.th.joinable()) w.th.detach();
}

void ThreadedMessageQueue::register_handler(const std::string& type, ThreadedHandler h, HostRef host) {
    {
        // Declared before the guard, so the replaced handler is destroyed after mu_ is released.
        Handler old;
        std::lock_guard<std::mutex> g(mu_);
        old = std::move(handlers_[type]);
        handlers_[type] = Handler{std::move(h), std::move(host)};
    }
    io::log_info("[=] Registered handler for " + type);
}

// The caller holds mu_. A max_size_ of zero or less means no bound; with 2, the queue is full once
// it holds two items.
bool ThreadedMessageQueue::full_locked() const {
    return max_size_ > 0 && static_cast<std::int64_t>(queue_.size()) >= max_size_;
}

// One deadline covers both waits: with a timeout of 5, 2 seconds spent waiting for room leave 3
// for the answer. An interrupt or time-out in the first wait leaves nothing queued.
Value ThreadedMessageQueue::publish(const std::shared_ptr<Message>& msg, double timeout) {
    if (timeout < 0) throw ValueError("'timeout' must be a non-negative number");
    std::string id = value_text(msg->id), type = value_text(msg->type);
    // The cap keeps the conversion to clock ticks in range: 1e9 seconds is 1e18 nanoseconds, below
    // the signed 64-bit limit of about 9.2e18.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::min(timeout, 1e9)));
    auto w = std::make_shared<Waiter>();
    {
        std::unique_lock<std::mutex> lk(mu_);
        if (!interruptible_wait_until(room_cv_, lk, deadline, [&] { return !full_locked(); }))
            throw TimeoutError("[!] Queue full, could not enqueue message " + id);
        queue_.push_back(Item{msg, id, type, w, {}});
        // Added under the same lock as the item, so stop() cannot find the message queued and its
        // waiter still unlisted.
        waiters_.insert(w);
    }
    items_cv_.notify_one();
    Outcome out;
    bool done;
    try {
        std::unique_lock<std::mutex> lk(w->m);
        done = interruptible_wait_until(w->cv, lk, deadline, [&] { return w->done; });
        if (done) out = w->out;
    } catch (const HostInterrupt&) {
        // The caller gives up on the answer; the message stays queued, as after a time-out.
        std::lock_guard<std::mutex> g(mu_);
        waiters_.erase(w);
        throw;
    }
    std::unique_lock<std::mutex> lk(mu_);
    waiters_.erase(w);
    // The item is not taken back. A worker may still handle it, and the outcome then goes to a
    // waiter that nobody reads, kept alive by the item's own shared_ptr.
    if (!done) {
        ++failed_;
        lk.unlock();
        throw TimeoutError("[!] Message " + id + " timed out");
    }
    if (!out.ok()) {
        // The worker has already counted a handler failure. The "Queue stopped" error set by
        // stop() comes with counted false, so it is counted here.
        if (!w->counted) ++failed_;
        lk.unlock();
        std::rethrow_exception(out.error);
    }
    // A handler may return normally with a value that the host hook turns into an error. The hook
    // is called unlocked, and such an answer counts as failed, not as processed.
    if (host_hooks().error_of_value) {
        lk.unlock();
        if (auto e = host_hooks().error_of_value(out.value)) {
            lk.lock();
            ++failed_;
            lk.unlock();
            std::rethrow_exception(e);
        }
        lk.lock();
    }
    ++processed_;
    return out.value;
}

// Does not wait for room. The callback is moved into the item only when the message is queued, so
// after a false return it is not called.
bool ThreadedMessageQueue::publish_async(const std::shared_ptr<Message>& msg, Done cpp_callback) {
    std::string id = value_text(msg->id), type = value_text(msg->type);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!full_locked()) {
            queue_.push_back(Item{msg, id, type, nullptr, std::move(cpp_callback)});
            items_cv_.notify_one();
            return true;
        }
    }
    io::log_error("[=] Queue full, cannot publish message " + id);
    return false;
}

// Called by worker_main() without mu_, because callbacks run foreign code that may call the queue
// again. The waiter comes first, then cpp_callback, then the message's own callback; with none of
// them the outcome is dropped.
void ThreadedMessageQueue::deliver(const Item& it, const Outcome& o, bool handler_failed) {
    if (it.waiter) {
        {
            std::lock_guard<std::mutex> g(it.waiter->m);
            // stop() may have answered this waiter already; the first outcome stands.
            if (it.waiter->done) return;
            it.waiter->out = o;
            it.waiter->counted = handler_failed;
            it.waiter->done = true;
        }
        it.waiter->cv.notify_all();
        return;
    }
    if (it.cpp_callback) {
        it.cpp_callback(o);
        return;
    }
    Value cb = it.msg->callback;
    if (cb.is_none()) return;
    if (host_hooks().call_with_outcome) host_hooks().call_with_outcome(cb, o);
}

// Takes the current Run under the same lock as the running check, so the loop belongs to exactly
// that run. It has no entry in workers_, so its exited flag is a throwaway and neither stop() nor
// the exit hook waits for it, though active_ includes it.
void ThreadedMessageQueue::run_worker(std::int64_t worker_id, std::function<bool()> stop_event) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_ || !run_) return;
        run = run_;
        ++active_;
    }
    worker_main(worker_id, run, std::make_shared<bool>(false), stop_event);
}

void ThreadedMessageQueue::worker_main(std::int64_t id, std::shared_ptr<Run> run, std::shared_ptr<bool> exited,
                                       const std::function<bool()>& stop_event) {
    std::string ids = std::to_string(id);
    io::log_info("[=] Worker started: " + ids);
    // A worker loop run in the host's main thread ends at Ctrl-C (after its
    // bookkeeping); worker threads never see an interrupt.
    std::exception_ptr interrupted;
    while (!interrupted) {
        if (stop_event && stop_event()) break;  // the caller's own event, never under mu_
        Item it;
        {
            std::unique_lock<std::mutex> lk(mu_);
            // The worker's own Run is tested besides running_: one that outlived a stop() and a
            // later start() sees running_ true again, but its old Run is still stopped.
            if (!running_ || run->stop || host_exiting()) break;
            try {
                // The one-second limit brings the loop back to stop_event, which is not part of
                // this condition. After a plain time-out the queue is empty and the continue below
                // starts the next round.
                interruptible_wait_until(items_cv_, lk, Clock::now() + std::chrono::seconds(1),
                                         [&] { return !queue_.empty() || run->stop || !running_ || host_exiting(); });
            } catch (const HostInterrupt&) {
                interrupted = std::current_exception();
                break;
            }
            if (queue_.empty() || run->stop || !running_ || host_exiting()) continue;
            it = std::move(queue_.front());
            queue_.pop_front();
        }
        room_cv_.notify_one();
        try {
            ThreadedHandler h;
            {
                // The handler is copied under the lock and called without it, so
                // register_handler() and clear_handlers() can change the map while a call is in
                // progress.
                std::lock_guard<std::mutex> g(mu_);
                auto f = handlers_.find(it.type);
                if (f != handlers_.end()) h = f->second.fn;
            }
            if (!h) {
                io::log_warning("[=] No handler for message type: " + it.type);
                continue;
            }
            try {
                Value answer = h(it.msg);
                deliver(it, Outcome::of(std::move(answer)), false);
            } catch (const std::exception& e) {
                io::log_error("[=] Worker " + ids + " handler failed: " + e.what());
                {
                    std::lock_guard<std::mutex> g(mu_);
                    ++failed_;
                }
                deliver(it, Outcome::fail(std::current_exception()), true);
                // The failure has been delivered by now; setting interrupted ends the loop, and
                // the exception is rethrown only after the exit bookkeeping.
                if (dynamic_cast<const HostInterrupt*>(&e) && interrupts_apply()) interrupted = std::current_exception();
            }
        } catch (const std::exception& e) {
            io::log_error("[=] Worker " + ids + " error: " + e.what());
            std::lock_guard<std::mutex> g(mu_);
            has_worker_errors_ = true;
            ++worker_errors_[id];
        }
    }
    io::log_info("[=] Worker " + ids + " exiting cleanly");
    {
        std::lock_guard<std::mutex> g(mu_);
        // stop() sets active_ to 0 even when it has abandoned a worker; without the lower bound,
        // that worker's late exit would make it -1.
        active_ = std::max<std::int64_t>(0, active_ - 1);
        *exited = true;
    }
    exited_cv_.notify_all();
    if (interrupted) std::rethrow_exception(interrupted);
}

// mu_ is held for the whole launch, so new workers block at their first lock until workers_ and
// active_ are set. A fresh Run per start keeps workers left from an earlier run stopped.
void ThreadedMessageQueue::start() {
    std::vector<Worker> unwound;
    bool started = false, failed = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_) {
            started = true;
            running_ = true;
            run_ = std::make_shared<Run>();
            for (auto& w : workers_)
                if (w.th.joinable()) w.th.detach();
            workers_.clear();
            auto self = shared_from_this();
            try {
                for (std::int64_t i = 0; i < worker_threads_; ++i) {
                    auto exited = std::make_shared<bool>(false);
                    std::string name = "ThreadedMQ-" + std::to_string(i);
                    // With room reserved, push_back does not have to allocate while th is running.
                    // An exception at that point would destroy a joinable std::thread, which ends
                    // the process.
                    workers_.reserve(workers_.size() + 1);
                    std::thread th([self, i, run = run_, exited, name] {
                        set_thread_name(name);
                        self->worker_main(i, run, exited);
                    });
                    workers_.push_back(Worker{std::move(th), exited, name});
                }
            } catch (const std::exception&) {
                // Not half started: the run is called off and the threads that did
                // start are joined below, outside the lock.
                failed = true;
                running_ = false;
                run_->stop = true;
                unwound = std::move(workers_);
                workers_.clear();
            }
            active_ = static_cast<std::int64_t>(workers_.size());
        }
    }
    if (failed) {
        items_cv_.notify_all();
        // Joined with mu_ free, since these workers need it to see the stopped Run and to mark
        // their exit.
        for (auto& w : unwound) w.th.join();
        std::lock_guard<std::mutex> g(mu_);
        active_ = 0;
        throw std::runtime_error("can't start new thread");
    }
    if (!started) {
        io::log_warning("[=] ThreadedMessageQueue already running — ignoring duplicate start");
        return;
    }
    io::log_info("[=] Threaded message queue started with " + std::to_string(worker_threads_) + " workers");
}

// The workers are moved out under mu_ and then waited for one by one. The limit applies to each in
// turn: 4 stuck workers and a timeout of 5 can take 20 seconds.
void ThreadedMessageQueue::stop(double timeout) {
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_) return;
    }
    io::log_info("[=] Stopping threaded message queue...");
    {
        std::lock_guard<std::mutex> g(mu_);
        running_ = false;
        // Stays set for good, so a worker abandoned below still leaves when its handler returns,
        // even if the queue has been started again.
        if (run_) run_->stop = true;
        workers = std::move(workers_);
        workers_.clear();
    }
    items_cv_.notify_all();
    auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, std::min(timeout, 1e9))));
    // An interrupt ends the wait for the workers, not the stop: the rest is left
    // to end on its own and the waiting publishers are still released.
    std::exception_ptr interrupted;
    for (auto& w : workers) {
        if (interrupted) {
            w.th.detach();
            continue;
        }
        bool ended;
        try {
            std::unique_lock<std::mutex> lk(mu_);
            ended = interruptible_wait_until(exited_cv_, lk, Clock::now() + limit, [&] { return *w.exited; });
        } catch (const HostInterrupt&) {
            interrupted = std::current_exception();
            w.th.detach();
            continue;
        }
        if (ended || w.th.get_id() == std::this_thread::get_id()) {
            // A handler may call stop() from its own worker thread. A thread cannot join itself,
            // so that one is detached and ends after the handler returns.
            if (w.th.get_id() == std::this_thread::get_id()) w.th.detach();
            else w.th.join();
        } else {
            w.th.detach();
            io::log_warning("[!] Worker thread " + w.name + " did not stop within " + pyfmt::repr(timeout) +
                            "s; abandoning it as a daemon thread (a thread cannot be killed)");
        }
    }
    // Publishers still waiting are told now instead of running into their own
    // time limit; their messages stay queued for a later run.
    std::set<std::shared_ptr<Waiter>> waiting;
    {
        std::lock_guard<std::mutex> g(mu_);
        active_ = 0;
        // Taking the set out lets the waiters be signalled without mu_, which the woken publishers
        // need next. Their own erase then simply finds nothing.
        waiting.swap(waiters_);
    }
    for (auto& w : waiting) {
        {
            std::lock_guard<std::mutex> g(w->m);
            // An answer that a worker delivered first is kept.
            if (w->done) continue;
            w->out = Outcome::fail_with(std::runtime_error("Queue stopped"));
            w->done = true;
        }
        w->cv.notify_all();
    }
    io::log_info("[=] Threaded message queue stopped");
    if (interrupted) std::rethrow_exception(interrupted);
}

// One lock makes the numbers a consistent snapshot. workers counts the threads listed by start()
// and is 0 after stop(), while active_workers also includes run_worker() loops.
ThreadedQueueStats ThreadedMessageQueue::get_stats() const {
    std::lock_guard<std::mutex> g(mu_);
    ThreadedQueueStats s;
    s.messages_processed = processed_;
    s.messages_failed = failed_;
    s.active_workers = active_;
    if (has_worker_errors_) s.worker_errors = worker_errors_;
    s.queue_size = static_cast<std::int64_t>(queue_.size());
    s.workers = static_cast<std::int64_t>(workers_.size());
    s.is_running = running_;
    return s;
}

bool ThreadedMessageQueue::running() const {
    std::lock_guard<std::mutex> g(mu_);
    return running_;
}

// Gives up instead of blocking when mu_ is taken. f runs with mu_ held, so it must not call
// methods that lock the queue.
void ThreadedMessageQueue::visit_host_refs(const std::function<void(const HostRef&)>& f) const {
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (!lk) return;
    for (const auto& [type, h] : handlers_)
        if (h.host) f(h.host);
}

// The handlers are destroyed after mu_ is released, because dropped is declared before the guard.
// Messages still queued will then find no handler.
void ThreadedMessageQueue::clear_handlers() {
    std::map<std::string, Handler> dropped;
    std::lock_guard<std::mutex> g(mu_);
    dropped.swap(handlers_);
}

std::vector<std::string> ThreadedMessageQueue::handler_types() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& [k, v] : handlers_) out.push_back(k);
    return out;
}

}  // namespace vk
