/*
 * Keeps the append-only list of binders.
 */
#include "core/host/registry.hpp"

namespace vk::host {

// Built on first call, so static registrations in any file can precede it.
static std::vector<BinderEntry>& table() {
    static std::vector<BinderEntry> t;
    return t;
}

void register_binder(const char* name, Binder fn, bool support) { table().push_back({name, fn, support}); }

const std::vector<BinderEntry>& binders() { return table(); }

}  // namespace vk::host
