/*
 * Decides whether the vote over the per-sample records ends the call, and writes the titled
 * results as text. vote_stage announces the vote when no ensemble is needed, settles it when the
 * models agree on a known label above the threshold, and otherwise returns Undecided with the
 * disagreement worked out. display_lines relies on display_from_records having accepted the same
 * records, since it reads their texts without checking again.
 */
#include "roads/advanced_vote.hpp"

#include <string>

#include "core/console.hpp"
#include "core/pyfmt.hpp"
#include "prediction/display.hpp"

namespace vk::roads {
namespace adv = prediction::advanced;

namespace {
std::string percent(double v) { return pyfmt::format(v, ".1%"); }
}  // namespace

VoteResult vote_stage(PipelineLink& link, CallContext& ctx, const VoteStage& s) {
    const adv::Vote& v = *s.vote;
    VoteResult r;
    const double th = link.confidence_threshold();
    const bool unknown = adv::is_unknown(v.label);
    if (!s.need_ensemble) {
        r.end = VoteEnd::Announced;
        io::print("[=] Getting Results...");
        // The first record is read without a check, so this branch needs at least one record.
        const adv::Record& first = s.records->front();
        // An out-of-range record counts as agreement, so the calibration line is not printed for
        // it.
        const bool first_agrees = first.kind == adv::RecordKind::OutOfRange || first.models_agree;
        if (!first_agrees && s.transformer_in_use())
            io::print("[=] Calibrating confidence around frequent Transformer confidence distributions: " +
                      percent(adv::results_confidence(*s.records, v.voted_confidence)));
        io::print("[=] Displaying Test Performance Results....");
        if (s.has_titles) s.show_results();
        // A confidence equal to the threshold counts as certain here, whereas the agreed ending
        // below needs more than the threshold.
        if (unknown || v.voted_confidence < th) {
            // An unknown label is announced as such; its confidence stays the vote's own.
            r.unknown = unknown;
            io::print("\n[⚠️] Frequent predicted label is " + (unknown ? std::string("Unknown") : adv::label_text(v.label)) +
                      " with uncertain confidence: " + percent(v.voted_confidence) +
                      ". Consider more consistent data for the model to learn from.");
        } else {
            io::print("\n[🎯] Frequent Predicted label: " + adv::label_text(v.label) +
                      " || With Certain Confidence: " + percent(v.voted_confidence));
        }
        return r;
    }
    if (v.models_agreement && v.voted_confidence > th && !unknown) {
        r.end = VoteEnd::Agreed;
        io::print("[>] Agreement count: " + std::to_string(v.agreement_counts) +
                  ", Both models agree frequently on predicted label: " + adv::label_text(v.label));
        io::print("\n[🎯] Proper Confidence of Final chosen label for input: " + adv::label_text(v.label) +
                  " || Confidence: " + percent(v.voted_confidence));
        return r;
    }
    // The agreement is fetched only on this undecided path, and a value already in the context is
    // used as it is. Either source can tell of a disagreement: the vote over existing records, or
    // the pipeline's agreement while the transformer takes part.
    if (!ctx.agreement) ctx.agreement = link.agreement();
    const bool pipe_agreement = *ctx.agreement;
    // A pipeline without an attention classifier has one model: nothing to disagree with.
    r.disagreement = link.has_attention_classifier() &&
                     ((!s.records->empty() && !v.models_agreement) || (!pipe_agreement && s.transformer_in_use()));
    if (r.disagreement)
        io::print("\n[⚠️] Disagreement detected between MLP and Transformer predictions. Usig calibrated "
                  "probabilities for final decision.");
    return r;
}

// One record without text labels refuses the whole list. A missing transformer prediction is
// accepted, but one that is present without text is not. An empty list passes.
bool display_from_records(const std::vector<adv::Record>& records) {
    for (const adv::Record& r : records) {
        if (r.kind != adv::RecordKind::Titled || !r.predicted || !r.predicted->text() || !r.mlp_prediction.text())
            return false;
        if (r.trans_prediction && !r.trans_prediction->text()) return false;
    }
    return true;
}

std::string display_lines(const std::vector<adv::Record>& records, const std::vector<std::string>& titles) {
    namespace display = prediction::display;
    display::Capture lines;
    display::banner();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const adv::Record& r = records[i];
        // Samples are numbered from 1 while titles are indexed from 0; there must be a title for
        // each record.
        display::sample_title(i + 1, titles[i]);
        display::final_line(r.models_agree, *r.predicted->text(), r.confidence);
        display::mlp_line(*r.mlp_prediction.text(), r.mlp_confidence);
        if (r.trans_prediction && !r.trans_prediction->text()->empty())
            display::transformer_line(*r.trans_prediction->text(), r.trans_confidence, r.mlp_confidence);
    }
    return lines.take();
}

}  // namespace vk::roads
