/*
 * Trains a memory-augmented classifier on a call's rows or asks it for a class, and holds the
 * helpers that read printed numbers and build one-hot targets. The entry point gets the classifier
 * from the manager, or builds and registers one, then runs the call inside an error fallback. Both
 * kinds of call convert, split and standardise the rows the same way before they part. A training
 * call hands the column statistics to the manager together with the model, and later predicting
 * calls scale their rows with them, so a predicting call needs an earlier training call that
 * succeeded.
 */
#include "roads/flow_knn.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fallback.hpp"
#include "core/number_text.hpp"
#include "core/pyfmt.hpp"
#include "core/value_text.hpp"

namespace vk::roads {

// Scans the text once, collecting one token at a time. Nesting is not kept: "[[1. 2.] [3. 4.]]"
// gives the flat list 1, 2, 3, 4.
std::vector<double> printed_numbers(std::string_view text, const char* name, bool lenient) {
    // Checked before any parsing, so that a lenient read cannot stop at the dots and return the
    // leading numbers as if they were the whole array.
    if (text.find("...") != std::string_view::npos)
        throw ValueError(std::string(name) + " is a summarised array print ('...' stands for values left out): "
                                             "pass the whole array");
    std::vector<double> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && (space(text[i]) || text[i] == '[' || text[i] == ']')) ++i;
        if (i == text.size()) break;
        std::string token;
        // Only whitespace ends a token; brackets inside it are skipped, so "3.]" is parsed as
        // "3.".
        while (i < text.size() && !space(text[i])) {
            if (text[i] != '[' && text[i] != ']') token += text[i];
            ++i;
        }
        if (token.empty()) continue;
        if (!lenient) {
            out.push_back(parse_float(token));
            continue;
        }
        try {
            out.push_back(parse_float(token));
        } catch (const ValueError&) {
            // The numbers read so far are kept: "1 2 x 3" gives 1 and 2.
            break;
        }
    }
    return out;
}

// Labels {2, 0} with n = 3 give the rows 0 0 1 and 1 0 0. All labels are checked before the matrix
// is allocated, since they are used as column indices below.
Mat one_hot_rows(const std::vector<double>& labels, std::int64_t n) {
    for (double v : labels)
        if (!(std::isfinite(v) && std::trunc(v) == v)) throw ValueError("class labels must be whole numbers to train on");
    // An empty list has no smallest or largest element to dereference, so the range check is
    // skipped and the result has no rows.
    if (!labels.empty()) {
        const auto [lo, hi] = std::minmax_element(labels.begin(), labels.end());
        // With 3 classes the valid labels are 0 to 2. When both ends are out of range, the message
        // names the negative one.
        if (*lo < 0 || *hi >= static_cast<double>(n))
            throw ValueError("class label " + std::to_string(static_cast<std::int64_t>(*lo < 0 ? *lo : *hi)) +
                             " is outside the " + std::to_string(n) + " classes of the model");
    }
    // A negative n becomes zero columns; it gets here only with an empty label list, because any
    // label would have failed the range check.
    Mat rows = Mat::Zero(static_cast<Eigen::Index>(labels.size()), static_cast<Eigen::Index>(std::max<std::int64_t>(n, 0)));
    for (std::size_t r = 0; r < labels.size(); ++r) rows(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(labels[r])) = 1.0;
    return rows;
}

