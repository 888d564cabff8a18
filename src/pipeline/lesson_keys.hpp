// Matching a call's inputs to the lessons of corrections (corrections.hpp):
// row keys of token ids and feature rows, the lessons' key tables and the
// answer rows a lesson replaces.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/array.hpp"
#include "pipeline/corrections.hpp"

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

// What the lessons read of the pipeline: its reverse label map (held by the
// host) and its model inputs of texts as they are given now.
struct LessonPort {
    virtual ~LessonPort() = default;
    // The smallest class index whose label equals `label` (-1: none), and the
    // label added to the map under the next class index (-1 when the map is
    // empty or no dictionary).
    virtual std::int64_t class_of(const Value& label) = 0;
    virtual std::int64_t add_label(const Value& label) = 0;
    // The texts' token ids (the pipeline's encode over its vocabulary) and
    // feature rows (its TF-IDF rows) as row keys; nullopt where they hold no
    // block of numbers.
    virtual std::optional<KeyRows> id_rows(const std::vector<std::string>& texts) = 0;
    virtual std::optional<KeyRows> feature_rows(const std::vector<std::string>& texts) = 0;
};

// The lessons' keys as the pipeline's vocabulary and vectoriser give them now;
// a lesson whose label the label table lost (a label map set again from a
// label file after a load) takes the next class index again, as when it was
// taught.
LessonKeys lesson_keys(LessonPort& port, const std::vector<Corrections::Lesson>& lessons);
// `rows` (one row of one axis, or n rows of two) with the rows of corrected
// inputs answered by their lessons; none when nothing changes (no lessons, or
// a block of another rank). `inputs(true)` gives the inputs' token ids as row
// keys, `inputs(false)` their feature rows (either may be absent); they are
// read only when a lesson applies.
std::optional<NdArray> corrected_rows(LessonPort& port, const std::vector<Corrections::Lesson>& lessons,
                                      const NdArray& rows,
                                      const std::function<std::optional<KeyRows>(bool ids)>& inputs);
// The class index each text's lesson gives (-1 where none applies).
std::vector<std::int64_t> corrected_classes(LessonPort& port, const std::vector<Corrections::Lesson>& lessons,
                                            const std::vector<std::string>& texts);

}  // namespace vk::pipeline
