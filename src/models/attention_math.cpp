/*
 * Works out, in double precision, scores of an input array and of attention maps, and holds array
 * forms of attention, layer normalisation and the learning-rate schedule. The functions keep no
 * state between calls: they return a number or an array, or replace the output arrays they are
 * given. The quality scores join three row measures of a map, entropy, maximum and variance, and
 * weigh them by a qvr value and an anisotropy, which are either passed in or derived from the map
 * itself. The forward normalisation yields the row means and variances that its backward pass
 * accepts in place of computing them again. Shapes that do not fit are mostly reported by
 * exceptions before raw pointers are walked.
 */
#include "models/attention_math.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "kernels/attention_stats.hpp"
#include "kernels/gemm.hpp"
#include "kernels/gradient.hpp"

namespace vk::attention::math {
namespace {

// Keeps the norms away from zero and also serves as the small weight of the anisotropy inside the
// quality scores.
constexpr double kEps = 1e-5;

// NaN needs its own test: std::max(0.0, NaN) returns 0.0, so without it an undefined score would
// come out as a plain 0.
double clip01(double v) { return std::isnan(v) ? v : std::min(1.0, std::max(0.0, v)); }

}  // namespace

// The score is log1p(input magnitude) * log1p(gradient magnitude) + kEps. With two or more axes
// both magnitudes are mean row norms.
double qvr_score(const NdView& X) {
    if (X.ndim() == 0) throw TypeError("len() of unsized object");
    std::vector<std::ptrdiff_t> gshape = X.shape;
    if (X.ndim() == 1) {
        std::vector<double> g(X.size());
        try {
            vk::gradient_into(X.data, gshape, 0, g.data());
        } catch (const ValueError&) {
            // With one axis, rows equals the element count, so the second shape is (rows, 1). The
            // zero test has to come before the division.
            std::ptrdiff_t rows = X.shape[0];
            if (rows == 0) throw ValueError("cannot reshape an array of size 0 into shape (0, -1)");
            gshape = {rows, std::ptrdiff_t(X.size()) / rows};
            vk::gradient_into(X.data, gshape, 1, g.data());
        }
        // A single axis counts as one row, so each magnitude is the norm of the whole array and
        // nothing is averaged.
        const double grad_energy = Eigen::Map<const Eigen::VectorXd>(g.data(), g.size()).norm() + kEps;
        const double x_mag = Eigen::Map<const Eigen::VectorXd>(X.data, X.size()).norm() + kEps;
        return std::log1p(x_mag) * std::log1p(grad_energy) + kEps;
    }
    // The gradient runs along the last axis, or along the rows of the (rows, -1)
    // form when that axis holds fewer than two points.
    if (gshape.back() < 2) {
        // A (4, 3, 1) input has one value on its last axis, so it is read as (4, 12 / 4) = (4, 3)
        // and the gradient runs over the three values of each row.
        const std::ptrdiff_t rows = X.shape[0];
        if (rows == 0) throw ValueError("cannot reshape an array of size 0 into shape (0, -1)");
        gshape = {rows, std::ptrdiff_t(X.size()) / rows};
        // The code below relies on this call throwing: after it, the row width is taken to be at
        // least 2 and is used as a divisor.
        if (gshape.back() < 2) {
            std::vector<double> none(X.size());
            vk::gradient_into(X.data, gshape, 1, none.data());  // raises the gradient's own error
        }
    }
    // Mean row norms of the gradient and of the input. The gradient's rows are
    // formed a few at a time in a small buffer; an even count keeps each row on
    // the alignment it has in a whole buffer. Where the two have the same rows
    // (the usual case), the input's norms are taken in the same piece while its
    // rows are still in cache. The rows' norms are taken in pieces on the
    // compute pool and added in row order on this thread, so the sums are those
    // of one loop over the rows.
    constexpr std::ptrdiff_t kRows = 64;
    // Gradient rows and input rows are counted apart because the reshaped form changes only the
    // former: for (4, 3, 1) there are 4 gradient rows of 3 values but 12 input rows of 1.
    const std::ptrdiff_t gc = gshape.back(), gr = std::ptrdiff_t(X.size()) / gc;
    const std::ptrdiff_t xc = X.shape.back(), xr = xc ? std::ptrdiff_t(X.size()) / xc : 0;
    const bool same_rows = xc == gc;
    std::vector<double> gnorm(static_cast<std::size_t>(gr)), xnorm(static_cast<std::size_t>(xr));
    // Rounds up so that a short last piece is counted: 130 rows make pieces of 64, 64 and 2.
    const std::ptrdiff_t pieces = (gr + kRows - 1) / kRows;
    // Exceptions are caught inside the worker and the first one is kept, to be rethrown on the
    // calling thread. The lambda refers to locals of this function, so parallel_rows must not
    // return before its pieces are done.
    std::exception_ptr failed;
    std::mutex failed_mu;
    gemm::parallel_rows(pieces, double(X.size()) * 8.0, [&](std::ptrdiff_t p0, std::ptrdiff_t p1) {
        try {
            // Each range of pieces has its own buffer, and each piece writes only its own slots of
            // gnorm and xnorm, so the lock is needed for the error alone.
            std::vector<double> g(std::size_t(std::min(gr, kRows) * gc));
            for (std::ptrdiff_t p = p0; p < p1; ++p) {
                const std::ptrdiff_t r0 = p * kRows, n = std::min(kRows, gr - r0);
                const double* src = X.data + r0 * gc;
                vk::gradient_into(src, {n, gc}, 1, g.data());
                const ConstMatMap rows(g.data(), n, gc);
                for (std::ptrdiff_t r = 0; r < n; ++r) gnorm[std::size_t(r0 + r)] = rows.row(r).norm();
                if (same_rows) {
                    const ConstMatMap xrows(src, n, gc);
                    for (std::ptrdiff_t r = 0; r < n; ++r) xnorm[std::size_t(r0 + r)] = xrows.row(r).norm();
                }
            }
            if (same_rows) return;
            // The input's rows of the same pieces (its own row width).
            const ConstMatMap xrows(X.data, xr, xc);
            // Piece borders are converted through element offsets. For (100, 3, 1), piece 1 starts
            // at gradient row 64, which is input row 64 * 3 / 1 = 192. One range ends where the
            // next begins and the last is set to xr, so no row is skipped or taken twice.
            const std::ptrdiff_t x0 = std::min(xr, p0 * kRows * gc / std::max<std::ptrdiff_t>(xc, 1)),
                                 x1 = p1 == pieces ? xr : std::min(xr, p1 * kRows * gc / std::max<std::ptrdiff_t>(xc, 1));
            for (std::ptrdiff_t r = x0; r < x1; ++r) xnorm[std::size_t(r)] = xrows.row(r).norm();
        } catch (...) {
            std::lock_guard lk(failed_mu);
            if (!failed) failed = std::current_exception();
        }
    });
    if (failed) std::rethrow_exception(failed);
    double gs = 0;
    for (double v : gnorm) gs += v;
    double xs = 0;
    for (double v : xnorm) xs += v;
    const double grad_energy = gs / double(gr) + kEps;  // an empty set of rows gives NaN, as a mean of nothing
    const double x_mag = xs / double(xr) + kEps;
    return std::log1p(x_mag) * std::log1p(grad_energy) + kEps;
}

// Returns the spread of gradient magnitudes divided by their mean, plus kEps. Equal nonzero
// magnitudes give just kEps; the more they differ, the larger the result.
double anisotropy(const NdArray& x) {
    std::vector<double> val;
    bool ok = x.ndim() > 0;
    // The gradient is taken along every axis in turn, so one axis with fewer than two points sends
    // the whole array to the fallback.
    for (auto n : x.shape) ok = ok && n >= 2;
    std::vector<double> g;
    if (ok) {
        g.resize(x.size());
        if (x.ndim() == 1) {
            vk::gradient_into(x.ptr(), x.shape, 0, g.data());
            for (double v : g) val.push_back(std::abs(v));
        } else {
            // With several axes there is one value per axis, the L2 norm of the whole gradient
            // along it, whereas a single axis gives one value per point.
            for (std::size_t ax = 0; ax < x.shape.size(); ++ax) {
                vk::gradient_into(x.ptr(), x.shape, ax, g.data());
                double s = 0;
                for (double v : g) s += v * v;
                val.push_back(std::sqrt(s));
            }
        }
    } else {
        if (x.ndim() == 0) throw ValueError("anisotropy needs an array with at least one axis");
        std::ptrdiff_t rows = x.shape[0];
        if (rows == 0) throw ValueError("cannot reshape an array of size 0 into shape (0, -1)");
        std::ptrdiff_t cols = std::ptrdiff_t(x.size()) / rows;
        // The fallback looks only at the leading corner, at most 10 x 10, laid out as one line.
        // Its gradient therefore also crosses from the end of one row to the start of the next. A
        // 1 x 30 array contributes its first ten values.
        std::ptrdiff_t br = std::min<std::ptrdiff_t>(rows, 10), bc = std::min<std::ptrdiff_t>(cols, 10);
        std::vector<double> block;
        for (std::ptrdiff_t r = 0; r < br; ++r)
            for (std::ptrdiff_t c = 0; c < bc; ++c) block.push_back(x.data[r * cols + c]);
        g.resize(block.size());
        vk::gradient_into(block.data(), {std::ptrdiff_t(block.size())}, 0, g.data());
        for (double v : g) val.push_back(std::abs(v));
    }
    return pstd_of(val) / mean_of(val) + kEps;
}

// Expects a map with four axes, which is not checked here. A higher qvr brings amr closer to 1 and
// so lowers the weight of the entropy and maximum terms, while the variance term is weighted by
// the anisotropy alone.
double robust_quality(const NdArray& w, double qvr, double anis) {
    std::ptrdiff_t seq_len = w.shape[2], L = w.shape[3];
    std::ptrdiff_t rows = L ? std::ptrdiff_t(w.size()) / L : 0;
    // Rows that exist but hold no entries have no maximum. A map with an empty leading axis passes
    // this test, and its 0 / 0 mean then ends as NaN, which clip01 hands on.
    if (L == 0 && w.size() == 0 && w.shape[0] * w.shape[1] * w.shape[2] > 0)
        throw ValueError("zero-size array to reduction operation maximum which has no identity");
    const attn::RowSums rs = attn::row_entropy_and_max(w.ptr(), std::size_t(rows), std::size_t(L), kEps);
    const double ent_sum = rs.entropy, max_sum = rs.max;
    double mean_ent = ent_sum / double(rows), avg_max = max_sum / double(rows);
    // Measures how focused the rows are: a mean entropy of 0.693 at length 4 gives 1 - 0.693 /
    // 1.386 = 0.5, and an entropy of zero gives 1.
    double norm_entropy = 1.0 - mean_ent / std::log(double(seq_len));
    double mean = 0, var = 0;
    for (double v : w.data) mean += v;
    mean /= double(w.size());
    for (double v : w.data) var += (v - mean) * (v - mean);
    var /= double(w.size());
    // Scaling by the length brings the variance to a comparable range: one-hot rows of length 4
    // have variance 0.1875, which gives 0.75.
    double norm_var = clip01(var * double(seq_len));
    double amr = 1.0 / (1.0 + std::exp(-qvr));
    double qualified = (1.0 - amr) + kEps * anis;
    double score = qualified * norm_entropy + qualified * avg_max + anis * norm_var;
    return clip01(score);
}

// Forms the same weighted sum as robust_quality, but takes the anisotropy from the map's own
// gradients, and the qvr value too when none is given. It also adds kEps inside the logarithm of
// the length, so the two scores differ slightly even for equal inputs.
double direct_quality(const NdArray& w, std::optional<double> qvr) {
    std::ptrdiff_t N = std::ptrdiff_t(w.size()), seq_len = w.shape[2], L = w.shape[3];
    if (L != seq_len) throw ValueError("the attention map's last two axes must have equal sizes");
    std::vector<double> g(w.size()), norms;
    // The batch and head axes are differentiated as well, so they are subject to the gradient's
    // minimum of points just like the sequence axes.
    for (std::size_t ax = 0; ax < 4; ++ax) {
        vk::gradient_into(w.ptr(), w.shape, ax, g.data());
        double s = 0;
        for (double v : g) s += v * v;
        norms.push_back(std::sqrt(s));
    }
    double q;
    if (qvr) {
        q = *qvr;
    } else {
        double grad_energy = mean_of(norms);
        double x_mag = Eigen::Map<const Eigen::VectorXd>(w.ptr(), N).norm();
        // Unlike in qvr_score, the magnitude is divided by the element count before the logarithm,
        // and no kEps is added.
        q = std::log1p(x_mag / double(N)) * std::log1p(grad_energy);
    }
    double amr = 1.0 / (1.0 + std::exp(-q));
    double anis = pstd_of(norms) / (mean_of(norms) + kEps);
    std::ptrdiff_t rows = N / L;
    double mean = 0, var = 0;
    const attn::RowSums rs = attn::row_entropy_and_max(w.ptr(), std::size_t(rows), std::size_t(L), kEps);
    const double ent_sum = rs.entropy, max_sum = rs.max;
    for (double v : w.data) mean += v;
    mean /= double(N);
    for (double v : w.data) var += (v - mean) * (v - mean);
    var /= double(N);
    double norm_entropy = 1.0 - (ent_sum / double(rows)) / std::log(double(seq_len) + kEps);
    double avg_max = max_sum / double(rows);
    double norm_var = clip01(var * double(seq_len));
    double qualified = (1.0 - amr) + kEps * anis;
    double score = qualified * norm_entropy + qualified * avg_max + anis * norm_var;
    // This clamp has no NaN test, so an undefined score becomes 0 here, whereas robust_quality
    // returns NaN.
    return std::min(1.0, std::max(0.0, score));
}

namespace {
// Strides (in elements) that broadcast `shape` against `full` (numpy's rules).
std::vector<std::ptrdiff_t> broadcast_strides(std::vector<std::ptrdiff_t> shape, const std::vector<std::ptrdiff_t>& full,
                                              const char* what) {
    // Shorter shapes are filled with leading axes of length 1, so axes are matched from the last
    // one backwards.
    if (shape.size() > full.size()) throw ValueError(std::string(what) + " has more axes than the array it masks");
    while (shape.size() < full.size()) shape.insert(shape.begin(), 1);
    std::vector<std::ptrdiff_t> st(full.size());
    std::ptrdiff_t acc = 1;
    for (int i = int(full.size()) - 1; i >= 0; --i) {
        if (shape[i] != 1 && shape[i] != full[i])
            throw ValueError(std::string("operands could not be broadcast together: ") + what);
        // Stride 0 makes an axis of length 1 reread the same element. A (2, 1, 1, 5) mask against
        // (2, 4, 5, 5) gets strides 5, 0, 0, 1.
        st[i] = shape[i] == 1 ? 0 : acc;
        acc *= shape[i];
    }
    return st;
}

// A parameter may hold one value, one per column or one per element, tried in that order. When x
// is a single row, the last two pick the same element because flat equals col.
double param_at(const NdArray& p, std::size_t flat, std::ptrdiff_t col, std::ptrdiff_t d, std::size_t total) {
    if (p.size() == 1) return p.data[0];
    if (p.size() == std::size_t(d) && (p.ndim() <= 1 || p.shape.back() == d)) return p.data[std::size_t(col)];
    if (p.size() == total) return p.data[flat];
    throw ValueError("operands could not be broadcast together (layer-norm parameter of " +
                     std::to_string(p.size()) + " values for a last axis of " + std::to_string(d) + ")");
}
}  // namespace

// Scaled dot-product attention for each batch entry and head, where the key count may differ from
// the query count. Both outputs are replaced before the inputs are read, so neither may be the
// same object as an input.
void attention_nd(const NdArray& Q, const NdArray& K, const NdArray& V, const NdArray* mask, double scale,
                  NdArray& out, NdArray& weights) {
    if (Q.ndim() != 4 || K.ndim() != 4 || V.ndim() != 4) throw ValueError("Q, K and V must have four axes");
    const std::ptrdiff_t B = Q.shape[0], H = Q.shape[1], Sq = Q.shape[2], dk = Q.shape[3], Sk = K.shape[2],
                         dv = V.shape[3];
    // These checks keep the raw pointer maps below inside their buffers.
    if (K.shape[0] != B || K.shape[1] != H || K.shape[3] != dk || V.shape[0] != B || V.shape[1] != H ||
        V.shape[2] != Sk)
        throw ValueError("Q, K and V do not fit together");
    std::vector<std::ptrdiff_t> st;
    if (mask) st = broadcast_strides(mask->shape, {B, H, Sq, Sk}, "mask");
    weights = NdArray({B, H, Sq, Sk});
    out = NdArray({B, H, Sq, dv});
    for (std::ptrdiff_t b = 0; b < B; ++b)
        for (std::ptrdiff_t h = 0; h < H; ++h) {
            std::ptrdiff_t bh = b * H + h;
            ConstMatMap q(Q.ptr() + bh * Sq * dk, Sq, dk), k(K.ptr() + bh * Sk * dk, Sk, dk),
                v(V.ptr() + bh * Sk * dv, Sk, dv);
            MatMap A(weights.ptr() + bh * Sq * Sk, Sq, Sk);
            A.noalias() = q * k.transpose();
            for (std::ptrdiff_t r = 0; r < Sq; ++r) {
                double* row = A.data() + r * Sk;
                double mx = -std::numeric_limits<double>::infinity();
                for (std::ptrdiff_t c = 0; c < Sk; ++c) {
                    // The clamp comes before the mask; the other way round, -1e9 would be cut back
                    // to -50 and hidden keys would keep some weight. Mask value 1 leaves a score
                    // as it is and 0 lowers it by 1e9.
                    double sc = std::min(50.0, std::max(-50.0, row[c] * scale));
                    if (mask) sc += (1.0 - mask->data[std::size_t(b * st[0] + h * st[1] + r * st[2] + c * st[3])]) * -1e9;
                    row[c] = sc;
                    mx = std::max(mx, sc);
                }
                double sum = 0;
                // Subtracting the row's maximum makes the largest exponent 0, so exp cannot
                // overflow and the sum is at least 1. If every key of a row is masked, the common
                // offset cancels and the weights come out nearly as without a mask.
                for (std::ptrdiff_t c = 0; c < Sk; ++c) sum += (row[c] = std::exp(row[c] - mx));
                for (std::ptrdiff_t c = 0; c < Sk; ++c) row[c] /= (sum + 1e-8);
            }
            MatMap(out.ptr() + bh * Sq * dv, Sq, dv).noalias() = A * v;
        }
}

// Normalises each row of the last axis, then applies scale and shift. The outputs are reallocated
// first, so none of them may be x or a parameter. mean and var keep the axes of x with the last
// one cut to 1.
void layer_norm_nd(const NdArray& x, const NdArray& scale, const NdArray& shift, double eps, NdArray& out,
                   NdArray& mean, NdArray& var) {
    if (x.ndim() == 0) throw ValueError("layer normalisation needs at least one axis");
    const std::ptrdiff_t d = x.shape.back(), rows = d ? std::ptrdiff_t(x.size()) / d : 0;
    std::vector<std::ptrdiff_t> sshape = x.shape;
    sshape.back() = 1;
    out = NdArray(x.shape);
    mean = NdArray(sshape);
    var = NdArray(sshape);
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* p = x.ptr() + r * d;
        double m = 0, v = 0;
        for (std::ptrdiff_t c = 0; c < d; ++c) m += p[c];
        m /= double(d);
        for (std::ptrdiff_t c = 0; c < d; ++c) v += (p[c] - m) * (p[c] - m);
        v /= double(d);
        mean.data[r] = m;
        var.data[r] = v;
        // With eps inside the root, a constant row divides 0 by a positive number and yields just
        // the shift. The row [1, 3] has mean 2 and variance 1 and becomes about [-1, 1].
        double sd = std::sqrt(v + eps);
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            std::size_t f = std::size_t(r * d + c);
            out.data[f] = (p[c] - m) / sd * param_at(scale, f, c, d, x.size()) + param_at(shift, f, c, d, x.size());
        }
    }
}

