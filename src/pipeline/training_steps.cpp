// The typed steps of the training road (transformer_utilities): the training
// gate's conditions, the classifier's backward mode, the repair of the dense
// network's feature rows and the targets' columns by label map. The binding
// reaches the host-replaceable measures and components and hands their
// results here.
#include <algorithm>
#include <cmath>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "models/mlp.hpp"
#include "pipeline/features.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/training.hpp"

namespace vk::pipeline {

namespace {

// Squeezes a real number into the range 0 to 1, with 0 giving 0.5. Very large negative input makes
// the exponential infinite and the result 0, while a NaN passes through to the callers'
// comparisons.
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace

// Returns true for an unsuitable batch. The new threshold and the three flags are written to the
// settings whichever way the decision falls, so a call changes state even when training is then
// refused.
bool evaluate_training_conditions(Pipeline& p, const ConditionInputs& in) {
    const double amr = sigmoid(in.qvr), alr = sigmoid(in.anisotropy);
    // With qvr 2 and anisotropy 0.8, amr is about 0.881 and alr about 0.690, so aac is about 0.273
    // and the threshold 0.8 * 0.273, about 0.218.
    const double aac = (1.0 - alr) * amr + 1e-5;
    // The threshold steers every later prediction: a value outside (0, 1)
    // would make everything confident or nothing, so it is held inside.
    double threshold = in.anisotropy * aac;
    // This has to come before the clamp: std::clamp hands a NaN back unchanged, and an infinity
    // would be pinned to one of the bounds instead of taking the middle value.
    if (!std::isfinite(threshold)) threshold = 0.45;
    threshold = std::clamp(threshold, 0.01, 0.99);
    p.settings.confidence_threshold.set(threshold);
    io::print("[||] Confidence threshold set to: " + pyfmt::repr(threshold) +
              " || Final Confidence Score: " + pyfmt::repr(in.final_conf));
    // The first factor of aac is 1 - alr, so aac passes 0.75 only when anisotropy lies below about
    // -1.1. For other batches the tolerance rests on the remembered and cached pair.
    const bool tolerance = (in.remembered && in.cached) || aac > 0.75;
    // The previous threshold must come in through the inputs, because the setting already holds
    // the new one by now. Frozen learning is enough by itself to make the batch unsuitable.
    const bool conditions = in.anisotropy > 0.85 || in.final_conf > in.previous_threshold || p.settings.freeze_learning.get();
    // Compared with the threshold just computed, not the previous one: a remembered batch with
    // threshold 0.218 and a peer assistance setting of 0.4 sets this flag.
    const bool peer = in.remembered && p.settings.peer_assistance_threshold.get() > threshold;
    p.settings.unsuitable_tolerance.set(tolerance);
    p.settings.unsuitable_conditions.set(conditions);
    p.settings.unsuitable_peer_request.set(peer);
    const bool unsuitable = tolerance || conditions || peer;
    if (unsuitable) {
        io::print("[==] Unsuitable training condition detected! Tolerance: " + pyfmt::repr(tolerance) +
                  " || Unsuitable Conditions: " + pyfmt::repr(conditions));
        io::print("[==] Peer assistance condition: " + pyfmt::repr(peer) +
                  " || Peer assistance threshold: " + pyfmt::repr(p.settings.peer_assistance_threshold.get()));
    }
    io::print("== Training Condition evaluation == ");
    io::print("[==] Unsuitable training condition Evaluation || Unsuitable Tolerance: " + pyfmt::repr(tolerance) +
              " || Unsuitable Conditions: " + pyfmt::repr(conditions) +
              " || Unsuitable Peer Assistance: " + pyfmt::repr(peer));
    io::print(std::string("[==] Final Decision on Training: ") + (unsuitable ? "Unsuitable" : "Suitable") + " for training.");
    return unsuitable;
}

// Both ratios must fall under one half for the dynamic mode. With x_aniso 0.2, s_aniso 0.6, qvr_x
// -2, qvr_s 1 and min_signal 0.01 they are about 0.33 and 0.16, so it is chosen. A positive
// min_signal keeps the division finite when s_aniso is 0.
bool dynamic_backward(double x_aniso, double s_aniso, double qvr_x, double qvr_s, double min_signal) {
    const double amr_ratio = sigmoid(qvr_x) / (sigmoid(qvr_s) + min_signal);
    const double aniso_ratio = x_aniso / (s_aniso + min_signal);
    const bool dynamic = aniso_ratio < 0.5 && amr_ratio < 0.5;
    if (dynamic) io::print("[+] Dynamic Backward for Transformer Initiated");
    else io::print("[=] Fixed Backward for Transformer initiated");
    return dynamic;
}

// Works on its own copy of the matrix and returns it. refit runs at most once, and only for texts;
// text_of is asked only when the rows do not come from texts.
Mat repair_dense_rows(Mat fm, bool texts, double min_signal, const std::function<Mat()>& refit,
                      const std::function<std::string(std::int64_t)>& text_of) {
    if (fm.rows() == 0) throw ZeroDivisionError("float division by zero");
    Eigen::Index weak = 0;
    // Weakness is judged by the row's sum, so small positive rows count too, and entries of
    // opposite sign can cancel. This is a wider test than the zero rows looked for further down.
    for (Eigen::Index i = 0; i < fm.rows(); ++i)
        if (fm.row(i).sum() < min_signal) ++weak;
    const double ratio = static_cast<double>(weak) / static_cast<double>(fm.rows());
    io::print("[>] Zero ratio in samples: " + pyfmt::repr(ratio * 100.0) + "%");
    // The comparison is strict: 3 weak rows of 10 keep the matrix, 4 of 10 replace all of it. The
    // zero rows are therefore searched after this step, on whichever matrix is kept.
    if (ratio > 0.3 && texts) {
        io::print("[= ! =] High zero-row ratio (" + pyfmt::format(ratio, ".0%") + "), refitting on current batch");
        fm = refit();
    }
    // Rows still all zero get a filler seeded from their own text.
    std::vector<std::int64_t> zeros = zero_rows(fm);
    if (!zeros.empty() && texts) {
        // A filler here would teach the dense network rows that no prediction
        // of these texts ever reads: the vectoriser gives them zeros.
        io::print("[!] " + std::to_string(zeros.size()) +
                  " texts hold no term of the vectoriser: their rows stay zero, as their predictions read them");
    } else if (!zeros.empty()) {
        io::print("[!] " + std::to_string(zeros.size()) + " zero rows detected, applying checksum fallback");
        for (std::int64_t i : zeros) {
            // The filler is asked for at the matrix's own width, since the assignment to the row
            // below needs exactly that many numbers.
            std::vector<double> row = checksum_row(text_of(i), fm.cols());
            fm.row(i) = Eigen::Map<const Eigen::RowVectorXd>(row.data(), static_cast<Eigen::Index>(row.size()));
        }
    }
    return fm;
}

// Builds a zero matrix of the new width and copies whole columns into it. With width 4 and moves 0
// to 2 and 2 to 0, columns 0 and 2 trade places and columns 1 and 3 stay zero. If two moves share
// a target, the later one wins.
Mat rearrange_columns(const Eigen::Ref<const Mat>& src, const std::vector<std::pair<std::int64_t, std::int64_t>>& moves,
                      std::int64_t width) {
    Mat out = Mat::Zero(src.rows(), width);
    for (const auto& [from, to] : moves) {
        // A move that points outside either matrix, such as one from column -1, is skipped without
        // an error, and its target column keeps its zeros.
        if (from < 0 || from >= src.cols() || to < 0 || to >= width) continue;
        out.col(to) = src.col(from);
    }
    return out;
}

}  // namespace vk::pipeline

namespace vk::pipeline {

// The column widths here (4, 10, 10, 12, 13) are repeated in print_engine_report_row, so a change
// to one needs the same change in the other.
void print_engine_report_head() {
    io::print("\n[= LSTM INSIGHT =] Per-sample confidence report:");
    io::print("[*] " + pyfmt::format(std::string_view("#"), "<4") + " " + pyfmt::format(std::string_view("Predicted"), ">10") +
              " " + pyfmt::format(std::string_view("Actual"), ">10") + " [*] " +
              pyfmt::format(std::string_view("Confidence"), ">12") + " " +
              pyfmt::format(std::string_view("Gate Uncert"), ">13") + " [*] " +
              pyfmt::format(std::string_view("90% Interval"), ">20") + "  Label Confidence");
    std::string rule = "  ";
    for (int i = 0; i < 100; ++i) rule += "─";
    io::print(rule);
}

// The overall confidence is a fraction shown as a percentage, so 0.873 prints as 87.3%. The sign
// is forced on the prediction, the actual value and the interval's ends.
void print_engine_report_row(std::int64_t j, const EngineRow& r, double actual) {
    io::print("  " + pyfmt::format(j, "<4") + " " + pyfmt::format(r.prediction, ">+10.4f") + " " +
              pyfmt::format(actual, ">+10.4f") + " " + pyfmt::format(r.overall, ">12.1%") + " " +
              pyfmt::format(r.gate_uncertainty, ">13.3f") + "   [" + pyfmt::format(r.interval_low, "+.3f") + ", " +
              pyfmt::format(r.interval_high, "+.3f") + "]  " + format_label_confidence(r.label_shares));
}

void print_engine_breakdown(const EngineBreakdown& b) {
    io::print("\n[=] Confidence breakdown for sample 0:");
    io::print("    MC mean (last step)   : " + pyfmt::format(b.mc_mean, "+.4f"));
    io::print("    MC std  (last step)   : " + pyfmt::format(b.mc_std, ".4f") + "  ← tight = certain");
    io::print("    Gate uncertainty      : " + pyfmt::format(b.gate_uncertainty, ".4f") + "  ← low = stable memory");
    io::print("    MC confidence         : " + pyfmt::format(b.mc_confidence, ".1%"));
    io::print("    Overall confidence    : " + pyfmt::format(b.overall, ".1%"));
    io::print("    90% interval          : [" + pyfmt::format(b.interval_low, "+.4f") + ", " +
              pyfmt::format(b.interval_high, "+.4f") + "]");
    io::print("    Label confidence      : " + b.label_confidence);
}

}  // namespace vk::pipeline

namespace vk::pipeline {

// Returns quietly when the two sets of names match and throws otherwise; order and repeats do not
// matter. Stored a, b, c with c taught accepts the given labels a, b. Being taught excuses a class
// absent from the given labels, not one absent from the stored state.
void check_stored_classes(const std::string& name, const std::vector<std::string>& given,
                          const std::vector<std::string>& stored, const std::vector<std::string>& taught,
                          const std::function<std::string(const std::string&)>& quoted) {
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    // A class that only a stored correction brought in comes back with that
    // correction at the load; the labels given need not name it.
    std::vector<std::string> missing, extra;
    for (const auto& s : stored)
        if (!has(given, s) && !has(taught, s)) missing.push_back(s);
    for (const auto& g : given)
        if (!has(stored, g)) extra.push_back(g);
    if (missing.empty() && extra.empty()) return;
    auto listed = [&](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ", ") + quoted(n);
        return out;
    };
    // The second half is worded by whether the first exists: "the labels given lack b, and add d"
    // when both lists have names, "the labels given add d" when only extras do.
    std::string what;
    if (!missing.empty()) what = "the labels given lack " + listed(missing);
    if (!extra.empty()) what += std::string(what.empty() ? "the labels given add " : ", and add ") + listed(extra);
    throw ValueError("the state stored under memory name " + name + " was trained on " + std::to_string(stored.size()) +
                     " classes (" + listed(stored) + "), but " + what +
                     ": give the labels it was trained on, or train anew under another memory name");
}

}  // namespace vk::pipeline

