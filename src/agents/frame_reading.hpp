// The reading of one frame from a connection of the agent, by the road that
// suits it: a frame the server already took whole is read at once; a dialled
// connection's next small frame is read ahead whole (without the host) and
// then parsed holding the host, so the reader's console lines go out in one
// write; any other frame is read without the host.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "agents/agent.hpp"

namespace vk::agents {

// What the reading needs of its caller's side.
struct FrameReadSteps {
    // A refused or partial frame: the connection is closed and its peer forgotten.
    std::function<void()> refused;
    // The reader of a body straight into the caller's own form, used where the
    // host is held (null: none).
    BodyReader* held_reader = nullptr;
    // An accepted message turned into the caller's form (see Agent::receive).
    std::function<void(Received&)> convert;
    // Runs work that waits for the peer without the host (the caller holds it).
    std::function<void(const std::function<void()>&)> outside_host;
};

// One frame of `conn` (null: none) read and checked by the agent: its message,
// or nothing. `text` is the connection's text form for the reader's lines.
std::optional<Received> read_frame(Agent& a, Connection* conn, const std::string& text, FrameReadSteps& steps);

}  // namespace vk::agents
