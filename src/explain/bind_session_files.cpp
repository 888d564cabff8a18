// The session files of CrossSessionAutomation on the host's own memory values:
// export (one JSON object written atomically, arrays as lists of numbers at
// full precision), import (entries the memory lacks, each checked for the shape
// the memory gates read and by the pipeline's dictionary validator), listing by name prefix, and the transfer
// of an exported file to another device over TLS.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/host/json_host.hpp"
#include "core/host/kit.hpp"
#include "core/host/memory_entry.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/tls.hpp"
#include "explain/bind_session.hpp"

namespace vk::explain::bind {

namespace {

using tls::ClientContext;

// A path for the file system, as the host's open() takes it: text (encoded as
// the host encodes file names), bytes or a path-like object.
std::string fs_path(py::handle path) {
    py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!p) throw py::error_already_set();
    if (PyUnicode_Check(p.ptr())) p = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(p.ptr()));
    if (!p) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(p.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(p.ptr())));
}

py::str host_path(const std::string& s) {
    py::object o = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o.release());
}

std::string text_of(py::handle v) { return host::utf8_pass(py::str(v)); }

PipelinePtr pipeline_of(const SessionTransfer& s) { return need_pipeline(s.pipeline.get(), "memory"); }

// One session file read and parsed as the host's json.load reads it.
py::object load_session(py::handle filename) {
    const std::string path = fs_path(filename);
    const pyjson::Limits limits;
    std::string text = host::nogil([&] { return files::read_all(path, limits.max_bytes); });
    return host::json_loads(text, limits);
}

