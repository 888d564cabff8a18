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

std::string text(py::handle o) { return host::utf8_pass(py::str(o)); }

py::module_& asyncio() {
    static py::module_* m = new py::module_(py::module_::import("asyncio"));
    return *m;
}

void print_traceback(py::handle exc) {
    py::module_::import("traceback").attr("print_exception")(exc);
}

py::dict error_form(const char* prediction, const std::string& error) {
    py::dict d;
    d["prediction"] = prediction;
    d["confidence"] = 0.0;
    d["error"] = error;
    return d;
}

bool is_timeout(py::handle exc) {
    return py::isinstance(exc, py::module_::import("builtins").attr("TimeoutError")) ||
           py::isinstance(exc, asyncio().attr("TimeoutError"));
}

// ---- local prediction ---------------------------------------------------------------------

py::object predict_sync(D& d, py::handle texts, const std::string& method) {
    io::print("[==] Initiating predict sync...");
    try {
        if (method == "advanced") {
            // A request may leave out its optional feature rows and labels.
            py::object get = texts.attr("get");
            py::object tt = texts[py::str("test_titles")], lm = get("label_map"), rules = get("rules"),
                       X = get("X"), y = get("y");
            py::object r = d.manager.attr("advanced_prediction_method")(
                tt, lm, rules, py::arg("X") = X, py::arg("y") = y, py::arg("show_proba") = true,
                py::arg("use_transformer") = d.pipeline.attr("use_transformer"));
            py::list parts(py::iter(r));
            if (parts.size() != 3)
                throw ValueError(parts.size() > 3 ? "too many values to unpack (expected 3)"
                                                  : "not enough values to unpack (expected 3, got " +
                                                        std::to_string(parts.size()) + ")");
            py::dict out;
            out["prediction"] = parts[1];
            out["confidence"] = parts[2];
            out["result"] = parts[0];
            return out;
        }
        py::object t;
        if (PyList_Check(texts.ptr()) && py::len(texts) > 0) t = texts[py::int_(0)];
        else if (PyUnicode_Check(texts.ptr())) t = py::reinterpret_borrow<py::object>(texts);
        else t = py::str(texts);
        py::object r = agents::bind::ask_pipeline(d.pipeline, t);
        if (!r.is_none() && !PyDict_Check(r.ptr()))
            throw TypeError("predict_single returned " + host::type_name(r) + ", not a record");
        return r;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const std::string msg = "[-] Prediction failed: " + text(e.value());
        io::log_error(msg);
        io::print(msg);
        print_traceback(e.value());
        return error_form("error", text(e.value()));
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        const std::string msg = std::string("[-] Prediction failed: ") + e.what();
        io::log_error(msg);
        io::print(msg);
        return error_form("error", e.what());
    }
}

py::dict batch_entry(py::handle t, py::handle outcome) {
    py::dict e;
    e["text"] = t;
    if (PyExceptionInstance_Check(outcome.ptr())) {
        e["prediction"] = "error";
        e["confidence"] = 0.0;
        e["error"] = text(outcome);
        return e;
    }
    if (!PyDict_Check(outcome.ptr())) {
        // Nothing was delivered for this text.
        e["prediction"] = "error";
        e["confidence"] = 0.0;
        e["error"] = "no result was delivered";
        return e;
    }
    e["prediction"] = outcome.attr("get")("prediction");
    e["confidence"] = outcome.attr("get")("confidence", 0);
    for (auto kv : py::reinterpret_borrow<py::dict>(outcome)) e[kv.first] = kv.second;
    return e;
}

// ---- queued predictions -------------------------------------------------------------------

host::ValueScript predict_async_body(py::object self, py::object texts, py::object api_key, py::object client_ip) {
    py::object q = self.cast<D&>().result_queue;
    py::object submit = q.attr("submit")(py::arg("texts") = texts, py::arg("api_key") = api_key,
                                          py::arg("client_ip") = client_ip);
    host::Settled s = co_await host::settled(submit);
    py::object exc = s.error;
    if (!s.failed()) {
        const auto limit = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::lround(run_seconds(30.0))));
        host::Settled r =
            co_await host::settled(q.attr("wait_for_result")(py::arg("request_id") = s.result, py::arg("timeout") = limit));
        if (r.failed() && is_timeout(r.error)) {
            io::log_error("[-] Async prediction timed out for: " + text(texts));
            co_return error_form("timeout", "Request timeout");
        }
        if (!r.failed() && !r.result.is_none() && !PyDict_Check(r.result.ptr()))
            exc = py::module_::import("builtins")
                      .attr("TypeError")("the delivered result is " + host::type_name(r.result) + ", not a record");
        else if (!r.failed())
            co_return r.result;
        else
            exc = r.error;
    }
    io::log_error("[-] Async prediction failed: " + text(exc));
    print_traceback(exc);
    co_return error_form("error", text(exc));
}

