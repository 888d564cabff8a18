/*
 * Renders doubles, 64-bit integers and UTF-8 strings as Python's repr and format write them. Each
 * format overload parses its spec text into a Spec and refuses the options its kind of value
 * cannot take. For numbers it then builds an unsigned body and keeps the sign apart. Grouping runs
 * on that body before pad applies width, fill and alignment, because zeros padded under a
 * separator have to become part of the number. The repr functions use no spec and work from the
 * shortest round-trip digits. No state is kept between calls, and a bad spec raises ValueError.
 */
#include "core/pyfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/errors.hpp"

namespace vk::pyfmt {
namespace {

// A format spec after parsing, before it is checked against the kind of value. Width and precision
// are -1 when absent, so an explicit 0 stays distinct; align, grouping and type are 0 when absent,
// which leaves the default to the caller.
struct Spec {
    char fill = ' ';
    // The fill as a whole UTF-8 character. pad repeats this text once per missing column, so a
    // multi-byte fill still counts as one.
    std::string fill_utf8 = " ";
    char align = 0;  // '<', '>', '^', '='
    char sign = '-';
    // Set for an explicit '-' too, although that equals the default, because strings refuse any
    // sign at all.
    bool sign_given = false;
    bool no_neg_zero = false;  // 'z'
    bool alt = false;
    bool zero = false;
    bool zero_align = false;  // align '=' came from the '0' flag (numbers only: texts keep '<')
    int width = -1;
    char grouping = 0;  // ',' or '_'
    int precision = -1;
    char type = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point: "é" is two bytes and counts 1.
std::size_t utf8_len(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Reads the parts in one fixed order: fill and align, sign, 'z', '#', '0', width, grouping,
// precision, type. Each is optional, so a part out of order is taken as the type or left over, and
// either way the spec is refused later or here.
Spec parse_spec(std::string_view s) {
    Spec sp;
    std::size_t i = 0;
    bool fill_given = false;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    // A fill character may be any code point, followed by an align mark.
    if (!s.empty()) {
        // The lead byte tells how many bytes the fill takes, so the align mark is looked for right
        // after the whole code point. This test must precede the plain one: in "<<5" the first '<'
        // is the fill and the second the alignment, while "<5" has no fill and falls to the second
        // branch.
        std::size_t cp = 1;
        unsigned char c0 = static_cast<unsigned char>(s[0]);
        if (c0 >= 0xF0) cp = 4; else if (c0 >= 0xE0) cp = 3; else if (c0 >= 0xC0) cp = 2;
        if (s.size() > cp && is_align(s[cp])) {
            fill_given = true;
            sp.fill_utf8 = std::string(s.substr(0, cp));
            sp.fill = cp == 1 ? s[0] : '?';
            sp.align = s[cp];
            i = cp + 1;
        } else if (is_align(s[0])) {
            sp.align = s[0];
            i = 1;
        }
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) {
        sp.sign = s[i++];
        sp.sign_given = true;
    }
    if (i < s.size() && s[i] == 'z') {
        sp.no_neg_zero = true;
        ++i;
    }
    if (i < s.size() && s[i] == '#') { sp.alt = true; ++i; }
    if (i < s.size() && s[i] == '0') {
        sp.zero = true;
        ++i;
    }
    // The '0' flag is already consumed, so "05" means the flag with width 5, and "0" alone means
    // the flag with no width.
    int w = -1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') w = (w < 0 ? 0 : w * 10) + (s[i++] - '0');
    sp.width = w;
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) sp.grouping = s[i++];
    if (i < s.size() && s[i] == '.') {
        ++i;
        int p = 0;
        bool any = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') { p = p * 10 + (s[i++] - '0'); any = true; }
        // ".0f" is valid and means precision 0, but ".f" is refused.
        if (!any) throw ValueError("Format specifier missing precision");
        sp.precision = p;
    }
    if (i < s.size()) sp.type = s[i++];
    if (i != s.size()) throw ValueError("Invalid format specifier '" + std::string(s) + "'");
    // The '0' flag: zeros as the fill unless one was given; numbers then pad
    // after the sign ('='), unless an alignment was given.
    if (sp.zero && !fill_given) {
        sp.fill = '0';
        sp.fill_utf8 = "0";
    }
    // zero_align remembers that '=' was only implied, so the string overload can replace it with
    // '<' and still refuse an '=' that the caller wrote.
    if (sp.zero && !sp.align) {
        sp.align = '=';
        sp.zero_align = true;
    }
    return sp;
}

// Puts sep wherever a multiple of three digits is left to the right: in "1234567" after the 1 (six
// left) and after the 4 (three left), giving "1,234,567". The input must be bare digits, without
// sign or point.
std::string group_digits(const std::string& digits, char sep) {
    std::string out;
    int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; ++i) {
        out += digits[i];
        int left = n - 1 - i;
        if (left > 0 && left % 3 == 0) out += sep;
    }
    return out;
}

// Pads "sign" + "body" to the spec's width with its fill and alignment.
std::string pad(const std::string& sign, const std::string& body, const Spec& sp, char def_align) {
    std::size_t len = utf8_len(sign) + utf8_len(body);
    char align = sp.align ? sp.align : def_align;
    // The negative width is tested before the cast, which would turn -1 into a huge number. A text
    // that already fills the width is returned whole, never cut.
    if (sp.width < 0 || len >= static_cast<std::size_t>(sp.width)) return sign + body;
    std::size_t n = sp.width - len;
    auto fill = [&](std::size_t k) {
        std::string f;
        for (std::size_t j = 0; j < k; ++j) f += sp.fill_utf8;
        return f;
    };
    switch (align) {
        case '<': return sign + body + fill(n);
        // An odd remainder puts the extra fill on the right: "abc" in width 6 gets one before and
        // two after.
        case '^': return fill(n / 2) + sign + body + fill(n - n / 2);
        case '=': return sign + fill(n) + body;
        default: return fill(n) + sign + body;
    }
}

// Writes an exponent with its sign and at least two digits: "+05", "-07", "+100".
std::string exp_text(int ex) {
    std::string t = ex < 0 ? "-" : "+";
    int a = ex < 0 ? -ex : ex;
    if (a < 10) t += '0';
    return t + std::to_string(a);
}

// Expects a value without a sign. A double has at most 309 integer digits, so the stack buffer
// runs out only at large precisions; 400 + prec then has room for those digits, the point and the
// decimals.
std::string to_fixed(double ax, int prec) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::fixed, prec);
    if (r.ec != std::errc()) {
        // Very large values with long precision: fall back to a heap buffer.
        std::string big(400 + prec, '\0');
        auto r2 = std::to_chars(big.data(), big.data() + big.size(), ax, std::chars_format::fixed, prec);
        return std::string(big.data(), r2.ptr);
    }
    return std::string(buf, r.ptr);
}

