// ThreadedMessageQueue: the thread-based twin of AsyncMessageQueue for host code
// that works with threads. Messages leave in arrival order; a pool of worker
// threads calls the handler registered for each message's type, directly in the
// worker thread. publish blocks its caller (call it without the GIL) until the
// answer arrives, the time limit runs out or the queue stops; publish_async
// returns at once and the answer goes to a callback.
//
// Locks: mu_ guards the queue, the counters and the waiter set. It is never held
// while a handler, callback, log line or host call runs, nor while joining.
#pragma once
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fields.hpp"
#include "core/async.hpp"
#include "core/records.hpp"

namespace vk {

// A handler of the threaded queue: answers in the calling worker thread, or throws.
using ThreadedHandler = std::function<Value(const std::shared_ptr<Message>&)>;

struct ThreadedQueueStats {
    std::int64_t messages_processed = 0;
    std::int64_t messages_failed = 0;
    std::int64_t active_workers = 0;
    std::optional<std::map<std::int64_t, std::int64_t>> worker_errors;  // once a worker has failed
    std::int64_t queue_size = 0;
    std::int64_t workers = 0;
    bool is_running = false;

    static constexpr auto fields() {
        using S = ThreadedQueueStats;
        return std::tuple{field("messages_processed", &S::messages_processed),
                          field("messages_failed", &S::messages_failed), field("active_workers", &S::active_workers),
                          field_if_set("worker_errors", &S::worker_errors), field("queue_size", &S::queue_size),
                          field("workers", &S::workers), field("is_running", &S::is_running)};
    }
};

class ThreadedMessageQueue : public std::enable_shared_from_this<ThreadedMessageQueue> {
public:
    static std::shared_ptr<ThreadedMessageQueue> create(std::int64_t max_size = 1000, std::int64_t worker_threads = 4);
    ~ThreadedMessageQueue();

    // host: the host callable behind the handler, if any (see visit_host_refs).
    void register_handler(const std::string& message_type, ThreadedHandler handler, HostRef host = {});
    // Blocking publish: the handler's answer, or throws TimeoutError, the
    // handler's own error, or "Queue stopped" when stop() ends the wait. The
    // whole call waits at most `timeout` seconds.
    Value publish(const std::shared_ptr<Message>& msg, double timeout);
    // Queues the message; false when the queue is full. The outcome goes to
    // cpp_callback when given, else to the message's callback.
    bool publish_async(const std::shared_ptr<Message>& msg, Done cpp_callback = {});
    // Starts the worker threads; when one cannot be created the ones already
    // started are stopped and joined (call it without the GIL) and RuntimeError
    // "can't start new thread" is raised, leaving the queue stopped.
    void start();
    // Joins each worker for up to `timeout` seconds (abandoning one that does not
    // end), then fails the publishers still waiting. Call without the GIL.
    void stop(double timeout);
    ThreadedQueueStats get_stats() const;
    // Runs one worker loop in the calling thread (call it without the GIL) as
    // part of the current run: it leaves when the run stops, or when `stop_event`
    // (checked outside the queue's lock, about once a second) says so. Returns at
    // once when the queue is not running.
    void run_worker(std::int64_t worker_id, std::function<bool()> stop_event = {});
    bool running() const;
    std::int64_t worker_threads() const { return worker_threads_; }
    std::vector<std::string> handler_types() const;
    std::int64_t max_size() const { return max_size_; }
    // Calls f for every host callable the handlers keep (nothing when the queue is
    // busy being changed by another thread). For the host's cycle collector.
    void visit_host_refs(const std::function<void(const HostRef&)>& f) const;
    // Drops every handler (the cycle collector breaking a cycle through them).
    void clear_handlers();

private:
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool counted = false;  // a handler failure already counted by the worker
        Outcome out;
    };
    struct Item {
        std::shared_ptr<Message> msg;
        std::string id, type;
        std::shared_ptr<Waiter> waiter;
        Done cpp_callback;
    };
    struct Run {
        bool stop = false;  // the run's stop event (guarded by mu_)
    };
    struct Worker {
        std::thread th;
        std::shared_ptr<bool> exited;  // guarded by mu_
        std::string name;
    };

    ThreadedMessageQueue(std::int64_t max_size, std::int64_t workers);
    bool full_locked() const;
    void worker_main(std::int64_t id, std::shared_ptr<Run> run, std::shared_ptr<bool> exited,
                     const std::function<bool()>& stop_event = {});
    void deliver(const Item& it, const Outcome& o, bool handler_failed);

    const std::int64_t max_size_;
    const std::int64_t worker_threads_;
    mutable std::mutex mu_;
    std::condition_variable items_cv_;    // an item arrived or a run stops
    std::condition_variable room_cv_;     // an item left
    std::condition_variable exited_cv_;   // a worker left its loop
    std::deque<Item> queue_;
    struct Handler {
        ThreadedHandler fn;
        HostRef host;
    };
    std::map<std::string, Handler> handlers_;
    bool running_ = false;
    std::shared_ptr<Run> run_;
    std::vector<Worker> workers_;
    std::set<std::shared_ptr<Waiter>> waiters_;
    std::int64_t processed_ = 0, failed_ = 0, active_ = 0;
    std::shared_ptr<void> exit_token_;  // keeps the queue's exit hook registered
    bool has_worker_errors_ = false;
    std::map<std::int64_t, std::int64_t> worker_errors_;
};

}  // namespace vk
