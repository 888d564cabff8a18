// The spiking network container: a forward pass through every layer over all
// time steps, the readout trace reduced over time to logits, the backward pass in
// reverse, the training step, prediction and firing rates; plus the adapters that
// put the module's own layers behind the layer protocol, and threshold homeostasis.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "spiking/layers.hpp"
#include "spiking/protocol.hpp"

namespace vk::spiking {

// ---- the module's own layers behind the protocol -------------------------------------------------------

class LIFAdapter final : public Layer {
public:
    LIFAdapter(std::shared_ptr<LIFLayer> core, SpikeFns fns, std::uintptr_t host_id)
        : core_(std::move(core)), fns_(std::move(fns)), host_id_(host_id) {}
    Array forward(const Array& x) override { return core_->forward(x, fns_, false); }
    Array backward(const Array& g, bool want_input) override { return core_->backward(g, fns_, want_input); }
    void params(std::vector<ParamRef>& out) override;
    void grads(std::vector<GradRef>& out) override;
    bool set_training(bool) override { return false; }
    std::optional<double> firing_rate() override;
    LayerKey key() override { return {core_.get(), core_, nullptr, host_id_}; }
    LIFLayer& core() { return *core_; }

private:
    std::shared_ptr<LIFLayer> core_;
    SpikeFns fns_;
    std::uintptr_t host_id_;
};

class ReadoutAdapter final : public Layer {
public:
    ReadoutAdapter(std::shared_ptr<ReadoutLayer> core, std::uintptr_t host_id)
        : core_(std::move(core)), host_id_(host_id) {}
    Array forward(const Array& x) override { return core_->forward(x); }
    Array backward(const Array& g, bool want_input) override { return core_->backward(g, want_input); }
    void params(std::vector<ParamRef>& out) override;
    void grads(std::vector<GradRef>& out) override;
    bool set_training(bool) override { return false; }
    std::optional<double> firing_rate() override;
    LayerKey key() override { return {core_.get(), core_, nullptr, host_id_}; }

private:
    std::shared_ptr<ReadoutLayer> core_;
    std::uintptr_t host_id_;
};

class DropoutAdapter final : public Layer {
public:
    DropoutAdapter(std::shared_ptr<DropoutLayer> core, npy::Rng* rng, std::uintptr_t host_id)
        : core_(std::move(core)), rng_(rng), host_id_(host_id) {}
    Array forward(const Array& x) override { return core_->forward(x, rng_); }
    Array backward(const Array& g, bool) override { return core_->backward(g); }
    void params(std::vector<ParamRef>&) override {}
    void grads(std::vector<GradRef>&) override {}
    bool set_training(bool on) override {
        core_->training = on;
        return true;
    }
    std::optional<double> firing_rate() override { return std::nullopt; }
    LayerKey key() override { return {core_.get(), core_, nullptr, host_id_}; }

private:
    std::shared_ptr<DropoutLayer> core_;
    npy::Rng* rng_;
    std::uintptr_t host_id_;
};

// ---- the network ------------------------------------------------------------------------------------------

// How the readout trace becomes logits; `text` is the mode as given, for errors.
struct Reduction {
    enum Kind { Mean, Last, Max, Unknown } kind = Mean;
    std::string text = "mean";
    static Reduction parse(const std::string& s);
};

struct NetState : Lockable {
    bool training = true;
    double input_noise_std = 0.0;
    std::optional<Array> last_mem_hist;
};

// mem_hist (T, B, C) -> logits (B, C), and the gradient of that reduction.
Array reduce_readout(const Array& mem_hist, const Reduction& mode);
Array expand_grad(const Array& grad_logits, const Array& mem_hist, const Reduction& mode);

void set_mode(NetState& st, LayerList& layers, bool training);
// `noise` draws the input noise in training mode with input_noise_std > 0.
Array net_forward(NetState& st, LayerList& layers, const Array& x, const Reduction& mode, npy::Rng* noise);
Array net_backward(NetState& st, LayerList& layers, const Array& grad_logits, const Reduction& mode,
                   bool want_input);

struct StepResult {
    double loss;
    Array logits;
};
StepResult train_step(NetState& st, LayerList& layers, const Array& x, Loss& loss, Optimizer& opt, Clipper& clipper,
                      std::optional<double> max_grad_norm, double l2_lambda, const Reduction& mode, npy::Rng* noise);

// Monte-Carlo passes: the network switches to training mode (enable_dropout) or
// evaluation mode, and each pass encodes afresh (`encode()`), runs forward and
// takes the tempered softmax of its logits; the mode the network had is restored
// on every exit, errors included. With `batch_eval` (only the module's own layers,
// evaluation mode, so no draw inside the network) the passes but the last run
// stacked along the batch axis through the layers' products; the last runs alone,
// so the layers keep the caches of one pass as usual.
std::vector<Array> mc_passes(NetState& st, LayerList& layers, const Reduction& mode, npy::Rng* noise,
                             std::int64_t n_samples, double temperature, bool enable_dropout,
                             const std::function<Array()>& encode, bool batch_eval);

// Row-wise index of the largest value, the first on ties (a NaN counts as largest).
std::vector<std::int64_t> argmax_rows(const Array& m);
std::vector<double> firing_rates(LayerList& layers);

// Threshold homeostasis over the given LIF layers (those that have run forward).
struct Homeostasis {
    double target_rate = 0.1, adjust_rate = 0.05, min_threshold = 0.1, max_threshold = 10.0;
    void step(LIFLayer& layer) const;
};

// Takes the locks of several models at once (layers, optimiser, network), each
// once and in address order, and frees them when it ends. The binding waits for
// them with the GIL released.
class LockSet {
public:
    void add(const Lockable& m) { mu_.push_back(&m.mutex()); }
    void lock();
    ~LockSet();

private:
    std::vector<ModelMutex*> mu_;
    std::size_t held_ = 0;
};

}  // namespace vk::spiking
