// The attention classifier: one encoder block over token-id sequences with
// per-head projections blended with frozen copies, clipped and masked attention,
// two layer normalisations, a ReLU feed-forward stage, masked mean pooling and
// a softmax head; two backward passes and an epoch loop.
//
// Every activation of a pass lives in one preallocated workspace (rows are the
// B*S positions of the batch, columns the features), so the training loop runs
// without allocating once the shapes are known. The forward cache presents that
// workspace under the host-visible key names.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "kernels/gemm.hpp"
#include "core/value.hpp"

namespace vk {

class PerHeadMemory;
class GeometricWeightShaping;

namespace tf {

// Keys of the forward cache written by every pass, in the order a pass writes them.
enum class Key : int {
    embedded_input, input_ids, mask, seq_len, batch_size, x_token, x_pos, Q, K, V, x_attn_input,
    attn_weights, attn_output, attn_concat, attn_out, attn_drop_mask, alpha, x_ln1_input, x_after_ln1,
    ln1_mean, ln1_var, ffn_input, ffn_pre, ffn_act, ffn_drop_mask, ffn_out, x_ln2_input, x_after_ln2,
    ln2_mean, ln2_var, x_pooled, logits, probs, Count
};
constexpr int kKeyCount = static_cast<int>(Key::Count);
const char* key_name(Key k);
std::optional<Key> key_from_name(std::string_view name);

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

// A value of the cache under a key that no pass writes (set by the host or a subclass).
using ExtraValue = std::variant<Value, NdArray>;

// Presence, order and the non-array entries of the forward cache; the array
// entries are the workspace's buffers.
struct CacheIndex {
    std::array<bool, kKeyCount> present{};
    std::array<bool, kKeyCount> none{};  // present but holding None
    std::vector<std::string> order;      // insertion order of every present key
    std::map<std::string, ExtraValue> extra;
    std::optional<double> alpha;         // entry "alpha"

    void mark(Key k, bool is_none = false);
    void erase(const std::string& key);
    bool has(const std::string& key) const;
    bool has(Key k) const { return present[static_cast<int>(k)]; }
    void set_extra(const std::string& key, ExtraValue v);
};

// Activations of the last pass (forward) and scratch of the backward passes.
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

// The gradient set of a backward pass, in update order.
struct Gradients {
    std::vector<std::string> keys;
    std::vector<NdArray> arrays;
};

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

// Raised where the host would raise its division-by-zero error.
struct ZeroDivision : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Curves {
    bool refused = false;
    std::vector<double> losses, accs;
};

}  // namespace tf

// Numerical helpers of the classifier that work on any array.
namespace tfmath {
// QVR score of the classifier (rank-generic array code); nullopt never returned here.
double qvr_score(const NdArray& x);
// Relative spread of the gradient magnitudes (array code of the anisotropy).
double anisotropy(const NdArray& x);
// Combined score of a 4-D attention map (robust measure), with a given QVR.
double robust_quality(const NdArray& w, double qvr, double anis);
// Direct measure of a 4-D map whose axes are all even and whose last two agree.
double direct_quality(const NdArray& w, std::optional<double> qvr);
// Scaled, clipped and masked attention of (B, H, Sq, dk) queries over (B, H, Sk, .)
// keys and values; the mask broadcasts against (B, H, Sq, Sk).
void attention_nd(const NdArray& Q, const NdArray& K, const NdArray& V, const NdArray* mask, double scale,
                  NdArray& out, NdArray& weights);
// Layer normalisation over the last axis; scale and shift hold one value, one
// per feature, or one per element.
void layer_norm_nd(const NdArray& x, const NdArray& scale, const NdArray& shift, double eps, NdArray& out,
                   NdArray& mean, NdArray& var);
NdArray layer_norm_backward_nd(const NdArray& d_out, const NdArray& x, const NdArray& scale, const NdArray* mean,
                               const NdArray* var);
using gemm::MatArg;
using gemm::arg;
using gemm::matmul;
using gemm::matmul_ld;
using gemm::parallel_rows;
using gemm::thread_budget;
// Per-epoch learning rate of a named schedule.
double learning_rate(std::int64_t epoch, std::int64_t epochs, double lr_base, std::string_view schedule,
                     double warmup_frac);
}  // namespace tfmath

class Transformer {
public:
    Transformer(std::int64_t vocab_size, std::int64_t d_model = 8, std::int64_t n_heads = 2,
                std::int64_t num_classes = 7, double learning_rate = 0.01, double attn_dropout = 0.0,
                double ffn_dropout = 0.0, double weight_decay = 0.0001);
    virtual ~Transformer();

