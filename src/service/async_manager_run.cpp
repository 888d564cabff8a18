// PipelineAsyncManager's lifecycle: start under the throttle, the failure
// breaker and the machine's resource limits; the event-loop thread
// "AsyncLoopThread", the queue worker "QueueWorker" and the health monitor
// "HealthMonitor"; task tracking, statistics and the idle wait; recovery of a
// loop that died; stop, and the finaliser.
//
// Every start makes a new run (its loop and threads). A stop ends only the run
// it found, and a start that finds a stop under way waits for it to end, so a
// stop never clears what a newer start made. The queue worker and the health
// monitor of a run leave as soon as their run is no longer the current one, so
// one of each serves at a time.
//
// Every wait (the health sleep, the worker's take, the idle wait, the wait for
// the loop and for a stop under way, the processor sample) is woken by stop and
// at host exit, and ends on Ctrl-C in the host's main thread. No host code runs
// and no log line is written while a C++ mutex is held.
#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "core/threads.hpp"
#include "service/async_manager.hpp"

namespace vk::service {

namespace {

LifecycleHooks g_hooks;

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
    if (!(seconds > 0)) return Clock::now();
    if (seconds > 1e9) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string state_text(WrapperState s) { return "WrapperState." + std::string(enum_name(s)); }

bool serving(WrapperState s) { return s == WrapperState::STARTING || s == WrapperState::RUNNING; }

// A native thread of the manager; it names itself and may be waited for with a
// deadline. Never joined from its own thread; detached when dropped.
class NativeThread final : public ManagerThread {
public:
    NativeThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
        auto st = state_;
        th_ = std::thread([st, name = name_, body = std::move(body)]() mutable {
            set_thread_name(name);
            {
                std::lock_guard lk(st->mu);
                st->tid = std::this_thread::get_id();
            }
            st->cv.notify_all();
            try {
                body();
            } catch (...) {
                // The bodies catch their own errors; nothing may leave a thread.
            }
            body = nullptr;  // what the body held goes before the thread counts as ended
            {
                std::lock_guard lk(st->mu);
                st->ended = true;
            }
            st->cv.notify_all();
        });
        // Launched means named and running, as the system shows it.
        std::unique_lock lk(state_->mu);
        state_->cv.wait(lk, [&] { return state_->tid != std::thread::id() || state_->ended; });
    }
    ~NativeThread() override {
        if (th_.joinable()) th_.detach();
    }
    const std::string& name() const override { return name_; }
    bool alive() const override {
        std::lock_guard lk(state_->mu);
        return !state_->ended;
    }
    bool is_current() const override {
        std::lock_guard lk(state_->mu);
        return state_->tid == std::this_thread::get_id();
    }
    bool wait_until(Clock::time_point deadline) override {
        if (is_current()) return false;
        std::unique_lock lk(state_->mu);
        auto ended = [&] { return state_->ended; };
        if (!(host_exiting() ? state_->cv.wait_until(lk, deadline, ended)
                             : interruptible_wait_until(state_->cv, lk, deadline, ended)))
            return false;
        lk.unlock();
        std::lock_guard j(join_mu_);
        if (th_.joinable() && th_.get_id() != std::this_thread::get_id()) th_.join();
        return true;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
        std::thread::id tid;
    };
    const std::string name_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::mutex join_mu_;
    std::thread th_;
};

// The event loop's thread, owned by the EventLoop itself.
class LoopThread final : public ManagerThread {
public:
    explicit LoopThread(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
    const std::string& name() const override { return loop_->name(); }
    bool alive() const override { return loop_->running(); }
    bool is_current() const override { return loop_->in_loop_thread(); }
    bool wait_until(Clock::time_point deadline) override {
        if (is_current()) return false;
        return loop_->wait_ended(deadline);
    }

private:
    std::shared_ptr<EventLoop> loop_;
};

// Asks a loop to stop from any thread: the stop is queued behind what was
// posted before it, and runs on the loop's own thread.
void post_loop_stop(const std::shared_ptr<EventLoop>& loop) {
    std::weak_ptr<EventLoop> weak = loop;
    loop->post([weak] {
        if (auto l = weak.lock()) l->stop();
    });
}

// ---- system metrics ------------------------------------------------------------------------------

struct CpuTimes {
    unsigned long long busy = 0, total = 0;
};

CpuTimes read_cpu_times() {
    std::ifstream f("/proc/stat");
    std::string label;
    if (!(f >> label) || label != "cpu") throw std::runtime_error("cannot read the processor times from /proc/stat");
    unsigned long long v[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // user nice system idle iowait irq softirq steal
    for (int i = 0; i < 8; ++i) {
        if (!(f >> v[i])) {
            if (i < 4) throw std::runtime_error("cannot read the processor times from /proc/stat");
            v[i] = 0;
        }
    }
    CpuTimes t;
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    return t;
}

double memory_percent() {
    std::ifstream f("/proc/meminfo");
    std::string line;
    double total = -1, avail = -1;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string key;
        double kb = 0;
        in >> key >> kb;
        if (key == "MemTotal:") total = kb;
        else if (key == "MemAvailable:") avail = kb;
    }
    if (!(total > 0) || avail < 0) throw std::runtime_error("cannot read MemTotal and MemAvailable from /proc/meminfo");
    return (total - avail) / total * 100.0;
}

double round1(double x) { return std::nearbyint(x * 10.0) / 10.0; }

}  // namespace

void set_lifecycle_hooks(const LifecycleHooks& h) { g_hooks = h; }

// What one start launched.
struct ManagerRun {
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<ManagerThread> loop_thread, worker, monitor;
    std::atomic<bool> loop_up{false};  // the loop has run its first handler
    std::optional<std::string> method;
    bool trusted = false;  // started with an accepted bootstrap token
};

// ---- reading the run -----------------------------------------------------------------------------

std::shared_ptr<ManagerRun> AsyncManager::current_run() const {
    std::lock_guard lk(run_mu_);
    return run_;
}

std::shared_ptr<EventLoop> AsyncManager::loop() const {
    auto run = current_run();
    if (!run || !run->loop || !run->loop_up.load() || !run->loop->running()) return nullptr;
    return run->loop;
}

std::optional<bool> AsyncManager::loop_running() const {
    auto l = loop();
    if (!l) return std::nullopt;
    return l->running();
}

// The run's thread references change under run_mu_ (a launcher may replace one).
std::shared_ptr<ManagerThread> AsyncManager::loop_thread() const {
    std::lock_guard lk(run_mu_);
    return run_ ? run_->loop_thread : nullptr;
}

std::shared_ptr<ManagerThread> AsyncManager::queue_worker() const {
    std::lock_guard lk(run_mu_);
    return run_ ? run_->worker : nullptr;
}

std::shared_ptr<ManagerThread> AsyncManager::health_thread() const {
    std::lock_guard lk(run_mu_);
    return run_ ? run_->monitor : nullptr;
}

namespace {
std::vector<std::shared_ptr<ManagerThread>> threads_of(std::mutex& mu, const ManagerRun& run) {
    std::lock_guard lk(mu);
    return {run.loop_thread, run.worker, run.monitor};
}
}  // namespace

void AsyncManager::start_queue_worker(const std::optional<std::string>& method) {
    auto run = current_run();
    if (!run) throw std::runtime_error("[-] The manager has no event loop: start() launches its threads");
    auto self = shared_from_this();
    auto th = std::make_shared<NativeThread>("QueueWorker", [self, run, method] { self->queue_worker_body(run, method); });
    std::lock_guard lk(run_mu_);
    run->worker = std::move(th);  // an earlier worker is not looked for
}

void AsyncManager::start_health_monitor() {
    auto run = current_run();
    if (!run) throw std::runtime_error("[-] The manager has no event loop: start() launches its threads");
    auto self = shared_from_this();
    auto th = std::make_shared<NativeThread>("HealthMonitor", [self, run] { self->health_monitor_body(run); });
    std::lock_guard lk(run_mu_);
    run->monitor = std::move(th);
}

void AsyncManager::notify_activity() {
    {
        std::lock_guard lk(wake_mu_);
        ++activity_;
    }
    wake_cv_.notify_all();
}

std::shared_ptr<LoopFuture> AsyncManager::submit_to_loop(std::function<CancelFn(Done)> begin) {
    auto l = loop();
    if (!l) throw std::runtime_error("[-] Event loop not available");
    auto fut = LoopFuture::make();
    l->post([fut, begin = std::move(begin)]() mutable {
        if (fut->done()) return;  // cancelled before it began
        CancelFn c = begin([fut](Outcome o) { fut->set_outcome(std::move(o)); });
        fut->set_cancel_hook(std::move(c));
    });
    return fut;
}

// ---- start ---------------------------------------------------------------------------------------

bool AsyncManager::start(double timeout, std::optional<std::string> method,
                         std::optional<std::string_view> bootstrap_token) {
    return start_inner(timeout, std::move(method), bootstrap_token, false);
}

bool AsyncManager::start_inner(double timeout, std::optional<std::string> method,
                               std::optional<std::string_view> bootstrap_token, bool trusted_restart) {
    const bool hardened = security_level == SecurityLevel::HARDENED;
    bool trusted = trusted_restart;
    if (hardened && !trusted_restart) {
        if (!validate_bootstrap_token(bootstrap_token)) {
            io::log_error("[=] Bootstrap token required for HARDENED security level");
            return false;
        }
        trusted = true;
    }

    // Steps under the lock: the state test, the throttle, the breaker, STARTING.
    // Their log lines and audit entries follow the unlock, in the same order.
    std::vector<std::pair<io::Level, std::string>> lines;
    std::optional<std::pair<std::string, AuditDetails>> audit_entry;
    bool refused = false, answered = false, half_open = false;
    for (;;) {
        std::unique_lock lk(lock);
        const WrapperState found = state.load();
        if (found == WrapperState::STOPPING) {
            // A stop is under way: wait for it to end, then start afresh.
            if (stopping_thread_ == std::this_thread::get_id()) {
                lk.unlock();
                io::log_warning("[-] Cannot start while this thread is stopping the manager");
                return false;
            }
            std::unique_lock w(wake_mu_);
            lk.unlock();
            interruptible_wait_until(wake_cv_, w, Clock::time_point::max(), [&] {
                return state.load() != WrapperState::STOPPING || host_exiting();
            });
            if (host_exiting()) return false;
            continue;
        }
        if (serving(found)) {
            lines.emplace_back(io::Level::Warning, "[=] AsyncWrapper already in state: " + state_text(found));
            answered = true;
            break;
        }
        const double now = wall_time();
        const double interval = now - last_start_time.load();
        if (interval < config->min_start_interval) {
            lines.emplace_back(io::Level::Warning, "[-] Start too frequent - need " +
                                                       pyfmt::repr(config->min_start_interval) + "s between starts");
            audit_entry.emplace("start_throttled", AuditDetails{{"interval", Value(interval)}});
            refused = true;
            break;
        }
        last_start_time = now;
        if (found == WrapperState::ERROR) {
            const std::int64_t n = ++failed_starts;
            if (n > config->max_consecutive_failures) {
                // Open: refused until the cool-down since the last try has passed,
                // then one start goes through (half-open); its success closes it.
                const double since = now - breaker_opened_at_;
                if (breaker_opened_at_ == 0 || since < breaker_cooldown.load()) {
                    if (breaker_opened_at_ == 0) breaker_opened_at_ = now;
                    lines.emplace_back(io::Level::Error,
                                       "[-] Too many failed starts (" + std::to_string(n) + ") - circuit open");
                    audit_entry.emplace("circuit_open", AuditDetails{{"failures", Value(n)}});
                    refused = true;
                    break;
                }
                breaker_opened_at_ = now;  // a failure of this try waits a whole cool-down again
                half_open = true;
            }
        } else {
            failed_starts = 0;
            breaker_opened_at_ = 0;
        }
        state = WrapperState::STARTING;
        break;
    }
    for (auto& [level, text] : lines) io::log(level, text);
    if (audit_entry) audit(std::move(audit_entry->first), std::move(audit_entry->second));
    if (answered) return true;
    if (refused) return false;
    if (half_open)
        io::log_warning("[-] Circuit half-open - one start after " + pyfmt::repr(breaker_cooldown.load()) +
                        "s of cool-down");

    try {
        io::print("[=] Starting PipelineAsyncManager with method: " +
                  (method && !method->empty() ? *method : std::string("default")));
        launch(timeout, method, trusted);
        bool stopped_meanwhile = false;
        {
            std::lock_guard lk(lock);
            if (state.load() == WrapperState::STARTING) {
                state = WrapperState::RUNNING;
                last_heartbeat = wall_time();
                failed_starts = 0;
                breaker_opened_at_ = 0;
            } else {
                stopped_meanwhile = true;  // a stop came in while starting: it wins
            }
        }
        if (stopped_meanwhile) {
            io::log_error("[-] Failed to start manager: stopped while starting");
            return false;
        }
        io::log_info("[=] PipelineAsyncManager started successfully (workers=" + std::to_string(max_workers) + ")");
        notify_activity();
        return true;
    } catch (const HostInterrupt&) {
        {
            std::lock_guard lk(lock);
            if (state.load() == WrapperState::STARTING) state = WrapperState::ERROR;
        }
        notify_activity();
        throw;
    } catch (const std::exception& e) {
        io::log_error(std::string("[-] Failed to start manager: ") + e.what());
        {
            std::lock_guard lk(lock);
            if (state.load() == WrapperState::STARTING) state = WrapperState::ERROR;
        }
        notify_activity();
        return false;
    }
}

void AsyncManager::start_with_limits(double timeout, const std::optional<std::string>& method) {
    launch(timeout, method, false);
}

void AsyncManager::ensure_exit_hook() {
    std::lock_guard r(run_mu_);
    if (exit_token_) return;
    std::weak_ptr<AsyncManager> weak = weak_from_this();
    ExitHook h;
    h.wake = [weak] {
        if (auto m = weak.lock()) {
            m->notify_activity();
            m->request_queue.wake_waiters();
        }
    };
    h.wait = [weak](Clock::time_point deadline) {
        auto m = weak.lock();
        if (!m) return;
        auto run = m->current_run();
        if (!run) return;
        for (const auto& th : threads_of(m->run_mu_, *run))
            if (th && !th->is_current() && th->name() != "AsyncLoopThread") th->wait_until(deadline);
    };
    exit_token_ = add_exit_hook(std::move(h));
}

void AsyncManager::launch(double timeout, const std::optional<std::string>& method, bool trusted) {
    std::shared_ptr<ManagerRun> run;
    auto fail_cleanup = [&] {
        // A failed start leaves no thread of its own behind.
        if (!run) return;
        {
            std::lock_guard r(run_mu_);
            if (run_ == run) run_ = nullptr;
        }
        if (run->loop) post_loop_stop(run->loop);
        notify_activity();
        request_queue.wake_waiters();
    };
    const std::uint64_t stops_seen = stops_.load();
    auto given_up = [&] { return host_exiting() || stops_.load() != stops_seen; };
    try {
        // 1. Processor load over one second (cpu_sample_seconds), read twice from /proc/stat.
        const CpuTimes a = read_cpu_times();
        {
            std::unique_lock w(wake_mu_);
            interruptible_wait_until(wake_cv_, w, deadline_after(cpu_sample_seconds.load()), given_up);
        }
        if (given_up()) throw std::runtime_error("stopped while starting");
        const CpuTimes b = read_cpu_times();
        const double dt = static_cast<double>(b.total - a.total);
        const double cpu = dt > 0 ? round1(static_cast<double>(b.busy - a.busy) / dt * 100.0) : 0.0;
        if (cpu > config->max_cpu_percent) throw std::runtime_error("[=] System CPU too high (" + pyfmt::repr(cpu) + "%)");
        // 2. Memory in use: total less what new processes can still obtain.
        const double mem = round1(memory_percent());
        if (mem > config->max_memory_percent)
            throw std::runtime_error("[=] System memory too high (" + pyfmt::repr(mem) + "%)");
        // 3. Free space for unprivileged users on the root file system.
        struct statvfs fs {};
        if (::statvfs("/", &fs) != 0) throw std::runtime_error("cannot read the free space of /");
        const double free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
        if (free_bytes < static_cast<double>(config->min_disk_space_mb) * 1024.0 * 1024.0)
            throw std::runtime_error("[=] Insufficient disk space (" + pyfmt::format(free_bytes / 1024.0 / 1024.0, ".0f") +
                               "MB)");

        // 4. The event-loop thread, a new loop for this run.
        run = std::make_shared<ManagerRun>();
        run->method = method;
        run->trusted = trusted;
        ensure_exit_hook();
        run->loop = std::make_shared<EventLoop>("AsyncLoopThread");
        run->loop_thread = std::make_shared<LoopThread>(run->loop);  // before the run is published
        {
            std::lock_guard r(run_mu_);
            run_ = run;
        }
        std::weak_ptr<AsyncManager> weak_self = weak_from_this();
        std::weak_ptr<ManagerRun> weak_run = run;
        run->loop->start();
        // The loop counts as up once it has run a first handler of ours.
        run->loop->post([weak_self, weak_run] {
            auto r = weak_run.lock();
            if (!r) return;
            r->loop_up = true;
            if (auto self = weak_self.lock()) self->notify_activity();
        });

        // 5. Wait for the loop, `timeout` seconds at most (the first look sleeps not).
        const auto t0 = Clock::now();
        if (!run->loop_up.load()) {
            std::unique_lock w(wake_mu_);
            interruptible_wait_until(wake_cv_, w, deadline_after(timeout), [&] {
                return run->loop_up.load() || given_up();
            });
        }
        // 6.
        if (!run->loop_up.load()) throw std::runtime_error("[-] Event loop failed to start");
        io::print("[=] Event loop started in " +
                  pyfmt::format(std::chrono::duration<double>(Clock::now() - t0).count(), ".2f") + "s");

        // 7. The queue worker, then the health monitor.
        start_queue_worker(method);
        start_health_monitor();
    } catch (const HostInterrupt&) {
        fail_cleanup();
        throw;
    } catch (const std::exception& e) {
        io::log_error(std::string("[-] Startup failed due to resource limits: ") + e.what());
        {
            std::lock_guard lk(lock);
            if (state.load() == WrapperState::STARTING) state = WrapperState::ERROR;
            last_heartbeat = wall_time();
        }
        fail_cleanup();
        throw;
    }
}

// ---- the queue worker and the health monitor -----------------------------------------------------

void AsyncManager::queue_worker_body(const std::shared_ptr<ManagerRun>& run,
                                     const std::optional<std::string>& method) {
    for (;;) {
        if (host_exiting() || !serving(state.load()) || current_run() != run) return;
        try {
            auto r = request_queue.get(1.0);
            if (!r) continue;
            notify_activity();
            // Idle only once the request's task is tracked (or it was answered):
            // wait_for_idle must not see the hand-over as an empty manager.
            struct HandedOver {
                AsyncManager& m;
                ~HandedOver() {
                    m.request_queue.task_done();
                    m.notify_activity();
                }
            } handed_over{*this};
            submit_request(std::move(*r), method);
        } catch (const HostInterrupt&) {
            return;  // the host is going away
        } catch (const std::exception& e) {
            io::log_error(std::string("[-] Queue worker error: ") + e.what());
        }
    }
}

void AsyncManager::health_monitor_body(const std::shared_ptr<ManagerRun>& run) {
    try {
        for (;;) {
            auto still_mine = [&] { return !host_exiting() && serving(state.load()) && current_run() == run; };
            if (!still_mine()) return;
            const double interval = health_check_interval.load();
            {
                std::unique_lock w(wake_mu_);
                const bool woken = wake_cv_.wait_until(w, deadline_after(interval), [&] { return !still_mine(); });
                if (woken) return;
            }
            io::log_info("[.] Checking health...");
            check_health();
        }
    } catch (const std::exception& e) {
        if (!host_exiting()) io::log_error(std::string("[-] Health monitor ended by an error: ") + e.what());
    }
}

void AsyncManager::check_health() {
    const double now = wall_time();
    if (loop()) {
        last_heartbeat = now;
    } else if (state.load() == WrapperState::RUNNING) {
        io::log_warning("[-] Event loop not responding, attempting recovery");
        recover();
    }

    // Stuck tasks: older than twice their time-out, removed here and cancelled
    // after the lock is released (their completion handlers take it).
    std::vector<TrackedTask> stuck;
    {
        std::lock_guard lk(task_lock);
        for (auto& [id, t] : tasks_)
            if (now - t.created_at > 2.0 * t.timeout) stuck.push_back(std::move(t));
        for (const auto& t : stuck) tasks_.erase(t.id);
    }
    if (!stuck.empty()) notify_activity();
    for (const auto& t : stuck) io::log_warning("[-] Cancelling stuck task " + t.id);
    for (const auto& t : stuck) {
        if (t.future.native) t.future.native->cancel();
        else if (!t.future.host.is_none() && g_hooks.cancel_host_future) g_hooks.cancel_host_future(t.future.host);
    }

    set_stat("queue_size", Value(static_cast<std::int64_t>(request_queue.qsize())));
}

void AsyncManager::recover() {
    io::log_warning("[==] Attempting recovery...");
    std::shared_ptr<ManagerRun> run;
    {
        std::lock_guard lk(lock);
        if (state.load() != WrapperState::RUNNING) return;
        run = current_run();
    }
    try {
        if (auto l = loop()) post_loop_stop(l);
        stop();
        {
            std::unique_lock w(wake_mu_);
            wake_cv_.wait_until(w, deadline_after(1.0), [&] { return host_exiting(); });
        }
        if (host_exiting()) return;
        // A run started with an accepted bootstrap token restarts without one.
        start_inner(kStartTimeout, std::nullopt, std::nullopt, run && run->trusted);
    } catch (const std::exception& e) {
        io::log_error(std::string("[-] Recovery failed: ") + e.what());
        {
            std::lock_guard lk(lock);
            state = WrapperState::ERROR;
        }
        notify_activity();
    }
}

// ---- tasks, statistics and the idle wait ---------------------------------------------------------

std::string AsyncManager::add_task(TrackedFuture future, double timeout) {
    std::lock_guard lk(task_lock);
    std::string id = "[=] task_" + std::to_string(task_counter.load());
    ++task_counter;
    TrackedTask t;
    t.id = id;
    t.future = std::move(future);
    t.created_at = wall_time();
    t.timeout = timeout;
    tasks_.put(id, std::move(t));
    return id;
}

void AsyncManager::remove_task(const std::string& task_id) {
    std::optional<TrackedTask> gone;  // dropped after the unlock (it may hold host objects)
    {
        std::lock_guard lk(task_lock);
        if (TrackedTask* t = tasks_.find(task_id)) {
            gone = std::move(*t);
            tasks_.erase(task_id);
        }
    }
    if (gone) notify_activity();
}

std::vector<TrackedTask> AsyncManager::pending_tasks() {
    std::lock_guard lk(task_lock);
    std::vector<TrackedTask> out;
    out.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_) out.push_back(t);
    return out;
}

