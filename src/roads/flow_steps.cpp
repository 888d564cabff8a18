/*
 * Turns a call's titles, rules and rows into the feature rows that the flows train and predict on.
 * prepare_flow_rows leaves by one of three ways: the trained models' own rows, generated rows
 * handed back unsplit, or rows split and standardised. The flags `keep_models`, `rows_pending` and
 * `split` tell the caller which fields are filled.
 */
#include "roads/flow_steps.hpp"

#include "core/console.hpp"
#include "core/errors.hpp"

#include <string>
#include <tuple>

namespace vk::roads {

namespace {

const char* const kKeptModelsLine =
    "[=] The models are already trained: predicting with them as they are (no training on these titles)";

void preparing_line(PipelineLink& pipe, const FlowRowsArgs& a) {
    io::print("[🔍] Preparing data for " + std::to_string(pipe.value_length(a.titles)) + " titles with " +
              std::to_string(pipe.value_length(a.rules)) + " length of rules.");
}

}  // namespace

bool given(PipelineLink& pipe, const Value& seq) { return !seq.is_none() && pipe.value_length(seq) > 0; }

FlowRows prepare_flow_rows(PipelineLink& pipe, FlowHost& host, const FlowRowsArgs& a) {
    FlowRows p;
    p.num_classes = a.num_classes;
    Value X = a.X, y = a.y;
    const bool titles_and_rules = !a.titles.is_none() && !a.rules.is_none();
    // One of X and y missing is enough: X given without y is then left aside, and the rows are
    // made from the titles.
    if (titles_and_rules && (X.is_none() || y.is_none()) && host.models_trained()) {
        preparing_line(pipe, a);
        io::print(kKeptModelsLine);
        p.keep_models = true;
        p.datasets = host.texts_as_trained(a.titles, a.label_map);
        if (a.rows_later) {
            p.rows_pending = true;
            return p;
        }
        p.X_gen = host.rows_of_texts(p.datasets);
        p.X = p.X_raw = p.X_gen;
        return p;
    }
    if (titles_and_rules) {
        preparing_line(pipe, a);
        if (X.is_none() || y.is_none()) {
            io::print(a.automatic_line);
            std::tie(p.datasets, p.X_gen) = pipe.data_preparation(a.titles, a.label_map);
            // The rule labels keep the label map's class indices.
            y = pipe.rule_labels(a.rules, p.datasets, a.label_map);
        } else {
            p.datasets = pipe.data_preparation(a.titles, a.label_map).first;
        }
    }
    const bool titled = given(pipe, a.titles);
    if (X.is_none() && a.split_generated && !p.X_gen.is_none()) X = p.X_gen;
    if (X.is_none()) {
        // Nothing is split here. Generated rows travel in `X_gen` with their labels in `y`, and X
        // stays none for the caller to fill.
        p.X = p.X_raw = X;
        p.y = y;
        return p;
    }
    // Rows the caller gives belong to the titles one to one; generated rows
    // hold the titles' rows first, then those of the label texts.
    if (titled && !a.X.is_none()) {
        const std::int64_t rows = pipe.row_count(X);
        const std::size_t n = pipe.value_length(a.titles);
        if (rows != static_cast<std::int64_t>(n))
            throw ValueError("X has " + std::to_string(pipe.row_count(X)) + " rows for " + std::to_string(n) +
                             " titles: give one feature row per title");
    }
    auto [X_train, X_val, y_train, y_val] = host.train_val_split(X, y);
    Value y_all = y;
    if (pipe.one_hot_labels(y_train)) {
        const auto n_labels = static_cast<std::int64_t>(pipe.value_length(a.label_map));
        // The class count follows the label map even when the encoding below is not made: a map of
        // four labels gives 4.
        if (p.num_classes != n_labels) p.num_classes = n_labels;
        if (pipe.below(y_train, p.num_classes)) {
            y_train = pipe.one_hot(y_train, p.num_classes);
            y_val = pipe.one_hot(y_val, p.num_classes);
            if (titled) y_all = pipe.one_hot(y_all, p.num_classes);
        } else {
            io::print("[⚠️] Warning: Y onehot encoding fails, Returning y samples as is, This may cause Exploding "
                      "Gradient in MLP Training!");
        }
    }
    const Mat train = pipe.value_matrix(X_train, "X_train");
    // The means and spreads come from the training part alone and are applied to the other rows
    // too, so the validation rows have no influence on the scale they are measured on.
    const prediction::ColumnStats stats = prediction::column_stats(train);
    p.X_train = pipe.matrix_value(prediction::standardise(train, stats));
    p.y_train = y_train;
    if (titled) {
        // All rows are predicted in their given order, those trained on included, because title i
        // has to find its answer on row i; the split parts do not keep that.
        p.X = pipe.matrix_value(prediction::standardise(pipe.value_matrix(X, "X"), stats));
        p.X_raw = X;
        p.y = y_all;
    } else {
        p.X = pipe.matrix_value(prediction::standardise(pipe.value_matrix(X_val, "X_val"), stats));
        p.X_raw = X_val;
        p.y = pipe.copy_of(y_val);
    }
    p.split = true;
    return p;
}

}  // namespace vk::roads
