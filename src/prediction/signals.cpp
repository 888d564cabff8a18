#include "prediction/signals.hpp"

#include <cfloat>
#include <cmath>
#include <vector>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "kernels/pool.hpp"
#include "kernels/vmath.hpp"
#include "prediction/decision.hpp"

namespace vk::prediction {
namespace {

// -sum(p * ln(p + 1e-10)) of one row.
double row_entropy(const double* p, std::size_t n) {
    bool plain = true;  // every p + 1e-10 a positive normal number: the vectorised logarithm applies
    for (std::size_t k = 0; k < n; ++k) {
        const double x = p[k] + 1e-10;
        plain &= x >= DBL_MIN && x <= DBL_MAX;
    }
    double s = 0.0;
    if (plain) {
        for (std::size_t k = 0; k < n; ++k) s += p[k] * vmath::log_pos(p[k] + 1e-10);
    } else {
        for (std::size_t k = 0; k < n; ++k) s += p[k] * std::log(p[k] + 1e-10);
    }
    return -s;
}

}  // namespace

NdArray entropy(const NdView& probs) {
    if (probs.ndim() == 0) throw ValueError("axis -1 is out of bounds for array of dimension 0");
    NdArray out(std::vector<std::ptrdiff_t>(probs.shape.begin(), probs.shape.end() - 1));
    const auto width = static_cast<std::size_t>(probs.shape.back());
    const std::size_t rows = out.size();
    constexpr std::size_t kBlock = 4096;  // rows per task
    const std::size_t blocks = (rows + kBlock - 1) / kBlock;
    auto block = [&](std::ptrdiff_t b) {
        const std::size_t end = std::min(rows, (static_cast<std::size_t>(b) + 1) * kBlock);
        for (std::size_t r = static_cast<std::size_t>(b) * kBlock; r < end; ++r)
            out.data[r] = row_entropy(probs.data + r * width, width);
    };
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
    if (anisotropy && *anisotropy > anisotropy_threshold)
        signals.push_back("anisotropy=" + pyfmt::format(*anisotropy, ".3f"));
    if (qvr && *qvr > qvr_threshold) signals.push_back("QVR=" + pyfmt::format(*qvr, ".3f"));
    if (error_counts && error_counts->size() > 0) {
        const std::size_t worst = argmax(error_counts->data, error_counts->size());
        const double value = error_counts->data[worst];
        if (value > error_threshold)
            signals.push_back("error_rate(class=" + std::to_string(worst) + ", value=" + pyfmt::format(value, ".2f") +
                              ")");
    }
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
    const double anisotropy = pipeline.anisotropy(sequences);
    if (anisotropy >= limits.min_anisotropy.value) {
        ++score;
    } else {
        io::print("[=] anisotropy=" + pyfmt::format(anisotropy, ".4f") + " (need >= " + limits.min_anisotropy.text +
                  ") — data lacks directional/sequential structure; MLP alone is the appropriate model for this "
                  "geometry.");
    }
    const double qvr = pipeline.qvr(sequences);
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