std::size_t AsyncManager::pending_task_count() {
    std::lock_guard lk(task_lock);
    return tasks_.size();
}

void AsyncManager::set_stat(const std::string& name, Value v) {
    std::lock_guard lk(lock);
    stats_.put(name, std::move(v));
}

std::vector<std::pair<std::string, Value>> AsyncManager::get_stats() {
    std::lock_guard lk(lock);
    std::vector<std::pair<std::string, Value>> out(stats_.begin(), stats_.end());
    for (auto& [k, v] : out)
        if (k == "queue_size") v = Value(static_cast<std::int64_t>(request_queue.qsize()));
    out.emplace_back("state", Value(std::string(enum_value_text(state.load()))));
    out.emplace_back("pending_tasks", Value(static_cast<std::int64_t>(pending_task_count())));
    const auto running = loop_running();
    out.emplace_back("loop_running", running ? Value(*running) : Value());
    const double hb = last_heartbeat.load();
    out.emplace_back("uptime", hb != 0 ? Value(wall_time() - hb) : Value(std::int64_t{0}));
    return out;
}

bool AsyncManager::wait_for_idle(double timeout) {
    const auto deadline = deadline_after(timeout);
    // The queue first: a request leaves it only after its task is tracked.
    auto busy = [&] { return request_queue.unfinished() > 0 || pending_task_count() > 0; };
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard w(wake_mu_);
            seen = activity_;
        }
        if (!busy() || Clock::now() >= deadline || host_exiting()) break;
        std::unique_lock w(wake_mu_);
        interruptible_wait_until(wake_cv_, w, deadline, [&] { return activity_ != seen || host_exiting(); });
    }
    return !busy();
}

