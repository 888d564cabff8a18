/*
 * Takes numerical gradients of row-major arrays, with central differences inside an axis and
 * one-sided ones at its ends, and reduces arrays to norms, point magnitudes and moments. An axis
 * is walked as outer blocks, its own length and an inner stride, a split that gradient_into and
 * whole_gradient_norm share. whole_gradient_norm and magnitude_moments work straight from the
 * sample and store no full gradient. magnitude_moments also spreads blocks of rows over the
 * compute pool and merges them in order. Axis lengths must be checked before the loops run,
 * because these read neighbours without bounds tests.
 */
#include "kernels/gradient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/simd.hpp"
#include "kernels/pool.hpp"

namespace vk {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kTooSmall =
    "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) elements are required.";


}  // namespace

void gradient_into(const double* src, const std::vector<std::ptrdiff_t>& shape, int axis, double* dst) {
    const int nd = static_cast<int>(shape.size());
    if (axis < 0) axis += nd;
    if (axis < 0 || axis >= nd)
        throw ValueError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                         std::to_string(nd));
    // For shape 2 x 3 x 4 and axis 1, outer is 2, n is 3 and inner is 4: neighbours along the axis
    // lie 4 elements apart and a block holds 12.
    std::size_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= static_cast<std::size_t>(shape[i]);
    const std::size_t n = static_cast<std::size_t>(shape[axis]);
    for (int i = axis + 1; i < nd; ++i) inner *= static_cast<std::size_t>(shape[i]);
    // Both ends read a neighbour, and n - 2 is unsigned and would wrap for n = 1, so this has to
    // come before the loops.
    if (n < 2)
        throw ValueError(kTooSmall);
    const std::size_t stride = inner, block = n * inner;
    if (inner == 1) {  // along the last axis: each line is contiguous (the same arithmetic, in a loop that vectorises)
        for (std::size_t o = 0; o < outer; ++o) {
            const double* s = src + o * n;
            double* d = dst + o * n;
            d[0] = s[1] - s[0];
            for (std::size_t i = 1; i + 1 < n; ++i) d[i] = (s[i + 1] - s[i - 1]) / 2.0;
            d[n - 1] = s[n - 1] - s[n - 2];
        }
        return;
    }
    for (std::size_t o = 0; o < outer; ++o) {
        const double* s = src + o * block;
        double* d = dst + o * block;
        // The two ends take one-sided differences, not halved. With n = 2 they are the whole
        // result and the interior loop below does not run.
        for (std::size_t j = 0; j < inner; ++j) {
            d[j] = s[stride + j] - s[j];
            d[(n - 1) * stride + j] = s[(n - 1) * stride + j] - s[(n - 2) * stride + j];
        }
        for (std::size_t i = 1; i + 1 < n; ++i)
            for (std::size_t j = 0; j < inner; ++j)
                d[i * stride + j] = (s[(i + 1) * stride + j] - s[(i - 1) * stride + j]) / 2.0;
    }
}

NdArray gradient(const NdArray& a, int axis) {
    NdArray g(a.shape);
    gradient_into(a.ptr(), a.shape, axis, g.ptr());
    return g;
}

// One array per axis, in axis order. A 0-D input gives an empty list, for which mean_row_norm
// returns NaN.
std::vector<NdArray> gradient(const NdArray& a) {
    std::vector<NdArray> out;
    out.reserve(a.shape.size());
    for (int ax = 0; ax < a.ndim(); ++ax) out.push_back(gradient(a, ax));
    return out;
}

Mat gradient(const Mat& a, int axis) {
    NdArray g = gradient(NdArray::from(a), axis);
    // Converting the map to the returned Mat copies the values before the local g is destroyed.
    return Eigen::Map<const Mat>(g.ptr(), a.rows(), a.cols());
}

// Row-major order does not change when trailing axes are merged, so the data is copied as it is: 3
// x 2 x 4 becomes 3 x 8. A 1-D array of 5 becomes 5 x 1, the single-column case of the spectral
// code. Zero rows are refused before the division by them.
NdArray reshape_rows(const NdArray& a) {
    if (a.ndim() == 0) throw ValueError("a sample without axes has no rows");
    const std::ptrdiff_t rows = a.shape[0];
    if (rows == 0) throw ValueError("cannot reshape array of size 0 into shape (0,newaxis)");
    NdArray out;
    out.shape = {rows, static_cast<std::ptrdiff_t>(a.size()) / rows};
    out.data = a.data;
    return out;
}

