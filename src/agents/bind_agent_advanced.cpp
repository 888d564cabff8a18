// The agent's advanced request entry, request_advanced_prediction_async. The
// agent id "local" takes the local road: the given prediction manager's
// advanced prediction runs on the shared executor under the request's time
// limit and its triple is the answer. Any other id (None included) takes the
// queued road: a "predict_request" message goes through the agent's
// message_queue and the queue handler's reply map is the answer (its "result"
// when it holds one and no "prediction"). Any failure prints one line and
// answers {"prediction": None, "result": None}.
#include "agents/advanced_request.hpp"
#include "agents/bind_agent.hpp"
#include "agents/bind_agent_host.hpp"
#include "core/console.hpp"
#include "core/event_loop.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/random.hpp"
#include "core/records.hpp"

namespace vk::agents::bind {

namespace {

// The local prediction, with the GIL: the manager's advanced_prediction_method
// and its result line.
Value run_local(const HostRef& manager, const AdvancedAsk& ask, bool use_transformer) {
    return host::with_gil([&] {
        io::log_info("[=] Local request - direct execution");
        py::object r = manager_prediction(host::unwrap(manager), ask, py::bool_(use_transformer));
        io::log_info("[=] Local result: " + py::str(r[py::int_(1)]).cast<std::string>() +
                     " || confidence: " + py::str(r[py::int_(2)]).cast<std::string>());
        return host::to_value(r);
    });
}

// The queued road's message: a new id, the connection that spoke last as its
// sender, the asked agent id as its recipient and the request's five parts as
// its payload, unchanged.
py::object queued_message(Agent& a, py::handle self, const HostRef& agent_id, const AdvancedAsk& ask, double limit,
                          const HostRef& callback) {
    auto m = std::make_shared<Message>();
    m->id = Value(rnd::uuid4());
    m->type = Value(std::string("predict_request"));
    const std::optional<std::string> sender = a.settings().temporary_agent_id;
    m->sender = sender ? Value(*sender) : Value();
    m->recipient = Value(agent_id);
    py::dict payload;
    payload["test_titles"] = host::from_value(ask.titles);
    payload["label_map"] = host::from_value(ask.label_map);
    payload["rules"] = host::from_value(ask.rules);
    payload["X"] = host::from_value(ask.X);
    payload["y"] = host::from_value(ask.y);
    m->payload = Value(host::wrap(std::move(payload)));
    m->timestamp = Value(host::wrap(host::now_local()));
    m->timeout = Value(limit);
    if (callback) m->callback = Value(callback);
    m->max_retries = host::to_value(py::getattr(self, "max_retries", py::int_(3)));
    return py::cast(m);
}

// The answer of the queued road: the reply when it is a map holding
// "prediction", else its "result" when it holds one, else the reply itself.
Value queued_answer(const Value& reply) {
    return host::with_gil([&] {
        py::object r = host::from_value(reply);
        io::log_info("[=] Queue response type: " + py::str(py::type::handle_of(r).attr("__name__")).cast<std::string>());
        if (!is_mapping(r) || r.contains("prediction")) return reply;
        if (r.contains("result")) return host::to_value(r[py::str("result")]);
        return reply;
    });
}

}  // namespace

void bind_advanced_request(py::class_<Agent, std::shared_ptr<Agent>>& c) {
    c.def(
        "request_advanced_prediction_async",
        [](py::object self, py::object manager, py::object use_transformer, py::object agent_id, py::object test_titles,
           py::object label_map, py::object rules, py::object X, py::object y, py::object timeout,
           py::object callback) {
            if (!agent_id.is_none() && !PyUnicode_Check(agent_id.ptr()))
                throw host::must_be("agent_id", "str or None", agent_id);
            if (!test_titles.is_none() && !PyList_Check(test_titles.ptr()))
                throw host::must_be("test_titles", "list or None", test_titles);
            if (!label_map.is_none() && !is_mapping(label_map))
                throw host::must_be("label_map", "a mapping or None", label_map);
            if (!rules.is_none() && !PyList_Check(rules.ptr())) throw host::must_be("rules", "list or None", rules);
            const double limit = host::float_like(timeout, "timeout");
            const bool ut = host::truth(use_transformer);
            auto w = [](py::object& o) { return host::wrap(o); };
            // The request's parts travel as the caller gave them.
            HostRef m = w(manager);
            AdvancedAsk ask{Value(w(test_titles)), Value(w(label_map)), Value(w(rules)), Value(w(X)), Value(w(y))};
            if (agent_id.is_none() || host::utf8_pass(py::reinterpret_borrow<py::str>(agent_id)) != "local") {
                HostRef me = host::wrap(self), id = w(agent_id);
                HostRef cb = callback.is_none() ? HostRef() : w(callback);
                return host::make_coroutine(
                    [me, id, ask, limit, cb](const HostRef& loop, Done done) -> CancelFn {
                        auto fail = [done](std::exception_ptr e) { answer_advanced_failure(done, e); };
                        Value publish, message;
                        try {
                            host::with_gil([&] {
                                py::object s = host::unwrap(me);
                                message = Value(host::wrap(
                                    queued_message(s.cast<Agent&>(), s, id, ask, limit, cb)));
                                io::log_info("[=] Remote request - publishing to queue");
                                publish = Value(host::wrap(s.attr("message_queue").attr("publish")));
                            });
                        } catch (const HostInterrupt&) {
                            throw;
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            fail(host::host_error(host::error_value(e)));
                            return {};
                        } catch (...) {
                            fail(std::current_exception());
                            return {};
                        }
                        return host::call_host(publish, {message}, loop, [done, fail](Outcome o) {
                            if (o.ok()) {
                                try {
                                    o = Outcome::of(queued_answer(o.value));
                                } catch (...) {
                                    o = Outcome::fail(std::current_exception());
                                }
                            }
                            if (o.ok() || is_cancelled_error(o.error)) return done(std::move(o));
                            fail(o.error);
                        });
                    },
                    "request_advanced_prediction_async");
            }
            return host::make_coroutine(
                [m, ask, ut, limit](const HostRef& loop, Done done) -> CancelFn {
                    return run_local_advanced(
                        host::host_executor(host::unwrap(loop)), limit,
                        [m, ask, ut] {
                            if (!host::host_callable_here()) throw std::runtime_error("the interpreter is exiting");
                            return run_local(m, ask, ut);
                        },
                        std::move(done));
                },
                "request_advanced_prediction_async");
        },
        py::arg("manager"), py::arg("use_transformer") = false, py::arg("agent_id") = py::none(),
        py::arg("test_titles") = py::none(), py::arg("label_map") = py::none(), py::arg("rules") = py::none(),
        py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("timeout") = 30.0,
        py::arg("callback") = py::none(),
        "Awaitable advanced prediction of a request: for agent_id 'local' by the given prediction manager on the "
        "shared executor within timeout seconds, answering its (results, label, confidence) triple; for any other "
        "agent_id a 'predict_request' message published on the agent's message queue, answering the handler's reply "
        "(its 'result' when it holds one and no 'prediction'); {'prediction': None, 'result': None} after a failure.");
}

}  // namespace vk::agents::bind
