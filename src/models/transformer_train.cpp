// Backward passes, training step and epoch loop of the attention classifier.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/accel_kernels.hpp"
#include "core/pyfmt.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/geometry.hpp"
#include "kernels/gemm.hpp"
#include "models/attention_math.hpp"
#include "models/transformer.hpp"

namespace vk {
namespace {

using Strided = Eigen::Map<Mat, 0, Eigen::OuterStride<>>;
using CStrided = Eigen::Map<const Mat, 0, Eigen::OuterStride<>>;

// Gradient of a row-wise layer normalisation with respect to its input, for
// fixed scale and shift; statistics are recomputed when not given.
void ln_backward_rows(const Mat& dout, const Mat& x, const NdArray& scale, const Vec* mean, const Vec* var, Mat& dx) {
    // Works row by row, each row being one position's normalisation over its d features. For x =
    // (1, 3), scale (1, 1) and dout = (1, 0), the mean is 2, the variance 1 and sd about 1, so
    // dvar is 0.5 and dmean is -1. Both entries of dx then come out at about 0, as expected,
    // because normalising two features gives roughly -1 and 1 whatever they were.
    const std::ptrdiff_t n = x.rows(), d = x.cols();
    dx.resize(n, d);
    // Rows whose sums the kernel forms in Eigen's order here: two-lane packets
    // over rows of whole pairs of packets, each row starting on a packet.
    if (Eigen::internal::packet_traits<double>::size == 2 && d >= 4 && d % 4 == 0 &&
        reinterpret_cast<std::uintptr_t>(x.data()) % 16 == 0) {
        // Missing statistics are handed on as null pointers, so this road covers the same cases as
        // the loop below. Scale is read here but shift is not, since adding a constant does not
        // alter the gradient.
        ew::layer_norm_backward(dout.data(), x.data(), scale.ptr(), mean ? mean->data() : nullptr,
                                var ? var->data() : nullptr, n, d, dx.data());
        return;
    }
    auto sc = Eigen::Map<const RowVec>(scale.ptr(), d);
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        // Mean and variance are chosen independently, because the caller may have only one of them
        // left in the cache.
        double m = mean ? (*mean)[r] : x.row(r).mean();
        double v;
        if (var) {
            v = (*var)[r];
        } else {
            // The variance is taken about the row's own mean, not about m, which may be a cached
            // value.
            double mm = x.row(r).mean();
            v = (x.row(r).array() - mm).square().mean();
        }
        // The 1e-5 keeps sd above zero for a row of equal values, so the divisions below stay
        // finite. It belongs to the normalisation being differentiated and has to agree with the
        // forward stage.
        double sd = std::sqrt(v + 1e-5);
        auto g = (dout.row(r).array() * sc.array());
        auto xc = x.row(r).array() - m;
        double dvar = (g * xc).sum() * -0.5 * std::pow(sd, -3.0);
        double dmean = g.sum() * (-1.0 / sd);
        // The three terms are the direct path through the numerator, the path through the variance
        // and the path through the mean. The last is the same for every feature of the row.
        dx.row(r) = (g / sd + dvar * 2.0 * xc / double(d) + dmean / double(d)).matrix();
    }
}

}  // namespace

