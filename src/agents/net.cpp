#include "agents/net.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/threads.hpp"
#include "core/tls_stream.hpp"
#include "agents/deadline.hpp"

namespace vk::agents {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using tcp = asio::ip::tcp;

namespace {

// A step's error as the host's socket and ssl modules report it.
[[noreturn]] void raise_step(SSL* ssl, const asio::error_code& ec) {
    if (ec == asio::error::timed_out) throw TimeoutError("timed out");
    if (ec.category() == asio::error::get_system_category() && ec != asio::error::eof)
        throw OSError(ec.value());
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
        throw std::runtime_error(tls::error_text(ec, ssl));
    throw tls::TlsError(tls::error_text(ec, ssl));
}
[[noreturn]] void raise_step(tls::Stream& s, const asio::error_code& ec) { raise_step(s.native(), ec); }

// One step's outcome, shared between the waiting thread and the loop.
struct StepState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::error_code ec;
    std::string bytes;  // what a read got / what a write sends
    std::size_t n = 0;
};

}  // namespace

// The socket and TLS state of a dialled connection. `mu` is held for each
// OpenSSL call and socket step (never across a wait), so a reader waiting on
// one thread and a writer on another never use the TLS state at once; the
// descriptor is closed once the connection is closed and no call is inside.
struct NetConnection::Direct {
    std::mutex mu;
    int fd = -1;
    SSL* ssl = nullptr;
    int users = 0;
    bool closing = false;
    ~Direct() { release(); }
    void release() {
        if (ssl) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Shuts the socket down both ways (a wait on it ends) and releases it
    // when nothing uses it.
    void close() {
        std::lock_guard lk(mu);
        closing = true;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (users == 0) release();
    }
};

// One of the loop's steps on an admitted connection's stream, from its start
// to its end (a write on another thread waits for none and starts during none).
struct NetConnection::LoopOp {
    NetConnection& c;
    explicit LoopOp(NetConnection& conn) : c(conn) {
        std::lock_guard lk(c.io_mu_);
        // The loop's step waits on the socket's readiness: the loop hears of
        // it again (what arrived meanwhile is reported at once).
        if (c.muted_) c.set_heard(true);
        ++c.loop_ops_;
    }
    ~LoopOp() {
        std::lock_guard lk(c.io_mu_);
        --c.loop_ops_;
    }
    LoopOp(const LoopOp&) = delete;
    LoopOp& operator=(const LoopOp&) = delete;
};

namespace {

using Clock = std::chrono::steady_clock;

// A connection's time-out as a deadline from now (huge and infinite ones are
// held to 1e9 s, so the deadline never overflows), never later than the
// calling thread's operation deadline.
Clock::time_point deadline_after(double seconds) { return within_operation(Clock::now() + limit_span(seconds)); }

// One use of a dialled connection's socket: EBADF once it is closed.
class DirectUse {
public:
    explicit DirectUse(NetConnection::Direct& d) : d_(d) {
        std::lock_guard lk(d_.mu);
        if (d_.closing || d_.fd < 0) throw OSError(EBADF);
        ++d_.users;
    }
    ~DirectUse() {
        std::lock_guard lk(d_.mu);
        if (--d_.users == 0 && d_.closing) d_.release();
    }
    DirectUse(const DirectUse&) = delete;
    DirectUse& operator=(const DirectUse&) = delete;

private:
    NetConnection::Direct& d_;
};

// What one OpenSSL call on a dialled connection came to.
struct SslStep {
    short wait = 0;         // POLLIN / POLLOUT: wait, then call again
    bool ended = false;     // the peer closed the connection
    asio::error_code ec;    // a failure
};

// Sorts an OpenSSL call's result as the loop's TLS streams do: the peer's
// close (with or without its TLS close) ends the stream, a socket error is
// the socket's, anything else is OpenSSL's error.
SslStep ssl_step(SSL* ssl, int r) {
    SslStep out;
    const int e = SSL_get_error(ssl, r);
    const int sys = errno;
    const unsigned long err = ERR_peek_error();
    switch (e) {
        case SSL_ERROR_WANT_READ: out.wait = POLLIN; break;
        case SSL_ERROR_WANT_WRITE: out.wait = POLLOUT; break;
        case SSL_ERROR_ZERO_RETURN: out.ended = true; break;
        case SSL_ERROR_SYSCALL:
            if (err != 0) out.ec = asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
            else if (sys != 0) out.ec = asio::error_code(sys, asio::error::get_system_category());
            else out.ended = true;
            break;
        case SSL_ERROR_SSL:
            if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) out.ended = true;
            else out.ec = asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
            break;
        default: out.ec = asio::ssl::error::unexpected_result; break;
    }
    ERR_clear_error();
    return out;
}

// OpenSSL writes to the socket with write(2): where the host does not ignore
// SIGPIPE, a write to a connection the peer has reset must not end the process.
class NoSigpipe {
public:
    NoSigpipe() {
        struct sigaction sa {};
        if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) return;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        active_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
    }
    ~NoSigpipe() {
        if (!active_) return;
        if (!was_pending_) {
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&block, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    bool active_ = false, was_pending_ = false;
    sigset_t old_{};
};

}  // namespace

NetConnection::NetConnection(std::shared_ptr<EventLoop> loop, std::unique_ptr<tls::Stream> stream, double timeout)
    : loop_(std::move(loop)), stream_(std::move(stream)), timeout_(timeout) {}

NetConnection::~NetConnection() {
    // The stream belongs to the loop's thread; a connection never used there
    // (or already closed) is released here.
    if (stream_ && !loop_->running()) stream_->close();
}

bool NetConnection::tls() const { return direct_ ? direct_->ssl != nullptr : stream_->tls(); }

void NetConnection::note_peer() {
    asio::error_code ec;
    auto ep = stream_->socket().remote_endpoint(ec);
    if (!ec) {
        peer_host_ = ep.address().to_string();
        peer_port_ = ep.port();
    }
    auto lp = stream_->socket().local_endpoint(ec);
    if (!ec) local_port_ = lp.port();
}

namespace {
std::string peer_name_of(SSL* ssl) {
    X509* x = SSL_get1_peer_certificate(ssl);
    if (!x) return {};
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf - 1);
    X509_free(x);
    return buf;
}
}  // namespace

