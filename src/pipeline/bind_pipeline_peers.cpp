// IntegratedPipeline's peer controls (connect_peers, get_network_status,
// broadcast_to_peers, shutdown, shutdown_async, init_distributed) and its peer
// menu. The pipeline reaches its agent only through AgentPort, implemented
// here over whatever object `distribution` holds.
#include <asio/post.hpp>

#include "core/console.hpp"
#include "core/event_loop.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/hooks.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::pipeline;
using namespace vk::pipeline::bind;

namespace {

using Awaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]">;
using NoneAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]">;

// The agent as the host holds it. Every call takes the GIL; host errors come
// back as HostError.
class HostAgent final : public AgentPort {
public:
    // Both objects are stored as HostRef and unwrapped inside with_gil, so the methods below can
    // be called by code that runs without the GIL, as peer_menu does.
    HostAgent(py::object agent, py::object self) : agent_(host::wrap(std::move(agent))), self_(host::wrap(std::move(self))) {}

    // The values become host objects inside the GIL scope, and type and agreement go by keyword,
    // so the agent's method must keep those two parameter names.
    Value peer_request(const Value& probs, const Value& attn, const Value& ids, const std::string& type,
                       const Value& agreement) override {
        return host::with_gil([&] {
            return host::to_value(agent().attr("_handle_peer_agent_request")(
                host::from_value(probs), host::from_value(attn), host::from_value(ids), py::arg("type") = type,
                py::arg("agreement") = host::from_value(agreement)));
        });
    }
    std::vector<Value> broadcast_ping(std::string& shown) override {
        return host::with_gil([&] {
            py::object alive = agent().attr("broadcast_ping")();
            // The text of the answer is taken before its truth is tested, so shown is filled even
            // when nobody replied; an empty list, for instance, gives "[]" and no ids.
            shown = host::utf8_pass(py::str(alive));
            std::vector<Value> ids;
            // A None answer cannot be iterated, so a false answer skips the loop and yields an
            // empty vector.
            if (host::truth(alive))
                for (auto id : alive) ids.push_back(host::to_value(id));
            return ids;
        });
    }
    bool server_running() override {
        return host::with_gil([&] {
            py::object a = agent();
            // Either flag is enough, and an attribute the agent lacks counts as False, so agents
            // that carry just one of the two still work.
            return host::truth(py::getattr(a, "_server_started", py::bool_(false))) ||
                   host::truth(py::getattr(a, "running", py::bool_(false)));
        });
    }
    void start_server() override {
        host::with_gil([&] { agent().attr("start_server")(); });
    }
    bool connect_to_agent(const std::string& address, std::int64_t port) override {
        return host::with_gil([&] { return host::truth(agent().attr("connect_to_agent")(address, port)); });
    }
    std::vector<Value> remote_agent_ids() override {
        return host::with_gil([&] {
            std::vector<Value> ids;
            // remote_agents is keyed by agent id, as the lookup in remote_entry shows, so
            // iterating it gives the ids and not the entries.
            for (auto id : agent().attr("remote_agents")) ids.push_back(host::to_value(id));
            return ids;
        });
    }
    std::string remote_host(const Value& agent_id) override {
        return host::with_gil([&] {
            py::object entry = remote_entry(agent_id);
            // An unknown agent and an entry without a host both come back as an empty string;
            // callers cannot tell the two apart.
            if (entry.is_none()) return std::string();
            py::object h = entry.attr("get")("host");
            return h.is_none() ? std::string() : host::utf8_pass(py::str(h));
        });
    }
    // Gives the trust kept for one agent, or nullopt when there is no entry, no "trust" key, or a
    // value that float_like refuses with a TypeError. The entry lookup stands outside the try, so
    // its errors still reach the caller.
    std::optional<double> kept_trust(const Value& agent_id) override {
        return host::with_gil([&]() -> std::optional<double> {
            py::object entry = remote_entry(agent_id);
            if (entry.is_none()) return std::nullopt;
            try {
                return host::float_like(entry[py::str("trust")], "trust");
            } catch (py::error_already_set& e) {
                // A missing key raises KeyError, which is an Exception and is absorbed;
                // KeyboardInterrupt and SystemExit are not, and must go on up.
                if (!e.matches(PyExc_Exception)) throw;
                return std::nullopt;
            } catch (const TypeError&) {
                return std::nullopt;
            }
        });
    }
    std::string request_prediction(const Value& agent_id, const Value& text) override {
        return host::with_gil([&] {
            return host::utf8_pass(
                py::str(agent().attr("request_prediction_method")(host::from_value(agent_id), host::from_value(text))));
        });
    }
    std::optional<Vote> request_ensemble_vote(const Value& agent_id, const Value& text) override {
        return host::with_gil([&]() -> std::optional<Vote> {
            py::object pair = agent().attr("request_ensemble_vote")(host::from_value(agent_id), host::from_value(text));
            // The agent answers with a sequence whose second item is the vote; the first item is
            // not used.
            py::object vote = pair[py::int_(1)];
            // None or an empty dict means no vote. A vote that is present must hold both
            // "prediction" and "confidence", since a missing key raises here instead of giving
            // nullopt.
            if (!host::truth(vote)) return std::nullopt;
            return Vote{host::utf8_pass(py::str(vote[py::str("prediction")])),
                        host::float_like(vote[py::str("confidence")], "confidence")};
        });
    }
    void print_network_status() override {
        host::with_gil([&] { agent().attr("print_network_status")(); });
    }
    void report_failure(const std::string& task_type, const std::string& reason) override {
        host::with_gil([&] {
            py::object self = host::unwrap(self_);
            // The failure is reported under the host's id() of the pipeline object, not of the
            // agent, which is why the port keeps self_ as well.
            py::object id = py::module_::import("builtins").attr("id")(self);
            agent().attr("report_failure")(id, task_type, py::arg("reason") = reason);
        });
    }
    // Unlike kept_trust, this has no fallback: a missing query_node or peer_trust, or a value that
    // is no number, raises.
    double peer_trust() override {
        return host::with_gil(
            [&] { return host::float_like(agent().attr("query_node").attr("peer_trust"), "peer_trust"); });
    }
    Value scale_rows(const Value& probs, double factor) override {
        return host::with_gil([&] {
            NdArray block = host::as_nd(host::from_value(probs), "probs");
            // The rows are changed in place in block, and block is then what goes back as the
            // result.
            scale_and_normalise_rows(block, factor);
            return host::to_value(host::to_numpy(block));
        });
    }

private:
    py::object agent() const { return host::unwrap(agent_); }
    // Looks an agent up in remote_agents; the GIL must be held. An entry that is not a dict is
    // treated like an absent one, so callers need a single is_none test before they index the
    // result.
    py::object remote_entry(const Value& agent_id) {
        py::object entry = agent().attr("remote_agents").attr("get")(host::from_value(agent_id));
        if (entry.is_none() || !py::isinstance<py::dict>(entry)) return py::none();
        return entry;
    }
    HostRef agent_, self_;
};

