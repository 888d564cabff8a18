// ExplainabilityModule's host object, shared by its bind files: the
// explanation methods (bind_explain.cpp) and the console feedback with the
// learning from corrections (bind_feedback.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "explain/explainer.hpp"

namespace vk::explain::bind {
namespace py = pybind11;

struct PyExplainer {
    std::shared_ptr<Explainer> core;
};
using ExplainerClass = py::class_<PyExplainer, std::shared_ptr<PyExplainer>>;

// The console feedback, the learning step, the batch training, the
// consolidation and the feature repair (bind_feedback.cpp).
void bind_feedback(ExplainerClass& c);

}  // namespace vk::explain::bind
