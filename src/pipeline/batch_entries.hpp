// The pipeline's entry points as plain steps: what each request receives from
// a batch result, the agent's request bounded in time, and a batch predicted
// on the shared executor with its rows handed on to a callback.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "pipeline/batcher.hpp"
#include "roads/batch.hpp"

namespace vk::pipeline {

// A batch result as the requests read it (rows x classes, or rows of another
// form the host's prediction_batch gave), and the names of its classes.
struct BatchResult {
    virtual ~BatchResult() = default;
    // The number of rows; row i as it is (none for a missing row) and its numbers.
    virtual std::size_t size() = 0;
    virtual Value row(std::size_t i) = 0;
    virtual std::vector<double> numbers(std::size_t i, const Value& row) = 0;
    // The label of class k in the pipeline's reverse_map, and, read at its
    // first use, the key of the label map the flows (or the agent's prediction
    // manager) hold for it; nullopt where they have none.
    virtual std::optional<Value> reverse_label(std::int64_t k) = 0;
    virtual std::optional<Value> mapped_label(std::int64_t k) = 0;
    // The record single-text callers return: {"prediction": label,
    // "confidence": confidence, "probabilities": row}.
    virtual Value record(const Value& label, double confidence, const Value& row) = 0;
};

// What each of n requests receives from a batch result: row i (a row of NaN
// becomes an error: its chunk's when known), none past the end of the rows,
// and the record of the row's arg-max, its class named by the reverse map,
// else the label map, else the index's text (a record's "prediction" is always
// a text, whichever training the pipeline had); each class is named once.
std::vector<Delivery> deliveries(BatchResult& result, const std::vector<roads::FailedRows>& failed, std::size_t n);

// The call `start(end)` begins, bounded by `seconds` on the executor `ex` (a
// bound beyond any wait, or NaN, arms no timer): `done` gets the call's
// outcome, or TimeoutError(message) when the bound passes first (the call is
// then cancelled) or the call itself timed out. A failure other than a
// cancellation is logged ("[-] Async prediction failed: ...") with its
// traceback. The hook returned cancels the timer and the call.
CancelFn bounded_call(ExecutorRef ex, double seconds, std::string message, const std::function<CancelFn(Done)>& start,
                      Done done);

// `predict()` on the shared executor; its rows go to `then(rows, end)` when
// given (`done` gets the rows once the call ends well, else its error), else
// straight to `done`. An error of predict goes to `done`.
void predict_on_shared_executor(std::function<Value()> predict, std::function<void(Value, Done)> then, Done done);

}  // namespace vk::pipeline
