/*
 * Learns a weight matrix from pre- and post-synaptic spike trains, with the change shaped by
 * traces kept from earlier calls. StdpRule::apply runs decaying traces over all steps, asks the
 * memory for neighbours of the final post-synaptic trace, turns each step into effective traces
 * with memory_init, and gets the weight change from two matrix products. TimingMemory is a store
 * for such calls with one slot per batch row, whose index, value list and count must describe the
 * same entries in the same order. Within a call the recall comes before the write, so a call does
 * not recall the entry it is about to store.
 */
#include "spiking/stdp.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "spiking/products.hpp"

namespace vk::spiking {
namespace {

// The factor a trace keeps per time step: dt 1 and tau 20 give exp(-0.05), about 0.951. A zero tau
// is refused here because C++ floating-point division would not raise an error by itself.
double decay_of(double dt, double tau) {
    if (tau == 0.0) throw ZeroDivisionError("float division by zero");
    return std::exp(-dt / tau);
}

void need_3d(const Array& a, const char* what) {
    if (a.ndim() != 3)
        throw ValueError(std::string(what) + " must be a 3-D (time steps, batch, neurons) array, got " +
                         std::to_string(a.ndim()) + "-D");
}

// numpy's clip: NaN stays NaN.
inline double clip(double v, double lo, double hi) { return std::isnan(v) ? v : std::min(std::max(v, lo), hi); }

}  // namespace

// ---- the memory --------------------------------------------------------------------------------------------

TimingMemory::TimingMemory(double a_plus_, double a_minus_, double tau_pre, double tau_post, double w_min_,
                           double w_max_, double dt, std::int64_t k, std::int64_t capacity, std::string metric_,
                           double evict_fraction)
    : a_plus(a_plus_), a_minus(a_minus_), decay_pre(decay_of(dt, tau_pre)), decay_post(decay_of(dt, tau_post)),
      w_min(w_min_), w_max(w_max_), memory_k(k), mem_capacity(capacity), metric(std::move(metric_)) {
    // The product is truncated, then raised to at least 1, so an eviction drops something even for
    // a small slot: capacity 1000 with fraction 0.1 gives 100, capacity 5 with fraction 0.1 gives
    // 0.5 and so 1. The finite check must precede the cast, since converting NaN or infinity to an
    // integer is undefined.
    const double e = double(capacity) * evict_fraction;
    if (!std::isfinite(e)) throw ValueError("cannot convert float NaN or infinity to integer");
    evict_batch = std::max<std::int64_t>(1, std::int64_t(e));
}

// Grows the three lists together, so b is a valid position in each of them afterwards; missing
// slots below b are made too. A new index takes the key width of the call that makes it, while dim
// keeps the first width seen and is what later rebuilds use.
void TimingMemory::ensure_slot(std::size_t b, std::int64_t key_width) {
    while (indices.size() <= b) {
        indices.push_back(std::make_shared<HNSW>(key_width, 24, 264, metric));
        values.emplace_back();
        count.push_back(0);
    }
    if (!dim) dim = key_width;
    made = true;
}

Recall TimingMemory::retrieve(const Array& queries, const Array& pre_spikes, const Array& post_spikes) {
    need_3d(pre_spikes, "pre_spikes");
    if (post_spikes.ndim() < 3) throw IndexError("tuple index out of range (post_spikes must be 3-D)");
    const std::ptrdiff_t B = pre_spikes.dim(1), n_pre = pre_spikes.dim(2), n_post = post_spikes.dim(2);
    // A negative memory_k counts as 0 and yields results with no recall slots.
    const std::ptrdiff_t K = std::max<std::int64_t>(memory_k, 0);
    Recall r{Array::zeros({B, K, n_pre}), Array::zeros({B, K, n_post}), Array::zeros({B, K, n_post})};
    // Keys lie along the last axis and all leading axes are flattened into rows: a (2, 3, 5) query
    // is 6 rows of width 5. A 1-D query is a single row.
    const std::ptrdiff_t width = queries.ndim() >= 2 ? queries.dim(queries.ndim() - 1) : queries.ndim() ? queries.dim(0) : 1;
    const std::ptrdiff_t rows = queries.ndim() >= 2 ? std::ptrdiff_t(queries.size()) / std::max<std::ptrdiff_t>(width, 1) : 1;
    std::vector<float> q(static_cast<std::size_t>(width)), key(static_cast<std::size_t>(n_post));
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        ensure_slot(std::size_t(b), n_post);
        // An empty slot leaves its part of the result at zero, mask included. This test comes
        // before the row check, so a missing query row is an error only when its slot holds
        // entries.
        if (count[std::size_t(b)] == 0) continue;
        if (b >= rows)
            throw IndexError("index " + std::to_string(b) + " is out of bounds for axis 0 with size " + std::to_string(rows));
        for (std::ptrdiff_t i = 0; i < width; ++i) q[std::size_t(i)] = float(queries.data()[b * width + i]);
        const HNSW& index = *indices[std::size_t(b)];
        // There may be fewer hits than K; the remaining places keep mask 0, which memory_init
        // reads as unfilled. The last argument stays at 50 or more and never falls below the
        // number of neighbours asked for.
        const auto hits = index.search(q.data(), q.size(), K, std::max<std::int64_t>(K, 50));
        for (std::size_t j = 0; j < hits.size(); ++j) {
            // The entry number in the index is also the position in the value list, because write
            // appends to both together and eviction drops the same leading entries from both.
            const std::int64_t n = hits[j].first;
            // The recalled post-synaptic trace is the stored key itself, so it comes back in float
            // precision, while the pre-synaptic values were kept as doubles.
            index.copy_vector(n, key.data(), key.size());
            double* post = r.post.data() + (b * K + std::ptrdiff_t(j)) * n_post;
            std::copy(key.begin(), key.end(), post);
            const auto& vals = values[std::size_t(b)];
            if (n < std::int64_t(vals.size())) {
                const auto& v = vals[std::size_t(n)];
                if (std::ptrdiff_t(v.size()) != n_pre)
                    throw ValueError("could not broadcast a stored trace of " + std::to_string(v.size()) +
                                     " values into " + std::to_string(n_pre));
                std::copy(v.begin(), v.end(), r.pre.data() + (b * K + std::ptrdiff_t(j)) * n_pre);
            }
            std::fill(r.mask.data() + (b * K + std::ptrdiff_t(j)) * n_post,
                      r.mask.data() + (b * K + std::ptrdiff_t(j) + 1) * n_post, 1.0);
        }
    }
    return r;
}

