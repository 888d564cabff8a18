// The agent's background loops (the health check, the outgoing queue), plain
// C++ over what they need of the host agent. Each loop ends when the agent
// stops running, at stop() and when the host exits; every wait wakes on stop.
#pragma once
#include <functional>
#include <optional>

#include "agents/agent.hpp"
#include "agents/request_state.hpp"

namespace vk::agents {

class BackgroundHost {
public:
    virtual ~BackgroundHost() = default;
    // The health check's interval in seconds as the agent names it; nullopt
    // once the agent is gone.
    virtual std::optional<double> health_interval() = 0;
    // One health check as the agent runs it (its own, or one put in its place).
    virtual void check_health() = 0;
    // Sends the outgoing queue's first item, if there is one: false when the
    // queue was empty or the agent is gone.
    virtual bool send_next() = 0;
};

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
