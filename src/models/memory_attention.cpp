/*
 * Scaled dot-product attention in which each query (batch, head, position) has its own k memory
 * slots, plus a per-head gate that blends the result with a local one. forward writes slot weights
 * and outputs; backward needs those weights to turn an output gradient into a query gradient, so
 * it follows a forward over the same queries and slots. neighbour_flags reduces a mask to one flag
 * per query, in the form mix and mix_backward take as `has`. The kernels work on raw rows without
 * checking sizes; the NdArray functions at the end check shapes, allocate results and call them in
 * double.
 */
#include "models/memory_attention.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "kernels/gemm.hpp"

namespace vk::attention::memory {
namespace {

// Runs fn(b, h, s, query index) over every query, split over the compute pool
// when `per_query` multiply-adds times the queries are worth it.
template <class F> void for_queries(const Dims& d, double per_query, F&& fn) {
    const std::ptrdiff_t n = d.queries();
    gemm::parallel_rows(n, double(n) * per_query, [&](std::ptrdiff_t q0, std::ptrdiff_t q1) {
        // Queries are numbered (b * H + h) * S + s, and this undoes it: with H = 2 and S = 3, q =
        // 10 gives b = 1, h = 1, s = 1. Blocks may run at the same time, so fn must write only to
        // its own query's rows.
        for (std::ptrdiff_t q = q0; q < q1; ++q) fn(q / (d.H * d.S), (q / d.S) % d.H, q % d.S, q);
    });
}

}  // namespace

// A softmax over the slots whose mask is above 0, then the weighted sum of their values. weights
// is packed as k entries per query and is overwritten, as is out. A query with no usable slot gets
// zero weights and a zero output.
template <class E>
void forward(const Dims& d, HeadRows<const double> Q, const Slots<E>& slots, double* weights, HeadRows<double> out) {
    const std::ptrdiff_t k = d.k, h = d.h;
    const double scale = 1.0 / std::sqrt(double(h));
    for_queries(d, double(2 * k * h + 8 * k), [&](std::ptrdiff_t b, std::ptrdiff_t hd, std::ptrdiff_t s, std::ptrdiff_t q) {
        const double* qv = Q.at(b, hd, s);
        const E* K = slots.K + q * k * h;
        const E* V = slots.V + q * k * h;
        const E* mask = slots.mask + q * k;
        double* w = weights + q * k;
        double mx = -std::numeric_limits<double>::infinity();
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            // A masked slot keeps this low score and its key is not read.
            double sc = -1e9;
            if (mask[j] > 0) {
                double dot = 0;
                for (std::ptrdiff_t m = 0; m < h; ++m) dot += qv[m] * double(K[j * h + m]);
                sc = scale * dot;
            }
            w[j] = sc;
            mx = std::max(mx, sc);
        }
        double sum = 0;
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow: scores
            // 1000 and 999 become 1 and about 0.368. The mask factor is still needed, because when
            // all slots are masked the maximum is itself -1e9 and each exp gives 1.
            w[j] = std::exp(w[j] - mx) * double(mask[j]);
            sum += w[j];
        }
        // Keeps the division defined when the sum is 0; otherwise the weights add up to very
        // slightly less than 1.
        const double den = sum + 1e-8;
        double* o = out.at(b, hd, s);
        std::fill(o, o + h, 0.0);
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            w[j] /= den;
            if (w[j] == 0) continue;
            for (std::ptrdiff_t m = 0; m < h; ++m) o[m] += w[j] * double(V[j * h + m]);
        }
    });
}

