// The host class CohesiveAgentDeployment over the C++ Deployment: the
// constructor that builds its components, the ports through which the
// deployment reaches the async manager and the pipeline's agent, its tables
// as live views, the discovery helpers, the known-peers files, the peer list,
// the prediction worker, the health monitor and the fallback prediction.
#include <cstdlib>

#include "agents/agent.hpp"
#include "agents/bind_deployment.hpp"
#include "agents/bind_deployment_run.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/gc.hpp"
#include "core/host/json_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/live_map.hpp"
#include "core/host/typed.hpp"
#include "core/random.hpp"
#include "guards/api_keys.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;
using vk::bindings::PyDeployment;
using host::from_value;
using host::to_value;
using host::unwrap;
using host::wrap;

namespace {

using Awaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]">;
using DictAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]">;
using OptDictAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]">;

// pybind11's getattr with a default clears whatever error the lookup raised, so a property that
// fails reads as None here, just like an attribute that does not exist.
py::object getattr_or_none(py::handle o, const char* name) { return py::getattr(o, name, py::none()); }

// The pipeline's agent (its `distribution`), or None.
py::object agent_of(const HostRef& pipeline) {
    // A None pipeline is handed back as it is, so callers get the same None for "no pipeline" and
    // "a pipeline without an agent" and need only one test.
    py::object p = unwrap(pipeline);
    return p.is_none() ? p : getattr_or_none(p, "distribution");
}

// ---- ports -------------------------------------------------------------------------------------

struct HostManagerPort final : DeploymentManagerPort {
    // The collector reaches these references only because traverse_deployment and clear_deployment
    // cast the core's manager port to this type. A host reference added here has to be added to
    // both functions, or a cycle through it stays invisible.
    HostRef async_manager, pipeline;

    // Calls the host manager's predict under the GIL with the method fixed to "advanced" and no
    // retry count of its own. The timeout is read from the pipeline on each call, so a changed
    // pipeline.timeout applies from the next prediction on.
    Value predict(const Value& request, const Value& api_key, const Value& client_ip) override {
        return host::with_gil([&] {
            py::object am = unwrap(async_manager);
            py::object timeout = unwrap(pipeline).attr("timeout");
            py::object r = am.attr("predict")(from_value(request), py::arg("timeout") = timeout,
                                              py::arg("retries") = py::none(), py::arg("api_key") = from_value(api_key),
                                              py::arg("client_ip") = from_value(client_ip),
                                              py::arg("method") = "advanced");
            // None and dict answers pass through unchanged. Only an exact three-member tuple is
            // reshaped below; a pair, a list or a bare text ends in the error at the bottom.
            if (r.is_none() || PyDict_Check(r.ptr())) return to_value(r);
            // The advanced triple (per-sample results, chosen label, confidence)
            // becomes the success record.
            if (PyTuple_Check(r.ptr()) && py::len(r) == 3) {
                // The tuple's order differs from the record's: (rows, "sports", 0.9) becomes
                // prediction "sports", confidence 0.9 and result rows. Swapping the indices would
                // still run and silently mislabel the fields.
                py::tuple t = py::reinterpret_borrow<py::tuple>(r);
                py::dict d;
                d["prediction"] = t[1];
                d["confidence"] = t[2];
                d["result"] = t[0];
                return to_value(d);
            }
            throw host::must_be("result", "dict or None", r);
        });
    }
    std::string stats_text() override {
        return host::with_gil([&] { return host::utf8_pass(py::str(unwrap(async_manager).attr("get_stats")())); });
    }
};

struct HostAgentPort final : DeploymentAgentPort {
    HostRef pipeline;

    // The pipeline must have an agent here: agent_of gives None without one, and None has no port
    // attribute, so the call raises instead of returning a default.
    std::int64_t own_port() override {
        return host::with_gil([&] { return host::int_like(agent_of(pipeline).attr("port"), "port"); });
    }
    // Copies the agent's table into plain records in two steps: first a list of its items, under
    // the table lock where there is one, then the conversion of each entry with that lock released
    // again.
    std::vector<RemoteAgent> remote_agents() override {
        py::gil_scoped_acquire gil;
        try {
            py::object agent = agent_of(pipeline);
            py::object table = agent.attr("remote_agents");
            // Declared outside the branches so that the copied list outlives the lock, which is
            // released at the end of its branch.
            py::list items;
            if (py::isinstance<Agent>(agent)) {
                // A snapshot under the table's own lock (waited for without the GIL).
                Agent& a = agent.cast<Agent&>();
                // The lock is created unlocked and taken with the GIL released. Waiting for it
                // with the GIL held could deadlock against a thread that owns remote_lock and is
                // itself waiting for the GIL.
                std::unique_lock lk(a.remote_lock, std::defer_lock);
                host::nogil([&] { lk.lock(); });
                items = py::list(table.attr("items")());
            } else {
                // An agent that is not the C++ class offers no lock known here, so the copy relies
                // on the GIL alone.
                items = py::list(table.attr("items")());
            }
            std::vector<RemoteAgent> out;
            for (py::handle kv : items) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
                py::object entry = pair[1];
                // One entry that is not a dict fails the whole call; no partial list is returned.
                if (!PyDict_Check(entry.ptr())) throw host::must_be("a remote agent entry", "dict", entry);
                py::dict e = py::reinterpret_borrow<py::dict>(entry);
                // A missing key becomes an empty Value instead of an error. The listing methods
                // later fill such gaps: None for host and port, 1.0 for trust, the current time
                // for last_seen.
                auto get = [&](const char* k) { return e.contains(k) ? to_value(e[k]) : Value(); };
                out.push_back(RemoteAgent{host::utf8_pass(py::str(pair[0])), get("host"), get("port"), get("trust"),
                                          get("last_seen")});
                // The key as the table holds it (an id need not be text).
                out.back().id = host::utf8_pass(py::str(pair[0]));
            }
            return out;
        } catch (py::error_already_set& e) {
            // The GIL guard is declared before the try block, so it still covers this handler, and
            // the Python error is inspected and translated with the GIL held.
            host::rethrow_host_error(e);
        }
    }
    std::int64_t broadcast_ping() override {
        return host::with_gil([&]() -> std::int64_t {
            py::object agent = agent_of(pipeline);
            // With no agent at all the lookup is made on None and gives None again, so that case
            // also ends in the 0 below. Otherwise the count is the length of what the agent's
            // method returns, which must therefore be a sized object.
            py::object ping = getattr_or_none(agent, "broadcast_ping");
            if (ping.is_none()) return 0;  // an agent without request handling pings nobody
            return static_cast<std::int64_t>(py::len(ping()));
        });
    }
    // Looks up the agent's coroutine function and starts it on the given loop, reporting the
    // result through done. A failure to find the function goes through done as well, so the caller
    // has one place to handle errors.
    CancelFn request_prediction(const Value& agent_id, const Value& texts, double timeout, const Value& loop,
                                Done done) override {
        Value fn;
        // The GIL is held for the lookup only. The guard sits inside the lambda, so it is released
        // before done or call_host runs.
        std::exception_ptr err = host::error_of([&] {
            py::gil_scoped_acquire gil;
            fn = to_value(agent_of(pipeline).attr("request_prediction_async"));
        });
        if (err) {
            done(Outcome::fail(err));
            // An empty cancel function is returned because the request has already finished with
            // its error and nothing is left to cancel.
            return {};
        }
        // The pointer refers into the caller's loop value, so it is used at once and not kept. A
        // value that carries no host object gives null, and an empty reference is passed in its
        // place.
        const HostRef* l = loop.host();
        return host::call_host(fn, {agent_id, texts, Value(timeout)}, l ? *l : HostRef(), std::move(done), 1);
    }
};

