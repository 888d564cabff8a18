// The deployment's prediction entry points: the local prediction, the queued
// ones (single and batch), the peer-assisted prediction with its one exchange
// per peer, and the unattended ensemble that falls back on the fallback peer.
#include "agents/bind_agent.hpp"
#include "agents/bind_ask_pipeline.hpp"
#include "agents/bind_deployment_run.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/op_args.hpp"
#include "core/host/script.hpp"
#include "core/random.hpp"

namespace vk::bindings {

namespace py = pybind11;

namespace {

using D = PyDeployment;
using host::to_value;
using host::unwrap;
using host::wrap;
using DictAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]">;
using OptDictAwaitable =
    host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]">;
using ListAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, list[dict[str, typing.Any]]]">;

// The object goes through Python's str() first, so a value that is no string gives its printed
// form: the integer 9000 becomes the text 9000.
std::string text(py::handle o) { return host::utf8_pass(py::str(o)); }

// The module handle is allocated once and never deleted. A plain static object would drop its
// reference during C++ teardown, when the interpreter may already be gone.
py::module_& asyncio() {
    static py::module_* m = new py::module_(py::module_::import("asyncio"));
    return *m;
}

// print_exception gets the exception object alone, a call form in which Python takes the type and
// the traceback from the object itself.
void print_traceback_of(py::handle exc) {
    py::module_::import("traceback").attr("print_exception")(exc);
}

// ---- peer-assisted prediction -------------------------------------------------------------

}  // namespace

// ---- the host side of the prediction flows ------------------------------------------------

Value HostLinks::ask_peer(const Value& key, const Value& texts) {
    // The call goes through the attribute on self and not straight to agents::ask_peer, so a
    // Python subclass that overrides the method is honoured. What comes back is the coroutine, not
    // the answer; the flow has to wait on it.
    return to_value(self.attr("_ask_peer_simple")(host::from_value(key), host::from_value(texts)));
}

Value HostLinks::peers_prediction(const Value& texts, const Value& api_key, const Value& method, bool disable_sync) {
    // Calling predict_with_peers only creates its coroutine; nothing is awaited here. disable_sync
    // goes by keyword, the other three arguments by position.
    py::object p = self.attr("predict_with_peers")(host::from_value(texts), host::from_value(api_key),
                                                   host::from_value(method), py::arg("disable_sync") = disable_sync);
    // The pipeline's timeout is read at each call, so a changed setting holds for the next
    // prediction. When it runs out, wait_for cancels the inner coroutine and ends with a
    // TimeoutError, which the flow then sees as a failed wait.
    return to_value(asyncio().attr("wait_for")(p, self.cast<D&>().pipeline.attr("timeout")));
}

Value HostLinks::consecutive_prediction(const Value& texts, const Value& api_key, const Value& method) {
    return to_value(self.attr("predict_with_peer_consecutive")(host::from_value(texts), host::from_value(api_key),
                                                               host::from_value(method)));
}

std::vector<Value> HostLinks::advanced_prediction(const Value& request) {
    // A request may leave out its optional feature rows and labels.
    D& d = self.cast<D&>();
    // get is the request's own bound method, so an absent optional member reads as None and raises
    // nothing.
    py::object texts = host::from_value(request), get = texts.attr("get");
    // The titles are subscripted and not fetched with get: a request without test_titles fails
    // here with a KeyError, before the manager is called. Callers can test for that member with
    // is_request first.
    py::object tt = texts[py::str("test_titles")], lm = get("label_map"), rules = get("rules"), X = get("X"),
               y = get("y");
    // This is a direct call and no awaitable, so the calling thread is busy until the cascade
    // returns. The transformer switch is read from the pipeline per call.
    py::object r = d.manager.attr("advanced_prediction_method")(
        tt, lm, rules, py::arg("X") = X, py::arg("y") = y, py::arg("show_proba") = true,
        py::arg("use_transformer") = d.pipeline.attr("use_transformer"));
    std::vector<Value> out;
    // The result is only iterated, so a tuple, a list or another iterable will do; the order of
    // its parts is kept in the vector.
    for (py::handle v : py::iter(r)) out.push_back(to_value(v));
    return out;
}

