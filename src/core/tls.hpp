// TLS over asio::ssl (OpenSSL): a client context that verifies the peer against
// the platform's store, a one-shot transfer of bytes with time limits, and
// contexts of either role built from certificate files (tls_stream.hpp drives
// connections with them).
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

// The role of a context and of the connections made with it.
enum class Role { Server, Client };

// What a file-built context holds. Empty names mean "none".
struct ContextOptions {
    Role role = Role::Client;
    std::string cert_file;  // own certificate chain (PEM)
    std::string key_file;   // its private key (PEM)
    std::string ca_file;    // trusted authorities (PEM), the only ones unless platform_store
    bool platform_store = false;
    bool verify_peer = true;      // require and verify the peer's certificate
    bool check_hostname = false;  // clients: the certificate must name the host dialled
};

// A TLS context of one role, built once and shared by every connection made
// with it (TLS 1.2 or later, no compression). Building fails with OSError for a
// file that cannot be read (its errno and name) and TlsError for material the
// library refuses (not PEM, a key that does not belong to the certificate).
class Context {
public:
    explicit Context(ContextOptions options);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const ContextOptions& options() const { return options_; }
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    ContextOptions options_;
    std::unique_ptr<Impl> impl_;
};

// The text of the newest OpenSSL error on this thread, "[SSL: REASON] reason",
// and the queue cleared; `fallback` when the queue is empty.
std::string last_ssl_error(const std::string& fallback);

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
