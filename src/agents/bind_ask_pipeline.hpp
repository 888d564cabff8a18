// The one way the agent's side asks a pipeline for one text: the pipeline's
// own predict_single (as the library's pipeline or a host subclass answers
// it, so it stays late-bound), its record shaped once. The agent's handlers,
// the deployment and the consecutive peer ask through these.
#pragma once
#include <pybind11/pybind11.h>

#include "agents/agent_host.hpp"

namespace vk::agents::bind {

// The pipeline's predict_single record of one text (GIL held).
pybind11::object ask_pipeline(pybind11::handle pipe, pybind11::handle text);

// The shaping of a predict_single record (GIL held): its prediction,
// confidence and probabilities as a list (an empty list without any).
SinglePrediction shape_single(pybind11::handle record);

// A record's probabilities as a list: a one-axis float64 array read from its
// buffer, any other value through its tolist() (as it is without one).
pybind11::object probabilities_of(pybind11::handle record);

// Both in one step: the pipeline's prediction of one text, shaped (GIL held).
SinglePrediction predict_one(pybind11::handle pipe, const Value& text);

}  // namespace vk::agents::bind
