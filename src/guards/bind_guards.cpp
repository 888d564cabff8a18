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
#include "core/host/kit.hpp"

#include <limits>
#include <optional>
#include <string>

#include "core/secret.hpp"
#include "guards/api_keys.hpp"
#include "guards/input_sanitizer.hpp"
#include "guards/rate_limiter.hpp"

namespace py = pybind11;
using namespace vk;

namespace {

using host::int_saturating;
using host::str_from_pass;
using host::text_arg;
using host::truth;
using host::type_name;
using host::utf8_pass;

// An absent key stays absent, so the limiter can tell None from an empty string, which is a key
// like another.
std::optional<std::string> key_arg(py::handle v, const char* name) {
    auto s = text_arg(v, name, false);
    if (!s) return std::nullopt;
    return utf8_pass(*s);
}

// The view points into the caller's string. That optional must be a local that outlives the
// guard's call, never a temporary.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// A key the host passed, held as a secret: wiped when the call ends, however it ends.
// Nullopt when the text cannot be UTF-8 (a lone surrogate).
std::optional<Secret> secret_arg(const py::str& s) {
    // The returned buffer belongs to the str object and is not freed here. The length is passed on
    // explicitly so that a key with a zero byte inside is not cut short.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        // The failed encoding leaves a Python exception pending. It has to be cleared before a
        // normal return, or it would surface in some later, unrelated call.
        PyErr_Clear();
        return std::nullopt;
    }
    return Secret(p, static_cast<std::size_t>(n));
}

// ---- ApiKeyManager records ----

using LocalTimeCodec = host::HostCodec<NaiveLocalTime>;

// A record from the host's dict of it. The dict form itself is the record's
// field table; reading one back has rules of its own: created_at must be
// there, a missing or None last_used is unset, a missing or None metadata is
// an empty dict, and a missing is_active means inactive.
ApiKeyRecord record_from_dict(py::handle key, py::handle v) {
    // Errors name the entry and the field, so a bad date under key 'ab' is reported at
    // keys['ab']['created_at'].
    std::string where = "keys[" + host::repr(key) + "]";
    // A dict subclass is accepted for a record, unlike the metadata argument of generate_key,
    // which must be exactly a dict.
    if (!PyDict_Check(v.ptr())) throw TypeError(where + " must be a dict, not " + type_name(v));
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    ApiKeyRecord r;
    // Tested before the read so that a missing field raises ValueError with the entry's name
    // rather than a bare KeyError.
    if (!d.contains("created_at")) throw ValueError(where + " has no 'created_at'");
    r.created_at = LocalTimeCodec::from(d["created_at"], where + "['created_at']");
    if (d.contains("last_used") && !d["last_used"].is_none())
        r.last_used = LocalTimeCodec::from(d["last_used"], where + "['last_used']");
    // Both the missing and the None case end in a new dict of this record's own, which keeps the
    // rule that metadata is never None.
    py::object meta = d.contains("metadata") ? py::reinterpret_borrow<py::object>(d["metadata"]) : py::dict();
    if (meta.is_none()) meta = py::dict();
    r.metadata = Value(host::wrap(meta));
    // This overrides the struct's default of true: a dict holding only created_at gives an
    // inactive record. contains() runs first so that the lookup cannot raise on a missing field.
    r.is_active = d.contains("is_active") && truth(d["is_active"]);
    return r;
}

}  // namespace

