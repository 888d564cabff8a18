/*
 * Trains and evaluates a stack of dense layers that ends in a softmax, together with the data
 * measures, fold splitting and label statistics used around it. An input goes through `layers` in
 * order, each layer reading the activations of the one before, and then through `softmax`;
 * gradients run the other way. `train` measures its inputs first and stores the results in
 * `temp_QVR_sample` and `temp_anisotropy_sample`, which `backward` and the epochs hand to
 * `perf_from`. Methods that start a pass lock the layers and the softmax through `parts()`, while
 * `forward` and `forward_train` take no lock and rely on their caller's.
 * `continuous_predictive_correction` works on a manager's counts under the tally mutex and leaves
 * them in `error_counts` and `pred_counts`, where later scores pick them up.
 */
#include "models/mlp.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <random>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fallback.hpp"
#include "core/interrupt.hpp"
#include "core/accel_kernels.hpp"
#include "core/pyfmt.hpp"
#include "core/tally.hpp"
#include "kernels/activations.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/gradient.hpp"

namespace vk::models {

// ---- Data measures -----------------------------------------------------------------------------

namespace {

// The array's elements in column-major order: its transpose flattened row-major.
NdArray transpose_flatten(const NdArray& a) {
    NdArray out({static_cast<std::ptrdiff_t>(a.size())});
    const int nd = a.ndim();
    std::vector<std::ptrdiff_t> stride(nd, 1), idx(nd, 0);
    // Row-major strides: the last axis moves by 1, each earlier one by the product of the lengths
    // after it, so shape (2, 3) gives (3, 1).
    for (int i = nd - 2; i >= 0; --i) stride[i] = stride[i + 1] * a.shape[i + 1];
    for (std::size_t k = 0; k < a.size(); ++k) {
        std::ptrdiff_t off = 0;
        for (int i = 0; i < nd; ++i) off += idx[i] * stride[i];
        out.data[k] = a.data[off];
        // Counts the index up with the first axis fastest, carrying into the next axis on
        // overflow. For shape (2, 3) the source offsets come out as 0, 3, 1, 4, 2, 5.
        for (int i = 0; i < nd; ++i) {
            if (++idx[i] < a.shape[i]) break;
            idx[i] = 0;
        }
    }
    return out;
}

double mean_of_vec(const std::vector<double>& v) {
    // NaN marks "no data" rather than an error; it carries through `mlp_anisotropy` into `train`,
    // which then declines to train.
    if (v.empty()) return std::nan("");
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Population spread: divides by n, not n - 1, so a single value gives 0 and {1, 3} gives 1.
double pstd_of_vec(const std::vector<double>& v) {
    if (v.empty()) return std::nan("");
    const double m = mean_of_vec(v);
    double s = 0.0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size()));
}

double mean_of_array(const NdArray& a) {
    // An empty count array gives NaN, which `perf_from` turns into its fallback score.
    if (a.size() == 0) return std::nan("");
    return std::accumulate(a.data.begin(), a.data.end(), 0.0) / static_cast<double>(a.size());
}

}  // namespace

// Multiplies log1p of the mean row norm by log1p of the mean row norm of the gradient along the
// last axis. Either factor being 0 makes the result 0, which is below the 0.1 that `train` asks
// for, as is the 0.0 returned for input without rows.
double mlp_qvr_encoder(const NdArray& X) {
    if (X.ndim() == 0) throw TypeError("len() of unsized object");
    if (X.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return 0.0;
    }
    if (accel::available() && X.ndim() == 2) return accel::call_scalar("optimized_qvr_encoder", {&X});
    if (X.ndim() < 2) throw IndexError("tuple index out of range");
    // A single column has no neighbours along its last axis, so it is flattened to one vector and
    // the differences run from sample to sample instead.
    NdArray x = X.shape[1] == 1 ? transpose_flatten(X) : X;
    NdArray g;
    try {
        g = gradient(x, -1);
    } catch (const ValueError&) {
        // Second try for shapes the gradient rejects; a ValueError from this one reaches the
        // caller.
        g = gradient(reshape_rows(x), -1);
    }
    const double grad_energy = mean_row_norm(g);
    // The magnitude is taken from X as given, not from the flattened x, so a single column still
    // counts one norm per sample.
    const double x_mag = mean_row_norm(X);
    return std::log1p(x_mag) * std::log1p(grad_energy);
}

