// The advanced cascade's training hook: a call with titles and rules has the
// pipeline prepare the titles' texts and feature rows (the rule labels as
// the labels when the caller gave none), trains the models on them unless
// the pipeline's models were trained already and no rows were given, keeps
// the titles' own rows for the prediction, and encodes the texts the later
// stages read. Plain C++; the pipeline's steps are reached through the
// pipeline link, the call's own (its kept rows, its training step, its
// encoding and labels) through TrainingHost; the values travel as the call
// holds them.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::roads {

// What the training step is given besides the call's label map and batch size.
struct TrainingArgs {
    Value X_provided, X_raw, y_train, rules, datasets;
    std::int64_t samples = 0;  // the rows the focused fit may take
};

struct TrainingHost {
    virtual ~TrainingHost() = default;
    // Whether the pipeline's models were trained already.
    virtual bool models_trained() = 0;
    // The titles' texts and feature rows as the trained models read them
    // (the line that says they are kept printed first).
    virtual std::pair<Value, Value> rows_as_trained() = 0;
    // The pipeline's preparation of the titles (data_preparation), its texts alone.
    virtual Value prepared_texts() = 0;
    // The training step (transformer_utilities).
    virtual void train(const TrainingArgs& a) = 0;
    // The call's labels read again (the rule labels may have added classes to
    // the label map).
    virtual void refresh_labels() = 0;
    // The token ids of prepared texts (their encoding kept for the later stages).
    virtual Value text_ids(const Value& texts) = 0;
    // The length of a value when its type has one, and its first n rows.
    virtual std::optional<std::int64_t> length_if_any(const Value& v) = 0;
    virtual Value first_rows(const Value& rows, std::int64_t n) = 0;
};

struct TrainingState {
    Value titles, label_map, rules, X, y, X_train, y_train, X_gen, dataset, input_ids;
    bool generated_rows = false;  // X and y are the rows and rule labels the preparation made
    bool no_samples = false;      // the texts encoded to nothing
};

void training_hook(PipelineLink& pipe, TrainingHost& h, TrainingState& s);

// The first n rows of `rows` when it has more (rows without a length as they are).
Value leading_rows(TrainingHost& h, const Value& rows, std::int64_t n);

}  // namespace vk::roads
