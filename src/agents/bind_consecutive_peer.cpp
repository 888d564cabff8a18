// The host class of the fallback peer: ConsecutivePeerAgent over the C++
// PeerAgent, and the port through which it reaches the prediction manager, the
// pipeline and host values.
#include "agents/bind_agent.hpp"
#include "agents/bind_ask_pipeline.hpp"
#include "agents/consecutive_peer.hpp"
#include "agents/consecutive_peer_net.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/gc.hpp"
#include "core/host/json_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/typed.hpp"
#include "core/tls.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;
using host::from_value;
using host::unwrap;
using host::wrap;

namespace {

using ResultAwaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]">;
using OptResultAwaitable =
    host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any] | None]">;

pyjson::Options wire_options(bool arrays) {
    // Outgoing frames and request texts ask for the wire form of arrays, while the two signature
    // methods pass false. Signing and verifying must use the same setting, or equal messages would
    // give different digests.
    pyjson::Options o;
    o.default_str = true;
    o.wire_arrays = arrays;
    return o;
}

// ---- the port ---------------------------------------------------------------------------------

struct HostPeer final : PeerHost {
    HostRef manager, pipeline;  // touched with the GIL only

    // As plain constants these can be read without the GIL. They also keep their value after
    // clear_peer has emptied the references, so they tell what the peer was built with, not what
    // it still holds.
    const bool with_manager, with_pipeline;  // both are fixed at construction

    HostPeer(py::object m, py::object p)
        : manager(wrap(m)), pipeline(wrap(p)), with_manager(!m.is_none()), with_pipeline(!p.is_none()) {}

    // The reference may be empty once clear_peer has run, so it is tested before unwrapping and
    // then reads as None.
    py::object manager_obj() const { return manager ? unwrap(manager) : py::object(py::none()); }
    py::object pipeline_obj() const { return pipeline ? unwrap(pipeline) : py::object(py::none()); }