std::string NetConnection::peer_common_name() {
    if (direct_) {
        std::lock_guard lk(direct_->mu);
        return direct_->ssl ? peer_name_of(direct_->ssl) : std::string();
    }
    SSL* ssl = stream_->native();
    if (!ssl) return {};
    return peer_name_of(ssl);
}

// Runs one step on the loop and waits for it: the waiting wakes every 50 ms
// for a pending Ctrl-C, and ends when the connection is closed or the loop
// stops under it (the step then counts as aborted).
template <class Step> void NetConnection::run(Step step) {
    auto st = std::make_shared<StepState>();
    auto self = shared_from_this();
    // Spawned from the loop's own thread: the step's frames belong to it.
    asio::post(loop_->context(), [self, st, step]() mutable {
        asio::co_spawn(self->loop_->context(),
                       [self, st, step]() mutable -> awaitable<void> {
                           asio::error_code ec;
                           {
                               LoopOp op(*self);
                               ec = co_await step(*self->stream_, *st);
                           }
                           std::lock_guard lk(st->mu);
                           st->ec = ec;
                           st->done = true;
                           st->cv.notify_all();
                       },
                       asio::detached);
    });
    std::unique_lock lk(st->mu);
    while (!st->done) {
        st->cv.wait_for(lk, kInterruptInterval);
        if (st->done) break;
        if (!loop_->running() || host_exiting()) {
            st->ec = asio::error::operation_aborted;
            break;
        }
        lk.unlock();
        try {
            check_interrupt();
        } catch (...) {
            close();
            lk.lock();
            st->cv.wait_for(lk, std::chrono::seconds(1), [&] { return st->done; });
            throw;
        }
        lk.lock();
    }
    if (st->ec) {
        if (st->ec == asio::error::operation_aborted && closed_) throw OSError(EBADF);
        raise_step(*stream_, st->ec);
    }
}

std::shared_ptr<NetConnection> NetConnection::dial(std::shared_ptr<EventLoop> loop, std::shared_ptr<tls::Context> ctx,
                                                   const std::string& host, std::uint16_t port, double timeout,
                                                   int buffer_bytes) {
    // The connect runs on the loop (name look-up and time limit included);
    // the socket is then taken from the loop and driven by its callers.
    auto c = std::make_shared<NetConnection>(
        loop, std::make_unique<tls::Stream>(loop->context().get_executor(), nullptr), timeout);
    // Socket options are set before the connect, on the loop's socket object
    // (nothing runs on it yet).
    tcp::socket& s = c->stream_->socket();
    s.open(tcp::v4());
    asio::error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(buffer_bytes), ignored);
    s.set_option(asio::socket_base::send_buffer_size(buffer_bytes), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
    const int idle = 10, intvl = 5, cnt = 3;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
#endif
    const double t = timeout;
    const double connect_t = seconds_within_operation(timeout);
    const std::string h = host;
    try {
        auto fd = std::make_shared<std::atomic<int>>(-1);
        try {
            c->run([h, port, connect_t, fd](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
                asio::error_code ec = co_await tls::connect(st, h, port, connect_t);
                if (ec) co_return ec;
                // The loop lets go of the socket here, on its own thread.
                *fd = st.socket().release(ec);
                co_return ec;
            });
        } catch (...) {
            // Interrupted after the loop let go of the socket.
            if (const int f = fd->exchange(-1); f >= 0) ::close(f);
            throw;
        }
        c->note_peer_of(*fd);
        const int flags = ::fcntl(*fd, F_GETFL, 0);
        ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
        c->direct_ = std::make_unique<Direct>();
        c->direct_->fd = *fd;
        if (ctx) c->handshake_direct(ctx, host, t);
    } catch (...) {
        c->close();
        throw;
    }
    return c;
}

void NetConnection::note_peer_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        peer_host_ = text;
        peer_port_ = ntohs(a.sin_port);
    }
    n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET)
        local_port_ = ntohs(a.sin_port);
}

bool NetConnection::wait_direct(short events, Clock::time_point deadline) {
    for (;;) {
        if (closed_) throw OSError(EBADF);
        if (!loop_->running() || host_exiting()) throw OSError(ECANCELED);
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{direct_->fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kInterruptInterval.count())));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) throw OSError(errno);
        try {
            check_interrupt();
        } catch (...) {
            // What the interrupted step left on the connection is unknown.
            close();
            throw;
        }
    }
}

void NetConnection::handshake_direct(const std::shared_ptr<tls::Context>& ctx, const std::string& host,
                                     double timeout) {
    DirectUse use(*direct_);
    SSL* ssl = SSL_new(ctx->impl().ssl.native_handle());
    if (!ssl) throw tls::TlsError(tls::last_ssl_error("[SSL] out of memory"));
    {
        std::lock_guard lk(direct_->mu);
        direct_->ssl = ssl;
    }
    SSL_set_fd(ssl, direct_->fd);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body (and whatever follows them) come in one read.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_connect_state(ssl);
    // Clients name the host dialled (SNI) when it is a name.
    asio::error_code ec;
    asio::ip::make_address_v4(host, ec);
    if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (ctx->options().check_hostname) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (!ec) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    const auto deadline = deadline_after(timeout);
    for (;;) {
        SslStep step;
        {
            std::lock_guard lk(direct_->mu);
            ERR_clear_error();
            errno = 0;
            const int r = SSL_do_handshake(ssl);
            if (r == 1) return;
            step = ssl_step(ssl, r);
        }
        if (step.ended) step.ec = asio::ssl::error::stream_truncated;
        if (step.ec) raise_step(ssl, step.ec);
        if (!wait_direct(step.wait, deadline)) throw TimeoutError("timed out");
    }
}

