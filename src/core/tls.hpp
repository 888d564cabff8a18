// TLS client connections over asio::ssl (OpenSSL): a client context that
// verifies the peer, and a one-shot transfer of bytes with time limits.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk::tls {

// A failed TLS step (handshake, certificate check, record layer); what() is
// the reason in the form the host's ssl module gives it.
struct TlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A client context: TLS 1.2 or later, the peer's certificate checked against
// the platform's trust store (OpenSSL's default locations, which SSL_CERT_FILE
// and SSL_CERT_DIR override) and against the name or address connected to.
class ClientContext {
public:
    ClientContext();
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Time limits of one transfer, in seconds: to connect (name lookup included),
// to complete the handshake, and for each step of the send and of the closing
// exchange to make progress.
struct Limits {
    double connect = 10.0;
    double handshake = 10.0;
    double idle = 10.0;
};

// Opens one TCP connection over IPv4 to (host, port), completes the TLS
// handshake as the client (the certificate must match `host`: an IP address
// against the certificate's addresses, a name against its names, sent as SNI),
// writes `bytes` whole, sends the TLS close and closes the connection. Nothing
// the peer sends is used. Returns once all of it went out; on failure throws
// OSError (connection errors, with their errno), TimeoutError or TlsError, the
// connection closed. Runs on the calling thread; a pending host interrupt
// (Ctrl-C) ends it within about 50 ms as HostInterrupt.
void send_bytes(ClientContext& ctx, const std::string& host, std::uint16_t port, std::string_view bytes,
                const Limits& limits = {});

}  // namespace vk::tls
