// The deployment's running operations that wait on the host loop, as plain
// flows (agents/flow.hpp): the local, queued and batch predictions, one
// peer's question, the peer-assisted prediction and its choice among the
// peers' answers, the multi-modal prediction with its fallback ensemble, the
// keep-alive of a link, the upkeep of the peer connections over the known
// peers, one connection attempt in a worker thread, and the connection with
// growing pauses between its retries; and the status banner.
//
// What they wait on and the host objects they read (the deployment's own
// replaceable methods, the pipeline's settings, the records the predictions
// answer) are reached through the port below, which the binding implements
// over the host object of the deployment. Its members are called on the
// deployment's loop thread with the host's lock held; a host error leaves a
// member as the host layer raised it.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/deployment_links.hpp"
#include "agents/flow.hpp"
#include "core/value.hpp"

namespace vk::agents {

class DeploymentHost : public DeploymentLinks {
public:
    // ---- awaitables (each a call of a replaceable method of the deployment) ----
    // asyncio.sleep(seconds).
    virtual Value sleep(double seconds) = 0;
    // _ensure_peer_connections(api_key).
    virtual Value ensure_connections(const Value& api_key) = 0;
    // _ask_peer_simple(key, texts).
    virtual Value ask_peer(const Value& key, const Value& texts) = 0;
    // _connect_single_attempt(host, port, api_key).
    virtual Value connect_attempt(const std::string& host, std::int64_t port, const Value& api_key) = 0;
    // add_peer(host, port, api_key) in a worker thread, within `timeout` seconds.
    virtual Value add_peer_in_worker(const std::string& host, std::int64_t port, const Value& api_key,
                                     double timeout) = 0;
    // predict_with_peers(texts, api_key, method, disable_sync=...) within the pipeline's time-out.
    virtual Value peers_prediction(const Value& texts, const Value& api_key, const Value& method,
                                   bool disable_sync) = 0;
    // predict_with_peer_consecutive(texts, api_key, method).
    virtual Value consecutive_prediction(const Value& texts, const Value& api_key, const Value& method) = 0;

    // ---- the known peers ----
    // _load_known_peers(): the entries of the known-peers file.
    virtual Value load_known_peers() = 0;
    // A known peer's host text and port number, checked as arguments are.
    virtual std::string host_text(const Value& v) = 0;
    virtual std::int64_t port_number(const Value& v) = 0;
    // repr(v), as the host writes it.
    virtual std::string repr(const Value& v) = 0;

    // ---- the agent's links to its peers ----
    // The socket of the agent's link under `agent_id`, none without one.
    virtual std::optional<Value> link_of(const Value& agent_id) = 0;
    // The agent's message type of this name.
    virtual Value message_type(const char* name) = 0;
    // One exchange of a message (its request id a fresh one) on a link within
    // `limit` seconds: the reply, or none.
    virtual Value exchange(const Value& sock, const Value& message, double limit) = 0;

    // ---- the fallback peer ----
    // The fallback peer's server started unless it runs; the fallback peers
    // (_load_consecutive_known_peers).
    virtual Value fallback_peers() = 0;
    // The fallback peer's ensemble_predict(peers, texts, the pipeline's confidence_threshold).
    virtual Value fallback_ensemble(const Value& peers, const Value& texts) = 0;

    // ---- the pipeline and the deployment ----
    // The prediction manager's advanced prediction of a request (show_proba,
    // the pipeline's use_transformer), as the items of its answer.
    virtual std::vector<Value> advanced_prediction(const Value& request) = 0;
    // The one text of texts: a list's first, a text itself, else str(texts);
    // an empty list is an IndexError unless it may stand for its text.
    virtual Value first_text(const Value& texts, bool empty_list_text) = 0;
    // The pipeline's prediction of one text.
    virtual Value predict_one(const Value& text) = 0;
    // The result queue's submit(texts=, api_key=, client_ip=) and
    // wait_for_result(request_id=, timeout=).
    virtual Value submit(const Value& texts, const Value& api_key, const Value& client_ip) = 0;
    virtual Value wait_for_result(const Value& request_id, std::int64_t timeout) = 0;
    // predict_async of each text, run together (their errors as values).
    virtual Value queued_predictions(const std::vector<Value>& texts, const Value& api_key,
                                     const Value& client_ip) = 0;
    // The pipeline's confidence_threshold (`fallback` when it has none and a fallback is given).
    virtual double confidence_threshold(const Value& fallback) = 0;
    // Whether the pipeline runs unattended; make_unattended turns off its
    // explainer's console questions and sets it so.
    virtual bool autonomous() = 0;
    virtual void make_unattended() = 0;
    // The deployment's own identity as text (its agent table key, were it there).
    virtual std::string self_id() = 0;

