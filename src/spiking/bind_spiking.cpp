// HeaviSide, the spike encoders and the three spiking layers.
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/host/kit.hpp"
#include "spiking/bind_spiking.hpp"
#include "spiking/encoders.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vk::spiking;
using namespace vk::spiking::bind;
using vk::HostRef;
namespace host = vk::host;
namespace npy = vk::npy;

namespace {


// A size or step count: an integer (numpy's too), as the array facility takes a shape.
std::int64_t size_arg(py::handle v, const char* what) {
    // The float test comes first so that a whole float such as 4.0 is refused too; everything else
    // must offer __index__, which Python and numpy integers do and strings do not.
    if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) throw host::must_be(what, "an integer", v);
    // There is no range check here: zero and negative counts pass through, while a value beyond 64
    // bits fails in the cast instead of wrapping.
    return py::int_(py::reinterpret_borrow<py::object>(v)).cast<std::int64_t>();
}

// Parameter properties: a writable view of the layer's buffer; assignment copies
// in after a shape check (None for a layer without a bias).
template <class C, class Core> void param_prop(C& c, const char* name, Array Core::*member) {
    // Core is given explicitly by the callers. For a member that LIFHost inherits, deduction would
    // yield the base class and clash with the bound type.
    c.def_property(
        name,
        [member](Core& s) -> py::object {
            // The copied Array handle shares the layer's buffer, so the numpy object built from it
            // after the exclusive section still writes into the layer.
            Array a = host::exclusive(s, [&] { return s.*member; });
            return to_host(a);
        },
        [member, name](Core& s, py::object v) {
            // Conversion can run host code and raise, so it happens before the exclusive section;
            // a value that cannot be converted leaves the layer untouched.
            Array src = to_array(v, name);
            host::exclusive(s, [&] {
                // A reference, not a copy of the handle: the checks and the write below concern
                // the layer's own member.
                Array& dst = s.*member;
                // A null buffer marks the absent bias. The getter shows the same state as None
                // through to_host.
                if (!dst.buf) throw vk::ValueError(std::string(name) + " is None for a layer without a bias");
                // Shapes must match exactly and nothing is broadcast: a bias of shape (3,) refuses
                // (1, 3), and a (4, 3) weight refuses (3, 4).
                if (src.shape != dst.shape)
                    throw vk::ValueError(std::string(name) + " must keep its shape " + shape_text(dst.shape) + ", got " +
                                         shape_text(src.shape));
                // The values are copied into the existing buffer instead of swapping the Array, so
                // views handed out earlier by the getter or by parameters() keep showing the live
                // parameter.
                std::copy(src.data(), src.data() + src.size(), dst.data());
                return 0;
            });
        });
}

// Reads names and arrays in one exclusive section, then builds the two dicts outside it. The dict
// values are views made by to_host, so a host optimizer that writes into params['W'] in place
// changes the layer itself.
template <class Core> py::tuple parameter_pair(Core& s) {
    std::vector<ParamSlot> slots;
    py::dict params, grads;
    std::vector<std::pair<Array, Array>> arrays;
    host::exclusive(s, [&] {
        s.slots(slots);
        // The slots point at the layer's members, which may change once the section ends. Copying
        // the Array handles here pins the buffers that belong together.
        for (auto& sl : slots) arrays.emplace_back(*sl.param, *sl.grad);
        return 0;
    });
    // arrays[i] was filled from slots[i], so the same index pairs a name with its parameter and
    // its gradient, and both dicts get the same keys in the same order.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        params[slots[i].name] = to_host(arrays[i].first);
        grads[slots[i].name] = to_host(arrays[i].second);
    }
    return py::make_tuple(params, grads);
}

}  // namespace

// ---- HeaviSide -----------------------------------------------------------------------------------------

