// The weighted ensemble's host object, shared by its bind files: the C++
// ensemble plus the host-owned members (the store, the agent, the registry, the
// explanation module, the attention memory and the other attributes the host
// may read and replace).
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "core/array.hpp"
#include "ensemble/ensemble.hpp"

namespace vk::ensemble::bind {
namespace py = pybind11;

struct PyEnsemble {
    std::shared_ptr<WeightedEnsemble> core;
    py::object storage, inference, query_node, explainer;
    py::object calibration_history, memory_name, db_path, error_counts, pred_counts, error_decay;
    py::object self_attn_weights, memory;
};

// ---- the attention memory and the explanation hand-off (bind_ensemble_memory.cpp)
py::tuple attention_memory_gate(PyEnsemble& e, py::handle probs, py::handle x);
void modular_attention_saving(PyEnsemble& e, py::handle text, py::handle X, py::handle X2, py::handle X3,
                              py::handle X4);
void credibility_summarized_prediction(PyEnsemble& e, py::handle input_ids, py::handle mlp_probs,
                                       py::handle trans_probs, py::handle attn_weights, py::handle type);
py::list explainability_prediction_batch(PyEnsemble& e, py::handle texts, py::handle mlp_probs,
                                         py::handle trans_probs, py::handle attn_weights, py::handle show);
py::dict predict_single(PyEnsemble& e, py::handle text, py::handle mlp_probs, py::handle trans_probs,
                        py::handle attn_weights, py::handle batch_size);
py::object explain_past_memory(PyEnsemble& e, py::handle self, py::handle probs, py::handle input_ids);

// ---- the dynamic method on host values (bind_ensemble.cpp), also used by the memory
py::object dynamic_method(PyEnsemble& e, py::handle trans_probs, py::handle mlp_probs, py::handle attn_weights,
                          py::handle lstm_probs, py::handle lstm_weight_hint);

}  // namespace vk::ensemble::bind
