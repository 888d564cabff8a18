// The dense network's building blocks: the Adam optimiser, the fully connected
// layer and the softmax stage. Each is a model object with its own lock
// (core/model_lock.hpp); a network takes its parts' locks after its own.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/model_lock.hpp"

namespace vk {
class GeometricWeightShaping;
}

namespace vk::models {

using Shape = std::vector<std::ptrdiff_t>;

// ---- Adam optimiser ------------------------------------------------------------------
class AdamOptimizer : public Lockable {
public:
    // A moment buffer; the step replaces one of a stale shape by a new buffer,
    // so views of the old one stay valid.
    struct Buffer {
        std::string key;
        std::shared_ptr<NdArray> value;
    };
    using Buffers = std::vector<Buffer>;  // insertion order is the key order

    // One parameter array and its gradient for a step. `param` points at the
    // parameter's storage (updated in place); null when the caller has no
    // parameter under this key.
    struct Slot {
        std::string key;
        double* param = nullptr;
        Shape param_shape;
        const double* grad = nullptr;
        Shape grad_shape;
        // The gradient's sum of squares, when the caller already holds it (the
        // same sum the clip would take); negative: the step takes it itself.
        double grad_sum_sq = -1.0;
        // A plain step param += pre_step * grad (the gradient as given) that
        // the caller left to this step: taken first, in the same pass.
        double pre_step = 0.0;
    };

    AdamOptimizer(const std::vector<std::pair<std::string, Shape>>& params_shapes, double lr = 0.001,
                  double beta1 = 0.9, double beta2 = 0.999, double eps = 1e-8, double weight_decay = 0.0,
                  bool amsgrad = false);

    double lr, beta1, beta2, eps, weight_decay;
    bool amsgrad;
    std::int64_t t = 0;
    Buffers m, v, v_max;

    // One Adam step over the slots in order. Moment buffers of another shape than
    // their gradient are re-zeroed (with a printed warning for m and v). A gradient
    // with a non-finite entry leaves its parameter and moments untouched (printed
    // warning). A parameter whose shape differs from its gradient raises ValueError;
    // a missing parameter raises KeyError.
    void step(const std::vector<Slot>& slots, std::optional<double> lr = std::nullopt,
              std::optional<double> clip_norm = std::nullopt);

    static std::shared_ptr<NdArray>* find(Buffers& b, const std::string& key);
};

// ---- Dense layer ---------------------------------------------------------------------------
enum class Act { None, Relu, Sigmoid };

// The activation a layer's name selects (none for none or empty); AttributeError
// for names the activation look-up does not know.
Act activation_of(const std::optional<std::string>& name);

class Dense : public Lockable {
public:
    // `activation`: empty for none; "relu" or "sigmoid". Other names raise
    // AttributeError as the activation look-up would. The initial weights are
    // shaped from the sample by GeometricWeightShaping(input_size, output_size).
    Dense(const NdArray& sample, std::int64_t input_size, std::int64_t output_size,
          std::optional<std::string> activation);

    std::shared_ptr<GeometricWeightShaping> special_weight;
    Mat W;  // input width x output width
    Mat b;  // 1 x output width
    Shape params_shape_W, params_shape_b;  // as built
    std::shared_ptr<AdamOptimizer> opt;
    std::optional<std::string> activation_name;
    Act act = Act::None;

    // Caches of the last forward pass.
    bool has_forward = false;
    NdArray x;  // the input as given (after sanitising)
    Mat xin;    // the input as the weights saw it: rows x W.rows()
    std::ptrdiff_t in_width = 0;  // the input's own width
    Mat z, a;

    // The linear part x.W + b. An input narrower than W has rows reads the
    // missing features as 0; a wider one uses its leading W.rows() features. A
    // 1-D input is one row. The weights are never changed here.
    Mat linear(const NdArray& x);
    // Forward pass of a whole input (stores x, z, a); returns a.
    const Mat& forward(const NdArray& x);
    // Forward pass of a 2-D input held in a matrix (the network's hot path).
    // With `borrow`, an input of the weights' width is read in place until the
    // next forward pass instead of being copied: the caller keeps it alive and
    // unchanged until then (the training loop does). With `exact_rows` each
    // row's output is worked out from its input row alone, alike in any batch
    // (prediction); the training passes take the quickest product.
    const Mat& forward_mat(const Mat& x, bool borrow = false, bool exact_rows = true);

