// Matching a call's inputs to the lessons of corrections (corrections.hpp):
// row keys of token ids and feature rows, the lessons' key tables and the
// answer rows a lesson replaces.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/array.hpp"

namespace vk::pipeline {

// Row i of a block of numbers (one or two axes) as a key: token ids as 64-bit
// integers (a value that is not finite as -1), feature rows at single
// precision (a caller's float32 row then matches too).
struct KeyRows {
    NdArray a;
    std::size_t width = 0, rows = 0;
    bool ids = false;

    // None for a block of no axis or more than two.
    static std::optional<KeyRows> of(NdArray a, bool ids);
    std::string key(std::size_t i) const;
};

// The lessons' keys as the pipeline's vocabulary and vectoriser give them now,
// each with its class index.
struct LessonKeys {
    std::unordered_map<std::string, std::int64_t> both, ids_only, rows_only;
    std::int64_t widest = -1;  // the largest class index of a lesson

    // The keys of lesson i's input rows, with classes[i]; a later lesson of
    // the same input wins, as a later correction of the same text does.
    void add(const std::optional<KeyRows>& ids, const std::optional<KeyRows>& x, const std::vector<std::int64_t>& classes);
    // The class of each of n inputs given as token ids and feature rows (-1: none).
    std::vector<std::int64_t> match(const std::optional<KeyRows>& ids, const std::optional<KeyRows>& x, std::size_t n) const;
};

// Probability rows (one row of one axis, or rows of two) with the rows of a
// lesson answered by that lesson's class (one-hot) and every row widened to
// the lessons' widest class; none when nothing changes.
std::optional<NdArray> lesson_rows(const NdArray& rows, const std::vector<std::int64_t>& hit, std::int64_t widest);

}  // namespace vk::pipeline
