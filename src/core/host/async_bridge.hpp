// The bridge between C++ asynchronous work and the host's asyncio.
//
// C++ -> host: make_coroutine(start) returns a real host coroutine object (it
// passes asyncio.iscoroutine, so asyncio.run, create_task, gather and wait_for
// take it). Nothing runs until it is awaited. On the first step it creates a
// future on the awaiting loop and calls start(loop, done); the C++ work then
// calls done(outcome) exactly once from any thread, without the GIL. The outcome
// reaches the future on the loop's own thread through the loop's LoopPort.
// Cancelling the awaiting task (task.cancel(), wait_for's time limit, close())
// calls the CancelFn that start returned. A result produced inside start() on the
// calling thread completes the coroutine without a trip through the loop.
//
// host -> C++: call_host(fn, args, loop, done) calls a host callable for C++
// code on any thread. A plain function is called at once, with the GIL; a
// coroutine function is scheduled on `loop` (the loop it belongs to: normally
// the loop of the host caller that started the C++ work) with
// asyncio.run_coroutine_threadsafe, or on the bridge's own host loop thread when
// that loop is not running. Its result or error reaches done() from the loop
// thread; the C++ side is never blocked waiting for it. Asked of the host
// (kind -1), a plain callable whose answer is awaitable has that answer awaited
// the same way.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/async.hpp"
#include "core/value.hpp"

namespace vk::host {
namespace py = pybind11;

// Starts the C++ work of a coroutine. `loop` is the awaiting asyncio loop.
using Starter = std::function<CancelFn(const HostRef& loop, Done done)>;

// A host coroutine that runs `start` when awaited. Call with the GIL held.
py::object make_coroutine(Starter start, const char* name = "coroutine");

// Queue of callbacks into one asyncio loop, filled from any thread without the
// GIL and run on the loop's thread. It wakes the loop through an eventfd that the
// loop watches (add_reader), or call_soon_threadsafe on loops without readers.
class LoopPort {
public:
    // Runs fn on the loop thread with the GIL held. Dropped when the loop is gone.
    void post(std::function<void()> fn);
    struct Impl;
    std::shared_ptr<Impl> impl;
};
// The port of an asyncio loop (created on first use). GIL held.
std::shared_ptr<LoopPort> loop_port(py::handle loop);

// An asyncio loop as an Executor: post() goes through the loop's port,
// call_later() through loop.call_later. Create it on the loop's thread (GIL held).
ExecutorRef host_executor(py::handle loop);

// Calls a host callable from C++ (see above). Takes the GIL itself; call it
// holding no C++ mutex. The returned CancelFn cancels a scheduled coroutine.
// kind: 1 when fn is known to be a coroutine function, 0 when known not to be,
// -1 to ask the host on each call.
CancelFn call_host(const Value& fn, std::vector<Value> args, const HostRef& loop, Done done, int kind = -1);

// True when fn is a coroutine function (GIL held).
bool is_coroutine_function(py::handle fn);

// The running asyncio loop of this thread, or an empty reference (GIL held).
HostRef running_loop();

// The host exception object for an error (GIL held): the original object for
// host errors, the built-in type of the same name for the C++ error types.
py::object exception_object(const std::exception_ptr& e);
// A C++ error carrying a host exception object unchanged.
std::exception_ptr host_error(py::handle exc);
// Raises an error in the host (sets the error indicator and throws
// py::error_already_set).
[[noreturn]] void raise(const std::exception_ptr& e);

// Installs the error translator for the types of core/async.hpp, the host hooks,
// and the exit handler that stops loops and worker threads when the host exits.
void install_async_bridge(py::module_& m);

}  // namespace vk::host