// Runs before a backward pass touches anything, so a throw from here leaves the parameters and the
// workspace as they were. First it asks whether the keys are present, then whether the arrays
// behind them have matching shapes, since a key may be erased or an array resized independently of
// the other.
void Transformer::require_backward_keys(bool dynamic) const {
    using K = attention::Key;
    // Both passes need these keys. The dynamic pass adds the heads' arrays and the attention
    // input, while the fixed pass stops at the attention output and asks for that instead.
    static constexpr K common[] = {K::x_pooled, K::mask, K::x_ln2_input, K::ffn_act, K::ffn_pre, K::ffn_input,
                                   K::x_ln1_input, K::attn_concat};
    static constexpr K dyn[] = {K::V, K::K, K::Q, K::attn_weights, K::x_attn_input};
    auto need = [this](K k) {
        // The table is indexed by the key's id, so its entries must stay in id order for the
        // message to name the right key.
        if (!cache.has(k)) throw KeyError(std::string("'") + std::string(cache_keys()[std::size_t(attention::id(k))].name) + "'");
    };
    for (K k : common) need(k);
    if (dynamic)
        for (K k : dyn) need(k);
    else
        need(K::attn_out);
    // A mask stored as none means the pooling was a plain mean, whose gradient needs the sequence
    // length instead.
    if (cache.is_none(attention::id(K::mask)) && !cache.has(K::seq_len)) throw KeyError("'seq_len'");
    // Every array must still describe one and the same pass.
    const std::ptrdiff_t BS = ws.B * ws.S, d = d_model, Hh = n_heads * (d_model / n_heads), F = ffn1->shape[1];
    // The backward stages index raw pointers with offsets computed from B, S and the head sizes,
    // so a mismatch let through here would read or write outside a buffer. An embedded pass is
    // excused from the mask and id checks because its stages read neither.
    bool ok = ws.pooled.rows() == ws.B && ws.pooled.cols() == d && ws.x.rows() == BS && ws.x1.rows() == BS &&
              ws.x_ln1_in.rows() == BS && ws.x_ln2_in.rows() == BS && ws.ffn_act.rows() == BS &&
              ws.ffn_act.cols() == F && ws.ffn_pre.rows() == BS && ws.concat.rows() == BS &&
              ws.concat.cols() == Hh && ws.attn_out.rows() == BS && ws.Q.rows() == BS && ws.K.rows() == BS &&
              ws.V.rows() == BS && ws.attn.size() == std::size_t(ws.B * n_heads * ws.S * ws.S) &&
              ws.Wq_mix.rows() == d && ws.Wq_mix.cols() == Hh && (ws.embedded || ws.mask.size() == std::size_t(BS)) &&
              ws.ln2_mean.size() == BS && ws.ln1_mean.size() == BS;
    ok = ok && (ws.embedded || (ws.ids.B == ws.B && ws.ids.S == ws.S && ws.ids.ids.size() == std::size_t(BS)));
    if (!ok) throw ValueError("the forward cache does not hold one complete pass; run forward before a backward pass");
    // The token table may have been replaced since the pass.
    if (dynamic && !ws.embedded)
        for (auto id : ws.ids.ids)
            if (id < 0 || id >= token_embedding->shape[0])
                throw IndexError("token id " + std::to_string(id) + " of the last pass is beyond the token table");
}

