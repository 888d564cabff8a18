// Host class of PipelineAsyncManager (its construction, security state, request
// guards and administration) over service/async_manager.hpp, with the live
// views it hands out: admin_keys (a mapping of token digests to records),
// _ip_rate_limiters (client IP to RateLimiter, built on first use), its two
// locks and its request queue.
//
// `pipeline` and `prediction_manager` stay host objects held here. Keys and
// tokens cross as str and are wiped on the C++ side when the call ends.
#include "core/host/kit.hpp"

#include "core/host/gc.hpp"
#include "core/host/json_host.hpp"
#include "core/host/live_map.hpp"
#include "core/host/typed.hpp"
#include "core/interrupt.hpp"
#include "service/async_manager.hpp"
#include "service/bind_async_manager.hpp"

namespace py = pybind11;
using namespace vk;
using service::AsyncManager;

namespace {

using host::from_value;
using host::text_arg;
using host::to_value;
using host::utf8_pass;

using vk::bindings::PyAsyncManager;

// Holding the shared_ptr keeps the C++ manager alive for as long as the host keeps the view, even
// after the host manager object is gone. It also raises the use count that traverse_manager and
// clear_manager test.
struct IpLimitersRef {
    std::shared_ptr<AsyncManager> core;
};

// The lock pointer points at a member of the object that core owns, so the two must travel
// together: without core, a lock kept by the host after the manager's death would point at freed
// memory.
struct LockRef {
    std::shared_ptr<AsyncManager> core;
    service::ManagerLock* lock;
};

// Holds the manager and not a copy of the queue, so every property read goes to the queue as it is
// at that moment.
struct RequestQueueRef {
    std::shared_ptr<AsyncManager> core;
};

// The collector sees the host collaborators and the host values of the audit
// entries (a caller's details mapping may refer back to the manager), the
// latter only while no view (a lock, the limiter table) shares the C++ side.
void traverse_manager(PyAsyncManager& s, host::GcVisit& visit) {
    visit(s.pipeline);
    visit(s.prediction_manager);
    visit(s.security_level);
    // A use count of 1 means this host object is the sole owner of the audit values. Were they
    // reported while a view also held the core, the collector could take entries still reachable
    // through that view for garbage. The null test covers an object whose core is not set yet.
    if (s.core && s.core.use_count() == 1) s.core->visit_audit_values([&](const Value& v) { visit(v); });
}

// Breaks reference cycles for the collector, such as a pipeline that refers back to its manager.
// It must let go of the same references that traverse_manager reports, under the same condition.
void clear_manager(PyAsyncManager& s) {
    // The old references move into locals and are released only at the end of the function.
    // Releasing a host object can run host code that comes back to this manager, and by then the
    // fields already hold None.
    py::object a = std::move(s.pipeline), b = std::move(s.prediction_manager), c = std::move(s.security_level);
    s.pipeline = py::none();
    s.prediction_manager = py::none();
    s.security_level = py::none();
    // The same sole-owner test as in traverse_manager: while a lock or limiter view still shares
    // the core, its audit entries must stay intact.
    if (s.core && s.core.use_count() == 1) s.core->drop_audit_values();
}

// ---- arguments ----------------------------------------------------------------------------------

// A text argument (str or None) as UTF-8; lone surrogates keep their own bytes.
std::optional<std::string> opt_text(py::handle v, const char* name) {
    auto s = text_arg(v, name, false, true);
    if (!s) return std::nullopt;
    return utf8_pass(*s);
}

// The result is dereferenced without a test because the last flag is false here: None is then
// refused with an error that carries the argument's name, where opt_text passes true and gets an
// empty optional.
std::string req_text(py::handle v, const char* name) { return utf8_pass(*text_arg(v, name, false, false)); }

// A key or token (str or None), held as a secret for the call.
std::optional<Secret> opt_secret(py::handle v, const char* name) {
    // None stays an empty optional all the way to the core, so the core can tell "no token given"
    // from a token that is wrong.
    auto s = opt_text(v, name);
    if (!s) return std::nullopt;
    return Secret(std::move(*s));
}

// The view borrows the Secret's bytes, so the optional must outlive the call that uses it. The
// bindings below keep it in a local of the lambda for that reason; a view of a temporary kept past
// its statement would dangle.
std::optional<std::string_view> view(const std::optional<Secret>& s) {
    if (!s) return std::nullopt;
    return s->view();
}

// The same borrowing for plain text, used for the client IP; the optional string must stay in
// scope while the core runs.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Strict on purpose of its result: r has no value until load_enum succeeds, so a failed load has
// to throw before r is read. Compare level_of, where a value that is no member is an accepted
// answer.
AdminRole role_arg(py::handle v, const char* name) {
    AdminRole r;
    if (!host::load_enum<AdminRole>(v, r)) throw host::must_be(name, "AdminRole", v);
    return r;
}

// Built from pointer and length, so no terminating zero is needed. The host string is a separate
// copy; wiping the Secret afterwards does not touch it.
py::str secret_str(const Secret& s) { return py::str(s.data(), s.size()); }

// ---- records ------------------------------------------------------------------------------------

using LocalTimeCodec = host::HostCodec<NaiveLocalTime>;

// Builds a new dict on each call, so editing the returned dict does not change the C++ record. A
// change has to come back through admin_record_from_host.
py::object admin_record_to_host(const service::AdminKeyRecord& r) {
    py::dict d;
    d["role"] = host::enum_member(r.role);
    d["created_at"] = LocalTimeCodec::to(r.created_at);
    // Both branches are wrapped in py::object because the conditional operator needs one common
    // type for str and None.
    d["created_by"] = r.created_by ? py::object(py::str(*r.created_by)) : py::object(py::none());
    return d;
}

// A record a host places in admin_keys: a dict whose 'role' is an AdminRole
// member; 'created_at' (a naive datetime, now when left out) and 'created_by'
// (str or None) are optional.
service::AdminKeyRecord admin_record_from_host(py::handle v) {
    // The type test must come first: reinterpret_borrow does no check of its own, and the dict
    // calls that follow rely on it.
    if (!PyDict_Check(v.ptr())) throw host::must_be("an admin_keys record", "dict", v);
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    service::AdminKeyRecord r;
    // The role is the one field without a default, since it decides what the token may do. For
    // example {'role': AdminRole.OPERATOR} is a complete record: created_at becomes the present
    // local time and created_by stays empty.
    if (!d.contains("role")) throw KeyError("an admin_keys record needs a 'role' (an AdminRole member)");
    r.role = role_arg(d["role"], "an admin_keys record's 'role'");
    // An explicit None counts as left out, so both cases fall through to the current local time.
    if (d.contains("created_at") && !d["created_at"].is_none())
        r.created_at = LocalTimeCodec::from(d["created_at"], "an admin_keys record's 'created_at'");
    else r.created_at = ApiKeyManager::local_now();
    // No test for None is needed here, because opt_text turns it into the same empty optional that
    // a missing key leaves.
    if (d.contains("created_by")) r.created_by = opt_text(d["created_by"], "an admin_keys record's 'created_by'");
    return r;
}

// An entry carries its details in one of two forms: a whole host mapping, as _audit stores it, or
// name and value members. The host sees the same four keys either way.
py::dict audit_entry_to_host(const service::AuditEntry& e) {
    py::dict d;
    d["timestamp"] = e.timestamp;
    d["event"] = e.event;
    // The mapping wins when it is set; the members are read only when it is None, and with no
    // members the result is an empty dict, not None.
    if (!e.details.mapping.is_none()) {
        d["details"] = from_value(e.details.mapping);
    } else {
        py::dict det;
        for (const auto& [k, v] : e.details.members) det[py::str(k)] = from_value(v);
        d["details"] = det;
    }
    // The IP came in through utf8_pass and may hold the bytes of lone surrogates, which a plain
    // py::str would reject as invalid UTF-8, so it goes back through the matching conversion.
    d["ip"] = e.ip ? py::object(host::str_from_pass(*e.ip)) : py::object(py::none());
    return d;
}

// Must run with the GIL held, as each entry becomes host objects. The callers therefore fetch the
// entries from the core first, without the GIL, and convert them afterwards.
py::list audit_entries(const std::vector<service::AuditEntry>& es) {
    py::list out;
    for (const auto& e : es) out.append(audit_entry_to_host(e));
    return out;
}

// Called from the C++ audit code, which runs with the GIL released (see _audit), so the hook has
// to take the GIL again before it touches a host value.
std::string hook_json(const Value& v) {
    return host::with_gil([&] { return host::json_dumps(from_value(v)); });
}

// Takes the GIL for the same reason as hook_json; repr may run host code of the value's class.
std::string hook_repr(const Value& v) {
    return host::with_gil([&] { return host::repr(from_value(v)); });
}

// Anything but a member gives an empty optional instead of an error. The constructor and
// _get_config_for_level rely on this to accept foreign values and leave the outcome to the core.
std::optional<SecurityLevel> level_of(py::handle v) {
    SecurityLevel l;
    if (host::load_enum<SecurityLevel>(v, l)) return l;
    return std::nullopt;
}

py::object config_or_none(std::shared_ptr<SecurityConfig> c) {
    if (!c) return py::none();
    return py::cast(std::move(c));
}

// A dict is accepted at once; other objects are tested against the abstract Mapping class, so a
// read-only mapping proxy passes too. The class is imported on the first non-dict value and kept
// for later calls.
bool is_mapping(py::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    static py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    return py::isinstance(v, mapping);
}

// Turns the guards' result into a host exception. None returns normally, which means the request
// may go on. The switch has no default, so a new refusal kind needs its own case here or it would
// pass silently.
void raise_refusal(service::GuardRefusal r) {
    switch (r) {
        case service::GuardRefusal::Ip: throw SecurityError("[==] IP not allowed");
        case service::GuardRefusal::Rate: throw SecurityError("[==] Rate limit exceeded");
        case service::GuardRefusal::Auth: throw SecurityError("[==] Authentication failed");
        case service::GuardRefusal::None: break;
    }
}

using Lock = host::Typed<"Veskarim._ManagerLock">;
using Limiter = host::Typed<"Veskarim.RateLimiter">;

}  // namespace

