/*
 * Collects single-text requests into batches, has each batch predicted in one call and hands every
 * request its own outcome. A submission goes into the queue and, when no worker has claimed it,
 * starts a detached thread that loops over run_batch, process_batch and deliver_result until the
 * queue is empty or the host exits. An outcome leaves through the request's callback or through
 * the results table, and the request's event is signalled last, so a woken waiter finds its value
 * in place. The functions at the end build callbacks and predictors that join calls ending on
 * another thread to this worker.
 */
#include "pipeline/batcher.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"

namespace vk::pipeline {

namespace {

// A wait in milliseconds as a clock duration, bounded to a day.
BatchClock::duration millis(double ms) {
    // Clamping comes before the cast, so a huge setting cannot overflow the clock's integer count:
    // 1e12 ms becomes 86,400,000 ms.
    ms = std::clamp(ms, 0.0, 86'400'000.0);
    return std::chrono::duration_cast<BatchClock::duration>(std::chrono::duration<double, std::milli>(ms));
}

BatchClock::time_point deadline_after(std::optional<double> seconds) {
    // The negated comparison also catches NaN, which compares false with everything and so means
    // no limit. A negative timeout becomes 0 below, a deadline that is already due.
    if (!seconds || !(*seconds < 1e9)) return BatchClock::time_point::max();
    return BatchClock::now() + millis(std::max(0.0, *seconds) * 1000.0);
}

double epoch_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The batcher whose worker loop runs on this thread.
thread_local const AutoBatcher* t_worker = nullptr;

// Host values are dropped in one GIL hold instead of one per value.
template <class... T> void drop_together(T&... values) {
    // The old values die as temporaries inside the lambda, hence within the hold. Without a
    // with_host hook nothing happens here and the values go when their owners do.
    if (auto with = host_hooks().with_host) with([&] { ((void)std::exchange(values, T{}), ...); });
}

}  // namespace

// ---- DeliveryEvent ------------------------------------------------------------------------------

bool DeliveryEvent::is_set() const {
    std::lock_guard lk(mu_);
    return set_;
}

void DeliveryEvent::set() {
    {
        std::lock_guard lk(mu_);
        // A second call leaves the first delivery time in place, so the age that cleanup_stale
        // measures is not restarted.
        if (set_) return;
        set_ = true;
        at_ = BatchClock::now();
    }
    cv_.notify_all();
}

bool DeliveryEvent::wait_until(BatchClock::time_point deadline) {
    std::unique_lock lk(mu_);
    return interruptible_wait_until(cv_, lk, deadline, [&] { return set_; });
}

// Meaningful only once the event is set; before that it is the clock's default time point, which
// is why cleanup_stale tests is_set first.
BatchClock::time_point DeliveryEvent::set_at() const {
    std::lock_guard lk(mu_);
    return at_;
}

// ---- construction and settings ------------------------------------------------------------------

void AutoBatcher::check_batch_size(std::int64_t n) {
    if (n < 1) throw ValueError("max_batch_size must be at least 1, got " + std::to_string(n));
}

void AutoBatcher::check_wait(Number ms) {
    // Zero is accepted: a request is then due the moment it is queued, and the worker takes what
    // is there without sleeping.
    if (!std::isfinite(ms.value) || ms.value < 0)
        throw ValueError("max_wait_ms must be a finite number of milliseconds >= 0");
}

AutoBatcher::AutoBatcher(PipelinePtr p, std::int64_t batch, Number wait)
    : pipeline(std::move(p)), max_batch_size(batch), max_wait_ms(wait) {
    check_batch_size(batch);
    check_wait(wait);
}

std::shared_ptr<AutoBatcher> AutoBatcher::create(PipelinePtr p, std::int64_t batch, Number wait) {
    // The object must belong to a shared_ptr from the start, because launch calls
    // shared_from_this. The constructor is private, which rules out make_shared.
    auto b = std::shared_ptr<AutoBatcher>(new AutoBatcher(std::move(p), batch, wait));
    // At host exit the worker stops taking batches, fails what is still queued
    // and is waited for until the deadline.
    std::weak_ptr<AutoBatcher> weak = b;
    ExitHook hook;
    hook.wake = [weak] {
        if (auto self = weak.lock()) {
            { std::lock_guard lk(self->state_); }  // a worker between its test and its wait sees the flag
            self->wake_.notify_all();
        }
    };
    hook.wait = [weak](BatchClock::time_point deadline) {
        if (auto self = weak.lock()) {
            std::unique_lock lk(self->state_);
            // Waits on worker_running_, which run_loop clears under this same lock before it
            // notifies exited_, so the change cannot slip between the test and the wait.
            self->exited_.wait_until(lk, deadline, [&] { return !self->worker_running_; });
        }
    };
    b->exit_token_ = add_exit_hook(std::move(hook));
    return b;
}

AutoBatcher::~AutoBatcher() = default;

void AutoBatcher::set_predictor(BatchPredictor p) {
    // Declared before the lock guard and therefore destroyed after it: dropping the old predictor
    // may release host values, which must not happen under the state lock.
    BatchPredictor old;
    std::lock_guard lk(state_);
    old = std::exchange(predictor_, std::move(p));
}

// ---- submission and collection ------------------------------------------------------------------

std::int64_t AutoBatcher::add_request(Value text, RequestCallback callback, Value callback_object, bool tracked) {
    std::int64_t id;
    bool start = false, full = false;
    auto event = tracked ? std::make_shared<DeliveryEvent>() : nullptr;
    {
        // The event, the queue entry and the claim on the worker role are made in one hold. A
        // worker can thus never deliver a request before its event is registered, and of two
        // simultaneous submitters just one starts a thread.
        std::lock_guard lk(state_);
        id = next_id_++;
        if (event) events_.emplace(id, std::move(event));
        queue_.push_back(BatchRequest{id, std::move(text), std::move(callback), std::move(callback_object),
                                      epoch_seconds(), BatchClock::now()});
        if (!processing_) {
            processing_ = worker_running_ = start = true;
        }
        full = static_cast<std::int64_t>(queue_.size()) >= max_batch_size.get();
    }
    if (start) {
        try {
            launch();
        } catch (...) {
            // No worker: nothing stays queued and a later submission tries again.
            std::optional<BatchRequest> taken;
            {
                std::lock_guard lk(state_);
                processing_ = worker_running_ = false;
                events_.erase(id);
                // Searched by id rather than taken from the back, since other threads may have
                // queued requests after the lock was released. The request is moved out so that
                // its host values are dropped outside the lock.
                auto it = std::find_if(queue_.begin(), queue_.end(), [&](const BatchRequest& r) { return r.id == id; });
                if (it != queue_.end()) {
                    taken = std::move(*it);
                    queue_.erase(it);
                }
            }
            throw;
        }
    } else if (full) {
        wake_.notify_all();
    }
    return id;
}

// Returns a shared owner, so a waiter keeps a valid event even if cleanup_stale or another
// collector erases the table entry meanwhile.
std::shared_ptr<DeliveryEvent> AutoBatcher::event_of(std::int64_t id) const {
    std::lock_guard lk(state_);
    auto it = events_.find(id);
    return it == events_.end() ? nullptr : it->second;
}

bool AutoBatcher::in_worker() const { return t_worker == this; }

void AutoBatcher::check_not_worker() const {
    if (in_worker())
        throw std::runtime_error("a request cannot wait for the batcher on the batcher's own worker thread");
}

Value AutoBatcher::get_result(std::int64_t id, std::optional<double> timeout) {
    auto ev = event_of(id);
    if (!ev) return Value();
    // An event already set needs no waiting, so even the worker thread may collect it; any other
    // wait there would block the thread that has to deliver.
    if (!ev->is_set()) check_not_worker();
    const bool delivered = ev->wait_until(deadline_after(timeout));
    Value taken;
    {
        std::lock_guard lk(state_);
        if (auto it = results_.find(id); it != results_.end()) {
            taken = std::move(it->second);
            results_.erase(it);
        }
        // Erased after a time-out too, which gives the request up: deliver_result finds no event
        // later and stores nothing. A value that arrives between the time-out and this hold is
        // removed as well, and the caller still gets None.
        events_.erase(id);
    }
    return delivered ? std::move(taken) : Value();
}

// A request with a callback loses its table entry at delivery, so a call made after that returns
// false, while a waiter that already holds the event returns true.
bool AutoBatcher::wait_delivered(std::int64_t id, double timeout) {
    auto ev = event_of(id);
    if (!ev) return false;
    if (!ev->is_set()) check_not_worker();
    return ev->wait_until(deadline_after(timeout));
}

void AutoBatcher::cleanup_stale(double max_age_seconds) {
    std::vector<Value> dropped;  // released after the lock
    std::size_t removed = 0;
    {
        std::lock_guard lk(state_);
        const auto now = BatchClock::now();
        for (auto it = events_.begin(); it != events_.end();) {
            const auto& ev = *it->second;
            // Undelivered requests are kept however old they are, as their age counts from
            // delivery. With max_age_seconds 60, one delivered 75 s ago goes and one delivered 30
            // s ago stays.
            const bool stale =
                ev.is_set() && std::chrono::duration<double>(now - ev.set_at()).count() >= max_age_seconds;
            if (!stale) {
                ++it;
                continue;
            }
            if (auto r = results_.find(it->first); r != results_.end()) {
                dropped.push_back(std::move(r->second));
                results_.erase(r);
            }
            it = events_.erase(it);
            ++removed;
        }
    }
    if (removed) io::log_info("[=] Cleaned up " + std::to_string(removed) + " stale results");
}

// ---- the worker -----------------------------------------------------------------------------------

void AutoBatcher::launch() {
    // The thread is detached, so this captured owner is what keeps the batcher alive until
    // run_loop returns.
    auto self = shared_from_this();
    std::thread([self] { self->run_loop(); }).detach();
}

void AutoBatcher::start_processing() {
    {
        std::lock_guard lk(state_);
        if (processing_) return;
        processing_ = worker_running_ = true;
    }
    try {
        launch();
    } catch (...) {
        // The claim is given back when no thread could be created; otherwise processing_ would
        // stay true and later submissions would wait for a worker that does not exist.
        std::lock_guard lk(state_);
        processing_ = worker_running_ = false;
        throw;
    }
}

// Runs the loop on the calling thread, which counts as the worker until the queue is drained.
void AutoBatcher::process_batches() {
    {
        std::lock_guard lk(state_);
        if (processing_) return;
        processing_ = worker_running_ = true;
    }
    run_loop();
}

void AutoBatcher::run_loop() {
    // The previous value is put back on exit because process_batches can run this loop on a thread
    // that is already another batcher's worker.
    const AutoBatcher* outer = std::exchange(t_worker, this);
    struct Restore {
        const AutoBatcher* prev;
        ~Restore() { t_worker = prev; }
    } restore{outer};
    for (;;) {
        std::vector<BatchRequest> batch;
        {
            std::unique_lock lk(state_);
            // Wait until a full batch waits or the oldest request has waited
            // max_wait_ms (requests that waited through a running batch go at once).
            while (!queue_.empty() && !host_exiting()) {
                // Read again on each pass, since the setting can change while the worker sleeps;
                // the floor of 1 keeps a batch from being empty.
                const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, max_batch_size.get()));
                if (queue_.size() >= limit) break;
                // Only the front request sets the deadline. With a limit of 8 and a wait of 20 ms,
                // three requests whose oldest was queued at 100 ms leave together at 120 ms.
                const auto due = queue_.front().queued + millis(max_wait_ms.get().value);
                if (BatchClock::now() >= due) break;
                // The result is ignored on purpose: after a signal, a time-out or a spurious wake
                // the loop tests every condition again.
                wake_.wait_until(lk, due);
            }
            if (queue_.empty() || host_exiting()) {
                // Leaving in the same hold that saw the queue empty: a submission
                // after this point finds processing false and starts a worker.
                std::deque<BatchRequest> left = std::move(queue_);
                // A moved-from deque is valid but its content is unspecified; clearing it makes
                // sure that no request stays behind.
                queue_.clear();
                processing_ = worker_running_ = false;
                // Must come before fail_queued, whose deliveries take this same non-recursive lock
                // and run callbacks.
                lk.unlock();
                exited_.notify_all();
                fail_queued(std::move(left));
                return;
            }
            const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, max_batch_size.get()));
            // With 10 requests queued and a limit of 4, this takes 4, then 4; the last 2 wait
            // until they are due or more arrive.
            const std::size_t n = std::min(limit, queue_.size());
            batch.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        run_batch(batch);
    }
}

