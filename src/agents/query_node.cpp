/*
 * Keeps a bounded table of nodes, a trust score per identity, and the steps that decide whether a
 * node or peer may connect. known() turns a NodeRef into an identity, and the methods ending in
 * _locked work on it with mu_ held by a Guard. An establish call goes through rate limit,
 * identification, agreement, safety, trust change and activation under one guard, then saves if
 * the table changed. Three pairs must stay in step: table_ with in_table_, trust_ with
 * trust_index_, held_ with plain_. An identity is let go once it has neither a table entry nor a
 * score.
 */
#include "agents/query_node.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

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
        // Two integers are compared as integers; as doubles, 2^53 and 2^53 + 1 would look equal.
        if (ia && ib) return *ia == *ib;
        return a.number() == b.number();
    }
    if (a.is_text() && b.is_text()) return *a.text() == *b.text();
    if (a.is_none() && b.is_none()) return true;
    const bool a_plain = an || a.is_text() || a.is_none(), b_plain = bn || b.is_text() || b.is_none();
    // Plain values of different kinds are unequal, such as the number 1 and the text "1". The
    // empty result below means that the host has to decide.
    if (a_plain && b_plain) return false;
    return std::nullopt;
}

// The key under which a text or an integer node keeps one identity; none for
// any other value (known by its own object).
std::optional<std::string> plain_key(const Value& v) {
    // The prefix keeps the text "5" (key s5) apart from the integer 5 (key i5).
    if (auto s = v.text()) return "s" + *s;
    if (auto i = std::get_if<std::int64_t>(&v.v)) return "i" + std::to_string(*i);
    return std::nullopt;
}

}  // namespace

// Holds the registry's lock; host objects let go of under it are released
// after the outermost guard has unlocked.
class QueryNode::Guard {
public:
    // Guards nest on one thread, as when add_node's guard is open and known() takes another, so
    // mu_ has to be lockable again by its owner. The depth changes only while mu_ is held.
    explicit Guard(QueryNode& q) : q_(q) {
        q_.mu_.lock();
        ++q_.depth_;
    }
    ~Guard() {
        // Only the outermost guard takes over the released values. They are destroyed when this
        // body ends, which is after the unlock; an inner guard leaves them for the outer one.
        std::vector<Value> drop;
        if (--q_.depth_ == 0) drop.swap(q_.released_);
        q_.mu_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    QueryNode& q_;
};

// Entries added here have integer keys; a text key can only come from a loaded memory.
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
        // Only integer keys enter in_table_, so a loaded entry with a text key is never found by
        // id. Loaded entries get no score and count at default_trust until one is written.
        for (const NodeEntry& e : table_)
            if (auto p = std::get_if<std::int64_t>(&e.key.k)) in_table_.insert(*p);
    } else {
        io::print("|| Creating new memory for Nodes population: " + name_text_ + "!");
    }
    limiter_ = std::make_shared<RateLimiter>(requests_per_minute, true);
}

PipelinePtr QueryNode::master() const {
    return need_pipeline(master_.get(), "confidence_threshold");
}

// The host is asked only when at least one of the two values is not plain.
bool QueryNode::same(const Value& a, const Value& b) {
    if (auto r = plain_equal(a, b)) return *r;
    return host_->equal(a, b);
}

// ---- identities -----------------------------------------------------------------------------------

QueryNode::Known QueryNode::known(const NodeRef& node) {
    Known k{node.id, node.value, node.anchor ? Value(node.anchor) : Value(), plain_key(node.value)};
    // A value without a plain key is known by the id of its own object, so there is nothing to
    // look up.
    if (!k.plain) return k;
    Guard g(*this);
    auto it = plain_.find(*k.plain);
    if (it != plain_.end()) {
        // Equal texts or integers share the identity held first: if "a" is held under id 7, a
        // later reference to "a" with id 9 is treated as 7. The anchor is taken from the same
        // record, so that id and object stay a pair.
        k.id = it->second;
        if (auto h = held_.find(k.id); h != held_.end()) k.anchor = h->second.anchor;
    }
    return k;
}

std::int64_t QueryNode::identity(const NodeRef& node) { return known(node).id; }

// The first record of an identity stays: a repeated call changes neither its anchor nor its key.
// The anchor keeps the host object referenced for as long as the identity is held.
void QueryNode::hold_locked(const Known& k) {
    if (held_.count(k.id)) return;
    held_.emplace(k.id, Held{k.anchor, k.plain});
    if (k.plain) plain_.try_emplace(*k.plain, k.id);
}

