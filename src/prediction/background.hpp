// Native work of a flow run on a thread of its own while the calling thread
// makes host objects under the GIL: the two take turns on neither lock nor
// interpreter. The work must not touch the host (no GIL is taken for it); its
// products may use the compute pool. With a pool of one thread (a one-thread
// setting) the work runs on the calling thread, as does work that finds no
// thread to start.
#pragma once
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "kernels/pool.hpp"

namespace vk::prediction {

template <class T>
class Background {
public:
    template <class F>
    explicit Background(F fn) {
        auto work = [this, fn = std::move(fn)]() mutable {
            try {
                value_.emplace(fn());
            } catch (...) {
                failed_ = std::current_exception();
            }
        };
        if (pool::width() > 1) {
            try {
                thread_ = std::thread(work);
                return;
            } catch (const std::system_error&) {
            }
        }
        work();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // An unwinding caller waits for the work (it reads the caller's data) and drops its answer.
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }
    // The work's answer, or its failure rethrown on the caller. Once only.
    T get() {
        if (thread_.joinable()) thread_.join();
        if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
    std::exception_ptr failed_;
    std::thread thread_;
};

}  // namespace vk::prediction
