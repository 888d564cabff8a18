/*
 * Splits row indices 0 to n - 1 into a train and a test part, either over all rows at once or
 * class by class so that both parts roughly keep the class proportions. The side totals are fixed
 * first, then spread over the classes, and shuffling picks the rows. One generator seeded by the
 * caller feeds the draws in sequence, so adding, dropping or reordering a draw changes the split a
 * seed yields.
 */
#include "kernels/split.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk::split {
namespace {

// An unbiased draw in [0, bound) (Lemire's method), the same on every platform.
std::uint64_t below(std::mt19937_64& g, std::uint64_t bound) {
    unsigned __int128 m = static_cast<unsigned __int128>(g()) * bound;
    auto low = static_cast<std::uint64_t>(m);
    if (low < bound) {
        // This is 2^64 mod bound, by unsigned wraparound; redrawing when low is below it leaves
        // equally many raw draws for each result. For bound 3 it is 1, so a raw draw of 0 is
        // redrawn. It is smaller than bound, so the outer test skips the division when low >=
        // bound.
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(g()) * bound;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

template <class T> void shuffle(std::vector<T>& v, std::mt19937_64& g) {
    // i is at least 2 here, so below gets no zero bound, and an entry may stay where it is.
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(g, i)]);
}

// (n_train, n_test) for a share, with scikit-learn's checks.
std::pair<std::int64_t, std::int64_t> sizes(std::int64_t n, double share) {
    // The negated form also refuses a NaN share.
    if (!(share > 0.0 && share < 1.0))
        throw ValueError("test_size=" + pyfmt::repr(share) + " should be either positive and smaller than the number of samples " +
                         std::to_string(n) + " or a float in the (0, 1) range");
    // Rounds in favour of the test part: n = 10 and share 0.25 give 3 test and 7 train rows. With
    // n = 1 the train part is empty and the next check throws.
    const auto n_test = static_cast<std::int64_t>(std::ceil(share * double(n)));
    const std::int64_t n_train = n - n_test;
    if (n_train <= 0)
        throw ValueError("With n_samples=" + std::to_string(n) + ", test_size=" + pyfmt::repr(share) +
                         " and train_size=None, the resulting train set will be empty. Adjust any of the "
                         "aforementioned parameters.");
    return {n_train, n_test};
}

// Whole-row counts per class closest to counts * draws / total, the remainder
// given to the largest fractional parts (ties drawn at random).
std::vector<std::int64_t> approximate_mode(const std::vector<std::int64_t>& counts, std::int64_t draws,
                                           std::mt19937_64& g) {
    const double total = double(std::accumulate(counts.begin(), counts.end(), std::int64_t(0)));
    std::vector<double> cont(counts.size()), rem(counts.size());
    std::vector<std::int64_t> out(counts.size());
    std::int64_t given = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        cont[i] = double(counts[i]) / total * double(draws);
        out[i] = static_cast<std::int64_t>(std::floor(cont[i]));
        rem[i] = cont[i] - double(out[i]);
        given += out[i];
    }
    // Rows lost to rounding down: counts 5, 3, 2 with 7 draws give 3.5, 2.1 and 1.4, hence 3, 2, 1
    // and need 1, which goes to the first class for its 0.5.
    std::int64_t need = draws - given;
    std::vector<double> levels(rem);
    std::sort(levels.begin(), levels.end(), std::greater<>());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    for (double level : levels) {
        if (need <= 0) break;
        std::vector<std::size_t> tied;
        for (std::size_t i = 0; i < rem.size(); ++i)
            if (rem[i] == level) tied.push_back(i);
        const auto now = std::min<std::int64_t>(std::int64_t(tied.size()), need);
        shuffle(tied, g);
        for (std::int64_t k = 0; k < now; ++k) ++out[tied[std::size_t(k)]];
        need -= now;
    }
    return out;
}

}  // namespace

Parts train_test_split(std::int64_t n, double share, std::uint64_t seed) {
    const auto [n_train, n_test] = sizes(n, share);
    std::mt19937_64 g(seed);
    std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
    std::iota(perm.begin(), perm.end(), 0);
    shuffle(perm, g);
    Parts p;
    // n_train is n - n_test, so the two slices are disjoint and use up the permutation.
    p.test.assign(perm.begin(), perm.begin() + n_test);
    p.train.assign(perm.begin() + n_test, perm.begin() + n_test + n_train);
    return p;
}

Parts train_test_split(const std::vector<std::int64_t>& classes, std::int64_t n_classes, double share,
                       std::uint64_t seed) {
    const auto n = std::int64_t(classes.size());
    const auto [n_train, n_test] = sizes(n, share);
    std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(n_classes));
    // Labels must lie in [0, n_classes), as they index rows directly.
    for (std::int64_t i = 0; i < n; ++i) rows[std::size_t(classes[std::size_t(i)])].push_back(i);
    std::vector<std::int64_t> counts;
    for (auto& r : rows) counts.push_back(std::int64_t(r.size()));
    if (!counts.empty() && *std::min_element(counts.begin(), counts.end()) < 2)
        throw ValueError("The least populated class in y has only 1 member, which is too few. The minimum number of "
                         "groups for any class cannot be less than 2.");
    if (n_train < n_classes)
        throw ValueError("The train_size = " + std::to_string(n_train) +
                         " should be greater or equal to the number of classes = " + std::to_string(n_classes));
    if (n_test < n_classes)
        throw ValueError("The test_size = " + std::to_string(n_test) +
                         " should be greater or equal to the number of classes = " + std::to_string(n_classes));
    std::mt19937_64 g(seed);
    const auto train_counts = approximate_mode(counts, n_train, g);
    std::vector<std::int64_t> left(counts.size());
    for (std::size_t c = 0; c < counts.size(); ++c) left[c] = counts[c] - train_counts[c];
    // left adds up to n_test, so the shares are left itself; one that rounds to just under a whole
    // number has a remainder near 1 and is first to get its row back.
    const auto test_counts = approximate_mode(left, n_test, g);
    Parts p;
    for (std::size_t c = 0; c < rows.size(); ++c) {
        shuffle(rows[c], g);
        p.train.insert(p.train.end(), rows[c].begin(), rows[c].begin() + train_counts[c]);
        p.test.insert(p.test.end(), rows[c].begin() + train_counts[c],
                      rows[c].begin() + train_counts[c] + test_counts[c]);
    }
    // Rows were appended class by class; without these shuffles both parts would come out grouped
    // by class.
    shuffle(p.train, g);
    shuffle(p.test, g);
    return p;
}

}  // namespace vk::split
