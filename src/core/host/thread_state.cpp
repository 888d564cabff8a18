// One host thread state per native thread for the thread's whole life.
//
// A thread the host did not start has no thread state of its own, so each
// gil_scoped_acquire on it creates one and deletes it again when the hold ends;
// the interpreter maps a fresh frame stack for every new state and unmaps it on
// deletion, which flushes the TLB on every core. A library thread taking the GIL
// for every request (the shared executor, network and loop threads) paid that on
// each take. Instead the state made for a thread's first take is kept: the take
// (PyEval_AcquireThread, wrapped at link time, see exit.cpp) adds one hold of its
// own to it, so the scoped acquire's release never reaches zero, and every later
// take, by pybind11 or by PyGILState_Ensure, finds and reuses it.
//
// The kept state is deleted when its thread ends while the interpreter is still
// running. A thread that ends once the interpreter has begun to finalise leaves
// it alone: finalisation frees every thread state of the interpreter itself, so
// the pointer may already be gone. Threads the host started (the main thread,
// threading.Thread) own their states already and are never touched here.
#include <pybind11/pybind11.h>

#include "core/host/host.hpp"

namespace vk::host {
namespace {

thread_local bool t_ending = false;  // trivially destructible: safe to read while the thread ends

struct KeptState {
    PyThreadState* ts = nullptr;
    ~KeptState() { release(); }

    void release() noexcept {
        PyThreadState* t = ts;
        ts = nullptr;
        t_ending = true;  // takes from here on make and drop their own state, as before
        if (!t || !interpreter_alive()) return;
        // A thread the finalising interpreter ends in this take is parked by the
        // wrapper (exit.cpp) before it can use the state.
        PyEval_AcquireThread(t);
        // The clear may run finalizers that take the GIL again: our hold keeps
        // the count above zero until the state is gone.
        PyThreadState_Clear(t);
        --t->gilstate_counter;
        py::detail::get_internals().tstate.reset();
        PyThreadState_DeleteCurrent();  // releases the GIL
    }
};

thread_local KeptState t_kept;

}  // namespace

void keep_thread_state(PyThreadState* t) noexcept {
    static thread_local bool done = false;
    if (done || t_ending) return;
    // Only a state pybind11 made for this thread's take (the host's own threads
    // keep theirs in the interpreter's records, never in pybind11's).
    if (py::detail::get_internals().tstate.get() != t) return;
    done = true;
    ++t->gilstate_counter;
    t_kept.ts = t;
}

}  // namespace vk::host
