// The bridge to the host interpreter used by every bind_*.cpp: console hooks,
// exception translation, calling host callables from C++ threads, and the
// attributes every class and function shows to the host.
#pragma once
#include <exception>
#include <string>

#include <pybind11/pybind11.h>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace vk::host {
namespace py = pybind11;

// Installs the console/logger/traceback hooks and the exception translators.
void install(py::module_& m);

// Whether a question asked through the host's input() can be answered: false
// when input() is the interpreter's own and standard input is no terminal
// (a service, a pipe, a test runner). Call with the GIL held.
bool console_can_answer();

// The Python class of Veskarim.SecurityError (set by install()).
py::object& security_error_class();

// Converts the pending host error into a HostError that C++ code can carry and
// report; raising it back to the host restores the original error.
// The error object of a caught host error, with its traceback.
py::object error_value(py::error_already_set& e);
// The host's error object of a caught error (as error_value gives it) when the
// host raised it and it has not been turned into a C++ error; None otherwise.
py::object error_object(const std::exception_ptr& e);

// Errors outside the host's Exception family (KeyboardInterrupt, SystemExit)
// become a HostInterrupt, which catch-alls let pass.
[[noreturn]] void rethrow_host_error(py::error_already_set& e);
// The same, as a HostInterrupt whatever the error is when `interrupt` is set.
[[noreturn]] void throw_host_error(py::error_already_set& e, bool interrupt);

// Lets long native work stop at the host's signals (core/interrupt.hpp); called by install().
void install_interrupts();
// For host errors the library would otherwise only report (a console line or a
// log record that failed): when e is an interrupt (KeyboardInterrupt from a
// signal handler that ran inside that host code) in the host's main thread, it
// is kept and raised again at the next interrupt check or the host's next
// bytecode, and true is returned. Call with the GIL held.
bool defer_interrupt(py::error_already_set& e);

HostRef wrap(py::object o);  // values.hpp

// Shows a library thread's own name (core/threads.hpp) to the host as the name
// of the dummy thread object the host made for it. Call with the GIL held,
// right after taking it in a thread that may be one of ours.
void name_native_thread();

// Runs f (host work) from any thread with the GIL held; host errors come back
// as HostError (or HostInterrupt), so plain C++ callers can handle them.
template <class F> auto with_gil(F&& f) {
    py::gil_scoped_acquire gil;
    try {
        return f();
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

// Runs f and hands back its error instead of raising it (host errors as
// HostError), for conversions whose failure must surface only later, at the
// point where the host would have met it.
template <class F> std::exception_ptr error_of(F&& f) noexcept {
    try {
        f();
    } catch (py::error_already_set& e) {
        try {
            rethrow_host_error(e);
        } catch (...) {
            return std::current_exception();
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Calls a host callable from any thread, with or without the GIL: the GIL is
// taken for the call and for converting the result to R (void discards it,
// HostRef keeps the host object, any other type is cast). Host errors come back
// as HostError. C++ arguments are converted under the GIL too.
template <class R = void, class... Args> R call_host(py::handle fn, Args&&... args) {
    py::gil_scoped_acquire gil;
    name_native_thread();
    try {
        py::object r = fn(std::forward<Args>(args)...);
        if constexpr (std::is_void_v<R>) return;
        else if constexpr (std::is_same_v<R, HostRef>) return wrap(std::move(r));
        else if constexpr (std::is_same_v<R, py::object>) return r;  // only when the caller holds the GIL
        else return r.cast<R>();
    } catch (py::error_already_set& e) {
        rethrow_host_error(e);
    }
}

// The Python exception type name that a C++ exception maps to.
std::string exception_type_name(const std::exception& e);

// Host-style text of a value: repr() of the object.
std::string repr(py::handle h);

// True when the interpreter can still run host code.
bool interpreter_alive();
// True when the calling thread holds the GIL.
bool holds_gil();
// True when the calling thread may call into the host: the interpreter is alive
// and either the host is not exiting or this thread already holds the GIL (see
// exit.cpp for the exit rule).
bool host_callable_here();
// Registers the atexit handler that runs the exit hooks (exit.cpp).
void install_exit(py::module_& m);

}  // namespace vk::host
