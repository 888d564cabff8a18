// Registry of API keys with rotation and bounded storage. Keys are held only
// as the SHA-256 digest of their UTF-8 text; the plain key is seen once, when
// generate_key() returns it, and is never logged. Lookups compare digests in
// constant time.
//
// Times are local wall-clock date-times without time zone, held as
// microseconds since 1970-01-01T00:00 of that local calendar; ages are whole
// days of the difference, taken downward.
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/fields.hpp"
#include "core/secret.hpp"
#include "core/value.hpp"

namespace vk {

using KeyDigest = std::array<unsigned char, 32>;

struct ApiKeyRecord {
    NaiveLocalTime created_at;
    std::optional<NaiveLocalTime> last_used;  // set by a successful validation
    Value metadata;                           // the caller's dictionary, kept as given (never None)
    bool is_active = true;

    static constexpr auto fields() {
        using R = ApiKeyRecord;
        return std::tuple{field("created_at", &R::created_at), field("last_used", &R::last_used),
                          field("metadata", &R::metadata), field("is_active", &R::is_active)};
    }
};

struct ApiKeyStats {
    std::int64_t total_keys = 0;
    std::int64_t active_keys = 0;
    std::int64_t inactive_keys = 0;
    bool at_capacity = false;

    static constexpr auto fields() {
        using S = ApiKeyStats;
        return std::tuple{field("total_keys", &S::total_keys), field("active_keys", &S::active_keys),
                          field("inactive_keys", &S::inactive_keys), field("at_capacity", &S::at_capacity)};
    }
};

class ApiKeyManager {
public:
    static constexpr std::int64_t MIN_KEY_LENGTH = 16;
    static constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

    explicit ApiKeyManager(std::int64_t rotation_days = 30, std::int64_t max_keys = 10000);
    ApiKeyManager(const ApiKeyManager&) = delete;
    ApiKeyManager& operator=(const ApiKeyManager&) = delete;

    // Registers a key and returns its text: key_value unchanged when given and
    // non-empty (at least MIN_KEY_LENGTH code points, else SecurityError), a
    // fresh 43-character URL-safe key of 32 random bytes otherwise.
    // key_value is UTF-8 and must be valid UTF-8. Registering an active key
    // again replaces its metadata and keeps its age; registering a key that was
    // revoked or retired raises SecurityError.
    Secret generate_key(Value metadata = Value(), std::optional<std::string_view> key_value = std::nullopt);
    // Whether the key is registered, active and younger than rotation_days; a
    // successful call stamps last_used, an over-age key is deactivated. Text
    // that is not valid UTF-8 is never valid.
    bool validate_key(std::string_view api_key);
    // validate_key() for a key given by its digest (of valid UTF-8 text, see valid_text()).
    bool validate_digest(const KeyDigest& d);
    // Strict UTF-8: the only key texts a registry ever holds.
    static bool valid_text(std::string_view s);
    // Deactivates a registered key; false when no entry has its digest.
    bool revoke_key(std::string_view api_key);
    // Removes inactive entries aged at least rotation_days + grace_period_days.
    std::int64_t cleanup_expired(std::int64_t grace_period_days = 7);
    // Removes the inactive entry with the earliest created_at (ties: the
    // earliest registered); logs a warning when there is none.
    void evict_oldest_inactive();
    ApiKeyStats get_stats();

    std::int64_t rotation_days() const { return rotation_days_; }
    std::int64_t max_keys() const { return max_keys_; }

    // The registry in insertion order (digest as 64 lowercase hex characters).
    std::vector<std::pair<std::string, ApiKeyRecord>> records();
    // Replaces the whole registry. Throws ValueError for a digest that is not
    // 64 hexadecimal characters.
    void replace_records(std::vector<std::pair<std::string, ApiKeyRecord>> recs);

    // SHA-256 of the text, as 32 bytes and as lowercase hex.
    static KeyDigest digest(std::string_view text);
    static std::string to_hex(const KeyDigest& d);
    // The local wall-clock date-time now.
    static NaiveLocalTime local_now();

    // Test hook: pins "now" to a local date-time; nullopt returns to the wall clock.
    void set_clock(std::optional<NaiveLocalTime> now);

private:
    struct Entry {
        KeyDigest digest;
        ApiKeyRecord rec;
    };
    struct DigestHash {
        std::size_t operator()(const KeyDigest& d) const noexcept;
    };
    struct DigestEq {
        bool operator()(const KeyDigest& a, const KeyDigest& b) const noexcept;
    };
    using Order = std::list<Entry>;
    struct LogLine {
        bool info;  // info level; warning otherwise
        std::string text;
    };
    using Logs = std::vector<LogLine>;

    NaiveLocalTime now_locked() const;
    static std::int64_t age_days(NaiveLocalTime now, NaiveLocalTime created);
    // Entries removed under the lock are handed back to be destroyed after it
    // is released (their metadata may belong to the host).
    void evict_oldest_inactive_locked(Logs& logs, std::vector<Entry>& dropped);
    static void flush(const Logs& logs);

    const std::int64_t rotation_days_;
    const std::int64_t max_keys_;

    std::mutex mu_;
    Order order_;
    std::unordered_map<KeyDigest, Order::iterator, DigestHash, DigestEq> index_;
    std::optional<NaiveLocalTime> pinned_now_;
};

}  // namespace vk
