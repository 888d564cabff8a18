/*
 * Turns probability rows into classes, per-title records, one batch decision and report text. In
 * the regular path, dense_classes picks a class per row, titled_records blends it with the
 * attention row into a TitledRecord, and regular_report renders the records. The simple path runs
 * from pass_records, which marks the best record, to pass_choice and pass_report, which both
 * depend on that mark. Larger batches are split over the compute pool by in_blocks, so a
 * LabelTable must be filled before the record builders read it, as they do so from several threads
 * without a lock. The reports are returned as strings rather than printed.
 */
#include "prediction/flows.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/value_text.hpp"
#include "kernels/pool.hpp"

namespace vk::prediction {
namespace {

std::string percent(double v) { return pyfmt::percent(v, 1); }

// A text counts as true when it is not empty; a value that is no text counts as true unless it is
// None.
bool truthy(const Value& v) {
    if (const std::string* s = v.text()) return !s->empty();
    return !v.is_none();
}

std::string count_error(const char* what, std::size_t got, std::size_t titles) {
    return std::string("the ") + what + " gave " + std::to_string(got) + " probability row" + (got == 1 ? "" : "s") +
           " for " + std::to_string(titles) + " title" + (titles == 1 ? "" : "s") + ": each title needs its own row";
}

// Hands the row over as a bare pointer to cols() consecutive doubles, which relies on Mat keeping
// each row contiguous in memory.
std::vector<TopPrediction> ranked(const Mat& m, Eigen::Index row, std::int64_t top_k, const LabelOf& label_of,
                                  bool show_unknown) {
    return top_predictions(m.row(row).data(), static_cast<std::size_t>(m.cols()), top_k, label_of, show_unknown);
}

// Runs fn(lo, hi) over [0, n) in blocks of `block` on the compute pool; once
// all blocks are done, the failure of the earliest failed block is rethrown on
// the caller (the one a loop in order would have met first).
template <class F>
void in_blocks(std::size_t n, std::size_t block, F&& fn) {
    // Rounds up, so a remainder gets a shorter block of its own: n = 300 with block = 128 gives
    // 427 / 128 = 3 blocks, the last one covering [256, 300).
    const std::size_t blocks = (n + block - 1) / block;
    // A single block runs on the calling thread and its exception passes straight through; with n
    // = 0 there are no blocks and fn is not called.
    if (blocks <= 1) {
        if (n > 0) fn(std::size_t(0), n);
        return;
    }
    // One slot per block lets the workers record failures without a lock, since no two of them
    // write the same element.
    std::vector<std::exception_ptr> failed(blocks);
    pool::for_each(static_cast<std::ptrdiff_t>(blocks), [&](std::ptrdiff_t b) {
        const std::size_t lo = static_cast<std::size_t>(b) * block, hi = std::min(n, lo + block);
        // The exception is kept here instead of leaving the pool's task, so the other blocks still
        // run and the choice of which failure to raise waits until all are done.
        try {
            fn(lo, hi);
        } catch (...) {
            failed[static_cast<std::size_t>(b)] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace

std::optional<Value> LabelTable::find(std::int64_t cls) const {
    auto it = labels_.find(cls);
    if (it == labels_.end()) return std::nullopt;
    return it->second;
}

// A class missing from the map still gets a printable label, such as "unknown_7" for class 7, so
// records built from it need no check for an absent label.
Value LabelTable::label_or_unknown(std::int64_t cls) const {
    auto it = labels_.find(cls);
    if (it == labels_.end()) return Value("unknown_" + std::to_string(cls));
    return it->second;
}

LabelOf LabelTable::lookup() const {
    return [this](std::int64_t cls) { return find(cls); };
}

// With no training rows n is 0 and the division leaves NaN means. For a column holding 1 and 3 the
// mean is 2, the variance (1 + 1) / 2 = 1 and the stored deviation 1.00000001.
ColumnStats column_stats(const Mat& train) {
    ColumnStats s;
    const auto n = static_cast<double>(train.rows());
    s.mean = train.colwise().sum().transpose() / n;
    s.std.resize(train.cols());
    for (Eigen::Index c = 0; c < train.cols(); ++c) {
        const double var = (train.col(c).array() - s.mean(c)).square().sum() / n;
        // The small addend keeps the deviation of a constant column above zero, as standardise
        // takes its reciprocal.
        s.std(c) = std::sqrt(var) + 1e-8;
    }
    return s;
}

Mat standardise(const Mat& x, const ColumnStats& s) {
    // Checked here because Eigen guards mismatched sizes only with assertions, which a release
    // build may leave out.
    if (x.cols() != s.mean.size())
        throw ValueError("operands could not be broadcast together: rows of " + std::to_string(x.cols()) +
                         " features against training statistics of " + std::to_string(s.mean.size()));
    Mat out(x.rows(), x.cols());
    // The column statistics are transposed once to match the shape of x.row(r), and the
    // reciprocals are taken once so that each row needs only a subtraction and a product.
    const Eigen::RowVectorXd mean = s.mean.transpose(), inv = s.std.cwiseInverse().transpose();
    for (Eigen::Index r = 0; r < x.rows(); ++r) out.row(r) = (x.row(r) - mean).cwiseProduct(inv);
    return out;
}

std::vector<std::int64_t> row_argmax(const Mat& probs) {
    std::vector<std::int64_t> out(static_cast<std::size_t>(probs.rows()), 0);
    if (probs.cols() == 0) return out;
    for (Eigen::Index r = 0; r < probs.rows(); ++r)
        out[static_cast<std::size_t>(r)] =
            static_cast<std::int64_t>(argmax(probs.row(r).data(), static_cast<std::size_t>(probs.cols())));
    return out;
}

// A second pass over the first num_classes columns runs only if some class is too high. With
// num_classes = 2, the row {0.1, 0.2, 0.7} first gives class 2 and then class 1. The row {0.3,
// 0.4, 0.3} gives class 1 both times, since a row whose largest value already lies in those
// columns keeps its class.
std::vector<std::int64_t> dense_classes(const Mat& probs, std::int64_t num_classes) {
    std::vector<std::int64_t> out = row_argmax(probs);
    if (num_classes <= 0) return out;
    if (std::none_of(out.begin(), out.end(), [&](std::int64_t c) { return c >= num_classes; })) return out;
    const auto width = static_cast<std::size_t>(std::min<std::int64_t>(num_classes, probs.cols()));
    for (Eigen::Index r = 0; r < probs.rows(); ++r)
        out[static_cast<std::size_t>(r)] =
            width == 0 ? 0 : static_cast<std::int64_t>(argmax(probs.row(r).data(), width));
    return out;
}

// The logistic function: 0 gives 0.5, and large positive or negative inputs approach 1 or 0.
double anisotropic_rate(double anisotropy) { return 1.0 / (1.0 + std::exp(-anisotropy)); }

// The caller must set mlp_probs and labels, which are dereferenced unchecked, and
// batch_calibration too if an attention row may lack the dense class. The row counts are checked
// first because the element reads below rely on them. A class list shorter than the titles ends in
// the out_of_range of at().
std::vector<TitledRecord> titled_records(const TitledInputs& in, std::size_t n_titles) {
    const Mat& mlp = *in.mlp_probs;
    if (static_cast<std::size_t>(mlp.rows()) < n_titles) throw ValueError(count_error("dense network", mlp.rows(), n_titles));
    if (in.trans_probs && static_cast<std::size_t>(in.trans_probs->rows()) < n_titles)
        throw ValueError(count_error("attention classifier", in.trans_probs->rows(), n_titles));
    const LabelTable& labels = *in.labels;
    const LabelOf label_of = labels.lookup();
    // Sized up front so that each title writes only its own element, which lets blocks of titles
    // run at the same time.
    std::vector<TitledRecord> out(n_titles);
    auto one = [&](std::size_t i) {
        const auto row = static_cast<Eigen::Index>(i);
        TitledRecord& r = out[i];
        std::int64_t mlp_class = in.mlp_classes.at(i);
        // A class beyond the limit becomes the last allowed one: class 5 with num_classes = 4
        // reads column 3.
        if (in.num_classes > 0) mlp_class = std::min(mlp_class, in.num_classes - 1);
        r.mlp_confidence = mlp(row, mlp_class);
        r.mlp_prediction = labels.label_or_unknown(mlp_class);
        // Starts as a copy of the dense row, which is what gets ranked when there is no attention
        // classifier; otherwise one of the branches below replaces it.
        std::vector<double> final_row(mlp.row(row).data(), mlp.row(row).data() + mlp.cols());
        r.confidence = r.mlp_confidence;
        if (in.trans_probs) {
            const Mat& trans = *in.trans_probs;
            const auto n = static_cast<std::size_t>(trans.cols());
            const auto trans_class = static_cast<std::int64_t>(argmax(trans.row(row).data(), n));
            r.transformer_confidence = trans(row, trans_class);
            r.transformer_prediction = labels.label_or_unknown(trans_class);
            if (mlp_class < trans.cols()) {
                // The attention row, its dense class raised to the anisotropic rate, renormalised.
                final_row.assign(trans.row(row).data(), trans.row(row).data() + n);
                double& at = final_row[static_cast<std::size_t>(mlp_class)];
                // The probability is only ever raised, never lowered. For the row {0.7, 0.2, 0.1},
                // dense class 1 and rate 0.6, the row becomes {0.7, 0.6, 0.1} with sum 1.4, so the
                // confidence is 0.6 / 1.4, about 0.43. The answer stays class 1 although class 0
                // leads the ranked list.
                if (at < in.anisotropic_rate) at = in.anisotropic_rate;
                double sum = 0.0;
                for (double v : final_row) sum += v;
                for (double& v : final_row) v /= sum;
            } else {
                // The attention classifier has no such class: this title's row of
                // the pipeline's calibration of the dense batch.
                const Mat& cal = in.batch_calibration();
                // The matrix comes from a callback, so the row checks at the top do not cover its
                // shape; both indices are tested before the reads below.
                if (cal.rows() <= row || cal.cols() <= mlp_class)
                    throw IndexError("the calibrated probabilities have no row " + std::to_string(i) + ", class " +
                                     std::to_string(mlp_class));
                final_row.assign(cal.row(row).data(), cal.row(row).data() + cal.cols());
            }
            // Read after the row is final, so it is the renormalised or calibrated value and
            // agrees with the ranked list made from the same row.
            r.confidence = final_row[static_cast<std::size_t>(mlp_class)];
        } else {
            // Without an attention classifier its fields repeat the dense answer, so the regular
            // report still prints both lines with the same label and confidence.
            r.transformer_prediction = r.mlp_prediction;
            r.transformer_confidence = r.mlp_confidence;
        }
        r.index = mlp_class;
        r.predicted = labels.label_or_unknown(mlp_class);
        if (in.show_proba) {
            r.ranked = true;
            // The final list shows unlabelled classes as "unknown_<index>", while the two
            // per-model lists leave them out and can therefore be shorter.
            r.top = top_predictions(final_row.data(), final_row.size(), in.top_k, label_of, true);
            if (in.mlp_ranked) r.mlp_top = ranked(mlp, row, in.top_k, label_of, false);
            if (in.trans_probs) {
                r.has_transformer_top = true;
                r.transformer_top = ranked(*in.trans_probs, row, in.top_k, label_of, false);
            }
        }
    };
    // A title whose dense class the attention classifier lacks reads the batch
    // calibration, which the host computes: such a batch runs in order on the
    // calling thread; any other in blocks on the compute pool.
    bool host_read = false;
    // Applies the same clamp as the per-title work, so it finds exactly the titles that would take
    // the calibration branch; the two must change together. The bound on mlp_classes leaves a
    // short list to the at() in that work, which raises the error.
    if (in.trans_probs) {
        const Eigen::Index width = in.trans_probs->cols();
        for (std::size_t i = 0; i < n_titles && i < in.mlp_classes.size() && !host_read; ++i) {
            std::int64_t c = in.mlp_classes[i];
            if (in.num_classes > 0) c = std::min(c, in.num_classes - 1);
            host_read = c >= width;
        }
    }
    if (host_read) {
        for (std::size_t i = 0; i < n_titles; ++i) one(i);
    } else {
        // Each block stops at its first failing title and in_blocks raises the earliest block's
        // failure, so the caller sees the error of the lowest failing title, as in the loop above.
        in_blocks(n_titles, 256, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) one(i);
        });
    }
    return out;
}

// Repeats the row check, clamp and label lookup of titled_records on the calling thread; a change
// to either must be made in both, or the two will give different answers for the same title.
std::vector<DenseAnswer> dense_answers(const TitledInputs& in, std::size_t n_titles) {
    const Mat& mlp = *in.mlp_probs;
    if (static_cast<std::size_t>(mlp.rows()) < n_titles) throw ValueError(count_error("dense network", mlp.rows(), n_titles));
    const LabelTable& labels = *in.labels;
    const LabelOf label_of = labels.lookup();
    std::vector<DenseAnswer> out(n_titles);
    for (std::size_t i = 0; i < n_titles; ++i) {
        DenseAnswer& a = out[i];
        a.index = in.mlp_classes.at(i);
        if (in.num_classes > 0) a.index = std::min(a.index, in.num_classes - 1);
        a.confidence = mlp(static_cast<Eigen::Index>(i), a.index);
        a.label = labels.label_or_unknown(a.index);
        if (in.show_proba) a.top = ranked(mlp, static_cast<Eigen::Index>(i), in.top_k, label_of, false);
    }
    return out;
}

namespace {

// out += the value's text (its str()), without a copy for a text.
void append_value(std::string& out, const Value& v) {
    if (const std::string* s = v.text()) out.append(*s);
    else out.append(value_str(v));
}

// The report's lines of records [lo, hi).
void report_block(std::string& out, const std::vector<TitledRecord>& records, const std::vector<TitleText>& titles,
                  bool show_proba, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
        const TitledRecord& r = records[i];
        const TitleText& t = titles.at(i);
        out.append("\n\n📌 '").append(t.title).append("'");
        if (t.expected) out.append("\n   Expected: ").append(*t.expected).append(t.right ? " ✓" : " ✗");
        out.append("\n   🎯 FINAL PREDICTION: ");
        append_value(out, r.predicted);
        out.append(" (").append(percent(r.confidence)).append(")\n   ⚡ MLP: ");
        append_value(out, r.mlp_prediction);
        out.append(" (").append(percent(r.mlp_confidence)).append(")");
        // The attention line is left out when its label is None or an empty text.
        if (truthy(r.transformer_prediction)) {
            out.append("\n   🌀 Transformer: ");
            append_value(out, r.transformer_prediction);
            out.append(" (");
            out.append(percent(r.transformer_confidence)).append(") ");
            // The comparison is strict, so equal confidences get the down arrow.
            out.append(r.transformer_confidence > r.mlp_confidence ? "⬆️" : "⬇️");
        }
        if (show_proba && r.ranked) {
            out.append("\n\n   🔍 Top possibilities (calibrated):");
            std::size_t j = 0;
            for (const TopPrediction& p : r.top) {
                out.append("\n      ").append(std::to_string(++j)).append(". ");
                // Both branches left-align the label in 20 columns; a text is padded straight into
                // the output, any other value is converted to text first.
                if (const std::string* label = p.label.text()) pyfmt::append_left(out, *label, 20);
                else out.append(pyfmt::format(value_str(p.label), "<20"));
                out.append(" ").append(display::bar(p.confidence));
                out.append(" ").append(percent(p.confidence));
            }
        }
    }
}

}  // namespace

std::string regular_report(const std::vector<TitledRecord>& records, const std::vector<TitleText>& titles,
                           bool show_proba) {
    const std::string rule(70, '=');
    std::string out = "\n" + rule + "\n🎯 HYBRID PREDICTION RESULTS (MLP + Transformer)\n" + rule;
    // The condition implies at least one record, so the subtraction cannot wrap, and at() is then
    // sure to throw: 3 records with 2 titles ask for position 2.
    if (titles.size() < records.size()) (void)titles.at(records.size() - 1);  // the same error before any work
    // Blocks of records written on the compute pool, joined in order.
    constexpr std::size_t kBlock = 128;
    // One string per block, so workers never append to the same text. Each lo is a multiple of
    // kBlock, which makes lo / kBlock the block's number; the size here and the one given to
    // in_blocks must stay equal.
    std::vector<std::string> parts((records.size() + kBlock - 1) / kBlock);
    in_blocks(records.size(), kBlock, [&](std::size_t lo, std::size_t hi) {
        report_block(parts[lo / kBlock], records, titles, show_proba, lo, hi);
    });
    std::size_t size = out.size();
    for (const std::string& part : parts) size += part.size();
    // The extra 64 bytes leave room for the accuracy line added after the parts.
    out.reserve(size + 64);
    for (const std::string& part : parts) out += part;
    std::int64_t correct = 0, with_expected = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!titles[i].expected) continue;
        ++with_expected;
        if (titles[i].right) ++correct;
    }
    // Without any expected label the line is omitted, which also avoids dividing by zero.
    if (with_expected > 0)
        out += "\n\n📊 Accuracy: " + std::to_string(correct) + "/" + std::to_string(with_expected) + " = " +
               percent(static_cast<double>(correct) / static_cast<double>(with_expected));
    return out;
}

// For the rows {0.2, 0.3, 0.5} and {0.1, 0.3, 0.6} the means are {0.15, 0.3, 0.55} and class 2
// wins. With map_entries = 2 that class is not covered, so clamped_from becomes 2, the index 1 and
// the confidence 0.3, which is the plain mean without renormalising.
MeanChoice mean_row_choice(const Mat& probs, std::int64_t num_classes, std::size_t map_entries) {
    if (probs.rows() == 0 || probs.cols() == 0) throw ValueError("no probability rows to decide from");
    const Eigen::Index width = num_classes > 0 ? std::min<Eigen::Index>(num_classes, probs.cols()) : probs.cols();
    const Eigen::RowVectorXd mean = probs.leftCols(width).colwise().mean();
    MeanChoice c;
    c.index = static_cast<std::int64_t>(argmax(mean.data(), static_cast<std::size_t>(width)));
    const auto covered = static_cast<std::int64_t>(map_entries);
    // An empty map skips the second choice. Otherwise covered is at most the first index, so the
    // shorter search stays inside the mean row.
    if (covered > 0 && c.index >= covered) {
        c.clamped_from = c.index;
        c.index = static_cast<std::int64_t>(argmax(mean.data(), static_cast<std::size_t>(covered)));
    }
    c.confidence = mean(c.index);
    return c;
}

std::string regular_verdict(const std::string& label, double confidence, double threshold) {
    // The rfind from position 0 is a prefix test, so a label such as "unknown_7" is reported as
    // uncertain at any confidence. A confidence equal to the threshold is accepted.
    if (label.rfind("unknown", 0) == 0 || confidence < threshold)
        return "\n[⚠️] Final prediction is " + label + " with uncertain confidence: " + percent(confidence) +
               ". Consider collecting more data or adjusting the model.";
    return "\n[🎯] Final chosen label for input: " + label + " || Confidence: " + percent(confidence);
}

std::vector<PassRecord> pass_records(const Mat* probs, const std::vector<std::int64_t>& classes, std::size_t n_titles,
                                     bool show_proba, std::int64_t top_k, const LabelTable& labels) {
    if (classes.size() < n_titles)
        throw ValueError("the hybrid prediction gave " + std::to_string(classes.size()) + " class indices for " +
                         std::to_string(n_titles) + " titles: each title needs its own prediction");
    if (probs && static_cast<std::size_t>(probs->rows()) < n_titles)
        throw ValueError(count_error("hybrid prediction", probs->rows(), n_titles));
    const LabelOf label_of = labels.lookup();
    std::vector<PassRecord> out(n_titles);
    // Lies below any probability, so a record with confidence 0 can still become the best; the
    // strict comparison below keeps the first of equals.
    double best_confidence = -1.0;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n_titles; ++i) {
        PassRecord& r = out[i];
        r.index = classes[i];
        r.predicted = labels.label_or_unknown(r.index);
        if (probs) {
            const auto row = static_cast<Eigen::Index>(i);
            const Mat& m = *probs;
            // Guards the element read that follows, as the classes come from the caller and may
            // lie outside the columns.
            r.in_range = r.index >= 0 && r.index < m.cols();
            if (r.in_range) {
                r.confidence = m(row, r.index);
                if (r.confidence > best_confidence) {
                    best_confidence = r.confidence;
                    best = i;
                }
            } else if (m.cols() > 0) {
                // A class outside the row shows the row's largest value as its confidence, but
                // such a record is never considered for the best.
                r.confidence = m.row(row).maxCoeff();
            }
            // A row of one column has nothing to rank.
            if (show_proba && m.cols() > 1) {
                r.ranked = true;
                r.top = ranked(m, row, top_k, label_of, false);
            }
        }
    }
    // At most one record is marked, and none when there are no probability rows; pass_choice
    // handles that case by its have_probs argument.
    if (best) out[*best].is_best = true;
    return out;
}

