// The host side of PipelinePredictionManager, shared by its bind files.
#pragma once
#include <memory>

#include <pybind11/pybind11.h>

#include "prediction/manager.hpp"

namespace vk::prediction::bind {
namespace py = pybind11;

// The manager as the host holds it: the C++ manager and the label data the
// loader returned, kept as the host objects it gave.
struct PyManager {
    std::shared_ptr<PredictionManager> core;
    py::object titles = py::none(), y_raw = py::none(), label_map = py::none();
};
using ManagerClass = py::class_<PyManager, std::shared_ptr<PyManager>>;

// Binds display_hybrid_results.
void bind_display(ManagerClass& c);

}  // namespace vk::prediction::bind
