// Host forms of the attention classifier's inputs and results, shared by the
// bind files of the classifier and its subclasses: token ids and embedded
// input from host arrays and nestings, forward-cache values, pass results.
#pragma once
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "models/transformer.hpp"

namespace vk::host {
namespace py = pybind11;

// The index handling of the classifier: the input as an array when it is one;
// a ragged batch (list or tuple) padded to a rectangle with pad_token_id, each
// row the leaves of one item (or the entries of an array item), in `dtype`
// (int32 when none).
py::array handle_indices(py::handle input_ids, py::object dtype, std::int64_t pad_token_id = 0);
// Token ids as a batch: one axis is one row; IndexError for ids that are not integers.
attention::IdBatch ids_arg(py::handle input_ids, std::int64_t pad_token_id);
// Embedded input (B, S, d); two axes are one sample.
NdArray embedded_arg(py::handle input);
// The training mode: None, a text, or any other value (the dynamic pass).
std::optional<std::string> mode_arg(py::handle mode);

// A value of the forward cache as the host reads it (arrays are copies).
py::object cache_value(const attention::CacheValue& v);
// (probs, attention weights) of the model's last pass.
// The host's forward result (probabilities, attention weights) of the model's
// last pass (the caller holds the model exclusively). The weights of a pass run
// in blocks move into the result instead of being copied: the cache then no
// longer lists them.
py::tuple forward_result(Transformer& m);
// (labels, probs, attention weights) of a prediction; the weights' buffer is
// taken over by the array.
py::tuple prediction_result(attention::Prediction&& p);

}  // namespace vk::host
