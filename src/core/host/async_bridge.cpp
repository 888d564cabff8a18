#include "core/host/async_bridge.hpp"

#include <sys/eventfd.h>

#include "core/host/args.hpp"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <unordered_map>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <pybind11/eval.h>
#include <pybind11/functional.h>

#include "core/event_loop.hpp"
#include "core/host/gc.hpp"
#include "core/host/host.hpp"
#include "core/host/names.hpp"
#include "core/host/registry.hpp"
#include "core/host/values.hpp"

namespace vk::host {
namespace {

// Host objects used on every call, looked up once (deliberately leaked: they
// must outlive the interpreter's teardown of module objects).
struct AsyncNames {
    py::object get_running_loop;   // asyncio.events._get_running_loop
    py::object cancelled_error;    // asyncio.CancelledError
    py::object iscoroutinefunction;
    py::object isawaitable;
    py::object run_coroutine_threadsafe;
    py::object eager_task;         // asyncio.Task where it takes eager_start (3.12+), else None
    py::object weak_key_dict;      // loop -> port capsule
    py::object weakref_ref;
};
AsyncNames& names() {
    static AsyncNames* n = nullptr;
    if (!n) {
        n = new AsyncNames();
        py::module_ asyncio = py::module_::import("asyncio");
        n->get_running_loop = py::module_::import("asyncio.events").attr("_get_running_loop");
        n->cancelled_error = asyncio.attr("CancelledError");
        n->iscoroutinefunction = py::module_::import("inspect").attr("iscoroutinefunction");
        n->isawaitable = py::module_::import("inspect").attr("isawaitable");
        n->run_coroutine_threadsafe = asyncio.attr("run_coroutine_threadsafe");
        py::object version = py::module_::import("sys").attr("version_info");
        n->eager_task = version >= py::make_tuple(3, 12) ? asyncio.attr("Task") : py::object(py::none());
        py::module_ weakref = py::module_::import("weakref");
        n->weak_key_dict = weakref.attr("WeakKeyDictionary")();
        n->weakref_ref = weakref.attr("ref");
    }
    return *n;
}

// Direct method calls for the per-message paths, by interned names.
py::object call0(py::handle o, PyObject* name) {
    PyObject* r = PyObject_CallMethodNoArgs(o.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object call1(py::handle o, PyObject* name, py::handle a) {
    PyObject* r = PyObject_CallMethodOneArg(o.ptr(), name, a.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
bool call_bool(py::handle o, PyObject* name) { return call0(o, name).ptr() == Py_True; }
void set_blocking(py::handle fut) {
    if (PyObject_SetAttr(fut.ptr(), host::name<"_asyncio_future_blocking">().ptr(), Py_True) < 0) throw py::error_already_set();
}

bool host_usable() { return !host_exiting() && interpreter_alive(); }

[[noreturn]] void raise_stop_iteration(py::handle v) {
    if (v.is_none()) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, v.ptr());
        if (!e) throw py::error_already_set();
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
    throw py::error_already_set();
}

[[noreturn]] void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Sets an outcome on an asyncio future unless it is already done. GIL held.
void settle(py::handle fut, const Outcome& o) {
    if (call_bool(fut, host::name<"done">().ptr())) return;
    if (o.ok()) call1(fut, host::name<"set_result">().ptr(), from_value(o.value));
    else if (is_cancelled_error(o.error)) fut.attr("cancel")();
    else fut.attr("set_exception")(exception_object(o.error));
}

}  // namespace

std::shared_ptr<LoopPort> loop_port_lookup(py::handle loop);

// ---- LoopPort --------------------------------------------------------------------------

struct LoopPort::Impl {
    int efd = -1;
    bool reader = false;
    HostRef loop_ref;   // weakref.ref(loop), for the call_soon_threadsafe wake-up
    HostRef drain_fn;   // the host callable that runs drain()
    std::mutex mu;
    std::vector<std::function<void()>> queue;
    bool armed = false;
    bool signalled = false;  // the eventfd was written since the last drain
    std::thread::id tid;  // the loop's thread
    std::weak_ptr<Executor> executor;  // the loop's Executor, shared by its users
    PyObject* loop_ptr = nullptr;      // identity check for the fast look-up

    ~Impl() {
        if (efd >= 0) ::close(efd);
    }

    // On the loop thread, GIL held.
    void drain() {
        // Clear the eventfd before taking the batch: a post after the swap writes
        // it again, a post before the swap is part of this batch.
        bool clear_fd;
        {
            std::lock_guard<std::mutex> g(mu);
            clear_fd = signalled;
            signalled = false;
        }
        if (reader && clear_fd) {
            std::uint64_t n;
            [[maybe_unused]] auto r = ::read(efd, &n, sizeof n);
        }
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> g(mu);
            batch.swap(queue);
            armed = false;
        }
        for (auto& fn : batch) {
            try {
                fn();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("Veskarim loop port");
            } catch (const std::exception& e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                PyErr_WriteUnraisable(nullptr);
            }
        }
    }
};

void LoopPort::post(std::function<void()> fn) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(impl->mu);
        impl->queue.push_back(std::move(fn));
        wake = !impl->armed;
        impl->armed = true;
    }
    if (!wake) return;
    if (impl->tid == std::this_thread::get_id() && host_usable()) {
        // Posted from the loop's own thread: a plain call_soon, no wake-up needed.
        py::gil_scoped_acquire gil;
        try {
            py::object loop = unwrap(impl->loop_ref)();
            if (!loop.is_none() && !call_bool(loop, host::name<"is_closed">().ptr())) {
                call1(loop, host::name<"call_soon">().ptr(), unwrap(impl->drain_fn));
                return;
            }
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("Veskarim loop port");
        }
    }
    if (impl->reader) {
        {
            std::lock_guard<std::mutex> g(impl->mu);
            impl->signalled = true;
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(impl->efd, &one, sizeof one);
        return;
    }
    if (!host_usable()) return;
    py::gil_scoped_acquire gil;
    try {
        py::object loop = unwrap(impl->loop_ref)();
        if (!loop.is_none() && !loop.attr("is_closed")().cast<bool>())
            loop.attr("call_soon_threadsafe")(unwrap(impl->drain_fn));
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("Veskarim loop port wake-up");
    }
}

std::shared_ptr<LoopPort> loop_port(py::handle loop) {
    // Fast path: the last port used on this thread, if it still belongs to this
    // very loop (its weak reference points at it).
    static thread_local std::weak_ptr<LoopPort> last;
    if (auto p = last.lock(); p && p->impl->loop_ptr == loop.ptr()) {
        py::object target = unwrap(p->impl->loop_ref)();
        if (target.ptr() == loop.ptr()) return p;
    }
    auto p = loop_port_lookup(loop);
    last = p;
    return p;
}

std::shared_ptr<LoopPort> loop_port_lookup(py::handle loop) {
    auto& n = names();
    py::object cached;
    try {
        cached = n.weak_key_dict.attr("get")(loop);
    } catch (py::error_already_set&) {
        cached = py::none();  // a loop without weak references: a port per call
    }
    if (!cached.is_none()) return *static_cast<std::shared_ptr<LoopPort>*>(py::capsule(cached).get_pointer());

    auto port = std::make_shared<LoopPort>();
    port->impl = std::make_shared<LoopPort::Impl>();
    port->impl->tid = std::this_thread::get_id();
    port->impl->loop_ptr = loop.ptr();
    std::weak_ptr<LoopPort::Impl> weak = port->impl;
    py::cpp_function drain([weak] {
        if (auto p = weak.lock()) p->drain();
    });
    port->impl->drain_fn = wrap(drain);
    try {
        port->impl->loop_ref = wrap(n.weakref_ref(loop));
    } catch (py::error_already_set&) {
        port->impl->loop_ref = wrap(py::cpp_function([o = py::reinterpret_borrow<py::object>(loop)] { return o; }));
    }
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        try {
            loop.attr("add_reader")(fd, drain);
            port->impl->efd = fd;
            port->impl->reader = true;
        } catch (py::error_already_set&) {
            ::close(fd);  // loops without readers: wake through call_soon_threadsafe
        }
    }
    try {
        auto* holder = new std::shared_ptr<LoopPort>(port);
        py::capsule cap(holder, [](void* p) { delete static_cast<std::shared_ptr<LoopPort>*>(p); });
        n.weak_key_dict[loop] = cap;
    } catch (py::error_already_set&) {
    }
    return port;
}

// ---- host loop executor ------------------------------------------------------------------

namespace {
// An asyncio loop as an Executor. Its timers live in one C++ table with a single
// host timer armed for the earliest deadline, so a time limit costs no host call
// unless it becomes the earliest one.
struct HostLoopExecutor final : Executor, std::enable_shared_from_this<HostLoopExecutor> {
    std::shared_ptr<LoopPort> port;
    HostRef loop_ref;  // weakref.ref(loop)
    std::mutex m;      // guards the timer table and the armed deadline
    std::multimap<double, std::uint64_t> deadlines;
    std::unordered_map<std::uint64_t, std::pair<std::multimap<double, std::uint64_t>::iterator, std::function<void()>>> timers;
    std::uint64_t next_id = 0;
    double armed_at = std::numeric_limits<double>::infinity();
    HostRef handle;    // the armed host TimerHandle
    HostRef fire_fn;   // the host callable that runs fire()

