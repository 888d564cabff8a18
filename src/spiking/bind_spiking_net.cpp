// The losses, the network container, the optimisers, threshold homeostasis and
// SNNUtility. A call whose parts are all the module's own runs in C++ with the
// GIL released; host parts are called through their methods.
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/host/arrays.hpp"
#include "core/interrupt.hpp"
#include "core/host/kit.hpp"
#include "spiking/bind_spiking.hpp"
#include "spiking/losses.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace vk::spiking;
using namespace vk::spiking::bind;
using vk::HostRef;
namespace host = vk::host;
namespace npy = vk::npy;

namespace {

// Labels of softmax_cross_entropy; a conversion error is raised when the loss is taken.
Targets to_targets(py::handle labels) {
    // error_of keeps a conversion failure in t.error instead of letting it escape. In train_step
    // this means that bad labels for the cross-entropy do not raise while the arguments are still
    // being prepared.
    Targets t;
    t.error = host::error_of([&] {
        py::array a = py::module_::import("numpy").attr("asarray")(labels);
        const char kind = a.dtype().kind();
        // The rank alone decides the meaning: 1-D labels are class indices, any other rank is read
        // as target values. One row of target probabilities must therefore have shape (1, C), not
        // (C,).
        if (a.ndim() == 1) {
            t.indices = true;
            if (kind != 'i' && kind != 'u')
                throw vk::IndexError("arrays used as indices must be of integer (or boolean) type");
            // The kind check has to come first, because forcecast would turn a label of 1.7 into 1
            // without complaint. After it, the cast only settles the integer width and the memory
            // layout.
            auto ai = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a);
            t.index.assign(ai.data(), ai.data() + ai.size());
        } else {
            t.dense = to_array(a, "labels");
        }
    });
    return t;
}

py::tuple loss_pair(const std::pair<double, Array>& r) { return py::make_tuple(np_float(r.first), to_host(r.second)); }

// ---- host parts of a training step ------------------------------------------------------------------------

class HostLoss final : public Loss {
public:
    // Adapter that lets train_step use a loss written in Python. The labels are held as a Python
    // object and not converted, so their form is a matter between the caller and the callable.
    HostLoss(py::object fn, py::object labels) : fn_(host::wrap(std::move(fn))), labels_(host::wrap(std::move(labels))) {}
    std::pair<double, Array> operator()(const Array& logits) override {
        // train_step calls this from a section that has released the GIL, so it must be taken back
        // before a Python object is touched. It stands outside the try so that it is still held
        // while the handler deals with the Python error.
        py::gil_scoped_acquire gil;
        try {
            py::object r = host::unwrap(fn_)(to_host(logits), host::unwrap(labels_));
            // Going through the builtin tuple accepts any iterable, a list or a generator
            // included. The count check then gives the messages Python gives for `loss, grad =
            // fn(...)`.
            py::tuple items = py::tuple(py::module_::import("builtins").attr("tuple")(r));
            if (items.size() != 2)
                throw vk::ValueError(items.size() > 2 ? "too many values to unpack (expected 2)"
                                                      : "not enough values to unpack (expected 2, got " +
                                                            std::to_string(items.size()) + ")");
            return {host::to_float(items[0]), to_array(items[1], "grad_logits")};
        } catch (py::error_already_set& e) {
            // This call must throw: there is no return value after it.
            host::rethrow_host_error(e);
        }
    }

private:
    HostRef fn_, labels_;
};

