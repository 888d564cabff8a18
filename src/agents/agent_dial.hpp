// An outgoing connection of the agent: the checks before it dials, the dial
// (TCP, TLS when the agent has a client context), the handshake in which both
// sides prove the shared token without sending it, the self-connection and
// duplicate-id checks, the query node's permission and the new link's entry
// in the agent's table.
//
// The frames go through the agent's own writer and reader, which the host may
// replace, and the table, the connection list and the query node are the
// agent's host-owned objects: all of them are reached through the port below,
// one port per attempt, which the binding implements. The handshake runs
// without the host lock; each call of the port takes it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/handshake.hpp"
#include "core/value.hpp"

namespace vk::tls {
class Context;
}

namespace vk::agents {

class Agent;
class NetConnection;

// One outgoing attempt's host side.
class DialPort {
public:
    virtual ~DialPort() = default;
    // The agent's client TLS context, when it is the library's own.
    virtual std::shared_ptr<tls::Context> client_context() = 0;
    // The dialled connection becomes the attempt's socket for the host.
    virtual void dialled(const std::shared_ptr<NetConnection>& c) = 0;
    // A frame of the given members, through the agent's writer; whether it
    // was sent.
    virtual bool send(const Fields& frame) = 0;
    // The agent's name as its greeting gives it (none without one).
    virtual Value agent_name() = 0;
    // The next frame through the agent's reader, read by `read` with the host
    // lock held; false when no frame with members came.
    virtual bool receive(const std::function<void(FrameMembers&)>& read) = 0;
    // Closes the socket; an ordinary error of the close is ignored.
    virtual void close() = 0;
    // The agent's report of a failed peer.
    virtual void report_failure(const Value& who, const char* task, const std::string& reason) = 0;
    // The "host:port" of another address that holds `remote_id` in the table,
    // when one does.
    virtual std::optional<std::string> held_elsewhere(const Value& remote_id, const std::string& host,
                                                      std::int64_t port) = 0;
    // The query node's permission for the peer.
    virtual bool establish(const Value& remote_id) = 0;
    // The new link's entry of the table and its place among the connections.
    virtual void record(const Value& remote_id, const std::string& connection_id) = 0;
};

// Connects to the agent at (host, port) and authenticates both sides; true
// when the link is made (the port's socket), false when it is not (told).
// Ctrl-C ends it with the socket closed.
bool dial_agent(Agent& a, DialPort& port, const std::string& host, std::int64_t port_number, std::int64_t own_port);

}  // namespace vk::agents
