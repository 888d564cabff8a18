/*
 * Turns rows of class probabilities from several models into one record per sample, and a list of
 * records into one voted answer. fuse_titles chooses among the dense, attention, LSTM and
 * decision-target rows itself, fuse_rows hands each sample to fuse_sample, and dense_only works
 * from the dense network's rows alone. All three fill the same Record type, whose kind tells vote
 * and attention_confidence which fields carry meaning. Rows is a bounds-checked window on numbers
 * it does not own, so the arrays behind it must outlive it. Bad shapes and indexes throw errors
 * worded like the host's own.
 */
#include "prediction/advanced.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/value_text.hpp"

namespace vk::prediction::advanced {
namespace {

std::string percent(double v) { return pyfmt::format(v, ".1%"); }

// Gives the result its own storage, so that fuse_titles can later multiply or shorten a chosen row
// without touching the model's output.
NdArray row_copy(const double* p, std::int64_t n) {
    NdArray a({n});
    std::copy(p, p + n, a.data.begin());
    return a;
}

// The host's float() of one piece of text (Python's spellings of infinities and NaN included).
double number_of(std::string_view piece) {
    std::string_view s = piece;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    std::string low(s);
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double v = 0.0;
    if (low == "inf" || low == "infinity") {
        v = HUGE_VAL;
    } else if (low == "nan") {
        v = std::nan("");
    } else {
        std::string digits;
        // Underscores are taken out before parsing because from_chars does not know them: "1_000"
        // is read as 1000.
        for (char c : s)
            if (c != '_') digits += c;
        // An underscore at either end or two in a row is refused. For an empty piece the size
        // comparison is already true, which keeps front() and back() from being called on nothing.
        const bool underscores_ok = digits.size() == s.size() ||
                                    (s.front() != '_' && s.back() != '_' && s.find("__") == std::string_view::npos);
        // from_chars stops at the first character it cannot use, so the end must be compared with
        // the end of the text: "1.5x" is refused. A value beyond a double's range, such as 1e999,
        // sets ec and is refused too. The test on the first character stops a second sign, as in
        // "+-1", which from_chars would accept.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || !underscores_ok || ec != std::errc() || end != digits.data() + digits.size() ||
            !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
            throw ValueError("could not convert string to float: " + pyfmt::repr(piece));
    }
    return neg ? -v : v;
}

// Two absent labels are equal, an absent and a present one are not. Kinds do not mix: the text "1"
// differs from the number 1. Host objects are compared by what get() returns, not by their
// content.
bool same_label(const std::optional<Value>& a, const std::optional<Value>& b) {
    if (!a || !b) return !a && !b;
    const Value &x = *a, &y = *b;
    if (x.is_text() || y.is_text()) return x.is_text() && y.is_text() && *x.text() == *y.text();
    if (x.is_number() && y.is_number()) return x.number() == y.number();
    if (x.host() && y.host()) return x.host()->get() == y.host()->get();
    return x.is_none() && y.is_none();
}

// The most frequent of the values, the first met among equals (equal as ==:
// a NaN equals nothing and never counts; values of NaN only give the first).
double most_frequent(const std::vector<double>& values) {
    std::unordered_map<double, std::size_t> counts;
    counts.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) ++counts[v];
    // The list must hold at least one value, since the first is read at once as the answer for an
    // all-NaN list.
    double best = values.front();
    std::size_t best_times = 0;
    // Walks the values in their given order, not the map's, so ties are settled the same way on
    // each run. 0.9, 0.8, 0.8 gives 0.8, while 0.9, 0.8 gives 0.9 because a later value must be
    // strictly more frequent.
    for (double v : values) {
        if (std::isnan(v)) continue;
        const std::size_t times = counts.find(v)->second;
        if (times > best_times) best = v, best_times = times;
    }
    return best;
}

// Ranks only the first num_classes columns, so a row of 5 with 3 classes offers 3 candidates. A
// class count of 0 or less means no cut.
std::vector<TopPrediction> ranked(const double* row, std::int64_t n, std::int64_t num_classes, std::int64_t top_k,
                                  const LabelOf& label_of) {
    const std::int64_t len = num_classes > 0 ? std::min(n, num_classes) : n;
    return top_predictions(row, static_cast<std::size_t>(len), top_k, label_of, false);
}

}  // namespace