VK_BIND(HeaviSide) {
    // The sole native state is eps, which the two surrogates read and the step ignores. A LIF
    // layer uses an instance through its heaviside and surrogate_fn fields, and spike_fns replaces
    // these calls with native code when they are unmodified.
    py::class_<HeaviSideObj, std::shared_ptr<HeaviSideObj>> c(
        m, "HeaviSide", py::dynamic_attr(),
        "The spike step and two surrogate derivatives for training spiking layers by gradient descent.");
    c.def(py::init([](double eps) {
              auto h = std::make_shared<HeaviSideObj>();
              h->eps = eps;
              return h;
          }),
          "eps"_a = 1e-5);
    c.def_readwrite("eps", &HeaviSideObj::eps);
    c.def(
        "heaviside",
        [](HeaviSideObj&, py::object x) {
            const Array a = to_array(x, "x");
            // The input is converted before the nogil section and the result is wrapped after it,
            // because both steps touch Python objects.
            return to_host(host::nogil([&] { return heaviside(a); }));
        },
        "x"_a, "1.0 where x >= 0, else 0.0, as float64.");
    c.def(
        "fast_sigmoid_surrogate",
        [](HeaviSideObj& h, py::object x, double k) {
            const Array a = to_array(x, "x");
            // Copied to a local first, so an assignment to eps from another thread cannot change
            // the value halfway through the computation.
            const double eps = h.eps;
            // By the formula in the docstring, k = 25 and x = 0.04 give 1 / (1 + 1)^2 = 0.25, plus
            // eps. The default k is repeated in spike_fns and must stay equal there.
            return to_host(host::nogil([&] { return fast_sigmoid_surrogate(a, k, eps); }));
        },
        "x"_a, "k"_a = 25.0, "1 / (1 + k|x|)^2 + eps, element by element.");
    c.def(
        "atan_surrogate",
        [](HeaviSideObj& h, py::object x, double alpha) {
            const Array a = to_array(x, "x");
            const double eps = h.eps;
            // By the formula in the docstring, x = 0 with alpha = 2 and eps = 1e-5 gives 2 /
            // 2.00001, just under 1. The default alpha is repeated in spike_fns as well.
            return to_host(host::nogil([&] { return atan_surrogate(a, alpha, eps); }));
        },
        "x"_a, "alpha"_a = 2.0, "alpha / (2 (1 + (pi/2 alpha x)^2) + eps), element by element.");
    // The stored class is what own_surrogate and spike_fns compare against, and the LIF
    // constructor calls it to make its default instance, so it must be set before a layer is
    // built.
    classes().heaviside = c;
}

// ---- encoders -----------------------------------------------------------------------------------------

VK_BIND(PoissonEncoder) {
    // The generator is a host object and could refer back to the encoder. host_fields_gc shows the
    // rng field to Python's cycle collector, so that such a loop can be freed.
    py::class_<PoissonHost, std::shared_ptr<PoissonHost>> c(
        m, "PoissonEncoder", py::dynamic_attr(), host_fields_gc<PoissonHost, &PoissonHost::rng>(),
        "Stochastic rate code: each input fires at each step with probability clip(x, 0, 1) * max_rate.");
    c.def(py::init([](py::object n_steps, double max_rate, py::object rng) {
              auto e = std::make_shared<PoissonHost>();
              // Taken as a plain object so that size_arg decides what counts as an integer and
              // words the error.
              e->n_steps = size_arg(n_steps, "n_steps");
              e->max_rate = max_rate;
              // Resolved once at construction: successive encode calls continue the same random
              // stream instead of starting a new one. None, or any value that tests false, gets a
              // fresh default generator.
              e->rng = host::wrap(generator_or_default(rng));
              return e;
          }),
          "n_steps"_a, "max_rate"_a = 1.0, "rng"_a = py::none());
    // A new value takes effect at the next encode, because poisson_fn copies the settings when it
    // is called.
    c.def_readwrite("n_steps", &PoissonHost::n_steps);
    c.def_readwrite("max_rate", &PoissonHost::max_rate);
    host_field<PoissonHost>(c, "rng", &PoissonHost::rng);
    c.def(
        "encode",
        [](PoissonHost& e, py::object x) {
            // The order matters. The session must exist before poisson_fn, which registers the
            // generator with it; the lock follows once the generator is known; and the session
            // must outlive the draw, since the closure holds a raw generator pointer obtained from
            // it.
            host::RngSession rs;
            auto encode = poisson_fn(e, x, rs);
            rs.lock();
            // The closure owns its input handle and copies of the settings, so it needs no access
            // to the encoder object while it runs.
            return to_host(host::nogil(encode));
        },
        "x"_a, "(B, F) intensities -> (n_steps, B, F) spike train of 0.0 and 1.0.");
    // Lets encoder_fn recognise this class and encode natively instead of calling encode through
    // Python.
    classes().poisson = c;
}

