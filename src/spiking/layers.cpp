/*
 * Computes fully connected spiking layers over (time, batch, features) arrays, forward in time and
 * back through it, plus the surrogate slopes, weight draw and dropout they use. A forward pass
 * turns the input into weighted currents, integrates them step by step, and keeps what the
 * backward pass will read. Backward walks from the last step to the first, builds one membrane
 * gradient per step and neuron, and passes these rows to the shared finish_backward, unless a
 * readout gradient is constant over time, which takes a shorter route. A backward call therefore
 * belongs to the latest forward of the same object. Batch rows do not depend on each other, so the
 * recurrences can be split by row but not by step.
 */
#include "spiking/layers.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "core/sizes.hpp"
#include "core/errors.hpp"
#include "core/simd.hpp"
#include "kernels/gemm.hpp"
#include "spiking/products.hpp"

namespace vk::spiking {

// The slope is largest at x = 0, where it is alpha / (2 + eps). Here eps sits in the denominator,
// while fast_sigmoid_slope adds it to the result, so this one falls towards 0 far from the
// threshold. With alpha = 2 and eps = 0 it is 1 at x = 0 and 0.5 where v reaches 1.
double atan_slope(double x, double alpha, double eps) {
    const double v = (std::numbers::pi / 2.0) * alpha * x;
    return alpha / (2.0 * (1.0 + v * v) + eps);
}

namespace {
// The result is a new array whose buffer starts without set values; the loop writes all n of them,
// and x stays unchanged.
template <class F> Array map_elements(const Array& x, F&& f) {
    Array out = Array::empty(x.shape);
    const std::size_t n = x.size();
    const double* in = x.data();
    double* o = out.data();
    for (std::size_t i = 0; i < n; ++i) o[i] = f(in[i]);
    return out;
}
}  // namespace

// Zero counts as firing, so a membrane exactly at the threshold gives 1.0. NaN fails the
// comparison and gives 0.0.
Array heaviside(const Array& x) { return map_elements(x, [](double v) { return v >= 0.0 ? 1.0 : 0.0; }); }
Array fast_sigmoid_surrogate(const Array& x, double k, double eps) {
    return map_elements(x, [=](double v) { return fast_sigmoid_slope(v, k, eps); });
}
Array atan_surrogate(const Array& x, double alpha, double eps) {
    return map_elements(x, [=](double v) { return atan_slope(v, alpha, eps); });
}

Array init_weights(std::int64_t fan_in, std::int64_t fan_out, double weight_scale, npy::Rng& rng) {
    // Floating-point division by zero would not stop here by itself: it would give an infinite
    // limit for the draw below.
    if (fan_in == 0) throw ZeroDivisionError("float division by zero");
    // With weight_scale = 1 and fan_in = 100 the limit is 0.1; more inputs give smaller weights,
    // so the summed current keeps a similar spread.
    const double limit = weight_scale * std::sqrt(1.0 / double(fan_in));
    Array w = Array::empty({fan_in, fan_out});
    rng.uniform(-limit, limit, w.shape, w.data());
    return w;
}

double mean_of(const Array& a) {
    const std::size_t n = a.size();
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a.data()[i];
    return s / double(n);
}

namespace {

// One step of the LIF recurrence: v = decay * v_prev + I - s_prev * threshold
// (I already in mem), s = [v - threshold >= 0].
VK_LEVELS(void, forward_step, (const double* __restrict mp, const double* __restrict sp, double* __restrict mt,
          double* __restrict st, std::ptrdiff_t n, double dec, double thr), (mp, sp, mt, st, n, dec, thr)) {
    // mt comes in holding the step's current and goes out holding its membrane, so it is read
    // before it is overwritten. Reset is by subtraction, not to zero: with dec = 0.9, thr = 1, a
    // previous membrane of 1.2 that spiked and a current of 0.3, v = 1.08 + 0.3 - 1 = 0.38 and
    // there is no spike.
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = (dec * mp[i] + mt[i]) - sp[i] * thr;
        mt[i] = v;
        st[i] = (v - thr >= 0.0) ? 1.0 : 0.0;
    }
}

// One step of the LIF backward recurrence with the fast-sigmoid slope:
// out = (g - G * thr) * slope(m - thr) + G * decay, G the next step's result.
VK_LEVELS(void, backward_step_fast, (const double* __restrict g, const double* __restrict m,
          const double* __restrict next, double* __restrict out, std::ptrdiff_t n, double thr, double dec, double k,
          double eps), (g, m, next, out, n, thr, dec, k, eps)) {
    // G reaches this step along two paths: through the spike, whose reset lowers the next membrane
    // by thr, and through the decay of the membrane itself. With g = 0.5, G = 0.2, thr = 1, a
    // slope of 0.4 and dec = 0.9 the result is (0.5 - 0.2) * 0.4 + 0.18 = 0.3.
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double G = next[i];
        out[i] = (g[i] - G * thr) * fast_sigmoid_slope(m[i] - thr, k, eps) + G * dec;
    }
}