    void post(std::function<void()> fn) override { port->post(std::move(fn)); }
    bool in_thread() const override { return port->impl->tid == std::this_thread::get_id(); }
    bool live() const override {
        if (!host_usable()) return false;
        py::gil_scoped_acquire gil;
        py::object loop = unwrap(loop_ref)();
        return !loop.is_none() && !loop.attr("is_closed")().cast<bool>() && loop.attr("is_running")().cast<bool>();
    }

    static double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

    // On the loop thread: makes the host timer fire at the earliest deadline.
    void arm() {
        if (!host_usable()) return;
        double first;
        HostRef old;
        {
            std::lock_guard<std::mutex> g(m);
            if (deadlines.empty()) return;
            first = deadlines.begin()->first;
            if (first >= armed_at) return;
            armed_at = first;
            old = std::move(handle);
        }
        py::gil_scoped_acquire gil;
        if (old) unwrap(old).attr("cancel")();
        py::object loop = unwrap(loop_ref)();
        if (loop.is_none() || loop.attr("is_closed")().cast<bool>()) return;
        py::object h = loop.attr("call_later")(std::max(0.0, first - now()), unwrap(fire_fn));
        HostRef keep = wrap(h);
        std::lock_guard<std::mutex> g(m);
        handle.swap(keep);
    }