double mlp_anisotropy(const NdArray& x) {
    if (accel::available()) {
        NdArray r = reshape_rows(x);
        return accel::call_scalar("optimized_anisotropy", {&r});
    }
    // Without the accelerator, the result is the spread of gradient sizes: absolute differences
    // for a vector, one overall norm per axis otherwise. Axis norms 3 and 5 have mean 4 and spread
    // 1, giving 1 + 1e-5 / 4 + 1e-5 = 1.0000125. All-zero gradients divide eps by 0 and give
    // infinity, which `train` refuses.
    const double eps = 1e-5;
    std::vector<double> val;
    bool done = false;
    if (x.ndim() >= 1) {
        try {
            std::vector<NdArray> gs = gradient(x);
            if (x.ndim() == 1) {
                for (double v : gs[0].data) val.push_back(std::fabs(v));
            } else {
                for (const auto& g : gs) val.push_back(whole_norm(g));
            }
            // Set after the values are in; a ValueError from the gradient call comes before the
            // first push, so the block fallback starts with `val` empty.
            done = true;
        } catch (const ValueError&) {
        }
    }
    if (!done) {
        if (x.ndim() < 2) throw IndexError("too many indices for array: the block fallback needs two dimensions");
        NdArray g = gradient(block10(x), 0);
        for (double v : g.data) val.push_back(std::fabs(v));
    }
    // The spread plus eps over the mean: this measure is not divided by the mean.
    return pstd_of_vec(val) + eps / mean_of_vec(val) + eps;
}

// ---- Shared helpers ------------------------------------------------------------------------------

Aligned align_shapes(Eigen::Index pr, Eigen::Index pc, Eigen::Index tr, Eigen::Index tc) {
    // The common top-left corner: 4 x 3 against 5 x 2 gives 4 x 2. It is empty when either side
    // is.
    return {std::min(pr, tr), std::min(pc, tc)};
}

// Ties go to the first column, since a later one must be strictly greater. A NaN beats every
// number and the first NaN stays: {1, NaN, 5, NaN} gives 1. Rows without columns give 0.
std::vector<std::int64_t> argmax_rows(const Eigen::Ref<const Mat>& a) {
    std::vector<std::int64_t> out(a.rows(), 0);
    for (Eigen::Index r = 0; r < a.rows(); ++r) {
        Eigen::Index best = 0;
        for (Eigen::Index c = 1; c < a.cols(); ++c)
            if (a(r, c) > a(r, best) || (std::isnan(a(r, c)) && !std::isnan(a(r, best)))) best = c;
        out[r] = best;
    }
    return out;
}

// Compares winning columns, so the two matrices need equal row counts but may differ in width. No
// rows give NaN rather than a division by zero.
double argmax_accuracy(const Eigen::Ref<const Mat>& a, const Eigen::Ref<const Mat>& b) {
    if (a.rows() != b.rows())
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(a.rows()) +
                         ",) (" + std::to_string(b.rows()) + ",)");
    if (a.rows() == 0) return std::nan("");
    auto pa = argmax_rows(a), pb = argmax_rows(b);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) hits += pa[i] == pb[i];
    return static_cast<double>(hits) / static_cast<double>(pa.size());
}

namespace {
// A mask: the shuffle asks about Ctrl-C once every 65536 swaps.
constexpr std::int64_t kShuffleStepsPerInterruptCheck = (std::int64_t{1} << 16) - 1;
}  // namespace

// Shuffles 0..n-1 with the seed and cuts the result into folds. The fold count is k lowered to
// floor(n / min_fold_size), though that limit does not go below 2: n = 10, k = 5, min_fold_size =
// 4 gives 2 folds. With very few samples the 2 wins and folds may be smaller than min_fold_size.
KFoldPlan k_fold_plan(std::int64_t n, std::int64_t k, std::uint64_t seed, std::int64_t min_fold_size) {
    if (min_fold_size == 0) throw ValueError("min_fold_size must not be 0 (integer division by zero)");
    std::int64_t q = n / min_fold_size;
    // C++ division rounds toward zero; a negative inexact quotient is moved down by one, so -7 / 2
    // becomes -4 instead of -3.
    if ((n % min_fold_size != 0) && ((n < 0) != (min_fold_size < 0))) --q;  // floor division
    KFoldPlan plan;
    plan.effective_k = std::min(k, std::max<std::int64_t>(2, q));
    if (plan.effective_k < k)
        io::print("[⚠️] k_fold_split: reduced k from " + std::to_string(k) + " to " +
                  std::to_string(plan.effective_k) + " for n=" + std::to_string(n) +
                  " samples, to avoid folds smaller than " + std::to_string(min_fold_size) + " samples");
    // One fold would leave nothing to train on; none cannot be cut.
    if (plan.effective_k < 2)
        throw ValueError("k_fold_split needs k >= 2 folds, got k=" + std::to_string(k));
    std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
    std::iota(idx.begin(), idx.end(), 0);
    // The seed is the sole source of randomness, so the same n and seed give the same order with
    // the same standard library; how the distribution maps the generator's draws is left to that
    // library.
    std::mt19937_64 gen(seed);
    // Fisher-Yates from the end: position i swaps with a position in 0..i, itself included, and is
    // then final.
    for (std::int64_t i = n - 1; i > 0; --i) {
        // Millions of rows take seconds: Ctrl-C ends the shuffle (the draws are the same either way).
        if ((i & kShuffleStepsPerInterruptCheck) == 0) check_interrupt();
        std::uniform_int_distribution<std::int64_t> pick(0, i);
        std::swap(idx[i], idx[pick(gen)]);
    }
    // The remainder is spread one sample at a time over the first folds, so sizes differ by at
    // most 1: n = 10 in 3 folds gives 4, 3, 3.
    const std::int64_t kk = plan.effective_k, base = n / kk, extra = n % kk;
    std::size_t pos = 0;
    for (std::int64_t f = 0; f < kk; ++f) {
        check_interrupt();
        const std::size_t len = static_cast<std::size_t>(base + (f < extra ? 1 : 0));
        plan.folds.emplace_back(idx.begin() + pos, idx.begin() + pos + len);
        pos += len;
    }
    return plan;
}

