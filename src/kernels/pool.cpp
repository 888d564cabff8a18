#include "kernels/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <new>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VK_PAUSE() _mm_pause()
#else
#define VK_PAUSE() ((void)0)
#endif

namespace vk::pool {
namespace {

int env_threads(const char* name) {
    const char* s = std::getenv(name);
    if (!s || !*s) return 0;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    return (end && *end == '\0' && v > 0) ? int(std::min(v, 1024L)) : 0;
}

int compute_width() {
    int w = env_threads("OPENBLAS_NUM_THREADS");
    if (!w) w = env_threads("OMP_NUM_THREADS");
    if (!w) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) w = CPU_COUNT(&set);
        if (w <= 0) w = int(std::thread::hardware_concurrency());
    }
    return std::max(1, w);
}

thread_local bool t_in_worker = false;
thread_local int t_alone = 0;  // Alone scopes open on this thread

// How long an idle worker keeps polling for the next job before it sleeps:
// long enough to bridge the gaps between the products of one training step.
constexpr auto kSpin = std::chrono::microseconds(200);

class Pool {
public:
    explicit Pool(int workers) {
        // The pool lives as long as the process (see instance()), so its workers
        // are detached. Fewer workers than asked (the system refused a thread)
        // only means the caller does more of each job itself.
        for (int i = 0; i < workers; ++i) {
            try {
                std::thread([this, i] { loop(i); }).detach();
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    void run(std::ptrdiff_t n, void (*fn)(void*, std::ptrdiff_t), void* ctx) {
        if (busy_.exchange(true, std::memory_order_acquire)) return inline_run(n, fn, ctx);
        fn_ = fn, ctx_ = ctx, n_ = n;
        next_.store(0, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        // Open the job: an odd generation in the high half, nobody inside yet.
        const std::uint64_t g = (state_.load(std::memory_order_relaxed) >> 32) + 1;
        state_.store(g << 32, std::memory_order_seq_cst);
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) epoch_.notify_all();
        work();
        for (unsigned spins = 0; done_.load(std::memory_order_acquire) < n; ++spins) backoff(spins);
        // Close the job once no worker is inside it, so none can touch its fields later.
        for (unsigned spins = 0;; ++spins) {
            std::uint64_t expect = g << 32;
            if (state_.compare_exchange_weak(expect, (g + 1) << 32, std::memory_order_acq_rel)) break;
            backoff(spins);
        }
        busy_.store(false, std::memory_order_release);
    }

private:
    static void inline_run(std::ptrdiff_t n, void (*fn)(void*, std::ptrdiff_t), void* ctx) {
        for (std::ptrdiff_t i = 0; i < n; ++i) fn(ctx, i);
    }

    static void backoff(unsigned spins) {
        if (spins < 4096) VK_PAUSE();
        else std::this_thread::yield();
    }

    void work() {
        for (;;) {
            const std::ptrdiff_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= n_) return;
            fn_(ctx_, i);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    // Joins the open job of generation g if it is still open.
    bool enter(std::uint64_t g) {
        std::uint64_t s = state_.load(std::memory_order_acquire);
        while ((s >> 32) == g && (g & 1)) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

    void loop(int index) {
        t_in_worker = true;
        pthread_setname_np(pthread_self(), ("VeskarimPool-" + std::to_string(index)).c_str());
        std::uint64_t last = 0;
        std::uint32_t seen = epoch_.load(std::memory_order_acquire);
        for (;;) {
            const auto until = std::chrono::steady_clock::now() + kSpin;
            unsigned k = 0;
            while (epoch_.load(std::memory_order_acquire) == seen) {
                VK_PAUSE();
                if ((++k & 63) == 0 && std::chrono::steady_clock::now() > until) {
                    sleepers_.fetch_add(1, std::memory_order_seq_cst);
                    epoch_.wait(seen, std::memory_order_seq_cst);
                    sleepers_.fetch_sub(1, std::memory_order_relaxed);
                }
            }
            seen = epoch_.load(std::memory_order_acquire);
            const std::uint64_t g = state_.load(std::memory_order_acquire) >> 32;
            if (g == last || !enter(g)) continue;
            last = g;
            work();
            state_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    std::atomic<bool> busy_{false};
    // High half: job generation (odd while a job is open); low half: workers inside it.
    std::atomic<std::uint64_t> state_{0};
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<int> sleepers_{0};
    void (*fn_)(void*, std::ptrdiff_t) = nullptr;
    void* ctx_ = nullptr;
    std::ptrdiff_t n_ = 0;
    alignas(64) std::atomic<std::ptrdiff_t> next_{0};
    alignas(64) std::atomic<std::ptrdiff_t> done_{0};
};

std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_creating{false};

// A forked child has none of the parent's workers: it builds its own pool.
void forget_pool_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_creating.store(false, std::memory_order_relaxed);
}

// The pool is never destroyed: its workers sleep through interpreter shutdown
// and end with the process, so no caller can find it half torn down.
Pool* instance() {
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return p;
    while (g_creating.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (!p) {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
        (void)registered;
        p = new (std::nothrow) Pool(width() - 1);
        if (p) g_pool.store(p, std::memory_order_release);
    }
    g_creating.store(false, std::memory_order_release);
    return p;
}

}  // namespace

int width() {
    static const int w = compute_width();
    return w;
}

Alone::Alone() { ++t_alone; }
Alone::~Alone() { --t_alone; }

void run(std::ptrdiff_t n, void (*fn)(void*, std::ptrdiff_t), void* ctx) {
    if (n <= 0) return;
    if (n == 1 || t_in_worker || t_alone > 0 || width() <= 1) {
        for (std::ptrdiff_t i = 0; i < n; ++i) fn(ctx, i);
        return;
    }
    if (Pool* p = instance()) return p->run(n, fn, ctx);
    for (std::ptrdiff_t i = 0; i < n; ++i) fn(ctx, i);
}

}  // namespace vk::pool
