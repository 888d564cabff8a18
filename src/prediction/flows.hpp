// The per-title work of the prediction flows, over plain arrays: the labels of
// a call's reverse label map, standardisation with training statistics, the
// dense network's classes, the titled records of the regular flow (dense row,
// attention row raised at the dense class by the batch's anisotropic rate),
// the simple pass's records and its most confident answer, the batch decision
// from the mean of probability rows, and the printed reports. The advanced
// cascade builds its per-title records from the same pieces.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/array.hpp"
#include "core/value.hpp"
#include "prediction/decision.hpp"
#include "prediction/display.hpp"

namespace vk::prediction {

// The reverse label map of one call (class index -> label), read once so that
// the per-title work needs no host look-ups. `entries` counts every key of the
// host's map, also those that are no class index.
class LabelTable {
public:
    void add(std::int64_t cls, Value label) { labels_[cls] = std::move(label); }
    std::optional<Value> find(std::int64_t cls) const;
    // The label, or "unknown_<index>".
    Value label_or_unknown(std::int64_t cls) const;
    LabelOf lookup() const;  // valid while the table lives
    std::size_t entries = 0;

private:
    std::unordered_map<std::int64_t, Value> labels_;
};

// Column means and population standard deviations (plus 1e-8) of training rows.
struct ColumnStats {
    Vec mean, std;
};
ColumnStats column_stats(const Mat& train);
// (x - mean) / std, row by row. ValueError when the widths differ.
Mat standardise(const Mat& x, const ColumnStats& s);

// The class of each row: the position of its largest value (the first of
// equals); when one of them is not below `num_classes` (> 0), every row takes
// the largest of its first `num_classes` values instead.
std::vector<std::int64_t> dense_classes(const Mat& probs, std::int64_t num_classes);
// The position of each row's largest value (0 for rows of no values).
std::vector<std::int64_t> row_argmax(const Mat& probs);

// 1 / (1 + e^-a): the share to which the attention classifier's probability of
// the dense network's class is raised.
double anisotropic_rate(double anisotropy);

// What the titled records of the regular flow are built from.
struct TitledInputs {
    const Mat* mlp_probs = nullptr;              // one row per title (at least)
    std::vector<std::int64_t> mlp_classes;       // dense_classes of mlp_probs
    std::int64_t num_classes = 0;                // the dense class is clamped below it (when > 0)
    const Mat* trans_probs = nullptr;            // the attention classifier's rows, or none
    double anisotropic_rate = 1.0;               // of the whole batch, measured once per call
    bool show_proba = false;
    bool mlp_ranked = true;                      // with show_proba: make mlp_top (dense_answers makes it too)
    std::int64_t top_k = 3;
    const LabelTable* labels = nullptr;
    // The pipeline's calibration of the whole dense batch, asked for (once) only
    // when a title's attention row cannot be raised at the dense class.
    std::function<const Mat&()> batch_calibration;
};

struct TitledRecord {
    std::int64_t index = 0;
    double confidence = 0.0;
    Value predicted;
    Value mlp_prediction;
    double mlp_confidence = 0.0;
    Value transformer_prediction;
    double transformer_confidence = 0.0;
    bool ranked = false;                         // show_proba: the lists below are made
    std::vector<TopPrediction> top, mlp_top, transformer_top;
    bool has_transformer_top = false;
};

// One record per title, title i answered from row i of each model's rows.
// ValueError when a model gave fewer rows than there are titles.
std::vector<TitledRecord> titled_records(const TitledInputs& in, std::size_t n_titles);

// What a titled record takes from the dense network alone, the same as
// titled_records gives it: the class (index, predicted and mlp_prediction),
// its confidence (mlp_confidence) and, with show_proba, the ranked list
// (mlp_top). ValueError when the dense network gave fewer rows than there are titles.
struct DenseAnswer {
    std::int64_t index = 0;
    double confidence = 0.0;
    Value label;
    std::vector<TopPrediction> top;
};
std::vector<DenseAnswer> dense_answers(const TitledInputs& in, std::size_t n_titles);

// What the regular report prints of a title beside its record.
struct TitleText {
    std::string title;
    std::optional<std::string> expected;         // present when the expected label is true
    bool right = false;                          // the prediction equals the expected label
};

// The regular flow's report of a titled batch, as one text of lines: answers,
// the dense network and the attention classifier, ranked lists (show_proba)
// and the accuracy over the titles that have an expected label.
std::string regular_report(const std::vector<TitledRecord>& records, const std::vector<TitleText>& titles,
                           bool show_proba);

// The batch decision from probability rows: the class of the largest mean over
// the rows, among the first `num_classes` columns (all when <= 0), with that
// mean as its confidence. When the reverse map has fewer entries than that
// class, it is chosen again among the classes the map covers, and
// `clamped_from` holds the first choice.
struct MeanChoice {
    std::int64_t index = 0;
    double confidence = 0.0;
    std::optional<std::int64_t> clamped_from;
};
MeanChoice mean_row_choice(const Mat& probs, std::int64_t num_classes, std::size_t map_entries);

// "[⚠️] Final prediction is ... uncertain ..." or "[🎯] Final chosen label ..."
// of the regular flow's verdict.
std::string regular_verdict(const std::string& label, double confidence, double threshold);

// ---- the simple pass

// One title of the simple pass: its class, the confidence it reads for it and
// whether that class lies within the probability rows (only those take part
// in the choice of the most confident).
struct PassRecord {
    std::int64_t index = 0;
    double confidence = 0.0;
    bool in_range = false;
    bool is_best = false;
    Value predicted;
    bool ranked = false;
    std::vector<TopPrediction> top;
};

// Title i reads class `classes[i]` in row i of `probs` (absent: every
// confidence 0). ValueError when there are fewer classes or rows than titles.
std::vector<PassRecord> pass_records(const Mat* probs, const std::vector<std::int64_t>& classes,
                                     std::size_t n_titles, bool show_proba, std::int64_t top_k,
                                     const LabelTable& labels);
// The position of the most confident record whose class is within the rows
// (the first of equals); ValueError when none is. Without probability rows
// every confidence is 0 and the first record is chosen.
std::size_t pass_choice(const std::vector<PassRecord>& records, bool have_probs);
// The simple pass's report lines: each title with its answer and its ranked
// list (percentages).
std::string pass_report(const std::vector<PassRecord>& records, const std::vector<std::string>& titles,
                        bool show_proba, std::int64_t top_k);

}  // namespace vk::prediction
