#include "spiking/array.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "kernels/npy_random.hpp"

namespace vk::spiking {

std::size_t count(const Shape& s) { return npy::count(s); }

std::string shape_text(const Shape& s) { return pyfmt::shape(s); }

std::size_t Array::size() const { return count(shape); }

Array Array::empty(Shape shape) {
    Array a;
    const std::size_t n = count(shape);
    a.shape = std::move(shape);
    a.buf = std::make_shared_for_overwrite<double[]>(std::max<std::size_t>(n, 1));
    return a;
}

Array Array::zeros(Shape shape) { return filled(std::move(shape), 0.0); }

Array Array::filled(Shape shape, double v) {
    Array a = empty(std::move(shape));
    std::fill(a.data(), a.data() + a.size(), v);
    return a;
}

Array Array::borrow(Shape shape, const double* data, HostRef owner) {
    Array a;
    a.shape = std::move(shape);
    a.buf = std::shared_ptr<double[]>(owner, const_cast<double*>(data));
    a.origin = std::move(owner);
    return a;
}

Array Array::copy() const {
    Array a = empty(shape);
    std::copy(data(), data() + size(), a.data());
    return a;
}

Array reuse_or_new(const Array& prev, const Shape& shape) {
    if (prev.exclusive() && prev.size() == count(shape) && count(shape) > 0) {
        Array a;
        a.shape = shape;
        a.buf = prev.buf;
        return a;
    }
    return Array::empty(shape);
}

}  // namespace vk::spiking