// Adapter for an optimiser that is not the module's own. The C++ layer list it receives is
// ignored; the Python optimiser is given the network's layers object instead, so it works on the
// layers as Python sees them.
class HostOptimizer final : public Optimizer {
public:
    HostOptimizer(py::object opt, py::object layers) : opt_(host::wrap(std::move(opt))), layers_(host::wrap(std::move(layers))) {}
    void zero_grad(LayerList&) override { call("zero_grad"); }
    void step(LayerList&) override { call("step"); }

private:
    void call(const char* name) {
        // As with the loss adapter, the training step runs without the GIL, and the guard must
        // outlive the handler below.
        py::gil_scoped_acquire gil;
        try {
            host::unwrap(opt_).attr(name)(host::unwrap(layers_));
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    }
    HostRef opt_, layers_;
};


// ---- network calls --------------------------------------------------------------------------------------

// Runs body(call) with every lock of the call held and the GIL released.
template <class F> auto run_net(NetHost& net, F&& body) {
    // The session and the call are declared outside the released section, so they outlive the body
    // and are destroyed after the GIL has been taken back.
    host::RngSession rs;
    NetCall call;
    resolve_net(call, net, rs);
    // resolve_net is handed the session first; locking it earlier would come before the network's
    // random generators are resolved.
    rs.lock();
    return host::nogil([&] {
        // Waiting for these locks without the GIL avoids a deadlock: a thread inside train_step
        // can hold them while HostLoss or HostOptimizer asks for the GIL. The body runs under the
        // locks and must not touch Python objects without taking the GIL itself.
        call.layers.locks.lock();
        return body(call);
    });
}

py::object int_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// ---- optimiser calls --------------------------------------------------------------------------------------

template <class Opt, class F> void run_optimizer(Opt& opt, py::handle layers, F&& body) {
    host::RngSession rs;
    LayerCall call;
    add_layers(call, layers, rs);
    // The optimiser joins the same lock set as the layers, so its stored state and the parameters
    // change together. state_dict takes the optimiser exclusively and so does not see a
    // half-finished step.
    call.locks.add(opt);
    host::nogil([&] {
        call.locks.lock();
        body(call.list);
    });
}

// `which` picks the part of each entry: 0 for m, 1 for v, 2 for the counter t. SGD keeps its
// velocity in m and so uses 0. The result is a snapshot: changing the dict does not change the
// optimiser.
template <class Opt> py::dict state_dict(Opt& opt, StateTable& table, int which) {
    std::vector<StateTable::Entry> copies;
    // Entries are copied by value under the lock, and Python objects are built only after it is
    // released. Keeping the pointers instead would leave them open to a later step that changes
    // the table.
    host::exclusive(opt, [&] {
        for (const auto* e : table.entries()) copies.push_back(*e);
        return 0;
    });
    py::dict d;
    for (auto& e : copies) {
        // The owner's id is part of the key because parameters of different layers can share a
        // name; the name alone would let one overwrite the other.
        py::tuple key = py::make_tuple(py::int_(e.owner.host_id), e.name);
        if (which == 2) {
            d[key] = py::int_(e.t);
            continue;
        }
        const auto& src = which == 0 ? e.m : e.v;
        // m and v are copied in flat order, and the stored shape gives the array its dimensions
        // back.
        Array a = Array::empty(e.shape);
        std::copy(src.begin(), src.end(), a.data());
        d[key] = to_host(a);
    }
    return d;
}

}  // namespace

// ---- losses ---------------------------------------------------------------------------------------------

VK_BIND(softmax_cross_entropy) {
    m.def(
        "softmax_cross_entropy",
        [](py::object logits, py::object labels) {
            Array z = to_array(logits, "logits");
            // A label error is still waiting inside t at this point and comes up when the loss is
            // computed, so a failure to convert the logits is reported first.
            Targets t = to_targets(labels);
            return loss_pair(host::nogil([&] { return softmax_cross_entropy(z, t); }));
        },
        "logits"_a, "labels"_a,
        "Batch-mean cross-entropy of the row softmax of logits against class indices or target rows, and its "
        "gradient with respect to the logits.");
    // The function object is kept so that train_step can recognise it by identity. It also serves
    // as the default loss_fn in the SNNNetwork binding, which reads it while binding, so this
    // function must be bound first.
    classes().ce_loss = m.attr("softmax_cross_entropy");
}

VK_BIND(mse_loss) {
    m.def(
        "mse_loss",
        [](py::object pred, py::object target) {
            Array p = to_array(pred, "pred"), t = to_array(target, "target");
            // For pred [1, 3] and target [0, 1] the loss is (1 + 4) / 2 = 2.5 and the gradient is
            // [2 * 1 / 2, 2 * 2 / 2] = [1, 2].
            return loss_pair(host::nogil([&] { return mse_loss(p, t); }));
        },
        "pred"_a, "target"_a, "Mean squared error and its gradient 2 (pred - target) / N.");
    // Kept for the identity test in train_step, which then runs the C++ loss without going back to
    // Python.
    classes().mse_loss = m.attr("mse_loss");
}

// ---- network --------------------------------------------------------------------------------------------