// Requests left when the host exits: their waiters are told instead of waiting
// for a delivery that cannot come.
void AutoBatcher::fail_queued(std::deque<BatchRequest> queue) {
    if (queue.empty()) return;
    auto err = std::make_exception_ptr(std::runtime_error("the interpreter is exiting; the request was not predicted"));
    for (auto& req : queue) {
        // A fresh delivery per request, because a callback may move its contents away. Without a
        // callback the requester gets None, as the results table holds no errors.
        Delivery d{Outcome::fail(err), Value()};
        deliver_result(req, d);
    }
}

void AutoBatcher::run_batch(std::vector<BatchRequest>& batch) {
    std::size_t served = 0;
    std::exception_ptr err;
    try {
        process_batch(batch, served);
    } catch (...) {
        // Held only through `err` from here on (see tools/tsan.supp on errors
        // handed between threads).
        err = std::current_exception();
    }
    if (err) {
        // `served` is the index of the first request without a delivery: at 2 in a batch of 5,
        // requests 2, 3 and 4 get the error. When the prediction itself throws it is 0, and the
        // whole batch fails.
        io::log_error("[!] Batch processing failed: " + error_text(err));
        // Only the requests not yet served receive the error.
        for (std::size_t i = served; i < batch.size(); ++i) {
            Delivery d{Outcome::fail(err), Value()};
            deliver_result(batch[i], d);
        }
    }
    drop_together(batch);
}

