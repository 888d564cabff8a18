// The simple pass's answer over titles (the prediction manager's
// simple_pass_prediction, once the pipeline's hybrid prediction has been read
// into class indices and probability rows): one record per title, the
// report, and the most confident title's label and confidence with its verdict.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "prediction/flows.hpp"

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

}  // namespace vk::roads