VK_BIND(RateEncoder) {
    // No host_fields_gc here, unlike the Poisson encoder: the object has a step count and no host
    // object in its C++ fields.
    py::class_<RateHost, std::shared_ptr<RateHost>> c(
        m, "RateEncoder", py::dynamic_attr(),
        "Deterministic rate code: regular spikes whose count over the steps matches the intensity.");
    c.def(py::init([](py::object n_steps) {
              auto e = std::make_shared<RateHost>();
              e->n_steps = size_arg(n_steps, "n_steps");
              return e;
          }),
          "n_steps"_a);
    c.def_readwrite("n_steps", &RateHost::n_steps);
    c.def(
        "encode",
        [](RateHost& e, py::object x) {
            Array xa = to_array(x, "x");
            // Read before the nogil section, so a concurrent assignment to n_steps cannot alter
            // the length of a train being built.
            const std::int64_t T = e.n_steps;
            return to_host(host::nogil([&] { return rate_encode(xa, T); }));
        },
        "x"_a, "(B, F) intensities -> (n_steps, B, F) spike train of 0.0 and 1.0.");
    // encoder_fn reads this entry to choose the native rate path.
    classes().rate = c;
}

VK_BIND(LatencyEncoder) {
    py::class_<LatencyHost, std::shared_ptr<LatencyHost>> c(
        m, "LatencyEncoder", py::dynamic_attr(),
        "Time-to-first-spike code: one spike per input, earlier for stronger inputs.");
    // tau and threshold are stored as given, with no range check at this level; n_steps alone goes
    // through size_arg.
    c.def(py::init([](py::object n_steps, double tau, double threshold) {
              auto e = std::make_shared<LatencyHost>();
              e->n_steps = size_arg(n_steps, "n_steps");
              e->tau = tau;
              e->threshold = threshold;
              return e;
          }),
          "n_steps"_a, "tau"_a = 1.0, "threshold"_a = 0.001);
    c.def_readwrite("n_steps", &LatencyHost::n_steps);
    c.def_readwrite("tau", &LatencyHost::tau);
    c.def_readwrite("threshold", &LatencyHost::threshold);
    c.def(
        "encode",
        [](LatencyHost& e, py::object x) {
            Array xa = to_array(x, "x");
            const std::int64_t T = e.n_steps;
            // Local copies give the whole encoding one consistent set of settings, even if another
            // thread assigns new ones meanwhile.
            const double tau = e.tau, thr = e.threshold;
            return to_host(host::nogil([&] { return latency_encode(xa, T, tau, thr); }));
        },
        "x"_a, "(B, F) intensities -> (n_steps, B, F) spike train with one spike per input.");
    // Used by encoder_fn to pick the native latency path; a subclass that overrides encode is
    // called through Python instead.
    classes().latency = c;
}

// ---- LIF dense layer ------------------------------------------------------------------------------------

