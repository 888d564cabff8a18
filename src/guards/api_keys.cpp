/*
 * Registers, checks, expires and revokes API keys, holding only the SHA-256 digest of each key
 * beside its record. Entries sit in registration order, and an index maps each digest to its
 * entry; the two change together under one mutex. Key text is checked and hashed before the lock
 * is taken, while log lines and removed entries are gathered under it and printed or released
 * afterwards. Revocation, or a validation that finds a key too old, makes its entry inactive, and
 * cleanup and eviction remove only inactive entries.
 */
#include "guards/api_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/random.hpp"

namespace vk {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    // Each lead byte sets the sequence length and the smallest code point allowed for that length.
    // E2 82 AC, for instance, gives length 3 and builds 0x2, 0x82, then 0x20AC, which is above the
    // minimum 0x800.
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned c = b(i);
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        char32_t cp, min;
        if ((c >> 5) == 6) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if ((c >> 4) == 14) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; min = 0x10000; }
        else return false;
        // Must come before the continuation loop, which would otherwise read past the end of a
        // truncated sequence.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((b(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b(i + k) & 0x3F);
        }
        // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
        // must reach.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::size_t code_points(std::string_view s) {
    // Counts every byte except continuation bytes (10xxxxxx), so C3 A9 counts as one character.
    // The result is a true character count only for valid UTF-8.
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Returns -1 for anything else, uppercase included, so a digest has a single accepted spelling,
// the one to_hex writes.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::size_t ApiKeyManager::DigestHash::operator()(const KeyDigest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // the digest is already uniformly spread
    return h;
}

bool ApiKeyManager::DigestEq::operator()(const KeyDigest& a, const KeyDigest& b) const noexcept {
    // The comparison takes the same time wherever the digests differ, so timing does not reveal
    // how many leading bytes matched.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ApiKeyManager::ApiKeyManager(std::int64_t rotation_days, std::int64_t max_keys)
    : rotation_days_(rotation_days), max_keys_(max_keys) {}

bool ApiKeyManager::valid_text(std::string_view s) { return valid_utf8(s); }

KeyDigest ApiKeyManager::digest(std::string_view text) {
    // Fetched once: an implicit fetch on every call costs more than the digest itself.
    static EVP_MD* const sha256 = [] {
        // If this throws, the static stays uninitialized and the next call tries again. Once
        // fetched, the object is kept for the life of the process.
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!md) throw std::runtime_error("SHA-256 is not available");
        return md;
    }();
    KeyDigest d{};
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), d.data(), &n, sha256, nullptr) != 1 || n != d.size())
        throw std::runtime_error("SHA-256 digest failed");
    return d;
}

std::string ApiKeyManager::to_hex(const KeyDigest& d) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (unsigned char c : d) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

NaiveLocalTime ApiKeyManager::local_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
    std::int64_t secs = us / 1000000, frac = us % 1000000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
    // microsecond becomes second -1 plus 999999.
    if (frac < 0) { frac += 1000000; --secs; }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    // timegm reads the local calendar fields as if they were UTC. The result therefore counts
    // wall-clock time, not a true instant, and must only be compared with other values made the
    // same way.
    return {static_cast<std::int64_t>(timegm(&tm)) * 1000000 + frac};
}

// Reads pinned_now_, so the caller must hold mu_.
NaiveLocalTime ApiKeyManager::now_locked() const { return pinned_now_ ? *pinned_now_ : local_now(); }

std::int64_t ApiKeyManager::age_days(NaiveLocalTime now, NaiveLocalTime created) {
    std::int64_t diff = now.micros - created.micros;  // both are calendar times of this century
    std::int64_t q = diff / kMicrosPerDay;
    // Without this step a creation time one microsecond ahead of now would give age 0; with it the
    // age is -1. A difference of 36 hours gives 1.
    if (diff % kMicrosPerDay != 0 && diff < 0) --q;  // downward, as whole days of a time difference
    return q;
}

void ApiKeyManager::flush(const Logs& logs) {
    for (const auto& l : logs) {
        if (l.info) io::log_info(l.text);
        else io::log_warning(l.text);
    }
}

// An empty optional returns to the system clock.
void ApiKeyManager::set_clock(std::optional<NaiveLocalTime> now) {
    std::lock_guard lk(mu_);
    pinned_now_ = now;
}

