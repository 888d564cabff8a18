// The result display of a prediction run and the ranked label lists its
// records carry: the printed lines (banner, per-sample answers, model lines,
// top labels, accuracy) and the ranking of a probability row into labels.
// Which answers are confirmed or charged is decided where the records are read.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/pipeline_link.hpp"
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

class PredictionManager;

// ---- the report of a run's result records

// What one read of a record gave, or the error it met: the report raises the
// error where it needs the value, so the lines before it are printed and the
// answers before it offered or charged, as when the record is read in turn.
template <class T> class Read {
public:
    Read() = default;
    Read(T v) : value_(std::move(v)) {}
    static Read failed(std::exception_ptr e) {
        Read r;
        r.error_ = std::move(e);
        return r;
    }
    const T& get() const {
        if (error_) std::rethrow_exception(error_);
        if (!value_) throw std::logic_error("a record's value was read for a use it was not read for");
        return *value_;
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

// One key of a result record: whether the record holds it, and what its value
// gave for each use the report makes of it (those it is not put to stay
// empty). A value that is None counts as absent where the key is optional.
struct RecordField {
    Read<bool> present;
    Read<bool> none;              // the value is None
    Read<bool> truth;             // the value's truth
    Read<std::string> text;       // the value as text
    Read<double> number;          // the value as a float
    Read<std::int64_t> index;     // the value as a class index
    Read<Value> value;            // the value, as the verified-answer cache is offered it

    // Every read of the value gives the error e (its read failed).
    RecordField& fail(const std::exception_ptr& e) {
        none = truth = Read<bool>::failed(e);
        text = Read<std::string>::failed(e);
        number = Read<double>::failed(e);
        index = Read<std::int64_t>::failed(e);
        value = Read<Value>::failed(e);
        return *this;
    }
};

// One row of a record's ranked labels, as the report shows it.
struct RankedEntry {
    Read<std::string> label;  // a ValueError for a label that is no text
    Read<double> confidence;
};

// A result record as the report reads it.
struct ResultRecord {
    RecordField title, expected, predicted, predicted_idx, index, confidence, sec_predicted, sec_confidence,
        sec_index, models_agree, mlp_prediction, mlp_confidence, transformer_prediction, transformer_confidence;
    // Whether the first and the second answer equal the expected label.
    Read<bool> first_right, second_right;
    // The ranked labels shown (the first top_k), when the record holds them.
    Read<bool> has_top;
    Read<std::vector<RankedEntry>> top;
    Read<bool> top_end;  // what reading past the last of them met
};

// What the report reads besides the records: each sample's feature and
// token-id rows (row i of each for record i), the text of top_k and the
// classes a wrong answer may be charged to (see known_classes of the manager's
// binding).
struct ResultRun {
    // What reading the run's rows met before its first record, and past its last.
    Read<bool> begin = true, end = true;
    std::vector<Read<Value>> x_rows, id_rows;
    Read<std::string> top_k;
    Read<std::int64_t> known_classes;
};

// The counts of answers the report confirmed: (first answers, second answers).
struct ResultCounts {
    std::int64_t correct = 0, sec_correct = 0;
};

// Prints the report of a run's records, offers every confirmed answer to the
// pipeline's verified-answer cache with its own sample's rows and charges every
// wrong answer to the class it named. The pipeline is asked for only when an
// answer is offered (then an AttributeError while the manager has none).
ResultCounts show_results(PredictionManager& manager, const std::vector<ResultRecord>& records, const ResultRun& run);

}  // namespace vk::prediction
