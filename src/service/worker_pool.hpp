// WorkerPool: a fixed number of workers that take pending requests from an
// AsyncResultQueue, run the prediction function for each on a dedicated bounded
// set of threads ("WorkerPool", never the shared model executor) within a time
// limit, and report the result or the failure to the queue.
//
// A worker is a small state machine, not a thread: it waits for a request
// without holding any thread, runs the prediction on a pool thread and, when the
// queue has more, goes straight on with the next one on that thread. The time
// limits of all workers share one timer on the queue's loop; back-off pauses are
// timers there too. stop() cancels every worker at once: a request being
// predicted is failed with "cancelled" (its thread finishes alone and its answer
// is dropped). A worker that exceeds its error limit stays dead and shows in the
// health view.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/fields.hpp"
#include "service/result_queue.hpp"

namespace vk {

struct WorkerPoolHealth {
    std::int64_t num_workers = 0, active_workers = 0, dead_workers = 0;
    std::vector<std::int64_t> worker_error_counts;
    std::vector<double> worker_idle_seconds;
    bool is_running = false;

    static constexpr auto fields() {
        using H = WorkerPoolHealth;
        return std::tuple{field("num_workers", &H::num_workers), field("active_workers", &H::active_workers),
                          field("dead_workers", &H::dead_workers),
                          field("worker_error_counts", &H::worker_error_counts),
                          field("worker_idle_seconds", &H::worker_idle_seconds), field("is_running", &H::is_running)};
    }
};

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    // The prediction of one request, run on a pool thread: its result (a
    // mapping), or an error. A TimeoutError counts as the time limit running out.
    using PredictFn = std::function<Value(const std::shared_ptr<AsyncRequest>&)>;

    static std::shared_ptr<WorkerPool> create(std::shared_ptr<AsyncResultQueue> queue, std::int64_t num_workers,
                                              std::int64_t max_consecutive_errors);
    ~WorkerPool();

    // Starts the workers and then the queue (a queue that runs already is left as
    // it is). False, with the duplicate-start warning, when the pool runs.
    bool start(PredictFn fn);
    // Stops the queue, then cancels every worker; done once both are over.
    void stop(Done done);
    WorkerPoolHealth health() const;
    bool running() const;
    std::int64_t num_workers() const { return num_workers_; }
    std::int64_t max_consecutive_errors() const { return max_errors_; }
    std::vector<std::int64_t> error_counts() const;
    std::vector<double> last_active() const;
    const std::shared_ptr<AsyncResultQueue>& queue() const { return queue_; }
    // Prediction threads running now.
    int busy_threads() const;

    // Worker `idx` of a running pool: revived with fn when it has died; done when
    // it ends (dead, or the pool stops). At once when the pool is not running.
    CancelFn run_worker(PredictFn fn, std::int64_t idx, Done done);

    // Tests: the next `count` worker-level steps of worker `worker` (any worker
    // when negative) fail with `text`.
    void inject_step_errors(int count, std::string text, std::int64_t worker = -1);

    struct Impl;

private:
    WorkerPool(std::shared_ptr<AsyncResultQueue> queue, std::int64_t num_workers, std::int64_t max_errors);
    std::shared_ptr<AsyncResultQueue> queue_;
    std::int64_t num_workers_, max_errors_;
    std::shared_ptr<Impl> d_;
};

}  // namespace vk
