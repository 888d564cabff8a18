// The host side of the advanced prediction's decision chain: the manager's
// steps (the library's own called directly, a host subclass's by name), the
// call's records and reverse label map, and the host's reading of the values
// the steps hand back. The chain itself is plain C++ (roads/advanced_chain.cpp).
#include "prediction/bind_chain.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/host/arrays.hpp"
#include "core/host/fallback.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/registry.hpp"
#include "core/host/values.hpp"
#include "core/pyfmt.hpp"
#include "prediction/bind_prediction.hpp"
#include "prediction/decision.hpp"
#include "roads/chain_close.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vk::prediction::bind {
namespace {

// Goes through Python's str(), so labels that are not text get a readable form too: None becomes
// "None" and 3 becomes "3".
std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }

// Read from the pipeline on each call rather than kept, so a threshold changed between calls is
// the one that counts.
double threshold_of(py::handle pipe) {
    return host::float_like(pipe.attr("confidence_threshold"), "confidence_threshold");
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// The decision's label as the close reads it.
roads::ShownLabel shown_label(py::handle label) { return {label.is_none(), is_text(label), str_of(label)}; }

py::module_ numpy() { return py::module_::import("numpy"); }

}  // namespace

// The handles share the caller's objects: `results_` is the caller's own list, which is how the
// entries set by write_second reach the caller.
HostChain::HostChain(py::object manager, py::object pipeline, py::object results, py::dict reverse_map)
    : me_(std::move(manager)), pipe_(std::move(pipeline)), results_(std::move(results)),
      reverse_map_(std::move(reverse_map)) {}

std::pair<std::int64_t, double> HostChain::voted(const Value& probs, std::int64_t samples) {
    // A single probability row as a one-row matrix: the vote reads rows.
    py::object rows = numpy().attr("atleast_2d")(host::from_value(probs));
    // Both arms yield a Python sequence of (index, confidence), so the reading below serves
    // either. In the direct arm the vote runs with the interpreter lock released over memory
    // borrowed from `rows`; `rows` and `p` must therefore outlive the call, and the cast to a
    // tuple waits until the lock is held again.
    py::object r = own_manager(me_) ? as_called([&] {
        host::BorrowedNd p = host::borrow_nd(rows, "probs");
        return py::cast(host::nogil([&] { return vote(p.view, samples); }));
    })
                                    : me_.attr("_get_voted_results")(rows, reverse_map_, samples);
    // Only the confidence may be None, which counts as 0.0; the index has no such fallback.
    py::object idx = r[py::int_(0)], conf = r[py::int_(1)];
    return {host::int_like(idx, "the voted index"),
            conf.is_none() ? 0.0 : host::float_like(conf, "the voted confidence")};
}

Value HostChain::penalized(const Value& target, std::int64_t predicted_idx) {
    return host::kept(penalized_rows(me_, host::from_value(target), py::int_(predicted_idx)));
}

std::pair<Value, Value> HostChain::simple_pass(const SimplePass& a) {
    // Looked up by name on the manager, so a subclass's override runs. All but the pipeline go by
    // keyword: an override has to keep these argument names, and its first two returned items are
    // taken as label and confidence.
    py::object r = me_.attr("simple_pass_prediction")(
        pipe_, "titles"_a = host::from_value(a.titles), "label_map"_a = host::from_value(a.label_map),
        "rules"_a = host::from_value(a.rules), "X"_a = host::from_value(a.X), "X_raw"_a = host::from_value(a.X_raw),
        "y"_a = host::from_value(a.y), "show_proba"_a = a.show_proba, "top_k"_a = a.top_k);
    py::object label = r[py::int_(0)], conf = r[py::int_(1)];
    return {host::kept(label), host::kept(conf)};
}

// Three answers: true, false, or nullopt when the first record has no "models_agree", holds None
// there, or is not a dict.
std::optional<bool> HostChain::first_models_agree() {
    if (py::len(results_) == 0) throw IndexError("list index out of range");
    py::object first = results_[py::int_(0)];
    py::object agree = py::none();
    // A plain dict is read directly; the pointer is borrowed, so a reference is taken at once. A
    // dict subclass is asked through its own `get`, which it may have overridden.
    if (PyDict_CheckExact(first.ptr())) {
        if (PyObject* v = PyDict_GetItemString(first.ptr(), "models_agree")) agree = py::reinterpret_borrow<py::object>(v);
    } else if (PyDict_Check(first.ptr())) {
        agree = first.attr("get")("models_agree");
    }
    if (agree.is_none()) return std::nullopt;
    return host::truth(agree);
}

