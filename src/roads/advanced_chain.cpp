#include "roads/advanced_chain.hpp"

#include <algorithm>

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/pyfmt.hpp"
#include "prediction/chain.hpp"

namespace vk::roads {
namespace {
namespace ch = prediction::chain;

std::string percent(double v) { return pyfmt::format(v, ".1%"); }

// The number of samples the vote counts over: the feature rows', else the
// probabilities'; never more rows than the probabilities hold (a branch's one
// fused row is one vote, not a batch's count of rows it does not have).
std::int64_t sample_count(PipelineLink& link, const ChainState& s, const Value& probs) {
    const std::vector<std::int64_t> shape = link.shape_of(probs);
    const std::int64_t rows = shape.size() > 1 ? shape[0] : 1;
    if (!s.X.is_none()) return std::min(link.length_of(s.X), rows);
    return rows;
}

// The manager's vote over `probs`, its index clamped to a known class.
struct Voted {
    std::int64_t index = 0;
    double confidence = 0.0;
};
Voted voted(PipelineLink& link, ChainHost& h, const ChainState& s, const Value& probs) {
    const auto [index, confidence] = h.voted(probs, sample_count(link, s, probs));
    Voted v{index, confidence};
    const std::int64_t n_labels = h.label_count();
    if (v.index >= n_labels) {
        const NdArray p = link.numbers(probs, "probabilities");
        const ch::Clamp k = ch::clamp_index(v.index, v.confidence, p, n_labels);
        if (k.clamped) {
            io::print("[⚠️] Clamping " + std::to_string(v.index) + " → " + std::to_string(k.index));
            v.index = k.index;
            v.confidence = k.confidence;
        }
    }
    return v;
}

// The shared last step of the branches: the decision becomes the vote over `probs`.
void revote(PipelineLink& link, ChainHost& h, ChainState& s, const Value& probs) {
    const Voted v = voted(link, h, s, probs);
    s.final_idx = v.index;
    s.voted_label = h.label_of(v.index);
    s.voted_confidence = v.confidence;
}

ch::BranchInputs branch_inputs(PipelineLink& link, ChainHost& h, const ChainState& s) {
    ch::BranchInputs in;
    in.disagreement = s.disagreement;
    in.voted_confidence = s.voted_confidence;
    in.threshold = link.confidence_threshold();
    in.models_agreement = s.models_agreement;
    in.use_transformer = s.use_transformer;
    in.need_ensemble = s.need_ensemble;
    in.has_attention = !s.attn_weights.is_none();
    in.autonomous = link.autonomous();
    if (s.disagreement) {
        in.need_peer = !s.models_agreement && s.use_transformer && link.peer_assistance_threshold() > 0.3;
    } else {
        in.pipeline_agreement = s.pipeline_agreement ? *s.pipeline_agreement : link.agreement();
        in.first_models_agree = h.first_models_agree();
    }
    return in;
}

// Peer help through the pipeline's peer menu (which keeps the autonomous flag
// its caller set, so a service-driven call never ends up waiting at the console).
void peer_assistance(PipelineLink& link, ChainHost& h, ChainState& s) {
    io::print("|| Uncertain advanced prediction, requesting peer assistance if allowed...");
    s.final_probs = link.peer_menu(s.final_probs, s.attn_weights, s.input_ids, s.agreement);
    revote(link, h, s, s.final_probs);
}

void stored_peer(PipelineLink& link, ChainHost& h, ChainState& s) {
    if (s.agreement.is_none()) s.agreement = Value(false);
    io::print("[||] Iniating local peer output search in database for best output...");
    s.final_probs = link.device_peer_output(s.final_probs, s.attn_weights, s.input_ids, s.agreement);
    revote(link, h, s, s.final_probs);
}

// Whether the classifier's input is embedded: a classifier branch ran on it, or
// it is the sequence rows made from feature rows (floats of three axes), which a
// request of rows alone hands on. Read as token ids, those fail.
bool embedded_input(ChainHost& h, const ChainState& s, const Value& input) {
    return s.use_embedded || h.embedded_rows(input);
}

void hybrid(PipelineLink& link, ChainHost& h, ChainState& s) {
    const bool low = !s.confidence.is_none() && link.float_of(s.confidence, "confidence") < link.confidence_threshold();
    io::print(low ? "\n[⚠️] Low confidence detected, but both models don't agree. Using calibrated probabilities for "
                    "final decision to ensure robustness."
                  : "[🎯] Stable confidence established, But both Models doesnt Agree, Re-evaluating...");
    const HybridArgs args{s.rules, s.input_ids, s.dataset, s.X, s.y};
    s.final_probs = link.hybrid_prediction(args, embedded_input(h, s, s.input_ids));
    revote(link, h, s, s.final_probs);
}

void dynamic_ensemble(PipelineLink& link, ChainHost& h, ChainState& s) {
    io::print("\n[⚠️] Uncertain confidence and disagreement detected. Using ensemble method for final decision.");
    const Value input = s.sequence_ids.is_none() ? s.input_ids : s.sequence_ids;
    s.final_probs = link.ensemble_rows(input, s.X, s.y, "dynamic", Value(embedded_input(h, s, input)));
    revote(link, h, s, s.final_probs);
}

void penalty(PipelineLink& link, ChainHost& h, ChainState& s) {
    const std::int64_t predicted_idx = ch::most_frequent(s.target_classes);
    Value penalised = h.penalized(s.target_probs, predicted_idx);
    // The check scales the decision target in place; the second opinion starts from it too.
    if (!penalised.is_none()) s.target_probs = std::move(penalised);
    s.final_probs = s.target_probs;
    revote(link, h, s, s.target_probs);
}

// The probabilities whose entropy the robust branch reads: the fused rows,
// else the dense network's.
const Value& entropy_source(const ChainState& s) { return s.final_probs.is_none() ? s.mlp_probs : s.final_probs; }

// The robust branch: the simple pass answers when the signals are poor.
std::optional<EarlyAnswer> robust(PipelineLink& link, ChainHost& h, ChainState& s) {
    ch::RobustSignals sig;
    sig.voted_confidence = s.voted_confidence;
    sig.models_agreement = s.models_agreement;
    const NdArray probs = link.numbers(entropy_source(s), "probabilities");
    sig.mean_entropy = ch::mean_normalized_entropy(probs);
    if (!s.trans_probs.is_none()) {
        double m = 0.5;
        if (!s.attn_weights.is_none()) {
            m = h.mean_of(s.attn_weights);
            sig.attn_quality = ch::attention_quality(m);
        } else {
            sig.attn_quality = 0.5;
        }
        sig.anisotropy = link.anisotropy_of(Value(m));
    } else {
        sig.attn_quality = link.confidence_threshold();
        // A pipeline without the measure gives the middle score.
        sig.anisotropy = link.has_anisotropy_measurement() ? link.anisotropy_of(s.input_ids) : 0.5;
    }
    if (!ch::use_simple_pass(sig)) {
        revote(link, h, s, entropy_source(s));
        return std::nullopt;
    }
    io::print("\n[⚡] Condition is poorly unviable to handle agreement. Using robust prediction method for better "
              "reliability.");
    // The call's rules (and its feature rows when it has no titles) let the simple pass answer.
    ChainHost::SimplePass a;
    a.titles = s.titles;
    a.label_map = s.label_map;
    a.rules = s.rules;
    a.X = s.titled ? Value() : s.X;
    a.X_raw = s.X;
    a.y = s.y;
    a.show_proba = s.show_proba;
    a.top_k = s.top_k;
    auto [label, conf] = h.simple_pass(a);
    if (!label.is_none()) {
        const std::string shown = conf.is_none() ? std::string("None") : percent(link.float_of(conf, "confidence"));
        io::print("\n[🎯] Robust prediction result: " + h.shown(label).shown + " with confidence " + shown);
        return EarlyAnswer{std::move(label), std::move(conf)};
    }
    s.confidence = std::move(conf);  // the simple pass failed: the decision stays
    return std::nullopt;
}

}  // namespace

std::optional<EarlyAnswer> decision_chain(PipelineLink& link, ChainHost& h, ChainState& s) {
    switch (ch::select_branch(branch_inputs(link, h, s))) {
        case ch::Branch::PeerAssistance: peer_assistance(link, h, s); break;
        case ch::Branch::StoredPeer: stored_peer(link, h, s); break;
        case ch::Branch::Hybrid: hybrid(link, h, s); break;
        case ch::Branch::Ensemble: dynamic_ensemble(link, h, s); break;
        case ch::Branch::Penalty: penalty(link, h, s); break;
        case ch::Branch::Robust:
            if (auto early = robust(link, h, s)) return early;
            break;
        case ch::Branch::Revote:
            io::print("\n[🎯] Using initial Regular final prediction as final decision.");
            revote(link, h, s, s.final_probs);
            break;
    }
    s.voted_confidence = calibrated_decision(s.voted_confidence, s.performance_score);
    const double th = link.confidence_threshold();
    if (announce_decision(h.shown(s.voted_label), s.voted_confidence, th)) s.voted_label = Value("Unknown");
    return std::nullopt;
}

void second_opinion(PipelineLink& link, ChainHost& h, ChainState& s) {
    guarded(
        [&] {
            const Value probs = link.device_peer_output(s.target_probs, s.attn_weights, s.input_ids, s.agreement);
            const Voted v = voted(link, h, s, probs);
            s.sec_label = h.label_of(v.index);
            s.sec_confidence = ch::second_opinion_boost(v.confidence, s.performance_score);
            if (!h.second_opinion_admitted()) {
                io::print("[!] No prediction in results cache are found!");
                return;
            }
            io::print("========== Second Prediction Initiative ==========");
            io::print("[⚡] My Second Prediction: " + h.shown(s.sec_label).shown);
            io::print("[⚡] Confidence: " + percent(s.sec_confidence));
            // Only the second opinion's keys: the record keeps its own sample's decision.
            h.write_second(s.sec_label, s.sec_confidence, v.index);
        },
        [&](const Failure& f) {
            io::print("[!] Error initiating second prediction in Advanced prediction method: " + f.text + " ");
            h.write_second(s.voted_label, s.voted_confidence, s.final_idx);
        });
}

}  // namespace vk::roads
