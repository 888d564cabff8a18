// The dense network's evaluation in plain C++ over the pipeline link: k-fold
// cross-validation (each fold a fresh network in model3, the pipeline's own
// network put back however the folds end) and its prepared, summarised form.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::pipeline {

class Pipeline;

// k_fold_cross_validate's arguments: the rows and labels as numpy arrays, the
// rest as the caller gave them, with the class count, epochs and rate read.
struct FoldCall {
    Value X, y, input_dim, k, seed;
    std::int64_t n_classes = 0, epochs = 0;
    double lr = 0.0;
    Value recorder;  // the diagnostics recorder, none without one
};
struct FoldResult {
    std::vector<double> accuracies;
    double mean = 0.0, stdev = 0.0;
    std::vector<std::int64_t> aggregate;  // n_classes x n_classes, row-major
};
// The caller holds the pipeline lock exclusively; runs without the GIL.
FoldResult k_fold_cross_validate(Pipeline& p, PipelineLink& link, const FoldCall& call);

// evaluate_mlp_performance: the class count and width from the data, the
// pipeline's k_fold_cross_validate (by name) and the printed summary; gives
// what k_fold_cross_validate gave.
Value evaluate_mlp_performance(PipelineLink& link, const Value& X, const Value& y, const Value& label_map,
                               const Value& k, const Value& seed);

}  // namespace vk::pipeline