// Keeps the view's pointer and copies nothing. A single axis is read as one row: shape 3 becomes 1
// row of 3 columns.
Rows::Rows(const NdView& v) : p(v.data) {
    if (v.ndim() == 0 || v.ndim() > 2)
        throw ValueError("probability rows must have one or two axes, not " + std::to_string(v.ndim()));
    rows = v.ndim() == 2 ? v.shape[0] : 1;
    cols = v.ndim() == 2 ? v.shape[1] : v.shape[0];
}

// Unlike Rows, this copies the numbers, and it accepts a bare scalar as a 1 by 1 matrix. The copy
// is one run through memory, so it relies on Mat storing its numbers in the same order as the
// view.
Mat rows_matrix(const NdView& v, const char* what) {
    const auto nd = static_cast<int>(v.shape.size());
    if (nd > 2)
        throw ValueError(std::string(what) + " must be rows of probabilities, not an array of " + std::to_string(nd) +
                         " dimensions");
    const std::ptrdiff_t rows = nd == 2 ? v.shape[0] : 1, cols = nd == 0 ? 1 : v.shape[nd - 1];
    Mat m(rows, cols);
    std::copy(v.data, v.data + v.size(), m.data());
    return m;
}

// Checks the row index but cannot check the column, so callers compare a class index with cols
// before they read it from the returned pointer.
const double* Rows::row(std::int64_t i) const {
    if (i < 0 || i >= rows)
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                         std::to_string(rows));
    return p + i * cols;
}

// Starts at one half and adds half of the confidence threshold plus the mean error count.
// Threshold 0.45 with counts 0.1 and 0.3 gives 0.5 + 0.65 / 2 = 0.825; a mean of 1 would give
// 1.225 and is held at 1. With no counts the mean is 0.
double decision_threshold(double confidence_threshold, const std::vector<double>& error_counts) {
    double mean = 0.0;
    if (!error_counts.empty()) {
        for (double v : error_counts) mean += v;
        mean /= static_cast<double>(error_counts.size());
    }
    const double t = 0.5 + (confidence_threshold + mean) / 2.0;
    // A NaN would pass through the clamp, so it is turned into the strictest threshold first.
    if (std::isnan(t)) return 1.0;
    return std::clamp(t, 0.0, 1.0);
}

// Reads a printed array as one flat list; the nesting is lost, so "[[1 2] [3 4]]" gives 1, 2, 3,
// 4. Brackets are deleted, not replaced by blanks, so numbers need white space between them. A
// comma does not separate: "1,2" is refused by number_of.
std::vector<double> numbers_from_text(std::string_view text) {
    std::vector<double> out;
    std::size_t k = 0;
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '[' && c != ']') cleaned += c;
    while (k < cleaned.size()) {
        while (k < cleaned.size() && std::isspace(static_cast<unsigned char>(cleaned[k]))) ++k;
        std::size_t e = k;
        while (e < cleaned.size() && !std::isspace(static_cast<unsigned char>(cleaned[e]))) ++e;
        // Blanks at the end of the text leave an empty piece, which is skipped here instead of
        // being reported as a bad number.
        if (e > k) {
            std::string_view piece(cleaned.data() + k, e - k);
            if (piece == "...")
                throw ValueError("the samples are a summarised array print (\"...\" stands for left-out numbers); "
                                 "pass the whole array");
            out.push_back(number_of(piece));
        }
        k = e;
    }
    return out;
}

