// QueryNode for the host: a presented node becomes its host id(), its value and
// a reference to the object (the registry turns them into its identity); the
// registry's work runs without the GIL, its store and value comparisons go
// back to the host.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "agents/bind_query_node.hpp"
#include "agents/query_node.hpp"
#include "core/console.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "guards/rate_limiter.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;

namespace {

// A node table as the host holds it: identity (or restored text key) to node value.
py::dict table_dict(const std::vector<NodeEntry>& table) {
    // The dict keeps the table's order, since Python dicts remember insertion. An integer key 5
    // and a text key "5" stay two separate entries.
    py::dict out;
    for (const NodeEntry& e : table) {
        py::object key;
        if (auto id = std::get_if<std::int64_t>(&e.key.k)) key = py::int_(*id);
        else key = host::str_from_pass(std::get<std::string>(e.key.k));
        // Two entries with the same key would fold into one: the later value wins, at the place of
        // the first.
        out[key] = host::from_value(e.value);
    }
    return out;
}

// The registry's store (any object with the model store's three node calls)
// and the host's value equality.
struct HostNodes final : NodeHost {
    // Owns the host's storage object until clear_registry empties it to break a reference cycle.
    HostRef ref;
    explicit HostNodes(py::object s) : ref(host::wrap(std::move(s))) {}
    py::object storage() const { return host::unwrap(ref); }

    bool exists(const Value& name) override {
        // The registry calls in with the GIL released, so each of these four overrides takes it
        // again before it touches a host object. The answer is read by host truth, so the store
        // need not return a real bool.
        return host::with_gil(
            [&] { return host::truth(storage().attr("memory_exists")(host::from_value(name), py::arg("type") = "Node")); });
    }
    std::vector<NodeEntry> load(const Value& name) override {
        return host::with_gil([&] {
            py::object d = storage().attr("memory_retrieval")(host::from_value(name), py::arg("type_func") = "Node",
                                                            py::arg("verbose") = true);
            std::vector<NodeEntry> out;
            // A store that answers None has no saved table, which reads as an empty one and not as
            // an error.
            if (d.is_none()) return out;
            // py::dict takes a dict as it is and converts other values as dict() does, so a store
            // may also answer with a mapping or a sequence of pairs. What dict() refuses raises
            // here.
            for (auto kv : py::dict(d)) {
                NodeEntry e;
                // bool is a subclass of int in Python, hence the extra test: a key True becomes
                // the text "True" and cannot merge with identity 1. Keys without an integer
                // reading are kept as their str() text, the second kind of key table_dict knows.
                if (auto id = host::exact_int(kv.first); id && !PyBool_Check(kv.first.ptr()))
                    e.key.k = *id;
                else
                    e.key.k = host::utf8_pass(py::str(kv.first));
                e.value = host::to_value(kv.second);
                out.push_back(std::move(e));
            }
            return out;
        });
    }
    void save(const Value& name, const std::vector<NodeEntry>& table, std::int64_t node_id) override {
        host::with_gil([&] {
            // The store gets a freshly built dict, so adding or removing keys on its side does not
            // reach the registry's table.
            py::dict snapshot = table_dict(table);
            storage().attr("save_nodes_dict")(host::from_value(name), snapshot, node_id, py::arg("model_type") = "Node");
        });
    }
    bool equal(const Value& a, const Value& b) override {
        return host::with_gil([&] {
            // Both temporaries live until the call has returned, so the raw pointers stay valid.
            // PyObject_RichCompareBool takes one object as equal to itself without asking its
            // __eq__. It answers 1 or 0, and -1 when the comparison raised, which must be thrown
            // on and not read as unequal.
            const int r = PyObject_RichCompareBool(host::from_value(a).ptr(), host::from_value(b).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        });
    }
};

}  // namespace

NodeRef bind::host_node(py::handle node) {
    // The identity is the object's address, which is what id() gives in CPython. An address is
    // unique only while its object lives, so the NodeRef also carries a reference: without it a
    // later object could turn up under the same number.
    return NodeRef{static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(node.ptr())), host::to_value(node),
                   host::wrap(py::reinterpret_borrow<py::object>(node))};
}

