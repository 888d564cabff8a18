/*
 * Combines the class-probability rows of two or three models into one weighted row per sample.
 * Several combiners first bring rows of unequal width to a common width with align_row, derive a
 * weight per model from confidence, attention spread, entropy or agreement, and then add the
 * weighted rows; others broadcast the matrices as they are. Statistics that depend on one sample
 * alone are worked out over the compute pool beforehand, while steps that may throw, print or read
 * the Lazy threshold stay in serial loops. Shape problems surface as exceptions, whereas a failed
 * anisotropy retry prints a message and falls back to the threshold.
 */
#include "ensemble/combine.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/accel_kernels.hpp"
#include "core/pyfmt.hpp"
#include "core/simd.hpp"
#include "kernels/attention_stats.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/gradient.hpp"
#include "kernels/pool.hpp"

namespace vk::ensemble {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used in two different ways: anisotropy() adds it to the mean in the denominator, while
// retry_quotient() adds it to the finished quotient. The two paths therefore give slightly
// different numbers for the same data.
constexpr double kAnisoEps = 1e-5;

using Index = ew::Index;

double mean_of(const double* v, std::size_t n) {
    double m, sd;
    ew::mean_pstd(v, static_cast<Index>(n), &m, &sd);
    return m;
}

// Population standard deviation (divisor n), as the host's std().
double pstd(const double* v, std::size_t n) {
    double m, sd;
    ew::mean_pstd(v, static_cast<Index>(n), &m, &sd);
    return sd;
}

// The largest value; NaN when any value is NaN.
double max_of(const double* v, std::size_t n) { return ew::max_nan(v, static_cast<Index>(n)); }

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

std::string shape2(std::ptrdiff_t r, std::ptrdiff_t c) { return pyfmt::shape({r, c}); }

// Host broadcasting of one dimension of two 2-D operands.
std::ptrdiff_t broadcast_dim(std::ptrdiff_t a, std::ptrdiff_t b, const Mat& A, const Mat& B) {
    // Sizes 3 and 1 give 3, 1 and 4 give 4, and 3 and 4 throw. A size of one also stretches down
    // to zero, so 1 and 0 give 0.
    if (a == b || b == 1) return a;
    if (a == 1) return b;
    throw ValueError("operands could not be broadcast together with shapes " + shape2(A.rows(), A.cols()) + " " +
                     shape2(B.rows(), B.cols()) + " ");
}

// The retry of the anisotropy measure on a vector of values: the spread of the
// absolute gradient over its mean, plus 1e-5; 0.0 when every magnitude is 0,
// the threshold when the quotient is not finite.
double retry_quotient(const double* v, std::size_t k, Lazy& threshold) {
    // Needs k >= 2, because v[1] and v[k - 2] are read unconditionally. Up to ten values fit on
    // the stack; only longer input allocates.
    double g[10];
    std::vector<double> big;
    double* out = g;
    if (k > 10) {
        big.resize(k);
        out = big.data();
    }
    // One-sided differences at both ends and halved central differences between them. For {1, 2,
    // 4} the magnitudes are 1, 1.5 and 2, their mean is 1.5 and their deviation about 0.408, so
    // the result is about 0.27218.
    out[0] = std::abs(v[1] - v[0]);
    out[k - 1] = std::abs(v[k - 1] - v[k - 2]);
    for (std::size_t i = 1; i + 1 < k; ++i) out[i] = std::abs((v[i + 1] - v[i - 1]) / 2.0);
    const double mean = mean_of(out, k);
    // Tested before the division, since 0 / 0 would be NaN and a flat input would then answer with
    // the threshold instead of 0. A NaN mean does not compare equal to zero, so it goes on to the
    // finite check below.
    if (mean == 0.0) return 0.0;
    const double q = pstd(out, k) / mean + kAnisoEps;
    return std::isfinite(q) ? q : threshold.get();
}

// Turns a failed measure into a printed message and a usable number. This may be the first call
// that makes the Lazy take its reading.
double failed_anisotropy(const std::exception& e, Lazy& threshold) {
    io::print(std::string("[!] Cant calculate anisotropy due to: ") + e.what());
    return threshold.get();
}

// Runs f(i) for every sample i in [0, n), in blocks over the compute pool; f
// must not throw (statistics of the samples' own values only).
template <class F> void per_sample(std::size_t n, F&& f) {
    constexpr std::size_t kBlock = 64;
    // Rounds up so that a partial last block is kept: 130 samples give 3 blocks, the last covering
    // 128 and 129. Each index belongs to exactly one block, which lets callers write slot i of a
    // presized vector without a lock.
    const auto blocks = static_cast<std::ptrdiff_t>((n + kBlock - 1) / kBlock);
    pool::for_each(blocks, [&](std::ptrdiff_t b) {
        const std::size_t lo = static_cast<std::size_t>(b) * kBlock, hi = std::min(n, lo + kBlock);
        for (std::size_t i = lo; i < hi; ++i) f(i);
    });
}

}  // namespace

