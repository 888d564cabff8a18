// Connections of either role over TCP, with or without TLS, driven by
// coroutines on one asio::io_context: each step runs against a time limit and
// ends with an error code (asio::error::timed_out when the limit passed first,
// the step cancelled). A Stream is used from its executor's thread only.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/tls.hpp"

namespace vk::tls {

struct Context::Impl {
    asio::ssl::context ssl;
    explicit Impl(asio::ssl::context::method m) : ssl(m) {}
};

class Stream {
public:
    using tcp = asio::ip::tcp;
    // ctx null: plain TCP.
    Stream(const asio::any_io_executor& ex, std::shared_ptr<Context> ctx);
    Stream(tcp::socket sock, std::shared_ptr<Context> ctx);

    tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    bool tls() const { return tls_.has_value(); }
    SSL* native() { return tls_ ? tls_->native_handle() : nullptr; }

    // The TLS handshake in the context's role (nothing for plain TCP).
    asio::awaitable<asio::error_code> handshake(double seconds);
    // Some bytes into buf (n = 0 with an error at the end).
    asio::awaitable<asio::error_code> read_some(asio::mutable_buffer buf, std::size_t& n, double seconds);
    // Exactly buf.size() bytes into buf.
    asio::awaitable<asio::error_code> read_exact(asio::mutable_buffer buf, std::size_t& n, double seconds);
    // All of buf, each step making progress within `seconds`.
    asio::awaitable<asio::error_code> write(asio::const_buffer buf, double seconds);
    // All of a small buf written at once on the calling thread, which may be
    // another than the executor's: the owner makes sure that nothing else uses
    // the stream meanwhile and that the socket's send buffer has room for it.
    // Only for a stream whose writes never wait for input (plain TCP or TLS
    // 1.3: see writes_alone).
    asio::error_code write_now(asio::const_buffer buf);
    // What has already arrived, into buf, on the calling thread without
    // waiting (n = 0 and would_block when nothing has): the same owner's
    // guarantees as write_now.
    asio::error_code read_now(asio::mutable_buffer buf, std::size_t& n);
    // Whether a write never needs to read first (no renegotiation: TLS 1.3, or
    // plain TCP).
    bool writes_alone();
    // Cancels what is pending on the socket (the steps end with operation_aborted).
    void cancel_io() noexcept;
    // Cancels what is pending and closes the socket (errors dropped).
    void close() noexcept;

    // The text of a failed step as the host's ssl and socket modules give it.
    std::string error_text(const asio::error_code& ec);

private:
    std::shared_ptr<Context> ctx_;
    std::optional<asio::ssl::stream<tcp::socket>> tls_;
    std::optional<tcp::socket> plain_;
};

// The text of a failed step on a TLS connection (ssl: its OpenSSL object, or
// null) as the host's ssl and socket modules give it.
std::string error_text(const asio::error_code& ec, SSL* ssl);

// Connects to (host, port) over IPv4 (a literal address, else the name looked
// up), within `seconds`.
asio::awaitable<asio::error_code> connect(Stream& s, const std::string& host, std::uint16_t port, double seconds);

}  // namespace vk::tls
