// Test hooks of the discovery codec: the signature, the responder with fixed
// decisions, one broadcast cycle and the broadcast address. The deployment
// binds the real uses.
#include <future>
#include <map>
#include <set>

#include "agents/discovery.hpp"
#include "core/host/json_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/registry.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;

namespace {

discovery::Record record_of(py::handle obj) {
    if (!PyDict_Check(obj.ptr())) throw host::must_be("message", "dict", obj);
    return pyjson::loads(host::json_dumps(obj));
}

// Fixed answers for a responder under test: a set of trusted addresses and a
// plain count per sender.
struct FixedPort : discovery::ResponderPort {
    std::string key;
    std::int64_t id = 0;
    std::set<std::string> trusted_ips;
    int limit = 5;
    std::map<std::string, int> seen;
    discovery::Record reply;
    std::mutex mu;
    std::string secret() override { return key; }
    std::int64_t own_id() override { return id; }
    bool trusted(const std::string& ip) override { return trusted_ips.count(ip) > 0; }
    bool rate_ok(const std::string& ip) override {
        std::lock_guard lk(mu);
        return ++seen[ip] <= limit;
    }
    discovery::Record response() override { return reply; }
    void note(int, const std::string&) override {}
};

struct TestResponder {
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<discovery::Responder> r;
};

}  // namespace

VK_BIND_SUPPORT(_testing_discovery) {
    py::module_ t = m.attr("_testing");
    t.def("discovery_sign", [](const std::string& secret, py::object message) {
        return discovery::sign(secret, record_of(message));
    }, py::arg("secret"), py::arg("message"), "The discovery signature of a record.");
    t.def("discovery_verify", [](const std::string& secret, py::object message) {
        return discovery::verify(secret, record_of(message));
    }, py::arg("secret"), py::arg("message"), "Whether a record's signature verifies.");
    t.def("discovery_broadcast_address", [](py::object address) {
        std::string old = discovery::broadcast_address();
        if (!address.is_none()) discovery::set_broadcast_address(address.cast<std::string>());
        return old;
    }, py::arg("address") = py::none(), "Points broadcasts at another address; returns the old one.");
    t.def("discovery_broadcast_once", [](std::string address, int port, std::string payload, double wait) {
        auto loop = std::make_shared<EventLoop>("DiscoveryTest");
        auto prom = std::make_shared<std::promise<std::pair<std::optional<discovery::Reply>, std::exception_ptr>>>();
        auto fut = prom->get_future();
        discovery::broadcast_once(loop, address, static_cast<std::uint16_t>(port), payload, wait,
                                  [prom](std::optional<discovery::Reply> r, std::exception_ptr e) {
                                      prom->set_value({std::move(r), e});
                                  });
        auto [reply, err] = host::nogil([&] {
            auto v = fut.get();
            loop->stop();
            return v;
        });
        if (err) std::rethrow_exception(err);
        if (!reply) return py::object(py::none());
        return py::object(py::make_tuple(reply->ip, reply->port, py::bytes(reply->payload)));
    }, py::arg("address"), py::arg("port"), py::arg("payload"), py::arg("wait"),
       "One broadcast cycle: (ip, port, payload) of the reply, or None.");

    // Responders under test, by the number their start returned.
    static auto* responders = new std::map<std::int64_t, TestResponder>();
    static std::int64_t next_id = 0;
    t.def("discovery_responder_start", [](std::string secret, std::int64_t own_id, std::vector<std::string> trusted,
                                          int limit, py::object reply, std::string host, int port) {
        auto p = std::make_shared<FixedPort>();
        p->key = std::move(secret);
        p->id = own_id;
        p->trusted_ips = {trusted.begin(), trusted.end()};
        p->limit = limit;
        p->reply = record_of(reply);
        auto loop = std::make_shared<EventLoop>("DiscoveryTest");
        TestResponder r{loop, std::make_shared<discovery::Responder>(loop, p)};
        r.r->start(host, static_cast<std::uint16_t>(port));
        const std::int64_t id = ++next_id;
        (*responders)[id] = r;
        return py::make_tuple(id, r.r->port());
    }, py::arg("secret"), py::arg("own_id"), py::arg("trusted"), py::arg("limit"), py::arg("reply"), py::arg("host"),
       py::arg("port"), "Starts a responder with fixed decisions; returns (handle, port).");
    t.def("discovery_responder_answered", [](std::int64_t id) { return responders->at(id).r->answered(); },
          py::arg("handle"), "Datagrams the responder answered.");
    t.def("discovery_responder_stop", [](std::int64_t id) {
        auto it = responders->find(id);
        if (it == responders->end()) return;
        TestResponder r = it->second;
        responders->erase(it);
        host::nogil([&] {
            r.r->stop();
            r.loop->stop();
        });
    }, py::arg("handle"), "Closes the responder's socket.");
}