// ---- attention entries, hints, rows --------------------------------------------------------

std::size_t AttentionEntries::count() const {
    if (has_whole_) {
        // An array without axes has no first axis to count, so this throws rather than reading
        // shape[0].
        if (whole_.ndim() == 0) throw TypeError("len() of unsized object");
        return static_cast<std::size_t>(whole_.shape[0]);
    }
    return has_list_ ? list_.size() : 0;
}

// Does no bounds check, so the caller must keep i below count(). The whole array is treated as
// contiguous with the first axis outermost: shape (4, 3, 5) holds 60 values, 15 per entry, and
// entry 2 starts at offset 30.
std::span<const double> AttentionEntries::entry(std::size_t i) const {
    if (has_whole_) {
        const std::size_t rows = count();
        const std::size_t per = rows ? whole_.size() / rows : 0;
        return {whole_.data + i * per, per};
    }
    return {list_[i].ptr(), list_[i].size()};
}

// A single shared number answers for any index without a range check; the per-sample list throws
// when it is too short.
double Hints::at(std::size_t i) const {
    if (all) return *all;
    if (i >= each.size()) index_error(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(each.size()));
    return each[i];
}

void index_error(std::ptrdiff_t i, std::ptrdiff_t rows) {
    throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " + std::to_string(rows));
}

std::ptrdiff_t argmax(const double* row, std::ptrdiff_t n) {
    if (n <= 0) throw ValueError("attempt to get argmax of an empty sequence");
    std::ptrdiff_t best = 0;
    // Starts at 0 rather than 1 so that a NaN in the first place is returned at once, even when
    // another NaN follows. The strict comparison keeps the earlier of two equal values: {0.2, 0.7,
    // 0.7} gives 1.
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        if (std::isnan(row[j])) return j;
        if (row[j] > row[best]) best = j;
    }
    return best;
}

// The caller must supply room for width values and n must not exceed width. For example {2, 1, 1}
// with width 4 becomes about {0.5, 0.25, 0.25, 0}. The small term in the divisor keeps an all-zero
// row at zero instead of NaN.
void align_row(const double* row, std::ptrdiff_t n, std::ptrdiff_t width, double* out) {
    double s = 0.0;
    for (std::ptrdiff_t j = 0; j < n; ++j) s += row[j];
    const double d = s + kRowEps;
    for (std::ptrdiff_t j = 0; j < n; ++j) out[j] = row[j] / d;
    for (std::ptrdiff_t j = n; j < width; ++j) out[j] = 0.0;
}

std::ptrdiff_t align_classes(std::ptrdiff_t n_trans, std::ptrdiff_t n_mlp, std::ptrdiff_t n_lstm) {
    const std::ptrdiff_t n = std::max({n_trans, n_mlp, n_lstm});
    io::print("🔄 Aligning classes: trans=" + std::to_string(n_trans) + " mlp=" + std::to_string(n_mlp) +
              " lstm=" + std::to_string(n_lstm) + " → " + std::to_string(n));
    return n;
}

// ---- equal, confidence, blend ------------------------------------------------------------------

namespace {
// Applies f to each pair of entries, reading index 0 along any dimension of size one. The result
// shape is settled first, so incompatible operands throw before anything is allocated.
template <class F> Mat broadcast(const Mat& T, const Mat& M, F&& f) {
    const std::ptrdiff_t r = broadcast_dim(T.rows(), M.rows(), T, M), c = broadcast_dim(T.cols(), M.cols(), T, M);
    Mat out(r, c);
    for (std::ptrdiff_t i = 0; i < r; ++i)
        for (std::ptrdiff_t j = 0; j < c; ++j)
            out(i, j) = f(T(T.rows() == 1 ? 0 : i, T.cols() == 1 ? 0 : j), M(M.rows() == 1 ? 0 : i, M.cols() == 1 ? 0 : j));
    return out;
}
}  // namespace

