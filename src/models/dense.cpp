/*
 * Trains and runs a fully connected layer, with an Adam optimiser beside it and a softmax stage
 * for the output. A forward pass fits the input to the weights' width, computes z = x.W + b and
 * then a, and leaves these in the layer for the backward pass to read, so a forward pass or keep()
 * has to come first. The backward pass turns the gradient at a into one at z, derives dW, db and
 * optionally dx from it, and then clips and applies a plain gradient step. That step does not go
 * through the layer's Adam object; a caller can defer the weight part of it and hand it to
 * AdamOptimizer::step as a slot's pre_step, so that both updates share one pass.
 */
#include "models/dense.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/sizes.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "kernels/activations.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/gemm.hpp"
#include "kernels/geometry.hpp"
#include "models/dense_gemm.hpp"

namespace vk::models {

// ---- Adam optimiser ----------------------------------------------------------------------------

AdamOptimizer::AdamOptimizer(const std::vector<std::pair<std::string, Shape>>& params_shapes, double lr_,
                             double beta1_, double beta2_, double eps_, double weight_decay_, bool amsgrad_)
    : lr(lr_), beta1(beta1_), beta2(beta2_), eps(eps_), weight_decay(weight_decay_), amsgrad(amsgrad_) {
    // The size check comes before a key's buffers are allocated. v_max is filled only under
    // amsgrad; if the public flag is turned on later, step() creates the missing buffers itself.
    for (const auto& [key, shape] : params_shapes) {
        checked_elements("AdamOptimizer state '" + key + "'", shape);
        m.push_back({key, std::make_shared<NdArray>(shape)});
        v.push_back({key, std::make_shared<NdArray>(shape)});
        if (amsgrad) v_max.push_back({key, std::make_shared<NdArray>(shape)});
    }
}

// Linear search in which the first match wins. The result points into the vector, so a push_back
// on the same buffers can invalidate it.
std::shared_ptr<NdArray>* AdamOptimizer::find(Buffers& b, const std::string& key) {
    for (auto& e : b)
        if (e.key == key) return &e.value;
    return nullptr;
}

void AdamOptimizer::step(const std::vector<Slot>& slots, std::optional<double> lr_arg,
                         std::optional<double> clip_norm) {
    // Every key is checked before anything moves: a step that raises leaves the
    // parameters, the moments and the step count as they were.
    for (const Slot& s : slots) {
        if (!s.param) throw KeyError(s.key);
        if (s.param_shape != s.grad_shape)
            throw ValueError("[!] params[\"" + s.key + "\"] shape " + pyfmt::shape(s.param_shape) + " != grads[\"" +
                             s.key + "\"] shape " + pyfmt::shape(s.grad_shape) + " — trace backward() for key \"" +
                             s.key + "\", this is not a stale-buffer issue.");
    }
    // The count moves once per call and is shared by the keys, so a key skipped below for a bad
    // gradient still has its bias correction advance. Raising it first keeps the corrections off
    // zero: at t = 1 with beta1 = 0.9, bc1 is 1 - 0.9 = 0.1, while t = 0 would give 0.
    ++t;
    const double rate = lr_arg.value_or(lr);
    const double bc1 = 1.0 - std::pow(beta1, static_cast<double>(t));
    const double bc2 = 1.0 - std::pow(beta2, static_cast<double>(t));

    for (const Slot& s : slots) {
        const std::size_t n = NdArray::count(s.grad_shape);
        // Returns the key's moment buffer in the gradient's shape, creating it when the key is
        // new. The reference is to the array on the heap, not to the vector entry, so it survives
        // growth of the vector.
        auto repair = [&](Buffers& bufs, const char* name, bool warn) -> NdArray& {
            std::shared_ptr<NdArray>* e = find(bufs, s.key);
            if (!e) {
                bufs.push_back({s.key, std::make_shared<NdArray>(s.grad_shape)});
                return *bufs.back().value;
            }
            // A null pointer counts as stale too, and the warning then prints an empty shape for
            // it.
            if (!*e || (*e)->shape != s.grad_shape) {
                if (warn)
                    io::print(std::string("[⚠️] Adam: \"") + name + "\" buffer for \"" + s.key + "\" stale shape " +
                              pyfmt::shape(*e ? (*e)->shape : Shape{}) + " != expected " + pyfmt::shape(s.grad_shape) +
                              " — reinitializing to zeros");
                *e = std::make_shared<NdArray>(s.grad_shape);
            }
            return **e;
        };
        NdArray& M = repair(m, "m", true);
        NdArray& V = repair(v, "v", true);
        NdArray* VM = amsgrad ? &repair(v_max, "v_max", false) : nullptr;

        // The clip scales the gradient as it is read, unless the scale could
        // itself overflow or be undefined (a clip norm that is not positive):
        // then the scaled copy is made first, as the plain form.
        double g_scale = 1.0;
        bool finite = false;  // known to hold only finite entries
        if (clip_norm) {
            // The norm is taken per key, not over the slots together. A negative or NaN sum from
            // the caller fails the >= 0 test and is worked out again here. With a clip norm of 1
            // and a norm of 4, g_scale becomes 0.25.
            const double norm = std::sqrt(s.grad_sum_sq >= 0.0 ? s.grad_sum_sq : ew::sum_sq(s.grad, ew::Index(n)));
            if (norm > *clip_norm) g_scale = *clip_norm / norm;
            // A finite sum of squares has no infinite or NaN term.
            finite = std::isfinite(norm);
        }
        std::vector<double> scaled;
        const double* g = s.grad;
        // For example, a clip norm of -2 with a gradient norm of 1 gives a scale of -2 and takes
        // this branch. Multiplying may overflow finite entries, so the finite flag is dropped and
        // the copy is scanned below.
        if (g_scale != 1.0 && !(std::isfinite(g_scale) && std::fabs(g_scale) <= 1.0)) {
            scaled.assign(s.grad, s.grad + n);
            for (double& x : scaled) x *= g_scale;
            g = scaled.data();
            g_scale = 1.0;
            finite = false;
        }
        // A gradient that is not finite would write NaN into the parameter and
        // into the moments for good: this key sits the step out.
        double pre = s.pre_step;
        // pre_step is defined on the gradient as given. Once g is a scaled copy the two no longer
        // share one source, so the plain step is taken here from s.grad, as it is when v_max is in
        // use. Zeroing pre keeps it from being taken twice.
        if (pre != 0.0 && (g != s.grad || VM)) {
            ew::axpy(s.param, s.grad, ew::Index(n), pre);
            pre = 0.0;
        }
        // The scan is skipped when the norm already proved the entries finite. On a skip, a plain
        // step still pending is taken, because the caller left it to this call; the loop then goes
        // on with the next key.
        if (!finite && !ew::all_finite(g, ew::Index(n))) {
            if (pre != 0.0) ew::axpy(s.param, s.grad, ew::Index(n), pre);
            io::print("[⚠️] Adam: non-finite gradient for \"" + s.key + "\" — update skipped");
            continue;
        }
        // Weight decay is passed already multiplied by the rate: 0.001 * 0.0001 gives 1e-7. A
        // setting of zero or below passes 0.
        ew::AdamStep st{beta1, beta2, rate, bc1, bc2, eps, weight_decay > 0.0 ? rate * weight_decay : 0.0, g_scale, pre};
        ew::adam(s.param, M.ptr(), V.ptr(), VM ? VM->ptr() : nullptr, g, ew::Index(n), st);
    }
}

// ---- Dense layer -------------------------------------------------------------------------------

Dense::Dense(const NdArray& sample, std::int64_t input_size, std::int64_t output_size,
             std::optional<std::string> activation) {
    // Zero sizes pass this test; the signs are checked before the sizes reach the element count
    // and the weight shaping.
    if (input_size < 0 || output_size < 0) throw ValueError("negative dimensions are not allowed");
    checked_elements("Dense weights", {input_size, output_size});
    special_weight = std::make_shared<GeometricWeightShaping>(input_size, output_size);
    W = special_weight->weight_shaping(sample);
    // The rest of the class takes the input width from W.rows() and the output width from
    // W.cols(), so a differently shaped result must not get through.
    if (W.rows() != input_size || W.cols() != output_size)
        throw ValueError("weight shaping returned shape " + pyfmt::shape({W.rows(), W.cols()}) + ", expected " +
                         pyfmt::shape({input_size, output_size}));
    b = Mat::Zero(1, output_size);
    params_shape_W = {W.rows(), W.cols()};
    params_shape_b = {b.rows(), b.cols()};
    // Slots meant for these moments must use the keys "W1" and "b1"; under another key, step()
    // would start fresh zero buffers.
    opt = std::make_shared<AdamOptimizer>(
        std::vector<std::pair<std::string, Shape>>{{"W1", params_shape_W}, {"b1", params_shape_b}}, 0.001, 0.9,
        0.999, 1e-8, 0.0001, false);
    activation_name = activation;
    act = activation_of(activation);
}

Act activation_of(const std::optional<std::string>& name) {
    if (!name || name->empty()) return Act::None;
    const std::string& a = *name;
    if (a == "relu") return Act::Relu;
    if (a == "sigmoid") return Act::Sigmoid;
    // These names fail on their derivative, so the message carries the suffix: "softmax" reports
    // 'softmax_derivative'. Other unknown names are reported as they are.
    if (a == "softmax" || a == "relu_derivative" || a == "sigmoid_derivative")
        throw AttributeError("type object 'Activation' has no attribute '" + a + "_derivative'");
    throw AttributeError("type object 'Activation' has no attribute '" + a + "'");
}

// Points xsrc_ at a matrix exactly W.rows() wide, which the products and the weight gradient then
// read. in_width keeps the original width so that backward_into can shape dx to match. With four
// weight rows, a 3-wide input gains a zero column and a 6-wide one loses its last two.
void Dense::adapt_input(const Mat& x2d, bool borrow) {
    const Eigen::Index R = W.rows();
    in_width = x2d.cols();
    xsrc_ = &xin;
    // Borrowing needs an exact width, since a trimmed or padded input has to be built in xin
    // anyway. An input that is this layer's own a or z is copied, because the product is about to
    // overwrite them.
    if (x2d.cols() == R && borrow && &x2d != &a && &x2d != &z) {  // never read what this pass writes
        xsrc_ = &x2d;
    } else if (x2d.cols() == R) {
        xin = x2d;
    } else if (x2d.cols() > R) {
        xin = x2d.leftCols(R);
    } else {
        xin.setZero(x2d.rows(), R);
        xin.leftCols(x2d.cols()) = x2d;
    }
}

// Call this while the borrowed matrix is still alive, as its contents are copied here. Without a
// borrow it does nothing.
void Dense::release_borrow() {
    if (xsrc_ && xsrc_ != &xin) {
        xin = *xsrc_;
        xsrc_ = &xin;
    }
}

namespace {
// Copies the array into a matrix, so the result does not depend on x staying alive. A 1-D array of
// length 5 becomes a 1 x 5 row.
Mat as_rows(const NdArray& x) {
    if (x.ndim() == 0) throw ValueError("the layer input must have one or two dimensions, got a scalar");
    if (x.ndim() > 2)
        throw ValueError("the layer input must have one or two dimensions, got " + std::to_string(x.ndim()));
    if (x.ndim() == 1) return ConstMatMap(x.ptr(), 1, x.shape[0]);
    return ConstMatMap(x.ptr(), x.shape[0], x.shape[1]);
}

void apply_activation(Act act, const Mat& z, Mat& a) {
    switch (act) {
        case Act::None: a = z; break;
        case Act::Relu: {
            a.resize(z.rows(), z.cols());
            const double* zp = z.data();
            double* ap = a.data();
            const Eigen::Index n = z.size();
            for (Eigen::Index i = 0; i < n; ++i) {
                const double v = zp[i];
                ap[i] = v < 0.0 ? 0.0 : v;  // NaN stays NaN
            }
            break;
        }
        case Act::Sigmoid: a = z.unaryExpr([](double v) { return 1.0 / (1.0 + std::exp(-v)); }); break;
    }
}
}  // namespace

// Works entirely in locals, so the caches of the last forward pass stay valid for a backward pass
// that follows.
Mat Dense::linear(const NdArray& xnd) {
    Mat x2 = as_rows(xnd);
    Mat xa;
    const Eigen::Index R = W.rows();
    if (x2.cols() == R) {
        xa = std::move(x2);
    } else if (x2.cols() > R) {
        xa = x2.leftCols(R);
    } else {
        xa.setZero(x2.rows(), R);
        xa.leftCols(x2.cols()) = x2;
    }
    Mat out(xa.rows(), W.cols());
    out.noalias() = xa * W;
    out.rowwise() += b.row(0);
    return out;
}

const Mat& Dense::forward(const NdArray& xnd) {
    Mat x2 = as_rows(xnd);
    x = xnd;
    // Borrowing must stay off here: x2 is a local, and xsrc_ would dangle once this returns. The
    // returned reference is to the cache a, which the next pass overwrites.
    forward_mat(x2);
    return a;
}

// Repeats adapt_input's width rules on the caller's buffers, because the method is const and must
// not touch xin or xsrc_. Concurrent calls need separate out objects, and W and b must not change
// meanwhile.
void Dense::compute(const Mat& x2, Activations& out) const {
    const Eigen::Index R = W.rows();
    out.in_width = x2.cols();
    if (x2.cols() == R) {
        out.xin = x2;
    } else if (x2.cols() > R) {
        out.xin = x2.leftCols(R);
    } else {
        out.xin.setZero(x2.rows(), R);
        out.xin.leftCols(x2.cols()) = x2;
    }
    if (act == Act::Relu) {
        gemm::matmul_exact_rows(out.xin, W, out.z, &b, &out.a);
    } else {
        gemm::matmul_exact_rows(out.xin, W, out.z, &b);
        apply_activation(act, out.z, out.a);
    }
}

void Dense::keep(Activations&& p) {
    xin = std::move(p.xin);
    // Drops any earlier borrow, so that backward reads the input belonging to the z and a moved
    // in. The member x is not updated and still holds the input of the last forward().
    xsrc_ = &xin;
    in_width = p.in_width;
    z = std::move(p.z);
    a = std::move(p.a);
    has_forward = true;
}

const Mat& Dense::forward_mat(const Mat& x2, bool borrow, bool exact_rows) {
    adapt_input(x2, borrow);
    // Both products share one signature, but default arguments do not apply through a function
    // pointer, which is why the call without ReLU passes nullptr explicitly.
    auto product = exact_rows ? &gemm::matmul_exact_rows : &gemm::matmul;
    if (act == Act::Relu) {
        product(*xsrc_, W, z, &b, &a);
    } else {
        product(*xsrc_, W, z, &b, nullptr);
        apply_activation(act, z, a);
    }
    has_forward = true;
    return a;
}

Dense::Grads Dense::backward(const Mat& da, double lr, double perf_score, double clip_value, bool need_dx) {
    Grads g;
    backward_into(da, lr, perf_score, clip_value, need_dx, g);
    return g;
}

// The returned reference is either da itself or dz_buf_, so it lasts no longer than the caller's
// da or the next call that refills the buffer.
const Mat& Dense::gradients_into(const Mat& da, bool da_masked, Grads& g) {
    if (!has_forward) throw AttributeError("'Dense' object has no attribute 'x'");
    if (da.rows() != z.rows() || da.cols() != z.cols())
        throw ValueError("gradient of shape " + pyfmt::shape({da.rows(), da.cols()}) +
                         " does not match the layer output " + pyfmt::shape({z.rows(), z.cols()}));
    g.dW_sum_sq = g.db_sum_sq = -1.0;  // new gradients: the last step's sums no longer hold
    const Mat* dzp = &da;
    // With ReLU already masked, or with no activation, da is used in place without a copy.
    // da_masked has no effect on a sigmoid layer, whose factor s * (1 - s) is 0.25 at z = 0.
    if (act == Act::Relu && !da_masked) {
        dz_buf_.resize(z.rows(), z.cols());
        ew::relu_mask(da.data(), z.data(), dz_buf_.data(), z.size());
        dzp = &dz_buf_;
    } else if (act == Act::Sigmoid) {
        dz_buf_ = da.array() * z.unaryExpr([](double v) {
                                   double s = 1.0 / (1.0 + std::exp(-v));
                                   return s * (1.0 - s);
                               }).array();
        dzp = &dz_buf_;
    }
    const Mat& dz = *dzp;
    // The incoming gradient is already that of the mean loss, so the batch
    // average is not taken a second time.
    gemm::matmul_tn(*xsrc_, dz, g.dW);
    // The bias is added to each row of the output, so its gradient is the column sum of dz: rows
    // (1, 2) and (3, 4) give (4, 6).
    g.db.resize(1, dz.cols());
    ew::col_sums(dz.data(), dz.rows(), dz.cols(), g.db.data());
    return dz;
}

// Clips dW and db by their joint norm. Squared sums of 9 and 16 give a norm of 5; with a clip
// value of 1 both are scaled by 1 / 5.00001, about 0.2, which keeps their relative size.
void Dense::apply_step(Grads& g, double lr, double perf_score, double clip_value, double* w_step) {
    const double ss_w = ew::sum_sq(g.dW.data(), g.dW.size()), ss_b = ew::sum_sq(g.db.data(), g.db.size());
    const double total_norm = std::sqrt(ss_w + ss_b);
    g.dW_sum_sq = ss_w, g.db_sum_sq = ss_b;
    if (total_norm > clip_value) {
        const double scale = clip_value / (total_norm + 1e-05);
        ew::scale(g.dW.data(), g.dW.size(), scale);
        ew::scale(g.db.data(), g.db.size(), scale);
        // The sums describe the gradients before scaling, so they are marked unknown; a consumer
        // such as Adam's clip then has to take them again.
        g.dW_sum_sq = g.db_sum_sq = -1.0;
    }
    if (w_step) *w_step = 0.0;
    // The test uses the norm from before clipping. An infinite or NaN norm leaves W and b alone,
    // and a deferred step stays 0.
    if (std::isfinite(total_norm)) {
        // The deferred factor has the same meaning as Slot::pre_step: with lr = 0.01 the caller
        // gets -0.01 and W has not moved yet. The bias is still stepped here; a perf_score of 0.5
        // makes its constant 1.5e-5.
        if (w_step) *w_step = -lr;
        else ew::axpy(W.data(), g.dW.data(), W.size(), -lr);
        ew::sub_axpy_c(b.data(), g.db.data(), b.size(), lr, (1.0 + perf_score) * 1e-05);
    }
}

bool Dense::backward_into(const Mat& da, double lr, double perf_score, double clip_value, bool need_dx, Grads& g,
                          bool da_masked, const Mat* relu_below) {
    const Mat& dz = gradients_into(da, da_masked, g);
    bool masked_below = false;
    if (need_dx) {
        if (in_width == W.rows()) {
            // If relu_below does not match dx in shape, the product runs unmasked and the method
            // returns false. The caller must pass that result on as da_masked, or the layer below
            // would miss its mask.
            if (relu_below && relu_below->rows() == dz.rows() && relu_below->cols() == W.rows()) {
                const Eigen::Index w = W.rows();
                vk::gemm::RowEpilogue mask = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
                    ew::relu_mask_inplace(g.dx.data() + r0 * w, relu_below->data() + r0 * w, (r1 - r0) * w);
                };
                vk::gemm::matmul(vk::gemm::arg(dz), vk::gemm::arg(W, true), g.dx, false, &mask);
                masked_below = true;
            } else {
                vk::gemm::matmul(vk::gemm::arg(dz), vk::gemm::arg(W, true), g.dx);
            }
        } else {
            // The product is as wide as W has rows, while dx must be as wide as the input was.
            // Padded columns are cut off; surplus input features never reached the weights, so
            // their gradient is 0. No mask is applied on this path.
            Mat dxw;
            vk::gemm::matmul(vk::gemm::arg(dz), vk::gemm::arg(W, true), dxw);
            if (in_width < W.rows()) {
                g.dx = dxw.leftCols(in_width);
            } else {
                g.dx.setZero(dz.rows(), in_width);
                g.dx.leftCols(W.rows()) = dxw;
            }
        }
    }
    // This has to come after dx, which needs the weights that produced the forward output.
    apply_step(g, lr, perf_score, clip_value);
    return masked_below;
}