namespace vk::pipeline {

// The aggregate is a confusion matrix laid out flat, so 2 classes need 4 counts. It starts at zero
// and add sums the folds into it.
FoldTally::FoldTally(std::int64_t n_classes, std::string k_text)
    : n_classes_(n_classes), k_text_(std::move(k_text)),
      aggregate_(static_cast<std::size_t>(n_classes * n_classes), 0) {}

// The size is checked before anything is added, so a matrix that is too short leaves the tally as
// it was. The index counts from zero: 0 with the text 5 prints as fold 1/5.
double FoldTally::add(std::int64_t index, const std::vector<std::int64_t>& counts) {
    if (counts.size() < aggregate_.size())
        throw ValueError("a fold's confusion matrix has " + std::to_string(counts.size()) + " counts, not " +
                         std::to_string(aggregate_.size()));
    for (std::size_t i = 0; i < aggregate_.size(); ++i) aggregate_[i] += counts[i];
    const double acc = fold_accuracy(counts, n_classes_);
    accuracies_.push_back(acc);
    io::print("[=] Fold " + std::to_string(index + 1) + "/" + k_text_ + ": accuracy=" + pyfmt::format(acc, ".2%"));
    return acc;
}

// Works from the list of fold accuracies and not from the summed counts, so the size of a fold has
// no weight here. It changes nothing and can be called again.
std::pair<double, double> FoldTally::finish() const {
    const auto [mean, stdev] = mean_std(accuracies_);
    io::print("[=] K-Fold CV complete: " + pyfmt::format(mean, ".2%") + " ± " + pyfmt::format(stdev, ".2%"));
    return {mean, stdev};
}

}  // namespace vk::pipeline

namespace vk::pipeline {

// The model's mutex is held exclusively from setting the rate to the end of training, so no other
// holder of the lock sees the new rate with the old weights. The previous rate is not put back.
bool train_dense(models::MLP& m, const Mat& x, const Mat& y, const Mat* x_val, const Mat* y_val, std::int64_t epochs,
                 double lr, bool verbose) {
    std::unique_lock lk(m.mutex());
    m.lr = lr;
    return m.train(x, y, x_val, y_val, epochs, verbose);
}

}  // namespace vk::pipeline
