// The layer protocol as C++ code drives it: the module's own layers and host
// objects with `forward`, `backward` and `parameters` stand behind one interface,
// so one network, optimiser and clipping code serves both. Adapters of host
// objects take the GIL for each call; the module's own layers never need it.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spiking/array.hpp"

namespace vk::spiking {

// A float64 buffer of a layer's parameter mapping. `commit` (when set) writes a
// converted copy back into the host array it came from.
struct Buf {
    double* p = nullptr;
    Shape shape;
    std::function<void()> commit;
    std::shared_ptr<void> keep;  // keeps a host array alive while the buffer is in use
    std::size_t size() const { return count(shape); }
};

// One name of a layer's parameter mapping, with its gradient (none when the
// gradient entry is None; `missing` when the gradient mapping lacks the name).
struct ParamRef {
    std::string name;
    Buf param;
    std::optional<Buf> grad;
    bool missing = false;
};

// One name of a layer's gradient mapping, in that mapping's own order.
struct GradRef {
    std::string name;
    std::optional<Buf> grad;
};

// The identity under which optimisers keep a layer's state. A layer of the
// module is known by its object and its lifetime, so state of a freed layer never
// passes to a new one at the same address; a host layer is held alive by its state.
struct LayerKey {
    const void* id = nullptr;
    std::weak_ptr<void> life;
    std::shared_ptr<void> hold;
    std::uintptr_t host_id = 0;  // id() of the host object, for showing the state
    bool alive() const { return hold || !life.expired(); }
};

class Layer {
public:
    virtual ~Layer() = default;
    virtual Array forward(const Array& x) = 0;
    // `want_input` false lets the layer skip its input gradient.
    virtual Array backward(const Array& grad, bool want_input) = 0;
    virtual void params(std::vector<ParamRef>& out) = 0;
    virtual void grads(std::vector<GradRef>& out) = 0;
    // Sets the layer's `training` field; false when it has none.
    virtual bool set_training(bool on) = 0;
    // The mean of the latest "spike_hist" of its `_cache`; none when the layer has
    // no cache or it is None.
    virtual std::optional<double> firing_rate() = 0;
    virtual LayerKey key() = 0;
};
using LayerList = std::vector<Layer*>;

class Optimizer {
public:
    virtual ~Optimizer() = default;
    virtual void zero_grad(LayerList& layers) = 0;
    virtual void step(LayerList& layers) = 0;
};

// (loss, gradient of the loss with respect to the logits).
class Loss {
public:
    virtual ~Loss() = default;
    virtual std::pair<double, Array> operator()(const Array& logits) = 0;
};

class Clipper {
public:
    virtual ~Clipper() = default;
    virtual double clip(LayerList& layers, double max_norm) = 0;
};

}  // namespace vk::spiking