void AutoBatcher::process_batch(const std::vector<BatchRequest>& batch) {
    std::size_t served = 0;
    process_batch(batch, served);
}

void AutoBatcher::process_batch(const std::vector<BatchRequest>& batch, std::size_t& served) {
    BatchPredictor predict;
    {
        std::lock_guard lk(state_);
        // Working on a copy lets set_predictor replace the predictor during a long prediction
        // without the lock being held.
        predict = predictor_;
    }
    if (!predict) throw std::runtime_error("the batcher has no pipeline to predict with");
    std::vector<Value> texts;
    texts.reserve(batch.size());
    for (const auto& r : batch) texts.push_back(r.text);
    std::vector<Delivery> rows = predict(texts);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Delivery none{Outcome::of(Value()), Value()};
        // Too few rows is not an error: for three texts and two rows, the third request succeeds
        // with None.
        deliver_result(batch[i], i < rows.size() ? rows[i] : none);
        served = i + 1;
    }
    drop_together(rows, texts);
}

void AutoBatcher::deliver_result(const BatchRequest& req, Delivery& d) {
    if (req.callback) {
        // An exception from a callback ends here, so the rest of the batch is still delivered and
        // this request's event is still set.
        try {
            req.callback(d);
        } catch (...) {
            io::log_error("[!] Callback failed for request " + std::to_string(req.id) + ": " +
                          error_text(std::current_exception()));
        }
    } else {
        Value old;  // released after the lock
        std::lock_guard lk(state_);
        // A value whose requester already gave up (no event left) is dropped.
        if (events_.count(req.id)) {
            Value& slot = results_[req.id];
            // A failed outcome is stored as an empty value, so get_result returns None for it; the
            // error itself reaches only requests with a callback.
            old = std::exchange(slot, d.outcome.ok() ? std::move(d.outcome.value) : Value());
        }
    }
    std::shared_ptr<DeliveryEvent> ev;
    {
        std::lock_guard lk(state_);
        auto it = events_.find(req.id);
        if (it != events_.end()) {
            ev = it->second;
            // The value went to the callback: nothing is left to collect.
            if (req.callback) events_.erase(it);
        }
    }
    if (ev) ev->set();
}

