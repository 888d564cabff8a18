// Shared types of the module: enumerations, SecurityError, the records and the
// singleton metaclass.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <set>
#include <thread>

#include "core/console.hpp"
#include "core/host/gc.hpp"
#include "core/host/kit.hpp"
#include "core/host/typed.hpp"
#include "core/pyfmt.hpp"
#include "core/records.hpp"

namespace py = pybind11;
using namespace vk;
using vk::host::from_value;
using vk::host::to_value;

namespace {

// Binds the host's call arguments to a record's fields in declaration order,
// as a generated record constructor would: positional first, then by name;
// required fields must be given. Missing optional fields come back empty.
std::vector<py::object> bind_fields(const char* cls, const std::vector<const char*>& fields, std::size_t required,
                                    const py::args& args, const py::kwargs& kw) {
    std::vector<py::object> out(fields.size());
    if (args.size() > fields.size())
        throw TypeError(std::string(cls) + ".__init__() takes " + std::to_string(fields.size() + 1) +
                        " positional arguments but " + std::to_string(args.size() + 1) + " were given");
    for (std::size_t i = 0; i < args.size(); ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
    for (auto kv : kw) {
        std::string k = py::str(kv.first);
        std::size_t i = 0;
        while (i < fields.size() && k != fields[i]) ++i;
        if (i == fields.size())
            throw TypeError(std::string(cls) + ".__init__() got an unexpected keyword argument '" + k + "'");
        if (out[i]) throw TypeError(std::string(cls) + ".__init__() got multiple values for argument '" + k + "'");
        out[i] = py::reinterpret_borrow<py::object>(kv.second);
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) missing.push_back(fields[i]);
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            names += "'" + missing[i] + "'";
        }
        throw TypeError(std::string(cls) + ".__init__() missing " + std::to_string(missing.size()) +
                        " required positional argument" + (missing.size() > 1 ? "s" : "") + ": " + names);
    }
    return out;
}

std::string record_repr(py::handle self, const std::vector<const char*>& fields) {
    std::string s = py::str(py::type::of(self).attr("__qualname__")).cast<std::string>() + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) s += ", ";
        s += std::string(fields[i]) + "=" + host::repr(self.attr(fields[i]));
    }
    return s + ")";
}

// Field-by-field equality with a record of exactly the same class.
py::object record_eq(py::handle self, py::handle other, const std::vector<const char*>& fields) {
    if (!py::type::of(self).is(py::type::of(other))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    for (auto f : fields)
        if (!self.attr(f).equal(other.attr(f))) return py::bool_(false);
    return py::bool_(true);
}

template <class Cls, class C> void value_field(Cls& c, const char* name, Value C::*member) {
    c.def_property(
        name, [member](const C& s) { return from_value(s.*member); },
        [member](C& s, py::handle v) { s.*member = to_value(v); });
}

template <class Cls> void add_record_protocol(Cls& c, const std::vector<const char*>& fields, bool eq = true) {
    c.def("__repr__", [fields](py::handle self) { return record_repr(self, fields); });
    if (eq) {
        c.def("__eq__", [fields](py::handle self, py::handle o) { return record_eq(self, o, fields); });
        c.attr("__hash__") = py::none();
    }
    c.attr("__match_args__") = py::tuple(py::cast(std::vector<std::string>(fields.begin(), fields.end())));
}

// A record constructor's signature as help() and the type stubs show it (the
// constructor itself takes *args, **kwargs): each field with its type (`types`
// by field, "type = default" to give the default too; otherwise the field
// property's own type) and, past the required ones, its default as `example`
// (a record holding only defaults) holds it.
// Defaults made anew for every record (`computed`) show as "...".
std::string init_signature(py::handle cls, const std::vector<const char*>& fields, std::size_t required,
                           py::handle example, const std::map<std::string, std::string>& types,
                           const std::set<std::string>& computed) {
    std::string sig = "__init__(self";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string name = fields[i];
        std::string type;
        if (auto t = types.find(name); t != types.end()) {
            type = t->second;
        } else {
            std::string doc = py::str(cls.attr(fields[i]).attr("fget").attr("__doc__"));
            auto arrow = doc.find("-> ");
            type = arrow == std::string::npos ? "typing.Any" : doc.substr(arrow + 3, doc.find('\n', arrow) - arrow - 3);
        }
        sig += ", " + name + ": " + type;
        if (i < required || type.find(" = ") != std::string::npos) continue;
        if (computed.count(name)) {
            sig += " = ...";
            continue;
        }
        py::object v = example.attr(fields[i]);
        py::object enum_base = py::module_::import("enum").attr("Enum");
        if (py::isinstance(v, enum_base))
            sig += " = " + py::str(py::type::of(v).attr("__name__")).cast<std::string>() + "." +
                   py::str(v.attr("name")).cast<std::string>();
        else
            sig += " = " + host::repr(v);
    }
    return sig + ") -> None";
}