// Fold i becomes the validation set and the others are joined in fold order as training indices,
// so every sample lands in exactly one of the two.
KFoldIndices k_fold_indices(const KFoldPlan& plan, std::int64_t i) {
    if (i < 0 || i >= plan.effective_k) throw IndexError("fold index out of range");
    KFoldIndices out;
    for (std::int64_t f = 0; f < plan.effective_k; ++f) {
        check_interrupt();
        if (f != i) out.train.insert(out.train.end(), plan.folds[f].begin(), plan.folds[f].end());
    }
    out.validation = plan.folds[i];
    return out;
}

// ---- Evaluation utilities ------------------------------------------------------------------------

std::vector<double> class_labels(const NdArray& y) {
    // Arrays with at most one axis hold labels already and pass through unchanged; the others are
    // treated as scores per class on axis 1.
    if (y.ndim() <= 1) return y.data;
    // arg-max along axis 1 of (d0, d1, rest...), flattened in (d0, rest) order
    const std::ptrdiff_t d0 = y.shape[0], d1 = y.shape[1], rest = d0 * d1 ? std::ptrdiff_t(y.size()) / (d0 * d1) : 0;
    if (d1 == 0) throw ValueError("attempt to get argmax of an empty sequence");
    std::vector<double> out;
    out.reserve(std::size_t(d0 * rest));
    for (std::ptrdiff_t i = 0; i < d0; ++i)
        for (std::ptrdiff_t r = 0; r < rest; ++r) {
            std::ptrdiff_t best = 0;
            // Start of one run along axis 1, whose entries lie `rest` apart. In shape (2, 3, 4)
            // with i = 1 and r = 2 the run is at offsets 14, 18 and 22.
            const double* p = y.ptr() + i * d1 * rest + r;
            for (std::ptrdiff_t j = 1; j < d1; ++j) {
                // The first NaN wins and ends the search, and equal scores keep the earlier class,
                // the same choice `argmax_rows` makes.
                if (std::isnan(p[best * rest])) break;
                if (std::isnan(p[j * rest]) || p[j * rest] > p[best * rest]) best = j;
            }
            out.push_back(double(best));
        }
    return out;
}

namespace {
// Float labels print in their float form and the others as integers, so messages show a label as
// the host holds it.
std::string label_text(double v, bool is_float) {
    return is_float ? pyfmt::repr(v) : std::to_string(static_cast<std::int64_t>(v));
}
}  // namespace

std::vector<std::int64_t> confusion_matrix(const std::vector<double>& t, const std::vector<double>& p, std::int64_t k,
                                           bool t_float, bool p_float) {
    if (k < 0) throw ValueError("negative dimensions are not allowed");
    // A k x k matrix of counts larger than any memory (k * k may not even fit in 64 bits).
    if (k > 0 && k > std::numeric_limits<std::ptrdiff_t>::max() / std::ptrdiff_t(sizeof(std::int64_t)) / k)
        throw std::bad_alloc();
    std::vector<std::int64_t> cm(std::size_t(k * k), 0);
    // Labels beyond the shorter list have no partner and are left out.
    const std::size_t n = std::min(t.size(), p.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double a = t[i], b = p[i];
        // The range test runs on doubles before any cast, so NaN and huge values fail it and land
        // in the skip branch. A label such as -0.5 is skipped too, while 1.5 within range raises.
        if (a >= 0 && a < static_cast<double>(k) && b >= 0 && b < static_cast<double>(k)) {
            // Whole-number float labels (1.0) count as their class.
            if (a != std::floor(a) || b != std::floor(b))
                throw IndexError("class labels must be whole numbers, got true=" + label_text(a, t_float) +
                                 ", pred=" + label_text(b, p_float));
            // Row is the true class, column the predicted one, stored flat: with k = 3, true 2 and
            // predicted 1 count at index 7.
            cm[std::size_t(static_cast<std::int64_t>(a) * k + static_cast<std::int64_t>(b))] += 1;
        } else {
            io::print("[⚠️] confusion_matrix: label out of range (true=" + label_text(a, t_float) +
                      ", pred=" + label_text(b, p_float) + ", num_classes=" + std::to_string(k) + ") — skipped");
        }
    }
    return cm;
}

