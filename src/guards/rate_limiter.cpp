/*
 * Counts tokens lazily: no timer runs, and a bucket is topped up from the time elapsed when a
 * token is next requested. Per-key buckets sit in a list, while a hash map holds an iterator to
 * each entry, so the two must change together. Methods ending in _locked expect the caller to hold
 * the mutex; those that can warn append to a vector, which the public method flushes once the
 * lock's scope has ended.
 */
#include "guards/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk {

namespace {

// Keys arrive as UTF-8 in which a lone surrogate may be encoded as its own
// three bytes (ED A0..BF xx). The logger only takes valid UTF-8, so such a code
// point is written as "\udXXX" in a log line, the way Python escapes it.
std::string printable_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (c == 0xED && i + 2 < key.size() && (static_cast<unsigned char>(key[i + 1]) & 0xE0) == 0xA0) {
            unsigned cp = 0xD000 | ((static_cast<unsigned char>(key[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(key[i + 2]) & 0x3F);
            out += "\\u";
            for (int s = 12; s >= 0; s -= 4) out += hex[(cp >> s) & 15];
            i += 2;
        } else {
            out += key[i];
        }
    }
    return out;
}

// Callers without a key share one bucket with anyone who passes "_default" literally. The result
// may view the caller's text, so it must not outlive it.
std::string_view bucket_key(std::optional<std::string_view> key) {
    if (!key || key->empty()) return RateLimiter::kDefaultKey;
    return *key;
}

}  // namespace

RateLimiter::RateLimiter(std::int64_t requests_per_minute, bool per_key, std::int64_t max_keys)
    : rpm_(requests_per_minute),
      per_key_(per_key),
      max_keys_(max_keys),
      capacity_(static_cast<double>(requests_per_minute)),
      rate_(static_cast<double>(requests_per_minute) / 60.0) {
    // A positive value also guarantees a capacity of at least 1 and a nonzero rate, which
    // get_wait_time() divides by.
    if (requests_per_minute <= 0)
        throw ValueError("[-] requests_per_minute must be > 0, got " + std::to_string(requests_per_minute));
    // The shared bucket starts full, so a limit of 60 allows a burst of 60 at once. In per-key
    // mode buckets appear on first use instead.
    if (!per_key_) {
        global_.tokens = capacity_;
        global_.last_refill = wall_time();
    }
}

double RateLimiter::now_locked() const { return pinned_now_ ? *pinned_now_ : wall_time(); }

void RateLimiter::flush(const Logs& logs) {
    for (const auto& line : logs) io::log_warning(line);
}

// Refills first, then tries to take a token. At 60 per minute the rate is 1 per second, so a
// bucket holding 0.4 tokens has 0.9 after half a second and refuses; the 0.9 is kept and counts
// towards the next call. The key only serves the per-key warning.
bool RateLimiter::refill_and_take_locked(TokenBucket& b, double now, std::string_view key, Logs& logs) {
    double elapsed = now - b.last_refill;
    if (elapsed < 0) {
        std::string amount = pyfmt::format(-elapsed, ".3f");
        if (per_key_)
            logs.push_back("[!] RateLimiter[" + printable_key(key) + "]: clock moved backward by " + amount +
                           "s \u2014 ignoring interval");
        else
            logs.push_back("[!] RateLimiter: system clock moved backward by " + amount +
                           "s \u2014 ignoring this interval for refill");
        // A negative interval would take tokens away.
        elapsed = 0.0;
    }
    b.tokens = std::min(capacity_, b.tokens + elapsed * rate_);
    // Stored even after a backward jump, so refilling resumes from the new time rather than
    // stalling until the clock catches up with the old one.
    b.last_refill = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    return false;
}

bool RateLimiter::acquire_global_locked(Logs& logs) {
    return refill_and_take_locked(global_, now_locked(), {}, logs);
}

bool RateLimiter::acquire_keyed_locked(std::string_view key, Logs& logs) {
    // One reading serves both the new bucket and its refill, so a bucket just created sees zero
    // elapsed time.
    const double now = now_locked();
    std::string k(key);
    auto it = index_.find(k);
    if (it == index_.end()) {
        // Evicting before inserting keeps the new bucket from being the victim. An evicted key
        // loses its history and starts with a full bucket if it returns.
        if (static_cast<std::int64_t>(index_.size()) >= max_keys_) evict_oldest_bucket_locked();
        order_.emplace_back(k, TokenBucket{capacity_, now});
        // List iterators stay valid while other entries come and go, so the index can hold them.
        // The key was copied into the list above, so it can be moved here.
        it = index_.emplace(std::move(k), std::prev(order_.end())).first;
    }
    return refill_and_take_locked(it->second->second, now, key, logs);
}

// Scans the whole list for the oldest last_refill. Refused requests update that time too, so the
// victim is the key that has gone longest without asking, by the limiter's clock.
void RateLimiter::evict_oldest_bucket_locked() {
    // The list is empty on a fresh limiter, or when max_keys is 0 or less and the first key
    // arrives.
    if (order_.empty()) return;
    auto victim = order_.begin();
    for (auto it = std::next(order_.begin()); it != order_.end(); ++it)
        if (it->second.last_refill < victim->second.last_refill) victim = it;  // ties: earliest inserted goes
    // The index entry goes first because its key is read from the list node that the next line
    // destroys.
    index_.erase(victim->first);
    order_.erase(victim);
}

bool RateLimiter::acquire(std::optional<std::string_view> key) {
    Logs logs;
    bool ok;
    {
        std::lock_guard lk(mu_);
        ok = per_key_ ? acquire_keyed_locked(bucket_key(key), logs) : acquire_global_locked(logs);
    }
    flush(logs);
    return ok;
}

// The mode is const, so this check and its counterpart below need no lock.
void RateLimiter::require_global(const char* attr) const {
    if (per_key_) throw AttributeError(std::string("'RateLimiter' object has no attribute '") + attr + "'");
}

void RateLimiter::require_per_key(const char* attr) const {
    if (!per_key_) throw AttributeError(std::string("'RateLimiter' object has no attribute '") + attr + "'");
}

bool RateLimiter::acquire_global() {
    require_global("tokens");
    Logs logs;
    bool ok;
    {
        std::lock_guard lk(mu_);
        ok = acquire_global_locked(logs);
    }
    flush(logs);
    return ok;
}

// Uses the key exactly as given: an empty key gets a bucket of its own here, whereas acquire()
// sends it to the default one.
bool RateLimiter::acquire_keyed(std::string_view key) {
    require_per_key("_buckets");
    Logs logs;
    bool ok;
    {
        std::lock_guard lk(mu_);
        ok = acquire_keyed_locked(key, logs);
    }
    flush(logs);
    return ok;
}

void RateLimiter::evict_oldest_bucket() {
    require_per_key("_buckets");
    std::lock_guard lk(mu_);
    evict_oldest_bucket_locked();
}

// The bucket's count as a refill at `now` would leave it, without touching the
// bucket. A clock that moved backward adds nothing.
double RateLimiter::projected_tokens_locked(const TokenBucket& b, double now) const {
    double elapsed = std::max(0.0, now - b.last_refill);
    return std::min(capacity_, b.tokens + elapsed * rate_);
}

double RateLimiter::get_wait_time(std::optional<std::string_view> key) {
    double t;
    {
        std::lock_guard lk(mu_);
        const double now = now_locked();
        if (per_key_) {
            auto it = index_.find(std::string(bucket_key(key)));
            // An unseen key counts as full, as its bucket would be on creation, so the wait is
            // zero.
            t = it == index_.end() ? capacity_ : projected_tokens_locked(it->second->second, now);
        } else {
            t = projected_tokens_locked(global_, now);
        }
    }
    if (t >= 1.0) return 0.0;
    // With 30 requests per minute the rate is 0.5 per second; 0.25 tokens then give 0.75 / 0.5 =
    // 1.5 seconds.
    return (1.0 - t) / rate_;
}

RateLimiterStats RateLimiter::get_stats() {
    std::lock_guard lk(mu_);
    RateLimiterStats s;
    s.mode = per_key_ ? "per_key" : "global";
    s.requests_per_minute = rpm_;
    if (per_key_) {
        s.tracked_keys = static_cast<std::int64_t>(index_.size());
        s.max_keys = max_keys_;
    } else {
        // round(tokens, 2): the correctly rounded two-decimal text read back.
        s.current_tokens = std::strtod(pyfmt::format(global_.tokens, ".2f").c_str(), nullptr);
    }
    return s;
}

double RateLimiter::tokens() {
    require_global("tokens");
    std::lock_guard lk(mu_);
    return global_.tokens;
}

double RateLimiter::last_refill() {
    require_global("last_refill");
    std::lock_guard lk(mu_);
    return global_.last_refill;
}

std::vector<std::pair<std::string, TokenBucket>> RateLimiter::buckets() {
    require_per_key("_buckets");
    std::lock_guard lk(mu_);
    // The copy is finished before the lock is released, so later requests do not change what the
    // caller holds.
    return {order_.begin(), order_.end()};
}

void RateLimiter::set_clock(std::optional<double> epoch_seconds) {
    // A NaN or infinite time would poison every bucket's refill (no limit at all).
    if (epoch_seconds && !std::isfinite(*epoch_seconds))
        throw ValueError("epoch_seconds must be a finite number or None, got " + pyfmt::repr(*epoch_seconds));
    // Buckets keep their old timestamps, so pinning an earlier time makes the next acquire on each
    // take the backward-clock path.
    std::lock_guard lk(mu_);
    pinned_now_ = epoch_seconds;
}

}  // namespace vk
