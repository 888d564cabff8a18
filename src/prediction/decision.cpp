/*
 * Reduces the class scores of several models to one decision, either per sample or for a whole
 * batch. fuse_sample takes one row from each array, reads a class and confidence from each, and
 * then keeps the dense row, mixes rows through the pipeline's calibration, or selects by
 * confidence rules. vote works on a single matrix, turning row maxima into a winning class and a
 * representative confidence. Both rest on row_of, which borrows a row without copying, and on
 * argmax, whose handling of ties and NaN therefore settles each class picked from a row.
 */
#include "prediction/decision.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "prediction/manager.hpp"

namespace vk::prediction {
namespace {

// Row i of an array as the host's indexing gives it: the values and the shape
// of the row (no axes for row i of a one-axis array).
struct Row {
    // Borrowed from the array the row was cut from, so that array must outlive the Row and keep
    // its storage.
    const double* p = nullptr;
    std::size_t n = 0;
    std::vector<std::ptrdiff_t> shape;

    NdArray copy() const {
        NdArray a(shape);
        std::copy(p, p + n, a.data.begin());
        return a;
    }
    // Entry `cls` of a row of class values.
    double at(std::int64_t cls) const {
        // A row without axes is a single number and has no class positions, so indexing it is an
        // error even for class 0.
        if (shape.empty()) throw IndexError("invalid index to scalar variable.");
        return p[axis_index(cls, static_cast<std::int64_t>(n))];
    }
    std::size_t best() const { return argmax(p, n); }
};

Row row_of(const NdView& a, std::int64_t i) {
    if (a.ndim() == 0)
        throw IndexError("too many indices for array: array is 0-dimensional, but 1 were indexed");
    const auto at = axis_index(i, a.shape[0]);
    Row r;
    r.shape.assign(a.shape.begin() + 1, a.shape.end());
    r.n = NdArray::count(r.shape);
    // Rows lie one after another, so row 1 of a 3 by 4 array starts at entry 4. For a one-axis
    // array this relies on an empty shape counting as one entry.
    r.p = a.data + at * r.n;
    return r;
}

std::string shape_text(std::size_t n) { return "(" + std::to_string(n) + ",)"; }

// a * x + b * y (+ c * y) over rows cut to their first `len` entries; a row
// without axes (one number) is spread over the other, as the host broadcasts.
NdArray weighted_sum(const Row& x, const Row& y, std::size_t len, double a, double b, std::optional<double> c) {
    const std::size_t nx = x.shape.empty() ? 1 : std::min(x.n, len);
    const std::size_t ny = y.shape.empty() ? 1 : std::min(y.n, len);
    // Lengths are compared after the cut: rows of 5 and 3 with len 3 pass, while 5 and 3 with len
    // 4 throw.
    if (!x.shape.empty() && !y.shape.empty() && nx != ny)
        throw ValueError("operands could not be broadcast together with shapes " + shape_text(nx) + " " +
                         shape_text(ny));
    const bool scalar = x.shape.empty() && y.shape.empty();
    // A spread number counts as 0 here so that the other row alone sets the length. Counting it as
    // 1 would read past the end of a row cut to nothing.
    const std::size_t n = scalar ? 1 : std::max(x.shape.empty() ? 0 : nx, y.shape.empty() ? 0 : ny);
    NdArray out(scalar ? std::vector<std::ptrdiff_t>{} : std::vector<std::ptrdiff_t>{static_cast<std::ptrdiff_t>(n)});
    for (std::size_t k = 0; k < n; ++k) {
        const double xv = x.p[x.shape.empty() ? 0 : k], yv = y.p[y.shape.empty() ? 0 : k];
        // The optional third weight falls on y again; there is no third row.
        out.data[k] = a * xv + b * yv + (c ? *c * yv : 0.0);
    }
    return out;
}

}  // namespace

std::size_t argmax(const double* v, std::size_t n) {
    if (n == 0) throw ValueError("attempt to get argmax of an empty sequence");
    std::size_t best = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // Every comparison with NaN is false, so without this return a later NaN would be passed
        // over. {0.2, NaN, 0.9} gives 1.
        if (std::isnan(v[k])) return k;
        if (v[k] > v[best]) best = k;
    }
    return best;
}

Value label_or_unknown(const LabelOf& label_of, std::int64_t cls) {
    // Calling an empty std::function throws, so the map is tested before it is asked.
    if (label_of)
        if (auto v = label_of(cls)) return *v;
    return Value("unknown_" + std::to_string(cls));
}

