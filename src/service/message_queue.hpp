// AsyncMessageQueue: the in-process message bus. Producers publish Message
// records; one worker takes them by priority (highest first, then arrival order)
// and hands each to the handler registered for its type. A publisher either
// waits for the handler's result (publish) or is told through a callback
// (publish_async). Failed handlers are retried up to the message's own limit,
// then the message is set aside as a dead letter; messages that expired or lost
// trust while waiting are set aside too.
//
// Where the worker runs: a publish wakes it on the publisher's own executor (the
// host's asyncio loop for host publishers; the queue's home executor for C++
// publishers, which is the owner's loop or a "MessageQueue" thread of its own).
// A handler that finishes later continues the worker on the thread that
// finished it. The busy flag lets one message be handled at a time, whichever
// thread runs the worker, so no loop that ends takes the queue's work with it. All of its state is guarded by one mutex that is held
// only for bookkeeping: never while a handler, callback, log line or host call
// runs. Handlers are C++ callables (MessageHandler) that may finish at once or
// later on any thread; the binding layer wraps host callables into them.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/event_loop.hpp"
#include "core/records.hpp"

namespace vk {

struct MessageHandler {
    // Starts handling `msg`; calls done exactly once, at once or later, on any
    // thread. `origin` is the host event loop of the publisher (empty for C++
    // publishers); host coroutine handlers run there. `host_msg` is the host's own
    // object for the message when the publisher passed one (else empty). May
    // return a cancel hook.
    std::function<CancelFn(const std::shared_ptr<Message>& msg, const HostRef& origin, const HostRef& host_msg,
                           Done done)>
        run;
    // Set when run() calls a plain host function and finishes before returning:
    // the worker then runs a series of such messages under one GIL hold.
    bool host_plain = false;
    // The host callable behind the handler, if any (for the owner's bookkeeping:
    // the host's cycle collector sees it through visit_host_refs).
    HostRef host;
};

// A handler for plain C++ code that answers at once (or throws).
MessageHandler sync_handler(std::function<Value(const std::shared_ptr<Message>&)> fn);

struct DeadLetterEntry {
    std::shared_ptr<Message> message;
    std::string error;
    WallTime timestamp;
    std::optional<std::int64_t> retry_count;    // only for handler failures / no handler

    static constexpr auto fields() {
        using E = DeadLetterEntry;
        return std::tuple{field("message", &E::message), field("error", &E::error), field("timestamp", &E::timestamp),
                          field_if_set("retry_count", &E::retry_count)};
    }
};

struct MessageQueueCounters {
    std::int64_t messages_processed = 0;
    std::int64_t messages_failed = 0;
    std::int64_t messages_retried = 0;
    std::int64_t messages_expired = 0;
    double avg_latency = 0.0;
    std::int64_t messages_untrusted = 0;

    static constexpr auto fields() {
        using C = MessageQueueCounters;
        return std::tuple{field("messages_processed", &C::messages_processed),
                          field("messages_failed", &C::messages_failed),
                          field("messages_retried", &C::messages_retried),
                          field("messages_expired", &C::messages_expired), field("avg_latency", &C::avg_latency),
                          field("messages_untrusted", &C::messages_untrusted)};
    }
};

struct MessageQueueStats : MessageQueueCounters {
    std::int64_t pending_count = 0;
    std::int64_t queue_size = 0;
    std::int64_t dlq_size = 0;
    bool is_running = false;

    static constexpr auto fields() {
        using S = MessageQueueStats;
        return std::tuple_cat(MessageQueueCounters::fields(),
                              std::tuple{field("pending_count", &S::pending_count), field("queue_size", &S::queue_size),
                                         field("dlq_size", &S::dlq_size), field("is_running", &S::is_running)});
    }
};

struct QueuedItem {
    int priority = 0;
    std::uint64_t counter = 0;
    std::shared_ptr<Message> message;
};

class AsyncMessageQueue : public std::enable_shared_from_this<AsyncMessageQueue> {
public:
    // exec: where the queue lives (for example an EventLoop's executor_ref()).
    static std::shared_ptr<AsyncMessageQueue> create(std::int64_t max_size = 1000, std::int64_t dead_letter_queue_size = 100,
                                                     double latency_smoothing = 0.2, ExecutorRef exec = nullptr);
    // Makes `exec` the queue's home unless it already has a live one. The host
    // binding calls it with the caller's asyncio loop before every operation.
    void adopt_executor(const ExecutorRef& exec);
    ~AsyncMessageQueue();

    // Stores (or replaces) the handler of a message type and logs it.
    void register_handler(const std::string& message_type, MessageHandler handler);

    // Request and reply. done gets the handler's result or the error (time-out,
    // untrusted, no handler, the handler's own error, "Queue stopped"). The
    // returned hook withdraws the publisher (its wait ends, the message stays).
    // The time limit of the wait runs on waiter_exec (default: the queue's).
    // host_msg: the host's object for the message, handed to host handlers as is.
    CancelFn publish(const std::shared_ptr<Message>& msg, Done done, HostRef origin = {},
                     ExecutorRef waiter_exec = nullptr, HostRef host_msg = {});
    // Fire and forget. queued gets None once the message is in the queue. The
    // outcome goes to cpp_callback when given, else to the message's callback.
    // pump_exec: where the worker is woken for this message (default: the queue's).
    CancelFn publish_async(const std::shared_ptr<Message>& msg, Done queued, HostRef origin = {}, Done cpp_callback = {},
                           ExecutorRef pump_exec = nullptr, HostRef host_msg = {});

