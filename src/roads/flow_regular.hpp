// The regular flow (the prediction manager's regular_prediction_method): its
// steps over the pipeline link, the flows' FlowHost and the manager's
// RegularHost; its titled attention pass; and its final decision: the first
// record's answer, decided again from the pipeline's hybrid prediction when
// the dense network and the attention classifier disagreed on it, printed as
// the verdict, and handed back to the first record when that record was sure.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "models/attention.hpp"
#include "models/transformer.hpp"
#include "prediction/background.hpp"
#include "prediction/flows.hpp"
#include "roads/flow_steps.hpp"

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

// ---- the whole flow
// What the caller gave regular_prediction_method, as it gave it.
struct RegularCall {
    Value titles, label_map, rules, X, y, batch_size;
    bool show_proba = false;
    std::int64_t top_k = 3;
    bool use_transformer = true;
};

// The attention classifier's pass over a flow's input: the input (the titles'
// token ids for titles), its class rows and attention weights as the pass gave
// them, or `aside`: the pass runs on a thread of its own.
struct AttentionRows {
    Value input_ids, trans_probs, attn_weights;
    bool aside = false;
};

// The dense network's rows of a flow's feature rows: as it gave them (the
// manager's steps are handed that value) and read as a matrix.
struct DenseRows {
    Value probs;
    Mat rows;
};

// What the regular flow takes from the manager beside its FlowHost steps: the
// steps over the host's models and records (the manager keeps the call's
// encoding, its attention pass and its records between them).
class RegularHost {
public:
    virtual ~RegularHost() = default;
    // The token ids of the prepared texts (title_ids), kept for a later encoding of the same titles.
    virtual Value text_ids(const Value& datasets) = 0;
    // Whether an attention input is a list or an array (then taken as vectors).
    virtual bool vectors(const Value& input_ids) = 0;
    // Whether the attention classifier takes part: asked for (`use_transformer`)
    // and the pipeline holds a vocabulary with entries (read either way).
    virtual bool attention_in_use(bool use_transformer) = 0;
    // The attention classifier's pass (model2) over the input, or over the
    // titles' token ids when titles are given; a titled pass may run on a
    // thread of its own (PassAside) while the flow goes on.
    virtual AttentionRows attention(const Value& input_ids, const Value& titles, bool embedded) = 0;
    // The class rows of the pass, once it is done (a pass run aside gives its
    // calling thread's products back to the pool); nullopt without a pass.
    virtual std::optional<Mat> attention_rows() = 0;
    // Fits the vectoriser on the titles while the pipeline has none (initialize_fitting).
    virtual void ensure_vectoriser(const Value& titles) = 0;
    // The predicting dense network's rows of X (forward(X, y=y)); ValueError
    // for rows of other than two axes.
    virtual DenseRows dense_rows(const Value& X, const Value& y) = 0;
    // The batch's anisotropy (anisotropy_measurement); nullopt for None.
    virtual std::optional<double> anisotropy(const Value& input_ids) = 0;
    // The titled records begun from the dense answers (title, expected label,
    // the dense parts; with `with_attention` their shape holds the attention
    // classifier's ranked list too), and each title's text as the report shows
    // it. A sequence may yield fewer titles than its length: one text per title yielded.
    virtual std::vector<prediction::TitleText> begin_records(const Value& titles,
                                                              const std::vector<prediction::DenseAnswer>& dense,
                                                              bool show_proba, bool with_attention) = 0;
    // The pipeline's calibration of the dense rows toward their classes (_calibrate_probs).
    virtual Mat batch_calibration(const DenseRows& dense, const std::vector<std::int64_t>& classes,
                                  const Value& input_ids) = 0;
    // The begun records finished from the titled records, then the titles a
    // user corrected answered with the label taught.
    virtual void finish_records(const std::vector<prediction::TitledRecord>& records) = 0;
    // The manager's penalty of the dense rows (calibration_penalized_check).
    virtual Value penalized_rows(const DenseRows& dense, const std::vector<std::int64_t>& classes) = 0;
    // The record of a sample without a title: its fusion, titled "Unknown".
    virtual void add_sample_record(const Value& outcome) = 0;
    // The first record's confidence, the result display (display_hybrid_results),
    // the first record's label and agreement as the decision reads them after
    // it (its confidence is the one read before), and the decision handed back to it.
    virtual double first_confidence() = 0;
    virtual void display(const Value& X, const Value& input_ids, std::int64_t final_class_idx, std::int64_t top_k,
                         bool verbose) = 0;
    virtual RegularFirst first_answer() = 0;
    virtual void write_back(const RegularChoice& c) = 0;
};

// The regular flow after its opening line: the call's titles and label map
// shown on the pipeline, its rows prepared (and trained on, unless they are
// the trained models' own), the attention pass and the dense rows, one record
// per title (or per sample without titles), the report, the display and the
// final decision. The records stay with the host.
void regular_flow(PipelineLink& pipe, FlowHost& flow, RegularHost& host, const RegularCall& call);

}  // namespace vk::roads
