// A flat numeric array that keeps the element type it came with: booleans,
// signed or unsigned integers of 8 to 64 bits, floats of 16 to 64 bits. Token
// ids travel this way, so an answer can hand them back as the caller's array
// facility made them, and compare or hash them by value whatever their type.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pyjson.hpp"

namespace vk {

struct TypedVec {
    pyjson::Elem elem = pyjson::Elem::Int;
    int itemsize = 8;                  // bytes per element: 1, 2, 4 or 8 (a float: 2, 4 or 8)
    std::vector<unsigned char> bytes;  // the elements in native byte order

    std::size_t size() const { return bytes.size() / static_cast<std::size_t>(itemsize); }
    bool integral() const { return elem != pyjson::Elem::Float; }
    // Element i as a double (as the host's arithmetic would widen it).
    double real(std::size_t i) const;
    // Element i of an integral array, exactly.
    __int128 whole(std::size_t i) const;
    // Whether element i of a equals element j of b, as the host's element-wise
    // == compares numbers of two element types (NaN equals nothing).
    static bool equal(const TypedVec& a, std::size_t i, const TypedVec& b, std::size_t j);
    // The elements as 64-bit integers; ValueError naming the first element that
    // is no whole number in the 64-bit range.
    std::vector<std::int64_t> as_int64() const;
    // A view the JSON writer writes from (one axis).
    pyjson::ArrayView view() const;

    static TypedVec of_doubles(const double* p, std::size_t n);
    static TypedVec of_ints(const std::vector<std::int64_t>& v);
    static TypedVec of_bools(const std::vector<std::int64_t>& v);
};

}  // namespace vk
