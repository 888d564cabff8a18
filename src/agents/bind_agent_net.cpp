// The agent's network for the host: TLS contexts (TlsContext), the agent's
// connections (AgentConnection) and listening socket (AgentListener), the TLS
// set-up and the agents' own certificate set, the server with the handshake
// in which both sides prove the shared token without sending it, outgoing
// connections and the connection policy.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <cstdint>

#include "agents/agent.hpp"
#include "agents/agent_dial.hpp"
#include "agents/agent_server.hpp"
#include "agents/bind_agent.hpp"
#include "agents/certs.hpp"
#include "agents/net.hpp"
#include "agents/query_node.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/host/kit.hpp"
#include "core/host/names.hpp"
#include "core/tls_stream.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;

namespace {

using AgentClass = py::class_<Agent, std::shared_ptr<Agent>>;

std::shared_ptr<tls::Context> context_of(py::handle v, tls::Role role) { return bind::library_context(v, role); }

// Applies Python's str() first, so a value of another type gives text too: the integer 7 becomes
// "7" and None becomes "None". text_of() below is the strict variant that refuses such values.
std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }

// The value as text when it is one.
std::optional<std::string> text_of(py::handle v) {
    // Nothing is converted here, so a handshake member of the wrong type reads as absent instead
    // of as its printed form.
    if (!PyUnicode_Check(v.ptr())) return std::nullopt;
    return host::utf8_pass(py::reinterpret_borrow<py::str>(v));
}

// An empty dict counts as no message, the same as None or a value of another type. Dict subclasses
// pass, which is why HostMembers::at() has to handle them too.
bool is_message(py::handle m) { return !m.is_none() && PyDict_Check(m.ptr()) && py::len(m) > 0; }

py::dict dict_of(const Fields& fields) {
    py::dict out;
    // Values become host objects here, so the GIL must be held. The dict keeps the order in which
    // the fields are walked.
    for (const auto& [name, v] : fields) out[name] = host::from_value(v);
    return out;
}

// A received message's members as the handshake reads them (GIL held); each
// member is looked up once, as d.get(name) gives it.
class HostMembers final : public FrameMembers {
public:
    // Only a handle is kept, without a reference of its own, so the message must outlive this
    // object. read_frame() sees to that by building it on the stack for the length of one read.
    explicit HostMembers(py::handle m) : m_(m) {}
    // This is Python's ==, not a type check: a member holding 1.0 or True equals the code 1. Use
    // integer() where the type matters.
    bool equals(const char* name, std::int64_t code) override { return at(name).equal(py::int_(code)); }
    bool equals(const char* name, const char* text) override { return at(name).equal(py::str(text)); }
    std::optional<std::string> text(const char* name) override { return text_of(at(name)); }
    // A missing member also answers true, because at() turns an absent name into None.
    bool is_none(const char* name) override { return at(name).is_none(); }
    std::optional<std::int64_t> integer(const char* name, bool with_bools) override {
        py::object v = at(name);
        // bool is a subclass of int in Python, so True would otherwise be read as 1. Callers that
        // accept this ask for it with with_bools.
        if (!with_bools && PyBool_Check(v.ptr())) return std::nullopt;
        return host::exact_int(v);
    }
    Value value(const char* name) override { return host::to_value(at(name)); }
    std::string str(const char* name) override { return str_of(at(name)); }

private:
    // Values once fetched are kept with a reference in seen_, so a second question about the same
    // name gets the same object even if the dict has changed since. A linear search is enough for
    // the few members a frame has.
    py::object at(const char* name) {
        for (auto& [n, v] : seen_)
            if (n == name) return v;
        py::object v;
        // A plain dict is read directly. A subclass may define its own get(), so it is asked
        // through that method and its answer is respected.
        if (PyDict_CheckExact(m_.ptr())) {
            // The result is a borrowed reference, or null when the name is absent; the next line
            // takes a reference of its own or substitutes None.
            PyObject* o = PyDict_GetItemString(m_.ptr(), name);
            v = o ? py::reinterpret_borrow<py::object>(o) : py::object(py::none());
        } else {
            v = m_.attr("get")(name);
        }
        seen_.emplace_back(name, v);
        return v;
    }
    py::handle m_;
    std::vector<std::pair<std::string, py::object>> seen_;
};

// A frame the agent's reader gave, read when it is a message.
bool read_frame(py::handle msg, const std::function<void(FrameMembers&)>& read) {
    // The callback does not run at all when there is no message, so a false result means that
    // nothing it would have filled in was touched.
    if (!is_message(msg)) return false;
    HostMembers m(msg);
    read(m);
    return true;
}

// A served connection's entry of the agent's table removed when it has one
// (told), under the table's lock, and the connection taken off the agent's
// connections.
void forget_served(py::handle self, Agent& a, py::handle sock, const std::string& ident) {
    {
        // The lock is created unlocked and then taken with the GIL released. A thread that owns
        // remote_lock may be waiting for the GIL, so waiting for the lock while holding the GIL
        // could block both for good. The GIL is taken back while the lock is held, so each place
        // that takes this lock has to follow the same order.
        std::unique_lock lk(a.remote_lock, std::defer_lock);
        host::nogil([&] { lk.lock(); });
        // The table is fetched through the attribute, inside the lock, so an entry replaced by
        // another thread just before is seen as it now stands.
        py::object table = self.attr("remote_agents");
        py::str key(ident);
        if (table.contains(key)) {
            io::print("[===] Removing Agent id: " + ident);
            table.attr("__delitem__")(key);
        }
    }
    py::object conns = py::getattr(self, "connections", py::none());
    // The attribute may be missing or replaced by another type, in which case there is nothing to
    // take off. The membership test comes first because list.remove() raises when the item is
    // absent.
    if (PyList_Check(conns.ptr()) && conns.contains(sock)) conns.attr("remove")(sock);
}

