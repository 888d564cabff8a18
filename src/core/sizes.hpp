// The size check of a buffer whose dimensions come from a caller's arguments
// (a constructor's widths, counts and capacities): made before anything is
// allocated, so a wrong argument is a ValueError rather than an exhausted
// memory or an overflowed product.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace vk {

// The most elements one such buffer may hold: 2^31 (16 GiB of float64).
inline constexpr std::uint64_t kMaxBufferElements = std::uint64_t(1) << 31;

// The element count of a buffer of these dimensions. ValueError naming `what`
// when a dimension is negative or the product exceeds kMaxBufferElements (which
// also keeps it clear of any overflow).
template <class Dims> std::uint64_t checked_elements(std::string_view what, const Dims& dims) {
    bool zero = false;
    for (auto d : dims) {
        if (d < 0) throw ValueError("negative dimensions are not allowed");
        if (d == 0) zero = true;
    }
    if (zero) return 0;
    std::uint64_t n = 1;
    for (auto d : dims) {
        if (static_cast<std::uint64_t>(d) > kMaxBufferElements / n) {
            std::string shape;
            for (auto e : dims) shape += (shape.empty() ? "" : " x ") + std::to_string(e);
            throw ValueError(std::string(what) + " of " + shape + " elements is larger than the " +
                             std::to_string(kMaxBufferElements) + " elements a buffer may hold");
        }
        n *= static_cast<std::uint64_t>(d);
    }
    return n;
}
inline std::uint64_t checked_elements(std::string_view what, std::initializer_list<std::int64_t> dims) {
    return checked_elements<std::initializer_list<std::int64_t>>(what, dims);
}

}  // namespace vk