// Takes at most the first 10 entries of the first two axes and all of the others, as one flat
// line: 12 x 3 x 2 gives 10 * 3 * 2 = 60 values. A gradient along the result also takes
// differences across the joins between rows.
NdArray block10(const NdArray& a) {
    if (a.ndim() < 2) throw ValueError("too many indices for array: the 10x10 block needs a sample of two or more dimensions");
    const std::size_t rows = static_cast<std::size_t>(a.shape[0]), cols = static_cast<std::size_t>(a.shape[1]);
    std::size_t inner = 1;
    for (int i = 2; i < a.ndim(); ++i) inner *= static_cast<std::size_t>(a.shape[i]);
    const std::size_t r = std::min<std::size_t>(rows, 10), c = std::min<std::size_t>(cols, 10);
    NdArray out({static_cast<std::ptrdiff_t>(r * c * inner)});
    double* d = out.ptr();
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t k = 0; k < inner; ++k) *d++ = a.data[(i * cols + j) * inner + k];
    return out;
}

double mean_row_norm(const NdArray& a) {
    if (a.ndim() == 0) return std::abs(a.data.empty() ? kNaN : a.data[0]);
    const std::size_t last = static_cast<std::size_t>(a.shape.back());
    // An empty last axis cannot be divided by, so the rows are counted from the other axes: shape
    // 3 x 0 has 3 rows of norm 0 and a mean of 0. A 1-D array is one row, so [3, 4] gives 5.
    const std::size_t rows = last ? a.size() / last : NdArray::count({a.shape.begin(), a.shape.end() - 1});
    if (rows == 0) return kNaN;
    double total = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (std::size_t j = 0; j < last; ++j) {
            double v = a.data[r * last + j];
            s += v * v;
        }
        total += std::sqrt(s);
    }
    return total / static_cast<double>(rows);
}

// Rows of all the arrays are pooled and weigh the same: two gradients of 3 rows each are divided
// by 6.
double mean_row_norm(const std::vector<NdArray>& grads) {
    if (grads.empty()) return kNaN;
    double total = 0.0;
    std::size_t rows_all = 0;
    for (const auto& g : grads) {
        if (g.ndim() == 0) {
            total += std::abs(g.data[0]);
            ++rows_all;
            continue;
        }
        const std::size_t last = static_cast<std::size_t>(g.shape.back());
        const std::size_t rows = last ? g.size() / last : NdArray::count({g.shape.begin(), g.shape.end() - 1});
        for (std::size_t r = 0; r < rows; ++r) {
            double s = 0.0;
            for (std::size_t j = 0; j < last; ++j) s += g.data[r * last + j] * g.data[r * last + j];
            total += std::sqrt(s);
        }
        rows_all += rows;
    }
    return rows_all ? total / static_cast<double>(rows_all) : kNaN;
}

double whole_norm(const NdArray& a) {
    double s = 0.0;
    for (double v : a.data) s += v * v;
    return std::sqrt(s);
}

// The same as the norm of all the arrays laid end to end, so arrays with norms 3 and 4 give 5.
double whole_norm(const std::vector<NdArray>& grads) {
    double s = 0.0;
    for (const auto& g : grads)
        for (double v : g.data) s += v * v;
    return std::sqrt(s);
}

