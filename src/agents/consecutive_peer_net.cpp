/*
 * Turns Asio's asynchronous steps into blocking calls with a time limit. Lookup, connect,
 * handshake, read, write and accept all go through drive(), which runs the object's own io_context
 * on the calling thread in short slices and, between them, looks at the deadline, the abort flag
 * and the interrupt checks. A link is first connected or accepted, then optionally given a TLS
 * stream by a handshake, and from then on reads and writes take that stream instead of the raw
 * socket. abort() may come from another thread: it raises a flag that drive() polls and shuts the
 * descriptor down, under the mutex that close() also takes.
 */
#include "agents/consecutive_peer_net.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "agents/deadline.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/tls.hpp"
#include "core/tls_stream.hpp"

namespace vk::agents {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket&>;

// Member order matters: the TLS stream refers to the socket and the socket to the io_context, and
// destruction runs in reverse, so each goes before what it uses.
struct PeerLink::Impl {
    asio::io_context io{1};
    tcp::socket sock{io};
    // Null while the connection is plain; reads and writes choose their path by this pointer.
    std::unique_ptr<TlsStream> tls;
};

struct PeerListener::Impl {
    asio::io_context io{1};
    tcp::acceptor acc{io};
};

namespace {

// An empty function means that this thread has no extra check.
thread_local std::function<void()> t_wait_check;

}  // namespace

void set_wait_check(std::function<void()> check) { t_wait_check = std::move(check); }

void run_wait_check() {
    if (t_wait_check) t_wait_check();
}

namespace {

// A truncated stream has an error category of its own, so a test for the SSL category alone would
// miss it.
bool is_tls_error(const asio::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

// The error of a failed step, in the host's terms.
[[noreturn]] void fail(const asio::error_code& ec, SSL* ssl = nullptr) {
    if (is_tls_error(ec)) {
        if (ssl) {
            // Asked before the library error, because the verify result names the exact
            // certificate fault.
            const long v = SSL_get_verify_result(ssl);
            if (v != X509_V_OK)
                throw tls::TlsError(std::string("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: ") +
                                    X509_verify_cert_error_string(v));
        }
        if (ec == asio::ssl::error::stream_truncated) throw tls::TlsError("EOF occurred in violation of protocol");
        // OpenSSL may have no text for a code and then returns null; Asio's own message stands in.
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        throw tls::TlsError(std::string("[SSL] ") + (reason ? reason : ec.message().c_str()));
    }
    // Lookup errors carry resolver codes, not errno values, so they leave with the fixed number -2
    // and a text.
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
        throw OSError(-2, "", ec == asio::error::host_not_found ? "Name or service not known" : ec.message());
    throw OSError(ec.value());
}

// Runs one asynchronous step on `io` until it completes, the time limit passes
// (TimeoutError with `what`), `aborted` is set or a host interrupt is pending;
// in the last three cases the step is cancelled and its completion awaited
// before the error leaves, so nothing still refers to this frame.
template <class Start>
std::pair<asio::error_code, std::size_t> drive(asio::io_context& io, Start&& start,
                                               const std::function<void()>& cancel, std::optional<Clock::duration> limit,
                                               const std::atomic<bool>& aborted, const char* what) {
    bool done = false;
    asio::error_code ec;
    std::size_t n = 0;
    // A context that ran out of work in the step before is stopped, and would return at once
    // without running the new one.
    io.restart();
    start([&](const asio::error_code& e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
    });
    // The nearer limit wins: with a step limit of 5 s and 2 s left of the thread's operation, the
    // wait ends after 2 s. Without a step limit the operation deadline still holds.
    const auto deadline = within_operation(limit ? Clock::now() + *limit : Clock::time_point::max());
    // Cancelling is only a request: the handler still has to run, so the context is turned until
    // it has. A step that finished just before the cancel delivers its real result here.
    auto settle = [&] {
        cancel();
        while (!done) {
            if (io.stopped()) io.restart();
            io.run_one_for(kInterruptInterval);
        }
    };
    try {
        while (!done) {
            const auto now = Clock::now();
            if (now >= deadline) {
                settle();
                throw TimeoutError(what);
            }
            // Leaves without throwing, with whatever the step reported. That may be success if it
            // completed just before the cancel, which is why connect(), run_handshake() and
            // accept() test the flag again afterwards.
            if (aborted.load()) {
                settle();
                break;
            }
            // With 20 ms left and a 50 ms interval the slice is 20 ms, so the deadline is not
            // overshot by a whole interval.
            const auto slice = std::min<Clock::duration>(kInterruptInterval, deadline - now);
            if (io.stopped()) io.restart();
            io.run_one_for(slice);
            // A step that completed in this slice keeps its result; the checks, which end the wait
            // by throwing, run only while it is still pending.
            if (!done) {
                check_interrupt();
                run_wait_check();
            }
        }
    } catch (...) {
        // After a time-out the step is already settled and `done` is set, so it is not cancelled
        // twice.
        if (!done) settle();
        throw;
    }
    return {ec, n};
}

// The TLS handshake of a link in either role, within `seconds`; a failure names
// what OpenSSL said of it.
void run_handshake(PeerLink::Impl& impl, TlsStream::handshake_type role, double seconds,
                   const std::atomic<bool>& aborted) {
    auto [e, n] = drive(
        impl.io, [&](auto handler) {
            impl.tls->async_handshake(role, [handler](const asio::error_code& e2) { handler(e2, 0); });
        },
        [&] {
            // The TLS stream does its reads and writes on this socket, so cancelling the socket
            // ends the handshake.
            asio::error_code ignored;
            impl.sock.cancel(ignored);
        },
        limit_span(seconds), aborted, "The handshake operation timed out");
    if (e) fail(e, impl.tls->native_handle());
    // An abort can arrive as the handshake succeeds; the link is refused all the same.
    if (aborted) throw OSError(ECONNABORTED);
}

}  // namespace

// ---- the connection ---------------------------------------------------------------------------

PeerLink::PeerLink() : impl_(std::make_unique<Impl>()) {}

PeerLink::~PeerLink() { close(); }

// On an error the earlier values stay: empty text and port 0 on a fresh link.
void PeerLink::note_endpoints() {
    asio::error_code ec;
    auto ep = impl_->sock.remote_endpoint(ec);
    if (!ec) {
        remote_ip_ = ep.address().to_string();
        remote_port_ = ep.port();
    }
}

std::uint16_t PeerLink::local_port() const {
    asio::error_code ec;
    auto ep = impl_->sock.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

// The number is good until close(); the lock covers just the lookup.
int PeerLink::native_handle() const {
    std::lock_guard lk(fd_mu_);
    return impl_->sock.is_open() ? impl_->sock.native_handle() : -1;
}

bool PeerLink::secure() const { return impl_->tls != nullptr; }

// One deadline spans lookup and connect: of 10 s, a lookup that takes 4 s leaves 6 s for
// connecting. left() stops at zero once it has passed.
void PeerLink::connect(const std::string& host, std::uint16_t port, double seconds, bool loopback_only) {
    const auto deadline = Clock::now() + limit_span(seconds);
    auto left = [&] { return std::max(deadline - Clock::now(), Clock::duration::zero()); };
    std::vector<tcp::endpoint> endpoints;
    asio::error_code ec;
    const auto literal = asio::ip::make_address_v4(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(impl_->io);
        tcp::resolver::results_type found;
        auto [e, n] = drive(
            impl_->io,
            [&](auto handler) {
                resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                       [&, handler](const asio::error_code& e2, tcp::resolver::results_type r) {
                                           // Stored before the handler marks the step done, since
                                           // the caller reads `found` right after that.
                                           found = std::move(r);
                                           handler(e2, 0);
                                       });
            },
            [&] { resolver.cancel(); }, left(), aborted_, "timed out");
        if (e) fail(e);
        for (const auto& r : found) endpoints.push_back(r.endpoint());
    }
    if (loopback_only) {
        std::erase_if(endpoints, [](const tcp::endpoint& p) { return !p.address().is_loopback(); });
        if (endpoints.empty())
            throw ValueError("connections without TLS are made to loopback addresses only, not to " + host);
    }
    auto [e, n] = drive(
        impl_->io,
        [&](auto handler) {
            // Tries the endpoints in order until one accepts.
            asio::async_connect(impl_->sock, endpoints,
                                [handler](const asio::error_code& e2, const tcp::endpoint&) { handler(e2, 0); });
        },
        [&] {
            asio::error_code ignored;
            impl_->sock.cancel(ignored);
        },
        left(), aborted_, "timed out");
    if (e) fail(e);
    if (aborted_) throw OSError(ECONNABORTED);
    note_endpoints();
}

void PeerLink::handshake_server(tls::Context& ctx, double seconds) {
    // The stream borrows the link's socket, so the TCP connection must already be made.
    impl_->tls = std::make_unique<TlsStream>(impl_->sock, ctx.impl().ssl);
    run_handshake(*impl_, TlsStream::server, seconds, aborted_);
}

void PeerLink::handshake_client(tls::Context& ctx, const std::string& host, double seconds) {
    // Refused before a stream exists, so the link stays plain.
    if (!ctx.options().verify_peer) throw ValueError("the agent's client TLS context does not verify its peer");
    impl_->tls = std::make_unique<TlsStream>(impl_->sock, ctx.impl().ssl);
    SSL* ssl = impl_->tls->native_handle();
    asio::error_code ec;
    // From here `ec` means "host is not an IPv4 literal". Server name indication carries names,
    // not addresses, so it is set for names alone.
    asio::ip::make_address_v4(host, ec);
    if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (ctx.options().check_hostname) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (!ec) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            // A wildcard must fill a whole label: `*.example.com` can match, `f*.example.com`
            // cannot.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    run_handshake(*impl_, TlsStream::client, seconds, aborted_);
}

// Returns 0 for the end of the connection, and also when `max` is 0 or the link was aborted.
std::size_t PeerLink::recv_some(char* buf, std::size_t max) {
    if (max == 0) return 0;
    if (aborted_) return 0;
    auto cancel = [&] {
        asio::error_code ignored;
        impl_->sock.cancel(ignored);
    };
    auto [e, n] = drive(
        impl_->io,
        [&](auto handler) {
            if (impl_->tls) impl_->tls->async_read_some(asio::buffer(buf, max), handler);
            else impl_->sock.async_read_some(asio::buffer(buf, max), handler);
        },
        cancel, timeout_, aborted_, "timed out");
    if (!e) return n;
    // A reset or a cut-off TLS stream reads like an orderly end. A cancelled step here comes from
    // an abort, since drive() throws for a time-out itself.
    if (e == asio::error::eof || e == asio::error::operation_aborted || e == asio::error::connection_reset ||
        e == asio::ssl::error::stream_truncated)
        return 0;
    fail(e, impl_->tls ? impl_->tls->native_handle() : nullptr);
}

// The time limit covers the whole write, not each piece of it.
void PeerLink::send_all(std::string_view bytes) {
    if (aborted_) throw OSError(EPIPE);
    auto cancel = [&] {
        asio::error_code ignored;
        impl_->sock.cancel(ignored);
    };
    auto [e, n] = drive(
        impl_->io,
        [&](auto handler) {
            if (impl_->tls) asio::async_write(*impl_->tls, asio::buffer(bytes.data(), bytes.size()), handler);
            else asio::async_write(impl_->sock, asio::buffer(bytes.data(), bytes.size()), handler);
        },
        cancel, timeout_, aborted_, "timed out");
    if (e) fail(e, impl_->tls ? impl_->tls->native_handle() : nullptr);
    if (n != bytes.size()) throw OSError(EPIPE);
}

void PeerLink::abort() noexcept {
    // Set before the shutdown, so a thread woken by it finds the flag already raised.
    aborted_ = true;
    std::lock_guard lk(fd_mu_);
    if (impl_->sock.is_open()) ::shutdown(impl_->sock.native_handle(), SHUT_RDWR);
}

void PeerLink::close() noexcept {
    std::lock_guard lk(fd_mu_);
    asio::error_code ignored;
    // Dropped before the socket it refers to is closed. A second close() finds nothing open and
    // does nothing.
    impl_->tls.reset();
    if (impl_->sock.is_open()) {
        impl_->sock.shutdown(tcp::socket::shutdown_both, ignored);
        impl_->sock.close(ignored);
    }
}

// ---- the listener -----------------------------------------------------------------------------

PeerListener::PeerListener(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system pick a free one.
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    asio::error_code ec;
    impl_->acc.open(tcp::v4(), ec);
    if (ec) throw OSError(ec.value());
    // Has to come before bind(), where the option takes effect.
    impl_->acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) throw OSError(ec.value());
    impl_->acc.bind(ep, ec);
    if (ec) throw OSError(ec.value());
    impl_->acc.listen(5, ec);
    if (ec) throw OSError(ec.value());
}

PeerListener::~PeerListener() { close(); }

bool PeerListener::accept(PeerLink& link, double seconds) {
    if (aborted_) throw OSError(EBADF);
    bool timed_out = false;
    asio::error_code e;
    try {
        // The accept runs on the listener's context, but the new socket belongs to the link's own,
        // which drives its later steps.
        auto r = drive(
            impl_->io, [&](auto handler) { impl_->acc.async_accept(link.impl().sock, [handler](const asio::error_code& e2) { handler(e2, 0); }); },
            [&] {
                asio::error_code ignored;
                impl_->acc.cancel(ignored);
            },
            limit_span(seconds), aborted_, "timed out");
        e = r.first;
    } catch (const TimeoutError&) {
        // Running out of time is an ordinary answer here, not an error.
        timed_out = true;
    }
    if (timed_out) return false;
    // Tested before `e`, so an aborted listener reports EBADF whatever the cancelled accept
    // returned.
    if (aborted_) throw OSError(EBADF);
    if (e) throw OSError(e.value());
    link.note_endpoints();
    return true;
}

void PeerListener::abort() noexcept {
    aborted_ = true;
    std::lock_guard lk(fd_mu_);
    if (impl_->acc.is_open()) ::shutdown(impl_->acc.native_handle(), SHUT_RDWR);
}

void PeerListener::close() noexcept {
    std::lock_guard lk(fd_mu_);
    asio::error_code ignored;
    if (impl_->acc.is_open()) impl_->acc.close(ignored);
}

}  // namespace vk::agents