// Walks the encoder from the logits backwards, leaving each parameter gradient in the workspace
// beside the gradient at the matching input. It only reads the parameters. Updates must wait until
// every gradient is formed, because each later product uses weights the forward pass used.
void Transformer::backward_to_attention(const Mat& d_logits) {
    ws.reuse.reset();
    const std::ptrdiff_t B = ws.B, S = ws.S, d = d_model, C = num_classes();
    if (d_logits.rows() != B || d_logits.cols() != C)
        throw ValueError("d_logits must have shape (" + std::to_string(B) + ", " + std::to_string(C) + ")");
    // Output head.
    using gemm::arg;
    using gemm::matmul;
    // With rows as samples, a weight's gradient is its input transposed times the gradient at its
    // output. The gradient passed further down is that output gradient times the weight
    // transposed. The feed-forward products below follow the same pattern.
    matmul(arg(ws.pooled, true), arg(d_logits), ws.g_output);
    matmul(arg(d_logits), arg(*output, true), ws.d_pooled);
    // Pooling.
    ws.d_x.resize(B * S, d);
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        // An embedded pass averaged all S positions equally, so each position receives 1/S of its
        // sample's gradient.
        if (ws.embedded) {
            for (std::ptrdiff_t s = 0; s < S; ++s) ws.d_x.row(b * S + s) = ws.d_pooled.row(b) / double(S);
        } else {
            // Masked pooling shares the gradient among the tokens only: a mask of 1, 1, 0 gives
            // factors of about 0.5, 0.5 and 0. For a sample of padding alone, the small constant
            // avoids a division by zero and the zero mask makes every row zero.
            float len = 0;
            for (std::ptrdiff_t s = 0; s < S; ++s) len += ws.mask[b * S + s];
            const double inv = 1.0 / double(len + 1e-6f);
            for (std::ptrdiff_t s = 0; s < S; ++s)
                ws.d_x.row(b * S + s) = ws.d_pooled.row(b) * (inv * double(ws.mask[b * S + s]));
        }
    }
    // Second layer norm; its statistics as cached (recomputed when removed from the cache).
    ln_backward_rows(ws.d_x, ws.x_ln2_in, *ln2_scale, cache.has(attention::Key::ln2_mean) ? &ws.ln2_mean : nullptr,
                     cache.has(attention::Key::ln2_var) ? &ws.ln2_var : nullptr, ws.d_ffn);
    // Feed-forward block.
    matmul(arg(ws.ffn_act, true), arg(ws.d_ffn), ws.g_ffn2);
    // ws.d_ffn is the gradient at the second normalisation's input, a sum of the feed-forward
    // output and its residual. Both branches therefore receive it unchanged, here and in the
    // addition to d_prev further down.
    matmul(arg(ws.d_ffn), arg(*ffn2, true), ws.d_ffn_act);
    // Replays the pass's own dropout: dropped units pass no gradient and kept ones carry the same
    // scale as in the forward direction. If its key was erased from the cache, the gradient goes
    // through without it.
    if (ws.ffn_drop.present && cache.has(attention::Key::ffn_drop_mask)) {
        double* p = ws.d_ffn_act.data();
        for (std::size_t i = 0; i < ws.ffn_drop.keep.size(); ++i) p[i] *= double(ws.ffn_drop.keep[i]) * ws.ffn_drop.scale;
    }
    // The ReLU's gradient depends on the sign of its input, so the values before activation are
    // used. This has to precede the next two products, which both read the gated gradient.
    ew::nonneg_mask_inplace(ws.d_ffn_act.data(), ws.ffn_pre.data(), ws.d_ffn_act.size());
    matmul(arg(ws.d_ffn_act), arg(*ffn1, true), ws.d_prev);
    matmul(arg(ws.x1, true), arg(ws.d_ffn_act), ws.g_ffn1);
    // First layer norm: the feed-forward branch plus the residual branch.
    ws.d_prev += ws.d_ffn;
    // The statistics are recomputed here from the cached input, so this step does not depend on
    // the first normalisation's cache keys.
    ln_backward_rows(ws.d_prev, ws.x_ln1_in, *ln1_scale, nullptr, nullptr, ws.d_ln1);
    // Attention dropout, with the scale the pass used.
    ws.d_attn = ws.d_ln1;
    // Only the copy in d_attn is masked. d_ln1 stays whole because input_gradient starts from it
    // for the residual branch, which bypasses the dropout.
    if (ws.attn_drop.present && cache.has(attention::Key::attn_drop_mask)) {
        double* p = ws.d_attn.data();
        for (std::size_t i = 0; i < ws.attn_drop.keep.size(); ++i) p[i] *= double(ws.attn_drop.keep[i]) * ws.attn_drop.scale;
    }
    matmul(arg(ws.concat, true), arg(ws.d_attn), ws.g_Wo);
}

// Takes one descent step on p in place, with the clip factor coef and the model's weight decay.
// The flag heads says that p is stored as (head, row, column) while g holds the heads as
// neighbouring column blocks.
void Transformer::apply(NdArray& p, const Mat& g, double lr, double coef, bool heads) {
    const double wd = weight_decay;
    if (!heads) {
        ew::decayed_step(p.ptr(), g.data(), std::ptrdiff_t(p.size()), lr, coef, wd);
        return;
    }
    // Heads side by side in g: each (head, row) is a contiguous run of hd.
    const std::ptrdiff_t H = p.shape[0], d = p.shape[1], hd = p.shape[2];
    // With hd = 4, head 1 starts at element d * 4 of the parameter but at column 4 of the
    // gradient, whose rows lie g.cols() apart.
    for (std::ptrdiff_t h = 0; h < H; ++h)
        ew::decayed_step_rows(p.ptr() + h * d * hd, g.data() + h * hd, d, hd, g.cols(), lr, coef, wd);
}