// ---- conversions -------------------------------------------------------------------------------

py::object time_of(double seconds) { return host::HostCodec<WallTime>::to(WallTime{seconds}); }

// Builds a new dict from the record at the time of the call. Its host, port and connected members
// are copies, so changing them in the dict does not by itself change the record p.
py::dict known_peer_to_host(const KnownPeer& p) {
    py::dict d;
    d["host"] = host::str_from_pass(p.host);
    d["port"] = p.port;
    d["sock"] = from_value(p.sock);
    d["last_seen"] = time_of(p.last_seen);
    d["connected"] = p.connected;
    return d;
}

KnownPeer known_peer_from_host(py::handle v) {
    if (!PyDict_Check(v.ptr())) throw host::must_be("a known peer", "dict", v);
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    KnownPeer p;
    p.host = host::utf8_pass(*host::text_arg(d["host"], "host", false, false));
    p.port = host::int_like(d["port"], "port");
    p.sock = d.contains("sock") ? to_value(d["sock"]) : Value();
    if (d.contains("last_seen")) {
        py::object t = d["last_seen"];
        // Takes both a datetime, by its timestamp() method, and plain seconds since the epoch. By
        // Python's rule a datetime without a time zone is read as local time.
        p.last_seen = py::hasattr(t, "timestamp") ? host::float_like(t.attr("timestamp")(), "last_seen")
                                                  : host::float_like(t, "last_seen");
    } else {
        // A peer given without a time counts as seen at this moment, so it does not start out
        // looking stale.
        p.last_seen = wall_time();
    }
    p.connected = d.contains("connected") && host::truth(d["connected"]);
    return p;
}

// The cast builds a new Python list, so appending to it leaves the C++ vector alone. A change has
// to be stored back through times_from_host.
py::list times_to_host(const std::vector<double>& v) { return py::cast(v); }
// Accepts any iterable of numbers, not only a list. The vector is built completely before it is
// returned, so a bad element raises without leaving a half-filled result behind.
std::vector<double> times_from_host(py::handle v) {
    std::vector<double> out;
    for (py::handle t : py::iter(v)) out.push_back(host::float_like(t, "a discovery time"));
    return out;
}

// The "last_seen" of a remote agent as ISO 8601 text: the entry's own time
// value, or the current local time.
py::object iso_of(const Value& v) {
    // A value that is present must have an isoformat method, as a datetime has; a bare number
    // raises AttributeError. Only a missing time is replaced by the current one.
    if (v.is_none()) return py::str(local_iso_now());
    return from_value(v).attr("isoformat")();
}
py::object or_none(const Value& v) { return v.is_none() ? py::object(py::none()) : from_value(v); }
// The default applies only when there is no value: a stored trust of 0 stays 0, while a missing or
// None trust reads as 1.0.
py::object trust_of(const Value& v) { return v.is_none() ? py::object(py::float_(1.0)) : from_value(v); }

// The signing text of a discovery message: its JSON with sorted keys, every
// character outside ASCII escaped, no fallback for values without a JSON form.
std::string signing_text(py::handle message) {
    // Signing and verifying both go through this function, so they agree byte for byte. Sorted
    // keys make {"b": 1, "a": 2} and {"a": 2, "b": 1} give the same text. A changed option here
    // invalidates signatures made by peers that still use the old form.
    pyjson::Options o;
    o.sort_keys = true;
    return host::json_dumps(message, o);
}

py::dict exact_dict(py::handle v, const char* name) {
    // The exact check refuses dict subclasses too. A subclass could override pop or item
    // assignment, which _verify_signature relies on to take the signature out and put it back.
    if (!PyDict_CheckExact(v.ptr())) throw host::must_be(name, "dict", v);
    return py::reinterpret_borrow<py::dict>(v);
}