    // On the loop thread: runs the timers that are due, then re-arms.
    void fire() {
        std::vector<std::function<void()>> due;
        HostRef old;
        {
            std::lock_guard<std::mutex> g(m);
            armed_at = std::numeric_limits<double>::infinity();
            old = std::move(handle);
            double t = now();
            while (!deadlines.empty() && deadlines.begin()->first <= t + 1e-4) {
                auto id = deadlines.begin()->second;
                deadlines.erase(deadlines.begin());
                auto it = timers.find(id);
                if (it != timers.end()) {
                    due.push_back(std::move(it->second.second));
                    timers.erase(it);
                }
            }
        }
        for (auto& fn : due) fn();
        arm();
    }

    CancelFn call_later(double seconds, std::function<void()> fn) override {
        double at = now() + seconds;
        std::uint64_t id;
        bool rearm;
        {
            std::lock_guard<std::mutex> g(m);
            id = ++next_id;
            auto it = deadlines.emplace(at, id);
            timers.emplace(id, std::make_pair(it, std::move(fn)));
            rearm = at < armed_at;
        }
        if (rearm) {
            if (in_thread()) arm();
            else port->post([w = weak_from_this()] {
                if (auto e = w.lock()) e->arm();
            });
        }
        std::weak_ptr<HostLoopExecutor> w = weak_from_this();
        return [w, id] {
            auto e = w.lock();
            if (!e) return;
            std::function<void()> drop;
            std::lock_guard<std::mutex> g(e->m);
            auto it = e->timers.find(id);
            if (it == e->timers.end()) return;
            e->deadlines.erase(it->second.first);
            drop = std::move(it->second.second);
            e->timers.erase(it);
            // drop is destroyed after the lock is released (declared first)
        };
    }
};
}  // namespace

ExecutorRef host_executor(py::handle loop) {
    auto port = loop_port(loop);
    if (auto e = port->impl->executor.lock()) return e;
    auto e = std::make_shared<HostLoopExecutor>();
    e->port = port;
    e->loop_ref = port->impl->loop_ref;
    std::weak_ptr<HostLoopExecutor> w = e;
    e->fire_fn = wrap(py::cpp_function([w] {
        if (auto x = w.lock()) x->fire();
    }));
    port->impl->executor = e;
    return e;
}

// ---- C++ -> host coroutine ---------------------------------------------------------------

namespace {

struct CoroState {
    Starter start;
    std::string name;
    int state = 0;  // 0 not started, 1 waiting on fut, 2 finished
    py::object fut;
    CancelFn cancel;
    std::mutex mu;  // guards the three fields below
    bool starting = false;
    std::thread::id starter;
    std::optional<Outcome> inline_outcome;
};

struct PyCoroutine {
    std::shared_ptr<CoroState> s;
};

void cancel_work(CoroState& s) {
    CancelFn c = std::move(s.cancel);
    s.cancel = nullptr;
    if (c) c();
}

// One step of the coroutine. Returns true with `out` = the result when it has
// finished, false with `out` = the future to wait on; errors are thrown.
bool coro_step(PyCoroutine& c, py::handle v, py::object& out) {
    auto& s = *c.s;
    if (s.state == 0) {
        if (!v.is_none()) throw TypeError("can't send non-None value to a just-started coroutine");
        py::object loop = names().get_running_loop();
        if (loop.is_none()) throw std::runtime_error("no running event loop");
        s.state = 1;
        // The future the awaiting task waits on is made only when the work does
        // not finish during this first step; an outcome that arrives from another
        // thread before it exists is kept in the link.
        struct Link {
            std::mutex m;
            HostRef fut;
            std::optional<Outcome> early;
        };
        auto link = std::make_shared<Link>();
        auto port = loop_port(loop);
        std::weak_ptr<CoroState> weak = c.s;
        auto once = std::make_shared<std::atomic<bool>>(false);
        Done done = [weak, link, port, once](Outcome o) {
            if (once->exchange(true)) return;
            if (auto st = weak.lock()) {
                std::lock_guard<std::mutex> g(st->mu);
                if (st->starting && st->starter == std::this_thread::get_id()) {
                    st->inline_outcome = std::move(o);
                    return;
                }
            }
            HostRef futref;
            {
                std::lock_guard<std::mutex> g(link->m);
                if (!link->fut) {
                    link->early = std::move(o);
                    return;
                }
                futref = link->fut;
            }
            if (port->impl->tid == std::this_thread::get_id()) {
                // Already on the loop's thread: settle now instead of a trip through the port.
                py::gil_scoped_acquire gil;
                settle(unwrap(futref), o);
                return;
            }
            port->post([futref, o = std::move(o)] { settle(unwrap(futref), o); });
        };
        {
            std::lock_guard<std::mutex> g(s.mu);
            s.starting = true;
            s.starter = std::this_thread::get_id();
        }
        CancelFn cancel;
        try {
            cancel = s.start(wrap(loop), std::move(done));
        } catch (...) {
            std::lock_guard<std::mutex> g(s.mu);
            s.starting = false;
            s.state = 2;
            throw;
        }
        std::optional<Outcome> now;
        {
            std::lock_guard<std::mutex> g(s.mu);
            s.starting = false;
            now.swap(s.inline_outcome);
        }
        py::object fut;
        if (!now) {
            std::lock_guard<std::mutex> g(link->m);
            now.swap(link->early);
        }
        if (!now) {
            // Made without the link's lock: the loop's create_future is host code,
            // which may let the GIL go, and a thread that holds the GIL may be
            // delivering this work's outcome (a queue worker serving a run of plain
            // handlers) and wait for that lock.
            fut = call0(loop, host::name<"create_future">().ptr());
            std::lock_guard<std::mutex> g(link->m);
            now.swap(link->early);
            if (!now) link->fut = wrap(fut);
        }
        if (now) {
            s.state = 2;
            if (!now->ok()) raise(now->error);
            out = from_value(now->value);
            return true;
        }
        s.cancel = std::move(cancel);
        s.fut = fut;
        set_blocking(fut);
        out = fut;
        return false;
    }
    if (s.state == 1) {
        py::object fut = s.fut;
        if (!call_bool(fut, host::name<"done">().ptr())) {
            // Stepped before the future finished: wait on it again.
            set_blocking(fut);
            out = fut;
            return false;
        }
        s.state = 2;
        s.fut = py::object();
        PyObject* r = PyObject_CallMethodNoArgs(fut.ptr(), host::name<"result">().ptr());
        if (!r) {
            if (PyErr_ExceptionMatches(names().cancelled_error.ptr())) {
                py::error_already_set err;
                cancel_work(s);
                throw err;
            }
            s.cancel = nullptr;
            throw py::error_already_set();
        }
        s.cancel = nullptr;
        out = py::reinterpret_steal<py::object>(r);
        return true;
    }
    throw std::runtime_error("cannot reuse already awaited coroutine");
}

py::object coro_send(PyCoroutine& c, py::handle v) {
    py::object out;
    if (coro_step(c, v, out)) raise_stop_iteration(out);
    return out;
}

// The send slot used by asyncio's tasks and by `await`: finishing needs no
// StopIteration.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    try {
        PyCoroutine& c = py::handle(self).cast<PyCoroutine&>();
        py::object out;
        bool finished = coro_step(c, arg ? arg : Py_None, out);
        *result = out.release().ptr();
        return finished ? PYGEN_RETURN : PYGEN_NEXT;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    *result = nullptr;
    return PYGEN_ERROR;
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult r = coro_am_send(self, Py_None, &result);
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        if (result == Py_None) {
            Py_DECREF(result);
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, result);
        Py_DECREF(result);
        if (e) {
            PyErr_SetObject(PyExc_StopIteration, e);
            Py_DECREF(e);
        }
    }
    return nullptr;
}

