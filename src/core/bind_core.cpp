// Shared types of the module: enumerations, SecurityError, the records and the
// singleton metaclass.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <thread>

#include "core/console.hpp"
#include "core/event_loop.hpp"
#include "core/interrupt.hpp"
#include "core/host/gc.hpp"
#include "core/host/kit.hpp"
#include "core/host/secrets.hpp"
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
    // A null slot means "not given". None is a real object, so a field passed as None counts as
    // given and does not fall back to its default.
    std::vector<py::object> out(fields.size());
    // Both numbers in the message count self, as the host does: a record of 3 fields called with 4
    // positional arguments reports "takes 4 positional arguments but 5 were given".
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
        // The host has already refused repeated keywords, so a filled slot here means that the
        // field also came by position.
        if (out[i]) throw TypeError(std::string(cls) + ".__init__() got multiple values for argument '" + k + "'");
        out[i] = py::reinterpret_borrow<py::object>(kv.second);
    }
    std::vector<std::string> missing;
    // Only the leading `required` slots are checked, so a record's field table must list its
    // required fields first.
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) missing.push_back(fields[i]);
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // The separators follow the host's wording: two names give 'a' and 'b', three give
            // 'a', 'b', and 'c'. The last name gets the "and", with a comma before it only when
            // more than two are missing.
            if (i) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            names += "'" + missing[i] + "'";
        }
        throw TypeError(std::string(cls) + ".__init__() missing " + std::to_string(missing.size()) +
                        " required positional argument" + (missing.size() > 1 ? "s" : "") + ": " + names);
    }
    return out;
}

// Fields are read through the host properties, not the C++ members, so a record with a lock is
// read under it and a subclass shows its own qualified name. An error raised by a property or by a
// value's repr passes to the caller.
std::string record_repr(py::handle self, const std::vector<const char*>& fields) {
    std::string s = py::str(py::type::of(self).attr("__qualname__")).cast<std::string>() + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) s += ", ";
        py::object v = self.attr(fields[i]);
        // A key or token held in a record is never shown (its presence is).
        const bool hide = host::secret_name(fields[i]) && (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()));
        // Masking applies to text and bytes, so a key that was left unset still prints as None.
        s += std::string(fields[i]) + "=" + (hide ? std::string("<hidden>") : host::repr(v));
    }
    return s + ")";
}

