// Host side of PipelineAsyncManager's lifecycle: start, stop, context use and
// the finaliser, the health check and recovery, task tracking, statistics and
// the idle wait, and the views of its loop ("_ManagerLoop", with the
// is_running / call_soon_threadsafe / stop of an asyncio loop), its threads
// ("_ManagerThread") and the futures of work handed to the loop ("_LoopFuture",
// with the waiting, cancelling and callbacks of a concurrent.futures.Future).
//
// Every blocking call releases the GIL and ends on Ctrl-C.
#include "core/host/kit.hpp"

#include "core/event_loop.hpp"
#include "core/host/async_bridge.hpp"
#include "core/records.hpp"
#include "service/bind_async_manager.hpp"

namespace py = pybind11;
using namespace vk;
using service::AsyncManager;
using service::LoopFuture;
using service::ManagerThread;
using vk::bindings::PyAsyncManager;

namespace {

using Clock = std::chrono::steady_clock;

// Turns a timeout argument into a point on the steady clock for the wait_until calls. None gives
// the largest time point, which stands for no limit. 2.5 gives now plus 2.5 seconds. It reads a
// Python object, so it has to run before the GIL is released.
Clock::time_point deadline_of(const py::object& timeout, const char* name) {
    if (timeout.is_none()) return Clock::time_point::max();
    const double t = host::float_like(timeout, name);
    // Written as a negated comparison so that NaN lands here along with zero and negative values.
    // The deadline is then already reached, which makes the wait a mere poll.
    if (!(t > 0)) return Clock::now();
    // Huge values and infinity count as no limit, because converting them to the clock's integer
    // ticks and adding now could overflow. With nanosecond ticks a signed 64-bit count ends near
    // 9.2e9 seconds, so the 1e9 bound leaves ample room.
    if (t > 1e9) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
}

// Yields nullopt when text_arg reports no text, so callers can tell an argument left at None from
// one that was given. The result is a plain C++ string that stays usable once the GIL is released.
std::optional<std::string> opt_text(py::handle v, const char* name) {
    auto s = host::text_arg(v, name, false, true);
    if (!s) return std::nullopt;
    return host::utf8_pass(*s);
}

// A number argument: int or float (bool counts, as in the host's arithmetic).
double number_arg(py::handle v, const char* name) {
    // The type test comes before the conversion, so None or a str is refused with an error naming
    // the argument. deadline_of differs in that it takes None to mean no limit.
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) throw host::must_be(name, "a number", v);
    return host::float_like(v, name);
}

py::object futures_module() {
    // Imported on the first call and kept through a pointer that is never deleted. A static
    // py::object would drop its reference during static destruction, when the interpreter may
    // already be gone.
    static py::object* mod = new py::object(py::module_::import("concurrent.futures"));
    return *mod;
}