void coro_close(PyCoroutine& c);

py::object coro_throw(PyCoroutine& c, py::object typ, py::object val, py::object tb) {
    coro_close(c);  // cancels the work in flight and ends the coroutine
    if (PyExceptionInstance_Check(typ.ptr())) raise_object(typ);
    py::object exc = val.is_none() ? typ() : (PyExceptionInstance_Check(val.ptr()) ? val : typ(val));
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    raise_object(exc);
}

void coro_close(PyCoroutine& c) {
    auto& s = *c.s;
    if (s.state == 1) {
        py::object fut = s.fut;
        s.fut = py::object();
        cancel_work(s);
        if (fut && !fut.attr("done")().cast<bool>()) fut.attr("cancel")();
    }
    s.state = 2;
}

}  // namespace

py::object make_coroutine(Starter start, const char* name) {
    auto s = std::make_shared<CoroState>();
    s->start = std::move(start);
    s->name = name;
    return py::cast(PyCoroutine{std::move(s)});
}

// The future a suspended coroutine waits on is visible to the cycle collector
// (task -> coroutine -> future -> task's wake-up), so tasks abandoned on a closed
// loop are collected.
void traverse_coroutine(PyCoroutine& c, GcVisit& visit) {
    if (c.s.use_count() == 1) visit(c.s->fut);
}
void clear_coroutine(PyCoroutine& c) {
    if (c.s.use_count() != 1) return;
    // Unreachable: nobody awaits the result any more; the work is cancelled.
    auto& s = *c.s;
    py::object fut = std::move(s.fut);
    s.fut = py::object();
    if (s.state == 1) cancel_work(s);
    s.state = 2;
}

