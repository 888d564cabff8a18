// Peer discovery over UDP: the signature of a discovery record, the freshness
// rule that admits a signed record once, the responder that answers other
// deployments' broadcasts, and one broadcast cycle (send, then wait for one
// reply). Everything runs on an EventLoop the caller owns; nothing here takes
// the GIL except the log lines of the responder's port.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/event_loop.hpp"

namespace vk::agents::discovery {

using Record = nlohmann::ordered_json;

// The text a discovery signature covers: the record written as Python's
// json.dumps(record, sort_keys=True) writes it (keys sorted at every level).
// TypeError for a value JSON cannot hold.
std::string signing_text(const Record& record);
// HMAC-SHA256 of signing_text(record) under the UTF-8 bytes of `secret`, as 64
// lowercase hexadecimal digits.
std::string sign(std::string_view secret, const Record& record);
// Whether the record's "signature" (a text) is the signature of its other
// members, compared in constant time; false without one.
bool verify(std::string_view secret, const Record& record);
// The record as it travels: json.dumps(record) in member order.
std::string wire_text(const Record& record);
// A datagram's payload as a record: a JSON object, else nullopt (bytes that are
// not UTF-8 JSON, or another JSON value).
std::optional<Record> parse(std::string_view payload);

// The longest reply a broadcast reads, and the longest datagram the responder
// looks at (longer ones are dropped unread).
constexpr std::size_t kReplyBytes = 1024;
constexpr std::size_t kDatagramBytes = 4096;
// A signed record is fresh while its "timestamp" is within this many seconds of
// the receiver's clock.
constexpr double kFreshSeconds = 30.0;

// Admits each fresh signed record once: its "timestamp" must be a number within
// the window of `now`, and its signature must not have been admitted before.
// Signatures are remembered for as long as their records could still be fresh,
// at most `max_entries` of them (the oldest go first). Thread-safe.
class ReplayGuard {
public:
    explicit ReplayGuard(double window = kFreshSeconds, std::size_t max_entries = 4096);
    bool admit(const Record& record, double now);
    std::size_t size() const;

private:
    double window_;
    std::size_t max_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, double> seen_;
    std::deque<std::pair<double, std::string>> order_;
};

// What the responder asks of its owner, on the loop's thread.
struct ResponderPort {
    virtual ~ResponderPort() = default;
    // The discovery key; an empty text turns answering off.
    virtual std::string secret() = 0;
    // The sender's identity number in its datagram equals this one: our own.
    virtual std::int64_t own_id() = 0;
    virtual bool trusted(const std::string& ip) = 0;
    // The per-sender allowance, asked only for a signed, fresh datagram.
    virtual bool rate_ok(const std::string& ip) = 0;
    // The reply record, without "signature".
    virtual Record response() = 0;
    // A line for the module logger (io::Level as an int: 10 debug .. 40 error).
    virtual void note(int level, const std::string& line) = 0;
};

// Answers DISCOVERY datagrams on one UDP port: the sender is checked first (not
// our own datagram, a trusted address), then the signature and freshness, then
// the sender's allowance; an admitted datagram gets the signed response, sent
// from a socket of its own so the answer never comes from the discovery port.
class Responder : public std::enable_shared_from_this<Responder> {
public:
    Responder(std::shared_ptr<EventLoop> loop, std::shared_ptr<ResponderPort> port);
    ~Responder();
    // Binds (host, port) with address reuse and broadcast on, so several
    // deployments of one machine hear the same broadcasts, and starts
    // answering. OSError when the bind fails; nothing is left open then.
    void start(const std::string& host, std::uint16_t port);
    // Closes the socket; a pending receive ends at once. Any thread.
    void stop();
    bool running() const;
    std::uint16_t port() const;
    std::uint64_t answered() const { return answered_.load(); }

private:
    void receive();
    void judge(const std::string& ip, std::uint16_t port, std::string payload);
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<ResponderPort> port_cb_;
    ReplayGuard replay_;
    std::atomic<std::uint64_t> answered_{0};
};

// A reply to a broadcast: the sender's address and port and the payload (at
// most kReplyBytes of it).
struct Reply {
    std::string ip;
    std::uint16_t port = 0;
    std::string payload;
};
using ReplyDone = std::function<void(std::optional<Reply>, std::exception_ptr)>;

// One broadcast cycle on `loop`: a new UDP socket with broadcast on (not bound:
// the system picks its port) sends `payload` to (address, port) and waits at
// most `wait` seconds for one datagram. `done` gets the reply, nullopt when none
// came in time, or the error of a failed socket step; it runs once, on the
// loop's thread. The returned hook closes the socket; done then gets nullopt.
CancelFn broadcast_once(const std::shared_ptr<EventLoop>& loop, std::string address, std::uint16_t port,
                        std::string payload, double wait, ReplyDone done);

// One broadcast cycle on a loop of its own, waited for on the calling thread:
// the reply, or nullopt when none came in time; a failed socket step's error
// is raised.
std::optional<Reply> broadcast_and_wait(const std::string& address, std::uint16_t port, const std::string& payload,
                                        double wait);

// A responder with fixed decisions, on a loop of its own (the tests' stand-in
// for a deployment): a set of trusted addresses, a plain count of datagrams
// per sender up to `limit`, and one reply record.
class FixedResponder {
public:
    FixedResponder(std::string secret, std::int64_t own_id, std::vector<std::string> trusted, int limit,
                   Record reply);
    // Starts answering on (host, port); the port bound.
    std::uint16_t start(const std::string& host, std::uint16_t port);
    std::uint64_t answered() const;
    // Closes the socket and ends the loop.
    void stop();

private:
    struct Decisions;
    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<Responder> responder_;
};

// The address broadcasts go to: the limited broadcast address unless the tests
// point it at the loopback network's broadcast address.
std::string broadcast_address();
void set_broadcast_address(std::string address);

}  // namespace vk::agents::discovery