Mat weighted_sum(const Mat& T, const Mat& M, double a, double b) {
    return broadcast(T, M, [a, b](double t, double m) { return a * t + b * m; });
}

Mat equal(const Mat& T, const Mat& M) {
    return broadcast(T, M, [](double t, double m) { return (t + m) / 2.0; });
}

Mat confidence(const Mat& T, const Mat& M) {
    const std::ptrdiff_t r = broadcast_dim(T.rows(), M.rows(), T, M), c = broadcast_dim(T.cols(), M.cols(), T, M);
    Mat out(r, c);
    for (std::ptrdiff_t i = 0; i < r; ++i) {
        const std::ptrdiff_t ti = T.rows() == 1 ? 0 : i, mi = M.rows() == 1 ? 0 : i;
        const double t = max_of(T.row(ti).data(), static_cast<std::size_t>(T.cols()));
        const double m = max_of(M.row(mi).data(), static_cast<std::size_t>(M.cols()));
        const double s = t + m + kRowEps;
        for (std::ptrdiff_t j = 0; j < c; ++j)
            out(i, j) = (t / s) * T(ti, T.cols() == 1 ? 0 : j) + (m / s) * M(mi, M.cols() == 1 ? 0 : j);
    }
    return out;
}

// The weights are used as given and the rows are not normalised, unlike in the combiners that call
// align_row. Rows of M beyond those of T are ignored.
Mat blend(const Mat& T, const Mat& M, double wt, double wm) {
    const std::ptrdiff_t B = T.rows(), C = std::max(T.cols(), M.cols());
    // Must come before topRows(B), which needs B rows to exist. The index reported is the first
    // missing one: 3 rows for 5 samples report index 3 with size 3.
    if (M.rows() < B) index_error(M.rows(), M.rows());
    Mat out = Mat::Zero(B, C);
    out.leftCols(T.cols()) += wt * T;
    out.leftCols(M.cols()) += wm * M.topRows(B);
    return out;
}

// ---- anisotropy ----------------------------------------------------------------------------------

double anisotropy(const NdView& x, Lazy& threshold) {
    // On this path the kernel's number is returned as it is: there is no finite check, no retry,
    // and the threshold is left unread.
    if (accel::available()) {
        NdArray flat = reshape_rows(x.copy());
        return accel::call_scalar("optimized_anisotropy", {&flat});
    }
    const int nd = x.ndim();
    // A gradient needs at least two points along each axis, so a shape such as (4, 1, 5) skips the
    // direct measure and goes to the retry at the end.
    bool differentiable = nd >= 1;
    for (int ax = 0; ax < nd; ++ax) differentiable = differentiable && x.shape[static_cast<std::size_t>(ax)] >= 2;
    if (differentiable) {
        double a;
        if (nd == 1) {
            // One axis: its gradient is the one vector of components, one magnitude.
            const double mag = whole_norm(gradient(x.copy(), 0));
            if (!std::isfinite(mag)) return 0.0;
            // A single magnitude has no spread, hence the zero numerator; the epsilon keeps a
            // constant vector at 0 rather than 0 / 0.
            a = 0.0 / (mag + kAnisoEps);
        } else {
            const Moments m = magnitude_moments(x);  // over the finite magnitudes only
            // With no finite magnitude there is nothing to measure, and the answer is 0 rather
            // than the threshold.
            if (m.count == 0.0) return 0.0;
            a = std::sqrt(m.variance()) / (m.mean + kAnisoEps);
        }
        return std::isfinite(a) ? a : threshold.get();
    }
    if (nd == 0) return threshold.get();  // no axes: no magnitudes at all
    try {
        const NdArray block = block10(x.copy());
        // Keeps a block of fewer than two values away from retry_quotient, which reads v[1].
        if (block.size() < 2) gradient(block, 0);  // throws the host's text
        return retry_quotient(block.ptr(), block.size(), threshold);
    } catch (const HostInterrupt&) {
        // Rethrown ahead of the general handler so that an interrupt reaches the caller instead of
        // being turned into the threshold.
        throw;
    } catch (const std::exception& e) {
        return failed_anisotropy(e, threshold);
    }
}