// The thread that serves a connection, recorded as its owner.
void record_owner(py::handle self, py::handle sock) {
    // An agent without a socket_owners dict is accepted and simply records nothing. The connection
    // object is the key, the same one ended() uses to delete the entry.
    py::object owners = py::getattr(self, "socket_owners", py::none());
    if (PyDict_Check(owners.ptr()))
        owners[sock] = py::module_::import("threading").attr("current_thread")().attr("name");
}

// One frame of a served connection read through the agent's reader and
// answered through its dispatcher and writer: the library's own are called
// directly unless the agent or its class replaces one of them. False when no
// message came or its handler failed (told); an error of the reader reaches
// the caller.
bool serve_frame(py::handle self, Agent& a, py::handle sock, const std::string& ident) {
    // Decided once per frame, so reading, dispatching and writing take the same route. It is all
    // or nothing: replacing just one of the three methods sends all of them through attribute
    // look-up, which is how a Python override gets called.
    const bool own = bind::keeps_library_methods(self);
    py::object msg = own ? bind::as_bound([&] { return bind::library_receive(self, a, sock); })
                         : py::object(self.attr("_receive_message")(sock));
    // The read stands before the try block on purpose: an error raised by the reader leaves this
    // function, while one from the dispatcher or writer is reported and turned into false.
    if (!is_message(msg)) return false;
    try {
        py::str sender(ident);
        py::object reply = own ? bind::as_bound([&] {
            return bind::library_dispatch(py::reinterpret_borrow<py::object>(self), msg, sender);
        })
                               : py::object(self.attr("_process_message")(msg, sender));
        // None from the dispatcher means the message needs no answer; the connection goes on and
        // the function still returns true.
        if (!reply.is_none()) {
            if (own) bind::as_bound([&] { return bind::library_send(self, a, sock, reply); });
            else self.attr("_send_message")(sock, reply);
        }
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they are
        // passed on instead of being printed as a handler error.
        if (!e.matches(PyExc_Exception)) throw;
        io::print("[=] Handler error for " + ident + ": " + str_of(e.value()));
        return false;
    }
    return true;
}

// ---- the server's side of connections ----

// The reader, dispatcher and writer the agent's class is given by the library.
struct LibraryMethods {
    // The two arrays run in parallel: names[i] is the attribute name and own[i] the object the
    // library's class gives for it. Both hold raw references that are never released, so nothing
    // has to be freed when the process ends and the interpreter may already be gone.
    PyObject* names[3] = {};
    PyObject* own[3] = {};
};

const LibraryMethods& library_methods() {
    // An ordinary function-local static would hold its initialisation guard while the Python calls
    // below may let go of the GIL, and a second thread holding the GIL could then wait on that
    // guard forever. This helper of pybind11 avoids that deadlock.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<LibraryMethods> once;
    return once
        .call_once_and_store_result([] {
            LibraryMethods m;
            py::object base = host::package_class("AgentDistributedInference");
            const char* names[] = {"_receive_message", "_process_message", "_send_message"};
            for (int i = 0; i < 3; ++i) {
                // Interned, so each look-up hits the host's method cache; kept for the process.
                m.names[i] = PyUnicode_InternFromString(names[i]);
                if (!m.names[i]) throw py::error_already_set();
                // Fetched from the class and not from an instance, since an instance would give a
                // new bound method each time and the identity test in
                // class_keeps_library_methods() would fail.
                m.own[i] = PyObject_GetAttr(base.ptr(), m.names[i]);
                if (!m.own[i]) throw py::error_already_set();
            }
            return m;
        })
        .get_stored();
}

// Whether the class gives the library's reader, dispatcher and writer.
bool class_keeps_library_methods(PyTypeObject* type, const LibraryMethods& m) {
    // The look-up follows the inheritance chain, so a subclass that overrides nothing yields the
    // very objects stored in own[], while an override at any level yields a different one.
    for (int i = 0; i < 3; ++i) {
        py::object found = py::reinterpret_steal<py::object>(
            PyObject_GetAttr(reinterpret_cast<PyObject*>(type), m.names[i]));
        if (!found) {
            // A failed look-up counts as replaced. The Python error has to be cleared, or it would
            // surface later in an unrelated call.
            PyErr_Clear();
            return false;
        }
        if (found.ptr() != m.own[i]) return false;
    }
    return true;
}

// Joins the native server to the Python agent. frame() leads a connection through its stages: 0
// runs greet(), 1 runs admit(), and later ones serve a frame each. The handshake reaches the
// agent's Python methods through receive(), send() and the other overrides, which take the GIL for
// themselves; ended() undoes what admission and serving recorded.
struct HostServerPort final : AgentServerPort {
    HostRef self_ref;
    HostServerPort(py::object self, Agent* a) : AgentServerPort(a), self_ref(host::wrap(std::move(self))) {}

    void accept_error(const std::string& text) override {
        // Tested before the GIL is asked for, because a native thread must not enter an
        // interpreter that is shutting down. An agent that is no longer running expects its accept
        // to fail, so that case is not reported.
        if (host_exiting() || !agent->settings().running) return;
        host::with_gil([&] {
            host::name_native_thread();
            io::print("[-] Accept error: " + text);
            py::object self = host::unwrap(self_ref);
            self.attr("report_failure")("TLS peer", "processing", text);
        });
    }

