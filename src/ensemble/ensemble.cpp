/*
 * Runs one batch through the pipeline's models and merges their class rows into a single matrix.
 * predict() gathers the classifier, dense and recurrent rows in that order, picks a combination by
 * method name, may hand the batch to the explanations, and then clips and renormalises, returning
 * the dense rows when that step reports failure. The models are reached through need() on the
 * pipeline link. The two atomic blend weights are the state changed here: calibrate() overwrites
 * them during its search, and the calibration branch of predict() reads them afterwards.
 */
#include "ensemble/ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/accel_kernels.hpp"
#include "core/pyfmt.hpp"
#include "core/value_text.hpp"

namespace vk::ensemble {
namespace {

PipelinePtr need(PipelinePtr p, const char* attr) { return need_pipeline(std::move(p), attr); }

// Passes the read on as a callable instead of a value. The pointer is captured by copy, so the
// callable does not refer to the caller's local variable.
Lazy threshold_of(const PipelinePtr& p) {
    return Lazy([p] { return p->confidence_threshold(); });
}

// The attention rows of the dynamic method: one row per sample (the sample's
// values flattened), or one row shared by every sample.
struct AttnRows {
    const double* data = nullptr;
    std::size_t len = 0;
    bool shared = false;
    double half = 0.5;  // the shared value when there are no attention weights
};

AttnRows attention_rows(const NdView* attn, std::ptrdiff_t B) {
    AttnRows r;
    if (!attn) {
        r.data = &r.half;
        r.len = 1;
        r.shared = true;
        return r;
    }
    if (attn->ndim() > 1) {
        // Keeps the modulo and division below from dividing by zero; an empty batch gets null data
        // and length 0.
        if (B == 0) return r;
        const std::size_t size = attn->size();
        if (size % static_cast<std::size_t>(B) != 0)
            throw ValueError("cannot reshape array of size " + std::to_string(size) + " into shape (" +
                             std::to_string(B) + ",newaxis)");
        // The view's buffer is borrowed and must outlive the result. A 4 x 2 x 3 array with B = 4
        // has 24 values, so sample i owns the 6 values starting at 6 * i.
        r.data = attn->data;
        r.len = size / static_cast<std::size_t>(B);
        return r;
    }
    r.data = attn->data;
    r.len = attn->size();
    r.shared = true;
    return r;
}

// Indices of the largest entry of every row.
std::vector<std::ptrdiff_t> row_argmax(const Mat& m) {
    std::vector<std::ptrdiff_t> out(static_cast<std::size_t>(m.rows()));
    // Reads each row through a raw pointer and a length, which relies on Mat keeping the values of
    // a row next to each other.
    for (std::ptrdiff_t i = 0; i < m.rows(); ++i) out[static_cast<std::size_t>(i)] = argmax(m.row(i).data(), m.cols());
    return out;
}

}  // namespace

void report_dynamic_failure(const std::exception& e) {
    io::print(std::string("[!] Cant do ensemble prediction due ensemble prediction due to: ") + e.what() +
              ", returning MLP probabilities");
}

// ---- the recurrent model's rows -----------------------------------------------------------

LstmHint WeightedEnsemble::lstm_probs(const Rows& X, const Value& label_bins) {
    PipelinePtr p = need(pipeline(), "lstm_engine");
    // Tested before X() is called, so an engine that is not ready costs no conversion of the
    // feature array.
    if (!p->lstm_residual_std()) {
        io::print("[-] LSTM engine not ready, skipping LSTM probs");
        return {};
    }
    const Mat x = X();
    const std::ptrdiff_t n = x.rows();
    const std::ptrdiff_t C = p->transformer_classes();
    Mat P = Mat::Zero(n, std::max<std::ptrdiff_t>(C, 0));
    std::vector<double> overall;
    overall.reserve(static_cast<std::size_t>(n));
    // The set-up fits the engine on each feature row as a sequence of single values
    // (features x 1, one value per step); a 1 x features row would be read as one
    // step holding only the row's first value.
    Mat seq(x.cols(), 1);
    // Has as many slots as P has columns, both clamped at zero. A slot stays empty when the
    // pipeline has no label for that index.
    std::vector<std::optional<std::string>> classes(static_cast<std::size_t>(std::max<std::ptrdiff_t>(C, 0)));
    bool named = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        check_interrupt();
        seq = x.row(i).transpose();
        LstmReading r;
        try {
            r = p->lstm_predict(seq, label_bins);
        } catch (const AssertionError&) {
            io::print("[-] LSTM engine not calibrated for sample " + std::to_string(i) + ", skipping");
            return {};
        }
        overall.push_back(r.overall);
        // The names are looked up once, at the first reading that carries shares, and reused for
        // the later rows.
        if (r.shares && !named) {
            for (std::size_t j = 0; j < classes.size(); ++j)
                if (auto v = p->label_of(static_cast<std::int64_t>(j))) classes[j] = value_str(*v);
            named = true;
        }
        lstm_row(r, classes, P.row(i).data());
    }
    // Stays NaN for an empty batch, and the hint computed from it is then NaN as well.
    double mean = std::numeric_limits<double>::quiet_NaN();
    if (!overall.empty()) {
        double s = 0.0;
        for (double v : overall) s += v;
        mean = s / static_cast<double>(overall.size());
    }
    // Read again after the predictions because the value is optional; an empty one must raise here
    // and not be dereferenced below.
    const std::optional<double> spread = p->lstm_residual_std();
    if (!spread) throw TypeError("unsupported operand type(s) for +: 'float' and 'NoneType'");
    LstmHint out;
    out.probs = std::move(P);
    // A wider residual spread lowers the hint: a mean of 0.6 with a spread of 0.5 gives 0.6 / 1.5
    // = 0.4.
    out.hint = mean / (1.0 + *spread);
    return out;
}