std::size_t NetConnection::recv_direct(char* buf, std::size_t max) {
    DirectUse use(*direct_);
    const auto deadline = deadline_after(timeout_.load());
    // With nothing held in the TLS buffers (which read ahead whole records),
    // the wait goes first: the reply to what was just sent has rarely come
    // yet, and a read would only find nothing. Either way the read follows.
    bool wait_first;
    {
        std::lock_guard lk(direct_->mu);
        wait_first = direct_->ssl && !SSL_has_pending(direct_->ssl);
    }
    if (wait_first) (void)wait_direct(POLLIN, deadline);
    for (;;) {
        if (closed_) throw OSError(EBADF);
        SslStep step;
        {
            std::lock_guard lk(direct_->mu);
            if (SSL* ssl = direct_->ssl) {
                ERR_clear_error();
                errno = 0;
                std::size_t n = 0;
                const int r = SSL_read_ex(ssl, buf, max, &n);
                if (r == 1) return n;
                step = ssl_step(ssl, r);
            } else {
                const ssize_t n = ::recv(direct_->fd, buf, max, MSG_DONTWAIT);
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno == EAGAIN || errno == EWOULDBLOCK) step.wait = POLLIN;
                else if (errno != EINTR) step.ec = asio::error_code(errno, asio::error::get_system_category());
            }
        }
        if (closed_) throw OSError(EBADF);
        if (step.ended) return 0;
        if (step.ec) raise_step(direct_->ssl, step.ec);
        if (step.wait && !wait_direct(step.wait, deadline)) throw TimeoutError("timed out");
    }
}

void NetConnection::send_direct(std::string_view bytes) {
    DirectUse use(*direct_);
    NoSigpipe no_sigpipe;
    const double t = timeout_.load();
    auto deadline = deadline_after(t);
    // TLS records are cut from at most this much at a time, so a reader on
    // another thread gets its turn between them.
    constexpr std::size_t kStep = 1 << 18;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (closed_) throw OSError(EBADF);
        SslStep step;
        std::size_t n = 0;
        {
            std::lock_guard lk(direct_->mu);
            const std::size_t want = std::min(kStep, bytes.size() - at);
            if (SSL* ssl = direct_->ssl) {
                ERR_clear_error();
                errno = 0;
                const int r = SSL_write_ex(ssl, bytes.data() + at, want, &n);
                if (r != 1) step = ssl_step(ssl, r);
            } else {
                const ssize_t k = ::send(direct_->fd, bytes.data() + at, want, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (k >= 0) n = static_cast<std::size_t>(k);
                else if (errno == EAGAIN || errno == EWOULDBLOCK) step.wait = POLLOUT;
                else if (errno != EINTR) step.ec = asio::error_code(errno, asio::error::get_system_category());
            }
        }
        if (n > 0) {
            at += n;
            deadline = deadline_after(t);  // each step must make progress in time
            continue;
        }
        if (closed_) throw OSError(EBADF);
        if (step.ended) step.ec = asio::error_code(EPIPE, asio::error::get_system_category());
        if (step.ec) raise_step(direct_->ssl, step.ec);
        if (step.wait && !wait_direct(step.wait, deadline)) throw TimeoutError("timed out");
    }
}

char* NetConnection::Inbox::room(std::size_t n) {
    if (at == len) {
        at = len = 0;
    } else if (at > 0 && data.size() - len < n) {
        std::memmove(data.data(), data.data() + at, len - at);
        len -= at;
        at = 0;
    }
    if (data.size() - len < n) data.resize(len + n);
    return data.data() + len;
}

void NetConnection::Inbox::append(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len += n;
}

void NetConnection::Inbox::consume(std::size_t n) {
    at += n;
    if (at == len) {
        at = len = 0;
        // A large frame's buffer is not kept for the small ones after it.
        if (data.size() > (std::size_t(4) << 20)) std::string().swap(data);
    }
}

std::size_t NetConnection::take(char* buf, std::size_t max) {
    const std::size_t n = std::min(max, in_.held());
    std::memcpy(buf, in_.head(), n);
    in_.consume(n);
    return n;
}

