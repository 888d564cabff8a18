// PipelineAsyncManager: the request guards and the bootstrap token.
//
// Only an ADMIN token counts as an admin for the request guards (and as an API
// key); an admin with no admin allow list of its own is still held to the
// general allow list. The generated default API key is validated through the
// key registry like every registered key, so revoking it (or its rotation age)
// ends it.
#include <openssl/crypto.h>

#include <shared_mutex>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "guards/ip_address.hpp"
#include "service/async_manager.hpp"
#include "service/async_manager_files.hpp"

namespace vk::service {

namespace {

// CRYPTO_memcmp takes the same time wherever the texts differ, but it reads a.size() bytes from
// both, so the lengths must be found equal first.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Orders the roles so that a higher one satisfies a demand for a lower one; verify_admin compares
// these numbers, not the enum's own values.
int rank(AdminRole r) {
    switch (r) {
        case AdminRole::ADMIN: return 3;
        case AdminRole::OPERATOR: return 2;
        case AdminRole::AUDITOR: return 1;
    }
    return 0;
}

// An empty text counts as missing, so the guards treat an empty key or address like one that was
// not sent.
bool present(const std::optional<std::string_view>& s) { return s && !s->empty(); }

// White space at both ends removed, as the host's str.strip() removes it from ASCII text.
std::string_view strip(std::string_view s) {
    // Covers the blank, codes 9 to 13 (tab to carriage return) and codes 28 to 31 (the ASCII
    // separators).
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// 65536 bytes; read_security_file throws SecurityError for a larger token file.
constexpr std::size_t kMaxTokenFileBytes = 1 << 16;

}  // namespace

// ---- admin tokens --------------------------------------------------------------------------------

std::optional<AdminKeyRecord> AsyncManager::admin_record_of(const std::string& hex) {
    std::optional<AdminKeyRecord> found;
    // Every entry is compared, in constant time.
    admin_keys->for_each([&](const std::string& k, const AdminKeyRecord& rec) {
        // No early exit on a match, so the time does not show where in the table the entry sits.
        // The record is copied out and stays usable after the walk.
        if (same_text(k, hex)) found = rec;
    });
    return found;
}

std::optional<AdminKeyRecord> AsyncManager::admin_record(std::string_view token) {
    // admin_keys is keyed by the hex digest of a token, so the token is hashed before the lookup.
    return admin_record_of(digest_hex(token));
}

bool AsyncManager::verify_admin(std::optional<std::string_view> admin_token, AdminRole required) {
    if (!present(admin_token)) return false;
    auto rec = admin_record(*admin_token);
    // A role passes when it ranks at least as high as the required one: an OPERATOR (2) passes for
    // AUDITOR (1) but not for ADMIN (3).
    return rec && rank(rec->role) >= rank(required);
}

bool AsyncManager::is_admin_token(std::optional<std::string_view> api_key) {
    if (!present(api_key)) return false;
    auto rec = admin_record(*api_key);
    return rec && rec->role == AdminRole::ADMIN;
}

// ---- IP lists ------------------------------------------------------------------------------------

bool AsyncManager::ip_in_list(std::string_view ip, const std::vector<std::string>& list) {
    auto addr = ip::parse_address(ip);
    // Text that is no address matches nothing, not even an identical plain entry.
    if (!addr) return false;
    // The entries are tried in order, so a match before a malformed network still counts, while
    // entries after it are not reached.
    for (const auto& entry : list) {
        if (entry.find('/') != std::string::npos) {
            auto net = ip::parse_network(entry);
            if (!net) return false;  // a malformed network ends the check: the list fails closed
            if (ip::contains(*net, *addr)) return true;
        } else if (entry == ip) {
            // A plain entry matches by its exact text; only entries with a slash are parsed.
            return true;
        }
    }
    return false;
}

bool AsyncManager::check_ip_allowed(std::string_view client_ip, bool is_admin) {
    const SecurityConfig& c = *config;
    // The verdict is only chosen under the lock and acted on after it is released, so the audit
    // call does not hold up writers of the lists.
    enum { Allow, Block, AdminOutside, Refuse } verdict;
    {
        std::shared_lock lk(c.lists_lock.mu);
        // The block list is tested first and wins over admin rights and both allow lists.
        bool blocked = false;
        for (const auto& e : c.blocklisted_ips)
            if (e == client_ip) blocked = true;
        if (blocked) verdict = Block;
        else if (is_admin && c.enforce_admin_ip_whitelist && !c.admin_allowed_ips.empty())
            verdict = ip_in_list(client_ip, c.admin_allowed_ips) ? Allow : AdminOutside;
        else if (c.allowed_ips.empty()) verdict = Allow;
        else verdict = ip_in_list(client_ip, c.allowed_ips) ? Allow : Refuse;
    }
    // AdminOutside and Refuse both give false, but only Block and AdminOutside leave an audit
    // event here.
    const std::string ip(client_ip);
    if (verdict == Block) audit("security_block", {{"reason", Value("blocklisted_ip")}, {"ip", Value(ip)}}, ip);
    else if (verdict == AdminOutside)
        audit("security_block", {{"reason", Value("admin_ip_not_allowed")}, {"ip", Value(ip)}}, ip);
    return verdict == Allow;
}

// ---- rate limits ---------------------------------------------------------------------------------

bool AsyncManager::check_rate_limit(std::optional<std::string_view> client_ip, bool is_admin) {
    const SecurityConfig& c = *config;
    std::shared_ptr<RateLimiter> limiter;
    // An admin without the bypass setting is counted like any other client, by address or by the
    // shared limiter.
    if (is_admin && c.admin_bypass_rate_limit) {
        if (c.admin_rate_limit >= 999) return true;  // 999 and above count as unlimited
        limiter = admin_rate_limiter;
    } else if (present(client_ip)) {
        // Each known address has a limiter of its own; requests without one share rate_limiter.
        limiter = ip_limiter(std::string(*client_ip));
    } else {
        limiter = rate_limiter;
    }
    if (limiter->acquire()) return true;
    bump_stat("rate_limiter_blocks");
    std::optional<std::string> ip;
    if (client_ip) ip = std::string(*client_ip);
    audit("rate_limit_exceeded",
          {{"ip", Value(present(client_ip) ? std::string(*client_ip) : std::string("global"))}, {"is_admin", Value(is_admin)}},
          ip);
    return false;
}

// ---- authentication ------------------------------------------------------------------------------

bool AsyncManager::authenticate(std::optional<std::string_view> api_key, std::optional<std::string_view> client_ip,
                                bool is_admin) {
    (void)is_admin;  // the key itself decides
    if (!config->require_api_key) return true;
    // A missing key gets a placeholder digest that is not looked up, because authenticate_digest
    // refuses a missing key first.
    return authenticate_digest(api_key, present(api_key) ? ApiKeyManager::digest(*api_key) : KeyDigest{}, client_ip);
}

// The caller must pass the digest of this same api_key: the pair is not checked, and the text
// itself serves only for the presence and format tests.
bool AsyncManager::authenticate_digest(std::optional<std::string_view> api_key, const KeyDigest& d,
                                       std::optional<std::string_view> client_ip) {
    if (!config->require_api_key) return true;
    std::optional<std::string> ip;
    if (client_ip) ip = std::string(*client_ip);
    // Counts and audits a refusal and returns false, so each refusing path can end with a single
    // return.
    auto refuse = [&](const char* reason) {
        bump_stat("auth_failures");
        audit("auth_failure", {{"reason", Value(reason)}}, ip);
        return false;
    };
    // The default key is never empty, so a missing key cannot be it.
    if (!present(api_key)) return refuse("missing_api_key");
    const std::string hex = ApiKeyManager::to_hex(d);
    {
        // Guards the default key and its digests; the lock is gone before the admin table and the
        // key registry are asked.
        std::lock_guard lk(default_key_mu_);
        if (default_api_key_ && !default_api_key_->empty() && same_text(default_key_digest_, hex)) {
            // A generated default key does not pass here but falls through to validate_digest
            // below, where a revocation takes effect.
            const bool registered = generated_key_digest_ && same_text(*generated_key_digest_, hex);
            if (!registered) return true;  // a supplied key: good until it is revoked
        }
    }
    auto rec = admin_record_of(hex);
    if (rec && rec->role == AdminRole::ADMIN) return true;
    // The format test comes first, so malformed text does not reach the registry.
    if (ApiKeyManager::valid_text(*api_key) && api_key_manager->validate_digest(d)) return true;
    return refuse("invalid_api_key");
}

GuardRefusal AsyncManager::guard_request(std::optional<std::string_view> api_key,
                                         std::optional<std::string_view> client_ip) {
    // One digest of the key serves every guard.
    const KeyDigest d = present(api_key) ? ApiKeyManager::digest(*api_key) : KeyDigest{};
    bool is_admin = false;
    if (present(api_key)) {
        auto rec = admin_record_of(ApiKeyManager::to_hex(d));
        is_admin = rec && rec->role == AdminRole::ADMIN;
    }
    // The order matters: a refused address uses up no rate allowance, while a wrong key does,
    // because authentication comes last. A request without an address is checked as "unknown",
    // which a non-empty allow list refuses.
    if (!check_ip_allowed(present(client_ip) ? *client_ip : std::string_view("unknown"), is_admin))
        return GuardRefusal::Ip;
    if (!check_rate_limit(client_ip, is_admin)) return GuardRefusal::Rate;
    if (!authenticate_digest(api_key, d, client_ip)) return GuardRefusal::Auth;
    return GuardRefusal::None;
}

// ---- bootstrap token -----------------------------------------------------------------------------

void AsyncManager::initialize_bootstrap_security() {
    if (!config->require_bootstrap_auth) return;
    std::string shown;
    {
        // Held over both the read and the creation, so two threads starting together cannot each
        // create a token and overwrite the other's file.
        std::lock_guard lk(bootstrap_mu_);
        // An existing file holds the token's hash, not the token, so on this path there is no
        // first token for take_bootstrap_token to hand out.
        if (auto text = read_security_file(bootstrap_file_, "bootstrap token file", kMaxTokenFileBytes)) {
            // Trimmed because a trailing newline would make the comparison with a bare hex digest
            // fail. A blank file leaves an empty hash, which validate_bootstrap_token refuses.
            bootstrap_hash_ = std::string(strip(*text));
            return;
        }
        Secret token(rnd::token_urlsafe(32));
        const std::string hex = digest_hex(token.view());
        // The file is written before the members change: if the write throws, neither the hash nor
        // the first token is set. Mode 0600 lets only the owner read and write it.
        files::write_atomic(bootstrap_file_, hex, 0600);
        bootstrap_hash_ = hex;
        first_bootstrap_token_ = std::move(token);
        shown = hex.substr(0, 8);
    }
    // The token itself goes to the caller only (bootstrap_token, read once).
    const std::string bar(60, '=');
    io::print("\n" + bar + "\n🔐 FIRST TIME BOOTSTRAP TOKEN GENERATED\n" + bar + "\n[=] TOKEN: " + shown +
              "... (SHA-256 prefix; read the token once from bootstrap_token)\n\n"
              "⚠️  SAVE THIS TOKEN SECURELY - YOU WILL NEED IT TO START THE SERVICE\n" +
              bar + "\n");
}

bool AsyncManager::validate_bootstrap_token(std::optional<std::string_view> provided) {
    if (!config->require_bootstrap_auth) return true;
    if (!present(provided)) {
        io::log_error("[=] Bootstrap token required but not provided");
        return false;
    }
    // Works on a copy of the hash, so bootstrap_mu_ is not held while the provided token is
    // hashed.
    std::optional<std::string> expected = bootstrap_token_hash();
    if (!expected || expected->empty()) {
        io::log_error("[=] No bootstrap token configured");
        return false;
    }
    return same_text(digest_hex(*provided), *expected);
}

Secret AsyncManager::regenerate_bootstrap_token(std::optional<std::string_view> current_token,
                                                std::optional<std::string_view> admin_token) {
    // validate_bootstrap_token answers true for anything when bootstrap authentication is off, so
    // the setting must be tested here too; without that test any caller could replace the token.
    // With it off, only an ADMIN token is accepted.
    const bool allowed = (config->require_bootstrap_auth && validate_bootstrap_token(current_token)) ||
                         verify_admin(admin_token, AdminRole::ADMIN);
    if (!allowed) throw SecurityError("Valid bootstrap token or admin token required");
    Secret token(rnd::token_urlsafe(32));
    const std::string hex = digest_hex(token.view());
    {
        std::lock_guard lk(bootstrap_mu_);
        // File first, then memory: a failed write throws and leaves the old token valid in this
        // process.
        files::write_atomic(bootstrap_file_, hex, 0600);
        bootstrap_hash_ = hex;
    }
    audit("bootstrap_token_regenerated",
          {{"by_admin", Value(present(admin_token))}, {"by_bootstrap", Value(present(current_token))}});
    // Only the hash was stored, so the caller must keep this value; the previous token stopped
    // matching when bootstrap_hash_ was replaced.
    return token;
}

std::optional<std::string> AsyncManager::bootstrap_token_hash() const {
    std::lock_guard lk(bootstrap_mu_);
    return bootstrap_hash_;
}

std::string AsyncManager::bootstrap_token_file() const {
    std::lock_guard lk(bootstrap_mu_);
    return bootstrap_file_;
}

// Changes only the path. The hash in memory stays as it is until initialize_bootstrap_security or
// regenerate_bootstrap_token runs.
void AsyncManager::set_bootstrap_token_file(std::string path) {
    std::lock_guard lk(bootstrap_mu_);
    bootstrap_file_ = std::move(path);
}

std::optional<Secret> AsyncManager::take_bootstrap_token() {
    std::lock_guard lk(bootstrap_mu_);
    std::optional<Secret> out;
    // The swap empties the member, so a second call gets nullopt; under the lock, two callers
    // cannot both receive the token.
    out.swap(first_bootstrap_token_);
    return out;
}

}  // namespace vk::service