    // ---- attributes (the constructor's thirty, in order) ----
    std::int64_t d_model, n_heads;
    double attn_dropout_rate, ffn_dropout_rate, transformer_lr, weight_decay;
    std::shared_ptr<NdArray> token_embedding, pos_embedding, W_q, W_k, W_v, W_q_fixed, W_k_fixed, W_v_fixed, W_o;
    bool encoded = false;
    std::int64_t _attn_quality_step = 0, _forward_count = 0;
    std::optional<double> _attn_scale;
    std::shared_ptr<NdArray> ffn1, ffn2, ln1_scale, ln1_shift, ln2_scale, ln2_shift, output, output_bias;
    tf::CacheIndex cache;
    std::int64_t head_dim;
    std::shared_ptr<PerHeadMemory> memory;
    // Set by passes and training.
    std::optional<double> alpha, _cached_attn_quality;
    std::shared_ptr<GeometricWeightShaping> shaping;

    tf::Workspace ws;
    // One pass at a time: the binding layer holds it around every call (re-entrant,
    // so host code called back on the same thread may use the model).
    std::recursive_mutex mu;

    std::int64_t vocab_size() const { return token_embedding->shape[0]; }
    std::int64_t num_classes() const { return output->shape[1]; }

    // Prunes per-pass copies ("<name>_f<n>") older than max_age passes and, with
    // keep_essential, pointers ("latest_<name>") of essential values whose copies are gone.
    void clear_forward_cache(bool keep_essential = true, std::int64_t max_age_forward_passes = 5);

    // ---- kernels of the block ----
    double get_attn_scale(double d_k);
    // Forward pass over token ids or embedded input (B, S, d); returns nothing:
    // probabilities and weights are in the workspace.
    void forward_ids(const tf::IdBatch& ids, const tf::ForwardOptions& o);
    void forward_embedded(const NdArray& x, const tf::ForwardOptions& o);
    // Attention sublayer: fills ws.Q/K/V, ws.attn, ws.concat, ws.attn_out.
    virtual void multi_head_attention(const tf::AttentionArgs& a);
    // Row softmax of a 2-D array (the output head's), through the kernel when present.
    void softmax_rows(const Mat& x, Mat& out);
    // Predicted classes of the last pass.
    std::vector<std::int64_t> labels() const;
    virtual void predict_ids(const tf::IdBatch& ids);
    virtual void predict_embedded(const NdArray& x);

    // ---- scores ----
    // QVR score of a numeric array; nullopt when the accelerated kernel gives a
    // non-finite value.
    std::optional<double> qvr_encoder(const NdArray& x);
    double anisotropy_measurement(const NdArray& x);
    double robust_attention_quality_computing(const NdArray& w, std::optional<double> qvr);
    virtual double attention_quality_computing(const NdArray& w, std::optional<double> qvr, const NdArray* mask);

    // ---- training ----
    // Both return the clipped global norm (NaN when the update was skipped).
    virtual double fixed_attention_backward(const Mat& d_logits, double lr, double max_norm);
    virtual double dynamic_backward(const Mat& d_logits, double lr, double max_norm);
    virtual tf::StepResult train_step(const tf::Sample& s, double lr, std::optional<double> qvr,
                                      const std::optional<std::string>& mode, bool embedded, double max_norm,
                                      std::int64_t pad_token_id);
    virtual tf::Curves train(std::vector<tf::Sample>& samples, const tf::TrainOptions& o,
                             const NdArray& shaping_input, std::optional<double> qvr);

    // Checks that the cache holds what a backward pass reads; KeyError otherwise.
    void require_backward_keys(bool dynamic) const;

protected:
    std::optional<double> predict_qvr(const NdArray& x);
    // The shared part of both backward passes: gradients from the logits down to
    // the first layer norm's input (ws.d_ln1) and the attention output (ws.d_attn).
    void backward_to_attention(const Mat& d_logits);
    // Clips the gradients in ws together and applies them; false (and a printed
    // line) when their norm is not finite and nothing was changed.
    bool clip_and_apply(bool dynamic, double lr, double max_norm, double& norm);
    void apply(NdArray& p, const Mat& g, double lr, double coef, bool heads);
    void make_memory();
    void forward_common(const tf::ForwardOptions& o, double id_std, bool ids_empty);
    void layer_norm_rows(const Mat& in, const NdArray& scale, const NdArray& shift, Mat& out, Vec& mean, Vec& var);
    void dropout_inplace(Mat& x, double rate, bool training, double alpha, tf::DropMask& m);
    std::mt19937_64& gen();
};

}  // namespace vk