    bool frame(const std::shared_ptr<NetConnection>& c, int stage) override {
        if (host_exiting()) return false;
        // The GIL is not taken around the two handshake stages. Each step that needs Python takes
        // it briefly through held(), so waiting in between does not hold up other Python threads.
        if (stage == 0) return greet(c, c->peer_host(), c->peer_port());
        if (stage == 1) return admit(c, c->peer_host(), c->peer_port(), c->peer_host() + ":" + std::to_string(c->peer_port()));
        return host::with_gil([&] {
            host::name_native_thread();
            py::object self = host::unwrap(self_ref);
            py::object sock = py::cast(c);
            const std::string ident = c->peer_host() + ":" + std::to_string(c->peer_port());
            // Read after the GIL was obtained, since the agent may have been stopped while this
            // thread waited for it.
            if (!agent->settings().running) return false;
            return serve_frame(self, *agent, sock, ident);
        });
    }

    // ---- the handshake's frames, through the agent's reader and writer ----

    // Host work for the handshake: the GIL taken, the agent at hand.
    template <class F> auto held(F&& f) {
        // Python objects made inside f are released before the GIL is given up. What f returns is
        // used afterwards without the GIL, so the callers return bools and Values and never a
        // py::object.
        return host::with_gil([&] {
            host::name_native_thread();
            return f(host::unwrap(self_ref));
        });
    }

    bool receive(const std::shared_ptr<NetConnection>& c, const std::function<void(FrameMembers&)>& read) override {
        // read runs inside the GIL as well, because the FrameMembers it gets looks into a live
        // Python dict.
        return held([&](py::object self) { return read_frame(self.attr("_receive_message")(py::cast(c)), read); });
    }
    bool send(const std::shared_ptr<NetConnection>& c, const Fields& frame) override {
        // The result is judged by Python truth, so a replaced _send_message that returns nothing
        // counts as a failed send.
        return held([&](py::object self) { return host::truth(self.attr("_send_message")(py::cast(c), dict_of(frame))); });
    }
    Value agent_name() override {
        return held([&](py::object self) { return host::to_value(self.attr("memory_name")); });
    }

    void report_failure(const std::string& who, const char* task, const std::string& reason) override {
        held([&](py::object self) { self.attr("report_failure")(who, task, reason); });
    }

    bool admitted(const std::shared_ptr<NetConnection>& c) override {
        return held([&](py::object self) {
            // The owner is the thread this callback runs on. It is recorded at admission, not
            // before, so a connection that fails the handshake leaves no entry in socket_owners.
            record_owner(self, py::cast(c));
            return answers_natively(self);
        });
    }

    // Whether frames that need no host code may be answered without it: the
    // agent's class and the agent itself keep the library's reader, writer
    // and dispatcher, and its PING and DISCONNECT codes.
    static bool answers_natively(py::handle self) {
        // Cheapest and most decisive test first: with any of the three methods replaced, Python
        // has to see each frame and the message codes no longer matter.
        if (!bind::keeps_library_methods(self)) return false;
        py::object types = py::getattr(self, "MSG_TYPES", py::none());
        if (!PyDict_Check(types.ptr())) return false;
        // Frames answered natively are recognised by the built-in codes. An agent whose MSG_TYPES
        // gives PING or DISCONNECT another number would be misread, so it is served through its
        // Python methods instead.
        return host::get_item<"PING">(types).equal(py::int_(kPing)) && host::get_item<"DISCONNECT">(types).equal(py::int_(kDisconnect));
    }

    void ended(const std::shared_ptr<NetConnection>& c, int stage) override {
        // The handshake state is dropped before anything else is decided, so it goes away even for
        // a connection that was never admitted or when the host is exiting. With no state on
        // record there is nothing to undo.
        std::optional<Handshake> st = forget(c.get());
        if (!st) return;
        // A connection that was not admitted never reached admitted(), so it has no owner entry to
        // remove and no disconnect to announce.
        if (!st->admitted || host_exiting()) return;
        (void)stage;
        host::with_gil([&] {
            host::name_native_thread();
            py::object self = host::unwrap(self_ref);
            py::object sock = py::cast(c);
            const std::string ident = c->peer_host() + ":" + std::to_string(c->peer_port());
            forget_served(self, *agent, sock, ident);
            py::object owners = py::getattr(self, "socket_owners", py::none());
            // Checked for presence first, because deleting a missing key raises, and a Python
            // override or another thread may have removed it already.
            if (PyDict_Check(owners.ptr()) && owners.contains(sock)) owners.attr("__delitem__")(sock);
            io::print("📡 Disconnected from " + ident);
        });
    }
};

// ---- TLS set-up ----

std::string module_dir() {
    py::object f = py::getattr(host::package_namespace(), "__file__", py::none());
    // A package without __file__ gives an empty folder name, which load_cert_files() receives as
    // it is.
    if (f.is_none()) return {};
    return str_of(py::module_::import("os.path").attr("dirname")(py::module_::import("os.path").attr("abspath")(f)));
}

// A file name as the host's path functions take it (a text or a path object).
std::string path_text(py::handle filename) {
    // os.fspath() passes str and bytes through, calls __fspath__ on path objects and raises
    // TypeError for the rest. Bytes are then refused on the next line.
    py::object p = py::module_::import("os").attr("fspath")(filename);
    if (!PyUnicode_Check(p.ptr())) throw TypeError("Can't mix strings and bytes in path components");
    return host::utf8_pass(py::reinterpret_borrow<py::str>(p));
}

// Returns a tuple of three with three possible shapes: all None when the files were not found;
// both paths and None when they were found but gave no contexts; both paths and a dict with
// "server" and "client" when loading succeeded. HostTlsSetup::load_given_files() tells them apart
// by the last item alone.
py::object resolve_and_load(py::handle cert_filename, py::handle key_filename) {
    const std::string c = path_text(cert_filename), k = path_text(key_filename), md = module_dir();
    // Names are converted to native strings above so that the search and the file reading can run
    // without the GIL.
    LoadedCerts r = host::nogil([&] { return load_cert_files(c, k, md); });
    if (!r.found) return py::make_tuple(py::none(), py::none(), py::none());
    py::object ctxs = py::none();
    if (r.server) {
        py::dict d;
        d["server"] = py::cast(r.server);
        d["client"] = py::cast(r.client);
        ctxs = d;
    }
    // A name given as an absolute path comes back as it was given.
    auto found = [](const std::string& path, const std::string& given, py::handle name) {
        return path == given ? py::reinterpret_borrow<py::object>(name) : py::object(host::str_from_pass(path));
    };
    return py::make_tuple(found(r.cert, c, cert_filename), found(r.key, k, key_filename), ctxs);
}