// For each title the dense class and confidence are found first, then the LSTM's and the decision
// target's, and then one of three ways picks the answer: the weighted mix when an ensemble is
// needed, the surest model when it is not, or the target alone without attention.
TitledResult fuse_titles(const TitledInputs& in, PipelineLink* pipeline) {
    TitledResult res;
    const bool attention = in.trans && in.has_attention;
    // The calibrated decision target is the same for every sample: computed once per call.
    std::optional<NdArray> calibration;
    const Rows* trans_row_source = attention ? &*in.trans : nullptr;
    std::int64_t trans_i = -1;  // the attention row in use (the previous one when a sample has none)
    for (std::int64_t i = 0; i < in.n_titles; ++i) {
        const auto at = static_cast<std::size_t>(i);
        Record r;
        r.sample = i;
        std::int64_t mlp_class = 0;
        // The dense network's class comes first; beyond its list the target's class for this
        // sample stands in, and beyond that list the target's first class.
        if (at < in.mlp_classes.size()) mlp_class = in.mlp_classes[at];
        else if (!in.target_classes.empty())
            mlp_class = in.target_classes[at < in.target_classes.size() ? at : 0];
        else throw IndexError("index 0 is out of bounds for axis 0 with size 0");
        // Class 7 of 5 gets a record of its own kind carrying an error text. The loop moves on
        // before the final fields are written, so those still describe the last sample with a
        // valid class.
        if (mlp_class < 0 || mlp_class >= in.num_classes) {
            io::print("[⚠️] Invalid mlp_class_idx=" + std::to_string(mlp_class) + " for sample " + std::to_string(i) +
                      " (num_classes=" + std::to_string(in.num_classes) + ", title=\"" +
                      (at < in.title_texts.size() ? in.title_texts[at] : std::string()) +
                      "\") — marking as low-confidence unknown, NOT defaulting to class 0");
            r.kind = RecordKind::OutOfRange;
            r.mlp_class = mlp_class;
            r.mlp_prediction = label_or_unknown(in.label_of, mlp_class);
            r.error = "class_index_out_of_range(idx=" + std::to_string(mlp_class) +
                      ", num_classes=" + std::to_string(in.num_classes) + ")";
            res.records.push_back(std::move(r));
            continue;
        }
        // A sample past the dense network's rows borrows the target's row, or its first row. The
        // column count must follow the same choice, as the two arrays may differ in width.
        const double* mlp_row = i < in.mlp.rows ? in.mlp.row(i) : nullptr;
        const double* mlp_src = mlp_row ? mlp_row : in.target.row(i < in.target.rows ? i : 0);
        const std::int64_t mlp_cols = mlp_row ? in.mlp.cols : in.target.cols;
        // The check against num_classes above does not cover this one: the chosen row may have
        // fewer columns than there are classes.
        if (mlp_class >= mlp_cols)
            throw IndexError("index " + std::to_string(mlp_class) + " is out of bounds for axis 0 with size " +
                             std::to_string(mlp_cols));
        const double mlp_conf = mlp_src[mlp_class];

        std::optional<std::int64_t> lstm_class;
        std::optional<double> lstm_conf;
        const double* lstm_row = nullptr;
        if (in.lstm) {
            // The LSTM's rows have no fallback: when it is present it must have a row for each
            // valid sample, or row() throws.
            lstm_row = in.lstm->row(i);
            lstm_class = static_cast<std::int64_t>(argmax(lstm_row, static_cast<std::size_t>(in.lstm->cols)));
            lstm_conf = lstm_row[*lstm_class];
        }
        if (in.target_classes.empty()) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
        const std::int64_t target_class = in.target_classes[at < in.target_classes.size() ? at : 0];
        const double* target_row = in.target.row(i < in.target.rows ? i : 0);
        if (target_class >= in.target.cols)
            throw IndexError("index " + std::to_string(target_class) + " is out of bounds for axis 0 with size " +
                             std::to_string(in.target.cols));
        const double target_conf = target_row[target_class];

        NdArray final_probs;
        // The target's answer is the starting point. It stays as it is without attention, and the
        // branches below overwrite it otherwise.
        std::int64_t final_class = target_class;
        double final_conf = target_conf;
        bool agreement = false;
        if (attention) {
            // Past the last attention row the index stays where it was, so later samples reuse the
            // last row taken.
            if (i < trans_row_source->rows) trans_i = i;
            if (trans_i < 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
            const double* trans_row = trans_row_source->row(trans_i);
            const std::int64_t tcols = trans_row_source->cols;
            const auto trans_class = static_cast<std::int64_t>(argmax(trans_row, static_cast<std::size_t>(tcols)));
            const double trans_conf = trans_row[trans_class];
            r.trans_prediction = label_or_unknown(in.label_of, trans_class);
            r.trans_confidence = trans_conf;
            if (in.need_ensemble) {
                if (!pipeline) throw AttributeError("'NoneType' object has no attribute '_calibrate_probs'");
                if (!calibration) {
                    ClassTargets t{in.target_classes, false};
                    calibration = pipeline->calibrate_probs(in.target.view(), t, in.attn_weights, in.input_ids);
                }
                const Rows cal(*calibration);
                // The calibrated array needs a row for this sample; there is no fallback to an
                // earlier one as there is for the attention rows.
                const double* cal_row = cal.row(i);
                // With dense 0.8, target 0.6, attention 0.4 and no LSTM, the weights are about
                // 0.8, 0.4 and 0. They need not add up to 1. The small constant avoids a division
                // by zero when both confidences in the sum are 0.
                const double mlp_w = mlp_conf / (target_conf + trans_conf + 1e-05);
                const double trans_w = trans_conf / (target_conf + trans_conf + 1e-05);
                const double lstm_w = lstm_conf ? *lstm_conf / (target_conf + *lstm_conf + 1e-05) : 0.0;
                // The rows are cut to the class count (never to the sample count).
                std::int64_t n = std::min(in.target.cols, cal.cols);
                if (in.num_classes > 0) n = std::min(n, in.num_classes);
                NdArray mixed({n});
                // The attention and LSTM confidences act here only as weights on the calibrated
                // row; their own rows are not mixed in.
                for (std::int64_t k = 0; k < n; ++k)
                    mixed.data[static_cast<std::size_t>(k)] =
                        mlp_w * target_row[k] + trans_w * cal_row[k] + lstm_w * cal_row[k];
                // The mixed row is calibrated again, this time with the dense network's class as
                // its target.
                final_probs = pipeline->calibrate_probs(NdView(mixed), ClassTargets{{mlp_class}, true},
                                                        in.attn_weights, in.input_ids);
                const Rows fused(final_probs);
                if (fused.cols == 0) throw ValueError("attempt to get argmax of an empty sequence");
                // Class and confidence from the fused row itself.
                final_class = static_cast<std::int64_t>(argmax(fused.row(0), static_cast<std::size_t>(fused.cols)));
                final_conf = fused.row(0)[final_class];
                // fused points into final_probs, so class and confidence are read before this line
                // replaces that storage, and fused must not be used after it.
                if (final_probs.ndim() > 1) final_probs = row_copy(fused.row(0), fused.cols);
                // The surer-model rule holds here too: a fused row less sure
                // than the dense network never outvotes it.
                if (mlp_conf > final_conf) {
                    final_probs = row_copy(mlp_src, mlp_cols);
                    final_class = mlp_class;
                    final_conf = mlp_conf;
                }
            } else {
                // Without an LSTM the dense confidence takes its place. The strict test against lc
                // then fails for the dense network, which answers through the last branch instead:
                // dense 0.7 and attention 0.6 still ends with the dense row.
                const double lc = lstm_conf.value_or(mlp_conf);
                // The surer of the two models answers: a sure dense network is
                // never given up for an unsure attention classifier.
                if (mlp_conf >= trans_conf && mlp_conf > lc) {
                    final_probs = row_copy(mlp_src, mlp_cols);
                    final_class = mlp_class;
                    final_conf = mlp_conf;
                } else if (trans_conf > lc) {
                    final_probs = row_copy(trans_row, tcols);
                    final_class = trans_class;
                    final_conf = trans_conf;
                } else {
                    // Reached when lc is at least as high as both other confidences, for instance
                    // LSTM 0.9 against dense 0.8 and attention 0.7.
                    if (lstm_row) {
                        final_probs = row_copy(lstm_row, in.lstm->cols);
                        final_class = *lstm_class;
                        final_conf = *lstm_conf;
                    } else {
                        final_probs = row_copy(mlp_src, mlp_cols);
                        final_class = mlp_class;
                        final_conf = mlp_conf;
                    }
                    if (final_conf > 0.95) {
                        // The product needs rows of equal width and a dense row of this sample's
                        // own. final_probs already holds the LSTM's row and so has the right size.
                        // The result is not rescaled: 0.96, 0.04 times 0.97, 0.03 gives 0.9312,
                        // 0.0012, and the confidence becomes 0.9312.
                        if (lstm_row && in.lstm->cols == mlp_cols && in.lstm->rows == in.mlp.rows && mlp_row) {
                            // Both confident: their product decides, class and confidence from it.
                            for (std::int64_t k = 0; k < mlp_cols; ++k)
                                final_probs.data[static_cast<std::size_t>(k)] = mlp_row[k] * lstm_row[k];
                            final_class = static_cast<std::int64_t>(
                                argmax(final_probs.ptr(), static_cast<std::size_t>(mlp_cols)));
                            final_conf = final_probs.data[static_cast<std::size_t>(final_class)];
                        } else {
                            // The decision target decides, shown with its own row.
                            final_probs = row_copy(target_row, in.target.cols);
                            final_class = target_class;
                            // The target's confidence is lowered by the other model's: 0.9 with lc
                            // 0.96 gives 0.864.
                            final_conf = target_conf * lc;
                        }
                    } else {
                        // This only reports. The row, class and confidence taken at the start of
                        // this branch still go into the record.
                        io::print("[🔄] No model chosen for sample " + std::to_string(i) +
                                  " due to low confidence: MLP=" + percent(mlp_conf) +
                                  ", Transformer=" + percent(trans_conf) + ", LSTM=" + percent(lc));
                    }
                }
            }
            // Compares the dense and attention classes, whichever of them won. Without attention
            // the flag stays false.
            agreement = mlp_class == trans_class;
            if (in.show_proba) r.trans_top = ranked(trans_row, tcols, in.num_classes, in.top_k, in.label_of);
        } else {
            // The decision target decides, shown with its own row.
            final_probs = row_copy(target_row, in.target.cols);
        }
        // Data and shape are cut together, since later readers rely on them matching: 6 numbers
        // with 4 classes keep the first 4.
        if (in.num_classes > 0 && final_probs.size() > static_cast<std::size_t>(in.num_classes)) {
            final_probs.data.resize(static_cast<std::size_t>(in.num_classes));
            final_probs.shape = {in.num_classes};
        }
        r.kind = RecordKind::Titled;
        r.predicted = label_or_unknown(in.label_of, final_class);
        r.confidence = final_conf;
        r.predicted_idx = final_class;
        r.mlp_class = mlp_class;
        r.mlp_prediction = label_or_unknown(in.label_of, mlp_class);
        r.mlp_confidence = mlp_conf;
        r.models_agree = agreement;
        if (in.show_proba) {
            r.top = ranked(final_probs.ptr(), static_cast<std::int64_t>(final_probs.size()), in.num_classes, in.top_k,
                           in.label_of);
            // Showing probabilities requires a dense row for this sample; the borrowed target row
            // is not used here, and row() throws beyond the last one.
            r.mlp_top = ranked(in.mlp.row(i), in.mlp.cols, in.num_classes, in.top_k, in.label_of);
        }
        res.final_class = final_class;
        res.final_agreement = agreement;
        res.final_confidence = final_conf;
        // Moved out only after the ranking above has read it. These final fields are overwritten
        // by each valid sample, so the caller gets the last one's.
        res.final_probs = std::move(final_probs);
        res.records.push_back(std::move(r));
    }
    return res;
}

// The sample count comes from the attention rows when attention leads and is present, otherwise
// from the dense rows. One FusionInputs serves the whole loop; only the index and the two class
// callbacks change between samples.
std::vector<Record> fuse_rows(const UntitledInputs& in, PipelineLink* pipeline) {
    const std::int64_t n = in.attention_leads && in.trans ? in.trans->rows : in.mlp.rows;
    const std::vector<std::int64_t>& lstm_classes = in.lstm_classes;
    FusionInputs f;
    f.mlp_probs = in.mlp.view();
    f.target_probs = in.target.view();
    if (in.trans) f.trans_probs = in.trans->view();
    if (in.lstm) f.lstm_probs = in.lstm->view();
    f.has_attention = in.has_attention;
    f.attn_weights = in.attn_weights;
    f.input_ids = in.input_ids;
    f.num_classes = in.num_classes;
    f.label_of = in.label_of;
    // The class list is copied when the callback is called, not when it is set. It refers to the
    // inputs by reference, so it must not be kept beyond this call.
    f.target_classes = [&] { return ClassTargets{in.target_classes, false}; };
    std::vector<Record> out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    for (std::int64_t i = 0; i < n; ++i) {
        f.i = i;
        // The bounds check sits inside the callback, so a class list that is too short raises an
        // error only when fuse_sample asks for this sample's class.
        f.target_class = [&, i]() -> std::int64_t {
            if (static_cast<std::size_t>(i) >= in.target_classes.size())
                throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                 std::to_string(in.target_classes.size()));
            return in.target_classes[static_cast<std::size_t>(i)];
        };
        // An absent LSTM is a normal answer here and gives no class, while a present one with too
        // few classes is an error.
        f.lstm_class = [&, i]() -> std::optional<std::int64_t> {
            if (!in.lstm) return std::nullopt;
            if (static_cast<std::size_t>(i) >= lstm_classes.size())
                throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                 std::to_string(lstm_classes.size()));
            return lstm_classes[static_cast<std::size_t>(i)];
        };
        Record r;
        r.kind = RecordKind::Fused;
        r.sample = i;
        SampleFusion s = fuse_sample(f, pipeline);
        r.predicted = s.predicted;
        r.confidence = s.confidence;
        r.predicted_idx = s.predicted_idx;
        r.models_agree = s.models_agree;
        // The same tiny value that attention_confidence uses when there is no attention result, so
        // results_confidence treats both cases alike.
        r.trans_confidence = s.trans_confidence.value_or(1e-08);
        // The fusion is moved into the record last, after its single fields have been read.
        r.fusion = std::move(s);
        out.push_back(std::move(r));
    }
    return out;
}