// Does nothing while the identity has a table entry or a score, so callers must erase those first.
void QueryNode::release_if_unused_locked(std::int64_t id) {
    if (in_table_.count(id) || trust_index_.count(id)) return;
    auto h = held_.find(id);
    if (h == held_.end()) return;
    if (h->second.plain) {
        auto p = plain_.find(*h->second.plain);
        // The key is removed only if it still leads to this id, because try_emplace may have left
        // it with an earlier one.
        if (p != plain_.end() && p->second == id) plain_.erase(p);
    }
    released_.push_back(std::move(h->second.anchor));
    held_.erase(h);
}

// ---- trust scores ---------------------------------------------------------------------------------

double QueryNode::trust_locked(std::int64_t id) const {
    // An identity without a score reads as default_trust, and reading stores nothing.
    auto it = trust_index_.find(id);
    return it == trust_index_.end() ? default_trust.load() : it->second->second;
}

// The list runs from the longest unchanged score to the newest. Rewriting a score moves its node
// to the end by splice, which keeps the iterators in trust_index_ valid.
void QueryNode::set_trust_locked(std::int64_t id, double t) {
    auto it = trust_index_.find(id);
    if (it != trust_index_.end()) {
        it->second->second = t;
        trust_.splice(trust_.end(), trust_, it->second);
        return;
    }
    trust_.emplace_back(id, t);
    trust_index_.emplace(id, std::prev(trust_.end()));
    trim_trust_locked();
}

void QueryNode::erase_trust_locked(std::int64_t id) {
    auto it = trust_index_.find(id);
    if (it == trust_index_.end()) return;
    trust_.erase(it->second);
    trust_index_.erase(it);
}

// Beyond max(1000, max_nodes) scores, those of identities outside the table go,
// the longest unchanged first; the score just written stays.
void QueryNode::trim_trust_locked() {
    // With max_nodes at 200 the cap is 1000; with 5000 it is 5000.
    const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(1000, max_nodes.load()));
    if (trust_.size() <= cap) return;
    // The score just written is at the end and the loop stops before it. If the scores ahead of it
    // all belong to table entries, the list stays over the cap.
    const auto last = std::prev(trust_.end());
    for (auto it = trust_.begin(); trust_.size() > cap && it != last;) {
        if (in_table_.count(it->first)) {
            ++it;
            continue;
        }
        // The id is copied because the erase destroys the pair. The score has to be gone from the
        // index before the release, which otherwise sees the identity as in use.
        const std::int64_t id = it->first;
        trust_index_.erase(id);
        it = trust_.erase(it);
        release_if_unused_locked(id);
    }
}

double QueryNode::trust_of(std::int64_t id) {
    Guard g(*this);
    return trust_locked(id);
}

// Returns a copy, so the caller can go through the entries without the lock while the table
// changes.
std::vector<NodeEntry> QueryNode::nodes() {
    Guard g(*this);
    return table_;
}

std::vector<std::pair<std::int64_t, double>> QueryNode::trust_scores() {
    Guard g(*this);
    return {trust_.begin(), trust_.end()};
}

std::optional<double> QueryNode::agreement_threshold() {
    Guard g(*this);
    return agreement_threshold_;
}

// Does not wait for the lock: if another thread holds it, fn is not called at all and the result
// is false.
bool QueryNode::visit_held(const std::function<void(const HostRef&)>& fn) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    for (const NodeEntry& e : table_)
        if (auto h = e.value.host()) fn(*h);
    for (const auto& [id, h] : held_)
        if (auto r = h.anchor.host()) fn(*r);
    return true;
}

void QueryNode::drop_held() {
    // Declared before the lock and emptied after it, so the host objects are let go without mu_.
    // Entries and identities stay in place with empty values, which leaves the indexes valid.
    std::vector<Value> drop;
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return;
    for (NodeEntry& e : table_)
        if (e.value.host()) drop.push_back(std::exchange(e.value, Value()));
    for (auto& [id, h] : held_) drop.push_back(std::exchange(h.anchor, Value()));
    lk.unlock();
}

// ---- the table ------------------------------------------------------------------------------------

std::int64_t QueryNode::add_locked(const Known& k) {
    if (!in_table_.count(k.id)) {
        // Room is made before the insertion, so the new node cannot be its own victim. One entry
        // goes at a time: a loaded table of 12 under a limit of 10 stays at 12.
        if (static_cast<std::int64_t>(table_.size()) >= max_nodes.load()) evict_least_trusted_locked();
        table_.push_back({NodeKey{k.id}, k.value});
        in_table_.insert(k.id);
        ++table_changes_;
    } else {
        auto it = std::find_if(table_.begin(), table_.end(), [&](const NodeEntry& e) { return e.key.is_id(k.id); });
        // For an identity already in the table only the value is replaced. This does not count as
        // a table change, so it causes no save by itself.
        released_.push_back(std::exchange(it->value, k.value));
    }
    hold_locked(k);
    // A score earned earlier is kept; only an identity without one starts at the default.
    if (!trust_index_.count(k.id)) set_trust_locked(k.id, default_trust.load());
    return k.id;
}

