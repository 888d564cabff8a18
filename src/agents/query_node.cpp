#include "agents/query_node.hpp"

#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk::agents {
namespace {

std::string id_text(std::int64_t id) { return std::to_string(id); }
std::string two(double v) { return pyfmt::format(v, ".2f"); }

// Plain values compare as the host compares them (numbers by value, texts by
// characters); anything else is the host's to compare.
std::optional<bool> plain_equal(const Value& a, const Value& b) {
    const bool an = a.is_number(), bn = b.is_number();
    if (an && bn) {
        auto ia = std::get_if<std::int64_t>(&a.v), ib = std::get_if<std::int64_t>(&b.v);
        if (ia && ib) return *ia == *ib;
        return a.number() == b.number();
    }
    if (a.is_text() && b.is_text()) return *a.text() == *b.text();
    if (a.is_none() && b.is_none()) return true;
    const bool a_plain = an || a.is_text() || a.is_none(), b_plain = bn || b.is_text() || b.is_none();
    if (a_plain && b_plain) return false;
    return std::nullopt;
}

}  // namespace

std::string NodeKey::text() const {
    if (auto p = std::get_if<std::int64_t>(&k)) return id_text(*p);
    return std::get<std::string>(k);
}

QueryNode::QueryNode(PipelinePtr master, Value memory_name, std::string name_text, std::shared_ptr<NodeHost> host,
                     std::int64_t max_nodes_, std::int64_t requests_per_minute)
    : max_nodes(max_nodes_), master_(std::move(master)), memory_name_(std::move(memory_name)),
      name_text_(std::move(name_text)), host_(std::move(host)) {
    if (host_->exists(memory_name_)) {
        io::print("|| Found Matched Memory for Nodes : " + name_text_ + "!");
        table_ = host_->load(memory_name_);
    } else {
        io::print("|| Creating new memory for Nodes population: " + name_text_ + "!");
    }
    limiter_ = std::make_shared<RateLimiter>(requests_per_minute, true);
}

PipelinePtr QueryNode::master() const {
    return need_pipeline(master_.get(), "confidence_threshold");
}

bool QueryNode::same(const Value& a, const Value& b) {
    if (auto r = plain_equal(a, b)) return *r;
    return host_->equal(a, b);
}

double QueryNode::trust_locked(std::int64_t id) const {
    auto it = trust_.find(id);
    return it == trust_.end() ? default_trust.load() : it->second;
}

double QueryNode::trust_of(std::int64_t id) {
    std::lock_guard lk(mu_);
    return trust_locked(id);
}

std::vector<NodeEntry> QueryNode::nodes() {
    std::lock_guard lk(mu_);
    return table_;
}

std::vector<std::pair<std::int64_t, double>> QueryNode::trust_scores() {
    std::lock_guard lk(mu_);
    return {trust_.begin(), trust_.end()};
}

std::optional<double> QueryNode::agreement_threshold() {
    std::lock_guard lk(mu_);
    return agreement_threshold_;
}

// ---- the table ------------------------------------------------------------------------------------

std::int64_t QueryNode::add_node(const NodeRef& node) {
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(table_.begin(), table_.end(), [&](const NodeEntry& e) { return e.key.is_id(node.id); });
        if (it == table_.end()) {
            if (static_cast<std::int64_t>(table_.size()) >= max_nodes.load()) evict_least_trusted();
            table_.push_back({NodeKey{node.id}, node.value});
        } else {
            it->value = node.value;
        }
        trust_.try_emplace(node.id, default_trust.load());
    }
    io::print("✅ Node " + id_text(node.id) + " added to QueryNode");
    return node.id;
}

void QueryNode::evict_least_trusted() {
    std::lock_guard lk(mu_);
    if (table_.empty()) return;
    auto trust_of_key = [&](const NodeKey& k) {
        auto p = std::get_if<std::int64_t>(&k.k);
        return p ? trust_locked(*p) : default_trust.load();
    };
    auto victim = table_.begin();
    double low = trust_of_key(victim->key);
    for (auto it = table_.begin() + 1; it != table_.end(); ++it) {
        const double t = trust_of_key(it->key);
        if (t < low) {
            low = t;
            victim = it;
        }
    }
    const NodeKey key = victim->key;
    table_.erase(victim);
    if (auto p = std::get_if<std::int64_t>(&key.k)) trust_.erase(*p);
    io::print("[=] Evicted least-trusted node " + key.text() + " to stay under max_nodes=" +
              std::to_string(max_nodes.load()));
}

bool QueryNode::remove_node(std::int64_t id) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(table_.begin(), table_.end(), [&](const NodeEntry& e) { return e.key.is_id(id); });
    if (it == table_.end()) {
        io::print("[-] Node " + id_text(id) + " not found in Nodes population");
        return false;
    }
    table_.erase(it);
    trust_.erase(id);
    io::print("[🗑️] Node " + id_text(id) + " removed from Nodes population");
    return true;
}

void QueryNode::adjust_trust(std::int64_t id, double delta) {
    std::lock_guard lk(mu_);
    trust_[id] = std::clamp(trust_locked(id) + delta, 0.0, 1.0);
}

bool QueryNode::save_node_memory(std::int64_t id) {
    try {
        std::vector<NodeEntry> snapshot = nodes();
        host_->save(memory_name_, snapshot, id);
        io::print("[💾] Node " + id_text(id) + " memory saved to storage!");
        return true;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[-] Error saving node memory: ") + e.what());
        return false;
    }
}

