// The recurrent set-up (lstm_setup_inference) in plain C++: the samples and
// their ensemble confidences, the 80 / 20 split, the fit and calibration of a
// new engine, put on the pipeline only whole, and its printed report. The
// pipeline's replaceable steps, its scrapper and the engine are reached
// through the port below, which the binding implements over the host objects.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <utility>

#include "core/array.hpp"
#include "core/value.hpp"
#include "pipeline/training.hpp"

namespace vk {
class Transformer;
}  // namespace vk

namespace vk::pipeline {

class Pipeline;

// The library's own attention classifier's class rows of embedded sequences,
// as its forward(x, embedded=True, training=False) gives them (its other
// options at their defaults), without the attention weights, which the
// ensemble confidence does not read. Takes the classifier's lock; run
// without the GIL.
Mat attention_confidence_rows(Transformer& t, const NdArray& x);

// Per sample, the ensemble confidence of its true class from the rows the
// dense network and the attention classifier gave (either may be absent);
// without both, the class scaled by the class count (num_classes(), else one
// past the largest class), after its line.
Vec true_class_confidence(const std::vector<std::int64_t>& classes, const std::optional<Mat>& dense,
                          const std::optional<Mat>& attention, double eps,
                          const std::function<std::int64_t()>& num_classes);

struct LstmSetupSteps {
    virtual ~LstmSetupSteps() = default;
    // The pipeline's QVR_Encoder of the raw rows.
    virtual double qvr(const Value& x) = 0;
    // _set_lstm_samples(X, Y, use_cache_augmentation=): the samples and their targets as an array.
    virtual std::pair<Value, Value> samples(const Value& X, const Value& Y, bool augment) = 0;
    // One class (or value) per sample: the arg-max of rows of several values, else the values.
    virtual Value per_sample_values(const Value& Y) = 0;
    // _get_ensemble_confidence_for_true_class(X, classes[, input_ids]).
    virtual Value confidence_targets(const Value& X, const Value& classes, const Value* input_ids) = 0;
    // len(v), v[begin:end] and v[i].
    virtual std::int64_t length(const Value& v) = 0;
    virtual Value slice(const Value& v, std::int64_t begin, std::int64_t end) = 0;
    virtual Value item(const Value& v, std::int64_t i) = 0;
    // The scrapper's sample count for one sample and its four label bins of the targets.
    virtual std::int64_t optimal_samples(const Value& sample) = 0;
    virtual Value label_bins(const Value& targets) = 0;
    // A new engine over the pipeline's network, its fit_stm and calibrate, and
    // the engine put on the pipeline.
    virtual Value new_engine(double dropout, std::int64_t n_samples) = 0;
    virtual void fit(const Value& engine, const Value& X, const Value& Y, std::int64_t epochs, std::int64_t hidden,
                     double lr) = 0;
    virtual void calibrate(const Value& engine, const Value& X, const Value& Y) = 0;
    virtual void publish(const Value& engine) = 0;
    // The engine's report on one sample (predict(x, label_bins=)) and what the
    // report lines read of it.
    virtual Value predict(const Value& engine, const Value& x, const Value& bins) = 0;
    virtual EngineRow row_of(const Value& report) = 0;
    virtual EngineBreakdown breakdown_of(const Value& report) = 0;
    // The pipeline's _get_last_scalar of a target.
    virtual double last_scalar(const Value& v) = 0;
    // The last report and the bins into the pipeline's cache.
    virtual void remember(const Value& report, const Value& bins) = 0;
};

// The caller holds the pipeline lock exclusively and the GIL; the steps' long
// work (the engine's fit and calibration) releases it.
void lstm_setup_inference(Pipeline& p, LstmSetupSteps& s, const Value& raw_X, const Value& raw_Y,
                          const Value& input_ids);

}  // namespace vk::pipeline
