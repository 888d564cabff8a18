#include "prediction/display.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"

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
}  // namespace vk::prediction