    bool has_manager() override { return with_manager; }
    bool has_pipeline() override { return with_pipeline; }
    bool is_request(const Value& text) override {
        return host::with_gil([&] {
            py::object t = from_value(text);
            py::object mapping = py::module_::import("collections.abc").attr("Mapping");
            // The order matters: on a str, "in" looks for a substring, so a text that merely
            // mentions test_titles would pass the second test alone. The Mapping test rules it out
            // first. A mapping without that key is not a request either.
            return py::isinstance(t, mapping) && t.contains(py::str("test_titles"));
        });
    }
    LocalAnswer advanced(const Value& request) override {
        return host::with_gil([&] {
            py::object req = from_value(request);
            // A request may leave out its optional feature rows and labels.
            py::object get = req.attr("get");
            // Indexing makes test_titles mandatory, with a KeyError when it is absent. The other
            // four go through get and become None when left out.
            py::object titles = req[py::str("test_titles")], label_map = get("label_map"), rules = get("rules"),
                       x = get("X"), y = get("y");
            // The flag is read from the pipeline on each request, so a change there counts from
            // the next one. It also means this path needs a pipeline as well as a manager.
            py::object use = pipeline_obj().attr("use_transformer");
            py::object res = manager_obj().attr("advanced_prediction_method")(
                titles, label_map, rules, py::arg("X") = x, py::arg("y") = y, py::arg("show_proba") = false,
                py::arg("use_transformer") = use);
            py::list parts(res);
            // The messages mirror Python's own unpacking errors: two parts give "expected 3, got
            // 2", four give "too many values".
            if (parts.size() != 3) {
                if (parts.size() < 3)
                    throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
                throw ValueError("too many values to unpack (expected 3)");
            }
            // The first part is not used. The second and third fill the same two places that
            // single() fills with prediction and confidence.
            return LocalAnswer{host::to_value(parts[1]), host::to_value(parts[2])};
        });
    }
    LocalAnswer single(const Value& text) override {
        return host::with_gil([&] {
            py::object rec = bind::ask_pipeline(pipeline_obj(), from_value(text));
            py::object get = rec.attr("get");
            // The defaults apply only to missing keys: a record without "confidence" gives 0.5,
            // one that holds None there gives None. This is more lenient than shape_single, which
            // indexes both keys and so fails without them.
            return LocalAnswer{host::to_value(get("prediction", "unknown")), host::to_value(get("confidence", 0.5))};
        });
    }
    Value from_tree(const Tree& t, std::vector<DecodedArray>& arrays) override {
        return host::with_gil([&] { return host::to_value(bind::tree_to_host(t, arrays)); });
    }
    std::string to_json(const Value& v) override {
        return host::with_gil([&] { return host::json_dumps(from_value(v), wire_options(true)); });
    }
    std::string str(const Value& v) override {
        return host::with_gil([&] { return host::utf8_pass(py::str(from_value(v))); });
    }
    double number(const Value& v) override {
        // The two plain number kinds are answered without taking the GIL, for instance an integer
        // 1 as 1.0. Other values need the host's conversion, which may raise.
        if (auto d = std::get_if<double>(&v.v)) return *d;
        if (auto i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
        return host::with_gil([&] { return host::float_like(from_value(v), "confidence"); });
    }
    // The TLS settings of the pipeline's agent (`distribution`): its flag and
    // its server and client contexts, when they are the library's own.
    PeerTls tls() override {
        return host::with_gil([&] {
            PeerTls t;
            py::object p = pipeline_obj();
            // Without a pipeline, without an agent or with the flag off, the default PeerTls is
            // returned and the contexts are never looked at. An agent lacking enable_ssl counts as
            // having it off.
            if (p.is_none()) return t;
            py::object agent = py::getattr(p, "distribution", py::none());
            if (agent.is_none()) return t;
            t.on = host::truth(py::getattr(agent, "enable_ssl", py::bool_(false)));
            if (!t.on) return t;
            // The role passed along differs for each context: ssl_context is taken for the
            // accepting side and client_ssl_context for the connecting one. A missing attribute is
            // handed on as None.
            t.server = bind::library_context(py::getattr(agent, "ssl_context", py::none()), tls::Role::Server);
            t.client = bind::library_context(py::getattr(agent, "client_ssl_context", py::none()), tls::Role::Client);
            return t;
        });
    }
};

HostPeer* host_peer(PeerAgent& a) {
    auto h = a.host();
    // The local copy h adds one owner to the agent's own, so a count of 2 means nobody else shares
    // the port; a third owner gives null. The raw pointer outlives h because the agent still owns
    // the object.
    return h.use_count() <= 2 ? dynamic_cast<HostPeer*>(h.get()) : nullptr;
}

void traverse_peer(PeerAgent& a, host::GcVisit& visit) {
    // When the port is shared, nothing is reported and the host objects look used from outside,
    // which at worst postpones their collection.
    if (HostPeer* h = host_peer(a)) {
        visit(h->manager);
        visit(h->pipeline);
    }
}

void clear_peer(PeerAgent& a) {
    if (HostPeer* h = host_peer(a)) {
        // Only the references are dropped, not the port itself, so the manager and pipeline
        // properties still work afterwards and give None.
        h->manager = HostRef();
        h->pipeline = HostRef();
    }
}

// ---- conversions ------------------------------------------------------------------------------

// The members of a host message, each value as its JSON text (arrays in wire
// form when `arrays`); keys must be texts.
std::vector<std::pair<std::string, std::string>> members_of_host(py::handle message, bool arrays, bool skip_signature) {
    if (!PyDict_Check(message.ptr())) throw host::must_be("message", "dict", message);
    std::vector<std::pair<std::string, std::string>> out;
    const auto options = wire_options(arrays);
    // The items are copied into a list first, because turning a value into JSON can run host code,
    // and a dict changed during direct iteration would raise.
    for (auto kv : py::list(message.attr("items")())) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(kv);
        // Keys are refused rather than converted: JSON writes the key 1 as "1", so two different
        // messages could otherwise end up with the same members.
        if (!PyUnicode_Check(p[0].ptr())) throw TypeError("message keys must be str, not " + host::type_name(p[0]));
        std::string key = host::utf8_pass(py::reinterpret_borrow<py::str>(p[0]));
        // Only the outermost "signature" is left out, as a signature cannot cover itself. A key of
        // that name inside a nested value stays part of the text.
        if (skip_signature && key == "signature") continue;
        out.emplace_back(std::move(key), host::json_dumps(p[1], options));
    }
    return out;
}