// The number of axes is tested first, because the second test reads axis 2.
void check_input(const Array& x, std::int64_t in_features, const char* what) {
    if (x.ndim() != 3)
        throw ValueError(std::string(what) + " must be a 3-D (time steps, batch, features) array, got " +
                         std::to_string(x.ndim()) + "-D");
    if (x.dim(2) != in_features)
        throw ValueError(std::string(what) + " has " + std::to_string(x.dim(2)) +
                         " features per step, the layer takes in_features=" + std::to_string(in_features));
}

// The shapes must match exactly, with no broadcasting: the backward loops index the gradient as a
// flat run of T * B * O values.
void check_grad(const Array& g, const Shape& expected, const char* layer) {
    if (g.shape != expected)
        throw ValueError(std::string(layer) + ".backward: the gradient has shape " + shape_text(g.shape) +
                         ", the latest forward pass produced " + shape_text(expected));
}

}  // namespace

// ---- LIF dense layer ----------------------------------------------------------------------------------

DenseParams::DenseParams(std::int64_t in, std::int64_t out, double weight_scale, bool bias, npy::Rng& rng)
    : in_features(in), out_features(out), use_bias(bias) {
    checked_elements("layer weights", {in, out});
    W = init_weights(in, out, weight_scale, rng);
    // The gradients exist from the start, so slots() can hand out valid buffers before the first
    // backward pass.
    grad_W = Array::zeros(W.shape);
    if (use_bias) {
        b = Array::zeros({out});
        grad_b = Array::zeros({out});
    }
}

// The slots point at members of this object, so a list must not be used after the layer is gone.
void DenseParams::slots(std::vector<ParamSlot>& out) {
    out.push_back({"W", &W, &grad_W});
    if (use_bias) out.push_back({"b", &b, &grad_b});
}

// gm is read as T * B rows of out_features values. Time and batch can be folded into one row axis
// because the same weights serve all steps.
Array DenseParams::finish_backward(const Array& input, const double* gm, bool want_input) {
    weight_grads(input, gm, grad_W, use_bias ? &grad_b : nullptr);
    if (!want_input) return Array();
    Array gin = reuse_or_new(spare_grad_in_, input.shape);
    input_grads(gm, input.dim(0) * input.dim(1), W, gin.data());
    // The layer keeps its own hold on the buffer it returns. The next call can write into it again
    // only if the caller has let go by then; otherwise it gets a new one.
    spare_grad_in_ = gin;
    return gin;
}

LIFLayer::LIFLayer(std::int64_t in, std::int64_t out, double decay_, double threshold_, double weight_scale,
                   bool bias, npy::Rng& rng)
    : DenseParams(in, out, weight_scale, bias, rng), decay(decay_), threshold(threshold_) {}

