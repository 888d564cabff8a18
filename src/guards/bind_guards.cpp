// Host bindings of the request guards: RateLimiter, InputSanitizer and
// ApiKeyManager.
//
// Arguments are checked here, in the host's terms, before the C++ guard runs:
// integer parameters take any real number and truncate it toward zero, flags
// take any value's truth, texts take str (ApiKeyManager: exactly str, exactly
// dict). Texts reach C++ as UTF-8; where a lone surrogate must survive (rate
// limit keys, sanitised texts) it travels in "surrogatepass" form.
//
// Test hooks: RateLimiter._set_clock(epoch_seconds | None) and
// ApiKeyManager._set_clock(naive datetime | None) pin the object's clock (None
// returns it to the wall clock), so tests can drive time without sleeping.
#include <pybind11/pybind11.h>
#include <datetime.h>

#include <openssl/crypto.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/host/host.hpp"
#include "core/host/registry.hpp"
#include "core/host/values.hpp"
#include "guards/api_keys.hpp"
#include "guards/input_sanitizer.hpp"
#include "guards/rate_limiter.hpp"

namespace py = pybind11;
using namespace vk;

namespace {

std::string type_name(py::handle v) { return py::str(py::type::of(v).attr("__name__")); }

// An integer parameter: any real number, truncated toward zero; values beyond
// 64 bits saturate.
std::int64_t int_arg(py::handle v, const char* name) {
    py::object n;
    if (PyLong_Check(v.ptr())) {
        n = py::reinterpret_borrow<py::object>(v);
    } else {
        static py::object* real = new py::object(py::module_::import("numbers").attr("Real"));  // leaked on purpose
        if (!py::isinstance(v, *real))
            throw TypeError(std::string(name) + " must be an integer or a real number, not " + type_name(v));
        n = py::module_::import("math").attr("trunc")(v);  // NaN and infinity raise the host's errors
        if (!PyLong_Check(n.ptr())) n = py::int_(n);
    }
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

bool bool_arg(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// A text parameter that may be None. exact: str itself, not a subclass.
std::optional<py::str> text_arg(py::handle v, const char* name, bool exact, bool allow_none = true) {
    if (allow_none && v.is_none()) return std::nullopt;
    if (exact ? PyUnicode_CheckExact(v.ptr()) : PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    throw TypeError(std::string(name) + " must be str" + (allow_none ? " or None" : "") + ", not " + type_name(v));
}

// Strict UTF-8 (the host's UnicodeEncodeError for a lone surrogate).
std::string utf8_strict(const py::str& s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<std::size_t>(n));
}

// UTF-8 in which lone surrogates keep their own three bytes.
std::string utf8_pass(const py::str& s) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str str_from_pass(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

std::optional<std::string> key_arg(py::handle v, const char* name) {
    auto s = text_arg(v, name, false);
    if (!s) return std::nullopt;
    return utf8_pass(*s);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// ---- local naive date-times <-> datetime.datetime ----

void ensure_datetime_api() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

py::object to_datetime(std::int64_t micros) {
    ensure_datetime_api();
    std::int64_t secs = micros / 1000000, frac = micros % 1000000;
    if (frac < 0) { frac += 1000000; --secs; }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    PyObject* o = PyDateTime_FromDateAndTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                             tm.tm_sec, static_cast<int>(frac));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

std::int64_t from_datetime(py::handle v, const std::string& what) {
    ensure_datetime_api();
    if (!PyDateTime_Check(v.ptr())) throw TypeError(what + " must be a datetime.datetime, not " + type_name(v));
    if (!v.attr("tzinfo").is_none()) throw TypeError(what + " must be a local date-time without time zone");
    std::tm tm{};
    tm.tm_year = PyDateTime_GET_YEAR(v.ptr()) - 1900;
    tm.tm_mon = PyDateTime_GET_MONTH(v.ptr()) - 1;
    tm.tm_mday = PyDateTime_GET_DAY(v.ptr());
    tm.tm_hour = PyDateTime_DATE_GET_HOUR(v.ptr());
    tm.tm_min = PyDateTime_DATE_GET_MINUTE(v.ptr());
    tm.tm_sec = PyDateTime_DATE_GET_SECOND(v.ptr());
    return static_cast<std::int64_t>(timegm(&tm)) * 1000000 + PyDateTime_DATE_GET_MICROSECOND(v.ptr());
}

// ---- ApiKeyManager records ----

py::dict record_to_dict(const ApiKeyRecord& r) {
    py::dict d;
    d["created_at"] = to_datetime(r.created_at);
    d["last_used"] = r.last_used ? to_datetime(*r.last_used) : py::none();
    py::object meta = host::from_value(r.metadata);
    d["metadata"] = meta.is_none() ? py::dict() : meta;
    d["is_active"] = py::bool_(r.is_active);
    return d;
}

ApiKeyRecord record_from_dict(py::handle key, py::handle v) {
    std::string where = "keys[" + host::repr(key) + "]";
    if (!PyDict_Check(v.ptr())) throw TypeError(where + " must be a dict, not " + type_name(v));
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    ApiKeyRecord r;
    if (!d.contains("created_at")) throw ValueError(where + " has no 'created_at'");
    r.created_at = from_datetime(d["created_at"], where + "['created_at']");
    if (d.contains("last_used") && !d["last_used"].is_none())
        r.last_used = from_datetime(d["last_used"], where + "['last_used']");
    py::object meta = d.contains("metadata") ? py::reinterpret_borrow<py::object>(d["metadata"]) : py::dict();
    if (meta.is_none()) meta = py::dict();
    r.metadata = Value(host::wrap(meta));
    r.is_active = d.contains("is_active") && bool_arg(d["is_active"]);
    return r;
}

}  // namespace

VK_BIND(RateLimiter) {
    py::class_<RateLimiter> c(m, "RateLimiter",
                              "Token bucket rate limiter.\n\n"
                              "Supports two modes:\n"
                              "  - global (per_key=False): one shared bucket for all requests\n"
                              "  - per-key (per_key=True): an independent bucket per key (e.g. peer\n"
                              "    address, agent id) so one noisy peer cannot exhaust capacity for others");
    c.def(py::init([](py::object rpm, py::object per_key, py::object max_keys) {
              std::int64_t r = int_arg(rpm, "requests_per_minute");
              bool pk = bool_arg(per_key);
              std::int64_t mk = int_arg(max_keys, "max_keys");
              return std::make_unique<RateLimiter>(r, pk, mk);
          }),
          py::arg("requests_per_minute") = 60, py::arg("per_key") = false, py::arg("max_keys") = 1000);
    c.def(
        "acquire",
        [](RateLimiter& self, py::object key) {
            auto k = key_arg(key, "key");
            py::gil_scoped_release nogil;
            return self.acquire(view_of(k));
        },
        py::arg("key") = py::none(), "Take one token if one is available; never waits.");
    c.def("_acquire_global", [](RateLimiter& self) {
        py::gil_scoped_release nogil;
        return self.acquire_global();
    });
    c.def(
        "_acquire_keyed",
        [](RateLimiter& self, py::object key) {
            std::string k = utf8_pass(*text_arg(key, "key", false, false));
            py::gil_scoped_release nogil;
            return self.acquire_keyed(k);
        },
        py::arg("key"));
    c.def(
        "_evict_oldest_bucket",
        [](RateLimiter& self) {
            py::gil_scoped_release nogil;
            self.evict_oldest_bucket();
        },
        "Evict the least-recently-refilled bucket to bound memory use.");
    c.def(
        "get_wait_time",
        [](RateLimiter& self, py::object key) {
            auto k = key_arg(key, "key");
            py::gil_scoped_release nogil;
            return self.get_wait_time(view_of(k));
        },
        py::arg("key") = py::none(),
        "Seconds until at least 1 token will be available.\n\nUseful for callers that want to back off.");
    c.def(
        "get_stats",
        [](RateLimiter& self) {
            RateLimiterStats s;
            {
                py::gil_scoped_release nogil;
                s = self.get_stats();
            }
            py::dict d;
            if (s.per_key) {
                d["mode"] = "per_key";
                d["tracked_keys"] = s.tracked_keys;
                d["max_keys"] = s.max_keys;
            } else {
                d["mode"] = "global";
                d["current_tokens"] = s.current_tokens;
            }
            d["requests_per_minute"] = s.requests_per_minute;
            return d;
        },
        "Visibility into limiter state");
    c.def_property_readonly("requests_per_minute", &RateLimiter::requests_per_minute);
    c.def_property_readonly("per_key", &RateLimiter::per_key);
    c.def_property_readonly("max_keys", &RateLimiter::max_keys);
    c.def_property_readonly("tokens", &RateLimiter::tokens);
    c.def_property_readonly("last_refill", &RateLimiter::last_refill);
    c.def_property_readonly("_buckets", [](RateLimiter& self) {
        py::dict d;
        for (const auto& [k, b] : self.buckets()) {
            py::dict bd;
            bd["tokens"] = b.tokens;
            bd["last_refill"] = b.last_refill;
            d[str_from_pass(k)] = bd;
        }
        return d;
    });
    c.def(
        "_set_clock",
        [](RateLimiter& self, py::object t) {
            if (t.is_none()) self.set_clock(std::nullopt);
            else self.set_clock(py::cast<double>(py::float_(t)));
        },
        py::arg("epoch_seconds"),
        "Test hook: pin this limiter's clock to the given epoch seconds (None: the wall clock again).");
}

VK_BIND(InputSanitizer) {
    py::class_<InputSanitizer> c(m, "InputSanitizer", "Sanitize and validate inputs.");
    // The two control-character classes, compiled once when the class is made.
    py::object re_compile = py::module_::import("re").attr("compile");
    c.attr("_CONTROL_CHARS_PATTERN") = re_compile(InputSanitizer::kControlCharsPattern);
    c.attr("_CONTROL_CHARS_ALLOW_WHITESPACE") = re_compile(InputSanitizer::kControlCharsAllowWhitespace);
    c.def(py::init<>());
    c.def_static(
        "sanitize_text",
        [](py::object text, py::object max_length, py::object allow_newlines) {
            std::int64_t max_len = int_arg(max_length, "max_length");
            bool allow_nl = bool_arg(allow_newlines);
            if (!PyUnicode_Check(text.ptr())) throw SecurityError("[-] Input must be a string");
            // The length test comes first and needs no copy of the text.
            if (static_cast<std::int64_t>(PyUnicode_GET_LENGTH(text.ptr())) > max_len)
                throw SecurityError("[-] Text exceeds maximum length of " + std::to_string(max_len));
            std::string in = utf8_pass(py::reinterpret_borrow<py::str>(text));
            std::string out;
            {
                py::gil_scoped_release nogil;
                out = InputSanitizer::sanitize_text(in, max_len, allow_nl);
            }
            return str_from_pass(out);
        },
        py::arg("text"), py::arg("max_length") = 10000, py::arg("allow_newlines") = false,
        "Refuse non-text and over-long input, remove control characters, neutralise literal escape "
        "sequences and trim surrounding whitespace.");
    c.def_static(
        "validate_batch_size",
        [](py::object size, py::object max_batch) {
            std::int64_t mb = int_arg(max_batch, "max_batch");
            if (!PyLong_Check(size.ptr()))
                throw SecurityError("[-] Batch size must be an integer, got " + type_name(size));
            int overflow = 0;
            long long s = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
            if (overflow > 0) s = std::numeric_limits<long long>::max();
            if (overflow < 0) s = std::numeric_limits<long long>::min();
            return InputSanitizer::validate_batch_size(s, mb);
        },
        py::arg("size"), py::arg("max_batch") = 100, "Check a batch size against an upper bound.");
}

VK_BIND(ApiKeyManager) {
    py::class_<ApiKeyManager> c(m, "ApiKeyManager", "Manage API keys with rotation and bounded storage.");
    c.attr("MIN_KEY_LENGTH") = py::int_(ApiKeyManager::MIN_KEY_LENGTH);
    c.def(py::init([](py::object rotation_days, py::object max_keys) {
              return std::make_unique<ApiKeyManager>(int_arg(rotation_days, "rotation_days"),
                                                     int_arg(max_keys, "max_keys"));
          }),
          py::arg("rotation_days") = 30, py::arg("max_keys") = 10000);
    c.def(
        "generate_key",
        [](ApiKeyManager& self, py::object metadata, py::object key_value) {
            if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr()))
                throw TypeError("metadata must be dict or None, not " + type_name(metadata));
            auto kv = text_arg(key_value, "key_value", true);
            // A non-empty dictionary is kept as the caller's own object.
            py::object meta = (!metadata.is_none() && PyDict_Size(metadata.ptr()) > 0) ? metadata : py::dict();
            std::optional<std::string> provided;
            if (kv && PyUnicode_GET_LENGTH(kv->ptr()) > 0) {
                if (PyUnicode_GET_LENGTH(kv->ptr()) < ApiKeyManager::MIN_KEY_LENGTH)
                    throw SecurityError("[-] Provided key must be a string of at least " +
                                        std::to_string(ApiKeyManager::MIN_KEY_LENGTH) + " characters");
                provided = utf8_strict(*kv);
            }
            Value mv(host::wrap(meta));
            std::string key;
            {
                py::gil_scoped_release nogil;
                key = self.generate_key(std::move(mv), view_of(provided));
            }
            py::str out(key);
            OPENSSL_cleanse(key.data(), key.size());
            if (provided) OPENSSL_cleanse(provided->data(), provided->size());
            return out;
        },
        py::arg("metadata") = py::none(), py::arg("key_value") = py::none(),
        "Register a key and return its plain text (the only time it is available).");
    c.def(
        "validate_key",
        [](ApiKeyManager& self, py::object api_key) {
            py::str s = *text_arg(api_key, "api_key", true, false);
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
            if (!p) {  // not encodable (a lone surrogate): never a valid key
                PyErr_Clear();
                return false;
            }
            std::string k(p, static_cast<std::size_t>(n));
            bool ok;
            {
                py::gil_scoped_release nogil;
                ok = self.validate_key(k);
            }
            OPENSSL_cleanse(k.data(), k.size());
            return ok;
        },
        py::arg("api_key"));
    c.def(
        "revoke_key",
        [](ApiKeyManager& self, py::object api_key) {
            py::str s = *text_arg(api_key, "api_key", true, false);
            if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return false;
            std::string k = utf8_strict(s);
            bool ok;
            {
                py::gil_scoped_release nogil;
                ok = self.revoke_key(k);
            }
            OPENSSL_cleanse(k.data(), k.size());
            return ok;
        },
        py::arg("api_key"));
    c.def(
        "cleanup_expired",
        [](ApiKeyManager& self, py::object grace) {
            std::int64_t g = int_arg(grace, "grace_period_days");
            py::gil_scoped_release nogil;
            return self.cleanup_expired(g);
        },
        py::arg("grace_period_days") = 7);
    c.def(
        "_evict_oldest_inactive",
        [](ApiKeyManager& self) {
            py::gil_scoped_release nogil;
            self.evict_oldest_inactive();
        },
        "Evict the oldest inactive key to make room, called under lock.");
    c.def(
        "get_stats",
        [](ApiKeyManager& self) {
            ApiKeyStats s;
            {
                py::gil_scoped_release nogil;
                s = self.get_stats();
            }
            py::dict d;
            d["total_keys"] = s.total_keys;
            d["active_keys"] = s.active_keys;
            d["inactive_keys"] = s.inactive_keys;
            d["at_capacity"] = s.at_capacity;
            return d;
        },
        "Visibility into key store health — same pattern as WorkerPool.get_health().");
    c.def_property(
        "keys",
        [](ApiKeyManager& self) {
            py::dict d;
            for (const auto& [hex, rec] : self.records()) d[py::str(hex)] = record_to_dict(rec);
            return d;
        },
        [](ApiKeyManager& self, py::object v) {
            if (!PyDict_Check(v.ptr())) throw TypeError("keys must be a dict, not " + type_name(v));
            std::vector<std::pair<std::string, ApiKeyRecord>> recs;
            for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
                if (!PyUnicode_Check(kv.first.ptr()))
                    throw TypeError("keys must map digest texts to records, not " + type_name(kv.first));
                recs.emplace_back(utf8_pass(py::reinterpret_borrow<py::str>(kv.first)),
                                  record_from_dict(kv.first, kv.second));
            }
            py::gil_scoped_release nogil;
            self.replace_records(std::move(recs));
        });
    c.def_property_readonly("rotation_days", &ApiKeyManager::rotation_days);
    c.def_property_readonly("max_keys", &ApiKeyManager::max_keys);
    c.def(
        "_set_clock",
        [](ApiKeyManager& self, py::object when) {
            if (when.is_none()) self.set_clock(std::nullopt);
            else self.set_clock(from_datetime(when, "now"));
        },
        py::arg("now"),
        "Test hook: pin this registry's clock to a local date-time without time zone (None: the wall clock "
        "again).");
}