// Defines the constructor `make` (py::args, py::kwargs) after the record's
// properties, with the signature above at the head of its docstring.
template <class Cls, class F>
void def_record_init(Cls& c, F&& make, const std::vector<const char*>& fields, std::size_t required,
                     py::handle example, const std::map<std::string, std::string>& types = {},
                     const std::set<std::string>& computed = {}) {
    std::string doc = init_signature(c, fields, required, example, types, computed) +
                      "\n\nBuilds the record from its fields, by position or by name; fields left out take their "
                      "defaults.";
    py::options opts;
    opts.disable_function_signatures();
    c.def(py::init(std::forward<F>(make)), doc.c_str());
}

const std::vector<const char*> kMessageFields = {"id", "type", "sender", "recipient", "payload", "timestamp",
                                                 "priority", "callback", "retry_count", "max_retries",
                                                 "timeout", "created_at", "trust"};
const std::vector<const char*> kTaskFields = {"id", "future", "created_at", "callback", "timeout"};
const std::vector<const char*> kRequestFields = {"request_id", "texts", "api_key", "client_ip", "callback",
                                                 "webhook_url", "created_at", "status", "result", "error",
                                                 "completed_at"};
const std::vector<const char*> kSecureFields = {"id", "type", "payload", "timestamp", "signature"};

// Records take part in the host's cycle collection through their free-form fields
// (a Message whose payload refers back to it is collected).
template <auto... Fields> struct RecordGc {
    template <class T> static void traverse(T& r, host::GcVisit& visit) { (visit(r.*Fields), ...); }
    template <class T> static void clear(T& r) { ((r.*Fields = Value()), ...); }
};
using TaskGc = RecordGc<&AsyncTask::id, &AsyncTask::future, &AsyncTask::created_at, &AsyncTask::callback,
                        &AsyncTask::timeout>;
using RequestGc = RecordGc<&AsyncRequest::request_id, &AsyncRequest::texts, &AsyncRequest::api_key,
                           &AsyncRequest::client_ip, &AsyncRequest::callback, &AsyncRequest::webhook_url,
                           &AsyncRequest::created_at, &AsyncRequest::result, &AsyncRequest::error,
                           &AsyncRequest::completed_at>;
using SecureGc = RecordGc<&SecureMessage::id, &SecureMessage::type, &SecureMessage::payload, &SecureMessage::timestamp,
                          &SecureMessage::signature>;
using MessageGc = RecordGc<&Message::id, &Message::type, &Message::sender, &Message::recipient, &Message::payload,
                           &Message::timestamp, &Message::callback, &Message::retry_count, &Message::max_retries,
                           &Message::timeout, &Message::created_at, &Message::trust>;
void traverse_message(Message& m, host::GcVisit& visit) {
    MessageGc::traverse(m, visit);
    visit(m.priority.other);
}
void clear_message(Message& m) {
    MessageGc::clear(m);
    m.priority.other = Value();
}

void set_priority(Message& m, py::handle v) {
    MessagePriority p;
    if (host::load_enum<MessagePriority>(v, p)) {
        m.priority.member = p;
        m.priority.other = Value();
    } else {
        m.priority.member.reset();
        m.priority.other = to_value(v);
    }
}

py::object get_priority(const Message& m) {
    if (m.priority.member) return host::enum_member(*m.priority.member);
    return from_value(m.priority.other);
}