// First the currents go into mem, then the recurrence turns them into membranes in place and fills
// spk. The native step does this per block of rows, a host step on the whole batch at once.
Array LIFLayer::forward(const Array& x, const SpikeFns& fns, bool record_rate) {
    check_input(x, in_features, "input_spikes");
    const std::ptrdiff_t T = x.dim(0), B = x.dim(1), O = out_features, BO = B * O;
    Array mem, spk;
    // With a host step the old cache must stay whole during the pass, since the callable may throw
    // halfway or look at the earlier histories. New buffers are then written, and the cache is
    // replaced at the end.
    if (cache && !fns.step) {  // nothing can fail once the buffers are being written
        mem = reuse_or_new(cache->mem_hist, {T, B, O});
        spk = reuse_or_new(cache->spike_hist, {T, B, O});
    } else {
        mem = Array::empty({T, B, O});
        spk = Array::empty({T, B, O});
    }
    const double dec = decay, thr = threshold;
    double* m = mem.data();
    double* s = spk.data();
    const std::ptrdiff_t F = in_features;
    // The tests for zero sizes come before worth_it, so it is not asked about an empty input.
    const bool fused = !fns.step && F && O >= 4 && T * B && RowCurrents::worth_it(x.data(), T * B, F);
    if (!fused) input_currents(x, W, use_bias ? &b : nullptr, m);
    if (!fns.step) {
        // v = decay * v + I - s_prev * threshold; s = [v - threshold >= 0], batch row blocks in parallel.
        // Fused: each block's currents of a step are computed just before its step, while in cache.
        const std::vector<double> zeros(static_cast<std::size_t>(BO), 0.0);  // the state before step 0
        // Built once before the parallel section; the row blocks share it.
        std::optional<RowCurrents> cur;
        if (fused) cur.emplace(W, use_bias ? &b : nullptr);
        // The second argument follows the work: T * BO outputs, times F when the blocks also
        // compute their currents, times 4 when just the recurrence is left.
        gemm::parallel_rows(B, double(T) * double(BO) * (fused ? double(F) : 4.0), [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
            // A block of up to 32 rows runs through all T steps before the next one starts. A
            // range of 0 to 70 is cut into 0-32, 32-64 and 64-70, the last trimmed by the min.
            for (std::ptrdiff_t c0 = b0; c0 < b1; c0 += 32) {
                const std::ptrdiff_t c1 = std::min(b1, c0 + 32), i0 = c0 * O, n = (c1 - c0) * O;
                for (std::ptrdiff_t t = 0; t < T; ++t) {
                    // This has to come before forward_step, which expects the step's currents in
                    // the row it overwrites.
                    if (fused) cur->rows(x.data() + (t * B + c0) * F, c1 - c0, m + t * BO + i0);
                    // At step 0 both previous rows are the zeros, so the same kernel serves the
                    // first step without a special case.
                    const double* mp = t ? m + (t - 1) * BO : zeros.data();
                    const double* sp = t ? s + (t - 1) * BO : zeros.data();
                    forward_step(mp + i0, sp + i0, m + t * BO + i0, s + t * BO + i0, n, dec, thr);
                }
            }
        });
    } else {
        std::vector<double> shifted(static_cast<std::size_t>(BO));
        for (std::ptrdiff_t t = 0; t < T; ++t) {
            double* mt = m + t * BO;
            for (std::ptrdiff_t i = 0; i < BO; ++i) {
                const double vp = t ? mt[i - BO] : 0.0, sp = t ? s[(t - 1) * BO + i] : 0.0;
                // Grouped as in forward_step: floating-point addition is not associative, and
                // another grouping could push a value across the threshold.
                mt[i] = (dec * vp + mt[i]) - sp * thr;
                shifted[std::size_t(i)] = mt[i] - thr;
            }
            // The callable has to fill the whole B x O block of spikes, because the next step
            // reads it for the reset.
            fns.step(shifted.data(), s + t * BO, B, O);
        }
    }
    // Set once all steps are done, so a host step that throws leaves the previous cache, and the
    // backward pass that belongs to it, as they were.
    cache = Cache{x, mem, spk};
    if (record_rate) {
        // The rate is kept per output neuron, averaged over steps and batch: 5 spikes in T = 10
        // steps of B = 2 rows give 0.25. With no rows at all it is 0 / 0, NaN.
        Array rate = Array::zeros({O});
        for (std::ptrdiff_t r = 0; r < T * B; ++r)
            for (std::ptrdiff_t o = 0; o < O; ++o) rate.data()[o] += s[r * O + o];
        for (std::ptrdiff_t o = 0; o < O; ++o) rate.data()[o] /= double(T * B);
        last_firing_rate = std::move(rate);
    }
    return spk;
}