// Expects a probability row for each entry of classes. An index outside the labels or the class
// count is replaced by the strongest class that has both a label and a column, with a printed
// line.
std::vector<Record> dense_only(const Rows& mlp, const std::vector<std::int64_t>& classes, std::int64_t num_classes,
                               std::int64_t n_labels, const LabelOf& label_of) {
    std::vector<Record> out;
    for (std::size_t k = 0; k < classes.size(); ++k) {
        const auto i = static_cast<std::int64_t>(k);
        const double* row = mlp.row(i);
        std::int64_t idx = classes[k];
        if (idx >= n_labels || idx < 0 || idx >= num_classes) {
            // With index 7, 4 labels and 6 columns, the search covers the first 4 columns, so the
            // replacement can be both named and read.
            const std::int64_t known = std::min(n_labels, mlp.cols);
            if (known <= 0) throw ValueError("no known class to clamp class index " + std::to_string(idx) + " to");
            const auto best = static_cast<std::int64_t>(argmax(row, static_cast<std::size_t>(known)));
            io::print("[⚠️] Clamping index " + std::to_string(idx) + " → " + std::to_string(best));
            idx = best;
        }
        // Still needed for an index that was in range above, because labels and classes may
        // outnumber the row's columns.
        if (idx >= mlp.cols)
            throw IndexError("index " + std::to_string(idx) + " is out of bounds for axis 0 with size " +
                             std::to_string(mlp.cols));
        Record r;
        r.kind = RecordKind::DenseOnly;
        r.sample = i;
        r.predicted = label_or_unknown(label_of, idx);
        r.confidence = row[idx];
        r.predicted_idx = r.mlp_class = idx;
        r.mlp_prediction = *r.predicted;
        r.mlp_confidence = r.confidence;
        // With one model there is nothing to agree with. vote therefore counts these records as
        // disagreeing, and its agreement flag is false for them.
        r.models_agree = false;
        out.push_back(std::move(r));
    }
    return out;
}

