// The batch road (see batch.hpp). Prediction never refits the vectoriser nor
// touches the label state. A model is chosen per row, and a row that is flat or
// weak (its maximum below 1/classes + 0.3) goes to the fall-back alone. Every
// result is rows x classes.
#include "roads/batch.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"

namespace vk::roads {

namespace {

using Row = std::vector<double>;

// Starting from minus infinity, an empty row gives minus infinity, and so does a row of NaN alone,
// because std::max keeps its first argument when the comparison with NaN is false. Such a row
// loses against real numbers in choose and counts as weak.
double row_max(const double* r, std::int64_t n) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::int64_t j = 0; j < n; ++j) m = std::max(m, r[j]);
    return m;
}

// A row is weak when its largest value is not clearly above the uniform level.
bool weak(const Row& r) {
    // The limit depends on the row's own width: with 4 classes it is 0.25 + 0.3 = 0.55, so a
    // maximum of 0.5 is weak and 0.6 is not.
    const auto n = static_cast<std::int64_t>(r.size());
    return n == 0 || !(row_max(r.data(), n) >= 1.0 / static_cast<double>(n) + 0.3);
}

// Reads cols() doubles in a run from the row's start, which holds only while Mat stores each row
// contiguously.
Row row_of(const Mat& m, std::int64_t k) { return Row(m.row(k).data(), m.row(k).data() + m.cols()); }

// A row fitted to `classes` entries: cut, or padded with zeros.
void put_aligned(Mat& out, std::int64_t i, const Row& r, std::int64_t classes) {
    // The row [0.2, 0.8] becomes [0.2, 0.8, 0] over 3 classes and [0.2] over 1; nothing is
    // rescaled to sum to one.
    for (std::int64_t j = 0; j < classes; ++j) out(i, j) = j < static_cast<std::int64_t>(r.size()) ? r[std::size_t(j)] : 0.0;
}

// Per row, the more confident of the dense network's and the attention
// classifier's rows (the dense network's on ties).
std::vector<Row> choose(const Mat& mlp, const Mat& trans, std::int64_t n) {
    // Surplus rows are ignored, but a model with fewer rows would be read past its end in the loop
    // below.
    if (mlp.rows() < n || trans.rows() < n)
        throw ValueError("the models gave fewer rows than the " + std::to_string(n) + " fresh samples");
    std::vector<Row> out;
    out.reserve(std::size_t(n));
    for (std::int64_t k = 0; k < n; ++k) {
        const double a = row_max(mlp.row(k).data(), mlp.cols()), b = row_max(trans.row(k).data(), trans.cols());
        // The chosen row keeps its own model's width; the fitting to the class count comes later,
        // in aligned and assembled.
        out.push_back(a >= b ? row_of(mlp, k) : row_of(trans, k));
    }
    return out;
}

std::vector<std::int64_t> weak_rows(const std::vector<Row>& rows) {
    std::vector<std::int64_t> w;
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (weak(rows[k])) w.push_back(static_cast<std::int64_t>(k));
    return w;
}

// The texts of the given rows, when the context holds one per row of a block of n.
std::optional<std::vector<Value>> texts_at(const CallContext& ctx, std::int64_t n, const std::vector<std::int64_t>& idx) {
    // The size check keeps a text from being paired with another block's row; without a match the
    // rows simply go on without texts.
    if (!ctx.texts || static_cast<std::int64_t>(ctx.texts->size()) != n) return std::nullopt;
    std::vector<Value> out;
    out.reserve(idx.size());
    for (auto i : idx) out.push_back((*ctx.texts)[std::size_t(i)]);
    return out;
}

std::optional<std::vector<Value>> texts_between(const CallContext& ctx, std::int64_t n, std::int64_t begin,
                                                std::int64_t end) {
    if (!ctx.texts || static_cast<std::int64_t>(ctx.texts->size()) != n) return std::nullopt;
    return std::vector<Value>(ctx.texts->begin() + begin, ctx.texts->begin() + end);
}

// The rows the memory gate left unanswered.
std::vector<std::int64_t> unanswered(const std::vector<std::optional<Row>>& remembered) {
    std::vector<std::int64_t> fresh;
    for (std::size_t i = 0; i < remembered.size(); ++i)
        if (!remembered[i]) fresh.push_back(static_cast<std::int64_t>(i));
    return fresh;
}