// A known-peers file's "known_peers" list, or the built-in list when the file
// does not exist; a file that is no JSON object raises.
py::object load_peers(const std::optional<std::string>& path, std::initializer_list<std::pair<const char*, int>> builtin) {
    if (!path) throw TypeError("stat: path should be string, bytes, os.PathLike or integer, not NoneType");
    // The disk read runs without the GIL, so other Python threads continue meanwhile. An empty
    // result stands for a file that does not exist and leads to the built-in list.
    std::optional<std::string> text = host::nogil([&] { return Deployment::read_peers_file(*path); });
    if (!text) {
        // A new list of (host, port) tuples is made on each call, so a caller may change it
        // without affecting later calls.
        py::list out;
        for (auto& [h, p] : builtin) out.append(py::make_tuple(h, p));
        return out;
    }
    py::object doc = host::json_loads(*text);
    // A file holding a list such as [1, 2] is refused with "'list' object has no attribute 'get'",
    // the error Python code would raise when calling get on it.
    if (!PyDict_Check(doc.ptr()))
        throw AttributeError("'" + host::type_name(doc) + "' object has no attribute 'get'");
    py::dict d = py::reinterpret_borrow<py::dict>(doc);
    // An existing file without the key gives an empty list, not the built-in addresses, so {} is a
    // way to configure no peers. The value itself is returned without checking its kind or its
    // entries.
    return d.contains("known_peers") ? py::object(d["known_peers"]) : py::object(py::list());
}

// A coroutine of C++ work started on the awaiting loop (errors of the start
// itself end the coroutine with that error).
py::object async_op(std::function<CancelFn(const HostRef& loop, Done done)> start, const char* name) {
    // Wraps a C++ start function as a Python coroutine. The start gets the awaiting loop and a
    // completion callback, and returns the function that cancels the work. A start that uses
    // Python objects takes the GIL for itself, as the one in _health_monitor does.
    return host::make_coroutine(
        [start = std::move(start)](const HostRef& loop, Done done) -> CancelFn {
            // The callback is moved into shared storage because two places may need it: the work
            // itself on completion, and the handlers below if the start throws. Passing it on
            // directly would leave nothing to report the error with.
            auto shared = std::make_shared<Done>(std::move(done));
            try {
                // A start must not throw once it has called its completion, because the handlers
                // below would then complete the same coroutine a second time.
                return start(loop, [shared](Outcome o) { (*shared)(std::move(o)); });
            } catch (py::error_already_set& e) {
                (*shared)(Outcome::fail(host::host_error(host::error_value(e))));
            } catch (...) {
                (*shared)(Outcome::fail(std::current_exception()));
            }
            return {};
        },
        name);
}

// ---- cycle collection ----------------------------------------------------------------------------

void traverse_deployment(PyDeployment& s, host::GcVisit& visit) {
    // This list has to match the one in clear_deployment. An object left out here hides its
    // reference from the collector, and a deployment in a cycle through it is never freed.
    for (py::object* o : {&s.pipeline, &s.manager, &s.peer_agent, &s.async_manager, &s.result_queue, &s.worker_pool,
                          &s.security_map, &s.resolved_level, &s.peer_tasks, &s.identified_peers})
        visit(*o);
    // The run state is visited through a function stored beside it, so this code needs no
    // knowledge of its type. Either pointer may be null, and then nothing is visited.
    if (s.run && s.run_visit) s.run_visit(s.run, visit);
    if (s.core) {
        // The core knows its ports only by their interface, so a cast finds the host-backed kind.
        // Another implementation gives null and is skipped.
        if (auto* m = dynamic_cast<HostManagerPort*>(s.core->manager_port().get())) {
            visit(m->async_manager);
            visit(m->pipeline);
        }
        if (auto* a = dynamic_cast<HostAgentPort*>(s.core->agent_port().get())) visit(a->pipeline);
    }
}

// Breaks cycles by dropping the references that traverse_deployment reports. Members are set to
// None, not to a null handle, so that an attribute read after clearing still finds a valid Python
// object.
void clear_deployment(PyDeployment& s) {
    for (py::object* o : {&s.pipeline, &s.manager, &s.peer_agent, &s.async_manager, &s.result_queue, &s.worker_pool,
                          &s.security_map, &s.resolved_level, &s.peer_tasks, &s.identified_peers})
        *o = py::none();
    if (s.run && s.run_clear) s.run_clear(s.run);
    if (s.core) {
        // The core is shared and may outlive this object, for instance inside a coroutine that
        // holds it. Its ports are therefore emptied in place instead of just letting go of the
        // core.
        if (auto* m = dynamic_cast<HostManagerPort*>(s.core->manager_port().get())) {
            m->async_manager = HostRef();
            m->pipeline = HostRef();
        }
        if (auto* a = dynamic_cast<HostAgentPort*>(s.core->agent_port().get())) a->pipeline = HostRef();
    }
}

// ---- the shutdown event ------------------------------------------------------------------------

struct EventRef {
    // Shared ownership keeps the event valid while Python holds the handle, even after the
    // deployment itself has been destroyed.
    std::shared_ptr<DeployEvent> event;
};

// ---- construction ------------------------------------------------------------------------------

std::string text_of(py::handle v, const char* name) {
    // Accepts str and its subclasses and raises for anything else. The constructor also calls it
    // just for this check and drops the text it returns.
    if (!PyUnicode_Check(v.ptr())) throw host::must_be(name, "str", v);
    return host::utf8_pass(py::reinterpret_borrow<py::str>(v));
}

// None becomes an empty optional, while "" stays a present but empty text; callers that treat the
// two alike must test the length. The Python str itself is returned, so it can be handed on to
// host objects as given.
std::optional<py::str> opt_text(py::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    if (!PyUnicode_Check(v.ptr())) throw host::must_be(name, "str or None", v);
    return py::reinterpret_borrow<py::str>(v);
}

// The discovery secret: DISCOVERY_SECRET when it is set and not empty, else
// the module setting DEFAULT_DISCOVERY_SECRET when it is a non-empty text,
// else none (discovery stays off).
std::optional<std::string> discovery_secret() {
    // The text is copied at once, because the pointer getenv returns may become invalid when the
    // environment changes.
    if (const char* env = std::getenv("DISCOVERY_SECRET"); env && *env) return std::string(env);
    // The module setting is read while a deployment is being built, so it must be assigned before
    // the constructor runs. A setting that is not text is ignored without an error.
    py::object setting = host::package_attr("DEFAULT_DISCOVERY_SECRET");
    if (PyUnicode_Check(setting.ptr()) && PyUnicode_GET_LENGTH(setting.ptr()) > 0)
        return host::utf8(py::reinterpret_borrow<py::str>(setting));
    return std::nullopt;
}