// The slot is read afresh on each call, so an agent set later is seen by the next caller. The
// result may be None, and callers test for that.
py::object agent_of(Pipeline& p) { return slot_object(p.parts.distribution); }

// The peer menu over the pipeline's agent.
py::object distributed_connections(py::object self, py::object probs, py::object attn, py::object ids,
                                   py::object agreement) {
    Pipeline& p = self.cast<Pipeline&>();
    HostAgent agent(agent_of(p), self);
    // The intents are read when the menu asks for them, not up front. The callback takes the GIL
    // itself because peer_menu runs without it. Capturing self by reference is fine, as the state
    // does not outlive this call.
    PeerMenuState state{p, agent, [&self] {
                            return host::with_gil([&] {
                                std::vector<Value> out;
                                for (auto intent : self.attr("intents")) out.push_back(host::to_value(intent));
                                return out;
                            });
                        }};
    // These conversions touch host objects, so they must be finished before the GIL is released
    // below.
    const Value in_probs = host::to_value(probs), in_attn = host::to_value(attn), in_ids = host::to_value(ids),
                in_agreement = host::to_value(agreement);
    // The menu may wait at the console or on peers; releasing the GIL lets other host threads run
    // meanwhile. HostAgent takes it back for each call.
    Value out = host::nogil([&] { return peer_menu(state, in_probs, in_attn, in_ids, in_agreement); });
    return host::from_value(out);
}