NodeStats QueryNode::get_stats() {
    std::lock_guard lk(mu_);
    NodeStats s;
    s.total_nodes = static_cast<std::int64_t>(table_.size());
    s.max_nodes = max_nodes.load();
    s.avg_trust = default_trust.load();
    if (!trust_.empty()) {
        double sum = 0.0;
        for (const auto& [id, t] : trust_) {
            sum += t;
            if (t < 0.3) ++s.low_trust_nodes;
        }
        s.avg_trust = sum / static_cast<double>(trust_.size());
    }
    return s;
}

// ---- admission --------------------------------------------------------------------------------

bool QueryNode::identify_node(const NodeRef& node) {
    PipelinePtr m = master();
    io::print("[||] Identifying node " + id_text(node.id) + " with Master node memory: " + name_text_);
    std::optional<std::string> found;
    {
        std::lock_guard lk(mu_);
        for (const NodeEntry& e : table_) {
            if (same(e.value, node.value)) {
                found = e.key.text();
                break;
            }
        }
    }
    const double fcs = m->final_conf_score(), temp = m->temperature();
    if (found) {
        io::print("✅ Node " + *found + " is already identified with the Master node");
        safety_check_value = fcs + temp + 0.00001;
        return true;
    }
    io::print("[-] Node " + id_text(node.id) + " is NOT identified with the Master node");
    safety_check_value = (1.0 - fcs) + temp + 0.00001;
    return false;
}

bool QueryNode::node_safety_check(const NodeRef& node) {
    PipelinePtr m = master();
    const double trust = trust_of(node.id);
    const double sv = safety_check_value.load();
    io::print("[🛡️] Safety check for node " + id_text(node.id) + ": safety_value=" + pyfmt::format(sv, ".3f") +
              ", trust=" + two(trust));
    const double ct = m->confidence_threshold();
    if (sv > ct) {
        io::print("✅ Node " + id_text(node.id) + " passed the safety check");
        return true;
    }
    io::print("[-] Node " + id_text(node.id) + " failed the safety check");
    if (sv < ct / 2 && trust < 0.3) {
        io::print("[⚠️] Node " + id_text(node.id) + " is considered unsafe and will be removed");
        remove_node(node.id);
    }
    return false;
}

bool QueryNode::node_activation(std::int64_t id) {
    try {
        if (permission.load()) {
            io::print("🚀 Node " + id_text(id) + " is now active with the Master node");
            return true;
        }
        io::print("[-] Node " + id_text(id) + " cannot be activated due to lack of permission");
        return false;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[-] Error during node activation: ") + e.what());
        return false;
    }
}

bool QueryNode::evaluate_node_agreement(std::int64_t id) {
    PipelinePtr m = master();
    const double ct = m->confidence_threshold();
    const double in_force = ct > 0.1 ? ct : 0.3;
    const bool agreed = agreement.load();
    io::print("[=] Evaluating node " + id_text(id) + " || Master Node memory: " + name_text_ +
              " || agreement: " + pyfmt::repr(agreed));
    const double s = 1.0 / (1.0 + std::exp(-(m->final_conf_score() * m->temperature())));
    const double threshold = ct * (1 - s) + s;
    double trust;
    {
        std::lock_guard lk(mu_);
        agreement_threshold_ = threshold;
        trust = trust_locked(id);
    }
    const bool ok = (agreed && trust > in_force) || (threshold > ct && trust > 0.5 && peer_trust.load() > ct);
    if (ok)
        io::print("[✅] Node " + id_text(id) + " is in agreement with the Master node (trust=" + two(trust) + ")");
    else
        io::print("[-] Node " + id_text(id) + " is NOT in agreement with the Master node (trust=" + two(trust) + ")");
    return ok;
}

bool QueryNode::connect_with_node(const NodeRef& node) {
    const std::string id = id_text(node.id);
    if (!limiter_->acquire(id)) {
        io::print("[⏱️] Node " + id + " rate-limited — too many connection attempts, rejecting");
        permission = false;
        return false;
    }
    agreement = master()->agreement();
    {
        std::lock_guard lk(mu_);
        if (!identify_node(node)) add_node(node);
    }
    const bool agreed = evaluate_node_agreement(node.id);
    const bool safe = node_safety_check(node);
    if (safe || agreed) {
        io::print("[🔗] Node " + id + " successfully connected to the Master node");
        permission = true;
        adjust_trust(node.id, 0.05);
    } else {
        io::print("[⚠️] Node " + id + " connection failed due to Disagreement");
        permission = false;
        adjust_trust(node.id, -0.15);
    }
    io::print("== Connection Evaluation Summary ==");
    io::print("[=] Node " + id);
    io::print("[=] agreement: " + pyfmt::repr(agreed));
    io::print("[=] safety: " + pyfmt::repr(safe) + " || permission: " + pyfmt::repr(permission.load()));
    io::print("[=] trust: " + two(trust_of(node.id)));
    return permission.load();
}

bool QueryNode::establish_node_connection(const NodeRef& node) {
    bool active;
    {
        std::lock_guard lk(mu_);
        const bool connected = connect_with_node(node);
        io::print(connected ? "[✅] Node " + id_text(node.id) + " connected and can interact"
                            : "[-] Node " + id_text(node.id) + " cannot interact");
        active = node_activation(node.id);
    }
    save_node_memory(node.id);
    return active;
}

}  // namespace vk::agents
