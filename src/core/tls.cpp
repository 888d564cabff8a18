/*
 * Opens TCP connections, with or without TLS, and moves bytes over them, mostly in asio coroutines
 * whose network steps each run against a time limit. send_bytes is the blocking route: it drives
 * one whole transfer on its own io_context and throws on failure. Context and Stream serve
 * connections of either role, in the order connect or an existing socket, handshake, reads and
 * writes, close; their steps return error codes instead of throwing. fail turns a code into an
 * exception, and error_text reuses it to get the same wording as a string.
 */
#include "core/tls.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <variant>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/tls_stream.hpp"

namespace vk::tls {

struct ClientContext::Impl {
    asio::ssl::context ssl{asio::ssl::context::tls_client};
};

// Sets up what all transfers through this context share: TLS 1.2 or later, the platform's trusted
// certificates, and a handshake that fails when the peer's chain does not verify. The name or
// address is checked per connection, in transfer.
ClientContext::ClientContext() : impl_(std::make_unique<Impl>()) {
    asio::ssl::context& c = impl_->ssl;
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
}

// Defined here because destroying impl_ needs the complete Impl type.
ClientContext::~ClientContext() = default;

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;
using SslStream = asio::ssl::stream<tcp::socket>;

// Negative time becomes zero, so a deadline that has already passed gives a timer that expires at
// once.
std::chrono::steady_clock::duration span(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// The error of a failed step, in the host's terms.
[[noreturn]] void fail(const asio::error_code& ec, SSL* ssl) {
    if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
        if (ssl) {
            // The verification result is consulted first because it says why a certificate was
            // refused, which the general SSL error does not. It is skipped when no TLS session
            // exists yet.
            const long v = SSL_get_verify_result(ssl);
            if (v != X509_V_OK)
                throw TlsError(std::string("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: ") +
                               X509_verify_cert_error_string(v));
        }
        if (ec == asio::ssl::error::stream_truncated) throw TlsError("EOF occurred in violation of protocol");
        // OpenSSL gives null for a code it has no text for; asio's own message is used then.
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        throw TlsError(std::string("[SSL] ") + (reason ? reason : ec.message().c_str()));
    }
    if (ec == asio::error::eof) throw TlsError("EOF occurred in violation of protocol");
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
        throw std::runtime_error(ec == asio::error::host_not_found ? "[Errno -2] Name or service not known"
                                                                   : ec.message());
    // What is left is treated as a system error, its value being the errno, as with a refused
    // connection.
    throw OSError(ec.value());
}

// Runs one asynchronous step against a deadline: its error code, or TimeoutError
// with `what` when the time passes first (the step is cancelled).
template <class Op> awaitable<asio::error_code> limited(Op op, double seconds, const char* what) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span(seconds));
    // The || operator ends with the first side that completes without an exception and cancels the
    // other. Steps therefore hand back their error as a value: a step that threw would count as
    // not completed, and the wait would go on until the timer expired. Index 1 means the timer
    // came first.
    auto r = co_await (op() || timer.async_wait(as_tuple(use_awaitable)));
    if (r.index() == 1) throw TimeoutError(what);
    co_return std::get<0>(r);
}

// `out` holds a usable address only when the answer is true.
bool is_ipv4(const std::string& host, asio::ip::address_v4& out) {
    asio::error_code ec;
    out = asio::ip::make_address_v4(host, ec);
    return !ec;
}