// ---- the host's view ------------------------------------------------------------------------------

std::int64_t AutoBatcher::next_id() const {
    std::lock_guard lk(state_);
    return next_id_;
}

bool AutoBatcher::processing() const {
    std::lock_guard lk(state_);
    return processing_;
}

std::vector<BatchRequest> AutoBatcher::queued() const {
    std::lock_guard lk(state_);
    return {queue_.begin(), queue_.end()};
}

// Snapshots in id order.
std::vector<std::pair<std::int64_t, Value>> AutoBatcher::results() const {
    std::vector<std::pair<std::int64_t, Value>> out;
    {
        std::lock_guard lk(state_);
        out.assign(results_.begin(), results_.end());
    }
    // The table is unordered, so the order is made here, on the copy and outside the lock.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::vector<std::pair<std::int64_t, bool>> AutoBatcher::events() const {
    std::vector<std::pair<std::int64_t, bool>> out;
    {
        std::lock_guard lk(state_);
        // Takes each event's lock inside the state lock. The reverse nesting must not appear, and
        // deliver_result accordingly calls set() after releasing the state lock.
        for (const auto& [id, ev] : events_) out.emplace_back(id, ev->is_set());
    }
    std::sort(out.begin(), out.end());
    return out;
}

RequestCallback completing_with_record(Done done) {
    return [done = std::move(done)](Delivery& d) {
        if (!d.outcome.ok()) done(Outcome::fail(d.outcome.error));
        else done(Outcome::of(std::move(d.record)));
    };
}