VK_BIND(RateLimiter) {
    py::class_<RateLimiter, std::shared_ptr<RateLimiter>> c(m, "RateLimiter",
                              "Token bucket rate limiter.\n\n"
                              "Supports two modes:\n"
                              "  - global (per_key=False): one shared bucket for all requests\n"
                              "  - per-key (per_key=True): an independent bucket per key (e.g. peer\n"
                              "    address, agent id) so one noisy peer cannot exhaust capacity for others");
    // Real numbers are truncated, so a rate of 59.9 becomes 59 requests per minute. Arguments are
    // converted before the limiter is built, and a bad one leaves no object behind.
    c.def(py::init([](py::object rpm, py::object per_key, py::object max_keys) {
              return std::make_shared<RateLimiter>(int_saturating(rpm, "requests_per_minute"), truth(per_key),
                                                   int_saturating(max_keys, "max_keys"));
          }),
          py::arg("requests_per_minute") = 60, py::arg("per_key") = false, py::arg("max_keys") = 1000);
    c.def(
        "acquire",
        [](RateLimiter& self, py::object key) {
            // The key is copied into k while the GIL is held, and the limiter sees only a view of
            // it. k must stay alive until nogil returns.
            auto k = key_arg(key, "key");
            return host::nogil([&] { return self.acquire(view_of(k)); });
        },
        py::arg("key") = py::none(), "Take one token if one is available; never waits.");
    // With no Python argument to convert, the member can be bound directly and the guard releases
    // the GIL for the whole call. The result is turned into a Python object after the guard has
    // ended.
    c.def("_acquire_global", &RateLimiter::acquire_global, py::call_guard<py::gil_scoped_release>());
    c.def(
        "_acquire_keyed",
        [](RateLimiter& self, py::object key) {
            // Unlike acquire, this takes no None: the result of text_arg is dereferenced without a
            // test.
            std::string k = utf8_pass(*text_arg(key, "key", false, false));
            return host::nogil([&] { return self.acquire_keyed(k); });
        },
        py::arg("key"));
    c.def("_evict_oldest_bucket", &RateLimiter::evict_oldest_bucket, py::call_guard<py::gil_scoped_release>(),
          "Evict the least-recently-refilled bucket to bound memory use.");
    c.def(
        "get_wait_time",
        [](RateLimiter& self, py::object key) {
            auto k = key_arg(key, "key");
            return host::nogil([&] { return self.get_wait_time(view_of(k)); });
        },
        py::arg("key") = py::none(),
        "Seconds until at least 1 token will be available.\n\nUseful for callers that want to back off.");
    // The inner call finishes and the GIL is back before to_dict starts to build Python objects.
    c.def(
        "get_stats", [](RateLimiter& self) { return host::to_dict(host::nogil([&] { return self.get_stats(); })); },
        "Visibility into limiter state");
    c.def_property_readonly("requests_per_minute", &RateLimiter::requests_per_minute);
    c.def_property_readonly("per_key", &RateLimiter::per_key);
    c.def_property_readonly("max_keys", &RateLimiter::max_keys);
    c.def_property_readonly("tokens", &RateLimiter::tokens);
    c.def_property_readonly("last_refill", &RateLimiter::last_refill);
    // The dict is new on each read, so adding or removing entries does not touch the limiter.
    // str_from_pass reverses utf8_pass, which lets a key with a lone surrogate read back as the
    // same text.
    c.def_property_readonly("_buckets", [](RateLimiter& self) {
        py::dict d;
        for (const auto& [k, b] : self.buckets()) d[str_from_pass(k)] = host::to_dict(b);
        return d;
    });
    c.def(
        "_set_clock",
        [](RateLimiter& self, py::object t) { self.set_clock(host::opt_float(t)); }, py::arg("epoch_seconds"),
        "Test hook: pin this limiter's clock to the given epoch seconds (None: the wall clock again).");
}