// Proxy that shows a C++ list of texts as a mutable host list.
struct TextListRef {
    std::vector<std::string>* v;
};
using TextList = host::Typed<"collections.abc.MutableSequence[str]">;

}  // namespace

VK_BIND(MessagePriority) { host::make_py_enum<MessagePriority>(m); }
VK_BIND(WrapperState) { host::make_py_enum<WrapperState>(m); }
VK_BIND(TrustLevel) { host::make_py_enum<TrustLevel>(m); }
VK_BIND(RequestStatus) { host::make_py_enum<RequestStatus>(m); }
VK_BIND(SecurityLevel) { host::make_py_enum<SecurityLevel>(m); }
VK_BIND(AdminRole) { host::make_py_enum<AdminRole>(m); }

VK_BIND(SecurityError) {
    // A plain subclass of Exception with nothing of its own.
    py::object cls = py::reinterpret_steal<py::object>(
        PyErr_NewException("Veskarim.SecurityError", PyExc_Exception, nullptr));
    cls.attr("__doc__") = py::none();
    m.attr("SecurityError") = cls;
    host::security_error_class() = cls;
}

VK_BIND(AsyncTask) {
    py::class_<AsyncTask> c(m, "AsyncTask", "Track async tasks for proper cleanup.",
                            host::gc_support<AsyncTask>(&TaskGc::traverse<AsyncTask>, &TaskGc::clear<AsyncTask>));
    auto make = [](py::args a, py::kwargs kw) {
        auto f = bind_fields("AsyncTask", kTaskFields, 3, a, kw);
        AsyncTask t;
        t.id = to_value(f[0]);
        t.future = to_value(f[1]);
        t.created_at = to_value(f[2]);
        if (f[3]) t.callback = to_value(f[3]);
        if (f[4]) t.timeout = to_value(f[4]);
        return t;
    };
    value_field(c, "id", &AsyncTask::id);
    value_field(c, "future", &AsyncTask::future);
    value_field(c, "created_at", &AsyncTask::created_at);
    value_field(c, "callback", &AsyncTask::callback);
    value_field(c, "timeout", &AsyncTask::timeout);
    add_record_protocol(c, kTaskFields);
    def_record_init(c, make, kTaskFields, 3, py::cast(AsyncTask{}),
                    {{"id", "str"}, {"future", "typing.Any"}, {"created_at", "float"}, {"callback", "collections.abc.Callable[..., typing.Any] | None"}, {"timeout", "float"}},
                    {});
}

VK_BIND(AsyncRequest) {
    py::class_<AsyncRequest> c(m, "AsyncRequest", "Track an async prediction request",
                               host::gc_support<AsyncRequest>(&RequestGc::traverse<AsyncRequest>,
                                                              &RequestGc::clear<AsyncRequest>));
    auto make = [](py::args a, py::kwargs kw) {
        auto f = bind_fields("AsyncRequest", kRequestFields, 4, a, kw);
        AsyncRequest r;
        r.request_id = to_value(f[0]);
        r.texts = to_value(f[1]);
        r.api_key = to_value(f[2]);
        r.client_ip = to_value(f[3]);
        if (f[4]) r.callback = to_value(f[4]);
        if (f[5]) r.webhook_url = to_value(f[5]);
        if (f[6]) r.created_at = to_value(f[6]);
        if (f[7]) r.status = f[7].cast<RequestStatus>();
        if (f[8]) r.result = to_value(f[8]);
        if (f[9]) r.error = to_value(f[9]);
        if (f[10]) r.completed_at = to_value(f[10]);
        return r;
    };
    value_field(c, "request_id", &AsyncRequest::request_id);
    value_field(c, "texts", &AsyncRequest::texts);
    value_field(c, "api_key", &AsyncRequest::api_key);
    value_field(c, "client_ip", &AsyncRequest::client_ip);
    value_field(c, "callback", &AsyncRequest::callback);
    value_field(c, "webhook_url", &AsyncRequest::webhook_url);
    value_field(c, "created_at", &AsyncRequest::created_at);
    c.def_readwrite("status", &AsyncRequest::status);
    value_field(c, "result", &AsyncRequest::result);
    value_field(c, "error", &AsyncRequest::error);
    value_field(c, "completed_at", &AsyncRequest::completed_at);
    c.def_property_readonly("age", &AsyncRequest::age);
    c.def_property_readonly("is_expired", &AsyncRequest::is_expired);
    add_record_protocol(c, kRequestFields);
    def_record_init(c, make, kRequestFields, 4, py::cast(AsyncRequest{}),
                    {{"request_id", "str"}, {"texts", "typing.Any"}, {"api_key", "str | None"}, {"client_ip", "str | None"}, {"callback", "collections.abc.Callable[..., typing.Any] | None"}, {"webhook_url", "str | None"}, {"created_at", "float"}, {"status", "Veskarim.RequestStatus"}, {"result", "dict[str, typing.Any] | None"}, {"error", "str | None"}, {"completed_at", "float | None"}},
                    {"created_at"});
}

