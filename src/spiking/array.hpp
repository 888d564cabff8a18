// The arrays of the spiking toolkit: float64, row-major, of any rank, in one
// shared buffer. A pass hands its results to the host as views that keep the
// buffer alive, and never writes into a buffer that anyone else still holds, so
// an array the host got from an earlier pass keeps its values. An array that came
// from the host keeps a reference to the host array instead of a copy.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace vk::spiking {

using Shape = std::vector<std::ptrdiff_t>;

struct Array {
    Shape shape;
    std::shared_ptr<double[]> buf;  // may alias the memory of a host array
    HostRef origin;                 // that host array, handed back as itself

    static Array empty(Shape shape);  // uninitialised
    static Array zeros(Shape shape);
    static Array filled(Shape shape, double v);
    // The memory of a host array, kept alive by `owner`.
    static Array borrow(Shape shape, const double* data, HostRef owner);

    double* data() const { return buf.get(); }
    std::size_t size() const;
    int ndim() const { return int(shape.size()); }
    bool defined() const { return bool(buf) || !shape.empty(); }
    std::ptrdiff_t dim(int i) const { return shape[std::size_t(i)]; }
    // True when nothing but this handle holds the buffer, so it may be reused.
    bool exclusive() const { return buf && buf.use_count() == 1 && !origin; }
    Array copy() const;
};

std::size_t count(const Shape& s);
std::string shape_text(const Shape& s);  // Python's tuple form: (2, 3), (4,)

// A buffer of `shape` for a new result: the buffer of `prev` when nothing else
// holds it and its size fits, else a fresh one. The caller must not fail after
// it starts writing, since `prev` is usually still the layer's cached array.
Array reuse_or_new(const Array& prev, const Shape& shape);

}  // namespace vk::spiking
