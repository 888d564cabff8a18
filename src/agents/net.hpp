// The agent's network: its connections (outgoing and admitted) and its server,
// over TCP or TLS, driven by coroutines on the agent's own event loop thread.
// Host threads use a connection through blocking calls that wait (without the
// host lock) for a step on the loop, each under the connection's time-out.
// TLS handshakes of new connections run side by side on the loop; each
// admitted connection's frames are then served by a thread of its own, one
// frame at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agents/wire.hpp"
#include "core/event_loop.hpp"
#include "core/tls.hpp"

namespace vk::tls {
class Stream;
}

namespace vk::agents {

class NetConnection final : public Connection, public std::enable_shared_from_this<NetConnection> {
public:
    NetConnection(std::shared_ptr<EventLoop> loop, std::unique_ptr<tls::Stream> stream, double timeout);
    ~NetConnection() override;

    // Connects to (host, port) and completes the TLS handshake as the client
    // (ctx null: plain TCP), waiting on the calling thread (never the loop's).
    // Errors: TimeoutError, OSError (ConnectionRefusedError, ...), TlsError,
    // RuntimeError for a name that does not resolve; HostInterrupt on Ctrl-C.
    static std::shared_ptr<NetConnection> dial(std::shared_ptr<EventLoop> loop, std::shared_ptr<tls::Context> ctx,
                                               const std::string& host, std::uint16_t port, double timeout,
                                               int buffer_bytes);

    std::size_t recv_some(char* buf, std::size_t max) override;
    void send_all(std::string_view bytes) override;
    void close() noexcept override;
    std::mutex& send_mutex() override { return send_mu_; }

    bool closed() const { return closed_.load(); }
    bool tls() const;
    const std::string& peer_host() const { return peer_host_; }
    std::uint16_t peer_port() const { return peer_port_; }
    std::uint16_t local_port() const { return local_port_; }
    double timeout() const { return timeout_.load(); }
    void set_timeout(double t) { timeout_ = t; }
    // The common name of the peer's verified certificate (empty without TLS).
    std::string peer_common_name();

    // ---- for the server (loop thread only) ----
    tls::Stream& stream() { return *stream_; }
    void note_peer();

private:
    template <class Step> void run(Step step);
    std::shared_ptr<EventLoop> loop_;
    std::unique_ptr<tls::Stream> stream_;
    std::atomic<double> timeout_;
    std::atomic<bool> closed_{false};
    std::mutex send_mu_;
    std::string peer_host_;
    std::uint16_t peer_port_ = 0, local_port_ = 0;
};

// What the server asks of its owner, on the connection's own thread (each call
// may block): read and answer the frame at `stage` (0: the peer's greeting,
// 1: its proof, then its requests); answer whether the connection goes on.
// `ended` runs once per connection that reached a stage; `accept_error` for a
// failed TLS handshake or accept.
struct ServerPort {
    virtual ~ServerPort() = default;
    virtual bool frame(const std::shared_ptr<NetConnection>& c, int stage) = 0;
    virtual void ended(const std::shared_ptr<NetConnection>& c, int stage) = 0;
    virtual void accept_error(const std::string& text) = 0;
    virtual std::int64_t max_message_size() = 0;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(std::shared_ptr<EventLoop> loop, std::shared_ptr<tls::Context> ctx, std::shared_ptr<ServerPort> port,
           double timeout);
    ~Server();
    // Opens, binds (address reuse on) and listens (backlog 5); OSError when any
    // step fails, nothing left open.
    void listen(const std::string& host, std::uint16_t port);
    // Starts accepting on the loop.
    void start();
    // Closes the listening socket and every admitted connection (their pending
    // reads end at once); returns without waiting for handlers in progress.
    void stop();
    bool stopped() const { return stopped_.load(); }
    std::uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    // Blocks (no host lock needed) until the accept loop has ended.
    void wait_ended();

private:
    void serve(const std::shared_ptr<NetConnection>& c);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<tls::Context> ctx_;
    std::shared_ptr<ServerPort> port_cb_;
    double timeout_;
    std::atomic<bool> stopped_{false};
    std::uint16_t port_ = 0;
    std::string host_;
};

}  // namespace vk::agents
