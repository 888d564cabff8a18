// The attention classifier: one encoder block over token-id sequences with
// per-head projections blended with frozen copies, clipped and masked attention,
// two layer normalisations, a ReLU feed-forward stage, masked mean pooling and
// a softmax head; two backward passes and an epoch loop.
//
// Every activation of a pass lives in one workspace (rows are the B*S positions
// of the batch, columns the features). Passes that change the model (forward
// with the host's options, training) run on the model's own workspace, which
// the training loop reuses without allocating once the shapes are known.
// Predictions run on a workspace of their own under the model's shared lock, so
// several run at once, and then leave it with the model under the exclusive
// lock. The forward cache presents the last workspace through a key table the
// model owns (a subclass extends it).
//
// Extension points for a subclass (the memory-augmented classifier): the key
// table (cache_keys) with the subclass's buffers of a pass (Workspace::ext), the
// attention sublayer (multi_head_attention, built from the protected pieces),
// the attention parts of the dynamic and fixed passes (attention_backward,
// fixed_attention_step), the keys a backward pass needs (require_backward_keys),
// the gradient groups clipped and applied together (gradient_groups), and the
// predict entries.
#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/model_lock.hpp"
#include "models/attention.hpp"

namespace vk {

class PerHeadMemory;
class GeometricWeightShaping;

class Transformer : public Lockable {
public:
    Transformer(std::int64_t vocab_size, std::int64_t d_model = 8, std::int64_t n_heads = 2,
                std::int64_t num_classes = 7, double learning_rate = 0.01, double attn_dropout = 0.0,
                double ffn_dropout = 0.0, double weight_decay = 0.0001);
    virtual ~Transformer();

    // The whole state in the system's binary form, and a new object from such
    // bytes (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<Transformer> load_bytes(std::string_view bytes);

    // ---- attributes (the constructor's thirty, in order) ----
    std::int64_t d_model, n_heads;
    double attn_dropout_rate, ffn_dropout_rate, transformer_lr, weight_decay;
    std::shared_ptr<NdArray> token_embedding, pos_embedding, W_q, W_k, W_v, W_q_fixed, W_k_fixed, W_v_fixed, W_o;
    bool encoded = false;
    std::int64_t _attn_quality_step = 0, _forward_count = 0;
    std::optional<double> _attn_scale;
    std::shared_ptr<NdArray> ffn1, ffn2, ln1_scale, ln1_shift, ln2_scale, ln2_shift, output, output_bias;
    attention::CacheIndex cache;
    std::int64_t head_dim;
    std::shared_ptr<PerHeadMemory> memory;
    // Set by passes and training.
    std::optional<double> alpha, _cached_attn_quality;
    std::shared_ptr<GeometricWeightShaping> shaping;

    // The last pass (and the backward passes' scratch).
    attention::Workspace ws;

    std::int64_t vocab_size() const { return token_embedding->shape[0]; }
    std::int64_t num_classes() const { return output->shape[1]; }

    // ---- the forward cache ----
    // The keys a pass can write and how each reads out of the workspace.
    virtual const attention::CacheTable& cache_keys() const;
    // The id of a key of the table; -1 for any other name.
    int cache_key_id(std::string_view name) const;
    bool cache_has(const std::string& name) const;
    void cache_erase(const std::string& name);
    // The value of a key of the table (KeyError when absent).
    attention::CacheValue cache_read(int key) const;
    // Prunes per-pass copies ("<name>_f<n>") older than max_age passes and, with
    // keep_essential, pointers ("latest_<name>") of essential values whose copies are gone.
    void clear_forward_cache(bool keep_essential = true, std::int64_t max_age_forward_passes = 5);

