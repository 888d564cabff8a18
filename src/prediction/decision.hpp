// Turning model outputs into decisions: the per-sample fusion of the dense
// network, the attention classifier, the recurrent model and the calling
// flow's reference distribution into one record, and the vote of a batch.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::prediction {

// The label of a class index (the reverse label map's entry), nullopt when the map has none.
using LabelOf = std::function<std::optional<Value>(std::int64_t)>;
// The label shown for a class: its entry, else "unknown_" and the index.
Value label_or_unknown(const LabelOf& label_of, std::int64_t cls);

// The decision for one sample. `is_valid` false is the error form: the dense
// network's class lay outside the classes (`error` says so) and only
// predicted (none), confidence, mlp_class, predicted_idx, models_agree and
// final_probs (the whole dense matrix) are meaningful.
struct SampleFusion {
    bool is_valid = true;
    std::optional<Value> predicted;
    std::int64_t predicted_idx = 0;
    double confidence = 0.0;
    std::int64_t mlp_class = 0;
    Value mlp_prediction;
    double mlp_confidence = 0.0;
    std::optional<std::int64_t> trans_class;
    std::optional<Value> trans_prediction;
    std::optional<double> trans_confidence;
    std::optional<std::int64_t> lstm_class;
    std::optional<double> lstm_confidence;
    bool models_agree = false;
    NdArray final_probs;
    std::string error;
};

// What the fusion of sample i reads. Arrays are borrowed for the call; the
// reference class and the recurrent class of sample i are read when needed.
struct FusionInputs {
    std::int64_t i = 0;
    NdView mlp_probs, target_probs;
    std::function<std::int64_t()> target_class;          // element i of the reference classes
    std::function<ClassTargets()> target_classes;        // all of them (for the calibration)
    std::optional<NdView> trans_probs, lstm_probs;
    std::function<std::optional<std::int64_t>()> lstm_class;  // element i of the recurrent classes, if given
    bool has_attention = false;                          // attention weights were given
    Value attn_weights, input_ids;                       // handed to the calibration as given
    std::int64_t num_classes = 0;                        // 0: the dense matrix's column count
    bool need_ensemble_method = false;
    LabelOf label_of;
    double eps = 1e-8;
};

// One sample's decision. The calibrated ensemble (need_ensemble_method) calls
// the pipeline's calibration twice and takes class and confidence from its
// fused row; otherwise the rule-based selection decides, each branch giving
// class, row and confidence of one source. Errors other than an out-of-range
// dense class reach the caller.
SampleFusion fuse_sample(const FusionInputs& in, PipelineLink* pipeline);

// The vote over the first n rows: each row votes for its largest entry (the
// first of equals), the most voted class wins (the smallest among equals), and
// the confidence is the most frequent of the winners' row maxima (the first met
// among equals). ValueError when n < 1, IndexError beyond the rows.
std::pair<std::int64_t, double> vote(const NdView& probs, std::int64_t n);

// Position of the largest of n values, the first of equals (NaN counts as the
// largest, as the host's argmax has it). ValueError for none.
std::size_t argmax(const double* v, std::size_t n);

}  // namespace vk::prediction