VK_BIND(SecureMessage) {
    py::class_<SecureMessage> c(m, "SecureMessage",
                                host::gc_support<SecureMessage>(&SecureGc::traverse<SecureMessage>,
                                                                &SecureGc::clear<SecureMessage>));
    c.attr("__doc__") = py::none();
    auto make = [](py::args a, py::kwargs kw) {
        auto f = bind_fields("SecureMessage", kSecureFields, 4, a, kw);
        SecureMessage s;
        s.id = to_value(f[0]);
        s.type = to_value(f[1]);
        s.payload = to_value(f[2]);
        s.timestamp = to_value(f[3]);
        if (f[4]) s.signature = to_value(f[4]);
        return s;
    };
    value_field(c, "id", &SecureMessage::id);
    value_field(c, "type", &SecureMessage::type);
    value_field(c, "payload", &SecureMessage::payload);
    value_field(c, "timestamp", &SecureMessage::timestamp);
    value_field(c, "signature", &SecureMessage::signature);
    add_record_protocol(c, kSecureFields);
    def_record_init(c, make, kSecureFields, 4, py::cast(SecureMessage{}),
                    {{"id", "str"}, {"type", "str"}, {"payload", "typing.Any"}, {"timestamp", "float"}, {"signature", "str"}},
                    {});
}

