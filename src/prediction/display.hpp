// The result display of a prediction run and the ranked label lists its
// records carry: the printed lines (banner, per-sample answers, model lines,
// top labels, accuracy) and the ranking of a probability row into labels.
// Which answers are confirmed or charged is decided where the records are read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "prediction/decision.hpp"

namespace vk::prediction {

// One row of a ranked label list.
struct TopPrediction {
    Value label;
    double confidence = 0.0;
};

// The `top_k` most probable classes of a row, most probable first: the class
// indices sorted by ascending value, the last `top_k` of them (all for 0, as
// the host's slice from -0 starts at the front), reversed. A class without a
// label is shown as "unknown_<index>" when `show_unknown`, left out otherwise.
std::vector<TopPrediction> top_predictions(const double* row, std::size_t n, std::int64_t top_k,
                                           const LabelOf& label_of, bool show_unknown);

namespace display {

// While one lives on a thread, the lines the functions below print on that
// thread are collected and written to the console as one block when the
// outermost ends (also when it ends by an exception): a report of thousands of
// lines is one write instead of one per line, and reports of two threads never
// interleave. The text is the same as line by line.
class Block {
public:
    Block();
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

private:
    std::string text_;
    bool outer_;
};

// While one lives on a thread (a worker that writes a report beside the
// calling thread, where nothing may be printed), the lines the functions below
// print on that thread are only collected: take() gives them, each ended by a
// newline, for emit_lines on the calling thread.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    std::string* outer_;
};

// Lines a Capture collected, printed as the functions below would have
// printed them on this thread (into its block when one lives, else as one write).
void emit_lines(const std::string& lines);

// Writes what this thread's block holds so far (before work that may print
// lines of its own, so the order stays as printed); nothing without a block.
void flush();


// The confidence bar: int(confidence * 20) blocks "█" (ValueError for NaN,
// OverflowError for infinity, as the host's int(); OverflowError for a bar
// that would need megabytes).
std::string bar(double confidence);
// The banner: a blank line, 80 "=", the title line, 80 "=".
void banner();
// "<n>. 📌 '<title>'" after a blank line.
void sample_title(std::size_t n, const std::string& title);
// "[=] First Expectation: ..." / "[=] Second Expectation: ..." with the status.
void expectation(bool second, const std::string& expected, bool right);
// "[=] ✓ FINAL: <label> (<conf .1%>)", "⚠️" when the models disagree.
void final_line(bool agree, const std::string& predicted, double confidence);
void mlp_line(const std::string& prediction, double confidence);
// The attention classifier's line, its arrow up when it was the more confident.
void transformer_line(const std::string& prediction, double confidence, double mlp_confidence);
// " [🔍] Top <top_k> possibilities:" after a blank line.
void top_header(const std::string& top_k);
// "         <j>. <label:20s> <bar> <conf .1%>".
void top_row(std::size_t j, const std::string& label, double confidence);
// "📊 Accuracy: <correct>/<total> = <.1%>" after a blank line.
void accuracy(std::int64_t correct, std::int64_t total);

}  // namespace display
}  // namespace vk::prediction
