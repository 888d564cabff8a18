#include "core/async.hpp"

#include <atomic>

#include "core/errors.hpp"

namespace vk {
namespace {
HostHooks g_hooks;
std::atomic<bool> g_exiting{false};
}  // namespace

void set_host_hooks(const HostHooks& h) { g_hooks = h; }
const HostHooks& host_hooks() { return g_hooks; }
bool host_exiting() { return g_exiting.load(std::memory_order_acquire); }
void set_host_exiting() { g_exiting.store(true, std::memory_order_release); }

std::string error_text(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

bool is_timeout_error(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const TimeoutError&) {
        return true;
    } catch (const HostError& h) {
        return h.type_name == "TimeoutError";
    } catch (...) {
        return false;
    }
}

bool is_cancelled_error(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const CancelledError&) {
        return true;
    } catch (const HostError& h) {
        return h.type_name == "CancelledError";
    } catch (...) {
        return false;
    }
}

}  // namespace vk
