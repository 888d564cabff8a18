// Shared records of the service layers: Message, AsyncTask, AsyncRequest,
// SecureMessage and SecurityConfig. Free-form fields hold a Value, so whatever
// the caller stored comes back unchanged.
#pragma once
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/enums.hpp"
#include "core/fields.hpp"
#include "core/value.hpp"

namespace vk {

// Python-like equality of two values (1 == 1.0, True == 1); host objects are
// compared by the host through a hook the binding layer installs.
bool values_equal(const Value& a, const Value& b);
using HostEqualHook = bool (*)(const Value&, const Value&);
void set_host_equal_hook(HostEqualHook h);

// A message priority as stored: normally a MessagePriority member, but the
// record keeps whatever it was given.
struct PriorityField {
    std::optional<MessagePriority> member = MessagePriority::NORMAL;
    Value other;  // used when member is empty
    // The member's value 0..3; AttributeError when the field holds no member.
    int value() const;
};

struct Message {
    Value id, type, sender, recipient, payload, timestamp;
    PriorityField priority;
    Value callback;
    Value retry_count = Value(std::int64_t{0});
    Value max_retries = Value(std::int64_t{3});
    Value timeout = Value(30.0);
    Value created_at = Value(wall_time());
    Value trust = Value(1.0);

    double age() const;
    // Expired when age > timeout; an expired message loses 0.1 trust per check.
    bool is_expired();
    bool proper_trust() const;
    void degrade_trust();
    // The record's orderings: by priority value, then created_at; equality by id.
    bool less(const Message& o) const;
    bool equal(const Message& o) const { return values_equal(id, o.id); }
    // Text of the type field, or empty when the type is not text.
    std::string type_text() const { return type.text() ? *type.text() : std::string(); }
    std::string id_text() const { return id.text() ? *id.text() : std::string(); }

    static constexpr auto fields() {
        using M = Message;
        return std::tuple{field("id", &M::id), field("type", &M::type), field("sender", &M::sender),
                          field("recipient", &M::recipient), field("payload", &M::payload),
                          field("timestamp", &M::timestamp), field("priority", &M::priority),
                          field("callback", &M::callback), field("retry_count", &M::retry_count),
                          field("max_retries", &M::max_retries), field("timeout", &M::timeout),
                          field("created_at", &M::created_at), field("trust", &M::trust)};
    }
};

struct AsyncTask {
    Value id, future, created_at, callback;
    Value timeout = Value(30.0);

    static constexpr auto fields() {
        using T = AsyncTask;
        return std::tuple{field("id", &T::id), field("future", &T::future), field("created_at", &T::created_at),
                          field("callback", &T::callback), field("timeout", &T::timeout)};
    }
};

// A lock for a record that threads and the host read and write at once: each
// field is read or replaced whole under it. A copy of the record gets a fresh lock.
struct FieldLock {
    mutable std::mutex m;
    FieldLock() = default;
    FieldLock(const FieldLock&) {}
    FieldLock& operator=(const FieldLock&) { return *this; }
};

// The age after which a request counts as expired; tests may scale it
// (set_request_expiry_seconds), the system never does.
double request_expiry_seconds();
void set_request_expiry_seconds(double s);

struct AsyncRequest {
    Value request_id, texts, api_key, client_ip, callback, webhook_url;
    Value created_at = Value(wall_time());
    RequestStatus status = RequestStatus::PENDING;
    Value result, error, completed_at;
    // Held for each read or change of a field (the result queue's threads and the
    // host share the record). Never held while a host object is dropped.
    FieldLock lock;

    // A copy of one field, taken under the lock.
    template <class M> M get(M AsyncRequest::*m) const {
        std::lock_guard<std::mutex> g(lock.m);
        return this->*m;
    }
    // Replaces a field; the old value is handed back, to be dropped after the
    // caller's own locks are released.
    template <class M> M swap_in(M AsyncRequest::*m, M v) {
        std::lock_guard<std::mutex> g(lock.m);
        std::swap(this->*m, v);
        return v;
    }

    double age() const { return wall_time() - get(&AsyncRequest::created_at).number("-"); }
    bool is_expired() const { return age() > request_expiry_seconds(); }

