/*
 * Supplies the decisions behind a train/validation split: how large the validation part is,
 * whether there are enough rows, and which rows go where. The functions share no state and work on
 * counts and class positions, so the caller combines them and cuts its own arrays. choose_rows
 * trusts its stratify argument and doesn't call can_stratify itself.
 */
#include "prediction/split.hpp"

#include <algorithm>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk::prediction {

double validation_share(const std::vector<std::int64_t>& class_counts, double min_val_per_class, double min_frac,
                        double max_frac) {
    if (class_counts.empty()) throw ValueError("zero-size array to reduction operation minimum which has no identity");
    const double smallest = static_cast<double>(*std::min_element(class_counts.begin(), class_counts.end()));
    double share = min_val_per_class / smallest;
    // The upper bound is applied last and wins if the two conflict. With 2 wanted per class and
    // bounds 0.1 and 0.3, a smallest class of 8 gives 0.25, one of 4 gives 0.3 and one of 100
    // gives 0.1.
    if (share < min_frac) share = min_frac;
    if (share > max_frac) share = max_frac;
    return share;
}

std::int64_t aligned_rows(std::int64_t x_rows, std::int64_t y_rows) {
    if (x_rows == y_rows) return x_rows;
    io::print("[⚠️] X/y sample count mismatch: X=" + std::to_string(x_rows) + ", y=" + std::to_string(y_rows) +
              " — aligning to shorter length. This likely indicates an upstream bug where X and y became "
              "desynchronized; investigate the caller.");
    return std::min(x_rows, y_rows);
}

bool too_few_rows(std::int64_t rows) {
    if (rows >= 4) return false;
    io::print("[⚠️] Only " + std::to_string(rows) +
              " samples — too few for a train/val split, returning all data as training set, no validation");
    return true;
}

bool can_stratify(const std::vector<std::int64_t>& counts) {
    // A class with zero rows fails this test too, and sparse_classes lists it.
    return counts.size() >= 2 && std::all_of(counts.begin(), counts.end(), [](std::int64_t c) { return c >= 2; });
}

std::vector<std::size_t> sparse_classes(const std::vector<std::int64_t>& counts) {
    std::vector<std::size_t> out;
    for (std::size_t c = 0; c < counts.size(); ++c)
        if (counts[c] < 2) out.push_back(c);
    return out;
}

split::Parts choose_rows(const RowClasses& classes, bool stratify, double share, std::uint64_t seed) {
    const auto n = static_cast<std::int64_t>(classes.of_row.size());
    if (stratify) {
        // A ValueError from the stratified attempt is printed and leads to the plain split with
        // the same share and seed. Other exceptions, and a failure of the plain split, reach the
        // caller.
        try {
            return split::train_test_split(classes.of_row, static_cast<std::int64_t>(classes.counts.size()), share,
                                           seed);
        } catch (const ValueError& e) {
            io::print(std::string("[⚠️] Stratified split not possible: ") + e.what() +
                      " — falling back to non-stratified split");
        }
    }
    return split::train_test_split(n, share, seed);
}

}  // namespace vk::prediction