// An empty key_value is treated like an absent one and yields a random key. The registry keeps
// only the digest, so the returned Secret is the caller's one chance to keep the key.
Secret ApiKeyManager::generate_key(Value metadata, std::optional<std::string_view> key_value) {
    Secret key;
    if (key_value && !key_value->empty()) {
        if (static_cast<std::int64_t>(code_points(*key_value)) < MIN_KEY_LENGTH)
            throw SecurityError("[-] Provided key must be a string of at least " + std::to_string(MIN_KEY_LENGTH) +
                                " characters");
        if (!valid_utf8(*key_value)) throw ValueError("the provided key is not valid UTF-8 text");
        key = Secret(*key_value);
    } else {
        key = Secret(rnd::token_urlsafe(32));
    }
    if (metadata.is_none()) metadata = Value(json::object());
    const KeyDigest d = digest(key.view());

    Logs logs;
    // Declared outside the locked block, as is old_metadata, so that what they take over is
    // destroyed only after the mutex is released.
    std::vector<Entry> dropped;
    Value old_metadata;
    bool refused = false;
    {
        std::lock_guard lk(mu_);
        auto it = index_.find(d);
        if (it != index_.end() && !it->second->rec.is_active) {
            // A revoked or retired key stays dead: registering it again would
            // bring it back to life with a fresh age.
            refused = true;
        } else {
            if (it != index_.end())
                logs.push_back({false, "[!] generate_key: key hash collision with an already-active key \u2014 "
                                       "overwriting metadata"});
            // `it` survives this call: the victim is inactive while the entry at `it` is active
            // here, and erasing from an unordered_map leaves other iterators valid.
            if (static_cast<std::int64_t>(index_.size()) >= max_keys_) evict_oldest_inactive_locked(logs, dropped);
            if (it != index_.end()) {
                // Same key again: new metadata, but the key keeps its age so
                // that re-registration cannot postpone its rotation.
                old_metadata = std::move(it->second->rec.metadata);
                it->second->rec.metadata = std::move(metadata);
            } else {
                ApiKeyRecord rec;
                rec.created_at = now_locked();
                rec.metadata = std::move(metadata);
                rec.is_active = true;
                order_.push_back(Entry{d, std::move(rec)});
                // The index stores a position in order_, which must stay valid while other entries
                // are added or erased.
                index_.emplace(d, std::prev(order_.end()));
            }
        }
    }
    flush(logs);
    if (refused) {
        throw SecurityError("[-] Provided key was revoked or has expired and cannot be registered again");
    }
    return key;
}

bool ApiKeyManager::validate_key(std::string_view api_key) {
    // Malformed text is simply not a valid key here, whereas revoke_key throws for it.
    if (api_key.empty() || !valid_utf8(api_key)) return false;
    return validate_digest(digest(api_key));
}

bool ApiKeyManager::validate_digest(const KeyDigest& d) {
    std::lock_guard lk(mu_);
    auto it = index_.find(d);
    if (it == index_.end()) return false;
    ApiKeyRecord& rec = it->second->rec;
    if (!rec.is_active) return false;
    const NaiveLocalTime now = now_locked();
    // Expiry happens only here, on use: with 90 rotation days a key passes at age 89 and turns
    // inactive at 90. Until it is presented, an overage key still counts as active in get_stats
    // and is passed over by cleanup.
    if (age_days(now, rec.created_at) >= rotation_days_) {
        rec.is_active = false;
        return false;
    }
    rec.last_used = now;
    return true;
}

bool ApiKeyManager::revoke_key(std::string_view api_key) {
    if (api_key.empty()) return false;
    if (!valid_utf8(api_key)) throw ValueError("the key is not valid UTF-8 text");
    const KeyDigest d = digest(api_key);
    std::lock_guard lk(mu_);
    auto it = index_.find(d);
    if (it == index_.end()) return false;
    // The entry stays, so generate_key can refuse the key. Revoking an already inactive key also
    // returns true.
    it->second->rec.is_active = false;
    return true;
}

