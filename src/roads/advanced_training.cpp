#include "roads/advanced_training.hpp"

#include <string>

#include "core/console.hpp"

namespace vk::roads {
namespace {

void preparing(PipelineLink& pipe, const TrainingState& s) {
    io::print("[🔍] Preparing data for " + std::to_string(pipe.length_of(s.titles)) + " titles with " +
              std::to_string(pipe.length_of(s.rules)) + " length of rules.");
}

// The preparation's texts and rows hold the titles first and the label texts
// after them, so that the training step sees every class. The prediction asks
// about the titles alone: one row, one record and one explanation per title,
// and the token ids and feature rows of the later stages stay as many.
void titles_only(PipelineLink& pipe, TrainingHost& h, TrainingState& s) {
    if (s.titles.is_none() || s.dataset.is_none()) return;
    const std::int64_t n = pipe.length_of(s.titles);
    if (n <= 0) return;
    auto cut = [&](Value& rows) { rows = leading_rows(h, rows, n); };
    cut(s.dataset);
    cut(s.X_gen);
    if (s.generated_rows) {
        cut(s.X);
        cut(s.y);
    }
}

}  // namespace

Value leading_rows(TrainingHost& h, const Value& rows, std::int64_t n) {
    if (rows.is_none()) return rows;
    const std::optional<std::int64_t> len = h.length_if_any(rows);
    return len && *len > n ? h.first_rows(rows, n) : rows;
}

void training_hook(PipelineLink& pipe, TrainingHost& h, TrainingState& s) {
    bool keep_models = false;
    const bool prepare = !s.titles.is_none() && !s.rules.is_none();
    const bool no_rows = s.X.is_none() || s.y.is_none();
    if (prepare && no_rows && h.models_trained()) {
        preparing(pipe, s);
        std::tie(s.dataset, s.X_gen) = h.rows_as_trained();
        keep_models = true;
    } else if (prepare) {
        preparing(pipe, s);
        if (no_rows) {
            io::print("[🔄] Creating automatic X samples because X is not provided manually.");
            std::tie(s.dataset, s.X_gen) = pipe.data_preparation(s.titles, s.label_map);
            // Rule labels keep the label map's indices.
            s.y = pipe.rule_labels(s.rules, s.dataset, s.label_map);
        } else {
            s.dataset = h.prepared_texts();
        }
    }
    if (s.y_train.is_none()) s.y_train = s.y;
    if (s.X_train.is_none() && !s.X_gen.is_none()) {
        s.X = s.X_gen;
        s.generated_rows = true;
    }
    if (!keep_models) {
        TrainingArgs a;
        a.X_provided = s.X_train;
        a.X_raw = s.X_gen.is_none() ? s.X : s.X_gen;
        a.y_train = s.y_train;
        a.rules = s.rules;
        a.datasets = s.dataset;
        a.samples = pipe.length_of(s.X);
        h.train(a);
    }
    titles_only(pipe, h, s);
    pipe.cover_vocabulary();
    h.refresh_labels();
    // The prepared texts are plain texts, not (text, intent) pairs: their ids come
    // from the vocabulary, and the classifier just trained keeps its head.
    s.input_ids = s.dataset.is_none() ? pipe.rows_sequence(s.X) : h.text_ids(s.dataset);
    if (pipe.length_of(s.input_ids) == 0) {
        io::print("[⚠️] input_encoding produced no samples — skipping transformer training/prediction for this call "
                  "and transformer results will be Replaced by MLP or LSTM.");
        s.no_samples = true;
    }
}

}  // namespace vk::roads