// The ensemble's rows for the fresh rows `f` (positions `fresh` of a block of
// n rows); it explains them with their own texts.
std::vector<Row> ensemble_rows(PipelineLink& link, const BatchBlock& f, std::int64_t n,
                               const std::vector<std::int64_t>& fresh, std::int64_t classes, bool embedded,
                               const CallContext& ctx) {
    // A context of its own, since the caller's texts are lined up with the full block and the
    // ensemble sees only the fresh rows. What the ensemble leaves in it goes no further.
    CallContext own;
    own.texts = texts_at(ctx, n, fresh);
    const Mat e = link.batch_ensemble_rows(f, classes, embedded, own);
    const auto nf = static_cast<std::int64_t>(fresh.size());
    if (e.rows() < nf) throw ValueError("the ensemble gave fewer rows than the fresh samples");
    std::vector<Row> rows;
    for (std::int64_t k = 0; k < nf; ++k) rows.push_back(row_of(e, k));
    return rows;
}

// Rows `w` replaced by the fall-back's answer, taken only when it gives one row each.
void take_rows(std::vector<Row>& rows, const std::vector<std::int64_t>& w, const Mat& answer) {
    // With any other row count the answers could not be matched to their rows, so the earlier rows
    // stay.
    if (answer.rows() != static_cast<std::int64_t>(w.size())) return;
    for (std::size_t i = 0; i < w.size(); ++i) rows[std::size_t(w[i])] = row_of(answer, static_cast<std::int64_t>(i));
}

Row aligned(const Row& r, std::int64_t classes) {
    Row out(std::size_t(classes), 0.0);
    for (std::int64_t j = 0; j < classes && j < static_cast<std::int64_t>(r.size()); ++j) out[std::size_t(j)] = r[std::size_t(j)];
    return out;
}

// The block's rows: the remembered ones, the fresh ones in order between them.
Mat assembled(const std::vector<std::optional<Row>>& remembered, const std::vector<Row>& fresh_rows, std::int64_t n,
              std::int64_t classes) {
    Mat out(n, classes);
    // This index moves only on rows that were not remembered: with rows 0 and 2 of 4 remembered,
    // fresh_rows[0] goes to row 1 and fresh_rows[1] to row 3. There must be one fresh row for each
    // gap, in block order.
    std::size_t next = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (remembered[std::size_t(i)]) put_aligned(out, i, *remembered[std::size_t(i)], classes);
        else put_aligned(out, i, fresh_rows[next++], classes);
    }
    return out;
}

}  // namespace

std::int64_t classes_for(PipelineLink& link, const char* where) { return classes_for(link.num_classes(), where); }

std::int64_t classes_for(std::int64_t c, const char* where) {
    // The result sizes the answer matrices, so a count of zero or below stops the call before any
    // is made.
    if (c < 1)
        throw std::runtime_error(std::string("[!] num_classes unavailable in ") + where +
                                 " — the pipeline has no trained model to predict with; train it first");
    return c;
}

// Takes as many rows as fit in a tenth of the available memory, kept between 8 and 64: with
// 8,000,000 kB available and 20,000,000 bytes a row, 819,200,000 / 20,000,000 gives 40. It falls
// to 32 when the row size is not positive or the memory figure cannot be read.
std::int64_t chunk_size_for(double row_bytes) {
    std::ifstream f("/proc/meminfo");
    std::string key, unit;
    double kb;
    while (f >> key >> kb) {
        std::getline(f, unit);
        if (key == "MemAvailable:") {
            if (!(row_bytes > 0)) return 32;
            const double size = std::floor(kb * 1024.0 * 0.1 / row_bytes);
            return static_cast<std::int64_t>(std::clamp(size, 8.0, 64.0));
        }
    }
    return 32;
}

