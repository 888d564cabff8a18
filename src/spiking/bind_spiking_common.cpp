// Array conversion, layer resolution and the host-layer adapter of the spiking
// toolkit's bind files.
#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/host/kit.hpp"
#include "spiking/bind_spiking.hpp"
#include "spiking/encoders.hpp"

namespace vk::spiking::bind {

// The slots are empty objects until the matching binder assigns them, so code that compares
// against a class depends on that binder having run.
Classes& classes() {
    static Classes* c = new Classes();  // deliberately leaked: outlives interpreter teardown
    return *c;
}

// ---- arrays ---------------------------------------------------------------------------------------------

Array to_array(py::handle obj, const char* what) {
    // what is the argument name used in the error if the value cannot become a float64 array.
    host::F64Array a = host::as_f64(obj, what);
    Shape shape(a.shape(), a.shape() + a.ndim());
    // The wrapped numpy array travels with the result as its owner. It keeps the borrowed memory
    // alive and lets to_host return that same object later.
    return Array::borrow(std::move(shape), a.data(), host::wrap(a));
}

// Three cases, tested in order: a borrowed array goes back as the host object it came from, an
// array without a buffer becomes None, and a C++ buffer is exposed as a numpy view without
// copying.
py::object to_host(const Array& a) {
    if (a.origin) return host::unwrap(a.origin);
    if (!a.buf) return py::none();
    // A heap copy of the shared pointer adds one owner to the buffer. The capsule deletes it when
    // the numpy view dies, so a view stays valid after its layer is gone.
    auto* keep = new std::shared_ptr<double[]>(a.buf);
    py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<double[]>*>(p); });
    std::vector<py::ssize_t> shape(a.shape.begin(), a.shape.end()), strides(shape.size());
    py::ssize_t s = sizeof(double);
    // Strides are built from the last axis backwards: shape (2, 3, 4) gives 8, then 32, then 96
    // bytes. Testing before decrementing lets the unsigned index stop at 0 without wrapping, and
    // an empty shape skips the loop.
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = s;
        s *= shape[i];
    }
    // Passing owner as the base makes numpy refer to the buffer; without a base the constructor
    // would copy the data and writes would no longer reach the layer.
    return py::array_t<double>(shape, strides, a.data(), owner);
}

py::object generator_or_default(py::object rng) { return host::truth(rng) ? rng : host::default_rng(); }

// ---- resolution -----------------------------------------------------------------------------------------

bool own_methods(py::handle obj, py::handle cls, std::initializer_list<const char*> names) {
    // An exact type match needs no further look. For a subclass, each named method must be the
    // identical object on both classes, so overriding forward sends it through the protocol, while
    // adding an unrelated method does not.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    if (type.is(cls)) return true;
    if (!PyObject_IsInstance(obj.ptr(), cls.ptr())) return false;
    for (const char* n : names)
        if (!py::getattr(type, n).is(py::getattr(cls, n))) return false;
    return true;
}

