/*
 * Works out the numbers, choices and message texts that training needs, in free functions that
 * keep no state between calls. Each takes plain values and hands back its result, so they can be
 * called in any order. The training gate receives its measurements as callbacks, which lets it
 * stop before asking for them. Several functions reject bad input with an exception, while the
 * recurrent targets fall back to a small floor value where no model can speak for a sample.
 */
#include "pipeline/training.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk::pipeline {

namespace {

// numpy.isclose(a, b, rtol=1e-05, atol): NaN is close to nothing.
bool close(double a, double b, double atol) { return std::abs(a - b) <= atol + 1e-05 * std::abs(b); }

std::string i2s(std::int64_t v) { return std::to_string(v); }

}  // namespace

// ---- one-hot targets

bool needs_onehot(const Eigen::Ref<const Mat>& y, bool one_axis) {
    // Returns before y is read, so its contents do not matter for targets of one axis.
    if (one_axis) return true;
    bool out_of_range = false, stray = false, bad_sum = false;
    for (Eigen::Index i = 0; i < y.rows(); ++i) {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < y.cols(); ++j) {
            const double v = y(i, j);
            sum += v;
            // NaN fails both comparisons and is close to nothing, so it ends up as stray. The
            // tolerance around 1 is 1e-06 + 1e-05, so 0.99999 still counts as 1 and 0.9999 does
            // not.
            if (v < 0.0 || v > 1.0) out_of_range = true;
            else if (!close(v, 0.0, 1e-06) && !close(v, 1.0, 1e-06)) stray = true;
        }
        // Catches rows whose entries are each fine but whose count of ones is wrong, such as 0 0 0
        // or 1 1 0.
        if (!close(sum, 1.0, 1e-03)) bad_sum = true;
    }
    return out_of_range || stray || bad_sum;
}

std::string onehot_line(const std::string& context) {
    return "[>] [" + context + "] y sample is not properly one-hot encoded, one-hot encoding y sample...";
}

Mat onehot_rows(const std::vector<double>& labels, std::int64_t n_classes) {
    if (n_classes < 0) throw ValueError("the class count must not be negative, got " + i2s(n_classes));
    Mat out = Mat::Zero(static_cast<Eigen::Index>(labels.size()), n_classes);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const double v = labels[i];
        // Written as a negated comparison so that NaN is refused too.
        if (!(v >= 0.0) || v != std::floor(v))
            throw ValueError("label " + pyfmt::repr(v) + " at sample " + i2s(static_cast<std::int64_t>(i)) +
                             " is not a class index");
        // Compared as doubles before the cast below, because converting a value too large for the
        // index type is undefined; infinity passes the whole-number test and is stopped here. With
        // 3 classes, label 2 sets the last column and label 3 throws.
        if (v >= static_cast<double>(n_classes))
            throw ValueError("label " + pyfmt::repr(v) + " at sample " + i2s(static_cast<std::int64_t>(i)) +
                             " is out of range for " + i2s(n_classes) + " classes");
        out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(v)) = 1.0;
    }
    return out;
}

// ---- the attention classifier's training gate

TrainDecision decide_transformer_training(const TrainGateInput& in, const std::function<double()>& anisotropy,
                                          const std::function<double()>& available_mb) {
    // A count equal to the minimum passes: with the default of 10, nine samples are refused and
    // ten go on.
    if (in.n_samples < in.min_samples)
        return {false, "only " + i2s(in.n_samples) + " samples (need >= " + in.min_samples_text +
                           ") — too little data to justify Transformer parameter count"};
    if (in.T < in.min_seq_len)
        return {false, "sequence length T=" + i2s(in.T) + " (need >= " + in.min_seq_len_text +
                           ") — attention has too few positions to model meaningful relationships"};
    // Measured once and kept, so the value tested is also the value shown in the reason.
    const double a = anisotropy();
    if (a < in.min_anisotropy)
        return {false, "anisotropy=" + pyfmt::format(a, ".4f") + " (need >= " + in.min_anisotropy_text +
                           ") — data lacks directional/sequential structure; MLP alone is the appropriate model for "
                           "this geometry (same finding as make_moons earlier)"};
    if (in.ram_headroom_mb) {
        const double mb = available_mb();
        if (mb < *in.ram_headroom_mb)
            return {false, "only " + pyfmt::format(mb, ".0f") + "MB RAM available (need >= " + in.ram_headroom_text +
                               "MB headroom) — skipping Transformer to protect device stability"};
    }
    return {true, "n=" + i2s(in.n_samples) + ", T=" + i2s(in.T) + ", anisotropy=" + pyfmt::format(a, ".4f") +
                      " — sufficient structure and data to justify Transformer training"};
}

