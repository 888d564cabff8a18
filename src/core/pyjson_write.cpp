// The writer of the JSON codec: json.dumps' text, options and number forms.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/numbits.hpp"
#include "core/pyfmt.hpp"
#include "core/pyjson.hpp"
#include "core/utf8.hpp"

namespace vk::pyjson {
namespace {

// Builds JSON text in one growing string, out_, from calls made in document order. Methods that
// write a value first call before_value(), which puts down the comma and line break the enclosing
// container needs; key() does that work for a dict entry and sets after_key_ so its value adds
// nothing. stack_ holds one entry count per open list or dict, so begin and end calls must pair
// up. A negative indent gives one-line text, zero or more puts entries on their own lines. Arrays
// are read in place by stepping a pointer along each axis.
constexpr char kHex[] = "0123456789abcdef";

void append_u(std::string& out, unsigned v) {
    char b[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    out.append(b, 6);
}

// True for bytes json.dumps writes unchanged: printable ASCII but '"' and '\'.
inline bool plain(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }

using numbits::half_to_double;
using numbits::load;

template <class T> void append_int(std::string& out, T v) {
    // The longest 64-bit integer text is 20 characters, so the conversion cannot run out of room
    // and its error code needs no check.
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

// An integer element of 1, 2, 4 or 8 bytes (the types of each size given).
template <class T8, class T16, class T32, class T64>
void append_sized(std::string& out, const char* p, const ArrayView& a) {
    switch (a.itemsize) {
        // A single byte has no byte order, so a.swap is ignored here.
        case 1: append_int(out, load<T8>(p, false)); break;
        case 2: append_int(out, load<T16>(p, a.swap)); break;
        case 4: append_int(out, load<T32>(p, a.swap)); break;
        default: append_int(out, load<T64>(p, a.swap)); break;
    }
}

void append_number(std::string& out, double x) {
    if (std::isnan(x)) out += "NaN";
    else if (std::isinf(x)) out += x < 0 ? "-Infinity" : "Infinity";
    else pyfmt::append_repr(out, x);
}

}  // namespace

// Copies each run of plain bytes with one append, then escapes the byte or sequence that ended it,
// so the output is pure ASCII. The surrounding quotes are the caller's job.
void append_escaped(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const auto* run = p;
        while (p < end && plain(*p)) ++p;
        out.append(reinterpret_cast<const char*>(run), p - run);
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: append_u(out, c); break;
            }
            ++p;
            continue;
        }
        // A multi-byte sequence (surrogates allowed): decode, then escape.
        unsigned cp;
        const std::size_t n = utf8::decode(p, end, cp);
        // Text appended before the bad sequence stays in out when this throws.
        if (!n) throw ValueError("text is not valid UTF-8");
        p += n;
        if (cp < 0x10000) {
            append_u(out, cp);
        } else {
            cp -= 0x10000;
            append_u(out, 0xD800 | (cp >> 10));
            append_u(out, 0xDC00 | (cp & 0x3ff));
        }
    }
}

Writer::Writer(const Options& o) : opt_(o) {}

void Writer::newline(std::size_t level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(opt_.indent) * level, ' ');
}

void Writer::before_value() {
    // key() has already counted this entry and written its separator, so the value follows the
    // colon directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& top = stack_.back();
    // The count is tested before it grows, so the first entry gets no comma. With indentation the
    // line break replaces the space after the comma.
    if (top.count++) out_ += opt_.indent < 0 ? ", " : ",";
    if (opt_.indent >= 0) newline(stack_.size());
}

// The text is spliced in as it stands, so it must already be valid JSON.
void Writer::encoded(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    before_value();
    append_int(out_, v);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    append_int(out_, v);
}

// Digits go out unquoted and unchecked, which lets integers wider than 64 bits through.
void Writer::integer_text(std::string_view digits) {
    before_value();
    out_ += digits;
}

void Writer::number(double x) {
    before_value();
    append_number(out_, x);
}

void Writer::string(std::string_view s) {
    before_value();
    out_ += '"';
    append_escaped(out_, s);
    out_ += '"';
}

void Writer::begin_list() {
    before_value();
    out_ += '[';
    // Pushed only after before_value(), so the separator is charged to the parent and the new
    // level starts at zero.
    stack_.push_back({false, 0});
}

void Writer::begin_dict() {
    before_value();
    out_ += '{';
    stack_.push_back({true, 0});
}

void Writer::end_list() {
    // The count is read before the pop and the line break uses the depth after it, which aligns
    // the bracket with the parent's entries. An empty list stays "[]".
    const bool any = stack_.back().count != 0;
    stack_.pop_back();
    if (any && opt_.indent >= 0) newline(stack_.size());
    out_ += ']';
}

