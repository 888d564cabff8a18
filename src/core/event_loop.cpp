#include "core/event_loop.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/threads.hpp"

namespace vk {

struct EventLoop::State {
    std::string name;
    asio::io_context ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::mutex mu;                 // guards the fields below
    std::condition_variable ended;
    std::thread th;
    std::thread::id tid;
    bool running = false;          // thread inside run()
    std::uint64_t run_id = 0;
    std::shared_ptr<void> exit_token;  // keeps the loop's exit hook registered
};

namespace {
void stop_state(const std::shared_ptr<EventLoop::State>& st, std::unique_lock<std::mutex>& lk) {
    if (st->guard) st->guard.reset();
    st->ctx.stop();
}

// At host exit the loop is stopped and its thread gets until the deadline to end;
// a thread still busy in a handler then is left to end with the process.
ExitHook loop_exit_hook(const std::shared_ptr<EventLoop::State>& state) {
    std::weak_ptr<EventLoop::State> weak = state;
    ExitHook h;
    h.wake = [weak] {
        if (auto st = weak.lock()) {
            std::unique_lock<std::mutex> lk(st->mu);
            stop_state(st, lk);
        }
    };
    h.wait = [weak](std::chrono::steady_clock::time_point deadline) {
        auto st = weak.lock();
        if (!st) return;
        std::unique_lock<std::mutex> lk(st->mu);
        if (!st->th.joinable() || st->th.get_id() == std::this_thread::get_id()) return;
        if (st->ended.wait_until(lk, deadline, [&] { return !st->running; })) {
            std::thread th = std::move(st->th);
            lk.unlock();
            th.join();
        } else {
            st->th.detach();
        }
    };
    return h;
}
}  // namespace

EventLoop::EventLoop(std::string name) : st_(std::make_shared<State>()) {
    st_->name = std::move(name);
    st_->exit_token = add_exit_hook(loop_exit_hook(st_));
}

EventLoop::~EventLoop() {
    std::unique_lock<std::mutex> lk(st_->mu);
    stop_state(st_, lk);
    if (st_->th.joinable()) st_->th.detach();  // the thread keeps the state alive and ends by itself
}

void EventLoop::start() {
    std::unique_lock<std::mutex> lk(st_->mu);
    if (st_->running || host_exiting()) return;
    if (st_->th.joinable()) {
        // A previous run ended without being joined (stopped from its own thread).
        std::thread old = std::move(st_->th);
        if (old.get_id() == std::this_thread::get_id()) {
            old.detach();
        } else {
            lk.unlock();  // the ending thread takes the mutex on its way out
            old.join();
            lk.lock();
            if (st_->running) return;  // another caller started it meanwhile
        }
    }
    st_->ctx.restart();
    st_->guard.emplace(st_->ctx.get_executor());
    st_->running = true;
    std::uint64_t id = ++st_->run_id;
    auto st = st_;
    st_->th = std::thread([st, id] {
        set_thread_name(st->name);
        {
            std::lock_guard<std::mutex> g(st->mu);
            st->tid = std::this_thread::get_id();
        }
        for (;;) {
            try {
                st->ctx.run();
                break;
            } catch (const std::exception& e) {
                // A handler must not end the loop; report and keep serving.
                if (!host_exiting()) io::log_error(std::string("[-] Event loop ") + st->name + " handler error: " + e.what());
            }
        }
        std::lock_guard<std::mutex> g(st->mu);
        if (st->run_id == id) st->running = false;
        st->tid = std::thread::id();
        st->ended.notify_all();
    });
}

void EventLoop::stop() {
    std::unique_lock<std::mutex> lk(st_->mu);
    stop_state(st_, lk);
    if (!st_->th.joinable()) return;
    if (st_->th.get_id() == std::this_thread::get_id()) return;  // joined by the next start()
    std::thread th = std::move(st_->th);
    lk.unlock();
    th.join();
}

bool EventLoop::wait_ended(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(st_->mu);
    if (st_->tid == std::this_thread::get_id()) return false;
    auto ended = [&] { return !st_->running; };
    bool ok = host_exiting() ? st_->ended.wait_until(lk, deadline, ended)
                             : interruptible_wait_until(st_->ended, lk, deadline, ended);
    if (!ok) return false;
    if (st_->th.joinable() && st_->th.get_id() != std::this_thread::get_id()) {
        std::thread th = std::move(st_->th);
        lk.unlock();
        th.join();
    }
    return true;
}

bool EventLoop::running() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->running;
}

bool EventLoop::in_loop_thread() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->tid == std::this_thread::get_id();
}

const std::string& EventLoop::name() const { return st_->name; }
asio::io_context& EventLoop::context() { return st_->ctx; }
asio::io_context::executor_type EventLoop::executor() { return st_->ctx.get_executor(); }

namespace {
struct LoopExecutor final : Executor {
    std::shared_ptr<EventLoop::State> st;
    explicit LoopExecutor(std::shared_ptr<EventLoop::State> s) : st(std::move(s)) {}
    void post(std::function<void()> fn) override { asio::post(st->ctx, std::move(fn)); }
    bool live() const override {
        std::lock_guard<std::mutex> g(st->mu);
        return st->running;
    }
    bool in_thread() const override {
        std::lock_guard<std::mutex> g(st->mu);
        return st->tid == std::this_thread::get_id();
    }
    CancelFn call_later(double seconds, std::function<void()> fn) override {
        // Only the loop owns the timer (through its pending wait): a timer must
        // not outlive its io_context, and the cancel hook may be dropped
        // anywhere, after the loop's state is gone.
        auto timer = std::make_shared<asio::steady_timer>(st->ctx);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9))));
        std::weak_ptr<asio::steady_timer> weak_timer = timer;
        timer->async_wait([timer, cancelled, fn = std::move(fn)](const std::error_code& ec) {
            if (!ec && !cancelled->load()) fn();
        });
        auto weak_st = std::weak_ptr<EventLoop::State>(st);
        return [weak_timer, cancelled, weak_st] {
            if (cancelled->exchange(true)) return;
            if (auto s = weak_st.lock())
                asio::post(s->ctx, [weak_timer] {
                    if (auto t = weak_timer.lock()) t->cancel();
                });
        };
    }
};
}  // namespace

ExecutorRef EventLoop::executor_ref() { return std::make_shared<LoopExecutor>(st_); }

asio::thread_pool& shared_executor() {
    static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace vk