namespace {
constexpr std::size_t kReadAhead = 64 << 10;

// How much to read into at once toward a frame of `want` bytes of which `held`
// are in: what is missing, but never more than is held already (at least
// kReadAhead), so the buffer grows with the bytes that arrive and an
// announced length alone reserves nothing.
std::size_t read_room(std::size_t want, std::size_t held) {
    return std::max(kReadAhead, std::min(want - held, held));
}

bool peer_closed(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Whether more bytes can be read without waiting.
bool more_ready(tls::Stream& st) {
    if (SSL* ssl = st.native(); ssl && SSL_pending(ssl) > 0) return true;
    asio::error_code ec;
    return st.socket().available(ec) > 0 && !ec;
}
}  // namespace

std::size_t NetConnection::recv_some(char* buf, std::size_t max) {
    if (closed_) throw OSError(EBADF);
    if (max == 0) return 0;
    if (direct_) return recv_direct(buf, max);
    asio::error_code end;
    {
        std::lock_guard lk(in_mu_);
        if (in_.held()) return take(buf, max);
        if (in_.timeouts > 0) {
            --in_.timeouts;
            throw TimeoutError("timed out");
        }
        if (in_.ended) {
            if (!in_.end) return 0;
            end = in_.end;
        }
    }
    if (end) raise_step(*stream_, end);
    // One step reads what is asked for and whatever else has already arrived.
    const double t = seconds_within_operation(timeout_.load());
    const std::size_t want = std::max(std::min<std::size_t>(max, 1 << 20), kReadAhead);
    run([this, t, want](tls::Stream& st, StepState& s) -> awaitable<asio::error_code> {
        // The server is reading this connection's next frame itself (checked
        // on the loop, where that reading starts).
        if (reading_ahead_) co_return asio::error::already_started;
        s.bytes.resize(want);
        std::size_t total = 0;
        asio::error_code ec;
        do {
            std::size_t n = 0;
            ec = co_await st.read_some(asio::buffer(s.bytes.data() + total, want - total), n, t);
            total += n;
        } while (!ec && total < want && more_ready(st));
        std::lock_guard lk(in_mu_);
        in_.append(s.bytes.data(), total);
        if (peer_closed(ec)) {
            in_.ended = true;
            co_return asio::error_code();
        }
        if (ec && total) {
            // The bytes first; a broken stream's end after them.
            if (ec != asio::error::timed_out) {
                in_.ended = true;
                in_.end = ec;
            }
            co_return asio::error_code();
        }
        co_return ec;
    });
    std::lock_guard lk(in_mu_);
    if (in_.held()) return take(buf, max);
    return 0;
}

namespace {

// The loop's reactor keeps each socket in its epoll set for the socket's life,
// edge-triggered: every arrival of data wakes the loop's thread, even when
// another thread is reading the socket. The reactor has no call to pause a
// socket, so its epoll descriptor and the socket's entry (which epoll_ctl must
// be given back unchanged) are reached here.
template <class Tag, typename Tag::type M> struct Reach {
    friend typename Tag::type reach(Tag) { return M; }
};
struct EpollFd {
    using type = int asio::detail::epoll_reactor::*;
    friend type reach(EpollFd);
};
struct Registered {
    using type = uint32_t asio::detail::epoll_reactor::descriptor_state::*;
    friend type reach(Registered);
};
template struct Reach<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Reach<Registered, &asio::detail::epoll_reactor::descriptor_state::registered_events_>;

struct SocketEntry : tcp::socket {
    static asio::detail::epoll_reactor::per_descriptor_data of(tcp::socket& s) {
        return (s.*(&SocketEntry::impl_)).get_implementation().reactor_data_;
    }
};

}  // namespace

bool NetConnection::set_heard(bool heard) {
    tcp::socket& sock = stream_->socket();
    if (!sock.is_open()) return false;
    auto* entry = SocketEntry::of(sock);
    if (!entry) return false;
    const uint32_t registered = (*entry).*reach(Registered{});
    if (registered == 0) return false;
    const int epfd = asio::use_service<asio::detail::epoll_reactor>(loop_->context()).*reach(EpollFd{});
    epoll_event ev{};
    // Muted: only the edge flag is left (a hang-up or error is still told).
    ev.events = heard ? registered : static_cast<uint32_t>(EPOLLET);
    ev.data.ptr = entry;
    if (::epoll_ctl(epfd, EPOLL_CTL_MOD, sock.native_handle(), &ev) != 0) return false;
    muted_ = !heard;
    return true;
}

std::size_t NetConnection::Inbox::needs(std::int64_t max_size) const {
    if (held() < 4) return 4;
    const auto* p = reinterpret_cast<const unsigned char*>(head());
    const std::uint64_t n = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
    if (static_cast<std::int64_t>(n) > max_size) return 4;
    return 4 + static_cast<std::size_t>(n);
}

bool NetConnection::read_frame_here(std::int64_t max_size, std::chrono::microseconds linger) {
    if (direct_ || linger.count() <= 0) return false;
    const auto until = Clock::now() + linger;
    for (;;) {
        int fd = -1;
        {
            // As write_now: only while the loop has no step on the stream, and
            // never against a close (which holds io_mu_).
            std::unique_lock io(io_mu_, std::try_to_lock);
            if (!io.owns_lock() || loop_ops_ > 0 || closed_ || !stream_->writes_alone()) return false;
            tcp::socket& sock = stream_->socket();
            if (!sock.is_open()) return false;
            fd = sock.native_handle();
            if (reading_ahead_.exchange(true)) return false;
            // While this thread reads the socket, its data no longer wakes the
            // loop, which has no step waiting on it (the next one unmutes it).
            if (!muted_) set_heard(false);
            struct Clear {
                std::atomic<bool>& f;
                ~Clear() { f = false; }
            } clear{reading_ahead_};
            std::lock_guard lk(in_mu_);
            if (in_.ended || in_.timeouts) return false;
            const std::size_t want = in_.needs(max_size);
            const std::size_t held = in_.held();
            if (held >= want) return true;
            const std::size_t room = read_room(want, held);
            char* into = in_.room(room);
            std::size_t n = 0;
            const asio::error_code ec = stream_->read_now(asio::buffer(into, room), n);
            in_.len += n;
            if (n > 0 && !ec) continue;
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                // The end is the reader's to meet, after the bytes before it.
                in_.ended = true;
                if (!peer_closed(ec)) in_.end = ec;
                return false;
            }
        }
        // Nothing more yet: wait for it without any lock. A close meanwhile is
        // seen above once the wait ends (at the latest at `until`).
        const auto now = Clock::now();
        if (now >= until || host_exiting()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        pollfd p{fd, POLLIN, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r == 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

awaitable<void> NetConnection::read_ahead_frame(std::int64_t max_size, Clock::time_point cap) {
    auto needed = [&] { return in_.needs(max_size); };
    LoopOp op(*this);
    reading_ahead_ = true;
    struct Clear {
        std::atomic<bool>& f;
        ~Clear() { f = false; }
    } clear{reading_ahead_};
    // The wait for the frame's first byte takes the time-out, once more after
    // a silent one; from its first byte on, the whole frame has the time-out;
    // and everything ends by `cap`.
    const double t = timeout_.load();
    auto deadline = std::min(cap, Clock::now() + limit_span(t));
    bool retried = false, begun = false;
    {
        std::lock_guard lk(in_mu_);
        begun = in_.held() > 0;
    }
    for (;;) {
        std::size_t held, room;
        char* into;
        {
            std::lock_guard lk(in_mu_);
            if (in_.ended || in_.timeouts) co_return;
            const std::size_t want = needed();
            held = in_.held();
            if (held >= want) co_return;
            room = read_room(want, held);
            into = in_.room(room);
        }
        // Only this coroutine touches the buffer until it returns: the frame's
        // handler runs after it.
        std::size_t n = 0;
        asio::error_code ec = asio::error::timed_out;
        if (const auto now = Clock::now(); now < deadline)
            ec = co_await stream_->read_some(asio::buffer(into, room), n,
                                             std::chrono::duration<double>(deadline - now).count());
        std::lock_guard lk(in_mu_);
        in_.len += n;
        if (n > 0 && !begun) {
            begun = true;
            deadline = std::min(cap, Clock::now() + limit_span(t));
        }
        if (!ec) continue;
        if (ec == asio::error::timed_out) {
            // The reader waits once more for a frame that has not begun.
            if (!retried && !begun && Clock::now() < cap) {
                retried = true;
                deadline = std::min(cap, Clock::now() + limit_span(t));
                continue;
            }
            in_.timeouts = begun ? 1 : 2;
            co_return;
        }
        in_.ended = true;
        if (!peer_closed(ec)) in_.end = ec;
        co_return;
    }
}

bool NetConnection::head_frame(std::string_view& body) {
    std::lock_guard lk(in_mu_);
    if (in_.held() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.head());
    const std::uint64_t len = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
    if (in_.held() - 4 < len) return false;
    body = std::string_view(in_.head() + 4, static_cast<std::size_t>(len));
    return true;
}

bool NetConnection::take_head_frame(std::string& frame) {
    if (closed_ || direct_) return false;
    std::lock_guard lk(in_mu_);
    if (in_.held() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.head());
    const std::uint64_t len = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
    if (in_.held() - 4 < len) return false;
    frame.assign(in_.head(), static_cast<std::size_t>(4 + len));
    in_.consume(frame.size());
    return true;
}

void NetConnection::drop_head_frame() {
    std::string_view body;
    if (!head_frame(body)) return;
    std::lock_guard lk(in_mu_);
    in_.consume(4 + body.size());
}

void NetConnection::send_all(std::string_view bytes) {
    if (closed_) throw OSError(EBADF);
    if (direct_) return send_direct(bytes);
    if (loop_->running()) return send_queued(bytes);
    const double t = seconds_within_operation(timeout_.load());
    auto data = std::make_shared<std::string>(bytes);
    run([t, data](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
        co_return co_await st.write(asio::buffer(*data), t);
    });
}

void NetConnection::push_frame(std::string frame, bool& start) {
    out_.bytes += frame.size();
    out_.frames.push_back(std::move(frame));
    start = !out_.writing;
    out_.writing = true;
}

void NetConnection::start_writing() {
    auto self = shared_from_this();
    asio::post(loop_->context(),
               [self] { asio::co_spawn(self->loop_->context(), write_out(self), asio::detached); });
}

void NetConnection::queue_frame(std::string frame) {
    bool start = false;
    {
        std::lock_guard lk(out_mu_);
        if (out_.failed || closed_) return;
        push_frame(std::move(frame), start);
    }
    if (start) asio::co_spawn(loop_->context(), write_out(shared_from_this()), asio::detached);
}

bool NetConnection::room_for(std::size_t n) {
    const int fd = stream_->socket().native_handle();
    std::size_t queued = 0, sndbuf = 0;
#ifdef SO_MEMINFO
    // One call gives both the buffer's size and what is queued in it (each
    // packet's own overhead included, as the kernel counts it against the size).
    std::uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t mlen = sizeof mem;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &mlen) == 0 && mlen > SK_MEMINFO_WMEM_QUEUED * sizeof(std::uint32_t)) {
        queued = mem[SK_MEMINFO_WMEM_QUEUED];
        sndbuf = mem[SK_MEMINFO_SNDBUF];
    } else
#endif
    {
        int q = 0, b = 0;
        socklen_t len = sizeof b;
        if (::ioctl(fd, SIOCOUTQ, &q) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b, &len) != 0) return false;
        queued = static_cast<std::size_t>(q);
        sndbuf = static_cast<std::size_t>(b);
    }
    // Half the buffer: the kernel counts each packet's own overhead in it too.
    return queued + n + 1024 <= sndbuf / 2;
}

bool NetConnection::write_now(std::string_view bytes) {
    if (bytes.size() > kWriteNowMax || loop_->in_loop_thread()) return false;
    std::unique_lock io(io_mu_, std::try_to_lock);
    if (!io.owns_lock() || loop_ops_ > 0 || closed_) return false;
    {
        std::lock_guard lk(out_mu_);
        if (out_.writing || !out_.frames.empty() || out_.failed) return false;
        if (!stream_->writes_alone() || !room_for(bytes.size())) return false;
        // Writers after this one queue behind it.
        out_.writing = true;
    }
    const asio::error_code ec = stream_->write_now(asio::buffer(bytes.data(), bytes.size()));
    bool start = false, close_stream = false;
    {
        std::lock_guard lk(out_mu_);
        if (ec) {
            // As a failed write on the loop: what is queued after it cannot follow.
            out_.failed = ec;
            out_.bytes = 0;
            out_.frames.clear();
            closed_ = true;
            out_.close_after = true;
        }
        if (!out_.frames.empty()) {
            start = true;  // the loop writes what was queued meanwhile
        } else {
            out_.writing = false;
            close_stream = out_.close_after;
        }
        out_cv_.notify_all();
    }
    io.unlock();
    if (start) start_writing();
    if (close_stream) {
        auto self = shared_from_this();
        asio::post(loop_->context(), [self] {
            std::lock_guard io_lk(self->io_mu_);
            self->stream_->close();
        });
    }
    return true;
}

void NetConnection::send_queued(std::string_view bytes) {
    if (write_now(bytes)) return;
    std::string frame(bytes);
    bool start = false;
    {
        std::unique_lock lk(out_mu_);
        // Room for it: the writes before it must make progress in time.
        const bool may_wait = !loop_->in_loop_thread();
        auto deadline = deadline_after(timeout_.load());
        std::size_t seen = out_.bytes;
        while (may_wait && out_.bytes > kOutboxBound && !out_.failed && !closed_) {
            const auto now = Clock::now();
            if (now >= deadline) throw TimeoutError("timed out");
            out_cv_.wait_until(lk, std::min(deadline, now + kInterruptInterval));
            if (out_.bytes < seen) deadline = deadline_after(timeout_.load());
            seen = out_.bytes;
            if (!loop_->running() || host_exiting()) throw OSError(ECANCELED);
            lk.unlock();
            check_interrupt();
            lk.lock();
        }
        if (out_.failed) {
            const asio::error_code ec = out_.failed;
            lk.unlock();
            raise_step(*stream_, ec);
        }
        if (closed_) throw OSError(EBADF);
        push_frame(std::move(frame), start);
    }
    if (start) start_writing();
}

awaitable<void> NetConnection::write_out(std::shared_ptr<NetConnection> self) {
    NetConnection& c = *self;
    LoopOp op(c);
    for (;;) {
        std::string* frame = nullptr;
        {
            std::lock_guard lk(c.out_mu_);
            if (c.out_.frames.empty() || c.out_.failed) {
                c.out_.writing = false;
                if (c.out_.close_after) c.stream_->close();
                c.out_cv_.notify_all();
                co_return;
            }
            frame = &c.out_.frames.front();  // stays in place: only this coroutine pops
        }
        const asio::error_code ec = co_await c.stream_->write(asio::buffer(*frame), c.timeout_.load());
        std::lock_guard lk(c.out_mu_);
        c.out_.bytes -= frame->size();
        c.out_.frames.pop_front();
        if (ec) {
            // The connection is broken: what is queued after it cannot follow.
            c.out_.failed = ec;
            c.out_.bytes = 0;
            c.out_.frames.clear();
            c.closed_ = true;
            c.out_.close_after = true;
        }
        c.out_cv_.notify_all();
    }
}

void NetConnection::close() noexcept {
    if (closed_.exchange(true)) return;
    if (direct_) {
        direct_->close();
        return;
    }
    auto self = weak_from_this().lock();
    if (self && loop_->running()) {
        asio::post(loop_->context(), [self] {
            std::lock_guard io_lk(self->io_mu_);
            {
                // Frames still queued go out first; reads end now.
                std::lock_guard lk(self->out_mu_);
                if (self->out_.writing) {
                    self->out_.close_after = true;
                    asio::error_code ignored;
                    self->stream_->socket().shutdown(tcp::socket::shutdown_receive, ignored);
                    self->out_cv_.notify_all();
                    return;
                }
            }
            self->stream_->close();
        });
    } else {
        try {
            std::lock_guard io_lk(io_mu_);
            stream_->close();
        } catch (...) {
        }
    }
}

void NetConnection::abort() noexcept {
    if (direct_ || !loop_->running()) return close();
    closed_ = true;
    auto self = weak_from_this().lock();
    if (self)
        asio::post(loop_->context(), [self] {
            std::lock_guard io_lk(self->io_mu_);
            self->stream_->close();
        });
}

// ---- the server ----

struct Server::Impl {
    std::optional<tcp::acceptor> acceptor;
    std::mutex mu;
    std::set<std::shared_ptr<NetConnection>> conns;
    // The connections not yet authenticated, oldest first.
    std::deque<std::shared_ptr<NetConnection>> unauthenticated;
    std::condition_variable ended_cv;
    bool ended = false;
    int handlers = 0;  // connection handlers queued or running on the shared executor
    std::shared_ptr<void> exit_token;
    // Handlers taking their connection's next frames on their own thread.
    std::atomic<int> serving_here{0};
};

namespace {
// After a request is answered, its executor thread waits up to kLinger for
// the peer's next one on the same connection and handles it itself: a caller
// that asks again at once then wakes one thread instead of the network thread
// and then an executor thread. A quarter of the shared executor's threads (at
// least one) may serve connections so at a time, each for kMaxTurns frames in
// a row at most, so the executor keeps threads and turns for all other work.
constexpr std::chrono::microseconds kLinger{2000};
constexpr int kMaxTurns = 32;
int max_serving_here() {
    static const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 4));
    return n;
}
}  // namespace

