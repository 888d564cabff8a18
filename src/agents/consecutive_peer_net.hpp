// The fallback peer's connections: one TCP connection (plain, or TLS once a
// handshake is made) driven on the calling thread by a private io_context,
// each read and write raced against the connection's time limit (and the
// calling thread's operation deadline, agents/deadline.hpp), a pending
// host interrupt (Ctrl-C) checked every 50 ms, and a shut-down from any other
// thread waking whatever waits on it; and the loopback listener that accepts
// them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>

#include "agents/wire.hpp"
#include "core/clock.hpp"
#include "core/timed_lock.hpp"

namespace vk::tls {
class Context;
}

namespace vk::agents {

// A check run with every wake-up (50 ms) of a wait on the calling thread,
// beside the host's interrupt check; it ends the wait by throwing. Thread-local:
// a coroutine that blocks its loop sets it to stop once its task is cancelled.
void set_wait_check(std::function<void()> check);
void run_wait_check();

class PeerLink final : public Connection {
public:
    PeerLink();
    ~PeerLink() override;
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Connects over IPv4 to (host, port) within `seconds`: an address text, or
    // a name looked up for IPv4. With `loopback_only`, an address outside
    // 127.0.0.0/8 is refused before anything is sent.
    void connect(const std::string& host, std::uint16_t port, double seconds, bool loopback_only);
    // The TLS handshake over the open connection, within `seconds`, with a
    // context of the agent: as the server, or as the client (the context must
    // verify the peer; when it checks names, the certificate must name `host`:
    // an address among its addresses, a name among its names).
    void handshake_server(tls::Context& ctx, double seconds);
    void handshake_client(tls::Context& ctx, const std::string& host, double seconds);
    bool secure() const;

    // The time limit of each later read and write; nullopt: none.
    void set_timeout(std::optional<double> seconds) {
        timeout_ = seconds ? std::optional(limit_span(*seconds)) : std::nullopt;
    }

    std::size_t recv_some(char* buf, std::size_t max) override;
    void send_all(std::string_view bytes) override;
    void close() noexcept override;
    std::mutex& send_mutex() override { return send_mu_; }
    // A frame has the link's time limit from its first byte to its last, or
    // kFrameLimit when the link has none.
    double frame_seconds() const override {
        return timeout_ ? std::chrono::duration<double>(*timeout_).count() : kFrameLimit;
    }
    static constexpr double kFrameLimit = 10.0;

    // From any thread: shuts the connection down both ways, so a read or write
    // waiting on it ends now and every later one fails. The descriptor stays
    // open until close() or the end of the link.
    void abort() noexcept;
    bool aborted() const { return aborted_.load(); }

    // Held by a request for its whole exchange (its send and the answer's read).
    TimedLock exchange;

    // The far end's address and port (empty text, 0 when unknown); the local port.
    std::string remote_ip() const { return remote_ip_; }
    std::uint16_t remote_port() const { return remote_port_; }
    std::uint16_t local_port() const;
    int native_handle() const;

    struct Impl;
    Impl& impl() { return *impl_; }

    // Reads the far end's address once the connection is made.
    void note_endpoints();

private:
    std::unique_ptr<Impl> impl_;
    std::optional<std::chrono::steady_clock::duration> timeout_;
    std::atomic<bool> aborted_{false};
    mutable std::mutex fd_mu_;  // guards the descriptor against close while abort() uses it
    std::mutex send_mu_;
    std::string remote_ip_;
    std::uint16_t remote_port_ = 0;
};

// A listening TCP socket on 127.0.0.1 (SO_REUSEADDR, backlog 5).
class PeerListener {
public:
    explicit PeerListener(std::uint16_t port);
    ~PeerListener();
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    // Waits up to `seconds` for one connection and accepts it into `link`;
    // false when none came in time. Throws when accepting fails (after abort():
    // at once).
    bool accept(PeerLink& link, double seconds);
    // From any thread: wakes a waiting accept() and makes every later one fail.
    void abort() noexcept;
    void close() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> aborted_{false};
    std::mutex fd_mu_;
};

}  // namespace vk::agents