// `host, port = item`, with the host's errors.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    py::object seq;
    try {
        // tuple() accepts any iterable, as host unpacking does: a list, a generator, or even the
        // string "ab", which gives "a" and "b".
        seq = py::module_::import("builtins").attr("tuple")(item);
    } catch (py::error_already_set& e) {
        // A TypeError is reworded to the host's unpacking message; any other error raised while
        // iterating passes through unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        throw TypeError("cannot unpack non-iterable " + host::type_name(item) + " object");
    }
    const auto n = py::len(seq);
    if (n > 2) throw ValueError("too many values to unpack (expected 2)");
    // The count appears only in this message: a one-item tuple gives "expected 2, got 1", while
    // three items raise the error above without a count.
    if (n < 2) throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {seq[py::int_(0)], seq[py::int_(1)]};
}

py::list connect_peers(py::object self, py::handle peer_addresses) {
    // A list or a subclass of it is required; a tuple of pairs is refused.
    if (!PyList_Check(peer_addresses.ptr())) throw host::must_be("peer_addresses", "list", peer_addresses);
    Pipeline& p = self.cast<Pipeline&>();
    // The call goes through the host attribute, so a replaced init_distributed is honoured. The
    // agent is then read again, because the slot was None before it.
    if (agent_of(p).is_none()) self.attr("init_distributed")();
    py::object agent = agent_of(p);
    py::list results;
    py::list items = py::reinterpret_borrow<py::list>(peer_addresses);
    // The size is read again on each pass because connect_to_agent runs host code that could
    // change the list; a size kept from the start might index past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        // The item is held by a strong reference while it is unpacked. Unpacking stands outside
        // the try, so a malformed item ends the whole call, whereas a failed connection is just
        // recorded.
        auto [host_, port] = unpack_pair(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i)));
        py::dict r;
        r["host"] = host_;
        r["port"] = port;
        try {
            py::object answer = agent.attr("connect_to_agent")(host_, port);
            // Success means an answer other than None; the truth of the answer is not consulted.
            r["success"] = py::bool_(!answer.is_none());
        } catch (py::error_already_set& e) {
            // An ordinary error becomes this peer's result and the loop goes on to the next peer;
            // KeyboardInterrupt and its like end the call.
            if (!e.matches(PyExc_Exception)) throw;
            r["success"] = false;
            r["error"] = py::str(host::error_value(e));
        }
        results.append(r);
    }
    return results;
}

py::dict network_status(Pipeline& p) {
    py::object agent = agent_of(p);
    py::dict status;
    // Without an agent the dict holds "status" alone, so readers must check it before they look
    // for the other keys.
    if (agent.is_none()) {
        status["status"] = "not_initialized";
        return status;
    }
    status["status"] = "active";
    status["connected_agents"] = py::len(agent.attr("remote_agents"));
    status["queue_stats"] = agent.attr("get_queue_stats")();
    status["mode"] = host::truth(agent.attr("use_async")) ? "async" : "sync";
    return status;
}

