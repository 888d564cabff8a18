// The simple pass's answer over titles (the prediction manager's
// simple_pass_prediction, once the pipeline's hybrid prediction has been read
// into class indices and probability rows): one record per title, the
// report, and the most confident title's label and confidence with its verdict.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "prediction/flows.hpp"
#include "roads/flow_steps.hpp"

namespace vk::roads {

struct PassTitles {
    const Mat* probs = nullptr;            // the probability rows, when the prediction gave any
    std::vector<std::int64_t> classes;     // the class of each title, as far as the prediction gave them
    std::size_t n_samples = 0;             // the number of titles
    std::vector<std::string> texts;        // each title as text
    bool show_proba = true;
    std::int64_t top_k = 3;
    const prediction::LabelTable* labels = nullptr;
};

struct PassAnswer {
    Value label;
    double confidence = 0.0;
};

PassAnswer pass_titled_answer(PipelineLink& pipe, const PassTitles& in);

// How the pass reads the hybrid prediction's answer, by its form: a tuple of
// three (indices, probabilities, attention), of two (indices, probabilities),
// of another length (indices first, probabilities second when there are
// two or more), a matrix of probability rows (their classes each row's
// largest value), or anything else (the class indices themselves). Prints the
// answer's length and the line naming the form read.
struct PassForm {
    enum class Part { whole, first, second, third, none };
    Part indices = Part::whole, probs = Part::none, attention = Part::none;
    bool indices_of_rows = false;  // the indices are the rows' argmax (probs is the whole answer)
};
// `probability_rows` is asked only of an answer that is no tuple.
PassForm pass_form(bool is_tuple, std::size_t length, const std::function<bool()>& probability_rows);

// The feature-only pass's checks before it fuses its samples: there are
// samples, and a class index for each. Prints that no titles were given.
void pass_rows_check(std::size_t n_samples, std::size_t n_indices);

// ---- the whole pass
// What the caller gave simple_pass_prediction, as it gave it.
struct PassCall {
    Value titles, label_map, rules, X, X_raw, y, batch_size;
    bool show_proba = true;
    std::int64_t top_k = 3;
};

// The pass: the call's titles and label map shown on the pipeline, its rows
// prepared (and trained on, unless they are the trained models' own), one
// probability prediction and one hybrid prediction of them (embedded first,
// again not embedded after an ordinary failure), the answer read by its form,
// and (label, confidence): of the most confident title, or of the last sample's
// fusion without titles. An ordinary error after the class count is printed
// ("[=] Error during robust prediction: ...") and gives nullopt.
std::optional<std::pair<Value, Value>> simple_pass(PipelineLink& pipe, FlowHost& host, const PassCall& call);

// The recurrent model's hint of a flow: the cache's label bins announced when
// it holds them, and the recurrent rows for them when the caller will use them
// (`needed`); None otherwise.
Value lstm_hint(PipelineLink& pipe, const Value& input_ids, const Value& x, bool needed);

}  // namespace vk::roads
