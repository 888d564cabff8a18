/*
 * Reads address and network texts into unsigned 128-bit integers and tests membership by masking.
 * Both public parsers try the IPv4 reading first and fall back to IPv6, and each helper returns
 * nullopt at the first rule a text breaks, so a half-read value never gets out. Networks are built
 * with their host bits already cleared, which is what lets contains() mask an address and compare
 * once. No state is kept between calls.
 */
#include "guards/ip_address.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vk::ip {

namespace {

// The host's int() refuses decimal texts longer than this many digits.
constexpr std::size_t kMaxIntDigits = 4300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty pieces are kept and the result has at least one element. The IPv6 parser relies on this to
// see "::": "1::2" splits into "1", "" and "2". The pieces are views into s, which must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<std::uint32_t> parse_v4(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto octets = split(s, '.');
    if (octets.size() != 4) return std::nullopt;
    std::uint32_t out = 0;
    for (std::string_view o : octets) {
        // The three-character cap also bounds v at 999 below, so the sum cannot overflow before
        // the 255 check.
        if (o.empty() || o.size() > 3) return std::nullopt;
        for (char c : o)
            if (!is_digit(c)) return std::nullopt;
        if (o.size() > 1 && o[0] == '0') return std::nullopt;  // leading zeros are refused
        unsigned v = 0;
        for (char c : o) v = v * 10 + unsigned(c - '0');
        if (v > 255) return std::nullopt;
        out = (out << 8) | v;
    }
    return out;
}

// Accepts one to four hex digits, so the result fits 16 bits. An empty piece is refused, hence the
// caller's loops must step around the pieces that "::" leaves behind.
std::optional<unsigned> parse_hextet(std::string_view h) {
    if (h.empty() || h.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : h) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | unsigned(d);
    }
    return v;
}

// The address part of an IPv6 text (the scope id already split off).
std::optional<U128> parse_v6_bare(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto parts = split(s, ':');
    // The shortest valid text, "::", already splits into three empty pieces.
    if (parts.size() < 3) return std::nullopt;
    // An IPv4 tail stands for the last two hextets.
    char tail[2][5];
    if (parts.back().find('.') != std::string_view::npos) {
        auto v4 = parse_v4(parts.back());
        if (!v4) return std::nullopt;
        std::snprintf(tail[0], sizeof tail[0], "%x", unsigned(*v4 >> 16));
        std::snprintf(tail[1], sizeof tail[1], "%x", unsigned(*v4 & 0xFFFF));
        parts.pop_back();
        parts.emplace_back(tail[0]);
        parts.emplace_back(tail[1]);
    }
    const std::size_t n = parts.size();
    // Nine pieces are still possible when "::" stands at an edge: "::2:3:4:5:6:7:8" gives two
    // empty pieces and seven groups.
    if (n > 9) return std::nullopt;
    std::optional<std::size_t> skip;
    // Only inner pieces mark the gap; an empty first or last piece is judged further down.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (!parts[i].empty()) continue;
        if (skip) return std::nullopt;  // at most one "::"
        skip = i;
    }
    std::size_t hi = 0, lo = 0, skipped = 0;
    if (skip) {
        hi = *skip;
        lo = n - *skip - 1;
        // An empty first piece is allowed only as part of a leading "::", where the gap is at
        // index 1 and hi drops to 0. ":1::2" leaves hi at 1 and is refused. The next line mirrors
        // this for the end.
        if (parts.front().empty() && --hi) return std::nullopt;
        if (parts.back().empty() && --lo) return std::nullopt;
        // The gap has to stand for at least one group.
        if (hi + lo >= 8) return std::nullopt;
        skipped = 8 - (hi + lo);
    } else {
        if (n != 8 || parts.front().empty() || parts.back().empty()) return std::nullopt;
        hi = n;
    }
    // For "1::2", hi and lo are 1 and skipped is 6: v starts as 1, moves up 96 bits, then 16 more
    // as the 2 comes in, ending as 1 << 112 | 2.
    U128 v = 0;
    for (std::size_t i = 0; i < hi; ++i) {
        auto h = parse_hextet(parts[i]);
        if (!h) return std::nullopt;
        v = (v << 16) | *h;
    }
    // "::" alone skips all eight groups; a 128-bit shift is undefined, and v is 0 then.
    if (skipped < 8) v <<= 16 * skipped;
    for (std::size_t i = n - lo; i < n; ++i) {
        auto h = parse_hextet(parts[i]);
        if (!h) return std::nullopt;
        v = (v << 16) | *h;
    }
    return v;
}

