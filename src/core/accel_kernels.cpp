/*
 * Forwards numeric kernel calls to a companion through one process-wide table of function
 * pointers. available() joins the load flag with the hook's own answer, while call_array() and
 * call_scalar() go through call() and throw ValueError when the result has the wrong form. The
 * table is a plain struct without a lock, so set_hooks() has to finish before other threads call
 * in.
 */
#include "core/accel_kernels.hpp"

#include <atomic>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk::accel {
namespace {
Hooks g_hooks;
std::atomic<bool> g_loaded{false};
}  // namespace

void set_hooks(const Hooks& h) { g_hooks = h; }
void set_loaded(bool loaded) { g_loaded.store(loaded); }

bool available() {
    // Without the companion there is no kernel to call, whatever the flag says.
    if (!g_loaded.load(std::memory_order_relaxed) || !g_hooks.flag) return false;
    return g_hooks.flag();
}

KResult call(const char* name, const std::vector<KArg>& args) {
    if (!g_hooks.call) throw ValueError(std::string("kernel ") + name + " is not available");
    return g_hooks.call(name, args);
}

NdArray call_array(const char* name, const std::vector<KArg>& args, const std::vector<std::ptrdiff_t>& expect) {
    KResult r = call(name, args);
    // The shape itself must match: with {2, 3} expected, a {3, 2} result throws although both hold
    // six doubles.
    if (r.arrays.size() != 1 || r.arrays[0].shape != expect)
        throw ValueError(std::string(name) + " returned " +
                         (r.arrays.empty() ? std::string("no array") : "shape " + pyfmt::shape(r.arrays[0].shape)) +
                         ", expected " + pyfmt::shape(expect));
    return std::move(r.arrays[0]);
}

double call_scalar(const char* name, const std::vector<KArg>& args) {
    KResult r = call(name, args);
    if (!r.scalar) throw ValueError(std::string(name) + " did not return a number");
    return *r.scalar;
}

}  // namespace vk::accel