Aligned adapt_shapes(std::vector<std::ptrdiff_t> p, std::vector<std::ptrdiff_t> t) {
    // A single axis of n values is read as one row, 1 x n. Taken by value because the shapes are
    // edited here; axes after the second are ignored.
    if (p.size() == 1) p.insert(p.begin(), 1);
    if (t.size() == 1) t.insert(t.begin(), 1);
    if (p.size() < 2 || t.size() < 2) throw IndexError("tuple index out of range");
    return align_shapes(p[0], p[1], t[0], t[1]);
}

// ---- MLP -----------------------------------------------------------------------------------------

MLP::MLP() : softmax(std::make_shared<SoftmaxOutput>()) {}

// Order of adding is order of running: the layer added last feeds the softmax.
void MLP::add(std::shared_ptr<Dense> layer) { layers.push_back(std::move(layer)); }

// What a pass has to lock: every layer and the softmax. The pointers are borrowed from the shared
// ones held by this object.
std::vector<const Lockable*> MLP::parts() const {
    std::vector<const Lockable*> out;
    for (const auto& l : layers) out.push_back(l.get());
    out.push_back(softmax.get());
    return out;
}

// Copies the values into a matrix of its own, so the result does not depend on x staying alive.
// Input with fewer than two axes becomes a single row.
Mat MLP::as_matrix(const NdArray& x) {
    if (x.ndim() > 2) throw ValueError("the network input must be 2-D, got " + std::to_string(x.ndim()) + "-D");
    if (x.ndim() == 2) return ConstMatMap(x.ptr(), x.shape[0], x.shape[1]);
    return ConstMatMap(x.ptr(), 1, std::ptrdiff_t(x.size()));
}

Mat MLP::forward_input(const NdArray& x, const Mat* y, std::optional<double> qvr, std::optional<double> aniso,
                       bool training) {
    // Converted before locking, so input of a wrong rank raises without waiting for a running
    // pass.
    const Mat xm = as_matrix(x);
    LockSet lk(parts(), LockSet::Exclusive);
    if (!qvr && !aniso) (void)performance_calculation(x, qvr, aniso);  // the measures of the unchanged input
    // A missing measure goes on as 0.0, which keeps `forward` from measuring again and `perf_from`
    // from raising when one of the two is absent.
    return forward(xm, y, qvr ? qvr : std::optional<double>(0.0), aniso ? aniso : std::optional<double>(0.0), training);
}

// Computes under shared locks into local activations, so several predictions can run side by side,
// then takes exclusive locks briefly to store the pass in the layers. Another thread may get in
// between the two phases.
Mat MLP::prediction(const NdArray& X) {
    const Mat xm = as_matrix(X);
    std::vector<Dense::Activations> acts;  // sized under the lock below: `add` may grow `layers` meanwhile
    Mat out;
    std::vector<std::shared_ptr<Dense>> ls;
    {
        std::shared_lock self(mutex());
        LockSet lk(parts(), LockSet::Shared);
        (void)performance_calculation(X, std::nullopt, std::nullopt);
        // The copied shared pointers keep these layers alive across the unlocked gap and serve as
        // the record to compare with afterwards.
        ls = layers;
        // Sized before the loop because `cur` points into `acts`; growing it on the way would
        // leave that pointer dangling.
        acts.resize(ls.size());
        const Mat* cur = &xm;
        for (std::size_t i = 0; i < ls.size(); ++i) {
            ls[i]->compute(*cur, acts[i]);
            cur = &acts[i].a;
        }
        out = activation::softmax(*cur);
    }
    // The layers keep the pass, as a forward pass leaves it.
    std::unique_lock self(mutex());
    LockSet lk(parts(), LockSet::Exclusive);
    // If the layer list changed in the gap, the pass is not stored, since its activations belong
    // to another stack; the caller still gets the output.
    if (ls == layers) {
        for (std::size_t i = 0; i < ls.size(); ++i) ls[i]->keep(std::move(acts[i]));
        if (ls.empty()) x_last_ = xm;
        softmax->keep(out);
    }
    return out;
}

// Sums four terms into one score. Either both measures are given or neither; x is read in the
// second case alone, so a caller passing null must supply the measures. With qvr = 0.5, aniso = 2
// and no counts the score is 1.0000025 + 0.5000025 + 1e-5 + 1e-5 = 1.500025.
double MLP::perf_from(std::optional<double> qvr, std::optional<double> aniso, const NdArray* x) const {
    const double eps = 1e-5;
    double low_error_mean = eps, pred_quality = eps;
    if (!qvr && !aniso) {
        qvr = mlp_qvr_encoder(*x);
        aniso = mlp_anisotropy(*x);
    } else if (!qvr) {
        throw TypeError("unsupported operand type(s) for *: 'NoneType' and 'float'");
    } else if (!aniso) {
        throw TypeError("unsupported operand type(s) for *: 'float' and 'NoneType'");
    }
    const double gate_uncertain = *qvr * *aniso + 2.5e-6;
    const double gate_certainty = (1.0 - *qvr) + 2.5e-6;
    // Both count arrays appear once `continuous_predictive_correction` has run; until then the two
    // terms stay at eps.
    if (error_counts && pred_counts) {
        low_error_mean = (1.0 - mean_of_array(*error_counts)) + 2.5e-6;
        pred_quality = mean_of_array(*pred_counts) + 2.5e-6;
    }
    const double score = gate_uncertain + gate_certainty + low_error_mean + pred_quality;
    // NaN or infinity from the measures or from empty counts would spread into whatever uses the
    // score, so a fixed value stands in.
    return std::isfinite(score) ? score : 0.15;
}