Value HostLinks::first_text(const Value& texts, bool empty_list_text) {
    py::object t = host::from_value(texts);
    // The flag decides what an empty list does. With empty_list_text set, the list skips this
    // branch and is printed below as the text []; without it, index 0 is read and raises an
    // IndexError. A filled list gives its first element unconverted, whatever its type.
    if (PyList_Check(t.ptr()) && (!empty_list_text || py::len(t) > 0)) return to_value(t[py::int_(0)]);
    // A string is handed back as the same Value; anything else, a dict or None for example,
    // becomes its str() form.
    return PyUnicode_Check(t.ptr()) ? texts : to_value(py::str(t));
}

Value HostLinks::predict_one(const Value& text) {
    return to_value(agents::bind::ask_pipeline(self.cast<D&>().pipeline, host::from_value(text)));
}

std::optional<Value> HostLinks::link_of(const Value& agent_id) {
    // The agent's table is read afresh on each call, so a link that was replaced or dropped since
    // the last call is noticed.
    py::object entry = agent_of(self.cast<D&>()).attr("remote_agents").attr("get")(host::from_value(agent_id));
    // Three cases count as no link: no entry under the id, an empty entry, and an entry whose sock
    // is missing or None. The caller gets nullopt for each and no exception.
    if (entry.is_none() || !host::truth(entry)) return std::nullopt;
    py::object sock = entry.attr("get")("sock");
    if (sock.is_none()) return std::nullopt;
    return to_value(sock);
}

bool HostLinks::is_request(const Value& texts) {
    py::object t = host::from_value(texts);
    // The test is for the abstract Mapping and not for dict, so other mapping types pass as well.
    // The member check runs only after the type check, since a plain string also has __contains__
    // and would search its own characters.
    return py::isinstance(t, py::module_::import("collections.abc").attr("Mapping")) &&
           host::truth(t.attr("__contains__")("test_titles"));
}

// The code is looked up by name in the agent's own MSG_TYPES table, so this side keeps no second
// copy of the values. An unknown name raises a KeyError.
Value HostLinks::message_type(const char* name) { return to_value(agent_of(self.cast<D&>()).attr("MSG_TYPES")[name]); }

Value HostLinks::exchange(const Value& sock, const Value& message, double limit) {
    // The cast to dict below is a reinterpret_borrow, which checks nothing, so the message has to
    // be a dict already. Those built with record() are.
    py::object m = host::from_value(message);
    // Each exchange gets a fresh random UUID as its last argument, so no two requests share one.
    return to_value(agents::bind::exchange(agent_of(self.cast<D&>()), host::from_value(sock),
                                           py::reinterpret_borrow<py::dict>(m), limit, rnd::uuid4()));
}

Value HostLinks::submit(const Value& texts, const Value& api_key, const Value& client_ip) {
    // All three arguments go by keyword, which ties this call to the parameter names of the
    // queue's submit and not to their order.
    return to_value(self.cast<D&>().result_queue.attr("submit")(
        py::arg("texts") = host::from_value(texts), py::arg("api_key") = host::from_value(api_key),
        py::arg("client_ip") = host::from_value(client_ip)));
}

Value HostLinks::wait_for_result(const Value& request_id, std::int64_t timeout) {
    return to_value(self.cast<D&>().result_queue.attr("wait_for_result")(
        py::arg("request_id") = host::from_value(request_id), py::arg("timeout") = timeout));
}

Value HostLinks::fallback_peers() {
    D& d = self.cast<D&>();
    // The fallback peer's server is started on first need. The running flag is tested each time,
    // so repeated calls do not start it twice, and a server that was stopped in between comes up
    // again before the peer list is read.
    if (!host::truth(d.peer_agent.attr("running"))) d.peer_agent.attr("start_server")();
    return to_value(self.attr("_load_consecutive_known_peers")());
}