// ---- the combination methods ------------------------------------------------------------

Mat WeightedEnsemble::dynamic(const DynamicArgs& a, double mean_pred_counts) {
    // Stands outside the try, so an error from need() reaches the caller and is not turned into
    // dense rows.
    PipelinePtr p = need(pipeline(), "confidence_threshold");
    Lazy threshold = threshold_of(p);
    try {
        const Mat& T = *a.trans;
        const Mat& M = *a.mlp;
        const std::ptrdiff_t B = T.rows();
        const std::ptrdiff_t C = align_classes(T.cols(), M.cols(), a.lstm ? a.lstm->cols() : 0);
        const AttnRows attn = attention_rows(a.attn, B);
        // There are two levels of fallback: a failing accelerated kernel leads to dynamic_plain,
        // and a failure there leads to the dense rows. HostInterrupt is caught first at both
        // levels, so a user's interrupt is not treated as a failed method.
        if (accel::available()) {
            try {
                io::print("[+] Using Optimized Dynamic weighted ensemble Method.");
                NdArray trans = NdArray::from(T), mlp = NdArray::from(M);
                // The kernel takes one attention row per sample, so a shared row is repeated: 3
                // shared values with B = 2 fill 6 entries.
                NdArray flat({B, static_cast<std::ptrdiff_t>(attn.len)});
                for (std::ptrdiff_t i = 0; i < B; ++i)
                    std::copy(attn.shared ? attn.data : attn.data + static_cast<std::size_t>(i) * attn.len,
                              (attn.shared ? attn.data : attn.data + static_cast<std::size_t>(i) * attn.len) + attn.len,
                              flat.data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * attn.len));
                // Without recurrent rows the kernel still receives a B x 1 array, and the 0 flag
                // in the call says that there are none.
                NdArray lstm = a.lstm ? NdArray::from(*a.lstm) : NdArray({B, 1});
                NdArray hints;
                if (a.hints->all) {
                    hints = NdArray({B}, *a.hints->all);
                } else {
                    hints.shape = {static_cast<std::ptrdiff_t>(a.hints->each.size())};
                    hints.data = a.hints->each;
                }
                const double thr = threshold.get();
                NdArray r = accel::call_array("optimized_dynamic_weighted_ensemble",
                                            {&trans, &mlp, &flat, &lstm, &hints, thr,
                                             static_cast<std::int64_t>(a.lstm ? 1 : 0), mean_pred_counts},
                                            {B, C});
                // The Map is only a view of r, which ends with this block; returning a Mat copies
                // the values out first.
                return Eigen::Map<const Mat>(r.ptr(), B, C);
            } catch (const HostInterrupt&) {
                throw;
            } catch (const std::exception& e) {
                io::print(std::string("[=] Error in optimized dynamic weighted ensemble: ") + e.what() +
                          ", using regular dynamic ensemble method.");
            }
        }
        DynamicInputs in;
        in.trans = &T;
        in.mlp = &M;
        in.attn = attn.data;
        in.attn_len = attn.len;
        in.attn_shared = attn.shared;
        in.lstm = a.lstm;
        in.hints = a.hints;
        return dynamic_plain(in, mean_pred_counts, threshold);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        report_dynamic_failure(e);
        return *a.mlp;
    }
}

