// The shared pool of compute threads behind the matrix products and the other
// row-parallel kernels. Its workers start once, on first use, and wait between
// jobs (a short spin, then a futex sleep), so a product never starts a thread.
// One job runs at a time: a caller that finds the pool busy with another
// caller's job, or that is itself a pool worker, runs its whole job on its own
// thread, so concurrent callers scale by their own threads and never wait on
// each other.
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vk::pool {

// Threads a job may use, the caller included: OPENBLAS_NUM_THREADS, else
// OMP_NUM_THREADS, else the processors this process may run on.
int width();

// While one lives, the jobs the calling thread starts run on that thread alone
// and leave the workers to a job another thread runs meanwhile (a flow's host
// work beside a pass it started on a thread of its own).
class Alone {
public:
    Alone();
    ~Alone();
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;
};

// Runs fn(ctx, i) for every i in [0, n), spread over the caller and the pool's
// workers, and returns when all are done. Each index runs once; the indices are
// taken up in increasing order (so fn(i) may wait for something fn(i - 1) does
// once started) and finish in no fixed order. fn must not throw.
void run(std::ptrdiff_t n, void (*fn)(void*, std::ptrdiff_t), void* ctx);

template <class F>
void for_each(std::ptrdiff_t n, F&& f) {
    using Fn = std::remove_reference_t<F>;
    run(n, [](void* c, std::ptrdiff_t i) { (*static_cast<Fn*>(c))(i); }, const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace vk::pool