std::int64_t QueryNode::add_node(const NodeRef& node) {
    std::int64_t id;
    {
        Guard g(*this);
        id = add_locked(known(node));
    }
    io::print("✅ Node " + id_text(id) + " added to QueryNode");
    return id;
}

// Scans the whole table for the lowest score. The strict comparison lets the earliest entry lose a
// tie: with 0.5, 0.2 and 0.2 the second one goes. Entries with a text key have no score and count
// at default_trust.
void QueryNode::evict_least_trusted_locked() {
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
    // Copied because the erase destroys the entry, while the clean-up and the message still need
    // its key.
    const NodeKey key = victim->key;
    released_.push_back(std::move(victim->value));
    table_.erase(victim);
    ++table_changes_;
    if (auto p = std::get_if<std::int64_t>(&key.k)) {
        in_table_.erase(*p);
        erase_trust_locked(*p);
        release_if_unused_locked(*p);
    }
    io::print("[=] Evicted least-trusted node " + key.text() + " to stay under max_nodes=" +
              std::to_string(max_nodes.load()));
}

void QueryNode::evict_least_trusted() {
    Guard g(*this);
    evict_least_trusted_locked();
}

bool QueryNode::remove_locked(std::int64_t id) {
    // The set lookup spares a scan of the table for an id that is not there.
    auto it = in_table_.count(id)
                  ? std::find_if(table_.begin(), table_.end(), [&](const NodeEntry& e) { return e.key.is_id(id); })
                  : table_.end();
    if (it == table_.end()) {
        io::print("[-] Node " + id_text(id) + " not found in Nodes population");
        return false;
    }
    released_.push_back(std::move(it->value));
    table_.erase(it);
    in_table_.erase(id);
    ++table_changes_;
    erase_trust_locked(id);
    release_if_unused_locked(id);
    io::print("[🗑️] Node " + id_text(id) + " removed from Nodes population");
    return true;
}

bool QueryNode::remove_node(const NodeRef& node) {
    Guard g(*this);
    return remove_locked(known(node).id);
}

// The id need not be in the table; a score is created for it if it has none. The result is held to
// 0 to 1, so 0.9 plus 0.2 gives 1.0. NaN is refused because it compares false with both bounds and
// could not be held in range.
void QueryNode::adjust_trust(std::int64_t id, double delta) {
    if (std::isnan(delta)) throw ValueError("delta must be a number, not nan");
    Guard g(*this);
    set_trust_locked(id, std::clamp(trust_locked(id) + delta, 0.0, 1.0));
}

bool QueryNode::save(std::int64_t id) {
    // Taken before the snapshot, so that an older snapshot cannot be written over a newer one. mu_
    // is held only inside nodes(), not during the write. A caller must not hold mu_ here, or the
    // two locks would be taken in opposite orders and could deadlock.
    std::lock_guard order(save_mu_);
    try {
        std::vector<NodeEntry> snapshot = nodes();
        host_->save(memory_name_, snapshot, id);
        io::print("[💾] Node " + id_text(id) + " memory saved to storage!");
        return true;
    } catch (const HostInterrupt&) {
        // Passed on first, so that the general handler cannot report an interrupt as a failed
        // save.
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[-] Error saving node memory: ") + e.what());
        return false;
    }
}

bool QueryNode::save_node_memory(const NodeRef& node) { return save(identity(node)); }