VK_BIND(SNNNetwork) {
    // The four fields that hold Python objects are listed for garbage collection, since a Python
    // object reachable from the network may refer back to it. A new field of this kind belongs
    // both in this list and in the host_field loop below.
    py::class_<NetHost, std::shared_ptr<NetHost>> c(
        m, "SNNNetwork", py::dynamic_attr(),
        host_fields_gc<NetHost, &NetHost::layers, &NetHost::readout_reduction, &NetHost::rng, &NetHost::utility>(),
        "A spiking classifier: layers run over all time steps, the readout trace reduced over time to logits.");
    c.def(py::init([](py::object layers, py::object reduction, py::object noise_std, py::object rng) {
              py::object last;
              try {
                  // Asking for item -1 lets any sequence type serve. An empty list raises
                  // IndexError, which becomes the same AssertionError as a wrong last layer; other
                  // errors, such as the TypeError of an object without indexing, pass through
                  // unchanged.
                  last = layers.attr("__getitem__")(-1);
              } catch (py::error_already_set& e) {
                  if (!e.matches(PyExc_IndexError)) throw;
                  throw vk::AssertionError("last layer must be a ReadoutLayer");
              }
              // isinstance also accepts subclasses of the readout layer, so a Python class derived
              // from it may end the network.
              if (!py::isinstance(last, classes().readout)) throw vk::AssertionError("last layer must be a ReadoutLayer");
              auto n = std::make_shared<NetHost>();
              n->layers = host::wrap(layers);
              n->readout_reduction = host::wrap(reduction);
              n->input_noise_std = host::to_float(noise_std);
              n->rng = host::wrap(generator_or_default(rng));
              // The utility class is looked up when a network is built, not while binding, so
              // SNNUtility may be bound after this class as long as that happens before the first
              // construction.
              n->utility = host::wrap(classes().utility());
              return n;
          }),
          "layers"_a, "readout_reduction"_a = "mean", "input_noise_std"_a = 0.0, "rng"_a = py::none());
    for (auto [name, member] : {std::pair{"layers", &NetHost::layers}, std::pair{"readout_reduction", &NetHost::readout_reduction},
                                std::pair{"rng", &NetHost::rng}, std::pair{"utility", &NetHost::utility}})
        host_field<NetHost>(c, name, member);
    host::value_property<NetHost, bool>(c, "training", &NetHost::training);
    host::value_property<NetHost, double>(c, "input_noise_std", &NetHost::input_noise_std);
    c.def_property_readonly("_last_mem_hist", [](NetHost& s) {
        // The history is read under the lock and converted to a Python object afterwards. While
        // there is none, the property raises AttributeError, so hasattr gives False as it would
        // for an attribute not yet set.
        auto mh = host::exclusive(s, [&] { return s.last_mem_hist; });
        if (!mh) throw vk::no_attribute("SNNNetwork", "_last_mem_hist");
        return to_host(*mh);
    });
    // Changing the mode goes through run_net as a forward pass does, so it waits for a running
    // pass to end and cannot switch the layers halfway through it.
    c.def("train", [](NetHost& s) { run_net(s, [&](NetCall& k) { set_mode(s, k.layers.list, true); return 0; }); },
          "Training mode for the network and every layer with a training flag.");
    c.def("eval", [](NetHost& s) { run_net(s, [&](NetCall& k) { set_mode(s, k.layers.list, false); return 0; }); },
          "Evaluation mode for the network and every layer with a training flag.");
    c.def(
        "_reduce_readout",
        [](NetHost& s, py::object mem_hist) {
            Array mh = to_array(mem_hist, "mem_hist");
            // The reduction is read from the Python field at each call, so a newly assigned
            // readout_reduction counts from the next call on.
            Reduction mode = reduction_of(host::unwrap(s.readout_reduction));
            return to_host(reduce_readout(mh, mode));
        },
        "mem_hist"_a);
    c.def(
        "_expand_grad",
        [](NetHost& s, py::object grad_logits, py::object mem_hist) {
            Array g = to_array(grad_logits, "grad_logits"), mh = to_array(mem_hist, "mem_hist");
            // This must be the reduction that produced the logits. If readout_reduction is changed
            // between the forward pass and this call, the gradient is spread over time by a
            // different rule.
            Reduction mode = reduction_of(host::unwrap(s.readout_reduction));
            return to_host(expand_grad(g, mh, mode));
        },
        "grad_logits"_a, "mem_hist"_a);
    c.def(
        "forward",
        [](NetHost& s, py::object input) {
            Array x = to_array(input, "input_spikes");
            return to_host(run_net(s, [&](NetCall& k) { return net_forward(s, k.layers.list, x, k.mode, k.noise); }));
        },
        "input_spikes"_a, "(T, B, F) spike train -> (B, C) logits.");
    c.def(
        "backward",
        [](NetHost& s, py::object grad_logits) {
            Array g = to_array(grad_logits, "grad_logits");
            // The gradient belongs to the latest forward pass, and the locks are released between
            // the two calls. Another forward on the same network in between changes which pass
            // this refers to. train_step keeps the locks over both.
            return to_host(run_net(s, [&](NetCall& k) { return net_backward(s, k.layers.list, g, k.mode, true); }));
        },
        "grad_logits"_a, "Gradient of the latest logits -> gradient of the network input.");
    c.def(
        "predict",
        [](NetHost& s, py::object input) {
            Array x = to_array(input, "input_spikes");
            std::vector<std::int64_t> preds;
            Array logits = run_net(s, [&](NetCall& k) {
                // The switch happens under the same locks as the forward pass, so no other call
                // can change the mode in between. The earlier mode is not restored: the network
                // stays in evaluation mode until train or train_step is called.
                set_mode(s, k.layers.list, false);
                Array z = net_forward(s, k.layers.list, x, k.mode, k.noise);
                // The classes go into a plain vector because no numpy array may be made without
                // the GIL; int_array builds it after the locked section.
                preds = argmax_rows(z);
                return z;
            });
            return py::make_tuple(int_array(preds), to_host(logits));
        },
        "input_spikes"_a, "(predicted class per row, logits) in evaluation mode.");
    c.def(
        "firing_rates",
        [](NetHost& s) {
            std::vector<double> r = run_net(s, [&](NetCall& k) { return firing_rates(k.layers.list); });
            py::list out;
            // Rates are appended after run_net returns, since making Python numbers needs the GIL.
            for (double v : r) out.append(np_float(v));
            return out;
        },
        "Mean firing rate of every spiking layer but the last that has run forward.");
    c.def(
        "train_step",
        [](NetHost& s, py::object input, py::object labels, py::object optimizer, py::object loss_fn,
           py::object max_grad_norm, py::object l2_lambda) {
            Array x = to_array(input, "input_spikes");
            const Classes& cls = classes();
            std::unique_ptr<Loss> loss;
            // The test is identity, not equality of behaviour: a lambda that merely calls
            // softmax_cross_entropy goes through HostLoss and takes the GIL during the step.
            // Labels for the cross-entropy keep their conversion error for later, whereas those
            // for the mean squared error raise here, before the network has been touched.
            if (loss_fn.is(cls.ce_loss)) loss = std::make_unique<CrossEntropyLoss>(to_targets(labels));
            else if (loss_fn.is(cls.mse_loss)) loss = std::make_unique<MseLoss>(to_array(labels, "labels"));
            else loss = std::make_unique<HostLoss>(loss_fn, labels);
            std::optional<double> max_norm;
            // An empty optional means no clipping. A max_grad_norm of 0.0 is different: it is
            // passed on as a real limit.
            if (!max_grad_norm.is_none()) max_norm = host::to_float(max_grad_norm);
            const double l2 = host::to_float(l2_lambda);
            // The Python layers object is fetched while the GIL is held, because a Python
            // optimiser will need it in place of the C++ layer list.
            py::object layers_obj = host::unwrap(s.layers), util = host::unwrap(s.utility);

            host::RngSession rs;
            NetCall call;
            resolve_net(call, s, rs);
            std::unique_ptr<Optimizer> host_opt;
            Optimizer* opt = nullptr;
            // An optimiser whose step or zero_grad is not the module's own must not be called as
            // Adam directly, or its Python methods would be skipped. It falls through to
            // HostOptimizer.
            if (own_methods(optimizer, cls.adam, {"step", "zero_grad"})) {
                auto a = optimizer.cast<std::shared_ptr<Adam>>();
                // The optimiser's lock must be added before the set is locked further down, so
                // that another thread cannot use its state during this step.
                call.layers.locks.add(*a);
                // The raw pointer stays valid after `a` goes out of scope because the Python
                // argument `optimizer` keeps the object alive until the call returns.
                opt = a.get();
            } else if (own_methods(optimizer, cls.sgd, {"step", "zero_grad"})) {
                auto g = optimizer.cast<std::shared_ptr<SGD>>();
                call.layers.locks.add(*g);
                opt = g.get();
            } else {
                // host_opt owns the adapter and is declared outside the branch so that the adapter
                // lives through the step. There is no lock to add for a Python optimiser.
                host_opt = std::make_unique<HostOptimizer>(optimizer, layers_obj);
                opt = host_opt.get();
            }
            // host_clip is an owner slot handed to clipper_for. It must outlive the training step,
            // because the clipper is used through a bare pointer.
            std::unique_ptr<Clipper> host_clip;
            Clipper* clipper = clipper_for(s, host_clip);
            rs.lock();
            const StepResult r = host::nogil([&] {
                // The locks cover the step from the mode change to the update, so the gradients
                // belong to the same parameters that the optimiser changes. A Python loss or
                // optimiser takes the GIL back for its own part while they stay held.
                call.layers.locks.lock();
                return train_step(s, call.layers.list, x, *loss, *opt, *clipper, max_norm, l2, call.mode, call.noise);
            });
            return py::make_tuple(np_float(r.loss), to_host(r.logits));
        },
        "input_spikes"_a, "labels"_a, "optimizer"_a, "loss_fn"_a = classes().ce_loss, "max_grad_norm"_a = py::none(),
        "l2_lambda"_a = 0.0,
        "One supervised update: training mode, zero_grad, forward, loss, optional L2 penalty, backward, optional "
        "clipping, optimiser step. Returns (loss, logits of this step's forward pass).");
    // The stored class is what mc_confidence compares a network against when it chooses between
    // the C++ passes and the Python methods.
    classes().network = c;
}

