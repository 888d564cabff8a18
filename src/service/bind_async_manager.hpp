// The host object of PipelineAsyncManager, shared by the bind files of its
// parts: the C++ manager and the host collaborators held beside it.
#pragma once
#include <memory>

#include <pybind11/pybind11.h>

#include "service/async_manager.hpp"

namespace vk::bindings {

struct PyAsyncManager {
    std::shared_ptr<service::AsyncManager> core;
    pybind11::object pipeline, prediction_manager, security_level;
    // A manager collected while active is stopped (forced) first.
    ~PyAsyncManager();
};

// start, stop, the threads, health, task tracking and statistics
// (bind_async_manager_run.cpp).
void bind_manager_lifecycle(pybind11::class_<PyAsyncManager>& c);

// The prediction entry points (bind_async_manager_predict.cpp).
void bind_manager_predict(pybind11::class_<PyAsyncManager>& c);

}  // namespace vk::bindings
