// PerHeadMemory: a bounded memory of attention keys and values per head. Each
// head keeps an HNSW index of its keys and, in lockstep, the values written with
// them (the id an index gives a key is the position of its value). retrieve
// returns for every query the memory_k nearest stored keys, their values and a
// 0/1 mask; a full head forgets its oldest evict_batch entries and rebuilds.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/array.hpp"
#include "kernels/hnsw.hpp"

namespace vk {

// An n-dimensional float32 array (the memory's results).
struct NdArrayF {
    std::vector<std::ptrdiff_t> shape;
    std::vector<float> data;
};

// The plain tree PerHeadMemory::to_dict gives (keys "n_heads" .. "count").
struct PerHeadMemorySnapshot {
    std::int64_t n_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t capacity = 0;
    std::int64_t k = 0;
    std::string metric = "euclidean";
    std::int64_t evict_batch = 1;
    std::optional<std::int64_t> seed;
    std::vector<std::optional<std::int64_t>> head_seeds;
    std::vector<HNSWSnapshot> indices;
    std::vector<std::vector<std::vector<double>>> values;  // per head, per entry
    std::vector<std::int64_t> count;

    static constexpr auto fields() {
        using S = PerHeadMemorySnapshot;
        return std::tuple{field("n_heads", &S::n_heads), field("head_dim", &S::head_dim),
                          field("capacity", &S::capacity), field("k", &S::k), field("metric", &S::metric),
                          field("evict_batch", &S::evict_batch), field("seed", &S::seed),
                          field("head_seeds", &S::head_seeds), field("indices", &S::indices),
                          field("values", &S::values), field("count", &S::count)};
    }
};
nlohmann::ordered_json to_json(const PerHeadMemorySnapshot& s);
PerHeadMemorySnapshot per_head_memory_snapshot_from_json(const nlohmann::json& j);

struct MemoryReadout {
    NdArrayF K_mem;     // (batch, heads, seq, k, d)
    NdArrayF V_mem;     // (batch, heads, seq, k, d)
    NdArrayF mem_mask;  // (batch, heads, seq, k)
    bool zero = false;  // every slot is empty (all three arrays are zero)
};

// Query vectors laid out by strides: query (b, h, s) is the D values at
// data + b * sb + h * sh + s * ss.
struct QueryRows {
    const double* data = nullptr;
    std::ptrdiff_t B = 0, H = 0, S = 0, D = 0;
    std::ptrdiff_t sb = 0, sh = 0, ss = 0;
    const double* at(std::ptrdiff_t b, std::ptrdiff_t h, std::ptrdiff_t s) const { return data + b * sb + h * sh + s * ss; }
};

class PerHeadMemory {
public:
    // ValueError for n_heads < 1 or head_dim < 1 (and M < 2 from the indices).
    PerHeadMemory(std::int64_t n_heads, std::int64_t head_dim, std::int64_t capacity = 4000,
                  std::int64_t memory_k = 8, std::string metric = "euclidean", std::int64_t M = 16,
                  double evict_fraction = 0.1, std::int64_t ef_construction = 100,
                  std::optional<std::int64_t> seed = 42);
    PerHeadMemory(const PerHeadMemory&) = delete;
    // The whole state in the system's binary form, and a new object from such
    // bytes (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<PerHeadMemory> load_bytes(std::string_view bytes);
    PerHeadMemory& operator=(const PerHeadMemory&) = delete;

    // K: (batch, heads, seq, head_dim); V: at least (batch, heads, seq) leading
    // extents and head_dim values per position. Shapes are checked before anything
    // is stored (ValueError). A full head evicts its oldest entries before taking
    // more, so the newest entries of a call are kept; after the call every head that
    // took entries holds fewer than `capacity`.
    void write(const NdArray& K, const NdArray& V);
    // Q: (batch, heads, seq, d), heads <= n_heads; d must equal head_dim once a
    // non-empty head is searched. Heads are searched in parallel.
    MemoryReadout retrieve(const NdArray& Q) const;
    // The same for queries in any layout, into `out`, whose buffers are reused:
    // a result without filled slots leaves buffers alone that already hold
    // zeros of that shape, so an empty memory costs no work per query.
    void retrieve_into(const QueryRows& Q, MemoryReadout& out) const;
    PerHeadMemorySnapshot to_dict() const;
    // Drops the evict_batch oldest entries of head h and rebuilds its index (seedless).
    void evict_and_rebuild(std::int64_t h);
    // Replaces the memory's state by a validated snapshot (all or nothing); hnsw_arch,
    // M and ef_construction are kept.
    void restore(const PerHeadMemorySnapshot& s);

    // Attributes.
    std::int64_t n_heads() const { return n_heads_; }
    std::int64_t head_dim() const { return head_dim_; }
    std::int64_t capacity() const { return capacity_; }
    void set_capacity(std::int64_t c);  // ValueError below 0
    std::int64_t memory_k() const { return memory_k_; }
    void set_memory_k(std::int64_t k);  // ValueError below 0
    std::int64_t ef_construction() const { return ef_construction_; }
    const std::string& metric() const { return metric_; }
    void set_metric(std::string m) { metric_ = std::move(m); }  // used by later rebuilds
    std::int64_t M() const { return M_; }
    std::optional<std::int64_t> seed() const { return seed_; }
    std::int64_t evict_batch() const { return evict_batch_; }
    void set_evict_batch(std::int64_t e);  // ValueError below 1
    const std::vector<std::optional<std::int64_t>>& head_seeds() const { return head_seeds_; }
    const std::vector<std::optional<std::int64_t>>& proper_seed() const { return proper_seed_; }
    std::shared_ptr<HNSW> hnsw_arch() const;
    std::vector<std::shared_ptr<HNSW>> indices() const;
    // Copies: the values of head h (count x head_dim, row-major) and the counts.
    std::vector<double> values_copy(std::int64_t h) const;
    std::vector<std::int64_t> counts() const;

private:
    void evict_locked(std::size_t h, bool below_capacity);
    void search_head(std::size_t h, const QueryRows& Q, MemoryReadout& out, std::int64_t k) const;
    void scan_head(std::size_t h, const QueryRows& Q, MemoryReadout& out, std::int64_t k) const;
    // Heads holding at most this many entries are searched by a scan of all their
    // keys: exact, and below this size cheaper than the graph search.
    static constexpr std::size_t kScanBelow = 4096;

    std::int64_t n_heads_, head_dim_, capacity_, memory_k_, ef_construction_;
    std::string metric_;
    std::int64_t M_;
    std::optional<std::int64_t> seed_;
    std::int64_t evict_batch_;
    std::vector<std::optional<std::int64_t>> head_seeds_, proper_seed_;
    std::shared_ptr<HNSW> hnsw_arch_;
    std::vector<std::shared_ptr<HNSW>> indices_;
    std::vector<std::vector<double>> values_;  // per head: count x head_dim
    std::vector<std::int64_t> count_;
    mutable std::mutex mu_;
};

}  // namespace vk
