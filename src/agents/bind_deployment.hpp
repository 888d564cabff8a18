// The host object of CohesiveAgentDeployment, shared by the bind files of its
// parts: the C++ deployment and the host components it built.
#pragma once
#include <memory>

#include <pybind11/pybind11.h>

#include "agents/deployment.hpp"
#include "core/host/gc.hpp"

namespace vk::bindings {

struct PyDeployment {
    std::shared_ptr<agents::Deployment> core;
    // The pipeline, the prediction manager, the fallback peer, the async
    // manager, the result queue and the worker pool.
    pybind11::object pipeline, manager, peer_agent, async_manager, result_queue, worker_pool;
    pybind11::object security_map, resolved_level;
    pybind11::object peer_tasks, identified_peers;  // host lists
    // The running state of start/shutdown (bind_deployment_run.cpp), made by
    // the first start; host objects it holds are reported through run_visit.
    std::shared_ptr<void> run;
    void (*run_visit)(const std::shared_ptr<void>& run, host::GcVisit& visit) = nullptr;
    void (*run_clear)(const std::shared_ptr<void>& run) = nullptr;
};

// The deployment's start, shutdown, discovery, peer links and peer-assisted
// predictions (bind_deployment_run.cpp), added to the class.
void bind_deployment_run(pybind11::class_<PyDeployment>& c);

}  // namespace vk::bindings