awaitable<void> transfer(asio::ssl::context& ctx, const std::string& host, std::uint16_t port, std::string_view bytes,
                         const Limits& lim) {
    auto ex = co_await asio::this_coro::executor;
    SslStream s(ex, ctx);
    // One deadline covers both the lookup and the connection. With a limit of 10 seconds and a
    // lookup that takes 4, connecting has 6 left.
    const auto connect_deadline = std::chrono::steady_clock::now() + span(lim.connect);
    auto left = [&] {
        return std::chrono::duration<double>(connect_deadline - std::chrono::steady_clock::now()).count();
    };

    // The address: an IPv4 literal, else the name looked up for IPv4.
    std::vector<tcp::endpoint> endpoints;
    asio::ip::address_v4 addr;
    const bool literal = is_ipv4(host, addr);
    if (literal) {
        endpoints.emplace_back(addr, port);
    } else {
        tcp::resolver resolver(ex);
        // Filled by reference from inside the step's coroutine; it lives in this frame, which
        // outlasts the awaited step.
        tcp::resolver::results_type found;
        asio::error_code ec = co_await limited(
            [&]() -> awaitable<asio::error_code> {
                auto [e, r] = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                              as_tuple(use_awaitable));
                found = std::move(r);
                co_return e;
            },
            left(), "timed out");
        // There has been no handshake yet, so there is no verification result to pass.
        if (ec) fail(ec, nullptr);
        for (const auto& e : found) endpoints.push_back(e.endpoint());
    }
    // async_connect tries the endpoints in turn until one accepts, all within the time that
    // remains.
    asio::error_code ec = co_await limited(
        [&]() -> awaitable<asio::error_code> {
            auto [e, ep] = co_await asio::async_connect(s.lowest_layer(), endpoints, as_tuple(use_awaitable));
            co_return e;
        },
        left(), "timed out");
    if (ec) fail(ec, nullptr);

    // The peer must prove the name or address connected to.
    SSL* ssl = s.native_handle();
    // Borrowed from the session, which keeps ownership; it must not be freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // This has to be set before the handshake, which performs the check. Without it, a valid
    // certificate issued for some other host would be accepted.
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        // Tells the server which name is wanted, so that it can pick the matching certificate. TLS
        // allows only host names here, not address literals.
        SSL_set_tlsext_host_name(ssl, host.c_str());
        // A wildcard must fill its whole label: "*" can match, "w*" cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    // The handshake has its own full limit, not the rest of the connect time.
    ec = co_await limited(
        [&]() -> awaitable<asio::error_code> {
            auto [e] = co_await s.async_handshake(SslStream::client, as_tuple(use_awaitable));
            co_return e;
        },
        lim.handshake, "The handshake operation timed out");
    if (ec) fail(ec, s.native_handle());

    // The bytes, in steps that must each make progress in time.
    constexpr std::size_t kStep = 1 << 16;
    // The idle limit starts anew for each step of up to 64 KiB, so a long text may take longer
    // than the limit in total. 150000 bytes go out as 65536, 65536 and 18928. An empty text skips
    // the loop but still goes through the handshake and the close.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(kStep, bytes.size() - at);
        ec = co_await limited(
            [&]() -> awaitable<asio::error_code> {
                auto [e, sent] =
                    co_await asio::async_write(s, asio::buffer(bytes.data() + at, n), as_tuple(use_awaitable));
                co_return e;
            },
            lim.idle, "The write operation timed out");
        if (ec) fail(ec, s.native_handle());
        at += n;
    }

    // The TLS close. The close goes out before the peer is read from; a peer
    // that answers by closing the connection (with or without its own close)
    // has taken everything.
    ec = co_await limited(
        [&]() -> awaitable<asio::error_code> {
            auto [e] = co_await s.async_shutdown(as_tuple(use_awaitable));
            co_return e;
        },
        lim.idle, "The shutdown operation timed out");
    // The same event shows up in three ways: a plain end of stream, asio's truncated stream, or
    // OpenSSL's own reason code, which has to be unpacked from the error value.
    const bool closed_by_peer = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                                (ec.category() == asio::error::get_ssl_category() &&
                                 ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                                     SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (ec && !closed_by_peer) fail(ec, s.native_handle());
    // The outcome is settled by now, so errors from closing the socket are dropped.
    asio::error_code ignored;
    s.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    s.lowest_layer().close(ignored);
}

}  // namespace

// Blocks until the transfer ends, which keeps the references it passes to the coroutine valid
// throughout.
void send_bytes(ClientContext& ctx, const std::string& host, std::uint16_t port, std::string_view bytes,
                const Limits& limits) {
    std::exception_ptr error;
    bool done = false;
    // Declared after what its handlers touch: destroying it (on an interrupt)
    // destroys the unfinished transfer and closes its socket.
    asio::io_context io(1);
    // This only queues the transfer; nothing runs until run_for below. The handler stores the
    // exception, or null on success, and ends the loop.
    asio::co_spawn(io, transfer(ctx.impl().ssl, host, port, bytes, limits), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    while (!done) {
        // Runs in slices so that an interrupt is noticed even while the network is silent.
        io.run_for(kInterruptInterval);
        if (!done) check_interrupt();
    }
    // Thrown only here, outside the event loop, with the exception's type kept.
    if (error) std::rethrow_exception(error);
}

}  // namespace vk::tls