Server::Server(std::shared_ptr<EventLoop> loop, std::shared_ptr<tls::Context> ctx, std::shared_ptr<ServerPort> port,
               double timeout)
    : impl_(std::make_unique<Impl>()), loop_(std::move(loop)), ctx_(std::move(ctx)), port_cb_(std::move(port)),
      timeout_(timeout) {}

Server::~Server() = default;

void Server::listen(const std::string& host, std::uint16_t port) {
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(host == "localhost" ? std::string("127.0.0.1") : host, ec);
    if (ec) throw OSError(EINVAL, {}, "invalid address: " + host);
    tcp::acceptor a(loop_->context());
    tcp::endpoint ep(addr, port);
    a.open(tcp::v4(), ec);
    if (ec) throw OSError(ec.value());
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) throw OSError(ec.value());
    a.listen(5, ec);
    if (ec) throw OSError(ec.value());
    port_ = a.local_endpoint().port();
    host_ = addr.to_string();
    impl_->acceptor.emplace(std::move(a));
}

namespace {

// Runs `work` on the shared executor and resumes the awaiting coroutine on
// its own loop with the result (false when `work` threw). The task holds
// what `work` captured (the connection, and through it the loop) until the
// resumption is queued, so the loop outlives every handler in flight. The
// server's handler count covers the task until `work` has returned.
template <class Work> awaitable<bool> on_executor(Server::Impl& im, Work work) {
    auto ex = co_await asio::this_coro::executor;
    {
        std::lock_guard lk(im.mu);
        ++im.handlers;
    }
    const bool r = co_await asio::async_initiate<decltype(use_awaitable), void(bool)>(
        [&](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            asio::post(shared_executor(), [w = work, h, ex, &im]() mutable {
                bool out = false;
                if (!host_exiting()) {
                    try {
                        out = w();
                    } catch (...) {
                    }
                }
                {
                    std::lock_guard lk(im.mu);
                    if (--im.handlers == 0) im.ended_cv.notify_all();
                }
                asio::post(ex, [h, out]() mutable { std::move(*h)(out); });
            });
        },
        use_awaitable);
    co_return r;
}

}  // namespace