bool HostChain::second_opinion_admitted() {
    // The order matters: the length is tested before item 0 is fetched. These are the conditions
    // write_second relies on, since it indexes the first record without a check.
    return PyList_Check(results_.ptr()) && py::len(results_) > 0 && PyDict_Check(py::object(results_[py::int_(0)]).ptr());
}

void HostChain::write_second(const Value& label, double confidence, std::optional<std::int64_t> index) {
    py::object first = results_[py::int_(0)];
    first["sec_predicted"] = host::from_value(label);
    first["sec_confidence"] = confidence;
    // The key is written even without an index, so a reader of the record finds None instead of a
    // missing key.
    first["sec_index"] = index ? py::object(py::int_(*index)) : py::object(py::none());
}

// The reverse map's entry, else "unknown_" and the index.
Value HostChain::label_of(std::int64_t idx) {
    py::int_ key(idx);
    if (PyDict_CheckExact(reverse_map_.ptr())) {
        // A null result means either no such key or a failed lookup, and only the pending Python
        // error tells them apart. Without that test a failure would pass for an unknown label; a
        // plain miss on index 7 gives "unknown_7".
        PyObject* v = PyDict_GetItemWithError(reverse_map_.ptr(), key.ptr());
        if (v) return host::kept(py::reinterpret_borrow<py::object>(v));
        if (PyErr_Occurred()) throw py::error_already_set();
        return Value("unknown_" + std::to_string(idx));
    }
    // A dict subclass supplies the label through its own item access. Membership is asked first so
    // that a defaultdict does not grow an entry for an index it lacks.
    if (reverse_map_.contains(key)) return host::kept(reverse_map_[key]);
    return Value("unknown_" + std::to_string(idx));
}

// The number of entries, not the highest index plus one: a map with keys 0 and 5 counts 2.
std::int64_t HostChain::label_count() { return static_cast<std::int64_t>(py::len(reverse_map_)); }

bool HostChain::embedded_rows(const Value& v) {
    py::object o = host::from_value(v);
    // Nothing is converted here: a nested list answers false however it is shaped. A float32 array
    // of shape (2, 8, 16) passes; an integer array or a 2-D one does not.
    if (!py::isinstance<py::array>(o)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    return a.ndim() == 3 && a.dtype().kind() == 'f';
}

double HostChain::mean_of(const Value& v) {
    // No axis is given, so the mean runs over every element and comes back as one number.
    return host::float_like(numpy().attr("mean")(host::from_value(v)), "attention mean");
}

roads::ShownLabel HostChain::shown(const Value& label) { return shown_label(host::from_value(label)); }

std::optional<py::tuple> run_decision_chain(PipelineLink& link, HostChain& h, roads::ChainState& s,
                                            py::handle results, py::object texts, bool second) {
    // Not used by name below: it has to stay in scope through both the chain and the second
    // opinion.
    host::ExplainedTexts own(std::move(texts));
    // An early answer returns before the second opinion, even when `second` is set, and hands back
    // the same `results` object it was given.
    if (auto early = roads::decision_chain(link, h, s))
        return py::make_tuple(results, host::from_value(early->label), host::from_value(early->confidence));
    if (second) roads::second_opinion(link, h, s);
    return std::nullopt;
}

py::object final_label(py::handle pipe, py::object voted_label, py::handle voted_confidence, py::handle sec_label,
                       double sec_confidence, std::int64_t correct, std::int64_t sec_correct) {
    // None and empty text both mean no second opinion. The length is asked of text only, because a
    // label such as the number 0 has none and still counts as an answer.
    const bool has_second = !sec_label.is_none() && !(is_text(sec_label) && py::len(sec_label) == 0);
    // The confidence text, the autonomous flag and the threshold are passed as callables, so each
    // is read only if the choice asks for it. A missing pipeline counts as not autonomous.
    const bool second = roads::second_opinion_wins(
        shown_label(voted_label),
        [&] {
            std::string conf;
            // A numeric confidence of 0.8734 is shown as "87.34%"; one that cannot be read as a
            // number falls back to its plain text instead of ending the call.
            host::on_ordinary_error(
                [&] { conf = pyfmt::format(host::float_like(voted_confidence, "confidence"), ".2%"); },
                [&](const std::exception&) { conf = str_of(voted_confidence); });
            return conf;
        },
        has_second ? std::optional<std::string>(str_of(sec_label)) : std::nullopt, sec_confidence, correct,
        sec_correct, [&] { return !pipe.is_none() && host::truth(pipe.attr("autonomous")); },
        [&] { return threshold_of(pipe); });
    // The label goes back as the caller's own object, not as the text made for the comparison;
    // `sec_label` is a bare handle, so returning it takes a new reference.
    return second ? py::reinterpret_borrow<py::object>(sec_label) : voted_label;
}

}  // namespace vk::prediction::bind

