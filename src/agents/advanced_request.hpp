// The agent's advanced request's roads, plain C++ around the host's own work:
// the local road runs the manager's prediction on the shared executor under
// the request's time limit; either road answers a failure with one printed
// line and {"prediction": None, "result": None}.
#pragma once
#include <exception>
#include <functional>

#include "core/async.hpp"
#include "core/value.hpp"

namespace vk::agents {

// The answer after a failure: {"prediction": None, "result": None}, its line printed.
void answer_advanced_failure(const Done& done, const std::exception_ptr& error);

// The local road: `work` (its answer) runs on the shared executor; the request
// ends with its answer, or a failure answer when it fails or when `limit`
// seconds pass first (timed on `loop`). The hook ends the timer.
CancelFn run_local_advanced(const ExecutorRef& loop, double limit, std::function<Value()> work, Done done);

}  // namespace vk::agents
