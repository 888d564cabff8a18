// The reader of the JSON codec: json.loads' grammar, messages and positions,
// driven by an explicit stack (no recursion), within a size and a depth limit.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/pyjson.hpp"
#include "core/utf8.hpp"

namespace vk::pyjson {
namespace {

// The code-point index of a byte offset of UTF-8 text.
std::size_t char_index(std::string_view text, std::size_t byte_pos) {
    // Counts the bytes that start a code point before the offset. An offset past the end is
    // clamped, so errors at the end of the text work too.
    std::size_t n = 0;
    const std::size_t end = std::min(byte_pos, text.size());
    for (std::size_t i = 0; i < end; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// JSON's four white space characters and no others; std::isspace would also let form feed and
// vertical tab through.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which hex4 turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Walks one text and reports values to the handler as it meets them, so a handler may have
// received events before a later error is thrown. The methods take the index of a token and return
// the index just after it. Text, handler and limits are held by view or reference and must outlive
// the parser.
class Parser {
public:
    Parser(std::string_view text, Handler& h, const Limits& lim) : s_(text), h_(h), lim_(lim) {}

    void run() {
        // Checked before any of the text is read. It is a plain ValueError, since no position in
        // the text is at fault.
        if (s_.size() > lim_.max_bytes)
            throw ValueError("JSON text of " + std::to_string(s_.size()) + " bytes exceeds the limit of " +
                             std::to_string(lim_.max_bytes) + " bytes");
        // Without this test a byte order mark would end in a bare "Expecting value", as it is
        // neither white space nor the start of a value.
        if (s_.size() >= 3 && s_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        std::size_t i = skip_ws(0);
        i = document(i);
        i = skip_ws(i);
        // One text holds one value: "1 2" fails at index 2.
        if (i != s_.size()) fail("Extra data", i);
    }

private:
    [[noreturn]] void fail(const std::string& msg, std::size_t pos) const { throw JsonDecodeError::at(msg, s_, pos); }

    std::size_t skip_ws(std::size_t i) const {
        while (i < s_.size() && is_ws(s_[i])) ++i;
        return i;
    }

    // Parses the value at i with containers handled on an explicit stack; returns
    // the index after the whole value.
    std::size_t document(std::size_t i) {
        struct Frame {
            bool dict;
            std::size_t comma;  // index of the last comma, for the trailing-comma message
        };
        std::vector<Frame> stack;
        // Each round reads one value or opens one container. For {"a": [1, 2]} the rounds are:
        // open the object and read the key, open the list, read 1 and pass the comma, read 2; the
        // inner loop then closes the list and the object and returns.
        for (;;) {
            // A value is expected at i.
            if (i >= s_.size()) fail("Expecting value", i);
            const char c = s_[i];
            if (c == '[' || c == '{') {
                // The stack holds the containers still open, so with a limit of 2 the text "[[["
                // fails at the third bracket. The test comes before the begin event and counts
                // empty containers as well.
                if (stack.size() >= lim_.max_depth)
                    fail("Nesting deeper than " + std::to_string(lim_.max_depth) + " levels", i);
                const bool dict = c == '{';
                dict ? h_.begin_dict() : h_.begin_list();
                i = skip_ws(i + 1);
                if (dict) {
                    // An empty container is closed at once and gets no frame, so the loop below
                    // can treat it like any complete value.
                    if (i < s_.size() && s_[i] == '}') {
                        h_.end_dict();
                        i += 1;
                    } else {
                        stack.push_back({true, 0});
                        i = member_key(i);
                        continue;
                    }
                } else {
                    if (i < s_.size() && s_[i] == ']') {
                        h_.end_list();
                        i += 1;
                    } else {
                        stack.push_back({false, 0});
                        continue;
                    }
                }
            } else {
                i = scalar(i);
            }
            // After a complete value: close containers or move to the next item.
            for (;;) {
                // Runs once per closing bracket, so "]]}" unwinds three levels here. An empty
                // stack means the outermost value is complete.
                if (stack.empty()) return i;
                Frame& f = stack.back();
                i = skip_ws(i);
                const char close = f.dict ? '}' : ']';
                if (i < s_.size() && s_[i] == close) {
                    f.dict ? h_.end_dict() : h_.end_list();
                    stack.pop_back();
                    i += 1;
                    continue;
                }
                if (i >= s_.size() || s_[i] != ',') fail("Expecting ',' delimiter", i);
                f.comma = i;
                i = skip_ws(i + 1);
                // The error points at the comma and not at the bracket: "[1,]" fails at index 2.
                if (i < s_.size() && s_[i] == close)
                    fail(f.dict ? "Illegal trailing comma before end of object"
                                : "Illegal trailing comma before end of array",
                         f.comma);
                if (f.dict) i = member_key(i);
                break;
            }
        }
    }

    // A member name, the colon and the white space before its value.
    std::size_t member_key(std::size_t i) {
        if (i >= s_.size() || s_[i] != '"') fail("Expecting property name enclosed in double quotes", i);
        bool marked;
        i = string(i, marked);
        // The name must go out before the value is read, because the next string overwrites buf_.
        h_.key(buf_);
        i = skip_ws(i);
        if (i >= s_.size() || s_[i] != ':') fail("Expecting ':' delimiter", i);
        return skip_ws(i + 1);
    }

    // compare clips the range at the end of the text, so a cut-off "nul" is simply unequal. What
    // follows the word is not looked at: "nullx" matches, and the caller then fails on the x.
    bool word(std::size_t i, std::string_view w) const { return s_.compare(i, w.size(), w) == 0; }

    std::size_t scalar(std::size_t i) {
        const char c = s_[i];
        if (c == '"') {
            bool marked;
            std::size_t end = string(i, marked);
            h_.string(buf_, marked);
            return end;
        }
        if (c == 'n' && word(i, "null")) return h_.null(), i + 4;
        if (c == 't' && word(i, "true")) return h_.boolean(true), i + 4;
        if (c == 'f' && word(i, "false")) return h_.boolean(false), i + 5;
        if (c == 'N' && word(i, "NaN")) return h_.number_text(std::nan(""), "NaN"), i + 3;
        if (c == 'I' && word(i, "Infinity")) return h_.number_text(INFINITY, "Infinity"), i + 8;
        // Has to be tried before number, which would refuse the 'I' after the minus.
        if (c == '-' && word(i, "-Infinity")) return h_.number_text(-INFINITY, "-Infinity"), i + 9;
        return number(i);
    }

    // Consumes the longest prefix that is a JSON number and leaves the rest to the caller. "01"
    // gives 0 and "1." gives 1, and the character left over then raises the error.
    std::size_t number(std::size_t start) {
        std::size_t i = start;
        const std::size_t n = s_.size();
        if (i < n && s_[i] == '-') {
            ++i;
            if (i >= n) fail("Expecting value", start);
        }
        if (i < n && s_[i] >= '1' && s_[i] <= '9') {
            ++i;
            while (i < n && is_digit(s_[i])) ++i;
        } else if (i < n && s_[i] == '0') {
            ++i;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        if (i + 1 < n && s_[i] == '.' && is_digit(s_[i + 1])) {
            is_float = true;
            i += 2;
            while (i < n && is_digit(s_[i])) ++i;
        }
        if (i + 1 < n && (s_[i] == 'e' || s_[i] == 'E')) {
            // Kept so that an exponent without digits can be given back: in "1e+x" the scan stops
            // behind the '+', finds no digit before it and returns to the 'e', leaving the integer
            // 1.
            const std::size_t e_start = i;
            ++i;
            if (i + 1 < n && (s_[i] == '-' || s_[i] == '+')) ++i;
            while (i < n && is_digit(s_[i])) ++i;
            // An exponent alone makes the number a float, so "1e5" is reported as 100000.0 and not
            // as an integer.
            if (is_digit(s_[i - 1])) is_float = true;
            else i = e_start;
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + i;
        if (is_float) {
            double v = 0;
            auto r = std::from_chars(b, e, v);
            // from_chars leaves v unchanged for a literal too large as well as for one too small,
            // so the literal itself has to be examined.
            if (r.ec == std::errc::result_out_of_range) v = out_of_range(std::string_view(b, e - b));
            h_.number_text(v, std::string_view(b, static_cast<std::size_t>(e - b)));
        } else {
            std::int64_t v = 0;
            auto r = std::from_chars(b, e, v);
            // The scan has already ensured the form, so a failure here means the value does not
            // fit in 64 signed bits; the digits are then passed on as text.
            if (r.ec == std::errc()) h_.integer(v);
            else h_.big_integer(std::string_view(b, e - b));
        }
        return i;
    }

    // A float literal beyond double's range: infinity or zero, with its sign.
    static double out_of_range(std::string_view lit) {
        const bool neg = !lit.empty() && lit[0] == '-';
        std::size_t i = neg ? 1 : 0;
        long long lead = 0;  // decimal exponent of the first non-zero digit, before the exponent part
        long long int_digits = 0;
        bool seen = false;
        while (i < lit.size() && is_digit(lit[i])) {
            if (lit[i] != '0' || seen) seen = true;
            ++int_digits, ++i;
        }
        long long frac_zeros = 0;
        if (i < lit.size() && lit[i] == '.') {
            ++i;
            while (i < lit.size() && is_digit(lit[i])) {
                if (!seen && lit[i] == '0') ++frac_zeros;
                else seen = true;
                ++i;
            }
        }
        long long ex = 0;
        if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
            ++i;
            bool eneg = false;
            if (lit[i] == '-' || lit[i] == '+') eneg = lit[i++] == '-';
            while (i < lit.size() && is_digit(lit[i]) && ex < 1000000000LL) ex = ex * 10 + (lit[i++] - '0');
            if (eneg) ex = -ex;
        }
        lead = ex + (int_digits > 0 ? int_digits : -frac_zeros);
        const double mag = lead > 0 ? INFINITY : 0.0;
        // Negating keeps the sign on a zero as well, giving -0.0.
        return neg ? -mag : mag;
    }

    // The string token at i (the opening quote); its content goes to buf_.
    std::size_t string(std::size_t i, bool& marked) {
        const std::size_t begin = i;
        const std::size_t n = s_.size();
        marked = s_.compare(i, 7, "\"\\u005b") == 0;
        buf_.clear();
        ++i;
        const auto* data = reinterpret_cast<const unsigned char*>(s_.data());
        for (;;) {
            // Plain text up to the next quote or backslash is checked byte by byte but copied in
            // one append.
            const std::size_t run = i;
            while (i < n) {
                const unsigned char c = data[i];
                if (c == '"' || c == '\\') break;
                // A raw control character, even a tab or line break, is refused inside a string;
                // it has to be written as an escape.
                if (c < 0x20) fail("Invalid control character at", i);
                if (c >= 0x80) {
                    unsigned cp;
                    const std::size_t k = utf8::decode(data + i, data + n, cp);
                    if (!k) fail("Invalid UTF-8 byte at", i);
                    i += k;
                } else {
                    ++i;
                }
            }
            buf_.append(s_.data() + run, i - run);
            // Reported at the opening quote, since the end of the text would not show which string
            // was left open.
            if (i >= n) fail("Unterminated string starting at", begin);
            if (s_[i] == '"') return i + 1;
            // An escape.
            ++i;
            if (i >= n) fail("Unterminated string starting at", begin);
            const char e = s_[i];
            if (e != 'u') {
                char out;
                switch (e) {
                    case '"': out = '"'; break;
                    case '\\': out = '\\'; break;
                    case '/': out = '/'; break;
                    case 'b': out = '\b'; break;
                    case 'f': out = '\f'; break;
                    case 'n': out = '\n'; break;
                    case 'r': out = '\r'; break;
                    case 't': out = '\t'; break;
                    // Points at the backslash, one before the letter.
                    default: fail("Invalid \\escape", i - 1);
                }
                buf_ += out;
                ++i;
                continue;
            }
            unsigned cp = 0;
            i = hex4(i, cp);
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < n && s_[i] == '\\' && s_[i + 1] == 'u') {
                unsigned lo = 0;
                std::size_t j = hex4(i + 1, lo);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i = j;
                }
            }
            utf8::append(buf_, cp);
        }
    }

    // Four hex digits after the 'u' at i; returns the index after them.
    std::size_t hex4(std::size_t u, unsigned& cp) const {
        // Requires one more character after the four digits, at the least the closing quote, so
        // the reads below stay inside the text.
        if (u + 5 >= s_.size()) fail("Invalid \\uXXXX escape", u);
        cp = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
            int v = hex_value(s_[u + k]);
            if (v < 0) fail("Invalid \\uXXXX escape", u);
            cp = (cp << 4) | static_cast<unsigned>(v);
        }
        return u + 5;
    }

    std::string_view s_;
    Handler& h_;
    const Limits& lim_;
    // Decoded content of the latest string, reused to save allocations. A view of it given to the
    // handler is overwritten by the next string.
    std::string buf_;
};

// Builds an nlohmann tree (ordered or not).
template <class J> class TreeBuilder final : public Handler {
public:
    // Stays null until the first value arrives. stack_ points into this tree, so it must not be
    // moved before parsing has ended.
    J root;

    void null() override { put(nullptr); }
    void boolean(bool b) override { put(b); }
    void integer(std::int64_t v) override { put(v); }
    void big_integer(std::string_view d) override {
        // Values from 2^63 up to 2^64 - 1 are kept exactly as unsigned integers. Larger ones, and
        // negative ones below the int64 range, fall through to double.
        if (d[0] != '-') {
            std::uint64_t u = 0;
            auto r = std::from_chars(d.data(), d.data() + d.size(), u);
            if (r.ec == std::errc()) return put(u);
        }
        double v = 0;
        auto r = std::from_chars(d.data(), d.data() + d.size(), v);
        // An integer with too many digits even for a double becomes infinity with its sign.
        if (r.ec != std::errc()) v = d[0] == '-' ? -INFINITY : INFINITY;
        put(v);
    }
    void number(double x) override { put(x); }
    void string(std::string_view s, bool) override { put(std::string(s)); }
    void key(std::string_view s) override { key_ = std::string(s); }
    void begin_list() override { open(J::array()); }
    void begin_dict() override { open(J::object()); }
    void end_list() override { stack_.pop_back(); }
    void end_dict() override { stack_.pop_back(); }

private:
    // Stores a value where the parser currently stands: as the root, at the end of the open list,
    // or under the last key. Returns its address so that open can make it the current container.
    J* place(J v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        auto& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // A repeated key finds its existing slot, so the last value wins.
        auto& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    template <class T> void put(T v) { place(J(std::move(v))); }
    // The stored pointers stay valid because a parent gains no elements while a child is open;
    // just the innermost container grows.
    void open(J v) { stack_.push_back(place(std::move(v))); }

    std::vector<J*> stack_;
    std::string key_;
};

}  // namespace

JsonDecodeError JsonDecodeError::at(std::string msg, std::string_view text, std::size_t byte_pos) {
    byte_pos = std::min(byte_pos, text.size());
    std::size_t lineno = 1, line_start = 0;
    for (std::size_t i = 0; i < byte_pos; ++i)
        if (text[i] == '\n') ++lineno, line_start = i + 1;
    const std::size_t pos = char_index(text, byte_pos);
    return JsonDecodeError(std::move(msg), pos, lineno, pos - char_index(text, line_start) + 1);
}

// The base class is initialised first and builds its text from m, so moving m into msg afterwards
// is in order.
JsonDecodeError::JsonDecodeError(std::string m, std::size_t p, std::size_t line, std::size_t col)
    : ValueError(m + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                 std::to_string(p) + ")"),
      msg(std::move(m)), pos(p), lineno(line), colno(col) {}

void parse(std::string_view text, Handler& h, const Limits& lim) { Parser(text, h, lim).run(); }

// The tree is handed over only after the whole text has parsed; on an error the partial tree is
// destroyed with the builder.
nlohmann::ordered_json loads(std::string_view text, const Limits& lim) {
    TreeBuilder<nlohmann::ordered_json> b;
    parse(text, b, lim);
    return std::move(b.root);
}

nlohmann::json loads_unordered(std::string_view text, const Limits& lim) {
    TreeBuilder<nlohmann::json> b;
    parse(text, b, lim);
    return std::move(b.root);
}

}  // namespace vk::pyjson