host::ValueScript batch_body(py::object self, py::list texts, py::object api_key, py::object client_ip) {
    py::list ops;
    for (py::handle t : texts) ops.append(self.attr("predict_async")(t, api_key, client_ip));
    py::object all;
    if (ops.empty()) all = asyncio().attr("sleep")(0, py::list());
    else all = asyncio().attr("gather")(*ops, py::arg("return_exceptions") = true);
    py::list res(co_await host::awaited(all));
    py::list out;
    for (std::size_t k = 0; k < texts.size(); ++k) out.append(batch_entry(texts[k], res[k]));
    co_return out;
}

// ---- peer-assisted prediction -------------------------------------------------------------

py::object ask_peer_simple(py::object self, py::object agent_id, py::object texts) {
    D& d = self.cast<D&>();
    py::object agent = agent_of(d);
    py::object entry = agent.attr("remote_agents").attr("get")(agent_id);
    if (entry.is_none() || !host::truth(entry)) return py::none();
    py::object sock = entry.attr("get")("sock");
    if (sock.is_none()) return py::none();
    io::print("[==] Preparing Message...");
    py::dict req;
    req["type"] = agent.attr("MSG_TYPES")["PREDICT_REQUEST"];
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (py::isinstance(texts, mapping) && host::truth(texts.attr("__contains__")("test_titles"))) {
        // The receiving dispatcher reads these members at the top level; the
        // API key stays here (the link was authenticated by its handshake).
        for (const char* k : {"test_titles", "label_map", "rules", "X", "y"}) req[k] = texts.attr("get")(k);
        req["use_transformer"] = texts.attr("get")("use_transformer", true);
    } else {
        if (PyList_Check(texts.ptr())) req["text"] = texts[py::int_(0)];
        else if (PyUnicode_Check(texts.ptr())) req["text"] = texts;
        else req["text"] = py::str(texts);
        req["timestamp"] = wall_time();
    }
    const std::string key = text(agent_id);
    try {
        const double limit = run_seconds(10.0);
        try {
            sock.attr("getpeername")();
            io::print("[=] Socket still present!");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            io::print("[=] Socket to " + key + " is dead");
            return py::none();
        }
        // One exchange of the link: the answer names this request, so a late
        // answer to an earlier one (or a keep-alive's PONG) is never taken for
        // it, and no other request on the link reads this one's answer.
        py::object msg = agents::bind::exchange(agent, sock, req, limit, rnd::uuid4());
        if (!msg.is_none()) io::print("[==] Successfully send prediction message!");
        if (PyDict_Check(msg.ptr()) && host::truth(msg) && msg.attr("get")("type").equal(py::int_(2))) {
            io::print("[=+=] Got response from peer: " + text(msg));
            py::dict ans;
            ans["prediction"] = msg.attr("get")("prediction");
            ans["confidence"] = msg.attr("get")("confidence", 0);
            return ans;
        }
        io::print("[-] No response from peer.");
        return py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        io::print("[=] Error asking peer " + key + ": " + text(e.value()));
        return py::none();
    }
}

py::object with_count(py::handle record, std::size_t n) {
    if (!PyDict_Check(record.ptr())) return py::reinterpret_borrow<py::object>(record);
    py::dict out(py::reinterpret_borrow<py::dict>(record));
    out["peer_count"] = n;
    return out;
}

// The local prediction when the peer-assisted one failed.
py::object peers_failed(py::object self, py::object texts, py::object exc) {
    io::print("[=] Peer prediction failed: " + text(exc));
    print_traceback(exc);
    return predict_sync(self.cast<D&>(), texts, "basic");
}

// The most confident answer when it beats the local one, else the local one.
py::object choose(py::object local, py::list answers) {
    const std::size_t n = answers.size();
    if (n == 0) return with_count(local, 0);
    std::vector<double> confidences;
    for (py::handle a : answers) confidences.push_back(confidence_of(a).cast<double>());
    py::object lc = confidence_of(local);
    const agents::PeerChoice c = agents::choose_peer_answer(lc.cast<double>(), confidences);
    py::object best = answers[c.best], bc = confidence_of(best);
    io::print("[==] Local: " + percent(lc) + ", Best peer: " + percent(bc));
    if (c.use_peer) {
        io::print("[/==] Using peer result: " + text(best.attr("get")("prediction")));
        return with_count(best, n);
    }
    return with_count(local, n);
}

