/*
 * Answers probability queries by weighing the attention classifier against the dense network.
 * predict_proba picks the road for a query: the dense network alone, the batch step or
 * hybrid_single, which fuses the two models for one query. block_proba does the same fusion for
 * many rows at once, running the models only on rows the memory does not hold. Both fusions go in
 * the same order: compare the classes, boost the row on agreement or have it adjusted on
 * disagreement, then let the dense row take over where it is surer. Writes to the pipeline's
 * shared state go through in_write_section.
 */
#include "roads/proba.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "roads/batch.hpp"

namespace vk::roads {

// Gives the position of the largest value along the last axis, with the leading axes flattened and
// a scalar read as a row of one. Ties keep the first position: {0.2, 0.5, 0.5} gives 1.
std::vector<std::int64_t> classes_of(const NdArray& a) {
    const std::ptrdiff_t width = a.ndim() == 0 ? 1 : a.shape.back();
    std::vector<std::int64_t> out;
    if (width <= 0) throw ValueError("attempt to get argmax of an empty sequence");
    for (std::size_t r = 0; r + static_cast<std::size_t>(width) <= a.size(); r += static_cast<std::size_t>(width)) {
        std::int64_t best = 0;
        for (std::ptrdiff_t j = 0; j < width; ++j) {
            const double v = a.data[r + static_cast<std::size_t>(j)], b = a.data[r + static_cast<std::size_t>(best)];
            // The first NaN is taken as the maximum and ends the row, so {0.9, NaN, 0.1} gives 1.
            // The comparison below is false for NaN and would pass over it.
            if (std::isnan(v)) {
                best = j;
                break;
            }
            if (v > b) best = j;
        }
        out.push_back(best);
    }
    return out;
}

// Compares the classes in pairs, a list of one standing against every entry of the other: {2}
// against {2, 2, 3} is false because of the last. A single difference makes the whole query a
// disagreement.
bool agree(const std::vector<double>& x, const std::vector<std::int64_t>& y) {
    const auto nx = x.size(), ny = y.size();
    if (nx != ny && nx != 1 && ny != 1)
        throw ValueError("cannot compare " + std::to_string(nx) + " classes with " + std::to_string(ny));
    for (std::size_t i = 0; i < std::max(nx, ny); ++i) {
        const double a = x[nx == 1 ? 0 : i], b = static_cast<double>(y[ny == 1 ? 0 : i]);
        // Written as a negated test so that a NaN class counts as a difference.
        if (!(std::abs(a - b) <= 1e-08 + 1e-05 * std::abs(b))) return false;
    }
    return true;
}

// Raises each row's agreed class by a fifth, up to 0.95, and sums the row to 1 again: {0.6, 0.4}
// with class 0 becomes {0.72, 0.4} and then about {0.643, 0.357}. The cap can also lower a value,
// as 0.98 is set to 0.95 before the division. Rows beyond the shorter of `classes` and `rows` stay
// as they are.
void boost(NdArray& rows, const std::vector<std::int64_t>& classes) {
    if (rows.ndim() > 2) throw ValueError("probability rows must have one or two axes");
    const std::ptrdiff_t width = rows.ndim() == 0 ? 1 : rows.shape.back();
    const std::size_t nrows = width ? rows.size() / static_cast<std::size_t>(width) : 0;
    for (std::size_t i = 0; i < classes.size() && i < nrows; ++i) {
        double* row = rows.data.data() + i * static_cast<std::size_t>(width);
        std::int64_t t = classes[i];
        // A negative class counts from the end: -1 in a row of three is class 2.
        if (t < 0) t += width;
        if (t < 0 || t >= width)
            throw IndexError("index " + std::to_string(classes[i]) + " is out of bounds for axis 0 with size " +
                             std::to_string(width));
        row[t] = std::min(row[t] * 1.2, 0.95);
        double sum = 0.0;
        for (std::ptrdiff_t j = 0; j < width; ++j) sum += row[j];
        for (std::ptrdiff_t j = 0; j < width; ++j) row[j] /= sum;
    }
}

// A dense network of another width answers for the classes both rows have:
// its row is cut (and summed to 1 again) or padded with zeros.
bool keep_surer(NdArray& rows, const NdArray& mlp_rows) {
    // Anything but two matrices with columns is left untouched and reported as unchanged, so a row
    // with a single axis keeps its values.
    if (rows.ndim() != 2 || mlp_rows.ndim() != 2 || rows.shape[1] == 0 || mlp_rows.shape[1] == 0) return false;
    const std::ptrdiff_t n = std::min(rows.shape[0], mlp_rows.shape[0]), rw = rows.shape[1], mw = mlp_rows.shape[1];
    const std::ptrdiff_t w = std::min(rw, mw);
    bool changed = false;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double* r = rows.data.data() + i * rw;
        const double* m = mlp_rows.data.data() + i * mw;
        // The dense row is judged on the shared classes only, the other on its full width, and a
        // tie keeps the present row. For {0.6, 0.4} against a dense {0.7, 0.2, 0.1}, 0.7 wins and
        // the row becomes {0.7, 0.2} / 0.9, about {0.778, 0.222}.
        if (*std::max_element(m, m + w) > *std::max_element(r, r + rw)) {
            std::fill(r, r + rw, 0.0);
            std::copy(m, m + w, r);
            if (mw > rw) {
                double sum = 0.0;
                for (std::ptrdiff_t j = 0; j < w; ++j) sum += r[j];
                if (sum > 0.0)
                    for (std::ptrdiff_t j = 0; j < w; ++j) r[j] /= sum;
            }
            changed = true;
        }
    }
    return changed;
}

