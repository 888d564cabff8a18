// Sequence tensors folded from flat rows, their pooled features, and column
// adaptation of feature matrices.
#include <cmath>
#include <random>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/spread.hpp"
#include "core/text.hpp"
#include "pipeline/features.hpp"

namespace vk::pipeline {
namespace {

// Works in one pass from left to right and does not rescan what it joins: removing "..." from
// "...." leaves one dot. `what` must not be empty, or the loop would not advance.
void erase_all(std::string& s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, what.size(), what) == 0) {
            i += what.size();
        } else {
            out += s[i++];
        }
    }
    s.swap(out);
}

bool skipped_token(std::string_view tok) {
    const std::string low = text::lower(tok);
    return low == "nan" || low == "null" || low == "none" || low == "inf" || low == "-inf" || low == "infinity";
}

}  // namespace

// Unreadable entries become 0 instead of vanishing, so later numbers keep their position: "[1,
// nan, 2]" gives 1, 0, 2.
std::vector<double> parse_numbers(std::string_view text) {
    std::string s(text);
    erase_all(s, "[");
    erase_all(s, "]");
    // An ellipsis is removed before splitting, so it adds no element of its own.
    erase_all(s, "...");
    for (char& c : s)
        if (c == ',') c = ' ';
    std::vector<double> out;
    for (std::string_view tok : text::split(s)) {
        double v = 0.0;
        if (!skipped_token(tok)) {
            try {
                v = parse_float(tok);
            } catch (const ValueError&) {
                v = 0.0;
            }
            // Catches non-finite results whose spelling skipped_token does not list.
            if (!std::isfinite(v)) v = 0.0;
        }
        out.push_back(v);
    }
    return out;
}

// Picks the largest divisor of n_features that leaves between min_seq_len and 16 time steps. For
// 64 features and a minimum of 4 that is 16, since 32 would leave only 2 steps. For 17 features
// and a minimum of 2 no divisor fits, so the result is 17 / 8 = 2.
std::int64_t derived_width(std::int64_t n_features, std::int64_t min_seq_len) {
    std::int64_t best = 0;
    for (std::int64_t d = 1; d <= n_features; ++d) {
        if (n_features % d) continue;
        const std::int64_t q = n_features / d;
        // d rises, so the last hit is the largest.
        if (q >= min_seq_len && q <= 16) best = d;
    }
    return best ? best : std::max<std::int64_t>(1, n_features / 8);
}

std::int64_t sanitize_non_finite(double* data, std::size_t n) {
    std::int64_t bad = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(data[i])) {
            data[i] = 0.0;
            ++bad;
        }
    return bad;
}

// Cuts each row into T steps of d values. With 10 columns, width 4 and a minimum of 2 steps, T is
// 13 / 4 = 3, a row holds 12 values and 2 of them are padding.
SequenceFold fold_rows(Mat x, std::int64_t width, std::int64_t min_seq_len) {
    SequenceFold f;
    const std::int64_t n = x.rows(), cols = x.cols();
    const std::int64_t nf = std::max<std::int64_t>(cols, 1);
    const std::int64_t d = std::max<std::int64_t>(width, 1);
    f.d_model = d;
    f.T = std::max<std::int64_t>((nf + d - 1) / d, min_seq_len);
    std::int64_t padded = 0, total = 0;
    // Both products are checked before the tensor is allocated, so an overflowing or huge size
    // ends in an error that names the dimensions.
    if (__builtin_mul_overflow(f.T, d, &padded) || __builtin_mul_overflow(padded, n, &total) ||
        total > (std::int64_t{1} << 40))
        throw ValueError("a sequence tensor of " + std::to_string(n) + " x " + std::to_string(f.T) + " x " +
                         std::to_string(d) + " values is too large");
    f.pad_amount = padded - nf;
    f.tensor = NdArray({n, f.T, d});
    double* out = f.tensor.ptr();
    for (std::int64_t i = 0; i < n; ++i) {
        double* row = out + i * padded;
        // Also keeps the modulo below from dividing by zero.
        if (cols == 0) continue;  // all zeros
        // Padding repeats the row from its start: with 10 columns, places 10 and 11 take columns 0
        // and 1.
        for (std::int64_t j = 0; j < padded; ++j) row[j] = x(i, j % cols);
    }
    // Time steps without spread get a tiny deterministic noise.
    const std::int64_t steps = n * f.T;
    // The flat steps are marked before any noise is added. At width 1 each finite step has zero
    // spread and is marked.
    std::vector<char> flat(static_cast<std::size_t>(steps), 0);
    bool any_flat = false;
    for (std::int64_t s = 0; s < steps; ++s)
        if (population_std(out + s * d, static_cast<std::size_t>(d)) < 1e-12) flat[static_cast<std::size_t>(s)] = any_flat = true;
    if (any_flat) {
        // The fixed seed gives the same input the same tensor on each call.
        std::mt19937_64 g(0);
        std::normal_distribution<double> noise(0.0, 1e-6);
        for (std::int64_t s = 0; s < steps; ++s)
            for (std::int64_t k = 0; k < d; ++k) {
                // A draw is made for each value, used or not, so the noise at a place does not
                // depend on which other steps are flat.
                const double e = noise(g);
                if (flat[static_cast<std::size_t>(s)]) out[s * d + k] += e;
            }
    }
    // Final check: values or spreads that are not finite.
    bool bad = false;
    for (std::size_t i = 0; i < f.tensor.size() && !bad; ++i) bad = !std::isfinite(out[i]);
    // A spread can overflow although the values are finite; final_check is then set while
    // final_bad stays 0.
    for (std::int64_t s = 0; s < steps && !bad; ++s) bad = !std::isfinite(population_std(out + s * d, static_cast<std::size_t>(d)));
    if (bad) {
        f.final_check = true;
        f.final_bad = sanitize_non_finite(out, f.tensor.size());
    }
    return f;
}