[[noreturn]] void raise_cancelled() {
    // Sets the bare class as the pending Python error, then throws so that pybind11 carries it to
    // the caller. Both steps need the GIL, so this must stay outside any nogil block.
    PyErr_SetNone(futures_module().attr("CancelledError").ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_timeout() {
    PyErr_SetNone(PyExc_TimeoutError);
    throw py::error_already_set();
}

// Waits for a future with the GIL released; CancelledError or TimeoutError as
// concurrent.futures raises them.
void wait_settled(LoopFuture& f, const py::object& timeout) {
    // The deadline is fixed once, before the GIL is given up, so time spent getting the GIL back
    // does not extend the wait.
    const auto deadline = deadline_of(timeout, "timeout");
    const bool settled = host::nogil([&] { return f.wait_until(deadline); });
    // Cancellation is tested before the timeout. A future cancelled just as the deadline passes
    // therefore raises CancelledError, even though the wait itself reported that nothing had
    // settled.
    if (f.cancelled()) raise_cancelled();
    if (!settled) raise_timeout();
}

// Runs a host callable on a C++ thread; its error is logged, never raised.
void call_logged(const Value& fn, const std::vector<Value>& args, const char* what) {
    // Asked before the GIL is requested. When the answer is no, the call is dropped without a log
    // entry.
    if (!host::host_callable_here()) return;
    py::gil_scoped_acquire gil;
    host::name_native_thread();
    try {
        // The arguments are converted inside the try block, so a Python error raised by a
        // conversion is logged in the same way as one raised by the callable.
        py::tuple a(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) a[i] = host::from_value(args[i]);
        host::from_value(fn)(*a);
    } catch (py::error_already_set& e) {
        // The message is copied out first, then the error is handed back to the interpreter and
        // cleared, so this thread goes on with no Python error pending. The GIL guard was declared
        // outside the try and is still held here.
        std::string text = e.what();
        e.restore();
        PyErr_Clear();
        io::log_error(std::string(what) + text);
    }
}

// Installed as a lifecycle hook in bind_manager_lifecycle, so the core can cancel a Python future
// held only as a Value. It relies on the cancel attribute that _add_task checks for. The answer of
// cancel() is ignored, and a Python error from it is only logged.
void cancel_host_future(const Value& f) {
    if (!host::host_callable_here()) return;
    py::gil_scoped_acquire gil;
    host::name_native_thread();
    try {
        host::from_value(f).attr("cancel")();
    } catch (py::error_already_set& e) {
        std::string text = e.what();
        PyErr_Clear();
        io::log_error("[-] Cancelling a tracked future failed: " + text);
    }
}

// Builds a fresh AsyncTask for each call, so changing the record leaves the manager's own entry
// alone. The future inside is still the live one, and cancelling it cancels the tracked work.
// Needs the GIL for the casts.
py::object task_record(const service::TrackedTask& t) {
    AsyncTask r;
    r.id = Value(t.id);
    // A native future takes precedence and is shown as a _LoopFuture sharing ownership with the
    // tracker. Otherwise the Python object given to _add_task is passed back.
    if (t.future.native) r.future = Value(host::wrap(py::cast(t.future.native)));
    else r.future = t.future.host;
    r.created_at = Value(t.created_at);
    r.callback = t.callback;
    r.timeout = Value(t.timeout);
    return py::cast(std::move(r));
}

using LoopView = host::Typed<"Veskarim._ManagerLoop | None">;
using ThreadView = host::Typed<"Veskarim._ManagerThread | None">;

py::object thread_view(std::shared_ptr<ManagerThread> t) {
    if (!t) return py::none();
    return py::cast(std::move(t));
}

}  // namespace

VK_BIND_SUPPORT(_LoopFuture) {
    using F = std::shared_ptr<LoopFuture>;
    // The shared_ptr holder lets Python and the C++ side own the same future, so it lives on until
    // the last of them lets go.
    py::class_<LoopFuture, F> c(m, "_LoopFuture",
                                "The future of work handed to an async manager's loop (waited for, cancelled and "
                                "called back from any thread).");
    c.def(
        "result",
        [](LoopFuture& f, py::object timeout) -> py::object {
            // Throws on timeout or cancellation, so the outcome below is read only once the work
            // has really settled. The GIL is held again by then, as raising and converting both
            // need it.
            wait_settled(f, timeout);
            Outcome o = f.outcome();
            if (!o.ok()) host::raise(o.error);
            return host::from_value(o.value);
        },
        py::arg("timeout") = py::none(), "The work's result, waiting at most timeout seconds.");
    c.def(
        "exception",
        [](LoopFuture& f, py::object timeout) -> py::object {
            // A timeout or a cancellation is raised here, not returned. Only an error from the
            // work itself comes back as an object.
            wait_settled(f, timeout);
            Outcome o = f.outcome();
            if (o.ok()) return py::none();
            return host::exception_object(o.error);
        },
        py::arg("timeout") = py::none(), "The work's error or None, waiting at most timeout seconds.");
    // The GIL is released because cancelling can run callbacks on this thread, and each of those
    // takes the GIL for itself. Holding it here could block another thread that is busy with the
    // same future and needs the GIL to go on.
    c.def(
        "cancel", [](LoopFuture& f) { return host::nogil([&] { return f.cancel(); }); },
        "Cancel the work unless it has finished; callbacks run at once on this thread.");
    c.def("cancelled", &LoopFuture::cancelled, "Whether the future was cancelled.");
    c.def("done", &LoopFuture::done, "Whether the future has finished or was cancelled.");
    c.def("running", [](LoopFuture&) { return false; }, "Always False: the future stays cancellable until done.");
    c.def(
        "add_done_callback",
        [](LoopFuture& f, py::object fn) {
            if (!PyCallable_Check(fn.ptr())) throw host::must_be("fn", "callable", fn);
            // Wrapped while the GIL is still held. The closure below then carries a Value that can
            // travel to whichever thread settles the future.
            Value cb(host::wrap(fn));
            host::nogil([&] {
                // The future arrives as a parameter and is not captured. A captured shared_ptr
                // would make the future own a callback that owns the future, and neither would be
                // freed while the callback stayed registered.
                f.add_done_callback([cb](const std::shared_ptr<LoopFuture>& self) {
                    // call_logged makes this test too, but the cast below needs the GIL before
                    // call_logged is reached.
                    if (!host::host_callable_here()) return;
                    Value me;
                    {
                        py::gil_scoped_acquire gil;
                        me = Value(host::wrap(py::cast(self)));
                    }
                    call_logged(cb, {me}, "[-] Future callback error: ");
                });
            });
        },
        py::arg("fn"), "Call fn(future) when the future finishes (at once when it has).");
    c.def("__repr__", [](LoopFuture& f) {
        // Cancelled is tested first because done() is also true for a cancelled future, which
        // would otherwise show as finished.
        return std::string("<_LoopFuture ") + (f.cancelled() ? "cancelled" : f.done() ? "finished" : "pending") + ">";
    });
}

VK_BIND_SUPPORT(_ManagerLoop) {
    py::class_<EventLoop, std::shared_ptr<EventLoop>> c(m, "_ManagerLoop",
                                                        "An async manager's event loop, as other threads use it.");
    c.def("is_running", [](EventLoop& l) { return l.running(); }, "Whether the loop runs.");
    c.def(
        "call_soon_threadsafe",
        [](EventLoop& l, py::object fn, py::args args) {
            if (!PyCallable_Check(fn.ptr())) throw host::must_be("callback", "callable", fn);
            // Arguments and callable are converted on the calling thread, which holds the GIL. The
            // posted closure runs later on the loop's thread, where call_logged takes the GIL
            // itself. For example, call_soon_threadsafe(f, 1, 2) queues f with two values and
            // later calls f(1, 2). An error in f is logged there and does not reach the caller.
            std::vector<Value> a;
            for (py::handle x : args) a.push_back(host::to_value(x));
            Value f(host::wrap(fn));
            l.post([f = std::move(f), a = std::move(a)] { call_logged(f, a, "[-] Exception in loop callback: "); });
        },
        py::arg("callback"), "Run callback(*args) on the loop's thread.");
    c.def(
        "stop",
        [](std::shared_ptr<EventLoop>& l) {
            if (l->in_loop_thread()) {
                l->stop();  // on its own thread this only ends the loop
                return;
            }
            // The queued closure holds only a weak reference. A strong one would sit in the loop's
            // own queue and keep the loop alive. If the loop is gone by then, lock() gives null
            // and nothing happens.
            std::weak_ptr<EventLoop> weak = l;
            l->post([weak] {
                if (auto x = weak.lock()) x->stop();
            });
        },
        "Stop the loop after what was queued before (from any thread).");
    c.def_property_readonly("name", [](EventLoop& l) { return l.name(); }, "The loop thread's name.");
}

VK_BIND_SUPPORT(_ManagerThread) {
    py::class_<ManagerThread, std::shared_ptr<ManagerThread>> c(m, "_ManagerThread",
                                                                "One of an async manager's daemon threads.");
    c.def_property_readonly("name", [](ManagerThread& t) { return t.name(); }, "The thread's name.");
    c.def_property_readonly("daemon", [](ManagerThread&) { return true; }, "Always True.");
    c.def("is_alive", &ManagerThread::alive, "Whether the thread still runs.");
    c.def(
        "join",
        [](ManagerThread& t, py::object timeout) {
            // Checked before waiting, since a thread that waits for its own end with no timeout
            // would never return. Python sees a RuntimeError, as with threading.Thread.join.
            if (t.is_current()) throw std::runtime_error("cannot join current thread");
            const auto deadline = deadline_of(timeout, "timeout");
            // Whether the thread ended or the time ran out is not reported. The caller has to ask
            // is_alive() afterwards.
            host::nogil([&] { t.wait_until(deadline); });
        },
        py::arg("timeout") = py::none(), "Wait until the thread ends, at most timeout seconds.");
    c.def("__repr__", [](ManagerThread& t) {
        return "<_ManagerThread(" + t.name() + ", " + (t.alive() ? "started daemon" : "stopped daemon") + ")>";
    });
}

VK_BIND_SUPPORT(_testing_manager_submit) {
    // The _testing submodule must already be on m when this runs, because the attribute lookup
    // throws if it is absent.
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def(
        "manager_submit",
        [](py::object manager, py::object fn) -> host::Typed<"typing.Any"> {  // a _LoopFuture
            auto core = manager.cast<PyAsyncManager&>().core;
            Value f = fn.is_none() ? Value() : Value(host::wrap(fn));
            // The submission runs without the GIL. The cast to a _LoopFuture comes after nogil has
            // returned, when the GIL is held again.
            return py::cast(host::nogil([&] {
                // The starter receives done, which settles the future, and returns the function to
                // call on cancellation. With fn None nothing but that returned function ever calls
                // done, so the future stays pending until someone cancels it.
                return core->submit_to_loop([f](Done done) -> CancelFn {
                    if (f.is_none()) {
                        // Runs until cancelled.
                        return [done] { done(Outcome::fail_with(CancelledError())); };
                    }
                    // fn runs on the shared executor, so a slow or blocking fn does not hold up
                    // the manager's loop.
                    asio::post(shared_executor(), [f, done] {
                        Outcome o;
                        if (!host::host_callable_here()) return;
                        {
                            py::gil_scoped_acquire gil;
                            host::name_native_thread();
                            // error_of turns a failure of fn into a stored error. The value is
                            // assigned only when fn and the conversion of its result both succeed.
                            o.error = host::error_of([&] { o.value = host::to_value(host::from_value(f)()); });
                        }
                        // Called after the GIL scope has closed, because settling the future may
                        // run callbacks that take the GIL themselves.
                        done(std::move(o));
                    });
                    // No cancel function is returned, as there is no way to interrupt fn once it
                    // has been posted.
                    return nullptr;
                });
            }));
        },
        py::arg("manager"), py::arg("fn"),
        "Hand fn() to a manager's loop (run on the shared executor); None: work that runs until cancelled.");
}

namespace vk::bindings {

// Python normally destroys the object with the GIL held, but the last reference may also go on a
// thread without it. gil_scoped_release is valid only when the GIL is held, hence the two
// branches. finalize has to run without it, since it stops threads that may need the GIL to
// finish.
PyAsyncManager::~PyAsyncManager() {
    if (!core) return;
    const auto c = core;
    if (host::holds_gil()) {
        py::gil_scoped_release r;
        c->finalize();
    } else {
        c->finalize();
    }
}

void bind_manager_lifecycle(py::class_<PyAsyncManager>& c) {
    using M = PyAsyncManager;
    // Set while the bindings are being built, before Python can create a manager and track a
    // future with it.
    service::set_lifecycle_hooks({&cancel_host_future});

    c.def(
        "start",
        [](M& s, py::object timeout, py::object method, py::object bootstrap_token) {
            const double t = number_arg(timeout, "timeout");
            auto meth = opt_text(method, "method");
            auto token = opt_text(bootstrap_token, "bootstrap_token");
            // The token text is moved into the Secret, which lives in this outer lambda until
            // start returns. The string_view passed to the core points into it, so the Secret must
            // not be moved into a shorter scope.
            std::optional<Secret> secret;
            if (token) secret.emplace(std::move(*token));
            // The pointer is copied while the GIL is held, so the code running without the GIL
            // does not read the Python-owned wrapper. The other methods here follow the same
            // pattern.
            auto core = s.core;
            return host::nogil([&] {
                std::optional<std::string_view> v;
                if (secret) v = secret->view();
                return core->start(t, std::move(meth), v);
            });
        },
        py::arg("timeout") = 5.0, py::arg("method") = py::none(), py::arg("bootstrap_token") = py::none(),
        "Start the event loop, queue worker and health monitor; False when refused or failed.");
    c.def(
        "_start_with_limits",
        [](M& s, py::object timeout, py::object method) {
            const double t = number_arg(timeout, "timeout");
            auto meth = opt_text(method, "method");
            auto core = s.core;
            host::nogil([&] { core->start_with_limits(t, meth); });
        },
        py::arg("timeout"), py::arg("method") = py::none(),
        "Check the processor, memory and disk limits and launch the three threads (raises on failure).");
    c.def(
        "_start_queue_worker",
        [](M& s, py::object method) {
            auto meth = opt_text(method, "method");
            auto core = s.core;
            host::nogil([&] { core->start_queue_worker(meth); });
        },
        py::arg("method"), "Launch another QueueWorker thread for the current run (start() launches the first).");
    c.def(
        "_start_health_monitor",
        [](M& s) {
            auto core = s.core;
            host::nogil([&] { core->start_health_monitor(); });
        },
        "Launch another HealthMonitor thread for the current run (start() launches the first).");
    c.def(
        "_run_event_loop",
        [](M&) {
            throw std::runtime_error(
                "[-] The event loop runs on its own thread, AsyncLoopThread; start() launches it");
        },
        "The event loop's thread body: it runs on AsyncLoopThread only (start() launches it).");
    c.def(
        "stop",
        [](M& s, py::object timeout, py::object force) {
            const double t = number_arg(timeout, "timeout");
            // Any object is accepted and judged by its truth value. That can run Python code such
            // as __bool__, so it is done before the GIL is released.
            const bool f = host::truth(force);
            auto core = s.core;
            return host::nogil([&] { return core->stop(t, f); });
        },
        py::arg("timeout") = 10.0, py::arg("force") = false,
        "Stop the threads (after an idle wait unless forced) and cancel tracked work; always True.");
    c.def(
        "wait_for_idle",
        [](M& s, py::object timeout) {
            const double t = number_arg(timeout, "timeout");
            auto core = s.core;
            return host::nogil([&] { return core->wait_for_idle(t); });
        },
        py::arg("timeout") = 30.0, "Wait until no task is tracked and the request queue is empty.");
    c.def(
        "get_stats",
        [](M& s) {
            auto core = s.core;
            // The rows are gathered without the GIL and turned into Python objects only after it
            // is back. The dict is new on every call and keeps the order of the rows.
            auto rows = host::nogil([&] { return core->get_stats(); });
            py::dict d;
            for (auto& [k, v] : rows) d[py::str(k)] = host::from_value(v);
            return d;
        },
        "The counters with the queue size, state, tracked tasks, loop state and time since the last heartbeat.");
    c.def(
        "_add_task",
        [](M& s, py::object future, py::object timeout) {
            // Exactly one side gets filled in: native for a _LoopFuture, host for any other object
            // with a cancel attribute. An asyncio future goes to host, while a plain object() is
            // refused, because cancel_host_future would have nothing to call. task_record reads
            // the pair back by the same rule.
            service::TrackedFuture f;
            if (py::isinstance<LoopFuture>(future)) {
                f.native = future.cast<std::shared_ptr<LoopFuture>>();
            } else {
                if (!py::hasattr(future, "cancel")) throw host::must_be("future", "a future", future);
                f.host = Value(host::wrap(future));
            }
            const double t = number_arg(timeout, "timeout");
            auto core = s.core;
            return host::nogil([&] { return core->add_task(std::move(f), t); });
        },
        py::arg("future"), py::arg("timeout"), "Track work handed to the loop; returns its task id.");
    c.def(
        "_remove_task",
        [](M& s, py::object task_id) {
            // Unlike in opt_text, the last flag is false and the result is dereferenced at once,
            // so this call depends on text_arg raising for a missing id and not returning an empty
            // result.
            std::string id = host::utf8_pass(*host::text_arg(task_id, "task_id", false, false));
            auto core = s.core;
            host::nogil([&] { core->remove_task(id); });
        },
        py::arg("task_id"), "Forget a tracked task (an unknown id is ignored).");
    c.def(
        "_check_health",
        [](M& s) {
            auto core = s.core;
            host::nogil([&] { core->check_health(); });
        },
        "One health check: heartbeat or recovery, stuck tasks, queue size.");
    c.def(
        "_recover",
        [](M& s) {
            auto core = s.core;
            host::nogil([&] { core->recover(); });
        },
        "Stop and start a running manager whose loop died.");
    c.def(
        "__enter__",
        [](py::object self) {
            // self is taken as a plain object so that the with statement gets back the very same
            // Python object, subclass and attributes included. The result of start() is not looked
            // at, so the body is also entered when start() returns False.
            auto core = self.cast<M&>().core;
            host::nogil([&] { core->start(); });
            return self;
        },
        "Start the manager and return it.");
    c.def(
        "__exit__",
        [](M& s, py::object, py::object, py::object) {
            auto core = s.core;
            // Nothing is returned, which Python reads as None, so an exception from the with body
            // carries on after the manager has stopped.
            host::nogil([&] { core->stop(); });
        },
        py::arg("exc_type"), py::arg("exc"), py::arg("tb"), "Stop the manager.");
    c.def(
        "__del__",
        [](M& s) {
            if (!s.core) return;
            auto core = s.core;
            // The destructor calls finalize as well, so finalize has to accept being called again
            // on a manager that is already stopped.
            host::nogil([&] { core->finalize(); });
        },
        "Stop an active manager (forced); never raises.");

    c.def_property_readonly(
        "_loop", [](M& s) -> LoopView {
            // Looked up on each access, with None when there is no loop. The returned view shares
            // ownership, so the loop object stays valid for Python even after the manager drops
            // it.
            auto l = s.core->loop();
            if (!l) return py::none();
            return py::cast(std::move(l));
        });
    c.def_property_readonly("_thread", [](M& s) -> ThreadView { return thread_view(s.core->loop_thread()); });
    c.def_property_readonly("_queue_worker", [](M& s) -> ThreadView { return thread_view(s.core->queue_worker()); });
    c.def_property_readonly("_health_thread", [](M& s) -> ThreadView { return thread_view(s.core->health_thread()); });
    c.def_property_readonly("_pending_tasks", [](M& s) -> host::Typed<"dict[str, Veskarim.AsyncTask]"> {
        auto core = s.core;
        // Works on a copy of the task list taken without the GIL. Changing the returned dict does
        // not track or forget anything; that takes _add_task and _remove_task.
        auto tasks = host::nogil([&] { return core->pending_tasks(); });
        py::dict d;
        for (const auto& t : tasks) d[py::str(t.id)] = task_record(t);
        return d;
    });
    // The setter accepts an int or a float and stores it as a double, so 1 reads back as 1.0.
    c.def_property(
        "_cpu_sample_interval", [](M& s) { return s.core->cpu_sample_seconds.load(); },
        [](M& s, py::object v) { s.core->cpu_sample_seconds = number_arg(v, "_cpu_sample_interval"); });
    c.def_property(
        "_breaker_cooldown", [](M& s) { return s.core->breaker_cooldown.load(); },
        [](M& s, py::object v) { s.core->breaker_cooldown = number_arg(v, "_breaker_cooldown"); });
}

}  // namespace vk::bindings