    // ---- passes ----
    // The attention scale 1/sqrt(d_k), fixed by its first use.
    double get_attn_scale(double d_k);
    // Forward pass on the model's workspace (the caller holds the model exclusively).
    // An evaluation pass (no training) over many samples runs in blocks of them:
    // its results are those of one pass, and the workspace keeps the per-sample
    // results (pooled rows, logits, probabilities) and, with keep_attention, the
    // attention weights, not the activations of every position.
    void forward_ids(const attention::IdBatch& ids, const attention::ForwardOptions& o, bool keep_attention = true);
    void forward_embedded(const NdArray& x, const attention::ForwardOptions& o, bool keep_attention = true);
    // Evaluation passes over token ids or embedded input (B, S, d). They take the
    // model's lock themselves: shared for the pass, exclusive to leave it with the model.
    virtual attention::Prediction predict_ids(const attention::IdBatch& ids);
    virtual attention::Prediction predict_embedded(const NdArray& x);
    // Attention sublayer: fills w.Q/K/V, w.attn, w.concat, w.attn_out.
    virtual void multi_head_attention(const attention::AttentionArgs& a, attention::Workspace& w) const;
    // The sublayer on the model's workspace, its cache keys and scale kept
    // (the caller holds the model exclusively).
    void run_attention(const attention::AttentionArgs& a);
    // Row softmax of a 2-D array (the output head's), through the kernel when present.
    static void softmax_rows(const Mat& x, Mat& out);
    // Predicted classes of probability rows (first maximum; a NaN row picks its first NaN).
    static std::vector<std::int64_t> labels_of(const Mat& probs);

    // ---- scores ----
    // QVR score of a numeric array; nullopt when the accelerated kernel gives a
    // non-finite value.
    std::optional<double> qvr_encoder(const NdView& x) const;
    // The score of a method's input: the attention dropout rate (with a printed
    // line) for an input without rows.
    std::optional<double> qvr_or_fallback(const NdView& x) const;
    double anisotropy_measurement(const NdArray& x) const;
    double robust_attention_quality_computing(const NdArray& w, std::optional<double> qvr) const;
    virtual double attention_quality_computing(const NdArray& w, std::optional<double> qvr, const NdArray* mask) const;

    // ---- training ----
    // Both return the clipped global norm (NaN when the update was skipped).
    virtual double fixed_attention_backward(const Mat& d_logits, double lr, double max_norm);
    virtual double dynamic_backward(const Mat& d_logits, double lr, double max_norm);
    virtual attention::StepResult train_step(const attention::Sample& s, double lr, std::optional<double> qvr,
                                             const std::optional<std::string>& mode, bool embedded, double max_norm,
                                             std::int64_t pad_token_id);
    virtual attention::Curves train(std::vector<attention::Sample>& samples, const attention::TrainOptions& o,
                                    const NdArray& shaping_input, std::optional<double> qvr);
    // The training set of the host's inputs (see attention::build_training_set)
    // and the QVR score of its inputs.
    struct Prepared {
        attention::TrainingSet set;
        std::optional<double> qvr;
    };
    Prepared prepare_training(const attention::TrainInputs& in) const;

