// PipelineAsyncManager: the administrative operations on API keys, admin
// tokens, the audit log and the IP lists. Each changing operation changes,
// then records the event (client "admin"), then saves the state file.
#include <algorithm>
#include <cstdio>
#include <shared_mutex>

#include "core/errors.hpp"
#include "core/random.hpp"
#include "guards/ip_address.hpp"
#include "service/async_manager.hpp"

namespace vk::service {

namespace {

// Stands in the ip field of the audit entries written here, so it is a fixed word there and not an
// address.
const char* const kAdmin = "admin";

// The ISO 8601 text of a local date and time, as the host's isoformat() writes it.
std::string iso_text(NaiveLocalTime t) {
    // Splits the microseconds into whole days and a remainder in 0..86399999999. C++ division
    // truncates towards zero, so a time before 1970 needs the correction below: -1 gives day 0 and
    // remainder -1, which becomes day -1 and 86399999999, the last microsecond of 1969-12-31.
    std::int64_t us = t.micros;
    std::int64_t days = us / 86400000000LL;
    std::int64_t rem = us % 86400000000LL;
    if (rem < 0) rem += 86400000000LL, --days;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    std::int64_t z = days + 719468;
    // Subtracting 146096 turns the truncating division into a floor for negative z, which keeps
    // doe within 0..146096, the day inside a 400-year cycle.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Years are counted from 1 March here, so a leap day falls at the end of its year. For
    // 1970-01-01, z is 719468, era 4, doe 135080, yoe 369 and doy 306, giving year 1969 until the
    // month is known.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February and belong to the
    // next civil year. Continuing the example, mp is 10, d is 1 and m is 1, and the year moves on
    // to 1970.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    const std::int64_t secs = rem / 1000000, frac = rem % 1000000;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", (long long)y, (long long)m,
                          (long long)d, (long long)(secs / 3600), (long long)(secs / 60 % 60), (long long)(secs % 60));
    // A whole second gets no fraction at all; otherwise six digits are appended at offset n, so 5
    // microseconds reads ".000005".
    if (frac) std::snprintf(buf + n, sizeof buf - n, ".%06lld", (long long)frac);
    return buf;
}

bool is_address(const std::string& s) { return ip::parse_address(s).has_value(); }

bool is_address_or_network(const std::string& s) {
    return s.find('/') != std::string::npos ? ip::parse_network(s).has_value() : is_address(s);
}

// Appends `s` unless the exact text is there; true when it was appended.
bool append_new(SecurityConfig& c, std::vector<std::string>& list, const std::string& s) {
    // One exclusive lock covers both the search and the append, so two threads adding the same
    // text cannot both insert it. `list` must belong to `c`, since it is that configuration's lock
    // which is held.
    std::unique_lock lk(c.lists_lock.mu);
    if (std::find(list.begin(), list.end(), s) != list.end()) return false;
    list.push_back(s);
    return true;
}

// Removes the exact text; true when it was there.
bool remove_text(SecurityConfig& c, std::vector<std::string>& list, const std::string& s) {
    std::unique_lock lk(c.lists_lock.mu);
    // The comparison is by text, not by address value, so an entry is removed only by the spelling
    // it was added with.
    auto it = std::find(list.begin(), list.end(), s);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

// ---- API keys ------------------------------------------------------------------------------------

Secret AsyncManager::generate_api_key(Value metadata, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::ADMIN)) {
        audit("unauthorized_admin_access", {{"action", Value("generate_api_key")}}, kAdmin);
        throw SecurityError("Admin authentication required");
    }
    // Absent metadata is stored as an empty object, while the audit entry records what the caller
    // passed. `metadata` is still needed for that entry, so it may be moved from only in the audit
    // call.
    Value stored = metadata.is_none() ? Value(json::object()) : metadata;
    Secret key = api_key_manager->generate_key(std::move(stored));
    audit("api_key_generated", {{"metadata", std::move(metadata)}}, kAdmin);
    save_state();
    return key;
}

bool AsyncManager::revoke_api_key(std::string_view api_key, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::ADMIN)) {
        audit("unauthorized_admin_access", {{"action", Value("revoke_api_key")}}, kAdmin);
        throw SecurityError("Admin authentication required");
    }
    bool known = !api_key.empty() && api_key_manager->revoke_key(api_key);
    if (!api_key.empty()) {
        // A supplied default key is in no registry: revoking it clears it.
        std::optional<Secret> old;
        // `old` is declared before the guard and so destroyed after it, which means the displaced
        // key is released once the mutex is free.
        std::lock_guard lk(default_key_mu_);
        // When the default key is the generated one, its digest equals generated_key_digest_ and
        // the registry call above deals with it. Only a supplied key is cleared here, and that
        // counts as a successful revocation even if the registry did not know it.
        if (default_api_key_ && default_key_digest_ == digest_hex(api_key) &&
            (!generated_key_digest_ || *generated_key_digest_ != default_key_digest_)) {
            old.swap(default_api_key_);
            default_key_digest_.clear();
            known = true;
        }
    }
    // An unknown or empty key leaves no audit entry and triggers no save; the caller just gets
    // false.
    if (known) {
        audit("api_key_revoked", {}, kAdmin);
        save_state();
    }
    return known;
}