// Gradient with respect to the queries only; keys and values get none. The mask is not read, since
// masked slots already carry weight 0.
template <class E>
void backward(const Dims& d, HeadRows<const double> d_out, const Slots<E>& slots, const double* weights,
              HeadRows<double> dQ, bool accumulate) {
    const std::ptrdiff_t k = d.k, h = d.h;
    const double scale = 1.0 / std::sqrt(double(h));
    for_queries(d, double(2 * k * h + 4 * k), [&](std::ptrdiff_t b, std::ptrdiff_t hd, std::ptrdiff_t s, std::ptrdiff_t q) {
        const double* g = d_out.at(b, hd, s);
        const E* K = slots.K + q * k * h;
        const E* V = slots.V + q * k * h;
        const double* w = weights + q * k;
        double* dq = dQ.at(b, hd, s);
        // With accumulate set, the gradient is added to what dQ already holds, so the caller must
        // have initialised it.
        if (!accumulate) std::fill(dq, dq + h, 0.0);
        // d_weights, then the softmax's gradient at the scores.
        double ds[64];
        // Up to 64 slots fit the stack buffer, which spares a heap allocation per query; an empty
        // vector costs none.
        std::vector<double> big;
        double* dw = ds;
        if (k > 64) {
            big.resize(std::size_t(k));
            dw = big.data();
        }
        double dot = 0;
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            double v = 0;
            for (std::ptrdiff_t m = 0; m < h; ++m) v += g[m] * double(V[j * h + m]);
            dw[j] = v;
            dot += v * w[j];
        }
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            // Softmax gradient w_j * (dw_j - sum of w_i * dw_i), times the score's scale. Weights
            // 0.75 and 0.25 with dw 2 and -2 give dot = 1, hence 0.75 and -0.75 before scaling.
            const double sc = w[j] * (dw[j] - dot) * scale;
            if (sc == 0) continue;
            for (std::ptrdiff_t m = 0; m < h; ++m) dq[m] += sc * double(K[j * h + m]);
        }
    });
}

// The template bodies live in this source file, so other sources can link only against the element
// types instantiated here.
template void forward<float>(const Dims&, HeadRows<const double>, const Slots<float>&, double*, HeadRows<double>);
template void forward<double>(const Dims&, HeadRows<const double>, const Slots<double>&, double*, HeadRows<double>);
template void backward<float>(const Dims&, HeadRows<const double>, const Slots<float>&, const double*, HeadRows<double>,
                              bool);
template void backward<double>(const Dims&, HeadRows<const double>, const Slots<double>&, const double*,
                               HeadRows<double>, bool);

// Sets has[q] to 1 where the query's mask sum reaches min_neighbors, and returns whether one did.
// A threshold of 0 also switches on queries whose mask is all zero.
bool neighbour_flags(const Dims& d, const float* mask, std::int64_t min_neighbors, std::vector<float>& has) {
    const std::ptrdiff_t n = d.queries(), k = d.k;
    has.resize(std::size_t(n));
    bool any = false;
    for (std::ptrdiff_t q = 0; q < n; ++q) {
        float count = 0;  // a float sum, as the mask's own type adds up
        for (std::ptrdiff_t j = 0; j < k; ++j) count += mask[q * k + j];
        const bool on = double(count) >= double(min_neighbors);
        has[std::size_t(q)] = on ? 1.0f : 0.0f;
        any = any || on;
    }
    return any;
}

void mix(const Dims& d, const double* gate, const float* has, HeadRows<const double> local, HeadRows<const double> mem,
         HeadRows<double> out) {
    for_queries(d, double(3 * d.h), [&](std::ptrdiff_t b, std::ptrdiff_t hd, std::ptrdiff_t s, std::ptrdiff_t q) {
        const double hm = double(has[q]);
        // Without neighbours g is 1 and the local row passes through unchanged; with them, a gate
        // of 0.25 gives 0.25 local + 0.75 memory.
        const double g = hm * gate[hd] + (1.0 - hm) * 1.0;
        const double* l = local.at(b, hd, s);
        const double* mo = mem.at(b, hd, s);
        double* o = out.at(b, hd, s);
        for (std::ptrdiff_t m = 0; m < d.h; ++m) o[m] = g * l[m] + (1.0 - g) * mo[m];
    });
}