// Lets host code take the very locks the C++ side uses, with the calling rules of the host's
// threading.Lock, including use in a with statement.
VK_BIND_SUPPORT(_ManagerLock) {
    py::class_<LockRef> c(m, "_ManagerLock", "One of the async manager's locks, shared with its C++ side.");
    c.def(
        "acquire",
        [](LockRef& r, py::object blocking, py::object timeout) {
            const bool block = host::truth(blocking);
            const double t = host::float_like(timeout, "timeout");
            // A timeout of -1 means "no limit" and is the one negative value allowed. So
            // acquire(False, 5) and acquire(True, -2) both raise ValueError, while acquire(False)
            // and acquire(True, -1) are valid.
            if (!block && t != -1) throw ValueError("can't specify a timeout for a non-blocking call");
            if (t < 0 && t != -1) throw ValueError("timeout value must be a non-negative number");
            // A single attempt does not wait, so the GIL can stay held.
            if (!block) return r.lock->try_lock();
            // The largest time point stands for waiting without limit. A timeout of 0.5 replaces
            // it with now plus half a second, and a timeout of 0 with now.
            auto deadline = service::ManagerLock::Clock::time_point::max();
            if (t >= 0)
                deadline = service::ManagerLock::Clock::now() +
                           std::chrono::duration_cast<service::ManagerLock::Clock::duration>(std::chrono::duration<double>(t));
            // The GIL is given up for the wait. The thread that holds the lock may need the GIL
            // before it can unlock, and keeping it here would leave both waiting for each other.
            return host::nogil([&] { return r.lock->lock_until(deadline, true); });
        },
        py::arg("blocking") = true, py::arg("timeout") = -1, "Acquire the lock, waiting at most timeout seconds.");
    c.def("release", [](LockRef& r) { r.lock->unlock(); }, "Release the lock.");
    c.def("locked", [](LockRef& r) { return r.lock->locked(); }, "Whether the lock is held.");
    // Returns the result of lock_until, so "with lock as x" binds that result and not the lock
    // object. The wait has no deadline and, as in acquire, runs without the GIL.
    c.def("__enter__", [](LockRef& r) { return host::nogil([&] { return r.lock->lock_until(service::ManagerLock::Clock::time_point::max(), true); }); });
    // Ignores the exception details and returns None, so an exception raised inside the with block
    // still reaches the caller after the unlock.
    c.def("__exit__", [](LockRef& r, py::args) { r.lock->unlock(); });
}

