// The simple pass's answer over titles (the prediction manager's
// simple_pass_prediction, once the pipeline's hybrid prediction has been read
// into class indices and probability rows): one record per title, the
// report, and the most confident title's label and confidence with its verdict.
#pragma once
#include <cstdint>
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

// The feature-only pass's checks before it fuses its samples: there are
// samples, and a class index for each. Prints that no titles were given.
void pass_rows_check(std::size_t n_samples, std::size_t n_indices);

}  // namespace vk::roads