// ---- homeostasis ------------------------------------------------------------------------------------------

VK_BIND(ThresholdHomeostasis) {
    py::class_<Homeostasis, std::shared_ptr<Homeostasis>> c(
        m, "ThresholdHomeostasis", py::dynamic_attr(),
        "Nudges each LIF layer's threshold toward a target mean firing rate.");
    c.def(py::init([](double target, double adjust, double lo, double hi) {
              return std::make_shared<Homeostasis>(Homeostasis{target, adjust, lo, hi});
          }),
          "target_rate"_a = 0.1, "adjust_rate"_a = 0.05, "min_threshold"_a = 0.1, "max_threshold"_a = 10.0);
    c.def_readwrite("target_rate", &Homeostasis::target_rate);
    c.def_readwrite("adjust_rate", &Homeostasis::adjust_rate);
    c.def_readwrite("min_threshold", &Homeostasis::min_threshold);
    c.def_readwrite("max_threshold", &Homeostasis::max_threshold);
    c.def(
        "step",
        [](Homeostasis& h, py::object layers) {
            // The sequence is read to its end before a threshold changes, so an error or an
            // interrupt while iterating leaves the thresholds as they were. The shared pointers
            // keep layers alive that a generator yields and then drops.
            std::vector<std::shared_ptr<LIFHost>> lif;
            for (py::handle l : py::iter(layers)) {
                vk::check_interrupt();  // a huge or endless sequence still ends at Ctrl-C
                // Layers of other types are passed over without an error, so the network's full
                // layer list can be given as it is.
                if (py::isinstance(l, classes().lif)) lif.push_back(l.cast<std::shared_ptr<LIFHost>>());
            }
            // One copy of the settings serves the whole loop, so the layers are corrected by the
            // same target, rate and limits even if an attribute is assigned meanwhile.
            const Homeostasis rule = h;
            // Layers are locked one at a time, so this loop does not hold two of them together. A
            // layer that appears twice in the sequence is corrected twice.
            for (auto& l : lif) host::exclusive(*l, [&] { rule.step(*l); });
        },
        "layers"_a, "One threshold correction per LIF layer that has run forward.");
    classes().homeostasis = c;
}