void Server::start() {
    auto self = shared_from_this();
    // At host exit the server stops, and the handlers in flight get until the
    // deadline to end.
    std::weak_ptr<Server> weak = self;
    ExitHook hook;
    hook.wake = [weak] {
        if (auto s = weak.lock()) s->stop();
    };
    hook.wait = [weak](std::chrono::steady_clock::time_point deadline) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lk(s->impl_->mu);
        s->impl_->ended_cv.wait_until(lk, deadline, [&] { return s->impl_->handlers == 0; });
    };
    impl_->exit_token = add_exit_hook(std::move(hook));
    asio::co_spawn(
        loop_->context(),
        [self]() -> awaitable<void> {
            Impl& im = *self->impl_;
            while (!self->stopped_) {
                auto [ec, sock] = co_await im.acceptor->async_accept(as_tuple(use_awaitable));
                if (self->stopped_) break;
                if (ec) {
                    if (ec == asio::error::operation_aborted) break;
                    auto port = self->port_cb_;
                    const std::string text = asio::system_error(ec).what();
                    asio::post(shared_executor(), [port, text] { port->accept_error(text); });
                    continue;
                }
                // The bounds on connections, decided here in the order of arrival.
                auto c = std::make_shared<NetConnection>(
                    self->loop_, std::make_unique<tls::Stream>(std::move(sock), self->ctx_), self->timeout_);
                c->note_peer();
                auto port = self->port_cb_;
                const std::int64_t max_total = port->max_connections();
                const std::int64_t max_unauth = port->max_unauthenticated();
                std::shared_ptr<NetConnection> evicted;
                bool refuse = false;
                {
                    std::lock_guard lk(im.mu);
                    if (self->stopped_) {
                        c->stream().close();
                        break;
                    }
                    if (static_cast<std::int64_t>(im.conns.size()) >= std::max<std::int64_t>(0, max_total)) {
                        refuse = true;
                    } else {
                        if (static_cast<std::int64_t>(im.unauthenticated.size()) >= std::max<std::int64_t>(0, max_unauth) &&
                            !im.unauthenticated.empty()) {
                            evicted = std::move(im.unauthenticated.front());
                            im.unauthenticated.pop_front();
                        }
                        if (max_unauth > 0) {
                            im.conns.insert(c);
                            im.unauthenticated.push_back(c);
                        } else {
                            refuse = true;
                        }
                    }
                }
                if (evicted) {
                    const std::string h = evicted->peer_host();
                    const int p = evicted->peer_port();
                    evicted->abort();
                    const std::string why = "the oldest of " + std::to_string(max_unauth) +
                                            " connections not yet authenticated, closed for a new one";
                    asio::post(shared_executor(), [port, h, p, why] { port->refused(h, p, why); });
                }
                if (refuse) {
                    const std::string h = c->peer_host();
                    const int p = c->peer_port();
                    c->stream().close();
                    const std::string why = max_unauth > 0 ? std::to_string(max_total) + " connections are open already"
                                                           : "no unauthenticated connection is allowed";
                    asio::post(shared_executor(), [port, h, p, why] { port->refused(h, p, why); });
                    continue;
                }
                // Each connection goes its own way: handshakes run side by side.
                const auto auth_deadline = Clock::now() + 2 * limit_span(self->timeout_);
                asio::co_spawn(
                    self->loop_->context(),
                    [self, c, port, auth_deadline]() mutable -> awaitable<void> {
                        const auto left = std::chrono::duration<double>(auth_deadline - Clock::now()).count();
                        asio::error_code ec =
                            co_await c->stream().handshake(std::max(0.0, std::min(self->timeout_, left)));
                        if (ec || c->closed()) {
                            if (ec && ec != asio::error::timed_out && ec != asio::error::operation_aborted &&
                                !self->stopped_ && !c->closed()) {
                                const std::string text = c->stream().error_text(ec);
                                asio::post(shared_executor(), [port, text] { port->accept_error(text); });
                            }
                            c->close();
                            c->stream().close();
                            self->authenticated(c);
                            std::lock_guard lk(self->impl_->mu);
                            self->impl_->conns.erase(c);
                            co_return;
                        }
                        co_await self->serve(c, auth_deadline);
                    },
                    asio::detached);
            }
            std::lock_guard lk(im.mu);
            im.ended = true;
            im.ended_cv.notify_all();
        },
        asio::detached);
}