    // Checks that the cache holds what a backward pass reads; KeyError otherwise.
    virtual void require_backward_keys(bool dynamic) const;

protected:
    // ---- stages of a pass (on workspace w) ----
    void mark(attention::Workspace& w, attention::Key k, bool is_none = false) const { mark(w, attention::id(k), is_none); }
    // A key of the table by id (a subclass's own keys follow the base's).
    void mark(attention::Workspace& w, int key, bool is_none = false) const { w.marks.emplace_back(key, is_none); }
    // The input of a pass: token ids (looked up in the tables) or embedded rows.
    struct InputStats {
        double sd = std::numeric_limits<double>::quiet_NaN();  // spread of the ids or embedded values
        bool empty = false;
    };
    InputStats input_stage(const attention::IdBatch& ids, const attention::ForwardOptions& o,
                           attention::Workspace& w) const;
    InputStats input_stage(const NdArray& x, attention::Workspace& w) const;
    // Everything after the input. `state` is the model itself when the pass may
    // leave its state as it goes (training and the host's forward, which hold the
    // model exclusively); predictions pass none and leave it to commit().
    void forward_common(const attention::ForwardOptions& o, const InputStats& st, attention::Workspace& w,
                        Transformer* state) const;
    struct Blend {
        double q = 0.0;            // the QVR score the pass uses
        double a = 0.0;            // the projections' blend weight
        bool should_update = true; // the training quality measure's period
    };
    Blend blend_weight(const attention::ForwardOptions& o, const InputStats& st, const attention::Workspace& w) const;
    void blend_projections(double a, attention::Workspace& w) const;
    void attention_sublayer(attention::Workspace& w) const;
    // Pieces of the attention sublayer. check_attention: ValueError when the
    // arguments do not fit the model. project_heads: w.Q, w.K, w.V (through the
    // accelerated kernel when allowed and present). softmax_heads: w.attn and
    // every head's output into `out` (BS x H*h, heads side by side).
    // output_projection: w.attn_out = w.concat * W_o.
    void check_attention(const attention::AttentionArgs& a) const;
    void project_heads(const attention::AttentionArgs& a, attention::Workspace& w, bool allow_kernel) const;
    void softmax_heads(const attention::AttentionArgs& a, attention::Workspace& w, Mat& out) const;
    void output_projection(attention::Workspace& w) const;
    // Quality of the pass's attention and the next blend weight (state of the model).
    void quality_step(bool training, double a, double q, bool should_update, double current_alpha,
                      attention::Workspace& w);
    void encoder_tail(const attention::ForwardOptions& o, double current_alpha, attention::Workspace& w) const;
    // Samples [b0, b1) of the attention: scores, softmax rows into w.attn and
    // the heads' outputs into `out`.
    void attend_samples(const attention::AttentionArgs& a, attention::Workspace& w, Mat& out, double scale,
                        std::ptrdiff_t b0, std::ptrdiff_t b1) const;
    // The same for `samples` samples whose rows start at Q, K, V and out (H*h
    // columns each), their mask at `mask` (or none) and their weights at `attn`
    // (none: the weights are not kept).
    // With `tokens_only`, the rows of out at padded queries may be left as they
    // were, and with no weights kept, those past a sample's last token are not
    // asked at all.
    void attend_rows(const double* Q, const double* K, const double* V, const float* mask, double* attn, double* out,
                     std::ptrdiff_t S, std::ptrdiff_t samples, double scale, bool tokens_only = false) const;
    // A pass without training (no dropout) runs the attention sublayer and the
    // encoder tail over blocks of samples, each block through every stage while
    // its rows are still in cache; the arrays, the cache keys and the model's
    // state come out as the stage-by-stage pass leaves them. False (nothing
    // done) when the shapes do not fit that road: the stage-by-stage pass then
    // runs and reports them.
    bool encode_in_blocks(const Blend& b, attention::Workspace& w, Transformer* state) const;
    // Where one block's stages keep their rows (a block's rows of the
    // workspace, or a thread's scratch), each laid out row after row.
    struct BlockRows {
        double *q, *k, *v, *concat, *attn_out, *ln1_in, *x1, *ffn_pre, *ffn_act, *ffn_out, *ln2_in, *x2;
        double *ln1_mean, *ln1_var, *ln2_mean, *ln2_var;
    };
    // The stages of one block of `samples` whole samples from its input rows x
    // (their mask at `mask`, or none): projections with the blended weights
    // Wm, the heads (their weights into `weights`, or kept nowhere when null),
    // the output projection, the first normalisation and the feed-forward stage
    // in slices of at most `slice` rows with the second normalisation. With
    // `tokens_only` and a mask, the stages after the heads may take only the
    // rows at the mask's tokens (for a caller that keeps no row of them at
    // padding): true when they did, the last rows (x2) then holding those rows
    // in order, one after another. `full` is the number of samples of a full
    // block: a shorter block's products keep the inner slices they take over a
    // full block's rows.
    bool block_stages(const double* x, const float* mask, std::ptrdiff_t samples, std::ptrdiff_t full,
                      std::ptrdiff_t S, const Mat* const Wm[3], double scale, std::ptrdiff_t slice,
                      const BlockRows& at, double* weights, bool tokens_only = false) const;
    // Rows per slice of a block's feed-forward stage (see encode_in_blocks).
    std::ptrdiff_t ffn_slice() const;
    // Samples per block of that road for a pass of B samples of S positions; 0
    // when the pass runs stage by stage.
    std::ptrdiff_t block_samples(std::ptrdiff_t B, std::ptrdiff_t S) const;
    // An evaluation pass over token ids or embedded input of more than a few
    // thousand positions, run in blocks of samples on that road: `out` receives
    // the per-sample results, the attention weights go to `attention` (none when
    // null; `&out.attn` keeps them with the pass), and the cache keys and state
    // the pass leaves for commit_blocks. False, with nothing done, when the pass
    // is small or does not take that road: it then runs whole.
    bool pass_in_blocks(const attention::IdBatch* ids, const NdArray* x, const attention::ForwardOptions& o,
                        std::vector<double>* attention, attention::Workspace& out) const;
    // Leaves a pass run in blocks with the model: commit, after removing the
    // cache keys of the activations it did not keep.
    void commit_blocks(attention::Workspace& w);
    void pool_and_classify(attention::Workspace& w) const;
    // The output head: w.logits and w.probs of the pooled rows w.pooled.
    void classify(attention::Workspace& w) const;
    // The attention scale for a pass: the model's, or the one the pass fixes.
    double attention_scale(double d_k, attention::Workspace& w) const;
    // Leaves a finished pass with the model: its cache keys and state.
    void commit(attention::Workspace& w);
    attention::Prediction predict_with(const std::optional<attention::IdBatch>& ids, const NdArray* x);

