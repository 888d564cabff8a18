/*
 * Gives messages and their loosely typed fields Python-like behaviour: equality, ordering, age and
 * trust. Fields may hold any kind of value, so methods check the kind before doing arithmetic and
 * throw errors worded like Python's. The equality hook and the request expiry are shared by the
 * whole process.
 */
#include "core/records.hpp"

#include <atomic>
#include <cmath>

namespace vk {
namespace {
HostEqualHook g_host_equal = nullptr;

bool numeric(const Value& v, double& out) {
    if (auto p = std::get_if<double>(&v.v)) { out = *p; return true; }
    if (auto p = std::get_if<std::int64_t>(&v.v)) { out = double(*p); return true; }
    if (auto p = std::get_if<bool>(&v.v)) { out = *p ? 1.0 : 0.0; return true; }
    return false;
}
}  // namespace

void set_host_equal_hook(HostEqualHook h) { g_host_equal = h; }

namespace {
// Relaxed access is enough because no other data is published through this number.
std::atomic<double> g_expiry{30.0};
}
double request_expiry_seconds() { return g_expiry.load(std::memory_order_relaxed); }
void set_request_expiry_seconds(double s) { g_expiry.store(s, std::memory_order_relaxed); }

bool values_equal(const Value& a, const Value& b) {
    if (a.host() || b.host() || std::holds_alternative<json>(a.v) || std::holds_alternative<json>(b.v)) {
        // An installed hook decides alone; the comparisons below it are the fallback, where host
        // objects match only by identity and a mixed pair is unequal.
        if (g_host_equal) return g_host_equal(a, b);
        if (a.host() && b.host()) return a.host()->get() == b.host()->get();
        if (std::holds_alternative<json>(a.v) && std::holds_alternative<json>(b.v))
            return std::get<json>(a.v) == std::get<json>(b.v);
        return false;
    }
    double x, y;
    if (numeric(a, x) && numeric(b, y)) {
        auto ia = std::get_if<std::int64_t>(&a.v), ib = std::get_if<std::int64_t>(&b.v);
        // Integers are compared exactly, since 2^53 and 2^53 + 1 become the same double.
        if (ia && ib) return *ia == *ib;
        return x == y;
    }
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    if (a.text() && b.text()) return *a.text() == *b.text();
    return false;
}

int PriorityField::value() const {
    if (member) return static_cast<int>(*member);
    throw AttributeError("'" + other.kind() + "' object has no attribute 'value'");
}

double Message::age() const {
    if (!created_at.is_number())
        throw TypeError("unsupported operand type(s) for -: 'float' and '" + created_at.kind() + "'");
    return wall_time() - created_at.number();
}

// Not a pure query: each call past the timeout lowers trust. From 1.0, seven such calls leave
// 0.30000000000000016, so proper_trust() first turns false after the eighth.
bool Message::is_expired() {
    double a = age();
    if (!timeout.is_number())
        throw TypeError("'>' not supported between instances of 'float' and '" + timeout.kind() + "'");
    bool expired = a > timeout.number();
    if (expired) degrade_trust();
    return expired;
}

bool Message::proper_trust() const {
    if (!trust.is_number())
        throw TypeError("'>' not supported between instances of '" + trust.kind() + "' and 'float'");
    return trust.number() > 0.3;
}

void Message::degrade_trust() {
    if (!trust.is_number())
        throw TypeError("unsupported operand type(s) for -=: '" + trust.kind() + "' and 'float'");
    // Nothing stops trust from going below zero, and an integer trust becomes a double here.
    trust = Value(trust.number() - 0.1);
}

// A lower priority value sorts first, then the earlier created_at. The creation times are checked
// only on a tie, so messages of different priority compare even when theirs are not numbers.
bool Message::less(const Message& o) const {
    int a = priority.value(), b = o.priority.value();
    if (a != b) return a < b;
    if (!created_at.is_number() || !o.created_at.is_number())
        throw TypeError("'<' not supported between instances of '" + created_at.kind() + "' and '" +
                        o.created_at.kind() + "'");
    auto ia = std::get_if<std::int64_t>(&created_at.v), ib = std::get_if<std::int64_t>(&o.created_at.v);
    if (ia && ib) return *ia < *ib;
    return created_at.number() < o.created_at.number();
}

}  // namespace vk