// Gives the norm of the list gradient() would return, without storing it. Every axis is checked up
// front, and a 0-D view gives 0.
double whole_gradient_norm(const NdView& a) {
    const int nd = a.ndim();
    for (int ax = 0; ax < nd; ++ax)
        if (a.shape[std::size_t(ax)] < 2) throw ValueError(kTooSmall);
    // The gradient along each axis in turn, its elements added in the order
    // they would lie in memory (the ends of an axis at their own places).
    double sum = 0.0;
    for (int ax = 0; ax < nd; ++ax) {
        std::size_t outer = 1, inner = 1;
        for (int i = 0; i < ax; ++i) outer *= static_cast<std::size_t>(a.shape[std::size_t(i)]);
        const std::size_t n = static_cast<std::size_t>(a.shape[std::size_t(ax)]);
        for (int i = ax + 1; i < nd; ++i) inner *= static_cast<std::size_t>(a.shape[std::size_t(i)]);
        const std::size_t stride = inner, block = n * inner;
        for (std::size_t o = 0; o < outer; ++o) {
            const double* s = a.data + o * block;
            for (std::size_t j = 0; j < inner; ++j) {
                const double v = s[stride + j] - s[j];
                sum += v * v;
            }
            for (std::size_t i = 1; i + 1 < n; ++i)
                for (std::size_t j = 0; j < inner; ++j) {
                    const double v = (s[(i + 1) * stride + j] - s[(i - 1) * stride + j]) / 2.0;
                    sum += v * v;
                }
            // The far end has a loop of its own, unlike in gradient_into, because its squares must
            // be added after the interior ones; the order of additions affects the rounding.
            for (std::size_t j = 0; j < inner; ++j) {
                const double v = s[(n - 1) * stride + j] - s[(n - 2) * stride + j];
                sum += v * v;
            }
        }
    }
    return std::sqrt(sum);
}

std::vector<double> point_magnitudes(const std::vector<NdArray>& grads) {
    if (grads.empty()) return {};
    // The first array's size bounds the loops over all of them, so differing shapes must be
    // refused first. Gradients of 3 and 4 at one point give 5.
    const std::size_t n = grads[0].size();
    for (const auto& g : grads)
        if (g.shape != grads[0].shape) throw ValueError("all input arrays must have the same shape");
    std::vector<double> out(n, 0.0);
    for (const auto& g : grads)
        for (std::size_t i = 0; i < n; ++i) out[i] += g.data[i] * g.data[i];
    for (double& v : out) v = std::sqrt(v);
    return out;
}

namespace {

// The point magnitudes of one row along the last axis (L values): its own
// differences, plus those of every other axis from the neighbouring rows (0.5
// inside an axis, 1 at its ends), then the root. idx is the row's position on
// the other axes.
VK_LEVELS(void, magnitude_row, (const double* s, std::size_t L, int axes, const std::size_t* idx,
          const std::size_t* extent, const std::size_t* stride, double* o), (s, L, axes, idx, extent, stride, o)) {
    // L must be at least 2, which magnitude_moments checks. o holds sums of squares until the root
    // at the end, so the other axes can add to it in place.
    o[0] = (s[1] - s[0]) * (s[1] - s[0]);
    for (std::size_t i = 1; i + 1 < L; ++i) {
        const double g = (s[i + 1] - s[i - 1]) / 2.0;
        o[i] = g * g;
    }
    o[L - 1] = (s[L - 1] - s[L - 2]) * (s[L - 1] - s[L - 2]);
    for (int k = 0; k < axes; ++k) {
        const std::ptrdiff_t st = static_cast<std::ptrdiff_t>(stride[k]);
        // At an end of the axis the row itself stands in for the missing neighbour, so nothing
        // outside the array is read and the difference is one-sided with scale 1. Inside,
        // neighbours of 9 and 1 give (9 - 1) * 0.5 = 4. Extents of at least 2 mean a row is not
        // first and last at once.
        const bool first = idx[k] == 0, last = idx[k] + 1 == extent[k];
        const double* up = last ? s : s + st;
        const double* down = first ? s : s - st;
        const double scale = (first || last) ? 1.0 : 0.5;
        for (std::size_t j = 0; j < L; ++j) {
            const double g = (up[j] - down[j]) * scale;
            o[j] += g * g;
        }
    }
    for (std::size_t j = 0; j < L; ++j) o[j] = std::sqrt(o[j]);
}

}  // namespace