VK_BIND(InputSanitizer) {
    py::class_<InputSanitizer, std::shared_ptr<InputSanitizer>> c(m, "InputSanitizer", "Sanitize and validate inputs.");
    // The two control-character classes, compiled once when the class is made.
    py::object re_compile = py::module_::import("re").attr("compile");
    // The patterns are shown to Python as compiled objects, but sanitize_text below runs the C++
    // code without them. Assigning other patterns to these attributes does not change what is
    // removed.
    c.attr("_CONTROL_CHARS_PATTERN") = re_compile(InputSanitizer::kControlCharsPattern);
    c.attr("_CONTROL_CHARS_ALLOW_WHITESPACE") = re_compile(InputSanitizer::kControlCharsAllowWhitespace);
    c.def(py::init<>());
    c.def_static(
        "sanitize_text",
        [](py::object text, py::object max_length, py::object allow_newlines) {
            // The limits are converted before the text is looked at, so a bad max_length is
            // reported even when text is wrong too.
            std::int64_t max_len = int_saturating(max_length, "max_length");
            bool allow_nl = truth(allow_newlines);
            // Wrong types raise SecurityError here, not TypeError, the same class as for over-long
            // text. The length counts code points, not bytes: 10000 two-byte characters pass a
            // limit of 10000, although they take 20000 bytes as UTF-8, and 10001 fail. With a
            // negative limit even empty text is refused.
            if (!PyUnicode_Check(text.ptr())) throw SecurityError("[-] Input must be a string");
            // The length test comes first and needs no copy of the text.
            if (static_cast<std::int64_t>(PyUnicode_GET_LENGTH(text.ptr())) > max_len)
                throw SecurityError("[-] Text exceeds maximum length of " + std::to_string(max_len));
            // Encoding waits until the length is accepted, so over-long input is never copied. The
            // cleaned text goes back through str_from_pass, the matching decoder.
            std::string in = utf8_pass(py::reinterpret_borrow<py::str>(text));
            return str_from_pass(host::nogil([&] { return InputSanitizer::sanitize_text(in, max_len, allow_nl); }));
        },
        py::arg("text"), py::arg("max_length") = 10000, py::arg("allow_newlines") = false,
        "Refuse non-text and over-long input, remove control characters, neutralise literal escape "
        "sequences and trim surrounding whitespace.");
    c.def_static(
        "validate_batch_size",
        [](py::object size, py::object max_batch) {
            std::int64_t mb = int_saturating(max_batch, "max_batch");
            // The size itself is not truncated as max_batch is: 2.5 is refused as a size but read
            // as 2 for the bound.
            auto s = host::exact_int(size);
            if (!s) throw SecurityError("[-] Batch size must be an integer, got " + type_name(size));
            return InputSanitizer::validate_batch_size(*s, mb);
        },
        py::arg("size"), py::arg("max_batch") = 100, "Check a batch size against an upper bound.");
}