    // Copies a borrowed input into the layer's own storage.
    void release_borrow();

    // A pass of a 2-D input computed without touching the layer (several may run
    // at once), and the layer keeping such a pass as its caches.
    struct Activations {
        Mat xin;  // the input as the weights saw it
        std::ptrdiff_t in_width = 0;
        Mat z, a;
    };
    void compute(const Mat& x, Activations& out) const;
    void keep(Activations&& act);

    struct Grads {
        Mat dx;  // gradient at the layer input (rows x input width)
        Mat dW, db;
        // The sums of squares of dW and db as the step left them (taken by the
        // clip and still those of the gradients when the clip did not scale
        // them); negative when the clip scaled them or no step ran.
        double dW_sum_sq = -1.0, db_sum_sq = -1.0;
    };
    // Backward pass: clips (dW, db) together to `clip_value`, applies the plain
    // step to W and b and the bias shift (1 + perf_score) * 1e-5, and returns the
    // input gradient (computed with the weights before the step) and the clipped
    // gradients. A non-finite gradient is not applied. `need_dx` false skips the
    // input gradient (the network's first layer in training).
    Grads backward(const Mat& da, double lr, double perf_score, double clip_value = 1.0, bool need_dx = true);
    // The same into caller-held buffers (reused across a training loop's epochs).
    // `da_masked`: da is already masked by this layer's ReLU. `relu_below`: the
    // pre-activation of a ReLU layer below, whose mask is applied to dx while
    // the product writes it (returns true when it was).
    bool backward_into(const Mat& da, double lr, double perf_score, double clip_value, bool need_dx, Grads& g,
                       bool da_masked = false, const Mat* relu_below = nullptr);

    // backward_into in parts. gradients_into: dW and db into g, returning the
    // gradient at the layer's pre-activation (da masked by the activation's
    // derivative unless `da_masked`). apply_step: the clip and the plain step.
    const Mat& gradients_into(const Mat& da, bool da_masked, Grads& g);
    // With `w_step`, the weights' own step W += *w_step * g.dW is left to the
    // caller (*w_step 0: no step to take), the bias's taken here.
    void apply_step(Grads& g, double lr, double perf_score, double clip_value, double* w_step = nullptr);
    // True when this layer is a ReLU layer feeding `above` directly: then
    // gradients_below can take its gradients from the layer above's.
    bool takes_gradient_of(const Dense& above) const;
    // This layer's dW and db (not dx) from the gradient at the pre-activation of
    // the layer above (before that layer's step), without keeping the input
    // gradient in between: it is made in blocks of rows, each masked and summed
    // while in cache. The same sums as above's backward_into followed by this
    // layer's with da_masked.
    void gradients_below(const Dense& above, const Mat& dz_above, Grads& g);

    // The whole state in the system's binary form, and a new object from such
    // bytes (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<Dense> load_bytes(std::string_view bytes);

private:
    Dense() = default;  // for load_bytes
    void adapt_input(const Mat& x2d, bool borrow);
    const Mat* xsrc_ = nullptr;  // the input the weights saw: xin or a borrowed matrix
    Mat dz_buf_;
};

// ---- Softmax stage -------------------------------------------------------------------------
class SoftmaxOutput : public Lockable {
public:
    bool has_out = false;
    Mat out;
    NdArray out_nd;  // the last result when the input was not 2-D
    bool out_is_nd = false;
    const Mat& forward(const Mat& x);
    NdArray forward(const NdArray& x);
    // forward(x) into the kept buffer `out` (no new allocation once sized).
    void forward_into(const Mat& x);
    // Keeps a result computed elsewhere as the last one.
    void keep(Mat out);
};

}  // namespace vk::models