// A read-only window: host code can watch the queue but neither add nor take requests here. The
// answers hold only for the moment of the call, because other threads may use the queue meanwhile.
VK_BIND_SUPPORT(_RequestQueue) {
    py::class_<RequestQueueRef> c(m, "_RequestQueue", "The async manager's bounded request queue.");
    c.def_property_readonly("maxsize", [](RequestQueueRef& r) { return r.core->request_queue.maxsize(); });
    c.def("qsize", [](RequestQueueRef& r) { return r.core->request_queue.qsize(); }, "Requests waiting now.");
    c.def("empty", [](RequestQueueRef& r) { return r.core->request_queue.qsize() == 0; }, "Whether none waits.");
    c.def(
        "full", [](RequestQueueRef& r) { return r.core->request_queue.qsize() >= r.core->request_queue.maxsize(); },
        "Whether the queue is at its bound.");
}

// A dict-like view on the manager's limiter table. Keys are converted with the GIL held, the table
// is touched with the GIL released, and results are turned into host objects once it is held
// again.
VK_BIND_SUPPORT(_IpRateLimiters) {
    py::class_<IpLimitersRef> c(m, "_IpRateLimiters",
                                "Client IP to its own RateLimiter; a missing IP gets one built when taken for use, "
                                "the least recently used beyond the bound is dropped.");
    // Registration makes isinstance checks succeed but supplies no methods. Every mapping method
    // that the host should find has to be defined below.
    py::module_::import("collections.abc").attr("MutableMapping").attr("register")(c);
    // Used where a wrong key type is a caller's mistake: reading by index, assigning and deleting.
    // Membership tests and get do not use it and treat such a key as absent.
    auto key_of = [](py::handle k) {
        if (!PyUnicode_Check(k.ptr())) throw host::must_be("_ip_rate_limiters keys", "str", k);
        return utf8_pass(py::reinterpret_borrow<py::str>(k));
    };
    // Sets the error with the caller's own key object, then captures it at once: error_already_set
    // takes over the pending host error, so nothing may run between the two lines. It needs the
    // GIL.
    auto key_error = [](py::handle k) {
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        return py::error_already_set();
    };
    // Unlike a dict, reading a missing IP raises no KeyError but creates a limiter, which can push
    // out the least recently used one. Use get or "in" to look without changing the table.
    c.def("__getitem__", [key_of](IpLimitersRef& r, py::handle k) -> Limiter {
        std::string ip = key_of(k);
        return py::cast(host::nogil([&] { return r.core->ip_limiter(ip); }));
    });
    c.def("__setitem__", [key_of](IpLimitersRef& r, py::handle k, Limiter v) {
        if (!py::isinstance<RateLimiter>(v)) throw host::must_be("_ip_rate_limiters values", "RateLimiter", v);
        std::string ip = key_of(k);
        // The table receives a share of the caller's limiter, not a copy, so tokens taken through
        // either one count for both.
        auto l = v.cast<std::shared_ptr<RateLimiter>>();
        host::nogil([&] { r.core->put_ip_limiter(ip, std::move(l)); });
    });
    c.def("__delitem__", [key_of, key_error](IpLimitersRef& r, py::handle k) {
        std::string ip = key_of(k);
        // The erase runs without the GIL and reports whether the IP was there; the KeyError is
        // made only after the GIL is back.
        if (!host::nogil([&] { return r.core->erase_ip_limiter(ip); })) throw key_error(k);
    });
    c.def("__contains__", [](IpLimitersRef& r, py::handle k) {
        if (!PyUnicode_Check(k.ptr())) return false;
        std::string ip = utf8_pass(py::reinterpret_borrow<py::str>(k));
        return host::nogil([&] { return r.core->ip_limiter_if_any(ip) != nullptr; });
    });
    c.def("__len__", [](IpLimitersRef& r) { return host::nogil([&] { return r.core->ip_limiter_count(); }); });
    // Iterates over a list of keys copied beforehand, so limiters may be added or dropped during
    // the loop without disturbing it.
    c.def("__iter__", [](IpLimitersRef& r) {
        py::list keys;
        for (auto& [k, l] : host::nogil([&] { return r.core->ip_limiters(); })) keys.append(host::str_from_pass(k));
        return py::iter(keys);
    });
    c.def(
        "get",
        [](IpLimitersRef& r, py::handle k, py::object dflt) -> py::object {
            // A key that is not a str cannot be in the table, so the default is the right answer,
            // where indexing with it would raise.
            if (!PyUnicode_Check(k.ptr())) return dflt;
            std::string ip = utf8_pass(py::reinterpret_borrow<py::str>(k));
            auto l = host::nogil([&] { return r.core->ip_limiter_if_any(ip); });
            return l ? py::cast(l) : dflt;
        },
        py::arg("key"), py::arg("default") = py::none(), "The IP's limiter, or default; builds none.");
    // Returns a plain list taken at the time of the call, not a live view as dict.items gives;
    // keys and values do the same.
    c.def(
        "items",
        [](IpLimitersRef& r) {
            py::list out;
            for (auto& [k, l] : host::nogil([&] { return r.core->ip_limiters(); })) out.append(py::make_tuple(host::str_from_pass(k), l));
            return out;
        },
        "The (IP, limiter) pairs now, least recently used first.");
    c.def(
        "keys",
        [](IpLimitersRef& r) {
            py::list out;
            for (auto& [k, l] : host::nogil([&] { return r.core->ip_limiters(); })) out.append(host::str_from_pass(k));
            return out;
        },
        "The IPs now, least recently used first.");
    c.def(
        "values",
        [](IpLimitersRef& r) {
            py::list out;
            for (auto& [k, l] : host::nogil([&] { return r.core->ip_limiters(); })) out.append(l);
            return out;
        },
        "The limiters now, least recently used first.");
    c.def("clear", [](IpLimitersRef& r) { host::nogil([&] { r.core->clear_ip_limiters(); }); }, "Drop every limiter.");
    // Copies the pairs into a dict and uses its repr, so the view prints like an ordinary mapping.
    c.def("__repr__", [](IpLimitersRef& r) {
        py::dict d;
        for (auto& [k, l] : host::nogil([&] { return r.core->ip_limiters(); })) d[host::str_from_pass(k)] = l;
        return host::repr(d);
    });
}

