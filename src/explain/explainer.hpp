// The explanation module: explains each decision of the weighted ensemble from
// the two models' rows and the attention weights, keeps a bounded history of
// the decisions, answers queries on it and writes the texts a person reads. It
// reads the pipeline (labels, flags, its anisotropy measure and vectoriser, the
// attention classifier's own quality measure) through the pipeline link.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

// Attention weights as the caller gave them: their numbers, the object itself,
// and what the host sees of an object that is not an array (a nested list has
// no shape; its first element may have none either).
struct Attention {
    NdArray w;
    Value given;
    std::string shapeless;        // the object's type name when it has no shape, else empty
    std::string first_shapeless;  // the same for its first element
    bool first_is_sequence = false;  // that element is a list or tuple (no arithmetic on it)
};

// A text as the caller gave it, and its UTF-8 when it is a str.
struct InputText {
    Value value;
    std::optional<std::string> utf8;
    std::string kind;  // the host type's name
};

// One decision to explain.
struct DetailsArgs {
    InputText text;
    Verdict mlp, transformer;
    std::optional<Attention> attn;
    std::optional<LstmReportView> lstm;
    // Called for a shown decision whose final confidence is below 0.15, with
    // its record and explanation text (the console feedback).
    std::function<void(const ExplanationDetails&, const std::string&)> feedback;
};

// The three texts of one explanation.
struct ExplanationTexts {
    std::string explanation, verdict, comparison;
};

// What the confidence verdict reads of a decision.
struct ConfidenceInputs {
    double mlp = 0.0, transformer = 0.0;
    bool agreement = false;
    std::optional<double> attention_quality;  // none: no quality line
};

// A decision as the uncertainty report reads it.
struct UncertainInputs {
    double confidence = 0.0;
    // Read only for a decision below the threshold.
    std::function<UncertainPrediction()> entry;
};

// The decision history: the most recent records, oldest first; the oldest
// leaves first once the bound is reached.
struct History {
    static constexpr std::size_t max_items = 1000;
    std::mutex mu;
    std::deque<DecisionRecord> items;
};

// A list of host values the module keeps for the feedback steps and host code.
struct ValueList {
    std::mutex mu;
    std::vector<Value> items;
};

class Explainer {
public:
    // `str` gives the host's text of a value that is not held natively.
    Explainer(PipelinePtr pipeline, std::function<std::string(const Value&)> str)
        : pipeline_(std::move(pipeline)), str_(std::move(str)) {}

    PipelinePtr pipeline() const { return pipeline_.get(); }
    void set_pipeline(PipelinePtr p) { pipeline_.set(std::move(p)); }

    std::atomic<double> uncertainty_threshold{0.2};
    std::atomic<std::int64_t> buffer_size{10};
    std::atomic<bool> supervised_learning{true};
    const std::shared_ptr<History> history = std::make_shared<History>();
    const std::shared_ptr<ValueList> pending_queries = std::make_shared<ValueList>();
    const std::shared_ptr<ValueList> learned_from_feedback = std::make_shared<ValueList>();
    const std::shared_ptr<ValueList> feedback_buffer = std::make_shared<ValueList>();

    // ---- measures
    // The QVR score of an array (the optional kernel first; the pipeline's
    // confidence threshold for an input without rows).
    double qvr(const NdArray& x);
    // How unevenly the attention changes along its flattened weights: the
    // pipeline's measure when it has one, else the module's own; the pipeline's
    // confidence threshold for empty weights or on any error.
    double anisotropy(const Attention& a);
    // How focused and decisive the attention is: 0.5 for empty weights, the
    // classifier's own measure when there is one, else the module's; after an
    // error, two printed lines and the squashed QVR score of the weights.
    double attention_quality(const Attention& a);
    // The (at most three) words of the text the attention concentrates on.
    std::vector<std::string> attention_focus(const Attention* a, const InputText& text);
    // The geometric signature of a text's TF-IDF row.
    GeometricFeatures geometric_features(const Value& text);
    // The final class and the consensus confidence of two models' verdicts.
    std::pair<std::int64_t, double> final_output(const Verdict& mlp, const Verdict& trans, const Attention* attn);
    LstmExplanation lstm_explanation(const LstmReportView& r) const;

    // ---- texts
    // The explanation, the confidence verdict and the comparison of the two
    // most recent decisions.
    ExplanationTexts generate_explanation(const ExplanationDetails& d);
    // The banner around a text, as one block of lines.
    static std::string banner(std::string_view text);
    static std::string draw_bar(double value, std::int64_t max_width);

    // ---- history
    // Explains one decision: its record, its explanation text; the decision
    // joins the history (shown in banners when the pipeline asks for it).
    std::pair<std::shared_ptr<const ExplanationDetails>, std::string> prediction_details(const DetailsArgs& a);
    // The explanation of the decision at position idx (negative: from the end).
    Value explain_decision(std::int64_t idx) const;
    // The last `limit` decisions (the host's slice from -limit), each reported.
    std::vector<DecisionSummary> decision_history(std::int64_t limit) const;
    // The decision, when below the uncertainty threshold, reported.
    std::vector<UncertainPrediction> uncertain_predictions(const UncertainInputs& in) const;
    // How the confidence moved between two recorded decisions (IndexError
    // outside the history).
    std::string compare_decisions(std::int64_t idx1, std::int64_t idx2) const;
    std::string explain_confidence(const ConfidenceInputs& in) const;

    // The text of a value as the host's str() gives it.
    std::string as_text(const Value& v) const;

private:
    PipelinePtr need(const char* attr) const;
    Value label_of(PipelineLink& p, std::int64_t cls) const;
    PipelineSlot pipeline_;
    std::function<std::string(const Value&)> str_;
};

}  // namespace vk::explain
