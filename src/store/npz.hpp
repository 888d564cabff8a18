// The .npz archive of named arrays, as numpy's savez and savez_compressed
// write it: a ZIP container (deflate) holding one .npy member per array. Built
// and read in memory. The reader takes every numeric element type in either
// byte order and storage order, refuses object and structured members, and
// checks each member's size against its headers before allocating.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.hpp"

namespace vk::npz {

// One array as a .npy member holds it.
struct Array {
    std::string descr;  // numpy's type text: byte order, kind, size ('<f8', '|b1', '>i2', '<c16')
    bool fortran = false;
    std::vector<std::int64_t> shape;
    std::string data;  // the elements' bytes in the stated storage order

    char kind() const { return descr.size() > 1 ? descr[1] : '?'; }
    int itemsize() const;
    std::size_t count() const;
};
using Archive = std::vector<std::pair<std::string, Array>>;  // members in order, keys without ".npy"

// A float64 array in C order.
Array from(const NdArray& a);
// The array's values as float64 in C order: booleans, integers and floats of any
// size and byte order. TypeError for other kinds (complex numbers).
NdArray to_f64(const Array& a);

// The .npy bytes of one array (format 1.0, header padded to 64 bytes as numpy pads it).
std::string npy(const Array& a);
// The archive's bytes: one deflated "<key>.npy" member per array, zlib's default level.
std::string write(const Archive& a);
// The archive's arrays. ValueError for bytes that are no such archive or hold a
// member that is not a numeric .npy array; max_bytes bounds the whole content.
Archive read(std::string_view bytes, std::uint64_t max_bytes = std::uint64_t(1) << 34);

}  // namespace vk::npz
