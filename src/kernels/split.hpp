// The seeded train/test split of scikit-learn's train_test_split, by row indices:
// ceil(test_share * n) rows are held out and the rest train; with classes given,
// the cut is stratified (each class keeps its share in both parts as far as whole
// rows allow, remainders settled as scikit-learn's StratifiedShuffleSplit does).
// The permutations come from a generator seeded with `seed`, so equal inputs and
// seeds give equal parts; they are not scikit-learn's own permutations.
#pragma once
#include <cstdint>
#include <vector>

namespace vk::split {

struct Parts {
    std::vector<std::int64_t> train, test;  // row indices, in the order the split draws them
};

// Invalid requests (a share outside (0, 1), an empty training part, a class with a
// single row, parts too small to hold every class) raise ValueError with
// scikit-learn's texts.
Parts train_test_split(std::int64_t n, double test_share, std::uint64_t seed);
// classes[i] in [0, n_classes): the class of row i.
Parts train_test_split(const std::vector<std::int64_t>& classes, std::int64_t n_classes, double test_share,
                       std::uint64_t seed);

}  // namespace vk::split
