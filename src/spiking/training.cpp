/*
 * Summarises spiking layers, pre-trains a layer's weights with a spike-timing rule and runs the
 * supervised epochs. The report functions only read their arrays, while the two training loops
 * change the layer or network they are given in place. Both loops gather rows with take_rows, turn
 * them into spikes and feed those to the network code. The order of draws from the passed
 * generator decides the results, so moving or adding one changes what later steps see. Interrupts
 * are polled between steps, after a weight update has finished.
 */
#include "spiking/training.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "spiking/encoders.hpp"
#include "spiking/losses.hpp"

namespace vk::spiking {

// ---- reports -----------------------------------------------------------------------------------------------

LayerFiringStats firing_stats(const Array& sh, double threshold, double dead_thresh, double saturated_thresh) {
    if (sh.ndim() != 3) throw ValueError("spike_hist must be 3-D (time steps, batch, neurons)");
    const std::ptrdiff_t R = sh.dim(0) * sh.dim(1), O = sh.dim(2);
    // A minimum needs at least one neuron, and r[0] is read below to start both extremes.
    if (O == 0) throw ValueError("zero-size array to reduction operation minimum which has no identity");
    LayerFiringStats s;
    s.per_neuron_rate = NdArray({O});
    double* r = s.per_neuron_rate.ptr();
    // Time and batch fold into one axis of R rows: a (20, 32, 100) history is summed as 640 rows
    // of 100 neurons.
    for (std::ptrdiff_t i = 0; i < R; ++i)
        for (std::ptrdiff_t o = 0; o < O; ++o) r[o] += sh.data()[i * O + o];
    // With no time steps or an empty batch R is 0, so each rate becomes 0/0 = NaN instead of
    // raising an error.
    for (std::ptrdiff_t o = 0; o < O; ++o) r[o] /= double(R);
    double sum = 0.0;
    s.min_rate = s.max_rate = r[0];
    for (std::ptrdiff_t o = 0; o < O; ++o) {
        sum += r[o];
        // A NaN sticks once met, in the minimum and the maximum alike. For rates 0.2, NaN, 0.1 the
        // second makes the minimum NaN, and the third cannot replace it because 0.1 < NaN is
        // false.
        if (r[o] < s.min_rate || std::isnan(r[o])) s.min_rate = std::isnan(s.min_rate) ? s.min_rate : r[o];
        if (r[o] > s.max_rate || std::isnan(r[o])) s.max_rate = std::isnan(s.max_rate) ? s.max_rate : r[o];
        // Both tests are strict, so a rate equal to a limit is not counted, and a NaN rate counts
        // as neither dead nor saturated.
        s.n_dead += r[o] < dead_thresh;
        s.n_saturated += r[o] > saturated_thresh;
    }
    s.mean_rate = sum / double(O);
    double var = 0.0;
    // Population variance, divided by O and not O - 1, so a single neuron gives 0.
    for (std::ptrdiff_t o = 0; o < O; ++o) var += (r[o] - s.mean_rate) * (r[o] - s.mean_rate);
    s.std_rate = std::sqrt(var / double(O));
    s.n_neurons = O;
    s.threshold = threshold;
    return s;
}

double l2_norm(const Array& a) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a.data()[i] * a.data()[i];
    return std::sqrt(s);
}

WeightMatrixStats weight_stats(const Array& W) {
    WeightMatrixStats s;
    const std::size_t n = W.size();
    double sum = 0.0, mx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += W.data()[i];
        const double a = std::abs(W.data()[i]);
        if (a > mx || std::isnan(a)) mx = std::isnan(mx) ? mx : a;
    }
    // Tested after the loop, which does nothing for an empty array, but before the division by n.
    if (n == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    s.mean = sum / double(n);
    double var = 0.0;
    for (std::size_t i = 0; i < n; ++i) var += (W.data()[i] - s.mean) * (W.data()[i] - s.mean);
    s.std = std::sqrt(var / double(n));
    s.norm = l2_norm(W);
    s.max_abs = mx;
    return s;
}

// ---- helpers --------------------------------------------------------------------------------------------------

Array take_rows(const Array& a, const std::vector<std::int64_t>& idx) {
    // F is the number of values in one row: shape (100, 4) gives 400 / 100 = 4. The max keeps an
    // array with zero rows from dividing by zero.
    const std::ptrdiff_t F = a.ndim() >= 2 ? std::ptrdiff_t(a.size()) / std::max<std::ptrdiff_t>(a.dim(0), 1) : 1;
    Shape shape = a.shape;
    shape[0] = std::ptrdiff_t(idx.size());
    Array out = Array::empty(shape);
    // Indices must lie in [0, a.dim(0)), as they are not checked here. Repeated ones copy their
    // row again, which sampling with replacement relies on.
    for (std::size_t i = 0; i < idx.size(); ++i)
        std::copy(a.data() + idx[i] * F, a.data() + (idx[i] + 1) * F, out.data() + std::ptrdiff_t(i) * F);
    return out;
}

// ---- STDP pre-training ------------------------------------------------------------------------------------

