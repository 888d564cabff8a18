// The node trust registry of one master node (the pipeline): the nodes that
// interact with it, a trust score in [0, 1] per node identity, at most
// max_nodes entries (the least trusted evicted first), and admission of a node
// by a rate limit per identity, identification, an agreement test and a safety
// check. The table is stored through the model store as memory kind "Node".
//
// A node is any value a caller presents; its identity is a number unique among
// the live values (the host's id()). The table keeps the value as presented;
// entries restored from the store are keyed by the decimal text of an identity
// of an earlier registry.
//
// Locking: one re-entrant lock guards the table, the trust scores and a whole
// admission (connect step to activation). It is only ever waited for without
// the GIL, so the console lines printed under it keep their order. The store is
// written after it is released.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/fields.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "guards/rate_limiter.hpp"

namespace vk::agents {

// A presented node: its identity and its value.
struct NodeRef {
    std::int64_t id = 0;
    Value value;
};

// The key of a table entry: a live identity, or a restored text key.
struct NodeKey {
    std::variant<std::int64_t, std::string> k;
    bool is_id(std::int64_t id) const {
        auto p = std::get_if<std::int64_t>(&k);
        return p && *p == id;
    }
    std::string text() const;
};

struct NodeEntry {
    NodeKey key;
    Value value;
};

// What the registry needs of its store and of the host.
struct NodeHost {
    virtual ~NodeHost() = default;
    // storage.memory_exists(name, type="Node")
    virtual bool exists(const Value& memory_name) = 0;
    // storage.memory_retrieval(name, type_func="Node", verbose=True): the stored
    // table, member names as keys, in the stored order.
    virtual std::vector<NodeEntry> load(const Value& memory_name) = 0;
    // storage.save_nodes_dict(name, table, node_id, model_type="Node")
    virtual void save(const Value& memory_name, const std::vector<NodeEntry>& table, std::int64_t node_id) = 0;
    // The host's value equality of two node values that are not both plain.
    virtual bool equal(const Value& a, const Value& b) = 0;
};

struct NodeStats {
    std::int64_t total_nodes = 0;
    std::int64_t max_nodes = 0;
    double avg_trust = 1.0;
    std::int64_t low_trust_nodes = 0;

    static constexpr auto fields() {
        using S = NodeStats;
        return std::tuple{field("total_nodes", &S::total_nodes), field("max_nodes", &S::max_nodes),
                          field("avg_trust", &S::avg_trust), field("low_trust_nodes", &S::low_trust_nodes)};
    }
};

class QueryNode {
public:
    // Restores the table of memory_name when the store holds one (printing a
    // status line either way); the rate limiter allows requests_per_minute
    // connection attempts per identity (ValueError when not positive).
    // `name_text` is the memory name as the console shows it.
    QueryNode(PipelinePtr master, Value memory_name, std::string name_text, std::shared_ptr<NodeHost> host,
              std::int64_t max_nodes = 1000, std::int64_t requests_per_minute = 30);

    // ---- the table and the trust scores
    std::int64_t add_node(const NodeRef& node);
    void evict_least_trusted();
    bool remove_node(std::int64_t id);
    void adjust_trust(std::int64_t id, double delta);
    bool save_node_memory(std::int64_t id);
    NodeStats get_stats();

    // ---- admission
    bool identify_node(const NodeRef& node);
    bool node_safety_check(const NodeRef& node);
    bool node_activation(std::int64_t id);
    bool evaluate_node_agreement(std::int64_t id);
    bool connect_with_node(const NodeRef& node);
    bool establish_node_connection(const NodeRef& node);

    // ---- attributes
    PipelinePtr master_node() const { return master_.get(); }
    void set_master_node(PipelinePtr p) { master_.set(std::move(p)); }
    const Value& memory_name() const { return memory_name_; }
    const std::shared_ptr<NodeHost>& host() const { return host_; }
    std::vector<NodeEntry> nodes();
    std::vector<std::pair<std::int64_t, double>> trust_scores();
    std::optional<double> agreement_threshold();
    double trust_of(std::int64_t id);
    std::shared_ptr<RateLimiter> rate_limiter() const { return limiter_; }

    std::atomic<std::int64_t> max_nodes;
    std::atomic<bool> agreement{false};
    std::atomic<bool> permission{false};
    std::atomic<double> safety_check_value{0.0};
    std::atomic<double> peer_trust{1.0};
    std::atomic<double> default_trust{1.0};

private:
    bool same(const Value& a, const Value& b);
    double trust_locked(std::int64_t id) const;
    PipelinePtr master() const;

    mutable std::recursive_mutex mu_;
    PipelineSlot master_;
    Value memory_name_;
    std::string name_text_;
    std::shared_ptr<NodeHost> host_;
    std::vector<NodeEntry> table_;
    std::unordered_map<std::int64_t, double> trust_;
    std::optional<double> agreement_threshold_;
    std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace vk::agents
