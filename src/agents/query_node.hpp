// The node trust registry of one master node (the pipeline): the nodes that
// interact with it, a trust score in [0, 1] per node identity, at most
// max_nodes entries (the least trusted evicted first), and admission of a node
// or a peer agent by a rate limit per identity, identification, an agreement
// test, a safety check and, for a peer, a trust check. The table is stored
// through the model store as memory kind "Node".
//
// Identities. A node is any value a caller presents. A text or an integer
// keeps one identity per registry: the first object presented with that value
// gives its number (the host's id()), and every later object of an equal value
// is known by it while the value's table entry or trust lives, so a peer that
// reconnects with a fresh text of its id keeps its trust and its rate budget.
// Any other object is known by its own id(). The registry holds the object
// behind each identity that has an entry or a trust score, so the host never
// gives that number to another object meanwhile and no new object inherits a
// released one's trust. Entries restored from the store are keyed by the
// decimal text of an identity of an earlier registry and are found by value.
//
// Trust scores of identities outside the table are kept up to
// max(1000, max_nodes); beyond that the longest unchanged go first.
//
// The registry is no authentication: the transport admits a peer only after
// it proved the shared secret; the registry adds a rate limit and a trust score.
//
// Locking: one re-entrant lock guards the table, the trust scores, the
// identities and a whole admission (connect step to activation). It is only
// ever waited for without the GIL, so the console lines printed under it keep
// their order. Host objects the registry lets go are released after the lock.
// The store is written after it is released, and by an admission only when the
// admission changed the table.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/fields.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "guards/rate_limiter.hpp"

namespace vk::agents {

// A presented node: the host's identity of the object, its value and the
// object itself (held while its identity has state in the registry; may be
// empty for an object that outlives the registry).
struct NodeRef {
    std::int64_t id = 0;
    Value value;
    HostRef anchor;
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

    // The identity the registry knows a presented node by (see above).
    std::int64_t identity(const NodeRef& node);

    // ---- the table and the trust scores
    std::int64_t add_node(const NodeRef& node);
    void evict_least_trusted();
    bool remove_node(const NodeRef& node);
    void adjust_trust(std::int64_t id, double delta);
    // Writes the table as the store's new active row (always, whatever changed).
    bool save_node_memory(const NodeRef& node);
    NodeStats get_stats();

    // ---- admission
    bool identify_node(const NodeRef& node);
    bool node_safety_check(const NodeRef& node);
    bool node_activation(const NodeRef& node);
    bool evaluate_node_agreement(const NodeRef& node);
    bool identify_peer_trust(const NodeRef& peer);
    // The connect steps answer the decision they made themselves.
    bool connect_with_node(const NodeRef& node);
    bool connect_with_peer(const NodeRef& peer);
    // A whole admission: true when the node (the peer) may interact. Without
    // `rate_limited` the admission skips the per-identity rate limit (the
    // ensemble's own prediction component and the agent's own in-device peer,
    // which are no connections to throttle).
    bool establish_node_connection(const NodeRef& node, bool rate_limited = true);
    bool establish_peer_nodes(const NodeRef& peer, bool rate_limited = true);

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

    // Visits the host objects the registry holds (node values and the objects
    // behind identities) unless another thread holds the lock; false then.
    bool visit_held(const std::function<void(const HostRef&)>& fn);
    // Lets go of every held host object (the table and the trust scores stay).
    void drop_held();

    std::atomic<std::int64_t> max_nodes;
    std::atomic<bool> agreement{false};
    std::atomic<bool> permission{false};
    std::atomic<double> safety_check_value{0.0};
    std::atomic<double> peer_trust{1.0};
    std::atomic<double> default_trust{1.0};
    // Kept for the host; the registry never changes them.
    std::atomic<std::int64_t> master_nodes_id{0};
    std::atomic<std::int64_t> node_id{0};

private:
    class Guard;
    // A node as one admission or check sees it: its identity and the object
    // that holds the identity.
    struct Known {
        std::int64_t id = 0;
        Value value;
        Value anchor;
        std::optional<std::string> plain;
    };
    struct Held {
        Value anchor;
        std::optional<std::string> plain;
    };
    using TrustList = std::list<std::pair<std::int64_t, double>>;

    Known known(const NodeRef& node);
    bool same(const Value& a, const Value& b);
    double trust_locked(std::int64_t id) const;
    void set_trust_locked(std::int64_t id, double t);
    void erase_trust_locked(std::int64_t id);
    void trim_trust_locked();
    void hold_locked(const Known& k);
    void release_if_unused_locked(std::int64_t id);
    void evict_least_trusted_locked();
    bool remove_locked(std::int64_t id);
    std::int64_t add_locked(const Known& k);
    bool identify_locked(const Known& k);
    bool safety_locked(const Known& k);
    bool agreement_locked(const Known& k);
    bool peer_trust_locked(const Known& k);
    bool activation_locked(std::int64_t id);
    bool connect_locked(const Known& k, bool peer, bool rate_limited = true);
    bool save(std::int64_t id);
    PipelinePtr master() const;

    mutable std::recursive_mutex mu_;
    // Held from a save's snapshot to the end of its store write, so the rows are
    // written in the order their snapshots were taken. Never taken under mu_.
    std::recursive_mutex save_mu_;
    int depth_ = 0;                 // nesting of Guard on the holding thread
    std::vector<Value> released_;   // let go after the outermost Guard
    PipelineSlot master_;
    Value memory_name_;
    std::string name_text_;
    std::shared_ptr<NodeHost> host_;
    std::vector<NodeEntry> table_;
    std::unordered_set<std::int64_t> in_table_;  // identities that are keys of the table
    std::uint64_t table_changes_ = 0;            // additions, evictions, removals
    TrustList trust_;                            // longest unchanged first
    std::unordered_map<std::int64_t, TrustList::iterator> trust_index_;
    std::unordered_map<std::int64_t, Held> held_;        // identities with an entry or a trust score
    std::unordered_map<std::string, std::int64_t> plain_;  // a text or integer value -> its identity
    std::optional<double> agreement_threshold_;
    std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace vk::agents
