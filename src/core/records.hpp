// Shared records of the service layers: Message, AsyncTask, AsyncRequest,
// SecureMessage and SecurityConfig. Free-form fields hold a Value, so whatever
// the caller stored comes back unchanged.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/enums.hpp"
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
};

struct AsyncTask {
    Value id, future, created_at, callback;
    Value timeout = Value(30.0);
};

struct AsyncRequest {
    Value request_id, texts, api_key, client_ip, callback, webhook_url;
    Value created_at = Value(wall_time());
    RequestStatus status = RequestStatus::PENDING;
    Value result, error, completed_at;

    double age() const { return wall_time() - created_at.number("-"); }
    bool is_expired() const { return age() > 30; }
};

struct SecureMessage {
    Value id, type, payload, timestamp;
    Value signature = Value(std::string());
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

    bool operator==(const SecurityConfig&) const = default;
};

}  // namespace vk
