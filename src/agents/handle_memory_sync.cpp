// The handler of a memory-sync request.
#include "agents/handlers.hpp"

namespace vk::agents {

MemorySyncReply handle_memory_sync(AgentHost& host, const Value& name, bool local, bool in_process) {
    MemorySyncReply r;
    if (!host.truth(name)) {
        r.error = "No memory name";
        return r;
    }
    return reply_or_error<MemorySyncReply>([&] {
        host.require_pipeline();  // a pipeline that is gone answers before the request is read
        if (local && !in_process) {
            r.error = "Stored memories are served to in-process requests only";
            return r;
        }
        r.data = local ? host.stored_memory(name) : host.memory_entry(name);
        return r;
    });
}

}  // namespace vk::agents