SampleFusion fuse_sample(const FusionInputs& in, PipelineLink* pipeline) {
    SampleFusion f;
    // The class count: the label map's, else the dense network's output width.
    std::int64_t num_classes = in.num_classes;
    if (num_classes == 0) {
        // The width is taken from axis 1, which a one-axis matrix does not have.
        if (in.mlp_probs.ndim() < 2) throw IndexError("tuple index out of range");
        num_classes = in.mlp_probs.shape[1];
    }
    const Row mlp = row_of(in.mlp_probs, in.i);
    const auto mlp_class = static_cast<std::int64_t>(mlp.shape.empty() ? 0 : mlp.best());
    // Happens when the label map is smaller than the matrix: 3 classes and a best column of 3 end
    // here. The return comes before any callback runs or another model's row is read.
    if (mlp_class >= num_classes) {
        f.is_valid = false;
        f.predicted_idx = f.mlp_class = 0;
        f.final_probs = in.mlp_probs.copy();
        f.error = "class_index_out_of_range(idx=" + std::to_string(mlp_class) +
                  ", num_classes=" + std::to_string(num_classes) + ")";
        return f;
    }
    const double mlp_conf = mlp.at(mlp_class);
    f.mlp_class = mlp_class;
    f.mlp_prediction = label_or_unknown(in.label_of, mlp_class);
    f.mlp_confidence = mlp_conf;

    // The recurrent model's class and confidence, when its rows and classes are given.
    std::optional<Row> lstm;
    if (in.lstm_probs) lstm = row_of(*in.lstm_probs, in.i);
    // Recurrent rows given without a class are recorded under the dense class, while lstm_conf
    // stays empty.
    std::int64_t lstm_class = mlp_class;
    std::optional<double> lstm_conf;
    if (lstm) {
        if (auto c = in.lstm_class ? in.lstm_class() : std::nullopt) {
            lstm_class = *c;
            lstm_conf = lstm->at(lstm_class);
        }
        f.lstm_class = lstm_class;
    }
    const std::int64_t target_class = in.target_class();
    const Row target = row_of(in.target_probs, in.i);
    const double target_conf = target.at(target_class);

    std::int64_t final_class = mlp_class;
    double final_conf = mlp_conf;
    NdArray final_probs;

    // With either part missing the dense result stands, the trans_ fields stay empty and
    // models_agree stays false.
    if (!in.trans_probs || !in.has_attention) {
        final_probs = mlp.copy();
        f.lstm_confidence = lstm_conf;
    } else {
        const Row trans = row_of(*in.trans_probs, in.i);
        std::int64_t trans_class = target_class;
        double trans_conf = target_conf;
        // A single value offers no choice of class, so the reference class and confidence stand in
        // for it.
        if (!trans.shape.empty() && trans.n != 1) {
            trans_class = static_cast<std::int64_t>(trans.best());
            trans_conf = trans.p[trans_class];
        }
        f.trans_class = trans_class;
        f.trans_prediction = label_or_unknown(in.label_of, trans_class);
        f.trans_confidence = trans_conf;

        if (in.need_ensemble_method) {
            if (!pipeline) throw AttributeError("'NoneType' object has no attribute '_calibrate_probs'");
            const NdArray calibration =
                pipeline->calibrate_probs(in.target_probs, in.target_classes(), in.attn_weights, in.input_ids);
            // With confidences dense 0.6, reference 0.5 and attention 0.7, mlp_w is 0.6 / 1.2 =
            // 0.5 and trans_w about 0.583. The weights are not scaled to sum to 1; eps keeps the
            // divisor above zero when both confidences are 0.
            const double mlp_w = mlp_conf / (target_conf + trans_conf + in.eps);
            const double trans_w = trans_conf / (target_conf + trans_conf + in.eps);
            std::optional<double> lstm_w;
            if (lstm_conf) lstm_w = *lstm_conf / (target_conf + *lstm_conf + in.eps);
            if (calibration.ndim() == 0) throw TypeError("len() of unsized object");
            const auto cal_len = static_cast<std::size_t>(calibration.ndim() > 1 ? calibration.shape[1]
                                                                                 : calibration.shape[0]);
            const NdArray mixed =
                weighted_sum(target, row_of(NdView(calibration), in.i), cal_len, mlp_w, trans_w, lstm_w);
            // The second calibration gets the one mixed row, with the dense class as its only
            // target.
            final_probs = pipeline->calibrate_probs(NdView(mixed), ClassTargets{{mlp_class}, true}, in.attn_weights,
                                                    in.input_ids);
            // Class and confidence from the fused row itself.
            const NdView fused(final_probs);
            // The mix held one sample, so its result is row 0, not row in.i. The Row points into
            // final_probs, which must stay unchanged until class and confidence are read.
            const Row first = final_probs.ndim() > 1 ? row_of(fused, 0) : Row{fused.data, fused.size(), {}};
            final_class = static_cast<std::int64_t>(first.best());
            final_conf = first.p[final_class];
            f.lstm_confidence = lstm_conf;
        } else {
            // Rule-based selection; a missing recurrent confidence stands at the dense network's.
            const double lc = lstm_conf.value_or(mlp_conf);
            f.lstm_confidence = lc;
            // Without recurrent rows lc equals mlp_conf, so this test fails and the dense row can
            // only be chosen in the last branch.
            if (mlp_conf > trans_conf && mlp_conf > lc && mlp_conf <= 0.95) {
                final_probs = mlp.copy();
            } else if (trans_conf > lc) {
                final_probs = trans.copy();
                final_class = trans_class;
                final_conf = trans_conf;
            } else {
                if (lstm) {
                    final_probs = lstm->copy();
                    final_class = lstm_class;
                    final_conf = lc;
                } else {
                    final_probs = mlp.copy();
                }
                // Dense 0.97, attention 0.9 and recurrent 0.96 arrive here: dense is over the 0.95
                // cap and attention does not beat 0.96.
                if (final_conf > 0.95) {
                    // Equal shapes guarantee that both rows have the same length, which the
                    // entry-by-entry product depends on.
                    if (lstm && in.lstm_probs->shape == in.mlp_probs.shape) {
                        // Both confident: their product decides, class and confidence from it.
                        final_probs = mlp.copy();
                        for (std::size_t k = 0; k < final_probs.size(); ++k) final_probs.data[k] *= lstm->p[k];
                        final_class = static_cast<std::int64_t>(argmax(final_probs.ptr(), final_probs.size()));
                        // The product is not rescaled: 0.97 and 0.96 for the same class give
                        // 0.9312.
                        final_conf = final_probs.data[static_cast<std::size_t>(final_class)];
                    } else {
                        // The reference decides, shown with its own row.
                        final_probs = target.copy();
                        final_class = target_class;
                        // The reference confidence is scaled by lc, so 0.8 with 0.96 gives 0.768.
                        final_conf = target_conf * (lc == 0.0 ? 1.0 : lc);
                    }
                }
            }
        }
        // Compares the two models' own classes, whichever class was finally chosen.
        f.models_agree = mlp_class == trans_class;
    }
    f.predicted = label_or_unknown(in.label_of, final_class);
    f.predicted_idx = final_class;
    f.confidence = final_conf;
    f.final_probs = std::move(final_probs);
    return f;
}