void TimingMemory::write(const Array& trace_pre, const Array& trace_post) {
    if (trace_pre.ndim() != 2)
        throw ValueError("trace_pre must be 2-D (batch, neurons), got " + std::to_string(trace_pre.ndim()) + "-D");
    const std::ptrdiff_t B = trace_pre.dim(0), n_pre = trace_pre.dim(1);
    // A trace_post with fewer than two axes counts as having no rows, so the row check below
    // rejects it for any non-empty batch.
    const std::ptrdiff_t width = trace_post.ndim() >= 2 ? trace_post.dim(trace_post.ndim() - 1) : 0;
    const std::ptrdiff_t rows = trace_post.ndim() >= 2 ? trace_post.dim(0) : 0;
    std::vector<float> key(static_cast<std::size_t>(width));
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        if (b >= rows)
            throw IndexError("index " + std::to_string(b) + " is out of bounds for axis 0 with size " + std::to_string(rows));
        ensure_slot(std::size_t(b), width);
        // With a capacity of 0 or less nothing is ever stored.
        if (count[std::size_t(b)] >= mem_capacity) continue;
        for (std::ptrdiff_t i = 0; i < width; ++i) key[std::size_t(i)] = float(trace_post.data()[b * width + i]);
        indices[std::size_t(b)]->insert(key.data(), key.size());
        count[std::size_t(b)] += 1;
        values[std::size_t(b)].emplace_back(trace_pre.data() + b * n_pre, trace_pre.data() + (b + 1) * n_pre);
        // Eviction runs as soon as the slot is full, so the next write finds room: with capacity
        // 1000 and a batch of 100, the 1000th entry leaves 900 behind.
        if (count[std::size_t(b)] >= mem_capacity) evict_and_rebuild(b);
    }
}

// Drops the oldest entries by building a new index from the remaining keys in their old order,
// which renumbers them from 0. With 5 entries and a batch of 2, entries 2, 3 and 4 become 0, 1 and
// 2, and erasing the first two values keeps both sides aligned.
void TimingMemory::evict_and_rebuild(std::int64_t b) {
    if (!made) throw TypeError("'NoneType' object is not subscriptable (the memory has no slots yet)");
    if (b < 0 || b >= std::int64_t(indices.size()))
        throw IndexError("list index out of range");
    // This reference is good only until the slot's pointer is replaced below, so everything needed
    // from the old index is read before that.
    const HNSW& old = *indices[std::size_t(b)];
    const std::int64_t e = evict_batch, n = old.size(), width = old.dim();
    const std::vector<float> vecs = old.vectors_copy();
    auto fresh = std::make_shared<HNSW>(dim ? *dim : width, old.M(), old.ef_construction(), metric);
    for (std::int64_t i = std::min(e, n); i < n; ++i) fresh->insert(vecs.data() + i * width, std::size_t(width));
    auto& vals = values[std::size_t(b)];
    vals.erase(vals.begin(), vals.begin() + std::min<std::ptrdiff_t>(e, std::ptrdiff_t(vals.size())));
    indices[std::size_t(b)] = std::move(fresh);
    count[std::size_t(b)] = std::int64_t(vals.size());
}

