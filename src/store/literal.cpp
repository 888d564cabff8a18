// A pure reader of Python literals (the part of ast.literal_eval's language
// that can end in a float array): it tokenizes and parses, never evaluates,
// and keeps containers on an explicit stack within the JSON reader's limits.
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "store/readback.hpp"

namespace vk::store::readback {
namespace {

using Tree = nlohmann::ordered_json;

// Each refusal in the lexer and the parser ends here as a ValueError with one prefix. It does not
// return, which is why next() may end on a call to it without a return value.
[[noreturn]] void refuse(const char* why) { throw ValueError(std::string("malformed literal: ") + why); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A byte of 0x80 or above counts as a letter, so a name in non-ASCII UTF-8 is read as one Name
// token and is then refused by the parser as a whole, not byte by byte.
bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }

// End is the kind a fresh Token starts with, so next() at the end of the text returns End, and
// does so again on every further call.
enum class Tok { End, Open, Close, Comma, Sign, Number, String, Name };

struct Token {
    Tok kind = Tok::End;
    char ch = 0;       // the bracket or sign
    Tree value;        // a number's or a string's value
    std::string name;  // a name
};

// Hands out one token per call, moving forward through the text. It holds a view, not a copy, so
// the text must outlive it. Errors in a token are raised here; errors in how tokens follow each
// other are the parser's.
class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    Token next() {
        skip();
        Token t;
        if (i_ >= s_.size()) return t;
        const char c = s_[i_];
        // The value of the comma expression is its last operand, so the fields are set and the
        // character is passed before t is returned. '{' and '}' are tokens too, which lets the
        // parser give its own reason for refusing them.
        if (c == '[' || c == '(' || c == '{') return t.kind = Tok::Open, t.ch = c, ++i_, t;
        if (c == ']' || c == ')' || c == '}') return t.kind = Tok::Close, t.ch = c, ++i_, t;
        if (c == ',') return t.kind = Tok::Comma, ++i_, t;
        if (c == '+' || c == '-') return t.kind = Tok::Sign, t.ch = c, ++i_, t;
        // A dot starts a number only with a digit behind it: ".5" is a number, while "." or ".x"
        // falls through to the refusal below.
        if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) return number();
        if (is_ident_start(c)) {
            std::size_t j = i_;
            while (j < s_.size() && is_ident(s_[j])) ++j;
            std::string word(s_.substr(i_, j - i_));
            // One or two identifier characters directly before a quote are taken as a string
            // prefix, as in rb'..'. A longer word stays a Name even when a quote follows, and the
            // parser then refuses the string as a missing comma or extra text.
            if (j < s_.size() && (s_[j] == '\'' || s_[j] == '"') && word.size() <= 2) return string(word, j);
            i_ = j;
            t.kind = Tok::Name;
            t.name = std::move(word);
            return t;
        }
        if (c == '\'' || c == '"') return string("", i_);
        refuse("unexpected character");
    }

private:
    // Line breaks are plain blanks here, inside brackets or outside them. A comment is passed up
    // to its line feed, which the next round of the loop takes as a blank.
    void skip() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r' || c == '\v') {
                ++i_;
            } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
                i_ += 2;
            } else if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else {
                break;
            }
        }
    }

    // Digits with single underscores between them; returns them without the underscores.
    std::string digit_part(bool (*ok)(char)) {
        // An underscore is passed only when a digit stands on both sides. "1_000" gives "1000";
        // for "1__0" the loop stops after the 1, and the caller then finds the underscore and
        // refuses the number.
        std::string out;
        while (i_ < s_.size()) {
            if (ok(s_[i_])) {
                out += s_[i_++];
            } else if (s_[i_] == '_' && !out.empty() && i_ + 1 < s_.size() && ok(s_[i_ + 1])) {
                ++i_;
            } else {
                break;
            }
        }
        return out;
    }

    // Called with i_ on a digit, or on a dot that has a digit after it. A whole number that fits
    // 64 signed bits stays an integer; everything else becomes a double. The sign is not part of
    // the token, so the value is never negative.
    Token number() {
        Token t;
        t.kind = Tok::Number;
        if (s_[i_] == '0' && i_ + 1 < s_.size() && std::string_view("xXoObB").find(s_[i_ + 1]) != std::string_view::npos) {
            const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_ + 1])));
            i_ += 2;
            // Python allows one underscore right after the base prefix, as in 0x_ff; digit_part
            // alone would stop at it because it has no digit yet.
            if (i_ < s_.size() && s_[i_] == '_') ++i_;
            // The unary plus turns each lambda into a plain function pointer; without it the arms
            // of the conditional would have unrelated types.
            auto ok = b == 'x' ? +[](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
                      : b == 'o' ? +[](char c) { return c >= '0' && c <= '7'; }
                                 : +[](char c) { return c == '0' || c == '1'; };
            std::string d = digit_part(ok);
            // Refuses a prefix without digits ("0x") and a digit of a higher base: in "0b12"
            // digit_part stops after the 1, and the 2 left over is an identifier character.
            if (d.empty() || (i_ < s_.size() && is_ident(s_[i_]))) refuse("invalid number");
            const int base = b == 'x' ? 16 : b == 'o' ? 8 : 2;
            std::int64_t v = 0;
            auto r = std::from_chars(d.data(), d.data() + d.size(), v, base);
            if (r.ec == std::errc()) t.value = v;
            else {
                // Too large for 64 signed bits, so the value is built up digit by digit as a
                // double: 0x8000000000000000 becomes 9223372036854775808.0.
                double big = 0;
                for (char c : d) big = big * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
                t.value = big;
            }
            return t;
        }
        std::string text = digit_part(is_digit);
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            is_float = true;
            text += '.';
            text += digit_part(is_digit);
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            // The exponent is taken only when digits follow it. For "2e-3", ex is "e-" and d is
            // "3", which makes the text "2e-3"; for "2e" the position goes back to the e.
            std::size_t save = i_;
            std::string ex = "e";
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ex += s_[i_++];
            std::string d = digit_part(is_digit);
            if (d.empty()) {
                i_ = save;  // "1e" followed by a name: the name refuses below
            } else {
                is_float = true;
                text += ex + d;
            }
        }
        // Tested before the general check below, since j is an identifier character as well and
        // would otherwise get the less helpful message.
        if (i_ < s_.size() && (s_[i_] == 'j' || s_[i_] == 'J')) refuse("complex numbers are not array elements");
        if (i_ < s_.size() && is_ident(s_[i_])) refuse("invalid number");
        if (!is_float) {
            // As in Python, "007" is refused while "00" is a valid zero. Floats such as "01.5" do
            // not come through here.
            if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
                refuse("leading zeros in a decimal integer");
            std::int64_t v = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            // An integer that does not fit leaves this block without returning and is read again
            // below as a double.
            if (r.ec == std::errc()) {
                t.value = v;
                return t;
            }
        }
        double v = 0;
        const char* b = text.data();
        // The insertion may move the text's buffer, so b has to be taken again before it is used.
        if (*b == '.') text.insert(text.begin(), '0'), b = text.data();
        auto r = std::from_chars(b, text.data() + text.size(), v);
        // from_chars leaves v unchanged when the result is out of range, so a value is chosen
        // here: "1e999" becomes infinity and "1e-999" becomes 0.0.
        if (r.ec == std::errc::result_out_of_range) v = text.find("e-") != std::string::npos ? 0.0 : INFINITY;
        t.value = v;
        return t;
    }

    // A string literal whose prefix is `prefix` and whose quote is at q;
    // adjacent literals are joined, as the host's parser joins them.
    Token string(std::string prefix, std::size_t q) {
        // Collects the text of all joined pieces: 'a' "b" comes back as the single token ab. Each
        // round of the outer loop reads one piece with its own prefix and quote style, so raw
        // holds for one piece only.
        std::string value;
        for (;;) {
            bool raw = false;
            for (char c : prefix) {
                const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (l == 'r') raw = true;
                else if (l == 'b') continue;  // bytes that read as numbers convert like texts
                else if (l == 'f') refuse("formatted strings are not literals");
                else if (l != 'u') refuse("unknown string prefix");
            }
            const char quote = s_[q];
            // The empty string '' is not taken for a triple quote, because a third quote must
            // follow at once; it opens and closes in the ordinary way.
            const bool triple = q + 2 < s_.size() && s_[q + 1] == quote && s_[q + 2] == quote;
            std::size_t i = q + (triple ? 3 : 1);
            for (;;) {
                if (i >= s_.size()) refuse("unterminated string");
                const char c = s_[i];
                // Inside a triple-quoted piece a lone quote, or two of them, is ordinary text;
                // three in a row end it.
                if (c == quote && (!triple || (i + 2 < s_.size() && s_[i + 1] == quote && s_[i + 2] == quote))) {
                    i += triple ? 3 : 1;
                    break;
                }
                if (c == '\n' && !triple) refuse("unterminated string");
                if (c != '\\') {
                    value += c;
                    ++i;
                    continue;
                }
                if (i + 1 >= s_.size()) refuse("unterminated string");
                const char e = s_[i + 1];
                // A raw piece keeps the backslash and the character after it. Taking both at once
                // also means that a quote behind a backslash does not end the piece.
                if (raw) {
                    value += c;
                    value += e;
                    i += 2;
                    continue;
                }
                // From here i stands behind the escape letter; the numeric cases below read their
                // digits from there and move i further.
                i += 2;
                switch (e) {
                    // A backslash at the end of a line joins the two lines and adds nothing to the
                    // value.
                    case '\n': break;
                    case '\\': value += '\\'; break;
                    case '\'': value += '\''; break;
                    case '"': value += '"'; break;
                    case 'a': value += '\a'; break;
                    case 'b': value += '\b'; break;
                    case 'f': value += '\f'; break;
                    case 'n': value += '\n'; break;
                    case 'r': value += '\r'; break;
                    case 't': value += '\t'; break;
                    case 'v': value += '\v'; break;
                    case 'x':
                    case 'u':
                    case 'U': {
                        const int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                        unsigned cp = 0;
                        // The digit count is fixed, and k and i advance together, so i ends just
                        // behind the last digit. For \x41, cp goes from 4 to 4 * 16 + 1 = 65, the
                        // letter A. Eight hex digits fit in 32 bits, so the range check below sees
                        // the true value.
                        for (int k = 0; k < n; ++k, ++i) {
                            if (i >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i])))
                                refuse("truncated escape");
                            const char h = s_[i];
                            cp = cp * 16 + static_cast<unsigned>(is_digit(h) ? h - '0' : std::tolower(h) - 'a' + 10);
                        }
                        if (cp > 0x10FFFF) refuse("escape out of range");
                        utf8::append(value, cp);
                        break;
                    }
                    case 'N': refuse("named escapes are not read");
                    default:
                        // An octal escape takes at most three digits, the first of which is e:
                        // \101 gives 1, then 8, then 65.
                        if (e >= '0' && e <= '7') {
                            unsigned cp = static_cast<unsigned>(e - '0');
                            for (int k = 0; k < 2 && i < s_.size() && s_[i] >= '0' && s_[i] <= '7'; ++k, ++i)
                                cp = cp * 8 + static_cast<unsigned>(s_[i] - '0');
                            utf8::append(value, cp);
                        } else {
                            // Python keeps the backslash of an escape it does not know, so \q
                            // stays two characters.
                            value += '\\';
                            value += e;
                        }
                }
            }
            // Another literal right after (blanks between) joins this one.
            i_ = i;
            // The blanks stay consumed even when no further piece follows; next() would skip them
            // anyway.
            skip();
            std::size_t j = i_;
            while (j < s_.size() && is_ident(s_[j]) && j - i_ < 2) ++j;
            if (j < s_.size() && (s_[j] == '\'' || s_[j] == '"')) {
                prefix = std::string(s_.substr(i_, j - i_));
                bool ok = true;
                // An f is accepted as a prefix here so that the next round refuses it with its own
                // message. With other letters before the quote, the string ends and the text is
                // left for the next call.
                for (char c : prefix) ok = ok && std::string_view("rRuUbBfF").find(c) != std::string_view::npos;
                if (ok) {
                    q = j;
                    continue;
                }
            }
            Token t;
            t.kind = Tok::String;
            t.value = std::move(value);
            return t;
        }
    }

    // The whole text, with i_ as the offset of the first byte not yet read.
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// Parses in two alternating states without recursion: the outer loop expects a value, the inner
// loop handles what follows one. For "[1, (2)]" the bracket pushes a frame, 1 is placed, the comma
// leads back to the outer loop, (2) becomes a frame that collapses to 2, and the last bracket
// leaves the stack empty, so the root is returned. Lists and tuples both become arrays.
Tree literal(std::string_view text, const pyjson::Limits& lim) {
    if (text.size() > lim.max_bytes) refuse("text too long");
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    Lexer lex(text);
    // One open container. comma is set by its first comma and stays set; it tells (5,) from (5),
    // and it allows a closing bracket where a value is expected.
    struct Frame {
        Tree* node;
        char open;
        bool comma = false;
    };
    // node points into the tree, and an array may move its elements when it grows. The pointers
    // stay valid because only the top container is appended to, so a parent never grows while a
    // child of it is open.
    std::vector<Frame> stack;
    Tree root;
    // Puts a finished or still empty value where it belongs and returns its address in the tree,
    // which the caller needs when the value is a container to be filled. The root is set once,
    // since nothing but the end may follow it.
    auto place = [&](Tree v) -> Tree* {
        if (stack.empty()) {
            root = std::move(v);
            return &root;
        }
        stack.back().node->push_back(std::move(v));
        return &stack.back().node->back();
    };
    Token t = lex.next();
    for (;;) {
        // A value is expected; a closing bracket may end an empty or comma-ended container.
        if (t.kind == Tok::Close && !stack.empty() && (stack.back().node->empty() || stack.back().comma)) {
            // handled below as a close
        } else if (t.kind == Tok::Open) {
            if (t.ch == '{') refuse("dicts and sets are not array elements");
            // Checked before the container is placed: with a limit of 2, the third nested bracket
            // is refused.
            if (stack.size() >= lim.max_depth) refuse("nested too deeply");
            Tree* node = place(Tree::array());
            stack.push_back({node, t.ch});
            t = lex.next();
            continue;
        } else {
            // Exactly one sign is taken, and it must stand before a number: "- 1" is read as -1,
            // while "--1" and "-None" are refused.
            bool neg = false;
            if (t.kind == Tok::Sign) {
                neg = t.ch == '-';
                t = lex.next();
                if (t.kind != Tok::Number) refuse("a sign must precede a number");
            }
            if (t.kind == Tok::Number) {
                Tree v = std::move(t.value);
                if (neg) {
                    if (v.is_number_integer()) {
                        const auto x = v.get<std::int64_t>();
                        // Negating the smallest 64-bit integer would overflow, so that value would
                        // go through a double. The text -9223372036854775808 arrives as a double
                        // already, because its digits alone exceed the 64-bit range.
                        v = x == std::numeric_limits<std::int64_t>::min() ? Tree(-static_cast<double>(x)) : Tree(-x);
                    } else {
                        v = -v.get<double>();
                    }
                }
                place(std::move(v));
            } else if (t.kind == Tok::String) {
                place(std::move(t.value));
            } else if (t.kind == Tok::Name && (t.name == "True" || t.name == "False")) {
                place(Tree(t.name == "True"));
            } else if (t.kind == Tok::Name && t.name == "None") {
                place(Tree(nullptr));
            } else {
                refuse("not a literal");
            }
            t = lex.next();
            // Gives "1+2" a message of its own; below it would only count as a missing comma or
            // extra text.
            if (t.kind == Tok::Sign) refuse("operators are not literals");
        }
        // After a value (or at a closing bracket): close containers, or take a comma.
        for (;;) {
            // The outermost value is complete, so only the end may follow. A bare "1, 2" is
            // therefore refused, although Python reads it as a tuple.
            if (stack.empty()) {
                if (t.kind != Tok::End) refuse("extra text after the literal");
                return root;
            }
            Frame& f = stack.back();
            if (t.kind == Tok::Close) {
                const char want = f.open == '[' ? ']' : ')';
                if (t.ch != want) refuse("mismatched bracket");
                // (5) becomes the plain value 5, while (5,) stays an array of one element and ()
                // an empty array.
                if (f.open == '(' && !f.comma && f.node->size() == 1) {
                    // The element is moved out first, because assigning to the node destroys the
                    // array that holds it.
                    Tree inner = std::move((*f.node)[0]);  // parentheses only group
                    *f.node = std::move(inner);
                }
                // f is dangling after this. The closed container is now itself a finished value,
                // so the loop looks at what follows it in the enclosing frame.
                stack.pop_back();
                t = lex.next();
                continue;
            }
            if (t.kind != Tok::Comma) refuse("expected a comma");
            f.comma = true;
            t = lex.next();
            // Refuses "[1,,2]" here; after a single comma the outer loop goes on, where either a
            // value or the closing bracket, as in "[1,]", is accepted.
            if (t.kind == Tok::Comma) refuse("empty item");
            break;
        }
    }
}

}  // namespace vk::store::readback