namespace {

// An empty row gives minus infinity, so any finite dense value beats it. NaN entries are passed
// over, as std::max keeps `m` when the comparison is false.
double row_max(const double* r, std::int64_t n) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::int64_t j = 0; j < n; ++j) m = std::max(m, r[j]);
    return m;
}

}  // namespace

// Notes for each of the `n` samples the dense class and whether the two models agree, and makes
// the boosted row where they do. A disagreeing sample's row stays empty: the caller has to fill it
// from the calibration.
BlockJudgement judge_block(const Eigen::Ref<const Mat>& trans, const Eigen::Ref<const Mat>& dense, std::int64_t classes,
                           std::int64_t n) {
    if (trans.rows() < 1 || dense.rows() < 1) throw IndexError("the models gave no rows for the fresh samples");
    auto klass = [&](const Eigen::Ref<const Mat>& b, std::int64_t k) {
        // Reading `cols()` values from this pointer relies on Mat storing each row contiguously.
        const double* r = b.row(k).data();
        const std::int64_t c = std::max_element(r, r + b.cols()) - r;
        // A class outside the label range falls back to 0: with three classes, a maximum in column
        // 4 counts as class 0.
        return c < 0 || c >= classes ? std::int64_t{0} : c;
    };
    const std::int64_t tw = trans.cols();
    BlockJudgement j;
    j.dense_class.resize(static_cast<std::size_t>(n));
    j.agree.resize(static_cast<std::size_t>(n));
    j.rows.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
        // A model that gave fewer rows than samples answers the remaining ones with its last row;
        // a single row serves them all.
        const std::int64_t tk = std::min<std::int64_t>(k, trans.rows() - 1), mk = std::min<std::int64_t>(k, dense.rows() - 1);
        const std::int64_t t = klass(trans, tk), m = klass(dense, mk);
        j.dense_class[std::size_t(k)] = m;
        j.agree[std::size_t(k)] = t == m;
        if (t != m) continue;
        std::vector<double>& v = j.rows[std::size_t(k)];
        const double* r = trans.row(tk).data();
        v.assign(r, r + tw);
        if (t < tw) v[std::size_t(t)] = std::min(v[std::size_t(t)] * 1.2, 0.95);
        double sum = 0;
        for (double x : v) sum += x;
        // A row that sums to almost nothing is left undivided instead of being blown up by a tiny
        // divisor.
        const double d = sum > 1e-08 ? sum : 1.0;
        for (double& x : v) x /= d;
    }
    return j;
}

// The block form of keep_surer. A replaced row is `classes` wide, whatever its width was: with
// four classes a dense {0.9, 0.1} becomes {0.9, 0.1, 0, 0}. Rows that are kept retain their own
// width.
void keep_surer_dense(std::vector<std::vector<double>>& rows, const Eigen::Ref<const Mat>& dense, std::int64_t classes) {
    const std::int64_t mw = dense.cols(), w = std::min<std::int64_t>(mw, classes);
    if (w <= 0 || dense.rows() <= 0) return;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::int64_t mk = std::min<std::int64_t>(static_cast<std::int64_t>(k), dense.rows() - 1);
        std::vector<double>& v = rows[k];
        const double* m = dense.row(mk).data();
        if (!(row_max(m, w) > row_max(v.data(), static_cast<std::int64_t>(v.size())))) continue;
        v.assign(static_cast<std::size_t>(classes), 0.0);
        std::copy(m, m + w, v.begin());
        if (mw > classes) {  // cut to the classes: summed to 1 again
            double sum = 0.0;
            for (std::int64_t c = 0; c < w; ++c) sum += v[std::size_t(c)];
            if (sum > 0.0)
                for (std::int64_t c = 0; c < w; ++c) v[std::size_t(c)] /= sum;
        }
    }
}