    // ---- the records the predictions answer ----
    // record[key], as the host reads it.
    virtual Value item(const Value& record, const char* key) = 0;
    // The items of a host list; a host list of these values.
    virtual std::vector<Value> items(const Value& list) = 0;
    virtual Value list(const std::vector<Value>& values) = 0;
    // Whether a value is a host error object (an outcome handed back as a value).
    virtual bool is_error(const Value& v) = 0;
    // A copy of a record with the members of `extra` set on it, in their order.
    virtual Value merged(const Value& record, const Value& extra) = 0;
    // A new record of these members, in this order.
    virtual Value record(const std::vector<std::pair<const char*, Value>>& members) = 0;
    // record.get(key, fallback), as the host reads it.
    virtual Value member(const Value& record, const char* key, const Value& fallback = Value()) = 0;
    // A copy of a record with `key` set, or the value itself when it is no record.
    virtual Value with_member(const Value& record, const char* key, const Value& v) = 0;
    virtual bool is_record(const Value& v) = 0;
    // Whether texts is a request: a mapping with "test_titles".
    virtual bool is_request(const Value& texts) = 0;
    virtual bool truth(const Value& v) = 0;
    virtual double number(const Value& v) = 0;
    // Writes an error's traceback to standard error the host's way (a C++
    // error as the host error of its kind); with host_only, only a host error's.
    virtual void print_traceback(const std::exception_ptr& e, bool host_only = false) = 0;
};

// What the status banner shows of the host components: the async manager's
// state, security level and queue size as texts, whether it requires an API
// key and its default key, and each connected agent as "host:port (trust: t)".
struct DeploymentStatus {
    std::string state, security_level, queue_size;
    std::size_t connected = 0;
    bool key_required = false;
    std::string default_key;
    std::vector<std::string> peers;
};
// Prints the deployment's status banner.
void print_status(const Deployment& d, const DeploymentStatus& s);

// The keep-alive of one link: a PING every 5 s until the peer goes away, the
// deployment stops or the flow is cancelled; each of these ends the link.
Flow keep_alive(Deployment& d, DeploymentHost& h, std::string host, std::int64_t port, Value link);

// The agent a connection with retries goes through (any object with the
// agent's add_peer and list_peers), for one host and port.
class RetryAgent {
public:
    virtual ~RetryAgent() = default;
    // Whether list_peers() holds an entry of the host and port.
    virtual bool listed() = 0;
    // add_peer(host, port, api_key): its answer, or (awaitable set) what to await for it.
    virtual Value add_peer(bool& awaitable) = 0;
};

// The prediction now, in this thread: the advanced cascade of a request, or
// the pipeline's single-text prediction; an error record on failure.
Value predict_local(DeploymentHost& h, const Value& texts, const std::string& method);
// The prediction through the result queue and the worker pool (30 s at most);
// a time-out or error record on failure.
Flow predict_queued(DeploymentHost& h, Value texts, Value api_key, Value client_ip);

// One prediction request on a peer's link and its answer (prediction,
// confidence), or none.
Flow ask_peer(DeploymentHost& h, Value agent_id, Value texts);

// One queued prediction per text, run together; one entry per text in input order.
Flow predict_batch(DeploymentHost& h, std::vector<Value> texts, Value api_key, Value client_ip);

// The local prediction and, when it is unsure, the most confident answer of
// the live peers; with peer_count, the peers that answered.
Flow predict_with_peers(DeploymentHost& h, Value texts, Value api_key, std::string method, bool disable_sync);
// The peer-assisted prediction when it is confident and peer-backed, else the
// fallback peer's ensemble.
Flow multi_modal_prediction(DeploymentHost& h, Value texts, Value api_key, Value method, bool disable_sync);
// The fallback peer's ensemble over the fallback peers: prediction,
// confidence, source, fallback.
Flow fallback_prediction(DeploymentHost& h, Value texts);
// The known peers as (host, port) pairs. An entry of the known-peers file
// that is not a host text and a port number (a hand-edited file, say) is
// skipped with a warning, so one bad entry cannot keep the others from
// being tried.
std::vector<std::pair<std::string, std::int64_t>> known_peer_pairs(DeploymentHost& h);
// One connection attempt to a peer (connect_to_peer), answered when awaited.
Flow connect_flow(Deployment& d, DeploymentLinks& links, std::string host, std::int64_t port);
// A plain peer operation, run when awaited.
Flow run_now(void (*op)(Deployment&, DeploymentLinks&), Deployment& d, DeploymentLinks& links);
// Drops dead links and connects every known peer; true when one is connected.
Flow ensure_peer_connections(Deployment& d, DeploymentHost& h, Value api_key);
// One add_peer in a worker thread within the time limit, then a look at the links.
Flow single_attempt(DeploymentHost& h, std::string host, std::int64_t port, Value api_key, double timeout);

// add_peer on an agent up to max_retries times, the pause before each retry
// half as long again as the one before; true once connected. `where` is the
// host and port as the lines show them.
Flow connect_with_retry(DeploymentHost& h, RetryAgent& agent, std::string where, std::int64_t max_retries,
                        Value delay);

}  // namespace vk::agents
