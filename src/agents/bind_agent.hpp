// The host side of the agent's wire: host sockets as connections, messages
// turned into frame bodies and signature bases, received trees turned into
// host values, and the host forms of the array and text conversions.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include "agents/agent.hpp"
#include "core/errors.hpp"
#include "core/host/args.hpp"
#include "core/host/host.hpp"

namespace vk::agents {
class NetConnection;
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
// (Ctrl-C) and the host's BaseExceptions pass through.
template <class Body, class OnFailure> auto guarded(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = host::error_value(e);
        return on_failure(Failure{host::utf8_pass(py::str(err)), err});
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        return on_failure(Failure{e.what(), py::none()});
    }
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