// Gives the gradient for x only; the shift is not needed because it drops out of the derivative.
// Either statistic may be null and is then computed from x.
NdArray layer_norm_backward_nd(const NdArray& dout, const NdArray& x, const NdArray& scale, const NdArray* mean_in,
                               const NdArray* var_in) {
    if (x.ndim() == 0 || dout.shape != x.shape) throw ValueError("d_out and x must have the same shape");
    const std::ptrdiff_t d = x.shape.back(), rows = d ? std::ptrdiff_t(x.size()) / d : 0;
    NdArray dx(x.shape);
    for (const NdArray* s : {mean_in, var_in})
        if (s && s->size() != std::size_t(rows)) throw ValueError("mean and var must hold one value per row of x");
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* p = x.ptr() + r * d;
        const double* g0 = dout.ptr() + r * d;
        double m = 0, v = 0;
        if (mean_in) {
            m = mean_in->data[r];
        } else {
            for (std::ptrdiff_t c = 0; c < d; ++c) m += p[c];
            m /= double(d);
        }
        if (var_in) {
            v = var_in->data[r];
        } else {
            // The variance is taken around a freshly computed mean even when mean_in is given, so
            // it does not depend on the caller's value.
            double mm = 0;
            for (std::ptrdiff_t c = 0; c < d; ++c) mm += p[c];
            mm /= double(d);
            for (std::ptrdiff_t c = 0; c < d; ++c) v += (p[c] - mm) * (p[c] - mm);
            v /= double(d);
        }
        // The constant is fixed here, so the result matches layer_norm_nd only if that ran with
        // eps = 1e-5.
        double sd = std::sqrt(v + 1e-5), dvar = 0, dmean = 0;
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            double g = g0[c] * param_at(scale, std::size_t(r * d + c), c, d, x.size());
            // Collects the row's gradient with respect to its variance, -0.5 / sd^3 being the
            // derivative of 1 / sqrt(v + eps). Both sums must be complete before the next loop, as
            // each element depends on the whole row.
            dvar += g * (p[c] - m) * -0.5 * std::pow(sd, -3.0);
            dmean += g * (-1.0 / sd);
        }
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            double g = g0[c] * param_at(scale, std::size_t(r * d + c), c, d, x.size());
            // Adds the direct path, the one through the variance and the one through the mean. If
            // g is equal across the row they cancel, g / sd - g / sd = 0, since moving a whole row
            // leaves its normalised form unchanged.
            dx.data[r * d + c] = g / sd + dvar * 2.0 * (p[c] - m) / double(d) + dmean / double(d);
        }
    }
    return dx;
}

