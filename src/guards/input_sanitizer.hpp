// Checks and cleans texts that callers send to the service layer: refuses
// over-long input, removes control characters, neutralises literal escape
// sequences (a backslash followed by x and two hex digits, or by u and four)
// and trims Unicode whitespace. Stateless; any thread may call it.
//
// Texts are UTF-8. A lone surrogate code point may appear encoded as its own
// three bytes (the host's "surrogatepass" form); it is counted as one
// character, never matched and passed through unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

class InputSanitizer {
public:
    // The control-character classes, compiled once (PCRE2).
    // Every C0 control character and DEL:
    static constexpr const char* kControlCharsPattern = "[\\x00-\\x1f\\x7f]";
    // The same set without tab, line feed and carriage return:
    static constexpr const char* kControlCharsAllowWhitespace = "[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]";
    // The literal-escape patterns, tried in this order.
    static constexpr const char* kHexEscapePattern = "\\\\x[0-9a-fA-F]{2}";
    static constexpr const char* kUnicodeEscapePattern = "\\\\u[0-9a-fA-F]{4}";

    // Throws SecurityError when the text has more than max_length characters
    // (counted before anything is removed). May return the empty text.
    static std::string sanitize_text(std::string_view text, std::int64_t max_length = 10000,
                                     bool allow_newlines = false);
    // Throws SecurityError unless 1 <= size <= max_batch.
    static bool validate_batch_size(std::int64_t size, std::int64_t max_batch = 100);

    // Number of code points of a UTF-8 text.
    static std::size_t length(std::string_view text);
    // Whether a code point counts as white space for trimming (the host's
    // str.isspace()).
    static bool is_space(char32_t cp);
    // The text without leading and trailing white space.
    static std::string_view strip(std::string_view text);
};

}  // namespace vk