// Remembered rows are asked for first and only the gaps go to the models. The context receives a
// performance figure only on the dense path, taken by chunks of up to 100 rows.
Mat chunk_rows(PipelineLink& link, const BatchBlock& chunk, CallContext& ctx) {
    const std::vector<std::optional<Row>> remembered = link.batch_memory_gate(chunk);
    const std::int64_t classes = classes_for(link, "_process_batch_chunk");
    const std::int64_t n = chunk.rows;
    const std::vector<std::int64_t> fresh = unanswered(remembered);
    std::vector<Row> fresh_rows;
    if (!fresh.empty()) {
        const BatchBlock f = link.block_rows_at(chunk, fresh);
        const auto nf = static_cast<std::int64_t>(fresh.size());
        // The whole chunk's size decides, not the fresh count: 120 rows with 5 fresh ones still go
        // to the ensemble.
        if (n > 100) {
            fresh_rows = ensemble_rows(link, f, n, fresh, classes, false, ctx);
        } else {
            double performance = 0.0;
            const Mat mlp = link.batch_dense_rows(f, performance);
            ctx.performance_result = performance;
            bool retried = false;
            const std::optional<Mat> trans = link.batch_attention_rows(f, true, retried);
            // Without an attention answer the dense rows stand alone, with neither a choice nor a
            // fall-back for weak rows.
            if (!trans) {
                if (mlp.rows() < nf) throw IndexError("the dense network gave fewer rows than the fresh samples");
                for (std::int64_t k = 0; k < nf; ++k) fresh_rows.push_back(row_of(mlp, k));
            } else {
                fresh_rows = choose(mlp, *trans, nf);
                // These positions count within f, not within the chunk, so the fall-back gets rows
                // cut from f. When it gives nothing, the weak rows stay as chosen.
                const std::vector<std::int64_t> w = weak_rows(fresh_rows);
                if (!w.empty())
                    if (const std::optional<Mat> answer = link.batch_block_proba(link.block_rows_at(f, w)))
                        take_rows(fresh_rows, w, *answer);
            }
        }
        // Only the first fresh row is saved, after any replacement and fitted to the class count.
        link.save_batch_prediction(f, 0, aligned(fresh_rows[0], classes));
    }
    return assembled(remembered, fresh_rows, n, classes);
}

void require_same_rows(const BatchBlock& b, const char* where) {
    if (b.x_rows && *b.x_rows != b.rows)
        throw ValueError(std::string(where) + ": " + std::to_string(b.rows) + " rows of token ids but " +
                         std::to_string(*b.x_rows) + " feature rows; give one of each per text");
}

Mat hybrid_block_rows(PipelineLink& link, const BatchBlock& block, bool embedded, CallContext& ctx) {
    io::print("[+] Initiating hybrid prediction batching...");
    require_same_rows(block, "hybrid prediction");
    const std::int64_t classes = classes_for(link, "batched hybrid prediction");
    const std::int64_t n = block.rows;
    const std::vector<std::optional<Row>> remembered = link.batch_memory_gate(block);
    const std::vector<std::int64_t> fresh = unanswered(remembered);
    std::vector<Row> fresh_rows;
    if (!fresh.empty()) {
        const BatchBlock f = link.block_rows_at(block, fresh);
        if (n > 100) {
            fresh_rows = ensemble_rows(link, f, n, fresh, classes, embedded, ctx);
        } else {
            const Mat mlp = link.batch_labelled_dense_rows(f, classes);
            bool retried = false;
            const std::optional<Mat> trans = link.batch_attention_rows(f, embedded, retried);
            // This road cannot do without the attention classifier: its absence ends in the error
            // Python gives for reading forward on None, whereas chunk_rows goes on with the dense
            // rows.
            if (!trans) throw no_attribute("NoneType", "forward");
            fresh_rows = choose(mlp, *trans, static_cast<std::int64_t>(fresh.size()));
            const std::vector<std::int64_t> w = weak_rows(fresh_rows);
            if (!w.empty()) {
                // The weak positions count within the fresh rows while the context's texts follow
                // the block, hence the second mapping: fresh rows {2, 5, 7} and weak {1} give
                // block row 5.
                std::vector<std::int64_t> at;
                for (auto k : w) at.push_back(fresh[std::size_t(k)]);
                CallContext own;
                own.texts = texts_at(ctx, n, at);
                take_rows(fresh_rows, w, link.batch_ensemble_rows(link.block_rows_at(f, w), classes, embedded, own));
            }
        }
        // Saving stops once the link's counter has reached 2, and a call adds at most one row.
        if (link.cache_save_count() < 2) {
            link.save_batch_prediction(f, 0, aligned(fresh_rows[0], classes));
            link.set_cache_save_count(link.cache_save_count() + 1);
        }
    }
    if (n == 0) io::print("[⚠️] No valid probabilities collected — returning zeros");
    return assembled(remembered, fresh_rows, n, classes);
}

