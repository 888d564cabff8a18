// The queue worker's hand-over of a queued request while the prediction entry
// points are not built yet: the request is answered as one that found no loop.
#include "core/console.hpp"
#include "service/async_manager.hpp"

namespace vk::service {

void AsyncManager::submit_request(QueuedPredictRequest request, const std::optional<std::string>&) {
    io::log_error("[-] Cannot submit request: event loop not available");
    if (request.callback.is_none() || !host_hooks().call_with_outcome) return;
    json r = json::object();
    r["error"] = "event_loop_unavailable";
    r["success"] = false;
    host_hooks().call_with_outcome(request.callback, Outcome::of(Value(std::move(r))));
}

}  // namespace vk::service