Value HostLinks::fallback_ensemble(const Value& peers, const Value& texts) {
    D& d = self.cast<D&>();
    // The confidence threshold is the pipeline's current one, so the fallback ensemble and the
    // local prediction are held to the same setting.
    return to_value(d.peer_agent.attr("ensemble_predict")(host::from_value(peers), host::from_value(texts),
                                                          d.pipeline.attr("confidence_threshold")));
}

// Subscripting makes the key mandatory: a missing one raises a KeyError. Use member() where a
// default is wanted.
Value HostLinks::item(const Value& record, const char* key) { return to_value(host::from_value(record)[py::str(key)]); }

Value HostLinks::queued_predictions(const std::vector<Value>& texts, const Value& api_key, const Value& client_ip) {
    // With no texts there is nothing to gather, so a zero-length sleep that yields an empty list
    // takes its place. The caller can await the result in the same way for 0 texts as for 5.
    if (texts.empty()) return to_value(asyncio().attr("sleep")(0, py::list()));
    py::list ops;
    // One predict_async coroutine is made per text, again through self so that overrides count.
    // They do not run yet; gather below schedules them together.
    for (const Value& t : texts)
        ops.append(self.attr("predict_async")(host::from_value(t), host::from_value(api_key), host::from_value(client_ip)));
    // With return_exceptions one failed text does not end the batch: its exception object sits in
    // that text's slot. For three texts where the second fails, the list is result, exception,
    // result. is_error tells the two kinds apart.
    return to_value(asyncio().attr("gather")(*ops, py::arg("return_exceptions") = true));
}

std::vector<Value> HostLinks::items(const Value& list) {
    std::vector<Value> out;
    // Going through py::list accepts any iterable, not just a list; None or a number raises a
    // TypeError.
    for (py::handle v : py::list(host::from_value(list))) out.push_back(to_value(v));
    return out;
}

// This is true for an instance of any exception class, those outside Exception such as
// CancelledError included. An exception class itself, not instantiated, gives false.
bool HostLinks::is_error(const Value& v) { return PyExceptionInstance_Check(host::from_value(v).ptr()); }

Value HostLinks::merged(const Value& record, const Value& extra) {
    py::dict out(py::reinterpret_borrow<py::dict>(host::from_value(record)));
    // On a key that both dicts have, the value of extra wins. Neither argument's type is checked,
    // so both have to be dicts.
    for (auto kv : py::reinterpret_borrow<py::dict>(host::from_value(extra))) out[kv.first] = kv.second;
    return to_value(out);
}

Value HostLinks::list(const std::vector<Value>& values) {
    py::list out;
    for (const Value& v : values) out.append(host::from_value(v));
    return to_value(out);
}

Value HostLinks::record(const std::vector<std::pair<const char*, Value>>& members) {
    py::dict d;
    // Members are written in the given order, which a Python dict keeps when it is iterated or
    // printed; a key given twice keeps its first place and its last value.
    for (const auto& [k, v] : members) d[k] = host::from_value(v);
    return to_value(d);
}

double HostLinks::confidence_threshold(const Value& fallback) {
    py::object p = self.cast<D&>().pipeline;
    // The fallback chooses how strict the read is. With None the attribute must exist, or an
    // AttributeError is raised; with 0.7, a pipeline without the attribute gives 0.7. In both
    // cases the value must convert to a double.
    return (fallback.is_none() ? p.attr("confidence_threshold")
                               : py::getattr(p, "confidence_threshold", host::from_value(fallback)))
        .cast<double>();
}

bool HostLinks::autonomous() { return host::truth(self.cast<D&>().pipeline.attr("autonomous")); }

void HostLinks::make_unattended() {
    py::object p = self.cast<D&>().pipeline;
    // Both settings are written on the pipeline object itself, so whoever else holds that pipeline
    // sees them too, and nothing here puts the old values back. The order matters on failure:
    // without an explainer the first line raises and autonomous stays as it was.
    p.attr("ensemble").attr("explainer").attr("supervised_learning") = false;
    p.attr("autonomous") = true;
}