// Field-by-field equality with a record of exactly the same class.
py::object record_eq(py::handle self, py::handle other, const std::vector<const char*>& fields) {
    // NotImplemented makes the host try the other operand and then fall back to identity. A record
    // and an instance of its subclass therefore compare unequal, even with equal fields.
    if (!py::type::of(self).is(py::type::of(other))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // Values are compared with the host's own ==, which may run host code, and the first
    // difference ends the loop.
    for (auto f : fields)
        if (!self.attr(f).equal(other.attr(f))) return py::bool_(false);
    return py::bool_(true);
}

template <class Cls> void add_record_protocol(Cls& c, const std::vector<const char*>& fields, bool eq = true) {
    c.def("__repr__", [fields](py::handle self) { return record_repr(self, fields); });
    if (eq) {
        c.def("__eq__", [fields](py::handle self, py::handle o) { return record_eq(self, o, fields); });
        // These records are mutable and compared by value, so a hash taken from their fields would
        // go stale after an edit. None makes the host refuse them as dict keys and set members.
        c.attr("__hash__") = py::none();
    }
    // Lets a positional class pattern bind the fields in the same order in which the constructor
    // takes them.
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
        // A type given by the caller wins. Otherwise it is cut from the getter's docstring, where
        // pybind11 writes the signature: "(self: X) -> float" followed by a line break yields
        // "float". Without a line break the length is huge and substr stops at the end of the
        // text.
        if (auto t = types.find(name); t != types.end()) {
            type = t->second;
        } else {
            std::string doc = py::str(cls.attr(fields[i]).attr("fget").attr("__doc__"));
            auto arrow = doc.find("-> ");
            type = arrow == std::string::npos ? "typing.Any" : doc.substr(arrow + 3, doc.find('\n', arrow) - arrow - 3);
        }
        sig += ", " + name + ": " + type;
        // A type text containing " = " already carries its default, as in
        // "collections.abc.Sequence[str] = []". Skipping here also means that the example's
        // attribute is not read for such a field.
        if (i < required || type.find(" = ") != std::string::npos) continue;
        if (computed.count(name)) {
            sig += " = ...";
            continue;
        }
        // The default is read from a live record rather than written down a second time, so the
        // signature follows the C++ default when that changes.
        py::object v = example.attr(fields[i]);
        py::object enum_base = py::module_::import("enum").attr("Enum");
        // The host's repr of an enum member, such as <Color.RED: 1>, is not a valid expression.
        // Members are written as class and name so that the signature can still be parsed.
        if (py::isinstance(v, enum_base))
            sig += " = " + host::type_name(v) + "." +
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
    // For a field that `types` does not name, the signature is read from its property's getter.
    // The properties must therefore exist by now, or the attribute lookup throws.
    std::string doc = init_signature(c, fields, required, example, types, computed) +
                      "\n\nBuilds the record from its fields, by position or by name; fields left out take their "
                      "defaults.";
    py::options opts;
    // Without this pybind11 would put its own *args, **kwargs line above the docstring. The
    // setting lasts as long as `opts` lives, so it covers just the definition below.
    opts.disable_function_signatures();
    c.def(py::init(std::forward<F>(make)), doc.c_str());
}

// Keeps one rule for the priority field: either `member` is set and `other` is empty, or `member`
// is empty and `other` holds the host object as given. get_priority() looks at `member` first, so
// a member left behind would hide the new value.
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

// Proxy that shows a C++ list of texts as a mutable host list. When the record
// guards its lists with a lock, every read and edit here holds it (shared for
// reads, alone for edits) for the vector operation only.
struct TextListRef {
    // Points at the vector inside the record and owns nothing. The record has to outlive the
    // proxy, which the keep_alive on the getter in def_field ensures.
    std::vector<std::string>* v;
    // Null for a record whose lists have no lock of their own.
    std::shared_mutex* mu = nullptr;

    // Without a mutex the returned lock is empty and owns nothing, so callers are written the same
    // way in both cases.
    std::shared_lock<std::shared_mutex> read() const {
        return mu ? std::shared_lock<std::shared_mutex>(*mu) : std::shared_lock<std::shared_mutex>();
    }
    std::unique_lock<std::shared_mutex> write() const {
        return mu ? std::unique_lock<std::shared_mutex>(*mu) : std::unique_lock<std::shared_mutex>();
    }
    // Gives a snapshot taken under the read lock. Iteration, comparison and repr work on such a
    // copy, so no host code runs while the lock is held.
    std::vector<std::string> copy() const {
        auto lk = read();
        return *v;
    }
};

// The choice is made at compile time: a record with a `lists_lock.mu` member yields its address,
// and any other type yields null.
template <class T> std::shared_mutex* lists_lock_of(T& s) {
    if constexpr (requires { s.lists_lock.mu; }) return &s.lists_lock.mu;
    else return nullptr;
}
using TextList = host::Typed<"collections.abc.MutableSequence[str]">;

// ---- records from their field tables ----------------------------------------------------------

template <Record T> const std::vector<const char*>& field_names() {
    // Built once, on first use. The pointers lead into the field table's own text, which must be
    // null-terminated and last as long as the process, because the bound functions keep copies of
    // this list.
    static const std::vector<const char*> names = [] {
        std::vector<const char*> out;
        for_each_field<T>([&](const auto& f) { out.push_back(f.name.data()); });
        return out;
    }();
    return names;
}

// One field's host form: free-form values come back as they were given, the
// priority as its member or whatever was stored, text lists as live lists, and
// every other field as its own type.
template <class T> concept LockedRecord = requires(const T& r) { r.lock.m; };

// The locked case is tested first, so the branches after it, which touch the member directly, are
// not compiled for a record with a lock. A text list in a locked record is consequently handed out
// as a copy and not as a live proxy.
template <class T, class M, class Cls> void def_field(Cls& c, const char* name, M T::*m) {
    if constexpr (LockedRecord<T>) {
        // Shared with C++ threads: each field is copied out or swapped in whole
        // under the record's lock; host objects are dropped after it.
        if constexpr (std::is_same_v<M, Value>)
            c.def_property(
                name, [m](const T& s) { return from_value(s.get(m)); },
                [m](T& s, py::handle v) { Value old = s.swap_in(m, to_value(v)); });
        else
            c.def_property(name, [m](const T& s) -> M { return s.get(m); },
                           [m](T& s, M v) { s.swap_in(m, std::move(v)); });
    } else if constexpr (std::is_same_v<M, Value>) {
        c.def_property(
            name, [m](const T& s) { return from_value(s.*m); }, [m](T& s, py::handle v) { s.*m = to_value(v); });
    } else if constexpr (std::is_same_v<M, PriorityField>) {
        c.def_property(name, &get_priority, &set_priority);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        // keep_alive<0, 1> ties the record to the proxy it returns; without it, keeping the list
        // and dropping the record would leave a dangling pointer. The getter is wrapped in its own
        // cpp_function because pybind11 does not apply call policies given to def_property to the
        // getter.
        c.def_property(
            name,
            py::cpp_function([m](T& s) -> TextList { return py::cast(TextListRef{&(s.*m), lists_lock_of(s)}); },
                             py::keep_alive<0, 1>()),
            [m](T& s, std::vector<std::string> v) {
                // Assigning replaces the contents of the same vector object, so proxies handed out
                // earlier stay valid and show the new texts. The new list is already converted
                // when the lock is taken.
                TextListRef r{&(s.*m), lists_lock_of(s)};
                auto lk = r.write();
                s.*m = std::move(v);
            });
    } else {
        c.def_property(name, [m](const T& s) -> M { return s.*m; }, [m](T& s, M v) { s.*m = std::move(v); });
    }
}

// Stores straight into the member without taking a record lock, so it is meant for a record nobody
// else can reach yet, as in make_record. A value of the wrong type makes the cast throw.
template <class T, class M> void set_field(T& obj, M T::*m, py::handle v) {
    if constexpr (std::is_same_v<M, Value>) obj.*m = to_value(v);
    else if constexpr (std::is_same_v<M, PriorityField>) set_priority(obj, v);
    else obj.*m = v.cast<M>();
}

// The record's constructor body: its fields by position or name, the rest left at their defaults.
template <Record T, class Holder> Holder make_record(const char* cls, std::size_t required, const py::args& a,
                                                     const py::kwargs& kw) {
    // The names and the field walk further down come from the same table, which is what lets a
    // slot number stand for a field.
    const auto& names = field_names<T>();
    auto f = bind_fields(cls, names, required, a, kw);
    Holder h{};
    // A value-initialised shared_ptr is null, so the record must be made before `obj` can refer to
    // it. With the record itself as holder, h{} is already the record.
    if constexpr (std::is_same_v<Holder, std::shared_ptr<T>>) h = std::make_shared<T>();
    T& obj = [&]() -> T& {
        if constexpr (std::is_same_v<Holder, std::shared_ptr<T>>) return *h;
        else return h;
    }();
    std::size_t i = 0;
    // The counter moves in step with the table, and it advances for empty slots too. A skipped
    // field keeps the default its C++ member was initialised with, and a failed conversion
    // abandons the whole record.
    for_each_field<T>([&](const auto& fl) {
        if (f[i]) set_field(obj, fl.member, f[i]);
        ++i;
    });
    return h;
}

// Records take part in the host's cycle collection through their free-form fields
// (a Message whose payload refers back to it is collected).
template <Record T> void traverse_record(T& r, host::GcVisit& visit) {
    // Visits the members that can hold an arbitrary host object: free-form values, and the part of
    // a priority that is not an enum member. A new field type able to hold host objects needs a
    // branch here, or cycles through it are not collected.
    for_each_field<T>([&](const auto& f) {
        auto& v = f.of(r);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Value>) visit(v);
        else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, PriorityField>) visit(v.other);
    });
}
template <Record T> void clear_record(T& r) {
    // Empties the same members that traverse_record visits, and the two must stay matched. Texts,
    // numbers and an enum priority are left alone, so a cleared record can still be read.
    for_each_field<T>([&](const auto& f) {
        auto& v = f.of(r);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Value>) v = Value();
        else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, PriorityField>) v.other = Value();
    });
}