// Plain keys cross this binding as Secret objects. Each is built with the GIL held, kept as a
// local of the lambda and passed to the registry as a view, so it must outlive the nogil call.
VK_BIND(ApiKeyManager) {
    py::class_<ApiKeyManager, std::shared_ptr<ApiKeyManager>> c(m, "ApiKeyManager", "Manage API keys with rotation and bounded storage.");
    // Python gets a copy of the constant. Assigning to the attribute does not move the length
    // check in generate_key, which reads the C++ value.
    c.attr("MIN_KEY_LENGTH") = py::int_(ApiKeyManager::MIN_KEY_LENGTH);
    c.def(py::init([](py::object rotation_days, py::object max_keys) {
              return std::make_shared<ApiKeyManager>(int_saturating(rotation_days, "rotation_days"),
                                                     int_saturating(max_keys, "max_keys"));
          }),
          py::arg("rotation_days") = 30, py::arg("max_keys") = 10000);
    c.def(
        "generate_key",
        [](ApiKeyManager& self, py::object metadata, py::object key_value) {
            // The exact type is required, so an OrderedDict is refused although it is a dict.
            if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr()))
                throw host::must_be("metadata", "dict or None", metadata);
            auto kv = text_arg(key_value, "key_value", true);
            // A non-empty dictionary is kept as the caller's own object.
            py::object meta = (!metadata.is_none() && PyDict_Size(metadata.ptr()) > 0) ? metadata : py::dict();
            // Declared outside the nogil lambda because the registry receives a view into it.
            std::optional<Secret> provided;
            // An empty key_value counts as none given, and the registry makes a fresh key.
            // Otherwise 15 characters raise SecurityError and 16 pass this check, counted in code
            // points, not UTF-8 bytes.
            if (kv && PyUnicode_GET_LENGTH(kv->ptr()) > 0) {
                if (PyUnicode_GET_LENGTH(kv->ptr()) < ApiKeyManager::MIN_KEY_LENGTH)
                    throw SecurityError("[-] Provided key must be a string of at least " +
                                        std::to_string(ApiKeyManager::MIN_KEY_LENGTH) + " characters");
                provided = secret_arg(*kv);
                if (!provided) (void)host::utf8(*kv);  // raises the host's UnicodeEncodeError
            }
            // Wrapping touches a Python object and so happens before the GIL is released. The
            // finished value is then moved into the registry's call.
            Value mv(host::wrap(meta));
            Secret key = host::nogil([&] {
                return self.generate_key(std::move(mv), provided ? std::optional(provided->view()) : std::nullopt);
            });
            // The text is decoded from UTF-8 with its explicit size, so a provided key comes back
            // equal to what was passed, even with a zero byte inside.
            return py::str(key.data(), key.size());
        },
        py::arg("metadata") = py::none(), py::arg("key_value") = py::none(),
        "Register a key and return its plain text (the only time it is available).");
    c.def(
        "validate_key",
        [](ApiKeyManager& self, py::object api_key) {
            auto k = secret_arg(*text_arg(api_key, "api_key", true, false));
            if (!k) return false;  // not encodable (a lone surrogate): never a valid key
            return host::nogil([&] { return self.validate_key(k->view()); });
        },
        py::arg("api_key"), "True when the key is registered, active and not past its rotation age.");
    c.def(
        "revoke_key",
        [](ApiKeyManager& self, py::object api_key) {
            // Unencodable text is treated differently from validate_key: there it gives False,
            // here it raises.
            py::str s = *text_arg(api_key, "api_key", true, false);
            // Empty text is answered at once, without making a secret or asking the registry.
            if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return false;
            auto k = secret_arg(s);
            // The raise leaves the lambda, so k holds a value whenever the line below dereferences
            // it.
            if (!k) (void)host::utf8(s);  // raises the host's UnicodeEncodeError
            return host::nogil([&] { return self.revoke_key(k->view()); });
        },
        py::arg("api_key"), "Deactivates a registered key; False when it is unknown.");
    c.def(
        "cleanup_expired",
        [](ApiKeyManager& self, py::object grace) {
            // Converted with the GIL held, as it may call into the Python number; the sweep itself
            // then runs without it.
            std::int64_t g = int_saturating(grace, "grace_period_days");
            return host::nogil([&] { return self.cleanup_expired(g); });
        },
        py::arg("grace_period_days") = 7,
        "Removes inactive keys older than rotation_days + grace_period_days; returns how many went.");
    c.def("_evict_oldest_inactive", &ApiKeyManager::evict_oldest_inactive, py::call_guard<py::gil_scoped_release>(),
          "Evict the oldest inactive key to make room, called under lock.");
    c.def(
        "get_stats", [](ApiKeyManager& self) { return host::to_dict(host::nogil([&] { return self.get_stats(); })); },
        "Visibility into key store health — same pattern as WorkerPool.get_health().");
    // Reading gives a snapshot and assigning replaces the whole registry. Editing the returned
    // dict changes nothing until it is assigned back.
    c.def_property(
        "keys",
        [](ApiKeyManager& self) {
            py::dict d;
            // records() returns its vector by value, so the Python dicts are built from a copy and
            // the registry can change meanwhile.
            for (const auto& [hex, rec] : self.records()) d[py::str(hex)] = host::to_dict(rec);
            return d;
        },
        [](ApiKeyManager& self, py::object v) {
            // Every entry is converted into recs before the registry is touched, so one bad record
            // raises and leaves the existing keys in place.
            if (!PyDict_Check(v.ptr())) throw host::must_be("keys", "a dict", v);
            std::vector<std::pair<std::string, ApiKeyRecord>> recs;
            for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
                if (!PyUnicode_Check(kv.first.ptr())) throw host::must_be("keys", "a mapping of digest texts to records", kv.first);
                // The digest text is not checked here. utf8_pass lets even a lone surrogate
                // through, so it is replace_records that refuses it, with the same ValueError as
                // any other malformed digest. Python dicts keep insertion order, and recs carries
                // that order into the registry.
                recs.emplace_back(utf8_pass(py::reinterpret_borrow<py::str>(kv.first)),
                                  record_from_dict(kv.first, kv.second));
            }
            host::nogil([&] { self.replace_records(std::move(recs)); });
        });
    c.def_property_readonly("rotation_days", &ApiKeyManager::rotation_days);
    c.def_property_readonly("max_keys", &ApiKeyManager::max_keys);
    c.def(
        "_set_clock",
        [](ApiKeyManager& self, py::object when) {
            // None is handled first because the codec is meant for date-times. Any other value
            // goes to the codec, whose errors name the argument as "now".
            if (when.is_none()) self.set_clock(std::nullopt);
            else self.set_clock(LocalTimeCodec::from(when, "now"));
        },
        py::arg("now"),
        "Test hook: pin this registry's clock to a local date-time without time zone (None: the wall clock "
        "again).");
}
