// Read-back of stored texts: the stages that turn a text of numbers back into
// a float32 array (JSON, Python literal, the printed-array pattern, a comma
// list), the cleaning every other text goes through, and the exact restore of
// the array texts the store's own writer marked. Hand-written scanners only:
// no regular expressions, no evaluation of text, bounded depth and size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pyjson.hpp"

namespace vk::store::readback {

// A float32 array: the nesting of the list gave its shape.
struct FloatArray {
    std::vector<std::ptrdiff_t> shape;
    std::vector<float> data;
};

// Why a tree does not convert: its nesting is not rectangular or a text leaf is
// no number (a value failure), or a leaf of another kind (a type failure).
enum class Failure { None, Value, Type };

// The float32 array of a tree (lists nest; numbers, booleans, null as NaN and
// texts that read as numbers are its leaves); `failure` and `message` say why not.
std::optional<FloatArray> float_array(const nlohmann::ordered_json& tree, Failure& failure, std::string& message);

// Whether a piece reads as a number: sign, digits with an optional point (a bare
// leading or trailing point allowed), an optional exponent with E or e; or the
// words for infinity and not-a-number in any case. Surrounding blanks allowed.
std::optional<double> read_number(std::string_view piece);

// Line feeds, carriage returns and tabs deleted, runs of white space (as the
// host's str.split() sees them) collapsed to one blank, both ends stripped.
std::string clean(std::string_view s);

// The local stages of the parser on an already non-empty text: the array, or
// the cleaned text when no stage reads it as numbers. A type failure of the JSON
// stage is raised (TypeError), as the conversion raised it.
struct Parsed {
    std::optional<FloatArray> array;
    std::string text;
};
Parsed parse_array_string(std::string_view s);

// A text that the store's writer wrote for an array, restored exactly: booleans,
// 64-bit integers or doubles, with the list's nesting as its shape. Empty when
// the text is no rectangular list of numbers of one kind.
struct ExactArray {
    enum class Kind { Bool, Int, Float } kind = Kind::Float;
    std::vector<std::ptrdiff_t> shape;
    std::vector<double> f;
    std::vector<std::int64_t> i;  // integers and booleans
};
std::optional<ExactArray> marked_array(std::string_view text);

// A Python literal (the subset ast.literal_eval reads) as a tree: numbers,
// texts and bytes (as texts), True/False/None, lists and tuples (as lists),
// parentheses. Anything that cannot become a float leaf (dicts, sets, complex
// numbers, the ellipsis) makes the reading fail. Throws ValueError when the text is no such
// literal; bounded like the JSON reader.
nlohmann::ordered_json literal(std::string_view text, const pyjson::Limits& lim = {});

}  // namespace vk::store::readback
