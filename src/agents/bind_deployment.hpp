// The host object of CohesiveAgentDeployment, shared by the bind files of its
// parts: the C++ deployment and the host components it built.
#pragma once
#include <memory>

#include <pybind11/pybind11.h>

#include "agents/deployment.hpp"

namespace vk::bindings {

struct PyDeployment {
    std::shared_ptr<agents::Deployment> core;
    // The pipeline, the prediction manager, the fallback peer, the async
    // manager, the result queue and the worker pool.
    pybind11::object pipeline, manager, peer_agent, async_manager, result_queue, worker_pool;
    pybind11::object security_map, resolved_level;
    pybind11::object peer_tasks, identified_peers;  // host lists
};

// The deployment's start, shutdown, discovery, peer links and peer-assisted
// predictions (bind_deployment_run.cpp), added to the class.
void bind_deployment_run(pybind11::class_<PyDeployment>& c);

}  // namespace vk::bindings