ProbaAnswer hybrid_single(PipelineLink& link, CallContext& ctx, const ProbaQuery& q) {
    io::print("[=] Hybrid based classification method.");
    const bool has_memory = !q.memory.is_none();
    // The pipeline's own memory holds only this road's answer to this very
    // query under the learned state of now, or an answer the host stored by
    // hand (see the savers): that answer stands, as fusing it with the models
    // again would give another row than the first call did.
    if (has_memory && link.own_probability_gate()) return {q.memory, true};
    const PipelineLink::SinglePass att = link.attention_predict(q.input_ids, q.embedded);
    const NdArray mlp_rows = link.dense_rows(q.x);
    const std::vector<std::int64_t> mlp_idx = classes_of(mlp_rows);
    std::vector<double> own;
    // A remembered row takes the attention classifier's place in the comparison only; the
    // probabilities worked on below still start from this query's attention pass.
    if (has_memory) {
        for (std::int64_t c : classes_of(link.numbers(q.memory, "memory"))) own.push_back(static_cast<double>(c));
    } else {
        own = link.numbers(att.classes, "classes").data;
    }
    const bool agreement = agree(own, mlp_idx);
    ctx.agreement = agreement;
    link.in_write_section([&] { link.note_agreement(agreement, q.input_ids, agreement ? -0.2 : 0.1); });
    Value probs = att.probs;
    NdArray rows;
    bool made = false;  // rows the road made, not a step's value
    if (!agreement) {
        // Without memory and outside autonomous mode a disagreement goes to peer help at once.
        // Otherwise this call's final confidence decides: above the threshold the rows are
        // calibrated toward the dense classes, else peer help is asked after all. With no
        // confidence yet, 0.0 against a threshold of 0.5 leads to peer help.
        if (!link.autonomous() && !has_memory) {
            io::print("|| Uncertain prediction, requesting peer assistance if allowed...");
            link.in_write_section([&] { probs = link.peer_help(probs, att.attention, q.input_ids, agreement); });
        } else if (ctx.final_conf_score.value_or(0.0) > link.confidence_threshold()) {
            // The final confidence this call has explained (none: the value a
            // pipeline starts with), never what another call explained before.
            io::print("[||] Uncertain prediction, but memory exist, skipping peer assistance and calibrating with "
                      "attention because of high confidence...");
            link.in_write_section([&] { probs = link.calibrate_rows(probs, mlp_idx, att.attention, q.input_ids); });
        } else {
            io::print("[-] Uncertain prediction, needing local peer assistance...");
            link.in_write_section([&] { probs = link.peer_help(probs, att.attention, q.input_ids, agreement); });
        }
        rows = link.numbers(probs, "probs");
    } else {
        io::print("[+] Both Models agree, Normalizing prediction with confidence boost...");
        rows = link.numbers(probs, "probs");
        boost(rows, mlp_idx);
        made = true;
    }
    // Runs after the boost, so the dense row has to beat the raised value: an agreed 0.6 boosted
    // to about 0.643 still gives way to a dense 0.7.
    if (keep_surer(rows, mlp_rows)) made = true;
    // Only rows changed here are converted back; otherwise the step's own value is saved and
    // returned as it came.
    if (made) probs = link.rows_value(rows);
    link.in_write_section([&] {
        // After a disagreement with a remembered row, that row is what is kept for the peers,
        // while save_probabilities stores the new answer.
        link.save_peer_needs((!agreement && has_memory) ? q.memory : probs, mlp_rows, q.ids);
        link.save_probabilities(q.input_ids, q.x, probs);
    });
    io::print("🚀 Memory Added!");
    return {probs, false};
}

ProbaAnswer predict_proba(PipelineLink& link, CallContext& ctx, const ProbaCall& call) {
    // The gate is asked on each call, before the road is known; only hybrid_single reads the query
    // built here.
    ProbaQuery q{call.input_ids, call.x, call.embedded, link.probability_gate(call.input_ids, call.x), Value()};
    link.in_write_section([&] { q.ids = link.id_list(); });
    if (call.input_ids.is_none()) {
        if (call.x.is_none()) return {Value(), false, true};
        return {link.trained_dense_answer(call.x)};  // its rows are probabilities already
    }
    const bool use_tf = link.use_transformer();
    if (!link.has_attention()) {
        // No attention classifier (trained by `train` alone): the dense network answers every road.
        io::print("[=] MLP Based classification method. Transformer usage permission: False");
        return {link.rows_value(link.dense_rows(call.x))};
    }
    if (use_tf) {
        const std::optional<std::int64_t> rows = link.query_rows(call.input_ids);
        // More than one row goes to the batch step whether or not `hybrid` was asked for. An
        // unknown row count is treated like a single query.
        if (rows && *rows > 1) {
            link.query_qvr(call.input_ids);
            return {link.batch_proba(call.input_ids, call.x, call.type)};
        }
    }
    link.query_qvr(call.input_ids);
    if (call.hybrid && use_tf) return hybrid_single(link, ctx, q);
    io::print(std::string("[=] MLP Based classification method. Transformer usage permission: ") +
              (use_tf ? "True" : "False"));
    return {link.mlp_answer(call.x)};
}