double MLP::performance_calculation(const NdArray& x, std::optional<double> qvr, std::optional<double> aniso) const {
    return perf_from(qvr, aniso, &x);
}

Mat MLP::forward(const Mat& x, const Mat* y, std::optional<double> qvr, std::optional<double> aniso,
                 bool training, bool borrow) {
    double perf;
    if (!qvr && !aniso) {
        // The matrix is copied to an array only when the measures have to be computed from it.
        NdArray xnd = NdArray::from(x);
        perf = perf_from(qvr, aniso, &xnd);
    } else {
        perf = perf_from(qvr, aniso, nullptr);
    }
    (void)perf;  // the layers' forward passes do not depend on it
    // `cur` follows the activations kept inside the layers, so no layer output is copied on the
    // way up.
    const Mat* cur = &x;
    // A training pass takes the training loop's products (the same bits as its
    // epochs); a prediction gives each row the same numbers in any batch.
    for (auto& layer : layers) cur = &layer->forward_mat(*cur, borrow, !training);
    if (layers.empty()) {
        // Without layers the softmax reads the input itself; a copy is kept so that it outlives
        // the caller's matrix.
        x_last_ = x;
        cur = &x_last_;
    }
    Mat output = softmax->forward(*cur);
    if (training) return output;
    // Outside training, targets of the same shape get their loss and accuracy printed; other
    // shapes are passed over without an error.
    if (y && y->rows() == output.rows() && y->cols() == output.cols()) {
        const double acc = argmax_accuracy(output, *y);
        const double loss_value = loss::categorical_crossentropy(*y, output);
        io::print("[=] MLP Forward validation score: | loss: " + pyfmt::format(loss_value, ".4f") +
                  " | Acc: " + pyfmt::format(acc, ".2%"));
    }
    return output;
}

// Sends the gradient from the last layer to the first, each layer's input gradient becoming the
// output gradient of the one below. Returned are the first layer's weight and bias gradients and
// the gradient at the network input; those of the upper layers are dropped.
MLP::BackwardResult MLP::backward(const Mat& grad, double step) {
    if (layers.empty()) throw ValueError("backward needs a network with at least one layer");
    LockSet lk(parts(), LockSet::Exclusive);
    const double perf = perf_from(temp_QVR_sample, temp_anisotropy_sample, nullptr);
    BackwardResult out;
    Mat running = grad;
    // The index is unsigned, so it is tested before being decremented: three layers give 2, 1, 0
    // and the loop ends without wrapping round.
    for (std::size_t i = layers.size(); i-- > 0;) {
        Dense::Grads g = layers[i]->backward(running, step, perf);
        running = std::move(g.dx);
        if (i == 0) {
            out.dW = std::move(g.dW);
            out.db = std::move(g.db);
        }
    }
    out.dx = std::move(running);
    return out;
}

void MLP::predict(const Mat& X, const Mat& y, std::int64_t epochs, bool verbose) {
    // Created before the epoch check, so the history exists even after a call with no epochs.
    // Later calls append to it; a verbose call with 250 epochs adds three entries, for epochs 0,
    // 100 and 200.
    if (!acc2) acc2.emplace();
    if (epochs <= 0) return;
    LockSet lk(parts(), LockSet::Exclusive);
    // Nothing trains between the epochs, so one forward pass serves them all.
    const Mat probs = forward(X, nullptr, std::nullopt, std::nullopt, true);
    for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
        check_interrupt();
        const double loss_value = loss::categorical_crossentropy(y, probs);
        if (verbose && epoch % 100 == 0) {
            const double acc = argmax_accuracy(probs, y);
            acc2->push_back(acc);
            io::print("[=] Epoch " + std::to_string(epoch) + " | loss:" + pyfmt::format(loss_value, ".4f") +
                      " | Acc: " + pyfmt::format(acc, ".2f"));
        }
    }
}

