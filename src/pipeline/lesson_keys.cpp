// Matching a call's inputs to the lessons of corrections: row keys of token ids
// and feature rows, the lessons' key tables and the answer rows a lesson
// replaces. The binding works out the lessons' inputs with the vocabulary and
// vectoriser of the moment and hands them here.
#include "pipeline/lesson_keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vk::pipeline {

// One axis is read as a single row, so a block of shape {5} gives rows 1 and width 5, while {2, 5}
// gives rows 2 and width 5. The shape is read before the block is moved into the result, and that
// order must stay.
std::optional<KeyRows> KeyRows::of(NdArray a, bool ids) {
    if (a.ndim() == 0 || a.ndim() > 2) return std::nullopt;
    KeyRows k;
    k.width = static_cast<std::size_t>(a.shape.back());
    k.rows = a.ndim() == 1 ? 1 : static_cast<std::size_t>(a.shape[0]);
    k.ids = ids;
    k.a = std::move(a);
    return k;
}

// The key is the raw bytes of one row, so a row of four ids gives 32 bytes. The row index is not
// checked, so callers keep i below rows.
std::string KeyRows::key(std::size_t i) const {
    std::string out;
    const double* r = a.data.data() + i * width;
    if (ids) {
        out.resize(width * sizeof(std::int64_t));
        for (std::size_t j = 0; j < width; ++j) {
            // Converting NaN or an infinity to an integer is undefined in C++, hence the finite
            // test first. A fraction is cut toward zero, so 3.7 and 3 give the same bytes.
            const auto v = static_cast<std::int64_t>(std::isfinite(r[j]) ? r[j] : -1);
            std::memcpy(out.data() + j * sizeof v, &v, sizeof v);
        }
    } else {
        out.resize(width * sizeof(float));
        for (std::size_t j = 0; j < width; ++j) {
            const auto v = static_cast<float>(r[j]);
            std::memcpy(out.data() + j * sizeof v, &v, sizeof v);
        }
    }
    return out;
}

// Row i of each block present belongs to classes[i], so each needs at least classes.size() rows. A
// key already in a table is overwritten.
void LessonKeys::add(const std::optional<KeyRows>& id_rows, const std::optional<KeyRows>& x_rows,
                     const std::vector<std::int64_t>& classes) {
    for (std::size_t i = 0; i < classes.size(); ++i) {
        // The ids come before the feature bytes here and in match; both places must join them the
        // same way or no lookup succeeds.
        if (id_rows && x_rows) both[id_rows->key(i) + '|' + x_rows->key(i)] = classes[i];
        if (id_rows) ids_only[id_rows->key(i)] = classes[i];
        if (x_rows) rows_only[x_rows->key(i)] = classes[i];
    }
}

std::vector<std::int64_t> LessonKeys::match(const std::optional<KeyRows>& id_rows, const std::optional<KeyRows>& x_rows,
                                            std::size_t n) const {
    std::vector<std::int64_t> out(n, -1);
    if (widest < 0) return out;
    // Too few rows leave the whole call unmatched, which keeps key(i) within the block. Extra rows
    // are ignored.
    if (id_rows && id_rows->rows < n) return out;
    if (x_rows && x_rows->rows < n) return out;
    // The inputs present choose the one table that is searched. With both given, a row whose ids
    // match a lesson but whose features differ stays -1, as there is no second try in ids_only.
    const auto& table = id_rows && x_rows ? both : id_rows ? ids_only : rows_only;
    // Without either input the choice above falls to rows_only, and the loop would then read an
    // absent x_rows.
    if (!id_rows && !x_rows) return out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string k = id_rows && x_rows ? id_rows->key(i) + '|' + x_rows->key(i)
                                          : id_rows ? id_rows->key(i) : x_rows->key(i);
        if (auto it = table.find(k); it != table.end()) out[i] = it->second;
    }
    return out;
}

