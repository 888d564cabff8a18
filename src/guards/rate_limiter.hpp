// Token-bucket rate limiter: one shared bucket for every request (global
// mode) or one independent bucket per key (per-key mode), so that one noisy
// peer cannot use up the capacity of the others.
//
// A request costs one token; tokens flow back continuously at
// requests_per_minute / 60 per second up to requests_per_minute. acquire()
// answers at once and never waits for a token. Every operation holds the
// limiter's mutex for its whole body; warnings are written to the module
// logger after the mutex is released.
#pragma once
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fields.hpp"

namespace vk {

struct TokenBucket {
    double tokens = 0.0;
    double last_refill = 0.0;  // wall-clock seconds since the Unix epoch

    static constexpr auto fields() {
        return std::tuple{field("tokens", &TokenBucket::tokens), field("last_refill", &TokenBucket::last_refill)};
    }
};

// get_stats(): the fields of the limiter's mode are set, the others left out.
struct RateLimiterStats {
    std::string mode = "global";               // "global" or "per_key"
    std::optional<std::int64_t> tracked_keys;  // per-key mode
    std::optional<std::int64_t> max_keys;      // per-key mode
    std::optional<double> current_tokens;      // global mode, rounded to 2 decimals
    std::int64_t requests_per_minute = 0;

    static constexpr auto fields() {
        using S = RateLimiterStats;
        return std::tuple{field("mode", &S::mode), field_if_set("tracked_keys", &S::tracked_keys),
                          field_if_set("max_keys", &S::max_keys), field_if_set("current_tokens", &S::current_tokens),
                          field("requests_per_minute", &S::requests_per_minute)};
    }
};

class RateLimiter {
public:
    static constexpr const char* kDefaultKey = "_default";

    // Throws ValueError when requests_per_minute is 0 or less.
    explicit RateLimiter(std::int64_t requests_per_minute = 60, bool per_key = false, std::int64_t max_keys = 1000);

    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Takes one token if one is available. A missing or empty key uses the
    // "_default" bucket in per-key mode; global mode ignores the key.
    bool acquire(std::optional<std::string_view> key = std::nullopt);
    // Seconds until at least one token will be available for this key
    // (global mode ignores the key). Creates no bucket and changes nothing.
    double get_wait_time(std::optional<std::string_view> key = std::nullopt);
    RateLimiterStats get_stats();

    // The two halves of acquire() and the eviction step, each taking the lock
    // itself (acquire() runs the same code under one hold of the lock).
    // AttributeError when called in the other mode.
    bool acquire_global();
    bool acquire_keyed(std::string_view key);
    void evict_oldest_bucket();

    std::int64_t requests_per_minute() const { return rpm_; }
    bool per_key() const { return per_key_; }
    std::int64_t max_keys() const { return max_keys_; }
    // Global mode only (AttributeError otherwise).
    double tokens();
    double last_refill();
    // Per-key mode only (AttributeError otherwise): the buckets in insertion order.
    std::vector<std::pair<std::string, TokenBucket>> buckets();

    // Test hook: pins the limiter's clock to the given epoch seconds; nullopt
    // returns it to the wall clock.
    void set_clock(std::optional<double> epoch_seconds);

private:
    using Bucket = std::pair<std::string, TokenBucket>;
    using Logs = std::vector<std::string>;

    double now_locked() const;
    bool refill_and_take_locked(TokenBucket& b, double now, std::string_view key, Logs& logs);
    bool acquire_global_locked(Logs& logs);
    bool acquire_keyed_locked(std::string_view key, Logs& logs);
    void evict_oldest_bucket_locked();
    double projected_tokens_locked(const TokenBucket& b, double now) const;
    void require_global(const char* attr) const;
    void require_per_key(const char* attr) const;
    static void flush(const Logs& logs);

    const std::int64_t rpm_;
    const bool per_key_;
    const std::int64_t max_keys_;
    const double capacity_;
    const double rate_;  // tokens per second

    std::mutex mu_;
    TokenBucket global_;  // global mode
    std::list<Bucket> order_;  // per-key mode, insertion order
    std::unordered_map<std::string, std::list<Bucket>::iterator> index_;
    std::optional<double> pinned_now_;
};

}  // namespace vk
