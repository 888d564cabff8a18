#include "core/parallel.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <exception>
#include <thread>

#include "core/async.hpp"
#include "core/interrupt.hpp"
#include "core/threads.hpp"

namespace vk {

namespace {

// One run, shared by its caller and its workers: a worker still inside an item
// after the caller has left keeps the run, and with item what the item uses,
// alive.
struct ParallelRun {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0, next = 0, ended = 0;
    bool abandoned = false;  // the caller has left: no further item starts
    std::vector<char> finished;
    std::vector<std::exception_ptr> errors;
    std::function<void(std::size_t)> item;
};

void parallel_worker(const std::shared_ptr<ParallelRun>& run) {
    for (;;) {
        std::size_t i;
        {
            std::lock_guard lk(run->mu);
            if (run->abandoned || run->next >= run->n || host_exiting()) return;
            i = run->next++;
        }
        std::exception_ptr error;
        try {
            run->item(i);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lk(run->mu);
            run->errors[i] = std::move(error);
            run->finished[i] = 1;
            ++run->ended;
        }
        run->cv.notify_all();
    }
}

}  // namespace

std::vector<char> in_parallel(const std::shared_ptr<ThreadTally>& tally, std::size_t n, std::size_t workers,
                              const std::string& name, std::function<void(std::size_t)> item,
                              const std::function<bool()>& keep_waiting) {
    if (n == 0) return {};
    auto run = std::make_shared<ParallelRun>();
    run->n = n;
    run->finished.assign(n, 0);
    run->errors.resize(n);
    run->item = std::move(item);
    const std::size_t k = std::min(n, std::max<std::size_t>(1, workers));
    std::vector<std::thread> ts;
    ts.reserve(k);
    auto leave = [&] {
        {
            std::lock_guard lk(run->mu);
            run->abandoned = true;
        }
        // The workers end by themselves; each holds the run and the tally,
        // whose count tells the owner's exit of them.
        for (auto& t : ts) t.detach();
        ts.clear();
    };
    {
        std::lock_guard lk(tally->mu);
        tally->helpers += k;
    }
    std::size_t started = 0;
    try {
        for (; started < k; ++started)
            ts.emplace_back([run, tally, name]() mutable {
                set_thread_name(name);
                parallel_worker(run);
                run.reset();  // what the items used goes before the owner hears this worker ended
                std::lock_guard g(tally->mu);
                --tally->helpers;
                tally->cv.notify_all();
            });
    } catch (...) {
        {
            std::lock_guard lk(tally->mu);
            tally->helpers -= k - started;
            tally->cv.notify_all();
        }
        if (started == 0) throw;
    }
    bool all = false;
    try {
        std::unique_lock lk(run->mu);
        for (;;) {
            if (run->cv.wait_for(lk, kInterruptInterval, [&] { return run->ended == run->n; })) {
                all = true;
                break;
            }
            if (!keep_waiting() || host_exiting()) break;
            lk.unlock();
            check_interrupt();
            lk.lock();
        }
    } catch (...) {
        leave();
        throw;
    }
    if (all) {
        for (auto& t : ts) t.join();
        ts.clear();
    } else {
        leave();
    }
    std::vector<char> finished;
    std::vector<std::exception_ptr> errors;
    {
        std::lock_guard lk(run->mu);
        finished = run->finished;
        for (std::size_t i = 0; i < n; ++i)
            if (finished[i] && run->errors[i]) errors.push_back(run->errors[i]);
    }
    if (!errors.empty()) std::rethrow_exception(errors.front());
    return finished;
}

}  // namespace vk