// An IPv6 text with an optional scope id ("%" and a non-empty id without "%").
std::optional<U128> parse_v6(std::string_view s) {
    const std::size_t pct = s.find('%');
    if (pct != std::string_view::npos) {
        std::string_view scope = s.substr(pct + 1);
        if (scope.empty() || scope.find('%') != std::string_view::npos) return std::nullopt;
        s = s.substr(0, pct);
    }
    return parse_v6_bare(s);
}

// A prefix length written in decimal digits, within [0, bits].
std::optional<int> prefix_from_digits(std::string_view s, int bits) {
    if (s.empty() || s.size() > kMaxIntDigits) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
        // Stopping at the first excess keeps v small however many digits follow. Leading zeros
        // pass, so "024" reads as 24.
        if (v > bits) return std::nullopt;
    }
    return int(v);
}

// The prefix of a 32-bit mask of leading ones, or nullopt when ones and zeros mix.
std::optional<int> prefix_from_mask(std::uint32_t m) {
    // __builtin_ctz is undefined for zero, so the /0 mask is answered first.
    if (m == 0) return 0;
    const int tz = __builtin_ctz(m);
    const int prefix = 32 - tz;
    const std::uint64_t ones = (std::uint64_t(1) << prefix) - 1;
    if ((std::uint64_t(m) >> tz) != ones) return std::nullopt;
    return prefix;
}

U128 mask_of(int prefix, int bits) {
    // Without this case an IPv6 prefix of 0 would shift by 128 bits, which is undefined.
    if (prefix == 0) return 0;
    const U128 all = bits == 32 ? U128(0xFFFFFFFFu) : ~U128(0);
    return (all << (bits - prefix)) & all;
}

std::optional<Network> parse_v4_network(std::string_view addr, const std::string_view* mask) {
    auto a = parse_v4(addr);
    if (!a) return std::nullopt;
    int prefix = 32;
    if (mask) {
        if (auto p = prefix_from_digits(*mask, 32)) {
            prefix = *p;
        } else {
            auto m = parse_v4(*mask);
            if (!m) return std::nullopt;
            auto p2 = prefix_from_mask(*m);  // a netmask first, then a hostmask
            if (!p2) p2 = prefix_from_mask(~*m);
            if (!p2) return std::nullopt;
            prefix = *p2;
        }
    }
    return Network{false, U128(*a) & mask_of(prefix, 32), prefix};
}

std::optional<Network> parse_v6_network(std::string_view addr, const std::string_view* mask) {
    auto a = parse_v6(addr);
    if (!a) return std::nullopt;
    int prefix = 128;
    if (mask) {
        auto p = prefix_from_digits(*mask, 128);
        if (!p) return std::nullopt;
        prefix = *p;
    }
    return Network{true, *a & mask_of(prefix, 128), prefix};
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
    // The scope id is not checked for slashes later on, so "fe80::1%a/b" would otherwise pass as
    // an address.
    if (text.find('/') != std::string_view::npos) return std::nullopt;
    if (auto v4 = parse_v4(text)) return Address{false, U128(*v4)};
    if (auto v6 = parse_v6(text)) return Address{true, *v6};
    return std::nullopt;
}

std::optional<Network> parse_network(std::string_view text) {
    const auto parts = split(text, '/');
    if (parts.size() > 2) return std::nullopt;
    const std::string_view* mask = parts.size() == 2 ? &parts[1] : nullptr;
    if (auto n = parse_v4_network(parts[0], mask)) return n;
    return parse_v6_network(parts[0], mask);
}

bool contains(const Network& net, const Address& a) {
    if (net.v6 != a.v6) return false;
    return (a.value & mask_of(net.prefix, net.v6 ? 128 : 32)) == net.base;
}

}  // namespace vk::ip