namespace {

NodeRef node_of(py::handle node) { return bind::host_node(node); }

// The master pipeline and the node store take part in the cycle collector (a
// pipeline usually holds its registry, and the store the pipeline).
// A registry method on one presented node: the node read with the GIL, the
// work done without it.
template <class R, class... Rest> auto on_node(R (QueryNode::*method)(const NodeRef&, Rest...)) {
    return [method](QueryNode& q, py::handle node) {
        // Reading the node touches host objects, so it comes before the GIL is released. As n is
        // declared outside the released section, its reference also outlives the registry's work.
        NodeRef n = node_of(node);
        // The admissions' rate limit applies (their default).
        return host::nogil([&] { return (q.*method)(n, (Rest(true))...); });
    };
}

// A registry setting read and written as the host gives it.
template <class T> void def_setting(py::class_<QueryNode, std::shared_ptr<QueryNode>>& c, const char* name,
                                    std::atomic<T> QueryNode::*field) {
    // The member pointer and the name are captured by value. The name is only a pointer, so it
    // must outlive the class, as the string literals passed below do. The setter picks its
    // conversion from T at compile time and stores only after it succeeded, so a refused value
    // leaves the old setting in place.
    c.def_property(name, [field](const QueryNode& q) { return (q.*field).load(); },
                   [field, name](QueryNode& q, py::handle v) {
                       if constexpr (std::is_same_v<T, bool>) q.*field = host::truth(v);
                       else if constexpr (std::is_same_v<T, double>) q.*field = host::float_like(v, name);
                       else q.*field = host::int_like(v, name);
                   });
}

HostNodes* host_nodes(QueryNode& q) {
    // The collector weighs the references it is shown against an object's reference count, so the
    // store is offered only while the registry is its sole owner. With a second owner, or a host
    // that is no HostNodes, the answer is null and both hooks below pass over it.
    return q.host().use_count() == 1 ? dynamic_cast<HostNodes*>(q.host().get()) : nullptr;
}
void traverse_registry(QueryNode& q, host::GcVisit& visit) {
    // Whatever is visited here must be dropped in clear_registry too, or a cycle through it could
    // be found but not broken. A reference left out merely makes its target look used from
    // outside, so it is kept.
    host::visit_pipeline(visit, q.master_node());
    if (HostNodes* h = host_nodes(q)) visit(h->ref);
    // Node objects while no admission holds the registry (one that does keeps them reachable).
    q.visit_held([&](const HostRef& r) { visit(r); });
}
void clear_registry(QueryNode& q) {
    q.set_master_node(nullptr);
    if (HostNodes* h = host_nodes(q)) h->ref = HostRef();
    q.drop_held();
}

}  // namespace

