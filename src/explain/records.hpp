// The records of the explanation module: the explanation of one decision, the
// entry of the decision history, the explanation of the recurrent model's
// uncertainty report and the summaries the history queries give. Free-form
// values (texts, labels, attention weights as the caller gave them) are kept as
// Values and come back unchanged.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fields.hpp"
#include "core/value.hpp"

namespace vk::explain {

// Words or terms cut out of texts (UTF-8; a lone surrogate of the text keeps its
// three-byte form), shown to the host as a list of str.
struct WordList {
    std::vector<std::string> items;
};

// One model's part of a decision.
struct ModelVerdict {
    Value label;
    double confidence = 0.0;
    std::int64_t cls = 0;

    static constexpr auto fields() {
        using S = ModelVerdict;
        return std::tuple{field("label", &S::label), field("confidence", &S::confidence), field("class", &S::cls)};
    }
};

// The attention classifier's part, with its focus words and attention weights.
struct TransformerVerdict {
    Value label;
    double confidence = 0.0;
    std::int64_t cls = 0;
    WordList attention_words;
    Value attention_weights;

    static constexpr auto fields() {
        using S = TransformerVerdict;
        return std::tuple{field("label", &S::label), field("confidence", &S::confidence), field("class", &S::cls),
                          field("attention_words", &S::attention_words),
                          field("attention_weights", &S::attention_weights)};
    }
};

// The explanation of one uncertainty report of the recurrent engine.
struct LstmExplanation {
    double mc_confidence = 0.0;
    double gate_stability = 0.0;
    double gate_uncertainty = 0.0;
    double overall = 0.0;
    std::pair<double, double> interval{0.0, 0.0};
    double mc_std = 0.0;
    Value dominant_label;
    double dominant_prob = 0.0;
    Value label_confidence;

    static constexpr auto fields() {
        using S = LstmExplanation;
        return std::tuple{field("mc_confidence", &S::mc_confidence),   field("gate_stability", &S::gate_stability),
                          field("gate_uncertainty", &S::gate_uncertainty), field("overall", &S::overall),
                          field("interval", &S::interval),             field("mc_std", &S::mc_std),
                          field("dominant_label", &S::dominant_label), field("dominant_prob", &S::dominant_prob),
                          field("label_confidence", &S::label_confidence)};
    }
};

// The geometric signature of a text's TF-IDF row.
struct GeometricFeatures {
    double anisotropy = 0.0;
    double qvr = 0.0;
    WordList dominant_features;
    double feature_energy = 0.0;

    static constexpr auto fields() {
        using S = GeometricFeatures;
        return std::tuple{field("anisotropy", &S::anisotropy), field("QVR", &S::qvr),
                          field("dominant_features", &S::dominant_features),
                          field("feature_energy", &S::feature_energy)};
    }
};

// The explanation of one decision.
struct ExplanationDetails {
    Value input_text;
    Value final_label;
    double final_confidence = 0.0;
    std::int64_t final_class = 0;
    ModelVerdict mlp;
    TransformerVerdict transformer;
    std::optional<LstmExplanation> lstm;
    GeometricFeatures geometric_features;
    bool agreement = false;
    std::optional<double> anisotropy;
    std::optional<double> attention_quality;

    static constexpr auto fields() {
        using S = ExplanationDetails;
        return std::tuple{field("input_text", &S::input_text),
                          field("final_label", &S::final_label),
                          field("final_confidence", &S::final_confidence),
                          field("final_class", &S::final_class),
                          field("mlp", &S::mlp),
                          field("transformer", &S::transformer),
                          field("lstm", &S::lstm),
                          field("geometric_features", &S::geometric_features),
                          field("agreement", &S::agreement),
                          field("anisotropy", &S::anisotropy),
                          field("attention_quality", &S::attention_quality)};
    }
};

// A local date and time, to the microsecond (shown to the host as a datetime).
struct LocalTime {
    std::int64_t micros = 0;  // since the epoch
    static LocalTime now();
    // The host's str() of the datetime: "YYYY-MM-DD HH:MM:SS[.ffffff]" in local time.
    std::string text() const;
};

// When a record was made: the module's own local time, or the value a host
// record carried.
struct Stamp {
    std::optional<LocalTime> local;
    Value given;
};

// The details of a history record: the module's own, or the value a host
// record carried. Shared with the caller that received them.
struct DetailsRef {
    std::shared_ptr<const ExplanationDetails> own;
    Value given;
};

// One entry of the decision history.
struct DecisionRecord {
    Stamp timestamp;
    Value input;
    Value prediction;
    double confidence = 0.0;
    Value explanation;
    DetailsRef details;

    static constexpr auto fields() {
        using S = DecisionRecord;
        return std::tuple{field("timestamp", &S::timestamp),   field("input", &S::input),
                          field("prediction", &S::prediction), field("confidence", &S::confidence),
                          field("explanation", &S::explanation), field("details", &S::details)};
    }
};

// One entry of the history listing: a recent decision and its position in the window.
struct DecisionSummary {
    std::int64_t id = 0;
    Stamp timestamp;
    Value input;
    Value prediction;
    double confidence = 0.0;

    static constexpr auto fields() {
        using S = DecisionSummary;
        return std::tuple{field("id", &S::id), field("timestamp", &S::timestamp), field("input", &S::input),
                          field("prediction", &S::prediction), field("confidence", &S::confidence)};
    }
};

// A prediction whose confidence lies below the uncertainty threshold.
struct UncertainPrediction {
    Value text;
    Value prediction;
    Value confidence;
    Value attention_quality;

    static constexpr auto fields() {
        using S = UncertainPrediction;
        return std::tuple{field("text", &S::text), field("prediction", &S::prediction),
                          field("confidence", &S::confidence), field("attention_quality", &S::attention_quality)};
    }
};

}  // namespace vk::explain