// ---- optimisers -------------------------------------------------------------------------------------------

VK_BIND(SGD) {
    py::class_<SGD, std::shared_ptr<SGD>> c(m, "SGD", py::dynamic_attr(),
                                            "Plain or momentum stochastic gradient descent over a list of layers.");
    c.def(py::init([](double lr, double momentum, double wd) { return std::make_shared<SGD>(lr, momentum, wd); }),
          "lr"_a = 0.01, "momentum"_a = 0.0, "weight_decay"_a = 0.0);
    host::value_property<SGD, double>(c, "lr", &SGD::lr);
    host::value_property<SGD, double>(c, "momentum", &SGD::momentum);
    host::value_property<SGD, double>(c, "weight_decay", &SGD::weight_decay);
    // The velocities are read out of the m part of the state table, and a new dict is built at
    // each access.
    c.def_property_readonly("_velocity", [](SGD& s) { return state_dict(s, s.velocity, 0); });
    c.def(
        "step", [](SGD& s, py::object layers) { run_optimizer(s, layers, [&](LayerList& l) { s.step(l); }); }, "layers"_a,
        "One update of every parameter that has a gradient, in place.");
    c.def(
        "zero_grad", [](SGD& s, py::object layers) { run_optimizer(s, layers, [&](LayerList& l) { s.zero_grad(l); }); },
        "layers"_a, "Fills every gradient array with zeros, in place.");
    // train_step needs this class to tell the module's own SGD, which it runs in C++, from a
    // Python optimiser.
    classes().sgd = c;
}