double row_anisotropy(const double* row, std::size_t L, Lazy& threshold) {
    if (accel::available()) {
        NdArray m({1, static_cast<std::ptrdiff_t>(L)});
        std::copy(row, row + L, m.data.begin());
        return accel::call_scalar("optimized_anisotropy", {&m});
    }
    // A 1 x L matrix cannot be differentiated down its single row, so the
    // measure is the retry's: the first min(L, 10) values.
    const std::size_t k = std::min<std::size_t>(L, 10);
    // The gradient of zero or one value is attempted only for the error it raises, whose text then
    // goes into the printed message.
    if (k < 2) {
        try {
            gradient(NdArray({static_cast<std::ptrdiff_t>(k)}), 0);
        } catch (const ValueError& e) {
            return failed_anisotropy(e, threshold);
        }
    }
    return retry_quotient(row, k, threshold);
}

// ---- dynamic ---------------------------------------------------------------------------------------

Mat dynamic_plain(const DynamicInputs& in, double mean_pred_counts, Lazy& threshold) {
    // Both matrices are required. The hints pointer is read only when recurrent rows are given,
    // and must then be set too.
    const Mat& T = *in.trans;
    const Mat& M = *in.mlp;
    const std::ptrdiff_t B = T.rows(), nt = T.cols(), nm = M.cols();
    const std::ptrdiff_t nl = in.lstm ? in.lstm->cols() : 0;
    const std::ptrdiff_t C = std::max({nt, nm, nl});
    Mat out = Mat::Zero(B, C);
    std::vector<double> trow(static_cast<std::size_t>(C)), mrow(trow), lrow(trow);
    // The spread of every sample's attention, worked out in parallel first.
    const auto attn_of = [&](std::size_t i) { return in.attn_shared ? in.attn : in.attn + i * in.attn_len; };
    // Shared attention needs one slot, otherwise there is one per sample. The initial 0 stands
    // when there are fewer than two attention values, which have no spread.
    std::vector<double> focus_of(in.attn_shared ? 1 : static_cast<std::size_t>(B), 0.0);
    if (in.attn_len > 1) {
        if (in.attn_shared) focus_of[0] = pstd(in.attn, in.attn_len);
        else per_sample(focus_of.size(), [&](std::size_t i) { focus_of[i] = pstd(attn_of(i), in.attn_len); });
    }
    for (std::ptrdiff_t i = 0; i < B; ++i) {
        // Checked inside the loop, so the samples before the missing row have already been worked
        // through, including any message printed for them.
        if (i >= M.rows()) index_error(i, M.rows());
        const double* t = T.row(i).data();
        const double* m = M.row(i).data();
        align_row(t, nt, C, trow.data());
        align_row(m, nm, C, mrow.data());
        const std::ptrdiff_t trans_pred = argmax(t, nt), mlp_pred = argmax(m, nm);
        // Enters both weights below as (1 + agreement) / 2, that is 1 when the predictions match
        // and 0.65 when they differ.
        const double agreement = trans_pred == mlp_pred ? 1.0 : 0.3;

        const double* attn = attn_of(static_cast<std::size_t>(i));
        const double focus = focus_of[in.attn_shared ? 0 : static_cast<std::size_t>(i)];
        const double growth = sigmoid(focus);
        // Called in this serial loop and not through per_sample because it may throw, print or
        // fill the Lazy, which has no lock.
        const double aniso = row_anisotropy(attn, in.attn_len, threshold);
        // With a focus of 0.1 and an anisotropy of 0.5, growth is about 0.525, limit is (0.9 +
        // 0.525) * 0.5 = 0.7125 and trans_cf is about 0.596.
        const double limit = ((1 - focus) + growth) * aniso;
        const double trans_cf = growth + limit * focus;

        // Uses the dense network's own row, not the aligned one; the small term keeps log away
        // from zero. A row {0.5, 0.5} has entropy 0.693 and so mlp_cf of about 0.59, while a
        // one-hot row gives about 1.
        double entropy = 0.0;
        for (std::ptrdiff_t j = 0; j < nm; ++j) entropy += m[j] * std::log(m[j] + 1e-8);
        entropy = -entropy;
        const double mlp_cf = 1 / (1 + entropy);
        const double tw = trans_cf * (1 + agreement) / 2;
        const double mw = mlp_cf * mean_pred_counts * (1 + agreement) / 2;

        auto dst = out.row(i);
        if (in.lstm) {
            const Mat& Lr = *in.lstm;
            if (i >= Lr.rows()) index_error(i, Lr.rows());
            const double* l = Lr.row(i).data();
            align_row(l, nl, C, lrow.data());
            const std::ptrdiff_t lstm_pred = argmax(l, nl);
            // Agreeing with either of the other two models is enough for full weight. The
            // threshold is read only when it agrees with neither.
            const double la = (lstm_pred == trans_pred || lstm_pred == mlp_pred) ? 1.0 : threshold.get();
            const double lw = in.hints->at(static_cast<std::size_t>(i)) * (1 + la) / 2;
            const double total = tw + mw + lw + kRowEps;
            const double a = tw / total, b = mw / total, c = lw / total;
            for (std::ptrdiff_t j = 0; j < C; ++j) dst(j) = a * trow[j] + b * mrow[j] + c * lrow[j];
        } else {
            const double total = tw + mw + kRowEps;
            const double a = tw / total, b = mw / total;
            for (std::ptrdiff_t j = 0; j < C; ++j) dst(j) = a * trow[j] + b * mrow[j];
        }
    }
    return out;
}