// The equal widths ensure that the layer above read this output without trimming or padding, and
// the equal row counts that both caches cover the same number of samples.
bool Dense::takes_gradient_of(const Dense& above) const {
    return act == Act::Relu && has_forward && above.has_forward && above.in_width == above.W.rows() &&
           above.W.rows() == W.cols() && above.z.rows() == z.rows() && z.cols() == W.cols();
}

void Dense::gradients_below(const Dense& above, const Mat& dz_above, Grads& g) {
    if (!takes_gradient_of(above) || dz_above.rows() != z.rows() || dz_above.cols() != above.W.cols())
        throw ValueError("the layer above's gradient of shape " + pyfmt::shape({dz_above.rows(), dz_above.cols()}) +
                         " does not reach this layer's output " + pyfmt::shape({z.rows(), z.cols()}));
    // Each block of rows of this layer's gradient (the layer above's input
    // gradient, masked by this layer's ReLU) is made where the weight gradient's
    // product reads it, and summed into the bias gradient there.
    const Eigen::Index w = W.cols(), c = dz_above.cols();
    g.dW_sum_sq = g.db_sum_sq = -1.0;
    g.db.setZero(1, w);
    const double* zp = z.data();
    const vk::gemm::MatArg wt = vk::gemm::arg(above.W, true);
    // Fills out with rows r0 to r1 of the gradient at this layer's pre-activation. The offsets
    // differ because dz_above has c columns while z and the result have w.
    vk::gemm::RowFill rows = [&](std::ptrdiff_t r0, std::ptrdiff_t r1, double* out) {
        // A true result means the kernel has written the block with the mask applied; otherwise
        // the general product and the mask run separately.
        if (vk::gemm::thin_product_masked(dz_above.data() + r0 * c, c, r1 - r0, c, above.W.data(), w, zp + r0 * w, out))
            return;
        vk::gemm::matmul_ld(vk::gemm::MatArg{dz_above.data() + r0 * c, r1 - r0, c}, c, wt, above.W.cols(), out, w);
        ew::relu_mask_inplace(out, zp + r0 * w, (r1 - r0) * w);
    };
    // g.dx is handed over as a buffer here, so do not read it afterwards as this layer's input
    // gradient.
    vk::gemm::matmul_tn_streamed(xsrc_->data(), xsrc_->rows(), xsrc_->cols(), w, rows, g.dW, g.dx, g.db.data());
}

// ---- Softmax stage -----------------------------------------------------------------------------

void SoftmaxOutput::forward_into(const Mat& x) {
    // Writes over out in place, so a reference returned by an earlier forward() sees the new
    // values.
    activation::softmax_into(x, out);
    out_is_nd = false;
    has_out = true;
}

const Mat& SoftmaxOutput::forward(const Mat& x) {
    out = activation::softmax(x);
    out_is_nd = false;
    has_out = true;
    return out;
}

void SoftmaxOutput::keep(Mat o) {
    out = std::move(o);
    out_is_nd = false;
    has_out = true;
}

// out_is_nd tells which member holds the latest result, since the other may keep an older one. A
// 2-D input is wrapped in a Mat to select the matrix overload, and the caller receives an array
// built from out.
NdArray SoftmaxOutput::forward(const NdArray& x) {
    if (x.ndim() == 2) {
        forward(Mat(ConstMatMap(x.ptr(), x.shape[0], x.shape[1])));
        return NdArray::from(out);
    }
    out_nd = activation::softmax(x);
    out_is_nd = true;
    has_out = true;
    return out_nd;
}

}  // namespace vk::models
