// Host exit. The one rule for every native thread the library starts or runs in:
//
// 1. When the host begins to exit (our atexit handler, which runs before the
//    interpreter finalises), host_exiting() becomes true and every registered
//    owner of native threads is woken and waited for, one second in all
//    (run_exit_hooks): event loops stop, queue workers leave their loops.
// 2. From then on a thread that does not hold the GIL makes no host call: hooks
//    (print, log, traceback, callbacks, handlers) return at once, and a host
//    object whose last C++ reference goes away is left to the process instead of
//    taking the GIL to release it.
// 3. A thread that still asks for the GIL after the interpreter has begun to
//    finalise (a host thread coming back from a method that released the GIL, a
//    native thread that was busy past the deadline) is not ended by the
//    interpreter's pthread_exit, whose stack unwinding aborts the process when it
//    meets a noexcept frame: the GIL entry points are wrapped at link time
//    (-Wl,--wrap, see CMakeLists.txt) and such a thread sleeps until the process
//    is gone, holding nothing of the host.
// 4. When the process itself ends (a C atexit handler, after the interpreter has
//    finalised and before the shared libraries' teardown), calls into libraries
//    that tear down then (OpenBLAS) are refused and those in flight finish first:
//    a host daemon thread still training must not meet freed library buffers.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cxxabi.h>

#include <pybind11/pybind11.h>

#include "core/async.hpp"
#include "core/host/host.hpp"

namespace vk::host {

bool holds_gil() {
    PyThreadState* running = py::detail::get_thread_state_unchecked();
#if PY_VERSION_HEX >= 0x030C0000
    // The running state is this thread's own from 3.12 on.
    return running != nullptr;
#else
    // Before 3.12 the running state is the GIL holder's, whichever thread asks:
    // compare it with this thread's own (null once the interpreter is gone).
    return running != nullptr && running == PyGILState_GetThisThreadState();
#endif
}

bool host_callable_here() { return interpreter_alive() && (!host_exiting() || holds_gil()); }

void install_exit(py::module_& m) {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release nogil;
        run_exit_hooks(1.0);
    }));
    // After the interpreter has finalised and before the libraries' own teardown.
    std::atexit([] { end_library_calls(1.0); });
}

}  // namespace vk::host

namespace vk::host {
// Keeps the state of a thread's first take for the thread's life (thread_state.cpp).
void keep_thread_state(PyThreadState* t) noexcept;
}  // namespace vk::host

namespace {

using vk::park_thread;

// A thread without the GIL calling a function that needs it, while the
// interpreter finalises: only the unwinding of a thread the interpreter is
// ending gets here (a release in a destructor on the way out).
void park_if_orphaned() {
    if (!vk::host::holds_gil() && !vk::host::interpreter_alive()) park_thread();
}

}  // namespace

// Every function below is exported by CPython 3.11 and later. The GIL entry
// points and the call entry points catch the interpreter's thread exit and park
// the thread there, before any of our frames unwinds; the release functions park
// a thread that reaches them without the GIL during finalisation.
#define VK_CATCH_EXIT(call)                  \
    try {                                    \
        call;                                \
    } catch (abi::__forced_unwind&) {        \
        park_thread();                       \
    }

extern "C" {
void __real_PyEval_RestoreThread(PyThreadState*);
void __real_PyEval_AcquireThread(PyThreadState*);
PyGILState_STATE __real_PyGILState_Ensure();
void __real_PyGILState_Release(PyGILState_STATE);
PyThreadState* __real_PyEval_SaveThread();
void __real_PyThreadState_Clear(PyThreadState*);
void __real_PyThreadState_DeleteCurrent();
PyObject* __real_PyObject_Call(PyObject*, PyObject*, PyObject*);
PyObject* __real_PyObject_CallObject(PyObject*, PyObject*);
PyObject* __real_PyObject_CallNoArgs(PyObject*);
PyObject* __real_PyObject_CallOneArg(PyObject*, PyObject*);
PyObject* __real_PyObject_Vectorcall(PyObject*, PyObject* const*, size_t, PyObject*);
PyObject* __real_PyObject_VectorcallMethod(PyObject*, PyObject* const*, size_t, PyObject*);

void __wrap_PyEval_RestoreThread(PyThreadState* t) { VK_CATCH_EXIT(__real_PyEval_RestoreThread(t)) }
void __wrap_PyEval_AcquireThread(PyThreadState* t) {
    VK_CATCH_EXIT(__real_PyEval_AcquireThread(t))
    vk::host::keep_thread_state(t);
}
PyGILState_STATE __wrap_PyGILState_Ensure() { VK_CATCH_EXIT(return __real_PyGILState_Ensure()) }

void __wrap_PyGILState_Release(PyGILState_STATE s) {
    park_if_orphaned();
    __real_PyGILState_Release(s);
}
PyThreadState* __wrap_PyEval_SaveThread() {
    park_if_orphaned();
    return __real_PyEval_SaveThread();
}
void __wrap_PyThreadState_Clear(PyThreadState* t) {
    park_if_orphaned();
    __real_PyThreadState_Clear(t);
}
void __wrap_PyThreadState_DeleteCurrent() {
    park_if_orphaned();
    __real_PyThreadState_DeleteCurrent();
}

PyObject* __wrap_PyObject_Call(PyObject* f, PyObject* a, PyObject* k) { VK_CATCH_EXIT(return __real_PyObject_Call(f, a, k)) }
PyObject* __wrap_PyObject_CallObject(PyObject* f, PyObject* a) { VK_CATCH_EXIT(return __real_PyObject_CallObject(f, a)) }
PyObject* __wrap_PyObject_CallNoArgs(PyObject* f) { VK_CATCH_EXIT(return __real_PyObject_CallNoArgs(f)) }
PyObject* __wrap_PyObject_CallOneArg(PyObject* f, PyObject* a) { VK_CATCH_EXIT(return __real_PyObject_CallOneArg(f, a)) }
PyObject* __wrap_PyObject_Vectorcall(PyObject* f, PyObject* const* a, size_t n, PyObject* k) {
    VK_CATCH_EXIT(return __real_PyObject_Vectorcall(f, a, n, k))
}
PyObject* __wrap_PyObject_VectorcallMethod(PyObject* name, PyObject* const* a, size_t n, PyObject* k) {
    VK_CATCH_EXIT(return __real_PyObject_VectorcallMethod(name, a, n, k))
}
}