    static constexpr auto fields() {
        using R = AsyncRequest;
        return std::tuple{field("request_id", &R::request_id), field("texts", &R::texts),
                          field("api_key", &R::api_key), field("client_ip", &R::client_ip),
                          field("callback", &R::callback), field("webhook_url", &R::webhook_url),
                          field("created_at", &R::created_at), field("status", &R::status),
                          field("result", &R::result), field("error", &R::error),
                          field("completed_at", &R::completed_at)};
    }
};

struct SecureMessage {
    Value id, type, payload, timestamp;
    Value signature = Value(std::string());

    static constexpr auto fields() {
        using S = SecureMessage;
        return std::tuple{field("id", &S::id), field("type", &S::type), field("payload", &S::payload),
                          field("timestamp", &S::timestamp), field("signature", &S::signature)};
    }
};

// Guards a record's text lists while threads other than the host's read them;
// a copy of the record gets a lock of its own, and records compare equal
// whatever their locks.
struct ListsLock {
    mutable std::shared_mutex mu;
    ListsLock() = default;
    ListsLock(const ListsLock&) {}
    ListsLock& operator=(const ListsLock&) { return *this; }
    bool operator==(const ListsLock&) const { return true; }
};

struct SecurityConfig {
    std::int64_t max_text_length = 10000;
    std::int64_t max_queue_size = 100;
    std::int64_t max_pending_tasks = 50;
    std::int64_t rate_limit_requests = 60;
    std::int64_t rate_limit_window = 60;
    double request_timeout = 30.0;
    std::int64_t max_concurrent = 10;
    bool enable_auth = true;
    std::vector<std::string> allowed_ips;
    std::vector<std::string> blocklisted_ips;
    bool require_api_key = true;
    std::int64_t api_key_rotation_days = 30;
    bool admin_bypass_rate_limit = true;
    bool admin_bypass_ip_check = false;
    bool enforce_admin_ip_whitelist = true;
    std::vector<std::string> admin_allowed_ips;
    std::int64_t admin_rate_limit = 300;
    bool log_all_admin_actions = true;
    double min_start_interval = 5.0;
    std::int64_t max_consecutive_failures = 3;
    double max_cpu_percent = 99.0;
    double max_memory_percent = 95.0;
    std::int64_t min_disk_space_mb = 100;
    bool rate_limit_per_ip = true;
    bool require_bootstrap_auth = false;
    std::optional<std::string> bootstrap_token_hash;
    // Held by every edit of the three lists and by readers on other threads.
    ListsLock lists_lock;

    bool operator==(const SecurityConfig&) const = default;

    static constexpr auto fields() {
        using S = SecurityConfig;
        return std::tuple{
            field("max_text_length", &S::max_text_length), field("max_queue_size", &S::max_queue_size),
            field("max_pending_tasks", &S::max_pending_tasks), field("rate_limit_requests", &S::rate_limit_requests),
            field("rate_limit_window", &S::rate_limit_window), field("request_timeout", &S::request_timeout),
            field("max_concurrent", &S::max_concurrent), field("enable_auth", &S::enable_auth),
            field("allowed_ips", &S::allowed_ips), field("blocklisted_ips", &S::blocklisted_ips),
            field("require_api_key", &S::require_api_key), field("api_key_rotation_days", &S::api_key_rotation_days),
            field("admin_bypass_rate_limit", &S::admin_bypass_rate_limit),
            field("admin_bypass_ip_check", &S::admin_bypass_ip_check),
            field("enforce_admin_ip_whitelist", &S::enforce_admin_ip_whitelist),
            field("admin_allowed_ips", &S::admin_allowed_ips), field("admin_rate_limit", &S::admin_rate_limit),
            field("log_all_admin_actions", &S::log_all_admin_actions),
            field("min_start_interval", &S::min_start_interval),
            field("max_consecutive_failures", &S::max_consecutive_failures),
            field("max_cpu_percent", &S::max_cpu_percent), field("max_memory_percent", &S::max_memory_percent),
            field("min_disk_space_mb", &S::min_disk_space_mb), field("rate_limit_per_ip", &S::rate_limit_per_ip),
            field("require_bootstrap_auth", &S::require_bootstrap_auth),
            field("bootstrap_token_hash", &S::bootstrap_token_hash)};
    }
};

}  // namespace vk
