// The pipeline's training road (transformer_utilities) in plain C++ over the
// pipeline link: it brings the attention classifier (model2), the dense
// network (model3) and the recurrent engine up to date with a labelled batch,
// or reloads what is stored when the gate finds the batch unsuitable. The
// pipeline's own steps that the host may replace are asked through the link by
// name; the library's own models train natively.
#pragma once
#include <cstdint>
#include <string>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::pipeline {

class Pipeline;

// The call's arguments as the caller gave them.
struct TrainingCall {
    Value X_val, y_val, X_provided, X_raw, y_true, rules, datasets, label_map, batch_size, min_signal,
        max_samples_for_focused_fit, max_ram_used;
};

// transformer_utilities: the caller holds the pipeline lock exclusively; runs
// without the GIL (each host step takes it).
void transformer_utilities(Pipeline& p, PipelineLink& link, TrainingCall a);

// The training gate (training_necessary_condition): true when the batch is
// unsuitable for training. The caller holds the pipeline lock exclusively;
// runs without the GIL.
bool training_necessary_condition(Pipeline& p, PipelineLink& link, const Value& input_ids, const Value& x);

// The one-hot check of targets (_validate_onehot): true, after its line, when
// they need encoding. IndexError for a value without axes, ValueError beyond two.
bool validate_onehot(PipelineLink& link, const Value& y_true, const std::string& context);

// The labels repaired into one-hot rows: the count from the label map when
// given (else kept), raised to the largest label + 1 when that is too small
// (with its warning line); on failure the error line, a copy of the labels and
// `failed` set.
struct OnehotRepair {
    Value y;
    std::int64_t n_classes = 0;
    bool failed = false;
};
OnehotRepair repair_onehot(PipelineLink& link, const Value& y, std::int64_t n_classes, const Value& label_map);

}  // namespace vk::pipeline
