/*
 * Sends one message in two phases: the message is signed, counted and framed while the host is
 * held, and only the wait for the send lock and the peer happens outside it.
 */
#include "agents/frame_writing.hpp"

#include <mutex>

#include "core/console.hpp"
#include "core/level_run.hpp"

namespace vk::agents {

void write_frame(Agent& a, bool signing, OutgoingFrame& out, FrameWriteSteps& steps) {
    // The logger is asked once for the frame's lines (its signing line and its sent line).
    io::LevelRun levels;
    {
        std::optional<io::LineRun> run;
        if (out.one_write()) run.emplace();
        std::optional<std::string> signature;
        if (signing) signature = a.sign(out.signature_base(), out.signed_size());
        const std::size_t members = out.sign(signature);
        io::print("[==] Sending message, Total: " + std::to_string(members));
    }
    // Built before the host is let go, so the sending block below needs only plain bytes and never
    // calls the message.
    const std::string frame = out.frame();
    std::shared_ptr<Connection> conn = steps.connection();
    steps.outside_host([&] {
        std::lock_guard lk(conn->send_mutex());
        conn->send_all(frame);
    });
    io::print("[==] Message sent successfully");
    if (io::log_shows(io::Level::Info)) out.log_sent();
}

}  // namespace vk::agents