bool MLP::train(const Mat& X, const Mat& y, const Mat* X_val, const Mat* y_val, std::int64_t epochs,
                bool verbose) {
    if (layers.empty()) throw IndexError("list index out of range");
    const std::int64_t parameters = static_cast<std::int64_t>(layers[0]->W.size() + layers[0]->b.size());
    double qvr = 0.0, aniso = 0.0;
    {
        // A copy for the two measures only, gone before the epochs allocate.
        const NdArray Xnd = NdArray::from(X);
        qvr = mlp_qvr_encoder(Xnd);
        aniso = mlp_anisotropy(Xnd);
    }
    // Squeezed by a sigmoid so that the 1 - qvr term in `perf_from` stays non-negative: 0 becomes
    // 0.5 and 2 about 0.88. The test below uses the raw value.
    const double amr = 1.0 / (1.0 + std::exp(-qvr));
    // Stored before the suitability test, so a refused call also replaces the measures that
    // `backward` uses.
    temp_QVR_sample = amr;
    temp_anisotropy_sample = aniso;
    trained_once = true;
    if (std::isnan(aniso) || std::isinf(aniso) || std::isnan(qvr) || std::isinf(qvr) || qvr < 0.1) {
        io::print("[!] MLP Training not allowed due to unsuitable data characteristics. Anisotropy: " +
                  pyfmt::format(aniso, ".4f") + ", QVR: " + pyfmt::format(qvr, ".4f"));
        return false;
    }
    io::print("[+] MLP Training started with: " + std::to_string(parameters) + " Parameters.");
    // Held until training returns, so passes from other threads wait. The first layer's optimizer
    // forms a second level because the loop also steps it directly.
    LockSet lk(std::vector<LockSet::Level>{parts(), {layers[0]->opt.get()}}, LockSet::Exclusive);

    // The layers read the training inputs in place during the epochs; they get
    // their own copies back however the loop ends.
    struct Release {
        // Declared after the lock set and therefore destroyed before it: the borrowed inputs are
        // given back while the layers are still locked, on return and on an exception alike.
        std::vector<std::shared_ptr<Dense>>& ls;
        ~Release() {
            for (auto& l : ls) l->release_borrow();
        }
    } release{layers};
    const bool with_val = X_val && y_val;
    Mat y_val_pred, y_val_true, y_pred, y_true, grad;
    bool have_val_pair = false;
    Dense& first = *layers[0];
    // Buffers reused by every epoch: each layer's gradients and the Adam slots.
    std::vector<Dense::Grads> grads(layers.size());
    std::vector<AdamOptimizer::Slot> slots(2);
    slots[0].key = "W1";
    slots[1].key = "b1";
    for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
        if (with_val) {
            // Validation has to come before the training pass, because both leave their
            // activations in the same layers and the backward run needs those of X. The validation
            // and training accuracies in a report thus both describe the weights before this
            // epoch's step.
            Mat p = forward(*X_val, y_val, qvr, aniso, true, false);
            Aligned al = align_shapes(p.rows(), p.cols(), y_val->rows(), y_val->cols());
            if (al.empty()) io::print("[!] Cannot compute accuracy — empty after alignment");
            y_val_pred = p.topLeftCorner(al.rows, al.cols);
            y_val_true = y_val->topLeftCorner(al.rows, al.cols);
            have_val_pair = true;
        }
        check_interrupt();  // between epochs: every layer holds the last epoch's step
        const bool report = verbose && epoch % 100 == 0;
        // A reference to the softmax's own buffer, valid until the next pass overwrites it.
        const Mat& p = forward_train(X);
        const Mat* yp = &p;
        const Mat* yt = &y;
        double loss_value = 0.0;
        if (p.rows() == y.rows() && p.cols() == y.cols() && p.size() > 0) {
            // The usual case: the gradient of the mean loss straight from the
            // probabilities; the loss itself only when it is printed.
            grad.resize(p.rows(), p.cols());
            const double rows = static_cast<double>(p.rows());
            const double* pp = p.data();
            const double* yy = y.data();
            double* gp = grad.data();
            // With 2 rows, probabilities (0.7, 0.3) and target (1, 0) give (-0.15, 0.15). Dividing
            // by the row count makes this the gradient of the mean, not of the sum.
            for (Eigen::Index i = 0; i < p.size(); ++i) gp[i] = (pp[i] - yy[i]) / rows;
            if (report) loss_value = loss::categorical_crossentropy(y, p);
        } else {
            // Differing shapes are cut to their common corner. Targets with extra rows can still
            // train, but targets narrower than the output give a gradient that is too narrow, and
            // the check below raises.
            Aligned al = align_shapes(p.rows(), p.cols(), y.rows(), y.cols());
            if (al.empty()) io::print("[!] Cannot compute accuracy — empty after alignment");
            y_pred = p.topLeftCorner(al.rows, al.cols);
            y_true = y.topLeftCorner(al.rows, al.cols);
            yp = &y_pred;
            yt = &y_true;
            loss_value = loss::categorical_crossentropy(y_true, y_pred);
            grad = loss::softmax_crossentropy_derivative(y_true, y_pred);
        }

        // Backward through every layer; each applies its own step. The input
        // gradient of the first layer is not needed here.
        if (grad.rows() != layers.back()->z.rows() || grad.cols() != layers.back()->z.cols())
            throw ValueError("loss gradient of shape " + pyfmt::shape({grad.rows(), grad.cols()}) +
                             " does not match the network output " +
                             pyfmt::shape({layers.back()->z.rows(), layers.back()->z.cols()}));
        const double perf = perf_from(temp_QVR_sample, temp_anisotropy_sample, nullptr);
        // A ReLU layer's mask is applied to the gradient reaching it while the
        // layer above computes that gradient.
        // The first layer's gradients come straight from the second's, without
        // the input gradient between them going through memory (the second
        // layer steps after the first has read its weights).
        bool masked = false;
        // The first layer's plain step on W rides along in Adam's pass over W.
        double w_step = 0.0;
        for (std::size_t i = layers.size(); i-- > 0;) {
            // The top layer takes the loss gradient; the others take the input gradient that the
            // layer above wrote in the previous turn.
            const Mat& da = i + 1 == layers.size() ? grad : grads[i + 1].dx;
            // When the first layer can take its gradient directly from the second, both are
            // finished here and the loop ends. Both gradients are computed before either step,
            // since the lower one reads the upper layer's weights.
            if (i == 1 && layers[0]->takes_gradient_of(*layers[1])) {
                const Mat& dz = layers[1]->gradients_into(da, masked, grads[1]);
                layers[0]->gradients_below(*layers[1], dz, grads[0]);
                layers[1]->apply_step(grads[1], lr, perf, 1.0);
                layers[0]->apply_step(grads[0], lr, perf, 1.0, &w_step);
                break;
            }
            // Pre-activations of a ReLU layer below, handed over so its mask is applied on the
            // way. `masked` then tells the next turn that this was done, so the mask is not
            // applied twice.
            const Mat* below = i > 0 && layers[i - 1]->act == Act::Relu ? &layers[i - 1]->z : nullptr;
            masked = layers[i]->backward_into(da, lr, perf, 1.0, i > 0, grads[i], masked, below);
        }
        // The first layer moves twice per epoch on the same gradients: by the plain step that the
        // other layers also take, then by Adam.
        const Dense::Grads& g0 = grads[0];
        try {
            slots[0].param = first.W.data();
            slots[0].param_shape = {first.W.rows(), first.W.cols()};
            slots[0].grad = g0.dW.data();
            slots[0].grad_shape = {g0.dW.rows(), g0.dW.cols()};
            slots[1].param = first.b.data();
            slots[1].param_shape = {first.b.rows(), first.b.cols()};
            slots[1].grad = g0.db.data();
            slots[1].grad_shape = {g0.db.rows(), g0.db.cols()};
            // The plain step's clip already summed the squares of these
            // gradients; unless it scaled them, Adam's clip reads those sums.
            slots[0].grad_sum_sq = g0.dW_sum_sq;
            slots[1].grad_sum_sq = g0.db_sum_sq;
            // Zero when the general path above already applied the plain step to W; otherwise the
            // step still owed, which Adam adds in the same pass.
            slots[0].pre_step = w_step;
            first.opt->step(slots, std::nullopt, 5.0);
        } catch (const std::exception& e) {
            // A step that raises moved nothing: the plain step still holds.
            if (w_step != 0.0) ew::axpy(first.W.data(), g0.dW.data(), first.W.size(), w_step);
            io::print(std::string("[>] AdamOptimizer error occured: ") + e.what());
            // Training goes on with the next epoch; this epoch's report line is skipped.
            continue;
        }
        if (report) {
            const double acc = argmax_accuracy(*yp, *yt);
            std::string line = "[=] Epoch " + std::to_string(epoch) + " | Loss: " + pyfmt::format(loss_value, ".4f") +
                               " | Acc: " + pyfmt::format(acc, ".2f");
            if (have_val_pair)
                line += " | Validation Acc: " + pyfmt::format(argmax_accuracy(y_val_pred, y_val_true), ".2f");
            io::print(line);
        }
    }
    return true;
}