// ---- contexts built from files, and connections of either role ----

namespace vk::tls {

// Empties this thread's OpenSSL error queue and reports the newest entry, or `fallback` when there
// is none. The code in brackets is the reason in capitals with underscores: "no start line" gives
// "[SSL: NO_START_LINE] no start line".
std::string last_ssl_error(const std::string& fallback) {
    unsigned long e = 0, last = 0;
    while ((e = ERR_get_error()) != 0) last = e;
    if (last == 0) return fallback;
    const char* reason = ERR_reason_error_string(last);
    std::string r = reason ? reason : "unknown error";
    std::string code = r;
    for (char& ch : code) ch = ch == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "[SSL: " + code + "] " + r;
}

namespace {

// Checks the path before OpenSSL sees it, so that a missing file or a directory gives an OSError
// with its errno and path instead of an OpenSSL text. Opening the file is left to the call that
// follows.
void must_read(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
}

}  // namespace

Context::Context(ContextOptions o) : options_(std::move(o)) {
    // Drops errors left by earlier calls on this thread, which last_ssl_error could otherwise
    // report as the cause of a failure here.
    ERR_clear_error();
    impl_ = std::make_unique<Impl>(options_.role == Role::Server ? asio::ssl::context::tls_server
                                                                 : asio::ssl::context::tls_client);
    SSL_CTX* c = impl_->ssl.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);
    // An empty path means that the option is not set; this holds for the key and CA files below as
    // well.
    if (!options_.cert_file.empty()) {
        must_read(options_.cert_file);
        if (SSL_CTX_use_certificate_chain_file(c, options_.cert_file.c_str()) != 1)
            throw TlsError(last_ssl_error("[SSL] PEM lib"));
    }
    if (!options_.key_file.empty()) {
        must_read(options_.key_file);
        if (SSL_CTX_use_PrivateKey_file(c, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw TlsError(last_ssl_error("[SSL] PEM lib"));
        // Compares the key with the certificate loaded above, so the certificate has to come
        // first.
        if (SSL_CTX_check_private_key(c) != 1) throw TlsError(last_ssl_error("[SSL: KEY_VALUES_MISMATCH] key values mismatch"));
    }
    if (!options_.ca_file.empty()) {
        must_read(options_.ca_file);
        if (SSL_CTX_load_verify_locations(c, options_.ca_file.c_str(), nullptr) != 1)
            throw TlsError(last_ssl_error("[X509] no certificate or crl found"));
    }
    // Adds to the certificates from ca_file rather than replacing them.
    if (options_.platform_store) SSL_CTX_set_default_verify_paths(c);
    int mode = SSL_VERIFY_NONE;
    if (options_.verify_peer) {
        mode = SSL_VERIFY_PEER;
        // With SSL_VERIFY_PEER alone, a server still accepts a client that sends no certificate;
        // this flag makes the handshake fail instead.
        if (options_.role == Role::Server) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(c, mode, nullptr);
}

Context::~Context() = default;

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;

// One step against a deadline: its error code, or timed_out. At the deadline
// `cancel` stops the step (it then ends with operation_aborted). A timer and a
// flag shared with its handler, which runs on the same thread as the step.
template <class Op, class Cancel> awaitable<asio::error_code> within(Op op, double seconds, Cancel cancel) {
    // Unlike limited, this keeps awaiting the step after the deadline, so the step's references
    // stay valid until it has ended. `cancel` must therefore make the step finish, or the wait
    // goes on. The timer and the flag are shared because the handler can run after this coroutine
    // has returned.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, span(seconds));
    auto state = std::make_shared<int>(0);  // 0 running, 1 done, 2 timed out
    timer->async_wait([timer, state, cancel](const asio::error_code& ec) mutable {
        // `ec` is set when the timer was cancelled. The flag covers an expiry already queued when
        // the step ended: cancelling then would hit a later operation, or an object that is gone.
        if (ec || *state != 0) return;
        *state = 2;
        cancel();
    });
    asio::error_code ec = co_await op();
    // After the deadline the answer is timed_out, whatever the step itself returned.
    if (*state == 2) co_return asio::error::timed_out;
    *state = 1;
    // Lets the pending wait end now instead of keeping the event loop busy until the deadline.
    timer->cancel();
    co_return ec;
}

}  // namespace

// Exactly one of tls_ and plain_ is set, and the methods choose their path by testing tls_. A null
// context means a plain connection.
Stream::Stream(const asio::any_io_executor& ex, std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {
    if (ctx_) tls_.emplace(ex, ctx_->impl().ssl);
    else plain_.emplace(ex);
}

// The same choice for a socket that already exists, which is moved in.
Stream::Stream(tcp::socket sock, std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {
    if (ctx_) tls_.emplace(std::move(sock), ctx_->impl().ssl);
    else plain_.emplace(std::move(sock));
}

awaitable<asio::error_code> Stream::handshake(double seconds) {
    // A plain connection has nothing to negotiate and succeeds at once, so callers need not tell
    // the two kinds apart.
    if (!tls_) co_return asio::error_code();
    const bool server = ctx_->options().role == Role::Server;
    co_return co_await within(
        [&]() -> awaitable<asio::error_code> {
            auto [e] = co_await tls_->async_handshake(server ? asio::ssl::stream_base::server
                                                             : asio::ssl::stream_base::client,
                                                      as_tuple(use_awaitable));
            co_return e;
        },
        seconds, [this] { cancel_io(); });
}

// Returns as soon as some bytes are there, possibly fewer than `buf` holds; `n` says how many. The
// limit covers this one read.
awaitable<asio::error_code> Stream::read_some(asio::mutable_buffer buf, std::size_t& n, double seconds) {
    n = 0;
    co_return co_await within(
        [&]() -> awaitable<asio::error_code> {
            if (tls_) {
                auto [e, got] = co_await tls_->async_read_some(buf, as_tuple(use_awaitable));
                n = got;
                co_return e;
            }
            auto [e, got] = co_await plain_->async_read_some(buf, as_tuple(use_awaitable));
            n = got;
            co_return e;
        },
        seconds, [this] { cancel_io(); });
}

// Repeats read_some until the buffer is full. The limit starts anew with each piece: 100 bytes
// arriving as 60 and 40 get `seconds` twice. An empty buffer succeeds without reading.
awaitable<asio::error_code> Stream::read_exact(asio::mutable_buffer buf, std::size_t& n, double seconds) {
    n = 0;
    while (n < buf.size()) {
        std::size_t got = 0;
        asio::error_code ec = co_await read_some(asio::buffer(static_cast<char*>(buf.data()) + n, buf.size() - n),
                                                 got, seconds);
        // Added before the error is looked at, so `n` is also right for a read that stops partway.
        n += got;
        if (ec) co_return ec;
        // Zero bytes without an error count as the end; otherwise the loop might never finish.
        if (got == 0) co_return asio::error::eof;
    }
    co_return asio::error_code();
}

// Each step of up to 256 KiB has the full limit: 600000 bytes go out as 262144, 262144 and 75712.
// After an error the caller does not learn how much was sent.
awaitable<asio::error_code> Stream::write(asio::const_buffer buf, double seconds) {
    constexpr std::size_t kStep = 1 << 18;
    const char* p = static_cast<const char*>(buf.data());
    for (std::size_t at = 0; at < buf.size();) {
        const std::size_t n = std::min(kStep, buf.size() - at);
        asio::error_code ec = co_await within(
            [&]() -> awaitable<asio::error_code> {
                if (tls_) {
                    auto [e, w] = co_await asio::async_write(*tls_, asio::buffer(p + at, n), as_tuple(use_awaitable));
                    co_return e;
                }
                auto [e, w] = co_await asio::async_write(*plain_, asio::buffer(p + at, n), as_tuple(use_awaitable));
                co_return e;
            },
            seconds, [this] { cancel_io(); });
        if (ec) co_return ec;
        at += n;
    }
    co_return asio::error_code();
}

// Writes the whole buffer on the calling thread, without a coroutine or a time limit.
asio::error_code Stream::write_now(asio::const_buffer buf) {
    asio::error_code ec;
    if (tls_) asio::write(*tls_, buf, ec);
    else asio::write(*plain_, buf, ec);
    return ec;
}

namespace {
// The mode flags asio keeps for a socket beside its descriptor.
struct SocketState : tcp::socket {
    // impl_ is a protected member, reachable through a pointer to member formed in a derived
    // class. Its type is that of the base's member, so it applies to an ordinary socket, and no
    // SocketState is ever created. This relies on asio's internal names and has to be checked when
    // asio is upgraded.
    static asio::detail::socket_ops::state_type& of(tcp::socket& s) {
        return (s.*(&SocketState::impl_)).get_implementation().state_;
    }
};
}  // namespace

// Takes what can be read at this moment and returns would_block when there is nothing yet. Both
// paths put the socket's waiting behaviour back afterwards.
asio::error_code Stream::read_now(asio::mutable_buffer buf, std::size_t& n) {
    n = 0;
    asio::error_code ec;
    tcp::socket& s = socket();
    auto& state = SocketState::of(s);
    namespace ops = asio::detail::socket_ops;
    if ((state & ops::internal_non_blocking) && !(state & ops::user_set_non_blocking)) {
        // The descriptor is already in non-blocking mode (the loop's steps set
        // it): for this read only, asio is told to give back would_block
        // rather than wait in poll, with no change of the descriptor's mode.
        state |= ops::user_set_non_blocking;
        n = tls_ ? tls_->read_some(buf, ec) : plain_->read_some(buf, ec);
        // Left set, this flag would make a later write_now return would_block instead of waiting
        // for room.
        state &= ~ops::user_set_non_blocking;
        return ec;
    }
    // A read on a socket in waiting mode would wait in poll for the bytes.
    s.non_blocking(true, ec);
    if (ec) return ec;
    n = tls_ ? tls_->read_some(buf, ec) : plain_->read_some(buf, ec);
    asio::error_code ignored;
    // Uses its own error variable so that the result of the read in `ec` is kept.
    s.non_blocking(false, ignored);
    return ec;
}

// Tells whether a write can go ahead without also reading from the peer. Before the handshake is
// finished a write may have to take part in it, and TLS 1.2 allows renegotiation, which needs the
// peer's bytes; TLS 1.3 has none.
bool Stream::writes_alone() {
    if (!tls_) return true;
    SSL* ssl = tls_->native_handle();
    return SSL_version(ssl) == TLS1_3_VERSION && SSL_is_init_finished(ssl);
}

// Pending operations end with operation_aborted, while the socket stays open.
void Stream::cancel_io() noexcept {
    asio::error_code ignored;
    socket().cancel(ignored);
}

// Works at the TCP level only and sends no TLS close message. Errors are ignored, so closing a
// socket that is already closed does no harm.
void Stream::close() noexcept {
    asio::error_code ignored;
    tcp::socket& s = socket();
    s.cancel(ignored);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

std::string Stream::error_text(const asio::error_code& ec) { return tls::error_text(ec, native()); }

std::string error_text(const asio::error_code& ec, SSL* ssl) {
    try {
        // Handled before fail, which would turn this code into an OSError with the system's
        // wording.
        if (ec == asio::error::timed_out) return "timed out";
        // fail never returns, so the text always comes from the handler below.
        fail(ec, ssl);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The lookup and the connection each get the full `seconds`, unlike in transfer, where they share
// one deadline. Only the TCP connection is made; a TLS stream still needs handshake afterwards.
awaitable<asio::error_code> connect(Stream& s, const std::string& host, std::uint16_t port, double seconds) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    asio::ip::address_v4 addr;
    if (is_ipv4(host, addr)) {
        endpoints.emplace_back(addr, port);
    } else {
        tcp::resolver resolver(ex);
        tcp::resolver::results_type found;
        asio::error_code ec = co_await within(
            [&]() -> awaitable<asio::error_code> {
                auto [e, r] = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                              as_tuple(use_awaitable));
                found = std::move(r);
                co_return e;
            },
            seconds, [&resolver] { resolver.cancel(); });
        if (ec) co_return ec;
        // Only IPv4 addresses were asked for, so each endpoint here is one.
        for (const auto& e : found) endpoints.push_back(e.endpoint());
    }
    co_return co_await within(
        [&]() -> awaitable<asio::error_code> {
            auto [e, ep] = co_await asio::async_connect(s.socket(), endpoints, as_tuple(use_awaitable));
            co_return e;
        },
        seconds, [&s] { s.cancel_io(); });
}

}  // namespace vk::tls
