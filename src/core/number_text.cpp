/*
 * Measures float literals with a small hand-written grammar and leaves strtod only the conversion,
 * so that grammar decides what counts as a number. parse_float demands that one literal fills the
 * trimmed text, while numbers_from_text takes literals from the front and keeps what it has read
 * when the text turns into something else. numbers_from_tokens splits first and passes its tokens
 * to parse_float, so one bad token throws away the whole result.
 */
#include "core/number_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk {

namespace {

// 0x1c to 0x1f count as whitespace in Python's str but not for std::isspace in the C locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Only s is folded, so word must be lower case; pos must not exceed s.size(), or the subtraction
// wraps.
bool iequal(std::string_view s, std::size_t pos, std::string_view word) {
    if (s.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    return true;
}

// Length of the longest float literal at `pos` (sign, digits with an optional
// point, optional exponent; or inf/infinity/nan in any case); 0 when none.
std::size_t literal_length(std::string_view s, std::size_t pos) {
    std::size_t i = pos;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Tested before "inf", which would match first and give length 3 instead of 8.
    if (iequal(s, i, "infinity")) return i + 8 - pos;
    if (iequal(s, i, "inf") || iequal(s, i, "nan")) return i + 3 - pos;
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    // "5." and ".5" pass; a lone "." or sign has no digits and is no literal.
    if (digits == 0) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t k = j;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
        // An exponent without digits is left out: "2e+" has length 1.
        if (k > j) i = k;
    }
    return i - pos;
}

double literal_value(std::string_view lit) {
    // The copy ends the text where the literal ends; strtod would otherwise read on, taking "0x10"
    // as hexadecimal where the grammar sees "0".
    std::string buf(lit);
    return std::strtod(buf.c_str(), nullptr);  // the grammar above is a subset of strtod's
}

// what must not be empty: find would keep hitting at pos and the loop would never end.
void erase_all(std::string& s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = s.find(what, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        pos = hit + what.size();
    }
    out.append(s, pos, std::string::npos);
    s.swap(out);
}

}  // namespace

double parse_float(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string_view core = text.substr(b, e - b);
    std::size_t n = core.empty() ? 0 : literal_length(core, 0);
    if (n == 0 || n != core.size())
        throw ValueError("could not convert string to float: " + pyfmt::repr(text));
    return literal_value(core);
}

std::vector<double> numbers_from_text(std::string_view text) {
    std::string s(text);
    erase_all(s, "[");
    erase_all(s, "]");
    erase_all(s, "...");
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string_view rest(s.data() + b, e - b);
    std::vector<double> out;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t n = literal_length(rest, pos);
        if (n == 0) break;
        out.push_back(literal_value(rest.substr(pos, n)));
        pos += n;
        // "1 2,3" gives 1 and 2: the comma ends the reading after 2 is stored.
        if (pos >= rest.size() || !is_space(static_cast<unsigned char>(rest[pos]))) break;
        while (pos < rest.size() && is_space(static_cast<unsigned char>(rest[pos]))) ++pos;
    }
    return out;
}

std::vector<double> numbers_from_tokens(std::string joined, bool skip_missing) {
    erase_all(joined, "[");
    erase_all(joined, "]");
    std::vector<double> out;
    std::size_t pos = 0;
    while (pos < joined.size()) {
        while (pos < joined.size() && is_space(static_cast<unsigned char>(joined[pos]))) ++pos;
        std::size_t start = pos;
        while (pos < joined.size() && !is_space(static_cast<unsigned char>(joined[pos]))) ++pos;
        // Only trailing whitespace was left.
        if (pos == start) break;
        std::string_view tok(joined.data() + start, pos - start);
        // The match is exact, so "nan" is still converted and stored as a NaN.
        if (tok == "..." || (skip_missing && (tok == "NaN" || tok == "null"))) continue;
        out.push_back(parse_float(tok));
    }
    return out;
}

}  // namespace vk