// The average covers every stored score, also those of identities outside the table, and is
// default_trust when there are none. Scores of 0.2, 0.3 and 0.7 give an average of 0.4 and one
// low-trust node, as 0.3 itself is not counted.
NodeStats QueryNode::get_stats() {
    Guard g(*this);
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

bool QueryNode::identify_locked(const Known& k) {
    PipelinePtr m = master();
    io::print("[||] Identifying node " + id_text(k.id) + " with Master node memory: " + name_text_);
    std::optional<std::string> found;
    // Matches by value, not by id, so an entry loaded under another key or a text key can identify
    // the node too.
    for (const NodeEntry& e : table_) {
        if (same(e.value, k.value)) {
            found = e.key.text();
            break;
        }
    }
    const double fcs = m->final_conf_score(), temp = m->temperature();
    if (found) {
        io::print("✅ Node " + *found + " is already identified with the Master node");
        // Left for safety_locked to read. With a confidence score of 0.8 and a temperature of 0.1,
        // a known node gets 0.90001 and an unknown one 0.30001.
        safety_check_value = fcs + temp + 0.00001;
        return true;
    }
    io::print("[-] Node " + id_text(k.id) + " is NOT identified with the Master node");
    safety_check_value = (1.0 - fcs) + temp + 0.00001;
    return false;
}

bool QueryNode::identify_node(const NodeRef& node) {
    Guard g(*this);
    return identify_locked(known(node));
}

// Judges by the value that the latest identification left, which is one value for the whole
// registry, so identify_locked has to run first for the same node.
bool QueryNode::safety_locked(const Known& k) {
    PipelinePtr m = master();
    const double trust = trust_locked(k.id);
    const double sv = safety_check_value.load();
    io::print("[🛡️] Safety check for node " + id_text(k.id) + ": safety_value=" + pyfmt::format(sv, ".3f") +
              ", trust=" + two(trust));
    const double ct = m->confidence_threshold();
    if (sv > ct) {
        io::print("✅ Node " + id_text(k.id) + " passed the safety check");
        return true;
    }
    io::print("[-] Node " + id_text(k.id) + " failed the safety check");
    // Failing alone does not remove a node: with a confidence threshold of 0.6, the safety value
    // must be under 0.3 and the trust under 0.3 as well.
    if (sv < ct / 2 && trust < 0.3) {
        io::print("[⚠️] Node " + id_text(k.id) + " is considered unsafe and will be removed");
        remove_locked(k.id);
    }
    return false;
}

bool QueryNode::node_safety_check(const NodeRef& node) {
    Guard g(*this);
    return safety_locked(known(node));
}

bool QueryNode::activation_locked(std::int64_t id) {
    try {
        // permission is one flag for the registry, holding the latest decision. The establish
        // functions keep the lock from decision to activation, so another admission cannot change
        // it in between.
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

bool QueryNode::node_activation(const NodeRef& node) {
    Guard g(*this);
    return activation_locked(known(node).id);
}

bool QueryNode::agreement_locked(const Known& k) {
    PipelinePtr m = master();
    const double ct = m->confidence_threshold();
    // A threshold of 0.1 or less would ask for almost no trust, so 0.3 is used then: 0.05 gives a
    // floor of 0.3, while 0.2 stays 0.2.
    const double floor = ct > 0.1 ? ct : 0.3;
    const bool agreed = agreement.load();
    io::print("[=] Evaluating node " + id_text(k.id) + " || agreement: " + pyfmt::repr(agreed) +
              " || Master Node memory: " + name_text_);
    // The logistic of score times temperature moves the threshold from ct towards 1. With score
    // 0.8, temperature 0.5 and ct 0.6, s is about 0.599 and the threshold about 0.84.
    const double s = 1.0 / (1.0 + std::exp(-(m->final_conf_score() * m->temperature())));
    const double threshold = ct * (1 - s) + s;
    agreement_threshold_ = threshold;
    const double trust = trust_locked(k.id);
    // There are two ways to agree: the pipeline's agreement with trust above the floor, or,
    // without it, trust above 0.5 backed by peer_trust above ct.
    const bool ok = (agreed && trust > floor) || (threshold > ct && trust > 0.5 && peer_trust.load() > ct);
    if (ok)
        io::print("[✅] Node " + id_text(k.id) + " is in agreement with the Master node (trust=" + two(trust) + ")");
    else
        io::print("[-] Node " + id_text(k.id) + " is NOT in agreement with the Master node (trust=" + two(trust) +
                  ")");
    return ok;
}

bool QueryNode::evaluate_node_agreement(const NodeRef& node) {
    Guard g(*this);
    return agreement_locked(known(node));
}

bool QueryNode::peer_trust_locked(const Known& k) {
    const double trust = trust_locked(k.id);
    io::print("[=] Identifying peer " + id_text(k.id) + " trustworthiness: " + two(trust));
    if (trust > master()->confidence_threshold()) {
        io::print("[✅] Peer " + id_text(k.id) + " identified as trustworthy (trust=" + two(trust) + ")");
        return true;
    }
    io::print("[-] Peer " + id_text(k.id) + " NOT trustworthy (trust=" + two(trust) + ")");
    return false;
}

bool QueryNode::identify_peer_trust(const NodeRef& peer) {
    Guard g(*this);
    return peer_trust_locked(known(peer));
}

// The connect step: rate limit (unless the caller admits without it),
// identification and addition under the lock, the agreement test and the
// safety check, then the decision and its trust change. Inside an admission
// the caller holds the lock throughout.
bool QueryNode::connect_locked(const Known& k, bool peer, bool rate_limited) {
    const std::string id = id_text(k.id);
    {
        Guard g(*this);
        // A limited attempt ends before identification and leaves the trust score alone. Clearing
        // permission makes a following activation refuse too.
        if (rate_limited && !limiter_->acquire(id)) {
            io::print(peer ? "[⏱️] Peer " + id + " rate-limited — rejecting"
                           : "[⏱️] Node " + id + " rate-limited — too many connection attempts, rejecting");
            permission = false;
            return false;
        }
        // Taken anew for each attempt, because agreement_locked reads this copy and not the
        // pipeline.
        agreement = master()->agreement();
        // Identification has to come before the addition; the other way round, the new node would
        // match its own entry and get the safety value of a known one.
        if (!identify_locked(k)) {
            add_locked(k);
            io::print("✅ Node " + id + " added to QueryNode");
        }
    }
    bool agreed, safe;
    {
        Guard g(*this);
        agreed = agreement_locked(k);
    }
    {
        Guard g(*this);
        safe = safety_locked(k);
    }
    const bool decision = safe || agreed;
    double trust;
    {
        Guard g(*this);
        if (decision)
            io::print(peer ? "[🔗] Peer with ID: " + id + " successfully connected"
                           : "[🔗] Node " + id + " successfully connected to the Master node");
        else
            io::print(peer ? "[⚠️] Peer with ID: " + id + " connection failed"
                           : "[⚠️] Node " + id + " connection failed due to Disagreement");
        permission = decision;
        // The safety check may have removed the node and let its identity go. It is held again
        // here because a score is about to be written for it.
        hold_locked(k);
        // Failure costs three times what success earns: from 0.5, success gives 0.55, and two
        // failures in a row give 0.2, under the 0.3 at which safety_locked may remove a node. A
        // node just removed starts again from default_trust.
        set_trust_locked(k.id, std::clamp(trust_locked(k.id) + (decision ? 0.05 : -0.15), 0.0, 1.0));
        trust = trust_locked(k.id);
    }
    if (!peer) {
        io::print("== Connection Evaluation Summary ==");
        io::print("[=] Node " + id);
        io::print("[=] agreement: " + pyfmt::repr(agreed));
        io::print("[=] safety: " + pyfmt::repr(safe) + " || permission: " + pyfmt::repr(decision));
        io::print("[=] trust: " + two(trust));
    }
    return decision;
}

bool QueryNode::connect_with_node(const NodeRef& node) { return connect_locked(known(node), false); }

bool QueryNode::connect_with_peer(const NodeRef& peer) { return connect_locked(known(peer), true); }

bool QueryNode::establish_node_connection(const NodeRef& node, bool rate_limited) {
    Known k;
    bool active, changed;
    {
        Guard g(*this);
        k = known(node);
        // The counter is compared instead of the outcome, since even a refused attempt may have
        // added this node or evicted another.
        const std::uint64_t before = table_changes_;
        const bool connected = connect_locked(k, false, rate_limited);
        io::print(connected ? "[✅] Node " + id_text(k.id) + " connected and can interact"
                            : "[-] Node " + id_text(k.id) + " cannot interact");
        active = activation_locked(k.id);
        changed = table_changes_ != before;
    }
    // Runs after the guard has closed, because save takes save_mu_ before mu_ and writes through
    // the host.
    if (changed) save(k.id);
    return active;
}

bool QueryNode::establish_peer_nodes(const NodeRef& peer, bool rate_limited) {
    Known k;
    bool active, changed;
    {
        Guard g(*this);
        io::print("[=] Establishing peer connection: " + name_text_);
        k = known(peer);
        const std::uint64_t before = table_changes_;
        const bool connected = connect_locked(k, true, rate_limited);
        // The trust test runs only after a successful connection, and on the score that success
        // has just raised: with a threshold of 0.6, a peer at 0.58 is tested at 0.63 and passes.
        const bool trusted = connected && peer_trust_locked(k);
        // A peer the trust check refuses may not interact: its refusal is the
        // permission that activation reports.
        if (connected && !trusted) permission = false;
        io::print(trusted ? "[✅] Peer " + id_text(k.id) + " connected and can interact"
                          : "[-] Peer " + id_text(k.id) + " cannot interact");
        active = activation_locked(k.id);
        changed = table_changes_ != before;
    }
    // A changed trust score alone causes no save, since only the table is written to storage.
    if (changed) save(k.id);
    return active;
}

}  // namespace vk::agents
