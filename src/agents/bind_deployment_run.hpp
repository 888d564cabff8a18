// Shared by the bind files of the deployment's running operations: the
// deployment's run state and the agent-table tests. Their bodies are script
// bodies (core/host/script.hpp).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>

#include "agents/bind_deployment.hpp"
#include "agents/deployment_flows.hpp"
#include "agents/deployment_links.hpp"
#include "core/async.hpp"
#include "core/host/script.hpp"

namespace vk {
class EventLoop;
namespace agents::discovery {
class Responder;
}
}  // namespace vk

namespace vk::bindings {

// The factor on the deployment's fixed pauses and limits (tests shrink it).
double run_time_scale();
double run_seconds(double s);

// What a start leaves running, kept in the deployment's `run` member.
struct RunState {
    pybind11::object loop;  // the host loop captured at start
    pybind11::object health, discovery;  // the health monitor's and the broadcast loop's tasks
    bool started_server = false;  // this deployment started the agent's server
    std::shared_ptr<EventLoop> udp;
    std::shared_ptr<agents::discovery::Responder> responder;
};
std::shared_ptr<RunState> run_of(PyDeployment& d);

pybind11::object agent_of(PyDeployment& d);
// The loop captured at start while it is open, else `fallback`.
pybind11::object deployment_loop(PyDeployment& d, const pybind11::object& fallback);
std::string peer_key(const std::string& host, std::int64_t port);
std::string host_arg(pybind11::handle v, const char* name);
std::int64_t port_arg(pybind11::handle v, const char* name);

// The agent's table and links as a deployment's plain peer operations reach
// them (agents/deployment_links.hpp): the pipeline's agent is read at each
// call, with the GIL held by the caller (the deployment's script bodies and
// bound methods), and host errors pass through as they are.
struct HostLinks final : agents::DeploymentHost {
    explicit HostLinks(pybind11::object deployment) : self(std::move(deployment)) {}
    std::vector<agents::LinkEntry> entries() override;
    void forget(const Value& key) override;
    bool port_is(const Value& value, std::int64_t port) override;
    bool same_socket(const Value& a, const Value& b) override;
    bool alive(const Value& sock) override;
    void close(const Value& sock) override;
    std::string table_text() override;
    std::optional<Value> connect(const std::string& host, std::int64_t port) override;
    bool own_port_is(std::int64_t port) override;
    void trust(const std::string& key, const Value& api_key) override;
    void disconnect(const Value& key) override;
    void keep(const std::string& host, std::int64_t port, const Value& sock) override;
    std::vector<std::pair<std::string, std::int64_t>> known_peers() override;
    void start_broadcast() override;
    bool ping(const Value& sock, double limit) override;
    std::string peer_name(const Value& sock) override;

    // The flows' awaitables, the pipeline and the records (agents/deployment_flows.hpp).
    Value sleep(double seconds) override;
    Value ensure_connections(const Value& api_key) override;
    Value ask_peer(const Value& key, const Value& texts) override;
    Value connect_attempt(const std::string& host, std::int64_t port, const Value& api_key) override;
    Value add_peer_in_worker(const std::string& host, std::int64_t port, const Value& api_key,
                             double timeout) override;
    Value peers_prediction(const Value& texts, const Value& api_key, const Value& method, bool disable_sync) override;
    Value consecutive_prediction(const Value& texts, const Value& api_key, const Value& method) override;
    std::vector<Value> advanced_prediction(const Value& request) override;
    Value first_text(const Value& texts, bool empty_list_text) override;
    Value predict_one(const Value& text) override;
    std::optional<Value> link_of(const Value& agent_id) override;
    bool is_request(const Value& texts) override;
    Value message_type(const char* name) override;
    Value exchange(const Value& sock, const Value& message, double limit) override;
    Value submit(const Value& texts, const Value& api_key, const Value& client_ip) override;
    Value wait_for_result(const Value& request_id, std::int64_t timeout) override;
    Value fallback_peers() override;
    Value fallback_ensemble(const Value& peers, const Value& texts) override;
    Value item(const Value& record, const char* key) override;
    Value queued_predictions(const std::vector<Value>& texts, const Value& api_key, const Value& client_ip) override;
    std::vector<Value> items(const Value& list) override;
    bool is_error(const Value& v) override;
    Value merged(const Value& record, const Value& extra) override;
    Value list(const std::vector<Value>& values) override;
    Value load_known_peers() override;
    std::string host_text(const Value& v) override;
    std::int64_t port_number(const Value& v) override;
    std::string repr(const Value& v) override;
    Value record(const std::vector<std::pair<const char*, Value>>& members) override;
    double confidence_threshold(const Value& fallback) override;
    bool autonomous() override;
    void make_unattended() override;
    std::string self_id() override;
    Value member(const Value& record, const char* key, const Value& fallback) override;
    Value with_member(const Value& record, const char* key, const Value& v) override;
    bool is_record(const Value& v) override;
    bool truth(const Value& v) override;
    double number(const Value& v) override;
    void print_traceback(const std::exception_ptr& e, bool host_only) override;

    pybind11::object self;
};

// A host coroutine that runs a flow over the deployment's host side when awaited.
pybind11::object flow_coroutine(pybind11::object self, std::function<agents::Flow(HostLinks&)> make,
                                const char* name);

void bind_deployment_predict(pybind11::class_<PyDeployment>& c);

}  // namespace vk::bindings
