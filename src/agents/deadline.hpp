// The deadline of the whole operation the calling thread is inside (a
// handshake, a request and its reply, a frame once it has begun): every wait
// of the agents' connections on this thread ends by it, whatever the time-out
// of each single step, so a peer that drips its bytes just inside each step's
// time-out cannot stretch the operation.
#pragma once
#include <algorithm>
#include <chrono>

#include "core/clock.hpp"

namespace vk::agents {

namespace detail {
inline thread_local std::chrono::steady_clock::time_point t_operation_deadline =
    std::chrono::steady_clock::time_point::max();
}

// The calling thread's operation deadline (time_point::max() when none).
inline std::chrono::steady_clock::time_point operation_deadline() { return detail::t_operation_deadline; }

// `t`, but never later than the operation deadline.
inline std::chrono::steady_clock::time_point within_operation(std::chrono::steady_clock::time_point t) {
    return std::min(t, detail::t_operation_deadline);
}

// Seconds left of `seconds` from now within the operation deadline (0 when it
// has passed).
inline double seconds_within_operation(double seconds) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto until = within_operation(now + limit_span(seconds));
    return until <= now ? 0.0 : duration<double>(until - now).count();
}

// Sets the deadline for the rest of its scope, never later than one already
// set by an enclosing operation; the enclosing one comes back at its end.
class OperationDeadline {
public:
    explicit OperationDeadline(std::chrono::steady_clock::time_point t) : saved_(detail::t_operation_deadline) {
        detail::t_operation_deadline = std::min(saved_, t);
    }
    explicit OperationDeadline(double seconds)
        : OperationDeadline(std::chrono::steady_clock::now() + limit_span(seconds)) {}
    ~OperationDeadline() { detail::t_operation_deadline = saved_; }
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;

private:
    std::chrono::steady_clock::time_point saved_;
};

}  // namespace vk::agents
