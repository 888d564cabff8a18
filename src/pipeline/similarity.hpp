// The pipeline's similarity of a query and a stored value in plain C++ (texts
// are read with the shared number rules of core/number_text.hpp).
//
// Two operands are compared only when they line up: equal shapes (or two
// vectors of equal length) are compared over all their elements, and a stack of
// rows against a vector of its row length compares the vector with the first
// row. Leading axes of length 1 are dropped first, so a one-row batch lines up
// with a vector. Operands that do not line up are not comparable.
#pragma once
#include <optional>

#include "core/accel_kernels.hpp"
#include "core/array.hpp"

namespace vk::pipeline {

// The cosine of the angle between two operands of equal element count, taken
// over all their elements, clipped to [-1, 1]; a zero norm gives 0.0 and NaN
// entries give NaN.
double cosine_whole(const NdView& a, const NdView& b);
// The parts of two operands that line up (above); nullopt when they do not.
struct Aligned {
    NdView a, b;
};
std::optional<Aligned> align(const NdArray& a, const NdArray& b);
// The cosine of two operands as they line up; nullopt when they do not.
std::optional<double> cosine_aligned(const NdArray& a, const NdArray& b);

// The line a number operand gets (its similarity is 0.0).
inline constexpr const char* kScalarSimilarityLine = "[!] Value is single scalar! returning 0.0 similarity";
// The similarity of two operands in numbers: the accelerated kernel's answer
// when the companion module is present, else the cosine of their aligned
// parts (as its scalar); operands that do not line up print the no-similarity
// line and give `low`.
accel::KResult similarity_of(const NdArray& a, const NdArray& b, double low);

}  // namespace vk::pipeline