VK_BIND(Message) {
    py::class_<Message, std::shared_ptr<Message>> c(
        m, "Message", host::gc_support<Message, std::shared_ptr<Message>>(&traverse_message, &clear_message));
    c.attr("__doc__") = py::none();
    auto make = [](py::args a, py::kwargs kw) {
        auto f = bind_fields("Message", kMessageFields, 6, a, kw);
        auto msg = std::make_shared<Message>();
        msg->id = to_value(f[0]);
        msg->type = to_value(f[1]);
        msg->sender = to_value(f[2]);
        msg->recipient = to_value(f[3]);
        msg->payload = to_value(f[4]);
        msg->timestamp = to_value(f[5]);
        if (f[6]) set_priority(*msg, f[6]);
        if (f[7]) msg->callback = to_value(f[7]);
        if (f[8]) msg->retry_count = to_value(f[8]);
        if (f[9]) msg->max_retries = to_value(f[9]);
        if (f[10]) msg->timeout = to_value(f[10]);
        if (f[11]) msg->created_at = to_value(f[11]);
        if (f[12]) msg->trust = to_value(f[12]);
        return msg;
    };
    value_field(c, "id", &Message::id);
    value_field(c, "type", &Message::type);
    value_field(c, "sender", &Message::sender);
    value_field(c, "recipient", &Message::recipient);
    value_field(c, "payload", &Message::payload);
    value_field(c, "timestamp", &Message::timestamp);
    c.def_property("priority", &get_priority, &set_priority);
    value_field(c, "callback", &Message::callback);
    value_field(c, "retry_count", &Message::retry_count);
    value_field(c, "max_retries", &Message::max_retries);
    value_field(c, "timeout", &Message::timeout);
    value_field(c, "created_at", &Message::created_at);
    value_field(c, "trust", &Message::trust);

    c.def_property_readonly("age", &Message::age, "Age of message in seconds.");
    c.def_property_readonly("proper_trust", &Message::proper_trust);
    c.def_property_readonly("degrade_trust", [](Message& s) {
        s.degrade_trust();
        return py::none();
    });
    c.def_property_readonly("is_expired", &Message::is_expired, "Check if message has expired.");
    c.def("__repr__", [](py::handle self) { return record_repr(self, kMessageFields); });

    // The six comparisons, each from < and == alone, declining for non-messages.
    py::object message_cls = c;
    auto other_msg = [message_cls](py::handle o) -> Message* {
        if (!py::isinstance(o, message_cls)) return nullptr;
        return o.cast<Message*>();
    };
    auto NI = [] { return py::reinterpret_borrow<py::object>(Py_NotImplemented); };
    c.def("__lt__", [=](const Message& a, py::handle o) -> py::object {
        auto* b = other_msg(o);
        return b ? py::bool_(a.less(*b)) : NI();
    }, "Less than comparison for priority queue.");
    c.def("__le__", [=](const Message& a, py::handle o) -> py::object {
        auto* b = other_msg(o);
        return b ? py::bool_(a.less(*b) || a.equal(*b)) : NI();
    }, "Less than or equal.");
    c.def("__eq__", [=](const Message& a, py::handle o) -> py::object {
        auto* b = other_msg(o);
        return b ? py::bool_(a.equal(*b)) : NI();
    }, "Equality comparison.");
    c.def("__ne__", [=](const Message& a, py::handle o) -> py::object {
        auto* b = other_msg(o);
        return b ? py::bool_(!a.equal(*b)) : NI();
    }, "Not equal.");
    c.def("__gt__", [=](const Message& a, py::handle o) -> py::object {
        auto* b = other_msg(o);
        if (!b) return NI();
        if (a.less(*b)) return py::bool_(false);
        return py::bool_(!a.equal(*b));
    }, "Greater than.");
    c.def("__ge__", [=](const Message& a, py::handle o) -> py::object {
        auto* b = other_msg(o);
        return b ? py::bool_(!a.less(*b)) : NI();
    }, "Greater than or equal.");
    c.def("__hash__", [](const Message& a) { return py::hash(from_value(a.id)); }, "Message hashable");
    c.attr("__match_args__") = py::tuple(py::cast(std::vector<std::string>(kMessageFields.begin(), kMessageFields.end())));
    def_record_init(c, make, kMessageFields, 6, py::cast(std::make_shared<Message>()),
                    {{"id", "str"}, {"type", "str"}, {"sender", "str"}, {"recipient", "str"}, {"payload", "typing.Any"}, {"timestamp", "datetime.datetime"}, {"priority", "Veskarim.MessagePriority"}, {"callback", "collections.abc.Callable[..., typing.Any] | None"}, {"retry_count", "int"}, {"max_retries", "int"}, {"timeout", "float"}, {"created_at", "float"}, {"trust", "float"}},
                    {"created_at"});
}

