#include "prediction/display.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"

namespace vk::prediction {

std::vector<TopPrediction> top_predictions(const double* row, std::size_t n, std::int64_t top_k,
                                           const LabelOf& label_of, bool show_unknown) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return row[a] < row[b]; });
    // The slice [-top_k:]: its start counted from the end, clipped to the row.
    const auto len = static_cast<std::int64_t>(n);
    std::int64_t start = top_k == 0 ? 0 : -top_k;
    if (start < 0) start = std::max<std::int64_t>(start + len, 0);
    start = std::min(start, len);
    std::vector<TopPrediction> out;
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