// Builds the components in dependency order: the prediction manager before the fallback peer and
// the async manager that take it, the security level before the async manager, and the core last
// because its ports wrap the async manager. From step 2 on the caller's pipeline is modified, and
// an exception does not undo that, which is why the argument checks come first.
std::unique_ptr<PyDeployment> construct(py::object pipeline, py::handle memory_name, py::handle filename,
                                        py::handle target_title, py::handle label_name, py::handle security_level,
                                        py::handle enable_peers, py::handle trusted_networks, py::handle secret_key,
                                        py::handle peer_discovery_port, py::handle shared_auth_token,
                                        py::handle /*predict_manager*/, py::handle peer_config,
                                        py::handle consecutive_peer_config) {
    // 1. Every argument is checked before anything changes, the shared token
    // against the key manager's rule too.
    text_of(memory_name, "memory_name");
    py::str file = py::reinterpret_borrow<py::str>(filename);
    text_of(filename, "filename");
    text_of(target_title, "target_title");
    text_of(label_name, "label_name");
    const std::string level_name = text_of(security_level, "security_level");
    const bool peers_on = host::truth(enable_peers);
    // Only a real list or None is accepted, so a tuple of networks raises. The entries are not
    // checked here; step 11 sorts out those that are not text.
    if (!trusted_networks.is_none() && !PyList_Check(trusted_networks.ptr()))
        throw host::must_be("trusted_networks", "list or None", trusted_networks);
    auto secret = opt_text(secret_key, "secret_key");
    auto token = opt_text(shared_auth_token, "shared_auth_token");
    const std::int64_t port = host::int_like(peer_discovery_port, "peer_discovery_port");
    auto peer_config_name = opt_text(peer_config, "peer_config");
    auto consecutive = opt_text(consecutive_peer_config, "consecutive_peer_config");
    // None and "" both mean that no cluster token is set up, and neither is measured against the
    // minimum length. They still differ in step 7, where "" is passed to the async manager as its
    // api_key and None as no key.
    const bool use_token = token && PyUnicode_GET_LENGTH(token->ptr()) > 0;
    if (use_token) {
        // The length is counted in characters, not in UTF-8 bytes, so an accented letter counts
        // once.
        if (PyUnicode_GET_LENGTH(token->ptr()) < ApiKeyManager::MIN_KEY_LENGTH)
            throw SecurityError("[-] Provided key must be a string of at least " +
                                std::to_string(ApiKeyManager::MIN_KEY_LENGTH) + " characters");
        (void)host::utf8(*token);  // a lone surrogate is the host's UnicodeEncodeError, before any change
    }

    auto self = std::make_unique<PyDeployment>();
    // 2. The pipeline answers without console questions.
    self->pipeline = pipeline;
    pipeline.attr("autonomous") = true;
    // 3. The prediction manager loads the labelled examples.
    self->manager = host::package_class("PipelinePredictionManager")(pipeline, filename, target_title, label_name);
    // 4. The fallback peer; without a secret of the caller's it gets a fresh
    // random one of its own (never shown).
    py::object peer_secret = secret ? py::object(*secret) : py::object(py::str(rnd::token_hex(32)));
    // The fallback peer listens 100 above the discovery port. With the default 5555 that is 5655,
    // one of the two built-in addresses in _load_consecutive_known_peers, so changing the offset
    // means changing that list as well.
    self->peer_agent = host::package_class("ConsecutivePeerAgent")(
        py::arg("peer_id") = pipeline.attr("memory_name"), py::arg("port") = port + 100,
        py::arg("secret_key") = peer_secret, py::arg("manager") = self->manager, py::arg("pipeline") = pipeline);
    peer_secret = py::none();
    // 5-6. The security level: only the upper-case member names; any other text is PRODUCTION.
    py::dict levels;
    levels["DEVELOPMENT"] = host::enum_member(SecurityLevel::DEVELOPMENT);
    levels["STAGING"] = host::enum_member(SecurityLevel::STAGING);
    levels["PRODUCTION"] = host::enum_member(SecurityLevel::PRODUCTION);
    levels["HARDENED"] = host::enum_member(SecurityLevel::HARDENED);
    self->security_map = levels;
    // The lookup is case-sensitive: "STAGING" finds its member, while "staging" is not in the map
    // and resolves to PRODUCTION without an error.
    self->resolved_level = levels.contains(level_name.c_str()) ? py::object(levels[level_name.c_str()])
                                                               : host::enum_member(SecurityLevel::PRODUCTION);
    // The pipeline, its agent and the async manager all get the same resolved member, and the
    // first two get it before the manager is built from the pipeline.
    pipeline.attr("security_level") = self->resolved_level;
    py::object agent = getattr_or_none(pipeline, "distribution");
    if (!agent.is_none()) agent.attr("security_level") = self->resolved_level;
    // 7. The async manager.
    self->async_manager = host::package_class("PipelineAsyncManager")(
        pipeline, self->manager, py::arg("security_level") = self->resolved_level,
        py::arg("api_key") = token ? py::object(*token) : py::object(py::none()), py::arg("max_workers") = 4,
        py::arg("task_timeout") = 30, py::arg("max_retries") = 3);
    // 9. The cluster's shared token.
    if (use_token) {
        if (!agent.is_none()) {
            // The one token serves the agent in both roles, for authentication and as its secret
            // key, so every member of a cluster must be started with the same text.
            agent.attr("auth_token") = *token;
            agent.attr("secret_key") = *token;
        }
        // This is the attribute get_api_key reads, so after this step that method returns the
        // shared token.
        self->async_manager.attr("_default_api_key") = *token;
        py::object keys = self->async_manager.attr("api_key_manager");
        // Emptying the table first drops keys the manager already held, which leaves the shared
        // token registered below as the one entry. Without this step an earlier key would stay in
        // the table beside it.
        keys.attr("keys") = py::dict();
        py::dict meta;
        meta["type"] = "shared";
        meta["source"] = "cluster";
        keys.attr("generate_key")(meta, py::arg("key_value") = *token);
        io::print("[🔑] Using shared auth token for entire cluster");
    }
    // 10. The request registry and its workers.
    self->result_queue = host::package_class("AsyncResultQueue")(py::arg("max_size") = 1000);
    // The pool is given the queue, so the queue has to be created first.
    self->worker_pool = host::package_class("WorkerPool")(self->result_queue, py::arg("num_workers") = 4);
    self->peer_tasks = py::list();
    self->identified_peers = py::list();

    // 11-12. Discovery settings and the peer tables.
    DeploymentSettings s;
    s.peer_config_name = peer_config_name ? std::optional(host::utf8_pass(*peer_config_name)) : std::nullopt;
    // An empty consecutive_peer_config counts as not given and takes the default file name. An
    // empty peer_config is kept as an empty path, and None is kept as no path, which makes
    // _load_known_peers raise TypeError.
    s.consecutive_peer_config = (consecutive && PyUnicode_GET_LENGTH(consecutive->ptr()) > 0)
                                    ? host::utf8_pass(*consecutive)
                                    : std::string(kConsecutivePeerConfigFile);
    s.enable_peers = peers_on;
    s.peer_discovery_port = port;
    if (!trusted_networks.is_none()) {
        std::vector<std::optional<std::string>> nets;
        for (py::handle n : trusted_networks)
            nets.push_back(PyUnicode_Check(n.ptr()) ? std::optional(host::utf8_pass(py::reinterpret_borrow<py::str>(n)))
                                                    : std::nullopt);
        s.trusted_networks = std::move(nets);
    }
    // Resolved once for this deployment and stored in its settings; a later change to the
    // environment or the module setting is not picked up here.
    s.discovery_secret = discovery_secret();
    if (!s.discovery_secret)
        io::log_warning("[=] Peer discovery is off: no discovery secret (set DISCOVERY_SECRET or "
                        "DEFAULT_DISCOVERY_SECRET)");
    auto mp = std::make_shared<HostManagerPort>();
    // The ports hold the finished host objects, so this must come after step 7; wrapped earlier,
    // the async manager would not exist yet.
    mp->async_manager = wrap(self->async_manager);
    mp->pipeline = wrap(pipeline);
    auto ap = std::make_shared<HostAgentPort>();
    ap->pipeline = wrap(pipeline);
    // The core is constructed with the GIL released, so nothing in that constructor may touch
    // Python without taking the GIL again. The references captured by the lambda are fine because
    // it runs before this function goes on.
    self->core = host::nogil([&] { return std::make_shared<Deployment>(std::move(s), mp, ap); });
    return self;
}

}  // namespace