VK_BIND_SUPPORT(_Coroutine) {
    py::class_<PyCoroutine> c(m, "_Coroutine", "A coroutine whose work runs in C++.",
                              gc_support<PyCoroutine>(&traverse_coroutine, &clear_coroutine));
    c.def("send", &coro_send, py::arg("value"));
    c.def("throw", &coro_throw, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    c.def("close", &coro_close);
    c.def("__await__", [](py::object self) { return self; });
    c.def("__iter__", [](py::object self) { return self; });
    c.def("__next__", [](PyCoroutine& co) { return coro_send(co, py::none()); });
    c.def("__repr__", [](const PyCoroutine& co) { return "<coroutine " + co.s->name + ">"; });
    // `await` steps an awaitable through tp_iternext, asyncio's tasks through
    // am_send: both slots finish without a C++ exception.
    auto* type = reinterpret_cast<PyTypeObject*>(c.ptr());
    if (type->tp_as_async) type->tp_as_async->am_send = &coro_am_send;
    type->tp_iternext = &coro_iternext;
    install_async_bridge(m);
}

// ---- host -> C++ calls -------------------------------------------------------------------

bool is_coroutine_function(py::handle fn) { return names().iscoroutinefunction(fn).cast<bool>(); }

HostRef running_loop() {
    py::object l = names().get_running_loop();
    return l.is_none() ? HostRef() : wrap(l);
}

namespace {
// The bridge's own host loop, for coroutine functions called from C++ with no
// running loop of their own: a daemon thread running an asyncio loop forever.
py::object fallback_loop() {
    static py::object* loop = nullptr;
    if (!loop || unwrap(wrap(*loop)).attr("is_closed")().cast<bool>()) {
        py::object l = py::module_::import("asyncio").attr("new_event_loop")();
        py::object th = py::module_::import("threading").attr("Thread")(
            py::arg("target") = l.attr("run_forever"), py::arg("name") = "VeskarimHostLoop", py::arg("daemon") = true);
        th.attr("start")();
        if (!loop) loop = new py::object();
        *loop = l;
    }
    return *loop;
}

py::object pick_loop(const HostRef& hint) {
    py::object l = unwrap(hint);
    if (!l.is_none() && !l.attr("is_closed")().cast<bool>() && l.attr("is_running")().cast<bool>()) return l;
    return fallback_loop();
}
}  // namespace

namespace {

// One host coroutine call in flight. Exactly one of three things reports it: the
// guard coroutine when the host coroutine ends (result or error, cancellation
// included), the reaper when the loop it was scheduled on has closed, or the
// destructor when the guard coroutine is dropped unfinished (its loop closed
// and the pending task was freed).
struct PendingCall {
    Done done;
    std::atomic<bool> once{false};
    std::atomic<bool> cancelled{false};
    HostRef loop_ref;  // weakref.ref(loop)

    bool claim() { return !once.exchange(true); }
    std::exception_ptr abandoned_error() const {
        if (cancelled) return std::make_exception_ptr(CancelledError());
        return std::make_exception_ptr(std::runtime_error("the event loop closed before the host coroutine finished"));
    }
    // Reported away from the host's locks and loop: on the shared executor.
    void report_abandoned() {
        asio::post(shared_executor(), [done = std::move(done), e = abandoned_error()] { done(Outcome::fail(e)); });
    }
    ~PendingCall() {
        if (claim()) report_abandoned();
    }
};

std::mutex g_calls_mu;
std::vector<std::weak_ptr<PendingCall>>& pending_calls() {
    static auto* v = new std::vector<std::weak_ptr<PendingCall>>();  // lives for the process
    return *v;
}

void track(const std::shared_ptr<PendingCall>& c) {
    std::lock_guard<std::mutex> g(g_calls_mu);
    auto& v = pending_calls();
    v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
    v.push_back(c);
}

// The coroutine scheduled on the loop: calls the host coroutine function, awaits
// its coroutine and reports how it ended. The call is made inside, so a guard
// cancelled or dropped before its first step (its loop closed first) leaves no
// host coroutine behind that was never awaited. A call cancelled before the
// guard's first step never starts the host coroutine: the loop may take that
// step before the cancellation, which reaches the task only behind it. A
// GeneratorExit (the coroutine dropped unfinished) is left to the report's
// destructor.
py::object& same_value() {
    static auto* fn = new py::object();
    return *fn;
}

py::object& guard_coroutine_function() {
    static py::object* fn = nullptr;
    if (!fn) {
        py::dict ns;
        py::exec(R"(
from asyncio import CancelledError as _CancelledError, iscoroutine as _iscoroutine, isfuture as _isfuture

async def _guarded(fn, args, report, cancelled):
    try:
        if cancelled():
            if fn is _same:  # an awaitable the caller's callable made, never to be awaited now
                if _iscoroutine(args[0]):
                    args[0].close()
                elif _isfuture(args[0]):
                    args[0].cancel()
            raise _CancelledError()
        result = await fn(*args)
    except GeneratorExit:
        raise
    except BaseException as error:
        report(None, error)
        if isinstance(error, Exception):
            return None
        raise
    report(result, None)
    return result

def _same(value):
    return value
)", ns);
        fn = new py::object(ns["_guarded"]);
        same_value() = ns["_same"];
    }
    return *fn;
}

}  // namespace

// Fails the pending host coroutine calls whose loop has closed. GIL not required.
void reap_orphaned_calls() {
    std::vector<std::shared_ptr<PendingCall>> live;
    {
        std::lock_guard<std::mutex> g(g_calls_mu);
        for (auto& w : pending_calls())
            if (auto c = w.lock(); c && !c->once) live.push_back(std::move(c));
    }
    if (live.empty() || !host_callable_here()) return;
    py::gil_scoped_acquire gil;
    for (auto& c : live) {
        py::object loop = unwrap(c->loop_ref);
        if (!loop.is_none()) loop = loop();
        if ((loop.is_none() || call_bool(loop, host::name<"is_closed">().ptr())) && c->claim()) c->report_abandoned();
    }
    live.clear();  // the last references may go here, with the GIL held
}

CancelFn call_host(const Value& fn_v, std::vector<Value> args, const HostRef& loop_hint, Done done, int kind) {
    if (!host_usable()) {
        done(Outcome::fail_with(std::runtime_error("the host interpreter is shutting down")));
        return {};
    }
    py::gil_scoped_acquire gil;
    name_native_thread();
    std::exception_ptr err;
    std::shared_ptr<PendingCall> call;
    try {
        py::object fn = from_value(fn_v);
        py::tuple a(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) a[i] = from_value(args[i]);
        bool scheduled = kind > 0 || (kind < 0 && is_coroutine_function(fn));
        if (!scheduled && kind < 0) {
            // A plain callable answering an awaitable (a bound method that makes a
            // coroutine, a partial of one) is awaited as the host's `await fn(...)`
            // would: its outcome is the answer, not the awaitable itself.
            py::object answer = fn(*a);
            if (!names().isawaitable(answer).cast<bool>()) {
                Value v = to_value(answer);
                py::gil_scoped_release nogil;
                done(Outcome::of(std::move(v)));
                return {};
            }
            guard_coroutine_function();
            fn = same_value();
            a = py::make_tuple(answer);
            scheduled = true;
        }
        if (scheduled) {
            py::object loop = pick_loop(loop_hint);
            call = std::make_shared<PendingCall>();
            call->done = std::move(done);
            try {
                call->loop_ref = wrap(names().weakref_ref(loop));
            } catch (py::error_already_set&) {
                call->loop_ref = wrap(py::cpp_function([loop] { return loop; }));
            }
            std::weak_ptr<PendingCall> weak = call;
            py::cpp_function report([call](py::object result, py::object error) {
                if (!call->claim()) return;
                Outcome o = error.is_none() ? Outcome::of(to_value(result)) : Outcome::fail(host_error(error));
                Done d = std::move(call->done);
                py::gil_scoped_release nogil;
                d(std::move(o));
            });
            py::cpp_function cancelled([weak] {
                auto c = weak.lock();
                return c && c->cancelled.load();
            });
            track(call);
            py::object guarded = guard_coroutine_function()(fn, a, report, cancelled);
            py::object cf;
            if (names().get_running_loop().ptr() == loop.ptr()) {
                // On the loop's own thread: a task of that loop, whose first step
                // runs at once where the host allows it (an answer without a wait
                // then needs no trip through the loop).
                if (!names().eager_task.is_none())
                    cf = names().eager_task(guarded, py::arg("loop") = loop, py::arg("eager_start") = true);
                else
                    cf = call1(loop, host::name<"create_task">().ptr(), guarded);
            } else {
                cf = names().run_coroutine_threadsafe(guarded, loop);
            }
            HostRef cfr = wrap(cf);
            return [cfr, weak] {
                if (auto c = weak.lock()) c->cancelled = true;
                if (!host_usable()) return;
                py::gil_scoped_acquire g;
                try {
                    unwrap(cfr).attr("cancel")();
                } catch (py::error_already_set& e) {
                    e.discard_as_unraisable("Veskarim cancel");
                }
            };
        }
        Value v = to_value(fn(*a));
        py::gil_scoped_release nogil;
        done(Outcome::of(std::move(v)));
        return {};
    } catch (py::error_already_set& e) {
        err = host_error(error_value(e));
    } catch (const std::exception&) {
        err = std::current_exception();
    }
    if (call) {
        if (!call->claim()) return {};
        done = std::move(call->done);
    }
    py::gil_scoped_release nogil;
    done(Outcome::fail(err));
    return {};
}

// ---- errors --------------------------------------------------------------------------------

py::object exception_object(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const HostError& h) {
        py::object o = unwrap(h.exc);
        if (!o.is_none()) return o;
        return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(h.what());
    } catch (const CancelledError&) {
        return names().cancelled_error();
    } catch (const Warning& w) {
        return py::reinterpret_borrow<py::object>(PyExc_Warning)(w.what());
    } catch (const PlainException& w) {
        return py::reinterpret_borrow<py::object>(PyExc_Exception)(w.what());
    } catch (...) {
        py::detail::try_translate_exceptions();
        if (!PyErr_Occurred()) return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("unknown error");
        py::error_already_set err;
        return err.value();
    }
}

