// The pipeline's training road in plain C++: the one-hot check of targets, the
// attention classifier's training gate and the device's free memory, the
// per-sample ensemble confidence that the recurrent model learns, the
// selection of verified answers as extra recurrent samples, fold statistics
// and the recurrent set-up's report texts. The host methods of the same names
// (bind_pipeline_training*.cpp) convert their arguments and call these.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"

namespace vk::pipeline {

// ---- one-hot targets

// True when the targets are not a proper one-hot matrix: a value outside
// [0, 1], a value close neither to 0 nor to 1, or a row whose sum is not close
// to 1. Targets of one axis are class indices and always need encoding.
bool needs_onehot(const Eigen::Ref<const Mat>& y, bool one_axis);
// The line the check prints when the targets need encoding.
std::string onehot_line(const std::string& context);

// One-hot rows of class indices for `n_classes` classes. ValueError for an
// index that is negative, not a whole number or not below n_classes.
Mat onehot_rows(const std::vector<double>& labels, std::int64_t n_classes);

// ---- the attention classifier's training gate

struct TrainDecision {
    bool allowed = false;
    std::string reason;
};
struct TrainGateInput {
    std::int64_t n_samples = 0, T = 1;
    std::int64_t min_seq_len = 3, min_samples = 10;
    double min_anisotropy = 0.35;
    // The thresholds as the caller wrote them, for the reason texts.
    std::string min_seq_len_text = "3", min_samples_text = "10", min_anisotropy_text = "0.35";
    std::optional<double> ram_headroom_mb;  // none: no memory test
    std::string ram_headroom_text = "80";
};
// The first failing test decides: samples, sequence length, anisotropy (asked
// only when the first two pass), free memory (asked only when a headroom is
// given and the rest pass).
TrainDecision decide_transformer_training(const TrainGateInput& in, const std::function<double()>& anisotropy,
                                          const std::function<double()>& available_mb);

// The system's available memory in bytes (MemAvailable of /proc/meminfo, else
// free plus page cache). OSError when the figure cannot be read.
double available_memory_bytes();

// ---- the recurrent model's regression targets

// What one model contributes per sample: its probability rows (samples x classes).
struct ModelRows {
    const Mat* rows = nullptr;
    const char* name = "";  // "MLP" or "Transformer", for the out-of-range line
};
// Per sample, the mean probability the models give the sample's own class,
// floored at eps. A class outside a model's columns contributes nothing for
// that model (one line each); a sample no model speaks for keeps eps.
Vec ensemble_confidence(const std::vector<std::int64_t>& classes, const std::vector<ModelRows>& models, double eps);
// The fallback target without usable models: class / max(n_classes - 1, 1),
// clipped to [eps, 1].
Vec scaled_class_targets(const std::vector<std::int64_t>& classes, std::int64_t n_classes, double eps);

// ---- verified answers as extra samples

struct CacheCandidate {
    std::int64_t hit_count = 0;
    double confidence = 0.0;
};
// The indices of the entries to use, best first: hit at least once, more hits
// first, then higher confidence, ties in cache order; at most target_count.
std::vector<std::size_t> select_cache_entries(const std::vector<CacheCandidate>& entries, std::int64_t target_count);

// ---- small readings and texts

// The last entry along the first axis, the first along the others, of an
// array of any rank. IndexError for an empty axis among those read.
double last_scalar(const NdArray& a);
// "label=share%" pieces (share as a whole percentage, halves to even), joined by two spaces.
std::string format_label_confidence(const std::vector<std::pair<std::string, double>>& shares);

// Fold accuracy of a confusion matrix: trace / max(total, 1).
double fold_accuracy(const std::vector<std::int64_t>& cm, std::int64_t n_classes);
// Mean and population standard deviation (0, 0 for no values).
std::pair<double, double> mean_std(const std::vector<double>& v);

// The recurrent set-up's 80 / 20 split point: floor(0.8 * n).
std::int64_t lstm_train_count(std::int64_t n);

}  // namespace vk::pipeline

