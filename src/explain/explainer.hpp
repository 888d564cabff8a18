// The explanation module: explains each decision of the weighted ensemble from
// the two models' rows and the attention weights, keeps the decision history,
// and reads the pipeline (labels, its anisotropy measure, the final confidence)
// through the pipeline link.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "explain/records.hpp"

namespace vk::explain {

// What the module reads of one uncertainty report of the recurrent engine: the
// last values of its sequences, and its label shares (label, share) in order.
struct LstmReportView {
    double mc_confidence = 0.0, gate_uncertainty = 0.0, overall = 0.0;
    double interval_low = 0.0, interval_high = 0.0, mc_std = 0.0;
    std::optional<std::vector<std::pair<Value, double>>> shares;
    Value label_confidence;  // the report's mapping, unchanged (None when absent)
};

// One model's class and confidence for the explained row.
struct Verdict {
    std::int64_t cls = 0;
    double confidence = 0.0;
};

// One decision to explain.
struct DetailsArgs {
    Value input_text;
    Verdict mlp, transformer;
    Value attn_value;                    // the attention weights as given (None when absent)
    std::optional<NdArray> attn;         // the same as numbers, when given
    std::optional<LstmReportView> lstm;  // the recurrent engine's report, when given
};

class Explainer {
public:
    // `str` gives the host's text of a value (labels in the explanation text).
    Explainer(PipelinePtr pipeline, std::function<std::string(const Value&)> str)
        : pipeline_(std::move(pipeline)), str_(std::move(str)) {}

    PipelinePtr pipeline() const { return pipeline_.get(); }
    void set_pipeline(PipelinePtr p) { pipeline_.set(std::move(p)); }

    std::atomic<double> uncertainty_threshold{0.2};
    std::atomic<std::int64_t> buffer_size{10};
    std::atomic<bool> supervised_learning{true};

    // The final class and the consensus confidence of two models' verdicts.
    std::pair<std::int64_t, double> final_output(const Verdict& mlp, const Verdict& trans, const NdArray* attn);
    // How focused and decisive the attention is (0.5 without attention).
    double attention_quality(const NdArray* attn);
    LstmExplanation lstm_explanation(const LstmReportView& r) const;
    // Explains one decision: its record, a plain explanation text, one history entry.
    std::pair<ExplanationDetails, std::string> prediction_details(const DetailsArgs& a);

    std::vector<DecisionRecord> history() const;
    // The explanation of the decision at position idx (negative: from the end).
    std::string explain_decision(std::int64_t idx) const;

private:
    PipelinePtr need() const;
    Value label_of(PipelineLink& p, std::int64_t cls) const;
    mutable std::mutex mu_;  // the history
    PipelineSlot pipeline_;
    std::function<std::string(const Value&)> str_;
    std::vector<DecisionRecord> history_;
};

}  // namespace vk::explain