VK_BIND(LIFDenseLayer) {
    // Three fields hold host objects, and a surrogate callable may well close over the layer it
    // serves. Listing them in host_fields_gc lets the collector see and break such a loop.
    py::class_<LIFHost, std::shared_ptr<LIFHost>> c(
        m, "LIFDenseLayer", py::dynamic_attr(),
        host_fields_gc<LIFHost, &LIFHost::heaviside, &LIFHost::surrogate_fn, &LIFHost::surrogate_kwargs>(),
        "A fully connected layer of leaky integrate-and-fire neurons, trained through time with a surrogate slope.");
    c.def(py::init([](py::object in, py::object out, py::object decay, py::object threshold, py::object skw,
                      double weight_scale, py::object use_bias, py::object rng) {
              // The arguments are converted before the generator is locked, since the conversions
              // may run host code or raise. in_features is checked first, so it is the one
              // reported when both sizes are bad.
              const std::int64_t fi = size_arg(in, "in_features"), fo = size_arg(out, "out_features");
              const double d = host::to_float(decay), t = host::to_float(threshold);
              const bool bias = host::truth(use_bias);
              host::RngSession rs;
              // The pointer comes from the session, which therefore stays alive until the layer
              // has been constructed. A caller's generator is used directly, not a copy of it.
              npy::Rng* r = rs.add(generator_or_default(rng));
              rs.lock();
              auto l = std::make_shared<LIFHost>(fi, fo, d, t, weight_scale, bias, *r);
              // A new HeaviSide per layer: changing eps on one layer's instance leaves other
              // layers as they were.
              py::object hs = classes().heaviside();
              l->heaviside = host::wrap(hs);
              // The bound method carries the instance made above. Assigning a new object to
              // layer.heaviside later changes the step but not this surrogate, which goes on using
              // the first instance and its eps.
              l->surrogate_fn = host::wrap(hs.attr("fast_sigmoid_surrogate"));
              // A non-empty mapping is kept as the caller's own object, so later edits to it reach
              // the next pass. None or an empty mapping is replaced by a new dict, so later
              // additions to the caller's empty one are not seen.
              l->surrogate_kwargs = host::wrap(host::truth(skw) ? skw : py::dict());
              return l;
          }),
          "in_features"_a, "out_features"_a, "decay"_a = 0.9, "threshold"_a = 1.0, "surrogate_kwargs"_a = py::none(),
          "weight_scale"_a = 1.0, "use_bias"_a = true, "rng"_a = py::none());
    // The sizes and the bias flag are read-only, because they go with the arrays built at
    // construction, whose shapes the setters below refuse to change.
    c.def_readonly("in_features", &LIFHost::in_features);
    c.def_readonly("out_features", &LIFHost::out_features);
    c.def_readonly("use_bias", &LIFHost::use_bias);
    host::value_property<LIFHost, double>(c, "decay", &LIFHost::decay);
    host::value_property<LIFHost, double>(c, "threshold", &LIFHost::threshold);
    host_field<LIFHost>(c, "heaviside", &LIFHost::heaviside);
    host_field<LIFHost>(c, "surrogate_fn", &LIFHost::surrogate_fn);
    host_field<LIFHost>(c, "surrogate_kwargs", &LIFHost::surrogate_kwargs);
    param_prop<decltype(c), LIFHost>(c, "W", &LIFHost::W);
    // On a layer built with use_bias false this reads as None, and assigning to it raises a
    // ValueError.
    param_prop<decltype(c), LIFHost>(c, "b", &LIFHost::b);
    param_prop<decltype(c), LIFHost>(c, "grad_W", &LIFHost::grad_W);
    param_prop<decltype(c), LIFHost>(c, "grad_b", &LIFHost::grad_b);
    c.def_property(
        "_cache",
        [](LIFHost& s) -> py::object {
            // Copies the optional record, whose arrays share the layer's buffers, and leaves the
            // building of the dict to the code after the section.
            auto cache = host::exclusive(s, [&] { return s.cache; });
            if (!cache) return py::none();
            return host::to_dict(*cache);
        },
        [](LIFHost& s, py::object v) {
            std::optional<LIFLayer::Cache> cache;
            // None clears the cache. Otherwise all three keys are needed, and a missing one raises
            // here, before the layer's present cache has been replaced.
            if (!v.is_none())
                cache = LIFLayer::Cache{to_array(v["input_spikes"], "input_spikes"), to_array(v["mem_hist"], "mem_hist"),
                                        to_array(v["spike_hist"], "spike_hist")};
            host::exclusive(s, [&] {
                s.cache = std::move(cache);
                return 0;
            });
        });
    c.def_property(
        "last_firing_rate",
        [](LIFHost& s) -> py::object {
            auto r = host::exclusive(s, [&] { return s.last_firing_rate; });
            // While no rate is stored the read raises a missing-attribute error instead of
            // returning None.
            if (!r) throw vk::no_attribute("LIFDenseLayer", "last_firing_rate");
            return to_host(*r);
        },
        [](LIFHost& s, py::object v) {
            // A C-contiguous float64 array is borrowed, not copied, so later edits to it by the
            // host show in the stored rate.
            Array a = to_array(v, "last_firing_rate");
            host::exclusive(s, [&] { return s.last_firing_rate = a; });
        });
    c.def(
        "forward",
        [](LIFHost& s, py::object input, py::object record_rate) {
            Array x = to_array(input, "input_spikes");
            // The step and slope are resolved before the exclusive section, since this looks up
            // attributes on host objects. The result is a snapshot: replacing surrogate_fn during
            // the pass affects the next call, not this one.
            SpikeFns fns = spike_fns(s);
            const bool rec = host::truth(record_rate);
            // When fns holds host callables, they take the GIL themselves for each block, so the
            // pass need not hold it.
            Array out = host::exclusive(s, [&] { return s.forward(x, fns, rec); });
            return to_host(out);
        },
        "input_spikes"_a, "record_rate"_a = false, "(T, B, in_features) input -> (T, B, out_features) spikes.");
    c.def(
        "backward",
        [](LIFHost& s, py::object grad_output) {
            Array g = to_array(grad_output, "grad_output");
            // Resolved anew rather than remembered from forward, so a surrogate or keyword
            // assigned between the two calls shapes this gradient.
            SpikeFns fns = spike_fns(s);
            Array out = host::exclusive(s, [&] { return s.backward(g, fns, true); });
            return to_host(out);
        },
        "grad_output"_a, "Gradient of the latest output -> gradient of its input; sets grad_W and grad_b.");
    c.def("parameters", &parameter_pair<LIFHost>, "({'W': W, 'b': b}, {'W': grad_W, 'b': grad_b}), the layer's own arrays.");
    // add_layer tests against this class to drive the core directly instead of through the Python
    // methods.
    classes().lif = c;
}