host::ValueScript ask_peer_body(py::object self, py::object agent_id, py::object texts) {
    co_return ask_peer_simple(self, agent_id, texts);
}

host::ValueScript peers_body(py::object self, py::object texts, py::object api_key, std::string method,
                             bool disable_sync) {
    D& d = self.cast<D&>();
    io::print("[=+=] Starting peer-augmented prediction");
    py::object local, ensure, exc;
    try {
        if (disable_sync) {
            py::dict p;
            p["prediction"] = py::none();
            p["confidence"] = 0.0;
            local = p;
        } else {
            local = predict_sync(d, texts, method);
            io::print("[==] Local prediction Result: " + text(local.attr("get")("prediction")) + " (" +
                      percent(confidence_of(local)) + ")");
        }
        ensure = self.attr("_ensure_peer_connections")(api_key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        exc = e.value();
    }
    if (exc) co_return peers_failed(self, texts, exc);
    host::Settled ensured = co_await host::settled(ensure);
    if (ensured.failed()) co_return peers_failed(self, texts, ensured.error);
    io::print("[=] Peer connection ensured: " + text(ensured.result));
    host::Settled paused = co_await host::settled(asyncio().attr("sleep")(run_seconds(0.3)));
    if (paused.failed()) co_return peers_failed(self, texts, paused.error);
    py::list peers;
    try {
        const std::string me = text(py::int_(reinterpret_cast<std::uintptr_t>(self.ptr())));
        HostLinks links(self);
        for (const Value& key : agents::live_peer_keys(links, me)) peers.append(host::from_value(key));
        io::print("[=+=] Connected peers: " + std::to_string(peers.size()));
        py::object threshold = py::getattr(d.pipeline, "confidence_threshold", py::float_(0.6));
        py::object lc = confidence_of(local);
        if (peers.empty() || lc.cast<double>() >= threshold.cast<double>()) {
            io::print("[==] Using local result (confidence: " + percent(lc) + ")");
            co_return with_count(local, 0);
        }
        io::print("[=/=] Asking " + std::to_string(peers.size()) + " peers...");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        exc = e.value();
    }
    if (exc) co_return peers_failed(self, texts, exc);
    py::list answers;
    for (py::handle key : peers) {
        py::object aw;
        try {
            aw = self.attr("_ask_peer_simple")(key, texts);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            io::print("[/=-] Peer " + text(key) + " failed: " + text(e.value()));
            continue;
        }
        host::Settled ans = co_await host::settled(aw);
        if (ans.failed()) {
            io::print("[/=-] Peer " + text(key) + " failed: " + text(ans.error));
        } else if (!ans.result.is_none()) {
            answers.append(ans.result);
            io::print("[/==] Peer " + text(key) + " result: " + text(ans.result.attr("get")("prediction")) + " (" +
                      percent(confidence_of(ans.result)) + ")");
        }
    }
    co_return choose(local, answers);
}

host::ValueScript ensemble_body(py::object self, py::object texts, py::object api_key, py::object method,
                                bool disable_sync) {
    D& d = self.cast<D&>();
    py::object main, exc;
    try {
        if (!host::truth(d.pipeline.attr("autonomous"))) {
            // The deployment runs unattended: no prediction may stop at a
            // console question (this changes the shared pipeline for good).
            io::print("[==] Initiating Autonomous ensemble prediction...");
            d.pipeline.attr("ensemble").attr("explainer").attr("supervised_learning") = false;
            d.pipeline.attr("autonomous") = true;
        }
        main = asyncio().attr("wait_for")(
            self.attr("predict_with_peers")(texts, api_key, method, py::arg("disable_sync") = disable_sync),
            d.pipeline.attr("timeout"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        exc = e.value();
    }
    if (!exc) {
        host::Settled r = co_await host::settled(main);
        exc = r.error;
        if (!r.failed()) {
            try {
                const double threshold = d.pipeline.attr("confidence_threshold").cast<double>();
                if (PyDict_Check(r.result.ptr()) && host::truth(r.result) &&
                    confidence_of(r.result).cast<double>() > threshold &&
                    r.result.attr("get")("peer_count", 0).cast<double>() > 0)
                    co_return r.result;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                exc = e.value();
            }
        }
    }
    // An unsure or peerless answer asks the consecutive ensemble, and asks it
    // again when that first try fails; a failed main prediction asks it once.
    const bool retry_on_failure = exc.is_none();
    if (retry_on_failure) io::print("[=] Initiating Consecutive peer ensemble...");
    else io::print("[=] Main prediction failed: " + text(exc) + ", using consecutive ensemble...");
    host::Settled c = co_await host::settled(self.attr("predict_with_peer_consecutive")(texts, api_key, method));
    if (!c.failed()) co_return c.result;
    if (!retry_on_failure) host::raise_error(c.error);
    io::print("[=] Main prediction failed: " + text(c.error) + ", using consecutive ensemble...");
    co_return co_await host::awaited(self.attr("predict_with_peer_consecutive")(texts, api_key, method));
}

}  // namespace

void bind_deployment_predict(py::class_<PyDeployment>& c) {
    host::def_op(c, "predict_sync", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, client_ip: str | None = None, method: str = 'advanced'",
                 "typing.Any",
                 [](D& d, py::args args, py::kwargs kwargs) {
        auto a = host::bind_op("predict_sync",
                               {{"texts", host::Kind::Any}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"client_ip", host::Kind::TextOrNone, py::none()},
                                {"method", host::Kind::Text, py::str("advanced")}},
                               args, kwargs);
        return predict_sync(d, a[0], text(a[3]));
    }, "The prediction now, in this thread: the advanced cascade of a request, or the pipeline's single-text "
       "prediction; an error record on failure.");
    host::def_op(c, "predict_async", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, client_ip: str | None = None",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> OptDictAwaitable {
        auto a = host::bind_op("predict_async",
                               {{"texts", host::Kind::Any}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"client_ip", host::Kind::TextOrNone, py::none()}},
                               args, kwargs);
        py::object texts = a[0], key = a[1], ip = a[2];
        return OptDictAwaitable(host::script_coroutine(
            [self, texts, key, ip] { return predict_async_body(self, texts, key, ip); },
            "CohesiveAgentDeployment.predict_async"));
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
        for (py::handle t : texts) {
            if (!t.is_none() && !PyUnicode_Check(t.ptr()))
                throw host::must_be(("texts[" + std::to_string(i) + "]").c_str(), "str or None", t);
            ++i;
        }
        py::object key = a[1], ip = a[2];
        return ListAwaitable(host::script_coroutine([self, texts, key, ip] { return batch_body(self, texts, key, ip); },
                                                    "CohesiveAgentDeployment.predict_batch_async"));
    }, "Coroutine: one queued prediction per text, run together; one entry per text in input order.");

    host::def_op(c, "_ask_peer_simple", "agent_id: typing.Any, texts: typing.Any",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> OptDictAwaitable {
        auto a = host::bind_op("_ask_peer_simple", {{"agent_id", host::Kind::Any}, {"texts", host::Kind::Any}}, args,
                               kwargs);
        py::object id = a[0], texts = a[1];
        return OptDictAwaitable(host::script_coroutine([self, id, texts] { return ask_peer_body(self, id, texts); },
                                                       "CohesiveAgentDeployment._ask_peer_simple"));
    }, "Coroutine: one prediction request on a peer's link and its answer (prediction, confidence), or None.");
    host::def_op(c, "predict_with_peers", "texts: str | list[str] | dict[str, typing.Any], api_key: str | None = None, method: str = 'advanced', disable_sync: bool = False",
                 "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]",
                 [](py::object self, py::args args, py::kwargs kwargs) -> DictAwaitable {
        auto a = host::bind_op("predict_with_peers",
                               {{"texts", host::Kind::Any}, {"api_key", host::Kind::TextOrNone, py::none()},
                                {"method", host::Kind::Text, py::str("advanced")},
                                {"disable_sync", host::Kind::Truth, py::bool_(false)}},
                               args, kwargs);
        py::object texts = a[0], key = a[1];
        std::string method = text(a[2]);
        const bool disable = host::truth(a[3]);
        return DictAwaitable(host::script_coroutine(
            [self, texts, key, method, disable] { return peers_body(self, texts, key, method, disable); },
            "CohesiveAgentDeployment.predict_with_peers"));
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
        py::object texts = a[0], key = a[1], method = a[2];
        const bool disable = host::truth(a[3]);
        return DictAwaitable(host::script_coroutine(
            [self, texts, key, method, disable] { return ensemble_body(self, texts, key, method, disable); },
            "CohesiveAgentDeployment.multi_modal_peer_ensemble_prediction"));
    }, "Coroutine: the peer-assisted prediction when it is confident and peer-backed, else the fallback peer's "
       "ensemble.");
}

}  // namespace vk::bindings
