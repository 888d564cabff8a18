// AgentDistributedInference: the constructor with its fourteen parameters
// (pipeline, store, name, port and settings; its own node registry and an
// unstarted message queue; no thread, no socket), its settings and security
// records, and its wire: arrays in wire form, signed frames written and read
// over host sockets, connection bookkeeping, text cleaning, IP lists and keys.
// The server, connections and request handling come later; the operations the
// pipeline reaches there do nothing yet or answer empty.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "agents/agent.hpp"
#include "agents/agent_status.hpp"
#include "agents/bind_agent.hpp"
#include "agents/bind_agent_host.hpp"
#include "agents/deadline.hpp"
#include "agents/frame_reading.hpp"
#include "agents/frame_writing.hpp"
#include "agents/net.hpp"
#include "agents/signing.hpp"
#include "core/console.hpp"
#include "core/level_run.hpp"
#include "core/host/async_bridge.hpp"
#include "core/pyjson.hpp"

#include <pybind11/gil_safe_call_once.h>
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/secrets.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;
namespace ab = vk::agents::bind;

namespace {

using Class = py::class_<Agent, std::shared_ptr<Agent>>;

// Tries the argument as a member first and then by lookup, so None gives no level, "PRODUCTION" is
// found by the name lookup, and "prod" fails that one and is found by the value lookup.
std::optional<SecurityLevel> level_arg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    SecurityLevel out;
    if (host::load_enum(v, out)) return out;
    // A member's name ("PRODUCTION", as the pipeline's callers pass it) or its
    // value ("prod") names the member.
    py::object cls = host::package_attr("SecurityLevel");
    // The name lookup comes first; its KeyError for a text that is no name is dropped and the
    // second pass tries the value. When both passes fail, the loop ends and the type error below
    // is thrown.
    for (bool by_name : {true, false}) {
        try {
            py::object m = by_name ? py::object(cls[v]) : cls(v);
            if (host::load_enum(m, out)) return out;
        } catch (py::error_already_set& e) {
            // An interrupt raised during a lookup is no sign of a bad argument, so it leaves here
            // instead of moving on to the next pass.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    throw host::must_be("security_level", "SecurityLevel or None", v);
}

}  // namespace

TrustLevel ab::trust_level_arg(py::handle v, const char* what) {
    TrustLevel out;
    if (host::load_enum(v, out)) return out;
    // The range is checked before the cast because static_cast would accept any integer and yield
    // a level without an enumerator: 4 passes, while 5 and -1 reach the error below.
    if (auto i = host::exact_int(v); i && *i >= 0 && *i <= 4) return static_cast<TrustLevel>(*i);
    throw host::must_be(what, "TrustLevel", v);
}

namespace {

// One property per setting, read and written under the agent's settings lock.
void def_settings(Class& c) {
    // The lambda is instantiated once per field, and the field's type M picks the conversion in
    // the setter at compile time. A field of a type without a branch would still compile and its
    // setter would store M{}, so a new type needs its own branch here.
    for_each_field<AgentSettings>([&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Type;
        const std::string name(f.name);
        // The pointer to member is copied out because the accessors outlive f: they capture it by
        // value and run whenever the host reads or writes the property.
        auto member = f.member;
        auto get = [member](const Agent& a) { return host::HostCodec<M>::to(a.settings().*member); };
        auto set = [member, name](Agent& a, py::handle v) {
            M value{};
            if constexpr (std::is_same_v<M, bool>) value = host::truth(v);
            else if constexpr (std::is_same_v<M, std::int64_t>) value = host::int_like(v, name.c_str());
            else if constexpr (std::is_same_v<M, std::optional<SecurityLevel>>) value = level_arg(v);
            else if constexpr (std::is_same_v<M, TrustLevel>) value = ab::trust_level_arg(v, name.c_str());
            else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
                // When text_arg gives no text, value stays an empty optional, which clears the
                // setting.
                if (auto t = host::text_arg(v, name.c_str())) value = host::utf8_pass(*t);
            }
            // The conversion is finished before the edit starts, so host code it may run stays
            // outside the settings lock, and a refused value leaves the old setting in place.
            a.edit_settings([&](AgentSettings& s) { s.*member = std::move(value); });
        };
        c.def_property(name.c_str(), get, set);
    });
}

Value agent_id_arg(py::handle v) {
    Value id = host::to_value(v);
    // What to_value leaves as a host object is refused, so that ids are compared and stored as
    // native values.
    if (id.host()) throw host::must_be("agent_id", "str or int", v);
    return id;
}

std::string ip_arg(py::handle v) {
    auto t = host::text_arg(v, "ip", false, false);
    // The optional is dereferenced without a test, so this relies on text_arg, with both flags
    // false, to throw for a value that is no text.
    return host::utf8_pass(*t);
}

// Builds a new set on each read, so adding to the returned set does not change the agent's list;
// assign the property or use the add and remove methods for that.
py::set ip_set(const Agent& a, IpLists::List l) {
    py::set out;
    for (const auto& ip : a.ips.items(l)) out.add(host::str_from_pass(ip));
    return out;
}

void assign_ips(Agent& a, IpLists::List l, py::handle v, const char* what) {
    // A text is itself iterable and would otherwise be taken apart: "abc" would become the entries
    // "a", "b" and "c".
    if (PyUnicode_Check(v.ptr())) throw host::must_be(what, "a set of str", v);
    std::vector<std::string> ips;
    // The entries are gathered in a local vector first, so one bad entry throws before the
    // assignment and the agent keeps its former list.
    for (py::handle ip : py::iter(v)) ips.push_back(host::utf8_pass(*host::text_arg(ip, what, false, false)));
    a.ips.assign(l, std::move(ips));
}

std::optional<std::int64_t> amount_arg(py::handle v) {
    if (v.is_none()) return std::nullopt;
    // PyNumber_Index takes integers and objects with __index__ and raises TypeError for a float
    // such as 1.5, so no amount is rounded silently. It returns a new reference, which idx takes
    // over below.
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    py::object idx = py::reinterpret_steal<py::object>(i);
    return host::int_saturating(idx, "amount");
}

// "[==] Send error: ..." lines and the dead socket forgotten; interrupts pass.
bool send_failed(py::handle self, py::handle sock, const std::exception& e) {
    io::print(std::string("[==] Send error: ") + e.what());
    io::print_traceback(e);
    // Called through the attribute, so a replacement set on the agent or a subclass is honoured.
    // An error it raises leaves this function instead of becoming a False answer.
    self.attr("_remove_dead_socket")(sock);
    return false;
}

// Whether every member name of a message is a plain text.
bool text_names_only(const py::dict& d) {
    // PyDict_Next lends its references and needs the dict unchanged during the walk, which holds
    // because the loop runs no host code. The check is for exact texts, since a str subclass may
    // bring its own hashing and comparison. An empty message gives true.
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}

// The log line of a frame's members; the token is never shown.
void log_sent(py::dict sorted) {
    // The parameter shares the caller's dict, so the mask is written into that dict too. HostFrame
    // passes its sorted_, hence the frame's bytes must be built before this runs, or "***" would
    // go on the wire as the token.
    if (sorted.contains("token")) sorted["token"] = "***";
    io::log_info("[=] Message sent successfully: " + py::str(sorted).cast<std::string>());
}

// A plain message (see PlainMessage), written natively: nothing here runs user
// code or waits before the frame is whole.
class NativeFrame final : public OutgoingFrame {
public:
    // Keeps a reference and does not own the message, so the PlainMessage must outlive this
    // object; send_message declares both in one scope, the message first.
    explicit NativeFrame(const ab::PlainMessage& m) : m_(m) {}
    bool one_write() const override { return true; }
    // The base is there when the PlainMessage was built with signing on, which is why send_message
    // gives the same flag to it and to write_frame.
    std::string signature_base() override { return m_.signature_base(); }
    std::size_t signed_size() override { return m_.size(); }
    // Keeps the signature for frame() and log_sent() and returns the member count of the frame to
    // come. A message of two members counts 3 when signed; one that also brought its own
    // "signature" has a signed_size of 3 and counts 3 when signed, 2 when not.
    std::size_t sign(const std::optional<std::string>& signature) override {
        sig_ = signature;
        return m_.members_out(sig_.has_value());
    }
    // Needs sign() to have run: with sig_ still empty, the null pointer makes the frame leave
    // "signature" out.
    std::string frame() override { return m_.frame(sig_ ? &*sig_ : nullptr); }
    void log_sent() override { ::log_sent(m_.sorted(sig_ ? &*sig_ : nullptr)); }

private:
    const ab::PlainMessage& m_;
    std::optional<std::string> sig_;
};

// Any other message, written through a sorted copy of it in host objects (its
// arrays formatted once for the signature and the body).
class HostFrame final : public OutgoingFrame {
public:
    // names_only_ is computed from the member copy_, not from the parameter, which has been moved
    // from by then.
    explicit HostFrame(py::dict copy) : copy_(std::move(copy)), names_only_(text_names_only(copy_)) {}
    // With text names only, nothing from here to the body's text runs user
    // code (names are hashed and ordered by the host itself).
    bool one_write() const override { return names_only_; }
    // Fills array_texts_ while writing the base, so that frame() can reuse the text of an array
    // instead of formatting it again.
    std::string signature_base() override { return ab::signature_base(copy_, &array_texts_); }
    std::size_t signed_size() override { return py::len(copy_); }
    std::size_t sign(const std::optional<std::string>& signature) override {
        // A signature the message brought along is replaced by the new one, or removed when
        // signing is off, so a stale one is not sent.
        if (signature) copy_["signature"] = *signature;
        else if (copy_.contains("signature")) PyDict_DelItemString(copy_.ptr(), "signature");
        // A dict keeps insertion order, so filling sorted_ from the sorted pairs fixes the frame's
        // order: "type" and "payload", once signed, go out as payload, signature, type, and 3 is
        // returned. sorted_ is not cleared first, so this is meant to run once per object.
        py::list items(copy_.attr("items")());
        // The pairs sort as tuples, and since names in a dict are distinct, the order is settled
        // by the names without comparing values. Names that cannot be ordered, such as 1 and "a",
        // raise TypeError, which is passed on as the host's error.
        if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
        for (auto kv : items) sorted_[kv[py::int_(0)]] = kv[py::int_(1)];
        return py::len(sorted_);
    }
    std::string frame() override {
        std::string bytes = frame_bytes(ab::frame_body(sorted_, &array_texts_));
        // The body is the last use of the array texts, so their memory is released before the
        // bytes are sent.
        array_texts_.by_array.clear();
        return bytes;
    }
    void log_sent() override { ::log_sent(sorted_); }

private:
    py::dict copy_, sorted_;
    // Must stay declared after copy_: members are initialised in declaration order, and this one
    // is computed from copy_.
    bool names_only_;
    pyjson::ArrayTexts array_texts_;
};

// The frame writer: the message's arrays in wire form, signed while signing is
// on, top-level members in name order, one buffer handed to the socket under its
// send lock (without the GIL while waiting for the lock). A plain message is
// written natively; any other through a sorted copy of it in host objects.
bool send_message(py::handle self, Agent& a, py::handle sock, py::handle message) {
    // Answered before the liveness test, because there is no connection to ask and no dead socket
    // to forget.
    if (sock.is_none()) {
        io::print("[==] Send error: socket is None");
        return false;
    }
    // The library's own open connection answers without a call; others are asked.
    NetConnection* own = ab::plain_connection(sock);
    try {
        // Asking for the peer's address finds a dead socket before any signing work is done. An
        // ordinary error means dead: the socket is forgotten and the answer is False. Interrupts
        // pass through.
        if (!own || own->closed()) sock.attr("getpeername")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        io::print("[==] Send error: socket is dead - " + py::str(e.value()).cast<std::string>());
        self.attr("_remove_dead_socket")(sock);
        return false;
    }
    // The connection is looked up when write_frame calls the first step, inside the try below, so
    // a socket that cannot serve as a connection ends as a send error and not as an exception to
    // the caller.
    FrameWriteSteps steps{[&] { return ab::host_connection(sock); },
                          [](const std::function<void()>& work) { host::nogil(work); }};
    // Two layers are needed because pybind11's error_already_set is itself a std::exception:
    // caught directly by the outer handler, a Ctrl-C would count as a failed send. The inner
    // handler first turns it into a C++ error, and the outer one then lets HostInterrupt through
    // and answers False for the rest.
    try {
        try {
            // Read once and used for both the message and write_frame, so a change of the setting
            // in between cannot ask for a signature base that was not written.
            const bool signing = a.signing_enabled();
            ab::PlainMessage plain(message, signing);
            if (plain.ok()) {
                // Written natively: the same bytes as below, without copying and
                // sorting the message through host objects.
                NativeFrame out(plain);
                write_frame(a, signing, out, steps);
            } else {
                // The copy is shallow and takes the signature in place of the caller's dict, which
                // stays unchanged. An object without a copy method raises here and is reported as
                // a send error.
                HostFrame out(py::dict(message.attr("copy")()));
                write_frame(a, signing, out, steps);
            }
            // write_frame has to report failure by throwing, since any normal return from it is
            // answered with True.
            return true;
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        return send_failed(self, sock, e);
    }
}

// Hands read_frame the steps that need the host and picks the result: None when no message came,
// the host reader's message when the body was read straight into host objects, else what convert
// made of the received tree.
py::object receive_message(py::handle self, Agent& a, py::handle sock) {
    NetConnection* own = ab::plain_connection(sock);
    const std::string text = own ? ab::connection_text(*own) : py::str(sock).cast<std::string>();
    // None gives a null connection, which read_frame is handed as it is. The refused step
    // dereferences conn, so it must not be called in that case.
    std::shared_ptr<Connection> conn = sock.is_none() ? nullptr : ab::host_connection(sock);
    // Holds a reference of its own, since other host threads may drop theirs while the read waits
    // without the GIL.
    py::object sock_ref = py::reinterpret_borrow<py::object>(sock);
    // A refused or partial frame: the connection is closed and its peer forgotten.
    auto refused = [&] {
        io::flush_lines();  // before the host's own code runs
        // The step may be called from the part that runs without the GIL, so it takes the GIL
        // itself.
        host::with_gil([&] {
            try {
                self.attr("_remove_dead_socket")(sock_ref);
            } catch (py::error_already_set& e) {
                // An ordinary error from the bookkeeping is dropped so that the connection is
                // still closed below.
                if (!e.matches(PyExc_Exception)) throw;
            }
        });
        conn->close();
    };
    // Where the GIL is held, the body is read straight into host objects.
    ab::HostBodyReader host_reader;
    // A message the host cannot hold (an integer of too many digits, an array
    // of more dimensions than numpy takes or too large) is a receive error.
    py::object converted;
    // Runs as a step of read_frame so that a failed conversion is handled there like other receive
    // errors; the result is left in converted.
    auto convert = [&](Received& got) {
        host::with_gil([&] {
            try {
                converted = ab::to_host(std::move(got));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                // The text is taken while the GIL is held and thrown as a plain C++ error. An
                // exception without text gives its type's name instead, so a bare MemoryError
                // reads "MemoryError" and not as an empty line.
                const std::string what = host::utf8_pass(py::str(e.value()));
                throw std::runtime_error(what.empty() ? host::type_name(e.value()) : what);
            }
        });
    };
    FrameReadSteps steps{refused, &host_reader, convert, [](const std::function<void()>& work) { host::nogil(work); }};
    std::optional<Received> r = read_frame(a, conn.get(), text, steps);
    if (!r) return py::none();
    // taken tells that host_reader built the message itself; otherwise the result is in converted.
    if (r->taken) return std::move(host_reader.message);
    return converted;
}

}  // namespace

// Goes straight to the reader without looking up _receive_message, so a replacement set by the
// user is not consulted; callers check keeps_library_methods for that first. The same holds for
// library_send.
py::object ab::library_receive(py::handle self, Agent& a, py::handle sock) { return receive_message(self, a, sock); }
bool ab::library_send(py::handle self, Agent& a, py::handle sock, py::handle message) {
    return send_message(self, a, sock, message);
}

// Binds the host class over the native Agent. Settings, secrets, the pipeline link and the IP
// lists live in the Agent and are reached through properties, while the constructor puts the rest,
// such as remote_agents and message_queue, into the instance's own dict, which dynamic_attr
// provides. Methods that users may replace are called through self, so that the replacement runs.
VK_BIND(AgentDistributedInference) {
    Class c(m, "AgentDistributedInference",
            "The prediction agent of one pipeline: its peers, its message queue and its node registry.",
            py::dynamic_attr());
    // Written as a raw __init__ and not with py::init because the body needs the host object
    // itself: it sets attributes on it and calls its methods, which works once the native Agent is
    // in place.
    c.def(
        "__init__",
        [](py::detail::value_and_holder& v_h, py::object pipeline, py::object storage, py::object memory_name,
           py::object port, py::object use_async, py::object secret_key, py::object ssl_cert_file,
           py::object ssl_key_file, py::object ssl_context, py::object client_ssl_context,
           py::object shared_auth_token, py::object predict_manager, py::object bind_host,
           py::object security_level) {
            auto a = std::make_shared<Agent>();
            a->pipeline.set(host::pipeline_link(pipeline));
            // Taken before the pointer is moved into the instance, since a is empty after that;
            // the object itself stays where it is.
            Agent& agent = *a;
            // From here on the host object holds its Agent, so self can be cast and its properties
            // work. Nothing may use self before this call. The last argument says that no alias
            // class is needed.
            py::detail::initimpl::construct<Class>(v_h, std::move(a), false);
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            // A name bound as a property goes through its setter with that setter's checks; any
            // other name lands in the instance dict.
            auto set = [&](const char* name, py::handle v) { py::setattr(self, name, v); };
            set("memory_name", memory_name);
            set("port", port);
            set("storage", storage);
            set("query_node", host::package_class("QueryNode")(pipeline, memory_name, storage));
            set("remote_agents", py::dict());
            // Set on the native fields directly, so that an error names the constructor's
            // parameter, shared_auth_token, and not the property auth_token.
            host::set_secret(agent.auth_token, shared_auth_token, "shared_auth_token");
            host::set_secret(agent.secret_key, secret_key, "secret_key");
            set("ssl_cert_file", ssl_cert_file);
            set("ssl_key_file", ssl_key_file);
            set("ssl_context", ssl_context);
            set("client_ssl_context", client_ssl_context);
            // Has to precede _setup_ssl, as do the certificate and context attributes set above.
            agent.edit_settings([](AgentSettings& s) { s.enable_ssl = true; });
            io::print("[+] setting up SSL...");
            // Runs in the middle of construction: an override in a subclass must not count on
            // attributes set further down, such as predict_manager, socket or message_queue.
            self.attr("_setup_ssl")();
            set("bind_host", bind_host);
            set("security_level", host::truth(security_level)
                                      ? security_level
                                      : py::getattr(pipeline, "security_level", py::none()));
            set("connections", py::list());
            set("socket", py::none());
            set("_server_started", py::bool_(false));
            set("socket_owners", py::dict());
            set("temporary_message", py::none());
            set("predict_manager", predict_manager);
            set("use_async", use_async);
            py::dict types;
            const char* names[] = {"PREDICT_REQUEST",        "PREDICT_RESPONSE", "MEMORY_SYNC_REQUEST",
                                   "MEMORY_SYNC_RESPONSE",   "ENSEMBLE_VOTE_REQUEST",
                                   "ENSEMBLE_VOTE_RESPONSE", "FAILURE_REPORT",   "TRUST_UPDATE",
                                   "AGENT_INFO",             "PING",             "PONG",
                                   "DISCONNECT"};
            // Codes follow the list's order from 1, so PREDICT_REQUEST is 1, AGENT_INFO is 9 and
            // DISCONNECT is 12. They travel in messages as their type, so a new name belongs at
            // the end; one put in the middle would renumber those after it and disagree with
            // peers.
            int code = 1;
            for (const char* n : names) types[n] = code++;
            set("MSG_TYPES", types);
            io::print("[=++=] Initiating message Queue");
            set("message_queue", host::package_class("AsyncMessageQueue")());
            set("max_retries", py::int_(3));
            set("agent_comm_log", py::dict());
            set("outgoing_queue", py::module_::import("collections").attr("deque")());
            set("_health_check_interval", py::int_(30));
            // Comes after message_queue is set, since the handlers are registered for that queue.
            ab::register_queue_handlers(py::reinterpret_borrow<py::object>(self));
            // Comes last, so that whatever the method starts finds the attributes above in place,
            // the check interval among them.
            if (host::truth(use_async)) self.attr("_start_health_checker")();
        },
        py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("storage"), py::arg("memory_name"),
        py::arg("port") = 5555, py::arg("use_async") = false, py::arg("secret_key") = py::none(),
        py::arg("ssl_cert_file") = py::none(), py::arg("ssl_key_file") = py::none(),
        py::arg("ssl_context") = py::none(), py::arg("client_ssl_context") = py::none(),
        py::arg("shared_auth_token") = py::none(), py::arg("predict_manager") = py::none(),
        py::arg("bind_host") = py::none(), py::arg("security_level") = py::none());

    def_settings(c);
    ab::bind_advanced_request(c);
    ab::def_network(c);
    ab::def_requests(c);
    ab::def_peer_assistance(c);
    c.def_property(
        "pipeline", [](const Agent& a) { return host::pipeline_object(a.pipeline.get()); },
        [](Agent& a, py::object p) { a.pipeline.set(host::pipeline_link(std::move(p))); });
    c.def_property(
        "secret_key", [](const Agent& a) { return host::secret_object(a.secret_key); },
        [](Agent& a, py::handle v) { host::set_secret(a.secret_key, v, "secret_key"); });
    c.def_property(
        "auth_token", [](const Agent& a) { return host::secret_object(a.auth_token); },
        [](Agent& a, py::handle v) { host::set_secret(a.auth_token, v, "auth_token"); });
    c.def_property_readonly("trusted_agents", [](const Agent& a) {
        py::dict out;
        for (const auto& [id, e] : a.trusted_agents.items()) out[host::from_value(id)] = host::to_dict(e);
        return out;
    }, "The trusted agents (a copy): agent id to its entry.");
    c.def_property_readonly("security_log", [](const Agent& a) {
        py::list out;
        for (const auto& e : a.security_log.items()) out.append(host::to_dict(e));
        return out;
    }, "The newest 1000 security events, oldest first (a copy).");
    c.def_property(
        "allowed_ips", [](const Agent& a) { return ip_set(a, IpLists::List::Allowed); },
        [](Agent& a, py::handle v) { assign_ips(a, IpLists::List::Allowed, v, "allowed_ips"); });
    c.def_property(
        "blocked_ips", [](const Agent& a) { return ip_set(a, IpLists::List::Blocked); },
        [](Agent& a, py::handle v) { assign_ips(a, IpLists::List::Blocked, v, "blocked_ips"); });

    // ---- the wire ----
    c.def("_encode_arrays_for_wire", [](Agent&, py::handle obj) { return ab::encode_arrays(obj); }, py::arg("obj"),
          "A copy of obj with every array in wire form and every tuple a list.");
    c.def("_decode_arrays_from_wire", [](Agent&, py::handle obj) { return ab::decode_arrays(obj); }, py::arg("obj"),
          "A copy of obj with every wire-form array restored as an array.");
    c.def("_sign_message", [](Agent& a, py::handle message) {
        const std::string base = ab::signature_base(message);
        // The count is that of the message as given, a "signature" member included, as signed_size
        // counts it when a frame is sent.
        return a.sign(base, py::len(message));
    }, py::arg("message"), "The HMAC-SHA256 signature (64 lowercase hex digits) of a message.");
    c.def("_verify_signature", [](Agent& a, py::handle message, py::handle signature) {
        // A signature that is no text raises TypeError instead of answering False.
        if (!PyUnicode_Check(signature.ptr()))
            throw TypeError("unsupported operand types(s) or combination of types: 'str' and '" +
                            host::type_name(signature) + "'");
        // What is needed from the host objects is copied into native strings and a count here, so
        // the comparison below can run without the GIL.
        const std::string base = ab::signature_base(message);
        const std::string sig = host::utf8_pass(py::reinterpret_borrow<py::str>(signature));
        const std::size_t n = py::len(message);
        return host::nogil([&] { return a.verify(base, sig, n); });
    }, py::arg("message"), py::arg("signature"), "Whether the signature is the message's own, compared in constant time.");
    c.def("_send_message", [](py::object self, py::handle sock, py::handle message) {
        return send_message(self, self.cast<Agent&>(), sock, message);
    }, py::arg("sock"), py::arg("message"), "Writes one signed frame of the message; True when all of it was written.");
    c.def("_receive_message", [](py::object self, py::handle sock) {
        return receive_message(self, self.cast<Agent&>(), sock);
    }, py::arg("sock"), "Reads one frame and returns its verified message with its arrays restored, or None.");
    c.def("_send_agent_info", [](py::object self, py::handle client) {
        // Wraps the values as host objects, so a memory name of any type reaches the message
        // unchanged. The sending goes through self and its True or False is not looked at, so a
        // failed send is not reported to the caller.
        auto held = [](py::object v) { return Value(host::wrap(std::move(v))); };
        send_agent_info(self.cast<Agent&>(), held(self.attr("MSG_TYPES")["AGENT_INFO"]), held(self.attr("memory_name")),
                        [&](const Fields& info) { self.attr("_send_message")(client, ab::dict_of(info)); });
    }, py::arg("client"), "Sends this agent's handshake information to a client.");

    // ---- connection bookkeeping (remote_agents' multi-step edits hold the table lock) ----
    c.def("_remove_dead_socket", [](py::object self, py::handle sock) {
        ab::with_table(self, [&](py::object table) {
            // Walks a list made from the items, because deleting from a dict while iterating over
            // it raises an error.
            for (auto kv : py::list(table.attr("items")())) {
                py::object entry = kv[py::int_(1)];
                // Compared by identity, so an equal but different socket object does not match. An
                // entry without "sock" gives None.
                if (entry.attr("get")("sock").is(sock)) {
                    py::object id = kv[py::int_(0)];
                    io::print("[=] Removing dead connection to " + py::str(id).cast<std::string>());
                    table.attr("__delitem__")(id);
                    return;
                }
            }
        });
    }, py::arg("sock"), "Forgets the first connected agent whose socket this is.");
    c.def("_is_duplicate_connection", [](py::object self, py::handle host_, py::handle port) {
        return ab::with_table(self, [&](py::object table) {
            for (auto kv : py::list(table.attr("items")())) {
                py::object entry = kv[py::int_(1)];
                // Compared with the host's ==, so port 5555 does not match the text "5555".
                if (entry.attr("get")("host").equal(host_) && entry.attr("get")("port").equal(port)) return true;
            }
            return false;
        });
    }, py::arg("host"), py::arg("port"), "Whether an agent at this host and port is already connected.");
    c.def("disconnect_agent", [](py::object self, py::handle agent_id) {
        // The entry is taken out under the table lock, and the goodbye is sent after the lock is
        // released: the send may wait on the network, and when it fails it calls
        // _remove_dead_socket, which takes the same lock.
        py::object entry = ab::with_table(self, [&](py::object table) -> py::object {
            if (!table.contains(agent_id)) return py::object();
            py::object e = table[agent_id];
            table.attr("__delitem__")(agent_id);
            return e;
        });
        // An unknown id gave a null object, which is not the same as None, and ends the call
        // silently.
        if (!entry) return;
        const std::string id = py::str(agent_id).cast<std::string>();
        py::object sock = py::none();
        try {
            // If this fails, sock stays None: the send then answers False, the undelivered line is
            // printed and the close is skipped, but the agent is still forgotten.
            sock = entry.attr("get")("sock");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        py::dict bye;
        bye["type"] = self.attr("MSG_TYPES")["DISCONNECT"];
        // An undelivered goodbye is just reported; the socket is closed all the same.
        if (!host::truth(self.attr("_send_message")(sock, bye)))
            io::print("[⚠️] The goodbye to agent " + id + " was not delivered");
        if (!sock.is_none()) {
            try {
                sock.attr("close")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                io::print("[⚠️] Closing the connection to agent " + id + " failed: " + py::str(e.value()).cast<std::string>());
            }
        }
        // Printed whatever became of the goodbye and the close, because the entry left the table
        // at the start.
        io::print("[===] Removing Agent id: " + id);
        io::print("🔌 Disconnected from agent " + id);
    }, py::arg("agent_id"), "Says goodbye to a connected agent, closes its socket and forgets it.");

    // ---- trust records and the security log ----
    c.def("add_trusted_agent", [](Agent& a, py::handle agent_id, py::handle agent_token) {
        Value id = agent_id_arg(agent_id);
        Value token = host::to_value(agent_token);
        // The arguments were converted while the GIL was held, so other host threads can run while
        // the native call waits.
        host::nogil([&] { a.add_trusted_agent(id, token); });
    }, py::arg("agent_id"), py::arg("agent_token"), "Registers a peer's token by hand, at STANDARD trust.");
    c.def("_add_trusted_agent", [](Agent& a, py::handle agent_id, py::handle token, py::handle trust_level,
                                   py::handle source) {
        Value id = agent_id_arg(agent_id);
        Value tok = host::to_value(token);
        // Takes a member or an integer from 0 to 4. The default for this argument is built when
        // the class is bound, so the TrustLevel enum must be bound before it.
        const TrustLevel level = ab::trust_level_arg(trust_level, "trust_level");
        const std::string src = host::utf8_pass(*host::text_arg(source, "source", false, false));
        host::nogil([&] { a.add_trusted_agent_from(id, tok, level, src); });
    }, py::arg("agent_id"), py::arg("token"), py::arg("trust_level") = host::enum_member(TrustLevel::STANDARD),
       py::arg("source") = "manual", "Registers a peer at a trust level, naming where its trust came from.");
    c.def("_log_security_event", [](Agent& a, py::handle event_type, py::handle details) {
        a.log_security_event(host::to_value(event_type), host::to_value(details));
    }, py::arg("event_type"), py::arg("details"), "Appends an event to the security log (the newest 1000 are kept).");

    // ---- cleaning of peer texts ----
    c.def("_sanitize_input", [](Agent&, py::handle text, py::handle amount) {
        return ab::sanitize_input(text, amount_arg(amount));
    }, py::arg("text"), py::arg("amount") = 1000, "The text without control characters, cut to `amount` characters.");
    c.def("_sanitize_structured", [](Agent&, py::handle data, py::handle amount) {
        return ab::sanitize_structured(data, amount_arg(amount));
    }, py::arg("data"), py::arg("amount") = 1000, "A copy of nested lists, tuples and dicts with every text cleaned.");
    c.def("_sanitize_arrays_and_dicts", [](Agent&, py::handle data, py::handle amount) {
        return ab::sanitize_arrays_and_dicts(data, amount_arg(amount));
    }, py::arg("data"), py::arg("amount") = 100000, "A list or dict with its texts cleaned one level deep; numeric lists unchanged.");
    c.def("_looks_numeric", [](Agent&, py::handle data) { return ab::looks_numeric(data); }, py::arg("data"),
          "Whether numpy makes a numeric array of the value.");

    // ---- settings, address and lists ----
    c.def("_get_bind_host", [](Agent& a) { return a.bind_host(); }, "The address the server listens on.");
    c.def("_validate_security_config", [](Agent& a) { host::nogil([&] { a.validate_security_config(); }); },
          "Prints, logs and records a warning for each risky security setting.");
    c.def("add_allowed_ip", [](Agent& a, py::handle ip) { a.add_ip(IpLists::List::Allowed, ip_arg(ip)); },
          py::arg("ip"), "Adds an address to the allow list.");
    c.def("remove_allowed_ip", [](Agent& a, py::handle ip) { a.remove_ip(IpLists::List::Allowed, ip_arg(ip)); },
          py::arg("ip"), "Removes an address from the allow list.");
    c.def("add_blocked_ip", [](Agent& a, py::handle ip) { a.add_ip(IpLists::List::Blocked, ip_arg(ip)); },
          py::arg("ip"), "Adds an address to the block list.");
    c.def("remove_blocked_ip", [](Agent& a, py::handle ip) { a.remove_ip(IpLists::List::Blocked, ip_arg(ip)); },
          py::arg("ip"), "Removes an address from the block list.");
    // The argument is not the length of the result: 48 here and 32 below both give 64 digits.
    c.def("_generate_secret_key", [](Agent&) { return random_digest_hex(48); },
          "A fresh signing key: 64 lowercase hex digits.");
    c.def("_generate_auth_token", [](Agent&) { return random_digest_hex(32); },
          "A fresh shared token: 64 lowercase hex digits.");

    c.def("broadcast", [](Agent&, py::handle, py::handle, py::handle) -> py::object { return py::none(); },
          py::arg("message_type"), py::arg("payload"), py::arg("timeout") = 10,
          "Sends a message to every peer (no peers yet: None).");
}

// The certificate generation's key maker and file writer, for the tests.
VK_BIND_SUPPORT(_testing_agent_keys) {
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def("agent_make_key", [] {
        // Making an RSA key takes long, so it runs without the GIL. The three values are read
        // before the lambda ends, because the key itself is gone afterwards.
        auto [pem, bits, exponent] = host::nogil([] {
            PrivateKey k = make_key();
            return std::tuple{private_key_pem(k), key_bits(k), key_public_exponent(k)};
        });
        // The PEM text is wrapped as bytes explicitly, since pybind11 would turn a std::string
        // into a str.
        return py::make_tuple(py::bytes(pem), bits, exponent);
    }, "A new RSA key as (PKCS#8 PEM bytes, modulus bits, public exponent).");
    t.def("agent_save_pem", [](const std::string& path, const py::bytes& data) {
        // Copied out while the GIL is held, so the file can be written without touching the host's
        // bytes object.
        std::string d = data;
        host::nogil([&] { save_pem(path, d); });
    }, py::arg("path"), py::arg("data"), "Writes a PEM file as the certificate generation does (new files 0600).");
}