double available_memory_bytes() {
    std::ifstream f("/proc/meminfo");
    // A failed open need not set errno, so a zero is replaced by the code for a missing file.
    if (!f) throw OSError(errno ? errno : ENOENT, "/proc/meminfo");
    std::string line;
    std::optional<double> available;
    double free_kb = 0.0, cached_kb = 0.0, buffers_kb = 0.0;
    bool any = false;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string key;
        double kb = 0.0;
        // Lines without a number after the name are skipped; the unit after the number is not
        // read.
        if (!(s >> key >> kb)) continue;
        if (key == "MemAvailable:") available = kb;
        else if (key == "MemFree:") free_kb = kb, any = true;
        else if (key == "Cached:") cached_kb = kb;
        else if (key == "Buffers:") buffers_kb = kb;
    }
    // The file counts in units of 1024 bytes. In the fallback below, 1000 free, 500 cached and 24
    // buffers give 1524 * 1024 = 1560576 bytes.
    if (available) return *available * 1024.0;
    if (!any) throw ValueError("/proc/meminfo names no free memory");
    return (free_kb + cached_kb + buffers_kb) * 1024.0;
}

// ---- the recurrent model's regression targets

Vec ensemble_confidence(const std::vector<std::int64_t>& classes, const std::vector<ModelRows>& models, double eps) {
    const auto n = static_cast<Eigen::Index>(classes.size());
    // Starting at eps lets the loop simply pass over a sample that no model covers.
    Vec out = Vec::Constant(n, eps);
    for (Eigen::Index i = 0; i < n; ++i) {
        const std::int64_t k = classes[static_cast<std::size_t>(i)];
        double sum = 0.0;
        int count = 0;
        for (const ModelRows& m : models) {
            const Mat& rows = *m.rows;
            // A missing row means the models and classes disagree on the sample count, which is an
            // error, unlike a class without a column, which is only reported and skipped.
            if (i >= rows.rows()) throw IndexError("index " + i2s(i) + " is out of bounds for axis 0 with size " + i2s(rows.rows()));
            if (k >= 0 && k < rows.cols()) {
                sum += rows(i, k);
                ++count;
            } else {
                io::print("[⚠️] Sample " + i2s(i) + ": true_class=" + i2s(k) + " out of range for " + m.name +
                          " output width " + i2s(rows.cols()) + " — skipping " + m.name + " contribution for this sample");
            }
        }
        if (count == 0) continue;
        // Divides by the models that contributed, not by all of them: 0.8 and 0.6 give 0.7, but if
        // the second has no column for the class the result is 0.8.
        const double mean = sum / count;
        // With a NaN mean the comparison is false, so NaN is passed on and not replaced by eps.
        out(i) = eps > mean ? eps : mean;
    }
    return out;
}

Vec scaled_class_targets(const std::vector<std::int64_t>& classes, std::int64_t n_classes, double eps) {
    // At least 1, so a single class does not divide by zero. With 4 classes the indices 0 to 3 map
    // to 0, 1/3, 2/3 and 1, and the 0 is then raised to eps.
    const double div = static_cast<double>(std::max<std::int64_t>(n_classes - 1, 1));
    Vec out(static_cast<Eigen::Index>(classes.size()));
    for (std::size_t i = 0; i < classes.size(); ++i)
        out(static_cast<Eigen::Index>(i)) = std::clamp(static_cast<double>(classes[i]) / div, eps, 1.0);
    return out;
}

