// The agent's request handling, host side: a peer's frame read for the
// dispatcher and its handlers (plain, handle_*.cpp) and their replies made
// mappings, the ports that the requests to peers (one exchange per connection
// at a time, replies paired by request id; ping and failure report to all peers
// in parallel), the status reports and the background threads (health check,
// outgoing queue) run over, the in-process queue's handlers on the shared
// executor, the shutdown and the interaction log's host forms.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "agents/agent.hpp"
#include "agents/agent_status.hpp"
#include "agents/bind_agent.hpp"
#include "agents/background.hpp"
#include "agents/bind_agent_host.hpp"
#include "agents/handlers.hpp"
#include "agents/interaction_log.hpp"
#include "agents/request_state.hpp"
#include "agents/deadline.hpp"
#include "agents/net.hpp"
#include "agents/peer_requests.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/event_loop.hpp"
#include "core/host/async_bridge.hpp"
#include "core/host/kit.hpp"
#include "core/host/names.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"
#include "core/threads.hpp"
#include "core/timed_lock.hpp"
#include "service/bind_service.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;

namespace vk::agents::bind {

namespace {

using Class = py::class_<Agent, std::shared_ptr<Agent>>;
using Clock = std::chrono::steady_clock;

// Upper bound on requests in flight that request_prediction_batch hands to request_predictions.
// The docstring of that method states the same number, so the two must change together.
constexpr std::size_t kBatchWorkers = 8;


// Goes through Python's str() first, so the integer 7 and the string "7" both give "7". It may run
// the value's own __str__, so the GIL must be held and an error from there comes out as a Python
// exception.
std::string text(py::handle v) { return host::utf8_pass(py::str(v)); }
// Booleans are refused first because Python has True == 1: a frame whose type is True would
// otherwise match code 1. The comparison itself is Python's ==, so 1.0 still matches code 1.
bool is_code(py::handle v, int code) { return !PyBool_Check(v.ptr()) && v.equal(py::int_(code)); }
// An empty dict counts as no reply, just as None and non-dict values do. The dict check comes
// before the length, so len() is not tried on an object without one.
bool is_reply(py::handle m) { return !m.is_none() && PyDict_Check(m.ptr()) && py::len(m) > 0; }
// A host value as the ports take it: the host's own object.
Value held(py::handle v) { return Value(host::wrap(py::reinterpret_borrow<py::object>(v))); }
}  // namespace

// Declared ahead because HostRequestLink::exchange calls it, while the definition needs
// HostExchange and comes near the end. Both stand outside the unnamed namespaces; declared inside
// one, this would name a different function.
py::object exchange(py::handle self, py::handle sock, py::dict message, double limit, const std::string& rid);


namespace {

// ---- the per-agent state of request handling (agents/request_state.hpp) ----

RequestState& state_of(Agent& a) { return request_state(a); }

// The reference points into the object that self holds, so the caller must keep self alive while
// using it. The cast throws when self is not an Agent.
Agent& agent_of(py::handle self) { return self.cast<Agent&>(); }

// Whether the agent is of exactly the library's class: its pipeline is the one
// it holds, and its own state (remote_agents, agent_comm_log) is what its
// instance dict holds, with nothing of a subclass in between.
bool plain_agent(py::handle self) {
    // The type is looked up once, on the first call, and compared by pointer afterwards. Only an
    // exact match counts, so an instance of a subclass takes the slower path by attribute name,
    // where its overrides are seen.
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(py::type::of<Agent>().ptr());
    return Py_TYPE(self.ptr()) == type;
}

}  // namespace

// An attribute of the agent's own state: read from its instance dict for a
// plain agent, by name otherwise (and when the dict does not hold it).
py::object own_attr(py::handle self, py::handle name) {
    if (plain_agent(self)) {
        // PyObject_GenericGetDict returns a new reference, hence the steal. The look-up below
        // gives a borrowed one, which is turned into an owned one before the dict can change.
        py::object d = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!d) throw py::error_already_set();
        if (PyObject* v = PyDict_GetItemWithError(d.ptr(), name.ptr())) return py::reinterpret_borrow<py::object>(v);
        // A null result means either a missing key or a failed look-up, and just the error flag
        // tells them apart. A missing key falls through to the ordinary attribute access, which
        // also finds class attributes and raises AttributeError when there is none.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return self.attr(name);
}

// Builds a new dict on each call, so callers may add keys to it (as process_message and
// HostExchange::send do) without touching the fields. Needs the GIL. A name that occurred twice
// would keep its last value.
py::dict dict_of(const Fields& fields) {
    py::dict out;
    for (const auto& [name, v] : fields) out[name] = host::from_value(v);
    return out;
}

bool is_mapping(py::handle v) {
    // The common case is settled without an import; other types are asked of the abstract Mapping
    // class, which also accepts classes that are merely registered with it.
    if (PyDict_Check(v.ptr())) return true;
    return py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"));
}

// Titles, label map and rules go by position and the rest by keyword, so a manager written in
// Python has to keep those parameter names. The answer is returned untouched: advanced,
// queued_advanced and advanced_by each take it apart in their own way and accept different shapes.
py::object manager_prediction(py::handle manager, const AdvancedAsk& ask, py::handle use_transformer) {
    auto v = [](const Value& x) { return host::from_value(x); };
    return manager.attr("advanced_prediction_method")(v(ask.titles), v(ask.label_map), v(ask.rules),
                                                      py::arg("X") = v(ask.X), py::arg("y") = v(ask.y),
                                                      py::arg("show_proba") = ask.show_proba,
                                                      py::arg("use_transformer") = use_transformer);
}

namespace {

// ---- remote_agents, read and changed under the table lock ----

// The agent's entry (None when the id is not connected).
py::object entry_of(py::handle self, py::handle agent_id) {
    // The entry is returned as an owned reference, so it stays valid after the table lock is given
    // up. It is the shared entry itself and not a copy: others may change it, or take it out of
    // the table, while the caller still holds it.
    return with_table(self, [&](py::object table) -> py::object {
        if (PyDict_CheckExact(table.ptr())) {
            PyObject* e = PyDict_GetItemWithError(table.ptr(), agent_id.ptr());
            if (!e && PyErr_Occurred()) throw py::error_already_set();
            return e ? py::reinterpret_borrow<py::object>(e) : py::none();
        }
        // For a table that is not a plain dict the test and the read are two operations. Both run
        // inside the same with_table call, so the entry cannot be removed in between by code that
        // takes the lock.
        if (!table.contains(agent_id)) return py::none();
        return table[agent_id];
    });
}

// Lets a caller walk the peers without keeping the table locked during network work. The list is a
// copy but the entries in it are the shared objects, so a peer may have been dropped by the time
// its pair is reached.
std::vector<std::pair<py::object, py::object>> table_snapshot(py::handle self) {
    return with_table(self, [&](py::object table) {
        std::vector<std::pair<py::object, py::object>> out;
        for (auto kv : py::list(table.attr("items")()))
            out.emplace_back(py::object(kv[py::int_(0)]), py::object(kv[py::int_(1)]));
        return out;
    });
}

// ---- trust gate ----

bool check_trust_level(Agent& a, py::handle agent_id, TrustLevel required) {
    // Both forms of the id are made while the GIL is still held, as each may call into Python. The
    // check then runs without the GIL and works from these two values alone.
    const Value id = host::to_value(agent_id);
    const std::string who = text(agent_id);
    return host::nogil([&] { return agents::check_trust_level(a, id, who, required); });
}

// ---- the pipeline ----

py::object pipeline_of(py::handle self) {
    // A plain agent's pipeline comes straight from the C++ member. For a subclass the attribute is
    // read by name, so a property or an instance attribute of that name wins. In either case None
    // becomes a runtime error here, and callers can use the result without testing it.
    py::object p = plain_agent(self) ? host::pipeline_object(agent_of(self).pipeline.get())
                                     : py::object(self.attr(host::name<"pipeline">()));
    if (p.is_none()) throw std::runtime_error("the agent's pipeline is gone");
    return p;
}

// Requests from peers and from the queue run the pipeline unattended: it never
// waits at the console for them.
void unattended(py::handle pipe) {
    // A pipeline without the attribute counts as autonomous already and is left alone. Otherwise
    // the flag is set on the shared pipeline object and is not put back after the request.
    if (host::truth(py::getattr(pipe, host::name<"autonomous">(), py::bool_(true)))) return;
    pipe.attr("autonomous") = true;
    try {
        pipe.attr("ensemble").attr("explainer").attr("supervised_learning") = false;
    } catch (py::error_already_set& e) {
        // A pipeline without an ensemble or explainer is tolerated: the failed attribute step is
        // dropped. KeyboardInterrupt and SystemExit do not derive from Exception and go on to the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The manager's advanced prediction of a request's titles, with the pipeline's use_transformer.
py::object ask_manager(py::handle manager, py::handle pipe, const AdvancedAsk& ask) {
    return manager_prediction(manager, ask, py::getattr(pipe, "use_transformer", py::bool_(false)));
}

std::string shape_text(py::handle X) {
    if (X.is_none()) return "None";
    // The object dtype stops numpy from converting the elements, since just the shape is wanted.
    // Three rows of two values give "(3, 2)"; a missing X is answered above as "None" without
    // importing numpy.
    return text(py::module_::import("numpy").attr("asarray")(X, py::arg("dtype") = py::module_::import("builtins").attr("object")).attr("shape"));
}

// ---- the interaction log (bounded: the least recent agents and oldest records go first) ----

py::dict interaction_record(py::handle type, py::handle confidence, py::handle details) {
    // Keys and values are two parallel arrays, so their order must agree. It is also the order in
    // which the record's fields show when it is printed.
    PyObject* const keys[4] = {host::name<"timestamp">().ptr(), host::name<"type">().ptr(),
                               host::name<"confidence">().ptr(), host::name<"details">().ptr()};
    // The array below holds bare pointers, so this local is what keeps the time stamp alive until
    // the dict has taken its own reference.
    py::object stamp = host::now_local();
    py::dict rec;
    PyObject* values[4] = {stamp.ptr(), type.ptr(), confidence.ptr(), details.ptr()};
    for (int i = 0; i < 4; ++i)
        if (PyDict_SetItem(rec.ptr(), keys[i], values[i]) != 0) throw py::error_already_set();
    return rec;
}

// The agent's agent_comm_log as the interaction log's table (see
// agents/interaction_log.hpp). A plain dict of plain lists is changed through
// the dict and list operations directly; any other mapping or entry through
// its own operations. Taking an agent out and putting it back moves it to the
// most recent end.
class HostInteractionTable final : public InteractionTable {
public:
    // The log object is fetched once and used for the whole operation. A table serves one logging
    // call: append comes first, because it sets records_ and plain_, on which the other methods
    // rely.
    explicit HostInteractionTable(py::handle self) : log_(own_attr(self, host::name<"agent_comm_log">())) {}

    // Adds the record and makes its agent the most recent one. The number returned is the agent's
    // record count after the addition, from which the caller can tell whether old records have to
    // go.
    std::size_t append(const Value& agent_id, const Interaction& r) override {
        return host::with_gil([&]() -> std::size_t {
            py::object id = host::from_value(agent_id);
            PyObject* found = nullptr;
            if (PyDict_CheckExact(log_.ptr())) {
                found = PyDict_GetItemWithError(log_.ptr(), id.ptr());
                if (!found && PyErr_Occurred()) throw py::error_already_set();
            }
            // The direct path needs both an exact dict and, where the agent has an entry, an exact
            // list. Subclasses may override their operations, and the C calls would bypass those
            // overrides.
            plain_ = PyDict_CheckExact(log_.ptr()) && (!found || PyList_CheckExact(found));
            if (!plain_) {
                // For an agent not yet logged, records_ is still the empty list it was constructed
                // as. A popped entry that is some other sequence, such as a tuple, is converted to
                // a new list here, which the next line stores in its place.
                if (log_.contains(id)) records_ = log_.attr("pop")(id);
                log_[id] = records_;
                records_.append(record_of(r));
                return py::len(records_);
            }
            if (found) {
                // The reference is taken before the deletion. The dict may hold the only one, and
                // the list would be destroyed along with its entry.
                records_ = py::reinterpret_borrow<py::list>(found);
                if (PyDict_DelItem(log_.ptr(), id.ptr()) != 0) throw py::error_already_set();
            }
            // Dicts keep insertion order, so deleting and setting again moves the agent to the
            // end. With a log of A, B, C, a record for A leaves B, C, A, and drop_least_recent
            // would then remove B.
            if (PyDict_SetItem(log_.ptr(), id.ptr(), records_.ptr()) != 0) throw py::error_already_set();
            py::dict rec = record_of(r);
            if (PyList_Append(records_.ptr(), rec.ptr()) != 0) throw py::error_already_set();
            return PyList_GET_SIZE(records_.ptr());
        });
    }
    // Works on the list of the agent last appended to. Records are added at the end, so the oldest
    // stand in front: dropping 2 of r1, r2, r3 leaves r3. An n beyond the length empties the list,
    // as slices are clamped.
    void drop_oldest_records(std::size_t n) override {
        host::with_gil([&] {
            if (!plain_) {
                records_.attr("__delitem__")(py::slice(0, static_cast<py::ssize_t>(n), 1));
            } else if (PyList_SetSlice(records_.ptr(), 0, static_cast<Py_ssize_t>(n), nullptr) != 0) {
                throw py::error_already_set();
            }
        });
    }
    std::size_t agents() override {
        return host::with_gil([&]() -> std::size_t { return plain_ ? PyDict_GET_SIZE(log_.ptr()) : py::len(log_); });
    }
    // Removes the first agent in the log's order, which append keeps as the least recent. False
    // means that the log was empty, so a loop that trims it can end.
    bool drop_least_recent() override {
        return host::with_gil([&] {
            if (plain_) {
                Py_ssize_t pos = 0;
                PyObject *key = nullptr, *value = nullptr;
                if (!PyDict_Next(log_.ptr(), &pos, &key, &value)) return false;
                // PyDict_Next lends the key. Without a reference of its own, the deletion below
                // could free the key while it is still in use.
                py::object first = py::reinterpret_borrow<py::object>(key);
                if (PyDict_DelItem(log_.ptr(), first.ptr()) != 0) throw py::error_already_set();
                return true;
            }
            // The iterator is a temporary that is gone at the end of this statement, so none is
            // open when the mapping changes below. PyIter_Next returns null both at the end and on
            // an error, hence the check of the error flag that follows.
            py::object first = py::reinterpret_steal<py::object>(PyIter_Next(py::iter(log_).ptr()));
            if (!first) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            log_.attr("pop")(first);
            return true;
        });
    }

private:
    static py::dict record_of(const Interaction& r) {
        return interaction_record(host::from_value(r.type), host::from_value(r.confidence),
                                  host::from_value(r.details));
    }
    py::object log_;
    // The list of the agent last appended to, the same object that the log holds, so trimming it
    // trims the log.
    py::list records_;
    // Chosen by append for each record, and followed by the other methods so that one operation
    // does not mix the two ways of access.
    bool plain_ = false;
};

// Needs the GIL on entry, because the table's constructor reads an attribute of the agent. The
// table's methods take it themselves, so the shared logic may call them with or without it.
void log_interaction(py::handle self, const Value& agent_id, const Interaction& record) {
    HostInteractionTable table(self);
    agents::log_interaction(table, agent_id, record);
}

}  // namespace

// ---- the handlers' port over the agent's host objects ----


HostAgentHost::~HostAgentHost() {
    // The port can be destroyed on a thread without the GIL, and dropping a Python reference needs
    // it. The member is emptied inside this scope, so its own destructor afterwards has nothing
    // left to release.
    if (pipeline_) {
        py::gil_scoped_acquire gil;
        pipeline_ = py::object();
    }
}

// Looks the pipeline up on first use and keeps it, so the steps of one request work with the same
// pipeline even if the agent's attribute changes meanwhile. The caller holds the GIL; a missing
// pipeline raises from pipeline_of.
py::object HostAgentHost::pipeline() {
    if (!pipeline_) pipeline_ = pipeline_of(self_);
    return pipeline_;
}

// Lets a handler fail early, before it has done other work, when the pipeline is gone. The look-up
// is kept, so the pipeline also stays alive for the rest of the request.
void HostAgentHost::require_pipeline() {
    host::with_gil([&] { pipeline(); });
}

void HostAgentHost::unattended() {
    // The qualified name is required: inside the class, the plain name would find this member and
    // not the function above.
    host::with_gil([&] { bind::unattended(pipeline()); });
}

SinglePrediction HostAgentHost::predict_one(const Value& t) {
    return host::with_gil([&] {
        return bind::predict_one(pipeline(), t);
    });
}

// An agent without the attribute and one whose manager is None give the same answer.
bool HostAgentHost::has_manager() {
    return host::with_gil([&] { return !py::getattr(self_, host::name<"predict_manager">(), py::none()).is_none(); });
}

py::object HostAgentHost::own_manager_answer(const AdvancedAsk& ask) {
    py::object manager = py::getattr(self_, host::name<"predict_manager">(), py::none());
    // Tested again although has_manager exists, because the attribute can change between the two
    // calls. Callers hold the GIL.
    if (manager.is_none()) throw std::runtime_error("the agent has no prediction manager");
    return ask_manager(manager, pipeline(), ask);
}

AdvancedPrediction HostAgentHost::advanced(const AdvancedAsk& ask) {
    return host::with_gil([&] {
        // The tuple conversion takes any iterable, so a manager may answer with a list as well.
        // Exactly three parts are accepted; another number raises ValueError before a part is
        // read.
        py::tuple triple = py::tuple(own_manager_answer(ask));
        if (py::len(triple) != 3)
            throw ValueError("too many values to unpack (expected 3, got " + std::to_string(py::len(triple)) + ")");
        return AdvancedPrediction{host::to_value(triple[0]), host::to_value(triple[1]), host::to_value(triple[2])};
    });
}

// A name missing from the live memory gives an empty dict and not an error. This reads the
// pipeline's memory attribute, while stored_memory asks the pipeline's storage.
Value HostAgentHost::memory_entry(const Value& name) {
    return host::with_gil([&] {
        py::object memory = pipeline().attr("memory");
        py::object key = host::from_value(name);
        return host::to_value(memory.contains(key) ? py::object(memory[key]) : py::object(py::dict()));
    });
}

Value HostAgentHost::stored_memory(const Value& name) {
    return host::with_gil(
        [&] { return host::to_value(pipeline().attr("storage").attr("load_model_dict")(host::from_value(name))); });
}

Value HostAgentHost::peer_trust(const Value& agent_id) {
    return host::with_gil([&] {
        py::object e = entry_of(self_, host::from_value(agent_id));
        if (PyDict_Check(e.ptr()) && e.contains("trust")) return host::to_value(e[py::str("trust")]);
        // An id that is not connected, an entry that is not a dict and an entry without a trust
        // value all count as full trust.
        return Value(1.0);
    });
}

void HostAgentHost::log_interaction(const Value& agent_id, const char* type, const Value& confidence,
                                    const Fields& details) {
    host::with_gil([&] {
        // Empty details are logged as None. Others are wrapped as the dict just built, so the log
        // receives that dict itself and not a converted copy.
        const Value d = details.empty() ? Value() : held(dict_of(details));
        bind::log_interaction(self_, agent_id, Interaction{Value(type), confidence, d});
    });
}

// Read, increment and write happen under one table lock, so two reports at the same time both
// count. An id that is not in the table is ignored.
void HostAgentHost::count_failure(const Value& agent_id) {
    host::with_gil([&] {
        py::object failed = host::from_value(agent_id);
        with_table(self_, [&](py::object table) {
            if (!table.contains(failed)) return;
            py::object e = table[failed];
            const std::int64_t n = host::int_like(e[py::str("failures")], "failures") + 1;
            e[py::str("failures")] = n;
            // Each failure takes a tenth off, down to a floor of 0.1: the third gives 1.0 - 0.3 =
            // 0.7, the ninth 0.1, and the twelfth stays at 0.1. The value follows from the count
            // alone, so it overwrites a trust set through set_peer_trust.
            e[py::str("trust")] = std::max(0.1, 1.0 - static_cast<double>(n) / 10.0);
        });
    });
}

// Returns false and changes nothing for an id that is not connected. The number is stored as
// given, so its range has to be checked before this call.
bool HostAgentHost::set_peer_trust(const Value& agent_id, double trust) {
    return host::with_gil([&] {
        py::object target = host::from_value(agent_id);
        const bool connected = with_table(self_, [&](py::object table) {
            if (!table.contains(target)) return false;
            table[target][py::str("trust")] = trust;
            return true;
        });
        // Done after the table lock is released, so no other host code runs under it. The query
        // node has a single peer_trust, which thus takes the trust last set for whichever peer.
        if (connected) self_.attr("query_node").attr("peer_trust") = trust;
        return connected;
    });
}

// None and text are answered without the GIL: "" is false and "0" is true. Anything else follows
// Python's rules, so an empty dict is false and a numpy array of several elements raises.
bool HostAgentHost::truth(const Value& v) {
    if (v.is_none()) return false;
    if (const std::string* t = v.text()) return !t->empty();
    return host::with_gil([&] { return host::truth(host::from_value(v)); });
}

std::string HostAgentHost::text_of(const Value& v) {
    // Text is returned as it is without taking the GIL; other values go through Python's str().
    if (const std::string* t = v.text()) return *t;
    return host::with_gil([&] { return text(host::from_value(v)); });
}

std::string HostAgentHost::shape_text(const Value& X) {
    if (X.is_none()) return "None";
    return host::with_gil([&] { return bind::shape_text(host::from_value(X)); });
}

Value HostAgentHost::cleaned(const Value& v, std::int64_t amount, bool arrays_and_dicts) {
    return host::with_gil([&] {
        py::object o = host::from_value(v);
        return host::to_value(arrays_and_dicts ? sanitize_arrays_and_dicts(o, amount) : sanitize_structured(o, amount));
    });
}

// Gives up the GIL while work runs, so other Python threads can proceed. The work must take it
// back, as this port's other methods do, before it touches a host object.
void HostAgentHost::outside_host(const std::function<void()>& work) { host::nogil(work); }

Value HostAgentHost::queue_stats() {
    // Kept as the host's own object and not converted, because pending_count later calls the get
    // method on it.
    return host::with_gil([&] { return held(self_.attr("message_queue").attr("get_stats")()); });
}

std::int64_t HostAgentHost::connected_count() {
    return host::with_gil([&] { return static_cast<std::int64_t>(py::len(self_.attr("remote_agents"))); });
}

// Reads the attribute by name and not through pipeline(), which raises when there is none. A
// status report should still come out then, so the absence is passed on as no value.
std::optional<std::int64_t> HostAgentHost::memory_size() {
    return host::with_gil([&]() -> std::optional<std::int64_t> {
        py::object pipe = self_.attr("pipeline");
        if (pipe.is_none()) return std::nullopt;
        return static_cast<std::int64_t>(py::len(pipe.attr("memory")));
    });
}

// A missing attribute and None both mean that there is no start time. Any other value has to
// convert to a number.
std::optional<double> HostAgentHost::start_time() {
    return host::with_gil([&]() -> std::optional<double> {
        py::object start = py::getattr(self_, "start_time", py::none());
        if (start.is_none()) return std::nullopt;
        return start.cast<double>();
    });
}

Value HostAgentHost::pending_count(const Value& stats) {
    return host::with_gil([&] { return held(host::from_value(stats).attr("get")("pending_count", 0)); });
}

double HostAgentHost::number_of(const Value& v) {
    return host::with_gil([&] { return host::from_value(v).cast<double>(); });
}

std::string HostAgentHost::memory_name_text() {
    return host::with_gil([&] { return text(self_.attr("memory_name")); });
}

std::string HostAgentHost::port_text() {
    return host::with_gil([&] { return text(self_.attr("port")); });
}

std::string HostAgentHost::own_log_text() {
    return host::with_gil([&] {
        // get_communication_log is called without a limit, so its default applies: the last 50
        // records of this id. If the id is None or otherwise false, the same call returns the
        // whole log.
        py::object tid = self_.attr("temporary_agent_id");
        return text(self_.attr("get_communication_log")(tid));
    });
}

// Accepts two shapes of answer. A tuple of three gives its second and third parts: (t, p, c)
// yields p and c. Otherwise the answer must have a get method, and its prediction and confidence
// are read with "unknown" and 0 as defaults.
std::pair<Value, Value> HostAgentHost::queued_advanced(const AdvancedAsk& ask) {
    return host::with_gil([&] {
        py::object r = own_manager_answer(ask);
        if (PyTuple_Check(r.ptr()) && py::len(r) == 3)
            return std::pair{host::to_value(r[py::int_(1)]), host::to_value(r[py::int_(2)])};
        return std::pair{host::to_value(r.attr("get")("prediction", "unknown")),
                         host::to_value(r.attr("get")("confidence", 0))};
    });
}

// Uses the manager passed in, not the agent's own, and returns however many parts it answers with.
// Judging the number is left to the caller, unlike in advanced.
std::vector<Value> HostAgentHost::advanced_by(const Value& manager, const AdvancedAsk& ask) {
    return host::with_gil([&] {
        py::tuple answer(ask_manager(host::from_value(manager), pipeline(), ask));
        std::vector<Value> out;
        for (py::handle v : answer) out.push_back(host::to_value(v));
        return out;
    });
}

namespace {

// ---- handlers of frames ----


bool names_agent(Agent& a, py::handle id) {
    // An integer decides the matter at once, and a string has to be the exact decimal text:
    // identity 1234 is named by 1234 and by "1234", but not by "01234". Booleans are kept out
    // because True would equal identity 1.
    if (auto i = host::exact_int(id); i && !PyBool_Check(id.ptr())) return *i == a.identity();
    return PyUnicode_Check(id.ptr()) && text(id) == std::to_string(a.identity());
}

// A request's titles with their label map, rules, X and y; its text as the
// host gives it.
void read_titles(py::handle m, PredictionParts& p) {
    p.titles = host::to_value(host::get_item<"test_titles">(m));
    p.label_map = host::to_value(host::get_item<"label_map">(m));
    p.rules = host::to_value(host::get_item<"rules">(m));
    p.X = host::to_value(host::get_item<"X">(m));
    p.y = host::to_value(host::get_item<"y">(m));
}
void read_text(py::handle m, PredictionParts& p) {
    py::object t = host::get_item<"text">(m);
    // Taken from the host object, str subclasses included, because after conversion such a text
    // may still be a host value and no longer show as text.
    p.text_is_str = PyUnicode_Check(t.ptr());
    p.text = host::to_value(t);
}

// A peer's frame (a mapping, or for the queue any payload) and its sender,
// read as the handlers ask.
class HostFrame final : public Frame {
public:
    // Holds the message and sender as borrowed handles and the agent by reference, so a frame must
    // not outlive the call it was made for. Its methods use Python objects without taking the GIL,
    // so the handlers have to read it while the GIL is held.
    HostFrame(Agent& a, py::handle message, py::handle sender) : a_(a), message_(message), sender_(sender) {}

    bool is(int type) override {
        // Read on the first question and kept, as a dispatcher asks about one code after another.
        if (!type_) type_ = host::get_item<"type">(message_);
        return is_code(type_, type);
    }
    Value sender() override { return host::to_value(sender_); }
    std::string sender_text() override { return text(sender_); }
    PredictRequest predict_request() override {
        PredictRequest req;
        py::object t = host::get_item<"text">(message_);
        req.text_is_str = PyUnicode_Check(t.ptr());
        // A string goes to the handler as its text (a str subclass, or one with a
        // lone surrogate, would otherwise stay a host value).
        req.text = req.text_is_str ? Value(text(t)) : host::to_value(t);
        read_titles(message_, req);
        req.titles_none = req.titles.is_none();
        return req;
    }
    MemorySyncAsk memory_sync() override {
        MemorySyncAsk ask;
        py::object name = host::get_item<"memory_name">(message_);
        ask.name = host::to_value(name);
        // The name is passed on in two forms: converted for the look-up, and as the host's own
        // object for wherever the name has to appear as it was given.
        ask.name_given = held(name);
        // Comparing the peer type can run host code and fail. The failure is recorded in the
        // request and not thrown, so the handler decides what to answer.
        guarded([&] { ask.local = host::get_item<"peer_type">(message_).equal(py::str("local")); },
                [&](const Failure& f) { ask.unreadable = f.text; });
        return ask;
    }
    Value vote_text() override { return host::to_value(host::get_item<"text">(message_)); }
    FailureReport failure_report() override {
        FailureReport r;
        py::object failed = host::get_item<"failed_agent">(message_);
        r.failed = host::to_value(failed);
        r.failed_text = text(failed);
        r.task_type = host::to_value(host::get_item<"task_type">(message_));
        r.reason = host::to_value(message_.attr("get")("reason", "unknown"));
        // True in two cases: the reporter names itself, or it names this agent. The first test is
        // Python's ==, for which 7 and "7" differ; the second accepts the agent's identity both as
        // an integer and as its text.
        r.about_itself = failed.equal(sender_) || names_agent(a_, failed);
        return r;
    }
    Value trust_target() override { return host::to_value(host::get_item<"target_agent">(message_)); }
    std::optional<double> trust_score() override {
        py::object score = host::get_item<"trust_score">(message_);
        // Strings such as "0.9" and booleans are not taken as scores and come back as no value.
        // The range is not looked at here.
        const bool number = (PyLong_Check(score.ptr()) || PyFloat_Check(score.ptr())) && !PyBool_Check(score.ptr());
        if (!number) return std::nullopt;
        return score.cast<double>();
    }

private:
    Agent& a_;
    py::handle message_, sender_;
    py::object type_;
};

// One handler's reply to a frame, as a mapping.
template <class Reply> py::object answer(py::object self, py::handle message, py::handle sender, Reply&& reply) {
    // Frame and port live on this call's stack, so the reply function must be finished with both
    // when it returns. A fresh port per frame also means that the pipeline is looked up anew for
    // each request.
    Agent& a = agent_of(self);
    HostFrame frame(a, message, sender);
    HostAgentHost port(self);
    return dict_of(reply(a, port, frame));
}

py::object handle_vote(py::object self, py::handle message, py::handle sender) {
    return answer(self, message, sender, [](Agent& a, AgentHost& h, Frame& f) { return reply_to_vote(a, h, f); });
}

py::object handle_memory_sync(py::object self, py::handle message, bool in_process) {
    // The reply to a memory request does not use the sender, so None stands in for it.
    return answer(self, message, py::none(),
                  [&](Agent&, AgentHost& h, Frame& f) { return reply_to_memory_sync(h, f, in_process); });
}

// Entry point for a peer's frame: picks the reply by type and returns it as a new dict, or None
// when there is nothing to send back. The report state is the agent's own, shared with
// _handle_failure_report, so both routes count against the same limits.
py::object process_message(py::object self, py::handle message, py::handle sender) {
    Agent& a = agent_of(self);
    HostFrame frame(a, message, sender);
    HostAgentHost port(self);
    const std::optional<Fields> r = reply_to_frame(a, port, state_of(a).reports, frame);
    if (!r) return py::none();
    py::dict reply = dict_of(*r);
    // The reply names the request it answers, so the requester pairs them.
    py::object rid = host::get_item<"request_id">(message);
    // Only a string of at most 64 characters is echoed, which bounds what a peer can have copied
    // into the reply. With a longer or non-string id the reply still goes out, but without naming
    // a request.
    if (PyUnicode_Check(rid.ptr()) && py::len(rid) <= 64) reply["request_id"] = rid;
    return reply;
}

// ---- exchanges with peers (agents/peer_requests.hpp) ----

// The agent's own connections (exactly their bound type), whose time-outs are
// read and set without a host call.
NetConnection* own_connection(py::handle sock) {
    static PyObject* type = py::type::of<NetConnection>().ptr();
    // Exact type only: a subclass could override its time-out methods, so it is treated like any
    // foreign socket and asked by name.
    if (reinterpret_cast<PyObject*>(Py_TYPE(sock.ptr())) != type) return nullptr;
    return &sock.cast<NetConnection&>();
}

// A negative result stands for no time limit, and also for a socket that cannot tell.
// set_sock_timeout reads negative values the same way, so a time-out saved here can be put back
// unchanged.
double sock_timeout(py::handle sock) {
    if (NetConnection* c = own_connection(sock)) return c->timeout();
    try {
        py::object t = sock.attr("gettimeout")();
        return t.is_none() ? -1.0 : t.cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1.0;
    }
}

void set_sock_timeout(py::handle sock, double t) {
    if (NetConnection* c = own_connection(sock)) {
        // The agent's own connection takes a number, so no limit is expressed as 1e9 seconds,
        // about 31 years. Other sockets get None, Python's form of blocking without limit.
        c->set_timeout(t < 0 ? 1e9 : t);
        return;
    }
    try {
        if (t < 0) sock.attr("settimeout")(py::none());
        else sock.attr("settimeout")(t);
    } catch (py::error_already_set& e) {
        // A socket without a working settimeout keeps whatever time-out it has, and the exchange
        // goes on. Interrupts are not swallowed.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A frame written by the agent's writer: the library's own, called directly
// (`own`), or the one the agent or its class put in its place. GIL held.
bool send_frame(py::handle self, Agent& a, py::handle sock, py::handle message, bool own) {
    if (own) return as_bound([&] { return library_send(self, a, sock, message); });
    // A replaced writer reports success through the truth of its return value, so one that returns
    // nothing counts as failed.
    return host::truth(self.attr("_send_message")(sock, message));
}

// One exchange over the host agent's writer and reader (the library's own,
// called directly, unless the agent or its class replaces them). GIL held.
class HostExchange final : public ExchangeLink {
public:
    // Self and socket are borrowed from the caller of exchange, so the link must stay within that
    // call. The message is the caller's dict and not a copy: send() leaves the request id in it.
    HostExchange(py::handle self, Agent& a, py::handle sock, py::dict message)
        : self_(self), a_(a), sock_(sock), message_(std::move(message)) {}

    // The address of the host's socket object identifies the connection, so exchanges given the
    // same object refer to the same connection.
    const void* connection() const override { return sock_.ptr(); }
    double timeout() override { return sock_timeout(sock_); }
    void set_timeout(double seconds) override { set_sock_timeout(sock_, seconds); }
    bool send(const std::string& rid) override {
        message_["request_id"] = rid;
        // Settled once per exchange, at the send. receive() uses the same answer, so a frame
        // written by the library's writer is also read by the library's reader, even if a method
        // is replaced in between.
        own_ = keeps_library_methods(self_);
        return send_frame(self_, a_, sock_, message_, own_);
    }
    bool receive() override {
        reply_ = own_ ? as_bound([&] { return library_receive(self_, a_, sock_); })
                      : py::object(self_.attr("_receive_message")(sock_));
        // The reply is stored even when it does not count as one. reply_names, goodbye and reply
        // all read it, so they may be called only after this has returned true.
        return is_reply(reply_);
    }
    // No value means that the peer did not name a request, which is how a reply looks when
    // process_message found no usable id. It differs from a reply that names another request.
    std::optional<std::string> reply_names() override {
        py::object r = host::get_item<"request_id">(reply_);
        if (!PyUnicode_Check(r.ptr())) return std::nullopt;
        return text(r);
    }
    bool goodbye() override {
        // A disconnect frame ends the exchange unless this side sent a disconnect itself, in which
        // case it is simply the answer.
        return is_code(host::get_item<"type">(reply_), kDisconnect) &&
               !is_code(host::get_item<"type">(message_), kDisconnect);
    }
    HostRef reply(bool unnamed) override {
        if (unnamed) PyDict_DelItemString(reply_.ptr(), "request_id");
        return host::wrap(reply_);
    }
    void outside_host(const std::function<void()>& work) override { host::nogil(work); }

private:
    py::handle self_;
    Agent& a_;
    py::handle sock_;
    py::dict message_;
    py::object reply_;
    bool own_ = false;
};

void close_quietly(py::handle sock) {
    if (sock.is_none()) return;
    try {
        sock.attr("close")();
    } catch (py::error_already_set& e) {
        // An error while closing is dropped, as the connection is being given up anyway.
        // KeyboardInterrupt and SystemExit still pass through.
        if (!e.matches(PyExc_Exception)) throw;
    }
}


// The requests' port over the host agent (held by the port, and so by the
// workers of a fan-out that outlive their caller). Every step takes the GIL
// itself (at no cost where it is held).
class HostRequestLink final : public RequestLink {
public:
    explicit HostRequestLink(py::handle self) : self_(host::wrap(py::reinterpret_borrow<py::object>(self))) {}

    // A null reference means that the id is not connected, so the shared code can test for it
    // without the GIL.
    HostRef entry(const Value& agent_id) override {
        return host::with_gil([&]() -> HostRef {
            py::object e = entry_of(self(), host::from_value(agent_id));
            return e.is_none() ? nullptr : host::wrap(e);
        });
    }
    std::vector<std::pair<Value, HostRef>> peers() override {
        return host::with_gil([&] {
            std::vector<std::pair<Value, HostRef>> out;
            // The ids are wrapped as the host's own objects, so a later look-up or removal uses
            // the very key that the table holds.
            for (auto& [id, e] : table_snapshot(self())) out.emplace_back(Value(host::wrap(id)), host::wrap(e));
            return out;
        });
    }
    HostRef connection_in_table(const Value& agent_id) override {
        return host::with_gil([&]() -> HostRef {
            py::object id = host::from_value(agent_id);
            // Indexes the table directly, so an id that has gone raises (KeyError for a dict).
            // Null is returned only for an entry whose socket is None. connection_of asks the same
            // of an entry already in hand, without the table.
            py::object sock = with_table(self(), [&](py::object table) { return py::object(table[id][py::str("sock")]); });
            return sock.is_none() ? nullptr : host::wrap(sock);
        });
    }
    HostRef connection_of(const HostRef& entry) override {
        return host::with_gil([&]() -> HostRef {
            py::object sock = host::unwrap(entry)[py::str("sock")];
            return sock.is_none() ? nullptr : host::wrap(sock);
        });
    }
    HostRef exchange(const HostRef& connection, const Fields& request, double limit,
                     const std::string& rid) override {
        return host::with_gil([&]() -> HostRef {
            // The request is turned into a new dict for each call. That matters when one request
            // goes to several peers in parallel, since every exchange writes its own request id
            // into the dict. The qualified name is needed because this member hides the function.
            py::object reply = bind::exchange(self(), host::unwrap(connection), dict_of(request), limit, rid);
            return reply.is_none() ? nullptr : host::wrap(reply);
        });
    }
    bool reply_is(const HostRef& reply, int type, bool plain_only) override {
        return host::with_gil([&] {
            py::object r = host::unwrap(reply);
            // With plain_only a reply of the right type that carries an "error" key is not
            // accepted.
            return is_reply(r) && is_code(host::get_item<"type">(r), type) && !(plain_only && r.contains("error"));
        });
    }
    bool is_local(const Value& agent_id) override {
        return host::with_gil([&] {
            py::object id = host::from_value(agent_id);
            // Only the string counts, so an object whose str() happens to be "local" is still
            // looked up as a peer.
            return PyUnicode_Check(id.ptr()) && text(id) == "local";
        });
    }
    bool same_id(const Value& a, const Value& b) override {
        // Python equality, as the table's own keys use: 7 and 7.0 are the same id, 7 and "7" are
        // two.
        return host::with_gil([&] { return host::from_value(a).equal(host::from_value(b)); });
    }
    std::string text_of(const Value& v) override {
        return host::with_gil([&] { return text(host::from_value(v)); });
    }
    void seen(const HostRef& entry) override {
        host::with_gil([&] {
            py::object e = host::unwrap(entry);
            // The time goes into the shared entry, even when that entry has meanwhile left the
            // table.
            if (PyDict_Check(e.ptr())) e[py::str("last_seen")] = host::now_local();
        });
    }
    void drop(const Value& agent_id, const HostRef& entry) override {
        host::with_gil([&] {
            py::object id = host::from_value(agent_id), e = host::unwrap(entry);
            const bool removed = with_table(self(), [&](py::object table) {
                // Compared by identity, not just by id. If the peer has reconnected under the same
                // id since the entry was read, the table holds a new entry that must stay. It also
                // means that of two threads dropping the same entry only one goes on to close it.
                if (!table.contains(id) || !py::object(table[id]).is(e)) return false;
                table.attr("__delitem__")(id);
                return true;
            });
            // From here on the table lock is no longer held, so closing the socket cannot hold up
            // others who need the table. Only the caller that removed the entry gets this far.
            if (!removed || !PyDict_Check(e.ptr())) return;
            py::object sock = host::get_item<"sock">(e);
            py::object conns = py::getattr(self(), "connections", py::none());
            if (!sock.is_none() && PyList_Check(conns.ptr()) && conns.contains(sock)) conns.attr("remove")(sock);
            close_quietly(sock);
        });
    }
    void send_to_none(const Fields& report) override {
        // Called by attribute name, so a writer that the agent or its class has put in place sees
        // this report too.
        host::with_gil([&] { self().attr("_send_message")(py::none(), dict_of(report)); });
    }
    void in_host(const std::function<void()>& work) override {
        // The GIL is held for the whole of work, whose nested calls then take it at no cost.
        // Waiting inside it belongs in outside_host, or the other Python threads stand still.
        host::with_gil([&] {
            host::name_native_thread();
            work();
        });
    }
    void outside_host(const std::function<void()>& work) override { host::nogil(work); }
    Value member(const HostRef& entry, const char* name) override {
        return host::with_gil([&] { return held(host::unwrap(entry)[py::str(name)]); });
    }
    std::string fixed_text(const Value& v) override {
        // Python's formatting is used, so whatever type the entry holds is rounded by its own
        // rules: 0.456 gives "0.46".
        return host::with_gil([&] { return host::utf8_pass(py::str("{:.2f}").attr("format")(host::from_value(v))); });
    }
    std::string clock_time(const Value& t) override {
        return host::with_gil([&] { return text(host::from_value(t).attr("strftime")("%H:%M:%S")); });
    }
    Value iso_time(const Value& t) override {
        return host::with_gil([&] { return held(host::from_value(t).attr("isoformat")()); });
    }
    HostRef local_prediction(const Value& t) override {
        // Answers from this agent's own pipeline on the calling thread; no connection or exchange
        // is involved.
        return host::with_gil([&] { return host::wrap(ask_pipeline(pipeline_of(self()), host::from_value(t))); });
    }
    HostRef vote_answer(const HostRef& reply) override {
        return host::with_gil([&] {
            py::object r = host::unwrap(reply);
            // Pairs the vote with the complete reply, in the form request_ensemble_vote returns. A
            // reply without a prediction raises here.
            return host::wrap(py::make_tuple(r[py::str("prediction")], r));
        });
    }

private:
    py::object self() const { return host::unwrap(self_); }
    HostRef self_;
};

std::shared_ptr<RequestLink> peer_link(py::handle self) { return std::make_shared<HostRequestLink>(self); }

// The prediction of one text by an agent (see agents::request_prediction).
py::object request_prediction_now(py::object self, py::handle agent_id, py::handle t, double limit,
                                  bool method_form = false) {
    // The link is a temporary that lives until the call returns, which suffices because the
    // request is finished by then. The fan-outs are given the shared pointer instead. No reply
    // comes back as null and becomes None.
    HostRef r = request_prediction(agent_of(self), *peer_link(self), held(agent_id), held(t), limit, method_form);
    return r ? host::unwrap(r) : py::object(py::none());
}

// Waiting for a peer on a thread that runs an event loop would stop every task of that loop, so
// the call is refused. Only the calling thread's loop counts: from a worker thread the blocking
// form is allowed while a loop runs elsewhere.
void no_running_loop(const char* what) {
    // The look-up is made once (an import per request cost more than the check).
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> fn;
    // A plain static could deadlock: one thread may hold its initialisation lock and wait for the
    // GIL while another holds the GIL and waits for that lock. This store is made for that case,
    // and it does not release the object at exit, when the interpreter may be gone.
    py::object& running = fn.call_once_and_store_result([] {
        return py::object(py::module_::import("asyncio").attr("_get_running_loop"));
    }).get_stored();
    if (!running().is_none())
        throw std::runtime_error(std::string(what) + " cannot block a thread whose event loop is running; await "
                           "request_prediction_async instead");
}

py::list broadcast_ping(py::object self) {
    py::list alive;
    for (const Value& id : agents::broadcast_ping(agent_of(self), peer_link(self))) alive.append(host::from_value(id));
    return alive;
}

void report_failure(py::object self, py::handle agent_id, py::handle task_type, py::handle reason) {
    // Built once, so all peers are told the same time of failure. Each exchange makes its own dict
    // from these fields.
    const Fields report = {{"type", Value(kFailureReport)},
                           {"failed_agent", held(agent_id)},
                           {"task_type", held(task_type)},
                           {"reason", held(reason)},
                           {"timestamp", Value(wall_time())}};
    agents::report_failure(agent_of(self), peer_link(self), held(agent_id), report);
}

// ---- coroutine operations over the shared executor ----

// Starts an operation: an outcome at once, or nothing when the work went to
// the shared executor (which calls done).
using Start = std::function<std::optional<Outcome>(py::object self, py::object arg, Done done)>;

// What a start gives: its outcome at once (an error caught as one), or nothing.
std::optional<Outcome> started(const std::function<std::optional<Outcome>()>& start) {
    // Errors become outcomes here because the callers have a completion to call: an exception that
    // escaped would leave whoever waits without an answer. The Python case comes first, as the
    // general handler would catch it too and lose the conversion to the host's error value.
    try {
        return start();
    } catch (py::error_already_set& e) {
        return Outcome::fail(host::host_error(host::error_value(e)));
    } catch (...) {
        return Outcome::fail(std::current_exception());
    }
}

// Runs fn (host work, GIL taken there) on the shared executor and completes done with its value.
void post_host_work(HostRef self, std::function<py::object(py::object)> fn, Done done) {
    // Only references and the completion are captured, so the caller can return at once. The
    // wrapped self keeps the agent alive until the work has run.
    asio::post(shared_executor(), [self, fn = std::move(fn), done = std::move(done)] {
        Outcome o;
        try {
            // Checked before the GIL is asked for, since a thread that requests it while the
            // interpreter shuts down may not come back. The error raised here needs no host
            // object.
            if (!host::host_callable_here()) throw std::runtime_error("the interpreter is exiting");
            o = Outcome::of(host::with_gil([&] {
                host::name_native_thread();
                py::object s = host::unwrap(self);
                return host::to_value(fn(s));
            }));
        } catch (...) {
            o = Outcome::fail(std::current_exception());
        }
        // Reached after success and failure alike, so the waiter gets its answer in both cases. It
        // stands outside with_gil: the completion may wake other threads, and they should not find
        // the GIL taken by this one.
        done(std::move(o));
    });
}

py::object coroutine_of(Start start, py::object self, py::object arg, const char* name) {
    HostRef s = host::wrap(std::move(self)), m = host::wrap(std::move(arg));
    return host::make_coroutine(
        [start, s, m](const HostRef&, Done done) -> CancelFn {
            // The completion is passed on as a copy and used again below. A start must therefore
            // do one of two things: return an outcome and leave its copy alone, or return nothing
            // and see to it that the copy is called. Doing both would complete the await twice.
            std::optional<Outcome> now = started([&] { return start(host::unwrap(s), host::unwrap(m), done); });
            if (now) done(std::move(*now));
            // There is nothing to cancel: work already posted to the executor runs to its end.
            return {};
        },
        name);
}

// A queue handler over the same start: the agent is held weakly, so the queue
// keeps no agent alive.
MessageHandler queue_handler_of(Start start, py::object self) {
    HostRef weak = host::wrap(py::module_::import("weakref").attr("ref")(self));
    MessageHandler h;
    h.run = [start, weak](const std::shared_ptr<Message>& msg, const HostRef&, const HostRef& host_msg,
                          Done done) -> CancelFn {
        // Declared outside the block so that the outcome survives it. The GIL is held only while
        // the handler starts, and the completion is called without it.
        std::optional<Outcome> now;
        {
            py::gil_scoped_acquire gil;
            now = started([&] {
                // Calling the weak reference yields the agent or None. The strong reference lasts
                // for this start, and work that goes to the executor holds its own. If the agent
                // is gone, the message gets a failed outcome and is not left waiting.
                py::object agent = host::unwrap(weak)();
                if (agent.is_none()) throw std::runtime_error("the agent is gone");
                // The host's message object is used when the queue has one, otherwise the C++
                // message is shown to Python through a new wrapper.
                py::object m = host_msg ? host::unwrap(host_msg) : py::cast(msg);
                return start(agent, m, done);
            });
        }
        if (now) done(std::move(*now));
        return {};
    };
    return h;
}

py::object queue_reply(const QueueReply& r, bool success) { return dict_of(queue_reply_fields(r, success)); }

// Runs a read request's work on the shared executor over the agent's port.
template <class Work>
std::optional<Outcome> run_work(py::object self, std::variant<QueueReply, Work> started, bool success,
                                std::function<QueueReply(Agent&, AgentHost&, const Work&)> run, Done done) {
    // The start has two results: a reply that is already settled, such as a refusal, which is
    // returned at once, or work still to do. Only the latter takes a place on the executor.
    if (auto* now = std::get_if<QueueReply>(&started)) return Outcome::of(host::to_value(queue_reply(*now, success)));
    // Shared because std::function copies its callable: the copies then refer to one Work, and a
    // Work that can only be moved is allowed as well.
    auto work = std::make_shared<Work>(std::move(std::get<Work>(started)));
    post_host_work(
        host::wrap(self),
        [work, run = std::move(run), success](py::object s) -> py::object {
            // A new port, since the one used at the start belonged to the calling frame and is
            // gone when this runs on the executor's thread.
            HostAgentHost port(s);
            return queue_reply(run(agent_of(s), port, *work), success);
        },
        std::move(done));
    return std::nullopt;
}

// The queue's "predict_request" handler.
std::optional<Outcome> start_queue_predict(py::object self, py::object message, Done done) {
    using Form = QueuePredictRequest::Form;
    // The payload decides the form. A mapping with test_titles is a titles request, any other
    // mapping a text request, and everything else is taken as the text itself through str(). So
    // "some news" and {"text": "some news"} both ask about one text, while an empty payload gives
    // no text at all.
    py::object payload = message.attr("payload");
    QueuePredictRequest req;
    if (is_mapping(payload) && payload.contains("test_titles")) {
        req.form = Form::Titles;
        read_titles(payload, req);
    } else if (is_mapping(payload)) {
        req.form = Form::Text;
        read_text(payload, req);
    } else {
        req.text = host::truth(payload) ? host::to_value(py::str(payload)) : Value();
    }
    HostAgentHost port(self);
    // The request is read completely before this point, with the GIL held, so the executor does
    // not come back to the message.
    return run_work<QueuePredictWork>(self, agents::start_queue_predict(port, std::move(req)), true,
                                      run_queue_predict, std::move(done));
}

// The queue's wrappers of the vote and memory-sync handlers.
Start wrapper_start(bool vote) {
    return [vote](py::object self, py::object message, Done done) -> std::optional<Outcome> {
        auto failure = [vote](const std::string& e) { return dict_of(wrapped_failure(vote, e)); };
        // Failures are caught in two places because the work runs in two: this guard covers
        // reading the message and posting, the inner one covers the handler on the executor.
        // Either way the sender gets an ordinary reply that describes the failure, not an
        // exception.
        return guarded(
            [&]() -> std::optional<Outcome> {
                log_wrapped_request(vote, text(message.attr("sender")));
                // Wrapped so that both outlive this call and can be captured by work that moves
                // between threads.
                HostRef payload = host::wrap(message.attr("payload")), sender = host::wrap(message.attr("sender"));
                post_host_work(
                    host::wrap(self),
                    [=](py::object s) -> py::object {
                        return guarded(
                            [&]() -> py::object {
                                py::object p = host::unwrap(payload);
                                // The flag marks the memory request as made inside the process; it
                                // has no effect on a vote.
                                return vote ? handle_vote(s, p, host::unwrap(sender)) : handle_memory_sync(s, p, true);
                            },
                            [&](const Failure& f) -> py::object { return failure(f.text); });
                    },
                    std::move(done));
                return std::nullopt;
            },
            [&](const Failure& f) -> std::optional<Outcome> { return Outcome::of(host::to_value(failure(f.text))); });
    };
}

// Ping and status are answered from what is at hand, so they return their outcome directly and
// leave the completion unused. No executor thread is needed, and they still answer when all of
// those are busy.
Start start_ping() {
    return [](py::object self, py::object, Done) -> std::optional<Outcome> {
        return Outcome::of(host::to_value(dict_of(ping_reply(agent_of(self)))));
    };
}

Start start_status() {
    return [](py::object self, py::object, Done) -> std::optional<Outcome> {
        HostAgentHost port(self);
        return Outcome::of(host::to_value(dict_of(health_reply(port))));
    };
}

// Completes `done` through the awaiting loop's thread, calling the request's
// callback there first with the answer (or the error the awaiter gets). A
// failing callback is logged and changes nothing of the answer; Ctrl-C in it
// reaches the awaiter. Nothing is called once the awaiter cancelled.
Done with_callback(const HostRef& loop, HostRef cb, std::shared_ptr<std::atomic<bool>> cancelled, Done done) {
    // The port is obtained now, while the loop is in hand. The completion below then needs only
    // the port and can be called from an executor thread.
    std::shared_ptr<host::LoopPort> port = host::loop_port(host::unwrap(loop));
    return [port, cb = std::move(cb), cancelled = std::move(cancelled), done = std::move(done)](Outcome o) {
        port->post([cb, cancelled, done, o = std::move(o)]() mutable {
            // Looked at on the loop's thread right before the callback, so a cancellation that
            // came while the request was running still counts.
            if (!cancelled->load()) {
                try {
                    // The callback receives one argument in either case: the reply, or the
                    // exception object itself, not raised.
                    py::object arg = o.ok() ? host::from_value(o.value) : host::exception_object(o.error);
                    host::unwrap(cb)(arg);
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_Exception)) {
                        io::log_error("[❌] Prediction callback failed: " + text(host::error_value(e)));
                    } else {
                        // KeyboardInterrupt and SystemExit are no callback failures: they replace
                        // the answer, so the awaiting code sees them. An ordinary error leaves the
                        // outcome as it was.
                        o = Outcome::fail(host::host_error(host::error_value(e)));
                    }
                } catch (const HostInterrupt&) {
                    o = Outcome::fail(std::current_exception());
                } catch (const std::exception& e) {
                    io::log_error(std::string("[❌] Prediction callback failed: ") + e.what());
                }
            }
            // Reached on every path, including a cancelled request and a failed callback, because
            // the await ends only through it.
            done(std::move(o));
        });
    };
}

// ---- background threads ----

// Runs body on a named thread of the agent (holding the agent, and the host
// agent weakly); stop() joins it.
void start_thread(py::object self, const char* name, void (*body)(RequestState&, Agent&, const HostRef&)) {
    HostRef weak = host::wrap(py::module_::import("weakref").attr("ref")(self));
    std::shared_ptr<Agent> agent = self.cast<std::shared_ptr<Agent>>();
    // The C++ agent is captured strongly, so a body may use it at any time. The host object may be
    // collected earlier, which the loops notice when the weak reference yields None.
    start_agent_thread(*agent, name, [agent, weak, body](RequestState& st) { body(st, *agent, weak); });
}

// The background loops' port over the host agent, held weakly.
class HostBackground final : public BackgroundHost {
public:
    explicit HostBackground(const HostRef& weak) : weak_(weak) {}

    // Read again on each call, so a changed interval takes effect without restarting the thread.
    // Without the attribute it is 30 seconds, and no value means that the host agent is gone.
    std::optional<double> health_interval() override {
        return host::with_gil([&]() -> std::optional<double> {
            py::object self = host::unwrap(weak_)();
            if (self.is_none()) return std::nullopt;
            return host::float_like(py::getattr(self, "_health_check_interval", py::int_(30)),
                                    "_health_check_interval");
        });
    }

    void check_health() override {
        host::with_gil([&] {
            host::name_native_thread();
            py::object self = host::unwrap(weak_)();
            // Called by name so that an override in a subclass runs. The strong reference to the
            // agent is held for this one check only, so the thread does not keep the agent alive
            // between checks.
            if (!self.is_none()) self.attr("_check_health")();
        });
    }

    HostRef take_outgoing() override;
    HostRef callback_of(const HostRef& item) override;
    bool send_item(const HostRef& item) override;
    void tell(const HostRef& callback, const vk::Failure* failure) override;
    std::pair<std::int64_t, std::int64_t> retries(const HostRef& item) override;
    void put_back(const HostRef& item, std::int64_t retry_count) override;

private:
    // An outgoing item's agent (0), queue (1) and the item itself (2).
    static py::object part(const HostRef& item, int k) { return host::unwrap(item)[py::int_(k)]; }
    // A reference, not a copy: the weak reference handed in must outlive the port. The loops
    // satisfy this by creating the port on their own stack.
    const HostRef& weak_;
};

void health_loop(RequestState& st, Agent& a, const HostRef& weak) {
    HostBackground port(weak);
    run_health_loop(st, a, port);
}

void check_health(py::object self) {
    // The port serves the queue's count, the shared link the ping sweep, whose workers may still
    // hold the link after this call has returned.
    HostAgentHost port(self);
    agents::check_health(agent_of(self), port, peer_link(self));
}

// The outgoing queue is the agent's outgoing_queue; its frames go through the
// agent's writer (the library's own, called directly, unless replaced).
HostRef HostBackground::take_outgoing() {
    // Takes the oldest item off the queue before it is sent, so an item whose sending fails is
    // lost unless put_back returns it. Null comes back both for an empty queue and for an agent
    // that is gone.
    return host::with_gil([&]() -> HostRef {
        host::name_native_thread();
        py::object self = host::unwrap(weak_)();
        if (self.is_none()) return nullptr;
        py::object q = self.attr("outgoing_queue");
        if (!host::truth(q)) return nullptr;
        // The item travels with the agent and its queue, held while it is sent.
        return host::wrap(py::make_tuple(self, q, q.attr("popleft")()));
    });
}

HostRef HostBackground::callback_of(const HostRef& item) {
    return host::with_gil([&]() -> HostRef {
        py::object i = part(item, 2);
        // An item that is not a dict has no callback, and neither has one whose callback is None
        // or otherwise false.
        py::object cb = PyDict_Check(i.ptr()) ? host::get_item<"callback">(i) : py::none();
        return host::truth(cb) ? host::wrap(cb) : nullptr;
    });
}

bool HostBackground::send_item(const HostRef& item) {
    return host::with_gil([&] {
        py::object self = part(item, 0), i = part(item, 2);
        // An item without a socket or message raises here. Whether the library's writer is called
        // directly is asked for each item, so a writer replaced while the loop runs is used from
        // the next frame on.
        return send_frame(self, agent_of(self), i[py::str("sock")], i[py::str("message")], keeps_library_methods(self));
    });
}

void HostBackground::tell(const HostRef& callback, const vk::Failure* f) {
    host::with_gil([&] {
        py::object cb = host::unwrap(callback);
        // No failure means the frame was sent, and the callback gets True. Otherwise it gets an
        // exception object: the original Python error if there was one, or a ConnectionError made
        // from the failure's text.
        if (!f) return void(cb(true));
        py::object err = host::error_object(f->error);
        cb(err.is_none() ? py::module_::import("builtins").attr("ConnectionError")(f->text) : err);
    });
}

// The tries made so far and the most allowed. An item that carries neither number gives 0 and 3.
std::pair<std::int64_t, std::int64_t> HostBackground::retries(const HostRef& item) {
    return host::with_gil([&] {
        py::object i = part(item, 2);
        return std::pair{host::int_like(i.attr("get")("retry_count", 0), "retry_count"),
                         host::int_like(i.attr("get")("max_retries", 3), "max_retries")};
    });
}

void HostBackground::put_back(const HostRef& item, std::int64_t count) {
    host::with_gil([&] {
        py::object i = part(item, 2);
        i[py::str("retry_count")] = count;
        // Goes to the end of the queue it was taken from, even if the agent's attribute names
        // another by now. The frames already waiting are sent first, so one unreachable peer does
        // not block the rest, but a retried frame can be overtaken by later ones.
        part(item, 1).attr("append")(i);
    });
}

void outgoing_loop(RequestState& st, Agent& a, const HostRef& weak) {
    HostBackground port(weak);
    run_outgoing_loop(st, a, port);
}

void stop_agent(py::object self) {
    // Hands the shared shutdown its two host steps: how to wait without the GIL and how to stop
    // the queue. The background threads need the GIL to finish their current step, so joining them
    // while holding it would hang.
    shut_down(agent_of(self), [](const std::function<void()>& work) { host::nogil(work); }, [&] {
        host::with_gil([&] {
            py::module_ asyncio = py::module_::import("asyncio");
            py::object queue = self.attr("message_queue");
            py::object loop = asyncio.attr("_get_running_loop")();
            if (!loop.is_none()) {
                // On a thread whose loop is running the stop can only be scheduled, because a
                // second loop cannot be run there. The queue thus stops after control has returned
                // to that loop, not before this call ends.
                loop.attr("create_task")(queue.attr("stop")());
                return;
            }
            // Without a running loop a private one drives the stop to its end, so the queue has
            // stopped when this returns. The loop is closed on failure as well, and the error then
            // goes on.
            py::object fresh = asyncio.attr("new_event_loop")();
            try {
                fresh.attr("run_until_complete")(queue.attr("stop")());
            } catch (...) {
                fresh.attr("close")();
                throw;
            }
            fresh.attr("close")();
        });
    });
}

}  // namespace

// One request and its reply on a peer's connection, never interleaved with
// another exchange there, all within `limit` seconds (the wait for the
// connection included). A reply naming another request (a late one) is passed
// to a waiting direct request or dropped. None when nothing came in time, the
// send failed or the peer said goodbye.
py::object exchange(py::handle self, py::handle sock, py::dict message, double limit, const std::string& rid) {
    Agent& a = agent_of(self);
    // A missing connection is an error of its own, kept apart from the None that stands for no
    // answer.
    if (sock.is_none()) throw std::runtime_error("the agent has no connection");
    HostExchange link(self, a, sock, std::move(message));
    // The link works on this call's borrowed self and socket, so the exchange has to be complete
    // when this returns, which it is because the reply is its result.
    HostRef reply = run_exchange(a, link, limit, rid);
    return reply ? host::unwrap(reply) : py::object(py::none());
}

namespace {

// The in-process queue's handlers (in the order of the agent's methods): the
// message type each serves, the agent's method that shows it and runs it
// awaited, and what it starts.
struct QueueHandler {
    const char* type;
    const char* method;
    // A plain function pointer, so the lambdas in the table must not capture anything. It makes a
    // new start each time it is called.
    Start (*start)();
    const char* doc;
};
// register_queue_handlers picks these entries by index, so adding, removing or moving one means
// changing its list of indices as well. The binding in def_requests goes through the whole table
// and follows by itself.
const QueueHandler kQueueHandlers[] = {
    {"predict_request", "_handle_predict_request_async", [] { return Start(start_queue_predict); },
     "The reply to a queued prediction request: the prediction on the shared executor."},
    {"ensemble_vote", "_handle_ensemble_vote_async", [] { return wrapper_start(true); },
     "The reply to a queued vote request, or {'error', 'status': 'failed'}."},
    {"memory_sync", "_handle_memory_sync_async", [] { return wrapper_start(false); },
     "The reply to a queued memory-sync request, or {'error', 'status': 'failed'}."},
    {"ping", "_handle_ping", start_ping, "The reply to a queued ping: pong, the time and this agent's id."},
    {"status", "_handle_status", start_status,
     "The agent's health summary: queue statistics, connected agents, memory size, uptime."}};

}  // namespace

void register_queue_handlers(py::object self) {
    py::object queue = self.attr("message_queue");
    // The queue's table shows them in this order.
    for (const std::size_t i : {0, 2, 1, 3, 4}) {
        const QueueHandler& h = kQueueHandlers[i];
        // Looked up on the instance, so an override of the method in a subclass is what the queue
        // is given here. The native registration is tried first; if it is declined, this method is
        // registered in the ordinary way.
        py::object method = self.attr(h.method);
        if (!service::register_native_handler(queue, h.type, queue_handler_of(h.start(), self), method))
            queue.attr("register_handler")(h.type, method);
    }
}

// Makes the dispatcher available outside this unnamed namespace, so the frame loop can call it
// directly without going through the _process_message attribute.
py::object library_dispatch(py::object self, py::handle message, py::handle sender) {
    return process_message(std::move(self), message, sender);
}

// Adds the request methods to the agent's Python class. Several of them are also reached by name
// from the code above, such as _check_health, get_communication_log and the queue handlers'
// methods, so renaming one here means changing those look-ups too.
void def_requests(Class& c) {
    using Awaitable = host::Typed<"collections.abc.Coroutine[typing.Any, typing.Any, typing.Any]">;

    // ---- the dispatcher and its handlers ----
    c.def("_process_message", [](py::object self, py::handle message, py::handle sender_id) {
        return process_message(self, message, sender_id);
    }, py::arg("message"), py::arg("sender_id"),
       "The reply to a peer's message by its type (None for a goodbye), naming the request it answers.");
    c.def("_check_trust_level", [](Agent& a, py::handle agent_id, py::handle required) {
        return check_trust_level(a, agent_id, trust_level_arg(required, "required_trust"));
    }, py::arg("agent_id"), py::arg("required_trust") = host::enum_member(TrustLevel::STANDARD),
       "Whether a trusted agent holds at least the required trust level (a refusal prints why).");
    c.def("_handle_predict_request", [](py::object self, py::handle message, py::handle sender_id, py::handle method) {
        // Any other method name selects the advanced prediction; an unknown name is not an error.
        const bool basic = text(method) == "basic_prediction";
        return answer(self, message, sender_id,
                      [&](Agent& a, AgentHost& h, Frame& f) { return reply_to_predict(a, h, f, basic); });
    }, py::arg("message"), py::arg("sender_id"), py::arg("method") = "basic_prediction",
       "A peer's prediction request: trust gate, cleaning, rate limit, then the single or advanced prediction.");
    c.def("_handle_memory_sync_request", [](py::object self, py::handle message, py::handle) {
        return handle_memory_sync(self, message, true);
    }, py::arg("message"), py::arg("sender_id"),
       "The memory a request names: from the prediction memory, or the store for peer type 'local'.");
    c.def("_handle_ensemble_vote_request", [](py::object self, py::handle message, py::handle sender_id) {
        return handle_vote(self, message, sender_id);
    }, py::arg("message"), py::arg("sender_id"), "This agent's vote (its own prediction) for a text.");
    c.def("_handle_failure_report", [](py::object self, py::handle message, py::handle sender_id) {
        return answer(self, message, sender_id, [&](Agent& a, AgentHost& h, Frame& f) {
            // Uses the same report state as the dispatcher, so a report given here and one that
            // arrives as a frame share the limit per reporter.
            return reply_to_failure_report(a, h, state_of(a).reports, f);
        });
    }, py::arg("message"), py::arg("sender_id"),
       "Records a peer's failure report; it lowers the failed agent's trust once a minute per reporter.");
    c.def("_handle_trust_update", [](py::object self, py::handle message, py::handle sender_id) {
        return answer(self, message, sender_id,
                      [](Agent& a, AgentHost& h, Frame& f) { return reply_to_trust_update(a, h, f); });
    }, py::arg("message"), py::arg("sender_id"), "Sets a connected agent's trust to a number in [0, 1].");

    // ---- requests to peers ----
    c.def("request_prediction_async", [](py::object self, py::object agent_id, py::object t, py::handle timeout,
                                         py::object callback) -> Awaitable {
        // Converted before the coroutine exists, so a bad timeout raises at the call and not at
        // the await.
        const double limit = host::float_like(timeout, "timeout");
        HostRef s = host::wrap(std::move(self)), id = host::wrap(std::move(agent_id)), tx = host::wrap(std::move(t));
        HostRef cb = callback.is_none() ? HostRef() : host::wrap(std::move(callback));
        return Awaitable(host::make_coroutine(
            [s, id, tx, cb, limit](const HostRef& loop, Done done) -> CancelFn {
                // Shared by the cancel function and the callback wrapper. Cancelling keeps the
                // callback from being called; the request itself runs on at the executor until it
                // is answered or its time is up.
                auto cancelled = std::make_shared<std::atomic<bool>>(false);
                if (cb) done = with_callback(loop, cb, cancelled, std::move(done));
                post_host_work(s, [id, tx, limit](py::object a) {
                    return request_prediction_now(a, host::unwrap(id), host::unwrap(tx), limit);
                }, std::move(done));
                return [cancelled] { cancelled->store(true); };
            },
            "request_prediction_async"));
    }, py::arg("agent_id"), py::arg("text"), py::arg("timeout") = 30.0, py::arg("callback") = py::none(),
       "Awaitable prediction of a text by a connected agent within timeout seconds ('local': this pipeline): the "
       "reply, or None; callback, when given, is called with it on the awaiting loop first.");
    c.def("request_prediction", [](py::object self, py::handle agent_id, py::handle t,
                                   py::handle timeout) -> host::Typed<"dict[str, typing.Any] | None"> {
        const double limit = host::float_like(timeout, "timeout");
        no_running_loop("request_prediction");
        return request_prediction_now(self, agent_id, t, limit);
    }, py::arg("agent_id"), py::arg("text"), py::arg("timeout") = 30.0,
       "The prediction of a text by a connected agent, waited for on this thread: the reply, or None.");
    c.def("request_prediction_batch", [](py::object self, py::handle agent_id, py::handle texts, py::handle timeout) {
        // Connected agents are keyed by text or by their handshake's integer id.
        const bool integer = PyLong_Check(agent_id.ptr()) && !PyBool_Check(agent_id.ptr());
        // Checked here once, so a wrong kind of id is reported as a TypeError-like argument error
        // before any text is read or sent. None is let through to the request.
        if (!agent_id.is_none() && !PyUnicode_Check(agent_id.ptr()) && !integer)
            throw host::must_be("agent_id", "str or int", agent_id);
        const double limit = host::float_like(timeout, "timeout");
        no_running_loop("request_prediction_batch");
        std::vector<Value> asked;
        // Any iterable is read out in full before the first request, so a generator runs on this
        // thread with the GIL held and its errors come before anything is sent.
        for (py::handle t : py::list(py::reinterpret_borrow<py::object>(texts))) asked.push_back(held(t));
        py::list result;
        // One entry comes back per text and a missing answer becomes None, so result[i] belongs to
        // texts[i].
        for (const HostRef& r : request_predictions(agent_of(self), peer_link(self), held(agent_id), std::move(asked),
                                                    limit, kBatchWorkers))
            result.append(r ? host::unwrap(r) : py::none());
        return result;
    }, py::arg("agent_id"), py::arg("texts"), py::arg("timeout") = 30.0,
       "One prediction per text, in their order, by a connected agent (at most 8 requests at once).");
    c.def("request_ensemble_vote", [](py::object self, py::handle agent_id, py::handle t,
                                      py::handle timeout) -> py::object {
        const PeerAnswer r = request_vote(*peer_link(self), held(agent_id), held(t), host::float_like(timeout, "timeout"));
        // The two kinds of failure stay apart: None says that there was no such peer, while a pair
        // of None says that it was asked and gave no usable answer.
        if (!r.connected) return py::none();
        return r.reply ? host::unwrap(r.reply) : py::object(py::make_tuple(py::none(), py::none()));
    }, py::arg("agent_id"), py::arg("text"), py::arg("timeout") = 5,
       "A connected agent's vote for a text: (prediction, reply), (None, None) without an answer, None when not connected.");
    c.def("sync_memory_with_agent", [](py::object self, py::handle agent_id, py::handle name,
                                       py::handle timeout) -> py::object {
        const PeerAnswer r = request_memory(*peer_link(self), held(agent_id), held(name), host::float_like(timeout, "timeout"));
        if (!r.reply) return py::none();
        py::object reply = host::unwrap(r.reply);
        // A reply without data gives an empty dict, so None is left to mean that no reply came.
        return reply.contains("data") ? py::object(reply[py::str("data")]) : py::object(py::dict());
    }, py::arg("agent_id"), py::arg("memory_name"), py::arg("timeout") = 10,
       "A connected agent's prediction memory of that name, or None.");
    c.def("request_prediction_direct", [](py::object self, py::handle agent_id, py::handle t, py::handle timeout) {
        const double limit = host::float_like(timeout, "timeout");
        HostRef reply = request_prediction_direct(agent_of(self), *peer_link(self), held(agent_id), held(t), limit);
        // A null reply raises here, unlike in the other request methods, which return None. The
        // timeout is shown as the caller wrote it: 5 reads "5 s", not "5.0 s".
        if (!reply) throw TimeoutError("no reply from agent " + text(agent_id) + " within " + text(timeout) + " s");
        return host::unwrap(reply);
    }, py::arg("agent_id"), py::arg("text"), py::arg("timeout") = 5,
       "The reply of a connected agent to a prediction request, paired by its request id; TimeoutError without one.");
    c.def("request_prediction_method", [](py::object self, py::handle agent_id, py::handle t, py::handle timeout) {
        // The pipeline's own entry answers without reading the time limit.
        const bool local = peer_link(self)->is_local(held(agent_id));
        return request_prediction_now(self, agent_id, t, local ? 0.0 : host::float_like(timeout, "timeout"), true);
    }, py::arg("agent_id"), py::arg("text"), py::arg("timeout") = 5,
       "The reply of a connected agent to a prediction request read on this thread, or None.");
    c.def_property_readonly("pending_requests", [](Agent& a) {
        const std::vector<std::string> ids = state_of(a).pending_ids();
        // The ids are the keys and the values are None. Changing this dict has no effect on the
        // waiting requests.
        py::dict out;
        for (auto& k : ids) out[py::str(k)] = py::none();
        return out;
    }, "The request ids of direct requests still waiting (a copy).");
    c.def("broadcast_ping", [](py::object self) { return broadcast_ping(self); },
          "Pings every connected agent at once; drops (and disconnects) those that do not answer; the ids that did.");
    c.def("report_failure", [](py::object self, py::handle agent_id, py::handle task_type, py::handle reason) {
        report_failure(self, agent_id, task_type, reason);
    }, py::arg("agent_id"), py::arg("task_type"), py::arg("reason") = "unknown",
       "Tells every other connected agent, at once, that an agent failed a task.");
    c.def("get_agent_status", [](py::object self) {
        py::dict out;
        for (const auto& [id, status] : peer_statuses(*peer_link(self))) out[host::from_value(id)] = dict_of(status);
        return out;
    }, "Every connected agent's trust, failures, last contact, host and port.");

    // ---- the in-process queue's handlers ----
    for (const QueueHandler& h : kQueueHandlers) {
        // The table entry is captured by value; it holds only pointers to literals and functions,
        // which last as long as the program.
        c.def(h.method, [h](py::object self, py::object message) -> Awaitable {
            return Awaitable(coroutine_of(h.start(), self, message, h.method));
        }, py::arg("message"), h.doc);
    }
    c.def("_async_method_handle_predict_request_", [](py::object self, py::object message, py::handle,
                                                      py::object method, py::object manager) -> Awaitable {
        Start start = [method, manager](py::object s, py::object msg, Done done) -> std::optional<Outcome> {
            MethodPredictRequest req;
            req.titles_given = msg.contains("test_titles");
            // As in the queue's handler, the presence of titles decides between the two forms.
            // Here the message is the request itself and has no payload around it.
            if (req.titles_given) read_titles(msg, req);
            else read_text(msg, req);
            req.method = text(method);
            // Judged by truth and not by a test for None, so a manager object that Python counts
            // as false is treated as not given.
            req.manager_given = host::truth(manager);
            HostAgentHost port(s);
            // Passed along as a value for run_method_predict, since the work runs later on the
            // executor, when this call's arguments are out of reach.
            const Value given = host::to_value(manager);
            return run_work<MethodPredictWork>(
                s, start_method_predict(port, std::move(req)), false,
                [given](Agent& a, AgentHost& h, const MethodPredictWork& w) { return run_method_predict(a, h, given, w); },
                std::move(done));
        };
        return Awaitable(coroutine_of(start, self, message, "_async_method_handle_predict_request_"));
    }, py::arg("message"), py::arg("sender_id"), py::arg("method") = "basic_prediction",
       py::arg("predict_manager") = py::none(),
       "A prediction reply for a request given as a mapping, by the single or the given manager's advanced prediction.");

    // ---- background threads and shutdown ----
    c.def("_start_health_checker", [](py::object self) {
        start_thread(self, "vk-agent-health", health_loop);
    }, "Starts the health check: every interval while the agent runs, one ping sweep of all peers.");
    c.def("_check_health", [](py::object self) { check_health(self); },
          "One health check: the queue's pending count and one ping sweep of all peers.");
    c.def("start_queue_processor", [](py::object self) {
        start_thread(self, "vk-agent-outgoing", outgoing_loop);
    }, "Starts sending the frames of outgoing_queue while the agent runs.");
    c.def("_process_outgoing_queue", [](py::object self) {
        Agent& a = agent_of(self);
        RequestState& st = state_of(a);
        HostRef weak = host::wrap(py::module_::import("weakref").attr("ref")(self));
        // Runs until the loop ends, so the caller is blocked that long. The GIL is released for
        // the whole time and the port takes it back for each step; otherwise no other Python
        // thread could add frames to the queue.
        host::nogil([&] { outgoing_loop(st, a, weak); });
    }, "Sends the frames of outgoing_queue on the calling thread while the agent runs.");
    c.def("stop", [](py::object self) { stop_agent(self); },
          "Stops the agent's background threads (joined) and its message queue.");
    c.def("get_queue_stats", [](py::object self) { return self.attr("message_queue").attr("get_stats")(); },
          "The message queue's statistics.");
    c.def("get_dead_letter_queue", [](py::object self) -> py::object {
        py::object q = self.attr("message_queue");
        // A queue without this method gives an empty list, so callers need not know which kind of
        // queue the agent has.
        if (!py::hasattr(q, "get_dead_letter_queue")) return py::list();
        return q.attr("get_dead_letter_queue")();
    }, "The messages the queue gave up on.");

    // ---- interaction log and reports ----
    c.def("_log_interaction", [](py::object self, py::handle agent_id, py::handle type, py::handle confidence,
                                 py::handle details) {
        // All four values are kept as the host's own objects, so the log shows exactly what was
        // passed in.
        log_interaction(self, held(agent_id), Interaction{held(type), held(confidence), held(details)});
    },
          py::arg("agent_id"), py::arg("interaction_type"), py::arg("confidence"), py::arg("details") = py::none(),
          "Records what happened with an agent (the newest 1000 records of the 1000 most recent agents are kept).");
    c.def("get_communication_log", [](py::object self, py::handle agent_id, py::handle limit) -> py::object {
        py::object log = self.attr(host::name<"agent_comm_log">());
        // Any false id selects the whole log, which includes "" and 0 as well as None. The lists
        // are copied, so the caller can change them freely; the records inside are the log's own
        // dicts.
        if (!host::truth(agent_id)) {
            py::dict out;
            for (auto kv : py::dict(log)) out[kv.first] = py::list(py::reinterpret_borrow<py::object>(kv.second));
            return out;
        }
        py::object records = log.attr("get")(agent_id, py::list());
        const std::int64_t n = host::int_like(limit, "limit");
        // The slice records[-n:] keeps the last n: limit 50 on 60 records gives the newest 50, and
        // on 20 records all of them. A limit of 0 becomes [0:], which is everything, and -3
        // becomes [3:], which leaves out the three oldest.
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New(py::int_(-n).ptr(), nullptr, nullptr));
        if (!cut) throw py::error_already_set();
        return records[cut];
    }, py::arg("agent_id") = py::none(), py::arg("limit") = 50,
       "An agent's last `limit` interaction records, or the whole log without an agent id.");
    c.def("print_network_status", [](py::object self) {
        HostAgentHost port(self);
        agents::print_network_status(port, *peer_link(self));
    },
          "Prints the agent, its connected agents and the interaction log.");
}

}  // namespace vk::agents::bind