// Any schedule name other than the two tested below keeps the base rate for the whole run.
double learning_rate(std::int64_t epoch, std::int64_t epochs, double lr_base, std::string_view schedule,
                     double warmup_frac) {
    // In doubles: epochs * warmup_frac may be far outside 64-bit integers, and so may
    // the differences of such values with the epochs.
    const double wf = double(epochs) * warmup_frac;
    if (schedule == "cosine_warmup") {
        if (std::isnan(wf)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(wf)) throw OverflowError("cannot convert float infinity to integer");
        const double warmup = std::trunc(wf), e = double(epoch);
        if (e < warmup) {
            if (warmup == 0) throw ZeroDivisionError("float division by zero");  // a negative epoch
            // With 100 epochs and a fraction of 0.1, warmup is 10: epoch 0 gets a tenth of the
            // base rate and epoch 9 all of it.
            return lr_base * (e + 1.0) / warmup;
        }
        if (double(epochs) - warmup == 0) throw ZeroDivisionError("float division by zero");
        // Continuing that example, epoch 10 has progress 0 and the full rate, epoch 55 has 45 / 90
        // = 0.5 and half of it, and epoch 99 stays just above zero.
        double progress = (e - warmup) / (double(epochs) - warmup);
        return lr_base * 0.5 * (1.0 + std::cos(M_PI * progress));
    }
    if (schedule == "step") {
        // The rate halves after each 30% of the run: with 100 epochs, epochs 0 to 29 use the base
        // rate, 30 to 59 half and 90 to 99 an eighth. Runs of 0 to 3 epochs truncate to a step of
        // 0 and raise the error.
        auto step = static_cast<std::int64_t>(std::trunc(0.3 * double(epochs)));
        if (step == 0) throw ZeroDivisionError("integer division or modulo by zero");
        std::int64_t q = epoch / step;
        // C++ division truncates towards zero, so negative epochs need correcting: epoch -1 with
        // step 30 gives 0, lowered to -1, which doubles the rate.
        if ((epoch % step != 0) && ((epoch < 0) != (step < 0))) --q;  // floor division
        return lr_base * std::pow(0.5, double(q));
    }
    return lr_base;
}

}  // namespace vk::attention::math