// Takes mean, maximum and population standard deviation over axis 1 and lays them side by side on
// the last axis. An input of 2 x 5 x 4 gives 2 x 12: four means, four maxima, four deviations in
// each row.
NdArray pooled_features(NdView x) {
    if (x.ndim() < 2)
        throw ValueError("pooled features need an array of at least two axes, got " + std::to_string(x.ndim()));
    if (x.shape[1] == 1) {
        io::print("[=] transformer_pooled_features: single-timestep input, std_pool will be all zeros (no variance "
                  "across T=1)");
        io::print("[=] Reshaping sequence inputs to 2 dimension...");
        // A single time step flattens the input to one column: 2 x 1 x 3 becomes 6 x 1 and yields
        // one axis of 18 values, the last six of them zero for finite input.
        x.shape = {static_cast<std::ptrdiff_t>(x.size()), 1};
    }
    const std::ptrdiff_t n = x.shape[0], T = x.shape[1];
    if (T == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    std::ptrdiff_t inner = 1;
    for (std::size_t k = 2; k < x.shape.size(); ++k) inner *= x.shape[k];
    // Result: shape [n] + shape[2:], last axis tripled (a single axis of 3n for 2-D input).
    std::vector<std::ptrdiff_t> rshape{n};
    for (std::size_t k = 2; k < x.shape.size(); ++k) rshape.push_back(x.shape[k]);
    // Two-dimensional input forms one block of n values per statistic. Otherwise the blocks are as
    // long as the last axis, and `prefixes` counts the index combinations before it.
    const std::ptrdiff_t last = x.ndim() > 2 ? rshape.back() : n;
    // The lower bound of 1 avoids a division by zero when the last axis is empty.
    const std::ptrdiff_t prefixes = x.ndim() > 2 ? (n * inner) / std::max<std::ptrdiff_t>(last, 1) : 1;
    rshape.back() *= 3;
    NdArray out(rshape);
    std::vector<double> mean(static_cast<std::size_t>(n * inner)), mx(mean.size()), sd(mean.size());
    const double* p = x.data;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        for (std::ptrdiff_t c = 0; c < inner; ++c) {
            double s = 0.0, m = -INFINITY;
            // Comparisons with NaN are false, so the running maximum would pass over it; the flag
            // makes the result NaN instead.
            bool nan = false;
            for (std::ptrdiff_t t = 0; t < T; ++t) {
                // Storage is row-major, so neighbouring time steps of one channel lie `inner`
                // values apart.
                const double v = p[(i * T + t) * inner + c];
                s += v;
                if (std::isnan(v)) nan = true;
                else if (v > m) m = v;
            }
            const double mu = s / static_cast<double>(T);
            double ss = 0.0;
            for (std::ptrdiff_t t = 0; t < T; ++t) {
                const double v = p[(i * T + t) * inner + c] - mu;
                ss += v * v;
            }
            const std::size_t k = static_cast<std::size_t>(i * inner + c);
            mean[k] = mu;
            mx[k] = nan ? NAN : m;
            sd[k] = std::sqrt(ss / static_cast<double>(T));
        }
    double* o = out.ptr();
    for (std::ptrdiff_t q = 0; q < prefixes; ++q) {
        const std::size_t base = static_cast<std::size_t>(q * last);
        std::copy_n(mean.begin() + static_cast<std::ptrdiff_t>(base), last, o);
        std::copy_n(mx.begin() + static_cast<std::ptrdiff_t>(base), last, o + last);
        std::copy_n(sd.begin() + static_cast<std::ptrdiff_t>(base), last, o + 2 * last);
        o += 3 * last;
    }
    return out;
}

// Cuts surplus columns or adds zero columns on the right: 3 columns with a target of 5 gain two
// zero columns, with a target of 2 they lose the last. A negative target gives no columns.
Mat adapt_columns(const Eigen::Ref<const Mat>& x, std::int64_t target) {
    Mat out = Mat::Zero(x.rows(), std::max<std::int64_t>(target, 0));
    const Eigen::Index m = std::min<Eigen::Index>(x.cols(), out.cols());
    out.leftCols(m) = x.leftCols(m);
    return out;
}

}  // namespace vk::pipeline
