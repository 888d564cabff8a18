// Host coroutines whose body is a C++20 coroutine that awaits host awaitables.
//
// A scenario that drives host services step by step (await a start, sleep on
// the loop, await a prediction, then shut down) reads best as straight-line
// code. Write it as a function returning `host::Script` and use
// `co_await host::awaited(obj)` where the host would write `await obj`:
//
//   host::Script body(py::object agent) {
//       co_await host::awaited(agent.attr("start")());
//       py::object r = co_await host::awaited(asyncio_sleep(2.0));
//   }
//   return host::script_coroutine([=] { return body(agent); }, "run");
//
// script_coroutine returns a real host coroutine (make_coroutine): nothing runs
// until it is awaited. The body then runs on the awaiting loop's thread with the
// GIL held, like a host coroutine: each awaited object becomes a task of that
// loop and the body resumes from the task's done callback. A host error of the
// awaited object (asyncio.CancelledError included) is thrown at the co_await as
// py::error_already_set; an error that leaves the body ends the coroutine with
// it. Cancelling the host coroutine cancels the task being awaited, so the body
// unwinds through CancelledError at its current co_await.
#pragma once
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

namespace vk::host {
namespace py = pybind11;

struct ScriptRun;

class Script {
public:
    struct promise_type {
        std::exception_ptr error;
        ScriptRun* run = nullptr;
        Script get_return_object() { return Script(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    explicit Script(Handle h) : h_(h) {}
    Script(Script&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
    ~Script() {
        if (h_) h_.destroy();
    }
    Handle release() { return std::exchange(h_, {}); }

private:
    Handle h_;
};

// The awaiter of one host awaitable (see above). GIL held throughout.
struct HostAwait {
    py::object awaitable;
    ScriptRun* run = nullptr;
    bool await_ready() const noexcept { return false; }
    void await_suspend(Script::Handle h);
    py::object await_resume();
};
inline HostAwait awaited(py::object aw) { return HostAwait{std::move(aw)}; }

// A host coroutine running body() when awaited. Call with the GIL held.
py::object script_coroutine(std::function<Script()> body, const char* name);

// asyncio.sleep(seconds), to be awaited in a script.
py::object asyncio_sleep(double seconds);

}  // namespace vk::host