void Writer::end_dict() {
    const bool any = stack_.back().count != 0;
    stack_.pop_back();
    if (any && opt_.indent >= 0) newline(stack_.size());
    out_ += '}';
}

void Writer::key(std::string_view s) {
    // Needs an open dict, since the top level is used without a check.
    Level& top = stack_.back();
    if (top.count++) out_ += opt_.indent < 0 ? ", " : ",";
    if (opt_.indent >= 0) newline(stack_.size());
    out_ += '"';
    append_escaped(out_, s);
    out_ += "\": ";
    after_key_ = true;
}

// Writes the bare element with no separator; callers place commas and line breaks.
void Writer::element(const char* p, const ArrayView& a) {
    switch (a.elem) {
        case Elem::Bool: out_ += *p ? "true" : "false"; break;
        case Elem::Int: append_sized<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(out_, p, a); break;
        case Elem::UInt: append_sized<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(out_, p, a); break;
        case Elem::Float:
            switch (a.itemsize) {
                case 2: append_number(out_, half_to_double(load<std::uint16_t>(p, a.swap))); break;
                // Widened to double before formatting, so the float nearest 0.1 is written from
                // the value 0.10000000149011612.
                case 4: append_number(out_, load<float>(p, a.swap)); break;
                default: append_number(out_, load<double>(p, a.swap)); break;
            }
            break;
    }
}

// The one-line list text of axis k onwards: nested "[a, b]" lists, ", " between.
void Writer::list_text(const ArrayView& a, std::size_t k, const char* p, bool skip_open) {
    // Only the outermost bracket can be skipped, because the recursion always passes false.
    if (!skip_open) out_ += '[';
    const bool last = k + 1 == a.shape.size();
    for (std::ptrdiff_t i = 0; i < a.shape[k]; ++i) {
        if (i) out_ += ", ";
        // Strides count bytes, so the data need not be contiguous. With strides {12, 4}, element
        // [1][2] lies at 12 + 8 = 20.
        const char* q = p + i * a.strides[k];
        if (last) element(q, a);
        else list_text(a, k + 1, q, false);
    }
    out_ += ']';
}

// Axis k onwards through the generic list machinery (indented output).
void Writer::list_nested(const ArrayView& a, std::size_t k, const char* p) {
    begin_list();
    const bool last = k + 1 == a.shape.size();
    for (std::ptrdiff_t i = 0; i < a.shape[k]; ++i) {
        const char* q = p + i * a.strides[k];
        if (last) {
            // Inner lists get their separator from begin_list(); a bare element needs this call.
            before_value();
            element(q, a);
        } else {
            list_nested(a, k + 1, q);
        }
    }
    end_list();
}

void Writer::array(const ArrayView& a) {
    // An array without axes is written as a plain value, which also keeps the list walkers from
    // reading shape[0] of an empty shape.
    if (a.shape.empty()) {
        before_value();
        element(a.data, a);
    } else if (opt_.indent < 0) {
        before_value();
        list_text(a, 0, a.data, false);
    } else {
        list_nested(a, 0, a.data);
    }
}

// Walks the axes depth first and writes no inner brackets. The first flag is shared by reference
// through the recursion, so commas also fall between rows.
void Writer::flat_elements(const ArrayView& a, std::size_t k, const char* p, bool& first) {
    if (k == a.shape.size()) {
        if (!first) out_ += ", ";
        first = false;
        element(p, a);
        return;
    }
    for (std::ptrdiff_t i = 0; i < a.shape[k]; ++i) flat_elements(a, k + 1, p + i * a.strides[k], first);
}

void Writer::flat_list(const ArrayView& a) {
    before_value();
    out_ += '[';
    bool first = true;
    bool any = true;
    // One zero-length axis means no elements, so the walk is skipped; a shape of {1000000, 0}
    // would otherwise loop a million times for nothing.
    for (auto n : a.shape) any = any && n > 0;
    if (any) flat_elements(a, 0, a.data, first);
    out_ += ']';
}

// Writes the list as a JSON string whose opening bracket is spelled as an escape that a parser
// turns back into "[". Elements are numbers, true or false, so the rest needs no escaping. Without
// axes the value is written unquoted.
void Writer::array_text(const ArrayView& a) {
    if (a.shape.empty()) {
        array(a);
        return;
    }
    before_value();
    out_ += "\"\\u005b";
    list_text(a, 0, a.data, true);
    out_ += '"';
}

}  // namespace vk::pyjson
