// Host-value conversions of the model store, shared by its bind files: the
// arguments as the store takes them, payloads to JSON text and back, and the
// read-back conversion, repair and inventory of decoded memories.
#pragma once
#include <pybind11/pybind11.h>

#include "core/pyjson.hpp"
#include "store/model_storage.hpp"

namespace vk::store::bind {
namespace py = pybind11;

// A host argument kept as the store needs it (value, parameter, text).
Arg arg_of(py::handle h);
// An agent-id history for the peer reader.
HistoryArg history_of(py::handle h);

// The str subclass that marks texts the store's writer produced for arrays.
py::object array_text_type();

// The JSON text of a host value; `sanitize` first passes it through the pipeline's
// storage sanitiser. Taken with the GIL, so callable from GIL-free store code.
Encode encoder(py::handle value, const pyjson::Options& options, const PipelinePtr& sanitize = nullptr);
// A stored payload to host values (array texts marked); with `repair`, the
// decoded memory then goes through _validate_and_repair.
Decode decoder(ModelStorage& s, bool repair = false);

// ModelStorage.save_model_dict on the library's own store: the row id, or None.
py::object save_model_dict(ModelStorage& s, py::handle name, py::handle model_dict, py::handle type,
                           py::handle model_type);
// The library's own store behind a host object, when its saver is not replaced
// on the object (a native caller may then call it directly); else null.
ModelStorage* own_store(py::handle storage);

py::object parse_array_string(ModelStorage& s, py::handle value);
py::object convert_value(ModelStorage& s, py::handle value);
py::object convert_to_arrays(ModelStorage& s, py::handle data);
py::object validate_and_repair(ModelStorage& s, py::handle data);
py::object prepare_for_serialization(py::handle obj);
void print_memory_value(py::handle key, py::handle value);
py::object convertables_utility(ModelStorage& s, py::handle name, py::handle data, py::handle data2,
                                py::handle type_func, bool verbose);
py::object memory_retrieval(ModelStorage& s, py::handle name, py::handle type_func, bool verbose);
py::object weight_retrieval(ModelStorage& s, py::handle name, bool verbose);

}  // namespace vk::store::bind