    // ---- repeated inference calls ----
    // An inference pass of the model's own class keeps in its workspace what a
    // repeated call must match (attention::PassKey); a call with the same input
    // rows, options and parameter values is answered from those buffers instead
    // of running the pass again. Subclasses, whose passes read more state, always
    // run it.
    void keep_pass_key(attention::Workspace& w, std::int64_t pad_token_id, const InputStats& st) const;
    // True when w holds the inference pass that ids (or embedded x) with options
    // o would compute now; b receives that call's blend.
    bool same_pass(const attention::Workspace& w, const attention::IdBatch* ids, const NdArray* x,
                   const attention::ForwardOptions& o, Blend& b) const;
    // The host's forward with a repeated input (the caller holds the model
    // exclusively): leaves the model's state as the pass would and returns true
    // when the workspace already holds that pass.
    bool repeat_forward(const attention::IdBatch* ids, const NdArray* x, const attention::ForwardOptions& o);
    void layer_norm_rows(const Mat& in, const NdArray& scale, const NdArray& shift, Mat& out, Vec& mean, Vec& var) const;
    void dropout_inplace(Mat& x, double rate, bool training, double alpha, attention::DropMask& m) const;
    std::optional<double> predict_qvr(const NdView& x) const;

    // ---- pieces of the backward passes (on the model's workspace) ----
    // Gradients from the logits down to the first layer norm's input (ws.d_ln1)
    // and the attention output (ws.d_attn); fills g_output, g_ffn2, g_ffn1, g_Wo.
    void backward_to_attention(const Mat& d_logits);
    // What the fixed pass forms between the attention output's gradient and the
    // update: nothing here; a subclass's gradients that the pass also applies.
    virtual void fixed_attention_step();
    // The dynamic pass's attention: d_attn through W_o and the softmax attention
    // of every head to ws.dQ, ws.dK, ws.dV.
    virtual void attention_backward();
    // Its two steps: ws.d_concat = ws.d_attn * W_o^T (the gradient at the heads'
    // outputs), and the softmax attention of every head from the gradient at
    // its output (BS x H*h) to ws.dQ, ws.dK, ws.dV.
    void output_projection_backward();
    void heads_backward(const Mat& d_heads);
    // Projection gradients g_Wq, g_Wk, g_Wv (the trainable share of the blend).
    void projection_gradients();
    // Gradient at the attention input (ws.d_xt) through the blended projections.
    void input_gradient();
    // The separately limited step of the token and position tables.
    void embedding_step(double lr, double max_norm);
    // The parameters a backward pass updates, with their gradients, in update order.
    virtual void gradient_groups(bool dynamic, attention::GradientSet& out);
    // Clips the groups' gradients together and applies them; false (and a printed
    // line) when their norm is not finite and nothing was changed.
    bool clip_and_apply(const attention::GradientSet& groups, double lr, double max_norm, double& norm);
    void apply(NdArray& p, const Mat& g, double lr, double coef, bool heads);

    void make_memory();
    static std::mt19937_64& gen();
};

}  // namespace vk