// have_probs must tell whether pass_records was given rows, as without them no record carries the
// mark. An empty list raises the ValueError either way.
std::size_t pass_choice(const std::vector<PassRecord>& records, bool have_probs) {
    if (!have_probs && !records.empty()) return 0;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].is_best) return i;
    throw ValueError("no title has a predicted class within its probability row");
}

std::string pass_report(const std::vector<PassRecord>& records, const std::vector<std::string>& titles,
                        bool show_proba, std::int64_t top_k) {
    const std::string rule(70, '=');
    std::string out = "\n" + rule + "\n[🎯] LABEL PREDICTIONS\n" + rule;
    for (std::size_t n = 0; n < records.size(); ++n) {
        const PassRecord& r = records[n];
        out += "\n\n[📌] Label: " + std::to_string(n + 1) + ". '" + titles.at(n) + "'";
        out += "\n   → " + value_str(r.predicted) + " (" + pyfmt::repr(r.confidence) + ")" + (r.is_best ? "[🏆] BEST" : "");
        if (show_proba && r.ranked) {
            out += "\n [  Top possibilities:";
            // The first top_k rows, as the host's slice [:top_k] takes them.
            const auto len = static_cast<std::int64_t>(r.top.size());
            // A negative top_k drops rows from the end: 5 rows with -2 print 3, and with -7 the
            // count is held at 0. A top_k of 0 prints no rows, although top_predictions returns
            // all of them for it.
            std::int64_t stop = top_k < 0 ? std::max<std::int64_t>(len + top_k, 0) : std::min(top_k, len);
            for (std::int64_t j = 0; j < stop; ++j) {
                const TopPrediction& p = r.top[static_cast<std::size_t>(j)];
                out += "\n      " + std::to_string(j + 1) + ". " + value_str(p.label) + " " + display::bar(p.confidence) +
                       " " + percent(p.confidence);
            }
        }
    }
    return out;
}

}  // namespace vk::prediction