// The groups hold raw pointers into the model and its workspace, so they are valid only while
// neither is reallocated. Their order is also the order in which the squared sums are added, so
// reordering them can change the last bits of the norm.
void Transformer::gradient_groups(bool dynamic, attention::GradientSet& out) {
    out.push_back({output.get(), &ws.g_output, false});
    out.push_back({ffn2.get(), &ws.g_ffn2, false});
    out.push_back({ffn1.get(), &ws.g_ffn1, false});
    out.push_back({W_o.get(), &ws.g_Wo, false});
    if (dynamic) {
        out.push_back({W_q.get(), &ws.g_Wq, true});
        out.push_back({W_k.get(), &ws.g_Wk, true});
        out.push_back({W_v.get(), &ws.g_Wv, true});
    }
}

// All groups share one norm and one factor, which limits the length of the whole step without
// turning its direction. The size check covers every group before the first update, so a mismatch
// cannot leave the model half updated.
bool Transformer::clip_and_apply(const attention::GradientSet& groups, double lr, double max_norm, double& norm) {
    for (const auto& g : groups)
        if (g.param->size() != std::size_t(g.grad->size()))
            throw ValueError("a gradient does not match its parameter's size");
    // Each gradient's sum of squares, the last formed (still in cache) first;
    // the total then adds them in the groups' order. The updates go in that
    // order, the first of them over the gradients the sums read last.
    const std::size_t n = groups.size();
    std::vector<const double*> grads(n);
    std::vector<ew::Index> sizes(n);
    for (std::size_t i = 0; i < n; ++i) {
        grads[i] = groups[n - 1 - i].grad->data();
        sizes[i] = groups[n - 1 - i].grad->size();
    }
    std::vector<double> sums(n);
    ew::sum_sq_each(grads.data(), sizes.data(), ew::Index(n), sums.data());
    double total = 0;
    // The sums were stored in reverse, so index n - 1 - i restores the groups' order: with four
    // groups, group 0 is read from sums[3].
    for (std::size_t i = 0; i < n; ++i) total += sums[n - 1 - i];
    norm = std::sqrt(total);
    // One NaN or infinity in any gradient makes the total non-finite, so this single test covers
    // all groups. The norm is still handed back through the reference.
    if (!std::isfinite(norm)) {
        io::print("[!] Gradient norm is " + pyfmt::repr(norm) + " — skipping this update to keep the weights finite");
        return false;
    }
    double coef = attention::clip_coefficient(norm, max_norm);
    // Clipping may only shrink a step. Writing the test in negated form also turns a NaN factor
    // into 1.
    if (!(coef < 1.0)) coef = 1.0;
    for (const auto& g : groups) apply(*g.param, *g.grad, lr, coef, g.heads);
    return true;
}

void Transformer::fixed_attention_step() {}

// The short pass: it never goes through the softmax, so W_q, W_k, W_v and the embedding tables
// keep their values. The hook runs before the groups are gathered, so gradients a subclass forms
// in it can join the common norm.
double Transformer::fixed_attention_backward(const Mat& d_logits, double lr, double max_norm) {
    require_backward_keys(false);
    backward_to_attention(d_logits);
    fixed_attention_step();
    attention::GradientSet groups;
    groups.reserve(16);
    gradient_groups(false, groups);
    double norm;
    clip_and_apply(groups, lr, max_norm, norm);
    return norm;
}

void Transformer::output_projection_backward() {
    gemm::matmul(gemm::arg(ws.d_attn), gemm::arg(*W_o, true), ws.d_concat);
}