VK_BIND_SUPPORT(_DeploymentEvent) {
    py::class_<EventRef> c(m, "_DeploymentEvent", "The deployment's shutdown event: set by shutdown, cleared by start.");
    // The GIL is released so that a waiter which needs it on another thread is not held up while
    // set runs.
    c.def("set", [](EventRef& e) { host::nogil([&] { e.event->set(); }); }, "Sets the event; its waiters wake.");
    c.def("clear", [](EventRef& e) { e.event->clear(); }, "Clears the event.");
    c.def("is_set", [](EventRef& e) { return e.event->is_set(); }, "Whether the event is set.");
    c.def("wait", [](EventRef& e) -> host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, bool]"> {
        // The coroutine captures the event itself rather than the Python handle, so it can go on
        // waiting after that handle has been dropped.
        auto ev = e.event;
        return host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, bool]">(async_op(
            [ev](const HostRef&, Done done) -> CancelFn {
                // Setting the event and cancelling the wait can happen at the same time on two
                // threads. The first exchange returns false and wins the right to complete; the
                // other sees true and does nothing, so the coroutine is completed just once.
                auto once = std::make_shared<std::atomic<bool>>(false);
                auto shared = std::make_shared<Done>(std::move(done));
                const std::uint64_t id = ev->on_set([once, shared] {
                    if (!once->exchange(true)) (*shared)(Outcome::of(Value(true)));
                });
                // The callback is unregistered first, then the flag decides. If the event fired in
                // between, its True stands and the cancellation adds nothing; otherwise the waiter
                // ends with CancelledError.
                return [ev, id, once, shared] {
                    ev->forget(id);
                    if (!once->exchange(true)) (*shared)(Outcome::fail_with(CancelledError()));
                };
            },
            "_DeploymentEvent.wait"));
    }, "Waits until the event is set; True.");
}

VK_BIND_SUPPORT(_testing_deployment) {
    py::module_ t = m.attr("_testing");
    t.def("deployment_time_scale", [](py::object scale) {
        // The old factor is read before the new one is stored, so a test can keep the returned
        // value and pass it back later to restore it. Calling with None only reads. The factor
        // belongs to the process, not to one deployment.
        const double old = deployment_time_scale();
        if (!scale.is_none()) set_deployment_time_scale(host::float_like(scale, "scale"));
        return old;
    }, py::arg("scale") = py::none(), "Scales the deployment's fixed pauses (the health interval); returns the old factor.");
}

VK_BIND_SUPPORT(_DeploymentTables) {
    // Values cross between C++ and Python through the two conversion functions, so a peer stored
    // from Python goes through known_peer_from_host and fails there if it lacks a host or a port.
    host::bind_live_map<KnownPeer>(m, "_KnownPeers", "The deployment's known peers by \"host:port\" (a live view).",
                                   "known peers", &known_peer_to_host, &known_peer_from_host);
    host::bind_live_map<std::vector<double>>(m, "_DiscoveryRequests",
                                             "Discovery reply times by sender address (a live view).",
                                             "discovery requests", &times_to_host, &times_from_host);
}

