// The value sanitiser's number rules: numbers read out of texts and character
// arrays, as the model classes take them from the host.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// Text rule: drops "[", "]" and "...", strips the ends and reads numbers from the
// start; reading stops at the first place that is neither a number nor
// whitespace after a number. Never fails.
std::vector<double> numbers_from_text(std::string_view text);
// Character-array rule: the elements' texts joined by single spaces. Drops "[" and
// "]", splits on whitespace, skips the tokens "..." (and, with skip_missing, "NaN"
// and "null") and converts every other token as the host's float() does
// (ValueError otherwise).
std::vector<double> numbers_from_tokens(std::string joined, bool skip_missing = true);
// The host's float() of one text (surrounding whitespace allowed); ValueError
// "could not convert string to float: '<text>'" when it is not a float literal.
double parse_float(std::string_view text);

}  // namespace vk
