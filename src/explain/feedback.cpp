/*
 * Turns one correction into a small, checked update of a dense network. The helpers measure and
 * shape rows of numbers; the training itself runs through three nested steps. fine_tune_kept
 * copies the weights and calls fine_tune, which builds one batch of replayed rows and repeated
 * examples and passes it to fit_at, which changes the learning rate for just that training call.
 * The network is changed in place, so its lock must be held from the copy to the possible restore.
 */
#include "explain/feedback.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "models/dense.hpp"
#include "models/mlp.hpp"
#include "pipeline/features.hpp"

namespace vk::explain::feedback {

double checksum_mark(std::string_view text) {
    const std::array<unsigned char, 16> d = pipeline::md5(text);
    unsigned r = 0;
    // Reducing at each byte gives the same remainder as the whole 128-bit number and keeps r below
    // 1000, so r * 256 + b cannot overflow. Bytes 1, 2, 3 give 1, then 258, then 66051 % 1000 =
    // 51.
    for (unsigned char b : d) r = (r * 256u + b) % 1000u;
    return static_cast<double>(r) / 10000.0 + 1e-5;
}

Mat similarity_row(const Mat& label_rows, const Mat& text_row) {
    if (label_rows.cols() != text_row.cols())
        throw ValueError("the label rows have " + std::to_string(label_rows.cols()) + " columns, the text's row " +
                         std::to_string(text_row.cols()));
    // Only the first row of text_row counts, and it must have one.
    return text_row.topRows(1) * label_rows.transpose();
}

bool flat_or_broken(const Mat& row) {
    bool flat = true;
    for (Eigen::Index i = 0; i < row.size(); ++i) {
        const double v = row.data()[i];
        // One NaN or infinity decides at once, even after large values; an empty row falls through
        // and counts as flat.
        if (!std::isfinite(v)) return true;
        if (std::abs(v) > 1e-8) flat = false;
    }
    return flat;
}

double boost_factor(const Mat& x, double anisotropy) {
    double std_dev = 0.0;
    if (x.size() > 0) {
        const double mean = x.mean();
        std_dev = std::sqrt((x.array() - mean).square().mean());
    }
    const double deviation = 1.0 / (1.0 + std_dev);
    const double dist = 1.0 / (1.0 + std::exp(-anisotropy));
    const double ael = (1.0 - deviation) * dist + 1e-5;
    // Constant input has deviation 1, so ael is 1e-5 and the factor is almost 2. With a deviation
    // of 1 and anisotropy 0, ael is 0.5 * 0.5 + 1e-5 and the factor about 1.6. Because ael can
    // slightly exceed 1, the clamp holds the lower bound.
    const double f = 2.0 / (1.0 + ael);
    return std::isfinite(f) ? std::clamp(f, 1.0, 2.0) : 1.0;
}

std::vector<std::int64_t> nonzero_rows(const Mat& x) {
    std::vector<std::int64_t> out;
    // A row holding NaN is kept too, since NaN != 0.0 is true.
    for (Eigen::Index i = 0; i < x.rows(); ++i)
        if ((x.row(i).array() != 0.0).any()) out.push_back(i);
    return out;
}

std::vector<std::int64_t> spread(std::int64_t count, std::int64_t n) {
    std::vector<std::int64_t> out;
    if (count <= 0 || n <= 0) return out;
    if (n >= count) {
        for (std::int64_t i = 0; i < count; ++i) out.push_back(i);
        return out;
    }
    // Multiplying before dividing spreads the rounding: count 10 and n 4 give 0, 2, 5, 7. As count
    // exceeds n here, no index repeats.
    for (std::int64_t k = 0; k < n; ++k) out.push_back(k * count / n);
    return out;
}

Mat pad_columns(const Mat& x, Eigen::Index cols) {
    if (x.cols() >= cols) return x;
    Mat out = Mat::Zero(x.rows(), cols);
    out.leftCols(x.cols()) = x;
    return out;
}

Widths widths(const models::MLP& m) {
    if (m.layers.empty()) return {};
    return {m.layers.front()->W.rows(), m.layers.back()->W.cols()};
}

namespace {

// The rate the network trains with, put back however the fit ends.
struct RateHold {
    models::MLP& m;
    double old;
    // The old rate is read in the initialiser list, before the body overwrites it.
    RateHold(models::MLP& net, double lr) : m(net), old(net.lr) { m.lr = lr; }
    ~RateHold() { m.lr = old; }
    RateHold(const RateHold&) = delete;
    RateHold& operator=(const RateHold&) = delete;
};

// One-hot rows of each row's largest value.
Mat one_hot_of(const Mat& probs) {
    Mat y = Mat::Zero(probs.rows(), probs.cols());
    for (Eigen::Index i = 0; i < probs.rows(); ++i) {
        Eigen::Index j = 0;
        probs.row(i).maxCoeff(&j);
        y(i, j) = 1.0;
    }
    return y;
}

}  // namespace

bool fine_tune(models::MLP& m, const Lesson& lesson, double lr, std::int64_t epochs, std::int64_t max_samples,
               bool verbose) {
    const Widths w = widths(m);
    if (lesson.x.rows() == 0) return false;
    if (lesson.x.cols() != w.in || lesson.y.cols() != w.out || lesson.y.rows() != lesson.x.rows())
        throw ValueError("the examples do not fit the network's widths");
    max_samples = std::max<std::int64_t>(max_samples, 1);
    const std::int64_t n = lesson.x.rows();
    // Replayed rows keep what the network answers now; the examples take about
    // a fifth of the batch (each at least once).
    const std::int64_t replay_room = std::max<std::int64_t>(max_samples - n, 0) * 4 / 5;
    std::vector<std::int64_t> keep;
    // Replay rows of another width are left out, and the fit then runs on the examples alone.
    if (lesson.replay.rows() > 0 && lesson.replay.cols() == w.in)
        keep = spread(lesson.replay.rows(), replay_room);
    const auto replayed = static_cast<std::int64_t>(keep.size());
    // With max_samples 100 and 4 examples, 76 rows are replayed, so each example is repeated 76 /
    // 16 = 4 times, within the limit of 24 / 4 = 6. The inner max keeps the upper bound from
    // falling below 1, which std::clamp requires.
    const std::int64_t repeats =
        std::clamp<std::int64_t>(replayed / (4 * n), 1, std::max<std::int64_t>((max_samples - replayed) / n, 1));
    Mat x(replayed + repeats * n, w.in), y(replayed + repeats * n, w.out);
    if (replayed > 0) {
        Mat rows(replayed, w.in);
        for (std::int64_t i = 0; i < replayed; ++i) rows.row(i) = lesson.replay.row(keep[static_cast<std::size_t>(i)]);
        x.topRows(replayed) = rows;
        // The targets must be taken before training, while the network still gives its old
        // answers.
        y.topRows(replayed) = one_hot_of(m.forward(rows, nullptr, std::nullopt, std::nullopt, true));
    }
    for (std::int64_t r = 0; r < repeats; ++r) {
        x.middleRows(replayed + r * n, n) = lesson.x;
        y.middleRows(replayed + r * n, n) = lesson.y;
    }
    return fit_at(m, x, y, lr, epochs, verbose);
}

bool fine_tune_kept(models::MLP& m, const Lesson& lesson, double lr, std::int64_t epochs, std::int64_t max_samples,
                    bool verbose, Harm harm) {
    if (lesson.x.rows() == 0) return false;
    std::vector<std::pair<Mat, Mat>> weights;
    // The copies follow the layer order, which the restore below relies on.
    for (const auto& l : m.layers) weights.emplace_back(l->W, l->b);
    const bool replays = lesson.replay.rows() > 0 && lesson.replay.cols() == lesson.x.cols();
    Mat before;
    if (replays) before = m.forward(lesson.replay, nullptr, std::nullopt, std::nullopt, true);
    bool keep = fine_tune(m, lesson, lr, epochs, max_samples, verbose);
    if (keep) {
        const Mat own = m.forward(lesson.x, nullptr, std::nullopt, std::nullopt, true);
        // A single example that misses its target rejects the whole fit.
        for (Eigen::Index i = 0; keep && i < own.rows(); ++i) {
            Eigen::Index got = 0, want = 0;
            own.row(i).maxCoeff(&got);
            lesson.y.row(i).maxCoeff(&want);
            keep = got == want;
        }
    }
    if (keep && replays) {
        const Mat after = m.forward(lesson.replay, nullptr, std::nullopt, std::nullopt, true);
        std::int64_t moved = 0;
        for (Eigen::Index i = 0; i < before.rows(); ++i) {
            Eigen::Index b = 0, a = 0;
            const double top_b = before.row(i).maxCoeff(&b), top_a = after.row(i).maxCoeff(&a);
            // The negated comparison also counts a row as moved when its top probability has
            // become NaN.
            if (a != b || !(std::abs(top_a - top_b) <= harm.moved_by)) ++moved;
        }
        // With the default share, 500 replayed rows allow 2.5, so two may move; 100 rows allow
        // none.
        keep = static_cast<double>(moved) <= harm.moved_share * static_cast<double>(before.rows());
    }
    // This also undoes a fit that fine_tune reported as refused.
    if (!keep)
        for (std::size_t i = 0; i < weights.size() && i < m.layers.size(); ++i) {
            m.layers[i]->W = weights[i].first;
            m.layers[i]->b = weights[i].second;
        }
    return keep;
}

bool fit_at(models::MLP& m, const Mat& x, const Mat& y, double lr, std::int64_t epochs, bool verbose) {
    // The destructor puts the rate back on return and on an exception alike.
    RateHold hold(m, lr);
    return m.train(x, y, nullptr, nullptr, epochs, verbose);
}

}  // namespace vk::explain::feedback