std::string to_sci(double ax, int prec, bool upper) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific, prec);
    std::string s(buf, r.ptr);
    if (upper)
        for (auto& c : s)
            if (c == 'e') c = 'E';
    return s;
}

// Drops zeros only behind a decimal point: "1.500" becomes "1.5" and "2.000" becomes "2", but
// "100" stays. The exponent is set aside first so that its own zeros survive.
void strip_zeros(std::string& s) {
    auto e = s.find_first_of("eE");
    std::string mant = s.substr(0, e), rest = e == std::string::npos ? "" : s.substr(e);
    if (mant.find('.') != std::string::npos) {
        while (!mant.empty() && mant.back() == '0') mant.pop_back();
        if (!mant.empty() && mant.back() == '.') mant.pop_back();
    }
    s = mant + rest;
}

// 'g' (and the no-type form with a precision, add_dot_0) on |x|.
std::string general(double ax, int p, bool alt, bool upper, bool add_dot_0) {
    if (p == 0) p = 1;
    // The exponent is read from the rounded text, not computed from ax, because rounding can
    // carry: 9.99 at two digits is "1.0e+01", so ex is 1 and not 0.
    std::string sci = to_sci(ax, p - 1, false);
    int ex = std::stoi(sci.substr(sci.find('e') + 1));
    int decpt = ex + 1;
    // decpt is the position of the decimal point relative to the first digit. 0.0001 has -3 and
    // stays fixed; 0.00001 has -4 and takes an exponent. The no-type form switches one digit
    // earlier, so 100.0 gives "1e+02" with ".3" but "100" with ".3g".
    bool use_exp = decpt <= -4 || decpt > (add_dot_0 ? p - 1 : p);
    std::string out;
    if (use_exp) {
        out = sci;
        auto e = out.find('e');
        std::string mant = out.substr(0, e);
        if (!alt) {
            if (mant.find('.') != std::string::npos) {
                while (mant.back() == '0') mant.pop_back();
                if (mant.back() == '.') mant.pop_back();
            }
        }
        out = mant + (upper ? "E" : "e") + exp_text(ex);
    } else {
        // Of p significant digits, ex + 1 stand before the point, which leaves p - 1 - ex
        // decimals: 123.456 at p = 4 has ex 2, so one decimal and "123.5".
        out = to_fixed(ax, std::max(0, p - 1 - ex));
        if (!alt) strip_zeros(out);
        if (add_dot_0 && out.find('.') == std::string::npos) out += ".0";
    }
    return out;
}

