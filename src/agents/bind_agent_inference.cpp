// AgentDistributedInference as the pipeline's construction needs it: the
// constructor with its fourteen parameters keeps the pipeline, store, name,
// port and settings, builds its own node registry and an unstarted message
// queue, and starts no thread and opens no socket. The operations the
// pipeline reaches do nothing yet or answer empty: a peer request hands the
// probabilities back unchanged, a remote request answers None.
#include "agents/agent.hpp"
#include "core/console.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/secrets.hpp"

namespace py = pybind11;
using namespace vk;
using vk::agents::Agent;

VK_BIND(AgentDistributedInference) {
    using Class = py::class_<Agent, std::shared_ptr<Agent>>;
    Class c(m, "AgentDistributedInference",
            "The prediction agent of one pipeline: its peers, its message queue and its node registry.",
            py::dynamic_attr());
    c.def(
        "__init__",
        [](py::detail::value_and_holder& v_h, py::object pipeline, py::object storage, py::object memory_name,
           py::object port, py::object use_async, py::object secret_key, py::object ssl_cert_file,
           py::object ssl_key_file, py::object ssl_context, py::object client_ssl_context,
           py::object shared_auth_token, py::object predict_manager, py::object bind_host,
           py::object security_level) {
            auto a = std::make_shared<Agent>();
            a->pipeline.set(host::pipeline_link(pipeline));
            Agent& agent = *a;
            py::detail::initimpl::construct<Class>(v_h, std::move(a), false);
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            auto set = [&](const char* name, py::handle v) { py::setattr(self, name, v); };
            set("memory_name", memory_name);
            set("port", port);
            set("storage", storage);
            set("query_node", host::package_class("QueryNode")(pipeline, memory_name, storage));
            set("remote_agents", py::dict());
            set("running", py::bool_(false));
            host::set_secret(agent.auth_token, shared_auth_token, "shared_auth_token");
            host::set_secret(agent.secret_key, secret_key, "secret_key");
            set("ssl_cert_file", ssl_cert_file);
            set("ssl_key_file", ssl_key_file);
            set("ssl_context", ssl_context);
            set("client_ssl_context", client_ssl_context);
            set("bind_host", bind_host);
            set("security_level", host::truth(security_level)
                                      ? security_level
                                      : py::getattr(pipeline, "security_level", py::none()));
            set("predict_manager", predict_manager);
            set("use_async", use_async);
            io::print("[=++=] Initiating message Queue");
            set("message_queue", host::package_class("AsyncMessageQueue")());
        },
        py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("storage"), py::arg("memory_name"),
        py::arg("port") = 5555, py::arg("use_async") = false, py::arg("secret_key") = py::none(),
        py::arg("ssl_cert_file") = py::none(), py::arg("ssl_key_file") = py::none(),
        py::arg("ssl_context") = py::none(), py::arg("client_ssl_context") = py::none(),
        py::arg("shared_auth_token") = py::none(), py::arg("predict_manager") = py::none(),
        py::arg("bind_host") = py::none(), py::arg("security_level") = py::none());

    c.def_property(
        "pipeline", [](const Agent& a) { return host::pipeline_object(a.pipeline.get()); },
        [](Agent& a, py::object p) { a.pipeline.set(host::pipeline_link(std::move(p))); });
    c.def_property(
        "secret_key", [](const Agent& a) { return host::secret_object(a.secret_key); },
        [](Agent& a, py::handle v) { host::set_secret(a.secret_key, v, "secret_key"); });
    c.def_property(
        "auth_token", [](const Agent& a) { return host::secret_object(a.auth_token); },
        [](Agent& a, py::handle v) { host::set_secret(a.auth_token, v, "auth_token"); });

    c.def("_handle_peer_agent_request", [](Agent&, py::object probs, py::handle, py::handle, py::handle, py::handle) {
        io::print("[-] No stored peer record to calibrate with, keeping the given probabilities.");
        return probs;
    }, py::arg("probs"), py::arg("self_attn_weights"), py::arg("input_ids"), py::arg("type") = "DevicePeer",
       py::arg("agreement") = false, "Peer calibration of a probability block (no peer data yet: the block itself).");
    c.def("report_failure", [](Agent&, py::handle, py::handle, py::handle) {},
          py::arg("agent_id"), py::arg("task_type"), py::arg("reason") = "unknown",
          "Reports a failed agent to the connected agents (none are connected yet).");
    c.def("request_prediction_async", [](Agent&, py::handle, py::handle, py::handle, py::handle) {
        return host::make_coroutine(
            [](const HostRef&, Done done) -> CancelFn {
                done(Outcome::of(Value()));
                return {};
            },
            "request_prediction_async");
    }, py::arg("agent_id"), py::arg("text"), py::arg("timeout") = 30.0, py::arg("callback") = py::none(),
       "Asks an agent for a prediction (no agent answers yet: None).");
    c.def("start_queue_processor", [](Agent&) {}, "Starts the outgoing-queue processor (nothing to process yet).");
    c.def("_start_health_checker", [](Agent&) {}, "Starts the health checker (no peers to check yet).");
    c.def("stop", [](Agent&) {}, "Stops the agent's background work (none runs yet).");
    c.def("get_queue_stats", [](py::object self) { return self.attr("message_queue").attr("get_stats")(); },
          "The message queue's statistics.");
    c.def("broadcast", [](Agent&, py::handle, py::handle, py::handle) -> py::object { return py::none(); },
          py::arg("message_type"), py::arg("payload"), py::arg("timeout") = 10,
          "Sends a message to every peer (no peers yet: None).");
}