// Properties, constructor, repr, equality and pattern-matching fields of a record,
// from its field table. `types` and `computed` shape the constructor's signature.
template <Record T, class Holder, class Cls>
void def_record(Cls& c, const char* cls, std::size_t required, const std::map<std::string, std::string>& types,
                const std::set<std::string>& computed, bool protocol = true) {
    // Properties come first because the constructor's signature is read from them at the end.
    for_each_field<T>([&](const auto& f) { def_field<T>(c, f.name.data(), f.member); });
    // Message turns this off and supplies its own repr, comparisons, hash and match fields.
    if (protocol) add_record_protocol(c, field_names<T>());
    // A record holding nothing but defaults, used as the example for the signature. With a shared
    // holder it has to be allocated, since a null pointer would reach the host as None and have no
    // fields to read.
    Holder example{};
    if constexpr (std::is_same_v<Holder, std::shared_ptr<T>>) example = std::make_shared<T>();
    // The required count goes both to the constructor, which enforces it, and to the signature,
    // which shows no default for those fields.
    def_record_init(
        c, [cls, required](py::args a, py::kwargs kw) { return make_record<T, Holder>(cls, required, a, kw); },
        field_names<T>(), required, py::cast(example), types, computed);
}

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
    // PyErr_NewException splits the dotted name into module and class name, so the class prints as
    // belonging to the module.
    cls.attr("__doc__") = py::none();
    // The same class object goes into the module and into the C++ layer's slot. Errors raised
    // through that slot are then caught by host code that names this class; two separate classes
    // would not match.
    m.attr("SecurityError") = cls;
    host::security_error_class() = cls;
}