VK_BIND(Adam) {
    py::class_<Adam, std::shared_ptr<Adam>> c(m, "Adam", py::dynamic_attr(),
                                              "Adam with bias correction over a list of layers.");
    c.def(py::init([](double lr, py::object betas, double eps, double wd) {
              // Any iterable of two numbers will do, a list as well as a tuple. Another count
              // raises the message Python gives when unpacking fails.
              py::tuple b = py::tuple(py::module_::import("builtins").attr("tuple")(betas));
              if (b.size() != 2)
                  throw vk::ValueError(b.size() > 2 ? "too many values to unpack (expected 2)"
                                                    : "not enough values to unpack (expected 2, got " +
                                                          std::to_string(b.size()) + ")");
              // The pair is split into two fields here, so later changes are made through beta1
              // and beta2; there is no betas property to assign.
              return std::make_shared<Adam>(lr, host::to_float(b[0]), host::to_float(b[1]), eps, wd);
          }),
          "lr"_a = 0.001, "betas"_a = py::make_tuple(0.9, 0.999), "eps"_a = 1e-8, "weight_decay"_a = 0.0);
    host::value_property<Adam, double>(c, "lr", &Adam::lr);
    host::value_property<Adam, double>(c, "beta1", &Adam::beta1);
    host::value_property<Adam, double>(c, "beta2", &Adam::beta2);
    host::value_property<Adam, double>(c, "eps", &Adam::eps);
    host::value_property<Adam, double>(c, "weight_decay", &Adam::weight_decay);
    c.def_property_readonly("_m", [](Adam& s) { return state_dict(s, s.state, 0); });
    c.def_property_readonly("_v", [](Adam& s) { return state_dict(s, s.state, 1); });
    // The counter is kept per parameter, next to its averages. It is what bias correction depends
    // on: with beta1 = 0.9, the first average is 0.1 * g, and dividing by 1 - 0.9^1 = 0.1 gives g
    // back.
    c.def_property_readonly("_t", [](Adam& s) { return state_dict(s, s.state, 2); });
    c.def(
        "step", [](Adam& s, py::object layers) { run_optimizer(s, layers, [&](LayerList& l) { s.step(l); }); }, "layers"_a,
        "One bias-corrected Adam update of every parameter that has a gradient, in place.");
    c.def(
        "zero_grad", [](Adam& s, py::object layers) { run_optimizer(s, layers, [&](LayerList& l) { s.zero_grad(l); }); },
        "layers"_a, "Fills every gradient array with zeros, in place.");
    classes().adam = c;
}

// ---- utilities ----------------------------------------------------------------------------------------------