// Picks the winning label, then gathers confidence and agreement from the records that carry it;
// the other records have no further say.
Vote vote(const std::vector<Record>& records) {
    if (records.empty()) throw ValueError("no per-sample results to vote on");
    // The label met most often, the first met among equals.
    std::vector<std::size_t> firsts;  // the first record of each distinct label
    std::vector<std::size_t> counts;
    for (std::size_t k = 0; k < records.size(); ++k) {
        // firsts and counts run in step, one entry per distinct label. The search is linear
        // because labels are matched by same_label, which has no hash to go with it.
        std::size_t j = 0;
        while (j < firsts.size() && !same_label(records[firsts[j]].predicted, records[k].predicted)) ++j;
        if (j == firsts.size()) {
            firsts.push_back(k);
            counts.push_back(0);
        }
        ++counts[j];
    }
    // max_element returns the first maximum, so labels A, B, B, A tie at 2 and A wins.
    const std::size_t win = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    Vote v;
    v.label = records[firsts[win]].predicted;
    std::vector<double> confs;
    std::int64_t agree = 0, disagree = 0;
    for (const Record& r : records) {
        if (!same_label(r.predicted, v.label)) continue;
        confs.push_back(r.confidence);
        // Overwritten on each match, so this ends as the last matching record's confidence,
        // whereas voted_confidence is the most frequent one.
        v.confidence = r.confidence;
        if (r.kind == RecordKind::OutOfRange) continue;  // its agreement is unknown
        (r.models_agree ? agree : disagree) += 1;
    }
    v.voted_confidence = most_frequent(confs);
    v.agreement_counts = agree;
    // A tie is not agreement: one record for and one against gives false.
    v.models_agreement = agree > disagree;
    return v;
}

