// The agent's network: its connections (outgoing and admitted) and its server,
// over TCP or TLS, driven by coroutines on the agent's own event loop thread.
// A dialled connection is connected on the loop and then driven by the threads
// that use it: its handshake, reads and writes run on the calling thread
// (without the host lock) against the socket, under the connection's time-out.
// An admitted connection's host-side reads and writes wait for a step on the
// loop; a read takes what has already arrived with it.
// TLS handshakes of new connections run side by side on the loop. An admitted
// connection's frames are read on the loop and handled on the shared executor,
// one frame at a time per connection: the next frame is read once the handler
// of the last one has returned. A peer that asks again as soon as it is
// answered has its next frames read and handled by the executor thread that
// answered (read_frame_here), a few connections at a time and a few frames in
// a row; the loop reads on when none comes within a moment.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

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
    // Closes at once, dropping frames still queued for writing.
    void abort() noexcept;
    std::mutex& send_mutex() override { return send_mu_; }
    double frame_seconds() const override { return timeout_.load(); }

    // Whether reads and writes run on the calling thread (a dialled connection).
    bool direct() const { return direct_ != nullptr; }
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
    void note_peer_of(int fd);
    // Reads until the buffer holds one whole frame (or a prefix announcing more
    // than max_size), or the stream ended; the reader then meets the end, or a
    // time-out, as it would have on the stream itself. The frame's first byte
    // is waited for up to the time-out, once more after a silent wait; from
    // its first byte on, the whole frame must come within the time-out; and
    // nothing is waited for past `cap`. The buffer grows with the bytes that
    // arrive, never by an announced length alone.
    asio::awaitable<void> read_ahead_frame(std::int64_t max_size, std::chrono::steady_clock::time_point cap =
                                                                     std::chrono::steady_clock::time_point::max());
    // On the thread that has just handled this connection's last frame (the
    // server's, without the host lock): waits up to `linger` for the peer's
    // next frame and reads it into the buffer here, while no step of the loop
    // is under way on the stream, so that the same thread can handle it with
    // no hand-over. True when the buffer holds a whole frame (or a prefix
    // announcing more than max_size); false when none came in time, the stream
    // ended or is busy, or it is closed: the loop then reads on as before.
    bool read_frame_here(std::int64_t max_size, std::chrono::microseconds linger);
    // The body of the whole frame at the head of the buffer (valid until the
    // buffer changes), or false.
    bool head_frame(std::string_view& body);
    // Drops the frame at the head of the buffer.
    void drop_head_frame();
    // Takes the frame at the head of the buffer (its prefix and body) when the
    // whole of it has arrived and the connection is open; false otherwise,
    // nothing taken. Any thread.
    bool take_head_frame(std::string& frame);
    // Queues a whole frame for the loop to write after those queued before it
    // (loop thread only; the loop never waits for room).
    void queue_frame(std::string frame);
    // Whether the owner lets the loop answer frames that need no host code.
    std::atomic<bool> native_answers{false};

    struct Direct;