std::exception_ptr host_error(py::handle exc) {
    std::string msg = py::str(exc);
    std::string type = type_name(exc);
    return std::make_exception_ptr(HostError(msg, wrap(py::reinterpret_borrow<py::object>(exc)), type));
}

[[noreturn]] void raise(const std::exception_ptr& e) { raise_object(exception_object(e)); }

// ---- installation ----------------------------------------------------------------------------

namespace {

void hook_call_with_outcome(const Value& fn, const Outcome& arg) {
    if (!host_usable()) return;
    py::gil_scoped_acquire gil;
    name_native_thread();
    try {
        py::object f = from_value(fn);
        if (arg.ok()) f(from_value(arg.value));
        else f(exception_object(arg.error));
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

std::string hook_traceback_text(const std::exception_ptr& e) {
    std::string cxx_type, what;
    try {
        std::rethrow_exception(e);
    } catch (const HostError& h) {
        if (h.exc && host_usable()) {
            py::gil_scoped_acquire gil;
            try {
                py::object lines = py::module_::import("traceback").attr("format_exception")(unwrap(h.exc));
                return py::str("").attr("join")(lines).cast<std::string>();
            } catch (py::error_already_set& x) {
                x.discard_as_unraisable("Veskarim traceback");
            }
        }
        cxx_type = h.type_name;
        what = h.what();
    } catch (const CancelledError& x) {
        cxx_type = "CancelledError";
        what = x.what();
    } catch (const std::exception& x) {
        cxx_type = exception_type_name(x);
        what = x.what();
    }
    return "Traceback (most recent call last):\n  File \"<Veskarim C++>\", in native code\n" + cxx_type + ": " + what +
           "\n";
}

bool hook_log_enabled(int level) {
    // The logger's level and the global disable level, read at most four times a
    // second, so that C++ threads do not take the GIL for every debug line.
    static std::mutex mu;
    static double checked = -1;
    static int effective = 30, disabled = 0;
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    {
        std::lock_guard<std::mutex> g(mu);
        if (now - checked < 0.25) return level >= effective && level > disabled;
    }
    if (!host_usable()) return false;
    int eff = 30, dis = 0;
    {
        py::gil_scoped_acquire gil;
        try {
            py::object lg = py::module_::import("logging").attr("getLogger")("Veskarim");
            eff = lg.attr("getEffectiveLevel")().cast<int>();
            dis = lg.attr("manager").attr("disable").cast<int>();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("Veskarim logger level");
        }
    }
    std::lock_guard<std::mutex> g(mu);
    checked = now;
    effective = eff;
    disabled = dis;
    return level >= effective && level > disabled;
}

std::exception_ptr hook_error_of_value(const Value& v) {
    if (!v.host() || !host_usable()) return nullptr;
    py::gil_scoped_acquire gil;
    py::object o = unwrap(*v.host());
    if (!PyObject_IsInstance(o.ptr(), PyExc_Exception)) return nullptr;
    return host_error(o);
}

void hook_with_host(const std::function<void()>& fn) {
    if (!host_usable()) return fn();
    py::gil_scoped_acquire gil;
    fn();
}

}  // namespace

void install_async_bridge(py::module_& m) {
    names();
    HostHooks h;
    h.call_with_outcome = &hook_call_with_outcome;
    h.traceback_text = &hook_traceback_text;
    h.with_host = &hook_with_host;
    h.log_enabled = &hook_log_enabled;
    h.error_of_value = &hook_error_of_value;
    h.reap_orphaned_calls = &reap_orphaned_calls;
    set_host_hooks(h);

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Warning& e) {
            PyErr_SetString(PyExc_Warning, e.what());
        } catch (const PlainException& e) {
            PyErr_SetString(PyExc_Exception, e.what());
        } catch (const CancelledError&) {
            PyErr_SetNone(names().cancelled_error.ptr());
        }
    });

}

}  // namespace vk::host