// repr(|x|) for a finite x, appended to out without temporaries: Python's
// shortest round-trip digits, in exponent form when the decimal point falls
// before the fourth leading zero or after the sixteenth digit.
void append_repr_abs(std::string& out, double ax) {
    if (ax == 0.0) {
        out += "0.0";
        return;
    }
    // The longest shortest form of a double, such as "1.7976931348623157e+308", has 23 characters
    // and 17 digits, so both buffers are large enough.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
    const char* p = buf;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', r.ptr - buf));
    char digits[24];
    int nd = 0;
    for (; p < e; ++p)
        if (*p != '.') digits[nd++] = *p;
    int ex = 0;
    const char* q = e + 1;
    bool neg = *q == '-';
    ++q;
    for (; q < r.ptr; ++q) ex = ex * 10 + (*q - '0');
    if (neg) ex = -ex;
    // 1234.5 arrives as "1.2345e+03": digits "12345", ex 3, decpt 4, so the point goes after the
    // fourth digit. At the upper limit 1e15 has decpt 16 and prints as "1000000000000000.0", while
    // 1e16 prints as "1e+16".
    const int decpt = ex + 1;
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, nd - 1);
        }
        out += 'e';
        out += ex < 0 ? '-' : '+';
        int a = ex < 0 ? -ex : ex;
        if (a < 10) out += '0';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, a);
        out.append(eb, er.ptr);
    } else if (decpt <= 0) {
        // 0.001 has the single digit 1 and decpt -2, so two zeros go between the point and the
        // digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (decpt >= nd) {
        out.append(digits, nd);
        out.append(static_cast<std::size_t>(decpt - nd), '0');
        out += ".0";
    } else {
        out.append(digits, decpt);
        out += '.';
        out.append(digits + decpt, nd - decpt);
    }
}

std::string repr_abs(double ax) {
    std::string s;
    append_repr_abs(s, ax);
    return s;
}

std::string sign_text(bool neg, char sign) {
    if (neg) return "-";
    if (sign == '+') return "+";
    if (sign == ' ') return " ";
    return "";
}

// Groups the integer part of a number's text. Zero padding ('0' fill with '='
// alignment) is part of the number then: the integer part is widened with zeros,
// grouped too, to fill the width (as the host does: format(5, "07,") is "000,005").
std::string apply_grouping(const std::string& body, const Spec& sp, std::size_t sign_len) {
    if (!sp.grouping) return body;
    auto end = body.find_first_of(".eE%");
    std::string ip = body.substr(0, end), rest = end == std::string::npos ? "" : body.substr(end);
    if (ip.empty() || ip.find_first_not_of("0123456789") != std::string::npos) return body;
    std::string grouped = group_digits(ip, sp.grouping);
    if (sp.align == '=' && sp.fill_utf8 == "0" && sp.width > 0) {
        const std::size_t target = static_cast<std::size_t>(sp.width);
        // Zeros go in one at a time with a full regrouping, since a zero may bring a separator
        // along. The result can therefore pass the width by one: 5 with "08," grows from "000,005"
        // (7 characters) to "0,000,005" (9), as a number does not start with a separator.
        while (sign_len + grouped.size() + rest.size() < target) {
            ip.insert(ip.begin(), '0');
            grouped = group_digits(ip, sp.grouping);
        }
    }
    return grouped + rest;
}

}  // namespace

