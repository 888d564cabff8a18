// The per-agent state of request handling: the exchange gates of its
// connections, the failure reports' window, the direct requests waiting for
// their replies, and its background threads (started, idled and stopped here;
// the host exit wakes and waits for them).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent.hpp"
#include "agents/handlers.hpp"
#include "core/parallel.hpp"
#include "core/timed_lock.hpp"
#include "core/value.hpp"

namespace vk::agents {

// A reply slot of a direct request, completed by whichever exchange reads it.
struct ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    HostRef value;
    // Completes the slot with its reply (the first completion counts).
    void complete(HostRef reply);
};

struct RequestState {
    std::mutex mu;  // guards the maps below
    // The right to exchange on one connection: one exchange at a time, taken
    // within a deadline.
    std::map<const void*, std::weak_ptr<TimedLock>> exchange_gates;
    ReportWindow reports;
    std::map<std::string, std::shared_ptr<ReplySlot>> pending;

    // background threads: `bg` counts the in_parallel workers (the ones left
    // running by their caller included) and guards the counts below
    ThreadTally bg;
    bool stopping = false;
    int alive = 0;
    // Counts the calls of stop(): a wait begun before one ends with it.
    std::atomic<std::uint64_t> stops{0};
    std::vector<std::thread> threads;
    std::shared_ptr<void> exit_token;
    ~RequestState();

    // The gate of one connection (made on first use).
    std::shared_ptr<TimedLock> exchange_gate(const void* connection);
    // Takes the gate by the deadline; false when it stays busy until then, the
    // agent is stopped (a stop() after `stops_seen` was read) or the host
    // exits. Ctrl-C ends the wait with the interrupt. Without the host.
    bool enter_gate(TimedLock& g, std::uint64_t stops_seen, std::chrono::steady_clock::time_point deadline) const;
    // The waiting direct request of that id (null without one).
    std::shared_ptr<ReplySlot> pending_slot(const std::string& rid);
    // The ids of the direct requests still waiting.
    std::vector<std::string> pending_ids();
    // Waits up to `seconds`, waking at once when the agent stops; true while it runs.
    bool idle(const Agent& a, double seconds);
    // The stop of the background threads: they are told, the idle ones end at
    // once (joined, within 80 ms); one in the middle of an exchange is left to
    // end with it (it holds what it uses). Without the host.
    void stop();
};

// The agent's request state (made on first use, with its exit hook).
RequestState& request_state(Agent& a);
// Runs body on a named thread of the agent while the agent's state lives; its
// stop() joins it. body holds what it uses.
void start_agent_thread(Agent& a, const std::string& name, std::function<void(RequestState&)> body);

}  // namespace vk::agents
