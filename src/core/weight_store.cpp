/*
 * Forwards weight-storage operations and value conversions to process-wide hooks, answers for
 * simple values natively, and lets a thread-local override stand in for the module flag.
 */
#include "core/weight_store.hpp"

#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk::wstore {
namespace {
Hooks g_hooks;
// -1: no FlagRead open on this thread; else the flag it holds.
thread_local int t_flag = -1;
}  // namespace

void set_hooks(const Hooks& h) { g_hooks = h; }

bool available() {
    // An open FlagRead decides even when it holds 0, so the hook is not asked while one is open on
    // this thread.
    if (t_flag >= 0) return t_flag != 0;
    return g_hooks.flag && g_hooks.flag();
}

// Keeps the value it replaces, so nested reads unwind in order: -1, 1, then 0 inside, back to 1,
// back to -1. Destroy it on the thread that made it, since t_flag is per thread.
FlagRead::FlagRead(bool value) : before_(t_flag) { t_flag = value ? 1 : 0; }
FlagRead::~FlagRead() { t_flag = before_; }

Value call(const char* op, const std::vector<Arg>& args) {
    if (!g_hooks.call) throw AttributeError("module 'Veskarim' has no attribute 'wc'");
    return g_hooks.call(op, args);
}

std::string text(const Value& v) {
    switch (v.v.index()) {
        case 0: return "None";
        case 1: return pyfmt::repr(std::get<bool>(v.v));
        case 2: return std::to_string(std::get<std::int64_t>(v.v));
        case 3: return pyfmt::repr(std::get<double>(v.v));
        case 4: return std::get<std::string>(v.v);
        default: return g_hooks.text ? g_hooks.text(v) : v.kind();
    }
}

bool truth(const Value& v) {
    switch (v.v.index()) {
        case 0: return false;
        case 1: return std::get<bool>(v.v);
        case 2: return std::get<std::int64_t>(v.v) != 0;
        // NaN compares unequal to 0.0 and so counts as true, as in Python.
        case 3: return std::get<double>(v.v) != 0.0;
        case 4: return !std::get<std::string>(v.v).empty();
        default: return g_hooks.truth ? g_hooks.truth(v) : true;
    }
}

std::string bytes(const Value& v) {
    if (g_hooks.bytes) return g_hooks.bytes(v);
    throw TypeError("cannot convert '" + v.kind() + "' object to bytes");
}

std::string json(const Value& v) {
    if (auto t = v.text()) return *t;
    if (g_hooks.json) return g_hooks.json(v);
    throw TypeError("cannot read '" + v.kind() + "' as JSON");
}

}  // namespace vk::wstore