namespace {

// Answers the connection's head frame without host code where it needs none
// (the frame is then dropped, the reply, if any, left in `reply`); NotHere
// leaves the frame for the handler.
ServerPort::Answer answer_head_natively(NetConnection& c, ServerPort& port, std::string& reply) {
    std::string_view body;
    if (!c.head_frame(body)) return ServerPort::Answer::NotHere;
    const ServerPort::Answer a = port.answer(body, reply);
    if (a != ServerPort::Answer::NotHere) c.drop_head_frame();
    return a;
}

}  // namespace

void Server::authenticated(const std::shared_ptr<NetConnection>& c) {
    std::lock_guard lk(impl_->mu);
    auto& q = impl_->unauthenticated;
    if (auto it = std::find(q.begin(), q.end(), c); it != q.end()) q.erase(it);
}

awaitable<void> Server::serve(std::shared_ptr<NetConnection> c, Clock::time_point auth_deadline) {
    // Holds the server (and its Impl, which handlers count in) to the end.
    std::shared_ptr<Server> self = shared_from_this();
    std::shared_ptr<ServerPort> port = port_cb_;
    auto going = [&] { return !stopped_ && !c->closed() && !host_exiting(); };
    auto open_work = [port, c] { return port->opened(c); };
    const bool opened = co_await on_executor(*impl_, open_work);
    int stage = 0;
    bool ok = opened;
    while (ok && going()) {
        const std::int64_t max_size = port->max_message_size();
        // The greeting and the proof come by the authentication's deadline.
        co_await c->read_ahead_frame(max_size, stage < 2 ? auth_deadline : Clock::time_point::max());
        if (!going()) break;
        // Frames that need no host code are answered here, in their turn.
        if (stage >= 2 && c->native_answers) {
            std::string reply;
            const ServerPort::Answer a = answer_head_natively(*c, *port, reply);
            if (a != ServerPort::Answer::NotHere) {
                // In turn with the frames other threads queued.
                if (a == ServerPort::Answer::Reply) c->queue_frame(std::move(reply));
                continue;
            }
        }
        // The frames the handler took in turn on its own thread after this one.
        auto next = std::make_shared<int>(stage + 1);
        auto frame_work = [self, port, c, stage, next] {
            bool going_on = port->frame(c, stage);
            if (!going_on || *next < 2) return going_on;
            Impl& im = *self->impl_;
            if (im.serving_here.fetch_add(1) >= max_serving_here()) {
                --im.serving_here;
                return going_on;
            }
            struct Leave {
                std::atomic<int>& n;
                ~Leave() { --n; }
            } leave{im.serving_here};
            auto may_go_on = [&] { return !self->stopped_ && !c->closed() && !host_exiting(); };
            for (int turn = 0; going_on && turn < kMaxTurns && may_go_on(); ++turn) {
                if (!c->read_frame_here(port->max_message_size(), kLinger) || !may_go_on()) break;
                // As on the loop: frames that need no host code answered in their turn.
                if (c->native_answers) {
                    std::string reply;
                    const ServerPort::Answer a = answer_head_natively(*c, *port, reply);
                    if (a != ServerPort::Answer::NotHere) {
                        if (a == ServerPort::Answer::Reply) {
                            try {
                                c->send_all(reply);
                            } catch (...) {
                                break;  // a failed write has closed the connection
                            }
                        }
                        continue;
                    }
                }
                going_on = port->frame(c, (*next)++);
            }
            return going_on;
        };
        ok = co_await on_executor(*impl_, frame_work);
        stage = *next;
        if (ok && stage >= 2) authenticated(c);
    }
    if (opened) {
        auto end_work = [port, c, stage] {
            port->ended(c, stage);
            return true;
        };
        (void)co_await on_executor(*impl_, end_work);
    }
    c->close();
    authenticated(c);
    std::lock_guard lk(impl_->mu);
    impl_->conns.erase(c);
}