namespace {

// A host callable applied to one step's block, with the entries of `kwargs` as
// keyword arguments when `with_kwargs`.
BlockFn block_fn(py::object fn, py::object kwargs, const char* what, bool with_kwargs) {
    // Callable and keywords are captured by value in host references, so the returned function
    // stays usable after the layer's fields are replaced.
    HostRef f = host::wrap(std::move(fn)), kw = host::wrap(std::move(kwargs));
    return [f, kw, what, with_kwargs](const double* x, double* out, std::ptrdiff_t rows, std::ptrdiff_t cols) {
        // A pass may call this without the GIL. It is taken outside the try block, so it is still
        // held while the handler deals with a Python error.
        py::gil_scoped_acquire gil;
        try {
            // The callable gets a fresh copy of the block, so it may modify or keep its argument
            // without disturbing the pass's buffer.
            py::array_t<double> a({rows, cols});
            std::memcpy(a.mutable_data(), x, sizeof(double) * std::size_t(rows * cols));
            py::object callee = host::unwrap(f), k = host::unwrap(kw);
            py::object r;
            if (!with_kwargs) {
                r = callee(a);
            } else {
                // Checked when called, with the wording Python uses for a bad ** argument; a wrong
                // surrogate_kwargs therefore fails in the pass, not on assignment.
                if (!PyMapping_Check(k.ptr()))
                    throw TypeError(std::string(what) + "() argument after ** must be a mapping, not " +
                                    host::type_name(k));
                r = callee(a, **py::dict(k));
            }
            host::F64Array ra = host::as_f64(r, what);
            // The element count is compared, not the shape: for a (2, 3) block a flat result of 6
            // values is accepted and read in row order, while a scalar is refused.
            if (ra.size() != rows * cols)
                throw ValueError(std::string(what) + " returned " + std::to_string(ra.size()) + " values for a (" +
                                 std::to_string(rows) + ", " + std::to_string(cols) + ") block");
            std::memcpy(out, ra.data(), sizeof(double) * std::size_t(rows * cols));
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    };
}

// The HeaviSide instance behind a bound method of the module's own surrogate
// `name`, or None.
py::object own_surrogate(py::handle fn, const char* name) {
    // A plain function or lambda is no bound method and ends here, which leaves it to be run as a
    // host call.
    if (!PyMethod_Check(fn.ptr())) return py::none();
    py::handle self = PyMethod_GET_SELF(fn.ptr()), func = PyMethod_GET_FUNCTION(fn.ptr());
    py::handle cls = classes().heaviside;
    if (!PyObject_IsInstance(self.ptr(), cls.ptr())) return py::none();
    // The raw entry in the class dict is compared with the function behind the method. A subclass
    // that overrides the surrogate carries another function and so does not match.
    py::object own = cls.attr("__dict__")[name].attr("__func__");
    if (!func.is(own)) return py::none();
    // The self pointer taken from the method is a borrowed reference; this turns it into an owned
    // one for the caller.
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

SpikeFns spike_fns(LIFHost& layer) {
    SpikeFns f;
    py::object hs = host::unwrap(layer.heaviside);
    // f.step is set for a foreign or overridden heaviside alone. Left unset, it stands for the
    // native step.
    if (!own_methods(hs, classes().heaviside, {"heaviside"}))
        f.step = block_fn(hs.attr("heaviside"), py::none(), "heaviside", false);
    py::object sf = host::unwrap(layer.surrogate_fn), kw = host::unwrap(layer.surrogate_kwargs);
    // Tries the two native slopes in turn. continue means the callable is not this one; break
    // means it is, but its keywords need Python's own handling, so control falls to the host call
    // below.
    for (auto [name, key, kind] : {std::tuple{"fast_sigmoid_surrogate", "k", SpikeFns::Slope::FastSigmoid},
                                   std::tuple{"atan_surrogate", "alpha", SpikeFns::Slope::Atan}}) {
        py::object owner = own_surrogate(sf, name);
        if (owner.is_none() || !PyDict_Check(kw.ptr())) continue;
        py::dict d = py::reinterpret_borrow<py::dict>(kw);
        // These repeat the defaults in the HeaviSide bindings and must change together with them,
        // or the native and Python paths would differ.
        const double dflt = kind == SpikeFns::Slope::FastSigmoid ? 25.0 : 2.0;
        // For the fast sigmoid, {} uses 25.0 and {'k': 10} uses 10, while {'alpha': 2} leaves the
        // loop, so that the real call raises the usual error for an unknown keyword.
        if (d.size() > 1 || (d.size() == 1 && !d.contains(key))) break;
        py::object v = d.contains(key) ? py::object(d[key]) : py::object(py::float_(dflt));
        // Python floats and ints, with their subclasses, are read directly; other number types go
        // through the host call and its argument conversion.
        if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) break;
        f.slope = kind;
        f.param = v.cast<double>();
        // eps comes from the instance the method is bound to, which need not be the one in
        // layer.heaviside.
        f.eps = owner.cast<HeaviSideObj&>().eps;
        return f;
    }
    f.slope = SpikeFns::Slope::Host;
    f.host_slope = block_fn(sf, kw, "surrogate_fn", true);
    return f;
}

namespace {

// A host object standing in a network through `forward`, `backward` and `parameters`.
class HostLayer final : public Layer {
public:
    // The raw pointer serves as an identity. The reference in obj_ keeps the object alive, so its
    // address cannot be reused while this adapter exists.
    explicit HostLayer(py::handle obj) : obj_(host::wrap(py::reinterpret_borrow<py::object>(obj))), id_(obj.ptr()) {}

    Array forward(const Array& x) override {
        py::gil_scoped_acquire gil;
        return call("forward", x);
    }
    // The flag is ignored: the host's backward takes the gradient and nothing else.
    Array backward(const Array& g, bool) override {
        py::gil_scoped_acquire gil;
        return call("backward", g);
    }
    void params(std::vector<ParamRef>& out) override {
        py::gil_scoped_acquire gil;
        try {
            // Both mappings come from a single parameters() call, so a host that builds them anew
            // each time still gives a matching pair.
            auto [params, grads] = mappings();
            for (py::handle item : py::iter(params.attr("items")())) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                ParamRef r;
                r.name = py::str(kv[0]).cast<std::string>();
                r.param = buffer(kv[1], r.name);
                // Two cases stay distinct: a name absent from grads is marked missing, while a
                // gradient of None leaves r.grad empty without that mark.
                if (!PyMapping_HasKey(grads.ptr(), kv[0].ptr())) {
                    r.missing = true;
                } else {
                    py::object g = grads[kv[0]];
                    if (!g.is_none()) r.grad = buffer(g, r.name);
                }
                out.push_back(std::move(r));
            }
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    }
    void grads(std::vector<GradRef>& out) override {
        py::gil_scoped_acquire gil;
        try {
            auto grads = mappings().second;
            for (py::handle item : py::iter(grads.attr("items")())) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                GradRef r;
                r.name = py::str(kv[0]).cast<std::string>();
                // An entry whose gradient is None is still listed, with an empty buffer, so the
                // names and their order follow the host's mapping.
                if (!kv[1].is_none()) r.grad = buffer(kv[1], r.name);
                out.push_back(std::move(r));
            }
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    }
    bool set_training(bool on) override {
        py::gil_scoped_acquire gil;
        py::object o = host::unwrap(obj_);
        // An object without a training attribute is left alone rather than given one, and false
        // tells the caller that nothing was switched.
        if (!py::hasattr(o, "training")) return false;
        o.attr("training") = on;
        return true;
    }
    std::optional<double> firing_rate() override {
        py::gil_scoped_acquire gil;
        try {
            py::object c = py::getattr(host::unwrap(obj_), "_cache", py::none());
            // No _cache attribute and a _cache of None both mean that no rate is known. A cache
            // that is present must hold spike_hist, or the host's lookup error is passed on.
            if (c.is_none()) return std::nullopt;
            return mean_of(to_array(c["spike_hist"], "spike_hist"));
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    }
    LayerKey key() override {
        LayerKey k;
        k.id = id_;
        // The key holds its own reference, so the address in id stays unique for as long as the
        // key is kept.
        k.hold = obj_;
        k.host_id = reinterpret_cast<std::uintptr_t>(id_);
        return k;
    }

private:
    Array call(const char* name, const Array& x) {
        try {
            return to_array(host::unwrap(obj_).attr(name)(to_host(x)), name);
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    }
    std::pair<py::object, py::object> mappings() {
        py::object pair = host::unwrap(obj_).attr("parameters")();
        // Any sequence of two will do, a list as well as a tuple. The check comes before indexing,
        // so a wrong return value gets a clear message.
        if (!PySequence_Check(pair.ptr()) || py::len(pair) != 2)
            throw ValueError("parameters() must return the pair (params, grads)");
        py::sequence seq = py::reinterpret_borrow<py::sequence>(pair);
        py::object params = seq[0], grads = seq[1];
        if (params.is_none() || grads.is_none())
            throw AttributeError("'NoneType' object has no attribute 'items' (parameters() gave None)");
        return {params, grads};
    }
    // A writable float64 buffer over a host array: the array itself when it can be,
    // else a converted copy that is written back after the update.
    Buf buffer(py::handle arr, const std::string& name) {
        Buf b;
        if (py::isinstance<py::array>(arr)) {
            auto a = py::reinterpret_borrow<py::array>(arr);
            // Direct writing needs all three: native float64, C order and a writeable array. An
            // update then lands in the host's memory at once and commit stays unset.
            if (a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style) && a.writeable()) {
                b.p = static_cast<double*>(a.mutable_data());
                b.shape.assign(a.shape(), a.shape() + a.ndim());
                b.keep = host::wrap(a);
                return b;
            }
        }
        // as_f64 may return the very array it was given, for instance a read-only one, so the
        // explicit copy guarantees separate writable memory.
        host::F64Array copy = vk::host::ensure_array<host::F64Array>(host::as_f64(arr, name.c_str()).attr("copy")());
        b.p = copy.mutable_data();
        b.shape.assign(copy.shape(), copy.shape() + copy.ndim());
        HostRef target = host::wrap(py::reinterpret_borrow<py::object>(arr)), src = host::wrap(copy);
        b.keep = src;
        // The copy reaches the host when commit is run after the update. Assigning through [...]
        // fills the existing array in place, and numpy casts back to its type, such as float32.
        b.commit = [target, src] {
            py::gil_scoped_acquire gil;
            try {
                host::unwrap(target)[py::ellipsis()] = host::unwrap(src);
            } catch (py::error_already_set& e) {
                host::rethrow_host_error(e);
            }
        };
        return b;
    }

    HostRef obj_;
    const void* id_;
};

}  // namespace

void add_layer(LayerCall& call, py::handle layer, host::RngSession& rs) {
    const Classes& c = classes();
    const auto id = reinterpret_cast<std::uintptr_t>(layer.ptr());
    std::unique_ptr<Layer> a;
    // A subclass that overrides one of the three methods fails this test and the two below, and
    // ends up as a HostLayer, so its Python code really runs.
    if (own_methods(layer, c.lif, {"forward", "backward", "parameters"})) {
        auto core = layer.cast<std::shared_ptr<LIFHost>>();
        call.locks.add(*core);
        SpikeFns fns = spike_fns(*core);
        a = std::make_unique<LIFAdapter>(core, std::move(fns), id);
    } else if (own_methods(layer, c.readout, {"forward", "backward", "parameters"})) {
        auto core = layer.cast<std::shared_ptr<ReadoutLayer>>();
        call.locks.add(*core);
        a = std::make_unique<ReadoutAdapter>(core, id);
    } else if (own_methods(layer, c.dropout, {"forward", "backward", "parameters"})) {
        auto core = layer.cast<std::shared_ptr<DropoutHost>>();
        call.locks.add(*core);
        // The generator is registered with the session whatever the training flag says; the
        // adapter keeps the raw pointer, so rs must outlive the call.
        npy::Rng* r = rs.add(host::unwrap(core->rng));
        a = std::make_unique<DropoutAdapter>(core, r, id);
    } else {
        a = std::make_unique<HostLayer>(layer);
        // A host layer has no C++ core to register with the lock set; the flag records that at
        // least one layer needs Python.
        call.all_own = false;
    }
    // The list gets the raw pointer before ownership moves to holders. The adapter itself does not
    // move when that vector grows, so the pointer stays good as long as the LayerCall does.
    call.list.push_back(a.get());
    call.holders.push_back(std::move(a));
}

void add_layers(LayerCall& call, py::handle seq, host::RngSession& rs) {
    for (py::handle l : py::iter(seq)) {
        vk::check_interrupt();  // an endless or huge layer sequence still ends at Ctrl-C
        add_layer(call, l, rs);
    }
}

std::function<Array()> poisson_fn(PoissonHost& e, py::handle x, host::RngSession& rs) {
    Array xa = to_array(x, "x");
    npy::Rng* r = rs.add(host::unwrap(e.rng));
    // Settings are captured by value, but r belongs to the session: run the closure after
    // rs.lock() and before rs is destroyed.
    return [xa, T = e.n_steps, rate = e.max_rate, r] { return poisson_encode(xa, T, rate, *r); };
}

// Resolves now and encodes later. For the module's own encoders the input and settings are fixed
// here; for others x is passed on unconverted, and encode runs when the closure is called.
std::function<Array()> encoder_fn(py::handle encoder, py::handle x, host::RngSession& rs) {
    const Classes& c = classes();
    if (own_methods(encoder, c.poisson, {"encode"})) return poisson_fn(encoder.cast<PoissonHost&>(), x, rs);
    if (own_methods(encoder, c.rate, {"encode"})) {
        Array xa = to_array(x, "x");
        return [xa, T = encoder.cast<RateHost&>().n_steps] { return rate_encode(xa, T); };
    }
    if (own_methods(encoder, c.latency, {"encode"})) {
        auto& e = encoder.cast<LatencyHost&>();
        Array xa = to_array(x, "x");
        return [xa, T = e.n_steps, tau = e.tau, thr = e.threshold] { return latency_encode(xa, T, tau, thr); };
    }
    HostRef enc = host::wrap(py::reinterpret_borrow<py::object>(encoder)), xs = host::wrap(py::reinterpret_borrow<py::object>(x));
    return [enc, xs] {
        py::gil_scoped_acquire gil;
        try {
            return to_array(host::unwrap(enc).attr("encode")(host::unwrap(xs)), "spike train");
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    };
}

Reduction reduction_of(py::handle mode) {
    if (py::isinstance<py::str>(mode)) return Reduction::parse(mode.cast<std::string>());
    // Other types raise nothing at this point: None, for example, becomes kind Unknown with the
    // text 'None'.
    Reduction r;
    r.kind = Reduction::Unknown;
    r.text = py::str(mode).cast<std::string>();
    return r;
}

// Gathers everything a pass needs from Python beforehand: the layers, then the network's own lock,
// its reduction and its noise generator. One session collects the generators of the layers and the
// network.
void resolve_net(NetCall& c, NetHost& net, host::RngSession& rs) {
    add_layers(c.layers, host::unwrap(net.layers), rs);
    c.layers.locks.add(net);
    c.mode = reduction_of(host::unwrap(net.readout_reduction));
    c.noise = rs.add(host::unwrap(net.rng));
}

namespace {

// The clip_grad_norm of a host utility object.
class HostClipper final : public Clipper {
public:
    HostClipper(py::object util, py::object layers) : util_(host::wrap(std::move(util))), layers_(host::wrap(std::move(layers))) {}
    double clip(LayerList&, double max_norm) override {
        py::gil_scoped_acquire gil;
        try {
            host::unwrap(util_).attr("clip_grad_norm")(host::unwrap(layers_), max_norm);
            // The host method's return value is dropped, so this 0.0 is a fixed result and not the
            // norm.
            return 0.0;
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    }

private:
    HostRef util_, layers_;
};

}  // namespace

Clipper* clipper_for(NetHost& net, std::unique_ptr<Clipper>& keep) {
    // One shared instance serves the native case and keep stays untouched. In the host case keep
    // owns the adapter, so the returned pointer is valid as long as keep is.
    static NormClipper own;
    py::object util = host::unwrap(net.utility);
    if (own_methods(util, classes().utility, {"clip_grad_norm"})) return &own;
    keep = std::make_unique<HostClipper>(util, host::unwrap(net.layers));
    return keep.get();
}

py::object np_float(double v) { return py::module_::import("numpy").attr("float64")(v); }

}  // namespace vk::spiking::bind