namespace {

// Writes a shape as a Python tuple: (5,) for one dimension, with its trailing comma, and (3, 4)
// for two.
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// Runs one call on a classifier that already exists. Failures are thrown from here and turned into
// an empty answer by the fallback in knn_inference.
KnnAnswer train_or_ask(PipelineLink& pipe, KnnManager& manager, const KnnCall& call, const KnnKept& kept,
                       std::int64_t num_classes) {
    if (!call.X || !call.y) throw ValueError("[!] Some Sample is None or missing!");
    io::print("[🔍] Processing X and y samples for kNN Augmented Transformer...");
    const KnnSamples samples = manager.samples(*call.X, *call.y);
    const std::int64_t rows = samples.shape.empty() ? 0 : samples.shape[0];
    // Four rows or fewer only bring a warning; the call goes on.
    if (rows <= 4)
        io::print("[⚠️] Warning: Only " + std::to_string(rows) +
                  " samples provided. Consider providing more samples for better prediction accuracy!");
    // A zero in any dimension means that there are no values at all, as in (0, 8) or (8, 0), so
    // this stops the call before the split and the column statistics.
    for (std::int64_t d : samples.shape)
        if (d == 0)
            throw ValueError("X has no values (shape " + shape_text(samples.shape) +
                             "): there is nothing to train on or predict");
    const KnnSplit split = manager.split(samples.X, samples.y);
    // Rows to predict are standardised with the statistics of the rows the
    // model learned: those of the batch asked about are other numbers (a
    // column without spread in its share scales its values by 1e8).
    const prediction::ColumnStats stats =
        call.training || !kept.trained ? prediction::column_stats(split.X_train) : kept.stats;
    // Both shares are scaled with the same statistics, which keeps the validation rows comparable
    // with the rows the model learned.
    const Mat train_rows = prediction::standardise(split.X_train, stats);
    const Mat val_rows = prediction::standardise(split.X_val, stats);
    const double qvr = pipe.qvr(NdArray::from(val_rows));
    if (call.training) {
        io::print("[>] Starting kNN Augmented Transformer Training...");
        const Value seq = pipe.features_to_sequence(train_rows);
        Mat targets;
        if (split.y_rows) {
            targets = *split.y_rows;
        } else {
            const char k = split.y_kind;
            // Signed, unsigned, floating and boolean labels go on to one_hot_rows; other kinds
            // carry no numbers in y_labels, so they are refused by their type name.
            if (k != 'i' && k != 'u' && k != 'f' && k != 'b')
                throw TypeError("class labels must be numbers, not " + split.y_type);
            targets = one_hot_rows(split.y_labels, num_classes);
        }
        auto [losses, accs] = pipe.knn_train(kept.model, seq, targets,
                                             KnnTraining{pipe.training_epochs(), call.train_mode, call.lr, call.batch_size});
        // Another call may have replaced the model meanwhile: only this one counts as taught.
        if (!losses.is_none()) manager.taught(kept.model, stats);
        // The third value stays None because training names no label.
        return {std::move(losses), std::move(accs), Value()};
    }
    io::print("[>] Processing kNN Augmented Transformer probabilities...");
    // Without this check an untrained model would answer with meaningless probabilities.
    if (!kept.trained)
        throw ValueError("the memory-augmented classifier has not been trained yet: call knn_forward_inference "
                         "with training=True first");
    const Value seq = pipe.features_to_sequence(val_rows);
    KnnPass pass = pipe.knn_forward(kept.model, seq, qvr);
    if (!call.label_map_given) {
        io::print("[⚠️] > label_map is None, returning kNN Transformer probabilities without any label mapping...");
        return {std::move(pass.probs), std::move(pass.attention), Value()};
    }
    // A map that was given but is empty is an error, unlike an absent map, which returned the raw
    // probabilities above.
    if (call.labels.entries == 0) throw ValueError("the label map is empty: there is no label to name the prediction");
    const prediction::MeanChoice c = prediction::mean_row_choice(pipe.probability_rows(pass.probs, "trans_probs"), 0, 0);
    // A class index that the map does not hold is shown and returned as "Unknown" instead of
    // failing the call.
    std::optional<Value> label = call.labels.find(c.index);
    Value shown = label ? *label : Value("Unknown");
    io::print("[=] kNN Augmented Transformer Prediction: " + value_str(shown) + " with probability " +
              pyfmt::format(c.confidence, ".2%"));
    return {std::move(pass.probs), std::move(pass.attention), std::move(shown)};
}

}  // namespace

// Only the train or predict step runs under the fallback; an error while the settings are read or
// the classifier is prepared reaches the caller.
std::optional<KnnAnswer> knn_inference(PipelineLink& pipe, KnnManager& manager, const KnnCall& call) {
    KnnConfig config;
    config.num_classes = pipe.num_classes();
    config.settings = pipe.knn_settings();
    config.metric = call.memory_metric;
    pipe.ensure_attention_classifier(config.settings, config.num_classes);
    // The memory-augmented model is built once per setting and kept, so that
    // what a training call taught it is there for the calls that predict.
    std::optional<KnnKept> kept = manager.kept(config);
    // The new model is registered before it is used, so that the manager can recognise it when
    // training reports it as taught. The local copy stays marked untrained, so a first call that
    // predicts ends in the "not been trained yet" error.
    if (!kept) {
        kept.emplace();
        kept->model = pipe.new_knn_classifier(config.settings, config.num_classes, config.metric);
        manager.keep(kept->model, config);
    }
    return or_fallback<std::optional<KnnAnswer>>(
        "[>] Error initating kNN forward Inference: ", std::nullopt,
        [&]() -> std::optional<KnnAnswer> { return train_or_ask(pipe, manager, call, *kept, config.num_classes); },
        Report::PrintTraceback);
}

}  // namespace vk::roads