// The object's address as a decimal number, the same value that id() gives in CPython. It is
// unique only among objects alive at the same time.
std::string HostLinks::self_id() { return text(py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))); }

Value HostLinks::member(const Value& record, const char* key, const Value& fallback) {
    return to_value(host::from_value(record).attr("get")(key, host::from_value(fallback)));
}

Value HostLinks::with_member(const Value& record, const char* key, const Value& v) {
    py::object r = host::from_value(record);
    // A value that is no dict has no members to set and is returned unchanged, so callers need not
    // test with is_record first.
    if (!PyDict_Check(r.ptr())) return record;
    py::dict out(py::reinterpret_borrow<py::dict>(r));
    out[key] = host::from_value(v);
    return to_value(out);
}

bool HostLinks::is_record(const Value& v) { return PyDict_Check(host::from_value(v).ptr()); }

double HostLinks::number(const Value& v) { return host::from_value(v).cast<double>(); }

void HostLinks::print_traceback(const std::exception_ptr& e, bool host_only) {
    try {
        // Rethrowing is the only way to look inside an exception_ptr. The handler for
        // error_already_set has to stand first, because that class derives from std::exception and
        // the second handler would otherwise take it.
        std::rethrow_exception(e);
    } catch (py::error_already_set& err) {
        print_traceback_of(err.value());
    } catch (const std::exception&) {
        // A C++ error has no Python traceback of its own, so it is turned into a host exception
        // object before printing. With host_only set it is passed over in silence.
        if (!host_only) print_traceback_of(host::exception_object(e));
    }
}

