/*
 * Computes the numeric signals of an explanation from plain arrays and keeps no state between
 * calls. The QVR score joins the size of the rows with the size of their changes; the attention
 * functions reduce weights to an anisotropy, a quality or a score per position, and top3 ranks
 * such scores. Values that may be costly or have side effects arrive as callbacks and run only
 * once the checks before them have passed.
 */
#include "explain/measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/accel_kernels.hpp"
#include "kernels/attention_stats.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/gradient.hpp"

namespace vk::explain {
namespace {

constexpr double kEps = 1e-5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN passes through, so a broken measure does not turn into a plausible score.
double clip01(double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0); }

// The Euclidean norm of one row and of its unit-spacing gradient (L >= 2).
void row_norms(const double* p, std::size_t L, double& x_norm, double& g_norm) {
    double sx = 0.0, sg = 0.0;
    for (std::size_t j = 0; j < L; ++j) sx += p[j] * p[j];
    // The two ends use one-sided differences and the inner points central ones. The row 1, 2, 4
    // has the gradient 1, 1.5, 2 and so a norm of sqrt(7.25). With L = 2 the single difference
    // counts twice.
    const double first = p[1] - p[0], last = p[L - 1] - p[L - 2];
    sg = first * first + last * last;
    for (std::size_t j = 1; j + 1 < L; ++j) {
        const double d = (p[j + 1] - p[j - 1]) / 2.0;
        sg += d * d;
    }
    x_norm = std::sqrt(sx);
    g_norm = std::sqrt(sg);
}

}  // namespace

double qvr_score(const NdArray& x, const std::function<double()>& empty) {
    // This stands before the shape checks, so an available kernel also receives empty and narrow
    // 2-D inputs.
    if (accel::available() && x.ndim() == 2) return accel::call_scalar("optimized_qvr_encoder", {&x});
    if (x.ndim() == 0) throw TypeError("len() of unsized object");
    if (x.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return empty();
    }
    const std::size_t L = static_cast<std::size_t>(x.shape.back());
    if (L < 2) {
        // Along the last axis the gradient is undefined, and so it is along all axes.
        (void)gradient(x);
        throw ValueError("Shape of array too small to calculate a numerical gradient, "
                         "at least (edge_order + 1) elements are required.");
    }
    // All leading axes fold into rows: the shape 2 x 3 x 4 gives 6 rows of 4 values.
    const std::size_t rows = x.size() / L;
    double x_sum = 0.0, g_sum = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        double xn, gn;
        row_norms(x.ptr() + r * L, L, xn, gn);
        x_sum += xn;
        g_sum += gn;
    }
    const double n = static_cast<double>(rows);
    // rows is 0 when an inner axis is empty, as in 2 x 0 x 4; the means are then NaN.
    const double x_mag = rows ? x_sum / n : kNaN, grad_energy = rows ? g_sum / n : kNaN;
    return std::log1p(x_mag) * std::log1p(grad_energy);
}

double flat_anisotropy(const NdArray& w) {
    const std::size_t n = w.size();
    if (n < 2)
        throw ValueError("Shape of array too small to calculate a numerical gradient, "
                         "at least (edge_order + 1) elements are required.");
    std::vector<double> val(n);
    // The weights count as one long line, so differences also run across row borders.
    gradient_into(w.ptr(), {static_cast<std::ptrdiff_t>(n)}, 0, val.data());
    for (double& v : val) v = std::abs(v);
    double mean, sd;
    ew::mean_pstd(val.data(), static_cast<ew::Index>(n), &mean, &sd);
    // Constant weights have no gradient, and the small term makes that 0 instead of 0 / 0.
    return sd / (mean + 1e-8);
}

