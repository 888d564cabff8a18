// HNSW: an in-memory approximate nearest-neighbour index over fixed-length
// float32 vectors (a hierarchical navigable small-world graph). Node ids are
// insertion positions; the index only grows. Levels come from a private
// MT19937, so a fixed seed and the same insertions give the same graph.
//
// Storage: one aligned record per node holding its layer-0 links (a count and
// up to 2M+1 ids) beside its vector, so a walk touches one place per node;
// higher layers per node. Searches may run concurrently with each other (visited
// markers are per thread); inserts exclude searches.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fields.hpp"
#include "kernels/mt19937.hpp"

namespace vk {

enum class HnswMetric { Euclidean, Cosine, Unknown };

// The plain tree HNSW::to_dict gives (keys "dim" .. "rng_state" in this order).
struct HNSWSnapshot {
    std::int64_t dim = 0;
    std::int64_t M = 16;
    std::int64_t ef_construction = 100;
    std::string metric = "euclidean";
    std::optional<std::int64_t> seed;
    std::vector<std::vector<float>> vectors;                      // per node, its components
    std::vector<std::vector<std::vector<std::int64_t>>> neighbors;  // per node, per layer 0..level
    std::vector<std::int64_t> max_level_of;
    std::int64_t entry_point = -1;
    std::int64_t max_level = -1;
    MT19937::State rng_state;  // written as [3, [624 words..., pos], null]

    static constexpr auto fields() {
        using S = HNSWSnapshot;
        return std::tuple{field("dim", &S::dim), field("M", &S::M), field("ef_construction", &S::ef_construction),
                          field("metric", &S::metric), field("seed", &S::seed), field("vectors", &S::vectors),
                          field("neighbors", &S::neighbors), field("max_level_of", &S::max_level_of),
                          field("entry_point", &S::entry_point), field("max_level", &S::max_level),
                          field("rng_state", &S::rng_state)};
    }
};

// The generator state as the host's random.getstate() gives it: [3, [624 words..., pos], null].
template <> struct JsonCodec<MT19937::State> {
    static nlohmann::ordered_json to(const MT19937::State& st);
    static MT19937::State from(const nlohmann::json& j, std::string_view what, std::string_view field);
};

// JSON forms (key order kept). from_json validates the types and raises ValueError.
nlohmann::ordered_json to_json(const HNSWSnapshot& s);
HNSWSnapshot hnsw_snapshot_from_json(const nlohmann::json& j);

class HNSW {
public:
    struct Graph;  // the node storage (private to the index's code)
    using Hit = std::pair<std::int64_t, double>;          // (node id, distance)
    using Scored = std::pair<double, std::int64_t>;       // (distance, node id)

    // ValueError for dim < 1, M < 2 (M = 1 would make the level factor infinite) or
    // M > 2^30 (layer 0 keeps up to 2M + 1 links per node, counted in 32 bits).
    // An unknown metric is accepted here and refused by the first insert or search
    // that needs a distance: "Unknown Metric: <metric>".
    explicit HNSW(std::int64_t dim, std::int64_t M = 16, std::int64_t ef_construction = 100,
                  std::string metric = "euclidean", std::optional<std::int64_t> seed = std::nullopt);
    ~HNSW();
    HNSW(const HNSW&) = delete;
    HNSW& operator=(const HNSW&) = delete;
    // A new index holding the snapshot (validated: ValueError on any inconsistency).
    static std::shared_ptr<HNSW> from_snapshot(const HNSWSnapshot& s);
    // The whole state in the system's binary form, and a new object from such
    // bytes (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<HNSW> load_bytes(std::string_view bytes);

    // Stores the vector as the next node and links it; returns its id. The vector
    // must hold `dim` finite values (ValueError otherwise); nothing is stored and
    // no level is drawn when the call fails.
    std::int64_t insert(const float* v, std::size_t n);
    std::int64_t insert(const std::vector<float>& v) { return insert(v.data(), v.size()); }
    // Up to k (id, distance) pairs, nearest first; empty for an empty index.
    // ef <= 0 means max(ef_construction, k). ValueError for k < 0, a wrong length
    // or a non-finite query (on a non-empty index).
    std::vector<Hit> search(const float* q, std::size_t n, std::int64_t k = 5, std::int64_t ef = 0) const;
    std::vector<Hit> search(const std::vector<float>& q, std::int64_t k = 5, std::int64_t ef = 0) const {
        return search(q.data(), q.size(), k, ef);
    }

