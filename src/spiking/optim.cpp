/*
 * Applies the optimiser updates of a training step directly to the parameter arrays of a list of
 * layers. Both step methods go through each_update, which sweeps the state table, walks the
 * parameters that have a gradient, hands each one to the SGD or Adam rule and then commits it. A
 * step reads the gradients as they stand, so zeroing, the L2 term and clipping count only when
 * they run before it. Moments live in a StateTable keyed by layer address and parameter name, and
 * an owner check tells a live layer from a freed one.
 */
#include "spiking/optim.hpp"

#include <cmath>

#include "core/errors.hpp"

namespace vk::spiking {
namespace {

void check_same(const Buf& p, const Buf& g, const std::string& name) {
    if (p.shape != g.shape)
        throw ValueError("operands could not be broadcast together: parameter '" + name + "' has shape " +
                         shape_text(p.shape) + ", its gradient " + shape_text(g.shape));
}

void commit(Buf& b) {
    // The callback is optional; code here calls commit after it has finished writing b.p, so a
    // buffer that needs a write-back gets one.
    if (b.commit) b.commit();
}

// The gradient with the L2 weight decay term, as a new array when decay is on.
const double* decayed(const Buf& p, const Buf& g, double wd, std::vector<double>& tmp) {
    // Without decay this is the gradient's own memory; otherwise it points into tmp and holds only
    // until the next call. For g = 0.5, p = 2 and wd = 0.1 the element is 0.7.
    if (wd == 0.0) return g.p;
    const std::size_t n = p.size();
    tmp.resize(n);
    for (std::size_t i = 0; i < n; ++i) tmp[i] = g.p[i] + wd * p.p[i];
    return tmp.data();
}

// Walks every parameter that has a gradient, in protocol order.
template <class F> void each_param(LayerList& layers, F&& fn) {
    std::vector<ParamRef> ps;
    for (Layer* l : layers) {
        ps.clear();
        l->params(ps);
        LayerKey key;
        bool keyed = false;
        for (ParamRef& pr : ps) {
            // Checks run as the walk reaches each parameter, so those before a failing one have
            // already been passed to fn.
            if (pr.missing) throw KeyError("'" + pr.name + "'");
            if (!pr.grad) continue;
            check_same(pr.param, *pr.grad, pr.name);
            // The key is asked for once per layer, and only when some parameter of it has a
            // gradient.
            if (!keyed) {
                key = l->key();
                keyed = true;
            }
            fn(key, pr);
        }
    }
}

// The same for an optimiser step: each parameter's array, its gradient with the
// weight decay term, and the state table swept of freed layers first; the
// parameter is written back after fn.
template <class F> void each_update(LayerList& layers, StateTable& table, double weight_decay, F&& fn) {
    std::vector<double> tmp;
    table.prune();
    each_param(layers, [&](const LayerKey& key, ParamRef& pr) {
        fn(key, pr, pr.param.p, decayed(pr.param, *pr.grad, weight_decay, tmp), pr.param.size());
        commit(pr.param);
    });
}

}  // namespace

StateTable::Entry* StateTable::find(const LayerKey& key, const std::string& name) {
    auto it = map_.find({key.id, name});
    if (it == map_.end()) return nullptr;
    if (!it->second.owner.alive()) {
        map_.erase(it);  // a freed layer's state; the new layer at its address starts afresh
        return nullptr;
    }
    return &it->second;
}

StateTable::Entry& StateTable::get(const LayerKey& key, const std::string& name, const Shape& shape, int moments) {
    if (Entry* e = find(key, name)) {
        // A parameter whose shape changed under the same layer and name is an error; its moments
        // are not silently reset.
        if (e->shape != shape)
            throw ValueError("the optimiser's state of '" + name + "' has shape " + shape_text(e->shape) +
                             ", the parameter " + shape_text(shape));
        return *e;
    }
    Entry e;
    e.owner = key;
    e.name = name;
    e.shape = shape;
    e.m.assign(count(shape), 0.0);
    // With moments = 1 v stays empty, so only a caller that asked for 2 may index it.
    if (moments > 1) e.v.assign(count(shape), 0.0);
    // References into a std::map survive later insertions, so the entry stays valid until it is
    // erased.
    auto [it, _] = map_.insert_or_assign({key.id, name}, std::move(e));
    return it->second;
}

void StateTable::prune() {
    for (auto it = map_.begin(); it != map_.end();)
        it = it->second.owner.alive() ? std::next(it) : map_.erase(it);
}

std::vector<const StateTable::Entry*> StateTable::entries() {
    // Pruning comes first because the pointers returned aim into the map and a later erase would
    // leave them dangling.
    prune();
    std::vector<const Entry*> out;
    for (auto& [k, e] : map_) out.push_back(&e);
    return out;
}

void zero_grads(LayerList& layers) {
    std::vector<GradRef> gs;
    for (Layer* l : layers) {
        gs.clear();
        l->grads(gs);
        for (GradRef& g : gs) {
            // Gradients visited before the None are already zeroed when this throws;
            // clip_grad_norm skips a None instead.
            if (!g.grad) throw TypeError("'NoneType' object does not support item assignment (gradient '" + g.name + "')");
            std::fill(g.grad->p, g.grad->p + g.grad->size(), 0.0);
            commit(*g.grad);
        }
    }
}

double clip_grad_norm(LayerList& layers, double max_norm, double eps) {
    std::vector<GradRef> all, gs;
    double total = 0.0;
    for (Layer* l : layers) {
        gs.clear();
        l->grads(gs);
        for (GradRef& g : gs) {
            if (!g.grad) continue;
            double s = 0.0;
            const std::size_t n = g.grad->size();
            for (std::size_t i = 0; i < n; ++i) s += g.grad->p[i] * g.grad->p[i];
            total += s;
            // The references are kept for a second pass, since the scale is known only after every
            // gradient has been summed.
            all.push_back(std::move(g));
        }
    }
    const double norm = std::sqrt(total);
    // For gradients 3 and 4 the norm is 5, and max_norm = 1 scales both by about 0.2. A NaN norm
    // fails this test, so nothing is scaled and the NaN is returned.
    if (norm > max_norm) {
        const double scale = max_norm / (norm + eps);
        for (GradRef& g : all) {
            const std::size_t n = g.grad->size();
            for (std::size_t i = 0; i < n; ++i) g.grad->p[i] *= scale;
            commit(*g.grad);
        }
    }
    return norm;
}

void SGD::zero_grad(LayerList& layers) { zero_grads(layers); }

void SGD::step(LayerList& layers) {
    each_update(layers, velocity, weight_decay,
                [&](const LayerKey& key, ParamRef& pr, double* p, const double* g, std::size_t n) {
        // Without momentum no state entry is made.
        if (momentum != 0.0) {
            double* v = velocity.get(key, pr.name, pr.param.shape, 1).m.data();
            for (std::size_t i = 0; i < n; ++i) {
                // The velocity already contains lr, so a later change of lr affects only new
                // terms. With lr = 0.1, momentum = 0.9 and g = 1 twice, v is -0.1 and then -0.19.
                v[i] = momentum * v[i] - lr * g[i];
                p[i] += v[i];
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) p[i] -= lr * g[i];
        }
    });
}

void Adam::zero_grad(LayerList& layers) { zero_grads(layers); }

void Adam::step(LayerList& layers) {
    each_update(layers, state, weight_decay,
                [&](const LayerKey& key, ParamRef& pr, double* p, const double* g, std::size_t n) {
        StateTable::Entry& e = state.get(key, pr.name, pr.param.shape, 2);
        // Each parameter counts its own steps. The count must rise before the powers are taken: at
        // t = 0 both c1 and c2 would be 0 and divide below.
        const std::int64_t t = ++e.t;
        double* m = e.m.data();
        double* v = e.v.data();
        const double c1 = 1 - std::pow(beta1, double(t)), c2 = 1 - std::pow(beta2, double(t));
        for (std::size_t i = 0; i < n; ++i) {
            m[i] = beta1 * m[i] + (1 - beta1) * g[i];
            v[i] = beta2 * v[i] + (1 - beta2) * (g[i] * g[i]);
            // Undoes the pull of the zero start: at t = 1 with beta1 = 0.9, m is 0.1 * g and c1 is
            // 0.1, so mh is g again.
            const double mh = m[i] / c1, vh = v[i] / c2;
            p[i] -= lr * mh / (std::sqrt(vh) + eps);
        }
    });
}

namespace {

// Calls fn(param ref) for every parameter named "W", layer by layer.
template <class F> void each_weight(LayerList& layers, F&& fn) {
    std::vector<ParamRef> ps;
    for (Layer* l : layers) {
        ps.clear();
        l->params(ps);
        for (ParamRef& pr : ps)
            if (pr.name == "W") fn(pr);
    }
}

}  // namespace

double weight_penalty(LayerList& layers) {
    double reg = 0.0;
    each_weight(layers, [&](ParamRef& pr) {
        double s = 0.0;
        const std::size_t n = pr.param.size();
        for (std::size_t i = 0; i < n; ++i) s += pr.param.p[i] * pr.param.p[i];
        reg += s;
    });
    return reg;
}

void add_penalty_grads(LayerList& layers, double lambda) {
    each_weight(layers, [&](ParamRef& pr) {
        // each_weight filters by name only, so absent parameters and gradients have to be caught
        // here.
        if (pr.missing) throw KeyError("'W'");
        if (!pr.grad) throw TypeError("unsupported operand type(s) for +=: 'NoneType' and 'float' (gradient 'W')");
        check_same(pr.param, *pr.grad, pr.name);
        const std::size_t n = pr.param.size();
        // This is the derivative of lambda / 2 times weight_penalty: W = 3 with lambda = 0.01 adds
        // 0.03.
        for (std::size_t i = 0; i < n; ++i) pr.grad->p[i] += lambda * pr.param.p[i];
        commit(*pr.grad);
    });
}

}  // namespace vk::spiking
