/*
 * Lower-cases UTF-8 text, cuts it into words and takes prefixes, all by walking it one character
 * at a time. ASCII bytes take a short path; others go through char_at, which reports a malformed
 * byte as a character of length one, so each loop still moves forward. Lower-casing looks code
 * points up in the included tables, and a capital sigma also depends on the characters around it.
 * lower_words lower-cases first and splits afterwards. Nothing is kept between calls.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

#include "core/utf8.hpp"

namespace vk::text {
namespace {

struct LowerMulti {
    std::uint32_t cp;
    const char* utf8;
};
#include "unicode_case.inc"

// Needs ranges sorted by start and not overlapping, both ends included. upper_bound finds the
// first range starting after cp, so only the one before it can hold cp. With {10,20} and {30,40},
// cp 25 lands on the second range, and 25 <= 20 then fails.
template <std::size_t N> bool in_ranges(const std::uint32_t (&r)[N][2], unsigned cp) {
    const auto* it = std::upper_bound(std::begin(r), std::end(r), cp,
                                      [](unsigned v, const std::uint32_t(&range)[2]) { return v < range[0]; });
    return it != std::begin(r) && cp <= (*(it - 1))[1];
}

bool cased(unsigned cp) {
    // Setting bit 0x20 maps a capital to its small letter ('A' 0x41 to 0x61), so one range test
    // covers both cases.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return in_ranges(kCased, cp);
}

bool case_ignorable(unsigned cp) {
    if (cp < 0x80) return cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`';
    return in_ranges(kCaseIgnorable, cp);
}

// One character of a text: its code point (kNoChar for a malformed byte) and length.
constexpr unsigned kNoChar = 0xFFFFFFFFu;
struct Char {
    unsigned cp;
    std::size_t len;
};
Char char_at(const unsigned char* p, const unsigned char* end) {
    unsigned cp = 0;
    const std::size_t n = utf8::decode(p, end, cp);
    // Length 1 for a malformed byte keeps callers advancing; a length of 0 would loop forever.
    return n == 0 ? Char{kNoChar, 1} : Char{cp, n};
}

// The code point that ends at `end` (walking back over continuation bytes),
// kNoChar for a malformed byte; `start` moves to its first byte.
Char char_before(const unsigned char* base, const unsigned char*& pos) {
    const unsigned char* p = pos - 1;
    // Three steps at most, as a UTF-8 sequence has no more than four bytes. The caller makes sure
    // that pos is past base.
    for (int k = 0; k < 3 && p > base && (*p & 0xC0) == 0x80; ++k) --p;
    Char c = char_at(p, pos);
    // The character decoded forwards must end exactly at pos, else the last byte is a stray. For
    // 'a' followed by 0x80, p goes back to 'a', whose length 1 stops short of pos, so 0x80 alone
    // is reported as malformed.
    if (c.cp == kNoChar || p + c.len != pos) {
        pos = pos - 1;
        return Char{kNoChar, 1};
    }
    pos = p;
    return c;
}

// Whether the capital sigma at [at, at + 2) takes its final form: a cased
// character before it and none after it, case-ignorable characters skipped.
bool final_sigma(const unsigned char* base, const unsigned char* at, const unsigned char* end) {
    const unsigned char* p = at;
    Char c{kNoChar, 0};
    bool found = false;
    while (p > base) {
        c = char_before(base, p);
        if (c.cp == kNoChar || !case_ignorable(c.cp)) {
            found = true;
            break;
        }
    }
    // Reaching the start of the text through ignorable characters alone leaves `found` false: no
    // cased letter precedes, so the sigma is not final.
    if (!found || c.cp == kNoChar || !cased(c.cp)) return false;
    // The capital sigma takes two bytes in UTF-8. The first character after it that is not
    // ignorable decides; a sigma followed only by a full stop and the end of the text is final.
    for (p = at + 2; p < end; p += c.len) {
        c = char_at(p, end);
        if (c.cp == kNoChar || !case_ignorable(c.cp)) return c.cp == kNoChar || !cased(c.cp);
    }
    return true;
}

// Tries the sorted one-to-one table by binary search, then the mappings to several characters one
// by one. A code point in neither has no lower case and is appended unchanged.
void append_lower(std::string& out, unsigned cp) {
    const auto* it = std::lower_bound(std::begin(kLowerSingle), std::end(kLowerSingle), cp,
                                      [](const std::uint32_t(&m)[2], unsigned v) { return m[0] < v; });
    if (it != std::end(kLowerSingle) && (*it)[0] == cp) return utf8::append(out, (*it)[1]);
    for (const LowerMulti& m : kLowerMulti)
        if (m.cp == cp) {
            out += m.utf8;
            return;
        }
    utf8::append(out, cp);
}

}  // namespace

bool is_ascii(std::string_view s) {
    // The OR of all bytes has its top bit set exactly when some byte has it, so the loop needs no
    // branch. An empty text counts as ASCII.
    unsigned char acc = 0;
    for (unsigned char c : s) acc |= c;
    return acc < 0x80;
}

bool is_space(unsigned cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    const auto* base = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = base + s.size();
    const unsigned char* p = base;
    // Null between words, else the first byte of the current word. In " ab c" it is set at 'a',
    // cleared at the blank after "ab", and set again at 'c', which is emitted after the loop.
    const unsigned char* start = nullptr;
    while (p < end) {
        bool space;
        std::size_t n = 1;
        if (*p < 0x80) {
            space = is_space(*p);
        } else {
            const Char c = char_at(p, end);
            space = c.cp != kNoChar && is_space(c.cp);
            n = c.len;
        }
        if (space) {
            if (start) out.emplace_back(s.substr(start - base, p - start));
            start = nullptr;
        } else if (!start) {
            start = p;
        }
        p += n;
    }
    if (start) out.emplace_back(s.substr(start - base, end - start));
    return out;
}

bool is_blank(std::string_view s) { return split(s).empty(); }

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* base = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = base + s.size();
    for (const unsigned char* p = base; p < end;) {
        if (*p < 0x80) {
            const unsigned char c = *p++;
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            continue;
        }
        const Char c = char_at(p, end);
        // A malformed byte is copied as it is, so lower-casing does not lose it.
        if (c.cp == kNoChar) out += static_cast<char>(*p);
        else if (c.cp == 0x3A3) utf8::append(out, final_sigma(base, p, end) ? 0x3C2 : 0x3C3);
        else append_lower(out, c.cp);
        p += c.len;
    }
    return out;
}

std::vector<std::string> lower_words(std::string_view s) {
    // The views from split point into `low`, so each word is copied into its own string before
    // `low` is destroyed.
    const std::string low = lower(s);
    std::vector<std::string> out;
    for (std::string_view w : split(low)) out.emplace_back(w);
    return out;
}

std::string_view prefix_chars(std::string_view s, std::size_t n) {
    const auto* base = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = base + s.size();
    const unsigned char* p = base;
    // Counts characters but moves by their byte length, so a well-formed sequence is never cut:
    // one character of "éa" gives two bytes.
    for (std::size_t k = 0; k < n && p < end; ++k) p += *p < 0x80 ? 1 : char_at(p, end).len;
    return s.substr(0, static_cast<std::size_t>(p - base));
}

}  // namespace vk::text