// ---- meta ----------------------------------------------------------------------------------------------

Mat meta(const Mat& T, const Mat& M, const AttentionEntries& attn, const Mat* lstm, const Hints& hints,
         Lazy& threshold, const std::function<double(const NdArray&)>& qvr) {
    const std::ptrdiff_t B = T.rows(), nt = T.cols(), nm = M.cols(), nl = lstm ? lstm->cols() : 0;
    // Read at once, even for an empty batch. The value serves twice: as the attention features of
    // samples without an entry, and as the base weight in the second pass.
    const double threshold_feature = threshold.get() + 0.1;
    const std::ptrdiff_t C = align_classes(nt, nm, nl);
    const bool has_lstm = lstm != nullptr;
    // Largest entry and deviation per model (4 or 6 values), then agreement, attention spread and
    // attention peak.
    const std::ptrdiff_t F = has_lstm ? 9 : 7;
    const std::size_t n_attn = attn.none() ? 0 : attn.count();

    // The spread and peak of every sample's attention entry, in parallel first.
    std::vector<double> spreads(static_cast<std::size_t>(B), threshold_feature), peaks(spreads);
    // Surplus attention entries are ignored, and samples past the last entry keep the default
    // features.
    per_sample(std::min<std::size_t>(n_attn, static_cast<std::size_t>(B)), [&](std::size_t i) {
        const auto e = attn.entry(i);
        if (e.empty()) return;
        spreads[i] = pstd(e.data(), e.size());
        peaks[i] = max_of(e.data(), e.size());
    });

    // First pass: every sample's aligned rows and its meta-feature row.
    Mat trows(B, C), mrows(B, C), lrows(has_lstm ? B : 0, C);
    NdArray features({B, F});
    for (std::ptrdiff_t i = 0; i < B; ++i) {
        if (i >= M.rows()) index_error(i, M.rows());
        align_row(T.row(i).data(), nt, C, trows.row(i).data());
        align_row(M.row(i).data(), nm, C, mrows.row(i).data());
        const double* tr = trows.row(i).data();
        const double* mr = mrows.row(i).data();
        const std::size_t c = static_cast<std::size_t>(C);
        double* f = features.ptr() + i * F;
        // The fill order is relied on further down: the second pass reads the largest entries at 0
        // and 1, and the agreement at 4, or at 6 with recurrent rows. Changing the order here
        // means changing those indices too.
        std::ptrdiff_t k = 0;
        f[k++] = max_of(tr, c);
        f[k++] = max_of(mr, c);
        if (has_lstm) {
            if (i >= lstm->rows()) index_error(i, lstm->rows());
            align_row(lstm->row(i).data(), nl, C, lrows.row(i).data());
            f[k++] = max_of(lrows.row(i).data(), c);
        }
        f[k++] = pstd(tr, c);
        f[k++] = pstd(mr, c);
        if (has_lstm) f[k++] = pstd(lrows.row(i).data(), c);
        f[k++] = argmax(tr, C) == argmax(mr, C) ? 1.0 : 0.0;
        f[k++] = spreads[static_cast<std::size_t>(i)];
        f[k++] = peaks[static_cast<std::size_t>(i)];
    }

    // One batch-wide score shifts the weight towards the more confident model.
    const double qvr_sigmoid = 1.0 / (1.0 + std::exp(-qvr(features)));

    Mat out = Mat::Zero(B, C);
    for (std::ptrdiff_t i = 0; i < B; ++i) {
        const double* f = features.ptr() + i * F;
        const double trans_conf = f[0], mlp_conf = f[1], agreement = f[has_lstm ? 6 : 4];
        // With a threshold of 0.2, a score sigmoid of 0.5 and agreeing models, base is 0.3 + 0.5 =
        // 0.8, leaving 0.2 for the other model. On equal confidence the dense network receives
        // base.
        const double base = threshold_feature + qvr_sigmoid * agreement;
        double tw, mw;
        if (trans_conf > mlp_conf) {
            tw = base;
            mw = 1.0 - base;
        } else {
            tw = 1.0 - base;
            mw = base;
        }
        auto dst = out.row(i);
        // The two weights add up to 1 by construction, so no division by a total is needed here.
        if (!has_lstm) {
            dst = tw * trows.row(i) + mw * mrows.row(i);
            continue;
        }
        const std::ptrdiff_t trans_pred = argmax(T.row(i).data(), nt), mlp_pred = argmax(M.row(i).data(), nm),
                             lstm_pred = argmax(lstm->row(i).data(), nl);
        const double la = (lstm_pred == trans_pred || lstm_pred == mlp_pred) ? 1.0 : threshold.get();
        // A hint of 0.5 with full agreement gives lw = 0.5; the total is then 1.5 and the
        // recurrent row counts for a third.
        const double lw = hints.at(static_cast<std::size_t>(i)) * (1.0 + la) / 2.0;
        const double total = tw + mw + lw + kRowEps;
        dst = (tw / total) * trows.row(i) + (mw / total) * mrows.row(i) + (lw / total) * lrows.row(i);
    }
    return out;
}

