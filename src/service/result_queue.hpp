// AsyncResultQueue: the registry of asynchronous prediction requests. Submitters
// register a request and may wait for its outcome; workers take requests from a
// bounded first-in-first-out pending queue and report a result or a failure;
// finished requests go to a completion queue that the result processor drains,
// delivering each to the submitter's waiters, its callback, a webhook, the
// registered WebSocket connections, a result file and a result stream; the sweep
// expires requests that waited too long and forgets old ones.
//
// All state is guarded by one mutex held for bookkeeping only (never while a
// callback, host call, log line or delivery runs). The processor and the sweep
// are coroutines of the queue's own event loop ("ResultQueue"), woken at once by
// work and by stop. Host collaborators (callbacks, WebSocket connections, the
// stream, JSON texts of host values) are reached through one port,
// ResultQueueHost, that the binding implements.
//
// A request's terminal status (COMPLETED, FAILED, TIMEOUT) is final: complete,
// mark_failed and the sweep change only PENDING or PROCESSING requests, and
// workers skip requests that are no longer PENDING, so each request is counted
// and delivered once.
#pragma once
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/event_loop.hpp"
#include "core/fields.hpp"
#include "core/records.hpp"

namespace vk {

// The queue's fixed times in seconds, as one scale factor (tests shrink them;
// the system leaves them at 1): request age limit 30, retention 3600, the
// prediction limit 30, the back-off pauses, the webhook limit 5, the per-send
// limit 5, the processor's pause 0.1 and the clean-up interval.
double result_queue_time_scale();
void set_result_queue_time_scale(double s);

struct ResultQueueCounters {
    std::int64_t total_completed = 0;
    std::int64_t total_failed = 0;
    std::int64_t total_callbacks = 0;
    std::int64_t total_webhooks = 0;
    double avg_processing_time = 0.0;

    static constexpr auto fields() {
        using C = ResultQueueCounters;
        return std::tuple{field("total_completed", &C::total_completed), field("total_failed", &C::total_failed),
                          field("total_callbacks", &C::total_callbacks), field("total_webhooks", &C::total_webhooks),
                          field("avg_processing_time", &C::avg_processing_time)};
    }
};

struct ResultQueueMetrics : ResultQueueCounters {
    std::int64_t pending_count = 0, completion_count = 0, total_requests = 0;
    std::int64_t pending = 0, processing = 0, completed = 0, failed = 0, timeout = 0;

    static constexpr auto fields() {
        using M = ResultQueueMetrics;
        return std::tuple_cat(ResultQueueCounters::fields(),
                              std::tuple{field("pending_count", &M::pending_count),
                                         field("completion_count", &M::completion_count),
                                         field("total_requests", &M::total_requests), field("pending", &M::pending),
                                         field("processing", &M::processing), field("completed", &M::completed),
                                         field("failed", &M::failed), field("timeout", &M::timeout)});
    }
};

// The webhook body of a completed request.
struct WebhookPayload {
    Value request_id;
    std::string status = "success";
    Value result, timestamp;

    static constexpr auto fields() {
        using W = WebhookPayload;
        return std::tuple{field("request_id", &W::request_id), field("status", &W::status),
                          field("result", &W::result), field("timestamp", &W::timestamp)};
    }
};

// The WebSocket message about a finished request.
struct ResultNotification {
    std::string type = "prediction_complete";
    Value request_id, result, error, processing_time;

    static constexpr auto fields() {
        using N = ResultNotification;
        return std::tuple{field("type", &N::type), field("request_id", &N::request_id), field("result", &N::result),
                          field("error", &N::error), field("processing_time", &N::processing_time)};
    }
};

// The content of one result file.
struct StoredResult {
    Value request_id, text, result, created_at, completed_at, processing_time;

    static constexpr auto fields() {
        using S = StoredResult;
        return std::tuple{field("request_id", &S::request_id), field("text", &S::text), field("result", &S::result),
                          field("created_at", &S::created_at), field("completed_at", &S::completed_at),
                          field("processing_time", &S::processing_time)};
    }
};

// The result stream's item for a finished request.
struct ResultStreamItem {
    Value request_id, result, error, completed_at;

    static constexpr auto fields() {
        using I = ResultStreamItem;
        return std::tuple{field("request_id", &I::request_id), field("result", &I::result), field("error", &I::error),
                          field("completed_at", &I::completed_at)};
    }
};

// The host side of the queue. Each call takes the GIL itself when it needs it;
// the queue calls none of them while holding its mutex.
struct ResultQueueHost {
    virtual ~ResultQueueHost() = default;
    // Runs a request callback with (request_id, result, error): a coroutine
    // function as a task of `loop` (the submitter's), a plain one off every loop.
    virtual CancelFn run_callback(const Value& callback, const HostRef& loop, const Value& request_id,
                                  const Value& result, const Value& error, Done done) = 0;
    // Awaits connection.send_json(message) on `loop` (the registering one).
    virtual CancelFn send_json(const Value& connection, const HostRef& loop, const Value& message, Done done) = 0;
    // The host's mapping of a notification (keys in order).
    virtual Value to_host(const ResultNotification& message) = 0;
    // Puts the item on the host queue `stream` on its loop.
    virtual void stream_put(const Value& stream, const HostRef& loop, const ResultStreamItem& item) = 0;
    // JSON texts as json.dumps writes them (its TypeError for what JSON cannot hold).
    virtual std::string json_text(const WebhookPayload& payload) = 0;
    virtual std::string json_text(const StoredResult& record, int indent) = 0;
};

// Where a finished request goes besides its own fields: the submitter's loop
// (for coroutine callbacks).
struct SubmitArgs {
    Value texts, api_key, client_ip, callback, webhook_url;
    HostRef origin;  // the submitter's loop, or empty
};

// The threads that run plain callbacks and write result files, off every loop.
class TaskThreads;
TaskThreads& result_io_threads();

class AsyncResultQueue : public std::enable_shared_from_this<AsyncResultQueue> {
public:
    using Taker = std::function<void(std::shared_ptr<AsyncRequest>)>;