double own_attention_quality(const NdArray& w, const std::function<double()>& qvr) {
    const int nd = w.ndim();
    if (nd != 4)
        throw ValueError(nd > 4 ? "too many values to unpack (expected 4)"
                                : "not enough values to unpack (expected 4, got " + std::to_string(nd) + ")");
    const std::size_t seq_len = static_cast<std::size_t>(w.shape[2]), L = static_cast<std::size_t>(w.shape[3]);
    const std::size_t rows = static_cast<std::size_t>(w.shape[0] * w.shape[1] * w.shape[2]);
    if (L == 0 && rows > 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    const attn::RowSums rs = attn::row_entropy_and_max(w.ptr(), rows, L, kEps);
    const double n_rows = static_cast<double>(rows);
    // ln(1) = 0 for a single query position: the division follows IEEE rules.
    const double norm_entropy = 1.0 - (rs.entropy / n_rows) / std::log(static_cast<double>(seq_len));
    const double avg_max = rs.max / n_rows;
    double mean, sd;
    ew::mean_pstd(w.ptr(), static_cast<ew::Index>(w.size()), &mean, &sd);
    // One-hot rows over 4 keys have variance 0.1875, which times 4 queries gives 0.75.
    const double norm_var = clip01(sd * sd * static_cast<double>(seq_len));
    // Squashes the score into (0, 1): a score of 0 gives about 0.5.
    const double amr = 1.0 / (1.0 + std::exp(-qvr()) + kEps);
    // A higher amr moves weight from the entropy term to the peak and variance terms. The weights
    // add up to 1 + amr, so the sum can pass 1 and needs the clip.
    return clip01(norm_entropy * (1.0 - amr) + avg_max * amr + norm_var * amr);
}

std::vector<double> focus_scores(const NdArray& w) {
    const int nd = w.ndim();
    if (nd == 0) throw TypeError("len() of unsized object");
    // The braces build a vector holding this one score, not a vector of that length.
    if (nd == 1) return {w.data[0]};
    if (nd == 2) {
        const auto cols = static_cast<std::ptrdiff_t>(w.shape[1]);
        return {w.data.begin(), w.data.begin() + cols};
    }
    // The first batch element (d1 x rest), averaged over d1.
    const std::size_t d1 = static_cast<std::size_t>(w.shape[1]);
    // For the shape 2 x 4 x 3 x 5, rest is 15 and the loop adds the four blocks of the first batch
    // element.
    const std::size_t rest = NdArray::count({w.shape.begin() + 2, w.shape.end()});
    std::vector<double> out(rest, 0.0);
    for (std::size_t h = 0; h < d1; ++h) ew::axpy(out.data(), w.ptr() + h * rest, static_cast<ew::Index>(rest), 1.0);
    ew::scale(out.data(), static_cast<ew::Index>(rest), 1.0 / static_cast<double>(d1));
    // The mean of nothing is set to NaN outright, so it does not hang on how scale handles an
    // infinite factor.
    if (d1 == 0) std::fill(out.begin(), out.end(), kNaN);
    return out;
}

std::vector<std::size_t> top3(const std::vector<double>& s) {
    // better(i, j): i sorts after j in a stable ascending order with NaN last.
    auto better = [&](std::size_t i, std::size_t j) {
        const bool ni = std::isnan(s[i]), nj = std::isnan(s[j]);
        if (ni || nj) return ni && (!nj || i > j);
        return s[i] > s[j] || (s[i] == s[j] && i > j);
    };
    std::vector<std::size_t> top;
    // Insertion into a list of at most three. Scores 0.2, 0.5, 0.5, 0.1 give [0], [1, 0], [2, 1,
    // 0], and the last one is skipped.
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto at = std::find_if(top.begin(), top.end(), [&](std::size_t j) { return better(i, j); });
        if (at == top.end() && top.size() == 3) continue;
        top.insert(at, i);
        if (top.size() > 3) top.pop_back();
    }
    return top;
}

RowShape row_shape(const std::vector<double>& row) {
    const auto n = static_cast<ew::Index>(row.size());
    double mean, sd;
    ew::mean_pstd(row.data(), n, &mean, &sd);
    return {sd / (mean + 1e-8), ew::sum_sq(row.data(), n)};
}

}  // namespace vk::explain
