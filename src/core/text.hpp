// The host's own word split of a text, `str.lower().split()`, in plain C++, for
// every component that cuts a text into words (the explanations' focus words,
// the pipeline's token ids). Texts travel as UTF-8 in which a lone surrogate
// keeps its three-byte form (core/utf8.hpp).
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

// The text as str.lower() gives it. ASCII texts are lowered here, byte by byte;
// any other text goes to the host's own str.lower() (its Unicode tables, special
// casings included) when the module runs inside the host, else only its ASCII
// letters are lowered.
std::string lower(std::string_view s);

// str.lower().split(), each word its own string.
std::vector<std::string> lower_words(std::string_view s);

// Installed by the host layer at start-up: lowers a non-ASCII text exactly as
// the host does (it may take the host's lock; never call with a C++ mutex held).
using LowerHook = std::string (*)(std::string_view);
void set_lower_hook(LowerHook hook);

}  // namespace vk::text
