// The host side of the agent's wire: host sockets as connections, messages
// turned into frame bodies and signature bases, received trees turned into
// host values, and the host forms of the array and text conversions.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include "agents/agent.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "core/host/args.hpp"
#include "core/host/host.hpp"

namespace vk::agents {
class NetConnection;
}

namespace vk::tls {
class Context;
enum class Role;
}

namespace vk::pyjson {
struct ArrayTexts;
}

namespace vk::agents::bind {
namespace py = pybind11;

// An ordinary error caught by `guarded`: its text, and the host's exception
// object when it came from the host (None for a C++ error).
struct Failure {
    std::string text;
    py::object error;
};

// Runs body and returns its value; an ordinary error (a host Exception or a C++
// error) goes to on_failure, whose value is returned instead. An interrupt
// (Ctrl-C) and the host's BaseExceptions pass through (core/error_policy.hpp).
template <class Body, class OnFailure> auto guarded(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    return vk::guarded(std::forward<Body>(body), [&](vk::Failure f) {
        return on_failure(Failure{std::move(f.text), host::error_object(f.error)});
    });
}

// A host socket (anything with recv/sendall/close) as a connection: reads and
// writes run through its own methods, which wait without the GIL; one send
// lock per socket object, shared by every agent of the process.
std::shared_ptr<Connection> host_connection(py::handle sock);
// The agent's own connection object's native side, or null for other objects.
std::shared_ptr<Connection> native_connection(py::handle sock);
// The same for an object of exactly the agent's connection class (whose
// methods and text are the library's own; a subclass may change them), or null.
NetConnection* plain_connection(py::handle sock);
// A value that is the library's own TLS context of that role, or null.
std::shared_ptr<tls::Context> library_context(py::handle v, tls::Role role);
// A connection's text, as its repr gives it ("<AgentConnection tls 127.0.0.1:5556>").
std::string connection_text(NetConnection& c);
// The network methods of AgentDistributedInference (bind_agent_net.cpp).
void def_network(py::class_<Agent, std::shared_ptr<Agent>>& c);

// The bytes a signature covers for a host message (see agents::signature_base).
// `array_texts` (optional) keeps the wire texts of the arrays written, for the
// next writing of the same message.
std::string signature_base(py::handle message, pyjson::ArrayTexts* array_texts = nullptr);
// json.dumps(message, default=str) with arrays in wire form, written from their buffers.
std::string frame_body(py::handle message, pyjson::ArrayTexts* array_texts = nullptr);
// A message the library's writer puts on the wire without copying or sorting
// it through host objects: an exact dict whose member names are all exact texts
// and whose values are built of None, booleans, integers, floats, texts, lists,
// tuples, exact dicts with exact text names and exact arrays of booleans or
// numbers, nested at most kPlainDepth levels. Anything else leaves ok() false
// and the message takes the general road (signature_base, frame_body). Its
// signature base and frame are the bytes those give for it: each value written
// once (again when a dict or an array makes its sorted form differ), the
// signature spliced in at its place among the names. Runs no user code; GIL held.
class PlainMessage {
public:
    static constexpr int kPlainDepth = 64;
    // With `signing`, the signature base is written; with `frame`, the frame's text.
    PlainMessage(py::handle message, bool signing, bool frame = true);
    bool ok() const { return ok_; }
    // The members of the message ("signature" included when it has one).
    std::size_t size() const { return members_.size() + (had_signature_ ? 1 : 0); }
    // The members the frame carries: the others, and the signature when signed.
    std::size_t members_out(bool signed_) const { return members_.size() + (signed_ ? 1 : 0); }
    // The bytes a signature covers (agents::signature_base of the message).
    const std::string& signature_base() const { return base_; }
    // The 4-byte prefix and the body: the members in name order, "signature"
    // set to the given one or left out without one.
    std::string frame(const std::string* signature) const;
    // The frame's members as a dict in their order (for the log line).
    py::dict sorted(const std::string* signature) const;

private:
    struct Member {
        std::string_view name;
        py::object key, value;
    };
    std::vector<Member> members_;  // without "signature", in name order
    bool ok_ = false, had_signature_ = false;
    std::string base_, body_;      // body_ empty: the base's text
    std::size_t base_at_ = 0, body_at_ = 0;  // where "signature" goes in each
};

// The library's reader of a frame's body straight into host objects (see
// BodyReader): a plain message, without wire-form arrays, nested at most
// PlainMessage::kPlainDepth levels. GIL held.
class HostBodyReader final : public BodyReader {
public:
    bool read(std::string_view body, std::size_t& members, std::optional<std::string>& signature,
              std::string& base) override;
    py::object message;  // the message read
};

// The host value of a received message (arrays restored as numpy arrays).
py::object to_host(Received&& r);

// The host value of one member of a received message (its arrays restored).
py::object tree_to_host(const Tree& t, std::vector<DecodedArray>& arrays);

py::object encode_arrays(py::handle obj);
// With numeric_only, wire arrays of other element types than booleans and
// numbers are refused (TypeError).
py::object decode_arrays(py::handle obj, bool numeric_only = false);

py::object sanitize_input(py::handle text, std::optional<std::int64_t> amount);
py::object sanitize_structured(py::handle data, std::optional<std::int64_t> amount);
py::object sanitize_arrays_and_dicts(py::handle data, std::optional<std::int64_t> amount);
bool looks_numeric(py::handle data);

// The request handling of AgentDistributedInference (bind_agent_requests.cpp),
// and the registration of its five queue handlers (by its constructor).
void def_requests(py::class_<Agent, std::shared_ptr<Agent>>& c);
void register_queue_handlers(py::object self);
// The peer assistance of AgentDistributedInference (bind_agent_peers.cpp).
void def_peer_assistance(py::class_<Agent, std::shared_ptr<Agent>>& c);
// One request (its "request_id" set to `rid`) and its reply on a peer's
// connection, never interleaved with another exchange there, all within
// `limit` seconds; replies naming other requests are skipped. The reply
// (without its "request_id"), or None when nothing came in time, the send
// failed or the peer said goodbye. GIL held.
py::object exchange(py::handle self, py::handle sock, py::dict message, double limit, const std::string& rid);

// The library's own frame reader, frame writer (bind_agent_inference.cpp) and
// dispatcher (bind_agent_requests.cpp): what `_receive_message`,
// `_send_message` and `_process_message` run. GIL held.
py::object library_receive(py::handle self, Agent& a, py::handle sock);
bool library_send(py::handle self, Agent& a, py::handle sock, py::handle message);
py::object library_dispatch(py::object self, py::handle message, py::handle sender);
// Whether the agent keeps the library's reader, dispatcher and writer: none is
// set on the agent itself and its class finds the library's own for each
// (looked up on every call, so a replacement made at any time is honoured).
bool keeps_library_methods(py::handle self);
// Runs one of the library's methods as its bound form would run it: a C++
// error becomes the host error it is translated to.
template <class F> auto as_bound(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set&) {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        throw py::error_already_set();
    }
}

// request_advanced_prediction_async (bind_agent_advanced.cpp).
void bind_advanced_request(py::class_<Agent, std::shared_ptr<Agent>>& c);

}  // namespace vk::agents::bind
