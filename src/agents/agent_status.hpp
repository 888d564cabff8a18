// The agent's status reports, plain C++ over the agent's ports: the queue's
// ping and health replies, every connected agent's status and the printed
// network status.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "agents/agent.hpp"
#include "agents/agent_host.hpp"
#include "agents/peer_requests.hpp"
#include "core/value.hpp"

namespace vk::agents {

// The agent's handshake information (its message type, id, name, what it
// offers and the time) handed to `send`, and the lines that tell it was sent.
// The shared token never travels: peers prove it in the handshake instead.
void send_agent_info(Agent& a, const Value& type, const Value& name, const std::function<void(const Fields&)>& send);

// The reply to a queued ping: pong, the time and this agent's id.
Fields ping_reply(Agent& a);

// The agent's health summary: healthy, the queue's statistics, the connected
// agents' count, the prediction memory's size (0 without a pipeline) and the
// seconds since the agent started (the integer 0 before).
Fields health_reply(AgentHost& host);

// Each connected agent's id and status: connected, and its members as its
// entry holds them (its last contact in ISO form).
std::vector<std::pair<Value, Fields>> peer_statuses(RequestLink& link);

// One health check: the queue's statistics logged (a warning above 100 pending
// messages), then one ping sweep of all peers.
void check_health(Agent& a, AgentHost& host, const std::shared_ptr<RequestLink>& link);

// Prints the agent, each connected agent (trust, failures, last contact) and
// the agent's interaction log.
void print_network_status(AgentHost& host, RequestLink& link);

}  // namespace vk::agents
