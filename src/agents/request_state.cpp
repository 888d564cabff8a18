/*
 * Runs an agent's background threads and coordinates its exchanges, pending replies and shutdown.
 * request_state makes the state once per agent with an exit hook, and start_agent_thread counts
 * each thread in alive. stop() or the hook sets stopping and wakes idle(), whose false result
 * tells a thread body to finish. mu guards the gates and pending replies, while bg.mu guards
 * stopping, alive and the thread list.
 */
#include "agents/request_state.hpp"

#include "core/async.hpp"
#include "core/interrupt.hpp"
#include "core/threads.hpp"

namespace vk::agents {

using Clock = std::chrono::steady_clock;

void ReplySlot::complete(HostRef reply) {
    std::lock_guard lk(mu);
    if (done) return;
    value = std::move(reply);
    done = true;
    cv.notify_all();
}

RequestState::~RequestState() {
    // Destroying a joinable std::thread terminates the process. Joining is no option, since the
    // last reference may be dropped by one of these threads.
    for (auto& t : threads)
        if (t.joinable()) t.detach();
}

std::shared_ptr<TimedLock> RequestState::exchange_gate(const void* connection) {
    std::lock_guard lk(mu);
    // The map holds gates weakly: callers share one only while somebody keeps it. Expired entries
    // are swept once the map passes 64.
    auto& w = exchange_gates[connection];
    auto g = w.lock();
    if (!g) {
        g = std::make_shared<TimedLock>();
        w = g;
        if (exchange_gates.size() > 64)
            std::erase_if(exchange_gates, [](const auto& kv) { return kv.second.expired(); });
    }
    return g;
}

bool RequestState::enter_gate(TimedLock& g, std::uint64_t stops_seen, Clock::time_point deadline) const {
    return g.try_lock_until(deadline, [&] {
        check_interrupt();
        // Compares the counter because start_agent_thread clears stopping again, which could hide
        // a stop from this wait.
        return stops.load() == stops_seen && !host_exiting();
    });
}

std::shared_ptr<ReplySlot> RequestState::pending_slot(const std::string& rid) {
    std::lock_guard lk(mu);
    auto it = pending.find(rid);
    return it == pending.end() ? nullptr : it->second;
}

std::vector<std::string> RequestState::pending_ids() {
    std::vector<std::string> ids;
    std::lock_guard lk(mu);
    for (auto& [k, v] : pending) ids.push_back(k);
    return ids;
}

bool RequestState::idle(const Agent& a, double seconds) {
    std::unique_lock lk(bg.mu);
    bg.cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stopping || host_exiting(); });
    return !stopping && !host_exiting() && a.settings().running;
}

void RequestState::stop() {
    std::vector<std::thread> ended_threads;
    {
        std::lock_guard lk(bg.mu);
        stopping = true;
        ++stops;
        bg.cv.notify_all();
        // Taken out so that joining happens without bg.mu, which an ending thread needs to lower
        // alive.
        ended_threads.swap(threads);
    }
    std::unique_lock lk(bg.mu);
    const bool ended = bg.cv.wait_for(lk, std::chrono::milliseconds(80), [&] { return alive == 0; });
    lk.unlock();
    for (auto& t : ended_threads) {
        if (!t.joinable()) continue;
        // If one thread is still busy after 80 ms, all are detached; their own reference keeps the
        // state alive.
        if (ended && t.get_id() != std::this_thread::get_id()) t.join();
        else t.detach();
    }
}

namespace {
std::mutex& state_mu() {
    static std::mutex mu;
    return mu;
}
}  // namespace

RequestState& request_state(Agent& a) {
    std::lock_guard lk(state_mu());
    if (!a.requests) {
        auto s = std::make_shared<RequestState>();
        // Weak, so the hook does not keep the state alive after its agent is gone.
        std::weak_ptr<RequestState> w = s;
        s->exit_token = add_exit_hook(ExitHook{
            [w] {
                if (auto st = w.lock()) {
                    std::lock_guard g(st->bg.mu);
                    st->stopping = true;
                    st->bg.cv.notify_all();
                }
            },
            [w](Clock::time_point deadline) {
                if (auto st = w.lock()) {
                    std::unique_lock g(st->bg.mu);
                    st->bg.cv.wait_until(g, deadline, [&] { return st->alive == 0 && st->bg.helpers == 0; });
                }
            }});
        a.requests = s;
    }
    return *static_cast<RequestState*>(a.requests.get());
}

void start_agent_thread(Agent& a, const std::string& name, std::function<void(RequestState&)> body) {
    RequestState& st = request_state(a);
    auto keep = std::static_pointer_cast<RequestState>(a.requests);
    std::lock_guard lk(st.bg.mu);
    st.stopping = false;
    // Counted before the thread exists, so stop() cannot see zero while it is still starting.
    ++st.alive;
    st.threads.emplace_back([keep, body = std::move(body), name] {
        set_thread_name(name);
        try {
            // An exception leaving a thread function would terminate the process; swallowing it
            // also ensures alive is lowered.
            body(*keep);
        } catch (...) {
        }
        std::lock_guard g(keep->bg.mu);
        --keep->alive;
        keep->bg.cv.notify_all();
    });
}

}  // namespace vk::agents