VK_BIND(CohesiveAgentDeployment) {
    using D = PyDeployment;
    // The discovery secret every deployment of a cluster shares, when the
    // environment gives none (DISCOVERY_SECRET); unset, discovery is off.
    m.attr("DEFAULT_DISCOVERY_SECRET") = py::none();
    py::class_<D> c(m, "CohesiveAgentDeployment", host::gc_support<D>(&traverse_deployment, &clear_deployment),
                    "Runs one pipeline as a cooperating prediction agent: its async manager, result queue, worker "
                    "pool, fallback peer and peer links.");
    // The defaults of the two file arguments behave differently: leaving out peer_config names a
    // file, while leaving out consecutive_peer_config passes None, which the constructor replaces
    // with its default name.
    c.def(py::init(&construct), py::arg("pipeline"), py::arg("memory_name"), py::arg("filename"),
          py::arg("target_title"), py::arg("label_name"), py::arg("security_level") = "PRODUCTION",
          py::arg("enable_peers") = true, py::arg("trusted_networks") = py::none(), py::arg("secret_key") = py::none(),
          py::arg("peer_discovery_port") = 5555, py::arg("shared_auth_token") = py::none(),
          py::arg("predict_manager") = py::none(), py::arg("peer_config") = "peer_config.json",
          py::arg("consecutive_peer_config") = py::none());

    // ---- attributes ----
    c.def_readonly("pipeline", &D::pipeline);
    // Read-only stops Python from rebinding these attributes, not from changing the objects behind
    // them: appending to _peer_tasks changes the deployment's own list.
    c.def_readonly("manager", &D::manager);
    c.def_readonly("_peer_agent", &D::peer_agent);
    c.def_readonly("security_map", &D::security_map);
    c.def_readonly("resolved_level", &D::resolved_level);
    c.def_readonly("async_manager", &D::async_manager);
    c.def_readonly("result_queue", &D::result_queue);
    c.def_readonly("worker_pool", &D::worker_pool);
    c.def_readonly("_peer_tasks", &D::peer_tasks);
    c.def_readonly("identified_peers", &D::identified_peers);
    c.def_property_readonly("peer_config_name", [](D& s) -> py::object {
        return s.core->peer_config_name ? py::object(host::str_from_pass(*s.core->peer_config_name)) : py::none();
    });
    c.def_property_readonly("consecutive_peer_config",
                            [](D& s) { return host::str_from_pass(s.core->consecutive_peer_config); });
    c.def_property_readonly("peer_discovery_port", [](D& s) { return s.core->peer_discovery_port; });
    // Registers a read-write boolean over an atomic member of the core. The member pointer is
    // captured by value because the accessors outlive this function. The setter goes by truth
    // value, so a non-empty text such as "no" sets true.
    auto flag = [&c](const char* name, std::atomic<bool> Deployment::*member) {
        c.def_property(
            name, [member](D& s) { return ((*s.core).*member).load(); },
            [member](D& s, py::handle v) { ((*s.core).*member) = host::truth(v); });
    };
    flag("enable_peers", &Deployment::enable_peers);
    flag("discovery_enabled", &Deployment::discovery_enabled);
    flag("discovery", &Deployment::discovery);
    flag("peer_discovery_broadcast", &Deployment::peer_discovery_broadcast);
    flag("discovery_broadcast_only_trusted_network", &Deployment::discovery_broadcast_only_trusted_network);
    // As flag, but for whole numbers, and without a range check. The setter keeps the name pointer
    // for its error message, so the name must be a string literal or live equally long.
    auto number = [&c](const char* name, std::atomic<std::int64_t> Deployment::*member) {
        c.def_property(
            name, [member](D& s) { return ((*s.core).*member).load(); },
            [member, name](D& s, py::handle v) { ((*s.core).*member) = host::int_like(v, name); });
    };
    number("discovery_rate_limit", &Deployment::discovery_rate_limit);
    number("attempt", &Deployment::attempt);
    number("max_attempts", &Deployment::max_attempts);
    c.def_property_readonly("discovery_secret", [](D& s) -> py::object {
        auto t = s.core->discovery_secret_text();
        return t ? py::object(host::str_from_pass(*t)) : py::object(py::none());
    });
    c.def_property_readonly("trusted_networks", [](D& s) -> py::object {
        // None and an empty list are different settings: None means the argument was not given, an
        // empty list that it was given without entries.
        if (!s.core->trusted_networks) return py::none();
        py::list out;
        for (const auto& n : *s.core->trusted_networks)
            out.append(n ? py::object(host::str_from_pass(*n)) : py::object(py::none()));
        return out;
    });
    c.def_property_readonly("local_ips", [](D& s) { return py::cast(s.core->local_ips); });
    c.def_property_readonly("_connecting_to", [](D& s) {
        // The set is copied under the lock, so the result is a snapshot and changing it does not
        // affect the deployment. The lock is taken with the GIL held, so code that owns
        // connecting_mu must not wait for the GIL.
        std::lock_guard lk(s.core->connecting_mu);
        return py::set(py::cast(s.core->connecting_to));
    });
    c.def_property_readonly("_known_peers", [](D& s) -> host::Typed<"Veskarim._KnownPeers"> {
        // Each read makes a new view object over the same table, so two views show each other's
        // changes but are not the same Python object.
        return py::cast(host::LiveMap<KnownPeer>{s.core->known_peers});
    });
    c.def_property_readonly("_discovery_requests", [](D& s) -> host::Typed<"Veskarim._DiscoveryRequests"> {
        return py::cast(host::LiveMap<std::vector<double>>{s.core->discovery_requests});
    });
    c.def_property_readonly("_shutdown_event", [](D& s) -> host::Typed<"Veskarim._DeploymentEvent"> {
        return py::cast(EventRef{s.core->shutdown_event});
    });

    // ---- discovery helpers ----
    c.def("_is_trusted_network", [](D& s, py::handle client_ip) {
        const std::string ip = text_of(client_ip, "client_ip");
        return s.core->is_trusted(ip);
    }, py::arg("client_ip"), "Whether an address lies in one of the trusted networks (strict network forms).");
    c.def("_get_local_ips", [](D&) { return py::cast(host::nogil([] { return local_ipv4_addresses(); })); },
          "This host's IPv4 addresses, each once, \"127.0.0.1\" always among them.");
    c.def("_check_discovery_rate_limit", [](D& s, py::handle client_ip) {
        // The address is copied into a C++ string first, because no Python object may be touched
        // while the GIL is released below.
        const std::string ip = text_of(client_ip, "client_ip");
        return host::nogil([&] { return s.core->check_discovery_rate_limit(ip); });
    }, py::arg("client_ip"), "Admits one discovery reply of an address, at most discovery_rate_limit a minute.");
    c.def("_create_discovery_response", [](D& s) {
        // The reply has no signature member. The caller signs it once all its members are final,
        // since a member added or changed afterwards makes _verify_signature return False.
        py::dict d;
        d["type"] = "DISCOVERY_RESPONSE";
        d["version"] = "1.0";
        d["port"] = s.core->peer_discovery_port;
        d["requires_auth"] = true;
        d["timestamp"] = wall_time();
        return d;
    }, "An unsigned discovery reply: type, version, port, requires_auth, timestamp.");
    c.def("_sign_message", [](D& s, py::handle message) {
        // Every member present is signed, so the signature must be computed before it is stored in
        // the message. _verify_signature takes that member out and signs the rest: if {"a": 1}
        // signs to h, then {"a": 1, "signature": h} verifies.
        const std::string text = signing_text(exact_dict(message, "message"));
        return s.core->sign(text);
    }, py::arg("message"), "HMAC-SHA256 (hex) of a message's JSON with sorted keys under the discovery secret.");
    c.def("_verify_signature", [](D& s, py::handle message) {
        py::dict d = exact_dict(message, "message");
        // A message without a signature is simply not valid and gives False. A signature of the
        // wrong type, by contrast, raises below.
        if (!d.contains("signature")) return false;
        // This removes the member from the caller's own dict, not from a copy. It therefore has to
        // be put back on both paths, also when a value without a JSON form makes the serialisation
        // raise.
        py::object sig = d.attr("pop")("signature");
        std::string text;
        try {
            text = signing_text(d);
        } catch (...) {
            d["signature"] = sig;
            throw;
        }
        d["signature"] = sig;  // back in place, now last
        // Both checks raise the errors Python's hmac.compare_digest gives for such operands. They
        // come after the signature has been restored, so the caller's message is whole when they
        // raise.
        if (!PyUnicode_Check(sig.ptr()))
            throw TypeError("unsupported operand types(s) or combination of types: 'str' and '" +
                            host::type_name(sig) + "'");
        if (!PyUnicode_IS_ASCII(sig.ptr()))
            throw TypeError("comparing strings with non-ASCII characters is not supported");
        return s.core->verify(text, host::utf8(py::reinterpret_borrow<py::str>(sig)));
    }, py::arg("message"), "Whether a message's \"signature\" is that of its other members, compared in constant time.");

    // ---- files ----
    c.def("_load_known_peers", [](D& s) {
        io::print("[==] Loading known peers from config: " +
                  (s.core->peer_config_name ? *s.core->peer_config_name : std::string("None")));
        return load_peers(s.core->peer_config_name, {{"127.0.0.1", 5555}, {"127.0.0.1", 5556}});
    }, "The known peers of the known-peers file, or the built-in two local addresses when it does not exist.");
    c.def("_load_consecutive_known_peers", [](D& s) {
        return load_peers(s.core->consecutive_peer_config, {{"127.0.0.1", 5656}, {"127.0.0.1", 5655}});
    }, "The fallback peers of the fallback-peers file, or the built-in two local addresses when it does not exist.");
    c.def("save_peer_config", [](D& s, py::handle peers) {
        host::check_kind(peers, "peers", host::Kind::List);
        py::dict doc;
        doc["known_peers"] = peers;
        pyjson::Options o;
        o.indent = 2;
        // The JSON text and the count are produced while the GIL is held; the write then needs no
        // Python object and can run without it. A peer that cannot be serialised raises here,
        // before the file is touched.
        const std::string text = host::json_dumps(doc, o);
        const std::size_t n = py::len(peers);
        host::nogil([&] { s.core->save_peer_config(text, n); });
    }, py::arg("peers"), "Writes the known peers to the known-peers file (atomically, 2-space indented JSON).");

    // ---- peers, status and keys ----
    c.def("list_peers", [](D& s) {
        auto peers = host::nogil([&] { return s.core->list_peers(); });
        py::list out;
        for (const auto& p : peers) {
            py::dict d;
            d["agent_id"] = host::str_from_pass(p.id);
            d["host"] = or_none(p.host);
            d["port"] = or_none(p.port);
            // Entries without a trust are listed with 1.0, and those without a time with the
            // moment of this call, so such a peer appears freshly seen on each listing.
            d["trust"] = trust_of(p.trust);
            d["last_seen"] = iso_of(p.last_seen);
            out.append(d);
        }
        return out;
    }, "The connected agents but \"local\", port 0 and the agent's own port: agent_id, host, port, trust, last_seen.");
    c.def("get_peers_status", [](D& s) {
        // The port takes the GIL for itself, so it can be called with the GIL released.
        auto agents = host::nogil([&] { return s.core->agent_port()->remote_agents(); });
        py::dict out, remote;
        for (const auto& a : agents) {
            py::dict d;
            d["host"] = or_none(a.host);
            d["port"] = or_none(a.port);
            d["trust"] = trust_of(a.trust);
            // Ids are keyed by their text. Agents stored under 1 and "1" therefore share one entry
            // here, the later one winning, while connected_peers still counts both.
            remote[host::str_from_pass(a.id)] = d;
        }
        out["connected_peers"] = agents.size();
        // Unlike the other two members, which are fixed at the time of the call, this one goes on
        // following the table after the status has been returned.
        out["known_peers"] = py::cast(host::LiveMap<KnownPeer>{s.core->known_peers});
        out["remote_agents"] = remote;
        return out;
    }, "connected_peers (the agent's table, \"local\" included), known_peers (live) and remote_agents.");
    c.def("get_queue_stats", [](D& s) {
        io::log_info("[=] Fetching result queue stats...");
        return s.result_queue.attr("get_metrics")();
    }, "The result queue's metrics.");
    c.def("get_api_key", [](D& s) -> py::object {
        // A manager without the attribute gives None, the same as one whose key is None. Any other
        // value that is not text raises instead of being passed on as a key.
        py::object k = getattr_or_none(s.async_manager, "_default_api_key");
        if (!k.is_none() && !PyUnicode_Check(k.ptr())) throw host::must_be("the default API key", "str or None", k);
        return k;
    }, "The async manager's default API key, or None.");
    // The probe may block for its full second, so it runs with the GIL released and other Python
    // threads continue.
    c.def("_is_server_listening", [](D& s) { return host::nogil([&] { return s.core->is_server_listening(); }); },
          "Whether something accepts TCP connections on 127.0.0.1 at the discovery port (1 s probe).");

    // ---- running work ----
    host::def_op(c, "_prediction_worker", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, client_ip: str | None = None",
                 "typing.Any",
                 [](D& s, py::args args, py::kwargs kwargs) {
        auto a = host::bind_op("_prediction_worker",
                               {{"texts", host::Kind::Any},
                                {"api_key", host::Kind::TextOrNone, py::none()},
                                {"client_ip", host::Kind::TextOrNone, py::none()}},
                               args, kwargs);
        py::object texts = a[0];
        py::object request;
        if (PyDict_Check(texts.ptr()) || PyUnicode_Check(texts.ptr())) {
            // A request goes down the advanced road, a text down the text road
            // (the pipeline's own prediction of it, labelled by its own classes).
            request = texts;
        } else if (PyList_Check(texts.ptr())) {
            // Titles: predicted with the prediction manager's label map.
            py::list titles;
            // Each title is paired with None because its label is not known: ["a", "b"] becomes
            // [("a", None), ("b", None)]. An empty list gives a request without titles.
            for (py::handle t : texts) titles.append(py::make_tuple(t, py::none()));
            py::dict d;
            d["test_titles"] = titles;
            // The label map is read from the manager for each request, so a map replaced there is
            // used from the next call on.
            d["label_map"] = s.manager.attr("label_map");
            d["rules"] = py::list();
            d["X"] = py::none();
            d["y"] = py::none();
            request = d;
        } else {
            throw host::must_be("texts", "a PredictionTexts dict, str or list", texts);
        }
        // All three values are converted while the GIL is still held, since the call below starts
        // without it.
        Value req = to_value(request), key = to_value(a[1]), ip = to_value(a[2]);
        auto port = s.core->manager_port();
        // The port's predict takes the GIL only once it is inside, so the caller gives it up first
        // and takes it back to convert the result.
        Value out = host::nogil([&] { return port->predict(req, key, ip); });
        return from_value(out);
    }, "The worker pool's prediction function: the async manager's advanced prediction of a request, a text or a "
       "list of texts.");
    host::def_op(c, "_health_monitor", "",
                 "collections.abc.Coroutine[typing.Any, typing.Any, None]",
                 [](D& s, py::args args, py::kwargs kwargs) -> Awaitable {
        // Binding against an empty parameter list rejects any argument right at the call, before a
        // coroutine exists.
        host::bind_op("_health_monitor", {}, args, kwargs);
        // The coroutine holds the core weakly, so a monitor that was created but never awaited
        // does not keep a deployment alive. If the core is gone when the monitor starts, it ends
        // at once with None.
        std::weak_ptr<Deployment> weak = s.core;
        return Awaitable(async_op(
            [weak](const HostRef& loop, Done done) -> CancelFn {
                auto core = weak.lock();
                if (!core) {
                    done(Outcome::of(Value()));
                    return {};
                }
                // Taken after core is declared, so it is released before core is. If this happens
                // to be the last reference, the deployment is then destroyed without this guard
                // holding the GIL.
                py::gil_scoped_acquire gil;
                ExecutorRef ex = host::host_executor(unwrap(loop));
                return core->health_monitor(std::move(ex), std::move(done));
            },
            "CohesiveAgentDeployment._health_monitor"));
    }, "Logs the async manager's statistics (and pings the peers) every 30 s until the deployment shuts down.");
    host::def_op(c, "_request_peer_prediction_async", "agent_id: typing.Any, texts: typing.Any",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]",
                 [](D& s, py::args args, py::kwargs kwargs) -> OptDictAwaitable {
        auto a = host::bind_op("_request_peer_prediction_async",
                               {{"agent_id", host::Kind::Any}, {"texts", host::Kind::Any}}, args, kwargs);
        Value id = to_value(a[0]), texts = to_value(a[1]);
        // The text form is made here, where the GIL is held, because the start function below does
        // not take it. The id itself is passed along unchanged, since a table key need not be
        // text.
        std::string id_text = host::utf8_pass(py::str(a[0]));
        // A strong reference, unlike the weak one in _health_monitor: the core stays alive as long
        // as this coroutine holds it.
        auto core = s.core;
        return OptDictAwaitable(async_op(
            [core, id, texts, id_text](const HostRef& loop, Done done) -> CancelFn {
                // The loop is passed as a Value because that is the form
                // HostAgentPort::request_prediction takes, which gets the host reference back out
                // with host().
                return core->request_peer_prediction(id, id_text, texts, Value(loop), std::move(done));
            },
            "CohesiveAgentDeployment._request_peer_prediction_async"));
    }, "Asks one connected agent for a prediction within 5 s; None when it fails.");
    host::def_op(c, "predict_with_peer_consecutive", "texts: typing.Any, api_key: str | None = None, method: str = 'advanced'",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> DictAwaitable {
        auto a = host::bind_op("predict_with_peer_consecutive",
                               {{"texts", host::Kind::Any},
                                {"api_key", host::Kind::TextOrNone, py::none()},
                                {"method", host::Kind::Text, py::str("advanced")}},
                               args, kwargs);
        // The texts are converted now and captured by value, because the flow runs only after this
        // function has returned and its arguments are gone.
        Value texts = to_value(a[0]);
        return DictAwaitable(vk::bindings::flow_coroutine(self, [texts](vk::bindings::HostLinks& h) {
            return agents::fallback_prediction(h, texts);
        }, "CohesiveAgentDeployment.predict_with_peer_consecutive"));
    }, "The fallback peer's ensemble over the fallback-peers file: prediction, confidence, source, fallback.");

    // Receives the same class object, so whatever it defines becomes part of
    // CohesiveAgentDeployment beside the members above.
    vk::bindings::bind_deployment_run(c);
}