// With three classes, two rows, hit {-1, 4} and widest 4, the width becomes 5: row 0 keeps its
// values followed by two zeros, and row 1 becomes 0 0 0 0 1. hit needs an entry for each row, none
// above widest, or the one-hot write leaves its row.
std::optional<NdArray> lesson_rows(const NdArray& in, const std::vector<std::int64_t>& hit, std::int64_t widest) {
    const bool flat = in.ndim() == 1;
    const auto n = static_cast<std::size_t>(flat ? 1 : in.shape[0]);
    const auto classes = static_cast<std::int64_t>(flat ? in.shape[0] : in.shape[1]);
    const std::int64_t width = std::max(classes, widest + 1);
    // Widening alone counts as a change, even when no row is hit.
    bool any = width != classes;
    for (std::int64_t c : hit) any = any || c >= 0;
    if (!any) return std::nullopt;
    NdArray out;
    out.shape = flat ? std::vector<std::ptrdiff_t>{width} : std::vector<std::ptrdiff_t>{static_cast<std::ptrdiff_t>(n), width};
    out.data.assign(n * static_cast<std::size_t>(width), 0.0);
    double* o = out.data.data();
    const double* r = in.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        double* orow = o + i * static_cast<std::size_t>(width);
        if (hit[i] >= 0) {
            orow[hit[i]] = 1.0;
            continue;
        }
        std::copy(r + i * static_cast<std::size_t>(classes), r + (i + 1) * static_cast<std::size_t>(classes), orow);
    }
    return out;
}

LessonKeys lesson_keys(LessonPort& port, const std::vector<Corrections::Lesson>& lessons) {
    LessonKeys out;
    if (lessons.empty()) return out;
    std::vector<std::string> texts;
    std::vector<std::int64_t> classes;
    for (const Corrections::Lesson& l : lessons) {
        // A lesson whose label can be neither found nor added is left out of both vectors, so
        // texts and classes stay in step for add.
        std::int64_t c = port.class_of(l.label);
        if (c < 0) c = port.add_label(l.label);
        if (c < 0) continue;
        texts.push_back(l.text);
        classes.push_back(c);
        out.widest = std::max(out.widest, c);
    }
    if (classes.empty()) return out;
    // Held in a local so that the ids are read before the feature rows; C++ does not fix the order
    // in which arguments of one call are evaluated.
    const std::optional<KeyRows> ids = port.id_rows(texts);
    out.add(ids, port.feature_rows(texts), classes);
    return out;
}

std::optional<NdArray> corrected_rows(LessonPort& port, const std::vector<Corrections::Lesson>& lessons,
                                      const NdArray& rows,
                                      const std::function<std::optional<KeyRows>(bool ids)>& inputs) {
    if (lessons.empty() || (rows.ndim() != 1 && rows.ndim() != 2)) return std::nullopt;
    const auto n = static_cast<std::size_t>(rows.ndim() == 1 ? 1 : rows.shape[0]);
    // This may add labels to the port's map, so widest can lie beyond the columns of rows, which
    // lesson_rows then widens.
    const LessonKeys keys = lesson_keys(port, lessons);
    if (keys.widest < 0) return std::nullopt;
    const std::optional<KeyRows> ids = inputs(true);
    return lesson_rows(rows, keys.match(ids, inputs(false), n), keys.widest);
}

std::vector<std::int64_t> corrected_classes(LessonPort& port, const std::vector<Corrections::Lesson>& lessons,
                                            const std::vector<std::string>& texts) {
    const std::size_t n = texts.size();
    if (lessons.empty() || n == 0) return std::vector<std::int64_t>(n, -1);
    const LessonKeys keys = lesson_keys(port, lessons);
    if (keys.widest < 0) return std::vector<std::int64_t>(n, -1);
    const std::optional<KeyRows> ids = port.id_rows(texts);
    return keys.match(ids, port.feature_rows(texts), n);
}

}  // namespace vk::pipeline
