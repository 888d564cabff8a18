// The spiking layers: the spike step and its surrogate slopes, the leaky
// integrate-and-fire dense layer, the leaky readout and locked spike dropout.
// Each layer keeps the arrays of its latest pass; a pass replaces them with new
// buffers (or reuses a buffer nobody else holds), so arrays handed out earlier
// keep their values. Parameters and their gradients are fixed buffers that the
// optimisers, clipping and the host change in place.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "core/fields.hpp"
#include "core/model_lock.hpp"
#include "kernels/npy_random.hpp"
#include "spiking/array.hpp"

namespace vk::spiking {

// The surrogate slopes of HeaviSide.
inline double fast_sigmoid_slope(double x, double k, double eps) {
    const double d = 1.0 + k * (x < 0 ? -x : x);
    return 1.0 / (d * d) + eps;
}
double atan_slope(double x, double alpha, double eps);

// HeaviSide's functions over a whole array: the step (1.0 where x >= 0, else
// 0.0) and the two surrogate slopes, element by element.
Array heaviside(const Array& x);
Array fast_sigmoid_surrogate(const Array& x, double k, double eps);
Array atan_surrogate(const Array& x, double alpha, double eps);

// Applies a host function to one step's (rows x cols) block: out = f(x).
using BlockFn = std::function<void(const double* x, double* out, std::ptrdiff_t rows, std::ptrdiff_t cols)>;

// How a LIF pass turns (membrane - threshold) into spikes and surrogate slopes:
// the exact step and the fast-sigmoid or arctangent slope natively, or host
// callables applied step by step.
struct SpikeFns {
    BlockFn step;  // empty: 1.0 where x >= 0, else 0.0
    enum class Slope { FastSigmoid, Atan, Host } slope = Slope::FastSigmoid;
    double eps = 1e-5;
    double param = 25.0;  // k of the fast sigmoid, alpha of the arctangent
    BlockFn host_slope;
};

// The parameter and gradient buffers of a layer, in its protocol order.
struct ParamSlot {
    const char* name;
    Array* param;
    Array* grad;
};

// The weights, bias and gradients of a fully connected spiking layer, and the
// part of the backward pass both such layers share.
class DenseParams : public Lockable {
public:
    DenseParams(std::int64_t in_features, std::int64_t out_features, double weight_scale, bool use_bias, npy::Rng& rng);
    void slots(std::vector<ParamSlot>& out);

    std::int64_t in_features, out_features;
    bool use_bias;
    Array W, b, grad_W, grad_b;  // b and grad_b hold no buffer without a bias

protected:
    // From the membrane gradients gm (T*B rows) of a pass over `input`: the weight
    // and bias gradients, and the input gradient when wanted (else no array).
    Array finish_backward(const Array& input, const double* gm, bool want_input);

private:
    Array spare_grad_in_;  // the buffer of the latest input gradient, reused once nobody holds it
};

class LIFLayer : public DenseParams {
public:
    struct Cache {
        Array input, mem_hist, spike_hist;

        static constexpr auto fields() {
            return std::tuple{field("input_spikes", &Cache::input), field("mem_hist", &Cache::mem_hist),
                              field("spike_hist", &Cache::spike_hist)};
        }
    };

    LIFLayer(std::int64_t in_features, std::int64_t out_features, double decay, double threshold, double weight_scale,
             bool use_bias, npy::Rng& rng);

    // input (T, B, in_features) -> spikes (T, B, out_features).
    Array forward(const Array& input, const SpikeFns& fns, bool record_rate);
    // grad of the latest output -> grad of its input (skipped unless want_input).
    Array backward(const Array& grad, const SpikeFns& fns, bool want_input);

    double decay, threshold;
    std::optional<Cache> cache;
    std::optional<Array> last_firing_rate;

private:
    std::vector<double> scratch_;
};

class ReadoutLayer : public DenseParams {
public:
    ReadoutLayer(std::int64_t in_features, std::int64_t out_features, double decay, double weight_scale, bool use_bias,
                 npy::Rng& rng);

    // input (T, B, in_features) -> membrane trace (T, B, out_features).
    Array forward(const Array& input);
    Array backward(const Array& grad, bool want_input);

    double decay;
    std::optional<Array> cache_input;

private:
    Array spare_trace_;
    std::vector<double> scratch_;
};

class DropoutLayer : public Lockable {
public:
    explicit DropoutLayer(double p);  // AssertionError unless 0 <= p < 1

    // `rng` is asked for one (1, B, F) draw in an active pass only.
    Array forward(const Array& input, npy::Rng* rng);
    Array backward(const Array& grad);

    double p;
    bool training = true;
    std::optional<Array> mask;  // (1, B, F)

private:
    Array spare_out_, spare_grad_;
};

// Uniform weights on [-limit, limit), limit = weight_scale * sqrt(1 / fan_in),
// drawn in one call, as the layers' constructors draw them.
Array init_weights(std::int64_t fan_in, std::int64_t fan_out, double weight_scale, npy::Rng& rng);

// Mean of all elements (NaN for none), as numpy's mean.
double mean_of(const Array& a);

}  // namespace vk::spiking