VK_BIND(AsyncTask) {
    py::class_<AsyncTask> c(m, "AsyncTask", "Track async tasks for proper cleanup.",
                            host::gc_support<AsyncTask>(&traverse_record<AsyncTask>, &clear_record<AsyncTask>));
    // The type map is searched by field name, so its order here has no effect; positions come from
    // the field table. A name in the map that matches no field is simply not looked up.
    def_record<AsyncTask, AsyncTask>(
        c, "AsyncTask", 3,
        {{"id", "str"}, {"future", "typing.Any"}, {"created_at", "float"},
         {"callback", "collections.abc.Callable[..., typing.Any] | None"}, {"timeout", "float"}},
        {});
}

VK_BIND(AsyncRequest) {
    // Shared: the result queue hands out its own record.
    py::class_<AsyncRequest, std::shared_ptr<AsyncRequest>> c(
        m, "AsyncRequest", "Track an async prediction request",
        host::gc_support<AsyncRequest, std::shared_ptr<AsyncRequest>>(&traverse_record<AsyncRequest>,
                                                                      &clear_record<AsyncRequest>));
    // created_at is listed as computed, so the signature shows "..." instead of the moment at
    // which the example happened to be built.
    def_record<AsyncRequest, std::shared_ptr<AsyncRequest>>(
        c, "AsyncRequest", 4,
        {{"request_id", "str"}, {"texts", "typing.Any"}, {"api_key", "str | None"}, {"client_ip", "str | None"},
         {"callback", "collections.abc.Callable[..., typing.Any] | None"}, {"webhook_url", "str | None"},
         {"created_at", "float"}, {"status", "Veskarim.RequestStatus"}, {"result", "dict[str, typing.Any] | None"},
         {"error", "str | None"}, {"completed_at", "float | None"}},
        {"created_at"});
    // Worked out by a C++ method at each read. Being defined apart from the field table, these two
    // properties have no setter and are added to neither the constructor nor the repr.
    c.def_property_readonly("age", &AsyncRequest::age);
    c.def_property_readonly("is_expired", &AsyncRequest::is_expired);
}

VK_BIND(SecureMessage) {
    py::class_<SecureMessage> c(m, "SecureMessage",
                                host::gc_support<SecureMessage>(&traverse_record<SecureMessage>,
                                                                &clear_record<SecureMessage>));
    c.attr("__doc__") = py::none();
    def_record<SecureMessage, SecureMessage>(
        c, "SecureMessage", 4,
        {{"id", "str"}, {"type", "str"}, {"payload", "typing.Any"}, {"timestamp", "float"}, {"signature", "str"}}, {});
}

VK_BIND(Message) {
    // The shared holder lets C++ code and the host own the same message, so an edit made on one
    // side is seen on the other.
    py::class_<Message, std::shared_ptr<Message>> c(
        m, "Message",
        host::gc_support<Message, std::shared_ptr<Message>>(&traverse_record<Message>, &clear_record<Message>));
    c.attr("__doc__") = py::none();
    // Its own comparisons and hash below: no record equality.
    def_record<Message, std::shared_ptr<Message>>(
        c, "Message", 6,
        {{"id", "str"}, {"type", "str"}, {"sender", "str"}, {"recipient", "str"}, {"payload", "typing.Any"},
         {"timestamp", "datetime.datetime"}, {"priority", "Veskarim.MessagePriority"},
         {"callback", "collections.abc.Callable[..., typing.Any] | None"}, {"retry_count", "int"},
         {"max_retries", "int"}, {"timeout", "float"}, {"created_at", "float"}, {"trust", "float"}},
        {"created_at"}, false);
    c.def_property_readonly("age", &Message::age, "Age of message in seconds.");
    c.def_property_readonly("proper_trust", &Message::proper_trust);
    // Reading this property changes the message: each access calls degrade_trust() again and gives
    // None. Code that walks all attributes with getattr, or tests with hasattr, triggers it as
    // well.
    c.def_property_readonly("degrade_trust", [](Message& s) {
        s.degrade_trust();
        return py::none();
    });
    c.def_property_readonly("is_expired", &Message::is_expired, "Check if message has expired.");
    c.def("__repr__", [](py::handle self) { return record_repr(self, field_names<Message>()); });

    // The six comparisons, each from < and == alone, declining for non-messages.
    py::object message_cls = c;
    // Gives null for anything but a Message or an instance of a subclass. The pointer is borrowed
    // from the host object, which the caller keeps alive during the comparison.
    auto other_msg = [message_cls](py::handle o) -> Message* {
        if (!py::isinstance(o, message_cls)) return nullptr;
        return o.cast<Message*>();
    };
    // Declining lets the host try the reflected method. If that declines too, ordering raises
    // TypeError and equality falls back to identity.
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
        // Greater means neither less nor equal, so less() is asked first and equal() decides the
        // rest.
        if (a.less(*b)) return py::bool_(false);
        return py::bool_(!a.equal(*b));
    }, "Greater than.");
    c.def("__ge__", [=](const Message& a, py::handle o) -> py::object {
        auto* b = other_msg(o);
        // The exact opposite of less(); unlike __le__, it does not consult equal().
        return b ? py::bool_(!a.less(*b)) : NI();
    }, "Greater than or equal.");
    // pybind11 sets __hash__ to None for a class that gets __eq__ without a hash, so one is
    // defined here. It follows the id, which is writable: changing it while the message sits in a
    // set or dict makes the message unfindable there.
    c.def("__hash__", [](const Message& a) { return py::hash(from_value(a.id)); }, "Message hashable");
    const auto& names = field_names<Message>();
    c.attr("__match_args__") = py::tuple(py::cast(std::vector<std::string>(names.begin(), names.end())));
}

