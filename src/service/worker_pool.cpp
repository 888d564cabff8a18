#include "service/worker_pool.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "service/task_threads.hpp"

namespace vk {

namespace {
using Clock = std::chrono::steady_clock;

enum class SlotState { Waiting, Busy, Between, Backoff, Dead, Off };

struct Slot {
    std::uint64_t gen = 0;  // changes when the worker's current step is abandoned
    std::uint64_t waits = 0;  // counts the worker's looks for a request and the hand-overs
    SlotState state = SlotState::Off;
    WorkerPool::PredictFn fn;
    std::shared_ptr<AsyncRequest> req;  // the request being predicted
    Clock::time_point deadline{};
    CancelFn getter_cancel, backoff_cancel;
    std::int64_t consecutive = 0;
    std::vector<Done> end_waiters;
};

double round1(double x) { return std::stod(pyfmt::format(x, ".1f")); }

std::string id_of(const std::shared_ptr<AsyncRequest>& r) {
    Value v = r->get(&AsyncRequest::request_id);
    return v.text() ? *v.text() : std::string();
}
}  // namespace

struct WorkerPool::Impl {
    mutable std::mutex mu;
    bool running = false;
    std::vector<Slot> slots;
    std::vector<std::int64_t> error_counts;
    std::vector<double> last_active;
    std::uint64_t next_gen = 0;  // worker steps are told apart across restarts
    int injected = 0;
    std::int64_t injected_worker = -1;
    std::string injected_text;
    std::unique_ptr<TaskThreads> threads;
    // One timer for every worker's time limit, on the queue's loop.
    std::shared_ptr<asio::steady_timer> timer;
    bool armed = false;
    Clock::time_point armed_at{};
};

WorkerPool::WorkerPool(std::shared_ptr<AsyncResultQueue> queue, std::int64_t num_workers, std::int64_t max_errors)
    : queue_(std::move(queue)), num_workers_(num_workers), max_errors_(max_errors), d_(std::make_shared<Impl>()) {
    const std::size_t n = num_workers > 0 ? static_cast<std::size_t>(num_workers) : 0;
    d_->error_counts.assign(n, 0);
    d_->last_active.assign(n, 0.0);
    // Room for one stuck prediction per worker beside the running ones.
    d_->threads = std::make_unique<TaskThreads>("WorkerPool", static_cast<int>(std::max<std::size_t>(1, 2 * n)));
}

WorkerPool::~WorkerPool() = default;

std::shared_ptr<WorkerPool> WorkerPool::create(std::shared_ptr<AsyncResultQueue> queue, std::int64_t num_workers,
                                               std::int64_t max_consecutive_errors) {
    return std::shared_ptr<WorkerPool>(new WorkerPool(std::move(queue), num_workers, max_consecutive_errors));
}

bool WorkerPool::running() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->running;
}
std::vector<std::int64_t> WorkerPool::error_counts() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->error_counts;
}
std::vector<double> WorkerPool::last_active() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->last_active;
}
int WorkerPool::busy_threads() const { return d_->threads->busy(); }

void WorkerPool::inject_step_errors(int count, std::string text, std::int64_t worker) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->injected = count;
    d_->injected_worker = worker;
    d_->injected_text = std::move(text);
}

WorkerPoolHealth WorkerPool::health() const {
    WorkerPoolHealth h;
    const double now = wall_time();
    std::lock_guard<std::mutex> g(d_->mu);
    h.num_workers = num_workers_;
    for (auto& s : d_->slots) (s.state == SlotState::Dead ? h.dead_workers : h.active_workers) += 1;
    h.worker_error_counts = d_->error_counts;
    for (double t : d_->last_active) h.worker_idle_seconds.push_back(round1(now - t));
    h.is_running = d_->running;
    return h;
}

// ---- the workers --------------------------------------------------------------------------------

namespace {

struct Ops {
    std::shared_ptr<WorkerPool> pool;
    WorkerPool::Impl* d;
    std::shared_ptr<AsyncResultQueue> q;
    std::int64_t max_errors;

    bool current(std::size_t idx, std::uint64_t gen) const {
        return d->running && idx < d->slots.size() && d->slots[idx].gen == gen &&
               d->slots[idx].state != SlotState::Dead && d->slots[idx].state != SlotState::Off;
    }