// For each head, with weights A, output gradient dA and score gradient dS: dV = A^T dA, dS = dA
// V^T taken back through the softmax, dQ = dS K and dK = dS^T Q. The heads stay side by side in
// every array, so the products work in place with a stride of Hh.
void Transformer::heads_backward(const Mat& d_heads) {
    const std::ptrdiff_t B = ws.B, S = ws.S, d = d_model, H = n_heads, hd = d / H, Hh = H * hd;
    using gemm::matmul_ld;
    ws.dQ.resize(B * S, Hh);
    ws.dK.resize(B * S, Hh);
    ws.dV.resize(B * S, Hh);
    ws.tmp_ss.resize(S, S);
    const double scale = ws.attn_scale;
    // The heads' products at their two shapes, straight on the library's own
    // kernel where it takes them (else through matmul_ld, with the same bits).
    const gemm::NarrowKernel by_hd = gemm::narrow_kernel(S, hd, S), by_s = gemm::narrow_kernel(S, S, hd);
    auto product = [](gemm::NarrowKernel k, const gemm::MatArg& a, std::ptrdiff_t lda, const gemm::MatArg& b,
                      std::ptrdiff_t ldb, double* c, std::ptrdiff_t ldc) {
        // A null kernel means the shape is not taken directly. The kernel wants the sizes of the
        // operands after transposition, which is what M, N and K work out.
        if (!k) return matmul_ld(a, lda, b, ldb, c, ldc);
        const std::ptrdiff_t M = a.t ? a.cols : a.rows, K = a.t ? a.rows : a.cols, N = b.t ? b.rows : b.cols;
        k(a.t, a.p, lda, b.p, ldb, b.t, c, ldc, M, N, K, false, nullptr);
    };
    for (std::ptrdiff_t b = 0; b < B; ++b)
        for (std::ptrdiff_t h = 0; h < H; ++h) {
            // For S = 3, H = 2 and hd = 4, sample 1's head 1 starts at 1 * 3 * 8 + 4 = 28 in the
            // row arrays, while its weights start at (1 * 2 + 1) * 9 = 27 in ws.attn.
            const std::ptrdiff_t off = b * S * Hh + h * hd;
            ConstMatMap A(ws.attn.data() + (b * H + h) * S * S, S, S);
            const double* dA = d_heads.data() + off;
            Mat& dS = ws.tmp_ss;
            product(by_hd, {A.data(), S, S, true}, S, {dA, S, hd, false}, Hh, ws.dV.data() + off, Hh);
            // dS is one S x S scratch shared by all heads. It must be filled, taken through the
            // softmax and used for dQ and dK before the next head overwrites it.
            product(by_s, {dA, S, hd, false}, Hh, {ws.V.data() + off, S, hd, true}, Hh, dS.data(), S);
            // Rows whose sums the kernel forms in Eigen's order (see ln_backward_rows).
            if (Eigen::internal::packet_traits<double>::size == 2 && S >= 4 && S % 4 == 0 &&
                reinterpret_cast<std::uintptr_t>(dS.data()) % 16 == 0 &&
                reinterpret_cast<std::uintptr_t>(A.data()) % 16 == 0) {
                ew::softmax_backward_rows(dS.data(), A.data(), S, S, scale);
            } else {
                for (std::ptrdiff_t r = 0; r < S; ++r) {
                    double dot = (dS.row(r).array() * A.row(r).array()).sum();
                    // The row's weighted mean is subtracted, so each row of the result sums to
                    // zero when its weights sum to one. Weights (0.5, 0.5) with gradient (1, 0)
                    // and scale 1 give (0.25, -0.25). A weight of exactly zero, as at a masked
                    // key, yields no gradient.
                    dS.row(r) = (A.row(r).array() * (dS.row(r).array() - dot) * scale).matrix();
                }
            }
            product(by_hd, {dS.data(), S, S, false}, S, {ws.K.data() + off, S, hd, false}, Hh, ws.dQ.data() + off, Hh);
            product(by_hd, {dS.data(), S, S, true}, S, {ws.Q.data() + off, S, hd, false}, Hh, ws.dK.data() + off, Hh);
        }
}

void Transformer::attention_backward() {
    output_projection_backward();
    heads_backward(ws.d_concat);
}