VK_BIND_SUPPORT(_TextList) {
    py::class_<TextListRef> c(m, "_TextList", "A list of texts held by a C++ record; edits reach the record.");
    py::module_::import("collections.abc").attr("MutableSequence").attr("register")(c);
    auto norm = [](const TextListRef& r, std::ptrdiff_t i) {
        std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.v->size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw IndexError("list index out of range");
        return static_cast<std::size_t>(i);
    };
    c.def("__len__", [](const TextListRef& r) { return r.v->size(); });
    c.def("__getitem__", [norm](const TextListRef& r, std::ptrdiff_t i) { return (*r.v)[norm(r, i)]; });
    c.def("__setitem__", [norm](TextListRef& r, std::ptrdiff_t i, std::string s) { (*r.v)[norm(r, i)] = std::move(s); });
    c.def("__delitem__", [norm](TextListRef& r, std::ptrdiff_t i) { r.v->erase(r.v->begin() + norm(r, i)); });
    c.def("__iter__", [](const TextListRef& r) { return py::iter(py::cast(*r.v)); });
    c.def("__contains__", [](const TextListRef& r, py::handle s) {
        if (!py::isinstance<py::str>(s)) return false;
        return std::find(r.v->begin(), r.v->end(), s.cast<std::string>()) != r.v->end();
    });
    c.def("__eq__", [](const TextListRef& r, py::handle o) -> py::object {
        if (py::isinstance<TextListRef>(o)) return py::bool_(*r.v == *o.cast<TextListRef&>().v);
        if (py::isinstance<py::list>(o)) return py::bool_(py::cast(*r.v).equal(o));
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    });
    c.attr("__hash__") = py::none();
    c.def("__repr__", [](const TextListRef& r) { return host::repr(py::cast(*r.v)); });
    c.def("append", [](TextListRef& r, std::string s) { r.v->push_back(std::move(s)); });
    c.def("extend", [](TextListRef& r, std::vector<std::string> s) { r.v->insert(r.v->end(), s.begin(), s.end()); });
    c.def("insert", [](TextListRef& r, std::ptrdiff_t i, std::string s) {
        std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.v->size());
        if (i < 0) i = std::max<std::ptrdiff_t>(0, i + n);
        r.v->insert(r.v->begin() + std::min(i, n), std::move(s));
    });
    c.def("remove", [](TextListRef& r, const std::string& s) {
        auto it = std::find(r.v->begin(), r.v->end(), s);
        if (it == r.v->end()) throw ValueError("list.remove(x): x not in list");
        r.v->erase(it);
    });
    c.def("pop", [norm](TextListRef& r, std::ptrdiff_t i) {
        if (r.v->empty()) throw IndexError("pop from empty list");
        auto k = norm(r, i);
        std::string s = (*r.v)[k];
        r.v->erase(r.v->begin() + k);
        return s;
    }, py::arg("index") = -1);
    c.def("clear", [](TextListRef& r) { r.v->clear(); });
    c.def("index", [](const TextListRef& r, const std::string& s) {
        auto it = std::find(r.v->begin(), r.v->end(), s);
        if (it == r.v->end()) throw ValueError("'" + s + "' is not in list");
        return std::distance(r.v->begin(), it);
    });
    c.def("count", [](const TextListRef& r, const std::string& s) { return std::count(r.v->begin(), r.v->end(), s); });
    c.def("copy", [](const TextListRef& r) { return *r.v; });
}

VK_BIND(SecurityConfig) {
    using S = SecurityConfig;
    py::class_<S, std::shared_ptr<S>> c(m, "SecurityConfig", "Security configuration for async manager");
    static const std::vector<const char*> fields = {
        "max_text_length", "max_queue_size", "max_pending_tasks", "rate_limit_requests", "rate_limit_window",
        "request_timeout", "max_concurrent", "enable_auth", "allowed_ips", "blocklisted_ips", "require_api_key",
        "api_key_rotation_days", "admin_bypass_rate_limit", "admin_bypass_ip_check", "enforce_admin_ip_whitelist",
        "admin_allowed_ips", "admin_rate_limit", "log_all_admin_actions", "min_start_interval",
        "max_consecutive_failures", "max_cpu_percent", "max_memory_percent", "min_disk_space_mb",
        "rate_limit_per_ip", "require_bootstrap_auth", "bootstrap_token_hash"};
    auto make = [](py::args a, py::kwargs kw) {
        auto f = bind_fields("SecurityConfig", fields, 0, a, kw);
        auto s = std::make_shared<S>();
        py::object self = py::cast(s);
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (f[i]) self.attr(fields[i]) = f[i];
        return s;
    };
#define VK_RW(name) c.def_readwrite(#name, &S::name)
    VK_RW(max_text_length); VK_RW(max_queue_size); VK_RW(max_pending_tasks); VK_RW(rate_limit_requests);
    VK_RW(rate_limit_window); VK_RW(request_timeout); VK_RW(max_concurrent); VK_RW(enable_auth);
#define VK_LIST(name)                                                                                  \
    c.def_property(                                                                                    \
        #name, py::cpp_function([](S& s) -> TextList { return py::cast(TextListRef{&s.name}); },    \
                                py::keep_alive<0, 1>()),                                          \
        [](S& s, std::vector<std::string> v) { s.name = std::move(v); })
    VK_LIST(allowed_ips); VK_LIST(blocklisted_ips);
    VK_RW(require_api_key); VK_RW(api_key_rotation_days); VK_RW(admin_bypass_rate_limit);
    VK_RW(admin_bypass_ip_check); VK_RW(enforce_admin_ip_whitelist);
    VK_LIST(admin_allowed_ips);
    VK_RW(admin_rate_limit); VK_RW(log_all_admin_actions); VK_RW(min_start_interval);
    VK_RW(max_consecutive_failures); VK_RW(max_cpu_percent); VK_RW(max_memory_percent);
    VK_RW(min_disk_space_mb); VK_RW(rate_limit_per_ip); VK_RW(require_bootstrap_auth); VK_RW(bootstrap_token_hash);
