#include "prediction/display.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "prediction/manager.hpp"

namespace vk::prediction {

namespace {

// Insertion sort of idx[0, n) by row[] ascending, as the library's own does it:
// an element smaller than the first goes to the front at once; any other moves
// down past the larger elements before it.
void insertion_sort(std::size_t* idx, std::size_t n, const double* row) {
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t v = idx[i];
        if (row[v] < row[idx[0]]) {
            for (std::size_t j = i; j > 0; --j) idx[j] = idx[j - 1];
            idx[0] = v;
            continue;
        }
        std::size_t at = i;
        while (row[v] < row[idx[at - 1]]) {
            idx[at] = idx[at - 1];
            --at;
        }
        idx[at] = v;
    }
}

// std::stable_sort of idx[0, n) by row[] ascending for n <= 14, in the steps
// the library takes for a range that short (its halves sorted by insertion,
// then merged through a buffer: from the front when the first half is not
// longer, from the back otherwise).
void short_stable_sort(std::size_t* idx, std::size_t n, const double* row) {
    if (n < 2) return;
    const std::size_t len1 = (n + 1) / 2, len2 = n - len1;
    insertion_sort(idx, len1, row);
    insertion_sort(idx + len1, len2, row);
    std::size_t buf[7];
    if (len1 <= len2) {
        std::copy(idx, idx + len1, buf);
        std::size_t a = 0, b = len1, out = 0;
        while (a != len1 && b != n) idx[out++] = row[idx[b]] < row[buf[a]] ? idx[b++] : buf[a++];
        while (a != len1) idx[out++] = buf[a++];
        return;
    }
    std::copy(idx + len1, idx + n, buf);
    // Backward: the last of each run compared, the larger (the first run's on ties) placed last.
    std::size_t last1 = len1 - 1, last2 = len2 - 1, out = n;
    while (true) {
        if (row[buf[last2]] < row[idx[last1]]) {
            idx[--out] = idx[last1];
            if (last1 == 0) {
                for (std::size_t k = last2 + 1; k > 0; --k) idx[--out] = buf[k - 1];
                return;
            }
            --last1;
        } else {
            idx[--out] = buf[last2];
            if (last2 == 0) return;
            --last2;
        }
    }
}

}  // namespace

std::vector<TopPrediction> top_predictions(const double* row, std::size_t n, std::int64_t top_k,
                                           const LabelOf& label_of, bool show_unknown) {
    // A row of a few classes (the usual case) is ordered on the stack, step
    // for step as the library's stable sort orders a range that short (each
    // half by insertion, then one merge), so the order is the same also where
    // values are NaN and compare as neither smaller nor larger.
    constexpr std::size_t kShort = 14;
    std::size_t small[kShort];
    std::vector<std::size_t> large;
    std::size_t* order = small;
    if (n <= kShort) {
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        short_stable_sort(order, n, row);
    } else {
        large.resize(n);
        std::iota(large.begin(), large.end(), std::size_t{0});
        std::stable_sort(large.begin(), large.end(), [row](std::size_t a, std::size_t b) { return row[a] < row[b]; });
        order = large.data();
    }
    // The slice [-top_k:]: its start counted from the end, clipped to the row.
    const auto len = static_cast<std::int64_t>(n);
    std::int64_t start = top_k == 0 ? 0 : -top_k;
    if (start < 0) start = std::max<std::int64_t>(start + len, 0);
    start = std::min(start, len);
    std::vector<TopPrediction> out;
    out.reserve(static_cast<std::size_t>(len - start));
    for (std::int64_t k = len - 1; k >= start; --k) {
        const std::size_t cls = order[static_cast<std::size_t>(k)];
        auto label = label_of ? label_of(static_cast<std::int64_t>(cls)) : std::nullopt;
        if (!label && !show_unknown) continue;
        out.push_back({label ? *label : Value("unknown_" + std::to_string(cls)), row[cls]});
    }
    return out;
}

namespace display {
namespace {

std::string percent(double v) { return pyfmt::format(v, ".1%"); }

thread_local std::string* t_block = nullptr;

void emit(const std::string& line) {
    if (!t_block) return io::print(line);
    t_block->append(line);
    t_block->push_back('\n');
}

}  // namespace

Block::Block() : outer_(t_block == nullptr) {
    if (outer_) t_block = &text_;
}

Block::~Block() {
    if (!outer_) return;
    try {
        flush();
    } catch (...) {  // a report that cannot be written is lost, never a second error while unwinding
    }
    t_block = nullptr;
}

Capture::Capture() : outer_(t_block) { t_block = &text_; }

Capture::~Capture() { t_block = outer_; }

void emit_lines(const std::string& lines) {
    if (lines.empty()) return;
    if (t_block) {
        t_block->append(lines);
        return;
    }
    io::print(std::string_view(lines).substr(0, lines.size() - 1));  // the console adds the last line's end
}

void flush() {
    if (!t_block || t_block->empty()) return;
    std::string text = std::move(*t_block);
    t_block->clear();
    text.pop_back();  // the console adds the last line's end
    io::print(text);
}

std::string bar(double confidence) {
    const double blocks = confidence * 20.0;
    if (std::isnan(blocks)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(blocks)) throw OverflowError("cannot convert float infinity to integer");
    if (blocks < 1.0) return {};
    // A confidence far outside [0, 1] would draw a bar of gigabytes.
    if (blocks > 1e6) throw OverflowError("confidence " + pyfmt::repr(confidence) + " is too large to draw its bar");
    std::string out;
    for (auto k = static_cast<std::int64_t>(blocks); k > 0; --k) out += "█";
    return out;
}

void banner() {
    const std::string rule(80, '=');
    emit("\n" + rule);
    emit("[🎯] == PREDICTION RESULTS == ");
    emit(rule);
}

void sample_title(std::size_t n, const std::string& title) {
    emit("\n" + std::to_string(n) + ". 📌 '" + title + "'");
}

void expectation(bool second, const std::string& expected, bool right) {
    emit(std::string(second ? "[=] Second Expectation: " : "[=] First Expectation: ") + expected +
              " || Model Answer: " + (right ? ": ✅" : ": ❌"));
}

void final_line(bool agree, const std::string& predicted, double confidence) {
    emit(std::string("[=] ") + (agree ? "✓" : "⚠️") + " FINAL: " + predicted + " (" + percent(confidence) + ")");
}

void mlp_line(const std::string& prediction, double confidence) {
    emit("      ├─ [⚡] MLP: " + prediction + " (" + percent(confidence) + ")");
}

void transformer_line(const std::string& prediction, double confidence, double mlp_confidence) {
    emit("      └─ [🌀] Transformer: " + prediction + " (" + percent(confidence) + ") " +
              (confidence > mlp_confidence ? "⬆️" : "⬇️"));
}

void top_header(const std::string& top_k) { emit("\n [🔍] Top " + top_k + " possibilities:"); }

void top_row(std::size_t j, const std::string& label, double confidence) {
    emit("         " + std::to_string(j) + ". " + pyfmt::format(std::string_view(label), "20s") + " " +
              bar(confidence) + " " + percent(confidence));
}

void accuracy(std::int64_t correct, std::int64_t total) {
    emit("\n📊 Accuracy: " + std::to_string(correct) + "/" + std::to_string(total) + " = " +
              percent(static_cast<double>(correct) / static_cast<double>(total)));
}

}  // namespace display

