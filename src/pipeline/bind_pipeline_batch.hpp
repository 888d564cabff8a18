// The batch road of the pipeline, shared by its bind files and the batcher's:
// prediction_batch with the errors of its failed chunks, and the rows of a
// batch result turned into what each request receives.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <exception>
#include <functional>
#include <vector>

#include <pybind11/pybind11.h>

#include "pipeline/batcher.hpp"
#include "pipeline/bind_pipeline.hpp"
#include "pipeline/bind_pipeline_corrections.hpp"
#include "roads/batch.hpp"

namespace vk::pipeline::bind {

using roads::FailedRows;

struct BatchRows {
    py::object rows;  // samples x classes, float64
    std::vector<FailedRows> failed;
};

// A text the models can read, or the error that names what it is instead:
// TypeError "<name> must be str, not <T>" for another value, ValueError
// "<call> needs a text with words to classify, not <repr>" for a blank one.
void require_text_with_words(py::handle text, const char* call, const std::string& name);
// The same for every text of a batch (named texts[i]).
void require_texts_with_words(py::handle texts, const char* call);

// prediction_batch of an IntegratedPipeline (GIL held).
BatchRows prediction_batch_rows(py::object self, py::handle texts);
// True when obj is an IntegratedPipeline whose class keeps the library's own
// prediction_batch (a subclass may replace it).
bool native_batch_road(py::handle obj);

// What each of n requests receives from a batch result (GIL held): row i (a
// row of NaN becomes an error: its chunk's when known), None past the end of
// the rows, and the record single-text callers return: {"prediction": the
// reverse_map label of the row's arg-max (else the index), "confidence": the
// row's maximum, "probabilities": the row}.
std::vector<Delivery> deliveries_of(py::handle pipeline, py::handle rows, const std::vector<FailedRows>& failed,
                                    std::size_t n);


// A host callable as a request's callback, called through the bridge with the
// row, or with the error's host exception object: a plain function at once on
// the worker thread, a coroutine function as a task of the submitter's loop
// (or of the bridge's own). A plain function's error is thrown to the batcher,
// which logs it with the request id; a coroutine's is logged when it ends.
// Store the request's id into `id` once add_request has given it. GIL held.
struct HostCallback {
    RequestCallback fn;
    std::shared_ptr<std::atomic<std::int64_t>> id;
};
HostCallback host_callback(py::handle fn);

// The work behind predict_async_await of the library's pipeline when it
// predicts through its request batcher (its class keeps the library's method
// and no agent runs asynchronously): work(text, done) submits the text and
// done gets its record from the batcher's delivery, without a coroutine and
// without the GIL. Empty for any other pipeline. GIL held.
std::function<CancelFn(Value, Done)> native_await_work(py::handle pipeline);

// The batch road's steps the pipeline's own link serves (GIL held): the chunk
// size from free memory (_calculate_optimal_batch_size), a batch size read as a
// whole number of at least 1 (_coerce_batch_size), the memory gate's rows
// (_batch_model_memory_gate) and the block form of predict_proba
// (_batch_predict_proba, its rows corrected for the inputs).
std::int64_t optimal_batch_size(py::handle ids, py::handle X);
// The host's version of one of those steps (see host_override; a method the
// host put on the library's class itself counts too), else a null object.
py::object batch_step_override(py::handle self, const char* name);
std::int64_t coerce_batch_size(py::handle batch_size, std::int64_t deflt);
py::list batch_memory_gate_rows(py::handle self, py::handle ids, py::handle X);
py::object block_proba_answer(py::object self, py::handle ids, py::handle X);
// The block form's steps the pipeline's own link serves (GIL held): a gate's
// answer to each row of a block (the pipeline's own gate reads its memory once
// for the block; a replaced one is asked row by row), the class count as
// _get_num_classes gives it (0 for none), and rows `rows` of the attention
// classifier's rows `probs` calibrated toward `classes` (the pipeline's own
// calibration natively, a replaced _calibrate_probs row by row).
py::list gate_per_row(py::handle self, const char* name, py::handle ids, py::handle X);
std::int64_t block_class_count(py::handle self);
std::vector<std::vector<double>> calibrated_block_rows(py::handle self, Pipeline& p, const Mat& probs, py::handle attn,
                                                       py::handle ids, const std::vector<std::int64_t>& rows,
                                                       const std::vector<std::int64_t>& classes);

// The rows corrected for the inputs' lessons. Under a reading hold this is
// the call's write section: the lessons may add labels to the pipeline's maps.
py::object reading_corrected_rows(py::handle self, Pipeline& p, py::handle ids, py::handle X, py::object rows);

// One call of a road that reads beside other predictions: `answer()` under a
// reading hold of the pipeline and the road's scope, its rows then corrected
// for the inputs (ids, X).
template <class F> py::object reading_road_answer(py::handle self, const char* road, py::handle ids, py::handle X, F&& answer) {
    Pipeline& p = self.cast<Pipeline&>();
    ReadingHold held(p.mutex());
    AnswerRoad scope(road);
    py::object rows = answer();
    return reading_corrected_rows(self, p, ids, X, std::move(rows));
}

// Registration: the batch road and the entry points (single, asynchronous, batch).
void bind_batch_road(PipelineClass& c);
void bind_batch_entries(PipelineClass& c);

}  // namespace vk::pipeline::bind
