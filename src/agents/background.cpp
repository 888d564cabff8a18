// The agent's background loops, plain C++ over the host agent.
#include "agents/background.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"

namespace vk::agents {

namespace {

bool going(RequestState& st, Agent& a) { return a.settings().running && !st.stopping && !host_exiting(); }

}  // namespace

void run_health_loop(RequestState& st, Agent& a, BackgroundHost& host) {
    while (going(st, a)) {
        // Read again in each round, so a changed interval applies from the next wait; 30 stands in
        // when the host gives none.
        const double interval = host.health_interval().value_or(30.0);
        // The wait comes before the check, so the first check runs only after a full interval. The
        // floor of 0.01 keeps a zero or negative interval from turning the loop into a busy one.
        if (!st.idle(a, std::max(0.01, interval))) return;
        try {
            // An interrupt from the host ends the loop, while any other standard exception costs
            // only this round.
            host.check_health();
        } catch (const HostInterrupt&) {
            return;
        } catch (const std::exception& e) {
            io::log_warning(std::string("[=] Health check failed: ") + e.what());
        }
    }
}

bool send_next(BackgroundHost& host) {
    HostRef item = host.take_outgoing();
    // False means only that nothing was queued. A failed send still returns true, so the outgoing
    // loop goes straight on to the next item.
    if (!item) return false;
    // Declared outside so the failure handler can reach it; it stays empty when callback_of itself
    // failed.
    HostRef callback;
    guarded(
        [&] {
            callback = host.callback_of(item);
            if (!host.send_item(item)) throw std::runtime_error("the frame was not sent");
            if (callback) host.tell(callback, nullptr);
        },
        [&](const Failure& f) {
            // The callback hears of the failure; the item goes back for another
            // try until its retries are spent.
            guarded(
                [&] {
                    if (callback) host.tell(callback, &f);
                    const auto [count, most] = host.retries(item);
                    // With most at 3, counts 0, 1 and 2 go back as 1, 2 and 3, and an item already
                    // at 3 is not queued again.
                    if (count < most) host.put_back(item, count + 1);
                },
                [](const Failure& e) { io::log_warning("[=] Outgoing item dropped: " + e.text); });
        });
    return true;
}

void run_outgoing_loop(RequestState& st, Agent& a, BackgroundHost& host) {
    while (going(st, a)) {
        // Idles only when the queue was empty, so a backlog is sent without pauses.
        if (!send_next(host) && !st.idle(a, 0.01)) return;
    }
}

void shut_down(Agent& a, const std::function<void(const std::function<void()>&)>& outside_host,
               const std::function<void()>& stop_queue) {
    io::log_info("[=] Shutting down AgentDistributedInference...");
    // Cleared before the stop below, so a loop that wakes from its wait finds going false and
    // ends.
    a.edit_settings([](AgentSettings& s) { s.running = false; });
    RequestState& st = request_state(a);
    outside_host([&] { st.stop(); });
    // A failure to stop the queue is only logged, so the shutdown still runs to its end.
    guarded(stop_queue, [](const Failure& f) { io::log_warning("[=] Message queue stop warning: " + f.text); });
    io::log_info("[=] Shutdown complete");
}

}  // namespace vk::agents