std::vector<ApiKeyListing> AsyncManager::list_api_keys(std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::ADMIN)) throw SecurityError("Admin authentication required");
    std::vector<ApiKeyListing> out;
    for (auto& [hex, rec] : api_key_manager->records()) {
        ApiKeyListing l;
        l.key_hash = hex.substr(0, 8) + "...";
        l.created_at = iso_text(rec.created_at);
        // A key without a recorded use keeps last_used empty, so callers must expect nullopt.
        if (rec.last_used) l.last_used = iso_text(*rec.last_used);
        l.metadata = rec.metadata.is_none() ? Value(json::object()) : rec.metadata;
        l.is_active = rec.is_active;
        out.push_back(std::move(l));
    }
    return out;
}

// ---- admin tokens --------------------------------------------------------------------------------

Secret AsyncManager::create_admin_token(AdminRole role, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::ADMIN)) throw SecurityError("Admin authentication required");
    Secret token(rnd::token_urlsafe(32));
    // Dereferencing admin_token relies on verify_admin returning true only when a token is
    // present; keep that check first.
    AdminKeyRecord rec{role, ApiKeyManager::local_now(), digest_hex(*admin_token).substr(0, 8)};
    // The table is keyed by the new token's digest, so the returned Secret is the caller's one
    // chance to obtain the plain text.
    admin_keys->put(digest_hex(token.view()), rec);
    static constexpr const char* kRoleText[] = {"admin", "operator", "auditor"};
    // The role's numeric value indexes kRoleText, so the array must follow the enum's order and
    // grow with it; a value above 2 would read past the end.
    audit("admin_token_created", {{"role", Value(kRoleText[static_cast<int>(role)])}}, kAdmin);
    save_state();
    return token;
}

void AsyncManager::revoke_admin_token(std::string_view token, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::ADMIN)) throw SecurityError("Admin authentication required");
    // Look-up and removal are one call on the table. If nothing was taken, the method returns
    // quietly, with no audit entry and no save.
    if (!admin_keys->take(digest_hex(token))) return;
    audit("admin_token_revoked", {}, kAdmin);
    save_state();
}

// ---- audit log -----------------------------------------------------------------------------------

std::vector<AuditEntry> AsyncManager::get_audit_log(std::int64_t limit, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::AUDITOR)) throw SecurityError("Auditor authentication required");
    // Works on a copy of the log, so entries added meanwhile cannot shift the positions computed
    // below.
    std::vector<AuditEntry> all = audit_log();
    // The last `limit` entries, counted back from the end as a slice [-limit:] does.
    const auto n = static_cast<std::int64_t>(all.size());
    // With five entries, limit 2 starts at 3 and returns the last two, while limit 10 is clamped
    // to 0 and returns all five. Limit 0 also returns everything. A negative limit skips from the
    // oldest end: -2 starts at 2, and -9 is clamped to 5, which gives an empty result.
    std::int64_t start;
    if (limit == 0) start = 0;
    else if (limit > 0) start = std::max<std::int64_t>(0, n - limit);
    else start = std::min<std::int64_t>(n, -limit);
    return {all.begin() + start, all.end()};
}

// ---- IP lists ------------------------------------------------------------------------------------

void AsyncManager::add_allowed_ip(const std::string& ip, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::OPERATOR)) {
        audit("unauthorized_admin_access", {{"action", Value("add_allowed_ip")}}, kAdmin);
        throw SecurityError("Operator authentication required");
    }
    // Validation comes before the list is touched, so a malformed text changes nothing and is
    // neither audited nor saved.
    if (!is_address_or_network(ip)) throw SecurityError("Invalid IP or CIDR format: " + ip);
    if (!append_new(*config, config->allowed_ips, ip)) return;
    audit("ip_whitelisted", {{"ip", Value(ip)}}, kAdmin);
    save_state();
}

void AsyncManager::remove_allowed_ip(const std::string& ip, std::optional<std::string_view> admin_token) {
    // Removing an entry asks for ADMIN, whereas adding one asks for OPERATOR; the block list below
    // follows the same split.
    if (!verify_admin(admin_token, AdminRole::ADMIN)) throw SecurityError("Admin authentication required");
    if (!remove_text(*config, config->allowed_ips, ip)) return;
    audit("ip_removed_from_whitelist", {{"ip", Value(ip)}}, kAdmin);
    save_state();
}

void AsyncManager::block_ip(const std::string& ip, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::OPERATOR)) throw SecurityError("Operator authentication required");
    // Unlike the allow list, this one takes single addresses only; the network parser is not
    // tried.
    if (!is_address(ip)) throw SecurityError("Invalid IP format: " + ip);
    if (!append_new(*config, config->blocklisted_ips, ip)) return;
    audit("ip_blocked", {{"ip", Value(ip)}}, kAdmin);
    save_state();
}

void AsyncManager::unblock_ip(const std::string& ip, std::optional<std::string_view> admin_token) {
    if (!verify_admin(admin_token, AdminRole::ADMIN)) throw SecurityError("Admin authentication required");
    // Text that is not on the list ends the call without an error, so repeating an unblock is
    // harmless.
    if (!remove_text(*config, config->blocklisted_ips, ip)) return;
    audit("ip_unblocked", {{"ip", Value(ip)}}, kAdmin);
    save_state();
}

}  // namespace vk::service
