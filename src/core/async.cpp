/*
 * Keeps the process-wide state behind host access and orderly shutdown, and sorts captured errors
 * into text, time-outs and cancellations. run_exit_hooks() marks the host as exiting before it
 * wakes the registered owners and waits for them. end_library_calls() shuts a gate that each
 * LibraryCall passes on construction, parking late threads for good.
 */
#include "core/async.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/errors.hpp"

namespace vk {
namespace {
HostHooks g_hooks;
std::atomic<bool> g_exiting{false};
}  // namespace

void set_host_hooks(const HostHooks& h) { g_hooks = h; }
const HostHooks& host_hooks() { return g_hooks; }
bool host_exiting() { return g_exiting.load(std::memory_order_acquire); }
void set_host_exiting() { g_exiting.store(true, std::memory_order_release); }

namespace {
std::mutex& exit_hooks_mu() {
    static auto* m = new std::mutex();  // lives for the process: threads may register late
    return *m;
}
std::vector<std::weak_ptr<ExitHook>>& exit_hooks() {
    static auto* v = new std::vector<std::weak_ptr<ExitHook>>();
    return *v;
}
}  // namespace

std::shared_ptr<void> add_exit_hook(ExitHook hook) {
    auto h = std::make_shared<ExitHook>(std::move(hook));
    std::lock_guard<std::mutex> g(exit_hooks_mu());
    auto& v = exit_hooks();
    // Entries whose token is gone are removed at each registration, so the list does not grow with
    // owners that have ended.
    v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
    v.push_back(h);
    return h;
}

void park_thread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

namespace {
std::atomic<int> g_library_calls{0};
std::atomic<bool> g_library_ending{false};
}  // namespace

LibraryCall::LibraryCall() {
    // The call is counted before the flag is read, while end_library_calls() sets the flag before
    // it reads the count. Under sequentially consistent order at least one side sees the other, so
    // no call slips in unnoticed.
    g_library_calls.fetch_add(1, std::memory_order_seq_cst);
    if (g_library_ending.load(std::memory_order_seq_cst)) {
        g_library_calls.fetch_sub(1, std::memory_order_seq_cst);
        park_thread();
    }
}

LibraryCall::~LibraryCall() { g_library_calls.fetch_sub(1, std::memory_order_seq_cst); }

void end_library_calls(double seconds) {
    g_library_ending.store(true, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (g_library_calls.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void run_exit_hooks(double seconds) {
    set_host_exiting();
    std::vector<std::shared_ptr<ExitHook>> live;
    {
        std::lock_guard<std::mutex> g(exit_hooks_mu());
        // Locking the weak pointers keeps the hooks alive for the calls below, which run outside
        // the mutex; a hook may therefore register another without deadlock.
        for (auto& w : exit_hooks())
            if (auto h = w.lock()) live.push_back(std::move(h));
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // Everyone is woken before anyone is waited for, so the owners wind down side by side under
    // one shared deadline.
    for (auto& h : live)
        if (h->wake) h->wake();
    for (auto& h : live)
        if (h->wait) h->wait(deadline);
}

std::string error_text(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

bool is_timeout_error(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const TimeoutError&) {
        return true;
    } catch (const HostError& h) {
        return h.type_name == "TimeoutError";
    } catch (...) {
        return false;
    }
}

bool is_cancelled_error(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const CancelledError&) {
        return true;
    } catch (const HostError& h) {
        return h.type_name == "CancelledError";
    } catch (...) {
        return false;
    }
}

}  // namespace vk
