/*
 * Keeps trusted peers, security events and IP texts in three in-memory stores, and cleans text
 * taken from peers. A store method does its whole look-up or edit under that store's lock and
 * hands out copies, so callers never hold a reference into a container another thread may change.
 * Peer entries sit in a vector searched with same_key, whose order of first addition also decides
 * which entry gives way at the bound.
 */
#include "agents/records.hpp"

#include <algorithm>

namespace vk::agents {
namespace {

// Empty for texts, host objects and other kinds, so same_key finds them unequal to a value of
// another kind.
std::optional<double> numeric(const Value& v) {
    if (auto p = std::get_if<bool>(&v.v)) return *p ? 1.0 : 0.0;
    if (auto p = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*p);
    if (auto p = std::get_if<double>(&v.v)) return *p;
    return std::nullopt;
}

TrustLevel level_of(const TrustedAgentEntry& e) { return e.trust_level.value_or(TrustLevel::BASIC); }

}  // namespace

bool same_key(const Value& a, const Value& b) {
    if (a.v.index() == b.v.index()) {
        // Host objects match by pointer, not by content.
        if (auto h = a.host()) return h->get() == b.host()->get();
        return a.v == b.v;
    }
    const auto x = numeric(a), y = numeric(b);
    if (x && y) {
        // Integers beyond 2**53 compare exactly only with integers.
        auto ia = std::get_if<std::int64_t>(&a.v), ib = std::get_if<std::int64_t>(&b.v);
        if (ia && ib) return *ia == *ib;
        return *x == *y;
    }
    return false;
}

void TrustRegistry::put(const Value& id, TrustedAgentEntry e) {
    std::lock_guard lk(mu_);
    for (auto& item : items_)
        if (same_key(item.first, id)) {
            // Overwriting in place keeps the entry's position, so a refreshed peer does not become
            // younger for eviction.
            item.second = std::move(e);
            return;
        }
    if (items_.size() >= max_items) {
        // The first match is the oldest, as new entries go to the end. An entry without added_by
        // never matches.
        auto victim = std::find_if(items_.begin(), items_.end(), [](const Item& it) {
            return it.second.added_by && *it.second.added_by == "auto_discovery";
        });
        items_.erase(victim == items_.end() ? items_.begin() : victim);
    }
    items_.emplace_back(id, std::move(e));
}

std::optional<TrustedAgentEntry> TrustRegistry::get(const Value& id) const {
    std::lock_guard lk(mu_);
    for (const auto& item : items_)
        if (same_key(item.first, id)) return item.second;
    return std::nullopt;
}

bool TrustRegistry::raise_level(const Value& id, TrustLevel level) {
    std::lock_guard lk(mu_);
    for (auto& item : items_)
        if (same_key(item.first, id)) {
            // The comparison is strict: an entry without a level asked for BASIC stays unset, and
            // a higher level is never lowered. True means found, not changed.
            if (level_of(item.second) < level) item.second.trust_level = level;
            return true;
        }
    return false;
}

std::vector<TrustRegistry::Item> TrustRegistry::items() const {
    std::lock_guard lk(mu_);
    return items_;
}

std::size_t TrustRegistry::size() const {
    std::lock_guard lk(mu_);
    return items_.size();
}

void SecurityLog::record(Value event, Value details) {
    SecurityEvent e{local_iso_now(), std::move(event), std::move(details)};
    std::lock_guard lk(mu_);
    items_.push_back(std::move(e));
    while (items_.size() > max_items) items_.pop_front();
}

std::vector<SecurityEvent> SecurityLog::items() const {
    std::lock_guard lk(mu_);
    return {items_.begin(), items_.end()};
}

std::size_t SecurityLog::size() const {
    std::lock_guard lk(mu_);
    return items_.size();
}

void IpLists::add(List l, const std::string& ip) {
    std::lock_guard lk(mu_);
    of(l).insert(ip);
}
void IpLists::remove(List l, const std::string& ip) {
    std::lock_guard lk(mu_);
    of(l).erase(ip);
}
bool IpLists::contains(List l, const std::string& ip) const {
    std::lock_guard lk(mu_);
    return of(l).count(ip) != 0;
}
bool IpLists::empty(List l) const {
    std::lock_guard lk(mu_);
    return of(l).empty();
}
std::vector<std::string> IpLists::items(List l) const {
    std::lock_guard lk(mu_);
    return {of(l).begin(), of(l).end()};
}
void IpLists::assign(List l, std::vector<std::string> ips) {
    // Built before locking, which also collapses duplicates. After the swap it holds the old list,
    // freed once the lock is released because it was declared first.
    std::set<std::string> s(std::make_move_iterator(ips.begin()), std::make_move_iterator(ips.end()));
    std::lock_guard lk(mu_);
    of(l).swap(s);
}

std::string sanitize_text(std::string_view s, std::optional<std::int64_t> amount) {
    std::string kept;
    kept.reserve(s.size());
    std::int64_t chars = 0;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 && u != '\t' && u != '\n' && u != '\r') continue;  // never part of a longer sequence
        kept += c;
        // Counts every byte except UTF-8 continuation bytes, so a two-byte letter counts once.
        if ((u & 0xC0) != 0x80) ++chars;
    }
    if (!amount) return kept;
    // With 5 characters, -2 keeps 3 and -9 keeps 0.
    std::int64_t keep = *amount >= 0 ? *amount : std::max<std::int64_t>(0, chars + *amount);
    if (keep >= chars) return kept;
    // The byte where character number `keep` starts.
    std::size_t i = 0;
    std::int64_t seen = 0;
    // Stops on a character's first byte so the cut never splits a sequence: for "aéb" and keep 2,
    // it stops at byte 3.
    for (; i < kept.size(); ++i) {
        if ((static_cast<unsigned char>(kept[i]) & 0xC0) != 0x80) {
            if (seen == keep) break;
            ++seen;
        }
    }
    kept.resize(i);
    return kept;
}

}  // namespace vk::agents