void Transformer::projection_gradients() {
    const std::ptrdiff_t B = ws.B, S = ws.S, d = d_model, H = n_heads, hd = d / H, Hh = H * hd;
    using gemm::arg;
    using gemm::matmul;
    // The pass blended W with its frozen copy by alpha, so the trainable share
    // of each gradient is alpha times the blended one.
    const double a = ws.alpha_used;
    if (accel::available()) {
        // The accelerated kernel takes the input as (B, S, d) and the gradients as (B, H, S, hd),
        // so both are copied out of the workspace's flat layout.
        NdArray x({B, S, d});
        std::copy(ws.x.data(), ws.x.data() + ws.x.size(), x.data.begin());
        Mat* out[3] = {&ws.g_Wq, &ws.g_Wk, &ws.g_Wv};
        const Mat* g[3] = {&ws.dQ, &ws.dK, &ws.dV};
        for (int t = 0; t < 3; ++t) {
            NdArray gh({B, H, S, hd});
            for (std::ptrdiff_t b = 0; b < B; ++b)
                for (std::ptrdiff_t h = 0; h < H; ++h)
                    for (std::ptrdiff_t s = 0; s < S; ++s)
                        for (std::ptrdiff_t m = 0; m < hd; ++m)
                            gh.data[((b * H + h) * S + s) * hd + m] = (*g[t])(b * S + s, h * hd + m);
            NdArray r = accel::call_array("optimized_qkv_weight_grad",
                                        {&x, &gh, std::int64_t(B), std::int64_t(S), std::int64_t(H), std::int64_t(d),
                                         std::int64_t(hd)},
                                        {H, d, hd});
            out[t]->resize(d, Hh);
            // Brings the kernel's (head, row, column) result back to side-by-side heads, the
            // layout the other branch produces and apply expects, and multiplies in the trainable
            // share on the way.
            for (std::ptrdiff_t h = 0; h < H; ++h)
                for (std::ptrdiff_t i = 0; i < d; ++i)
                    for (std::ptrdiff_t m = 0; m < hd; ++m) (*out[t])(i, h * hd + m) = a * r.data[(h * d + i) * hd + m];
        }
    } else {
        gemm::matmul_scaled(arg(ws.x, true), arg(ws.dQ), ws.g_Wq, a);
        gemm::matmul_scaled(arg(ws.x, true), arg(ws.dK), ws.g_Wk, a);
        gemm::matmul_scaled(arg(ws.x, true), arg(ws.dV), ws.g_Wv, a);
    }
}

void Transformer::input_gradient() {
    using gemm::arg;
    using gemm::matmul;
    // Through the projections the pass used, plus the residual branch.
    ws.d_xt = ws.d_ln1;
    // The final argument makes each product add to d_xt, so the residual gradient copied above is
    // kept. The blended matrices saved by the pass are used, not the current parameters.
    matmul(arg(ws.dQ), arg(ws.Wq_mix, true), ws.d_xt, true);
    matmul(arg(ws.dK), arg(ws.Wk_mix, true), ws.d_xt, true);
    matmul(arg(ws.dV), arg(ws.Wv_mix, true), ws.d_xt, true);
}

void Transformer::embedding_step(double lr, double max_norm) {
    if (ws.embedded) return;  // no table took part in an embedded pass
    // A separately limited step, every position's gradient to its token row and its position row.
    const std::ptrdiff_t B = ws.B, S = ws.S, d = d_model;
    // The norm is taken over the per-position gradients, before those of a repeated token are
    // added together in its row.
    double emb_norm = ws.d_xt.norm();
    if (!std::isfinite(emb_norm)) {
        io::print("[!] Gradient norm is " + pyfmt::repr(emb_norm) + " — skipping this update to keep the weights finite");
        return;
    }
    double emb_coef = attention::clip_coefficient(emb_norm, max_norm);
    if (!(emb_coef < 1.0)) emb_coef = 1.0;
    const double step = lr * emb_coef;
    MatMap tok(token_embedding->ptr(), token_embedding->shape[0], d), pos(pos_embedding->ptr(), pos_embedding->shape[0], d);
    for (std::ptrdiff_t b = 0; b < B; ++b)
        for (std::ptrdiff_t s = 0; s < S; ++s) {
            // A token occurring twice moves its row by both gradients in turn, and position row s
            // collects one from every sample in the batch. The ids were range-checked in
            // require_backward_keys; this loop relies on that.
            tok.row(ws.ids.at(b, s)) -= step * ws.d_xt.row(b * S + s);
            pos.row(s) -= step * ws.d_xt.row(b * S + s);
        }
}