py::dict result_dict(const PeerResult& r) {
    py::dict d;
    d["text"] = from_value(r.text);
    d["prediction"] = from_value(r.prediction);
    d["confidence"] = from_value(r.confidence);
    d["source"] = r.source;
    // The "error" key exists only when there is an error, so a caller can test for the key itself.
    if (r.error) d["error"] = host::str_from_pass(*r.error);
    return d;
}

// A coroutine that does its work when awaited, on the awaiting loop's thread
// (the work releases the GIL itself while it waits).
// The task awaiting us, or None (a coroutine stepped by hand has none).
py::object current_task() {
    try {
        // asyncio raises RuntimeError when the thread has no running loop, which is the
        // hand-stepped case and becomes None. Any other error passes through.
        return py::module_::import("asyncio").attr("current_task")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return py::none();
    }
}

// While it waits it also watches its task: a cancellation (asyncio.run's
// answer to Ctrl-C) ends the wait with CancelledError.
struct WatchTask {
    explicit WatchTask(py::object task) {
        // Without a task, or with one that cannot tell its pending cancellations, no check is
        // installed and the wait simply runs to its end.
        if (task.is_none() || !py::hasattr(task, "cancelling")) return;
        HostRef t = wrap(std::move(task));
        // The check holds its own reference to the task. It is called from waits that have
        // released the GIL, so it takes the GIL before asking.
        set_wait_check([t] {
            py::gil_scoped_acquire gil;
            try {
                // cancelling() counts the cancellation requests still pending, so any number above
                // zero ends the wait.
                if (unwrap(t).attr("cancelling")().cast<long>() > 0) {
                    py::object exc = py::module_::import("asyncio").attr("CancelledError")();
                    throw HostInterrupt("", wrap(exc), "CancelledError");
                }
            } catch (py::error_already_set& e) {
                // An error from asking the task is discarded, so a failing probe does not end the
                // wait; the HostInterrupt above is not a host error of this type and gets through.
                e.restore();
                PyErr_Clear();
            }
        });
    }
    // This sets an empty check and does not put an earlier one back, so watches are not meant to
    // be nested.
    ~WatchTask() { set_wait_check({}); }
};

template <class F> py::object blocking_coroutine(F work, const char* name) {
    return host::make_coroutine(
        [work = std::move(work)](const HostRef&, Done done) -> CancelFn {
            // Failures are collected in the outcome instead of leaving the lambda, so done is
            // reached on the success path and on both error paths, once each.
            Outcome o;
            try {
                // The watch lives only inside the try block, so its check is already removed when
                // done hands over the outcome.
                WatchTask watch(current_task());
                o = Outcome::of(Value(wrap(work())));
            } catch (py::error_already_set& e) {
                o = Outcome::fail(host::host_error(host::error_value(e)));
            } catch (...) {
                o = Outcome::fail(std::current_exception());
            }
            done(std::move(o));
            // The work has finished and done has been called by now, so there is nothing left to
            // cancel and the cancel function is empty.
            return {};
        },
        name);
}

PeerAddress address_of(py::handle entry) {
    PeerAddress a;
    try {
        // Only lists and tuples are accepted, although other values can be unpacked too: a text
        // such as "ab" would otherwise pass as host "a" and port "b".
        if (!PyList_Check(entry.ptr()) && !PyTuple_Check(entry.ptr()))
            throw TypeError("cannot unpack non-iterable " + host::type_name(entry) + " object");
        std::vector<py::object> s = host::unpack(entry, 2);
        py::object h = s[0];
        if (!PyUnicode_Check(h.ptr())) throw host::must_be("peer_host", "str", h);
        a.host = host::utf8_pass(py::reinterpret_borrow<py::str>(h));
        // The host is stored first, so an entry whose port is refused keeps its host next to the
        // error. The error goes into bad instead of being thrown, and the caller's loop can read
        // the remaining entries.
        a.port = host::int_like(s[1], "peer_port");
    } catch (py::error_already_set& e) {
        a.bad = host::host_error(host::error_value(e));
    } catch (...) {
        a.bad = std::current_exception();
    }
    return a;
}

}  // namespace

