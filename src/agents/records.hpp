// The agent's security records: the trusted-agent registry, the bounded
// security log and the IP allow and block lists, each under a lock of its own
// so that the accept and connection threads and host threads can use them at
// once (every look-up, edit, append-and-trim is one step).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/enums.hpp"
#include "core/fields.hpp"
#include "core/value.hpp"

namespace vk::agents {

// Python's equality of two record keys (agent ids): texts, integers, floats
// and booleans by value (1 == 1.0 == True); a host object only equals itself.
bool same_key(const Value& a, const Value& b);

// A peer whose token is on record. A hand registration writes the full entry
// as well, at STANDARD unless a level is given.
struct TrustedAgentEntry {
    Value token;
    std::optional<TrustLevel> trust_level;
    WallTime added_at;
    std::optional<std::string> added_by;
    std::optional<WallTime> last_seen;
    std::optional<std::int64_t> successful_connections, failed_connections;
    static constexpr auto fields() {
        return std::tuple{field("token", &TrustedAgentEntry::token),
                          field_if_set("trust_level", &TrustedAgentEntry::trust_level),
                          field("added_at", &TrustedAgentEntry::added_at),
                          field_if_set("added_by", &TrustedAgentEntry::added_by),
                          field_if_set("last_seen", &TrustedAgentEntry::last_seen),
                          field_if_set("successful_connections", &TrustedAgentEntry::successful_connections),
                          field_if_set("failed_connections", &TrustedAgentEntry::failed_connections)};
    }
};

// Agent id -> entry, in the order ids were first added. Bounded: at the bound
// a new id takes the place of the oldest automatically admitted peer (the
// oldest entry when there is none), so a flood of peers cannot grow it.
class TrustRegistry {
public:
    static constexpr std::size_t max_items = 10000;
    using Item = std::pair<Value, TrustedAgentEntry>;

    // Stores the entry, replacing the id's entry in its place.
    void put(const Value& id, TrustedAgentEntry e);
    std::optional<TrustedAgentEntry> get(const Value& id) const;
    // Raises the id's level to `level` when it is lower (a missing level reads
    // as BASIC); false when the id has no entry.
    bool raise_level(const Value& id, TrustLevel level);
    std::vector<Item> items() const;
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::vector<Item> items_;
};

// One entry of the security log.
struct SecurityEvent {
    std::string timestamp;  // local ISO time, as datetime.now().isoformat() writes it
    Value event;
    Value details;
    static constexpr auto fields() {
        return std::tuple{field("timestamp", &SecurityEvent::timestamp), field("event", &SecurityEvent::event),
                          field("details", &SecurityEvent::details)};
    }
};

// The newest 1000 events, oldest first; kept in memory only.
class SecurityLog {
public:
    static constexpr std::size_t max_items = 1000;
    void record(Value event, Value details);
    std::vector<SecurityEvent> items() const;
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<SecurityEvent> items_;
};

// The allow and block lists: address texts compared exactly, one lock for both.
class IpLists {
public:
    enum class List { Allowed, Blocked };
    void add(List l, const std::string& ip);
    void remove(List l, const std::string& ip);
    bool contains(List l, const std::string& ip) const;
    bool empty(List l) const;
    std::vector<std::string> items(List l) const;
    void assign(List l, std::vector<std::string> ips);

private:
    std::set<std::string>& of(List l) { return l == List::Allowed ? allowed_ : blocked_; }
    const std::set<std::string>& of(List l) const { return l == List::Allowed ? allowed_ : blocked_; }
    mutable std::mutex mu_;
    std::set<std::string> allowed_, blocked_;
};

// The cleaning of a text taken from a peer: control characters below 32 other
// than tab, line feed and carriage return dropped, then the first `amount`
// characters kept (Python's text[:amount]: a negative amount drops that many
// from the end; none keeps all).
std::string sanitize_text(std::string_view utf8, std::optional<std::int64_t> amount);

}  // namespace vk::agents