// For the tests: the chain and the second opinion from a given decision state,
// so each branch can be reached at its exact boundary.
VK_BIND_SUPPORT(_testing_decision_chain) {
    namespace b = vk::prediction::bind;
    namespace h = vk::host;
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def(
        "decision_chain",
        [](py::object manager, py::object pipeline, py::dict state, bool second) {
            // A key left out of `state` reads the same as one set to None, so a test need only
            // give the fields its branch looks at.
            auto get = [&](const char* k) { return state.contains(k) ? py::object(state[k]) : py::object(py::none()); };
            auto value = [&](const char* k) { return h::kept(get(k)); };
            auto flag = [&](const char* k) { return h::truth(get(k)); };
            vk::roads::ChainState c;
            c.voted_label = value("voted_label");
            c.voted_confidence = h::float_like(get("voted_confidence"), "voted_confidence");
            c.confidence = value("confidence");
            c.models_agreement = flag("models_agreement");
            c.disagreement = flag("disagreement");
            c.final_probs = value("final_probs");
            c.agreement = value("agreement");
            c.target_probs = value("target_probs");
            // One class per row, the position of its largest value: [[0.1, 0.9], [0.8, 0.2]] gives
            // 1 and 0. The ravel also turns the single scalar of a 1-D input into something that
            // can be looped over.
            if (!get("target_probs").is_none())
                for (py::handle i : py::module_::import("numpy").attr("argmax")(get("target_probs"), "axis"_a = -1).attr(
                         "ravel")())
                    c.target_classes.push_back(h::int_like(i, "class"));
            c.trans_probs = value("trans_probs");
            c.attn_weights = value("attn_weights");
            c.sequence_ids = value("sequence_ids");
            c.input_ids = value("input_ids");
            c.mlp_probs = value("mlp_probs");
            c.use_embedded = flag("use_embedded");
            c.need_ensemble = flag("need_ensemble");
            c.use_transformer = flag("use_transformer");
            c.dataset = value("dataset");
            c.X = value("X");
            c.y = value("y");
            c.rules = value("rules");
            c.titles = value("titles");
            c.titled = !get("titles").is_none() && py::len(get("titles")) > 0;
            c.label_map = value("label_map");
            c.show_proba = flag("show_proba");
            // Without an entry the map stays empty, and label_of then answers with "unknown_"
            // names.
            py::dict reverse_map;
            if (state.contains("reverse_map")) reverse_map = state["reverse_map"];
            // This field and the performance score are set only when given, so that otherwise the
            // state's own defaults stand.
            if (state.contains("pipeline_agreement")) c.pipeline_agreement = flag("pipeline_agreement");
            if (state.contains("performance_score"))
                c.performance_score = h::float_like(state["performance_score"], "performance_score");
            // Held in a local for the whole run, because the chain takes the link by reference.
            vk::PipelinePtr link = vk::need_pipeline(h::pipeline_link(pipeline), "confidence_threshold");
            b::HostChain host(manager, pipeline, get("results"), reverse_map);
            py::dict out;
            // The chain works on `c` in place, so the fields copied out below show the state it
            // left, whether or not it answered early.
            std::optional<py::tuple> early = b::run_decision_chain(*link, host, c, get("results"), get("texts"), second);
            out["early"] = early ? py::object(*early) : py::object(py::none());
            out["voted_label"] = h::from_value(c.voted_label);
            out["voted_confidence"] = c.voted_confidence;
            out["confidence"] = h::from_value(c.confidence);
            out["final_idx"] = c.final_idx ? py::object(py::int_(*c.final_idx)) : py::object(py::none());
            out["final_probs"] = h::from_value(c.final_probs);
            out["sec_label"] = h::from_value(c.sec_label);
            out["sec_confidence"] = c.sec_confidence;
            return out;
        },
        "manager"_a, "pipeline"_a, "state"_a, "second"_a = false,
        "Runs the decision chain (and, with second, the second opinion) from the given state; returns the decision.");
    t.def("final_label", &b::final_label, "pipeline"_a, "voted_label"_a, "voted_confidence"_a, "sec_label"_a,
          "sec_confidence"_a, "correct"_a, "sec_correct"_a, "The finish's choice between the two opinions.");
}
