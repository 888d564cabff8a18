// The request batcher: single-text prediction requests from any number of
// threads become batches for one prediction call each.
//
// Requests wait in a first-in first-out queue. One worker thread at a time
// drains it, without the GIL: it sleeps on a condition variable until
// max_batch_size requests wait or the oldest has waited max_wait_ms, takes up
// to max_batch_size from the front, has them predicted in one call and hands
// each request its own outcome, through its callback or, without one, through
// the results table that get_result reads. The worker ends when it finds the
// queue empty; the next submission starts a new one. The state lock guards the
// tables only: it is never held while predicting, calling back or waiting, and
// nothing that may take the GIL (a callback, dropping a host value) runs under
// it.
//
// The predictor is given by the binding layer (it reaches the pipeline's
// batch prediction); without one, every batch fails with its error.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/interrupt.hpp"
#include "core/pipeline_link.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

using BatchClock = std::chrono::steady_clock;

// What one request receives: its row (or None past the end of the batch's
// rows) or the error that ended its prediction, and, made with the row while
// the batch's host values were at hand, the record single-text callers return.
struct Delivery {
    Outcome outcome;
    Value record;
};

// Called once per request on the worker thread, with no lock held. A callback
// may move the values it keeps out of the delivery; the worker drops what is
// left of a whole batch in one GIL hold.
using RequestCallback = std::function<void(Delivery&)>;

struct BatchRequest {
    std::int64_t id = 0;
    Value text;
    RequestCallback callback;  // empty: the outcome goes to the results table
    Value callback_object;     // the host callable as given (None for the library's own callbacks)
    double timestamp = 0.0;    // seconds since the epoch, at submission
    BatchClock::time_point queued;
};

// The callback of a request whose caller awaits its record: `done` gets the
// delivery's record, or the error that ended its prediction.
RequestCallback completing_with_record(Done done);

// The callback of a request with a callable of its own: `call(delivery, end)`
// hands the callable the row (or the error) and `end` what the call ends with.
// An error the call ends with before `call` returns is thrown to the batcher,
// which logs it with the request id; one that comes later (a coroutine's) is
// logged here with the id stored in `id` ("[!] Callback failed for request
// <id>: <error>").
RequestCallback reporting_callback(std::function<void(Delivery&, Done)> call,
                                   std::shared_ptr<std::atomic<std::int64_t>> id);

