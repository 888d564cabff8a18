// The dense multi-layer classifier: Dense layers followed by a softmax stage,
// its data measures, performance score, training loop, evaluation utilities and
// the error-count probability correction.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "models/dense.hpp"

namespace vk::models {

// The network's QVR score: ln1p(mean row norm of x) * ln1p(mean norm of its
// gradient along the last axis). 0.0 (with a printed line) for an input without
// rows; a single-column matrix is read as one vector. Uses the accelerated kernel
// for 2-D inputs when it is available.
double mlp_qvr_encoder(const NdArray& x);
// std(v) + 1e-5 / mean(v) + 1e-5 over the whole norms of the per-axis gradients
// (or the absolute gradient of the leading 10x10 block when an axis is too short).
double mlp_anisotropy(const NdArray& x);

// Rows x classes alignment of predictions and targets (1-D becomes one row).
struct Aligned {
    Eigen::Index rows = 0, cols = 0;
    bool empty() const { return rows == 0 || cols == 0; }
};
Aligned align_shapes(Eigen::Index pr, Eigen::Index pc, Eigen::Index tr, Eigen::Index tc);

// Fraction of rows whose arg-max columns agree (first maximum on ties).
double argmax_accuracy(const Eigen::Ref<const Mat>& a, const Eigen::Ref<const Mat>& b);
// Row-wise arg-max (first maximum on ties).
std::vector<std::int64_t> argmax_rows(const Eigen::Ref<const Mat>& a);

// Folds of a k-fold split: the permutation of 0..n-1 from `seed` cut into
// effective_k consecutive parts (the first n mod k parts one longer).
struct KFoldPlan {
    std::int64_t effective_k = 0;
    std::vector<std::vector<std::int64_t>> folds;
};
KFoldPlan k_fold_plan(std::int64_t n, std::int64_t k, std::uint64_t seed, std::int64_t min_fold_size);
// Fold i of a plan: the training indices (every other fold, in fold order) and the
// validation indices.
struct KFoldIndices {
    std::vector<std::int64_t> train, validation;
};
KFoldIndices k_fold_indices(const KFoldPlan& plan, std::int64_t i);

// Class labels of an array of labels or one-hot/probability rows: the arg-max
// along the second axis when there are two or more axes (flattened), the
// values themselves otherwise.
std::vector<double> class_labels(const NdArray& y);
// The num_classes x num_classes counts of (true, predicted) class pairs, row-major.
// A pair with a label outside [0, num_classes) is skipped with a printed line
// (labels read as floats print as floats); a label inside that is not a whole
// number raises IndexError.
std::vector<std::int64_t> confusion_matrix(const std::vector<double>& y_true, const std::vector<double>& y_pred,
                                           std::int64_t num_classes, bool true_is_float, bool pred_is_float);
// The rows and columns predictions and targets of these shapes share (an array
// of one axis is one row); IndexError when either has no axis.
Aligned adapt_shapes(std::vector<std::ptrdiff_t> pred_shape, std::vector<std::ptrdiff_t> true_shape);

// The one line every failure of the error-count correction prints, before its text.
inline constexpr const char* kCorrectionFailed = "[!] Cant check and calibrate probs based on penalty due to: ";

class MLP : public Lockable {
public:
    MLP();

    std::vector<std::shared_ptr<Dense>> layers;
    double lr = 0.1;
    // The manager's count records as last taken in; a new record is a new buffer.
    std::shared_ptr<NdArray> error_counts, pred_counts;
    std::optional<double> error_decay;
    bool trained_once = false;  // the two samples below read 0 until the first train()
    double temp_QVR_sample = 0.0;
    double temp_anisotropy_sample = 0.0;
    std::shared_ptr<SoftmaxOutput> softmax;
    std::optional<std::vector<double>> acc2;

    void add(std::shared_ptr<Dense> layer);

    // The performance score; exactly one of the measures given raises TypeError.
    double performance_calculation(const NdArray& x, std::optional<double> qvr, std::optional<double> aniso) const;

    // Forward pass of a 2-D input. `y` (rows x classes) only feeds the printed
    // validation line, which `training` suppresses.
    // `borrow`: the layers read their inputs in place (see Dense::forward_mat).
    Mat forward(const Mat& x, const Mat* y, std::optional<double> qvr, std::optional<double> aniso,
                bool training, bool borrow = false);
    // The host's forward: an input of one or two axes (ValueError for more), the
    // measures of the unchanged input taken when none are given.
    Mat forward_input(const NdArray& x, const Mat* y, std::optional<double> qvr, std::optional<double> aniso,
                      bool training);
    // The class-probability rows of X alone. Takes the locks itself: shared for the
    // pass (several run at once), exclusive to leave its activations in the layers.
    Mat prediction(const NdArray& X);
    // The layers and the softmax stage, whose locks the network's calls take after its own.
    std::vector<const Lockable*> parts() const;

    struct BackwardResult {
        Mat dx;
        Mat dW, db;
    };
    BackwardResult backward(const Mat& grad, double lr);

    // Evaluation passes: prints "[=] Epoch ..." every 100 epochs and records the
    // accuracies in acc2.
    void predict(const Mat& X, const Mat& y, std::int64_t epochs, bool verbose);

    // Full-batch training; returns false when the data were refused.
    bool train(const Mat& X, const Mat& y, const Mat* X_val, const Mat* y_val, std::int64_t epochs, bool verbose);

    // Error-count correction on the manager's count arrays (updated in place).
    struct Manager {
        double* error_counts = nullptr;
        std::size_t n_error = 0;
        double* pred_counts = nullptr;
        std::size_t n_pred = 0;
        double decay = 1.0;
        std::size_t n_classes = 0;
        // The manager's own buffers behind the two pointers, when it shares
        // them: the network then holds these very buffers instead of copies.
        std::shared_ptr<NdArray> error_buffer, pred_buffer;
    };
    // prob: a vector over the classes or a matrix of probability rows (classes in
    // columns). Updated in place; on error restored, the failure printed and its
    // text returned (none after a correction).
    std::optional<std::string> continuous_predictive_correction(Manager& mgr, NdArray& prob, const std::vector<std::int64_t>& predicted,
                                          std::optional<double> qvr, std::optional<double> aniso);

    // The whole state in the system's binary form, and a new object from such
    // bytes (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<MLP> load_bytes(std::string_view bytes);

private:
    // The training pass: layers reading their inputs in place, then the softmax
    // into its own buffer; returns the probabilities.
    const Mat& forward_train(const Mat& x);
    double perf_from(std::optional<double> qvr, std::optional<double> aniso, const NdArray* x) const;
    static Mat as_matrix(const NdArray& x);
    Mat x_last_;  // the network input of the last forward pass
};

}  // namespace vk::models