    // Makes the request the worker's own: stamps the worker, sets PROCESSING
    // (a request that is no longer PENDING is skipped) and arms its time limit.
    bool take(std::size_t idx, std::uint64_t gen, const std::shared_ptr<AsyncRequest>& r) {
        bool stale = false, stopping = false;
        {
            std::lock_guard<std::mutex> g(d->mu);
            stale = !current(idx, gen);
            stopping = !d->running;
            if (!stale) d->last_active[idx] = wall_time();
        }
        if (stale) {
            // The request left the pending queue for this worker, which has been
            // stopped meanwhile: a stopping pool fails it at once, a running one
            // gives it to the next worker. Dropped, it would wait for the sweep.
            if (stopping) q->mark_failed(id_of(r), "cancelled");
            else q->put_back(r);
            return false;
        }
        if (!q->begin_processing(r)) return false;
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(30.0 * result_queue_time_scale()));
        bool arm = false, lost = false;
        {
            std::lock_guard<std::mutex> g(d->mu);
            if (!current(idx, gen)) {
                lost = true;
            } else {
                auto& s = d->slots[idx];
                s.state = SlotState::Busy;
                s.req = r;
                s.deadline = deadline;
                if (!d->armed || deadline < d->armed_at) {
                    d->armed = true;
                    d->armed_at = deadline;
                    arm = true;
                }
            }
        }
        if (lost) {
            // Stopped between the two steps: the request was never predicted.
            q->mark_failed(id_of(r), "cancelled");
            return false;
        }
        if (arm) rearm();
        return true;
    }

    // The worker's next request: now (returned, already taken) or later (the
    // queue hands it over and the prediction is posted to a thread).
    std::shared_ptr<AsyncRequest> next(std::size_t idx, std::uint64_t gen) {
        for (;;) {
            std::string injected;
            std::uint64_t wait = 0;
            {
                std::lock_guard<std::mutex> g(d->mu);
                if (!current(idx, gen)) return nullptr;
                d->slots[idx].state = SlotState::Between;
                wait = ++d->slots[idx].waits;
                if (d->injected > 0 &&
                    (d->injected_worker < 0 || d->injected_worker == static_cast<std::int64_t>(idx))) {
                    --d->injected;
                    injected = d->injected_text;
                }
            }
            if (!injected.empty()) {
                step_error(idx, gen, injected);
                return nullptr;
            }
            Ops self = *this;
            CancelFn cancel;
            auto r = q->take_or_wait(
                [self, idx, gen](std::shared_ptr<AsyncRequest> req) mutable { self.handed(idx, gen, std::move(req)); },
                &cancel);
            if (!r) {
                bool drop;
                {
                    std::lock_guard<std::mutex> g(d->mu);
                    drop = !current(idx, gen);
                    // A submitter may have handed a request over already (the
                    // worker is busy with it then, or has gone on): only a worker
                    // whose look is still the latest is waiting.
                    if (!drop && d->slots[idx].waits == wait) {
                        d->slots[idx].state = SlotState::Waiting;
                        d->slots[idx].getter_cancel = cancel;
                    }
                }
                if (drop && cancel) cancel();
                return nullptr;
            }
            if (take(idx, gen, r)) return r;
        }
    }

    // A request handed over by the queue (on the submitter's thread).
    void handed(std::size_t idx, std::uint64_t gen, std::shared_ptr<AsyncRequest> r) {
        bool ours;
        {
            std::lock_guard<std::mutex> g(d->mu);
            ours = current(idx, gen);
            if (ours) {
                d->slots[idx].getter_cancel = nullptr;
                ++d->slots[idx].waits;  // the wait is over, whether or not it was seen to begin
            }
        }
        if (!ours) {
            q->put_back(r);  // the worker has gone: the next one takes it
            return;
        }
        if (!take(idx, gen, r)) r = next(idx, gen);
        if (r) post(idx, gen, std::move(r));
    }

    void post(std::size_t idx, std::uint64_t gen, std::shared_ptr<AsyncRequest> r) {
        Ops self = *this;
        d->threads->post([self, idx, gen, r]() mutable { self.run(idx, gen, std::move(r)); });
    }

    void kick(std::size_t idx, std::uint64_t gen) {
        if (auto r = next(idx, gen)) post(idx, gen, std::move(r));
    }

    // On a pool thread: predicts, reports, and goes on while requests wait.
    void run(std::size_t idx, std::uint64_t gen, std::shared_ptr<AsyncRequest> r) {
        while (r) {
            WorkerPool::PredictFn fn;
            {
                std::lock_guard<std::mutex> g(d->mu);
                // Abandoned while it waited for a thread (stop, or its limit ran out).
                if (!current(idx, gen) || d->slots[idx].req != r) return;
                fn = d->slots[idx].fn;
            }
            Outcome o;
            try {
                o = Outcome::of(fn(r));
            } catch (...) {
                o = Outcome::fail(std::current_exception());
            }
            r = finish(idx, gen, r, std::move(o));
        }
    }

