#include "core/host/script.hpp"

#include <thread>

#include "core/async.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/host.hpp"
#include "core/host/values.hpp"

namespace vk::host {

// One run of a script body: the suspended C++ coroutine, the completion of the
// host coroutine, and the task the body waits on. Touched on the loop's thread
// with the GIL held only.
struct ScriptRun : std::enable_shared_from_this<ScriptRun> {
    std::coroutine_handle<> h;
    ScriptPromiseBase* promise = nullptr;
    Done done;
    py::object task;
    py::object loop;
    std::thread::id loop_thread;
    bool cancelled = false;  // the host coroutine was cancelled: the body only unwinds from now on

    ~ScriptRun() {
        if (!interpreter_alive()) return;  // the frame's host references die with the process
        py::gil_scoped_acquire gil;
        if (h) h.destroy();  // never resumed again (its loop closed): its frame goes now
        task = py::object();
        loop = py::object();
    }

    void step() {
        h.resume();
        if (!h.done()) return;
        std::exception_ptr err = promise->error;
        py::object value = std::move(promise->value);
        h.destroy();
        h = {};
        promise = nullptr;
        if (err) {
            try {
                std::rethrow_exception(err);
            } catch (py::error_already_set& e) {
                err = host_error(error_value(e));
            } catch (...) {
            }
        }
        Done d = std::move(done);
        done = nullptr;
        if (!d) return;
        if (err) d(Outcome::fail(err));
        else d(Outcome::of(value ? to_value(value) : Value()));
    }
};

namespace {
[[noreturn]] void raise_cancelled() {
    PyErr_SetNone(py::module_::import("asyncio").attr("CancelledError").ptr());
    throw py::error_already_set();
}

template <class B> py::object start_script(B body, const char* name) {
    return make_coroutine(
        [body = std::move(body)](const HostRef& loop, Done done) -> CancelFn {
            auto run = std::make_shared<ScriptRun>();
            run->loop = unwrap(loop);
            run->loop_thread = std::this_thread::get_id();
            run->done = std::move(done);
            auto h = body().release();
            h.promise().run = run.get();
            run->promise = &h.promise();
            run->h = h;
            std::weak_ptr<ScriptRun> weak = run;
            run->step();
            return [weak] {
                auto r = weak.lock();
                if (!r || !interpreter_alive()) return;
                py::gil_scoped_acquire gil;
                r->cancelled = true;
                try {
                    py::object t = r->task;
                    if (!t || t.is_none()) return;
                    if (std::this_thread::get_id() == r->loop_thread) t.attr("cancel")();
                    else r->loop.attr("call_soon_threadsafe")(t.attr("cancel"));
                } catch (py::error_already_set&) {
                    // The loop is closed: the task will never run again.
                }
            };
        },
        name);
}
}  // namespace

void HostAwait::suspend(ScriptRun* r, std::coroutine_handle<>) {
    run = r;
    if (run->cancelled) raise_cancelled();
    py::object fut = py::module_::import("asyncio").attr("ensure_future")(std::move(awaitable));
    awaitable = py::object();
    run->task = fut;
    auto self = run->shared_from_this();
    fut.attr("add_done_callback")(py::cpp_function([self](py::handle) {
        try {
            self->step();
        } catch (py::error_already_set&) {
            // The completion could not reach the awaiting loop (closed): nothing waits any more.
        } catch (...) {
        }
    }));
}

py::object HostAwait::await_resume() {
    py::object t = std::move(run->task);
    run->task = py::object();
    if (run->cancelled) raise_cancelled();
    return t.attr("result")();
}

Settled SettledAwait::await_resume() {
    py::object t = std::move(run->task);
    run->task = py::object();
    if (run->cancelled) raise_cancelled();
    Settled s{py::none(), py::none()};
    try {
        s.result = t.attr("result")();
    } catch (py::error_already_set& e) {
        s.error = error_value(e);
    }
    return s;
}

void raise_error(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object script_coroutine(std::function<Script()> body, const char* name) {
    return start_script(std::move(body), name);
}
py::object script_coroutine(std::function<ValueScript()> body, const char* name) {
    return start_script(std::move(body), name);
}

py::object asyncio_sleep(double seconds) { return py::module_::import("asyncio").attr("sleep")(seconds); }

py::object running_loop_object() { return py::module_::import("asyncio").attr("get_running_loop")(); }

}  // namespace vk::host