// Cancels the pipeline's pending tasks that are not done and, when it holds
// any, gathers all of them with their errors and cancellations as results;
// then runs `after` (GIL held) and finishes. Without tasks `after` runs at once.
void cancel_and_gather(py::handle self, Done done, std::function<void()> after) {
    py::object tasks = self.attr("_async_tasks");
    // The tasks are copied first: done() and cancel() run host code that could alter the
    // collection during iteration, and the same set is needed again for gather.
    std::vector<py::object> pending;
    for (auto t : tasks) pending.push_back(py::reinterpret_borrow<py::object>(t));
    // Finished tasks are not cancelled but stay in the list. With three tasks of which one is
    // done, two are cancelled and three are gathered.
    for (auto& t : pending)
        if (!host::truth(t.attr("done")())) t.attr("cancel")();
    // Here an error from after goes straight to the caller; in the callback below a host error is
    // handed to done instead.
    if (pending.empty()) {
        after();
        done(Outcome::of(Value()));
        return;
    }
    py::tuple args(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) args[i] = pending[i];
    // cancel() merely requests cancellation, so the tasks must still be awaited. With
    // return_exceptions a cancelled task counts as a result and does not end the gather early.
    py::object gathered =
        py::module_::import("asyncio").attr("gather")(*args, py::arg("return_exceptions") = true);
    auto finish = std::make_shared<std::function<void()>>(std::move(after));
    // Runs on the event loop once the gathered tasks have ended. The future passed in is ignored,
    // so the tasks' own errors do not affect the outcome.
    gathered.attr("add_done_callback")(py::cpp_function([finish, done](py::handle) {
        Outcome o = Outcome::of(Value());
        try {
            (*finish)();
        } catch (py::error_already_set& e) {
            o = Outcome::fail(host::host_error(host::error_value(e)));
        }
        // done is called without the GIL here, as in on_executor; o was built while it was held.
        py::gil_scoped_release release;
        done(std::move(o));
    }));
}

}  // namespace