namespace {

// Merges the moments of another set of values into m (Chan et al.).
void merge(Moments& m, double n, double mean, double m2) {
    // Returning here also avoids 0 / 0 when both sides are empty.
    if (n == 0.0) return;
    const double total = m.count + n, delta = mean - m.mean;
    m.mean += delta * n / total;
    // Needs the old count, so m.count is updated last. Values 0, 2 (mean 1, m2 2) merged with 4, 6
    // (mean 5, m2 2) have delta 4: the mean becomes 3 and m2 becomes 2 + 2 + 16 * 2 * 2 / 4 = 20.
    m.m2 += m2 + delta * delta * m.count * n / total;
    m.count = total;
}

// extent and stride are indexed by axis, with strides in elements. The fixed arrays of 32 are why
// magnitude_moments limits the number of dimensions.
struct Layout {
    int axes;  // every axis but the last
    std::size_t L, extent[32], stride[32];
};

// The moments of the finite magnitudes of rows [lo, hi).
Moments rows_moments(const double* data, const Layout& lay, std::size_t lo, std::size_t hi) {
    std::size_t idx[32] = {};
    // Splits the row number into axis positions, the last of these axes varying fastest. With
    // extents 2 and 3, row 4 gives 4 % 3 = 1, then 1 % 2 = 1, so position (1, 1).
    for (std::size_t r = lo, k = static_cast<std::size_t>(lay.axes); k-- > 0;) {  // row lo's position
        idx[k] = r % lay.extent[k];
        r /= lay.extent[k];
    }
    std::vector<double> row(lay.L);
    Moments m;
    for (std::size_t r = lo; r < hi; ++r) {
        magnitude_row(data + r * lay.L, lay.L, lay.axes, idx, lay.extent, lay.stride, row.data());
        // The row's mean comes first and its squared deviations second, over finite values alone,
        // so the count may be less than the row's length. A row without a finite value adds
        // nothing.
        double n = 0.0, sum = 0.0;
        for (double v : row)
            if (std::isfinite(v)) n += 1.0, sum += v;
        if (n > 0.0) {
            const double mean = sum / n;
            double m2 = 0.0;
            for (double v : row)
                if (std::isfinite(v)) m2 += (v - mean) * (v - mean);
            merge(m, n, mean, m2);
        }
        // Steps to the next row like an odometer: the last axis goes up by one and a full axis
        // returns to 0 and carries, so with extents 2 and 3, (0, 2) becomes (1, 0).
        for (int k = lay.axes - 1; k >= 0; --k) {
            if (++idx[k] < lay.extent[k]) break;
            idx[k] = 0;
        }
    }
    return m;
}

}  // namespace

// The checks come first because the rest relies on them: a length of at least 2 keeps L from being
// 0 as a divisor, and a 0-D view must return before shape.back() is read.
Moments magnitude_moments(const NdView& a) {
    const int nd = a.ndim();
    for (int ax = 0; ax < nd; ++ax)
        if (a.shape[static_cast<std::size_t>(ax)] < 2) throw ValueError(kTooSmall);
    if (nd > 32) throw ValueError("arrays of more than 32 dimensions are not supported");
    if (nd == 0) return {};
    Layout lay;
    lay.axes = nd - 1;
    lay.L = static_cast<std::size_t>(a.shape.back());
    std::size_t step = lay.L;
    // Strides grow from the last axis outwards: shape 2 x 3 x 4 gives stride[1] = 4 and stride[0]
    // = 12.
    for (int k = nd - 2; k >= 0; --k) {
        lay.extent[k] = static_cast<std::size_t>(a.shape[static_cast<std::size_t>(k)]);
        lay.stride[k] = step;
        step *= lay.extent[k];
    }
    // Blocks of rows over the compute pool, merged in order afterwards.
    const std::size_t rows = a.size() / lay.L;
    // A block holds about 32768 values, or one row when rows are longer. With L = 100 that is 327
    // rows, so 1000 rows make 4 blocks, the last of 19. The size depends on L and not on the
    // thread count, so the merges round the same way at any pool width.
    const std::size_t per = std::max<std::size_t>(1, 32768 / lay.L);
    const std::size_t blocks = (rows + per - 1) / per;
    std::vector<Moments> parts(blocks);
    pool::for_each(static_cast<std::ptrdiff_t>(blocks), [&](std::ptrdiff_t b) {
        const std::size_t lo = static_cast<std::size_t>(b) * per;
        // Each block writes only its own slot, so the threads need no lock.
        parts[static_cast<std::size_t>(b)] = rows_moments(a.data, lay, lo, std::min(rows, lo + per));
    });
    Moments m;
    for (const Moments& p : parts) merge(m, p.count, p.mean, p.m2);
    return m;
}

double mean_of(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Divides by N, where the covariance in geometry.cpp divides by N - 1. The values 1 and 3 have
// mean 2 and give 1.
double pstd_of(const std::vector<double>& v) {
    if (v.empty()) return kNaN;
    const double m = mean_of(v);
    double s = 0.0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size()));
}

}  // namespace vk
