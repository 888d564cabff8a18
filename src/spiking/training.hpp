// The training road of the spiking toolkit: layer reports and the health check,
// STDP pre-training of a hidden layer, and the epochs of the training driver.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/array.hpp"
#include "core/fields.hpp"
#include "spiking/network.hpp"
#include "spiking/stdp.hpp"

namespace vk::spiking {

// ---- reports -----------------------------------------------------------------------------------------------

struct LayerFiringStats {
    double mean_rate = 0, min_rate = 0, max_rate = 0, std_rate = 0;
    NdArray per_neuron_rate;
    std::int64_t n_neurons = 0, n_dead = 0, n_saturated = 0;
    double threshold = 0;
    static constexpr auto fields() {
        return std::tuple{field("mean_rate", &LayerFiringStats::mean_rate), field("min_rate", &LayerFiringStats::min_rate),
                          field("max_rate", &LayerFiringStats::max_rate), field("std_rate", &LayerFiringStats::std_rate),
                          field("per_neuron_rate", &LayerFiringStats::per_neuron_rate),
                          field("n_neurons", &LayerFiringStats::n_neurons), field("n_dead", &LayerFiringStats::n_dead),
                          field("n_saturated", &LayerFiringStats::n_saturated),
                          field("threshold", &LayerFiringStats::threshold)};
    }
};

struct WeightMatrixStats {
    double mean = 0, std = 0, norm = 0, max_abs = 0;
    static constexpr auto fields() {
        return std::tuple{field("mean", &WeightMatrixStats::mean), field("std", &WeightMatrixStats::std),
                          field("norm", &WeightMatrixStats::norm), field("max_abs", &WeightMatrixStats::max_abs)};
    }
};

struct GradNormStats {
    std::optional<double> grad_W_norm, grad_b_norm;
    static constexpr auto fields() {
        return std::tuple{field("grad_W_norm", &GradNormStats::grad_W_norm),
                          field_if_set("grad_b_norm", &GradNormStats::grad_b_norm)};
    }
};

// Per-neuron firing rates (means over time and batch) of a spike history and their summary.
LayerFiringStats firing_stats(const Array& spike_hist, double threshold, double dead_thresh, double saturated_thresh);
WeightMatrixStats weight_stats(const Array& W);
double l2_norm(const Array& a);

// ---- STDP pre-training ------------------------------------------------------------------------------------

struct PretrainSettings {
    std::int64_t n_steps = 200, batch_size = 32;
    double a_plus = 0.01, a_minus = 0.011, tau_pre = 15.0, tau_post = 15.0;
};
// Re-draws the layer's W on [0, 0.4) from `rng`, then runs n_steps learning
// calls on batches of rows drawn with replacement; `encode` turns a (rows, F)
// batch into spikes. The layer's lock is held by the caller.
void stdp_pretrain(LIFLayer& layer, const SpikeFns& fns, const std::function<Array(const Array&)>& encode,
                   const Array& X, npy::Rng& rng, const PretrainSettings& s);

// ---- the training driver's epochs ----------------------------------------------------------------------------

struct EpochRun {
    NetState* net;
    LayerList* layers;
    Reduction mode;
    npy::Rng* noise = nullptr;
    npy::Rng* rng = nullptr;  // the run's generator: minibatch order and Poisson spikes
    Optimizer* optimizer = nullptr;
    Clipper* clipper = nullptr;
    std::vector<LIFLayer*> homeostatic;  // the LIF layers of the network, in order
    Homeostasis homeostasis;
    LIFLayer* hidden = nullptr;
    Array X_train, X_test;  // (rows, features)
    std::vector<std::int64_t> y_train;
    std::vector<double> y_train_values, y_test_values;  // for the accuracies
    std::int64_t epochs = 0, batch_size = 32, n_steps = 20;
};
// Every epoch: minibatches in a new shuffled order, Poisson encoding, one
// training step each (softmax cross-entropy, clipping at 5.0), homeostasis,
// evaluation on both parts, one progress line. The network ends in evaluation mode.
void train_epochs(EpochRun& run);

// Rows of a (n, F) array (or n values of a 1-D one) at the given indices.
Array take_rows(const Array& a, const std::vector<std::int64_t>& idx);

}  // namespace vk::spiking