VK_BIND_SUPPORT(_TextList) {
    py::class_<TextListRef> c(m, "_TextList", "A list of texts held by a C++ record; edits reach the record.");
    // Registration makes isinstance checks succeed but brings none of the abstract class's mixin
    // methods, so each list method the proxy offers has to be defined below.
    py::module_::import("collections.abc").attr("MutableSequence").attr("register")(c);
    // Called with the list's lock held.
    auto norm = [](const TextListRef& r, std::ptrdiff_t i) {
        // Negative positions count from the end. With 3 texts, -1 becomes 2, while -4 becomes -1
        // and 3 stays 3, and both of these throw. An empty list refuses every position.
        std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.v->size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw IndexError("list index out of range");
        return static_cast<std::size_t>(i);
    };
    c.def("__len__", [](const TextListRef& r) {
        auto lk = r.read();
        return r.v->size();
    });
    c.def("__getitem__", [norm](const TextListRef& r, std::ptrdiff_t i) {
        auto lk = r.read();
        // The text is returned by value, so the copy is complete before the lock is released.
        // Slices do not convert to an integer and are refused with TypeError.
        return (*r.v)[norm(r, i)];
    });
    c.def("__setitem__", [norm](TextListRef& r, std::ptrdiff_t i, std::string s) {
        // The lock is taken before norm() so that the bounds check and the write see the same
        // length.
        auto lk = r.write();
        (*r.v)[norm(r, i)] = std::move(s);
    });
    c.def("__delitem__", [norm](TextListRef& r, std::ptrdiff_t i) {
        auto lk = r.write();
        r.v->erase(r.v->begin() + static_cast<std::ptrdiff_t>(norm(r, i)));
    });
    // Walks a snapshot, so edits made during a loop neither disturb it nor show up in it.
    c.def("__iter__", [](const TextListRef& r) { return py::iter(py::cast(r.copy())); });
    c.def("__contains__", [](const TextListRef& r, py::handle s) {
        // Something that is not text cannot be in the list, so the answer is False and not a
        // TypeError, as with a host list.
        if (!py::isinstance<py::str>(s)) return false;
        // Converted before the lock is taken, which leaves plain C++ string comparisons as the
        // only work done under it.
        std::string t = s.cast<std::string>();
        auto lk = r.read();
        return std::find(r.v->begin(), r.v->end(), t) != r.v->end();
    });
    c.def("__eq__", [](const TextListRef& r, py::handle o) -> py::object {
        // Each copy takes and releases its own lock in turn. Two locks are not held together, so
        // comparing a list with itself, or two lists in opposite order on two threads, cannot
        // deadlock.
        if (py::isinstance<TextListRef>(o)) return py::bool_(r.copy() == o.cast<TextListRef&>().copy());
        // Only a real list is compared by content; a tuple with the same texts is declined, as a
        // host list would do.
        if (py::isinstance<py::list>(o)) return py::bool_(py::cast(r.copy()).equal(o));
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    });
    c.attr("__hash__") = py::none();
    c.def("__repr__", [](const TextListRef& r) { return host::repr(py::cast(r.copy())); });
    c.def("append", [](TextListRef& r, std::string s) {
        auto lk = r.write();
        r.v->push_back(std::move(s));
    });
    c.def("extend", [](TextListRef& r, std::vector<std::string> s) {
        auto lk = r.write();
        r.v->insert(r.v->end(), s.begin(), s.end());
    });
    c.def("insert", [](TextListRef& r, std::ptrdiff_t i, std::string s) {
        auto lk = r.write();
        std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.v->size());
        // Out-of-range positions are clamped and not refused, like the host's list.insert. With 3
        // texts, -5 becomes -2 and then 0, and 10 becomes 3, which appends.
        if (i < 0) i = std::max<std::ptrdiff_t>(0, i + n);
        r.v->insert(r.v->begin() + std::min(i, n), std::move(s));
    });
    c.def("remove", [](TextListRef& r, const std::string& s) {
        auto lk = r.write();
        auto it = std::find(r.v->begin(), r.v->end(), s);
        if (it == r.v->end()) throw ValueError("list.remove(x): x not in list");
        // Removes the first match and leaves later duplicates in place.
        r.v->erase(it);
    });
    c.def("pop", [norm](TextListRef& r, std::ptrdiff_t i) {
        auto lk = r.write();
        // Tested ahead of norm() so that an empty list gives the host's own message for pop.
        // Otherwise the default index -1 would be reported as out of range.
        if (r.v->empty()) throw IndexError("pop from empty list");
        auto k = norm(r, i);
        // The text is moved out before erase() shifts the later elements over its place.
        std::string s = std::move((*r.v)[k]);
        r.v->erase(r.v->begin() + static_cast<std::ptrdiff_t>(k));
        return s;
    }, py::arg("index") = -1);
    c.def("clear", [](TextListRef& r) {
        auto lk = r.write();
        r.v->clear();
    });
    c.def("index", [](const TextListRef& r, const std::string& s) {
        auto lk = r.read();
        auto it = std::find(r.v->begin(), r.v->end(), s);
        if (it == r.v->end()) throw ValueError("'" + s + "' is not in list");
        return std::distance(r.v->begin(), it);
    });
    c.def("count", [](const TextListRef& r, const std::string& s) {
        auto lk = r.read();
        return std::count(r.v->begin(), r.v->end(), s);
    });
    // The result becomes an ordinary host list, detached from the record: editing it does not
    // reach the C++ side.
    c.def("copy", [](const TextListRef& r) { return r.copy(); });
}