// Works in three passes: each row's class and maximum, the count per class, then the runs of equal
// confidence among the winner's rows.
std::pair<std::int64_t, double> vote(const NdView& probs, std::int64_t n) {
    if (n < 1) throw ValueError("max() arg is an empty sequence");
    const std::int64_t rows = probs.ndim() ? probs.shape[0] : 0;
    if (n > rows)
        throw IndexError("index " + std::to_string(rows) + " is out of bounds for axis 0 with size " +
                         std::to_string(rows));
    std::vector<std::int64_t> choice(static_cast<std::size_t>(n));
    std::vector<double> conf(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
        const Row row = row_of(probs, r);
        // In a one-axis array each row is one number and votes for class 0.
        const std::size_t k = row.shape.empty() ? 0 : row.best();
        choice[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(k);
        conf[static_cast<std::size_t>(r)] = row.p[k];
    }
    // The most voted class, the smallest among equals.
    std::vector<std::int64_t> votes(static_cast<std::size_t>(*std::max_element(choice.begin(), choice.end()) + 1));
    // The table reaches up to the largest class chosen, so every choice has a slot.
    for (auto c : choice) ++votes[static_cast<std::size_t>(c)];
    // max_element returns the first maximum, which is what makes the smaller class win a tie.
    const auto winner = static_cast<std::int64_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
    // The most frequent confidence among the winner's rows, the first met among
    // equals (values count as equal only when they compare equal: NaN never does,
    // and -0.0 equals 0.0). The rows sorted by value, row order kept among equal
    // values, so each run of equal values starts at its first row.
    std::vector<std::size_t> rows_of;
    for (std::size_t r = 0; r < choice.size(); ++r)
        if (choice[r] == winner) rows_of.push_back(r);
    std::stable_sort(rows_of.begin(), rows_of.end(), [&](std::size_t a, std::size_t b) {
        const double x = conf[a], y = conf[b];
        // NaN is ordered after all numbers because a plain < would not give the sort the
        // consistent ordering it requires.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return x < y;
    });
    double best_value = 0.0;
    std::size_t best_times = 0, best_first = 0;
    for (std::size_t k = 0; k < rows_of.size();) {
        const double v = conf[rows_of[k]];
        std::size_t e = k + 1;
        // A NaN forms a run of one, even beside other NaNs.
        if (!std::isnan(v))
            while (e < rows_of.size() && conf[rows_of[e]] == v) ++e;
        const std::size_t times = e - k, first = rows_of[k];
        // Runs come in order of value, so ties need the row check: 0.9, 0.8, 0.8, 0.9 gives two
        // runs of two, and 0.9 wins because it starts at row 0.
        if (times > best_times || (times == best_times && first < best_first))
            best_times = times, best_first = first, best_value = conf[first];
        k = e;
    }
    return {winner, best_value};
}

}  // namespace vk::prediction