// ---- attention-weighted ------------------------------------------------------------------------

double entropy_sum(const double* a, std::size_t n) { return attn::entropy(a, n, 1e-8); }

Mat attention_weighted(const Mat& T, const Mat& M, const AttentionEntries& attn, double mean_pred_counts,
                       Lazy& threshold) {
    // This shortcut broadcasts instead of aligning, so models with 3 and 4 classes throw here,
    // while the path below would pad the narrower row.
    if (attn.none()) return equal(T, M);
    const std::ptrdiff_t B = T.rows(), nt = T.cols(), nm = M.cols();
    const std::size_t n_attn = attn.count();
    // Measured once over the whole attention; the entropy rule does not use it.
    if (const NdView* whole = attn.whole()) {
        (void)anisotropy(*whole, threshold);
    } else {
        // A list of entries is only checked for equal shapes. A mismatch prints the message and
        // reads the threshold, but the combination still goes ahead.
        try {
            std::vector<std::ptrdiff_t> first;
            for (const NdArray& e : attn.list()) {
                if (first.empty()) first = e.shape;
                if (e.shape != first) throw ValueError("the attention entries of the samples differ in shape");
            }
        } catch (const ValueError& e) {
            (void)failed_anisotropy(e, threshold);
        }
    }
    const std::ptrdiff_t C = std::max(nt, nm);
    // The normalised attention entropy of every sample, in parallel first (NaN
    // marks a sample without an attention entry).
    const std::size_t with_attn = std::min<std::size_t>(n_attn, static_cast<std::size_t>(B));
    std::vector<double> entropy(with_attn, kNaN);
    // One char per sample rather than vector<bool>, whose packed bits could not be written from
    // several threads without a data race. This flag, not the NaN, decides below whether the
    // entropy is used.
    std::vector<char> has(with_attn, 0);
    per_sample(with_attn, [&](std::size_t i) {
        const auto e = attn.entry(i);
        if (e.empty()) return;
        has[i] = 1;
        // Dividing by ln(n) scales the entropy of weights that sum to 1: four equal weights give
        // about 1, a one-hot entry about 0.
        entropy[i] = entropy_sum(e.data(), e.size()) / std::log(static_cast<double>(e.size()));
    });
    Mat out = Mat::Zero(B, C);
    std::vector<double> trow(static_cast<std::size_t>(C)), mrow(trow);
    for (std::ptrdiff_t i = 0; i < B; ++i) {
        if (i >= M.rows()) index_error(i, M.rows());
        align_row(T.row(i).data(), nt, C, trow.data());
        align_row(M.row(i).data(), nm, C, mrow.data());
        double trans_trust = 0.5, mlp_trust = 0.5;
        if (static_cast<std::size_t>(i) < with_attn && has[static_cast<std::size_t>(i)]) {
            // An entropy of 0.25 with a mean count of 2 gives trusts of 0.75 and 0.5. They are not
            // rescaled to sum to 1, so the output row need not either.
            trans_trust = 1.0 - entropy[static_cast<std::size_t>(i)];
            mlp_trust = (1.0 - trans_trust) * mean_pred_counts;
        }
        auto dst = out.row(i);
        for (std::ptrdiff_t j = 0; j < C; ++j) dst(j) = trans_trust * trow[j] + mlp_trust * mrow[j];
    }
    return out;
}

