#include "guards/input_sanitizer.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/console.hpp"
#include "core/errors.hpp"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace vk {

namespace {

// A pattern compiled once for the life of the process. The guards' patterns
// are made of ASCII characters and ASCII ranges only, and in UTF-8 a byte below
// 0x80 never occurs inside another character, so byte-wise matching finds
// exactly the characters a code-point match would. Byte mode also takes texts
// that hold lone surrogates ("surrogatepass" bytes) as they are, and it spares
// the UTF validity check that PCRE2 repeats at every match of a global
// substitution (quadratic on texts with many matches).
class Pattern {
public:
    explicit Pattern(const char* text) {
        int err = 0;
        PCRE2_SIZE at = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0, &err, &at, nullptr);
        if (!code_) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            throw std::runtime_error(std::string("pattern does not compile: ") + reinterpret_cast<char*>(msg));
        }
        ctx_ = pcre2_match_context_create(nullptr);
        if (!ctx_) {
            pcre2_code_free(code_);
            throw std::bad_alloc();
        }
        pcre2_set_match_limit(ctx_, 100000);
        pcre2_set_depth_limit(ctx_, 1000);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() {
        pcre2_match_context_free(ctx_);
        pcre2_code_free(code_);
    }

    bool search(std::string_view s) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        if (!md) throw std::bad_alloc();
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(), ctx_);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) throw std::runtime_error("pattern match failed (code " + std::to_string(rc) + ")");
        return true;
    }

    // Every non-overlapping match, scanning from the left, replaced by `with`
    // (one pass over the text). `with` must not be longer than a match.
    std::string sub(std::string_view s, std::string_view with) const {
        std::string out(s.size() + 1, '\0');
        PCRE2_SIZE out_len = out.size();
        int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL, nullptr, ctx_,
                                  reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        if (rc < 0) throw std::runtime_error("pattern substitution failed (code " + std::to_string(rc) + ")");
        out.resize(out_len);
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_context* ctx_ = nullptr;
};

struct Patterns {
    Pattern control{InputSanitizer::kControlCharsPattern};
    Pattern control_allow_ws{InputSanitizer::kControlCharsAllowWhitespace};
    Pattern hex_escape{InputSanitizer::kHexEscapePattern};
    Pattern unicode_escape{InputSanitizer::kUnicodeEscapePattern};
};

const Patterns& patterns() {
    static const Patterns p;  // compiled once, on first use; immutable afterwards
    return p;
}

// Decodes the code point starting at s[i]; n receives its length in bytes.
// Bytes that do not start a well-formed sequence decode as U+FFFD (never space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& n) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        n = 1;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            n = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    n = len;
    return cp;
}

}  // namespace

bool InputSanitizer::is_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::size_t InputSanitizer::length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view InputSanitizer::strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t n;
        if (!is_space(decode_at(s, begin, n))) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t n;
        char32_t cp = decode_at(s, start, n);
        if (start + n != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string InputSanitizer::sanitize_text(std::string_view text, std::int64_t max_length, bool allow_newlines) {
    if (static_cast<std::int64_t>(std::min<std::size_t>(length(text), INT64_MAX)) > max_length)
        throw SecurityError("[-] Text exceeds maximum length of " + std::to_string(max_length));
    const Patterns& p = patterns();
    std::string out = (allow_newlines ? p.control_allow_ws : p.control).sub(text, "");
    const std::pair<const Pattern*, const char*> escapes[] = {{&p.hex_escape, kHexEscapePattern},
                                                             {&p.unicode_escape, kUnicodeEscapePattern}};
    for (const auto& [pat, name] : escapes) {
        if (!pat->search(out)) continue;
        io::log_warning(std::string("[!] sanitize_text: literal escape sequence pattern detected and neutralized "
                                    "(pattern=") + name + ")");
        out = pat->sub(out, "?");
    }
    return std::string(strip(out));
}

bool InputSanitizer::validate_batch_size(std::int64_t size, std::int64_t max_batch) {
    if (size <= 0 || size > max_batch)
        throw SecurityError("[-] Batch size must be between 1 and " + std::to_string(max_batch));
    return true;
}

}  // namespace vk