BatchAnswer predict_in_chunks(PipelineLink& link, const BatchBlock& batch, std::optional<std::int64_t> chunk_size,
                              bool progress, CallContext& ctx, const std::function<void(const std::string&)>& inline_print) {
    const std::int64_t n = batch.rows;
    const std::int64_t s = chunk_size ? *chunk_size : link.batch_chunk_size(batch);
    // Rounds up: 70 rows in chunks of 32 give 69 / 32 + 1 = 3, the last covering rows 64 to 69. A
    // given chunk size must be positive.
    const std::int64_t chunks = (n - 1) / s + 1;
    io::print("[=] Total samples: " + std::to_string(n) + ", using batch size: " + std::to_string(s) +
              ", total batches: " + std::to_string(chunks));
    const std::int64_t classes = classes_for(link, "_batch_prediction_core");
    BatchAnswer res;
    res.rows = Mat::Zero(n, classes);
    Mat& out = res.rows;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::int64_t start = c * s, end = std::min(start + s, n);
        if (progress)
            inline_print("\r📊 Processing batch " + std::to_string(c + 1) + "/" + std::to_string(chunks) + " (samples " +
                         std::to_string(start) + "-" + std::to_string(end) + ")...");
        try {
            // The chunk gets its own context with just its texts. The performance figure is the
            // part carried back, also when the chunk fails, so the latest one reported survives.
            CallContext own;
            own.texts = texts_between(ctx, n, start, end);
            Mat b;
            try {
                b = link.batch_chunk(link.block_rows(batch, start, end), own);
            } catch (...) {
                if (own.performance_result) ctx.performance_result = own.performance_result;
                throw;
            }
            if (own.performance_result) ctx.performance_result = own.performance_result;
            const auto rows = static_cast<std::int64_t>(b.rows()), cols = static_cast<std::int64_t>(b.cols());
            if (rows > n - start)
                throw ValueError("a chunk answer of " + std::to_string(rows) + " rows does not fit the " +
                                 std::to_string(n - start) + " rows left");
            if (cols != classes) {
                io::print("[=] Shape mismatch: chunk has " + std::to_string(cols) + " classes, expected " +
                          std::to_string(classes));
                io::print(cols > classes ? "[=] Trimmed to " + std::to_string(classes) + " classes"
                                         : "[=] Padded to " + std::to_string(classes) + " classes");
            }
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t j = 0; j < classes; ++j) out(start + r, j) = j < cols ? b(r, j) : 0.0;
            if (rows < end - start) {  // rows the answer left out have no prediction
                out.block(start + rows, 0, end - start - rows, classes).setConstant(nan);
                res.failed.push_back(
                    {start + rows, end, std::make_exception_ptr(ValueError("the chunk gave no prediction for this text"))});
            }
        } catch (const HostInterrupt&) {
            // This handler stands before the general one so that an interrupt ends the whole batch
            // instead of being noted as a failed chunk.
            throw;
        } catch (const std::exception& e) {
            io::print("\n⚠️ Chunk " + std::to_string(c + 1) + " failed: " + e.what());
            io::print_traceback(e);
            // One failed chunk does not stop the others: its rows become NaN, which row_answer
            // reads as no prediction, and the error is kept with their range for chunk_error.
            out.block(start, 0, end - start, classes).setConstant(nan);
            res.failed.push_back({start, end, std::current_exception()});
        }
    }
    if (progress) io::print("\r✅ Batch complete: " + std::to_string(n) + " samples processed");
    return res;
}

std::exception_ptr chunk_error(const std::vector<FailedRows>& failed, std::int64_t i) {
    std::exception_ptr err;
    // Ranges are half-open, and when several cover row i the last one noted wins. A null pointer
    // means that no failure is on record for the row.
    for (const FailedRows& f : failed)
        if (i >= f.begin && i < f.end) err = f.error;
    return err;
}

std::optional<RowAnswer> row_answer(const double* d, std::int64_t w) {
    // Only a row that is NaN throughout has no answer. A row of width 0 does not count as such and
    // gives a default RowAnswer.
    bool all_nan = w > 0;
    for (std::int64_t j = 0; j < w && all_nan; ++j) all_nan = std::isnan(d[j]);
    if (all_nan) return std::nullopt;
    RowAnswer a;
    if (w > 0) {
        a.best = static_cast<std::int64_t>(std::max_element(d, d + w) - d);
        a.confidence = d[a.best];
    }
    return a;
}

}  // namespace vk::roads
