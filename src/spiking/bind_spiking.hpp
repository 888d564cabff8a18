// Shared pieces of the spiking toolkit's bind files: the bound objects (a C++
// core plus the host objects a Part lets the host replace), array conversion in
// both directions without copies, and the layer-protocol adapters that let one
// C++ network drive the module's own layers and host objects alike.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/host/fields.hpp"
#include "core/host/gc.hpp"
#include "core/host/npy_rng.hpp"
#include "core/host/values.hpp"
#include "spiking/network.hpp"
#include "spiking/optim.hpp"

namespace vk::spiking::bind {
namespace py = pybind11;

// ---- bound objects --------------------------------------------------------------------------------------

struct HeaviSideObj {
    double eps = 1e-5;
};

struct LIFHost : LIFLayer {
    using LIFLayer::LIFLayer;
    HostRef heaviside, surrogate_fn, surrogate_kwargs;
};

struct DropoutHost : DropoutLayer {
    using DropoutLayer::DropoutLayer;
    HostRef rng;
};

struct PoissonHost {
    std::int64_t n_steps;
    double max_rate;
    HostRef rng;
};
struct RateHost {
    std::int64_t n_steps;
};
struct LatencyHost {
    std::int64_t n_steps;
    double tau, threshold;
};

struct NetHost : NetState {
    HostRef layers, readout_reduction, rng, utility;
};

struct UtilityObj {};

// The host objects held in an object's HostRef fields (generators, callables,
// the layer list) take part in the cycle collector beside its instance dict.
template <class T, HostRef T::*... Fields> py::custom_type_setup host_fields_gc() {
    return host::gc_support<T, std::shared_ptr<T>>([](T& s, host::GcVisit& v) { (v(s.*Fields), ...); },
                                                   [](T& s) { ((s.*Fields = HostRef()), ...); });
}

// A field holding a host object (a generator, a callable, a mapping) as a
// read-write attribute: reads give the very object, assignment replaces it.
template <class T, class Cls> void host_field(Cls& cls, const char* name, HostRef T::*member) {
    cls.def_property(
        name, [member](T& s) { return host::unwrap(s.*member); },
        [member](T& s, py::object v) { s.*member = host::wrap(std::move(v)); });
}

// ---- arrays ---------------------------------------------------------------------------------------------

// The host value as a float64 array, sharing its memory when it already is a
// C-contiguous float64 array (the array is kept alive and handed back as itself).
Array to_array(py::handle obj, const char* what);
// The array for the host: its own host array, or a writable numpy view of the
// C++ buffer that keeps the buffer alive. An array without a buffer is None.
py::object to_host(const Array& a);

// The given generator when it tests true, else numpy.random.default_rng().
py::object generator_or_default(py::object rng);

// ---- resolving a call -----------------------------------------------------------------------------------

// True when `obj` is an instance of `cls` whose type keeps the methods `names`
// of `cls` (a subclass that overrides one goes through the protocol instead).
bool own_methods(py::handle obj, py::handle cls, std::initializer_list<const char*> names);

// How a LIF layer's current `heaviside`, `surrogate_fn` and `surrogate_kwargs`
// run in a pass: natively when they are the module's own, else as host calls.
SpikeFns spike_fns(LIFHost& layer);

// The layers of one call behind the protocol, their locks and the draw sources.
struct LayerCall {
    std::vector<std::unique_ptr<Layer>> holders;
    LayerList list;
    LockSet locks;
    bool all_own = true;  // no host object among the layers
};

// Adds one layer (the module's own or a host object) to `call`.
void add_layer(LayerCall& call, py::handle layer, host::RngSession& rs);
// Every layer of a host sequence.
void add_layers(LayerCall& call, py::handle seq, host::RngSession& rs);

// A network's readout_reduction as the passes read it (any value; only the texts
// "mean", "last" and "max" are known).
Reduction reduction_of(py::handle mode);

// A network call: its layers, locks and draw sources, its reduction and noise source.
struct NetCall {
    LayerCall layers;
    Reduction mode;
    npy::Rng* noise = nullptr;
};
void resolve_net(NetCall& call, NetHost& net, host::RngSession& rs);

// The spike encoding of `x` by a host encoder: the module's own encoders encode in
// C++ (no GIL needed; `x` converted once), others through their `encode` with the GIL.
std::function<Array()> encoder_fn(py::handle encoder, py::handle x, host::RngSession& rs);
// The Poisson encoder's own encoding of `x`.
std::function<Array()> poisson_fn(PoissonHost& e, py::handle x, host::RngSession& rs);

// The gradient clipping of a network: its utility's own clip_grad_norm, or the
// host method of a utility the host put there (`keep` holds that adapter).
Clipper* clipper_for(NetHost& net, std::unique_ptr<Clipper>& keep);

// The float64 scalar of the host's array facility.
py::object np_float(double v);

// The module's classes, set by their binders.
struct Classes {
    py::object heaviside, lif, readout, dropout, network, sgd, adam, utility, homeostasis, poisson, rate, latency;
    py::object ce_loss, mse_loss;  // the module's loss functions
};
Classes& classes();

}  // namespace vk::spiking::bind

// Arrays in records go to the host as to_host gives them.
template <> struct vk::host::HostCodec<vk::spiking::Array> {
    static pybind11::object to(const vk::spiking::Array& a) { return vk::spiking::bind::to_host(a); }
    static vk::spiking::Array from(pybind11::handle h, const char* name) { return vk::spiking::bind::to_array(h, name); }
};