Mat WeightedEnsemble::meta(const Mat& T, const Mat& M, const AttentionEntries& attn, const Mat* lstm,
                           const Hints& hints) {
    PipelinePtr p = need(pipeline(), "confidence_threshold");
    Lazy threshold = threshold_of(p);
    // The namespace must be spelled out, since a plain meta would find this member function. The
    // callback holds p by reference, which is valid for the length of this call.
    return ensemble::meta(T, M, attn, lstm, hints, threshold, [&p](const NdArray& f) { return p->qvr(f); });
}

Mat WeightedEnsemble::attention(const Mat& T, const Mat& M, const AttentionEntries& attn) {
    PipelinePtr p = need(pipeline(), "model3");
    const double mean_pc = p->dense_mean_pred_counts();
    Lazy threshold = threshold_of(p);
    return attention_weighted(T, M, attn, mean_pc, threshold);
}

double WeightedEnsemble::anisotropy(const NdView& x) {
    // need() runs inside the callable, so finding the pipeline is part of reading the threshold
    // and not a precondition of the call.
    Lazy threshold([this] { return need(pipeline(), "confidence_threshold")->confidence_threshold(); });
    return ensemble::anisotropy(x, threshold);
}

// ---- calibration ------------------------------------------------------------------------------

double WeightedEnsemble::calibrate(const Value& input_ids, const Value& X, const Rows& y_rows, std::int64_t step) {
    PipelinePtr p = need(pipeline(), "confidence_threshold");
    io::print("\n🔧 Calibrating ensemble weights...");
    const double thr = p->confidence_threshold();
    // The search starts from a weight of the blend, whatever the threshold is.
    double best_weight = std::clamp(thr + thr, 0.0, 1.0);
    double best_accuracy = 0.0;
    const double qvr = p->transformer_qvr(input_ids);
    std::optional<std::vector<std::ptrdiff_t>> truth;
    for (int k = 0; k <= 10; ++k) {
        const double w = k == 10 ? 1.0 : k * 0.1;
        // Each candidate is stored in the members, so code reading them during the search sees the
        // trial pair; the chosen pair is stored after the loop.
        transformer_weight = w;
        mlp_weight = 1 - w;
        std::int64_t correct = 0, total = 0;
        // Both networks run again in each pass and the counts add up: 3 passes over 20 rows give a
        // total of 60 for one weight.
        for (std::int64_t s = 0; s < step; ++s) {
            check_interrupt();
            const Mat T = p->transformer_forward(input_ids, qvr, true).probs;
            const Mat D = p->second_dense_forward(X);
            const Mat E = weighted_sum(T, D, w, 1 - w);
            const std::vector<std::ptrdiff_t> preds = row_argmax(E);
            // The labels are converted once, after the first forward passes, and kept for the
            // later weights. The size check below keeps the counting loop inside truth.
            if (!truth) truth = row_argmax(y_rows());
            if (truth->size() != preds.size())
                throw ValueError("operands could not be broadcast together with shapes (" +
                                 std::to_string(preds.size()) + ",) (" + std::to_string(truth->size()) + ",) ");
            for (std::size_t i = 0; i < preds.size(); ++i) correct += preds[i] == (*truth)[i];
            total += static_cast<std::int64_t>(preds.size());
        }
        // Reached with zero when the batch is empty or step is not positive.
        if (total == 0) throw ZeroDivisionError("division by zero");
        const double accuracy = static_cast<double>(correct) / static_cast<double>(total);
        io::print(" || Weight: " + pyfmt::format(w, ".1f") + ": Accuracy: " + pyfmt::format(accuracy, ".2%"));
        // The strict comparison keeps the lowest weight on a tie: if 0.3 and 0.6 both reach 80%,
        // 0.3 stays.
        if (accuracy > best_accuracy) {
            best_accuracy = accuracy;
            best_weight = w;
        }
    }
    transformer_weight = best_weight;
    mlp_weight = 1.0 - best_weight;
    io::print("\n✅ Optimal weights: Transformer: " + pyfmt::format(best_weight, ".2f") +
              ", MLP=" + pyfmt::format(1.0 - best_weight, ".2f"));
    io::print("[-] Validation accuracy: " + pyfmt::format(best_accuracy, ".2%"));
    return best_weight;
}

