// k_fold_cross_validate and evaluate_mlp_performance as the pipeline runs
// them: the folds of the dense network's own split, each trained on a fresh
// network and tallied, and the summary of the prepared evaluation.
#include "pipeline/training_eval.hpp"

#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/pyfmt.hpp"
#include "models/mlp.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/training.hpp"
#include "pipeline/training_road.hpp"

namespace vk::pipeline {

namespace {

// Scores the dense network by cross-validation. evaluate_mlp_performance settles the input width
// and one class count from the data, passes them to link.k_fold_step and prints a summary of what
// comes back. k_fold_cross_validate runs the folds, with model3 as the shared slot: each fold's
// network is set up, trained and asked for its answers there, so those steps must keep their
// order. The model3 held at entry returns to the slot on success and on failure.
std::string i2s(std::int64_t v) { return std::to_string(v); }

// Labels of one axis (or a column) as one-hot rows for the network's training.
Value training_targets(PipelineLink& link, const Value& y, std::int64_t n_classes) {
    std::optional<std::vector<double>> labels = link.label_values(y);
    // One NaN, infinite or fractional label, such as 1.5, sends y back untouched. The isfinite
    // test is needed because floor(inf) equals inf. An empty label vector passes, as all_of is
    // true of no elements.
    if (!labels || !std::all_of(labels->begin(), labels->end(),
                                [](double v) { return std::isfinite(v) && v == std::floor(v); }))
        return y;
    return link.rows_value(NdArray::from(onehot_rows(*labels, n_classes)));
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
    return pyfmt::shape(std::vector<std::ptrdiff_t>(shape.begin(), shape.end()));
}

}  // namespace

FoldResult k_fold_cross_validate(Pipeline& p, PipelineLink& link, const FoldCall& c) {
    const Held<models::MLP> original = p.parts.model3.get();
    FoldTally tally(c.n_classes, link.str_of(c.k));
    try {
        const Value folds = link.dense_folds(c.X, c.y, c.k, c.seed);
        // The loop has no fold count of its own: next_fold ends it by giving nothing. A fold holds
        // training rows, training labels, held-out rows and held-out labels, in that order.
        for (std::int64_t fold_idx = 0;; ++fold_idx) {
            std::optional<std::vector<Value>> f = link.next_fold(folds);
            if (!f) break;
            link.initialize_model((*f)[0], c.input_dim, c.n_classes);
            const Value targets = training_targets(link, (*f)[1], c.n_classes);
            // Read after initialize_model, so that the training reaches this fold's network; a
            // model3 that is not the library's own is trained through the link instead.
            if (auto m = p.parts.model3.model()) {
                const Mat xm = link.matrix((*f)[0], "X_train"), ym = link.matrix(targets, "y_train");
                // The two null pointers stand for the validation rows and labels: the fold's
                // held-out rows are kept for the scoring below.
                train_dense(*m, xm, ym, nullptr, nullptr, c.epochs, c.lr, false);
            } else {
                link.train_host_dense_fold((*f)[0], targets, c.epochs, c.lr);
            }
            const Value y_pred = link.trained_dense_answer((*f)[2]);
            const double acc = tally.add(fold_idx, link.dense_confusion_matrix((*f)[3], y_pred, c.n_classes));
            if (!c.recorder.is_none()) link.log_diagnostic(c.recorder, "mlp/kfold_accuracy", acc, fold_idx);
        }
    } catch (...) {
        // The pipeline's own network comes back whatever ended the folds.
        p.parts.model3.set(original);
        throw;
    }
    // Restored before the tally is finished and logged, since an exception from those steps would
    // no longer meet the catch above.
    p.parts.model3.set(original);
    FoldResult out;
    std::tie(out.mean, out.stdev) = tally.finish();
    if (!c.recorder.is_none()) {
        link.log_diagnostic(c.recorder, "mlp/kfold_mean_accuracy", out.mean, std::nullopt);
        link.log_diagnostic(c.recorder, "mlp/kfold_std_accuracy", out.stdev, std::nullopt);
    }
    out.accuracies = tally.accuracies();
    out.aggregate = tally.aggregate();
    return out;
}

Value evaluate_mlp_performance(PipelineLink& link, const Value& X_, const Value& y_, const Value& label_map,
                               const Value& k, const Value& seed) {
    const Value X = link.provided_rows(X_), y_given = link.as_array(y_);
    const std::vector<std::int64_t> x_shape = link.shape_of(X);
    // The width comes from the second axis: shape (100, 20) gives 20, and rows of one axis have
    // none.
    if (x_shape.size() < 2) throw IndexError("tuple index out of range");
    const std::int64_t input_dim = x_shape[1];
    std::int64_t model_classes = link.num_classes_for(Value());
    Value y = y_given;
    if (link.onehot_needed(y)) {
        Value lm = label_map;
        // An empty map counts as no map; otherwise repair_onehot would take its length, 0, as the
        // class count in place of model_classes.
        if (!lm.is_none() && link.length_of(lm) == 0) lm = Value();
        // With model_classes 3 and labels 0 to 4, 3 is not above 4, so the repair recounts to 5
        // classes and the mismatch line below stays silent.
        OnehotRepair r = repair_onehot(link, y, model_classes, lm);
        y = r.y;
        model_classes = r.n_classes;
    }
    // One class count for the targets, the network and the matrix: the
    // width of one-hot targets, else the largest label + 1.
    std::int64_t n_classes;
    const std::vector<std::int64_t> y_shape = link.shape_of(y);
    if (y_shape.size() > 1) {
        n_classes = y_shape[1];
    } else {
        if (link.length_of(y) == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
        // A largest label of 4 gives 5 classes, so labels count from 0.
        n_classes = static_cast<std::int64_t>(std::floor(link.max_value(y))) + 1;
    }
    if (model_classes != n_classes)
        io::print("[⚠️] evaluate_mlp_performance: n_classes mismatch — model reports " + i2s(model_classes) +
                  ", y data implies " + i2s(n_classes) + ". Using y-derived value (" + i2s(n_classes) +
                  ") since k-fold must match the ACTUAL labels being evaluated.");
    io::print("[=] evaluate_mlp_performance: derived input_dim=" + i2s(input_dim) + ", n_classes=" + i2s(n_classes) +
              " from provided X/y (shapes: X=" + shape_text(x_shape) + ", y=" + shape_text(link.shape_of(y_given)) + ")");
    const Value result = link.k_fold_step(X, y, input_dim, n_classes, k, seed);
    const PipelineLink::FoldSummary s = link.fold_summary(result);
    io::print("========= MLP Performance Evaluation Summary ============");
    io::print("[=>] MLP performance evaluation complete: mean accuracy=" + pyfmt::format(s.mean, ".2%") +
              ", std accuracy=" + pyfmt::format(s.stdev, ".2%"));
    io::print("[=>] Confusion matrix:\n" + s.matrix_text);
    io::print("[=>] Fold accuracies: " + s.accuracies_text);
    io::print("[=>] K-Fold CV complete: " + pyfmt::format(s.mean, ".2%") + " ± " + pyfmt::format(s.stdev, ".2%"));
    return result;
}

}  // namespace vk::pipeline