void Server::stop() {
    if (stopped_.exchange(true)) return;
    auto self = shared_from_this();
    std::vector<std::shared_ptr<NetConnection>> conns;
    {
        std::lock_guard lk(impl_->mu);
        conns.assign(impl_->conns.begin(), impl_->conns.end());
    }
    for (auto& c : conns) c->abort();
    if (loop_->running() && !loop_->in_loop_thread()) {
        // The listening socket is closed on the loop, and closed when this
        // returns (new connections are then refused).
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        asio::post(loop_->context(), [self, closed] {
            asio::error_code ignored;
            if (self->impl_->acceptor) self->impl_->acceptor->close(ignored);
            closed->set_value();
        });
        done.wait_for(std::chrono::seconds(2));
    } else if (loop_->running()) {
        asio::error_code ignored;
        if (impl_->acceptor) impl_->acceptor->close(ignored);
    } else {
        asio::error_code ignored;
        if (impl_->acceptor) impl_->acceptor->close(ignored);
        std::lock_guard lk(impl_->mu);
        impl_->ended = true;
        impl_->ended_cv.notify_all();
    }
}

void Server::wait_ended() {
    std::unique_lock lk(impl_->mu);
    while (!impl_->ended) {
        impl_->ended_cv.wait_for(lk, kInterruptInterval);
        if (!loop_->running() || host_exiting()) return;
        lk.unlock();
        check_interrupt();
        lk.lock();
    }
}

}  // namespace vk::agents