// ---- the learning rule ---------------------------------------------------------------------------------------

std::pair<Array, Array> StdpRule::memory_init(std::int64_t ind, const Array& pre_spikes, const Array& post_spikes,
                                              const Array& tr_pre, const Array& tr_post, const Array& trace_post_mem,
                                              const Array& trace_pre_mem, const Array& mem_mask) const {
    need_3d(pre_spikes, "pre_spikes");
    need_3d(post_spikes, "post_spikes");
    need_3d(trace_pre_mem, "trace_pre_mem");
    need_3d(trace_post_mem, "trace_post_mem");
    need_3d(mem_mask, "mem_mask");
    const std::ptrdiff_t T = pre_spikes.dim(0), B = tr_pre.dim(0), K = mem_mask.dim(1);
    const std::ptrdiff_t n_pre = pre_spikes.dim(2), n_post = post_spikes.dim(2), MW = mem_mask.dim(2);
    if (ind < -T || ind >= T || post_spikes.dim(0) != T)
        throw IndexError("index " + std::to_string(ind) + " is out of bounds for axis 0 with size " + std::to_string(T));
    // Negative steps count from the end: with T = 10, ind -1 is step 9.
    const std::int64_t t = ind < 0 ? ind + T : ind;
    const Shape pre_row{B, n_pre}, post_row{B, n_post};
    if (tr_pre.shape != pre_row || tr_post.shape != post_row || pre_spikes.dim(1) != B || post_spikes.dim(1) != B ||
        trace_pre_mem.shape != Shape{B, K, n_pre} || trace_post_mem.shape != Shape{B, K, n_post} || mem_mask.dim(0) != B)
        throw ValueError("operands could not be broadcast together: the traces, spikes and recalled traces of "
                         "memory_init do not share their batch and widths");
    // One side: sum over filled slots of the masked softmax of (recalled trace * gate).
    auto blend = [&](const Array& tr, const Array& mem, std::ptrdiff_t F, const Array& spikes, double decay) {
        Array out = Array::empty({B, F});
        std::vector<double> gate(static_cast<std::size_t>(F)), e(static_cast<std::size_t>(F)), w(static_cast<std::size_t>(F));
        for (std::ptrdiff_t b = 0; b < B; ++b) {
            // A sigmoid of the running trace, so a trace of 0 gives 0.5 and larger traces approach
            // 1. The running trace enters the result only through this gate.
            for (std::ptrdiff_t f = 0; f < F; ++f) gate[std::size_t(f)] = 1.0 / (1.0 + std::exp(-tr.data()[b * F + f]));
            std::fill(w.begin(), w.end(), 0.0);
            for (std::ptrdiff_t j = 0; j < K; ++j) {
                const double m = MW ? mem_mask.data()[(b * K + j) * MW] : 0.0;  // the slot's mask, read once
                const double* v = mem.data() + (b * K + j) * F;
                double mx = -INFINITY;
                for (std::ptrdiff_t f = 0; f < F; ++f) {
                    // In a slot with mask 0 all entries are equal, so each exponential below is 1,
                    // the mask turns it into 0, and the slot adds nothing.
                    e[std::size_t(f)] = m > 0 ? v[f] * gate[std::size_t(f)] : -1e9;
                    mx = std::max(mx, e[std::size_t(f)]);
                }
                double s = 0.0;
                for (std::ptrdiff_t f = 0; f < F; ++f) {
                    // Subtracting the maximum makes the largest exponent 0, so exp cannot
                    // overflow. Gated values 1.0 and 0.0 become 1 and 0.368, and dividing by their
                    // sum 1.368 gives weights 0.731 and 0.269.
                    e[std::size_t(f)] = std::exp(e[std::size_t(f)] - mx) * m;
                    s += e[std::size_t(f)];
                }
                // Each slot is normalised over the neurons on its own and the slots are then
                // added, so the total grows with the number of filled slots. The small constant
                // avoids 0 / 0 for an unfilled slot.
                for (std::ptrdiff_t f = 0; f < F; ++f) w[std::size_t(f)] += e[std::size_t(f)] / (s + 1e-8);
            }
            const double* sp = spikes.data() + (t * B + b) * F;
            // With nothing recalled, w is zero and the effective trace is just this step's spikes.
            for (std::ptrdiff_t f = 0; f < F; ++f) out.data()[b * F + f] = decay * w[std::size_t(f)] + sp[f];
        }
        return out;
    };
    return {blend(tr_pre, trace_pre_mem, n_pre, pre_spikes, decay_pre),
            blend(tr_post, trace_post_mem, n_post, post_spikes, decay_post)};
}

