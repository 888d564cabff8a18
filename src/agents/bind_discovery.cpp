// Test hooks of the discovery codec: the signature, the responder with fixed
// decisions, one broadcast cycle and the broadcast address. The deployment
// binds the real uses.
#include <map>

#include "agents/discovery.hpp"
#include "core/host/json_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/registry.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;

namespace {

// Going through the host's JSON text turns a dict into the same plain record for signing and for
// verifying. Anything but a dict is refused first, so a list or string never reaches the codec.
discovery::Record record_of(py::handle obj) {
    if (!PyDict_Check(obj.ptr())) throw host::must_be("message", "dict", obj);
    return pyjson::loads(host::json_dumps(obj));
}

}  // namespace

VK_BIND_SUPPORT(_testing_discovery) {
    // The submodule is looked up and not created here, so it must exist on the module before this
    // support code runs.
    py::module_ t = m.attr("_testing");
    t.def("discovery_sign", [](const std::string& secret, py::object message) {
        return discovery::sign(secret, record_of(message));
    }, py::arg("secret"), py::arg("message"), "The discovery signature of a record.");
    t.def("discovery_verify", [](const std::string& secret, py::object message) {
        return discovery::verify(secret, record_of(message));
    }, py::arg("secret"), py::arg("message"), "Whether a record's signature verifies.");
    // The old address is read before the new one is set, so a test can pass the returned value
    // back to restore it. None changes nothing and only reads.
    t.def("discovery_broadcast_address", [](py::object address) {
        std::string old = discovery::broadcast_address();
        if (!address.is_none()) discovery::set_broadcast_address(address.cast<std::string>());
        return old;
    }, py::arg("address") = py::none(), "Points broadcasts at another address; returns the old one.");
    // The cycle blocks for the reply, so it runs without the GIL and touches C++ values only. The
    // tuple is built after the GIL is held again. The payload goes back as bytes, because a reply
    // need not be valid UTF-8.
    t.def("discovery_broadcast_once", [](std::string address, int port, std::string payload, double wait) {
        auto reply = host::nogil(
            [&] { return discovery::broadcast_and_wait(address, static_cast<std::uint16_t>(port), payload, wait); });
        if (!reply) return py::object(py::none());
        return py::object(py::make_tuple(reply->ip, reply->port, py::bytes(reply->payload)));
    }, py::arg("address"), py::arg("port"), py::arg("payload"), py::arg("wait"),
       "One broadcast cycle: (ip, port, payload) of the reply, or None.");

    // Responders under test, by the number their start returned.
    static auto* responders = new std::map<std::int64_t, std::shared_ptr<discovery::FixedResponder>>();
    // Pre-increment makes the first handle 1, and a handle is not used again after a stop. The map
    // and this counter have no lock of their own and rely on the GIL.
    static std::int64_t next_id = 0;
    t.def("discovery_responder_start", [](std::string secret, std::int64_t own_id, std::vector<std::string> trusted,
                                          int limit, py::object reply, std::string host, int port) {
        auto r = std::make_shared<discovery::FixedResponder>(std::move(secret), own_id, std::move(trusted), limit,
                                                             record_of(reply));
        // Started before it is registered: if start throws, no handle is used up and nothing stays
        // in the map.
        const std::uint16_t bound = r->start(host, static_cast<std::uint16_t>(port));
        const std::int64_t id = ++next_id;
        (*responders)[id] = r;
        return py::make_tuple(id, bound);
    }, py::arg("secret"), py::arg("own_id"), py::arg("trusted"), py::arg("limit"), py::arg("reply"), py::arg("host"),
       py::arg("port"), "Starts a responder with fixed decisions; returns (handle, port).");
    // An unknown handle throws std::out_of_range here, which pybind11 raises as IndexError.
    t.def("discovery_responder_answered", [](std::int64_t id) { return responders->at(id)->answered(); },
          py::arg("handle"), "Datagrams the responder answered.");
    // An unknown handle is ignored, so a second stop does nothing. The local shared_ptr keeps the
    // responder alive after the erase, and stop runs without the GIL so that a thread needing it
    // can go on meanwhile.
    t.def("discovery_responder_stop", [](std::int64_t id) {
        auto it = responders->find(id);
        if (it == responders->end()) return;
        auto r = it->second;
        responders->erase(it);
        host::nogil([&] { r->stop(); });
    }, py::arg("handle"), "Closes the responder's socket.");
}