VK_BIND(SNNUtility) {
    py::class_<UtilityObj, std::shared_ptr<UtilityObj>> c(
        m, "SNNUtility", py::dynamic_attr(), "Seeding, one-hot labels, accuracy and global-norm gradient clipping.");
    c.def(py::init([] { return std::make_shared<UtilityObj>(); }));
    c.def(
        "seed_everything",
        [](UtilityObj&, py::object seed) {
            // Two separate sources of randomness are involved. The first call resets numpy's
            // global state; the returned generator is new and independent of it. Generators that
            // already exist, such as one held by a network, are not reseeded, so the returned one
            // has to be passed on as rng to take effect.
            py::module_ npr = py::module_::import("numpy.random");
            npr.attr("seed")(seed);
            return npr.attr("default_rng")(seed);
        },
        "seed"_a, "Seeds numpy's global random state and returns numpy.random.default_rng(seed).");
    c.def(
        "one_hot",
        [](UtilityObj&, py::object labels, py::object n_classes) {
            py::array a = py::module_::import("numpy").attr("asarray")(labels);
            // The conversion is that of Python's int(), so 3.0 is accepted as 3.
            const std::int64_t C = py::int_(n_classes).cast<std::int64_t>();
            if (a.ndim() != 1) throw vk::ValueError("one_hot takes a 1-D array of class indices");
            const char kind = a.dtype().kind();
            // numpy reads an empty list as float64, so the kind test is skipped when there are no
            // labels. The result is then an array of shape (0, n_classes) instead of an error.
            if (kind != 'i' && kind != 'u' && a.size() > 0)
                throw vk::IndexError("arrays used as indices must be of integer (or boolean) type");
            auto ai = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a);
            const std::ptrdiff_t n = ai.size();
            Array out = Array::zeros({n, C});
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                std::int64_t k = ai.data()[i];
                // Negative labels count from the end, as in numpy indexing. With C = 4, -1 sets
                // column 3 and -4 sets column 0, while -5 and 4 raise. The test must come before
                // the write below, which has no bounds check of its own.
                if (k >= C || k < -C)
                    throw vk::IndexError("index " + std::to_string(k) + " is out of bounds for axis 1 with size " +
                                         std::to_string(C));
                // The position is flat and row-major: for row 2, C = 4 and label -1 it is 2 * 4 +
                // 3 = 11.
                out.data()[i * C + (k < 0 ? k + C : k)] = 1.0;
            }
            return to_host(out);
        },
        "labels"_a, "n_classes"_a, "(number of labels, n_classes) float64 one-hot rows.");
    c.def(
        "accuracy",
        [](UtilityObj&, py::object preds, py::object labels) {
            py::module_ np = py::module_::import("numpy");
            py::array a = np.attr("asarray")(preds), b = np.attr("asarray")(labels);
            const auto numeric = [](char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f'; };
            // The C++ loop handles plain numeric vectors of equal length. Strings, higher ranks
            // and unequal sizes go to numpy at the end, so numpy's own comparison rules apply to
            // them.
            if (a.ndim() == 1 && b.ndim() == 1 && a.size() == b.size() && numeric(a.dtype().kind()) &&
                numeric(b.dtype().kind())) {
                // Integers are compared as int64 because a double cannot tell large ones apart:
                // 2^53 and 2^53 + 1 would count as equal. If either side is floating point, both
                // are compared as doubles.
                const bool ints = a.dtype().kind() != 'f' && b.dtype().kind() != 'f';
                std::size_t same = 0;
                const std::size_t n = std::size_t(a.size());
                if (ints) {
                    auto x = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a);
                    auto y = vk::host::ensure_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(b);
                    for (std::size_t i = 0; i < n; ++i) same += x.data()[i] == y.data()[i];
                } else {
                    auto x = host::as_f64(a), y = host::as_f64(b);
                    // NaN is unequal to itself, so a position where both sides are NaN counts as a
                    // miss.
                    for (std::size_t i = 0; i < n; ++i) same += x.data()[i] == y.data()[i];
                }
                // Two empty vectors reach this line and give 0.0 / 0.0, which is NaN and not an
                // exception.
                return double(same) / double(n);
            }
            return py::float_(np.attr("mean")(a.attr("__eq__")(b))).cast<double>();
        },
        "preds"_a, "labels"_a, "Fraction of positions where preds equals labels.");
    c.def(
        "clip_grad_norm",
        [](UtilityObj&, py::object layers, double max_norm, double eps) {
            host::RngSession rs;
            LayerCall call;
            add_layers(call, layers, rs);
            // The norm is measured and the gradients are scaled under one hold of the locks, so no
            // other step can change a gradient between the two. With gradients 3 and 4 and
            // max_norm 1, the returned norm is 5 and the gradients become about 0.6 and 0.8.
            const double norm = host::nogil([&] {
                call.locks.lock();
                return clip_grad_norm(call.list, max_norm, eps);
            });
            return np_float(norm);
        },
        "layers"_a, "max_norm"_a, "eps"_a = 1e-6,
        "Global L2 norm of all gradients (before scaling); scales them all in place when it exceeds max_norm.");
    // The SNNNetwork constructor calls this stored class to give each new network its utility
    // object.
    classes().utility = c;
}