Array StdpRule::apply(double* W, std::ptrdiff_t n_pre, std::ptrdiff_t n_post, const Array& pre_spikes,
                      const Array& post_spikes, TimingMemoryOps& memory, bool write) const {
    need_3d(pre_spikes, "pre_spikes");
    if (post_spikes.ndim() < 3) throw IndexError("tuple index out of range (post_spikes must be 3-D)");
    const std::ptrdiff_t T = pre_spikes.dim(0), B = pre_spikes.dim(1);
    if (pre_spikes.dim(2) != n_pre || post_spikes.dim(2) != n_post || post_spikes.shape != Shape{T, B, n_post})
        throw ValueError("the spike trains " + shape_text(pre_spikes.shape) + " and " + shape_text(post_spikes.shape) +
                         " do not fit a weight matrix of shape " + shape_text({n_pre, n_post}));
    // The running traces do not depend on the memory: all steps first.
    Array xs = Array::empty({T, B, n_pre}), ys = Array::empty({T, B, n_post});
    // Traces start from zero in each call. With decay 0.9, spikes 1, 0, 1 give 1, 0.9, 1.81, so a
    // step's trace includes its own spike; after the loop x and y hold the final traces.
    Array x = Array::zeros({B, n_pre}), y = Array::zeros({B, n_post});
    for (std::ptrdiff_t t = 0; t < T; ++t) {
        for (std::ptrdiff_t i = 0; i < B * n_pre; ++i)
            xs.data()[t * B * n_pre + i] = x.data()[i] = decay_pre * x.data()[i] + pre_spikes.data()[t * B * n_pre + i];
        for (std::ptrdiff_t i = 0; i < B * n_post; ++i)
            ys.data()[t * B * n_post + i] = y.data()[i] = decay_post * y.data()[i] + post_spikes.data()[t * B * n_post + i];
    }
    Array dW = Array::zeros({n_pre, n_post});
    if (T > 0) {
        const Recall rc = memory.retrieve(y, pre_spikes, post_spikes);  // slot b asked with row b's final trace
        Array x_eff = Array::empty({T, B, n_pre}), y_eff = Array::empty({T, B, n_post});
        for (std::ptrdiff_t t = 0; t < T; ++t) {
            Array xt = Array::empty({B, n_pre}), yt = Array::empty({B, n_post});
            std::copy(xs.data() + t * B * n_pre, xs.data() + (t + 1) * B * n_pre, xt.data());
            std::copy(ys.data() + t * B * n_post, ys.data() + (t + 1) * B * n_post, yt.data());
            // The recalled post-synaptic traces go before the pre-synaptic ones. Both are Arrays,
            // and when the two widths are equal the shape checks would not notice a swap.
            auto [xe, ye] = memory_init(t, pre_spikes, post_spikes, xt, yt, rc.post, rc.pre, rc.mask);
            std::copy(xe.data(), xe.data() + xe.size(), x_eff.data() + t * B * n_pre);
            std::copy(ye.data(), ye.data() + ye.size(), y_eff.data() + t * B * n_post);
        }
        // Potentiation and depression summed over all steps and batch rows in one product each.
        Array plus = Array::empty({n_pre, n_post}), minus = Array::empty({n_pre, n_post});
        weight_grads(x_eff, post_spikes.data(), plus, nullptr);
        weight_grads(pre_spikes, y_eff.data(), minus, nullptr);
        for (std::size_t i = 0; i < dW.size(); ++i) dW.data()[i] = a_plus * plus.data()[i] - a_minus * minus.data()[i];
    }
    for (std::size_t i = 0; i < dW.size(); ++i) {
        // The change is a mean over the batch but a sum over time steps, so longer trains move the
        // weights further.
        dW.data()[i] /= double(B);
        // Only W is clipped. The returned dW is the change before clipping: a weight of 0.95 with
        // a change of 0.1 and w_max 1.0 ends at 1.0, while dW still says 0.1.
        W[i] = clip(W[i] + dW.data()[i], w_min, w_max);
    }
    if (write) memory.write(x, y);
    return dW;
}

}  // namespace vk::spiking
