/*
 * Runs and trains a one-layer LSTM with a linear output at every step. A sequence becomes a matrix
 * of rows, the cell's step loop turns it into hidden states while recording each step in a
 * StepCache, and the backward pass walks that record from the last step to the first. train_step
 * chains forward, a loss on the last step alone, backward and a norm-clipped update. The output
 * weights are made from the first sequence seen, so run_forward needs exclusive locks only while
 * they do not exist yet.
 */
#include "models/lstm.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <limits>

#include "core/sizes.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "kernels/activations.hpp"

namespace vk::lstm {

namespace {
// Steps between two interrupt checks in the cell's step loops: a check reads
// the clock, a step of a small cell costs little more.
constexpr Index kStepsPerInterruptCheck = 16;
}  // namespace

// One row per step. Eigen's resize does not clear the contents, so forward has to write every row
// it will later hand to backward.
void StepCache::resize(Index T, Index I, Index H) {
    xh.resize(T, I + H);
    for (Mat* m : {&c_prev, &f, &i, &g, &o, &c_new, &tanh_c}) m->resize(T, H);
}

Mat sequence_rows(const NdArray& x_seq, Index I) {
    if (x_seq.ndim() == 0) throw TypeError("len() of unsized object: x_seq must have a time axis");
    if (x_seq.ndim() > 2)
        throw ValueError("each step of x_seq must be a scalar or a 1-D row, got a sequence of shape " +
                         pyfmt::shape(x_seq.shape));
    Index T = x_seq.shape[0];
    Index w = x_seq.ndim() == 1 ? 1 : x_seq.shape[1];
    Mat rows = Mat::Zero(T, I);
    Index n = std::min(w, I);
    const double* p = x_seq.ptr();
    for (Index t = 0; t < T; ++t)
        for (Index k = 0; k < n; ++k) rows(t, k) = p[t * w + k];
    return rows;
}

// Takes v by value, so sorting leaves the caller's data in order. Each p must lie within 0 to 100,
// because the position derived from it indexes v directly. A single NaN in v makes all results
// NaN.
std::vector<double> percentiles(std::vector<double> v, const std::vector<double>& ps) {
    std::vector<double> out(ps.size(), std::numeric_limits<double>::quiet_NaN());
    if (v.empty()) throw IndexError("percentile of an empty set of values");
    for (double x : v)
        if (std::isnan(x)) return out;
    // The NaN scan has to come first: NaN breaks the ordering that std::sort relies on.
    std::sort(v.begin(), v.end());
    const double n1 = double(v.size() - 1);
    for (std::size_t k = 0; k < ps.size(); ++k) {
        double h = ps[k] / 100.0 * n1;
        double fl = std::floor(h);
        std::size_t lo = std::size_t(fl);
        // For p = 100 the position is the last index, and lo + 1 would point past the end.
        std::size_t hi = std::min(lo + 1, v.size() - 1);
        double frac = h - fl;
        // numpy's linear form: a + (b - a) * frac, switching ends above one half
        double a = v[lo], b = v[hi], d = b - a;
        // For v = {1, 2, 3, 4} and p = 50, h is 1.5, so a = 2, b = 3 and frac = 0.5, which takes
        // the first branch: 3 - 1 * 0.5 = 2.5.
        out[k] = frac >= 0.5 ? b - d * (1.0 - frac) : a + d * frac;
    }
    return out;
}


// ---------------------------------------------------------------- cell

LSTMCell::LSTMCell(std::int64_t input_size_, std::int64_t hidden_size_, std::int64_t seed)
    : input_size(input_size_), hidden_size(hidden_size_), rng(std::uint64_t(seed)) {
    if (input_size < 0 || hidden_size < 0) throw ValueError("negative dimensions are not allowed");
    // W is 4 hidden x (input + hidden); each part bounded first, so the sum cannot overflow.
    checked_elements("LSTMCell weights", {4, hidden_size, input_size});
    checked_elements("LSTMCell weights", {4, hidden_size, input_size + hidden_size});
    const Index I = this->I(), H = this->H();
    // Shrinks as the cell grows: with I = 8 and H = 8 it is sqrt(2 / 16), about 0.35.
    const double scale = std::sqrt(2.0 / double(I + H));
    std::normal_distribution<double> normal(0.0, 1.0);
    W.resize(4 * H, I + H);
    for (Index k = 0; k < W.size(); ++k) W.data()[k] = normal(rng) * scale;
    b = Vec::Zero(4 * H);
    // The first block is the forget gate. A bias of 1 puts it at about 0.73 for zero input, so a
    // new cell tends to keep its state.
    b.head(H).setOnes();
    Wy.resize(H, H);
    // These draws continue the stream that filled W, and ensure_head draws from the same generator
    // later; changing the order or number of draws changes what a given seed produces.
    for (Index k = 0; k < Wy.size(); ++k) Wy.data()[k] = normal(rng) * scale;
    by = Vec::Zero(H);
}

void LSTMCell::forward(const Mat& rows, const Vec* h0, const Vec* c0, CellForward& out) const {
    const Index T = rows.rows(), I = this->I(), H = this->H();
    if (rows.cols() != I) throw ValueError("sequence rows must have input_size columns");
    if (h0 && h0->size() != H) throw ValueError("h0 must have hidden_size entries");
    if (c0 && c0->size() != H) throw ValueError("c0 must have hidden_size entries");
    out.hs.resize(T, H);
    out.cs.resize(T, H);
    StepCache& k = out.cache;
    k.resize(T, I, H);
    // The input part of every step's pre-activation in one product.
    Mat xz(T, 4 * H);
    // Possible ahead of the loop because the inputs do not depend on the state; only the recurrent
    // product Wh * h has to wait for the step before.
    xz.noalias() = rows * W.leftCols(I).transpose();
    xz.rowwise() += b.transpose();
    const auto Wh = W.rightCols(H);
    Vec h = h0 ? *h0 : Vec::Zero(H);
    Vec c = c0 ? *c0 : Vec::Zero(H);
    Vec z(4 * H);
    for (Index t = 0; t < T; ++t) {
        // A long sequence takes a while step by step: Ctrl-C ends it here (only
        // `out` is written, so stopping leaves nothing half-done).
        if (t % kStepsPerInterruptCheck == 0) check_interrupt();
        k.xh.row(t).head(I) = rows.row(t);
        // h and c are recorded before the inner loop overwrites them, since backward needs the
        // state each step started from.
        k.xh.row(t).tail(H) = h.transpose();
        k.c_prev.row(t) = c.transpose();
        z.noalias() = Wh * h;
        z += xz.row(t).transpose();
        // z is complete before this loop begins, so writing h[j] and c[j] in place cannot disturb
        // the units still to come.
        for (Index j = 0; j < H; ++j) {
            double f = sigmoid(z[j]), i = sigmoid(z[H + j]), g = std::tanh(z[2 * H + j]), o = sigmoid(z[3 * H + j]);
            // The state is held within -10 to 10: with f = 1, c = 9.8, i = 1 and g = 0.5 the sum
            // of 10.3 is stored as 10. The clamped value is what the next step starts from.
            double cn = std::clamp(f * c[j] + i * g, -10.0, 10.0);
            double tc = std::tanh(cn);
            k.f(t, j) = f;
            k.i(t, j) = i;
            k.g(t, j) = g;
            k.o(t, j) = o;
            k.c_new(t, j) = cn;
            k.tanh_c(t, j) = tc;
            c[j] = cn;
            h[j] = o * tc;
        }
        out.hs.row(t) = h.transpose();
        out.cs.row(t) = c.transpose();
    }
}

// Differentiates the first T recorded steps, which may be fewer than the cache holds. dh_next and
// dc_next enter at step T - 1 and count as zero when null.
void LSTMCell::backward(const Mat& dhs, const StepCache& k, const Vec* dh_next, const Vec* dc_next, Index T,
                        CellBackward& out) const {
    const Index I = this->I(), H = this->H();
    if (T < 0) throw ValueError("negative dimensions are not allowed: T_limit must not be negative");
    if (T > k.steps())
        throw IndexError("list index out of range: " + std::to_string(T) + " steps asked, the cache holds " +
                         std::to_string(k.steps()));
    if (T > dhs.rows())
        throw IndexError("index " + std::to_string(T - 1) + " is out of bounds for dhs with " +
                         std::to_string(dhs.rows()) + " rows");
    if (T > 0 && dhs.cols() != H) throw ValueError("dhs rows must have hidden_size entries");
    if (k.xh.cols() != I + H) throw ValueError("cache records do not match the cell's sizes");
    if (dh_next && dh_next->size() != H) throw ValueError("dh_next must have hidden_size entries");
    if (dc_next && dc_next->size() != H) throw ValueError("dc_next must have hidden_size entries");
    Vec dh = dh_next ? *dh_next : Vec::Zero(H);
    Vec dc = dc_next ? *dc_next : Vec::Zero(H);
    Mat dz(T, 4 * H);  // one row of pre-activation gradients per step
    const auto Wh = W.rightCols(H);
    // Runs backwards because step t needs the dh and dc that step t + 1 left behind.
    for (Index t = T - 1; t >= 0; --t) {
        if (t % kStepsPerInterruptCheck == 0) check_interrupt();  // as in forward
        auto r = dz.row(t);
        for (Index j = 0; j < H; ++j) {
            double dht = dhs(t, j) + dh[j];
            double o = k.o(t, j), tc = k.tanh_c(t, j), f = k.f(t, j), i = k.i(t, j), g = k.g(t, j);
            double d_o = dht * tc;
            // The state's gradient has two sources: this step's output through tanh, and the
            // following step through dc. The derivative helpers here and below are handed the
            // activations' outputs, which is what the cache stores.
            double dcn = dht * o * tanh_deriv(tc) + dc[j];
            double df = dcn * k.c_prev(t, j), di = dcn * g, dg = dcn * i;
            // Overwritten only after dcn has used the old value; what is left here is the gradient
            // for step t - 1.
            dc[j] = dcn * f;
            r[j] = df * sigmoid_deriv(f);
            r[H + j] = di * sigmoid_deriv(i);
            r[2 * H + j] = dg * tanh_deriv(g);
            r[3 * H + j] = d_o * sigmoid_deriv(o);
        }
        // The previous hidden state feeds all four blocks, so its gradient can be formed only
        // after the whole row is filled.
        dh.noalias() = Wh.transpose() * r.transpose();
    }
    // One product sums the weight gradient over all steps: (4H x T) times (T x (I + H)) has W's
    // shape. It works because row t of xh is exactly what W was multiplied with at step t.
    out.grads.dW.noalias() = dz.transpose() * k.xh.topRows(T);
    out.grads.db = dz.colwise().sum().transpose();
    out.dx.noalias() = dz * W.leftCols(I);
    // After the loop these are the gradients of the initial state; with T = 0 they are simply what
    // was passed in, or zeros.
    out.dh = std::move(dh);
    out.dc = std::move(dc);
}

// ---------------------------------------------------------------- network


LSTMNetwork::LSTMNetwork(PipelinePtr pipeline_, std::int64_t input_size, std::int64_t hidden_size,
                         std::int64_t output_size, std::int64_t seed)
    : cell(std::make_shared<LSTMCell>(input_size, hidden_size, seed)),
      weight_shaper(std::make_shared<GeometricWeightShaping>(output_size, hidden_size)),
      pipeline(std::move(pipeline_)) {
    // Wy is left empty here; ensure_head creates it when the first sequence arrives.
    if (output_size < 0) throw ValueError("negative dimensions are not allowed");
    checked_elements("LSTMNetwork output weights", {output_size, hidden_size});
    by = Vec::Zero(Index(output_size));
}

// Does nothing once a head exists. Otherwise it may advance the cell's generator, so the caller
// must hold the cell exclusively, and the resulting weights depend on which sequence comes first.
void LSTMNetwork::ensure_head(const NdArray& x_seq) {
    if (Wy) return;
    const Index O = this->O(), H = cell->H();
    Mat shaped = weight_shaper->weight_shaping(x_seq, &cell->rng);
    NdArray s = NdArray::from(shaped);
    std::vector<std::ptrdiff_t> expected{O, H};
    auto head = std::make_shared<Mat>(O, H);
    if (s.shape != expected) {
        io::print("[⚠️] Wy shape " + pyfmt::shape(s.shape) + " != expected " + pyfmt::shape(expected) +
                  " — reshaping/reinitializing to avoid silent corruption");
        // With the right number of values they are refilled in storage order, not transposed; with
        // any other number the head is drawn afresh as small random values.
        if (Index(s.size()) == O * H) {
            std::copy(s.data.begin(), s.data.end(), head->data());
        } else {
            std::normal_distribution<double> normal(0.0, 1.0);
            for (Index k = 0; k < head->size(); ++k) head->data()[k] = normal(cell->rng) * 0.01;
        }
    } else {
        std::copy(s.data.begin(), s.data.end(), head->data());
    }
    // Assigned only when completely filled, so an exception on the way leaves Wy empty and the
    // next call starts over.
    Wy = std::move(head);
}

void LSTMNetwork::check_head() const {
    if (!Wy) throw AttributeError("'NoneType' object has no attribute 'shape': the network has no output weights Wy");
    if (Wy->rows() != O() || Wy->cols() != cell->H())
        throw ValueError("Wy has shape " + pyfmt::shape({Wy->rows(), Wy->cols()}) + ", expected " +
                         pyfmt::shape({O(), cell->H()}));
}

NetForward LSTMNetwork::run_forward(const NdArray& x_seq) {
    NetForward f;
    {
        std::shared_lock self(mutex());
        LockSet parts({cell.get()}, LockSet::Shared);
        if (Wy) {
            forward(x_seq, f);
            return f;
        }
    }
    // The shared locks are gone by now, so another thread may have made the head in the meantime;
    // that does no harm, as ensure_head tests again inside forward. Both paths lock the network
    // first and then the cell, and this order must stay the same.
    std::unique_lock self(mutex());
    LockSet parts({cell.get()}, LockSet::Exclusive);
    forward(x_seq, f);
    return f;
}

void LSTMNetwork::forward(const NdArray& x_seq, NetForward& out) {
    ensure_head(x_seq);
    Mat rows = sequence_rows(x_seq, cell->I());
    // No initial state is passed, so each sequence starts from zeros and nothing carries over
    // between calls.
    cell->forward(rows, nullptr, nullptr, out.cell);
    // Called only on a mismatch, to raise a readable error before the product meets matrices that
    // do not fit.
    if (Wy->cols() != cell->H()) check_head();
    out.preds.noalias() = out.cell.hs * Wy->transpose();
    if (out.preds.cols() != by.size()) check_head();
    out.preds.rowwise() += by.transpose();
}

// Compares the last step's predictions with the targets; all earlier rows of dpreds stay zero.
// With last predictions {1, 2}, targets {0, 0} and AMR = 0.2, the mean square is 2.5 and the loss
// 2.0.
LossResult LSTMNetwork::loss_mse(const Mat& preds, const Vec& targets, double AMR) {
    if (preds.rows() == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    const Index last = preds.rows() - 1;
    // Surplus entries on either side are ignored: three outputs against two targets count two, and
    // the third output gets no gradient.
    const Index minF = std::min<Index>(preds.cols(), targets.size());
    LossResult r;
    r.dpreds = Mat::Zero(preds.rows(), preds.cols());
    double sq = 0;
    for (Index k = 0; k < minF; ++k) {
        double d = preds(last, k) - targets[k];
        sq += d * d;
        r.dpreds(last, k) = d / (double(minF) + 1e-8);
    }
    // With nothing to compare the loss is NaN rather than a perfect zero.
    double mse = minF ? sq / double(minF) : std::numeric_limits<double>::quiet_NaN();
    r.loss = (1.0 - AMR) * mse;
    return r;
}

void LSTMNetwork::backward(const Mat& dpreds, const Mat& hs, const StepCache& cache, NetBackward& out) const {
    LockSet parts({cell.get()}, LockSet::Shared);
    check_head();
    const Index minT = std::min(dpreds.rows(), hs.rows());
    if (dpreds.cols() != O()) throw ValueError("dpreds rows must have one entry per output");
    if (minT > 0 && hs.cols() != cell->H()) throw ValueError("hs rows must have hidden_size entries");
    auto dp = dpreds.topRows(minT);
    out.out.dWy.noalias() = dp.transpose() * hs.topRows(minT);
    // Without steps the gradient still gets the head's shape, which update's shape check requires.
    if (minT == 0) out.out.dWy = Mat::Zero(O(), cell->H());
    out.out.dby = dp.colwise().sum().transpose();
    Mat dhs(minT, cell->H());
    // Carries the output gradient back to the hidden states: (T x O) times (O x H) gives one row
    // of H values per step.
    dhs.noalias() = dp * (*Wy);
    CellBackward cb;
    cell->backward(dhs, cache, nullptr, nullptr, minT, cb);
    out.cell = std::move(cb.grads);
    out.dx = std::move(cb.dx);
}

// Treats the four gradients as one long vector, so a single factor in update scales them all and
// keeps their direction.
double grad_norm(const CellGrads& cg, const OutGrads& og) {
    return std::sqrt(cg.dW.squaredNorm() + cg.db.squaredNorm() + og.dWy.squaredNorm() + og.dby.squaredNorm());
}

bool LSTMNetwork::update(CellGrads& cg, OutGrads& og, double lr, double max_norm) {
    LockSet parts({cell.get()}, LockSet::Exclusive);
    check_head();
    LSTMCell& c = *cell;
    // All shapes are compared before a parameter changes, so a throw here leaves the network as it
    // was.
    if (cg.dW.rows() != c.W.rows() || cg.dW.cols() != c.W.cols() || cg.db.size() != c.b.size() ||
        og.dWy.rows() != Wy->rows() || og.dWy.cols() != Wy->cols() || og.dby.size() != by.size())
        throw ValueError("gradient shapes do not match the network's parameters");
    const double total = grad_norm(cg, og);
    if (!std::isfinite(total)) {
        // A non-finite gradient would be written into the shared weights for good.
        io::print("[⚠️] LSTM gradient norm is not finite — update skipped to keep the weights intact");
        return false;
    }
    // A norm of 20 with max_norm = 5 gives about 0.25 and scales the caller's gradients in place;
    // a norm of 2 gives about 2.5 and changes nothing. The small constant keeps the division
    // defined for a zero gradient.
    const double coef = max_norm / (total + 1e-6);
    if (coef < 1.0) {
        cg.dW *= coef;
        cg.db *= coef;
        og.dWy *= coef;
        og.dby *= coef;
    }
    c.W -= lr * cg.dW;
    c.b -= lr * cg.db;
    *Wy -= lr * og.dWy;
    by -= lr * og.dby;
    return true;
}

double LSTMNetwork::train_step(const NdArray& x_seq, const Vec& targets, double lr, std::optional<double> AMR,
                               bool log_grad_health, Mat* preds_out) {
    LockSet parts({cell.get()}, LockSet::Exclusive);
    double amr;
    if (AMR) {
        amr = *AMR;
    } else {
        // The logistic function brings the encoder's value into 0 to 1: a value of 0 gives 0.5,
        // which halves the reported loss.
        amr = 1.0 / (1.0 + std::exp(-need_pipeline(pipeline, "QVR_Encoder")->qvr(x_seq)));
    }
    // The two scratch members are overwritten by each step and keep their storage, so only one
    // train_step may run on a network at a time.
    forward(x_seq, scratch_f_);
    LossResult lr_ = loss_mse(scratch_f_.preds, targets, amr);
    backward(lr_.dpreds, scratch_f_.cell.hs, scratch_f_.cell.cache, scratch_b_);
    if (log_grad_health) {
        // This is the norm before clipping, so the history can go far above the limit of 5 that
        // the update below applies.
        grad_norm_history.push_back(grad_norm(scratch_b_.cell, scratch_b_.out));
        const std::size_t n = grad_norm_history.size();
        if (n >= 10) {
            double s = 0;
            // Averages the newest ten entries only: with n = 12 these are indices 2 to 11.
            for (std::size_t k = n - 10; k < n; ++k) s += grad_norm_history[k];
            double mean = s / 10.0;
            if (mean < 1e-6)
                io::print("[⚠️] LSTM gradient norm near-zero for 10 steps — possible vanishing gradient, training may "
                          "have stalled!");
            else if (mean > 100.0)
                io::print("[⚠️] LSTM gradient norm consistently large — clipping is doing heavy lifting, consider "
                          "lowering learning rate!");
        }
    }
    if (preds_out) *preds_out = scratch_f_.preds;
    // The result is not passed on: if a non-finite norm makes update skip, the caller still gets
    // the loss and the weights stay unchanged.
    update(scratch_b_.cell, scratch_b_.out, lr, 5.0);
    return lr_.loss;
}

}  // namespace vk::lstm