// Applies the recurrence of backward_step_fast from the last step to the first. The surrogate
// slope stands in for the derivative of the step, which is zero everywhere but at the threshold.
Array LIFLayer::backward(const Array& grad, const SpikeFns& fns, bool want_input) {
    if (!cache) throw TypeError("LIFDenseLayer.backward needs a forward pass first (the layer has no cache)");
    const Cache& c = *cache;  // held by value below: a host callable may run another pass meanwhile
    // The reference c must not be used after this line: a forward pass started by a host slope
    // would replace the cache it points into.
    Array input = c.input, mem = c.mem_hist;
    check_grad(grad, mem.shape, "LIFDenseLayer");
    const std::ptrdiff_t T = mem.dim(0), B = mem.dim(1), O = out_features, BO = B * O;
    // A host slope may run another pass of this layer meanwhile: it gets a buffer of its own.
    std::vector<double> own;
    std::vector<double>& gm = fns.slope == SpikeFns::Slope::Host ? own : scratch_;
    // Values of an earlier pass may remain after the resize. That does no harm, since the loops
    // write a step's row before the step below reads it.
    gm.resize(static_cast<std::size_t>(T * BO));
    const double dec = decay, thr = threshold;
    const double* g = grad.data();
    const double* mh = mem.data();
    double* out = gm.data();
    if (fns.slope != SpikeFns::Slope::Host) {
        const bool fast = fns.slope == SpikeFns::Slope::FastSigmoid;
        const double eps = fns.eps, prm = fns.param;
        // A worker touches its own columns i0 to i1 of all steps, so no two workers write the same
        // element.
        gemm::parallel_rows(B, double(T) * double(BO) * 8.0, [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
            const std::ptrdiff_t i0 = b0 * O, i1 = b1 * O;
            for (std::ptrdiff_t t = T - 1; t >= 0; --t) {
                const double* gt = g + t * BO;
                const double* mt = mh + t * BO;
                double* ot = out + t * BO;
                // The last step has no successor, so G is zero here and the row at ot + BO, which
                // would lie past the buffer, is not read.
                if (t + 1 == T) {
                    for (std::ptrdiff_t i = i0; i < i1; ++i) {
                        const double x = mt[i] - thr;
                        const double sg = fast ? fast_sigmoid_slope(x, prm, eps) : atan_slope(x, prm, eps);
                        ot[i] = (gt[i] - 0.0 * thr) * sg + 0.0 * dec;
                    }
                } else if (fast) {
                    // The next step's row was finished in the previous turn of the loop. It lies
                    // BO values further on, so it does not overlap the row being written, as
                    // __restrict requires.
                    backward_step_fast(gt + i0, mt + i0, ot + BO + i0, ot + i0, i1 - i0, thr, dec, prm, eps);
                } else {
                    for (std::ptrdiff_t i = i0; i < i1; ++i) {
                        const double G = ot[i + BO];
                        ot[i] = (gt[i] - G * thr) * atan_slope(mt[i] - thr, prm, eps) + G * dec;
                    }
                }
            }
        });
    } else {
        // The host slope sees one B x O block at a time, last step first; both buffers are
        // refilled for each step.
        std::vector<double> shifted(static_cast<std::size_t>(BO)), sg(static_cast<std::size_t>(BO));
        for (std::ptrdiff_t t = T - 1; t >= 0; --t) {
            for (std::ptrdiff_t i = 0; i < BO; ++i) shifted[std::size_t(i)] = mh[t * BO + i] - thr;
            fns.host_slope(shifted.data(), sg.data(), B, O);
            for (std::ptrdiff_t i = 0; i < BO; ++i) {
                const double G = t + 1 < T ? out[(t + 1) * BO + i] : 0.0;
                out[t * BO + i] = (g[t * BO + i] - G * thr) * sg[std::size_t(i)] + G * dec;
            }
        }
    }
    return finish_backward(input, out, want_input);
}

// ---- readout --------------------------------------------------------------------------------------------

ReadoutLayer::ReadoutLayer(std::int64_t in, std::int64_t out, double decay_, double weight_scale, bool bias,
                           npy::Rng& rng)
    : DenseParams(in, out, weight_scale, bias, rng), decay(decay_) {}

