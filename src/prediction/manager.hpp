// The prediction manager's own state: its pipeline, the two per-class tallies
// (predictions and wrong predictions, decayed over time) and the decay factor
// the dense network's correction takes over, and the operations that change
// the tallies: the class reputation penalty and the charge of a wrong answer.
// The prediction flows and the advanced cascade are built on this class and on
// the blocks beside it (split, decision, signals, display).
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/tally.hpp"

namespace vk::prediction {

// Probability rows changed in place: `rows` x `cols` values, row-major (one
// row for a single vector; `ndim` is the caller's number of axes).
struct ProbRows {
    double* data = nullptr;
    std::int64_t rows = 0, cols = 0;
    int ndim = 0;
};

// Class indices as the caller gave them, or the error their conversion raised
// (raised where the indices are first used).
struct ClassIndices {
    std::vector<std::int64_t> values;
    std::exception_ptr error;
};

class PredictionManager {
public:
    explicit PredictionManager(PipelinePtr pipeline);

    PipelinePtr pipeline() const { return pipeline_.get(); }
    void set_pipeline(PipelinePtr p) { pipeline_.set(std::move(p)); }
    // The pipeline, or AttributeError while there is none.
    PipelinePtr require_pipeline() const;

    // The tallies (null while the host set them to None). Setting one replaces
    // the buffer: earlier holders keep the old one.
    Tally error_counts() const;
    Tally pred_counts() const;
    void set_error_counts(Tally t);
    void set_pred_counts(Tally t);
    // Fresh zero tallies of n classes.
    void reset_tallies(std::size_t n);

    // The pipeline's error_decay at construction; the dense network's
    // correction takes it as its decay factor.
    std::atomic<double> decay{0.85};

    // The class reputation penalty. Decays both tallies by the pipeline's
    // current error_decay (errors here reach the caller), then, for probability
    // rows that are given, counts each predicted index once per occurrence,
    // scales column c of every row by class c's reputation 1 / (1 + errors /
    // predictions) and renormalises every row. `n_classes` gives the label
    // map's size. A failure after the decay prints one line and leaves the rows
    // as they are at that moment. Returns false when `probs` is null (after
    // printing that the probabilities are None).
    bool penalize(ProbRows* probs, const ClassIndices& predicted, const std::function<std::int64_t()>& n_classes);

    // Charges one wrong answer to class `cls`. A class past the tally's end but
    // below `known_classes` (the label map of the call grew after the tally was
    // made) first widens the tally with zero entries, in a fresh buffer, so host
    // views of the old one stay valid; any other index outside is an IndexError.
    void charge_error(std::int64_t cls, std::int64_t known_classes = 0);

private:
    PipelineSlot pipeline_;
    Tally error_counts_, pred_counts_;  // guarded by tally_mutex()
};

// The position of `i` in an axis of `size` as the host's arrays index it
// (negative counts from the end); IndexError outside.
std::size_t axis_index(std::int64_t i, std::int64_t size, int axis = 0);

}  // namespace vk::prediction