VK_BIND(SecurityConfig) {
    // No field is required, so calling the class without arguments gives the defaults. It is bound
    // without collector hooks, unlike the records above; a free-form field added to it would need
    // them.
    py::class_<SecurityConfig, std::shared_ptr<SecurityConfig>> c(m, "SecurityConfig",
                                                                  "Security configuration for async manager");
    // The text lists' proxy class is bound later: their defaults are written out.
    def_record<SecurityConfig, std::shared_ptr<SecurityConfig>>(
        c, "SecurityConfig", 0,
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
    // Maps each class to its one instance and is shared by all classes of this metaclass. The
    // entries are strong references, so an instance lives until clear_instance() or the end of the
    // process.
    ns["_instances"] = py::dict();
    // Re-entrant, so a constructor that creates another singleton cannot deadlock.
    ns["_lock"] = py::module_::import("threading").attr("RLock")();
    py::object meta = type_("SingletonMeta", py::make_tuple(type_), ns);

    // A borrowed handle, because an owning reference held inside the function would form a cycle
    // with the metaclass that the host's collector cannot see. The function is an attribute of the
    // metaclass, which holds it in turn.
    py::handle meta_h = meta;
    meta.attr("__call__") = py::cpp_function(
        [meta_h](py::object cls, py::args args, py::kwargs kw) -> py::object {
            py::dict inst = meta_h.attr("_instances");
            // The usual case returns without the lock. Arguments passed once the instance exists
            // are ignored.
            if (inst.contains(cls)) return inst[cls];
            py::object lock = meta_h.attr("_lock");
            lock.attr("acquire")();
            try {
                // Looked up again under the lock: two threads may both have missed above, and the
                // second one must find the first one's object and not build another.
                if (!inst.contains(cls)) {
                    // the ordinary class call: type.__call__(cls, *args, **kw)
                    py::object type_call = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__call__");
                    py::object obj = type_call(cls, *args, **kw);
                    // Stored only after __new__ and __init__ have both succeeded. A constructor
                    // that raises leaves no entry behind, and the next call tries again.
                    inst[cls] = obj;
                }
                py::object out = inst[cls];
                lock.attr("release")();
                return out;
            } catch (...) {
                // Released on the error path too, or every other thread would block at its first
                // singleton. The constructor's error then goes on to the caller unchanged.
                lock.attr("release")();
                throw;
            }
        },
        py::name("__call__"), py::is_method(meta));

    // Makes the metaclass itself the first argument of the wrapped function. PyClassMethod_New
    // returns a new reference, which is why it is stolen and not borrowed.
    auto classmethod = [](py::cpp_function f) {
        return py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
    };
    meta.attr("clear_instance") = classmethod(py::cpp_function(
        [](py::object mcs, py::object target_class) {
            py::object lock = mcs.attr("_lock");
            lock.attr("acquire")();
            py::dict inst = mcs.attr("_instances");
            // A class that was never instantiated is passed over without a KeyError. The old
            // object is only forgotten here: whoever still holds it keeps using it, and the next
            // call of the class builds a second one.
            if (inst.contains(target_class)) PyDict_DelItem(inst.ptr(), target_class.ptr());
            lock.attr("release")();
        },
        py::name("clear_instance"), py::arg("mcs"), py::arg("target_class"),
        py::doc("Clear singleton instance (useful for testing)")));
    meta.attr("get_instance") = classmethod(py::cpp_function(
        [](py::object mcs, py::object target_class) -> py::object {
            // Reads without the lock. An instance whose constructor is still running has not been
            // stored, so the answer for it is None.
            py::dict inst = mcs.attr("_instances");
            return inst.contains(target_class) ? py::object(inst[target_class]) : py::none();
        },
        py::name("get_instance"), py::arg("mcs"), py::arg("target_class"), py::doc("Get instance without creating")));
    m.attr("SingletonMeta") = meta;
}

VK_BIND(Singleton) {
    // Taken from the module, so the metaclass must be bound before this runs.
    py::object meta = m.attr("SingletonMeta");
    py::dict ns;
    ns["__module__"] = "Veskarim";
    ns["__qualname__"] = "Singleton";
    ns["__doc__"] = "Base singleton class - inherit from this";
    // A class attribute that stays false. The initialiser sets true on the instance, which hides
    // it for that object alone, so instances of subclasses also start out uninitialised.
    ns["_initialized"] = false;
    py::object object_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = meta("Singleton", py::make_tuple(object_), ns);
    // Drops the constructor arguments, since object.__new__ would refuse them once __new__ is
    // overridden. The explicit static method is needed because the host converts __new__ by itself
    // only when it is part of the class body.
    cls.attr("__new__") = py::reinterpret_steal<py::object>(PyStaticMethod_New(
        py::cpp_function(
            [object_](py::object klass, py::args, py::kwargs) { return object_.attr("__new__")(klass); },
            py::name("__new__"))
            .ptr()));
    cls.attr("__init__") = py::cpp_function(
        [](py::object self, py::args, py::kwargs) {
            std::string name = host::type_name(self);
            std::string id = py::str(py::module_::import("builtins").attr("id")(self));
            // A repeated class call returns from the metaclass before it gets here. This branch is
            // for an initialiser run again on a finished object, for example by a direct __init__
            // call.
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
    t.def("pyfmt_format", [](py::handle x, py::str spec) -> py::str {
        const std::string sp = host::utf8_pass(spec);
        // In the host bool is a subclass of int, so this test has to come first; otherwise True
        // would pass as an integer and be formatted as 1.
        if (py::isinstance<py::bool_>(x)) throw TypeError("bool is not formatted by pyfmt");
        if (py::isinstance<py::int_>(x)) return py::str(pyfmt::format(x.cast<std::int64_t>(), sp));
        if (py::isinstance<py::float_>(x)) return py::str(pyfmt::format(x.cast<double>(), sp));
        // Any other object is formatted as its str() text, so the spec must be one for text.
        return host::str_from_pass(pyfmt::format(host::utf8_pass(py::str(x)), sp));
    });
    t.def("pyfmt_percent", [](double x, int precision) { return pyfmt::percent(x, precision); });
    t.def("pyfmt_repr_str", [](const std::string& s) { return pyfmt::repr(s); });
    t.def("as_mat", [](py::handle x) { return host::to_numpy(host::as_mat(x)); });
    t.def("as_vec", [](py::handle x) { return host::to_numpy(host::as_vec(x)); });
    t.def("as_nd", [](py::handle x) { return host::to_numpy(host::as_nd(x)); });
    // The body does nothing on purpose: the conversions under test happen when the argument comes
    // in and when the result goes back.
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
            // Both arms are turned into py::object because a float and None have no common type
            // for the conditional.
            return f ? py::object(py::float_(*f)) : py::object(py::none());
        }
        if (kind == "truth") return py::bool_(host::truth(v));
        throw ValueError("unknown argument kind " + kind);
    });
    t.def("shape_text", [](std::vector<std::ptrdiff_t> dims) { return pyfmt::shape(dims); });
    t.def("no_attribute", [](py::handle obj, const std::string& attr) { throw host::no_attribute(obj, attr); });
    // Host thread states: how many the interpreter has, and the calling thread's own.
    t.def("thread_states", [] {
        // Walks the interpreter's linked list of thread states with the GIL held. The caller's own
        // state is included, so the count is at least 1.
        int n = 0;
        for (PyThreadState* s = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); s; s = PyThreadState_Next(s))
            ++n;
        return n;
    });
    // The id is unique within the interpreter, whereas the address of a thread state may be used
    // again after the state is freed.
    t.def("thread_state_id", [] { return PyThreadState_GetID(PyThreadState_Get()); });
    // `threads` native threads side by side, each taking the GIL `takes` times
    // to call fn(thread, take), then ending; with wait, joined (the first host
    // error is raised), else left to run (they stop taking once the host exits).
    t.def(
        "native_gil_takes",
        [](py::object fn, int threads, int takes, bool wait) {
            struct Run {
                HostRef fn;
                std::mutex mu;
                std::string error;
            };
            // Shared with the threads, because detached ones may outlive this call and still need
            // the callable and the mutex.
            auto run = std::make_shared<Run>();
            run->fn = host::wrap(fn);
            std::vector<std::thread> ths;
            // The GIL is let go while threads are started and joined. Each thread needs it to call
            // fn, so joining with the GIL held would deadlock.
            host::nogil([&] {
                for (int i = 0; i < threads; ++i)
                    ths.emplace_back([run, i, takes] {
                        // Asked again before each take, so a thread that was left running stops
                        // calling once the host can no longer be called.
                        for (int k = 0; k < takes && host::host_callable_here(); ++k) {
                            try {
                                host::with_gil([&] { host::unwrap(run->fn)(i, k); });
                            } catch (const std::exception& e) {
                                std::lock_guard lk(run->mu);
                                // Keeps the first error and drops later ones. The failing thread
                                // goes on with its remaining takes, and the mutex is needed
                                // because several threads may fail at once.
                                if (run->error.empty()) run->error = e.what();
                            }
                        }
                    });
                for (auto& th : ths) wait ? th.join() : th.detach();
            });
            if (!run->error.empty()) throw ValueError("host call failed: " + run->error);
        },
        py::arg("fn"), py::arg("threads") = 1, py::arg("takes") = 1, py::arg("wait") = true);
    // `takes` calls of fn(take) queued on the shared executor; with wait, until all ran.
    t.def(
        "executor_gil_takes",
        [](py::object fn, int takes, bool wait) {
            struct Run {
                HostRef fn;
                std::mutex mu;
                std::condition_variable cv;
                int left = 0;
            };
            auto run = std::make_shared<Run>();
            run->fn = host::wrap(fn);
            // Set in full before the first post, since a task may run and count down while the
            // loop is still queueing others.
            run->left = takes;
            for (int k = 0; k < takes; ++k)
                asio::post(shared_executor(), [run, k] {
                    if (host::host_callable_here()) {
                        try {
                            host::with_gil([&] { host::unwrap(run->fn)(k); });
                        } catch (...) {
                        }
                    }
                    // Reached after a failed call and after a skipped one as well. If either left
                    // the count alone, the waiter below would never wake.
                    std::lock_guard lk(run->mu);
                    if (--run->left == 0) run->cv.notify_all();
                });
            if (!wait) return;
            // The queued calls need the GIL, so the wait gives it up. The condition is checked
            // under the lock, so tasks that all finished before the wait began are noticed too.
            host::nogil([&] {
                std::unique_lock lk(run->mu);
                interruptible_wait_until(run->cv, lk, std::chrono::steady_clock::time_point::max(),
                                         [&] { return run->left == 0; });
            });
        },
        py::arg("fn"), py::arg("takes") = 1, py::arg("wait") = true);
    // Calls fn from a C++ thread that does not hold the GIL.
    t.def("call_from_thread", [](py::object fn) {
        std::string error;
        HostRef result;
        // A borrowed handle can be used by the new thread without touching the reference count,
        // which needs the GIL. `fn` stays alive in this frame until the thread is joined.
        py::handle fn_h = fn;
        host::nogil([&] {
            std::thread th([&] {
                try {
                    result = host::call_host<HostRef>(fn_h);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            });
            // Joining inside this block keeps the locals captured by reference alive and makes the
            // thread's writes to `error` and `result` visible here.
            th.join();
        });
        if (!error.empty()) throw ValueError("host call failed: " + error);
        return host::unwrap(result);
    });
}