// Gives one row of `classes` values per row of the block, or nullopt when the fresh rows could not
// be answered; the remembered rows are then not returned either.
std::optional<Mat> block_proba(PipelineLink& link, const BatchBlock& b) {
    require_same_rows(b, "batched probabilities");
    const std::int64_t n = b.rows;
    link.ask_block_memory_gate(b);
    const std::int64_t classes = classes_for(link.block_classes(), "prediction batching function");
    const std::vector<PipelineLink::GateRow> remembered = link.block_probability_gate(b);
    // Positions in the block of the rows the memory lacks: with rows 0 and 2 of four remembered
    // this is {1, 3}, and fresh_rows[0] belongs to row 1. When it stays empty no model is run.
    std::vector<std::int64_t> fresh;
    for (std::size_t i = 0; i < remembered.size(); ++i)
        if (!remembered[i].given) fresh.push_back(static_cast<std::int64_t>(i));
    std::vector<std::vector<double>> fresh_rows;  // the fresh rows' answers, in the order of `fresh`
    if (!fresh.empty()) {
        const bool answered = guarded(
            [&] {
                // `f` holds the fresh rows alone, so the indices inside this step count within
                // `f`; `put` maps them back to the block at the end.
                const BatchBlock f = link.block_rows_at(b, fresh);
                const PipelineLink::BlockPrediction trans = link.block_attention_predict(f);
                const Mat dense = link.block_dense_forward(f);
                // Row by row in order: the agreeing ones boosted, the others
                // calibrated toward the dense network's class, then the dense
                // row where it is surer.
                const auto nf = static_cast<std::int64_t>(fresh.size());
                BlockJudgement judged = judge_block(trans.probs, dense, classes, nf);
                fresh_rows = std::move(judged.rows);
                std::vector<std::int64_t> disagreeing, targets;
                for (std::int64_t k = 0; k < nf; ++k)
                    if (!judged.agree[std::size_t(k)]) {
                        disagreeing.push_back(k);
                        targets.push_back(judged.dense_class[std::size_t(k)]);
                    }
                if (!disagreeing.empty()) {
                    std::vector<std::vector<double>> calibrated =
                        link.calibrate_block_rows(trans.probs, trans.attention, f, disagreeing, targets);
                    for (std::size_t i = 0; i < disagreeing.size(); ++i) {
                        // calibrated[i] belongs to disagreeing[i], so the calibration has to
                        // answer in the order it was asked. A shorter row is padded with zeros and
                        // a longer one cut, without summing to 1 again.
                        std::vector<double>& v = fresh_rows[std::size_t(disagreeing[i])];
                        v = std::move(calibrated[i]);
                        v.resize(static_cast<std::size_t>(classes), 0.0);
                    }
                }
                // A sure dense network is never given up for an unsure row,
                // whether the models agree or not, as the one-query road does.
                keep_surer_dense(fresh_rows, dense, classes);
                link.in_write_section([&] {
                    // At most one row per block is stored, the first fresh one, and none once the
                    // count has reached 2. The test and the increment share one write section, so
                    // they are not parted by another writer.
                    if (link.prob_save_count() < 2) {
                        link.save_block_probability(f, 0, fresh_rows[0]);
                        link.set_prob_save_count(link.prob_save_count() + 1);
                    }
                });
                return true;
            },
            [](const Failure& e) {
                io::print("[⚠️] Error occured in probabilities batching: " + e.text);
                return false;
            });
        if (!answered) return std::nullopt;
    }
    // The matrix starts without set values. Each row is either fresh or remembered and `put`
    // writes all its columns, so none is left unset.
    Mat out(n, classes);
    auto put = [&](std::int64_t i, const std::vector<double>& v) {
        const auto w = std::min<std::int64_t>(static_cast<std::int64_t>(v.size()), classes);
        for (std::int64_t j = 0; j < classes; ++j) out(i, j) = j < w ? v[std::size_t(j)] : 0.0;
    };
    for (std::size_t k = 0; k < fresh_rows.size(); ++k) put(fresh[k], fresh_rows[k]);
    for (std::int64_t i = 0; i < n; ++i) {
        const PipelineLink::GateRow& r = remembered[std::size_t(i)];
        if (!r.given) continue;  // a fresh row, written above
        // A remembered row that cannot be read counts as given, so it is not computed afresh. Its
        // error is raised here, outside the guarded step, and reaches the caller instead of
        // turning into nullopt.
        if (r.unreadable) std::rethrow_exception(r.unreadable);
        put(i, r.row);
    }
    return out;
}

}  // namespace vk::roads
