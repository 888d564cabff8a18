// The memory-augmented attention classifier: the attention classifier whose
// every head and query also attends over the nearest keys kept in a per-head
// memory, mixed in by a learned gate per head. Where a query finds at least
// memory_min_neighbors stored neighbours its head output is
//     g * (ordinary attention) + (1 - g) * (memory attention),  g = sigmoid(mem_gate[h]),
// elsewhere it is the ordinary attention's alone, so with an empty memory the
// model computes what the base classifier computes.
//
// Everything but the attention sublayer is the base's: the forward pass, the
// training step and loop, the dynamic pass's chain. The subclass adds the memory
// path to the sublayer, its keys to the forward cache, the gate's gradient (and
// the memory's query gradient in the dynamic pass) to the backward passes, and
// mem_gate to the gradient groups clipped and applied together. The memory is
// read, never trained; entries reach it only through PerHeadMemory::write.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/per_head_memory.hpp"
#include "models/transformer.hpp"

namespace vk {

// The memory path's buffers of one pass (the workspace's extension).
struct MemoryPass : attention::WorkspaceExtension {
    MemoryReadout slots;            // K_mem, V_mem (B, H, S, k, h), mem_mask (B, H, S, k)
    std::ptrdiff_t k = 0;           // slots per query
    std::vector<double> weights;    // (B, H, S, k)
    Mat mem_out;                    // B*S x H*h, heads side by side
    bool mem_zero = false;          // weights and mem_out hold zeros of this pass's shape
    std::vector<float> has_memory;  // (B, H, S): the gate applies
    std::vector<double> gate;       // (H): sigmoid of the gate logits
    bool gated = false;             // the gate applied somewhere; else the output is the ordinary attention's
    Mat local_out;                  // the ordinary attention's output when gated (else it is the workspace's concat)
    // Backward scratch.
    Mat d_local, d_mem;             // B*S x H*h
    Mat g_mem_gate;                 // 1 x H
};

class KNNAugmentedTransformer : public Transformer {
public:
    KNNAugmentedTransformer(std::int64_t vocab_size, std::int64_t d_model = 8, std::int64_t n_heads = 2,
                            std::int64_t num_classes = 7, double learning_rate = 0.01, double attn_dropout = 0.0,
                            double ffn_dropout = 0.0, double weight_decay = 0.0001, std::int64_t memory_capacity = 4000,
                            std::int64_t memory_k = 8, std::string memory_metric = "euclidean",
                            double mem_gate_init_bias = 3.0,
                            std::optional<std::int64_t> memory_min_neighbors = std::nullopt);

    // The whole state in the system's binary form (the classifier's and the
    // memory's), and a new classifier from such bytes (validated).
    std::string save_bytes() const;
    static std::shared_ptr<KNNAugmentedTransformer> load_bytes(std::string_view bytes);

    std::int64_t memory_min_neighbors;
    std::shared_ptr<NdArray> mem_gate;  // (H) gate logits, trained like the weights
    std::int64_t memory_k;

    // The host's setting, reading false while a prediction runs on any thread.
    bool memory_write_enabled() const { return write_enabled_.load() && predicting_.load() == 0; }
    void set_memory_write_enabled(bool on) { write_enabled_.store(on); }

    const attention::CacheTable& cache_keys() const override;
    void multi_head_attention(const attention::AttentionArgs& a, attention::Workspace& w) const override;
    attention::Prediction predict_ids(const attention::IdBatch& ids) override;
    attention::Prediction predict_embedded(const NdArray& x) override;
    void require_backward_keys(bool dynamic) const override;

    // The gate's split of a gradient at the gated head outputs (B, H, S, h) of
    // the last pass: the parts reaching the ordinary and the memory attention
    // (B, H, S, h) and the gradient of the gate logits (H).
    struct GateGradients {
        NdArray d_local, d_mem, d_gate;
    };
    GateGradients gate_and_local_mem_grads(const NdArray& d_combined) const;

    // The memory path of the last pass (ValueError when there is none).
    const MemoryPass& memory_pass() const;

protected:
    void attention_backward() override;
    void fixed_attention_step() override;
    void gradient_groups(bool dynamic, attention::GradientSet& out) override;

private:
    // From ws.d_concat: the gate logits' gradient and, with `parts`, the head
    // outputs' gradients to the ordinary (when gated) and memory attention.
    void gate_backward(bool parts);

    std::atomic<bool> write_enabled_{true};
    std::atomic<int> predicting_{0};
};

}  // namespace vk