RequestCallback reporting_callback(std::function<void(Delivery&, Done)> call,
                                   std::shared_ptr<std::atomic<std::int64_t>> id) {
    return [call = std::move(call), id = std::move(id)](Delivery& d) {
        struct State {
            std::mutex mu;
            bool returned = false;
            std::exception_ptr error;
        };
        // Shared with the end function, which may run long after this callback has returned.
        auto st = std::make_shared<State>();
        call(d, [st, id](Outcome o) {
            if (o.ok()) return;
            bool later;
            {
                std::lock_guard lk(st->mu);
                // Testing and storing in one hold gives an error exactly one way out: kept here
                // and rethrown below, or logged because the callback had already returned.
                later = st->returned;
                if (!later) st->error = o.error;
            }
            if (later)
                io::log_error("[!] Callback failed for request " + std::to_string(id->load()) + ": " +
                              error_text(o.error));
        });
        std::exception_ptr error;
        {
            std::lock_guard lk(st->mu);
            st->returned = true;
            error = st->error;
        }
        if (error) std::rethrow_exception(error);
    };
}

RequestCallback DeliveryWait::callback() const {
    // The copied handoff shares its state with the waiting object, so a delivery can still be put
    // after that object is gone.
    return [h = h_](Delivery& d) { h.put(std::move(d)); };
}

Done OutcomeWait::callback() const {
    return [h = h_](Outcome o) { h.put(std::move(o)); };
}

BatchPredictor predictor_through(std::weak_ptr<AutoBatcher> batcher, BatchRoad road) {
    return [batcher = std::move(batcher), road = std::move(road)](const std::vector<Value>& texts) {
        // The predictor is meant to be stored in the batcher itself, so a strong pointer would
        // form a cycle; it is held only for the length of one prediction.
        auto self = batcher.lock();
        if (!self) throw std::runtime_error("the batcher is gone");
        BatchCall call = road(self->pipeline.get(), texts);
        if (call.now) return std::move(*call.now);
        OutcomeWait wait;
        call.start(wait.callback());
        // The worker blocks here until the call ends, and later requests stay queued meanwhile. A
        // failed outcome is passed to `delivered` too, which decides what it means for the batch.
        return call.delivered(wait.take());
    };
}

std::function<CancelFn(Value, Done)> awaiting_record(std::shared_ptr<AutoBatcher> batcher) {
    return [batcher = std::move(batcher)](Value text, Done done) -> CancelFn {
        // Untracked, so no event or result entry is left to clean up. The cancel function returned
        // is empty: a queued text is predicted even if its caller stops waiting.
        batcher->add_request(std::move(text), completing_with_record(std::move(done)), Value(), false);
        return {};
    };
}

}  // namespace vk::pipeline
