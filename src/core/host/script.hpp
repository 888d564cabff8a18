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
// A body whose host coroutine answers a value returns `host::ValueScript` and
// ends every path with `co_return obj;`.
//
// script_coroutine returns a real host coroutine (make_coroutine): nothing runs
// until it is awaited. The body then runs on the awaiting loop's thread with the
// GIL held, like a host coroutine: each awaited object becomes a task of that
// loop and the body resumes from the task's done callback. A host error of the
// awaited object (asyncio.CancelledError included) is thrown at the co_await as
// py::error_already_set; an error that leaves the body ends the coroutine with
// it. `co_await host::settled(obj)` hands the error back instead (the host's
// `try: r = await obj except Exception as exc:`), so a body can go on after it.
// Cancelling the host coroutine cancels the task being awaited, so the body
// unwinds through CancelledError at its current co_await (settled throws it
// too): a body that must tidy up on a cancellation catches it there, tidies up
// and throws it on.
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

// What every body's promise holds: the error that left it, its answer and its run.
struct ScriptPromiseBase {
    std::exception_ptr error;
    py::object value;
    ScriptRun* run = nullptr;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};
template <class R> struct ScriptPromise : ScriptPromiseBase {
    void return_value(py::object v) { value = std::move(v); }
};
template <> struct ScriptPromise<void> : ScriptPromiseBase {
    void return_void() noexcept {}
};

template <class R> class BasicScript {
public:
    struct promise_type : ScriptPromise<R> {
        BasicScript get_return_object() {
            return BasicScript(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    explicit BasicScript(Handle h) : h_(h) {}
    BasicScript(BasicScript&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    BasicScript(const BasicScript&) = delete;
    BasicScript& operator=(const BasicScript&) = delete;
    ~BasicScript() {
        if (h_) h_.destroy();
    }
    Handle release() { return std::exchange(h_, {}); }

private:
    Handle h_;
};
using Script = BasicScript<void>;             // the host coroutine answers None
using ValueScript = BasicScript<py::object>;  // it answers the body's co_return

// The awaiter of one host awaitable (see above). GIL held throughout.
struct HostAwait {
    py::object awaitable;
    ScriptRun* run = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P> void await_suspend(std::coroutine_handle<P> h) { suspend(h.promise().run, h); }
    py::object await_resume();
    void suspend(ScriptRun* r, std::coroutine_handle<> h);
};
inline HostAwait awaited(py::object aw) { return HostAwait{std::move(aw)}; }

// The outcome of a settled await: the result, or the host error object (the
// result then None). A cancellation of the body itself is thrown, never handed back.
struct Settled {
    py::object result, error;
    bool failed() const { return error && !error.is_none(); }
};
struct SettledAwait : HostAwait {
    Settled await_resume();
};
inline SettledAwait settled(py::object aw) { return SettledAwait{{std::move(aw)}}; }

// Throws a host error object at the co_await's place, so it ends the body with
// it (as `raise exc` would).
[[noreturn]] void raise_error(py::handle exc);

// A host coroutine running body() when awaited. Call with the GIL held.
py::object script_coroutine(std::function<Script()> body, const char* name);
py::object script_coroutine(std::function<ValueScript()> body, const char* name);

// asyncio.sleep(seconds), to be awaited in a script.
py::object asyncio_sleep(double seconds);
// The loop a body runs on (asyncio.get_running_loop()).
py::object running_loop_object();

}  // namespace vk::host
