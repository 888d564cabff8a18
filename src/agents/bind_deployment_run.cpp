// The deployment's running operations: start, shutdown, discovery, peer links
// and peer-assisted predictions.
#include "agents/bind_deployment.hpp"
#include "core/host/kit.hpp"

namespace vk::bindings {

void bind_deployment_run(pybind11::class_<PyDeployment>&) {}

}  // namespace vk::bindings
