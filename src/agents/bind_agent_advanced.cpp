// The agent's advanced request entry, request_advanced_prediction_async: the
// given prediction manager's advanced prediction runs on the shared executor
// under the request's time limit, for every agent id (the answer is always the
// prediction's triple); any failure prints one line and answers
// {"prediction": None, "result": None}.
#include <atomic>

#include <asio/post.hpp>

#include "agents/bind_agent.hpp"
#include "core/console.hpp"
#include "core/event_loop.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"

namespace vk::agents::bind {

namespace {

bool is_mapping(py::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    return py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"));
}

Value failure_answer() {
    json r = json::object();
    r["prediction"] = nullptr;
    r["result"] = nullptr;
    return Value(std::move(r));
}

// The local prediction, with the GIL: the manager's advanced_prediction_method
// and its result line.
Value run_local(const HostRef& manager, const HostRef& titles, const HostRef& label_map, const HostRef& rules,
                const HostRef& X, const HostRef& y, bool use_transformer) {
    return host::with_gil([&] {
        io::log_info("[=] Local request - direct execution");
        py::object r = host::unwrap(manager).attr("advanced_prediction_method")(
            host::unwrap(titles), host::unwrap(label_map), host::unwrap(rules), py::arg("X") = host::unwrap(X),
            py::arg("y") = host::unwrap(y), py::arg("show_proba") = true, py::arg("use_transformer") = use_transformer);
        io::log_info("[=] Local result: " + py::str(r[py::int_(1)]).cast<std::string>() +
                     " || confidence: " + py::str(r[py::int_(2)]).cast<std::string>());
        return host::to_value(r);
    });
}

}  // namespace

void bind_advanced_request(py::class_<Agent, std::shared_ptr<Agent>>& c) {
    c.def(
        "request_advanced_prediction_async",
        [](Agent&, py::object manager, py::object use_transformer, py::object agent_id, py::object test_titles,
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
            (void)callback;  // the queued road's callback; the local road answers directly
            auto w = [](py::object& o) { return host::wrap(o); };
            HostRef m = w(manager), t = w(test_titles), l = w(label_map), r = w(rules), x = w(X), yy = w(y);
            return host::make_coroutine(
                [m, t, l, r, x, yy, ut, limit](const HostRef& loop, Done done) -> CancelFn {
                    auto once = std::make_shared<std::atomic<bool>>(false);
                    auto finish = [once, done](Outcome o) {
                        if (once->exchange(true)) return;
                        if (!o.ok()) {
                            io::print("[!] Cannot request advanced prediction async: " + error_text(o.error));
                            o = Outcome::of(failure_answer());
                        }
                        done(std::move(o));
                    };
                    ExecutorRef ex = host::host_executor(host::unwrap(loop));
                    CancelFn timer;
                    if (limit < 1e9)
                        timer = ex->call_later(std::max(0.0, limit),
                                               [finish] { finish(Outcome::fail_with(TimeoutError(""))); });
                    asio::post(shared_executor(), [m, t, l, r, x, yy, ut, finish, timer, ex] {
                        Outcome o;
                        try {
                            if (!host::host_callable_here()) throw std::runtime_error("the interpreter is exiting");
                            o = Outcome::of(run_local(m, t, l, r, x, yy, ut));
                        } catch (...) {
                            o = Outcome::fail(std::current_exception());
                        }
                        if (timer) timer();
                        finish(std::move(o));
                    });
                    return [timer] {
                        if (timer) timer();
                    };
                },
                "request_advanced_prediction_async");
        },
        py::arg("manager"), py::arg("use_transformer") = false, py::arg("agent_id") = py::none(),
        py::arg("test_titles") = py::none(), py::arg("label_map") = py::none(), py::arg("rules") = py::none(),
        py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("timeout") = 30.0,
        py::arg("callback") = py::none(),
        "Awaitable advanced prediction of a request by the given prediction manager on the shared executor, within "
        "timeout seconds: its (results, label, confidence) triple, or {'prediction': None, 'result': None} after a "
        "failure.");
}

}  // namespace vk::agents::bind
