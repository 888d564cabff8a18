// The standard scaler of the feature rows, as scikit-learn's StandardScaler
// with its defaults: per column the mean and the population variance of the
// values that are not NaN (a NaN stays NaN through transform), the scale
// sqrt(variance), and 1 as the scale of a column constant up to rounding.
#pragma once
#include <cstdint>
#include <vector>

#include "core/array.hpp"
#include "core/model_lock.hpp"

namespace vk::text {

class StandardScaler : public Lockable {
public:
    // ValueError for an infinite value, no rows or no columns; a column of NaN
    // only gets a NaN mean and variance, as the reference does.
    void fit(const Mat& X);
    // (X - mean) / scale and its inverse; ValueError before the first fit or for
    // another column count.
    Mat transform(const Mat& X) const;
    Mat inverse_transform(const Mat& X) const;

    bool fitted() const { return fitted_; }
    const Vec& mean() const { return mean_; }
    const Vec& var() const { return var_; }
    const Vec& scale() const { return scale_; }
    // Rows seen per column (the same for every column when no NaN was seen).
    const std::vector<std::int64_t>& samples_seen() const { return seen_; }
    std::int64_t features() const { return static_cast<std::int64_t>(mean_.size()); }

private:
    void check(const Mat& X, const char* what) const;
    // ValueError before a fit, or for rows of another width than the fitted ones.
    void check_fitted(const Mat& X) const;
    bool fitted_ = false;
    Vec mean_, var_, scale_;
    std::vector<std::int64_t> seen_;
};

}  // namespace vk::text
