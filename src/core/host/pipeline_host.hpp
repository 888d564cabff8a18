// The pipeline link over a host pipeline object: every call reads the host
// attribute it needs at that moment (taking the GIL), so a pipeline the host
// builds up or changes later is always seen as it is now.
#pragma once
#include <pybind11/pybind11.h>

#include "core/pipeline_link.hpp"

namespace vk::host {
namespace py = pybind11;

// The link for a host object (None gives an empty link).
PipelinePtr pipeline_link(py::object pipeline);
// The host object behind a link (None for an empty one).
py::object pipeline_object(const PipelinePtr& link);
// The reference a host link holds to its pipeline, for an owner's cycle-collector
// traverse (null for an empty or native link).
const HostRef* pipeline_ref(const PipelinePtr& link);

}  // namespace vk::host