std::string repr(double x) {
    std::string s;
    append_repr(s, x);
    return s;
}

void append_repr(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
    } else if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
    } else {
        // signbit also sees the sign of negative zero, which x < 0 would miss, so -0.0 gives
        // "-0.0".
        if (std::signbit(x)) out += '-';
        append_repr_abs(out, std::fabs(x));
    }
}

std::string format(double x, std::string_view spec_text) {
    Spec sp = parse_spec(spec_text);
    char t = sp.type;
    bool upper = t == 'E' || t == 'F' || t == 'G';
    // Scaling comes before the tests for sign and infinity because it can overflow: 1e307 with '%'
    // prints as "inf%".
    double v = t == '%' ? x * 100.0 : x;
    bool neg = std::signbit(v) && !std::isnan(v);
    double ax = std::fabs(v);
    std::string body;
    if (t && !std::strchr("fFeEgGn%", t))
        throw ValueError(std::string("Unknown format code '") + t + "' for object of type 'float'");
    // Infinity and NaN have no digits to round or group, so precision and grouping are ignored,
    // but width and fill still apply: infinity with "05" gives "00inf".
    if (std::isnan(v) || std::isinf(v)) {
        body = std::isnan(v) ? "nan" : "inf";
        if (upper) body = std::isnan(v) ? "NAN" : "INF";
        if (t == '%') body += "%";
        return pad(sign_text(neg, sp.sign), body, sp, '>');
    }
    switch (t) {
        case 'f': case 'F': body = to_fixed(ax, sp.precision < 0 ? 6 : sp.precision); break;
        case '%': body = to_fixed(ax, sp.precision < 0 ? 6 : sp.precision); break;
        case 'e': case 'E': body = to_sci(ax, sp.precision < 0 ? 6 : sp.precision, upper); break;
        case 'g': case 'G': case 'n': body = general(ax, sp.precision < 0 ? 6 : sp.precision, sp.alt, upper, false); break;
        case 0:
            body = sp.precision < 0 ? repr_abs(ax) : general(ax, sp.precision, sp.alt, false, true);
            break;
        default:
            throw ValueError(std::string("Unknown format code '") + t + "' for object of type 'float'");
    }
    if (sp.alt && (t == 'f' || t == 'F' || t == '%') && body.find('.') == std::string::npos) body += ".";
    // 'z': a value that shows as zero loses its minus sign.
    if (sp.no_neg_zero && neg && body.find_first_of("123456789") == std::string::npos) neg = false;
    if (t == '%') body += "%";
    body = apply_grouping(body, sp, sign_text(neg, sp.sign).size());
    return pad(sign_text(neg, sp.sign), body, sp, '>');
}

std::string format(std::int64_t n, std::string_view spec_text) {
    Spec sp = parse_spec(spec_text);
    char t = sp.type;
    const bool as_float = t == 'f' || t == 'F' || t == 'e' || t == 'E' || t == 'g' || t == 'G' || t == '%';
    if (sp.no_neg_zero && !as_float)
        throw ValueError("Negative zero coercion (z) not allowed in integer format specifier");
    if (t && t != 'd' && t != 'n') {
        // The double overload parses the same spec text again. Integers beyond 2^53 in magnitude
        // may be rounded by the cast.
        if (t == 'f' || t == 'F' || t == 'e' || t == 'E' || t == 'g' || t == 'G' || t == '%')
            return format(static_cast<double>(n), spec_text);
        if (t == 'x' || t == 'X' || t == 'o' || t == 'b') {
            // Subtracting as unsigned gives the right magnitude even for the lowest int64 value,
            // whose signed negation would overflow.
            std::uint64_t a = n < 0 ? 0 - static_cast<std::uint64_t>(n) : n;
            int base = t == 'o' ? 8 : t == 'b' ? 2 : 16;
            char buf[80];
            auto r = std::to_chars(buf, buf + sizeof buf, a, base);
            std::string body(buf, r.ptr);
            if (t == 'X')
                for (auto& c : body) c = static_cast<char>(std::toupper(c));
            std::string sign = sign_text(n < 0, sp.sign);
            // The prefix is joined to the sign so that '=' padding falls between it and the
            // digits: 255 with "#06x" gives "0x00ff".
            if (sp.alt) sign += t == 'o' ? "0o" : t == 'b' ? "0b" : (t == 'X' ? "0X" : "0x");
            return pad(sign, body, sp, '>');
        }
        throw ValueError(std::string("Unknown format code '") + t + "' for object of type 'int'");
    }
    if (sp.precision >= 0) throw ValueError("Precision not allowed in integer format specifier");
    std::uint64_t a = n < 0 ? 0 - static_cast<std::uint64_t>(n) : n;
    std::string body = std::to_string(a);
    body = apply_grouping(body, sp, sign_text(n < 0, sp.sign).size());
    return pad(sign_text(n < 0, sp.sign), body, sp, '>');
}