// Overwrites its outputs. d_local and d_mem may have null data to skip them, but must not overlap
// the inputs, which are read again for the gate gradient.
void mix_backward(const Dims& d, const double* gate, const float* has, HeadRows<const double> d_out,
                  HeadRows<const double> local, HeadRows<const double> mem, HeadRows<double> d_local,
                  HeadRows<double> d_mem, double* d_logits) {
    const std::ptrdiff_t h = d.h;
    // One sum per head over all batches and positions, because the gate is shared; the plain
    // serial loop lets them add up without locking.
    std::vector<double> dg(std::size_t(d.H), 0.0);
    for (std::ptrdiff_t b = 0; b < d.B; ++b)
        for (std::ptrdiff_t hd = 0; hd < d.H; ++hd)
            for (std::ptrdiff_t s = 0; s < d.S; ++s) {
                const double hm = double(has[(b * d.H + hd) * d.S + s]);
                const double g = hm * gate[hd] + (1.0 - hm);
                // Equals 1 - g, the memory row's share in mix, and is 0 for a query without
                // neighbours.
                const double fm = hm * (1.0 - gate[hd]);
                const double* go = d_out.at(b, hd, s);
                const double* l = local.at(b, hd, s);
                const double* mo = mem.at(b, hd, s);
                if (d_local.data) {
                    double* dl = d_local.at(b, hd, s);
                    for (std::ptrdiff_t m = 0; m < h; ++m) dl[m] = go[m] * g;
                }
                if (d_mem.data) {
                    double* dm = d_mem.at(b, hd, s);
                    for (std::ptrdiff_t m = 0; m < h; ++m) dm[m] = go[m] * fm;
                }
                double acc = 0;
                for (std::ptrdiff_t m = 0; m < h; ++m) acc += go[m] * (l[m] - mo[m]) * hm;
                dg[std::size_t(hd)] += acc;
            }
    // The chain rule through a sigmoid: gate * (1 - gate) turns the gradient at the gate into one
    // at its logit.
    for (std::ptrdiff_t hd = 0; hd < d.H; ++hd) d_logits[hd] = dg[std::size_t(hd)] * gate[hd] * (1.0 - gate[hd]);
}

// ---- host forms ----------------------------------------------------------------------------------

namespace {

Dims dims_of(const NdArray& Q, const NdArray& K, const NdArray& V, const char* qname) {
    if (Q.ndim() != 4)
        throw ValueError(std::string(qname) + " must have four axes (batch, heads, positions, width), got shape " +
                         pyfmt::shape(Q.shape));
    // The slot count comes from K's fourth axis, read only if K has five; any other rank gets 0
    // here and fails the shape comparison below.
    Dims d{Q.shape[0], Q.shape[1], Q.shape[2], K.ndim() == 5 ? K.shape[3] : 0, Q.shape[3]};
    const std::vector<std::ptrdiff_t> kshape{d.B, d.H, d.S, d.k, d.h};
    if (K.shape != kshape || V.shape != kshape)
        throw ValueError("K_mem and V_mem must have shape (batch, heads, positions, slots, width) " +
                         pyfmt::shape({d.B, d.H, d.S, -1, d.h}) + " to fit " + qname + ", got " + pyfmt::shape(K.shape) +
                         " and " + pyfmt::shape(V.shape));
    return d;
}

void require_slot_shape(const NdArray& a, const Dims& d, const char* name) {
    const std::vector<std::ptrdiff_t> s{d.B, d.H, d.S, d.k};
    if (a.shape != s)
        throw ValueError(std::string(name) + " must have shape " + pyfmt::shape(s) + ", got " + pyfmt::shape(a.shape));
}

}  // namespace

Attended memory_attention(const NdArray& Q, const NdArray& K_mem, const NdArray& V_mem, const NdArray& mask) {
    const Dims d = dims_of(Q, K_mem, V_mem, "Q");
    require_slot_shape(mask, d, "mem_mask");
    Attended r{NdArray({d.B, d.H, d.S, d.k}), NdArray({d.B, d.H, d.S, d.h})};
    // The shapes must be checked before this point, as the kernel indexes the raw pointers by d
    // alone.
    forward<double>(d, by_head(Q.ptr(), d.H, d.S, d.h), {K_mem.ptr(), V_mem.ptr(), mask.ptr()}, r.weights.ptr(),
                    by_head(r.out.ptr(), d.H, d.S, d.h));
    return r;
}

// weights must be those memory_attention returned for the same Q, K_mem and V_mem; only their
// shape is checked.
NdArray memory_attention_backward(const NdArray& d_out, const NdArray& Q, const NdArray& K_mem, const NdArray& V_mem,
                                  const NdArray& weights) {
    const Dims d = dims_of(Q, K_mem, V_mem, "Q");
    if (d_out.shape != Q.shape)
        throw ValueError("d_mem_out must have the shape of Q " + pyfmt::shape(Q.shape) + ", got " +
                         pyfmt::shape(d_out.shape));
    require_slot_shape(weights, d, "mem_weights");
    NdArray dQ({d.B, d.H, d.S, d.h});
    backward<double>(d, by_head(d_out.ptr(), d.H, d.S, d.h), {K_mem.ptr(), V_mem.ptr(), nullptr}, weights.ptr(),
                     by_head(dQ.ptr(), d.H, d.S, d.h), false);
    return dQ;
}

}  // namespace vk::attention::memory
