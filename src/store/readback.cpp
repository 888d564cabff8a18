/*
 * Turns text into arrays of numbers by trying ever looser readings until one succeeds.
 * parse_array_string cleans its input and then tries JSON, a Python literal, blank-separated
 * numbers and a comma list, in that order; the first array found wins. The two tree stages go
 * through float_array, which uses discover for shape and leaves, while the two flat stages cut the
 * text into pieces for one_dim; read_number decides in both paths whether a text is a number.
 * marked_array stands apart: it takes JSON only, keeps the element kind and reports a mismatch as
 * an empty result. Nothing is shared between calls.
 */
#include "store/readback.hpp"

#include <charconv>
#include <cctype>
#include <cmath>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/utf8.hpp"

namespace vk::store::readback {
namespace {

using Tree = nlohmann::ordered_json;

// Only `a` is lowered, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// Compares with ASCII digits directly, so the result does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code point at s[i] and its length; a stray byte counts as itself.
unsigned code_point(std::string_view s, std::size_t i, std::size_t& len) {
    // decode reports a malformed sequence with length 0. Turning that into length 1 guarantees
    // that a loop advancing by `len` always moves on.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    unsigned cp;
    len = utf8::decode(p + i, p + s.size(), cp);
    if (len) return cp;
    len = 1;
    return p[i];
}

// White space as the host's str.split() and str.strip() see it.
bool is_space(unsigned cp) {
    return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// Trims blanks only, which is enough for cleaned text. The result is a view into the argument's
// bytes and must not outlive them.
std::string_view strip(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// All or nothing: a single piece that is no number discards the whole array, so the caller can try
// another reading. No pieces at all give an empty array of shape {0}.
std::optional<FloatArray> one_dim(const std::vector<std::string_view>& pieces) {
    FloatArray a;
    a.shape = {static_cast<std::ptrdiff_t>(pieces.size())};
    for (auto p : pieces) {
        auto v = read_number(p);
        if (!v) return std::nullopt;
        a.data.push_back(static_cast<float>(*v));
    }
    return a;
}

// The nesting of a tree as numpy's shape discovery sees it: the leaves in
// row-major order and the shape, or a value failure for a ragged nesting.
bool discover(const Tree& tree, std::vector<std::ptrdiff_t>& shape, std::vector<const Tree*>& leaves) {
    // Walks the tree one depth at a time, so the nodes of a level stay in row-major order. For
    // [[1,2],[3,4]] the level grows from 1 node to 2 to 4, and the shape becomes {2, 2}. A tree
    // that is no list ends at once with an empty shape and itself as the single leaf.
    std::vector<const Tree*> level{&tree}, next;
    for (;;) {
        std::size_t arrays = 0;
        for (auto* n : level) arrays += n->is_array();
        if (arrays == 0) break;
        // Lists and scalars side by side at one depth, as in [1, [2]], have no rectangular shape.
        if (arrays != level.size()) return false;
        const std::size_t len = level.front()->size();
        for (auto* n : level)
            if (n->size() != len) return false;
        shape.push_back(static_cast<std::ptrdiff_t>(len));
        next.clear();
        for (auto* n : level)
            for (const auto& c : *n) next.push_back(&c);
        level.swap(next);
        // A dimension of length 0 ends the descent: [[], []] gives the shape {2, 0} and no leaves.
        if (len == 0) {
            level.clear();
            break;
        }
    }
    // The leaves point into the caller's tree, which must stay alive and unchanged while they are
    // used.
    leaves = std::move(level);
    return true;
}

// The type names that float_array puts into its message for leaves it cannot convert.
const char* kind_name(const Tree& t) {
    switch (t.type()) {
        case Tree::value_t::object: return "dict";
        case Tree::value_t::string: return "str";
        default: return "object";
    }
}

}  // namespace

// Checks the grammar by hand before converting, because from_chars would stop quietly at the first
// character it cannot use and accept a mere prefix. The sign is split off first, since from_chars
// takes no leading plus, and is applied again at the end.
std::optional<double> read_number(std::string_view p) {
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    bool neg = false;
    std::string_view body = p;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity")) return neg ? -INFINITY : INFINITY;
    // A sign before the word is accepted but has no effect on the result.
    if (iequals(body, "nan")) return std::nan("");
    std::size_t i = 0, digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    // Needs a digit on at least one side of the point: "5." and ".5" pass, while "", "-", "." and
    // "e5" stop here. A second sign, as in "+-5", stops here too.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t e = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++e;
        // An exponent mark without digits, as in "1e" or "1e+", refuses the whole piece.
        if (e == 0) return std::nullopt;
    }
    // Anything left over, such as the comma in "1,", means the piece is no number.
    if (i != body.size()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond double's range: infinity or zero, as the host's float() gives.
        std::size_t ex = body.find_first_of("eE");
        bool tiny = ex != std::string_view::npos && body[ex + 1] == '-';
        v = tiny ? 0.0 : INFINITY;
    }
    return neg ? -v : v;
}

// Converts leaves in row-major order and stops at the first that fails, so that leaf alone decides
// the failure and the message. `message` is left untouched on success.
std::optional<FloatArray> float_array(const Tree& tree, Failure& failure, std::string& message) {
    failure = Failure::None;
    FloatArray out;
    std::vector<const Tree*> leaves;
    if (!discover(tree, out.shape, leaves)) {
        failure = Failure::Value;
        message = "setting an array element with a sequence. The requested array has an inhomogeneous shape";
        return std::nullopt;
    }
    out.data.reserve(leaves.size());
    for (const Tree* l : leaves) {
        switch (l->type()) {
            case Tree::value_t::number_integer: out.data.push_back(static_cast<float>(l->get<std::int64_t>())); break;
            case Tree::value_t::number_unsigned: out.data.push_back(static_cast<float>(l->get<std::uint64_t>())); break;
            case Tree::value_t::number_float: out.data.push_back(static_cast<float>(l->get<double>())); break;
            case Tree::value_t::boolean: out.data.push_back(l->get<bool>() ? 1.0f : 0.0f); break;
            case Tree::value_t::null: out.data.push_back(std::nanf("")); break;
            case Tree::value_t::string: {
                const auto& s = l->get_ref<const std::string&>();
                auto v = read_number(s);
                if (!v) {
                    failure = Failure::Value;
                    message = "could not convert string to float: " + pyfmt::repr(std::string_view(s));
                    return std::nullopt;
                }
                out.data.push_back(static_cast<float>(*v));
                break;
            }
            // Lists never arrive here, because discover descends until a level holds none; what
            // remains are objects and other kinds without a numeric reading.
            default:
                failure = Failure::Type;
                message = std::string("float() argument must be a string or a real number, not '") + kind_name(*l) + "'";
                return std::nullopt;
        }
    }
    return out;
}

// Works in one pass with a blank held back: white space only sets a flag, and the blank is written
// when more text follows. Trailing white space therefore disappears without a second pass.
std::string clean(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        // These are dropped before the white space test and so do not separate: "1\n2" becomes
        // "12", while "1 \n2" becomes "1 2".
        if (c == '\n' || c == '\r' || c == '\t') {
            ++i;
            continue;
        }
        std::size_t len = 1;
        const unsigned cp = code_point(s, i, len);
        if (is_space(cp)) {
            // While nothing has been written yet the flag stays false, which drops leading white
            // space.
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            // Copies the original bytes rather than encoding the code point again, so malformed
            // bytes pass through unchanged.
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Later stages give up the nesting. "[[1, 2], [3]]" is ragged for both tree stages, fails as
// blank-separated pieces because of "1,", and is finally read by the comma stage as {1, 2, 3} with
// shape {3}. The cleaned text is filled in whether or not an array is found.
Parsed parse_array_string(std::string_view raw) {
    Parsed r;
    r.text = clean(raw);
    const std::string& s = r.text;
    if (s.empty()) return r;
    if (s.front() == '[' && s.back() == ']') {
        // JSON first: a value failure moves on, a type failure reaches the caller.
        std::optional<Tree> tree;
        // Only ValueError means "not JSON"; any other exception leaves the function.
        try {
            tree = pyjson::loads(s);
        } catch (const ValueError&) {
        }
        if (tree && tree->is_array()) {
            Failure f;
            std::string msg;
            if (auto a = float_array(*tree, f, msg)) return r.array = std::move(a), r;
            if (f == Failure::Type) throw TypeError(msg);
        }
        // Then the Python literal reader: any failure moves on.
        tree.reset();
        try {
            tree = literal(s);
        } catch (const ValueError&) {
        }
        // Unlike in the JSON stage, a type failure is ignored here and the text goes on to the
        // flat stages.
        if (tree && tree->is_array()) {
            Failure f;
            std::string msg;
            if (auto a = float_array(*tree, f, msg)) return r.array = std::move(a), r;
        }
    }
    // The printed form of an array: brackets, blanks, digits, points, commas, signs, E.
    bool pattern = true;
    for (char c : s)
        if (!(c == '[' || c == ']' || c == ' ' || is_digit(c) || c == '.' || c == ',' || c == '-' || c == '+' ||
              c == 'E')) {
            pattern = false;
            break;
        }
    if (pattern) {
        // Brackets become blanks instead of vanishing, so numbers on both sides of one stay apart.
        // "[[1. 2.] [3. 4.]]" gives four pieces and the flat shape {4}. The pieces are views into
        // `spaced`, which must outlive them.
        std::vector<std::string_view> pieces;
        std::string spaced = s;
        for (char& c : spaced)
            if (c == '[' || c == ']') c = ' ';
        std::string_view v(spaced);
        for (std::size_t i = 0; i < v.size();) {
            while (i < v.size() && v[i] == ' ') ++i;
            std::size_t j = i;
            while (j < v.size() && v[j] != ' ') ++j;
            if (j > i) pieces.push_back(v.substr(i, j - i));
            i = j;
        }
        // Without this check a text of brackets alone, such as "][", would count as an empty
        // array.
        if (!pieces.empty())
            if (auto a = one_dim(pieces)) return r.array = std::move(a), r;
    }
    // Needs no brackets and has no character filter, so "1e5, inf" is read here.
    if (s.find(',') != std::string::npos) {
        std::string bare;
        for (char c : s)
            if (c != '[' && c != ']') bare += c;
        std::vector<std::string_view> pieces;
        std::string_view v = strip(bare);
        for (std::size_t i = 0;;) {
            std::size_t j = v.find(',', i);
            std::string_view piece = strip(v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            // Empty pieces are skipped, so doubled and trailing commas do no harm: "1,,2," gives
            // {1, 2}.
            if (!piece.empty()) pieces.push_back(piece);
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
        if (auto a = one_dim(pieces)) return r.array = std::move(a), r;
    }
    return r;
}

// Looks at the leaves twice: first to settle one kind for the whole array, then to copy the values
// into the vector of that kind. Null and text leaves, which float_array converts, are refused
// here.
std::optional<ExactArray> marked_array(std::string_view text) {
    Tree tree;
    try {
        tree = pyjson::loads(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    if (!tree.is_array()) return std::nullopt;
    ExactArray out;
    std::vector<const Tree*> leaves;
    if (!discover(tree, out.shape, leaves)) return std::nullopt;
    bool all_bool = true, all_int = true;
    for (const Tree* l : leaves) {
        if (!l->is_number() && !l->is_boolean()) return std::nullopt;
        all_bool = all_bool && l->is_boolean();
        // is_number_integer() is also true for unsigned values, hence the second test. A leaf held
        // as unsigned makes the array one of doubles.
        all_int = all_int && (l->is_number_integer() && !l->is_number_unsigned());
    }
    // With no leaves both flags would still be true and an empty list would come out as Bool;
    // clearing them leaves it at Float.
    if (leaves.empty()) all_bool = all_int = false;
    if (all_bool) {
        out.kind = ExactArray::Kind::Bool;
        for (const Tree* l : leaves) out.i.push_back(l->get<bool>());
    } else if (all_int) {
        out.kind = ExactArray::Kind::Int;
        for (const Tree* l : leaves) out.i.push_back(l->get<std::int64_t>());
    } else {
        // Integers mixed with floats are widened, so [1, 2.5] becomes two doubles, whereas [true,
        // 2.5] is refused.
        for (const Tree* l : leaves) {
            if (l->is_boolean()) return std::nullopt;  // one kind per array
            out.f.push_back(l->get<double>());
        }
    }
    return out;
}

}  // namespace vk::store::readback
