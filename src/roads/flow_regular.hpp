// The regular flow's final decision (the prediction manager's
// regular_prediction_method, after its records and report): the first
// record's answer, decided again from the pipeline's hybrid prediction when
// the dense network and the attention classifier disagreed on it, printed as
// the verdict, and handed back to the first record when that record was sure.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "models/attention.hpp"
#include "models/transformer.hpp"
#include "prediction/background.hpp"
#include "prediction/flows.hpp"

namespace vk::roads {

// What the decision reads of the first record.
struct RegularFirst {
    std::string label;          // its predicted label as text (an integer label as its decimal text)
    double confidence = 0.0;
    bool models_agree = true;   // a record without the key agrees
};

struct RegularChoice {
    // Decided again from the hybrid prediction's rows: the label, the mean
    // probability and the class; otherwise the first record's answer stands.
    bool recalibrated = false;
    Value label;
    double confidence = 0.0;
    std::int64_t index = 0;
    // The first record was sure (above the confidence threshold): it takes the answer.
    bool write_back = false;
};

// ---- the titled attention pass
// The regular flow reads only the class rows of the attention classifier's
// pass over its titles: the pass keeps no attention weights (heads x steps x
// steps numbers per title).

// The options of such a pass: not training, dropout 0.1 (unused then),
// padding id 0 and the call's QVR score.
attention::ForwardOptions titled_pass_options(std::optional<double> qvr);
// The class rows of one pass over the embedded rows `x`, or over the token
// ids when there are none. The caller holds the classifier's lock.
Mat titled_pass_rows(Transformer& t, const NdArray* x, const attention::IdBatch* ids,
                     const attention::ForwardOptions& o);

// The same pass on a thread of its own (prediction/background.hpp), under the
// classifier's lock taken there: the embedded rows first when given, the token
// ids after an ordinary failure. Not to be moved once made.
class AttentionAside {
public:
    AttentionAside(Transformer& t, std::optional<NdArray> x, attention::IdBatch ids, attention::ForwardOptions o);
    AttentionAside(const AttentionAside&) = delete;
    AttentionAside& operator=(const AttentionAside&) = delete;
    // The rows, once the pass is done (its failure rethrown). Once only.
    Mat rows();

private:
    attention::ForwardOptions o_;
    std::optional<NdArray> x_;
    attention::IdBatch ids_;
    std::optional<prediction::Background<Mat>> run_;  // last: reads the members above
};

// ---- the final decision
// `hybrid` asks the pipeline's hybrid prediction for the call's rows (only
// on a disagreement). `num_classes` bounds the classes the rows may choose,
// `labels` names them.
RegularChoice regular_choice(PipelineLink& pipe, const RegularFirst& first, const std::function<Value()>& hybrid,
                             std::int64_t num_classes, const prediction::LabelTable& labels);

}  // namespace vk::roads