// A leaky sum with no spikes and no reset. With decay 0.5 and a current of 1 at each step the
// trace runs 1, 1.5, 1.75.
Array ReadoutLayer::forward(const Array& x) {
    check_input(x, in_features, "input_spikes");
    const std::ptrdiff_t T = x.dim(0), B = x.dim(1), O = out_features, BO = B * O;
    Array trace = reuse_or_new(spare_trace_, {T, B, O});
    double* m = trace.data();
    const std::ptrdiff_t F = in_features;
    const bool fused = F && O >= 4 && T * B && RowCurrents::worth_it(x.data(), T * B, F);
    if (!fused) input_currents(x, W, use_bias ? &b : nullptr, m);
    std::optional<RowCurrents> cur;
    if (fused) cur.emplace(W, use_bias ? &b : nullptr);
    const double dec = decay;
    // mem = decay * mem + I, batch row blocks in parallel; fused: the block's currents just before its step.
    gemm::parallel_rows(B, double(T) * double(BO) * (fused ? double(F) : 2.0), [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
        for (std::ptrdiff_t c0 = b0; c0 < b1; c0 += 32) {
            const std::ptrdiff_t c1 = std::min(b1, c0 + 32), i0 = c0 * O, i1 = c1 * O;
            for (std::ptrdiff_t t = 0; t < T; ++t) {
                double* mt = m + t * BO;
                if (fused) cur->rows(x.data() + (t * B + c0) * F, c1 - c0, mt + i0);
                // Step 0 has no row BO values before it, so the previous membrane is written as
                // 0.0 instead of being read.
                if (t == 0)
                    for (std::ptrdiff_t i = i0; i < i1; ++i) mt[i] = dec * 0.0 + mt[i];
                else
                    for (std::ptrdiff_t i = i0; i < i1; ++i) mt[i] = dec * mt[i - BO] + mt[i];
            }
        }
    });
    // The input is enough for the backward pass: the recurrence is linear, so its gradient does
    // not depend on the trace.
    cache_input = x;
    spare_trace_ = trace;
    return trace;
}

Array ReadoutLayer::backward(const Array& grad, bool want_input) {
    if (!cache_input) throw TypeError("ReadoutLayer.backward needs a forward pass first (the layer has no cache)");
    Array input = *cache_input;
    check_grad(grad, {input.dim(0), input.dim(1), out_features}, "ReadoutLayer");
    const std::ptrdiff_t T = input.dim(0), B = input.dim(1), F = in_features, O = out_features, BO = B * O;
    const double dec = decay;
    const double* g = grad.data();
    // A gradient that is the same at every step (the mean over time gives one):
    // the membrane gradient of step t is c_t * g with c_t = 1 + decay * c_(t+1), so
    // the weight and input gradients need one (B, F) weighted sum of the input
    // instead of products over all T*B rows.
    bool constant = T > 1;
    // Each step is compared with step 0 and the search ends at the first difference. A NaN is not
    // equal to itself, so a gradient holding one goes the general way.
    for (std::ptrdiff_t t = 1; t < T && constant; ++t) constant = std::equal(g, g + BO, g + t * BO);
    if (constant) {
        std::vector<double> c(static_cast<std::size_t>(T));
        // Filled from the last step back, as c_t needs c_(t+1). With decay 0.5 and T = 3 the
        // weights are 1.75, 1.5 and 1.
        for (std::ptrdiff_t t = T - 1; t >= 0; --t) c[std::size_t(t)] = 1.0 + (t + 1 < T ? c[std::size_t(t + 1)] : 0.0) * dec;
        // Cleared, not just resized, because the loop below adds into it.
        scratch_.assign(static_cast<std::size_t>(B * F), 0.0);
        double* hc = scratch_.data();  // sum_t c_t * input[t], (B, F)
        const double* x = input.data();
        for (std::ptrdiff_t t = 0; t < T; ++t) {
            const double ct = c[std::size_t(t)];
            const double* xt = x + t * B * F;
            for (std::ptrdiff_t i = 0; i < B * F; ++i) hc[i] += ct * xt[i];
        }
        // hc is (B, F) and enters transposed, so its product with the (B, O) gradient has the (F,
        // O) shape of W. The first B rows of g stand for all steps.
        gemm::MatArg a{hc, B, F, true};
        gemm::matmul_ld(a, F, {g, B, O}, O, grad_W.data(), O);
        if (use_bias) {
            // The bias gradient sums c_t * g over steps and batch, so g is summed over the batch
            // once and scaled by the sum of c: 4.25 for the weights 1.75, 1.5 and 1.
            double csum = 0.0;
            for (double v : c) csum += v;
            double* gb = grad_b.data();
            std::fill(gb, gb + O, 0.0);
            for (std::ptrdiff_t bb = 0; bb < B; ++bb)
                for (std::ptrdiff_t o = 0; o < O; ++o) gb[o] += g[bb * O + o];
            for (std::ptrdiff_t o = 0; o < O; ++o) gb[o] *= csum;
        }
        if (!want_input) return Array();
        Array gin = Array::empty(input.shape);
        // The input gradient of step t is c_t times the same (B, F) product, so the weights are
        // applied once and the result is scaled T times.
        std::vector<double> gw(static_cast<std::size_t>(B * F));
        input_grads(g, B, W, gw.data());
        double* gi = gin.data();
        for (std::ptrdiff_t t = 0; t < T; ++t) {
            const double ct = c[std::size_t(t)];
            for (std::ptrdiff_t i = 0; i < B * F; ++i) gi[t * B * F + i] = ct * gw[std::size_t(i)];
        }
        return gin;
    }
    scratch_.resize(static_cast<std::size_t>(T * BO));
    double* out = scratch_.data();
    // The general case: the membrane gradient is the step's own gradient plus decay times that of
    // the next step, hence the walk from the end.
    for (std::ptrdiff_t t = T - 1; t >= 0; --t) {
        double* ot = out + t * BO;
        const double* gt = g + t * BO;
        if (t + 1 < T)
            for (std::ptrdiff_t i = 0; i < BO; ++i) ot[i] = gt[i] + ot[i + BO] * dec;
        else
            for (std::ptrdiff_t i = 0; i < BO; ++i) ot[i] = gt[i] + 0.0 * dec;
    }
    return finish_backward(input, out, want_input);
}

