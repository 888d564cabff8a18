/*
 * Runs posted tasks on detached threads that share one State through a shared_ptr, so a thread
 * does not depend on the owner object. post() queues a task under mu and then wakes an idle thread
 * or adds one; thread_main() takes tasks from the front and runs them unlocked. The stopping flag,
 * set by stop() or by the exit hook, makes a thread leave the next time it looks at the state.
 */
#include "service/task_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/async.hpp"
#include "core/threads.hpp"

namespace vk {

struct TaskThreads::State {
    std::string name;
    int max_threads = 1;
    mutable std::mutex mu;
    std::condition_variable cv, gone;
    std::deque<std::function<void()>> tasks;
    int threads = 0, idle = 0, running = 0;
    bool stopping = false;
    std::shared_ptr<void> exit_token;
};

namespace {
void thread_main(std::shared_ptr<TaskThreads::State> st) {
    set_thread_name(st->name);
    std::unique_lock<std::mutex> lk(st->mu);
    for (;;) {
        ++st->idle;
        st->cv.wait(lk, [&] { return st->stopping || !st->tasks.empty() || host_exiting(); });
        --st->idle;
        if (st->stopping || host_exiting()) break;
        std::function<void()> fn = std::move(st->tasks.front());
        st->tasks.pop_front();
        ++st->running;
        lk.unlock();
        fn();
        fn = nullptr;  // whatever it held goes before the lock is taken again
        lk.lock();
        --st->running;
    }
    --st->threads;
    st->gone.notify_all();
}
}  // namespace

TaskThreads::TaskThreads(std::string name, int max_threads) : st_(std::make_shared<State>()) {
    st_->name = std::move(name);
    st_->max_threads = max_threads < 1 ? 1 : max_threads;
    std::weak_ptr<State> weak = st_;
    st_->exit_token = add_exit_hook(ExitHook{
        [weak] {
            if (auto s = weak.lock()) {
                std::lock_guard<std::mutex> g(s->mu);
                s->stopping = true;
                s->cv.notify_all();
            }
        },
        [weak](std::chrono::steady_clock::time_point deadline) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock<std::mutex> lk(s->mu);
            // Threads inside a task are left to end with the process.
            s->gone.wait_until(lk, deadline, [&] { return s->threads <= s->running; });
        }});
}

TaskThreads::~TaskThreads() { stop(); }

void TaskThreads::post(std::function<void()> fn) {
    // Declared outside the locked block, so a refused task is destroyed with mu free.
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> g(st_->mu);
        if (st_->stopping || host_exiting()) {
            dropped = std::move(fn);
        } else {
            st_->tasks.push_back(std::move(fn));
            // A woken thread counts as idle until it gets the lock, so idle is compared with the
            // whole backlog. With idle 1 and two tasks queued, 1 >= 2 fails and another thread is
            // added if the bound allows.
            if (st_->idle >= static_cast<int>(st_->tasks.size()) || st_->threads >= st_->max_threads) {
                st_->cv.notify_one();
                return;
            }
            ++st_->threads;
        }
    }
    if (dropped) return;
    try {
        std::thread(thread_main, st_).detach();
    } catch (...) {
        std::lock_guard<std::mutex> g(st_->mu);
        // Takes back the count reserved above; if other threads exist, the task stays queued for
        // them.
        --st_->threads;
        if (st_->threads == 0) throw;  // nobody would ever run the task
    }
}

int TaskThreads::busy() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->running;
}

void TaskThreads::stop() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> g(st_->mu);
    st_->stopping = true;
    dropped.swap(st_->tasks);
    st_->cv.notify_all();
    // dropped tasks are destroyed after the lock (declared first)
}

}  // namespace vk