// One value handed from the thread that makes it to the one caller that
// waits for it.
template <class T> class Handoff {
public:
    void put(T v) const {
        {
            std::lock_guard lk(st_->mu);
            st_->value = std::move(v);
            st_->done = true;
        }
        st_->cv.notify_all();
    }
    // Waits until the value came (`interruptible`: host signals interrupt the
    // wait) and hands it over. Call without the GIL.
    T take(bool interruptible) const {
        std::unique_lock lk(st_->mu);
        if (interruptible) interruptible_wait_until(st_->cv, lk, BatchClock::time_point::max(), [&] { return st_->done; });
        else st_->cv.wait(lk, [&] { return st_->done; });
        return std::exchange(st_->value, T{});
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        T value;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// One request's delivery, kept for the one caller that waits for it.
class DeliveryWait {
public:
    // The request's callback: keeps the delivery and wakes the caller.
    RequestCallback callback() const;
    // Waits until the delivery came (host signals interrupt the wait) and
    // hands it over. Call without the GIL.
    Delivery take() const { return h_.take(true); }

private:
    Handoff<Delivery> h_;
};

// The outcome of one call that ends on another thread (a host coroutine's
// prediction of a batch), kept for the one caller that waits for it.
class OutcomeWait {
public:
    // What the call ends with: keeps the outcome and wakes the caller.
    Done callback() const;
    // Waits until the call ended and hands its outcome over. Call without the GIL.
    Outcome take() const { return h_.take(false); }

private:
    Handoff<Outcome> h_;
};

// Predicts the texts of one batch: one delivery per text in order (fewer when
// fewer rows came back). An error it throws fails the whole batch.
using BatchPredictor = std::function<std::vector<Delivery>(const std::vector<Value>& texts)>;

// How the batcher's pipeline answers one batch, as its host side finds it: the
// deliveries at once (the library's own batch road, a plain function), or a
// call that ends later (a coroutine function) and the deliveries of the
// outcome it ends with.
struct BatchCall {
    std::optional<std::vector<Delivery>> now;
    std::function<void(Done)> start;
    std::function<std::vector<Delivery>(Outcome)> delivered;
};
using BatchRoad = std::function<BatchCall(const PipelinePtr& pipeline, const std::vector<Value>& texts)>;

// One request's delivery signal: set once, then stays set.
struct DeliveryEvent {
    bool is_set() const;
    void set();
    // Waits until set or the deadline (BatchClock::time_point::max(): no
    // limit); host signals interrupt the wait where they apply.
    bool wait_until(BatchClock::time_point deadline);
    BatchClock::time_point set_at() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
    BatchClock::time_point at_{};
};

class AutoBatcher : public std::enable_shared_from_this<AutoBatcher> {
public:
    // ValueError for a batch size below 1 or a negative or non-finite wait.
    static std::shared_ptr<AutoBatcher> create(PipelinePtr pipeline, std::int64_t max_batch_size, Number max_wait_ms);
    ~AutoBatcher();

    PipelineSlot pipeline;
    Setting<std::int64_t> max_batch_size;
    Setting<Number> max_wait_ms;

    static void check_batch_size(std::int64_t n);
    static void check_wait(Number ms);

    void set_predictor(BatchPredictor p);

    // Queues a request and returns its id at once; starts a worker when none
    // is running. Fails (with nothing queued) when no worker thread can start.
    // An untracked request (the library's own callers, who never show its id)
    // gets no event: nothing can wait for it but its callback.
    std::int64_t add_request(Value text, RequestCallback callback, Value callback_object, bool tracked = true);
    // Waits for the request's delivery (std::nullopt: without limit), then
    // takes its value out of the tables: the value when delivered in time,
    // else None. None at once for an id that is not registered.
    Value get_result(std::int64_t id, std::optional<double> timeout);
    // Waits for the request's delivery without collecting it; false on a
    // time-out or for an id that is not registered.
    bool wait_delivered(std::int64_t id, double timeout);
    // Removes the entries of requests delivered at least max_age_seconds ago
    // (uncollected values included) and logs how many it removed.
    void cleanup_stale(double max_age_seconds);

    // The worker loop (normally run by a thread of its own); returns at once
    // when another worker owns the queue.
    void process_batches();
    // Starts a worker unless one is running or starting.
    void start_processing();
    // Predicts one batch and delivers each request's row; errors propagate.
    void process_batch(const std::vector<BatchRequest>& batch);
    // Hands a request its delivery: its callback, or the results table; then
    // signals its event.
    void deliver_result(const BatchRequest& req, Delivery& d);

    // True on this batcher's worker thread, where waiting for a delivery would
    // wait for itself (a callback or prediction that asks the batcher again).
    bool in_worker() const;
    // Throws when called on the worker thread (see in_worker).
    void check_not_worker() const;

    // Snapshots for the host's view of the tables.
    std::int64_t next_id() const;
    bool processing() const;
    std::vector<BatchRequest> queued() const;
    std::vector<std::pair<std::int64_t, Value>> results() const;
    std::vector<std::pair<std::int64_t, bool>> events() const;

private:
    AutoBatcher(PipelinePtr pipeline, std::int64_t max_batch_size, Number max_wait_ms);
    void run_loop();
    void run_batch(std::vector<BatchRequest>& batch);
    void process_batch(const std::vector<BatchRequest>& batch, std::size_t& served);
    void launch();  // a new worker thread; processing_ is already set
    void fail_queued(std::deque<BatchRequest> queue);
    std::shared_ptr<DeliveryEvent> event_of(std::int64_t id) const;

    mutable std::mutex state_;  // the state lock: queue, processing, tables, next id
    std::condition_variable wake_;
    std::deque<BatchRequest> queue_;
    bool processing_ = false;
    bool worker_running_ = false;  // a thread is inside run_loop (for the exit hook)
    std::condition_variable exited_;
    std::unordered_map<std::int64_t, Value> results_;
    std::unordered_map<std::int64_t, std::shared_ptr<DeliveryEvent>> events_;
    std::int64_t next_id_ = 0;
    BatchPredictor predictor_;
    std::shared_ptr<void> exit_token_;
};

// The batch prediction of a batcher's pipeline (held weakly: a batcher that
// is gone predicts nothing) through `road`; a call that ends later is waited
// for on the worker thread.
BatchPredictor predictor_through(std::weak_ptr<AutoBatcher> batcher, BatchRoad road);

// The work of a caller that awaits the record of one text: the text queued
// without a place in the results table, `done` completed by its delivery.
std::function<CancelFn(Value, Done)> awaiting_record(std::shared_ptr<AutoBatcher> batcher);

}  // namespace vk::pipeline