private:
    template <class Step> void run(Step step);
    // Dialled connections: the TLS handshake, reads and writes on the calling
    // thread, on the socket itself (no hand-over to the loop).
    void handshake_direct(const std::shared_ptr<tls::Context>& ctx, const std::string& host, double timeout);
    std::size_t recv_direct(char* buf, std::size_t max);
    void send_direct(std::string_view bytes);
    // Waits until the socket is ready for `events` (true) or the deadline
    // passed (false); every 50 ms a pending Ctrl-C is looked for (the
    // connection is then closed). Closing the connection, stopping its loop
    // and host exit end the wait with an error.
    bool wait_direct(short events, std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<Direct> direct_;
    // Admitted connections: frames queued for the loop to write, in order.
    // A writer returns once its frame is queued (waiting only while more than
    // kOutboxBound bytes are queued); a failed write closes the connection and
    // fails the writers after it. A close lets the queued frames go out first.
    struct Outbox {
        std::deque<std::string> frames;
        std::size_t bytes = 0;
        bool writing = false;        // the loop is writing the queue out
        bool close_after = false;    // closed while writing: close once written
        asio::error_code failed;
    };
    static constexpr std::size_t kOutboxBound = std::size_t(4) << 20;
    // A small frame written while nothing is queued or under way on the
    // stream goes out at once on the writer's thread (the handler's reply
    // then needs no wake of the loop): only where the write cannot wait, on a
    // stream whose writes never read, with the send buffer's room for it.
    static constexpr std::size_t kWriteNowMax = std::size_t(64) << 10;
    bool write_now(std::string_view bytes);
    bool room_for(std::size_t n);
    // Counts the loop's steps under way on the stream (reads, writes, the
    // steps run for host threads); held by a write on another thread and by
    // the loop's close of the stream, so neither meets the other.
    std::mutex io_mu_;
    int loop_ops_ = 0;
    // Whether the socket's readiness is kept from the loop's reactor (while a
    // server thread reads it itself), and the switch (io_mu_ held, no loop
    // step under way when muting); false when the reactor could not be told.
    bool muted_ = false;
    bool set_heard(bool heard);
    struct LoopOp;
    void push_frame(std::string frame, bool& start);  // out_mu_ held
    void start_writing();
    static asio::awaitable<void> write_out(std::shared_ptr<NetConnection> self);
    void send_queued(std::string_view bytes);
    std::mutex out_mu_;
    std::condition_variable out_cv_;
    Outbox out_;
    // What has been read and not yet taken, and how the stream ended after it.
    struct Inbox {
        std::string data;  // bytes [at, len) are held, the rest is room to read into
        std::size_t at = 0, len = 0;
        bool ended = false;     // the stream ended (error code `end`; none: closed by the peer)
        asio::error_code end;
        int timeouts = 0;       // time-outs the reader meets once the data is taken
        std::size_t held() const { return len - at; }
        // How many bytes the frame at the head needs (its prefix alone when it
        // announces more than max_size).
        std::size_t needs(std::int64_t max_size) const;
        const char* head() const { return data.data() + at; }
        // At least n bytes of room after the held ones (moving or growing the buffer).
        char* room(std::size_t n);
        void append(const char* p, std::size_t n);
        void consume(std::size_t n);
    };
    std::size_t take(char* buf, std::size_t max);  // from the inbox; in_mu_ held
    std::mutex in_mu_;
    Inbox in_;
    // Set while the server reads ahead into the buffer: no other read may start then.
    std::atomic<bool> reading_ahead_{false};
    std::shared_ptr<EventLoop> loop_;
    std::unique_ptr<tls::Stream> stream_;
    std::atomic<double> timeout_;
    std::atomic<bool> closed_{false};
    std::mutex send_mu_;
    std::string peer_host_;
    std::uint16_t peer_port_ = 0, local_port_ = 0;
};

// What the server asks of its owner. On the shared executor (each call may
// block, one at a time per connection): `opened` once the TLS handshake is
// done (false refuses the peer before anything is read); `frame` reads and
// answers the frame at `stage` (0: the peer's greeting, 1: its proof, then
// its requests), which has already arrived, and answers whether the
// connection goes on; `ended` once per connection that was opened;
// `accept_error` for a failed TLS handshake or accept; `refused` for a
// connection closed by the bounds on connections (`why` tells which). On the loop thread, or
// on the executor thread that reads the connection's next frames itself (must
// not block or call host code): `answer`, for connections whose
// `native_answers` is set, answers a whole frame body when no host code is
// needed for it.
struct ServerPort {
    enum class Answer { NotHere, Nothing, Reply };
    virtual ~ServerPort() = default;
    virtual bool opened(const std::shared_ptr<NetConnection>& c) = 0;
    virtual Answer answer(std::string_view body, std::string& reply_frame) = 0;
    virtual bool frame(const std::shared_ptr<NetConnection>& c, int stage) = 0;
    virtual void ended(const std::shared_ptr<NetConnection>& c, int stage) = 0;
    virtual void accept_error(const std::string& text) = 0;
    virtual void refused(const std::string& host, int port, const std::string& why) = 0;
    virtual std::int64_t max_message_size() = 0;
    // The most connections served at once, and the most of them not yet
    // authenticated (the peer's greeting and proof not yet accepted). A new
    // connection beyond the first bound is refused; one beyond the second
    // closes the oldest unauthenticated connection, so peers that hold their
    // connections half-open cannot keep others out.
    virtual std::int64_t max_connections() = 0;
    virtual std::int64_t max_unauthenticated() = 0;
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
    // reads end at once); returns without waiting for handlers in progress,
    // which end at their next step on the connection.
    void stop();
    bool stopped() const { return stopped_.load(); }
    std::uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }
    // Blocks (no host lock needed) until the accept loop has ended.
    void wait_ended();

    struct Impl;

private:
    // Serves an accepted connection: its TLS handshake and its first two
    // frames (the authentication) by `auth_deadline`, then its requests.
    asio::awaitable<void> serve(std::shared_ptr<NetConnection> c, std::chrono::steady_clock::time_point auth_deadline);
    // Takes the connection out of the unauthenticated ones (loop thread).
    void authenticated(const std::shared_ptr<NetConnection>& c);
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