VK_BIND(QueryNode) {
    py::class_<QueryNode, std::shared_ptr<QueryNode>> c(
        m, "QueryNode", host::gc_support<QueryNode, std::shared_ptr<QueryNode>>(&traverse_registry, &clear_registry),
        "Manages connection, agreement evaluation, safety checks and trust for peer and child nodes interacting "
        "with the master node.");
    c.def(py::init([](py::object pipeline, py::object memory_name, py::object storage, py::handle max_nodes,
                      py::handle requests_per_minute) {
              // The limits arrive as plain handles so that int_like decides what counts as an
              // integer. All host values are converted here, before the constructor runs without
              // the GIL.
              const std::int64_t mx = host::int_like(max_nodes, "max_nodes");
              const std::int64_t rpm = host::int_like(requests_per_minute, "requests_per_minute");
              auto nodes = std::make_shared<HostNodes>(std::move(storage));
              const std::string text = host::utf8_pass(py::str(memory_name));
              Value name = host::to_value(memory_name);
              PipelinePtr link = host::pipeline_link(std::move(pipeline));
              return host::nogil(
                  [&] { return std::make_shared<QueryNode>(link, name, text, nodes, mx, rpm); });
          }),
          py::arg("pipeline"), py::arg("memory_name"), py::arg("storage"), py::arg("max_nodes") = 1000,
          py::arg("requests_per_minute") = 30);

    c.def_property(
        "master_node", [](const QueryNode& q) { return host::pipeline_object(q.master_node()); },
        [](QueryNode& q, py::object p) { q.set_master_node(host::pipeline_link(std::move(p))); });
    c.def_property_readonly("memory_name", [](const QueryNode& q) { return host::from_value(q.memory_name()); });
    c.def_property_readonly("storage", [](const QueryNode& q) {
        // Unlike host_nodes this takes its own share and ignores the number of owners, so the
        // storage can be read while other owners exist. A host of another kind gives None.
        auto h = std::dynamic_pointer_cast<HostNodes>(q.host());
        return h ? h->storage() : py::object(py::none());
    });
    c.def_property_readonly("nodes", [](QueryNode& q) {
        // The table is fetched with the GIL released because a registry call on another thread may
        // be waiting for the GIL inside HostNodes; holding it here could leave both waiting. The
        // dict is built once the GIL is back.
        return table_dict(host::nogil([&] { return q.nodes(); }));
    }, "The node table (a copy): identity (or restored text key) to node value, in insertion order.");
    c.def_property_readonly("_trust_scores", [](QueryNode& q) {
        auto scores = host::nogil([&] { return q.trust_scores(); });
        py::dict out;
        for (const auto& [id, t] : scores) out[py::int_(id)] = t;
        return out;
    });
    c.def_property_readonly("agreement_threshold", [](QueryNode& q) {
        std::optional<double> t = host::nogil([&] { return q.agreement_threshold(); });
        // An unset threshold is reported as a missing attribute and not as None.
        if (!t) throw no_attribute("QueryNode", "agreement_threshold");
        return *t;
    });
    c.def_property_readonly("_rate_limiter", [](py::object self) {
        // The limiter is exposed by reference, not copied, and self is passed as its parent: the
        // returned object keeps the registry alive, so the pointer inside it cannot dangle.
        return py::cast(self.cast<QueryNode&>().rate_limiter().get(), py::return_value_policy::reference_internal, self);
    });
    def_setting(c, "max_nodes", &QueryNode::max_nodes);
    def_setting(c, "_default_trust", &QueryNode::default_trust);
    def_setting(c, "agreement", &QueryNode::agreement);
    def_setting(c, "permission", &QueryNode::permission);
    def_setting(c, "safety_check_value", &QueryNode::safety_check_value);
    def_setting(c, "master_nodes_id", &QueryNode::master_nodes_id);
    def_setting(c, "node_id", &QueryNode::node_id);
    def_setting(c, "peer_trust", &QueryNode::peer_trust);

    c.def("_add_node", on_node(&QueryNode::add_node), py::arg("node"),
          "Puts a node into the table (evicting the least trusted at the bound); returns its identity.");
    c.def("_evict_least_trusted", [](QueryNode& q) { host::nogil([&] { q.evict_least_trusted(); }); });
    c.def("_remove_node", on_node(&QueryNode::remove_node), py::arg("node"));
    c.def("_adjust_trust", [](QueryNode& q, py::handle node_id, py::handle delta) {
        // This method takes an identity, not a node, so it does not go through on_node. Both
        // numbers are converted while the GIL is still held, and a bad one raises before any trust
        // changes.
        const std::int64_t id = host::int_like(node_id, "node_id");
        const double d = host::float_like(delta, "delta");
        host::nogil([&] { q.adjust_trust(id, d); });
    }, py::arg("node_id"), py::arg("delta"));
    c.def("_save_node_memory", on_node(&QueryNode::save_node_memory), py::arg("node"));
    c.def("get_stats", [](QueryNode& q) { return host::to_dict(host::nogil([&] { return q.get_stats(); })); },
          "The registry in figures: node count and limit, mean trust and the number of low-trust nodes.");
    c.def("_evaluate_node_agreement", on_node(&QueryNode::evaluate_node_agreement), py::arg("node"));
    c.def("_connect_with_node", on_node(&QueryNode::connect_with_node), py::arg("node"));
    c.def("_identify_node", on_node(&QueryNode::identify_node), py::arg("node"));
    c.def("_node_safety_check", on_node(&QueryNode::node_safety_check), py::arg("node"));
    c.def("_node_activation", on_node(&QueryNode::node_activation), py::arg("node"));
    c.def("_establish_node_connection", on_node(&QueryNode::establish_node_connection), py::arg("node"),
          "Admits a local component: rate limit, identification, agreement and safety; saves the table "
          "when the admission changed it.");
    c.def("_connect_with_peer", on_node(&QueryNode::connect_with_peer), py::arg("node"));
    c.def("_identify_peer_trust", on_node(&QueryNode::identify_peer_trust), py::arg("peer"));
    c.def("_establish_peer_nodes", on_node(&QueryNode::establish_peer_nodes), py::arg("peer"),
          "Admits a peer agent: rate limit, identification, agreement, safety and its trust; true when "
          "it may interact; saves the table when the admission changed it.");
}