namespace vk::pipeline::bind {

// Runs a host call on the shared executor (never on the awaiting loop's
// thread) and hands its result to done.
void on_executor(std::function<py::object()> work, Done done) {
    asio::post(shared_executor(), [work = std::move(work), done = std::move(done)]() mutable {
        // This test comes before the GIL is requested, because a native thread that asks for it
        // during interpreter shutdown may hang or be ended.
        if (host_exiting() || !host::interpreter_alive()) {
            done(Outcome::fail_with(std::runtime_error("the host interpreter is shutting down")));
            return;
        }
        Outcome o;
        {
            py::gil_scoped_acquire gil;
            host::name_native_thread();
            try {
                // The host result is converted while the GIL is held, so done receives a Value and
                // needs no GIL to take it.
                o = Outcome::of(host::to_value(work()));
            } catch (py::error_already_set& e) {
                o = Outcome::fail(host::host_error(host::error_value(e)));
            } catch (...) {
                // Catches C++ errors too, such as those thrown by a conversion; one that escaped
                // would leave done uncalled and the awaiting coroutine waiting.
                o = Outcome::fail(std::current_exception());
            }
            work = nullptr;  // its host references go while the GIL is held
        }
        // The GIL scope has closed by now, so done runs without it.
        done(std::move(o));
    });
}

void bind_peers(PipelineClass& c) {
    c.def("_handle_distributed_connections", &distributed_connections, py::arg("probs"),
          py::arg("self_attn_weights"), py::arg("input_ids"), py::arg("agreement"),
          "Peer help for a prediction, chosen at the console unless the pipeline is autonomous: the probability "
          "block to use from now on.");
    c.def("init_distributed",
          [](py::object self) { bind::init_distributed(self, self.cast<Pipeline&>()); },
          "Builds the pipeline's agent as its construction does.");
    c.def("connect_peers", &connect_peers, py::arg("peer_addresses"),
          "Connects the agent to each (host, port) pair in order: one result per peer.");
    c.def("get_network_status", &network_status, "A short status of the agent network.");
    c.def("broadcast_to_peers",
          [](py::object self, py::object message_type, py::object payload) -> Awaitable {
              // The arguments are checked in the call itself, before a coroutine exists, so a
              // wrong type raises at once and not at the await.
              if (!PyUnicode_Check(message_type.ptr())) throw host::must_be("message_type", "str", message_type);
              if (!PyDict_Check(payload.ptr())) throw host::must_be("payload", "dict", payload);
              Pipeline& p = self.cast<Pipeline&>();
              HostRef type = host::wrap(message_type), data = host::wrap(payload);
              HostRef held = host::wrap(self);  // keeps p alive while the coroutine lives
              return Awaitable(host::make_coroutine(
                  [&p, held, type, data](const HostRef&, Done done) -> CancelFn {
                      py::object agent = agent_of(p);
                      // The agent is not built on demand here, in contrast to connect_peers; the
                      // caller must have initialised it.
                      if (agent.is_none()) throw std::runtime_error("Distributed inference not initialized");
                      // The worker holds its own reference to this agent, so emptying the slot
                      // afterwards does not take it away mid-broadcast.
                      HostRef a = host::wrap(agent);
                      on_executor(
                          [a, type, data] {
                              return host::unwrap(a).attr("broadcast")(host::unwrap(type), host::unwrap(data),
                                                                       py::arg("timeout") = 10);
                          },
                          std::move(done));
                      // The CancelFn is empty: nothing here calls back a broadcast that has been
                      // posted.
                      return {};
                  },
                  "IntegratedPipeline.broadcast_to_peers"));
          },
          py::arg("message_type"), py::arg("payload"),
          "Sends a message to the agent's peers on a worker thread; gives what the agent's broadcast returns.");
    c.def("shutdown",
          [](py::object self) -> NoneAwaitable {
              HostRef held = host::wrap(self);
              return NoneAwaitable(host::make_coroutine(
                  [held](const HostRef&, Done done) -> CancelFn {
                      py::object self = host::unwrap(held);
                      Pipeline& p = self.cast<Pipeline&>();
                      py::object agent = agent_of(p);
                      // Without an agent the coroutine finishes here: neither the shutdown event
                      // nor the pending tasks are touched.
                      if (agent.is_none()) {
                          done(Outcome::of(Value()));
                          return {};
                      }
                      // The agent and its server are stopped, and the event set, before the tasks
                      // are cancelled. An error from either stop leaves the lambda, so the later
                      // steps are then skipped.
                      agent.attr("stop")();
                      agent.attr("stop_server")();
                      if (py::hasattr(self, "_shutdown_event")) self.attr("_shutdown_event").attr("set")();
                      // Nothing is left to run after the gather, hence the empty function.
                      cancel_and_gather(self, std::move(done), [] {});
                      return {};
                  },
                  "IntegratedPipeline.shutdown"));
          },
          "Stops the agent and its server and cancels the pipeline's pending tasks.");
    c.def("shutdown_async",
          [](py::object self) -> NoneAwaitable {
              HostRef held = host::wrap(self);
              return NoneAwaitable(host::make_coroutine(
                  [held](const HostRef&, Done done) -> CancelFn {
                      io::print("🛑 Shutting down async components...");
                      // The order is the reverse of shutdown: the tasks are cancelled and gathered
                      // first, and the agent is stopped in the after step. Tasks are cancelled
                      // here even when there is no agent.
                      cancel_and_gather(host::unwrap(held), std::move(done), [held] {
                          py::object me = host::unwrap(held);
                          // The agent is looked up after the tasks have ended, so a change of the
                          // slot in the meantime is respected.
                          py::object agent = agent_of(me.cast<Pipeline&>());
                          if (!agent.is_none()) agent.attr("stop")();
                          io::print("✅ Async shutdown complete");
                      });
                      return {};
                  },
                  "IntegratedPipeline.shutdown_async"));
          },
          "Cancels the pipeline's pending tasks and stops the agent's message queue (its server keeps running).");
}

}  // namespace vk::pipeline::bind
