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
void bind_training_gates(PipelineClass& c);  // bind_pipeline_training.cpp
void bind_training_lstm(PipelineClass& c);   // bind_pipeline_training_lstm.cpp
void bind_training_eval(PipelineClass& c);   // bind_pipeline_training_eval.cpp

}  // namespace vk::pipeline::bind
