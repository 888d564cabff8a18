// The writing of one frame of the agent's: the message signed while signing is
// on, its members counted on the console, its bytes handed to the connection
// under the connection's send lock, and the sent line logged.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent.hpp"

namespace vk::agents {

// A message as the writer puts it on the wire (its members in name order).
class OutgoingFrame {
public:
    virtual ~OutgoingFrame() = default;
    // Whether nothing from the signing to the members' count runs user code,
    // so that the writer's lines there go out in one write.
    virtual bool one_write() const = 0;
    // The bytes a signature covers, and the member count it is made over.
    virtual std::string signature_base() = 0;
    virtual std::size_t signed_size() = 0;
    // The message with this signature (nullopt: without one, an old one taken
    // out): the number of members the frame carries.
    virtual std::size_t sign(const std::optional<std::string>& signature) = 0;
    // The frame's bytes (prefix and body).
    virtual std::string frame() = 0;
    // Logs the sent line of the members (the token never shown).
    virtual void log_sent() = 0;
};

// What the writing needs of its caller's side.
struct FrameWriteSteps {
    // The connection the frame goes to (asked once the frame is whole).
    std::function<std::shared_ptr<Connection>()> connection;
    // Runs work that waits (for the send lock, for the peer) without the host.
    std::function<void(const std::function<void()>&)> outside_host;
};

// Writes the message as one frame (see above), signed when `signing` (as the
// frame was made for); errors propagate to the caller.
void write_frame(Agent& a, bool signing, OutgoingFrame& out, FrameWriteSteps& steps);

}  // namespace vk::agents
