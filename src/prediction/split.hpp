// The train/validation split of the prediction flows: which rows train and
// which validate. The validation share follows the rarest class; the rows are
// chosen by the shared seeded split, stratified by class when every class has
// at least two rows, and once more without stratification when a stratified
// split cannot be made. The caller takes the chosen rows from its own arrays.
#pragma once
#include <cstdint>
#include <vector>

#include "kernels/split.hpp"

namespace vk::prediction {

// min_val_per_class / the smallest class count, raised to min_frac and then
// lowered to max_frac. ValueError without classes.
double validation_share(const std::vector<std::int64_t>& class_counts, double min_val_per_class, double min_frac,
                        double max_frac);

// The rows both arrays keep: the smaller row count, after printing the
// mismatch when the counts differ.
std::int64_t aligned_rows(std::int64_t x_rows, std::int64_t y_rows);
// True (after printing why) when there are too few rows to split.
bool too_few_rows(std::int64_t rows);

// Labels as class positions: the class of each row and the rows per class.
struct RowClasses {
    std::vector<std::int64_t> of_row;
    std::vector<std::int64_t> counts;
};
// Stratification needs two or more classes, each with two or more rows.
bool can_stratify(const std::vector<std::int64_t>& counts);
// The classes with fewer than two rows, in class order.
std::vector<std::size_t> sparse_classes(const std::vector<std::int64_t>& counts);

// The training and validation rows. ValueError (the split's reason) when no
// split can be made, also without stratification.
split::Parts choose_rows(const RowClasses& classes, bool stratify, double share, std::uint64_t seed);

}  // namespace vk::prediction
