// Attention over the neighbours a per-head memory returns for each query (slot
// keys and values (B, H, S, k, h), a 0/1 slot mask (B, H, S, k)), the per-head
// gate that mixes its output with the ordinary attention's, and the gradients of
// both. Rows of h values are addressed by (batch, head, position) through
// strides, so the same kernels serve the model's buffers (heads side by side,
// B*S x H*h) and host arrays (B, H, S, h).
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/array.hpp"

namespace vk::attention::memory {

template <class T> struct HeadRows {
    T* data = nullptr;
    std::ptrdiff_t sb = 0, sh = 0, ss = 0;
    T* at(std::ptrdiff_t b, std::ptrdiff_t h, std::ptrdiff_t s) const { return data + b * sb + h * sh + s * ss; }
};
// A B*S x H*h buffer with the heads side by side.
template <class T> HeadRows<T> side_by_side(T* p, std::ptrdiff_t S, std::ptrdiff_t H, std::ptrdiff_t h) {
    return {p, S * H * h, h, H * h};
}
// A (B, H, S, h) array.
template <class T> HeadRows<T> by_head(T* p, std::ptrdiff_t H, std::ptrdiff_t S, std::ptrdiff_t h) {
    return {p, H * S * h, S * h, h};
}

struct Dims {
    std::ptrdiff_t B = 0, H = 0, S = 0, k = 0, h = 0;
    std::ptrdiff_t queries() const { return B * H * S; }
};

// The slots of every query: keys and values (B, H, S, k, h), mask (B, H, S, k);
// float as the memory returns them, double as the host may pass them.
template <class E> struct Slots {
    const E* K = nullptr;
    const E* V = nullptr;
    const E* mask = nullptr;
};

// Softmax over each query's filled slots of scale * <q, key> (scale 1/sqrt(h),
// unclipped; empty slots weigh exactly 0, a query without slots gets all-zero
// weights), into weights (B, H, S, k); out = the weighted sum of the values.
template <class E>
void forward(const Dims& d, HeadRows<const double> Q, const Slots<E>& slots, double* weights, HeadRows<double> out);

// The query gradient of `forward` from the gradient at its output (the memory's
// keys and values take none): written to dQ, or added with `accumulate`.
template <class E>
void backward(const Dims& d, HeadRows<const double> d_out, const Slots<E>& slots, const double* weights,
              HeadRows<double> dQ, bool accumulate);

// has (B, H, S): 1 where a query has at least min_neighbors filled slots, else 0.
// Returns whether any query has.
bool neighbour_flags(const Dims& d, const float* mask, std::int64_t min_neighbors, std::vector<float>& has);

// out = g * local + (1 - g) * mem per query, g = gate[h] where has, 1 elsewhere.
// out may be local itself.
void mix(const Dims& d, const double* gate, const float* has, HeadRows<const double> local, HeadRows<const double> mem,
         HeadRows<double> out);

// Gradients of `mix` from d_out (the gradient at its output): d_local, d_mem
// (each skipped when its data is null) and the gradient of the gate logits
// (H values; gate holds their sigmoids).
void mix_backward(const Dims& d, const double* gate, const float* has, HeadRows<const double> d_out,
                  HeadRows<const double> local, HeadRows<const double> mem, HeadRows<double> d_local,
                  HeadRows<double> d_mem, double* d_logits);

// 1 / (1 + exp(-x)), unclipped.
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The host forms of forward and backward, on (B, H, S, h) / (B, H, S, k, h) /
// (B, H, S, k) arrays (ValueError for shapes that do not fit together).
struct Attended {
    NdArray weights, out;
};
Attended memory_attention(const NdArray& Q, const NdArray& K_mem, const NdArray& V_mem, const NdArray& mask);
NdArray memory_attention_backward(const NdArray& d_out, const NdArray& Q, const NdArray& K_mem, const NdArray& V_mem,
                                  const NdArray& weights);

}  // namespace vk::attention::memory
