// The host's own word split of a text, `str.lower().split()`, in plain C++, for
// every component that cuts a text into words (the pipeline's token ids, the
// explanations' focus words). Texts travel as UTF-8 in which a lone surrogate
// keeps its three-byte form (core/utf8.hpp); a byte that starts no well-formed
// sequence counts as one character that is neither space nor cased.
//
// Lower-casing follows the tables of the interpreter the module was built for
// (tools/gen_unicode_case.py writes them at configure time): full mappings
// ("İ" becomes "i" and a combining dot) and the final form of a capital sigma
// at the end of a word, as str.lower() gives them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vk::text {

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);

// Whether a code point is white space as str.split() and str.isspace() see it:
// \t \n \v \f \r, the separators 0x1C-0x1F, the blank, and the Unicode spaces
// (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(unsigned cp);

// The words of a text as str.split() without arguments gives them: the runs
// between white space, no empty pieces. The views point into `s`.
std::vector<std::string_view> split(std::string_view s);

// True when the text holds nothing but white space (or nothing).
bool is_blank(std::string_view s);

// The text as str.lower() gives it.
std::string lower(std::string_view s);

// str.lower().split(), each word its own string.
std::vector<std::string> lower_words(std::string_view s);

// The first n code points of a text (all of it when shorter), as text[:n].
std::string_view prefix_chars(std::string_view s, std::size_t n);

}  // namespace vk::text