// bind_deployment_run calls this as its last step, so both sets of methods land on the same class
// object. The coroutine methods share one pattern: check the arguments at the call, copy them into
// Values, and hand a function that builds the flow to flow_coroutine.
void bind_deployment_predict(py::class_<PyDeployment>& c) {
    host::def_op(c, "predict_sync", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, client_ip: str | None = None, method: str = 'advanced'",
                 "typing.Any",
                 [](py::object self, py::args args, py::kwargs kwargs) {
        auto a = host::bind_op("predict_sync",
                               {{"texts", host::Kind::Any}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"client_ip", host::Kind::TextOrNone, py::none()},
                                {"method", host::Kind::Text, py::str("advanced")}},
                               args, kwargs);
        // The HostLinks lives on this stack frame, which is enough because predict_local finishes
        // before the method returns. The coroutine methods need a shared one instead.
        HostLinks h(self);
        return host::from_value(agents::predict_local(h, to_value(a[0]), text(a[3])));
    }, "The prediction now, in this thread: the advanced cascade of a request, or the pipeline's single-text "
       "prediction; an error record on failure.");
    host::def_op(c, "predict_async", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, client_ip: str | None = None",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> OptDictAwaitable {
        // Arguments are bound outside the coroutine, so a wrong one raises at the call itself and
        // not later when the result is awaited.
        auto a = host::bind_op("predict_async",
                               {{"texts", host::Kind::Any}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"client_ip", host::Kind::TextOrNone, py::none()}},
                               args, kwargs);
        // The lambda captures copies by value because the flow runs after this function has
        // returned; references to a or its elements would dangle.
        Value texts = to_value(a[0]), key = to_value(a[1]), ip = to_value(a[2]);
        return OptDictAwaitable(flow_coroutine(self, [texts, key, ip](HostLinks& h) {
            return agents::predict_queued(h, texts, key, ip);
        }, "CohesiveAgentDeployment.predict_async"));
    }, "Coroutine: the prediction through the result queue and the worker pool (30 s at most); a time-out or error "
       "record on failure.");
    host::def_op(c, "predict_batch_async", "texts: list[str], api_key: str | None = None, client_ip: str | None = None",
                 "collections.abc.Coroutine[typing.Any, typing.Any, list[dict[str, typing.Any]]]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> ListAwaitable {
        auto a = host::bind_op("predict_batch_async",
                               {{"texts", host::Kind::List}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"client_ip", host::Kind::TextOrNone, py::none()}},
                               args, kwargs);
        py::list texts(a[0]);
        std::size_t i = 0;
        // Every element is checked before any prediction is made, so a bad one fails the whole
        // call and nothing is queued. The index goes into the message: in a list of two strings
        // and the number 5, the error names texts[2]. None passes the check.
        for (py::handle t : texts) {
            if (!t.is_none() && !PyUnicode_Check(t.ptr()))
                throw host::must_be(("texts[" + std::to_string(i) + "]").c_str(), "str or None", t);
            ++i;
        }
        std::vector<Value> items;
        for (py::handle t : texts) items.push_back(to_value(t));
        Value key = to_value(a[1]), ip = to_value(a[2]);
        return ListAwaitable(flow_coroutine(self, [items, key, ip](HostLinks& h) {
            return agents::predict_batch(h, items, key, ip);
        }, "CohesiveAgentDeployment.predict_batch_async"));
    }, "Coroutine: one queued prediction per text, run together; one entry per text in input order.");

    host::def_op(c, "_ask_peer_simple", "agent_id: typing.Any, texts: typing.Any",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> OptDictAwaitable {
        // Both arguments are of kind Any, so a peer id need not be a string; it is used as the
        // lookup key of the agent's table just as it came.
        auto a = host::bind_op("_ask_peer_simple", {{"agent_id", host::Kind::Any}, {"texts", host::Kind::Any}}, args,
                               kwargs);
        Value id = to_value(a[0]), texts = to_value(a[1]);
        return OptDictAwaitable(flow_coroutine(self, [id, texts](HostLinks& h) {
            return agents::ask_peer(h, id, texts);
        }, "CohesiveAgentDeployment._ask_peer_simple"));
    }, "Coroutine: one prediction request on a peer's link and its answer (prediction, confidence), or None.");
    host::def_op(c, "predict_with_peers", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, method: str = 'advanced', disable_sync: bool = False",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> DictAwaitable {
        auto a = host::bind_op("predict_with_peers",
                               {{"texts", host::Kind::Any}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"method", host::Kind::Text, py::str("advanced")},
                                {"disable_sync", host::Kind::Truth, py::bool_(false)}},
                               args, kwargs);
        Value texts = to_value(a[0]), key = to_value(a[1]);
        // method is held here as a C++ string and disable_sync as a plain bool, both read at the
        // call. Changing the caller's objects afterwards has no effect on the flow.
        std::string method = text(a[2]);
        const bool disable = host::truth(a[3]);
        return DictAwaitable(flow_coroutine(self, [texts, key, method, disable](HostLinks& h) {
            return agents::predict_with_peers(h, texts, key, method, disable);
        }, "CohesiveAgentDeployment.predict_with_peers"));
    }, "Coroutine: the local prediction, and when it is unsure the most confident answer of the live peers; with "
       "peer_count, the peers that answered.");
    host::def_op(c, "multi_modal_peer_ensemble_prediction", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, method: str = 'advanced', disable_sync: bool = False",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> DictAwaitable {
        auto a = host::bind_op("multi_modal_peer_ensemble_prediction",
                               {{"texts", host::Kind::Any}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"method", host::Kind::Text, py::str("advanced")},
                                {"disable_sync", host::Kind::Truth, py::bool_(false)}},
                               args, kwargs);
        // Unlike predict_with_peers, this one keeps method as a Value, the form in which
        // HostLinks::peers_prediction passes it on to the Python method.
        Value texts = to_value(a[0]), key = to_value(a[1]), method = to_value(a[2]);
        const bool disable = host::truth(a[3]);
        return DictAwaitable(flow_coroutine(self, [texts, key, method, disable](HostLinks& h) {
            return agents::multi_modal_prediction(h, texts, key, method, disable);
        }, "CohesiveAgentDeployment.multi_modal_peer_ensemble_prediction"));
    }, "Coroutine: the peer-assisted prediction when it is confident and peer-backed, else the fallback peer's "
       "ensemble.");
}

}  // namespace vk::bindings