// The two converters are a pair: one builds the dict the host reads, the other checks a dict the
// host stores. A new record field has to be added to both, or it is lost on the way through.
VK_BIND_SUPPORT(_AdminKeys) {
    host::bind_live_map<service::AdminKeyRecord>(
        m, "_AdminKeys", "SHA-256 hex digest of an admin token to its record {role, created_at, created_by}.",
        "admin_keys", &admin_record_to_host, &admin_record_from_host);
}

// The methods share one pattern: convert and check host arguments while the GIL is held, call the
// core inside nogil, then build the host result. No host object may be touched inside the nogil
// part, except through hooks that take the GIL themselves.
VK_BIND(PipelineAsyncManager) {
    // Set while the class is being bound, before a manager can exist, so the first audited event
    // already finds the hooks. They are not tied to a single manager.
    service::set_audit_hooks({&hook_json, &hook_repr});
    using M = PyAsyncManager;
    // The collector hooks are needed because the manager holds host objects that may refer back to
    // it; reference counting alone would never free such a cycle.
    py::class_<M> c(m, "PipelineAsyncManager",
                    "Async wrapper for the prediction pipeline with security levels, request guards, a saved "
                    "security state and an audit log.",
                    host::gc_support<M>(&traverse_manager, &clear_manager));

    c.def(py::init([](py::object pipeline, py::object prediction_manager, py::object config,
                      py::object security_level, py::object state_file, py::object api_key, py::object max_workers,
                      py::object task_timeout, py::object max_retries) {
              service::ManagerOptions o;
              if (!config.is_none()) {
                  // Checked before the cast so that the error names the argument. With None,
                  // o.config is left unset and the core has to choose.
                  if (!py::isinstance<SecurityConfig>(config))
                      throw host::must_be("config", "SecurityConfig or None", config);
                  o.config = config.cast<std::shared_ptr<SecurityConfig>>();
              }
              auto sf = opt_text(state_file, "state_file");
              // The default is a relative path, so where it lands depends on the process's working
              // directory.
              o.state_file = sf ? *sf : "security_state.json";
              o.api_key = opt_secret(api_key, "api_key");
              // A value that is no SecurityLevel member does not raise here; the core gets an
              // empty level, while the security_level attribute keeps the object exactly as it was
              // passed.
              o.level = level_of(security_level);
              o.max_workers = host::int_saturating(max_workers, "max_workers");
              o.default_timeout = host::float_like(task_timeout, "task_timeout");
              o.max_retries = host::int_saturating(max_retries, "max_retries");
              auto self = std::make_unique<M>();
              self->pipeline = pipeline;
              self->prediction_manager = prediction_manager;
              self->security_level = security_level;
              // Built last, after all arguments have been checked, so a bad argument leaves no
              // half-started core behind. If the constructor throws, the unique_ptr frees self and
              // with it the host references.
              self->core = host::nogil([&] { return std::make_shared<AsyncManager>(std::move(o)); });
              return self;
          }),
          py::arg("pipeline"), py::arg("prediction_manager"), py::arg("config") = py::none(),
          py::arg_v("security_level", host::enum_member(SecurityLevel::STAGING), "SecurityLevel.STAGING"),
          py::arg("state_file") = py::none(), py::arg("api_key") = py::none(), py::arg("max_workers") = 4,
          py::arg("task_timeout") = 30, py::arg("max_retries") = 3);

    // These two add further methods to the same class. Defining one of their names again below
    // would create an overload, not a replacement.
    bindings::bind_manager_lifecycle(c);
    bindings::bind_manager_predict(c);

    // ---- attributes ----
    c.def_property(
        "pipeline", [](M& s) { return s.pipeline; }, [](M& s, py::object v) { s.pipeline = std::move(v); });
    // Assignment swaps only the reference held by this host object; it makes no type check and
    // does not go through the core.
    c.def_property(
        "prediction_manager", [](M& s) { return s.prediction_manager; },
        [](M& s, py::object v) { s.prediction_manager = std::move(v); });
    c.def_property_readonly("max_workers", [](M& s) { return s.core->max_workers; });
    c.def_property_readonly("default_timeout", [](M& s) { return s.core->default_timeout; });
    c.def_property_readonly("max_retries", [](M& s) { return s.core->max_retries; });
    c.def_property_readonly("security_level", [](M& s) { return s.security_level; });
    c.def_property_readonly("config", [](M& s) { return s.core->config; });
    c.def_property_readonly("rate_limiter", [](M& s) { return s.core->rate_limiter; });
    c.def_property_readonly("admin_rate_limiter", [](M& s) { return s.core->admin_rate_limiter; });
    c.def_property_readonly("sanitizer", [](M& s) { return s.core->sanitizer; });
    c.def_property_readonly("api_key_manager", [](M& s) { return s.core->api_key_manager; });
    c.def_property_readonly("_state", [](M& s) { return s.core->state.load(); });
    // Each read creates a new wrapper round the same lock. "m._lock is m._lock" is therefore
    // False, yet a lock taken through one wrapper is released through another.
    c.def_property_readonly("_lock", [](M& s) -> Lock { return py::cast(LockRef{s.core, &s.core->lock}); });
    c.def_property_readonly("_task_lock", [](M& s) -> Lock { return py::cast(LockRef{s.core, &s.core->task_lock}); });
    c.def_property_readonly("_task_counter", [](M& s) { return s.core->task_counter.load(); });
    c.def_property_readonly("_request_queue", [](M& s) -> host::Typed<"Veskarim._RequestQueue"> {
        return py::cast(RequestQueueRef{s.core});
    });
    c.def_property_readonly("_ip_rate_limiters", [](M& s) -> host::Typed<"Veskarim._IpRateLimiters"> {
        return py::cast(IpLimitersRef{s.core});
    });
    c.def_property(
        "_max_ip_rate_limiters", [](M& s) { return host::nogil([&] { return s.core->max_ip_limiters(); }); },
        [](M& s, py::object v) {
            const auto n = host::int_saturating(v, "_max_ip_rate_limiters");
            // Must precede the cast to the unsigned size_t, where -1 would turn into the largest
            // possible bound instead of being refused.
            if (n < 1) throw ValueError("_max_ip_rate_limiters must be at least 1");
            host::nogil([&] { s.core->set_max_ip_limiters(static_cast<std::size_t>(n)); });
        });
    c.def_property(
        "_health_check_interval", [](M& s) { return s.core->health_check_interval.load(); },
        [](M& s, py::object v) { s.core->health_check_interval = host::float_like(v, "_health_check_interval"); });
    c.def_property_readonly("_last_heartbeat", [](M& s) { return s.core->last_heartbeat.load(); });
    c.def_property_readonly("_audit_log", [](M& s) {
        // Takes a copy of the log without the GIL; the conversion on the next line then works on
        // that copy, so entries added meanwhile do not affect it.
        auto log = host::nogil([&] { return s.core->audit_log(); });
        return audit_entries(log);
    });
    c.def_property(
        "_max_audit_log", [](M& s) { return s.core->max_audit_log.load(); },
        [](M& s, py::object v) { s.core->max_audit_log = host::int_saturating(v, "_max_audit_log"); });
    // A new dict on each read: changing it does not change the manager's counters.
    c.def_property_readonly("_stats", [](M& s) {
        py::dict d;
        for (auto& [k, v] : host::nogil([&] { return s.core->stats(); })) d[py::str(k)] = from_value(v);
        return d;
    });
    c.def_property(
        "_default_api_key",
        [](M& s) -> py::object {
            auto k = s.core->default_api_key();
            if (!k) return py::none();
            // Moves the fetched copy into a Secret so that it is wiped when the getter returns,
            // also when building the host string throws.
            Secret held(std::move(*k));
            return host::str_from_pass(held.view());
        },
        [](M& s, py::object v) { s.core->set_default_api_key(opt_text(v, "_default_api_key")); });
    c.def_property_readonly("state_file", [](M& s) { return s.core->state_file; });
    c.def_property_readonly("admin_keys", [](M& s) -> host::Typed<"Veskarim._AdminKeys"> {
        // Built over the core's own table, so this is a live mapping, in contrast to the snapshots
        // that _stats and _audit_log return.
        return py::cast(host::LiveMap<service::AdminKeyRecord>{s.core->admin_keys});
    });
    c.def_property_readonly("_bootstrap_token_hash", [](M& s) { return s.core->bootstrap_token_hash(); });
    c.def_property(
        "_bootstrap_token_file", [](M& s) { return s.core->bootstrap_token_file(); },
        [](M& s, py::object v) { s.core->set_bootstrap_token_file(req_text(v, "_bootstrap_token_file")); });
    c.def_property_readonly(
        "bootstrap_token",
        [](M& s) -> py::object {
            // Reading this attribute has a side effect: it takes the token out of the core. Even
            // hasattr or an object inspector uses up the single read, and the next one gives None.
            auto t = s.core->take_bootstrap_token();
            if (!t) return py::none();
            return secret_str(*t);
        },
        "The bootstrap token made at the first construction, readable once (None afterwards).");
    c.def_property_readonly("_last_start_time", [](M& s) { return s.core->last_start_time.load(); });
    c.def_property_readonly("_failed_starts", [](M& s) { return s.core->failed_starts.load(); });
    c.def_property_readonly(
        "state", [](M& s) { return std::string(enum_value_text(s.core->state.load())); },
        "The state's text: uninitialized, starting, running, stopping, stopped or error.");
    c.def_property_readonly(
        "is_running", [](M& s) { return s.core->is_running(); }, "Whether the manager is running.");

    // ---- configuration, state file and audit log ----
    c.def(
        "_get_config_for_level",
        [](M&, py::object level) { return config_or_none(AsyncManager::config_for_level(level_of(level))); },
        py::arg("level"), "A new SecurityConfig for a SecurityLevel member; None for any other value.");
    c.def(
        "_load_state", [](M& s) { host::nogil([&] { s.core->load_state(); }); },
        "Read the saved IP lists from the state file, when it exists.");
    c.def(
        "_save_state", [](M& s) { host::nogil([&] { s.core->save_state(); }); },
        "Write the IP lists to the state file (atomically, owner-only).");
    c.def(
        "_audit",
        [](M& s, py::object event_type, py::object details, py::object client_ip) {
            std::string ev = req_text(event_type, "event_type");
            // Checked first, because the value is stored whole as the entry's mapping and
            // audit_entry_to_host later hands it out as the details.
            if (!is_mapping(details)) throw host::must_be("details", "a mapping", details);
            auto ip = opt_text(client_ip, "client_ip");
            service::AuditDetails d;
            d.mapping = Value(host::wrap(details));
            // The event, details and IP are moved in and must not be used afterwards. The core
            // runs without the GIL here, which is why the JSON and repr hooks take it back.
            host::nogil([&] { s.core->audit(std::move(ev), std::move(d), std::move(ip)); });
        },
        py::arg("event_type"), py::arg("details"), py::arg("client_ip") = py::none(),
        "Record one security event in memory and in the audit log.");

    // ---- request guards ----
    c.def(
        "_verify_admin",
        [](M& s, py::object admin_token, py::object required_role) {
            auto t = opt_secret(admin_token, "admin_token");
            // A wrong role type raises instead of returning False, so a caller's mistake is not
            // mistaken for a refused token.
            AdminRole r = role_arg(required_role, "required_role");
            return host::nogil([&] { return s.core->verify_admin(view(t), r); });
        },
        py::arg("admin_token"), py::arg_v("required_role", host::enum_member(AdminRole::ADMIN), "AdminRole.ADMIN"),
        "Whether the token is a known admin token of at least the required role.");
    // The three guards below take this answer as their is_admin argument; these bindings do not
    // work it out again from a key.
    c.def(
        "_is_admin_token",
        [](M& s, py::object api_key) {
            auto k = opt_secret(api_key, "api_key");
            return host::nogil([&] { return s.core->is_admin_token(view(k)); });
        },
        py::arg("api_key"), "Whether the key is an ADMIN token (the request guards' admin).");
    c.def(
        "_check_ip_allowed",
        [](M& s, py::object client_ip, py::object is_admin) {
            std::string ip = req_text(client_ip, "client_ip");
            // The truth test may run the object's own host code, so it has to happen before the
            // GIL is released.
            const bool admin = host::truth(is_admin);
            return host::nogil([&] { return s.core->check_ip_allowed(ip, admin); });
        },
        py::arg("client_ip"), py::arg("is_admin") = false, "Whether the client IP may be served.");
    c.def(
        "_ip_in_list",
        [](M&, py::object ip, py::object ip_list) {
            std::string addr = req_text(ip, "ip");
            // Accepts lists and list-like objects. A tuple is refused, and so is a str, which
            // would otherwise be walked character by character.
            static py::object seq = py::module_::import("collections.abc").attr("MutableSequence");
            if (!PyList_Check(ip_list.ptr()) && !py::isinstance(ip_list, seq))
                throw host::must_be("ip_list", "list", ip_list);
            std::vector<std::string> entries;
            for (py::handle e : ip_list) entries.push_back(req_text(e, "ip_list items"));
            return host::nogil([&] { return AsyncManager::ip_in_list(addr, entries); });
        },
        py::arg("ip"), py::arg("ip_list"), "Whether the address matches an entry (exact text, or a network).");
    c.def(
        "_check_rate_limit",
        [](M& s, py::object client_ip, py::object is_admin) {
            auto ip = opt_text(client_ip, "client_ip");
            const bool admin = host::truth(is_admin);
            // Not a mere query: a call that succeeds uses up a token, so checking twice for one
            // request counts it twice. An empty client IP means no per-IP limiter can be picked.
            return host::nogil([&] { return s.core->check_rate_limit(view(ip), admin); });
        },
        py::arg("client_ip") = py::none(), py::arg("is_admin") = false,
        "Take one token from the request's limiter (admin, per-IP or global).");
    c.def(
        "_authenticate",
        [](M& s, py::object api_key, py::object client_ip, py::object is_admin) {
            auto k = opt_secret(api_key, "api_key");
            auto ip = opt_text(client_ip, "client_ip");
            const bool admin = host::truth(is_admin);
            return host::nogil([&] { return s.core->authenticate(view(k), view(ip), admin); });
        },
        py::arg("api_key"), py::arg("client_ip") = py::none(), py::arg("is_admin") = false,
        "Whether the API key authenticates the request.");
    c.def(
        "_guard_request",
        [](M& s, py::object api_key, py::object client_ip) {
            auto k = opt_secret(api_key, "api_key");
            auto ip = opt_text(client_ip, "client_ip");
            // The core reports a refusal as a value, and it becomes an exception only here, with
            // the GIL held again. A result of Rate, for example, raises "[==] Rate limit
            // exceeded"; a request that passes returns None.
            raise_refusal(host::nogil([&] { return s.core->guard_request(view(k), view(ip)); }));
        },
        py::arg("api_key") = py::none(), py::arg("client_ip") = py::none(),
        "Run the four request guards in order; SecurityError names the first refusal.");

    // ---- bootstrap token ----
    c.def(
        "_initialize_bootstrap_security", [](M& s) { host::nogil([&] { s.core->initialize_bootstrap_security(); }); },
        "Load the bootstrap token digest, or make the first token (hardened level only).");
    c.def(
        "_validate_bootstrap_token",
        [](M& s, py::object provided_token) {
            auto t = opt_secret(provided_token, "provided_token");
            return host::nogil([&] { return s.core->validate_bootstrap_token(view(t)); });
        },
        py::arg("provided_token"), "Whether the presented bootstrap token is the expected one.");
    c.def(
        "regenerate_bootstrap_token",
        [](M& s, py::object current_token, py::object admin_token) {
            // current_token has no default but may be None, so the holder of an ADMIN token who
            // lacks the current one calls regenerate_bootstrap_token(None, admin_token=...).
            auto cur = opt_secret(current_token, "current_token");
            auto adm = opt_secret(admin_token, "admin_token");
            Secret t = host::nogil([&] { return s.core->regenerate_bootstrap_token(view(cur), view(adm)); });
            return secret_str(t);
        },
        py::arg("current_token"), py::arg("admin_token") = py::none(),
        "Replace the bootstrap token (its holder or an ADMIN token) and return the new one.");

    // ---- administration ----
    c.def(
        "generate_api_key",
        [](M& s, py::object metadata, py::object admin_token) {
            // Stricter than _audit: only a real dict or None is taken, not any mapping.
            if (!metadata.is_none() && !PyDict_Check(metadata.ptr()))
                throw host::must_be("metadata", "dict or None", metadata);
            auto adm = opt_secret(admin_token, "admin_token");
            Value meta = metadata.is_none() ? Value() : Value(host::wrap(metadata));
            // The Secret lives until the host string has been built from it and is then wiped, so
            // the caller has to keep the returned key.
            Secret k = host::nogil([&] { return s.core->generate_api_key(std::move(meta), view(adm)); });
            return secret_str(k);
        },
        py::arg("metadata") = py::none(), py::arg("admin_token") = py::none(),
        "Issue a new API key (ADMIN token); the key is returned only here.");
    c.def(
        "revoke_api_key",
        [](M& s, py::object api_key, py::object admin_token) {
            // The key is required here: None raises in req_text, whereas a missing admin token is
            // passed on as empty for the core to judge.
            auto k = Secret(req_text(api_key, "api_key"));
            auto adm = opt_secret(admin_token, "admin_token");
            return host::nogil([&] { return s.core->revoke_api_key(k.view(), view(adm)); });
        },
        py::arg("api_key"), py::arg("admin_token") = py::none(), "Revoke an API key (ADMIN token).");
    c.def(
        "list_api_keys",
        [](M& s, py::object admin_token) {
            auto adm = opt_secret(admin_token, "admin_token");
            auto rows = host::nogil([&] { return s.core->list_api_keys(view(adm)); });
            py::list out;
            // The rows were fetched without the GIL; turning them into dicts creates host objects
            // and so happens after it is held again.
            for (const auto& r : rows) out.append(host::to_dict(r));
            return out;
        },
        py::arg("admin_token") = py::none(), "The registered API keys by digest prefix (ADMIN token).");
    c.def(
        "create_admin_token",
        [](M& s, py::object role, py::object admin_token) {
            AdminRole r = role_arg(role, "role");
            auto adm = opt_secret(admin_token, "admin_token");
            Secret t = host::nogil([&] { return s.core->create_admin_token(r, view(adm)); });
            return secret_str(t);
        },
        py::arg_v("role", host::enum_member(AdminRole::OPERATOR), "AdminRole.OPERATOR"),
        py::arg("admin_token") = py::none(), "Issue a new admin token of a role (ADMIN token).");
    c.def(
        "revoke_admin_token",
        [](M& s, py::object token_to_revoke, py::object admin_token) {
            auto t = Secret(req_text(token_to_revoke, "token_to_revoke"));
            auto adm = opt_secret(admin_token, "admin_token");
            // Nothing is returned, unlike revoke_api_key, which passes on the core's result; a
            // failure here can reach the host only as an exception.
            host::nogil([&] { s.core->revoke_admin_token(t.view(), view(adm)); });
        },
        py::arg("token_to_revoke"), py::arg("admin_token") = py::none(), "Revoke an admin token (ADMIN token).");
    c.def(
        "get_audit_log",
        [](M& s, py::object limit, py::object admin_token) {
            auto n = host::exact_int(limit);
            // A limit that is not an exact integer raises instead of being rounded or replaced by
            // the default of 100.
            if (!n) throw host::must_be("limit", "int", limit);
            auto adm = opt_secret(admin_token, "admin_token");
            auto log = host::nogil([&] { return s.core->get_audit_log(*n, view(adm)); });
            return audit_entries(log);
        },
        py::arg("limit") = 100, py::arg("admin_token") = py::none(),
        "The last entries of the in-memory audit log (AUDITOR token or higher).");
    // Binds the four IP list methods, which share one signature, from a member pointer. The
    // references captured here are used only while binding.
    auto list_op = [&](const char* name, void (AsyncManager::*op)(const std::string&, std::optional<std::string_view>),
                       const char* doc) {
        c.def(
            name,
            [op](M& s, py::object ip, py::object admin_token) {
                std::string text = req_text(ip, "ip");
                auto adm = opt_secret(admin_token, "admin_token");
                // The core is dereferenced first because shared_ptr has no operator for member
                // pointers.
                host::nogil([&] { ((*s.core).*op)(text, view(adm)); });
            },
            py::arg("ip"), py::arg("admin_token") = py::none(), doc);
    };
    // The roles named in these texts are not checked in this layer; it only hands the token on to
    // the AsyncManager method.
    list_op("add_allowed_ip", &AsyncManager::add_allowed_ip, "Allow an address or network (OPERATOR token).");
    list_op("remove_allowed_ip", &AsyncManager::remove_allowed_ip, "Remove an allow-list entry (ADMIN token).");
    list_op("block_ip", &AsyncManager::block_ip, "Block an address (OPERATOR token).");
    list_op("unblock_ip", &AsyncManager::unblock_ip, "Remove a block-list entry (ADMIN token).");
}
