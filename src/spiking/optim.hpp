// Gradient-descent optimisers of the spiking toolkit and global-norm clipping.
// They walk layers in list order and each layer's parameters in mapping order,
// updating the arrays in place. State is kept per (layer, parameter name); a
// layer's state ends with the layer.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "core/model_lock.hpp"
#include "spiking/protocol.hpp"

namespace vk::spiking {

// Per-parameter state of an optimiser.
class StateTable {
public:
    struct Entry {
        LayerKey owner;
        std::string name;
        Shape shape;
        std::vector<double> m, v;  // SGD keeps its velocity in m
        std::int64_t t = 0;
    };
    // The entry of (layer, name), or null; a freed layer's entry is dropped here.
    Entry* find(const LayerKey& key, const std::string& name);
    // The entry of (layer, name), made with zero moments (`moments` arrays of the
    // parameter's size) when there is none yet.
    Entry& get(const LayerKey& key, const std::string& name, const Shape& shape, int moments);
    void prune();  // drops the entries of freed layers
    std::vector<const Entry*> entries();

private:
    std::map<std::pair<const void*, std::string>, Entry> map_;
};

class SGD final : public Optimizer, public Lockable {
public:
    SGD(double lr, double momentum, double weight_decay) : lr(lr), momentum(momentum), weight_decay(weight_decay) {}
    void zero_grad(LayerList& layers) override;
    void step(LayerList& layers) override;

    double lr, momentum, weight_decay;
    StateTable velocity;
};

class Adam final : public Optimizer, public Lockable {
public:
    Adam(double lr, double beta1, double beta2, double eps, double weight_decay)
        : lr(lr), beta1(beta1), beta2(beta2), eps(eps), weight_decay(weight_decay) {}
    void zero_grad(LayerList& layers) override;
    void step(LayerList& layers) override;

    double lr, beta1, beta2, eps, weight_decay;
    StateTable state;
};

// Fills every gradient array of every layer with zeros (TypeError at a None).
void zero_grads(LayerList& layers);
// The global gradient norm before scaling; scales every gradient by
// max_norm / (norm + eps) when the norm exceeds max_norm.
double clip_grad_norm(LayerList& layers, double max_norm, double eps = 1e-6);

class NormClipper final : public Clipper {
public:
    double clip(LayerList& layers, double max_norm) override { return clip_grad_norm(layers, max_norm); }
};

// The L2 penalty of the training step: sum of squares of every "W" parameter, and
// grads["W"] += lambda * W after the backward pass.
double weight_penalty(LayerList& layers);
void add_penalty_grads(LayerList& layers, double lambda);

}  // namespace vk::spiking