// ---- readout ------------------------------------------------------------------------------------------

VK_BIND(ReadoutLayer) {
    // The core type is bound directly, without a derived host struct, because a readout has no
    // replaceable callables or stored generator.
    py::class_<ReadoutLayer, std::shared_ptr<ReadoutLayer>> c(
        m, "ReadoutLayer", py::dynamic_attr(), "The non-spiking leaky readout: a membrane trace over time per class.");
    c.def(py::init([](py::object in, py::object out, py::object decay, double weight_scale, py::object use_bias,
                      py::object rng, py::object) {
              const std::int64_t fi = size_arg(in, "in_features"), fo = size_arg(out, "out_features");
              const double d = host::to_float(decay);
              const bool bias = host::truth(use_bias);
              host::RngSession rs;
              // The generator serves the construction alone; unlike the dropout layer, the readout
              // keeps no reference to it afterwards.
              npy::Rng* r = rs.add(generator_or_default(rng));
              rs.lock();
              return std::make_shared<ReadoutLayer>(fi, fo, d, weight_scale, bias, *r);
          }),
          "in_features"_a, "out_features"_a, "decay"_a = 0.9, "weight_scale"_a = 1.0, "use_bias"_a = true,
          "rng"_a = py::none(), "memory_min_neighbors"_a = 3.0);
    c.def_readonly("in_features", &ReadoutLayer::in_features);
    c.def_readonly("out_features", &ReadoutLayer::out_features);
    c.def_readonly("use_bias", &ReadoutLayer::use_bias);
    host::value_property<ReadoutLayer, double>(c, "decay", &ReadoutLayer::decay);
    param_prop<decltype(c), ReadoutLayer>(c, "W", &ReadoutLayer::W);
    param_prop<decltype(c), ReadoutLayer>(c, "b", &ReadoutLayer::b);
    param_prop<decltype(c), ReadoutLayer>(c, "grad_W", &ReadoutLayer::grad_W);
    param_prop<decltype(c), ReadoutLayer>(c, "grad_b", &ReadoutLayer::grad_b);
    c.def_property(
        "_cache",
        [](ReadoutLayer& s) -> py::object {
            // The readout stores its input and no membrane or spike history, so the dict has one
            // entry where the LIF cache has three.
            auto in = host::exclusive(s, [&] { return s.cache_input; });
            if (!in) return py::none();
            py::dict d;
            d["input_spikes"] = to_host(*in);
            return d;
        },
        [](ReadoutLayer& s, py::object v) {
            std::optional<Array> in;
            // Looked up and converted outside the exclusive section, so a missing key leaves the
            // old cache in place.
            if (!v.is_none()) in = to_array(v["input_spikes"], "input_spikes");
            host::exclusive(s, [&] { return s.cache_input = std::move(in); });
        });
    c.def(
        "forward",
        [](ReadoutLayer& s, py::object input) {
            Array x = to_array(input, "input_spikes");
            // There are no spike functions to resolve, as this layer has no threshold; the input
            // array is all the pass needs from the host.
            Array out = host::exclusive(s, [&] { return s.forward(x); });
            return to_host(out);
        },
        "input_spikes"_a, "(T, B, in_features) input -> (T, B, out_features) membrane trace.");
    c.def(
        "backward",
        [](ReadoutLayer& s, py::object grad) {
            Array g = to_array(grad, "grad_mem_hist");
            Array out = host::exclusive(s, [&] { return s.backward(g, true); });
            return to_host(out);
        },
        "grad_mem_hist"_a, "Gradient of the latest trace -> gradient of its input; sets grad_W and grad_b.");
    c.def("parameters", &parameter_pair<ReadoutLayer>, "({'W': W, 'b': b}, {'W': grad_W, 'b': grad_b}), the layer's own arrays.");
    // Marks the class for add_layer, which wraps its instances in a ReadoutAdapter.
    classes().readout = c;
}

