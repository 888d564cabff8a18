// The host side of check_interrupt(): pending signal handlers run through
// PyErr_CheckSignals under a briefly taken GIL, in the host's main thread only
// (elsewhere the host runs no signal handler, so there is nothing to ask).
#include <csignal>

#include <pybind11/pybind11.h>

#include "core/host/host.hpp"
#include "core/interrupt.hpp"

namespace vk::host {
namespace {

unsigned long g_main_thread = 0;

bool in_main_thread() { return g_main_thread != 0 && PyThread_get_thread_ident() == g_main_thread; }

// An interrupt the host raised inside host code the library ran for its own
// ends (a console line, a log record): it waits here for the next check, or for
// the host's own code, whichever comes first. Guarded by the GIL.
PyObject* g_deferred = nullptr;

PyObject* take_deferred() {
    PyObject* v = g_deferred;
    g_deferred = nullptr;
    return v;
}

// Runs in the host's main thread the next time it runs host code.
int raise_deferred(void*) {
    PyObject* v = take_deferred();
    if (!v) return 0;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v)), v);
    Py_DECREF(v);
    return -1;
}

// Whether a Ctrl-C seen by a running asyncio.run (asyncio.Runner) asked for a
// cancellation that has not reached its task yet. Its SIGINT handler does not
// raise at the first Ctrl-C: it cancels the run's main task, which takes
// effect at the task's next step. The chain from the main task down through
// the tasks it awaits is followed to the one waiting: a task with a pending
// cancellation, or a cancelled future it awaits, means the request is still
// on its way.
bool ctrl_c_cancel_pending() {
    // The C function: signal.getsignal is host code, and a signal arriving while
    // it runs would have its handler run (and raise) in there.
    static py::handle getsignal = py::object(py::module_::import("_signal").attr("getsignal")).release();
    static py::handle partial = py::object(py::module_::import("functools").attr("partial")).release();
    py::object h = getsignal(py::int_(SIGINT));
    if (!py::isinstance(h, partial)) return false;
    py::object runner = py::getattr(h.attr("func"), "__self__", py::none());
    if (runner.is_none()) return false;
    py::object count = py::getattr(runner, "_interrupt_count", py::int_(0));
    if (!PyLong_Check(count.ptr()) || count.cast<long long>() <= 0) return false;
    py::object kw = h.attr("keywords");
    if (!PyDict_Check(kw.ptr())) return false;
    static py::handle task_type = py::object(py::module_::import("asyncio").attr("Task")).release();
    auto is_true = [](const py::object& v) {
        const int r = PyObject_IsTrue(v.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    py::object task = py::reinterpret_borrow<py::dict>(kw).attr("get")("main_task");
    for (int depth = 0; depth < 64 && !task.is_none(); ++depth) {
        if (py::isinstance(task, task_type)) {
            if (is_true(py::getattr(task, "_must_cancel", py::bool_(false)))) return true;
        } else {
            return false;
        }
        py::object waiter = py::getattr(task, "_fut_waiter", py::none());
        if (waiter.is_none()) return false;
        if (is_true(waiter.attr("cancelled")())) return true;
        task = waiter;
    }
    return false;
}

void check_signals() {
    if (!interpreter_alive()) return;
    py::gil_scoped_acquire gil;
    if (PyObject* v = take_deferred()) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(v)), v);
        Py_DECREF(v);
        py::error_already_set e;
        throw_host_error(e, true);
    }
    if (PyErr_CheckSignals() != 0) {
        py::error_already_set e;
        throw_host_error(e, true);
    }
    // Native work blocking the loop's thread (a connect, a socket exchange, a
    // prediction) would keep asyncio.run's cancellation from its task until
    // the work's own time limit: the work ends now instead, as the task's
    // CancelledError.
    bool pending = false;
    try {
        pending = ctrl_c_cancel_pending();
    } catch (py::error_already_set& e) {
        // A signal handler that ran meanwhile raised: that is the interrupt.
        if (!e.matches(PyExc_Exception)) throw_host_error(e, true);
        pending = false;
    }
    if (pending) {
        static py::handle cancelled = py::object(py::module_::import("asyncio").attr("CancelledError")).release();
        PyErr_SetNone(cancelled.ptr());
        py::error_already_set e;
        throw_host_error(e, true);
    }
}

}  // namespace

bool defer_interrupt(py::error_already_set& e) {
    if (e.matches(PyExc_Exception) || !in_main_thread()) return false;
    if (!g_deferred) {
        g_deferred = error_value(e).release().ptr();
        // Delivered at the host's next bytecode if no native check comes first;
        // a full queue of pending calls leaves it to the next check.
        Py_AddPendingCall(&raise_deferred, nullptr);
    }
    return true;
}

void install_interrupts() {
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    InterruptHooks h;
    h.applies = &in_main_thread;
    h.check = &check_signals;
    set_interrupt_hooks(h);
}

}  // namespace vk::host
