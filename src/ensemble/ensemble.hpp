// The weighted ensemble: runs the attention classifier, the dense network and
// the recurrent engine of the pipeline on one batch and combines their class
// rows by one of six named methods into probability rows, with the hand-off of
// the batch to the explanations. The models are reached through the pipeline
// link; the node admission and the explanation hand-off are callbacks of the
// caller, so the ensemble holds no host object of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "ensemble/combine.hpp"

namespace vk::ensemble {

// A host-given array converted when a step first needs it (1-D: one row).
using Rows = std::function<Mat()>;

// The recurrent model's rows and weight hint; no rows and 0.0 while the engine
// cannot be used.
struct LstmHint {
    std::optional<Mat> probs;
    double hint = 0.0;
};

// The dynamic method's inputs, already converted; none of them is copied.
struct DynamicArgs {
    const Mat* trans = nullptr;
    const Mat* mlp = nullptr;
    const NdView* attn = nullptr;   // null: no attention weights
    const Mat* lstm = nullptr;      // null: no recurrent rows
    const Hints* hints = nullptr;
};

// One call of predict_ensemble.
struct PredictArgs {
    Value input_ids, X, y;
    Rows x_rows, y_rows;
    std::optional<std::string> method;  // the method when it is text
    std::string method_text;            // its printed form
    bool embedded = false;
};

struct Prediction {
    Mat rows;           // the ensemble rows (the dense rows after the fallback)
    Mat transformer;    // the attention classifier's rows
    Mat mlp;            // the dense network's rows
    bool fallback = false;
};

// Asks the ensemble's node registry to admit its prediction component.
using Admission = std::function<bool()>;
// Explains a batch: token ids, dense rows, classifier rows, attention weights.
using Handoff = std::function<void(const Value& ids, const Mat& M, const Mat& T, const NdArray& A)>;

// Prints the dynamic method's failure line (a step after the prediction counts failed).
void report_dynamic_failure(const std::exception& e);

class WeightedEnsemble {
public:
    explicit WeightedEnsemble(PipelinePtr pipeline) : pipeline_(std::move(pipeline)) {}

    PipelinePtr pipeline() const { return pipeline_.get(); }
    void set_pipeline(PipelinePtr p) { pipeline_.set(std::move(p)); }

    // The weights of the two-model blend; written by the calibration.
    std::atomic<double> transformer_weight{0.5};
    std::atomic<double> mlp_weight{0.5};

    Prediction predict(const PredictArgs& a, const Admission& admit, const Handoff& handoff);

    // The recurrent engine's rows for the feature rows of the batch (label bins
    // handed to the engine unchanged; none when absent).
    LstmHint lstm_probs(const Rows& X, const Value& label_bins);

    // The dynamic method; `mean_pred_counts` is read by the caller before
    // anything else. A failure prints its line and gives a copy of the dense rows.
    Mat dynamic(const DynamicArgs& a, double mean_pred_counts);
    Mat meta(const Mat& T, const Mat& M, const AttentionEntries& attn, const Mat* lstm, const Hints& hints);
    Mat attention(const Mat& T, const Mat& M, const AttentionEntries& attn);
    double anisotropy(const NdView& x);

    // Searches the classifier's weight of the two-model blend on labelled rows.
    double calibrate(const Value& input_ids, const Value& X, const Rows& y_rows, std::int64_t step);

private:
    PipelineSlot pipeline_;
};

}  // namespace vk::ensemble
