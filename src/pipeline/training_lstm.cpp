#include "pipeline/training_lstm.hpp"

#include <algorithm>
#include <cmath>

#include <mutex>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "models/transformer.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

Mat attention_confidence_rows(Transformer& t, const NdArray& x) {
    attention::ForwardOptions o;
    o.training = false;
    o.attn_dropout = 0.1;
    o.ffn_dropout = 0.1;
    std::unique_lock lk(t.mutex());
    t.forward_embedded(x, o, false);
    return Mat(t.ws.probs);
}

Vec true_class_confidence(const std::vector<std::int64_t>& classes, const std::optional<Mat>& dense,
                          const std::optional<Mat>& attention, double eps,
                          const std::function<std::int64_t()>& num_classes) {
    if (!dense && !attention) {
        io::print("[⚠️] Neither MLP nor Transformer produced usable probs — falling back to normalized raw class index as "
                  "target");
        std::int64_t k = num_classes();
        if (k == 0) {
            if (classes.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
            k = *std::max_element(classes.begin(), classes.end()) + 1;
        }
        return scaled_class_targets(classes, k, eps);
    }
    std::vector<ModelRows> models;
    if (dense) models.push_back({&*dense, "MLP"});
    if (attention) models.push_back({&*attention, "Transformer"});
    return ensemble_confidence(classes, models, eps);
}

void lstm_setup_inference(Pipeline& p, LstmSetupSteps& s, const Value& raw_X, const Value& raw_Y,
                          const Value& input_ids) {
    io::print("\n=======================================================");
    io::print("===== LSTM SETUP INFERENCE =====");
    io::print("[=] LSTM Setup is initiated for Longer short term memory.");
    const double qvr = s.qvr(raw_X);
    const double amr = 1.0 / (1.0 + std::exp(-qvr));
    const bool augmentation = amr > p.confidence_threshold() && p.settings.peer_assistance_threshold.get() < 0.15;
    const auto [X, Y] = s.samples(raw_X, raw_Y, augmentation);
    // One scalar target per sample (the recurrent network has one output):
    // the models' confidence in each sample's own class. Without the
    // attention classifier only the dense network speaks.
    const Value classes = s.per_sample_values(Y);
    const Value targets = s.confidence_targets(X, classes, p.settings.use_transformer.get() ? &input_ids : nullptr);
    const std::int64_t n = std::min(s.length(X), s.length(targets));
    const std::int64_t n_train = lstm_train_count(n);
    const Value X_train = s.slice(X, 0, n_train), Y_train = s.slice(targets, 0, n_train);
    const Value X_val = s.slice(X, n_train, n), Y_val = s.slice(targets, n_train, n);
    const std::int64_t n_display = std::min<std::int64_t>(s.length(X_val), 3);
    io::print("[= FIT =] Fitting Short Term Memory...");
    p.settings.lstm_n_samples.set(s.optimal_samples(s.item(X_val, 0)));
    const Value bins = s.label_bins(Y_val);
    const Value engine = s.new_engine(p.settings.dropout_rate.get(), p.settings.lstm_n_samples.get());
    s.fit(engine, X_train, Y_train, p.settings.lstm_training_epochs.get(), p.settings.lstm_hidden_dim.get(),
          p.settings.lstm_lr.get());
    s.calibrate(engine, X_val, Y_val);
    // Published only whole: the ensemble reads the pipeline's engine without
    // the pipeline's lock, and an engine between its fit and its calibration
    // has a residual spread but no interval quantiles. Until here readers keep
    // the previous engine (or none, and skip the recurrent hint); a failed fit
    // leaves that one in place.
    s.publish(engine);

    print_engine_report_head();
    Value last;
    for (std::int64_t j = 0; j < n_display; ++j) {
        Value r = s.predict(engine, s.item(X_val, j), bins);
        const double actual = s.last_scalar(s.item(Y_val, j));
        print_engine_report_row(j, s.row_of(r), actual);
        last = std::move(r);
    }
    io::print("[=+=] ==== STATUS REPORT ====");
    print_engine_breakdown(s.breakdown_of(s.predict(engine, s.item(X_val, 0), bins)));
    s.remember(last, bins);
}

}  // namespace vk::pipeline