    // Starts the worker if it is not running.
    void start();
    // Stops the worker (a handler still running after `timeout` seconds is
    // cancelled) and fails every waiting publisher with "Queue stopped"; then
    // calls done. Never blocks the caller.
    void stop(double timeout, Done done);

    MessageQueueStats get_stats() const;
    MessageQueueCounters counters() const;
    std::vector<DeadLetterEntry> dead_letters() const;
    std::vector<QueuedItem> queued_items() const;   // in service order
    std::vector<std::string> handler_types() const;
    // Ids of the publications waiting for an answer, oldest first (one per
    // publication: equal ids of different publications are listed each time).
    std::vector<std::string> pending_ids() const;
    // Calls f for every host callable the queue's handlers keep (nothing when the
    // queue is busy being changed by another thread). For the cycle collector.
    void visit_host_refs(const std::function<void(const HostRef&)>& f) const;
    // Drops every handler (the cycle collector breaking a cycle through them).
    void clear_handlers();
    bool running() const;
    std::uint64_t counter() const;
    double alpha() const;
    void set_alpha(double a);
    std::int64_t max_size() const { return max_size_; }
    std::int64_t dead_letter_queue_size() const { return dlq_max_; }

    // Bookkeeping steps, public for the owner and the host API.
    void update_stats(double latency, bool success);
    void dead_letter_message(const std::shared_ptr<Message>& msg, const std::string& error_text);
    void handle_orphaned_message(const std::shared_ptr<Message>& msg);

private:
    struct Slot;
    struct Item {
        int priority = 0;
        std::uint64_t counter = 0;
        std::shared_ptr<Message> msg;
        std::string id, type;
        HostRef origin;
        Done cpp_callback;
        bool has_cpp_callback = false;
        std::shared_ptr<Slot> slot;  // the waiting publisher of a publish, else null
        HostRef host_msg;            // the publisher's host object for msg, if any
    };
    struct ItemOrder {
        bool operator()(const Item& a, const Item& b) const {
            if (a.priority != b.priority) return a.priority < b.priority;  // higher priority on top
            return a.counter > b.counter;                                   // then arrival order
        }
    };
    // One waiting publication. Each publish has its own slot, so messages with
    // equal ids (5 and "5" share a text form) never receive each other's answers.
    struct Slot {
        std::uint64_t seq = 0;                     // key in pending_: publication order
        std::string id;
        const Message* msg = nullptr;              // identity only, for orphan handling
        bool done = false;                         // completed or withdrawn
        Done deliver;
        CancelFn timer_cancel;
    };
    struct Putter {
        Item item;
        std::shared_ptr<Slot> slot;   // publish only
        double timeout = 0;
        ExecutorRef waiter_exec;
        Done queued;                  // publish_async only
        std::uint64_t ticket = 0;
    };

    AsyncMessageQueue(std::int64_t max_size, std::int64_t dlq, double alpha, ExecutorRef exec);
    ExecutorRef exec() const;

    bool full_locked() const;
    void push_locked(Item it);
    bool ensure_started_locked(std::vector<std::string>& logs);
    void after_put(Putter& p);
    void arm_timer(const std::shared_ptr<Slot>& slot, double timeout, const ExecutorRef& on);
    // Completes a publication still in pending_ (false when it is no longer there).
    bool deliver(const std::shared_ptr<Slot>& slot, const Outcome& o);
    void orphaned(const Item& it);
    void pump();
    // Handles one item; returns false when its handler will finish later.
    bool dispatch(Item item);
    void complete(Outcome o);
    void end_pass();
    void finish_stop();
    void reap_if_busy();
    void call_callback(const Item& it, const Outcome& o);
    void log_pass_error(const std::exception& e);

    const std::int64_t max_size_;
    const std::int64_t dlq_max_;
    ExecutorRef exec_;                      // guarded by mu_
    std::shared_ptr<EventLoop> own_loop_;   // when the queue runs its own thread

    mutable std::mutex mu_;
    std::vector<Item> heap_;
    std::deque<Putter> putters_;
    std::uint64_t putter_ticket_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
    std::uint64_t pending_seq_ = 0;
    std::map<std::string, MessageHandler> handlers_;
    std::deque<DeadLetterEntry> dlq_;
    MessageQueueCounters stats_;
    double alpha_;
    std::uint64_t counter_ = 0;
    bool running_ = false;
    bool started_once_ = false;
    // worker state
    bool busy_ = false;
    std::uint64_t gen_ = 0;
    std::vector<Done> stop_waiters_;
    bool stop_pending_ = false;

    // loop-thread-only worker state
    Item cur_;
    double cur_start_ = 0;
    CancelFn cur_cancel_;  // guarded by mu_: the running handler's cancel hook
    CancelFn stop_timer_cancel_;
};

// Text form of a value as log lines show it (str() of the host value).
std::string value_text(const Value& v);

}  // namespace vk
