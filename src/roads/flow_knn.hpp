// The memory-augmented flow (the prediction manager's knn_forward_inference):
// the pipeline's memory-augmented attention classifier, kept while its
// settings stay the same, trained on the training share of a call's rows, or
// asked for the class of the validation share once a call has trained it. The
// rows of both shares are standardised with the statistics of the rows the
// classifier learned.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "prediction/flows.hpp"

namespace vk::roads {

// The numbers of a printed array ("[1. 2. 3.]"): brackets dropped, the
// whitespace-separated numbers in order. `lenient` stops at the first token
// that is no number (a caller's text); otherwise such a token is a ValueError
// (the joined texts of an array). A summarised print ("...") has lost values:
// ValueError naming `name`.
std::vector<double> printed_numbers(std::string_view text, const char* name, bool lenient);

// Class labels as rows of the n x n identity (label k: row k). ValueError for
// a label that is no whole number or lies outside the n classes.
Mat one_hot_rows(const std::vector<double>& labels, std::int64_t n);

// What a classifier is built with: the pipeline's settings (knn_settings), the
// class count and the memory metric.
struct KnnConfig {
    std::vector<Value> settings;
    std::int64_t num_classes = 0;
    Value metric;
};

// The classifier a call works with, and what a training call taught it.
struct KnnKept {
    Value model;
    bool trained = false;
    prediction::ColumnStats stats;
};

// A call's rows as the manager converted them, and their split.
struct KnnSamples {
    Value X, y;                          // converted (printed numbers read back), else as given
    std::vector<std::int64_t> shape;     // of X
};
struct KnnSplit {
    Mat X_train, X_val;
    // The training labels: rows of several values (taken as they are), else
    // one label per row, flat, with its element kind ('i', 'u', 'f', 'b', or
    // another kind of no numbers: then no labels) and the kind's name.
    std::optional<Mat> y_rows;
    std::vector<double> y_labels;
    char y_kind = 'f';
    std::string y_type;
};

// What the flow asks of the manager that owns it: its kept classifier, the
// conversion of a caller's rows and its own train/validation split.
struct KnnManager {
    virtual ~KnnManager() = default;
    // The kept classifier when it is still the pipeline's knn_tf and was built
    // with the same settings; nullopt otherwise.
    virtual std::optional<KnnKept> kept(const KnnConfig& config) = 0;
    // Keeps a newly built classifier (untrained).
    virtual void keep(const Value& model, const KnnConfig& config) = 0;
    // Marks `model` taught on rows of these statistics, unless another call
    // replaced the kept classifier meanwhile.
    virtual void taught(const Value& model, const prediction::ColumnStats& stats) = 0;
    // A caller's rows and labels, each a text or an array of texts read back
    // as its numbers (printed_numbers), anything else as given.
    virtual KnnSamples samples(const Value& X, const Value& y) = 0;
    // The manager's train/validation split (_prepare_train_val_split).
    virtual KnnSplit split(const Value& X, const Value& y) = 0;
};

struct KnnCall {
    std::optional<Value> X, y;           // absent: None
    bool label_map_given = false;        // a label map other than None
    prediction::LabelTable labels;       // its inverse (empty for an empty map)
    Value memory_metric;
    bool training = false;
    Value batch_size, train_mode, lr;    // handed to the training pass as given
};

// (losses, accuracies, None) of a training call, or (probabilities, attention
// weights, label or None) of one that predicts; nullopt after an ordinary
// error, which is printed with its traceback.
struct KnnAnswer {
    Value first, second, third;
};
std::optional<KnnAnswer> knn_inference(PipelineLink& pipe, KnnManager& manager, const KnnCall& call);

}  // namespace vk::roads
