/*
 * Measures uncertainty and decides whether heavier prediction methods are warranted. entropy
 * splits its rows into blocks, which block_entropy handles on the calling thread or on the pool.
 * need_ensemble counts optional signals against a caller-set minimum, whereas transformer_worth
 * requires all five of its checks to pass and asks the pipeline for three of the measures. Both
 * deciders print their grounds, so a call has console output as well as a result.
 */
#include "prediction/signals.hpp"

#include <cmath>
#include <vector>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/pool.hpp"
#include "prediction/decision.hpp"

namespace vk::prediction {
namespace {

// -sum(p * ln(p + 1e-10)) of each of `rows` rows of `width` values: the terms
// of the whole block in one flat pass (which vectorises whatever the width),
// then each row's sum in column order.
void block_entropy(const double* p, std::size_t rows, std::size_t width, double* out) {
    const std::size_t n = rows * width;
    const auto len = static_cast<ew::Index>(n);
    std::vector<double> terms(n);
    // The block kernel is used when its own check accepts this input and shift; otherwise the
    // plain loop computes the same formula. The shift keeps the logarithm finite at p = 0, where
    // the term is then 0.
    if (ew::log_shift_safe(p, len, 1e-10)) {
        ew::x_log_shifted(p, len, 1e-10, terms.data());
    } else {
        for (std::size_t k = 0; k < n; ++k) terms[k] = p[k] * std::log(p[k] + 1e-10);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (std::size_t c = 0; c < width; ++c) s += terms[r * width + c];
        out[r] = -s;
    }
}

}  // namespace

NdArray entropy(const NdView& probs) {
    if (probs.ndim() == 0) throw ValueError("axis -1 is out of bounds for array of dimension 0");
    // Dropping the last axis leaves one output value per row, so the size of out is also the row
    // count used below.
    NdArray out(std::vector<std::ptrdiff_t>(probs.shape.begin(), probs.shape.end() - 1));
    const auto width = static_cast<std::size_t>(probs.shape.back());
    const std::size_t rows = out.size();
    // Rows per task: about 32k values, so a block's terms stay in cache.
    const std::size_t kBlock = std::max<std::size_t>(1, (std::size_t{1} << 15) / std::max<std::size_t>(width, 1));
    // Rounds up so that a short last block is included: 10000 rows in blocks of 3276 make 4
    // blocks, the last holding 172 rows.
    const std::size_t blocks = (rows + kBlock - 1) / kBlock;
    auto block = [&](std::ptrdiff_t b) {
        const std::size_t begin = static_cast<std::size_t>(b) * kBlock;
        const std::size_t end = std::min(rows, begin + kBlock);
        // Each block writes its own slice of out, so the pool's tasks need no lock.
        block_entropy(probs.data + begin * width, end - begin, width, out.data.data() + begin);
    };
    // Below 65536 values in total, the blocks run one after another on the calling thread.
    if (rows * width < (1u << 16)) {
        for (std::size_t b = 0; b < blocks; ++b) block(static_cast<std::ptrdiff_t>(b));
    } else {
        pool::for_each(static_cast<std::ptrdiff_t>(blocks), block);
    }
    return out;
}

bool need_ensemble(std::optional<double> anisotropy, std::optional<double> qvr, const NdView* error_counts,
                   double anisotropy_threshold, double qvr_threshold, double error_threshold, double min_signals) {
    std::vector<std::string> signals;
    // An absent measure counts as not fired, and so does one exactly at its threshold.
    if (anisotropy && *anisotropy > anisotropy_threshold)
        signals.push_back("anisotropy=" + pyfmt::format(*anisotropy, ".3f"));
    if (qvr && *qvr > qvr_threshold) signals.push_back("QVR=" + pyfmt::format(*qvr, ".3f"));
    if (error_counts && error_counts->size() > 0) {
        // The error tally adds at most one signal, however many classes exceed the threshold.
        // Counts 1, 4, 4 with threshold 3 report class 1 with value 4.00, the tally entry itself
        // and not a ratio.
        const std::size_t worst = argmax(error_counts->data, error_counts->size());
        const double value = error_counts->data[worst];
        if (value > error_threshold)
            signals.push_back("error_rate(class=" + std::to_string(worst) + ", value=" + pyfmt::format(value, ".2f") +
                              ")");
    }
    // The minimum is a double, so 1.5 asks for two signals, and 0 is met even when none fired.
    const bool need = static_cast<double>(signals.size()) >= min_signals;
    if (need) {
        std::string line = "[=] Ensemble method triggered by: ";
        for (std::size_t k = 0; k < signals.size(); ++k) line += (k ? ", " : "") + signals[k];
        io::print(line);
    }
    return need;
}

bool transformer_worth(const NdArray& sequences, const GateLimits& limits, PipelineLink& pipeline) {
    int score = 0;
    // Missing axes get defaults: an array without axes counts as 0 samples, and one with a single
    // axis has sequence length 1.
    const std::int64_t n_samples = sequences.ndim() >= 1 ? sequences.shape[0] : 0;
    const std::int64_t T = sequences.ndim() >= 2 ? sequences.shape[1] : 1;
    if (static_cast<double>(n_samples) >= limits.min_samples.value) {
        ++score;
    } else {
        io::print("[=] only " + std::to_string(n_samples) + " samples (need >= " + limits.min_samples.text +
                  ") — too little data to justify Transformer parameter count");
    }
    if (static_cast<double>(T) >= limits.min_seq_len.value) {
        ++score;
    } else {
        io::print("[=] sequence length T=" + std::to_string(T) + " (need >= " + limits.min_seq_len.text +
                  ") — attention has too few positions to model meaningful relationships");
    }
    // The pipeline is asked even when the size checks have already failed, so one call reports on
    // every requirement that prints when unmet.
    const double anisotropy = pipeline.anisotropy(sequences);
    if (anisotropy >= limits.min_anisotropy.value) {
        ++score;
    } else {
        io::print("[=] anisotropy=" + pyfmt::format(anisotropy, ".4f") + " (need >= " + limits.min_anisotropy.text +
                  ") — data lacks directional/sequential structure; MLP alone is the appropriate model for this "
                  "geometry.");
    }
    const double qvr = pipeline.qvr(sequences);
    // Strict, unlike the three checks above: a QVR equal to its limit doesn't score, while an
    // anisotropy equal to its limit does. This check and the next print when they pass, so a
    // refusal caused by them alone shows just the verdict.
    if (qvr > limits.min_qvr.value) {
        ++score;
        io::print("[=] Result of Tolvic Modelling Error is High, Complexity in samples is High.");
    }
    if (pipeline.dense_mean_error_counts() > 0.5) {
        ++score;
        io::print("[=] MLP Experienced lots of Errors, Considering to use Transformer Prediction.");
    }
    const bool allowed = score == 5;
    io::print("[+] Transformer Prediction allowed: " + pyfmt::repr(allowed));
    return allowed;
}

}  // namespace vk::prediction