double attention_confidence(const Record& r) {
    switch (r.kind) {
        case RecordKind::Titled: return r.trans_prediction ? r.trans_confidence : 1e-08;
        case RecordKind::Fused: return r.trans_confidence;
        default: return 1e-08;
    }
}

// The mean of the voted confidence and the most frequent attention confidence: 0.8 with 0.6, 0.6,
// 0.7 gives (0.8 + 0.6) / 2 = 0.7. With no records the result is about half the voted confidence.
double results_confidence(const std::vector<Record>& records, double voted_confidence) {
    std::vector<double> confs;
    confs.reserve(records.size());
    for (const Record& r : records) confs.push_back(attention_confidence(r));
    const double mode = confs.empty() ? 1e-08 : most_frequent(confs);
    return (voted_confidence + mode) / 2.0;
}

// An absent or None label counts as unknown, and so does text that begins with "unknown" in either
// case, such as "Unknown (7)". Labels that are not text, such as numbers, count as known.
bool is_unknown(const std::optional<Value>& label) {
    if (!label || label->is_none()) return true;
    const std::string* t = label->text();
    if (!t || t->size() < 7) return false;
    std::string head = t->substr(0, 7);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "unknown";
}

// An absent label prints as "None", the host's own spelling.
std::string label_text(const std::optional<Value>& label) { return label ? value_str(*label) : "None"; }

}  // namespace vk::prediction::advanced
