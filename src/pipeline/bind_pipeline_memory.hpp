// The memory port (memory_port.hpp) over a host pipeline object and its
// prediction memory, for the gates, the check and the savers; used with the
// GIL held (and the pipeline lock, where the memory changes).
#pragma once
#include <memory>

#include "core/host/kit.hpp"
#include "core/host/pipeline_host.hpp"
#include "pipeline/memory_port.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline::bind {

// The port over `self` (None where no member that reads the pipeline object
// is used) and its facade `p`.
std::unique_ptr<MemoryPort> host_memory(py::handle self, Pipeline& p);
// A host value as the port holds it.
inline MemoryItem item(py::handle v) { return host::kept(py::reinterpret_borrow<py::object>(v)); }

}  // namespace vk::pipeline::bind
