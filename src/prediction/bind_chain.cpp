// The decision chain of the advanced prediction: one branch refines an
// uncertain vote (peer help, stored peer output, hybrid re-evaluation, the
// dynamic ensemble, the calibration penalty, the robust simple pass, a plain
// re-vote), the shared re-vote reduces the branch's probabilities to a label,
// a high confidence is blended with the pipeline's performance and the
// decision is announced. Then the in-device peer gives a second opinion, and
// the finish chooses between the two. The services are reached through the
// host objects' own methods, so stand-ins work as well as the library's.
#include "prediction/bind_chain.hpp"

#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/host/arrays.hpp"
#include "core/host/fallback.hpp"
#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "core/host/registry.hpp"
#include "core/pyfmt.hpp"
#include "pipeline/pipeline.hpp"
#include "prediction/chain.hpp"
#include "roads/chain_close.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vk::prediction::bind {
namespace {
namespace ch = vk::prediction::chain;

std::string str_of(py::handle v) { return host::utf8_pass(py::str(v)); }
std::string percent(double v) { return pyfmt::format(v, ".1%"); }

double threshold_of(py::handle pipe) {
    return host::float_like(pipe.attr("confidence_threshold"), "confidence_threshold");
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// The number of samples the vote counts over: the feature rows', else the
// probabilities'; never more rows than the probabilities hold (a branch's one
// fused row is one vote, not a batch's count of rows it does not have).
py::object sample_count(const ChainCall& c, py::handle probs) {
    py::object shape = py::module_::import("numpy").attr("shape")(probs);
    const std::int64_t rows = py::len(shape) > 1 ? host::int_like(shape[py::int_(0)], "rows") : 1;
    if (!c.X.is_none()) return py::int_(std::min<std::int64_t>(static_cast<std::int64_t>(py::len(c.X)), rows));
    return py::int_(rows);
}

// A single probability row as a one-row matrix: the vote reads rows.
py::object as_rows(py::handle probs) {
    return py::module_::import("numpy").attr("atleast_2d")(probs);
}

// The label of a class index: the reverse map's entry, else "unknown_" and the index.
py::object label_of(const ChainCall& c, std::int64_t idx) {
    py::int_ key(idx);
    if (PyDict_CheckExact(c.reverse_map.ptr())) {
        PyObject* v = PyDict_GetItemWithError(c.reverse_map.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::str("unknown_" + std::to_string(idx));
    }
    if (c.reverse_map.contains(key)) return c.reverse_map[key];
    return py::str("unknown_" + std::to_string(idx));
}

// The manager's vote over `probs`, its index clamped to a known class.
struct Voted {
    std::int64_t index = 0;
    double confidence = 0.0;
};
Voted voted(const ChainCall& c, py::handle probs) {
    py::object r = c.me.attr("_get_voted_results")(as_rows(probs), c.reverse_map, sample_count(c, probs));
    py::object idx = r[py::int_(0)], conf = r[py::int_(1)];
    Voted v{host::int_like(idx, "the voted index"), conf.is_none() ? 0.0 : host::float_like(conf, "the voted confidence")};
    const auto n_labels = static_cast<std::int64_t>(py::len(c.reverse_map));
    if (v.index >= n_labels) {
        host::BorrowedNd p = host::borrow_nd(probs, "probabilities");
        const ch::Clamp k = host::nogil([&] { return ch::clamp_index(v.index, v.confidence, p.view, n_labels); });
        if (k.clamped) {
            io::print("[⚠️] Clamping " + std::to_string(v.index) + " → " + std::to_string(k.index));
            v.index = k.index;
            v.confidence = k.confidence;
        }
    }
    return v;
}

// The shared last step of the branches: the decision becomes the vote over `probs`.
void revote(ChainCall& c, py::handle probs) {
    const Voted v = voted(c, probs);
    c.final_idx = v.index;
    c.voted_label = label_of(c, v.index);
    c.voted_confidence = v.confidence;
}

ch::BranchInputs branch_inputs(const ChainCall& c) {
    ch::BranchInputs in;
    in.disagreement = c.disagreement;
    in.voted_confidence = c.voted_confidence;
    in.threshold = threshold_of(c.pipe);
    in.models_agreement = c.models_agreement;
    in.use_transformer = c.use_transformer;
    in.need_ensemble = c.need_ensemble;
    in.has_attention = !c.attn_weights.is_none();
    in.autonomous = host::truth(c.pipe.attr("autonomous"));
    if (c.disagreement) {
        in.need_peer = !c.models_agreement && c.use_transformer &&
                       host::float_like(c.pipe.attr("peer_assistance_threshold"), "peer_assistance_threshold") > 0.3;
    } else {
        in.pipeline_agreement = c.pipeline_agreement ? *c.pipeline_agreement : host::truth(c.pipe.attr("agreement"));
        if (py::len(c.results) == 0) throw IndexError("list index out of range");
        py::object first = c.results[py::int_(0)];
        py::object agree = py::none();
        if (PyDict_CheckExact(first.ptr())) {
            if (PyObject* v = PyDict_GetItemString(first.ptr(), "models_agree")) agree = py::reinterpret_borrow<py::object>(v);
        } else if (PyDict_Check(first.ptr())) {
            agree = first.attr("get")("models_agree");
        }
        if (!agree.is_none()) in.first_models_agree = host::truth(agree);
    }
    return in;
}

// Peer help through the pipeline's peer menu. The network may ask the menu to
// make the pipeline interactive; the cascade keeps the flag its caller set, so
// a service-driven call never ends up waiting at the console.
void peer_assistance(ChainCall& c) {
    io::print("|| Uncertain advanced prediction, requesting peer assistance if allowed...");
    py::object autonomous = c.pipe.attr("autonomous");
    c.final_probs = c.pipe.attr("_handle_distributed_connections")(c.final_probs, c.attn_weights, c.input_ids,
                                                                   c.agreement);
    if (host::truth(c.pipe.attr("autonomous")) != host::truth(autonomous)) c.pipe.attr("autonomous") = autonomous;
    revote(c, c.final_probs);
}

void stored_peer(ChainCall& c) {
    if (c.agreement.is_none()) c.agreement = py::bool_(false);
    io::print("[||] Iniating local peer output search in database for best output...");
    c.final_probs = c.pipe.attr("distribution")
                        .attr("_handle_peer_agent_request")(c.final_probs, c.attn_weights, c.input_ids,
                                                            "type"_a = "DevicePeer", "agreement"_a = c.agreement);
    revote(c, c.final_probs);
}

// Whether the classifier's input is embedded: a classifier branch ran on it, or
// it is the sequence rows made from feature rows (floats of three axes), which a
// request of rows alone hands on. Read as token ids, those fail.
bool embedded_input(const ChainCall& c, py::handle input) {
    if (c.use_embedded) return true;
    if (!py::isinstance<py::array>(input)) return false;
    auto a = py::reinterpret_borrow<py::array>(input);
    return a.ndim() == 3 && a.dtype().kind() == 'f';
}

void hybrid(ChainCall& c) {
    const bool low = !c.confidence.is_none() && host::float_like(c.confidence, "confidence") < threshold_of(c.pipe);
    io::print(low ? "\n[⚠️] Low confidence detected, but both models don't agree. Using calibrated probabilities for "
                    "final decision to ensure robustness."
                  : "[🎯] Stable confidence established, But both Models doesnt Agree, Re-evaluating...");
    c.final_probs = c.pipe.attr("hybrid_prediction")(c.rules, c.input_ids, c.dataset, "X"_a = c.X, "y"_a = c.y,
                                                     "use_embedded"_a = embedded_input(c, c.input_ids));
    revote(c, c.final_probs);
}

void dynamic_ensemble(ChainCall& c) {
    io::print("\n[⚠️] Uncertain confidence and disagreement detected. Using ensemble method for final decision.");
    py::object input_forward = c.sequence_ids.is_none() ? c.input_ids : c.sequence_ids;
    py::object r = c.pipe.attr("ensemble").attr("predict_ensemble")(input_forward, c.X, c.y, "method"_a = "dynamic",
                                                                    "embedded"_a = embedded_input(c, input_forward));
    c.final_probs = r[py::int_(0)];
    revote(c, c.final_probs);
}

void penalty(ChainCall& c) {
    const std::int64_t predicted_idx = ch::most_frequent(c.target_classes);
    py::object penalised = c.me.attr("calibration_penalized_check")(c.target_probs, predicted_idx);
    // The check scales the decision target in place; the second opinion starts from it too.
    if (!penalised.is_none()) c.target_probs = penalised;
    c.final_probs = c.target_probs;
    revote(c, c.target_probs);
}

// The probabilities whose entropy the robust branch reads: the fused rows,
// else the dense network's.
py::object entropy_source(const ChainCall& c) { return c.final_probs.is_none() ? c.mlp_probs : c.final_probs; }

// The robust branch: the simple pass answers when the signals are poor.
std::optional<py::tuple> robust(ChainCall& c) {
    ch::RobustSignals s;
    s.voted_confidence = c.voted_confidence;
    s.models_agreement = c.models_agreement;
    host::BorrowedNd probs = host::borrow_nd(entropy_source(c), "probabilities");
    s.mean_entropy = host::nogil([&] { return ch::mean_normalized_entropy(probs.view); });
    if (!c.trans_probs.is_none()) {
        double m = 0.5;
        if (!c.attn_weights.is_none()) {
            m = host::float_like(py::module_::import("numpy").attr("mean")(c.attn_weights), "attention mean");
            s.attn_quality = ch::attention_quality(m);
        } else {
            s.attn_quality = 0.5;
        }
        s.anisotropy = host::float_like(c.pipe.attr("anisotropy_measurement")(m), "anisotropy");
    } else {
        s.attn_quality = threshold_of(c.pipe);
        // The library's pipeline always has the measure (replaced or not); a
        // stand-in without one gives the middle score.
        s.anisotropy = py::isinstance<pipeline::Pipeline>(c.pipe) || py::hasattr(c.pipe, "anisotropy_measurement")
                           ? host::float_like(c.pipe.attr("anisotropy_measurement")(c.input_ids), "anisotropy")
                           : 0.5;
    }
    if (!ch::use_simple_pass(s)) {
        revote(c, entropy_source(c));
        return std::nullopt;
    }
    io::print("\n[⚡] Condition is poorly unviable to handle agreement. Using robust prediction method for better "
              "reliability.");
    // The call's rules (and its feature rows when it has no titles) let the simple pass answer.
    const bool titled = !c.titles.is_none() && py::len(c.titles) > 0;
    py::object r = c.me.attr("simple_pass_prediction")(
        c.pipe, "titles"_a = c.titles, "label_map"_a = c.label_map, "rules"_a = c.rules,
        "X"_a = titled ? py::object(py::none()) : c.X, "X_raw"_a = c.X, "y"_a = c.y, "show_proba"_a = c.show_proba,
        "top_k"_a = c.top_k);
    py::object label = r[py::int_(0)], conf = r[py::int_(1)];
    if (!label.is_none()) {
        const std::string shown = conf.is_none() ? str_of(conf) : percent(host::float_like(conf, "confidence"));
        io::print("\n[🎯] Robust prediction result: " + str_of(label) + " with confidence " + shown);
        return py::make_tuple(c.results, label, conf);
    }
    c.confidence = conf;  // the simple pass failed: the decision stays
    return std::nullopt;
}

// The decision's label as the close reads it.
roads::ShownLabel shown_label(py::handle label) {
    return {label.is_none(), is_text(label), str_of(label)};
}

void announce(ChainCall& c) {
    const double th = threshold_of(c.pipe);
    if (roads::announce_decision(shown_label(c.voted_label), c.voted_confidence, th)) c.voted_label = py::str("Unknown");
}

}  // namespace

std::optional<py::tuple> decision_chain(ChainCall& c) {
    host::ExplainedTexts own(c.texts);
    switch (ch::select_branch(branch_inputs(c))) {
        case ch::Branch::PeerAssistance: peer_assistance(c); break;
        case ch::Branch::StoredPeer: stored_peer(c); break;
        case ch::Branch::Hybrid: hybrid(c); break;
        case ch::Branch::Ensemble: dynamic_ensemble(c); break;
        case ch::Branch::Penalty: penalty(c); break;
        case ch::Branch::Robust:
            if (auto early = robust(c)) return early;
            break;
        case ch::Branch::Revote:
            io::print("\n[🎯] Using initial Regular final prediction as final decision.");
            revote(c, c.final_probs);
            break;
    }
    c.voted_confidence = roads::calibrated_decision(c.voted_confidence, c.performance_score);
    announce(c);
    return std::nullopt;
}

void second_opinion(ChainCall& c) {
    host::ExplainedTexts own(c.texts);
    host::on_ordinary_error(
        [&] {
            py::object probs = c.pipe.attr("distribution")
                                   .attr("_handle_peer_agent_request")(c.target_probs, c.attn_weights, c.input_ids,
                                                                       "type"_a = "DevicePeer",
                                                                       "agreement"_a = c.agreement);
            const Voted v = voted(c, probs);
            c.sec_label = label_of(c, v.index);
            c.sec_confidence = ch::second_opinion_boost(v.confidence, c.performance_score);
            const bool admitted = PyList_Check(c.results.ptr()) && py::len(c.results) > 0 &&
                                  PyDict_Check(py::object(c.results[py::int_(0)]).ptr());
            if (!admitted) {
                io::print("[!] No prediction in results cache are found!");
                return;
            }
            io::print("========== Second Prediction Initiative ==========");
            io::print("[⚡] My Second Prediction: " + str_of(c.sec_label));
            io::print("[⚡] Confidence: " + percent(c.sec_confidence));
            // Only the second opinion's keys: the record keeps its own sample's decision.
            py::object first = c.results[py::int_(0)];
            first["sec_predicted"] = c.sec_label;
            first["sec_confidence"] = c.sec_confidence;
            first["sec_index"] = v.index;
        },
        [&](const std::exception& e) {
            io::print(std::string("[!] Error initiating second prediction in Advanced prediction method: ") + e.what() +
                      " ");
            py::object first = c.results[py::int_(0)];
            first["sec_predicted"] = c.voted_label;
            first["sec_confidence"] = c.voted_confidence;
            first["sec_index"] = c.final_idx ? py::object(py::int_(*c.final_idx)) : py::object(py::none());
        });
}

py::object final_label(py::handle pipe, py::object voted_label, py::handle voted_confidence, py::handle sec_label,
                       double sec_confidence, std::int64_t correct, std::int64_t sec_correct) {
    const bool has_second = !sec_label.is_none() && !(is_text(sec_label) && py::len(sec_label) == 0);
    const bool second = roads::second_opinion_wins(
        shown_label(voted_label),
        [&] {
            std::string conf;
            host::on_ordinary_error(
                [&] { conf = pyfmt::format(host::float_like(voted_confidence, "confidence"), ".2%"); },
                [&](const std::exception&) { conf = str_of(voted_confidence); });
            return conf;
        },
        has_second ? std::optional<std::string>(str_of(sec_label)) : std::nullopt, sec_confidence, correct,
        sec_correct, [&] { return !pipe.is_none() && host::truth(pipe.attr("autonomous")); },
        [&] { return threshold_of(pipe); });
    return second ? py::reinterpret_borrow<py::object>(sec_label) : voted_label;
}

}  // namespace vk::prediction::bind

// For the tests: the chain and the second opinion from a given decision state,
// so each branch can be reached at its exact boundary.
VK_BIND_SUPPORT(_testing_decision_chain) {
    namespace b = vk::prediction::bind;
    py::module_ t = py::reinterpret_borrow<py::module_>(m.attr("_testing"));
    t.def(
        "decision_chain",
        [](py::object manager, py::object pipeline, py::dict state, bool second) {
            b::ChainCall c;
            c.me = manager;
            c.pipe = pipeline;
            auto get = [&](const char* k) { return state.contains(k) ? py::object(state[k]) : py::object(py::none()); };
            auto flag = [&](const char* k) { return vk::host::truth(get(k)); };
            c.results = get("results");
            c.voted_label = get("voted_label");
            c.voted_confidence = vk::host::float_like(get("voted_confidence"), "voted_confidence");
            c.confidence = get("confidence");
            c.models_agreement = flag("models_agreement");
            c.disagreement = flag("disagreement");
            c.final_probs = get("final_probs");
            c.agreement = get("agreement");
            c.target_probs = get("target_probs");
            if (!c.target_probs.is_none())
                for (py::handle i : py::module_::import("numpy").attr("argmax")(c.target_probs, "axis"_a = -1).attr(
                         "ravel")())
                    c.target_classes.push_back(vk::host::int_like(i, "class"));
            c.trans_probs = get("trans_probs");
            c.attn_weights = get("attn_weights");
            c.sequence_ids = get("sequence_ids");
            c.input_ids = get("input_ids");
            c.mlp_probs = get("mlp_probs");
            c.use_embedded = flag("use_embedded");
            c.need_ensemble = flag("need_ensemble");
            c.use_transformer = flag("use_transformer");
            c.dataset = get("dataset");
            c.X = get("X");
            c.y = get("y");
            c.rules = get("rules");
            c.titles = get("titles");
            c.label_map = get("label_map");
            c.show_proba = flag("show_proba");
            if (state.contains("reverse_map")) c.reverse_map = state["reverse_map"];
            c.texts = get("texts");
            if (state.contains("pipeline_agreement")) c.pipeline_agreement = flag("pipeline_agreement");
            if (state.contains("performance_score"))
                c.performance_score = vk::host::float_like(state["performance_score"], "performance_score");
            py::dict out;
            std::optional<py::tuple> early = b::decision_chain(c);
            out["early"] = early ? py::object(*early) : py::object(py::none());
            if (second && !early) b::second_opinion(c);
            out["voted_label"] = c.voted_label;
            out["voted_confidence"] = c.voted_confidence;
            out["confidence"] = c.confidence;
            out["final_idx"] = c.final_idx ? py::object(py::int_(*c.final_idx)) : py::object(py::none());
            out["final_probs"] = c.final_probs;
            out["sec_label"] = c.sec_label;
            out["sec_confidence"] = c.sec_confidence;
            return out;
        },
        "manager"_a, "pipeline"_a, "state"_a, "second"_a = false,
        "Runs the decision chain (and, with second, the second opinion) from the given state; returns the decision.");
    t.def("final_label", &b::final_label, "pipeline"_a, "voted_label"_a, "voted_confidence"_a, "sec_label"_a,
          "sec_confidence"_a, "correct"_a, "sec_correct"_a, "The finish's choice between the two opinions.");
}