std::int64_t ApiKeyManager::cleanup_expired(std::int64_t grace_period_days) {
    Logs logs;
    std::vector<Entry> dropped;
    {
        std::lock_guard lk(mu_);
        const NaiveLocalTime now = now_locked();
        // Age runs from creation, not from revocation: 90 rotation days plus 30 of grace keep an
        // inactive entry at age 119 and drop it at 120. Saturation stops a huge grace period from
        // wrapping to a negative limit that would drop every inactive entry.
        const std::int64_t limit = sat_add(rotation_days_, grace_period_days);
        for (auto it = order_.begin(); it != order_.end();) {
            if (!it->rec.is_active && age_days(now, it->rec.created_at) >= limit) {
                // The index entry goes first, while the digest can still be read from the list
                // entry that is moved away next.
                index_.erase(it->digest);
                dropped.push_back(std::move(*it));
                it = order_.erase(it);
            } else {
                ++it;
            }
        }
        if (!dropped.empty())
            logs.push_back({true, "[=] Cleaned up " + std::to_string(dropped.size()) + " expired API key entries"});
    }
    flush(logs);
    return static_cast<std::int64_t>(dropped.size());
}

// The caller must hold mu_, and must flush the logs and let `dropped` go after releasing it.
void ApiKeyManager::evict_oldest_inactive_locked(Logs& logs, std::vector<Entry>& dropped) {
    auto victim = order_.end();
    for (auto it = order_.begin(); it != order_.end(); ++it)
        if (!it->rec.is_active && (victim == order_.end() || it->rec.created_at < victim->rec.created_at))
            victim = it;  // ties: the earliest registered goes
    // With no inactive entry nothing is removed, and generate_key still adds its key, so max_keys
    // is a soft limit: two active keys under a limit of 2 can become three.
    if (victim == order_.end()) {
        logs.push_back({false, "[!] ApiKeyManager at max_keys=" + std::to_string(max_keys_) +
                                   " capacity with no inactive keys to evict \u2014 consider raising max_keys or "
                                   "auditing why so many keys remain active"});
        return;
    }
    index_.erase(victim->digest);
    dropped.push_back(std::move(*victim));
    order_.erase(victim);
}

void ApiKeyManager::evict_oldest_inactive() {
    Logs logs;
    std::vector<Entry> dropped;
    {
        std::lock_guard lk(mu_);
        evict_oldest_inactive_locked(logs, dropped);
    }
    flush(logs);
}

ApiKeyStats ApiKeyManager::get_stats() {
    std::lock_guard lk(mu_);
    ApiKeyStats s;
    s.total_keys = static_cast<std::int64_t>(order_.size());
    for (const auto& e : order_) s.active_keys += e.rec.is_active;
    s.inactive_keys = s.total_keys - s.active_keys;
    // Uses >= because the total can exceed max_keys_.
    s.at_capacity = s.total_keys >= max_keys_;
    return s;
}

std::vector<std::pair<std::string, ApiKeyRecord>> ApiKeyManager::records() {
    std::vector<std::pair<std::string, ApiKeyRecord>> out;
    std::lock_guard lk(mu_);
    out.reserve(order_.size());
    // Copies each record, so the caller can use the result without the lock; the hex digests are
    // in the form replace_records accepts.
    for (const auto& e : order_) out.emplace_back(to_hex(e.digest), e.rec);
    return out;
}

// Builds the new registry aside, so a malformed digest throws with the current one untouched.
// max_keys_ is not applied to the given records.
void ApiKeyManager::replace_records(std::vector<std::pair<std::string, ApiKeyRecord>> recs) {
    Order fresh;
    std::unordered_map<KeyDigest, Order::iterator, DigestHash, DigestEq> fresh_index;
    for (auto& [hex, rec] : recs) {
        KeyDigest d{};
        bool ok = hex.size() == 64;
        for (std::size_t i = 0; ok && i < 32; ++i) {
            int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            // Two characters make one byte: "a3" gives 10 * 16 + 3 = 163.
            if (ok) d[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        if (!ok) throw ValueError("API key digests are 64 lowercase hexadecimal characters");
        if (auto it = fresh_index.find(d); it != fresh_index.end()) {
            // For a repeated digest the later record wins but keeps the earlier one's place in the
            // order.
            it->second->rec = std::move(rec);
        } else {
            fresh.push_back(Entry{d, std::move(rec)});
            fresh_index.emplace(d, std::prev(fresh.end()));
        }
    }
    {
        std::lock_guard lk(mu_);
        // Both swaps belong under one lock. Swapping keeps iterators pointing at their elements,
        // so the new index still matches the new order_.
        order_.swap(fresh);
        index_.swap(fresh_index);
    }
    // `fresh` now holds the old registry and is released here, outside the lock.
}

}  // namespace vk