    std::shared_ptr<AsyncRequest> finish(std::size_t idx, std::uint64_t gen, const std::shared_ptr<AsyncRequest>& r,
                                         Outcome o) {
        {
            std::lock_guard<std::mutex> g(d->mu);
            if (!current(idx, gen) || d->slots[idx].req != r) return nullptr;  // its answer is no longer wanted
            d->slots[idx].req = nullptr;
            d->slots[idx].state = SlotState::Between;
        }
        const std::string id = id_of(r);
        bool reset = true;
        try {
            if (o.ok()) {
                q->complete(id, std::move(o.value));
            } else if (is_timeout_error(o.error)) {
                timed_out_line(idx, id);
                q->mark_failed(id, "timeout");
                reset = false;
            } else {
                q->mark_failed(id, error_text(o.error));
            }
        } catch (const std::exception&) {
            try {
                q->mark_failed(id, error_text(std::current_exception()));
            } catch (const std::exception&) {
                step_error(idx, gen, error_text(std::current_exception()));
                return nullptr;
            }
        }
        if (reset) {
            std::lock_guard<std::mutex> g(d->mu);
            if (idx < d->slots.size() && d->slots[idx].gen == gen) d->slots[idx].consecutive = 0;
        }
        return next(idx, gen);
    }

    void timed_out_line(std::size_t idx, const std::string& id) {
        io::log_warning("[=] Worker " + std::to_string(idx) + ": request " + id +
                        " timed out after 30s; its prediction thread may still be running in the background, "
                        "since threads cannot be stopped forcibly. Make the prediction function more responsive "
                        "so that such threads do not pile up.");
    }

    // A failure of the worker's own steps: counted, logged, paced, and after too
    // many in a row the worker ends.
    void step_error(std::size_t idx, std::uint64_t gen, const std::string& text) {
        std::int64_t n;
        {
            std::lock_guard<std::mutex> g(d->mu);
            if (!current(idx, gen)) return;
            n = ++d->slots[idx].consecutive;
            d->error_counts[idx] = n;
        }
        io::log_error("[=] Worker " + std::to_string(idx) + " error (" + std::to_string(n) + "/" +
                      std::to_string(max_errors) + "): " + text);
        if (n >= max_errors) {
            io::log_error("[!!] Worker " + std::to_string(idx) + " exceeded " + std::to_string(max_errors) +
                          " consecutive errors — stopping this worker to avoid runaway resource use. Pool now "
                          "running with reduced capacity.");
            std::vector<Done> ended;
            {
                std::lock_guard<std::mutex> g(d->mu);
                if (!current(idx, gen)) return;
                d->slots[idx].state = SlotState::Dead;
                ended.swap(d->slots[idx].end_waiters);
            }
            for (auto& e : ended) e(Outcome::of(Value()));
            return;
        }
        const double pause = std::min(0.1 * std::pow(2.0, static_cast<double>(n)), 5.0) * result_queue_time_scale();
        Ops self = *this;
        CancelFn c = q->loop()->executor_ref()->call_later(pause, [self, idx, gen]() mutable { self.kick(idx, gen); });
        bool drop;
        {
            std::lock_guard<std::mutex> g(d->mu);
            drop = !current(idx, gen);
            if (!drop) {
                d->slots[idx].state = SlotState::Backoff;
                d->slots[idx].backoff_cancel = c;
            }
        }
        if (drop && c) c();
    }

    // ---- time limits: one timer on the queue's loop at the earliest deadline ----
    void rearm() {
        Ops self = *this;
        q->loop()->post([self]() mutable {
            std::lock_guard<std::mutex> g(self.d->mu);
            if (!self.d->armed) return;
            if (!self.d->timer) self.d->timer = std::make_shared<asio::steady_timer>(self.q->loop()->context());
            self.d->timer->expires_at(self.d->armed_at);
            std::weak_ptr<WorkerPool> weak = self.pool;
            auto* d = self.d;
            auto q = self.q;
            auto me = self.max_errors;
            self.d->timer->async_wait([weak, d, q, me](const std::error_code& ec) {
                if (ec) return;
                if (auto p = weak.lock()) Ops{p, d, q, me}.deadline_passed();
            });
        });
    }