// ---- spike dropout ----------------------------------------------------------------------------------------

VK_BIND(SpikeDropout) {
    py::class_<DropoutHost, std::shared_ptr<DropoutHost>> c(
        m, "SpikeDropout", py::dynamic_attr(), host_fields_gc<DropoutHost, &DropoutHost::rng>(),
        "Locked dropout of spike trains: one keep-or-drop mask per pass, the same at every time step.");
    c.def(py::init([](py::object p, py::object rng) {
              auto d = std::make_shared<DropoutHost>(host::to_float(p));
              // The generator is kept for the life of the layer, so successive training passes
              // draw from one continuing stream.
              d->rng = host::wrap(generator_or_default(rng));
              return d;
          }),
          "p"_a = 0.2, "rng"_a = py::none());
    host::value_property<DropoutHost, double>(c, "p", &DropoutHost::p);
    host::value_property<DropoutHost, bool>(c, "training", &DropoutHost::training);
    host_field<DropoutHost>(c, "rng", &DropoutHost::rng);
    c.def_property(
        "_mask",
        [](DropoutHost& s) -> py::object {
            auto mk = host::exclusive(s, [&] { return s.mask; });
            // No mask is stored before the first active pass or after an inactive one, and both
            // states read as None.
            return mk ? to_host(*mk) : py::none();
        },
        [](DropoutHost& s, py::object v) {
            std::optional<Array> mk;
            if (!v.is_none()) mk = to_array(v, "_mask");
            // The leading 1 makes the mask the same at every time step: for input (10, 2, 3) it
            // holds six entries, reused ten times. A plain (2, 3) array is refused, since it has
            // two dimensions.
            if (mk && (mk->ndim() != 3 || mk->dim(0) != 1))
                throw vk::ValueError("_mask must have the shape (1, B, F)");
            host::exclusive(s, [&] { return s.mask = std::move(mk); });
        });
    c.def(
        "forward",
        [](DropoutHost& s, py::object input) -> py::object {
            // The decision and the clearing of an old mask share one section. Without the reset, a
            // backward call after an evaluation pass would apply the mask of an earlier training
            // pass.
            const bool active = host::exclusive(s, [&] {
                const bool on = s.training && s.p != 0.0;
                if (!on) s.mask.reset();
                return on;
            });
            if (!active) return input;  // the very array given
            Array x = to_array(input, "input_spikes");
            host::RngSession rs;
            // Reached on the active path alone, so passes in evaluation mode or with p = 0 neither
            // lock the generator nor consume draws from it.
            npy::Rng* r = rs.add(host::unwrap(s.rng));
            rs.lock();
            // With p = 0.2 the entries that are kept are scaled by 1 / (1 - 0.2) = 1.25, which
            // preserves the expected input.
            Array out = host::exclusive(s, [&] { return s.forward(x, r); });
            return to_host(out);
        },
        "input_spikes"_a, "The input masked and scaled by 1/(1-p) in training mode; the input itself otherwise.");
    c.def(
        "backward",
        [](DropoutHost& s, py::object grad) -> py::object {
            // The test is the stored mask, not the training flag: switching the mode between
            // forward and backward does not change how this gradient is treated.
            const bool masked = host::exclusive(s, [&] { return bool(s.mask); });
            if (!masked) return grad;
            Array g = to_array(grad, "grad_output");
            Array out = host::exclusive(s, [&] { return s.backward(g); });
            return to_host(out);
        },
        "grad_output"_a, "The gradient masked like the latest forward pass (unchanged without a mask).");
    // Nothing is trainable, yet the pair must still be returned: a subclass run through HostLayer
    // is required to give two mappings.
    c.def("parameters", [](DropoutHost&) { return py::make_tuple(py::dict(), py::dict()); }, "Two empty mappings.");
    classes().dropout = c;
}
