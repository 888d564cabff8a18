// Types and plain helpers of the attention classifier (models/transformer.hpp):
// token-id batches, the workspace of one pass, the forward cache's index and
// key table, gradient groups, training samples and options, and the input and
// label rules its methods share (padding, smoothing, blending, dropout, update
// and clipping steps).
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "core/value.hpp"

namespace vk {
class Transformer;
}

namespace vk::attention {

// Keys of the forward cache written by every pass, in the order a pass writes
// them. A subclass numbers its own keys from kKeyCount on (see CacheKey).
enum class Key : int {
    embedded_input, input_ids, mask, seq_len, batch_size, x_token, x_pos, Q, K, V, x_attn_input,
    attn_weights, attn_output, attn_concat, attn_out, attn_drop_mask, alpha, x_ln1_input, x_after_ln1,
    ln1_mean, ln1_var, ffn_input, ffn_pre, ffn_act, ffn_drop_mask, ffn_out, x_ln2_input, x_after_ln2,
    ln2_mean, ln2_var, x_pooled, logits, probs, Count
};
constexpr int kKeyCount = static_cast<int>(Key::Count);
constexpr int id(Key k) { return static_cast<int>(k); }

// A rectangular batch of token ids, row-major B x S.
struct IdBatch {
    std::ptrdiff_t B = 0, S = 0;
    std::vector<std::int64_t> ids;
    std::int64_t at(std::ptrdiff_t b, std::ptrdiff_t s) const { return ids[b * S + s]; }
};

// A 0/1 dropout mask with the scale its kept elements received (1 / (1 - r) for
// the effective rate r of the pass), so the backward pass rescales exactly.
struct DropMask {
    bool present = false;
    std::vector<float> keep;
    double scale = 1.0;
};

// ---- the forward cache ---------------------------------------------------------------------------

// An array entry as it reads out of a pass's buffers: a copy of `count`
// elements at `data` in the host shape `shape`; with `heads`, a (B*S, H*h)
// buffer of heads side by side presented as (B, H, S, h).
struct CacheArray {
    enum class Type { F64, F32, I64 };
    Type type = Type::F64;
    const void* data = nullptr;
    std::size_t count = 0;  // elements the buffer holds
    std::vector<std::ptrdiff_t> shape;
    bool heads = false;
};
// An entry's value: None, an int, a float or an array.
using CacheValue = std::variant<std::monostate, std::int64_t, double, CacheArray>;

// Array entries over a pass's buffers, in the host shape `shape`.
inline CacheValue f64_entry(const double* p, std::size_t n, std::vector<std::ptrdiff_t> shape) {
    return CacheArray{CacheArray::Type::F64, p, n, std::move(shape), false};
}
inline CacheValue f64_entry(const Mat& m, std::vector<std::ptrdiff_t> shape) {
    return f64_entry(m.data(), std::size_t(m.size()), std::move(shape));
}
inline CacheValue f64_entry(const Vec& v, std::vector<std::ptrdiff_t> shape) {
    return f64_entry(v.data(), std::size_t(v.size()), std::move(shape));
}
inline CacheValue f64_entry(const std::vector<double>& v, std::vector<std::ptrdiff_t> shape) {
    return f64_entry(v.data(), v.size(), std::move(shape));
}
inline CacheValue f32_entry(const std::vector<float>& v, std::vector<std::ptrdiff_t> shape) {
    return CacheArray{CacheArray::Type::F32, v.data(), v.size(), std::move(shape), false};
}
// A (B*S, H*h) buffer of heads side by side, presented as (B, H, S, h).
inline CacheValue heads_entry(const Mat& x, std::ptrdiff_t B, std::ptrdiff_t H, std::ptrdiff_t S, std::ptrdiff_t h) {
    return CacheArray{CacheArray::Type::F64, x.data(), std::size_t(x.size()), {B, H, S, h}, true};
}

struct Workspace;
// One key of the forward cache and how it reads out of the model's last pass
// (ValueError when the buffers no longer match the pass's shapes). `write`, when
// set, lets the host assign the entry a number or None.
struct CacheKey {
    std::string_view name;
    CacheValue (*read)(const Transformer& m, const Workspace& ws) = nullptr;
    void (*write)(Transformer& m, std::optional<double> v) = nullptr;
};
using CacheTable = std::vector<CacheKey>;

// A value of the cache under a key that no pass writes (set by the host).
using ExtraValue = std::variant<Value, NdArray>;

// Presence, order and the non-array entries of the forward cache; the array
// entries are the workspace's buffers. Keys of the table are addressed by id.
struct CacheIndex {
    std::vector<char> present, none;  // by key id; none: present but holding None
    std::vector<std::string> order;   // insertion order of every present key
    std::map<std::string, ExtraValue> extra;
    std::optional<double> alpha;      // entry "alpha"

