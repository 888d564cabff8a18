// The agent's peer assistance: the entry that adjusts a prediction's
// probability rows with peer evidence (a stored peer record or an external
// peer's message), the uncertainty gates that choose between the pipeline's
// calibration and the agent's own, the agent's calibration itself (on a copy),
// and the local-peer memory sync and store.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>

#include "agents/agent.hpp"
#include "agents/bind_agent.hpp"
#include "agents/peer_assist.hpp"
#include "agents/peer_calibration.hpp"
#include "agents/bind_query_node.hpp"
#include "core/console.hpp"
#include "core/host/kit.hpp"

namespace py = pybind11;
using namespace vk;
using namespace vk::agents;

namespace vk::agents::bind {

namespace {

using Class = py::class_<Agent, std::shared_ptr<Agent>>;

// Goes through Python's str(), so any object can be given; a __str__ that raises comes out as
// error_already_set.
std::string text(py::handle v) { return host::utf8_pass(py::str(v)); }

// KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they give
// false here. The handlers below rethrow in that case, which keeps an interrupt from being
// swallowed as a failed peer exchange.
bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// A pipeline of None is raised as a C++ runtime_error, not as a Python error, so a handler that
// catches only error_already_set lets it pass on to the caller.
py::object pipeline_of(py::handle self) {
    py::object p = self.attr("pipeline");
    if (p.is_none()) throw std::runtime_error("the agent's pipeline is gone");
    return p;
}

py::object temporary_id(py::handle self) { return self.attr("temporary_agent_id"); }

py::object agent_identity(py::handle self) { return py::int_(self.cast<Agent&>().identity()); }

// Dicts and their subclasses are settled by the cheap type check; the import and the isinstance
// test against the abstract Mapping run for other objects only.
bool is_mapping(py::handle v) {
    if (PyDict_Check(v.ptr())) return true;
    return py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"));
}

// ---- evidence as numbers ----

py::array_t<double> vector_array(const std::vector<double>& v) {
    // The array allocates its own memory and the numbers are copied in, so the result does not
    // depend on the vector's lifetime.
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Peer evidence as an array of float64: a text and an array of texts are read
// as numbers only; anything else is converted by numpy.
py::array as_numbers(py::handle v) {
    py::module_ np = py::module_::import("numpy");
    if (v.is_none()) throw TypeError("no peer evidence");
    if (PyUnicode_Check(v.ptr())) return vector_array(agents::numbers_of_text(text(v), false));
    if (py::isinstance<py::array>(v)) {
        py::array a = py::reinterpret_borrow<py::array>(v);
        const char kind = a.dtype().kind();
        // The dtype kinds are numpy's codes: U for str, S for bytes, O for Python objects. Numeric
        // arrays skip this block and reach the asarray call at the end with their shape kept,
        // while texts come out as one flat vector.
        if (kind == 'U' || kind == 'S' || kind == 'O') {
            std::string joined;
            for (auto item : a.attr("ravel")()) {
                // The blank keeps neighbouring numbers apart: the items "0.1" and "0.2" become
                // "0.1 0.2", where plain joining would give "0.10.2".
                if (!joined.empty()) joined += ' ';
                joined += text(item);
            }
            // An object array counts as texts only if each item is str or bytes. One other item,
            // say a float among strings, hands the whole array to numpy, which converts it or
            // raises.
            if (kind == 'O')
                for (auto item : a.attr("ravel")())
                    if (!PyUnicode_Check(item.ptr()) && !PyBytes_Check(item.ptr()))
                        return np.attr("asarray")(a, py::arg("dtype") = np.attr("float64"));
            return vector_array(agents::numbers_of_text(joined, true));
        }
    }
    return np.attr("asarray")(v, py::arg("dtype") = np.attr("float64"));
}

// ---- the agent's calibration against peer evidence ----

struct Rows {
    // Owns the numbers that view_of lends out as a bare pointer.
    py::array_t<double> a;
    // A 0-d array has no shape(0) to ask for and counts as one row. Shape (2, 3) gives 2 rows and
    // size 6; a flat array of 6 numbers gives 6 rows and size 6.
    std::size_t rows() const { return a.ndim() == 0 ? 1 : static_cast<std::size_t>(a.shape(0)); }
    std::size_t size() const { return static_cast<std::size_t>(a.size()); }
};

// The c_style and forcecast flags ask for contiguous float64 in row order, which the raw data
// pointer in view_of relies on.
Rows rows_of(py::handle v) {
    return Rows{vk::host::ensure_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(v)};
}

// Borrows the data and copies nothing: the Rows must stay alive, and its array unchanged in size,
// for as long as the view is used.
agents::RowsView view_of(const Rows& r) {
    return agents::RowsView{r.a.data(), static_cast<std::size_t>(r.a.ndim()), r.rows(), r.size()};
}

// Prepares copies of the rows and the evidence as float64, lets calibrate_rows do the arithmetic
// on plain memory, then publishes the trust values on the registry and gives the copy back. Errors
// are thrown, not turned into the unadjusted rows; handle_peer_uncertainty does that for its own
// calls.
py::object calibrate_peer_probs(py::object self, py::handle probs, py::handle target_preds, py::handle self_attn,
                                py::handle attn_weights, double AEL) {
    py::module_ np = py::module_::import("numpy");
    // A copy: the caller's rows are never changed.
    py::array_t<double> calibrated = np.attr("array")(probs, py::arg("dtype") = np.attr("float64"), py::arg("copy") = true);
    if (calibrated.ndim() < 1) throw ValueError("the probability rows have no shape");
    // A single row of n probabilities becomes shape (1, n), since the code below needs two axes.
    // The end of the function undoes this for a caller who gave a flat array.
    if (calibrated.ndim() == 1) calibrated = py::array_t<double>(calibrated.attr("reshape")(1, -1));
    py::object pipe = pipeline_of(self);
    // Measured on the evidence as it was given, before as_numbers turns it into float64.
    const double anisotropy = pipe.attr("anisotropy_measurement")(attn_weights).cast<double>();
    Rows attn = rows_of(as_numbers(attn_weights));
    // The peer's targets as float32, as the peer's models give them.
    Rows target = rows_of(as_numbers(target_preds).attr("astype")(np.attr("float32")).attr("astype")(np.attr("float64")));
    // Kept as a flag of its own because missing local attention is passed on as an empty array,
    // which by its size alone could not be told from attention that was given but empty.
    const bool have_self = !self_attn.is_none();
    Rows local = have_self ? rows_of(self_attn) : Rows{py::array_t<double>(0)};

    (void)calibrated.mutable_unchecked<2>();  // two axes, or pybind11's error about them
    // The rows are worked on in C order (a copy of rows held otherwise, written back).
    py::array_t<double, py::array::c_style> work = np.attr("ascontiguousarray")(calibrated);
    // Filled by calibrate_rows through a reference, so the values gathered before an exception are
    // still here afterwards.
    std::vector<double> trusts;
    std::exception_ptr failed;
    try {
        agents::calibrate_rows(work.mutable_data(), static_cast<std::size_t>(work.shape(0)),
                               static_cast<std::size_t>(work.shape(1)), view_of(target), view_of(local), have_self,
                               view_of(attn), anisotropy, AEL, trusts);
    } catch (const ValueError&) {
        // The ValueError is held back so that the trust values already computed reach the registry
        // first. Other exceptions leave at once, without that step.
        failed = std::current_exception();
    }
    // The node's trust follows the rows, one row after the other.
    py::object node = self.attr("query_node");
    // Each value is assigned in turn through the attribute, so a setter sees them all and the last
    // one is what remains. With trusts 0.4 and 0.7 the registry ends at 0.7.
    for (double t : trusts) node.attr("peer_trust") = t;
    if (failed) std::rethrow_exception(failed);
    // ascontiguousarray returns the same object when the copy is already in C order, and then
    // there is nothing to write back. A Fortran-ordered input keeps its layout in the copy, so
    // there work is a second array and its results must be copied over.
    if (!work.is(calibrated)) np.attr("copyto")(calibrated, work);
    // Only a flat numpy array gets a flat result. A plain list of 3 numbers comes back with shape
    // (1, 3).
    if (py::isinstance<py::array>(probs) && py::reinterpret_borrow<py::array>(probs).ndim() == 1)
        return calibrated.attr("reshape")(-1);
    return calibrated;
}

// ---- the pipeline's calibration and the gates between the two ----

py::object process_peer_request(py::object self, py::object probs, py::handle target, py::handle attn, py::handle ids) {
    // The evidence is checked before the pipeline is touched, and one missing piece is enough to
    // return the caller's very object.
    if (probs.is_none() || target.is_none() || attn.is_none() || ids.is_none()) {
        io::print("[=] Cannot process peer request due to incomplete Missing samples, returning regular probs!");
        return probs;
    }
    return guarded([&] { return pipeline_of(self).attr("_calibrate_probs")(probs, target, attn, ids); },
                   [&](const Failure& f) {
                       io::print("[-] Error in peer request_processing: " + f.text);
                       return probs;
                   });
}

// Fills in and unwraps the two attention inputs, measures them with the pipeline, and lets
// peer_gate pick the calibration. Apart from an interrupt, a failure on the way is printed and the
// given rows are returned. A trust value that calibrate_peer_probs had already set by then stays
// set.
py::object handle_peer_uncertainty(py::object self, py::object probs, py::object target, py::object self_attn,
                                   py::object attn, py::object ids) {
    try {
        // Two levels are needed because an exception thrown inside a handler is not seen by the
        // other handlers of the same try. What rethrow_host_error throws from the inner handler is
        // sorted by the outer ones into interrupts and plain failures.
        try {
            py::object pipe = pipeline_of(self);
            // A list or numpy array of ids is announced to the classifier as embedded; other
            // forms, such as a text, are not.
            const bool embedded = PyList_Check(ids.ptr()) || py::isinstance<py::array>(ids);
            if (self_attn.is_none()) {
                py::tuple r(pipe.attr("model2").attr("predict")(ids, py::arg("embedded") = embedded));
                // Checked before indexing, as the local attention is taken from the third place of
                // the prediction.
                if (py::len(r) != 3) throw ValueError("the attention classifier's prediction is not a triple");
                self_attn = r[2];
            }
            // Attention may arrive as a tuple, of which the first item is used. The reassigned
            // values are what both calibrations receive further down.
            if (PyTuple_Check(attn.ptr())) attn = attn[py::int_(0)];
            if (PyTuple_Check(self_attn.ptr())) self_attn = self_attn[py::int_(0)];
            if (PyUnicode_Check(self_attn.ptr())) throw TypeError("the local attention weights are a text");
            // A bare text is wrapped into a numpy array of one string, so the measurements below
            // get an array. as_numbers later reads that same array through its branch for texts.
            if (PyUnicode_Check(attn.ptr())) {
                py::list one;
                one.append(attn);
                attn = py::module_::import("numpy").attr("array")(one);
            }
            const double similarity = pipe.attr("cosine_similarity")(attn, self_attn).cast<double>();
            const double anisotropy = pipe.attr("anisotropy_measurement")(attn).cast<double>();
            const double qvr = pipe.attr("QVR_Encoder")(attn).cast<double>();
            // The threshold is handed over as a function, so the pipeline's attribute is read only
            // if the gate asks for it.
            const std::optional<double> AEL = peer_gate(similarity, anisotropy, qvr, [&] {
                return pipe.attr("confidence_threshold").cast<double>();
            });
            // An empty result chooses the pipeline's calibration; a value chooses the agent's own
            // and is passed to it as AEL. Both are called directly in C++, so a Python override of
            // process_peer_request or _calibrate_peer_probs does not take part here.
            if (!AEL) return process_peer_request(self, probs, target, attn, ids);
            return calibrate_peer_probs(self, probs, target, self_attn, attn, *AEL);
        } catch (py::error_already_set& e) {
            host::rethrow_host_error(e);
        }
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[= =] Error in uncertainty handling: ") + e.what());
        io::print_traceback(e);
    }
    return probs;
}

// ---- local peer memory ----

bool save_to_local_peer(py::object self, py::handle name, py::handle data) {
    return guarded(
        [&] {
            pipeline_of(self).attr("storage").attr("save_model_dict")(name, data);
            io::print("✅ Saved local peer presence: " + text(name));
            return true;
        },
        [](const Failure& f) {
            io::print("Save to local peer failed: " + f.text);
            return false;
        });
}

// Each return is a pair, so callers can unpack it without a test. A message that is None or falsy,
// such as an empty dict, gives (None, None).
py::tuple external_peer_message(py::object self) {
    py::object m = self.attr("temporary_message");
    if (m.is_none() || !host::truth(m)) {
        io::print("[-] No viable messages");
        return py::make_tuple(py::none(), py::none());
    }
    try {
        py::object attn = m.attr("get")("attn_weights"), target = m.attr("get")("target_preds");
        // Only the attention weights are required. The target may still be None in the returned
        // pair, and a caller has to allow for that.
        if (attn.is_none()) {
            io::print("|| Invalid format of message, may be a Nonetype object...");
            return py::make_tuple(py::none(), py::none());
        }
        return py::make_tuple(attn, target);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        io::print("[-] Cant get external peer message: " + text(e.value()));
    }
    return py::make_tuple(py::none(), py::none());
}

// Adds the record's entries the pipeline's memory lacks; the keys it added.
std::vector<std::string> merge_absent(py::handle memory, py::handle record) {
    std::vector<std::string> added;
    for (auto kv : record.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
        // What the memory already holds wins. Memory {a: 1} merged with record {a: 9, b: 2}
        // becomes {a: 1, b: 2}, and only "b" is returned.
        if (memory.contains(pair[0])) continue;
        // Entries go in one at a time without rollback, so those added before a failure stay. A
        // later merge simply skips them as present.
        memory[pair[0]] = pair[1];
        added.push_back(text(pair[0]));
    }
    return added;
}

// Works in two stages with different outcomes: a Python error while asking the store gives False,
// whereas trouble during the merge is printed and still gives True. True therefore does not mean
// that entries were added; it also covers a store with no peer record.
bool sync_with_local_peer(py::object self, py::handle memory_name) {
    py::object pipe;
    bool exists = false;
    py::object record;
    std::size_t count = 0;
    try {
        pipe = pipeline_of(self);
        py::object storage = pipe.attr("storage");
        exists = host::truth(storage.attr("memory_exists")(self.attr("memory_name"), py::arg("type") = "Peer"));
        if (exists) {
            record = storage.attr("memory_retrieval")(pipe.attr("memory_name"), py::arg("type_func") = "Peer",
                                                     py::arg("verbose") = false);
            // Taking the length is also a test: a record without one, such as None, raises here
            // and ends in the False branch.
            count = py::len(record);
            io::print("|| Retrieved memory, Samples: " + std::to_string(count));
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        io::print("Local peer sync failed: " + text(e.value()));
        io::print("|| Memory Exist: False");
        return false;
    }
    try {
        if (exists && count > 0) {
            io::print("[=] Syncing with local peer memory data...");
            py::object memory = pipe.attr("memory");
            // A record that is no mapping (or whose merge fails) is asked of the peer instead.
            std::optional<std::string> problem;
            try {
                // Thrown as a C++ TypeError, which the second handler below turns into the reason
                // for asking the peer instead.
                if (!is_mapping(record)) throw TypeError("the stored peer record is a pair, not a mapping");
                merge_absent(memory, record);
            } catch (py::error_already_set& e) {
                if (!ordinary(e)) throw;
                problem = text(e.value());
            } catch (const TypeError& e) {
                problem = e.what();
            }
            if (problem) {
                io::print("|| Using sync memory function because of " + *problem +
                          " problem in regular syncing using value in items.");
                // The one place where the memory_name argument is used; the store calls above take
                // the name from attributes.
                py::object answer = self.attr("sync_memory_with_agent")(temporary_id(self), memory_name);
                // The peer's answered mapping fills the keys this memory lacks.
                if (is_mapping(answer)) {
                    auto added = merge_absent(memory, answer);
                    io::print("|| Merged from the peer: " + std::to_string(added.size()) + " memories");
                }
            }
            // The number is the size of the stored record, not of what was added: a record of 10
            // entries with 8 already known prints 10.
            io::print("✅ Synced with local peer: " + std::to_string(count) + " memories");
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        io::print("[-] Failed converting and syncing with peer, but memory exist is assured.");
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        io::print("[-] Failed converting and syncing with peer, but memory exist is assured.");
    }
    return true;
}

// ---- the entry ----

// The admission of the peer a request is served for. The in-device peer is
// this agent's own stored record, not a connection: the registry admits it
// without the per-identity rate limit, which would otherwise decide by the
// number of queries of the last minute whether a query's rows are calibrated
// (the same text would get other rows whenever the bucket was empty). A
// registry the host replaced is asked through its own method.
bool admit_peer(py::handle self, py::handle who, bool device) {
    py::object registry = self.attr("query_node");
    // An exact type comparison, not isinstance: a Python subclass of QueryNode may override the
    // admission method, so it takes the path through the attribute below.
    if (device && py::type::of(registry).is(py::type::of<QueryNode>())) {
        QueryNode& q = registry.cast<QueryNode&>();
        // The host object is converted while the GIL is held, because the lambda on the next line
        // runs without it and must not touch Python objects.
        NodeRef n = host_node(who);
        return host::nogil([&] { return q.establish_peer_nodes(n, false); });
    }
    return host::truth(registry.attr("_establish_peer_nodes")(who));
}

// The peer assistance's host side, for one call on the agent `self` (GIL held).
struct HostPeerAssist final : PeerAssistHost {
    // The call's arguments, held by reference count so they live as long as this port. The methods
    // below add them to the evidence, which is why assist_with_peer need not carry them.
    py::object self, probs, self_attn, ids;

    // Rows and the peer served stay the very host objects; evidence members
    // are read as values (None as none).
    static Value held(py::object v) { return Value(host::wrap(std::move(v))); }
    static Value value(py::handle v) { return host::to_value(v); }
    // A host pair as evidence (a pair of another length is no evidence).
    static PeerEvidence evidence(py::handle pair) {
        PeerEvidence ev;
        // With a wrong length the flag stays false and attn and target keep their defaults, so the
        // reader must look at pair before using them.
        ev.pair = py::len(pair) == 2;
        if (ev.pair) ev.attn = value(pair[py::int_(0)]), ev.target = value(pair[py::int_(1)]);
        return ev;
    }

    bool sync_local_peer() override { return sync_with_local_peer(self, self.attr("memory_name")); }
    Value temporary_id() override { return held(bind::temporary_id(self)); }
    std::string text_of(const Value& v) override { return text(host::from_value(v)); }
    std::string memory_name_text() override { return text(self.attr("memory_name")); }
    bool admit(const Value& who, bool device) override { return admit_peer(self, host::from_value(who), device); }
    // A Python error from the store passes through to the caller here, unlike in
    // external_evidence, which turns it into a refusal.
    PeerEvidence stored_evidence() override {
        return evidence(pipeline_of(self).attr("storage").attr("memory_retrieval")(
            self.attr("memory_name"), py::arg("type_func") = "Peer", py::arg("verbose") = false));
    }
    PeerEvidence external_evidence() override {
        try {
            // Called through the attribute, so an override on the Python side supplies the
            // message.
            return evidence(self.attr("get_external_peer_message")());
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            PeerEvidence ev;
            // Carries the error's text as the reason for refusal, with pair left as PeerEvidence
            // sets it by default.
            ev.refused = text(e.value());
            return ev;
        }
    }
    Value through_uncertainty(const Value& target, const Value& attn) override {
        return held(handle_peer_uncertainty(self, probs, host::from_value(target), self_attn, host::from_value(attn), ids));
    }
    Value processed(const Value& target) override {
        // Goes through the Python attribute, so an override of process_peer_request is honoured on
        // this path.
        return held(self.attr("process_peer_request")(probs, host::from_value(target), self_attn, ids));
    }
    void report_failure(const std::string& reason) override {
        self.attr("report_failure")(agent_identity(self), "processing", py::arg("reason") = reason);
    }
    // The bool is dropped: a failed save is printed by save_to_local_peer and does not change the
    // rows being returned.
    void save(const Value& rows) override { save_to_local_peer(self, self.attr("memory_name"), host::from_value(rows)); }
};

}  // namespace

void def_peer_assistance(Class& c) {
    c.def("_handle_peer_agent_request", [](py::object self, py::object probs, py::object self_attn,
                                           py::object input_ids, py::object type, py::handle agreement) {
        HostPeerAssist port;
        port.self = self, port.probs = probs, port.self_attn = self_attn, port.ids = input_ids;
        // A type that is not a str, the default None included, is passed on as an empty kind
        // instead of raising.
        const std::string kind = PyUnicode_Check(type.ptr()) ? text(type) : std::string();
        // probs goes in wrapped as the same host object, so when it comes back unadjusted the
        // caller receives the very object it gave.
        return host::from_value(assist_with_peer(port, HostPeerAssist::held(probs), kind, host::truth(agreement)));
    }, py::arg("probs"), py::arg("self_attn_weights"), py::arg("input_ids"), py::arg("type") = py::none(),
       py::arg("agreement") = false,
       "Probability rows adjusted with peer evidence ('DevicePeer': the stored peer record, 'ExternalPeer': the "
       "last external message); the given rows on every refusal or failure.");
    c.def("handle_peer_uncertainty", [](py::object self, py::object probs, py::object target, py::object self_attn,
                                        py::object attn, py::object ids) {
        return handle_peer_uncertainty(self, probs, target, self_attn, attn, ids);
    }, py::arg("probs"), py::arg("target_preds"), py::arg("self_attn_weights"), py::arg("attn_weights"),
       py::arg("input_ids"),
       "The pipeline's calibration when the peer's attention is similar and good, else the agent's own.");
    // input_ids is accepted for the sake of the signature and ignored. AEL is converted first, so
    // a value that cannot be read as a number fails before any row is copied.
    c.def("_calibrate_peer_probs", [](py::object self, py::object probs, py::object target, py::object self_attn,
                                      py::object attn, py::handle, py::handle AEL) {
        return calibrate_peer_probs(self, probs, target, self_attn, attn, host::float_like(AEL, "AEL"));
    }, py::arg("probs"), py::arg("target_preds"), py::arg("self_attn_weights"), py::arg("attn_weights"),
       py::arg("input_ids"), py::arg("AEL"),
       "A copy of the rows with the class each peer target row points at raised and renormalised; sets the "
       "registry's peer_trust (in [0, 1]).");
    c.def("process_peer_request", [](py::object self, py::object probs, py::object target, py::object attn,
                                     py::object ids) { return process_peer_request(self, probs, target, attn, ids); },
          py::arg("probs"), py::arg("target_preds"), py::arg("attn_weights"), py::arg("input_ids"),
          "The pipeline's calibration of the rows with peer evidence; the rows themselves when evidence is missing.");
    c.def("save_to_local_peer", [](py::object self, py::handle name, py::handle data) {
        return save_to_local_peer(self, name, data);
    }, py::arg("memory_name"), py::arg("data"), "Stores data as the local peer presence; False when that failed.");
    c.def("get_external_peer_message", [](py::object self) { return external_peer_message(self); },
          "The (attention weights, target predictions) of the last external peer message, or (None, None).");
    c.def("sync_with_local_peer", [](py::object self, py::handle name) { return sync_with_local_peer(self, name); },
          py::arg("memory_name"),
          "Copies the stored peer record's entries the prediction memory lacks; False when the store could not "
          "be asked.");
}

}  // namespace vk::agents::bind