std::string format(std::string_view s, std::string_view spec_text) {
    Spec sp = parse_spec(spec_text);
    if (sp.grouping) throw ValueError(std::string("Cannot specify '") + sp.grouping + "' with 's'.");
    if (sp.type && sp.type != 's') throw ValueError(std::string("Unknown format code '") + sp.type + "' for object of type 'str'");
    if (sp.sign_given) throw ValueError("Sign not allowed in string format specifier");
    if (sp.no_neg_zero) throw ValueError("Negative zero coercion (z) not allowed in string format specifier");
    if (sp.alt) throw ValueError("Alternate form (#) not allowed in string format specifier");
    if (sp.zero_align) sp.align = '<';  // a text pads with zeros on the right, as the host does
    if (sp.align == '=') throw ValueError("'=' alignment not allowed in string format specifier");
    std::string body(s);
    // Stops at the start byte of the first code point past the precision, so no character is
    // split: "héllo" with ".2" keeps "hé", which is three bytes.
    if (sp.precision >= 0) {
        std::size_t cps = 0, i = 0;
        for (; i < body.size(); ++i) {
            if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) {
                if (cps == static_cast<std::size_t>(sp.precision)) break;
                ++cps;
            }
        }
        body.resize(i);
    }
    return pad("", body, sp, '<');
}

std::string repr(std::string_view s) {
    bool has_sq = s.find('\'') != std::string_view::npos, has_dq = s.find('"') != std::string_view::npos;
    // Double quotes enclose a text that has a single quote and no double quote. With both kinds
    // present, single quotes enclose it and the inner single quotes are escaped.
    char q = (has_sq && !has_dq) ? '"' : '\'';
    std::string out(1, q);
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == static_cast<unsigned char>(q) || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            // C1 controls U+0080..U+009F are not printable in Python's repr.
            char buf[8];
            // These code points are encoded as C2 and a byte 80..9F equal to the code point
            // itself, so U+0085 becomes "\x85". The extra step of i skips that second byte.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i + 1]));
            out += buf;
            ++i;
        } else out += static_cast<char>(c);
    }
    out += q;
    return out;
}

std::string shape(const std::vector<std::ptrdiff_t>& dims) {
    std::string t = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) t += (i ? ", " : "") + std::to_string(dims[i]);
    if (dims.size() == 1) t += ",";
    return t + ")";
}

// Width counts code points, and a longer text is appended whole.
void append_left(std::string& out, std::string_view s, std::size_t width) {
    out.append(s);
    const std::size_t chars = utf8_len(s);
    if (chars < width) out.append(width - chars, ' ');
}

std::string percent(double x, int precision) {
    const double p = x * 100.0;
    // The general path takes infinity, NaN and unusual precisions; a negative precision raises
    // ValueError there, since no digit follows the dot. Up to precision 100, the sign, 309 integer
    // digits, the point and the decimals fit in the buffer below.
    if (!std::isfinite(p) || precision < 0 || precision > 100) return format(x, "." + std::to_string(precision) + "%");
    char buf[512];
    char* at = buf;
    if (std::signbit(p)) *at++ = '-';
    // One byte of the buffer is held back for the '%' written at r.ptr.
    const auto r = std::to_chars(at, buf + sizeof buf - 1, std::fabs(p), std::chars_format::fixed, precision);
    if (r.ec != std::errc()) return format(x, "." + std::to_string(precision) + "%");
    *r.ptr = '%';
    return std::string(buf, r.ptr + 1);
}

}  // namespace vk::pyfmt
