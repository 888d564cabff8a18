// What the training bind files share: registration of each file's methods and
// the few conversions more than one of them needs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "pipeline/bind_pipeline.hpp"

namespace vk::pipeline::bind {

// numpy, as the training files use it.
py::module_ np_module();
// The labels as class indices when they are whole numbers of one axis (or a
// column); none otherwise. `values` receives the labels as floats.
bool label_values(py::handle y, std::vector<double>& values);
// `_validate_onehot` of the pipeline: true (after its line) when the targets
// need one-hot encoding.
bool validate_onehot(py::handle y_true, const std::string& context);
// The labels repaired into one-hot rows: the count from the label map when
// given (else kept), raised to the largest label + 1 when that is too small
// (with its warning line); on failure the error line, the labels unchanged and
// `failed` set. Returns (rows or labels, class count).
struct OnehotRepair {
    py::object y;
    std::int64_t n_classes = 0;
    bool failed = false;
};
OnehotRepair repair_onehot(py::handle y, std::int64_t n_classes, py::handle label_map);

void bind_training_gates(PipelineClass& c);  // bind_pipeline_training.cpp
void bind_training_lstm(PipelineClass& c);   // bind_pipeline_training_lstm.cpp
void bind_training_eval(PipelineClass& c);   // bind_pipeline_training_eval.cpp

}  // namespace vk::pipeline::bind