    static std::shared_ptr<AsyncResultQueue> create(std::int64_t max_size, std::int64_t cleanup_interval,
                                                    std::shared_ptr<ResultQueueHost> host);
    ~AsyncResultQueue();

    // Starts the processor and the sweep; false (nothing changes) when running.
    // new_stream/stream_loop: the stream that replaces the current one, if any.
    bool start(const std::optional<std::string>& webhook_url, const std::optional<std::string>& storage_path,
               Value new_stream = {}, HostRef stream_loop = {});
    // Ends the processor and the sweep (a delivery in flight is abandoned), fails
    // every submitter still waiting for room with "Queue stopped", then calls done.
    void stop(Done done);
    bool running() const;

    // Registers a request and queues it; done gets its id, at once when there is
    // room, else when a worker makes room (or "Queue stopped" when the queue
    // stops meanwhile; at once, registering nothing, when a stopped queue that
    // has not been started again is full). The hook
    // withdraws a submitter still waiting for room, unregistering its request.
    CancelFn submit(SubmitArgs args, Done done);
    // The next pending request, now or when one comes. The hook withdraws the
    // taker; a request handed to a taker that was withdrawn before it saw it goes
    // back to the front of the queue.
    CancelFn get_pending(Taker taker);
    // The next pending request if there is one; else registers taker (and sets
    // *cancel) and returns null.
    std::shared_ptr<AsyncRequest> take_or_wait(Taker taker, CancelFn* cancel);
    // Puts a request back at the front of the pending queue (a hand-off its
    // taker never saw).
    void put_back(const std::shared_ptr<AsyncRequest>& r);
    // A worker takes the request: PENDING becomes PROCESSING; false for any
    // other status (the worker skips it).
    bool begin_processing(const std::shared_ptr<AsyncRequest>& r);
    // Waits for the outcome of a request, at most timeout seconds (timer on
    // waiter_exec): the result, or the error; a time-out fails the request with
    // "Request timeout" for every other waiter too.
    CancelFn wait_for_result(const std::string& id, double timeout, ExecutorRef waiter_exec, Done done);
    void complete(const std::string& id, Value result);
    void mark_failed(const std::string& id, const std::string& error);

    std::optional<RequestStatus> get_status(const std::string& id) const;
    // The result of a COMPLETED request, else nothing.
    std::optional<Value> get_result(const std::string& id) const;
    ResultQueueMetrics get_metrics() const;
    ResultQueueCounters counters() const;

    // Removes the request after the retention time (3600 s), on the queue's loop.
    void cleanup_request(const std::string& id);
    // Registers a connection (on `loop`); the token unregisters one occurrence.
    std::uint64_t add_websocket(Value connection, HostRef loop);
    void remove_websocket(std::uint64_t token);
    // One broadcast, as the processor makes it (each send within its limit; failed
    // connections are dropped after the walk).
    CancelFn broadcast(Value message, Done done);
    // Writes one result file (encoded first, then written atomically); errors are
    // logged, never passed on. done gets None.
    void store_result(const Value& request_id, const Value& result, const std::shared_ptr<AsyncRequest>& r,
                      Done done);
    // One webhook POST; its outcome is logged, never passed on. done gets None.
    CancelFn send_webhook(const std::string& url, const WebhookPayload& payload, Done done);
    // Posts an already encoded body (the host's own mapping).
    CancelFn send_webhook_text(const std::string& url, std::string body, Done done);
    // The stream, creating it with `make` (on `loop`) when there is none.
    Value stream(const std::function<Value()>& make, const HostRef& loop);

    // Snapshots for the host.
    std::vector<std::shared_ptr<AsyncRequest>> requests() const;
    std::vector<std::shared_ptr<AsyncRequest>> pending_requests() const;
    std::vector<std::shared_ptr<AsyncRequest>> completion_requests() const;
    std::vector<std::pair<std::string, std::string>> futures() const;  // id, state
    std::vector<Value> websockets() const;
    Value stream_value() const;
    std::optional<std::string> webhook_url() const;
    std::optional<std::string> storage_path() const;
    bool storage_enabled() const;
    std::int64_t cleanup_interval() const { return cleanup_interval_; }
    // Every host value the queue keeps of its own (for the cycle collector).
    void visit_host_refs(const std::function<void(const Value&)>& f) const;
    // Drops those values (the cycle collector breaking a cycle through them).
    void clear_host_refs();

    // The queue's loop (started on first use): timers of its users run there.
    std::shared_ptr<EventLoop> loop();
    // Runs one expiry sweep now (tests through the host's hook).
    void sweep_now();
    // done when the running queue stops (at once when it is not running).
    void when_stopped(Done done);

    struct Impl;

private:
    explicit AsyncResultQueue(std::shared_ptr<ResultQueueHost> host);
    std::unique_ptr<Impl> d_;
    std::int64_t cleanup_interval_ = 60;
};

}  // namespace vk