    bool has(int key) const { return key < int(present.size()) && present[std::size_t(key)]; }
    bool has(Key k) const { return has(id(k)); }
    bool is_none(int key) const { return has(key) && none[std::size_t(key)]; }
    void mark(int key, std::string_view name, bool is_none);
    // Removes a key of the table (by id and name) or an extra entry (id < 0).
    void erase(int key, const std::string& name);
    void set_extra(const std::string& key, ExtraValue v);
};

// ---- one pass ------------------------------------------------------------------------------------

// Buffers a subclass's attention keeps with a pass (see Workspace::ext).
struct WorkspaceExtension {
    virtual ~WorkspaceExtension() = default;
};

// What a repeated inference call must match to be answered from the pass a
// workspace holds (Transformer::same_pass): the options and parameters the pass
// read besides its input rows, which the workspace itself keeps.
struct PassKey {
    std::int64_t pad_token_id = 0;
    std::ptrdiff_t d_model = 0, n_heads = 0;
    double input_sd = 0.0;  // spread of the ids or embedded values
    std::vector<std::vector<std::ptrdiff_t>> shapes;  // of the parameters, in the model's order
    std::vector<double> params;                       // their values, one after the other
    std::vector<std::pair<int, bool>> marks;          // the cache keys the pass wrote
};

// Activations of a pass (forward) and scratch of the backward passes. Rows are
// the B*S positions of the batch, columns the features. A pass also logs the
// cache keys it writes, in order, and the model state it leaves behind; both
// reach the model when the pass is committed.
struct Workspace {
    std::ptrdiff_t B = 0, S = 0, width = 0;  // width: the embedded input's last axis
    std::ptrdiff_t C = 0;                    // classes of the last pass
    bool embedded = false;
    double alpha_used = 0.0;  // the blend weight of this pass's projections
    double attn_scale = 1.0;
    IdBatch ids;              // token ids (not embedded)
    Mat emb_in;               // embedded input, BS x width
    std::vector<float> mask;  // B x S, 1 at tokens (not embedded)
    Mat x;                    // attention input, BS x d
    Mat Wq_mix, Wk_mix, Wv_mix;  // blended projections side by side, d x (H*h)
    Mat Q, K, V;              // BS x (H*h): row (b,s), head h in columns [h*hd, (h+1)*hd)
    std::vector<double> attn; // B x H x S x S
    Mat concat;               // BS x (H*h): attention output, heads side by side
    Mat attn_out;             // concat * W_o, before dropout
    DropMask attn_drop;
    Mat x_ln1_in, x1;         // first residual sum, its normalisation
    Vec ln1_mean, ln1_var;
    Mat ffn_pre, ffn_act;     // BS x 4d
    DropMask ffn_drop;
    Mat ffn_out, x_ln2_in, x2;
    Vec ln2_mean, ln2_var;
    Mat pooled;               // B x d
    Mat logits, probs;        // B x C

    // Backward scratch.
    Mat d_logits, d_pooled, d_x, d_ffn, d_ffn_act, d_prev, d_ln1, d_attn, d_concat, dQ, dK, dV, d_xt, tmp_ss, d_scores;
    Mat g_output, g_ffn2, g_ffn1, g_Wo, g_Wq, g_Wk, g_Wv;  // g_W*: d x (H*h)

    // What the pass leaves with the model.
    std::vector<std::pair<int, bool>> marks;  // cache keys written (id, holds None), in order
    std::optional<double> attn_scale_to_keep;  // the scale the pass fixed, when the model had none
    bool quality_pending = false;              // the evaluation quality step is left to the commit
    bool in_blocks = false;                    // a pass run in blocks: per-sample results only

    // Set when the buffers hold a finished inference pass of the model's own
    // class that a call with the same input, options and parameters may hand out
    // again; cleared by anything else that writes them.
    std::shared_ptr<const PassKey> reuse;

