// Pair-based STDP with a per-spike timing memory. The memory keeps, per batch
// row, stored (post-synaptic trace, pre-synaptic trace) pairs: keys in a graph
// index (HNSW), values beside it, oldest entries evicted in batches. The learner
// queries slot b once per call with batch row b's own final post-synaptic trace
// (the key that row will store), blends the recalled traces into the spikes of
// every step, and accumulates the weight change over all steps at once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model_lock.hpp"
#include "kernels/hnsw.hpp"
#include "spiking/array.hpp"

namespace vk::spiking {

// What a memory recalls for B query rows: K slots per row.
struct Recall {
    Array pre, post, mask;  // (B, K, n_pre), (B, K, n_post), (B, K, n_post): 1.0 over a filled slot
};

// A memory the learner can use: the module's own, or a host object with
// `retrieve` and `write`.
class TimingMemoryOps {
public:
    virtual ~TimingMemoryOps() = default;
    virtual Recall retrieve(const Array& queries, const Array& pre_spikes, const Array& post_spikes) = 0;
    virtual void write(const Array& trace_pre, const Array& trace_post) = 0;
};

class TimingMemory : public Lockable {
public:
    TimingMemory(double a_plus, double a_minus, double tau_pre, double tau_post, double w_min, double w_max, double dt,
                 std::int64_t k, std::int64_t capacity, std::string metric, double evict_fraction);

    // Rows of `queries` (at least B of them, B read from pre_spikes) query the slots
    // of the batch rows; slots are made on first use, one graph index per row,
    // sized by the key width.
    Recall retrieve(const Array& queries, const Array& pre_spikes, const Array& post_spikes);
    // One entry per row b: key trace_post[b], value a copy of trace_pre[b].
    void write(const Array& trace_pre, const Array& trace_post);
    void evict_and_rebuild(std::int64_t b);

    double a_plus, a_minus, decay_pre, decay_post, w_min, w_max;
    std::int64_t memory_k, mem_capacity, evict_batch;
    std::string metric;
    bool made = false;  // slots exist (the host sees None before)
    std::vector<std::shared_ptr<HNSW>> indices;
    std::vector<std::vector<std::vector<double>>> values;
    std::vector<std::int64_t> count;
    std::optional<std::int64_t> dim;

private:
    void ensure_slot(std::size_t b, std::int64_t key_width);
};

class NativeMemory final : public TimingMemoryOps {
public:
    explicit NativeMemory(TimingMemory& m) : m_(m) {}
    Recall retrieve(const Array& q, const Array& pre, const Array& post) override { return m_.retrieve(q, pre, post); }
    void write(const Array& a, const Array& b) override { m_.write(a, b); }

private:
    TimingMemory& m_;
};

struct StdpRule {
    double a_plus = 0.01, a_minus = 0.012, decay_pre = 0.0, decay_post = 0.0, w_min = 0.0, w_max = 1.0;
    // The effective traces of step `ind` from the running traces (B, n_pre),
    // (B, n_post) and a recall; each recalled slot's mask is read once (its
    // first element), so the pre- and post-synaptic widths may differ.
    std::pair<Array, Array> memory_init(std::int64_t ind, const Array& pre_spikes, const Array& post_spikes,
                                        const Array& tr_pre, const Array& tr_post, const Array& trace_post_mem,
                                        const Array& trace_pre_mem, const Array& mem_mask) const;
    // One learning call: W (n_pre, n_post) changes in place and is clipped; the
    // final running traces are written to the memory when `write`. Returns dW / B.
    Array apply(double* W, std::ptrdiff_t n_pre, std::ptrdiff_t n_post, const Array& pre_spikes,
                const Array& post_spikes, TimingMemoryOps& memory, bool write) const;
};

}  // namespace vk::spiking
