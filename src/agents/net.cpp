#include "agents/net.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/threads.hpp"
#include "core/tls_stream.hpp"

namespace vk::agents {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using tcp = asio::ip::tcp;

namespace {

// A step's error as the host's socket and ssl modules report it.
[[noreturn]] void raise_step(tls::Stream& s, const asio::error_code& ec) {
    if (ec == asio::error::timed_out) throw TimeoutError("timed out");
    if (ec.category() == asio::error::get_system_category() && ec != asio::error::eof)
        throw OSError(ec.value());
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
        throw std::runtime_error(s.error_text(ec));
    throw tls::TlsError(s.error_text(ec));
}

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

NetConnection::NetConnection(std::shared_ptr<EventLoop> loop, std::unique_ptr<tls::Stream> stream, double timeout)
    : loop_(std::move(loop)), stream_(std::move(stream)), timeout_(timeout) {}

NetConnection::~NetConnection() {
    // The stream belongs to the loop's thread; a connection never used there
    // (or already closed) is released here.
    if (stream_ && !loop_->running()) stream_->close();
}

bool NetConnection::tls() const { return stream_->tls(); }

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

std::string NetConnection::peer_common_name() {
    SSL* ssl = stream_->native();
    if (!ssl) return {};
    X509* x = SSL_get1_peer_certificate(ssl);
    if (!x) return {};
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf - 1);
    X509_free(x);
    return buf;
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
                           asio::error_code ec = co_await step(*self->stream_, *st);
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
    auto c = std::make_shared<NetConnection>(
        loop, std::make_unique<tls::Stream>(loop->context().get_executor(), ctx), timeout);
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
    const std::string h = host;
    try {
        c->run([h, port, t](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
            co_return co_await tls::connect(st, h, port, t);
        });
        c->note_peer();
        if (ctx) {
            // Clients name the host dialled (SNI) when it is a name.
            asio::error_code ec;
            asio::ip::make_address_v4(host, ec);
            if (ec) SSL_set_tlsext_host_name(c->stream_->native(), host.c_str());
            if (ctx->options().check_hostname) {
                X509_VERIFY_PARAM* param = SSL_get0_param(c->stream_->native());
                if (!ec) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
                else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            }
            c->run([t](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
                co_return co_await st.handshake(t);
            });
        }
    } catch (...) {
        c->close();
        throw;
    }
    return c;
}

std::size_t NetConnection::recv_some(char* buf, std::size_t max) {
    if (closed_) throw OSError(EBADF);
    const double t = timeout_.load();
    const std::size_t want = std::min<std::size_t>(max, 1 << 20);
    std::size_t got = 0;
    std::string out;
    auto st_out = std::make_shared<std::string>();
    run([t, want, st_out](tls::Stream& st, StepState& s) -> awaitable<asio::error_code> {
        s.bytes.resize(want);
        std::size_t n = 0;
        asio::error_code ec = co_await st.read_some(asio::buffer(s.bytes), n, t);
        s.bytes.resize(n);
        *st_out = std::move(s.bytes);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return asio::error_code();
        co_return ec;
    });
    got = st_out->size();
    std::memcpy(buf, st_out->data(), got);
    return got;
}

void NetConnection::send_all(std::string_view bytes) {
    if (closed_) throw OSError(EBADF);
    const double t = timeout_.load();
    auto data = std::make_shared<std::string>(bytes);
    run([t, data](tls::Stream& st, StepState&) -> awaitable<asio::error_code> {
        co_return co_await st.write(asio::buffer(*data), t);
    });
}

void NetConnection::close() noexcept {
    if (closed_.exchange(true)) return;
    auto self = weak_from_this().lock();
    if (self && loop_->running()) {
        asio::post(loop_->context(), [self] { self->stream_->close(); });
    } else {
        try {
            stream_->close();
        } catch (...) {
        }
    }
}

// ---- the server ----

struct Server::Impl {
    std::optional<tcp::acceptor> acceptor;
    std::mutex mu;
    std::set<std::shared_ptr<NetConnection>> conns;
    std::condition_variable ended_cv;
    bool ended = false;
    int threads = 0;  // connection threads still running
    std::shared_ptr<void> exit_token;
};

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

}  // namespace

void Server::start() {
    auto self = shared_from_this();
    // At host exit the server stops and its connection threads get until the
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
        s->impl_->ended_cv.wait_until(lk, deadline, [&] { return s->impl_->threads == 0; });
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
                // Each connection goes its own way: handshakes run side by side.
                asio::co_spawn(
                    self->loop_->context(),
                    [self, s = std::move(sock)]() mutable -> awaitable<void> {
                        auto c = std::make_shared<NetConnection>(
                            self->loop_, std::make_unique<tls::Stream>(std::move(s), self->ctx_), self->timeout_);
                        c->note_peer();
                        {
                            std::lock_guard lk(self->impl_->mu);
                            if (self->stopped_) {
                                c->stream().close();
                                co_return;
                            }
                            self->impl_->conns.insert(c);
                        }
                        auto port = self->port_cb_;
                        asio::error_code ec = co_await c->stream().handshake(c->timeout());
                        if (ec) {
                            if (ec != asio::error::timed_out && !self->stopped_) {
                                const std::string text = c->stream().error_text(ec);
                                asio::post(shared_executor(), [port, text] { port->accept_error(text); });
                            }
                            c->close();
                            c->stream().close();
                            std::lock_guard lk(self->impl_->mu);
                            self->impl_->conns.erase(c);
                            co_return;
                        }
                        // The connection's frames are served by a thread of its
                        // own, one at a time; its reads and writes are steps on
                        // this loop.
                        self->serve(c);
                    },
                    asio::detached);
            }
            std::lock_guard lk(im.mu);
            im.ended = true;
            im.ended_cv.notify_all();
        },
        asio::detached);
}

void Server::serve(const std::shared_ptr<NetConnection>& c) {
    {
        std::lock_guard lk(impl_->mu);
        ++impl_->threads;
    }
    auto self = shared_from_this();
    std::thread([self, c] {
        set_thread_name("vk-agent-conn");
        int stage = 0;
        try {
            for (;; ++stage) {
                if (self->stopped_ || c->closed() || host_exiting()) break;
                if (!self->port_cb_->frame(c, stage)) break;
            }
        } catch (...) {
        }
        try {
            if (!host_exiting()) self->port_cb_->ended(c, stage);
        } catch (...) {
        }
        c->close();
        std::lock_guard lk(self->impl_->mu);
        self->impl_->conns.erase(c);
        if (--self->impl_->threads == 0) self->impl_->ended_cv.notify_all();
    }).detach();
}

void Server::stop() {
    if (stopped_.exchange(true)) return;
    auto self = shared_from_this();
    std::vector<std::shared_ptr<NetConnection>> conns;
    {
        std::lock_guard lk(impl_->mu);
        conns.assign(impl_->conns.begin(), impl_->conns.end());
    }
    for (auto& c : conns) c->close();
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