double Transformer::dynamic_backward(const Mat& d_logits, double lr, double max_norm) {
    require_backward_keys(true);
    backward_to_attention(d_logits);
    attention_backward();
    projection_gradients();
    input_gradient();
    attention::GradientSet groups;
    groups.reserve(16);
    gradient_groups(true, groups);
    double norm;
    // When the main update is skipped the tables are left alone too, so a step with a non-finite
    // norm changes no parameter at all.
    if (!clip_and_apply(groups, lr, max_norm, norm)) return norm;
    embedding_step(lr, max_norm);
    return norm;
}

// One sample here is a whole batch. The label checks come after the forward pass but before the
// backward one, so labels of the wrong shape throw without a parameter update, although the pass
// itself has already run.
attention::StepResult Transformer::train_step(const attention::Sample& s, double lr, std::optional<double> qvr,
                                       const std::optional<std::string>& mode, bool embedded, double max_norm,
                                       std::int64_t pad_token_id) {
    attention::ForwardOptions o;
    // A missing score is passed on as NaN, so the option always holds a value.
    o.qvr = qvr ? qvr : std::optional<double>(std::numeric_limits<double>::quiet_NaN());
    o.training = true;
    o.attn_dropout = attn_dropout_rate;
    o.ffn_dropout = ffn_dropout_rate;
    o.pad_token_id = pad_token_id;
    if (embedded) forward_embedded(s.embedded, o);
    else forward_ids(s.ids, o);
    const Mat& P = ws.probs;
    const std::ptrdiff_t B = P.rows(), C = P.cols();
    const Mat& Y = s.y_smooth;
    const Mat& Yh = s.y;
    if (Y.cols() != C || Yh.cols() != C)
        throw ValueError("labels have " + std::to_string(Y.cols()) + " columns but the model has " +
                         std::to_string(C) + " classes");
    if (Y.rows() != B && Y.rows() != 1)
        throw ValueError("labels have " + std::to_string(Y.rows()) + " rows for a batch of " + std::to_string(B));
    // Loss and the gradient at the logits (a single label row is broadcast).
    double loss = 0;
    ws.d_logits.resize(B, C);
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        auto y = Y.row(Y.rows() == 1 ? 0 : b);
        // The small constant keeps the logarithm finite: a probability of 0 contributes log(1e-8),
        // about -18.4, instead of minus infinity.
        loss += (y.array() * (P.row(b).array() + 1e-8).log()).sum();
        // For softmax followed by cross-entropy the gradient at the logits is just the
        // probabilities minus the labels. With two label rows, p = (0.7, 0.3) and y = (1, 0) give
        // (-0.15, 0.15).
        ws.d_logits.row(b) = (P.row(b) - y) / double(Y.rows());
    }
    std::ptrdiff_t rows_for_mean = Y.rows() == 1 ? B : B;
    loss = -(loss / double(rows_for_mean));
    // Only this exact text selects the fixed pass; any other mode, or none, takes the dynamic one.
    if (mode && *mode == "fixed_backward") fixed_attention_backward(ws.d_logits, lr, max_norm);
    else dynamic_backward(ws.d_logits, lr, max_norm);
    // Accuracy: the highest probability against the labelled class (first index on ties).
    auto argmax = [](auto row) {
        std::ptrdiff_t best = 0;
        for (std::ptrdiff_t c = 1; c < row.size(); ++c)
            if (row(c) > row(best)) best = c;
        return best;
    };
    std::ptrdiff_t hits = 0;
    // P still holds the probabilities from before the update, so loss and accuracy describe the
    // same pass. The comparison uses the plain labels s.y, while the loss uses y_smooth.
    for (std::ptrdiff_t b = 0; b < B; ++b)
        hits += argmax(P.row(b)) == argmax(Yh.row(Yh.rows() == 1 ? 0 : b));
    return {loss, B ? double(hits) / double(B) : std::numeric_limits<double>::quiet_NaN()};
}

