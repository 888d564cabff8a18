/*
 * Runs a list of layers as one network. A forward pass may add input noise, feeds the layers in
 * order and reduces the last one's trace over time to (batch, classes) logits; the backward pass
 * spreads a logit gradient over the steps again and walks the layers in reverse. NetState links
 * the two: net_backward reads the trace net_forward left there, so it must follow it, with the
 * same reduction. Around this pair stand a training step, repeated evaluation passes, firing-rate
 * reports and threshold control, and LockSet takes a group of mutexes in one fixed order.
 */
#include "spiking/network.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "spiking/confidence.hpp"
#include "spiking/optim.hpp"

namespace vk::spiking {

// ---- adapters ---------------------------------------------------------------------------------------------

namespace {

// Borrows the array's memory without copying, so a change made through the Buf lands in the layer.
// The Buf must not outlive the array's buffer.
Buf own_buf(Array& a) {
    Buf b;
    b.p = a.data();
    b.shape = a.shape;
    return b;
}

// The slot list is local, but the entries pushed to out refer to the layer's own arrays, so they
// stay good after it is gone.
template <class Core> void core_params(Core& c, std::vector<ParamRef>& out) {
    std::vector<ParamSlot> slots;
    c.slots(slots);
    for (auto& s : slots) out.push_back({s.name, own_buf(*s.param), own_buf(*s.grad), false});
}

template <class Core> void core_grads(Core& c, std::vector<GradRef>& out) {
    std::vector<ParamSlot> slots;
    c.slots(slots);
    for (auto& s : slots) out.push_back({s.name, own_buf(*s.grad)});
}

}  // namespace

void LIFAdapter::params(std::vector<ParamRef>& out) { core_params(*core_, out); }
void LIFAdapter::grads(std::vector<GradRef>& out) { core_grads(*core_, out); }
std::optional<double> LIFAdapter::firing_rate() {
    // Before the first forward pass there is no spike history, so there is no rate to report,
    // which is different from a rate of 0.
    if (!core_->cache) return std::nullopt;
    return mean_of(core_->cache->spike_hist);
}

void ReadoutAdapter::params(std::vector<ParamRef>& out) { core_params(*core_, out); }
void ReadoutAdapter::grads(std::vector<GradRef>& out) { core_grads(*core_, out); }
std::optional<double> ReadoutAdapter::firing_rate() {
    if (!core_->cache_input) return std::nullopt;
    throw KeyError("'spike_hist'");  // a readout's cache holds its input only
}

// ---- reductions -----------------------------------------------------------------------------------------

Reduction Reduction::parse(const std::string& s) {
    // An unknown name is not refused here. Its text is kept, and the error comes when a trace is
    // reduced or a gradient expanded.
    Reduction r;
    r.text = s;
    r.kind = s == "mean" ? Mean : s == "last" ? Last : s == "max" ? Max : Unknown;
    return r;
}

namespace {

[[noreturn]] void unknown_mode(const Reduction& mode) { throw ValueError("[=] unknown readout_reduction " + mode.text); }

void check_trace(const Array& mem) {
    if (mem.ndim() != 3)
        throw ValueError("mem_hist must be a 3-D (time steps, batch, classes) array, got " +
                         std::to_string(mem.ndim()) + "-D");
}

}  // namespace

Array reduce_readout(const Array& mem, const Reduction& mode) {
    check_trace(mem);
    const std::ptrdiff_t T = mem.dim(0), B = mem.dim(1), C = mem.dim(2), BC = B * C;
    const double* m = mem.data();
    switch (mode.kind) {
        case Reduction::Mean: {
            Array out = Array::zeros({B, C});
            for (std::ptrdiff_t t = 0; t < T; ++t)
                for (std::ptrdiff_t i = 0; i < BC; ++i) out.data()[i] += m[t * BC + i];
            // With no time steps this is 0 / 0 and gives NaN, while the two other reductions
            // throw.
            for (std::ptrdiff_t i = 0; i < BC; ++i) out.data()[i] /= double(T);
            return out;
        }
        case Reduction::Last: {
            if (T == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
            Array out = Array::empty({B, C});
            std::copy(m + (T - 1) * BC, m + T * BC, out.data());
            return out;
        }
        case Reduction::Max: {
            if (T == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
            Array out = Array::empty({B, C});
            std::copy(m, m + BC, out.data());
            for (std::ptrdiff_t t = 1; t < T; ++t)
                for (std::ptrdiff_t i = 0; i < BC; ++i) {
                    const double v = m[t * BC + i];
                    double& o = out.data()[i];
                    // A NaN replaces the maximum and then stays, since no later value compares
                    // greater than it.
                    if (v > o || (std::isnan(v) && !std::isnan(o))) o = v;
                }
            return out;
        }
        default: unknown_mode(mode);
    }
}

// The reverse of reduce_readout: it gives each step its share of the logit gradient. Mean spreads
// it evenly, so 0.8 over T = 4 steps is 0.2 per step; Last and Max put all of it on one step.
Array expand_grad(const Array& g, const Array& mem, const Reduction& mode) {
    check_trace(mem);
    const std::ptrdiff_t T = mem.dim(0), B = mem.dim(1), C = mem.dim(2), BC = B * C;
    if (mode.kind == Reduction::Unknown) unknown_mode(mode);
    if (g.shape != Shape{B, C})
        throw ValueError("grad_logits has shape " + shape_text(g.shape) + ", the latest forward pass gave logits of shape " +
                         shape_text({B, C}));
    const double* gs = g.data();
    // The zeros are needed: Last and Max write one step per element and leave the others as they
    // are.
    Array out = Array::zeros({T, B, C});
    double* o = out.data();
    if (mode.kind == Reduction::Mean) {
        for (std::ptrdiff_t t = 0; t < T; ++t)
            for (std::ptrdiff_t i = 0; i < BC; ++i) o[t * BC + i] = gs[i] / double(T);
    } else if (mode.kind == Reduction::Last) {
        if (T == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
        std::copy(gs, gs + BC, o + (T - 1) * BC);
    } else {
        if (T == 0) throw ValueError("attempt to get argmax of an empty sequence");
        const double* m = mem.data();
        for (std::ptrdiff_t i = 0; i < BC; ++i) {
            std::ptrdiff_t best = 0;
            double bv = m[i];
            // Finds the step that reduce_readout took its maximum from. On a tie the earliest
            // wins, so a trace of 1, 3, 3 sends the gradient to step 1, and the first NaN ends the
            // search.
            for (std::ptrdiff_t t = 1; t < T && !std::isnan(bv); ++t) {
                const double v = m[t * BC + i];
                if (v > bv || std::isnan(v)) {
                    bv = v;
                    best = t;
                }
            }
            o[best * BC + i] = gs[i];
        }
    }
    return out;
}

// ---- the network ------------------------------------------------------------------------------------------

void set_mode(NetState& st, LayerList& layers, bool training) {
    st.training = training;
    for (Layer* l : layers) l->set_training(training);
}

Array net_forward(NetState& st, LayerList& layers, const Array& x, const Reduction& mode, npy::Rng* noise) {
    if (layers.empty()) throw IndexError("list index out of range");
    Array h = x;
    // noise is used in training with a positive deviation and not otherwise, so other passes can
    // do without a generator. The sum goes into a new array, which leaves the caller's x
    // unchanged.
    if (st.training && st.input_noise_std > 0) {
        Array n = Array::empty(x.shape);
        noise->normal(0.0, st.input_noise_std, x.shape, n.data());
        const std::size_t sz = n.size();
        for (std::size_t i = 0; i < sz; ++i) n.data()[i] = x.data()[i] + n.data()[i];
        h = std::move(n);
    }
    for (std::size_t i = 0; i + 1 < layers.size(); ++i) h = layers[i]->forward(h);
    Array mem = layers.back()->forward(h);
    // The whole trace is kept, not just the logits: the backward pass needs its shape, and for Max
    // its values.
    st.last_mem_hist = mem;
    return reduce_readout(mem, mode);
}

Array net_backward(NetState& st, LayerList& layers, const Array& grad_logits, const Reduction& mode,
                   bool want_input) {
    if (!st.last_mem_hist) throw no_attribute("SNNNetwork", "_last_mem_hist");
    Array g = expand_grad(grad_logits, *st.last_mem_hist, mode);
    // The index is unsigned, so it is tested before it is lowered: three layers are visited as 2,
    // 1, 0. Layers above the first must give an input gradient, as the layer below needs it; the
    // first gives one on request.
    for (std::size_t i = layers.size(); i-- > 0;) g = layers[i]->backward(g, i > 0 || want_input);
    return g;
}

// The order matters: gradients are cleared first, the penalty is added after the backward pass,
// and clipping comes after both, so its norm covers the penalty too. The optimiser steps last. The
// network is left in training mode.
StepResult train_step(NetState& st, LayerList& layers, const Array& x, Loss& loss_fn, Optimizer& opt,
                      Clipper& clipper, std::optional<double> max_grad_norm, double l2_lambda, const Reduction& mode,
                      npy::Rng* noise) {
    set_mode(st, layers, true);
    opt.zero_grad(layers);
    Array logits = net_forward(st, layers, x, mode, noise);
    auto [loss, grad_logits] = loss_fn(logits);
    if (l2_lambda > 0) loss = loss + 0.5 * l2_lambda * weight_penalty(layers);
    net_backward(st, layers, grad_logits, mode, false);
    if (l2_lambda > 0) add_penalty_grads(layers, l2_lambda);
    if (max_grad_norm) clipper.clip(layers, *max_grad_norm);
    opt.step(layers);
    return {loss, logits};
}

namespace {

// k spike trains of one shape (T, B, F), stacked along the batch axis: (T, k*B, F).
Array stack_batches(const std::vector<Array>& parts) {
    const Shape& one = parts.front().shape;
    if (one.size() != 3) throw ValueError("the encoder must give a 3-D (time steps, batch, features) spike train");
    const std::ptrdiff_t T = one[0], B = one[1], F = one[2], k = std::ptrdiff_t(parts.size());
    Array out = Array::empty({T, k * B, F});
    for (std::ptrdiff_t s = 0; s < k; ++s) {
        if (parts[std::size_t(s)].shape != one) throw ValueError("the encoder gave spike trains of different shapes");
        // A step of the output holds the k trains' rows one after another. With k = 3 and B = 2 a
        // step has 6 rows, so train 1 at step 1 starts at row (1 * 3 + 1) * 2 = 8.
        for (std::ptrdiff_t t = 0; t < T; ++t)
            std::copy(parts[std::size_t(s)].data() + t * B * F, parts[std::size_t(s)].data() + (t + 1) * B * F,
                      out.data() + (t * k + s) * B * F);
    }
    return out;
}

}  // namespace

// Encodes the input anew for each of n_samples passes and returns one probability array per pass,
// in order. Stacking changes how many passes share a forward call, not the number or shape of the
// results.
std::vector<Array> mc_passes(NetState& st, LayerList& layers, const Reduction& mode, npy::Rng* noise,
                             std::int64_t n_samples, double temperature, bool enable_dropout,
                             const std::function<Array()>& encode, bool batch_eval) {
    if (n_samples < 1) throw ValueError("n_samples must be at least 1, got " + std::to_string(n_samples));
    // Remembered so that the mode can be put back on both ways out, normal return and exception.
    const bool was_training = st.training;
    std::vector<Array> probs;
    set_mode(st, layers, enable_dropout);
    try {
        std::int64_t done = 0;
        // With dropout on, a stacked pass would draw one mask for k * B rows at once, so those
        // passes run one at a time.
        if (batch_eval && !enable_dropout) {
            // Stacks of at most about 4M input elements each.
            while (done < n_samples - 1) {
                std::vector<Array> parts{encode()};
                // Counted as at least 1, so an empty spike train does not cause a division by zero
                // below.
                const std::size_t per = std::max<std::size_t>(parts.front().size(), 1);
                // With 65536 elements per train, 4194304 / 65536 = 64 trains fit in a stack. A
                // train larger than the limit still goes through, alone.
                const std::int64_t room = std::max<std::int64_t>(1, std::int64_t((std::size_t(1) << 22) / per));
                while (std::int64_t(parts.size()) < std::min(room, n_samples - 1 - done)) parts.push_back(encode());
                const std::ptrdiff_t k = std::ptrdiff_t(parts.size());
                Array z = net_forward(st, layers, stack_batches(parts), mode, noise);
                // The trains were stacked along the batch axis, so the logits split into k runs of
                // B rows, in encoding order.
                const std::ptrdiff_t B = z.dim(0) / k, C = z.dim(1);
                for (std::ptrdiff_t s = 0; s < k; ++s) {
                    Array part = Array::empty({B, C});
                    std::copy(z.data() + s * B * C, z.data() + (s + 1) * B * C, part.data());
                    probs.push_back(softmax_probs(part, temperature));
                }
                done += k;
                check_interrupt();
            }
        }
        // Runs all samples when nothing was stacked, otherwise the last one. That final pass is
        // always unstacked, so the trace and layer caches left behind have the plain batch size.
        for (; done < n_samples; ++done) {
            probs.push_back(softmax_probs(net_forward(st, layers, encode(), mode, noise), temperature));
            check_interrupt();
        }
    } catch (...) {
        set_mode(st, layers, was_training);
        throw;
    }
    set_mode(st, layers, was_training);
    return probs;
}

// On a tie the lowest class index wins, and the first NaN in a row is taken as its maximum. A 1-D
// array counts as having no classes, so it throws unless it is empty.
std::vector<std::int64_t> argmax_rows(const Array& m) {
    const std::ptrdiff_t B = m.dim(0), C = m.ndim() > 1 ? m.dim(1) : 0;
    if (C == 0 && B > 0) throw ValueError("attempt to get argmax of an empty sequence");
    std::vector<std::int64_t> out(static_cast<std::size_t>(B));
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        const double* r = m.data() + b * C;
        std::ptrdiff_t best = 0;
        for (std::ptrdiff_t c = 1; c < C && !std::isnan(r[best]); ++c)
            if (r[c] > r[best] || std::isnan(r[c])) best = c;
        out[std::size_t(b)] = best;
    }
    return out;
}

// The last layer, the readout position, is left out. Layers without a rate are skipped, so a
// position in the result need not match a position in the list.
std::vector<double> firing_rates(LayerList& layers) {
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < layers.size(); ++i)
        if (auto r = layers[i]->firing_rate()) out.push_back(*r);
    return out;
}

// ---- homeostasis --------------------------------------------------------------------------------------

void Homeostasis::step(LIFLayer& layer) const {
    // Raises the threshold of a layer that fires above the target rate and lowers it below, in
    // proportion to the relative error. Without a forward pass there is no rate to go by.
    if (!layer.cache) return;
    const double rate = mean_of(layer.cache->spike_hist);
    const double err = rate - target_rate;
    // The lower bound prevents a division by zero when the target rate is 0.
    const double floor = 1e-6 > target_rate ? 1e-6 : target_rate;  // Python's max(target_rate, 1e-6)
    double scale = std::abs(err) / floor;
    if (1.0 < scale) scale = 1.0;  // Python's min(scale, 1.0)
    const double sign = std::isnan(err) ? err : err > 0 ? 1.0 : err < 0 ? -1.0 : 0.0;
    // With a target of 0.1, a rate of 0.15 and an adjust_rate of 0.01, scale is 0.5 and a
    // threshold of 1 becomes 1.005. As scale is at most 1, one call changes it by no more than the
    // fraction adjust_rate.
    double thr = layer.threshold * (1.0 + (adjust_rate * sign) * scale);
    // a + b is NaN if either operand is, whereas the result of std::max would depend on their
    // order. A NaN rate therefore shows up in the threshold and is not hidden by the limits.
    auto np_max = [](double a, double b) { return std::isnan(a) || std::isnan(b) ? a + b : std::max(a, b); };
    auto np_min = [](double a, double b) { return std::isnan(a) || std::isnan(b) ? a + b : std::min(a, b); };
    layer.threshold = np_min(np_max(thr, min_threshold), max_threshold);
}

// ---- locks ------------------------------------------------------------------------------------------------

void LockSet::lock() {
    // Sorting gives all callers the same order, so two threads with overlapping sets cannot each
    // wait for a mutex the other holds. It also puts duplicates side by side, as std::unique
    // needs, so a mutex listed twice is locked once.
    std::sort(mu_.begin(), mu_.end());
    mu_.erase(std::unique(mu_.begin(), mu_.end()), mu_.end());
    for (auto* m : mu_) {
        m->lock();
        // Raised after the lock is taken, so the destructor releases exactly the mutexes held, in
        // reverse order.
        ++held_;
    }
}

LockSet::~LockSet() {
    while (held_) mu_[--held_]->unlock();
}

}  // namespace vk::spiking
