// The advanced prediction's per-sample work in plain C++: the dense network's
// class repair, the decision threshold, one fused record per title (or per
// feature row when the request has no titles), the dense-network-only
// rebuild, the vote over the records and its announcement. The stages that
// call the pipeline live in bind_advanced.cpp; everything here runs on arrays
// and labels and takes no lock (the pipeline's calibration is reached through
// its link, which takes the GIL for a host pipeline).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "prediction/decision.hpp"
#include "prediction/display.hpp"

namespace vk::prediction::advanced {

// Probability rows: a matrix of samples x classes (a vector is one row).
struct Rows {
    const double* p = nullptr;
    std::int64_t rows = 0, cols = 0;

    Rows() = default;
    explicit Rows(const NdView& v);
    const double* row(std::int64_t i) const;  // IndexError outside
    NdView view() const { return NdView(p, {rows, cols}); }
};

// The rows of a probability array as a matrix (a vector is one row, a
// number one row of one column); ValueError naming `what` beyond two axes.
Mat rows_matrix(const NdView& v, const char* what);

// The decision threshold 0.5 + (confidence threshold + mean error count) / 2,
// kept within [0, 1]; an empty tally counts 0.
double decision_threshold(double confidence_threshold, const std::vector<double>& error_counts);

// Text of numbers as the request may carry them (a printed array): brackets
// removed, whitespace-separated numbers read as the host's float() reads them.
// A summarised print ("...") is refused, so no row is silently lost.
std::vector<double> numbers_from_text(std::string_view text);

enum class RecordKind {
    Titled,      // a title's fused record
    OutOfRange,  // a title whose dense-network class lies outside the classes
    Fused,       // a feature row's record without titles (the manager's fusion)
    DenseOnly,   // the dense-network-only rebuild
};

// One per-sample result. `sample` is the sample's position (its title's, when
// titled); the bind layer adds the title, the expected label and the keys of
// its kind.
struct Record {
    RecordKind kind = RecordKind::Titled;
    std::int64_t sample = 0;
    std::optional<Value> predicted;  // none: no label
    double confidence = 0.0;
    std::int64_t predicted_idx = 0;
    std::int64_t mlp_class = 0;
    Value mlp_prediction;
    double mlp_confidence = 0.0;
    bool models_agree = false;
    std::optional<Value> trans_prediction;  // the attention classifier took part
    double trans_confidence = 0.0;
    std::vector<TopPrediction> top, mlp_top;
    std::optional<std::vector<TopPrediction>> trans_top;
    std::string error;                  // OutOfRange
    std::optional<SampleFusion> fusion;  // Fused
};

// What the fusion of every sample reads.
struct SampleInputs {
    Rows mlp, target;
    std::vector<std::int64_t> target_classes;
    std::optional<Rows> trans, lstm;
    bool has_attention = false;  // attention weights were given
    Value attn_weights, input_ids;
    std::int64_t num_classes = 0;
    LabelOf label_of;
};

// What the titled fusion reads besides.
struct TitledInputs : SampleInputs {
    std::int64_t n_titles = 0;
    std::vector<std::string> title_texts;  // for the out-of-range line
    std::vector<std::int64_t> mlp_classes;
    bool need_ensemble = false;
    bool show_proba = false;
    std::int64_t top_k = 3;
};

// The records of a titled request and the class of the last valid sample
// (none when no sample was valid). The calibrated ensemble calibrates the
// decision target once per call, then each fused row.
struct TitledResult {
    std::vector<Record> records;
    std::optional<std::int64_t> final_class;
    // The last valid sample's fused row, models-agree flag and confidence.
    std::optional<NdArray> final_probs;
    bool final_agreement = false;
    double final_confidence = 0.0;
};
TitledResult fuse_titles(const TitledInputs& in, PipelineLink* pipeline);

// The records of a request without titles: the manager's fusion of each feature
// row, the dense network's rows in the dense position and, when `attention_leads`,
// one record per row of the attention classifier.
struct UntitledInputs : SampleInputs {
    std::vector<std::int64_t> lstm_classes;  // the recurrent model's class of each row
    bool attention_leads = false;
};
std::vector<Record> fuse_rows(const UntitledInputs& in, PipelineLink* pipeline);

// The dense-network-only records: each row's class, an index at or above the
// label count (or outside the classes) clamped to the best known class of its
// row. ValueError when no class is known.
std::vector<Record> dense_only(const Rows& mlp, const std::vector<std::int64_t>& classes, std::int64_t num_classes,
                               std::int64_t n_labels, const LabelOf& label_of);

// The vote over the records: the label met most often (the first met among
// equals), the most frequent confidence among its voters (the first met among
// equals), the last voter's confidence and the voters' agreement.
struct Vote {
    std::optional<Value> label;
    double voted_confidence = 0.0;
    double confidence = 0.0;
    std::int64_t agreement_counts = 0;
    bool models_agreement = false;
};
Vote vote(const std::vector<Record>& records);  // ValueError for none

// The attention classifier's confidence of a record as the results stage reads it.
double attention_confidence(const Record& r);
// The results stage's confidence: the vote's and the most frequent attention
// confidence (the first met among equals), averaged.
double results_confidence(const std::vector<Record>& records, double voted_confidence);

// A label names no known class: none, or a text beginning with "unknown" in any case.
bool is_unknown(const std::optional<Value>& label);

// The label as the announcement writes it.
std::string label_text(const std::optional<Value>& label);

}  // namespace vk::prediction::advanced