// ---- spike dropout -------------------------------------------------------------------------------------

DropoutLayer::DropoutLayer(double p_) : p(p_) {
    // Written as a negated range test so that NaN is refused too. p = 1 is excluded because the
    // kept values are divided by 1 - p.
    if (!(0.0 <= p && p < 1.0)) throw AssertionError("");
}

Array DropoutLayer::forward(const Array& x, npy::Rng* rng) {
    // An inactive pass hands back the input itself and clears the mask, which tells backward to
    // pass its gradient through. rng is not touched, so it may be null here.
    if (!training || p == 0.0) {
        mask.reset();
        return x;
    }
    if (x.ndim() != 3)
        throw ValueError("input_spikes must be a 3-D (time steps, batch, features) array, got " +
                         std::to_string(x.ndim()) + "-D");
    const std::ptrdiff_t T = x.dim(0), B = x.dim(1), F = x.dim(2), BF = B * F;
    // One mask serves all time steps: an input dropped for a batch row stays dropped for the whole
    // sequence.
    Array m = Array::empty({1, B, F});
    rng->random(m.shape, m.data());
    const double scale = 1.0 - p;
    // Kept elements are scaled up so that the expected value stays the same. With p = 0.2 a draw
    // of 0.35 gives 1 / 0.8 = 1.25 and a draw of 0.1 gives 0.
    for (std::ptrdiff_t i = 0; i < BF; ++i) m.data()[i] = (m.data()[i] >= p ? 1.0 : 0.0) / scale;
    Array y = reuse_or_new(spare_out_, x.shape);
    spare_out_ = y;
    const double* xs = x.data();
    for (std::ptrdiff_t t = 0; t < T; ++t)
        for (std::ptrdiff_t i = 0; i < BF; ++i) y.data()[t * BF + i] = xs[t * BF + i] * m.data()[i];
    mask = std::move(m);
    return y;
}

// Multiplies by the mask of the latest active pass. The mask has no time axis, so batch and
// features are checked against it while the number of steps is taken from g.
Array DropoutLayer::backward(const Array& g) {
    if (!mask) return g;
    const std::ptrdiff_t B = mask->dim(1), F = mask->dim(2), BF = B * F;
    if (g.ndim() != 3 || g.dim(1) != B || g.dim(2) != F)
        throw ValueError("SpikeDropout.backward: the gradient has shape " + shape_text(g.shape) +
                         ", the latest forward pass used a mask of shape " + shape_text(mask->shape));
    const std::ptrdiff_t T = g.dim(0);
    Array y = reuse_or_new(spare_grad_, g.shape);
    spare_grad_ = y;
    for (std::ptrdiff_t t = 0; t < T; ++t)
        for (std::ptrdiff_t i = 0; i < BF; ++i) y.data()[t * BF + i] = g.data()[t * BF + i] * mask->data()[i];
    return y;
}

}  // namespace vk::spiking