namespace vk::pipeline {

class Pipeline;

// ---- the steps of transformer_utilities (training_steps.cpp)

// What the training gate measured, read before and by the host-reachable measures.
struct ConditionInputs {
    double final_conf = 0.0;           // final_conf_score when the gate began
    double previous_threshold = 0.0;   // confidence_threshold when the gate began
    double anisotropy = 0.0, qvr = 0.0;
    bool remembered = false;           // the memory gate gave an answer
    bool cached = false;               // the verified answers hold a close match
};
// Re-derives confidence_threshold from the measures (held inside [0.01, 0.99],
// 0.45 when not finite), records the three condition flags on the settings and
// prints the evaluation lines. True when the batch is unsuitable for training.
bool evaluate_training_conditions(Pipeline& p, const ConditionInputs& in);

// Whether the classifier's backward runs dynamically, from the anisotropy and
// QVR scores of the sequences (x) and of the raw rows (s); prints the line.
bool dynamic_backward(double x_aniso, double s_aniso, double qvr_x, double qvr_s, double min_signal);

// The dense network's feature rows after their repair: the weak-row ratio
// line (rows whose sum is below min_signal), a refit (`refit`, for texts only)
// when more than 30% are weak, and, for rows still all zero, either the line
// that texts keep them or checksum rows seeded from `text_of(i)`.
// ZeroDivisionError for no rows.
Mat repair_dense_rows(Mat rows, bool texts, double min_signal, const std::function<Mat()>& refit,
                      const std::function<std::string(std::int64_t)>& text_of);

// One-hot targets whose column `from` is the class of column `to` in a label
// map `width` classes wide: `moves` lists the (from, to) pairs; moves outside
// either width are passed over, columns no move reaches stay zero.
Mat rearrange_columns(const Eigen::Ref<const Mat>& src, const std::vector<std::pair<std::int64_t, std::int64_t>>& moves,
                      std::int64_t width);

}  // namespace vk::pipeline

namespace vk::pipeline {

// ---- the recurrent set-up's report (training_steps.cpp)

// What the report reads of one engine answer: the last step of its arrays,
// its overall confidence and its label shares.
struct EngineRow {
    double prediction = 0.0, overall = 0.0, gate_uncertainty = 0.0, interval_low = 0.0, interval_high = 0.0;
    std::vector<std::pair<std::string, double>> label_shares;
};
// The per-sample report's heading and rule lines.
void print_engine_report_head();
// One sample's line: its index, the engine's answer and the sample's actual target.
void print_engine_report_row(std::int64_t j, const EngineRow& r, double actual);
// The status report's confidence breakdown of sample 0.
struct EngineBreakdown {
    double mc_mean = 0.0, mc_std = 0.0, gate_uncertainty = 0.0, mc_confidence = 0.0, overall = 0.0,
           interval_low = 0.0, interval_high = 0.0;
    std::string label_confidence;  // the shares as the host writes them
};
void print_engine_breakdown(const EngineBreakdown& b);

}  // namespace vk::pipeline

namespace vk::pipeline {

// ---- the stored state's classes (training_steps.cpp)

// The classes of a call (`given`) against those of the state stored under a
// memory name (`stored`; `taught`: classes only stored corrections brought
// in, which the call need not name). ValueError naming what is lacking or
// added when they differ; `name` is the memory name and `quoted` gives a
// class name as the host writes it.
void check_stored_classes(const std::string& name, const std::vector<std::string>& given,
                          const std::vector<std::string>& stored, const std::vector<std::string>& taught,
                          const std::function<std::string(const std::string&)>& quoted);

}  // namespace vk::pipeline

namespace vk::pipeline {

// ---- k-fold validation's tally (training_steps.cpp)

// The folds' confusion matrices summed and their accuracies, with each fold's
// line as it is added and the closing line.
class FoldTally {
public:
    FoldTally(std::int64_t n_classes, std::string k_text);
    // Adds fold `index`'s matrix (n_classes x n_classes counts, row-major),
    // prints its line and gives its accuracy.
    double add(std::int64_t index, const std::vector<std::int64_t>& counts);
    // The mean and spread of the accuracies, after the closing line.
    std::pair<double, double> finish() const;
    const std::vector<std::int64_t>& aggregate() const { return aggregate_; }
    const std::vector<double>& accuracies() const { return accuracies_; }

private:
    std::int64_t n_classes_;
    std::string k_text_;
    std::vector<std::int64_t> aggregate_;
    std::vector<double> accuracies_;
};

}  // namespace vk::pipeline

namespace vk {
namespace models {
class MLP;
}
}  // namespace vk

namespace vk::pipeline {

// ---- the dense network's training step (training_steps.cpp)

// Trains the library's dense network at learning rate `lr` under its lock
// (validation rows optional); false when it refused the data.
bool train_dense(models::MLP& m, const Mat& x, const Mat& y, const Mat* x_val, const Mat* y_val, std::int64_t epochs,
                 double lr, bool verbose);

}  // namespace vk::pipeline