py::object item(py::handle doc, const char* key) {
    PyObject* v = PyObject_GetItem(doc.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

std::string count_of(py::handle v) { return std::to_string(py::len(v)); }

// ---- export

py::str export_session(SessionTransfer& s, py::handle session_name) {
    py::object name = session_name.is_none() ? py::object(py::str("session_" + s.session_id))
                                             : py::reinterpret_borrow<py::object>(session_name);
    py::object memory = host::from_value(pipeline_of(s)->memory());
    py::dict doc;
    doc["session_id"] = py::str(s.session_id);
    doc["session_name"] = name;
    doc["timestamp"] = py::str(local_iso_now());
    doc["memories"] = memory.attr("copy")();
    pyjson::Options o;
    o.text_form = true;        // values JSON has no form for: their text
    o.arrays_as_lists = true;  // arrays: lists of numbers, every digit kept
    const std::string text = host::json_dumps(doc, o);
    py::str filename(py::str(name).attr("__add__")(".json"));
    const std::string path = fs_path(filename);
    host::nogil([&] { files::write_atomic(path, text); });
    io::print("💾 Session exported to: " + text_of(filename));
    return filename;
}

// ---- import

// A memory entry as the validator judges a live one: entries are pairs held as
// tuples, which the file carries as lists.
py::object live_form(py::handle v) {
    if (PyList_Check(v.ptr())) return py::tuple(py::reinterpret_borrow<py::list>(v));
    return py::reinterpret_borrow<py::object>(v);
}

void import_session(SessionTransfer& s, py::handle filename) {
    py::object doc = load_session(filename);
    io::print("\n📥 Importing session: " + text_of(item(doc, "session_name")));
    io::print("   Created: " + text_of(item(doc, "timestamp")));
    py::object memories = item(doc, "memories");
    io::print("   Memories: " + count_of(memories));
    if (!PyDict_Check(memories.ptr()))
        throw TypeError("the session's memories must be a JSON object, not " + host::type_name(memories));

    PipelinePtr p = pipeline_of(s);
    py::object memory = host::from_value(p->memory());
    // Every entry is judged before any joins, so a failed check changes nothing.
    std::vector<std::pair<py::object, py::object>> joining;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(memories)) {
        if (PySequence_Contains(memory.ptr(), key.ptr()) == 1) continue;
        if (PyErr_Occurred()) throw py::error_already_set();
        const std::string k = text_of(key);
        std::optional<std::string> why = host::memory_entry_fault(key, value);
        if (!why) why = p->memory_entry_refusal(k, host::to_value(live_form(value)));
        if (why) {
            io::print("[!] Session entry '" + k + "' refused: " + *why);
            continue;
        }
        joining.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    }
    for (auto& [key, value] : joining)
        if (PyObject_SetItem(memory.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    io::print("✅ Session imported! Total memories: " + count_of(memory));
}

// ---- listing

py::list list_sessions(SessionTransfer&, py::handle name) {
    py::str pattern(py::str(name).attr("__add__")("*.json"));
    const std::string pat = fs_path(pattern);
    std::vector<std::string> found = host::nogil([&] { return files::glob(pat); });
    py::list names;
    for (const auto& f : found) names.append(host_path(f));
    io::print("\n📚 Available Sessions: " + host::repr(names));
    if (found.empty()) {
        io::print("[-] No available sessions! ");
        return names;
    }
    for (py::handle f : names) {
        py::str file = py::reinterpret_borrow<py::str>(f);
        py::object doc = load_session(file);
        const std::string session_name = text_of(item(doc, "session_name"));
        io::print("   • " + text_of(file) + ": " + session_name + " (" + count_of(item(doc, "memories")) +
                  " memories)");
    }
    return names;
}

// ---- transfer

// The port as the host's socket takes it: an integer of 0 to 65535.
std::uint16_t port_number(py::handle port) {
    PyObject* i = PyNumber_Index(port.ptr());
    if (!i) throw py::error_already_set();
    py::object n = py::reinterpret_steal<py::object>(i);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow || v < 0 || v > 65535) throw OverflowError("connect(): port must be 0-65535.");
    return static_cast<std::uint16_t>(v);
}

// Through the host's own context object: a socket of the host's socket module
// wrapped by its wrap_socket with the address as the server name, under the
// same time limits; the TLS close (unwrap) before the socket closes.
void send_through_host(py::handle context, py::handle device_ip, py::handle port, const std::string& path) {
    const tls::Limits limits;
    py::module_ socket = py::module_::import("socket");
    py::module_ ssl = py::module_::import("ssl");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    auto close = [](py::handle h) {
        try {
            h.attr("close")();
        } catch (py::error_already_set&) {
        }
    };
    try {
        sock.attr("settimeout")(limits.connect);
        py::object conn = context.attr("wrap_socket")(sock, py::arg("server_hostname") = device_ip);
        try {
            conn.attr("connect")(py::make_tuple(device_ip, port));
            conn.attr("settimeout")(limits.idle);
            std::string bytes = host::nogil([&] { return files::read_all(path, pyjson::Limits{}.max_bytes); });
            conn.attr("sendall")(py::bytes(bytes));
            try {
                conn.attr("unwrap")();
            } catch (py::error_already_set& e) {
                // The close went out; the device ended the connection instead of answering it.
                if (!e.matches(ssl.attr("SSLEOFError")) && !e.matches(ssl.attr("SSLZeroReturnError"))) throw;
            }
        } catch (...) {
            close(conn);
            throw;
        }
        close(conn);
    } catch (...) {
        close(sock);
        throw;
    }
    close(sock);
}

// Removes the sync's own export when the transfer has ended, however it ended.
struct RemoveWhenDone {
    std::string path;
    ~RemoveWhenDone() {
        if (!path.empty()) (void)::unlink(path.c_str());
    }
};

void sync_with_another_device(SessionTransfer& s, py::handle device_ip, py::handle port) {
    const py::str temp_file = export_session(s, py::str("sync_" + s.session_id));
    RemoveWhenDone remove{fs_path(temp_file)};
    try {
        const std::string& path = remove.path;
        if (s.tls) {
            if (!PyUnicode_Check(device_ip.ptr())) throw host::must_be("device_ip", "str", device_ip);
            const std::string host = host::utf8(py::reinterpret_borrow<py::str>(device_ip));
            const std::uint16_t p = port_number(port);
            std::shared_ptr<ClientContext> ctx = s.tls;
            host::nogil([&] {
                const std::string bytes = files::read_all(path, pyjson::Limits{}.max_bytes);
                tls::send_bytes(*ctx, host, p, bytes);
            });
        } else {
            send_through_host(host::from_value(s.host_tls), device_ip, port, path);
        }
        io::print("📡 Synced to " + text_of(device_ip) + " || " + text_of(port));
        io::print("🚀 Succesfully sync and export memory session to another device! ");
    } catch (const HostInterrupt&) {
        throw;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        io::print("❌ Sync failed: " + text_of(e.value()));
    } catch (const std::exception& e) {
        io::print(std::string("❌ Sync failed: ") + e.what());
    }
}

// ---- the TLS context attribute

py::object get_context(const SessionTransfer& s) {
    if (s.tls) return py::cast(s.tls);
    return host::from_value(s.host_tls);
}

void set_context(SessionTransfer& s, py::handle v) {
    if (py::isinstance<ClientContext>(v)) {
        s.tls = v.cast<std::shared_ptr<ClientContext>>();
        s.host_tls = Value();
    } else {
        s.tls = nullptr;
        s.host_tls = host::to_value(v);
    }
}

}  // namespace

std::shared_ptr<tls::ClientContext> new_client_context() { return std::make_shared<ClientContext>(); }

void bind_session_files(SessionClass& c) {
    c.def_property("ssl_context", &get_context, &set_context,
                   "The TLS client context of transfers: the native one, which checks the device's certificate "
                   "against the platform's trust store and its address, or any object offering wrap_socket "
                   "(an ssl.SSLContext).");
    c.def("export_session", &export_session, py::arg("session_name") = py::none(),
          "Writes the prediction memory to the session file <session_name>.json and returns its name.");
    c.def("import_session", &import_session, py::arg("filename"),
          "Adds the entries of a session file that the prediction memory lacks.");
    c.def("list_sessions", &list_sessions, py::arg("name"),
          "Prints and returns the session files whose names start with `name`.");
    c.def("sync_with_another_device", &sync_with_another_device, py::arg("device_ip"), py::arg("port") = 5000,
          "Exports the session and sends the file's bytes to a device over TLS.");
}

}  // namespace vk::explain::bind

VK_BIND_SUPPORT(_TlsClientContext) {
    pybind11::class_<vk::tls::ClientContext, std::shared_ptr<vk::tls::ClientContext>>(
        m, "_TlsClientContext",
        "A TLS client context that checks the peer's certificate against the platform's trust store and the "
        "address connected to.");
}