void generate_self_signed(py::object self) {
    std::optional<FolderContexts> f = host::nogil([] { return folder_contexts(); });
    // Without contexts from the folder the agent keeps its four TLS attributes unchanged, so
    // set-up can see that nothing was provided.
    if (!f) return;
    self.attr("ssl_cert_file") = "server.crt";
    self.attr("ssl_key_file") = "server.key";
    self.attr("ssl_context") = py::cast(f->server);
    self.attr("client_ssl_context") = py::cast(f->client);
}

// None and values that are false in Python, such as an empty string, both mean that no file was
// given.
bool nonempty(py::handle v) { return !v.is_none() && host::truth(v); }

// The agent's TLS attributes for its set-up (GIL held).
struct HostTlsSetup final : TlsSetupPort {
    py::object self;
    explicit HostTlsSetup(py::object s) : self(std::move(s)) {}
    // A context of the wrong role counts as none here: a client context stored in ssl_context
    // answers false, as do None and objects of other types.
    bool has_server_context() override { return context_of(self.attr("ssl_context"), tls::Role::Server) != nullptr; }
    bool has_client_context() override {
        return context_of(self.attr("client_ssl_context"), tls::Role::Client) != nullptr;
    }
    std::optional<std::pair<std::string, std::string>> cert_files() override {
        py::object cert = self.attr("ssl_cert_file"), key = self.attr("ssl_key_file");
        // The pair is useful only when complete, so a certificate without its key, or a key
        // without its certificate, is treated as no files given.
        if (!nonempty(cert) || !nonempty(key)) return std::nullopt;
        return std::pair{str_of(cert), str_of(key)};
    }
    void use_client_context(std::shared_ptr<tls::Context> c) override { self.attr("client_ssl_context") = py::cast(c); }
    bool load_given_files() override {
        // Called through the attribute so that a subclass's own version is used. It must return
        // the same three-part tuple as resolve_and_load().
        py::tuple r = self.attr("resolve_and_load_ssl")(self.attr("ssl_cert_file"), self.attr("ssl_key_file"));
        // Tested before any assignment: when no contexts came back, the file names and contexts
        // the agent already had stay as they were.
        if (r[2].is_none()) return false;
        self.attr("ssl_cert_file") = r[0];
        self.attr("ssl_key_file") = r[1];
        self.attr("ssl_context") = r[2]["server"];
        self.attr("client_ssl_context") = r[2]["client"];
        return true;
    }
    void fall_back() override { self.attr("_generate_self_signed_cert")(); }
    // The work given here runs without the GIL, so it must not touch self or other Python objects
    // directly.
    void outside_host(const std::function<void()>& work) override { host::nogil(work); }
};

void setup_ssl(py::object self, Agent& a) {
    HostTlsSetup port(self);
    // start_server() reads this setting: once it is false, no context is looked up and the null
    // one goes to check_server_level() and to the Server.
    if (!set_up_tls(port)) a.edit_settings([](AgentSettings& s) { s.enable_ssl = false; });
}

// ---- outgoing connections ----

