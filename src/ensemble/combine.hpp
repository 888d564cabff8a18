// The weighted ensemble's combinations of class-probability rows: per-sample
// loops over Eigen rows of the attention classifier (T), the dense network (M)
// and the recurrent model (L), with the attention weights of the same pass.
//
// Class alignment: rows of different widths are brought to the widest one by
// position (a model's missing classes are trailing zeros) and each aligned row
// is divided by (its sum + 1e-8). Predicted classes are taken from the models'
// own rows (first index on ties; a NaN wins, as the host's argmax has it).
//
// Errors (rows that do not fit, attention of the wrong size) are thrown as
// IndexError / ValueError with the host's texts; the callers decide what is
// caught. Nothing here keeps state or touches the host.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"

namespace vk::ensemble {

inline constexpr double kRowEps = 1e-8;

// A pipeline reading taken at most once per combination call.
class Lazy {
public:
    explicit Lazy(std::function<double()> read) : read_(std::move(read)) {}
    double get() {
        if (!v_) v_ = read_();
        return *v_;
    }

private:
    std::function<double()> read_;
    std::optional<double> v_;
};

// Per-sample attention entries: entry i along the first axis of one array, or
// one array per sample (a sequence of arrays of any shapes), or none.
class AttentionEntries {
public:
    AttentionEntries() = default;
    // The caller's array, which must outlive the entries.
    explicit AttentionEntries(NdView whole) : whole_(std::move(whole)), has_whole_(true) {}
    explicit AttentionEntries(std::vector<NdArray> list) : list_(std::move(list)), has_list_(true) {}
    bool none() const { return !has_whole_ && !has_list_; }
    // The number of entries (the length of the first axis); 0 for none.
    std::size_t count() const;
    std::span<const double> entry(std::size_t i) const;
    // The attention as one array; null for none or a list of entries.
    const NdView* whole() const { return has_whole_ ? &whole_ : nullptr; }
    const std::vector<NdArray>& list() const { return list_; }

private:
    NdView whole_;
    std::vector<NdArray> list_;
    bool has_whole_ = false, has_list_ = false;
};

// The recurrent model's weight per sample: one number for all, or one per sample.
struct Hints {
    std::optional<double> all;
    std::vector<double> each;
    double at(std::size_t i) const;
};

// argmax of a row: first index of the largest value, or of the first NaN.
std::ptrdiff_t argmax(const double* row, std::ptrdiff_t n);
// Copies row into out[0, n) with zeros up to width, then divides by (sum + 1e-8).
void align_row(const double* row, std::ptrdiff_t n, std::ptrdiff_t width, double* out);
// The aligned class count, printed as "🔄 Aligning classes: trans=.. mlp=.. lstm=.. → ..".
std::ptrdiff_t align_classes(std::ptrdiff_t n_trans, std::ptrdiff_t n_mlp, std::ptrdiff_t n_lstm);

// ---- the two methods computed in place
// a T + b M entry by entry, with the host's broadcasting of rows and columns of one.
Mat weighted_sum(const Mat& T, const Mat& M, double a, double b);
// (T + M) / 2 entry by entry (broadcast likewise).
Mat equal(const Mat& T, const Mat& M);
// Per sample, t and m the rows' largest entries and s = t + m + 1e-8: (t/s) T + (m/s) M.
Mat confidence(const Mat& T, const Mat& M);
// w T + (1 - w) M on rows aligned by position (zeros for missing classes).
Mat blend(const Mat& T, const Mat& M, double wt, double wm);

// ---- anisotropy: the spread of the gradient magnitudes over their mean
// `threshold` answers for a measure that failed or is not finite; all-zero
// magnitudes give 0.0. With the accelerated kernels loaded the whole measure is
// the kernel's (its errors reach the caller).
double anisotropy(const NdView& x, Lazy& threshold);
// The same for one 1 x L row, as the dynamic ensemble measures each sample.
double row_anisotropy(const double* row, std::size_t L, Lazy& threshold);

// ---- the dynamic ensemble (plain path)
struct DynamicInputs {
    const Mat* trans = nullptr;
    const Mat* mlp = nullptr;
    const double* attn = nullptr;  // B rows of attn_len values, or one row shared by all
    std::size_t attn_len = 0;
    bool attn_shared = false;
    const Mat* lstm = nullptr;     // none: no recurrent rows
    const Hints* hints = nullptr;
};
// Per sample: weights from the attention spread and anisotropy, the dense row's
// entropy, the mean prediction count and the models' agreement.
Mat dynamic_plain(const DynamicInputs& in, double mean_pred_counts, Lazy& threshold);

// ---- the meta ensemble
// `qvr` scores the meta-feature matrix (samples x 7, or x 9 with recurrent rows).
Mat meta(const Mat& T, const Mat& M, const AttentionEntries& attn, const Mat* lstm, const Hints& hints,
         Lazy& threshold, const std::function<double(const NdArray&)>& qvr);

// ---- the attention-weighted ensemble
// The classifier's trust is 1 - the entropy of the sample's attention (over ln
// of its entry count); the dense network gets the rest, times the mean
// prediction count. A sample without an attention entry weighs both rows 0.5.
Mat attention_weighted(const Mat& T, const Mat& M, const AttentionEntries& attn, double mean_pred_counts,
                       Lazy& threshold);
// -sum(a * ln(a + 1e-8)) over n values.
double entropy_sum(const double* a, std::size_t n);

// ---- the recurrent model's rows
// One class row of width C from a report. With label shares, each bin's share
// goes to the class whose label (classes[j], as the host prints it) the bin
// names, renormalised; a row with no share on any class is uniform. The set-up's
// bins are levels of the models' confidence ("Low" .. "Extreme"), not classes,
// so their rows are uniform: the engine tells how sure the models are, not
// which class is right. Without shares, a softmax putting the Monte-Carlo
// confidence on the class nearest the predicted value.
void lstm_row(const LstmReading& r, const std::vector<std::optional<std::string>>& classes, double* out);

// ---- the final rows of an ensemble prediction
// Negative entries become 0, then each row is divided by its sum. False when an
// entry is not finite afterwards (a row that summed to 0 included).
bool clip_and_renormalise(Mat& E);

// The host's error for a row index past the rows of an array.
[[noreturn]] void index_error(std::ptrdiff_t i, std::ptrdiff_t rows);

}  // namespace vk::ensemble