// ---- verified answers as extra samples

std::vector<std::size_t> select_cache_entries(const std::vector<CacheCandidate>& entries, std::int64_t target_count) {
    // Sorts positions, not entries, so the caller can look up its own records. Hits and confidence
    // of (2, 0.5), (0, 0.9), (2, 0.7), (5, 0.1) with a target of 2 give positions 3 and 2.
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].hit_count >= 1) idx.push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        const CacheCandidate &x = entries[a], &y = entries[b];
        if (x.hit_count != y.hit_count) return x.hit_count > y.hit_count;
        return x.confidence > y.confidence;
    });
    // A negative target is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned count and keep everything.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(target_count, 0));
    if (idx.size() > keep) idx.resize(keep);
    return idx;
}

// ---- small readings and texts

double last_scalar(const NdArray& a) {
    const auto& s = a.shape;
    if (s.empty()) return a.data.at(0);
    // Only the first three axes are tested here; an empty axis further on makes the product below
    // 0 and raises the TypeError instead.
    for (std::size_t ax = 0; ax < std::min<std::size_t>(s.size(), 3); ++ax)
        if (s[ax] == 0)
            throw IndexError("index " + std::string(ax == 0 ? "-1" : "0") + " is out of bounds for axis " +
                             std::to_string(ax) + " with size 0");
    if (s.size() > 3) {
        std::ptrdiff_t rest = 1;
        for (std::size_t ax = 3; ax < s.size(); ++ax) rest *= s[ax];
        if (rest != 1) throw TypeError("only length-1 arrays can be converted to Python scalars");
    }
    // Row-major offset of (last, 0, 0, ...).
    std::ptrdiff_t stride = 1;
    // For shape (4, 3, 2) the stride is 6, so the element read is at 3 * 6 = 18.
    for (std::size_t ax = 1; ax < s.size(); ++ax) stride *= s[ax];
    return a.data[static_cast<std::size_t>((s[0] - 1) * stride)];
}

std::string format_label_confidence(const std::vector<std::pair<std::string, double>>& shares) {
    std::string out;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        // Shares of 0.25 for a and 0.75 for b give "a=25%  b=75%", with no gap before the first
        // piece.
        if (i) out += "  ";
        out += shares[i].first + "=" + pyfmt::format(shares[i].second, ".0%");
    }
    return out;
}

double fold_accuracy(const std::vector<std::int64_t>& cm, std::int64_t n_classes) {
    std::int64_t trace = 0, total = 0;
    for (std::int64_t i = 0; i < n_classes; ++i)
        for (std::int64_t j = 0; j < n_classes; ++j) {
            // The matrix is row-major and must hold n_classes * n_classes counts, as the index is
            // not checked. Counts 5, 1, 2, 4 for two classes give 9 / 12 = 0.75.
            const std::int64_t v = cm[static_cast<std::size_t>(i * n_classes + j)];
            total += v;
            if (i == j) trace += v;
        }
    return static_cast<double>(trace) / static_cast<double>(std::max<std::int64_t>(total, 1));
}

std::pair<double, double> mean_std(const std::vector<double>& v) {
    if (v.empty()) return {0.0, 0.0};
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    // Divides by the full count, not one less: the values 1 and 3 have mean 2 and spread 1, and a
    // single value has spread 0.
    return {mean, std::sqrt(ss / static_cast<double>(v.size()))};
}

// The cast cuts the fraction off: 7 samples give 5.6 and so 5 for training, and a single sample
// gives 0.
std::int64_t lstm_train_count(std::int64_t n) { return static_cast<std::int64_t>(0.8 * static_cast<double>(n)); }

}  // namespace vk::pipeline