// The layers read x in place instead of copying it, so x must stay alive and unchanged until their
// borrow is released, as `Release` in `train` does. The returned reference is overwritten by the
// next pass.
const Mat& MLP::forward_train(const Mat& x) {
    const Mat* cur = &x;
    for (auto& layer : layers) cur = &layer->forward_mat(*cur, true, false);
    softmax->forward_into(*cur);
    return softmax->out;
}

// Counts the predictions, scales down the columns of classes with many recorded errors,
// renormalises the rows and decays the counts. Returns nothing on success and the error text on
// failure, in which case `prob` gets its old values back; the counts are not rolled back.
std::optional<std::string> MLP::continuous_predictive_correction(Manager& mgr, NdArray& prob, const std::vector<std::int64_t>& predicted,
                                           std::optional<double> qvr, std::optional<double> aniso) {
    const NdArray before = prob;
    // The manager's own buffers are held as they are (both sides then see every
    // change); counts the host gave as other arrays are copied.
    auto held = [](const std::shared_ptr<NdArray>& own, const double* p, std::size_t n) {
        if (own) return own;
        auto a = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{static_cast<std::ptrdiff_t>(n)});
        std::copy(p, p + n, a->data.begin());
        return a;
    };
    try {
        // Every row's prediction counts once.
        for (std::int64_t i : predicted)
            if (i < -static_cast<std::int64_t>(mgr.n_pred) || i >= static_cast<std::int64_t>(mgr.n_pred))
                throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                 std::to_string(mgr.n_pred));
        // Negative indices count from the end: with n = 5, -1 becomes 4. All indices are checked
        // first, so a bad one raises before any count has moved.
        auto wrap = [](std::int64_t i, std::size_t n) {
            return static_cast<std::size_t>(i < 0 ? i + static_cast<std::int64_t>(n) : i);
        };
        {
            // The inner scope frees the tally mutex before the measures run; it is taken again
            // further down for the correction and decay.
            std::lock_guard lk(tally_mutex());
            for (std::int64_t i : predicted) mgr.pred_counts[wrap(i, mgr.n_pred)] += 1.0;
            error_counts = held(mgr.error_buffer, mgr.error_counts, mgr.n_error);
            pred_counts = held(mgr.pred_buffer, mgr.pred_counts, mgr.n_pred);
        }
        error_decay = mgr.decay;

        (void)performance_calculation(prob, qvr, aniso);

        // A manager whose counts do not cover the label map works on a fresh record.
        double* pc = mgr.pred_counts;
        std::size_t n_pc = mgr.n_pred;
        std::vector<double> local;
        // The fresh record holds this call's predictions alone. They are checked again because the
        // number of classes may be smaller than the manager's count array.
        if (n_pc != mgr.n_classes) {
            local.assign(mgr.n_classes, 0.0);
            for (std::int64_t i : predicted) {
                if (i < -static_cast<std::int64_t>(mgr.n_classes) || i >= static_cast<std::int64_t>(mgr.n_classes))
                    throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                     std::to_string(mgr.n_classes));
                local[wrap(i, mgr.n_classes)] += 1.0;
            }
            pc = local.data();
            n_pc = local.size();
        }
        if (prob.ndim() == 0) throw TypeError("len() of unsized object");
        const std::size_t width = static_cast<std::size_t>(prob.shape.back());
        // All leading axes are treated as rows; a zero width gives no rows instead of a division
        // by zero.
        const std::size_t rows = width ? prob.size() / width : 0;
        std::lock_guard lk(tally_mutex());
        for (std::size_t c = 0; c < mgr.n_classes && c < n_pc; ++c) {
            // Written as a negation so that a NaN count is skipped along with zero and negative
            // ones.
            if (!(pc[c] > 0.0)) continue;
            if (c >= mgr.n_error)
                throw IndexError("index " + std::to_string(c) + " is out of bounds for axis 0 with size " +
                                 std::to_string(mgr.n_error));
            // 2 errors over 8 predictions give a rate of 0.25 and a factor of 1 / 1.25 = 0.8; as
            // many errors as predictions halve the column. The small addend keeps tiny counts from
            // blowing up the quotient.
            const double error_rate = mgr.error_counts[c] / (pc[c] + 1e-08);
            const double small_reputation = 1.0 / (1.0 + error_rate);
            if (c < width)
                for (std::size_t r = 0; r < rows; ++r) prob.data[r * width + c] *= small_reputation;
        }
        // Each probability row sums to 1 again.
        for (std::size_t r = 0; r < rows; ++r) {
            double* row = prob.data.data() + r * width;
            double s = 0.0;
            for (std::size_t c = 0; c < width; ++c) s += row[c];
            // Rows summing to almost nothing stay as they are, since dividing would magnify noise.
            // Otherwise (0.4, 0.5) becomes about (0.444, 0.556).
            if (s > 1e-08)
                for (std::size_t c = 0; c < width; ++c) row[c] /= s;
        }
        // Decay comes after the correction, so this call used the full counts and later ones weigh
        // them less. It falls on whichever record `pc` points to, the manager's or the fresh one.
        for (std::size_t i = 0; i < n_pc; ++i) pc[i] *= mgr.decay;
        for (std::size_t i = 0; i < mgr.n_error; ++i) mgr.error_counts[i] *= mgr.decay;
        // The manager's own buffers already hold the new counts; copies take them over.
        pred_counts = held(local.empty() ? mgr.pred_buffer : nullptr, pc, n_pc);
        // This copy was made before the decay, so it is refreshed to match the manager's counts.
        if (!mgr.error_buffer) std::copy(mgr.error_counts, mgr.error_counts + mgr.n_error, error_counts->data.begin());
    } catch (const HostInterrupt&) {
        // An interrupt has to leave as an exception, so its handler stands ahead of the general
        // one, which would otherwise be able to turn it into an error text.
        throw;
    } catch (const std::exception& e) {
        prob.data = before.data;
        report_error(kCorrectionFailed, e, Report::PrintTraceback);
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace vk::models
