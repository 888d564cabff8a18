/*
 * Measures how alike two number arrays are by the cosine of the angle between them. align first
 * settles which parts can be compared, and cosine_whole then treats both parts as flat runs of
 * numbers. The two outer functions differ in how they report operands that do not line up:
 * cosine_aligned gives nullopt, while similarity_of prints a line and falls back to the caller's
 * low score.
 */
#include "pipeline/similarity.hpp"

#include <algorithm>
#include <cmath>

#include "core/console.hpp"

namespace vk::pipeline {

namespace {

// The operand without its leading axes of length 1 (a one-row batch is its row).
NdView squeezed(const NdArray& a) {
    // Only the shape is cut: (1, 1, 5) becomes (5), and (1, 1) stops at (1) because one axis is
    // kept.
    NdView v(a);
    while (v.shape.size() >= 2 && v.shape.front() == 1) v.shape.erase(v.shape.begin());
    return v;
}

std::ptrdiff_t row_size(const NdView& v) {
    // The elements behind one index of the first axis: (4, 3, 2) gives 6, and a single axis gives
    // 1.
    std::ptrdiff_t n = 1;
    for (std::size_t i = 1; i < v.shape.size(); ++i) n *= v.shape[i];
    return n;
}

// The first row of a stack of rows.
NdView first_row(const NdView& v) { return NdView(v.data, {row_size(v)}); }

constexpr const char* kNoSimilarityLine =
    "[-] No similarity due to inhomogenous shapes and failed attempts to find subsets, returning low similarity score.";

NdArray flat_copy(const NdView& v) {
    NdArray a = v.copy();
    a.shape = {static_cast<std::ptrdiff_t>(a.size())};
    return a;
}

}  // namespace

double cosine_whole(const NdView& a, const NdView& b) {
    // The count comes from a alone, so b must hold at least as many elements; align makes sure of
    // that.
    const std::size_t n = a.size();
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += a.data[i] * b.data[i];
        na += a.data[i] * a.data[i];
        nb += b.data[i] * b.data[i];
    }
    // Tested before the zero norms, so that NaN in one operand is not hidden as 0.0 when the other
    // is all zeros.
    if (std::isnan(dot) || std::isnan(na) || std::isnan(nb)) return std::nan("");
    if (na == 0.0 || nb == 0.0) return 0.0;
    // Two separate roots, because na * nb could overflow where each root is still finite.
    const double c = dot / (std::sqrt(na) * std::sqrt(nb));
    if (std::isnan(c)) return c;  // infinite entries
    // Rounding can carry the quotient slightly past 1 for parallel operands.
    return std::clamp(c, -1.0, 1.0);
}

std::optional<Aligned> align(const NdArray& a, const NdArray& b) {
    NdView x = squeezed(a), y = squeezed(b);
    // The second test lets a value without axes pair with a vector of length 1.
    if (x.shape == y.shape || (x.ndim() <= 1 && y.ndim() <= 1 && x.size() == y.size())) return Aligned{x, y};
    // Shape (4, 3) against (3) compares the first three elements; the front test makes sure there
    // is a first row.
    if (x.ndim() >= 2 && y.ndim() == 1 && x.shape.front() > 0 && row_size(x) == y.shape[0])
        return Aligned{first_row(x), y};
    if (y.ndim() >= 2 && x.ndim() == 1 && y.shape.front() > 0 && row_size(y) == x.shape[0])
        return Aligned{x, first_row(y)};
    return std::nullopt;
}

std::optional<double> cosine_aligned(const NdArray& a, const NdArray& b) {
    auto al = align(a, b);
    if (!al) return std::nullopt;
    return cosine_whole(al->a, al->b);
}

accel::KResult similarity_of(const NdArray& a, const NdArray& b, double low) {
    accel::KResult out;
    auto al = align(a, b);
    if (!al) {
        io::print(kNoSimilarityLine);
        out.scalar = low;
        return out;
    }
    if (accel::available()) {
        // The kernel gets flat copies, so a (2, 3) pair reaches it as two vectors of 6.
        NdArray x = flat_copy(al->a), y = flat_copy(al->b);
        return accel::call("optimized_cosine_similarity", {&x, &y});
    }
    out.scalar = cosine_whole(al->a, al->b);
    return out;
}

}  // namespace vk::pipeline