#undef VK_RW
#undef VK_LIST
    add_record_protocol(c, fields);
    // The text lists' proxy class is bound later: their defaults are written out.
    def_record_init(c, make, fields, 0, py::cast(std::make_shared<S>()),
                    {{"allowed_ips", "collections.abc.Sequence[str] = []"},
                     {"blocklisted_ips", "collections.abc.Sequence[str] = []"},
                     {"admin_allowed_ips", "collections.abc.Sequence[str] = []"}},
                    {});
}

// ---- SingletonMeta / Singleton -------------------------------------------------------------
// Both are host classes (a metaclass must derive from `type`); their behaviour
// is these C++ functions.

VK_BIND(SingletonMeta) {
    py::object type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::dict ns;
    ns["__module__"] = "Veskarim";
    ns["__qualname__"] = "SingletonMeta";
    ns["__doc__"] = "Thread-safe singleton metaclass";
    ns["_instances"] = py::dict();
    // Re-entrant, so a constructor that creates another singleton cannot deadlock.
    ns["_lock"] = py::module_::import("threading").attr("RLock")();
    py::object meta = type_("SingletonMeta", py::make_tuple(type_), ns);

    py::handle meta_h = meta;
    meta.attr("__call__") = py::cpp_function(
        [meta_h](py::object cls, py::args args, py::kwargs kw) -> py::object {
            py::dict inst = meta_h.attr("_instances");
            if (inst.contains(cls)) return inst[cls];
            py::object lock = meta_h.attr("_lock");
            lock.attr("acquire")();
            try {
                if (!inst.contains(cls)) {
                    // the ordinary class call: type.__call__(cls, *args, **kw)
                    py::object type_call = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__call__");
                    py::object obj = type_call(cls, *args, **kw);
                    inst[cls] = obj;
                }
                py::object out = inst[cls];
                lock.attr("release")();
                return out;
            } catch (...) {
                lock.attr("release")();
                throw;
            }
        },
        py::name("__call__"), py::is_method(meta));

    auto classmethod = [](py::cpp_function f) {
        return py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
    };
    meta.attr("clear_instance") = classmethod(py::cpp_function(
        [](py::object mcs, py::object target_class) {
            py::object lock = mcs.attr("_lock");
            lock.attr("acquire")();
            py::dict inst = mcs.attr("_instances");
            if (inst.contains(target_class)) PyDict_DelItem(inst.ptr(), target_class.ptr());
            lock.attr("release")();
        },
        py::name("clear_instance"), py::arg("mcs"), py::arg("target_class"),
        py::doc("Clear singleton instance (useful for testing)")));
    meta.attr("get_instance") = classmethod(py::cpp_function(
        [](py::object mcs, py::object target_class) -> py::object {
            py::dict inst = mcs.attr("_instances");
            return inst.contains(target_class) ? py::object(inst[target_class]) : py::none();
        },
        py::name("get_instance"), py::arg("mcs"), py::arg("target_class"), py::doc("Get instance without creating")));
    m.attr("SingletonMeta") = meta;
}

VK_BIND(Singleton) {
    py::object meta = m.attr("SingletonMeta");
    py::dict ns;
    ns["__module__"] = "Veskarim";
    ns["__qualname__"] = "Singleton";
    ns["__doc__"] = "Base singleton class - inherit from this";
    ns["_initialized"] = false;
    py::object object_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = meta("Singleton", py::make_tuple(object_), ns);
    cls.attr("__new__") = py::reinterpret_steal<py::object>(PyStaticMethod_New(
        py::cpp_function(
            [object_](py::object klass, py::args, py::kwargs) { return object_.attr("__new__")(klass); },
            py::name("__new__"))
            .ptr()));
    cls.attr("__init__") = py::cpp_function(
        [](py::object self, py::args, py::kwargs) {
            std::string name = py::str(py::type::of(self).attr("__name__"));
            std::string id = py::str(py::module_::import("builtins").attr("id")(self));
            if (py::bool_(self.attr("_initialized"))) {
                io::print("[===] Reusing existing " + name + " instance (id: " + id + ")");
                return;
            }
            self.attr("_initialized") = true;
            io::print("[===] Creating NEW " + name + " instance (id: " + id + ")");
        },
        // named apart from "__init__", which pybind11 reserves for its own constructors
        py::name("_singleton_init"), py::is_method(cls));
    m.attr("Singleton") = cls;
}

