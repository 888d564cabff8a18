// The agent's background loops, plain C++ over the host agent.
#include "agents/background.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk::agents {

namespace {

bool going(RequestState& st, Agent& a) { return a.settings().running && !st.stopping && !host_exiting(); }

}  // namespace

void run_health_loop(RequestState& st, Agent& a, BackgroundHost& host) {
    while (going(st, a)) {
        const double interval = host.health_interval().value_or(30.0);
        if (!st.idle(a, std::max(0.01, interval))) return;
        try {
            host.check_health();
        } catch (const HostInterrupt&) {
            return;
        } catch (const std::exception& e) {
            io::log_warning(std::string("[=] Health check failed: ") + e.what());
        }
    }
}

void run_outgoing_loop(RequestState& st, Agent& a, BackgroundHost& host) {
    while (going(st, a)) {
        if (!host.send_next() && !st.idle(a, 0.01)) return;
    }
}

}  // namespace vk::agents