void stdp_pretrain(LIFLayer& layer, const SpikeFns& fns, const std::function<Array(const Array&)>& encode,
                   const Array& X, npy::Rng& rng, const PretrainSettings& s) {
    // Rejected before the draw below, so a bad batch size leaves the layer's weights as they were.
    if (s.batch_size < 1) throw ValueError("batch_size must be at least 1, got " + std::to_string(s.batch_size));
    rng.uniform(0.0, 0.4, layer.W.shape, layer.W.data());
    StdpRule rule;
    rule.a_plus = s.a_plus;
    rule.a_minus = s.a_minus;
    // Turns a time constant in steps into a factor per step: tau 15 gives exp(-1/15), about 0.936.
    rule.decay_pre = std::exp(-1.0 / s.tau_pre);
    rule.decay_post = std::exp(-1.0 / s.tau_post);
    // Created outside the loop, so one memory serves all steps of this call and ends with it.
    TimingMemory memory(0.01, 0.012, 20.0, 20.0, 0.0, 1.0, 1.0, 8, 8000, "euclidean", 0.1);
    NativeMemory ops(memory);
    const std::int64_t n = X.ndim() ? X.dim(0) : 0;
    std::vector<std::int64_t> rows(static_cast<std::size_t>(s.batch_size));
    for (std::int64_t step = 0; step < s.n_steps; ++step) {
        rng.integers(0, n, {std::ptrdiff_t(rows.size())}, rows.data());
        Array pre = encode(take_rows(X, rows));
        // The layer must run before the rule is applied, so that post is its answer to pre under
        // the weights not yet changed by this step.
        Array post = layer.forward(pre, fns, false);
        rule.apply(layer.W.data(), layer.W.dim(0), layer.W.dim(1), pre, post, ops, true);
        check_interrupt();
    }
}

// ---- epochs -----------------------------------------------------------------------------------------------------

namespace {

double accuracy(const std::vector<std::int64_t>& preds, const std::vector<double>& labels) {
    std::size_t same = 0;
    // Predictions are compared as doubles, so a label such as 1.5 matches none. Empty predictions
    // give 0/0 = NaN.
    for (std::size_t i = 0; i < preds.size(); ++i) same += double(preds[i]) == labels[i];
    return double(same) / double(preds.size());
}

}  // namespace

void train_epochs(EpochRun& r) {
    const std::int64_t n = r.X_train.dim(0);
    const double max_rate = 1.0;
    for (std::int64_t epoch = 1; epoch <= r.epochs; ++epoch) {
        // Needed in every epoch, because the evaluation at the end of the previous one switched
        // the mode off.
        set_mode(*r.net, *r.layers, true);
        std::vector<double> losses;
        std::vector<std::int64_t> order(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        if (n > 0) r.rng->shuffle(order.data(), order.size());
        // The last batch may be short: 70 rows in batches of 32 give 32, 32 and 6. batch_size must
        // be positive for start to advance.
        for (std::int64_t start = 0; start < n; start += r.batch_size) {
            const std::vector<std::int64_t> sel(order.begin() + start, order.begin() + std::min(n, start + r.batch_size));
            Targets t;
            t.indices = true;
            for (std::int64_t i : sel) t.index.push_back(r.y_train[std::size_t(i)]);
            CrossEntropyLoss loss(std::move(t));
            Array spikes = poisson_encode(take_rows(r.X_train, sel), r.n_steps, max_rate, *r.rng);
            losses.push_back(train_step(*r.net, *r.layers, spikes, loss, *r.optimizer, *r.clipper, 5.0, 0.0, r.mode,
                                        r.noise)
                                 .loss);
            check_interrupt();
        }
        // Runs once per epoch, before the evaluation, so the accuracies and the printed threshold
        // already include it.
        for (LIFLayer* l : r.homeostatic) r.homeostasis.step(*l);
        set_mode(*r.net, *r.layers, false);
        // Test rows are encoded before training rows from the same generator; swapping the two
        // changes both and the next epoch's shuffle.
        Array test_spikes = poisson_encode(r.X_test, r.n_steps, max_rate, *r.rng);
        Array train_spikes = poisson_encode(r.X_train, r.n_steps, max_rate, *r.rng);
        const auto test_preds = argmax_rows(net_forward(*r.net, *r.layers, test_spikes, r.mode, r.noise));
        const auto train_preds = argmax_rows(net_forward(*r.net, *r.layers, train_spikes, r.mode, r.noise));
        const double test_acc = accuracy(test_preds, r.y_test_values);
        const double train_acc = accuracy(train_preds, r.y_train_values);
        // Each batch weighs the same whatever its size, so in the 32, 32, 6 case the last six rows
        // make up a third of the mean.
        double mean_loss = 0.0;
        for (double l : losses) mean_loss += l;
        mean_loss /= double(losses.size());
        io::print("[=] Epoch " + pyfmt::format(epoch, "2d") + " || train_loss=" + pyfmt::format(mean_loss, ".4f") +
                  "  train_acc=" + pyfmt::format(train_acc * 100, "5.1f") + " || test_acc=" +
                  pyfmt::format(test_acc * 100, "5.1f") + "% || hidden_threshold=" +
                  pyfmt::format(r.hidden->threshold, ".3f"));
        check_interrupt();
    }
}

}  // namespace vk::spiking