    HNSWSnapshot to_dict() const;
    // Replaces the whole state by the snapshot's, after validating it (all or nothing).
    // M0 and mL keep the values derived at construction.
    void restore(const HNSWSnapshot& s);

    // Attributes.
    std::int64_t dim() const { return dim_; }
    std::int64_t M() const { return M_; }
    void set_M(std::int64_t m);  // ValueError below 2
    std::int64_t M0() const { return M0_; }
    double mL() const { return mL_; }
    std::int64_t ef_construction() const { return ef_construction_; }
    void set_ef_construction(std::int64_t ef) { ef_construction_ = ef; }
    const std::string& metric() const { return metric_; }
    void set_metric(std::string m);
    std::optional<std::int64_t> seed() const { return seed_; }
    void set_seed(std::optional<std::int64_t> s) { seed_ = s; }  // stored only; does not reseed
    std::int64_t size() const;
    std::int64_t entry_point() const;
    std::int64_t max_level() const;
    std::int64_t level_of(std::int64_t id) const;  // IndexError out of range
    // Calls f(first, count, stride, euclidean) with the stored vectors under the
    // index's read lock, for callers that scan them all: vector i starts at
    // first + i * stride (stride >= dim floats; first is null when count is 0);
    // euclidean: the metric is the Euclidean one, else cosine (ValueError for an
    // unknown metric, as a search gives).
    void scan_vectors(const std::function<void(const float*, std::size_t, std::size_t, bool)>& f) const;
    // Copies of the stored vectors (n x dim, row-major) and of one vector.
    std::vector<float> vectors_copy() const;
    std::vector<float> vector_copy(std::int64_t id) const;
    // Copies node id's vector into out[0 .. n); IndexError out of range, ValueError
    // when n is not the index's dim (the index may have been restored meanwhile).
    void copy_vector(std::int64_t id, float* out, std::size_t n) const;
    // Copy of a node's links on a layer (in walking order).
    std::vector<std::int64_t> neighbors_of(std::int64_t id, std::int64_t layer) const;
    MT19937::State rng_state() const;

    // Building blocks (exposed for the bindings' internal methods).
    double distance(const float* a, const float* b, std::size_t n) const;  // ValueError for an unknown metric
    std::int64_t random_level();
    std::vector<Scored> search_layer(const float* q, const std::vector<std::int64_t>& entry_points,
                                     std::int64_t ef, std::int64_t layer) const;
    std::vector<std::int64_t> select_neighbors_heuristic(std::vector<Scored> candidates, std::int64_t m) const;
    void prune(std::int64_t node, std::int64_t layer);

private:
    void check_metric() const;
    void check_vector(const float* v, std::size_t n, const char* what) const;
    std::int64_t insert_locked(const float* v);
    // The nearest node to q found by walking layers top .. stop + 1 from ep.
    std::int64_t descend_locked(const float* q, std::int64_t ep, std::int64_t top, std::int64_t stop) const;
    std::vector<Scored> search_layer_locked(const float* q, const std::vector<std::int64_t>& eps, std::int64_t ef,
                                            std::int64_t layer) const;
    std::vector<std::int64_t> select_locked(std::vector<Scored>& candidates, std::int64_t m) const;
    void prune_locked(std::int64_t node, std::int64_t layer);
    void validate(const HNSWSnapshot& s) const;

    std::int64_t dim_;
    std::int64_t M_;
    std::int64_t M0_;
    double mL_;
    std::int64_t ef_construction_;
    std::string metric_;
    HnswMetric kind_;
    std::optional<std::int64_t> seed_;
    MT19937 rng_;
    std::unique_ptr<Graph> g_;
    mutable std::shared_mutex mu_;
};

}  // namespace vk