// ---- stop and the finaliser ----------------------------------------------------------------------

bool AsyncManager::stop(double timeout, bool force) {
    std::shared_ptr<ManagerRun> run;
    {
        std::lock_guard lk(lock);
        const WrapperState s = state.load();
        if (s == WrapperState::STOPPING || s == WrapperState::STOPPED) return true;
        state = WrapperState::STOPPING;
        ++stops_;
        stopping_thread_ = std::this_thread::get_id();
        run = current_run();
    }
    // The worker and the monitor leave their waits and their loops now.
    notify_activity();
    request_queue.wake_waiters();

    // Whatever happens below (Ctrl-C included), the manager ends STOPPED, so a
    // later start never waits for a stop that will not end.
    try {
        io::log_info("[-] Stopping PipelineAsyncManager...");
        if (!force) wait_for_idle(timeout);

        if (run && run->loop) {
            if (run->loop_up.load() && run->loop->running()) {
                // Cancelled from a snapshot, outside the task lock: their
                // completion handlers take it to remove their tasks.
                std::vector<TrackedTask> snapshot = pending_tasks();
                for (const auto& t : snapshot) {
                    if (t.future.native) t.future.native->cancel();
                    else if (!t.future.host.is_none() && g_hooks.cancel_host_future)
                        g_hooks.cancel_host_future(t.future.host);
                }
            }
            post_loop_stop(run->loop);  // behind the cancellations; also a loop still coming up
        }

        if (run) {
            const bool exiting = host_exiting();
            for (const auto& th : threads_of(run_mu_, *run)) {
                if (!th || th->is_current() || !th->alive()) continue;
                th->wait_until(exiting ? Clock::now() : deadline_after(timeout));
            }
        }
    } catch (...) {
        if (run && run->loop) post_loop_stop(run->loop);  // no loop outlives its run
        finish_stop(run);
        throw;
    }
    finish_stop(run);
    io::print("[=] PipelineAsync Wrapper stopped");
    io::log_info("[-] PipelineAsync Wrapper stopped");
    return true;
}

void AsyncManager::finish_stop(const std::shared_ptr<ManagerRun>& run) {
    {
        std::lock_guard lk(lock);
        state = WrapperState::STOPPED;
        stopping_thread_ = std::thread::id();
        std::lock_guard r(run_mu_);
        if (run_ == run) run_ = nullptr;  // never what a newer start made
    }
    notify_activity();
}

void AsyncManager::finalize() noexcept {
    try {
        const WrapperState s = state.load();
        if (s == WrapperState::STOPPED || s == WrapperState::UNINITIALIZED) return;
        stop(kStopTimeout, true);
    } catch (const std::exception& e) {
        try {
            if (!host_exiting()) io::log_debug(std::string("[=] Cleanup error in __del__: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace vk::service