VK_BIND(ConsecutivePeerAgent) {
    py::class_<PeerAgent, std::shared_ptr<PeerAgent>> c(
        m, "ConsecutivePeerAgent", host::gc_support<PeerAgent, std::shared_ptr<PeerAgent>>(&traverse_peer, &clear_peer),
        "The fallback peer: serves local predictions to other fallback peers over signed frames and asks them in turn.");
    c.def(py::init([](py::handle peer_id, py::handle port, py::handle secret_key, py::object manager,
                      py::object pipeline) {
              // The arguments come in as handles, so the type errors are raised here with the
              // parameter's name, before any agent or port exists.
              if (!PyUnicode_Check(peer_id.ptr())) throw host::must_be("peer_id", "str", peer_id);
              if (!PyUnicode_Check(secret_key.ptr())) throw host::must_be("secret_key", "str", secret_key);
              const std::int64_t p = host::int_like(port, "port");
              std::string id = host::utf8_pass(py::reinterpret_borrow<py::str>(peer_id));
              std::string key = host::utf8_pass(py::reinterpret_borrow<py::str>(secret_key));
              auto h = std::make_shared<HostPeer>(std::move(manager), std::move(pipeline));
              return std::make_shared<PeerAgent>(std::move(id), p, std::move(key), std::move(h));
          }),
          py::arg("peer_id"), py::arg("port"), py::arg("secret_key"), py::arg("manager") = py::none(),
          py::arg("pipeline") = py::none());

    c.def_property_readonly("peer_id", [](const PeerAgent& a) { return host::str_from_pass(a.peer_id); });
    c.def_property_readonly("port", [](const PeerAgent& a) { return a.port; });
    c.def_property_readonly("manager", [](PeerAgent& a) -> py::object {
        // The cast is made directly and not through host_peer, so the property also works while
        // other owners share the port.
        auto* h = dynamic_cast<HostPeer*>(a.host().get());
        return h ? h->manager_obj() : py::object(py::none());
    });
    c.def_property_readonly("pipeline", [](PeerAgent& a) -> py::object {
        auto* h = dynamic_cast<HostPeer*>(a.host().get());
        return h ? h->pipeline_obj() : py::object(py::none());
    });
    c.def_property_readonly("running", [](const PeerAgent& a) { return a.running.load(); });
    c.def_property(
        "allowed_ips", [](const PeerAgent& a) { return py::set(py::cast(a.allowed_ips())); },
        [](PeerAgent& a, py::handle ips) {
            std::set<std::string> out;
            for (py::handle ip : py::iter(ips)) {
                if (!PyUnicode_Check(ip.ptr())) throw host::must_be("an address", "str", ip);
                out.insert(host::utf8_pass(py::reinterpret_borrow<py::str>(ip)));
            }
            // The new set is handed over only after every address has been checked, so one bad
            // element leaves the current addresses untouched.
            a.set_allowed_ips(std::move(out));
        });
    c.def_property(
        "max_message_size", [](const PeerAgent& a) { return a.max_message_size.load(); },
        [](PeerAgent& a, py::handle v) { a.max_message_size = host::int_like(v, "max_message_size"); });
    c.def_property_readonly("stats", [](const PeerAgent& a) {
        PeerStats s = a.stats();
        py::dict d;
        d["predictions"] = s.predictions;
        d["peer_requests"] = s.peer_requests;
        d["errors"] = s.errors;
        return d;
    });
    c.def_property_readonly("connected_peers", [](const PeerAgent& a) {
        std::vector<PeerEntry> entries = host::nogil([&] { return a.connected_peers(); });
        py::dict out;
        for (const auto& e : entries) {
            py::dict d;
            d["host"] = host::str_from_pass(e.host);
            d["port"] = e.port;
            d["last_seen"] = e.last_seen;
            // An entry may have no socket, and its local port is then shown as 0.
            d["local_port"] = e.sock ? e.sock->local_port() : 0;
            out[host::str_from_pass(e.key)] = d;
        }
        return out;
    }, "The cached connections to other peers by \"host:port\": host, port, last_seen and the local port used.");

    c.def("get_stats", [](const PeerAgent& a) { return host::to_dict(host::nogil([&] { return a.stats(); })); },
          "The counters (predictions, peer_requests, errors) and the number of cached peer connections.");
    // Threads that serve connections answer through HostPeer, which needs the GIL. Stopping with
    // the GIL held could therefore wait on a thread that is itself waiting for it.
    c.def("stop_server", [](PeerAgent& a) { host::nogil([&] { a.stop_server(); }); },
          "Stops the server, closes every cached peer connection and every accepted connection.");
    c.def("start_server", [](PeerAgent& a) { host::nogil([&] { a.start_server(); }); },
          "Starts the server thread on 127.0.0.1 and the agent's port (ignored while a server runs).");
    c.def("_handle_client", [](PeerAgent& a, py::handle client, py::handle addr) {
        auto conn = bind::host_connection(client);
        py::sequence pair = py::reinterpret_borrow<py::sequence>(addr);
        // More than two items are fine, as IPv6 socket addresses have four; only the host and port
        // are used.
        if (pair.size() < 2) throw ValueError("an address is a pair (host, port)");
        const std::string ip = host::utf8_pass(py::str(pair[0]));
        const std::int64_t port = host::int_like(pair[1], "port");
        host::nogil([&] { a.handle_client(*conn, nullptr, ip, port, nullptr); });
    }, py::arg("client"), py::arg("addr"), "Serves one accepted connection on the calling thread until it closes.");

    c.def("_sign_message", [](PeerAgent& a, py::handle message) {
        auto members = members_of_host(message, false, true);
        return host::nogil([&] { return a.sign(members); });
    }, py::arg("message"), "The HMAC-SHA256 (hex) of a message's top-level members but \"signature\", keys sorted.");
    c.def("_verify_signature", [](PeerAgent& a, py::handle message, py::handle signature) {
        // These flags must stay the same as in _sign_message: arrays not in wire form, "signature"
        // left out. Otherwise a correct signature would not match.
        auto members = members_of_host(message, false, true);
        if (!PyUnicode_Check(signature.ptr())) throw host::must_be("signature", "str", signature);
        const std::string sig = host::utf8_pass(py::reinterpret_borrow<py::str>(signature));
        return host::nogil([&] { return a.verify(members, sig); });
    }, py::arg("message"), py::arg("signature"), "Whether a signature is the message's, compared in constant time.");
    c.def("_send_message", [](PeerAgent& a, py::handle sock, py::handle message) -> py::object {
        // The type is checked before the socket, so a message that is no dict raises even when
        // sock is None.
        if (!PyDict_Check(message.ptr())) throw host::must_be("message", "dict", message);
        if (sock.is_none()) {
            host::nogil([&] { a.send_message(nullptr, Outgoing()); });
            return py::none();
        }
        Outgoing out;
        // A message that cannot be turned into members is printed with this prefix and answered
        // with False, like a failed send, and nothing is written. Errors from host_connection
        // below are outside this guard.
        if (!guarded_print("[ConsecutivePeerAgent] Send error: ",
                           [&] { out.members = members_of_host(message, true, false); }))
            return py::bool_(false);
        auto conn = bind::host_connection(sock);
        auto r = host::nogil([&] { return a.send_message(conn.get(), out); });
        return r ? py::object(py::bool_(*r)) : py::object(py::none());
    }, py::arg("sock"), py::arg("message"), "Writes one signed frame; True when written, False after a send error, None without a socket.");
    c.def("_receive_message", [](PeerAgent& a, py::handle sock) -> py::object {
        auto conn = bind::host_connection(sock);
        auto r = host::nogil([&] { return a.receive_message(*conn); });
        if (!r) return py::none();
        return bind::to_host(std::move(*r));
    }, py::arg("sock"), "Reads one frame: the message when it is signed and fresh, None otherwise.");
    c.def("_encode_arrays_for_wire", [](py::object, py::handle obj) { return bind::encode_arrays(obj); },
          py::arg("obj"), "The value with every array in its wire form (a tuple becomes a list).");
    c.def("_decode_arrays_from_wire", [](py::object, py::handle obj) { return bind::decode_arrays(obj, true); },
          py::arg("obj"), "The value with every wire-form array (numbers and booleans only) rebuilt as an array.");

    c.def("predict_local", [](std::shared_ptr<PeerAgent> a, py::object text) -> ResultAwaitable {
        // Nothing is predicted yet: the work runs when the coroutine is awaited. The shared
        // pointer captured below keeps the agent alive until then, even if the host drops its own
        // reference.
        HostRef t = wrap(std::move(text));
        return ResultAwaitable(blocking_coroutine(
            [a, t]() -> py::object {
                Value v(t);
                PeerResult r = host::nogil([&] { return a->predict_local(v); });
                return result_dict(r);
            },
            "ConsecutivePeerAgent.predict_local"));
    }, py::arg("text") = py::none(), "Predicts a text (or a request mapping) locally; never raises.");
    c.def("request_peer_prediction",
          [](std::shared_ptr<PeerAgent> a, py::handle peer_host, py::handle peer_port, py::object text,
             py::handle timeout) -> OptResultAwaitable {
              // These checks run at the call itself, so a wrong argument raises at once and not at
              // the await.
              if (!PyUnicode_Check(peer_host.ptr())) throw host::must_be("peer_host", "str", peer_host);
              const std::string h = host::utf8_pass(py::reinterpret_borrow<py::str>(peer_host));
              const std::int64_t p = host::int_like(peer_port, "peer_port");
              const double limit = host::float_like(timeout, "timeout");
              HostRef t = wrap(std::move(text));
              return OptResultAwaitable(blocking_coroutine(
                  [a, h, p, t, limit]() -> py::object {
                      // The JSON is made at the await, with the GIL held, so a text object changed
                      // after the call is sent in its newer state. The agent gets both this wire
                      // text and the host value.
                      std::string json = host::json_dumps(unwrap(t), wire_options(true));
                      Value v(t);
                      auto r = host::nogil([&] { return a->request_peer_prediction(h, p, v, json, limit); });
                      return r ? py::object(result_dict(*r)) : py::object(py::none());
                  },
                  "ConsecutivePeerAgent.request_peer_prediction"));
          },
          py::arg("peer_host"), py::arg("peer_port"), py::arg("text"), py::arg("timeout") = 5.0,
          "Asks another fallback peer for its prediction over a cached authenticated connection; None on failure.");
    c.def("ensemble_predict",
          [](std::shared_ptr<PeerAgent> a, py::handle peer_addresses, py::object text,
             py::handle confidence_threshold) -> ResultAwaitable {
              if (!PyList_Check(peer_addresses.ptr())) throw host::must_be("peer_addresses", "list", peer_addresses);
              const double threshold = host::float_like(confidence_threshold, "confidence_threshold");
              // The list is kept by reference and read at the await, so entries added or removed
              // in between count.
              HostRef list = wrap(py::reinterpret_borrow<py::object>(peer_addresses));
              HostRef t = wrap(std::move(text));
              return ResultAwaitable(blocking_coroutine(
                  [a, list, t, threshold]() -> py::object {
                      py::object peers = unwrap(list);
                      std::vector<PeerAddress> addresses;
                      // address_of records a malformed entry's error in the address, so each
                      // listed entry yields one PeerAddress, in the list's order.
                      for (py::handle e : peers) addresses.push_back(address_of(e));
                      const std::string peers_text = host::utf8_pass(py::str(peers));
                      std::string json = host::json_dumps(unwrap(t), wire_options(true));
                      Value v(t);
                      PeerResult r = host::nogil(
                          [&] { return a->ensemble_predict(addresses, peers_text, v, json, threshold); });
                      return result_dict(r);
                  },
                  "ConsecutivePeerAgent.ensemble_predict"));
          },
          py::arg("peer_addresses"), py::arg("text") = py::none(), py::arg("confidence_threshold") = 0.6,
          "Predicts locally, asks each listed peer in turn and keeps a peer's answer only when it is surer.");
}