// Hooks into the host bridge for the project's own tests: Python's number and
// text forms as the C++ layer writes them, array conversions, console and
// logger output, and the catch-all fallback.
VK_BIND_SUPPORT(_testing) {
    py::module_ t = m.def_submodule("_testing", "Hooks into the host bridge for the project's tests.");
    t.def("pyfmt_repr", [](double x) { return pyfmt::repr(x); });
    t.def("pyfmt_format", [](py::handle x, const std::string& spec) -> std::string {
        if (py::isinstance<py::bool_>(x)) throw TypeError("bool is not formatted by pyfmt");
        if (py::isinstance<py::int_>(x)) return pyfmt::format(x.cast<std::int64_t>(), spec);
        if (py::isinstance<py::float_>(x)) return pyfmt::format(x.cast<double>(), spec);
        return pyfmt::format(x.cast<std::string>(), spec);
    });
    t.def("pyfmt_repr_str", [](const std::string& s) { return pyfmt::repr(s); });
    t.def("as_mat", [](py::handle x) { return host::to_numpy(host::as_mat(x)); });
    t.def("as_vec", [](py::handle x) { return host::to_numpy(host::as_vec(x)); });
    t.def("as_nd", [](py::handle x) { return host::to_numpy(host::as_nd(x)); });
    t.def("value_roundtrip", [](Value v) { return v; });
    t.def("json_roundtrip", [](json j) { return j; });
    t.def("print_line", [](const std::string& s) { io::print(s); });
    t.def("ask", [](const std::string& prompt) { return io::input(prompt); });
    t.def("log", [](int level, const std::string& s) { io::log(static_cast<io::Level>(level), s); });
    // Runs `fn` (or raises a C++ ValueError when fn is None) under the catch-all
    // and returns its result or the fallback.
    t.def("guarded", [](py::object fn, const std::string& prefix, bool traceback) -> py::object {
        auto how = traceback ? Report::PrintTraceback : Report::Print;
        py::object fallback = py::str("fallback");
        return host::or_fallback<py::object>(prefix, fallback, [&]() -> py::object {
            if (fn.is_none()) throw ValueError("bad value from C++");
            return fn();
        }, how);
    });
    // The binding kit's argument helpers, by name.
    t.def("arg", [](const std::string& kind, py::handle v) -> py::object {
        if (kind == "int_like") return py::int_(host::int_like(v, "value"));
        if (kind == "int_saturating") return py::int_(host::int_saturating(v, "value"));
        if (kind == "float_like") return py::float_(host::float_like(v, "value"));
        if (kind == "opt_float") {
            auto f = host::opt_float(v);
            return f ? py::object(py::float_(*f)) : py::object(py::none());
        }
        if (kind == "truth") return py::bool_(host::truth(v));
        throw ValueError("unknown argument kind " + kind);
    });
    t.def("shape_text", [](std::vector<std::ptrdiff_t> dims) { return pyfmt::shape(dims); });
    t.def("no_attribute", [](py::handle obj, const std::string& attr) { throw host::no_attribute(obj, attr); });
    // Calls fn from a C++ thread that does not hold the GIL.
    t.def("call_from_thread", [](py::object fn) {
        std::string error;
        HostRef result;
        py::handle fn_h = fn;
        {
            py::gil_scoped_release nogil;
            std::thread th([&] {
                try {
                    result = host::call_host<HostRef>(fn_h);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            });
            th.join();
        }
        if (!error.empty()) throw ValueError("host call failed: " + error);
        return host::unwrap(result);
    });
}
