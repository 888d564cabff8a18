// What the prediction flows (the regular flow and the simple pass) take from
// the prediction manager that runs them: whether the pipeline's models are
// trained and their rows of texts as trained, the manager's split, its label
// table of the call's label map and its fusion of one sample (a host
// subclass's own steps where it has them). The binding implements it over the
// manager object; the pipeline's steps and the reading of the host values the
// steps give back go through the pipeline link (core/pipeline_link.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "prediction/flows.hpp"

namespace vk::roads {

// What a flow asks the manager to prepare: its titles, label map, rules and
// the caller's rows and labels, the class count so far, the line printed when
// the rows are made from the titles, whether generated rows are split too, and
// whether, with the models kept, only the texts are made (their rows later,
// with rows_of_texts).
struct FlowRowsArgs {
    Value titles, label_map, rules, X, y;
    std::int64_t num_classes = 0;
    std::string automatic_line;
    bool split_generated = false;
    bool rows_later = false;
};

// The feature rows of a call, as the manager prepared them: generated from
// titles and rules when no rows are given, split into training and validation
// parts, labels made one-hot when they are not, and standardised with the
// training rows' statistics (see prepare_rows of the binding).
struct FlowRows {
    Value datasets, X_gen;
    bool keep_models = false;  // the rows are the trained models' own: no training step, no split
    Value X, y;                // what the models predict on
    Value X_raw;               // the same rows before standardisation
    Value X_train, y_train;    // what the training hook fits on
    bool split = false;
    bool rows_pending = false;  // X, X_raw and X_gen are still to be made from `datasets`
    std::int64_t num_classes = 0;
};

// One sample's inputs to the manager's fusion (_compute_sample_prediction), as
// the flow holds them.
struct SampleValues {
    Value mlp_probs, target_probs, target_idx, trans_probs, lstm_probs, lstm_idx, attn_weights, input_ids;
    std::int64_t num_classes = 0;
};

class FlowHost {
public:
    virtual ~FlowHost() = default;

    // ---- the manager's steps
    // Whether the pipeline's dense network has been trained and its TF-IDF
    // vectoriser fitted (the library's own classes only).
    virtual bool models_trained() = 0;
    // The texts data_preparation gives (the titles' texts, then the labels'),
    // and their rows under the vectoriser as fitted (float64, nothing refitted).
    virtual Value texts_as_trained(const Value& titles, const Value& label_map) = 0;
    virtual Value rows_of_texts(const Value& texts) = 0;
    // The manager's split (_prepare_train_val_split(X, y, min_val_per_class=5,
    // min_frac=0.1, max_frac=0.3)): X_train, X_val, y_train, y_val.
    virtual std::array<Value, 4> train_val_split(const Value& X, const Value& y) = 0;
    // The call's label map read into a table (class index -> label); its reverse
    // map is kept for the fusion step.
    virtual prediction::LabelTable labels(const Value& label_map) = 0;
    // The fusion of sample i, as the manager gives it (with the reverse map of
    // the latest labels()).
    virtual Value sample_prediction(std::int64_t i, const SampleValues& a) = 0;
};

// Whether a caller's sequence is given and holds something.
bool given(PipelineLink& pipe, const Value& seq);

// The feature rows of a call, prepared the way both flows do it: with titles
// and rules but without labelled rows, the trained models' own rows when the
// models are trained (nothing trained or split then); else generated from
// titles and rules when no rows are given, split into training and validation
// parts, labels made one-hot when they are not, and standardised with the
// training rows' statistics. With titles, every title keeps its own row (title
// i on row i: given rows one per title, generated rows with the label texts'
// rows after the titles'); without, the validation rows are predicted.
FlowRows prepare_flow_rows(PipelineLink& pipe, FlowHost& host, const FlowRowsArgs& a);

}  // namespace vk::roads