attention::Curves Transformer::train(std::vector<attention::Sample>& samples, const attention::TrainOptions& o,
                              const NdArray& shaping_input, std::optional<double> qvr) {
    attention::Curves out;
    // Runs once in a model's life, since encoded is part of its state. Shaped weights of any size
    // other than d_model x d_model are not copied and W_o stays as it was. This happens ahead of
    // the gate below, so a refused run has still been through it.
    if (!encoded) {
        auto g = std::make_shared<GeometricWeightShaping>(d_model, d_model);
        shaping = g;
        Mat w = g->weight_shaping(shaping_input);
        if (w.rows() == d_model && w.cols() == d_model) std::copy(w.data(), w.data() + w.size(), W_o->data.begin());
        encoded = true;
    }
    // Each epoch's rate is computed as the epoch starts, not held for all epochs at once
    // (a run of 10**9 epochs would hold gigabytes before its first step). A schedule
    // that cannot give rates for this many epochs fails for every epoch alike (the step
    // schedule below 4 epochs): the first epoch's rate, taken now, fails before the
    // gate and the start line.
    auto rate = [&](std::int64_t e) { return attention::math::learning_rate(e, o.epochs, o.lr, o.schedule, 0.1); };
    if (o.epochs > 0) rate(0);
    const double q = qvr ? *qvr : std::numeric_limits<double>::quiet_NaN();
    // Squashes the score into 0 to 1: a score of 0 gives 0.5, and the 0.1 limit is reached at
    // about -2.2. A missing score becomes NaN, which fails the comparison with 0.1 and is caught
    // by the finiteness test.
    const double amr = 1.0 / (1.0 + std::exp(-q));
    if (amr < 0.1 || !std::isfinite(amr)) {
        io::print("[!] Transformer Training not allowed due to low AMR or invalid value, AMR: " + pyfmt::repr(amr) +
                  ". Skipping training.");
        out.refused = true;
        return out;
    }
    io::print("[==] Starting comprehensive training for " + o.epochs_text + " epochs with mode: " + o.mode_text +
              ", learning rate: " + o.lr_text + ", schedule: " + o.schedule);
    for (std::int64_t e = 0; e < o.epochs; ++e) {
        check_interrupt();  // also between epochs without samples
        const double lr = rate(e);
        double lsum = 0, asum = 0;
        for (const auto& s : samples) {
            check_interrupt();  // between steps: the parameters hold the last completed step
            attention::StepResult r = train_step(s, lr, q, o.mode, o.embedded, o.max_norm, o.pad_token_id);
            lsum += r.loss;
            asum += r.acc;
        }
        // Every sample counts equally in the epoch's averages, whatever its number of rows.
        // Without samples the epoch still records NaN, so both curves keep one entry per epoch
        // run.
        const double n = double(samples.size());
        double avg_loss = samples.empty() ? std::numeric_limits<double>::quiet_NaN() : lsum / n;
        double avg_acc = samples.empty() ? std::numeric_limits<double>::quiet_NaN() : asum / n;
        out.losses.push_back(avg_loss);
        out.accs.push_back(avg_acc);
        if (e % 10 == 0)
            io::print("[=] Epoch " + std::to_string(e) + " | loss: " + pyfmt::format(avg_loss, ".4f") +
                      " | Acc: " + pyfmt::format(avg_acc, ".2%"));
    }
    return out;
}

// Changes nothing in the model. The score it returns decides in train() whether training starts.
Transformer::Prepared Transformer::prepare_training(const attention::TrainInputs& in) const {
    Prepared p;
    p.set = attention::build_training_set(in, num_classes(), !encoded);
    if (!p.set.qvr_input) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        p.qvr = attn_dropout_rate;
        return p;
    }
    try {
        p.qvr = qvr_encoder(*p.set.qvr_input);
    } catch (const ValueError&) {
        p.qvr.reset();  // the inputs cannot be scored (one position each): refused by train()
    }
    return p;
}

}  // namespace vk
