// The agent's background loops (the health check, the outgoing queue), plain
// C++ over what they need of the host agent. Each loop ends when the agent
// stops running, at stop() and when the host exits; every wait wakes on stop.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "agents/agent.hpp"
#include "agents/request_state.hpp"
#include "core/error_policy.hpp"
#include "core/value.hpp"

namespace vk::agents {

class BackgroundHost {
public:
    virtual ~BackgroundHost() = default;
    // The health check's interval in seconds as the agent names it; nullopt
    // once the agent is gone.
    virtual std::optional<double> health_interval() = 0;
    // One health check as the agent runs it (its own, or one put in its place).
    virtual void check_health() = 0;

    // ---- the outgoing queue (its items are the host's: frames, connections, callbacks) ----
    // The queue's first item taken off; null when it is empty or the agent is gone.
    virtual HostRef take_outgoing() = 0;
    // The item's callback (null when the item is no mapping or names none).
    virtual HostRef callback_of(const HostRef& item) = 0;
    // The item's frame written on its connection by the agent's writer:
    // whether all of it was written.
    virtual bool send_item(const HostRef& item) = 0;
    // A true callback told of the item's sending: success (no failure), or the
    // failure's own error (a ConnectionError of its text for a plain C++ one).
    virtual void tell(const HostRef& callback, const Failure* failure) = 0;
    // The item's retries so far and at most ("retry_count", 0, and
    // "max_retries", 3, when it names none).
    virtual std::pair<std::int64_t, std::int64_t> retries(const HostRef& item) = 0;
    // The item put back at the queue's end with its retry count set.
    virtual void put_back(const HostRef& item, std::int64_t retry_count) = 0;
};

// Sends the outgoing queue's first item, if there is one, and tells its
// callback; a failed item goes back for another try until its retries are
// spent. False when the queue was empty or the agent is gone.
bool send_next(BackgroundHost& host);

// Every interval while the agent runs, one health check; a failing check is
// logged and the loop goes on; Ctrl-C ends it.
void run_health_loop(RequestState& st, Agent& a, BackgroundHost& host);

// While the agent runs, the outgoing queue's items sent one after another,
// idling briefly when it is empty.
void run_outgoing_loop(RequestState& st, Agent& a, BackgroundHost& host);

// The agent's shutdown: it stops running, its background threads are stopped
// (`outside_host` runs that wait without the host), then its message queue
// (`stop_queue`; an ordinary failure is logged and the shutdown goes on).
void shut_down(Agent& a, const std::function<void(const std::function<void()>&)>& outside_host,
               const std::function<void()>& stop_queue);

}  // namespace vk::agents