// ---- predict_ensemble ---------------------------------------------------------------------------

Prediction WeightedEnsemble::predict(const PredictArgs& a, const Admission& admit, const Handoff& handoff) {
    PipelinePtr p = need(pipeline(), "cache");
    Value bins;
    if (std::optional<Value> b = p->cached("label_bins")) {
        io::print("[=] label_bins cache found!");
        bins = std::move(*b);
    }
    const double qvr = p->transformer_qvr(a.input_ids);
    AttentionPass pass = p->transformer_forward(a.input_ids, qvr, a.embedded);
    // T and A refer into pass, and M into out.mlp, so neither may be moved from until the
    // combination and the hand-off are done.
    const Mat& T = pass.probs;
    const NdArray& A = pass.attention;
    const NdView Av(A);
    Prediction out;
    out.mlp = p->dense_forward(a.X, a.y);
    const Mat& M = out.mlp;
    const LstmHint lh = lstm_probs(a.x_rows, bins);
    // Asked after the models have run. The answer decides only about the explanations, not about
    // the prediction.
    const bool permission = admit();

    Hints hints;
    hints.all = lh.hint;
    const Mat* L = lh.probs ? &*lh.probs : nullptr;
    Mat E;
    const std::string m = a.method.value_or(std::string("\x01"));  // a non-text method matches nothing
    if (m == "equal") {
        E = equal(T, M);
    } else if (m == "confidence") {
        E = confidence(T, M);
    } else if (m == "dynamic") {
        const double mean_pc = p->dense_mean_pred_counts();
        DynamicArgs d;
        d.trans = &T;
        d.mlp = &M;
        d.attn = &Av;
        d.lstm = L;
        d.hints = &hints;
        E = dynamic(d, mean_pc);
    } else if (m == "attention") {
        E = attention(T, M, AttentionEntries(Av));
    } else if (m == "meta") {
        E = meta(T, M, AttentionEntries(Av), L, hints);
    } else if (m == "calibration") {
        // Tries 11 weights with 3 passes each before blending. The blend uses the T and M computed
        // above, not rows from the search.
        calibrate(a.input_ids, a.X, a.y_rows, 3);
        E = blend(T, M, transformer_weight.load(), mlp_weight.load());
    } else {
        io::print("[=] Unknown method: " + a.method_text);
        throw ValueError("Invalid ensemble method!");
    }

    // The hand-off gets the model rows before the ensemble is normalised. An ordinary failure in
    // it is printed and the prediction goes on. The else branch also covers a granted permission
    // with the details switched off.
    if (permission && p->show_explainability_details()) {
        io::print("[✅] Agreement established, generating explainability features.");
        try {
            io::print("=== COMPLETE EXPLAINABILITY PREDICTION ==");
            handoff(a.input_ids, M, T, A);
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            io::print(std::string("[-] Cant get explainability features! : ") + e.what());
            io::print_traceback(e);
        }
    } else {
        io::print("[-] No agreement established, skipping explainability features.");
    }

    // Must follow the hand-off, because T refers to pass.probs and would see the moved-from
    // matrix.
    out.transformer = std::move(pass.probs);
    if (!clip_and_renormalise(E)) {
        io::print("[-] Ensemble probs is invalid , using MLP probs as.");
        out.rows = out.mlp;
        out.fallback = true;
        return out;
    }
    out.rows = std::move(E);
    return out;
}

}  // namespace vk::ensemble