    void deadline_passed() {
        std::vector<std::pair<std::size_t, std::shared_ptr<AsyncRequest>>> late;
        std::vector<std::uint64_t> gens;
        bool again = false;
        {
            std::lock_guard<std::mutex> g(d->mu);
            const auto now = Clock::now();
            d->armed = false;
            for (std::size_t i = 0; i < d->slots.size(); ++i) {
                auto& s = d->slots[i];
                if (s.state != SlotState::Busy || !s.req) continue;
                if (s.deadline <= now) {
                    late.emplace_back(i, std::move(s.req));
                    s.req = nullptr;
                    s.state = SlotState::Between;
                    s.gen = ++d->next_gen;  // the late answer is dropped
                    gens.push_back(s.gen);
                } else if (!d->armed || s.deadline < d->armed_at) {
                    d->armed = true;
                    d->armed_at = s.deadline;
                }
            }
            again = d->armed;
        }
        if (again) rearm();
        for (std::size_t k = 0; k < late.size(); ++k) {
            const auto [idx, r] = late[k];
            const std::string id = id_of(r);
            timed_out_line(idx, id);
            q->mark_failed(id, "timeout");
            kick(idx, gens[k]);
        }
    }
};

}  // namespace

bool WorkerPool::start(PredictFn fn) {
    std::vector<std::pair<std::size_t, std::uint64_t>> kicks;
    bool duplicate = false;
    {
        std::lock_guard<std::mutex> g(d_->mu);
        if (d_->running) {
            duplicate = true;
        } else {
            d_->running = true;
            const std::size_t n = num_workers_ > 0 ? static_cast<std::size_t>(num_workers_) : 0;
            d_->error_counts.assign(n, 0);
            d_->last_active.assign(n, wall_time());
            d_->slots.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                auto& s = d_->slots[i];
                s.fn = fn;
                s.state = SlotState::Between;
                s.consecutive = 0;
                s.gen = ++d_->next_gen;
                kicks.emplace_back(i, s.gen);
            }
        }
    }
    if (duplicate) {
        io::log_warning("[=] WorkerPool.start() called while already running — ignoring duplicate start");
        return false;
    }
    // A queue that runs already keeps its settings and its background tasks.
    queue_->start(std::nullopt, std::nullopt);
    io::log_info("[=] WorkerPool started with " + std::to_string(num_workers_) + " workers");
    Ops ops{shared_from_this(), d_.get(), queue_, max_errors_};
    for (auto [i, gen] : kicks) ops.kick(i, gen);
    return true;
}

void WorkerPool::stop(Done done) {
    {
        std::lock_guard<std::mutex> g(d_->mu);
        d_->running = false;
    }
    auto self = shared_from_this();
    queue_->stop([self, done](Outcome) {
        std::vector<CancelFn> cancels;
        std::vector<std::shared_ptr<AsyncRequest>> busy;
        std::vector<Done> ended;
        std::vector<Slot> gone;
        {
            std::lock_guard<std::mutex> g(self->d_->mu);
            for (auto& s : self->d_->slots) {
                s.gen = ++self->d_->next_gen;
                cancels.push_back(std::move(s.getter_cancel));
                cancels.push_back(std::move(s.backoff_cancel));
                if (s.req) busy.push_back(std::move(s.req));  // taken, not yet reported
                for (auto& e : s.end_waiters) ended.push_back(std::move(e));
                s.end_waiters.clear();
                s.state = SlotState::Off;
            }
            gone.swap(self->d_->slots);
            self->d_->armed = false;
        }
        for (auto& c : cancels)
            if (c) c();
        for (auto& r : busy) self->queue_->mark_failed(id_of(r), "cancelled");
        gone.clear();
        for (auto& e : ended) e(Outcome::of(Value()));
        io::log_info("[=] WorkerPool stopped, all workers cleared");
        done(Outcome::of(Value()));
    });
}

CancelFn WorkerPool::run_worker(PredictFn fn, std::int64_t idx, Done done) {
    std::uint64_t revive = 0;
    std::shared_ptr<int> token = std::make_shared<int>(0);
    {
        std::lock_guard<std::mutex> g(d_->mu);
        if (!d_->running) {
            // nothing to run
        } else if (idx < 0 || idx >= static_cast<std::int64_t>(d_->slots.size())) {
            throw IndexError("list assignment index out of range");
        } else {
            auto& s = d_->slots[static_cast<std::size_t>(idx)];
            if (s.state == SlotState::Dead) {
                s.fn = std::move(fn);
                s.consecutive = 0;
                s.state = SlotState::Between;
                s.gen = ++d_->next_gen;
                revive = s.gen;
            }
            s.end_waiters.push_back(std::move(done));
            done = nullptr;
        }
    }
    if (done) {
        done(Outcome::of(Value()));
        return {};
    }
    if (revive) Ops{shared_from_this(), d_.get(), queue_, max_errors_}.kick(static_cast<std::size_t>(idx), revive);
    return {};
}

}  // namespace vk
