/*
 * Standardises feature columns: fit derives a mean, a population variance and a scale per column,
 * and transform and inverse_transform apply them entry by entry. Both throw until a fit has filled
 * the shared vectors, which fit replaces together at its end. Infinite input is rejected in fit
 * and transform, while NaN is skipped in the statistics and carried through the arithmetic.
 */
#include "kernels/scaler.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"

namespace vk::text {

namespace {
std::string shape_text(const Mat& X) {
    return "(shape=(" + std::to_string(X.rows()) + ", " + std::to_string(X.cols()) + "))";
}
}  // namespace

void StandardScaler::check(const Mat& X, const char* what) const {
    for (Eigen::Index k = 0; k < X.size(); ++k)
        if (std::isinf(X.data()[k]))
            throw ValueError(std::string("Input ") + what + " contains infinity or a value too large for dtype('float64').");
}

void StandardScaler::fit(const Mat& X) {
    if (X.rows() == 0)
        throw ValueError("Found array with 0 sample(s) " + shape_text(X) +
                         " while a minimum of 1 is required by StandardScaler.");
    if (X.cols() == 0)
        throw ValueError("Found array with 0 feature(s) " + shape_text(X) +
                         " while a minimum of 1 is required by StandardScaler.");
    check(X, "X");
    const Eigen::Index n = X.rows(), d = X.cols();
    // Sums and counts row after row (NaN left out), then the variance about the
    // mean with its rounding correction, as the reference's single batch does.
    Vec sum = Vec::Zero(d), corr = Vec::Zero(d), sq = Vec::Zero(d);
    std::vector<std::int64_t> count(static_cast<std::size_t>(d), 0);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) {
            const double v = X(i, j);
            if (std::isnan(v)) continue;
            sum[j] += v;
            ++count[static_cast<std::size_t>(j)];
        }
    Vec mean(d);
    // A column of nothing but NaN has count 0, so 0.0 / 0.0 makes its mean NaN without an
    // exception.
    for (Eigen::Index j = 0; j < d; ++j) mean[j] = sum[j] / static_cast<double>(count[static_cast<std::size_t>(j)]);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) {
            const double v = X(i, j);
            if (std::isnan(v)) continue;
            const double t = v - mean[j];
            corr[j] += t;
            sq[j] += t * t;
        }
    Vec var(d), scale(d);
    constexpr double eps = std::numeric_limits<double>::epsilon();
    for (Eigen::Index j = 0; j < d; ++j) {
        const double c = static_cast<double>(count[static_cast<std::size_t>(j)]);
        // In exact arithmetic corr is 0, since deviations from the mean cancel; what remains is
        // the rounding error of the mean, taken out here. For a column 1, NaN, 5 the mean is 3, c
        // is 2, sq is 8 and var is 4, so the scale is 2 and transform maps 5 to 1.
        var[j] = (sq[j] - corr[j] * corr[j] / c) / c;
        const double bound = c * eps * var[j] + (c * mean[j] * eps) * (c * mean[j] * eps);
        // The test is <= so that a column of zeros, where var and bound are both 0, gets scale 1
        // instead of a division by 0. A NaN variance fails it and gives a NaN scale.
        scale[j] = var[j] <= bound ? 1.0 : std::sqrt(var[j]);
    }
    // Stored after the checks have passed, so input that fit rejects leaves the previous fit in
    // use.
    mean_ = std::move(mean);
    var_ = std::move(var);
    scale_ = std::move(scale);
    seen_ = std::move(count);
    fitted_ = true;
}

void StandardScaler::check_fitted(const Mat& X) const {
    if (!fitted_)
        throw ValueError("This StandardScaler instance is not fitted yet. Call 'fit' with appropriate arguments before "
                         "using this estimator.");
    if (X.cols() != mean_.size())
        throw ValueError("X has " + std::to_string(X.cols()) + " features, but StandardScaler is expecting " +
                         std::to_string(mean_.size()) + " features as input.");
}

Mat StandardScaler::transform(const Mat& X) const {
    check_fitted(X);
    check(X, "X");
    Mat out = X;
    for (Eigen::Index i = 0; i < out.rows(); ++i)
        for (Eigen::Index j = 0; j < out.cols(); ++j) out(i, j) = (out(i, j) - mean_[j]) / scale_[j];
    return out;
}

Mat StandardScaler::inverse_transform(const Mat& X) const {
    check_fitted(X);
    Mat out = X;
    for (Eigen::Index i = 0; i < out.rows(); ++i)
        for (Eigen::Index j = 0; j < out.cols(); ++j) out(i, j) = out(i, j) * scale_[j] + mean_[j];
    return out;
}

}  // namespace vk::text