void close_sock(py::handle sock) {
    try {
        sock.attr("close")();
    } catch (py::error_already_set& e) {
        // An ordinary error while closing is dropped, since the caller is finished with the
        // connection anyway. Interrupts and exits still go through.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// One outgoing attempt's host side: the agent's writer, reader, table,
// connection list and query node, each reached with the GIL taken.
struct HostDial final : DialPort {
    // sock stays None until dialled() sets it, which is how close() knows whether there is
    // anything to close. These members are Python references, so the object must be destroyed with
    // the GIL held; connect_to_agent() keeps it on its own stack, outside the part that runs
    // without the GIL.
    py::object self, host_arg, port_arg, sock = py::none();
    Agent& a;
    HostDial(py::object s, Agent& agent, py::handle h, py::handle p)
        : self(std::move(s)), host_arg(py::reinterpret_borrow<py::object>(h)),
          port_arg(py::reinterpret_borrow<py::object>(p)), a(agent) {}

    std::shared_ptr<tls::Context> client_context() override {
        return host::with_gil([&] { return context_of(self.attr("client_ssl_context"), tls::Role::Client); });
    }
    void dialled(const std::shared_ptr<NetConnection>& c) override {
        // The later steps all use this one Python object, so the connection sent on, read from,
        // listed and returned to the caller is the same.
        host::with_gil([&] { sock = py::cast(c); });
    }
    bool send(const Fields& frame) override {
        return host::with_gil([&] { return host::truth(self.attr("_send_message")(sock, dict_of(frame))); });
    }
    Value agent_name() override {
        // Unlike the server's side, a missing memory_name is tolerated and reads as None.
        return host::with_gil([&] { return host::to_value(py::getattr(self, "memory_name", py::none())); });
    }
    bool receive(const std::function<void(FrameMembers&)>& read) override {
        return host::with_gil([&] { return read_frame(self.attr("_receive_message")(sock), read); });
    }
    void close() override {
        host::with_gil([&] {
            if (!sock.is_none()) close_sock(sock);
        });
    }
    void report_failure(const Value& who, const char* task, const std::string& reason) override {
        host::with_gil([&] { self.attr("report_failure")(host::from_value(who), task, reason); });
    }
    // Tells whether the remote id is already in the table under another address, and gives that
    // address. With an entry of host "a" and port 5000, dialling "a" on 6000 gives "a:5000", while
    // dialling "a" on 5000 gives nothing, as does an unknown id.
    std::optional<std::string> held_elsewhere(const Value& remote_id, const std::string& h, std::int64_t port) override {
        return host::with_gil([&]() -> std::optional<std::string> {
            std::unique_lock lk(a.remote_lock, std::defer_lock);
            // Waits for the lock with the GIL released, in the same order as forget_served().
            host::nogil([&] { lk.lock(); });
            py::object table = self.attr("remote_agents");
            py::object key = host::from_value(remote_id);
            if (!table.contains(key)) return std::nullopt;
            py::object e = table[key];
            // An entry that is not a dict has no address to compare, so it does not stand in the
            // way of the new connection.
            if (!PyDict_Check(e.ptr()) ||
                (host::get_item<"host">(e).equal(py::str(h)) && host::get_item<"port">(e).equal(py::int_(port))))
                return std::nullopt;
            return str_of(host::get_item<"host">(e)) + ":" + str_of(host::get_item<"port">(e));
        });
    }
    bool establish(const Value& remote_id) override {
        return host::with_gil([&] {
            // Looked up on the agent's query_node at the time of the call, and judged by Python
            // truth: a method returning None counts as not established.
            return host::truth(self.attr("query_node").attr("_establish_peer_nodes")(host::from_value(remote_id)));
        });
    }
    void record(const Value& remote_id, const std::string& connection_id) override {
        host::with_gil([&] {
            // The entry is filled in before the lock is taken, so other threads see either the old
            // entry or the complete new one, and the lock is held only for the assignment.
            py::dict entry;
            entry["sock"] = sock;
            // The host and port are stored as the caller's own objects, not as the converted
            // values used for dialling. held_elsewhere() later compares them with ==.
            entry["host"] = host_arg;
            entry["port"] = port_arg;
            entry["trust"] = 1.0;
            entry["last_seen"] = py::module_::import("datetime").attr("datetime").attr("now")();
            entry["failures"] = 0;
            entry["connection_id"] = connection_id;
            {
                std::unique_lock lk(a.remote_lock, std::defer_lock);
                host::nogil([&] { lk.lock(); });
                self.attr("remote_agents")[host::from_value(remote_id)] = entry;
            }
            // The list is not covered by remote_lock, here or in forget_served(); the append
            // relies on the GIL alone.
            self.attr("connections").attr("append")(sock);
        });
    }
};

py::object connect_to_agent(py::object self, Agent& a, py::handle host_arg, py::handle port_arg) {
    // All Python values are converted up front, while the GIL is held, because dial_agent() runs
    // without it. A port that cannot be converted therefore raises before any connection is
    // attempted.
    const std::string h = str_of(host_arg);
    const std::int64_t port = host::int_like(port_arg, "port");
    const std::int64_t own_port = host::int_like(self.attr("port"), "port");
    HostDial link(self, a, host_arg, port_arg);
    // A failed attempt ends in None and not in an exception; the reasons are passed on through the
    // link's report_failure().
    if (!host::nogil([&] { return dial_agent(a, link, h, port, own_port); })) return py::none();
    return link.sock;
}

// ---- the server ----

py::object start_server(py::object self, Agent& a) {
    io::print("[!] Inspect this Information Carefully:");
    host::nogil([&] { a.validate_security_config(); });
    const AgentSettings s = a.settings();
    std::shared_ptr<tls::Context> ctx;
    // ctx stays null when TLS is off and also when ssl_context holds something other than a server
    // context. The next line hands that fact to the level check before any socket is opened.
    if (s.enable_ssl) ctx = context_of(self.attr("ssl_context"), tls::Role::Server);
    check_server_level(a, ctx != nullptr);
    AgentNet& n = net_of(a);
    const std::string bind = a.bind_host();
    const std::int64_t port = host::int_like(self.attr("port"), "port");
    // Must come before the cast to 16 bits below, which would silently wrap: 70000 would become
    // 70000 - 65536 = 4464. Zero is allowed and lets the system pick a free port.
    if (port < 0 || port > 65535) throw OverflowError("bind(): port must be 0-65535.");
    auto port_cb = std::make_shared<HostServerPort>(self, &a);
    auto server = std::make_shared<Server>(n.loop, ctx, port_cb, static_cast<double>(s.connection_timeout));
    // Listening comes before install(), so a port that cannot be bound throws while the agent has
    // not yet taken up the new server and its socket attribute is unchanged.
    host::nogil([&] { server->listen(bind, static_cast<std::uint16_t>(port)); });
    n.install(server);
    // Uses the port of the server itself, since a requested port of 0 says nothing about the one
    // in use.
    tell_server_started(a, server->port());
    // Started after install() and the announcement, so the agent already knows its server when the
    // first connection is handled.
    server->start();
    py::object listener = py::cast(server);
    self.attr("socket") = listener;
    self.attr("_server_started") = true;
    io::log_info("[=] Server started and accepting connections...");
    return listener;
}

// The agent's connections and listening socket as stopping the server reaches them (GIL held).
struct HostServerStop final : ServerStopPort {
    py::object self;
    explicit HostServerStop(py::object s) : self(std::move(s)) {}
    std::optional<std::vector<HostRef>> connections() override {
        py::object conns = py::getattr(self, "connections", py::none());
        // Anything but a list gives no value at all, which stop_serving() can tell apart from an
        // empty list.
        if (!PyList_Check(conns.ptr())) return std::nullopt;
        std::vector<HostRef> out;
        // The references are gathered in a vector of their own, so the agent's list can be changed
        // or cleared while the connections are still being closed.
        for (py::handle sock : py::list(conns)) out.push_back(host::wrap(py::reinterpret_borrow<py::object>(sock)));
        return out;
    }
    void say_goodbye(const HostRef& c, const Fields& bye) override {
        py::object sock = host::unwrap(c);
        // The goodbye has to go first, because shutdown on an AgentConnection closes it at once.
        // Errors are not caught here, unlike in close() below, so the caller learns that the
        // goodbye failed.
        self.attr("_send_message")(sock, dict_of(bye));
        // Connections may be any socket-like objects, and some have no shutdown. The argument 2 is
        // the socket constant for both directions.
        if (py::hasattr(sock, "shutdown")) sock.attr("shutdown")(2);
        sock.attr("close")();
    }
    void close(const HostRef& c) override { close_sock(host::unwrap(c)); }
    void clear_connections() override { self.attr("connections").attr("clear")(); }
    void close_listener() override {
        py::object sock = py::getattr(self, "socket", py::none());
        // The attribute is missing or None when no server has been started, and then there is
        // nothing to close.
        if (!sock.is_none()) sock.attr("close")();
    }
};

void stop_server(py::object self, Agent& a) {
    HostServerStop port(self);
    stop_serving(a, port);
}

// Serves an admitted connection on the calling thread until it ends.
void handle_client(py::object self, Agent& a, py::object client, py::handle addr) {
    // Any subscriptable pair (a tuple from accept(), a list); anything else is the host's own error.
    py::object pair = py::reinterpret_borrow<py::object>(addr);
    // The pair ("a", 5000) gives "a:5000". The same text is the sender passed to the dispatcher
    // and the key forget_served() looks for in the table, so its form must match the one
    // HostServerPort builds.
    const std::string ident = str_of(py::object(pair[py::int_(0)])) + ":" + str_of(py::object(pair[py::int_(1)]));
    a.edit_settings([&](AgentSettings& s) { s.temporary_agent_id = ident; });
    record_owner(self, client);
    try {
        // The running flag is looked at between frames, so a thread blocked in a read notices a
        // stop only once that read returns. serve_frame() also ends the loop by returning false.
        while (a.settings().running && serve_frame(self, a, client, ident)) {
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Errors from the handler are already reported inside serve_frame(); what arrives here is
        // mainly an error of the reader.
        io::print("[=] Handler error for " + ident + ": " + str_of(e.value()));
    }
    // Reached after a quiet end as well as after an error that was printed above, so both leave
    // the table and the connection list in the same state.
    forget_served(self, a, client, ident);
    close_sock(client);
    io::print("📡 Disconnected from " + ident);
}

}  // namespace

namespace vk::agents::bind {

// Gives the native context behind a Python value, or null for None, for an object of another type
// and for a context of the other role. Callers therefore need a single null test and never handle
// a cast error.
std::shared_ptr<tls::Context> library_context(py::handle v, tls::Role role) {
    if (v.is_none()) return nullptr;
    try {
        auto c = v.cast<std::shared_ptr<tls::Context>>();
        if (c && c->options().role == role) return c;
    } catch (py::cast_error&) {
    }
    return nullptr;
}

// Answers in two steps: first whether the agent itself has an attribute with one of the three
// names, then whether its class still gives the library's methods. The first is looked up on each
// call, since an attribute can be set on an instance at any time; the second is remembered per
// class. The GIL must be held.
bool keeps_library_methods(py::handle self) {
    const LibraryMethods& m = library_methods();
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    for (int i = 0; i < 3; ++i) {
        if (dict && *dict) {
            PyObject* v = PyDict_GetItemWithError(*dict, m.names[i]);
            // An attribute on the instance counts as a replacement whatever its value is. A failed
            // look-up is treated the same way, which leads to the slower but general route through
            // Python.
            if (v || PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        }
    }
    // What the class answers is kept while the class stays as it was: the
    // host gives a class a new version tag whenever it or a base changes.
    // Read and written with the GIL held.
    PyTypeObject* type = Py_TYPE(self.ptr());
    // The type is kept as a bare address without a reference and is only compared. The version tag
    // must match as well, so a changed class is not given its old answer.
    struct Known {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        bool own = false;
    };
    static Known known[4];
    // Counts up and is taken modulo 4, so the slots are filled in turn and a fifth class
    // overwrites the first. Losing a slot costs one repeated look-up, nothing more.
    static unsigned next = 0;
    auto tag_valid = [](PyTypeObject* t) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
        // A tag of 0 means the class has no version at present, so a change could not be noticed
        // and the answer must not be kept.
        return t->tp_version_tag != 0 && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
#else
        return t->tp_version_tag != 0;
#endif
    };
    if (tag_valid(type))
        for (const Known& k : known)
            if (k.type == type && k.tag == type->tp_version_tag) return k.own;
    const bool own = class_keeps_library_methods(type, m);
    // The tag is tested again because the attribute look-ups just made can give the class a
    // version it did not have before.
    if (tag_valid(type)) known[next++ % 4] = Known{type, type->tp_version_tag, own};
    return own;
}

// The agent's own connections are driven natively; any other socket through
// its host methods.
std::shared_ptr<Connection> native_connection(py::handle sock) {
    // Accepts Python subclasses of AgentConnection too, whereas plain_connection() below insists
    // on the exact class.
    if (!py::isinstance<NetConnection>(sock)) return nullptr;
    return sock.cast<std::shared_ptr<NetConnection>>();
}

// Gives the bare connection for an object of exactly the bound class, and null for a subclass,
// whose Python methods might differ. The pointer owns nothing and is valid only while the Python
// object lives.
NetConnection* plain_connection(py::handle sock) {
    // The class object lives as long as the module.
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<NetConnection>().ptr());
    if (Py_TYPE(sock.ptr()) != type) return nullptr;
    return sock.cast<NetConnection*>();
}

// For a TLS peer "a" on port 5000 the text is "<AgentConnection tls a:5000>", or "<AgentConnection
// tls a:5000 closed>" once it is closed.
std::string connection_text(NetConnection& c) {
    return std::string("<AgentConnection ") + (c.tls() ? "tls " : "tcp ") + c.peer_host() + ":" +
           std::to_string(c.peer_port()) + (c.closed() ? " closed>" : ">");
}
}  // namespace vk::agents::bind

VK_BIND(TlsContext) {
    py::class_<tls::Context, std::shared_ptr<tls::Context>> c(
        m, "TlsContext", "A TLS context of one role (server or client) built from certificate files.");
    c.def(py::init([](py::handle role, py::handle cert_file, py::handle key_file, py::handle ca_file,
                      py::handle check_hostname) {
              const std::string r = host::utf8_pass(*host::text_arg(role, "role", false, false));
              if (r != "server" && r != "client") throw ValueError("role must be 'server' or 'client', not '" + r + "'");
              // None and an empty string both end up as an empty path, which stands for "not
              // given" in the options below.
              auto path = [](py::handle v, const char* what) {
                  auto t = host::text_arg(v, what, true, false);
                  return t ? host::utf8_pass(*t) : std::string();
              };
              tls::ContextOptions o;
              o.role = r == "server" ? tls::Role::Server : tls::Role::Client;
              o.cert_file = path(cert_file, "cert_file");
              o.key_file = path(key_file, "key_file");
              o.ca_file = path(ca_file, "ca_file");
              o.check_hostname = host::truth(check_hostname);
              // A client without a CA file of its own checks servers against the platform's
              // certificate store. A server context does not get this setting.
              if (o.ca_file.empty() && o.role == tls::Role::Client) o.platform_store = true;
              // The options hold native strings by now, so the files can be read without the GIL.
              return host::nogil([&] { return std::make_shared<tls::Context>(o); });
          }),
          py::arg("role"), py::arg("cert_file") = py::none(), py::arg("key_file") = py::none(),
          py::arg("ca_file") = py::none(), py::arg("check_hostname") = false);
    c.def_property_readonly("role", [](const tls::Context& x) {
        return x.options().role == tls::Role::Server ? "server" : "client";
    });
    c.def_property_readonly("check_hostname", [](const tls::Context& x) { return x.options().check_hostname; });
    c.def_property_readonly("verify_peer", [](const tls::Context& x) { return x.options().verify_peer; });
    c.def_property_readonly("ca_file", [](const tls::Context& x) -> py::object {
        // An empty path is shown as None, so a client that relies on the platform's store reports
        // no CA file.
        if (x.options().ca_file.empty()) return py::none();
        return py::str(x.options().ca_file);
    });
    c.def("__repr__", [](const tls::Context& x) {
        return std::string("<TlsContext ") + (x.options().role == tls::Role::Server ? "server" : "client") + ">";
    });
}

VK_BIND(AgentConnection) {
    py::class_<NetConnection, std::shared_ptr<NetConnection>> c(
        m, "AgentConnection", "One agent connection (TCP, or TLS over TCP) as a socket-like object.");
    c.def("recv", [](NetConnection& x, py::handle n) {
        const std::int64_t want = host::int_like(n, "bufsize");
        if (want < 0) throw ValueError("negative buffersize in recv");
        // The buffer is capped at 1 MiB: a request for 5000000 bytes allocates 1048576. As with
        // any socket, a caller that needs an exact amount has to call recv again until it has it.
        std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(want, 1 << 20)), '\0');
        // A bufsize of 0 returns b'' without touching the connection, so in that case the empty
        // result does not mean that the peer has closed.
        const std::size_t got = host::nogil([&] { return buf.empty() ? std::size_t(0) : x.recv_some(buf.data(), buf.size()); });
        return py::bytes(buf.data(), got);
    }, py::arg("bufsize"), "Reads up to bufsize bytes (b'' when the peer has closed).");
    c.def("sendall", [](NetConnection& x, const py::bytes& data) {
        // The data is copied while the GIL is held, so the sending below no longer depends on the
        // Python object.
        std::string bytes = data;
        host::nogil([&] {
            // The mutex keeps the bytes of two senders from mixing. It is taken after the GIL is
            // released; waiting for it with the GIL held would stop a sender that needs the GIL to
            // finish.
            std::lock_guard lk(x.send_mutex());
            x.send_all(bytes);
        });
    }, py::arg("data"), "Sends all of data.");
    c.def("close", [](NetConnection& x) { x.close(); }, "Closes the connection.");
    // The how argument is accepted for compatibility with sockets and ignored: closing just one
    // direction is not available, so any value closes the connection.
    c.def("shutdown", [](NetConnection& x, py::handle) { x.close(); }, py::arg("how"),
          "Ends the connection in both directions.");
    c.def("getpeername", [](NetConnection& x) {
        // Raises the same error an operating system socket gives when it is not connected.
        if (x.closed()) throw OSError(ENOTCONN);
        return py::make_tuple(x.peer_host(), x.peer_port());
    }, "The peer's (address, port).");
    c.def("settimeout", [](NetConnection& x, py::handle t) {
        // None means "no time-out" for Python sockets. Here it becomes 1e9 seconds, about 31
        // years, and gettimeout() afterwards returns that number and not None.
        const double v = t.is_none() ? 1e9 : host::float_like(t, "timeout");
        if (v < 0) throw ValueError("Timeout value out of range");
        x.set_timeout(v);
    }, py::arg("value"), "Sets the time-out of each later step, in seconds.");
    c.def("gettimeout", [](NetConnection& x) { return x.timeout(); }, "The time-out of each step, in seconds.");
    c.def_property_readonly("closed", &NetConnection::closed, "Whether the connection is closed.");
    c.def_property_readonly("tls", &NetConnection::tls, "Whether the connection carries TLS.");
    c.def("peer_common_name", &NetConnection::peer_common_name,
          "The common name of the peer's verified certificate ('' without TLS).");
    c.def("__repr__", [](NetConnection& x) { return bind::connection_text(x); });
}