namespace {

constexpr const char* kAutomatic = "automatic_verified";

// An optional key: held and not None.
bool held(const RecordField& f) { return f.present.get() && !f.none.get(); }

struct Counts {
    std::int64_t correct = 0, sec_correct = 0, with_expected = 0;
};

void show_sample(PredictionManager& manager, const ResultRecord& rec, std::size_t i, const ResultRun& run,
                 Counts& counts) {
    display::sample_title(i + 1, rec.title.text.get());
    const bool expected = held(rec.expected);
    PipelinePtr pipe;
    auto offer = [&](const RecordField& label, const RecordField& confidence, const RecordField& index) {
        if (!pipe) pipe = manager.require_pipeline();
        display::flush();  // the cache may print lines of its own
        const Value& x = run.x_rows.at(i).get();
        const Value& ids = run.id_rows.at(i).get();
        pipe->add_verified(x, ids, label.value.get(), confidence.value.get(), index.value.get(), kAutomatic);
    };
    auto charge = [&](const RecordField& index) {
        if (!held(index)) return;
        const std::int64_t cls = index.index.get();
        manager.charge_error(cls, run.known_classes.get());
    };
    // The class of the first answer: its fused index, else a titled record's index.
    const bool fused = held(rec.predicted_idx);
    if (!fused) held(rec.index);
    const RecordField& first_class = fused ? rec.predicted_idx : rec.index;

    if (expected && rec.expected.truth.get()) {
        ++counts.with_expected;
        const std::string& expected_text = rec.expected.text.get();
        rec.predicted.value.get();
        const bool first_right = rec.first_right.get();
        display::expectation(false, expected_text, first_right);
        if (held(rec.sec_predicted)) {
            const bool second_right = rec.second_right.get();
            display::expectation(true, expected_text, second_right);
            const bool sec_conf = held(rec.sec_confidence);
            if (second_right) {
                // A right second answer is confirmed when it carries its confidence; it is never charged.
                if (sec_conf) {
                    rec.sec_index.value.get();
                    offer(rec.sec_predicted, rec.sec_confidence, rec.sec_index);
                    ++counts.sec_correct;
                }
            } else {
                charge(rec.sec_index);
            }
        }
        if (first_right) {
            const bool confidence = held(rec.confidence);
            if (held(first_class) && confidence) {
                offer(rec.predicted, rec.confidence, first_class);
                ++counts.correct;
            }
        } else {
            charge(first_class);
        }
    }

    const bool agrees = !rec.models_agree.present.get() || (!rec.models_agree.none.get() && rec.models_agree.truth.get());
    const double confidence = rec.confidence.number.get();
    display::final_line(agrees, rec.predicted.text.get(), confidence);
    const double mlp_conf = rec.mlp_confidence.number.get();
    display::mlp_line(rec.mlp_prediction.text.get(), mlp_conf);
    if (held(rec.transformer_prediction) && rec.transformer_prediction.truth.get()) {
        const double trans_conf = rec.transformer_confidence.number.get();
        display::transformer_line(rec.transformer_prediction.text.get(), trans_conf, mlp_conf);
    }
}

void show_top(const ResultRecord& rec, const ResultRun& run) {
    if (!rec.has_top.get()) return;
    display::top_header(run.top_k.get());
    std::size_t j = 0;
    for (const RankedEntry& entry : rec.top.get()) {
        const std::string& label = entry.label.get();
        display::top_row(++j, label, entry.confidence.get());
    }
    rec.top_end.get();
}

}  // namespace

ResultCounts show_results(PredictionManager& manager, const std::vector<ResultRecord>& records, const ResultRun& run) {
    display::Block block;
    display::banner();
    run.begin.get();
    Counts counts;
    for (std::size_t i = 0; i < records.size(); ++i) {
        show_sample(manager, records[i], i, run, counts);
        show_top(records[i], run);
    }
    run.end.get();
    if (counts.with_expected > 0) display::accuracy(counts.correct, counts.with_expected);
    return {counts.correct, counts.sec_correct};
}

}  // namespace vk::prediction