// ---- recurrent rows ------------------------------------------------------------------------------

void lstm_row(const LstmReading& r, const std::vector<std::optional<std::string>>& classes, double* out) {
    const auto C = static_cast<std::ptrdiff_t>(classes.size());
    std::fill(out, out + C, 0.0);
    if (C <= 0) return;
    if (r.shares) {
        const std::vector<double>& shares = *r.shares;
        // Shares without a label, or labels without a share, are left out.
        const std::size_t k = std::min(shares.size(), r.share_labels.size());
        double s = 0.0;
        for (std::size_t b = 0; b < k; ++b)
            for (std::ptrdiff_t j = 0; j < C; ++j)
                if (classes[static_cast<std::size_t>(j)] == r.share_labels[b]) {
                    out[j] += shares[b];
                    s += shares[b];
                    // A share goes to the first class with that label only, so duplicate labels do
                    // not count it twice. Several bins naming the same class add up.
                    break;
                }
        // Normalises by the matched shares alone: matches of 0.5 and 0.3 become 0.625 and 0.375. A
        // NaN sum fails this test as well and gives the uniform row.
        if (s > 0) {
            for (std::ptrdiff_t j = 0; j < C; ++j) out[j] /= s;
        } else {
            std::fill(out, out + C, 1.0 / static_cast<double>(C));
        }
        return;
    }
    const double c = r.mc_confidence;
    // Clamping before the cast keeps huge or infinite readings within the class range: 7.2 with
    // three classes gives 2. In the default rounding mode halves go to the even neighbour, so 2.5
    // becomes 2. NaN passes through the clamp, hence the check that follows.
    const double clipped = std::clamp(std::nearbyint(r.raw), 0.0, static_cast<double>(C - 1));
    if (std::isnan(clipped)) throw ValueError("cannot convert float NaN to integer");
    const std::ptrdiff_t target = static_cast<std::ptrdiff_t>(clipped);
    double top = -c;
    for (std::ptrdiff_t j = 0; j < C; ++j) {
        out[j] = j == target ? c : -c;
        top = std::isnan(out[j]) ? out[j] : std::max(top, out[j]);
    }
    double s = 0.0;
    // Subtracting the largest logit first keeps exp from overflowing. With three classes and a
    // confidence of 0.8 the terms are 1, 0.202 and 0.202, giving about 0.712 for the target and
    // 0.144 for each other class.
    for (std::ptrdiff_t j = 0; j < C; ++j) s += (out[j] = std::exp(out[j] - top));
    for (std::ptrdiff_t j = 0; j < C; ++j) out[j] /= s;
}

// ---- final rows ----------------------------------------------------------------------------------

bool clip_and_renormalise(Mat& E) {
    // The matrix is changed in place even when the result is false, and the remaining rows are
    // still processed. For example {-0.1, 0.3, 0.1} becomes {0, 0.75, 0.25}.
    bool finite = true;
    for (std::ptrdiff_t i = 0; i < E.rows(); ++i) {
        auto row = E.row(i);
        double s = 0.0;
        for (std::ptrdiff_t j = 0; j < E.cols(); ++j) {
            // A NaN does not compare below zero, so it stays, spreads over its row through the sum
            // and makes the result false.
            if (row(j) < 0.0) row(j) = 0.0;
            s += row(j);
        }
        for (std::ptrdiff_t j = 0; j < E.cols(); ++j) {
            row(j) /= s;
            finite = finite && std::isfinite(row(j));
        }
    }
    return finite;
}

}  // namespace vk::ensemble