VK_BIND(AgentListener) {
    py::class_<Server, std::shared_ptr<Server>> c(m, "AgentListener", "The listening socket of an agent's server.");
    c.def("getsockname", [](Server& s) { return py::make_tuple(s.host(), s.port()); }, "The (address, port) listened on.");
    c.def("close", [](Server& s) { s.stop(); }, "Stops listening and closes the admitted connections.");
    c.def_property_readonly("closed", &Server::stopped, "Whether the listener is closed.");
    c.def("__repr__", [](Server& s) {
        return "<AgentListener " + s.host() + ":" + std::to_string(s.port()) + (s.stopped() ? " closed>" : ">");
    });
}

namespace vk::agents::bind {
void def_network(AgentClass& c) {
    // Bindings that read or set Python attributes take self as a py::object, so that overrides and
    // instance attributes are seen. Those that take Agent& directly work on the native agent
    // alone.
    c.def("_setup_ssl", [](py::object self) { setup_ssl(self, self.cast<Agent&>()); },
          "Sets up the agent's TLS contexts: given contexts, given files, or the folder's certificate set.");
    c.def("resolve_and_load_ssl", [](Agent&, py::handle cert, py::handle key) { return resolve_and_load(cert, key); },
          py::arg("cert_filename"), py::arg("key_filename"),
          "Finds a certificate and key file and loads them: (cert path, key path, {'server', 'client'} or None).");
    c.def("_generate_self_signed_cert", [](py::object self) { generate_self_signed(self); },
          "Loads the folder's certificate set (made when the folder has none) and builds contexts from it.");
    c.def("start_server",
          [](py::object self) -> host::Typed<"Veskarim.AgentListener"> {
              return start_server(self, self.cast<Agent&>());
          },
          "Listens for agents and starts serving them; returns the listening socket.");
    // The wait runs without the GIL. Holding it would block the server's own callbacks, which need
    // the GIL to serve frames.
    c.def("_accept_connections", [](Agent& a) { host::nogil([&] { wait_agent_server(a); }); },
          "Waits while the server accepts connections (they are accepted on the agent's network thread).");
    c.def("stop_server", [](py::object self) { stop_server(self, self.cast<Agent&>()); },
          "Says goodbye on the outgoing connections and stops the server.");
    c.def("_handle_client", [](py::object self, py::object client, py::handle addr) {
        handle_client(self, self.cast<Agent&>(), std::move(client), addr);
    }, py::arg("client"), py::arg("addr"), "Serves an admitted connection's frames until it ends.");
    c.def("connect_to_agent", [](py::object self, py::handle h, py::handle p) -> host::Typed<"Veskarim.AgentConnection | None"> {
        return connect_to_agent(self, self.cast<Agent&>(), h, p);
    }, py::arg("host"), py::arg("port"), "Connects to an agent's server and authenticates both sides; the connection or None.");
    c.def("_check_ip_access", [](Agent& a, py::handle ip) {
        // No conversion is attempted, so an address object from the ipaddress module is refused
        // with a type error and must be turned into text by the caller.
        if (!PyUnicode_Check(ip.ptr())) throw host::must_be("ip", "str", ip);
        const std::string t = host::utf8_pass(py::reinterpret_borrow<py::str>(ip));
        return host::nogil([&] { return a.check_ip_access(t); });
    }, py::arg("ip"), "Whether the address policy lets this address through.");
    c.def("_check_rate_limit", [](Agent& a, py::handle agent_id) {
        std::optional<std::string> id;
        // The id is used as text, so 7 and "7" are counted in the same window. None leaves the id
        // unset, which is different from an empty text.
        if (!agent_id.is_none()) id = str_of(agent_id);
        return host::nogil([&] { return a.check_rate_limit(id); });
    }, py::arg("agent_id") = py::none(), "Whether the rate windows allow one more connection or request now.");
    c.def("_authenticate_agent", [](Agent& a, py::handle token, py::handle agent_id) {
        Value t = host::to_value(token);
        Value id = host::to_value(agent_id);
        // A Value that still holds a host object is neither text nor a number the native code can
        // use, so it is refused here, before the GIL is released.
        if (id.host()) throw host::must_be("agent_id", "str or int", agent_id);
        return host::nogil([&] { return a.authenticate(t, id); });
    }, py::arg("token"), py::arg("agent_id"), "Whether the token admits the agent, recording its trust.");
    c.def_property_readonly("connection_timestamps", [](const Agent& a) { return a.connection_times(); },
                            "The connection window: times of the last minute's connections, oldest first (a copy).");
    c.def_property_readonly("request_timestamps", [](const Agent& a) {
        py::dict out;
        for (auto& [id, w] : a.request_times()) out[py::str(id)] = w;
        return out;
    }, "The request windows: agent id to the times of its last minute's requests, oldest first (a copy).");
}
}  // namespace vk::agents::bind

// The folder certificate set, for the tests' shared folder.
VK_BIND_SUPPORT(_testing_agent_certs) {
    // The _testing submodule must already exist on the module when this runs; otherwise the
    // attribute look-up raises.
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def("agent_cert_set", [](const std::string& folder) {
        const CertSetState s = host::nogil([&] { return ensure_cert_set(folder); });
        // Any state other than Generated is reported as "loaded".
        return s == CertSetState::Generated ? "generated" : "loaded";
    }, py::arg("folder"), "Loads the folder's agent certificate set, or makes it when the folder has none.");
}
