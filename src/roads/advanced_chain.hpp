// The advanced cascade's decision chain, run after a vote that did not settle
// the answer: one branch refines the uncertain vote (peer help, stored peer
// output, hybrid re-evaluation, the dynamic ensemble, the calibration penalty,
// the robust simple pass, a plain re-vote), the shared re-vote reduces the
// branch's probabilities to a label, a high confidence is blended with the
// pipeline's performance and the decision is announced. Then the in-device
// peer gives a second opinion, and the finish chooses between the two.
// Plain C++ over the pipeline's port; the manager's replaceable steps and the
// call's records are reached through ChainHost.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "roads/chain_close.hpp"

namespace vk::roads {

// What the chain asks of one call besides its pipeline: the manager's steps
// (the library's own unless the host replaced them), the call's per-sample
// records as the host holds them, its reverse label map, and how the host
// reads the values the steps hand back.
struct ChainHost {
    virtual ~ChainHost() = default;

    // ---- the manager's steps
    // The manager's vote over probability rows (a single row as one row)
    // counting `samples`: the winning index and its confidence (0 for none).
    virtual std::pair<std::int64_t, double> voted(const Value& probs, std::int64_t samples) = 0;
    // The calibration penalty over the decision target with its most frequent
    // class (calibration_penalized_check); none when it gives none.
    virtual Value penalized(const Value& target, std::int64_t predicted_idx) = 0;
    // The simple pass over the call's titles, label map and rules (its feature
    // rows too when it has no titles): its label and confidence as it gave them.
    struct SimplePass {
        Value titles, label_map, rules, X, X_raw, y;
        bool show_proba = false;
        std::int64_t top_k = 3;
    };
    virtual std::pair<Value, Value> simple_pass(const SimplePass& a) = 0;

    // ---- the call's records and labels
    // The first record's "models_agree" (none when it has no such key, or is
    // no mapping); IndexError when there are no records.
    virtual std::optional<bool> first_models_agree() = 0;
    // Whether the records are a list whose first entry is a dict.
    virtual bool second_opinion_admitted() = 0;
    // Writes sec_predicted, sec_confidence and sec_index into the first record.
    virtual void write_second(const Value& label, double confidence, std::optional<std::int64_t> index) = 0;
    // The label of a class index (the reverse map's, else "unknown_<index>")
    // and the number of entries of the reverse map.
    virtual Value label_of(std::int64_t cls) = 0;
    virtual std::int64_t label_count() = 0;

    // ---- the host's reading of values (the rest through the pipeline link)
    // Whether a value is an array of floats of three axes (embedded sequence
    // rows), the mean of its numbers as numpy takes it, and a label's text as
    // the close reads it.
    virtual bool embedded_rows(const Value& v) = 0;
    virtual double mean_of(const Value& v) = 0;
    virtual ShownLabel shown(const Value& label) = 0;
};

// The working state of the chain, as the vote left it.
struct ChainState {
    // The decision: the voted label and confidence; the vote's own confidence.
    Value voted_label;
    double voted_confidence = 0.0;
    Value confidence;
    bool models_agreement = false, disagreement = false;
    // The fused row of the last valid titled sample (else the first record's
    // rows) and its models-agree flag.
    Value final_probs, agreement;
    Value target_probs, trans_probs, attn_weights, sequence_ids, input_ids, mlp_probs;
    std::vector<std::int64_t> target_classes;
    bool use_embedded = false, need_ensemble = false, use_transformer = false;
    Value dataset, X, y, rules, titles, label_map;
    bool titled = false;  // the call has titles
    bool show_proba = false;
    std::int64_t top_k = 3;
    double performance_score = 1.0;
    // The models' agreement the call's hybrid probabilities left (read from
    // the pipeline when not given).
    std::optional<bool> pipeline_agreement;
    std::optional<std::int64_t> final_idx;  // the latest re-vote's class
    // The second opinion.
    Value sec_label;
    double sec_confidence = 0.0;
};

// The robust branch's answer, when the simple pass gave a label: (label,
// confidence) as it gave them; the caller returns them with its records.
struct EarlyAnswer {
    Value label, confidence;
};

// Runs the one branch of the chain that the decision calls for, the blend and
// the announcement.
std::optional<EarlyAnswer> decision_chain(PipelineLink& link, ChainHost& host, ChainState& s);

// Asks the in-device peer for a second opinion and records it in the first
// per-sample record; its own errors are reported and the cascade's decision
// is recorded instead.
void second_opinion(PipelineLink& link, ChainHost& host, ChainState& s);

}  // namespace vk::roads
