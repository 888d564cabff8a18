// The host side of check_interrupt(): pending signal handlers run through
// PyErr_CheckSignals under a briefly taken GIL, in the host's main thread only
// (elsewhere the host runs no signal handler, so there is nothing to ask).
#include <pybind11/pybind11.h>

#include "core/host/host.hpp"
#include "core/interrupt.hpp"

namespace vk::host {
namespace {

unsigned long g_main_thread = 0;

bool in_main_thread() { return g_main_thread != 0 && PyThread_get_thread_ident() == g_main_thread; }

void check_signals() {
    if (!interpreter_alive()) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return;
    py::error_already_set e;
    throw_host_error(e, true);
}

}  // namespace

void install_interrupts() {
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    InterruptHooks h;
    h.applies = &in_main_thread;
    h.check = &check_signals;
    set_interrupt_hooks(h);
}

}  // namespace vk::host