    // A subclass's own buffers of the pass, created by its attention on first use
    // and moved with the workspace.
    std::unique_ptr<WorkspaceExtension> ext;
};

// Arguments of one attention sublayer call: the input rows, the key mask (or
// none) and the blended projections side by side.
struct AttentionArgs {
    std::ptrdiff_t B = 0, S = 0;
    const Mat* x = nullptr;          // BS x d
    const float* mask = nullptr;     // B x S, or nullptr
    const Mat* Wq = nullptr;         // d x (H*h)
    const Mat* Wk = nullptr;
    const Mat* Wv = nullptr;
};

struct ForwardOptions {
    std::optional<double> qvr;          // none: scored from the embedded sequence
    std::optional<double> update_rate;  // _update_quality_matrix
    bool training = true;
    double attn_dropout = 0.1;          // fallback inputs only
    double ffn_dropout = 0.1;
    std::int64_t pad_token_id = 0;
};

// The result of a prediction: classes, probabilities and attention maps.
struct Prediction {
    std::vector<std::int64_t> labels;
    Mat probs;                 // B x C
    std::vector<double> attn;  // B x H x S x S
    std::ptrdiff_t B = 0, H = 0, S = 0;
};

// ---- gradients -----------------------------------------------------------------------------------

// One parameter and its gradient in a backward pass's update. `heads`: the
// parameter is (H, d, h) and the gradient d x (H*h) with heads side by side;
// otherwise both are read flat, element by element.
struct GradientGroup {
    NdArray* param = nullptr;
    const Mat* grad = nullptr;
    bool heads = false;
};
using GradientSet = std::vector<GradientGroup>;

// ---- training ------------------------------------------------------------------------------------

struct StepResult {
    double loss = 0.0;
    double acc = 0.0;
};

// One training sample (or padded group) of the epoch loop.
struct Sample {
    IdBatch ids;       // when not embedded
    NdArray embedded;  // (rows, S, width) when embedded
    Mat y;             // rows x classes, hard labels
    Mat y_smooth;      // smoothed labels
};

struct TrainOptions {
    std::int64_t epochs = 100;
    std::string epochs_text = "100", lr_text = "0.01", mode_text = "None";  // as the host prints them
    std::optional<std::string> mode;
    double lr = 0.01;
    bool embedded = false;
    double max_norm = 1.0;
    std::string schedule = "cosine_warmup";
    std::int64_t pad_token_id = 0;
};

struct Curves {
    bool refused = false;
    std::vector<double> losses, accs;
};

// The inputs of Transformer::train as the host gave them, sample by sample.
struct TrainInputs {
    bool embedded = false;
    std::vector<IdBatch> ids;          // per input sample (not embedded)
    std::vector<NdArray> embedded_x;   // per input sample (embedded)
    std::vector<NdArray> labels;       // per label sample
    std::optional<NdArray> as_array;   // all inputs as one array, when they form one
    std::optional<std::int64_t> batch_size;
    std::int64_t pad_token_id = 0;
};

// The epoch loop's samples (each with hard and smoothed labels brought to
// `num_classes` columns), the shaping sample of a first training, and the array
// the QVR score is taken of (none when there are no inputs at all).
struct TrainingSet {
    std::vector<Sample> samples;
    NdArray shaping_input;
    std::optional<NdArray> qvr_input;
};
// Ungrouped: one sample per input. Grouped (batch_size, ids only): groups of
// batch_size inputs padded to their longest row, with their labels stacked.
// ValueError for batch_size <= 0, labels of different shapes in one group and
// embedded samples that do not fit the model's three axes.
TrainingSet build_training_set(const TrainInputs& in, std::int64_t num_classes, bool need_shaping_input);

// ---- input and label rules -----------------------------------------------------------------------

// Rows of different lengths in one rectangle, each padded with `pad` at its end.
template <class T> std::vector<T> pad_rows(const std::vector<std::vector<T>>& rows, T pad, std::ptrdiff_t& width) {
    width = 0;
    for (const auto& r : rows) width = std::max<std::ptrdiff_t>(width, std::ptrdiff_t(r.size()));
    std::vector<T> out(rows.size() * std::size_t(width), pad);
    for (std::size_t i = 0; i < rows.size(); ++i) std::copy(rows[i].begin(), rows[i].end(), out.begin() + i * std::size_t(width));
    return out;
}
// Rows of every batch, padded to one width (for inputs that do not form one array).
NdArray padded_rows(const std::vector<IdBatch>& batches, std::int64_t pad);
// Embedded samples stacked as rows of their last axis (which they must share).
NdArray stacked_rows(const std::vector<NdArray>& xs);

// Label entries as two axes: none -> 1x1, one -> one row, more -> rows of the last axis.
Mat labels_2d(const NdArray& y);
// y * (1 - s) + s / k with k the classes (the last axis; 1 for fewer than two axes in
// the array form).
Mat smooth_labels(const Mat& y, double s = 0.1);
NdArray smooth_labels(NdArray y, double s);
// Brings the label columns to the class count: missing classes get zero columns;
// surplus columns are cut only when no label lies in them (ValueError otherwise).
void align_label_columns(Mat& y, Mat& y_smooth, std::ptrdiff_t num_classes);
// Smoothed labels a caller gave, repaired as the training step does: squeezed to
// two axes; none (with a printed line) for a single number, which must then be
// recomputed from the hard labels.
std::optional<Mat> given_smoothed_labels(const NdArray& ys);

// d x (H*h) side-by-side projections from an (H, d, h) array; with `fixed`,
// blended as (1 - a) * fixed + a * w.
Mat heads_side_by_side(const NdArray& w, std::int64_t H, std::int64_t d, const char* name);
Mat blend_side_by_side(const NdArray& fixed, const NdArray& w, double a, std::int64_t H, std::int64_t d);

// Inverted dropout of a copy at rate r: mask entries 1 where u > r; kept values
// scaled by 1 / (1 - r).
std::vector<float> dropout(NdArray& x, double r, std::mt19937_64& gen);

// One plain descent step with weight decay; a gradient of one value applies to every entry.
NdArray apply_update(NdArray param, const NdArray& grad, double lr, double weight_decay);
// The global L2 norm of a set of arrays, and the clipping coefficient for max_norm.
double global_norm(const std::vector<NdArray>& arrays);
double clip_coefficient(double norm, double max_norm);

}  // namespace vk::attention
