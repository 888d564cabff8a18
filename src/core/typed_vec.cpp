/*
 * Reads and converts elements of a flat byte buffer whose type is given at run time by a kind and
 * a width. Integral elements widen to __int128 and floats to double, and comparison, the 64-bit
 * conversion and error texts build on those two readers. The factories fill a buffer with a
 * matching kind and width, which the readers rely on without checking.
 */
#include "core/typed_vec.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.hpp"
#include "core/numbits.hpp"
#include "core/pyfmt.hpp"

namespace vk {

namespace {

// Copying with memcpy avoids alignment and aliasing trouble in the byte buffer. The index is not
// checked: i must be below size().
template <class T> T at(const TypedVec& v, std::size_t i) {
    T x;
    std::memcpy(&x, v.bytes.data() + i * sizeof(T), sizeof(T));
    return x;
}

template <class T> TypedVec of(pyjson::Elem elem, const std::vector<std::int64_t>& v) {
    TypedVec out;
    out.elem = elem;
    out.itemsize = sizeof(T);
    out.bytes.resize(v.size() * sizeof(T));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const T x = static_cast<T>(v[i]);
        std::memcpy(out.bytes.data() + i * sizeof(T), &x, sizeof(T));
    }
    return out;
}

}  // namespace

double TypedVec::real(std::size_t i) const {
    switch (elem) {
        case pyjson::Elem::Float:
            switch (itemsize) {
                case 2: return numbits::half_to_double(at<std::uint16_t>(*this, i));
                case 4: return at<float>(*this, i);
                default: return at<double>(*this, i);
            }
        // whole() has zero-extended the element, so the unsigned cast keeps its value. Conversion
        // to double may round: 2^64-1 becomes 2^64.
        case pyjson::Elem::UInt: return static_cast<double>(static_cast<unsigned __int128>(whole(i)));
        default: return static_cast<double>(whole(i));
    }
}

__int128 TypedVec::whole(std::size_t i) const {
    // Booleans share the unsigned path, so a byte 0xFF reads as 255, while a signed one reads as
    // -1.
    if (elem == pyjson::Elem::UInt || elem == pyjson::Elem::Bool) {
        switch (itemsize) {
            case 1: return at<std::uint8_t>(*this, i);
            case 2: return at<std::uint16_t>(*this, i);
            case 4: return at<std::uint32_t>(*this, i);
            default: return at<std::uint64_t>(*this, i);
        }
    }
    switch (itemsize) {
        case 1: return at<std::int8_t>(*this, i);
        case 2: return at<std::int16_t>(*this, i);
        case 4: return at<std::int32_t>(*this, i);
        default: return at<std::int64_t>(*this, i);
    }
}

bool TypedVec::equal(const TypedVec& a, std::size_t i, const TypedVec& b, std::size_t j) {
    // Two integral elements compare exactly, so 2^53 and 2^53+1 differ; with a float on either
    // side both become doubles, and an integer 2^53+1 equals the float 2^53.
    if (a.integral() && b.integral()) return a.whole(i) == b.whole(j);
    return a.real(i) == b.real(j);
}

std::vector<std::int64_t> TypedVec::as_int64() const {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> out(size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (integral()) {
            const __int128 w = whole(i);
            if (w < lo || w > hi)
                throw ValueError("token id " + pyfmt::repr(real(i)) + " is outside the 64-bit integer range");
            out[i] = static_cast<std::int64_t>(w);
            continue;
        }
        const double x = real(i);
        // 2^63 itself is not representable as int64; every double below it that is whole is.
        if (!std::isfinite(x) || x != std::trunc(x) || x < -0x1p63 || x >= 0x1p63)
            throw ValueError("token id " + pyfmt::repr(x) + " is not a whole number in the 64-bit integer range");
        // The checks above make this cast exact; casting NaN or an out-of-range double would be
        // undefined. -2^63 passes.
        out[i] = static_cast<std::int64_t>(x);
    }
    return out;
}

// The view borrows bytes, so it holds only while this object lives and its buffer is not
// reallocated.
pyjson::ArrayView TypedVec::view() const {
    pyjson::ArrayView v;
    v.data = reinterpret_cast<const char*>(bytes.data());
    v.elem = elem;
    v.itemsize = itemsize;
    v.shape = {static_cast<std::ptrdiff_t>(size())};
    v.strides = {itemsize};
    return v;
}

TypedVec TypedVec::of_doubles(const double* p, std::size_t n) {
    TypedVec out;
    out.elem = pyjson::Elem::Float;
    out.itemsize = 8;
    out.bytes.resize(n * sizeof(double));
    // An empty input may come with a null p, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(out.bytes.data(), p, n * sizeof(double));
    return out;
}

TypedVec TypedVec::of_ints(const std::vector<std::int64_t>& v) { return of<std::int64_t>(pyjson::Elem::Int, v); }
TypedVec TypedVec::of_bools(const std::vector<std::int64_t>& v) { return of<std::uint8_t>(pyjson::Elem::Bool, v); }

}  // namespace vk
