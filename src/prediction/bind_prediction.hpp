// The host side of PipelinePredictionManager, shared by its bind files.
#pragma once
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/call_context.hpp"
#include "core/errors.hpp"

#include "prediction/decision.hpp"
#include "prediction/flows.hpp"
#include "prediction/manager.hpp"

namespace vk::prediction::bind {
namespace py = pybind11;

// The manager as the host holds it: the C++ manager, the pipeline object it
// was given (held, so that the pipeline lives as long as its manager, whichever
// link the manager reaches it through) and the label data the loader
// returned, kept as the host objects it gave.
struct PyManager {
    std::shared_ptr<PredictionManager> core;
    py::object pipeline = py::none();
    py::object titles = py::none(), y_raw = py::none(), label_map = py::none();
    // What knn_forward_inference keeps between calls: the memory-augmented
    // model it built (the pipeline's knn_tf), the settings it was built with,
    // whether a call has trained it, and the column statistics of the rows it
    // was trained on (the rows it is asked about are standardised with them).
    struct Knn {
        py::object model = py::none(), config = py::none();
        bool trained = false;
        ColumnStats stats;
    } knn;
};
using ManagerClass = py::class_<PyManager, std::shared_ptr<PyManager>>;

// The labels of a reverse label map (class index -> label); empty for None or
// an empty map. Looked up with the GIL taken at each call.
LabelOf label_lookup(py::handle reverse_map);

// Binds display_hybrid_results.
void bind_display(ManagerClass& c);
// Binds advanced_prediction_method.
void bind_advanced(ManagerClass& c);

// The host's dict of one sample's fusion (the whole dense matrix as the
// final_probs of an out-of-range sample).
py::dict fusion_dict(const SampleFusion& f, py::handle mlp_probs);
// ---- the manager's own steps, as the flows call them
// Whether `self` is the library's own manager, not a host subclass (whose
// methods may replace the library's): the flows then call its steps directly
// instead of by name.
bool own_manager(py::handle self);
// Runs one of those steps directly as a call by name runs it: its C++ errors
// leave as the host errors that call raises (Ctrl-C and exits pass as they are).
template <class F> py::object as_called(F&& step) {
    try {
        return step();
    } catch (py::error_already_set&) {
        throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        throw py::error_already_set();
    }
}
// Class indices or row positions as a host int64 array.
py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t>& v);
// The manager's pipeline, as its `pipeline` attribute gives it.
py::object manager_pipeline(py::handle self);
// _prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1,
// max_frac=0.3) of the manager, a host subclass's own where it has one.
py::object train_val_split(py::handle self, py::handle X, py::handle y);
// calibration_penalized_check(final_probs, predicted_index) of the manager.
py::object penalized_rows(py::handle self, py::handle final_probs, py::handle predicted_index);
// _compute_sample_prediction(i, mlp_probs, target_probs, target_pred_indices,
// trans_probs=, lstm_probs=, lstm_pred_indices=, attn_weights=, input_ids=,
// num_classes=, reverse_map=) of the manager.
struct SampleArgs {
    py::handle mlp_probs, target_probs, target_idx, trans_probs, lstm_probs, lstm_idx, attn_weights, input_ids;
    std::int64_t num_classes = 0;
    py::handle reverse_map;
};
py::object sample_prediction(py::handle self, std::int64_t i, const SampleArgs& a);
// display_hybrid_results of the library's own manager (bind_display.cpp), for
// a flow's call: the classes a wrong answer may be charged to are read from
// the call's label map (`call.labels`), not from the shared pipeline.
py::object show_hybrid_results(PyManager& self, const CallContext& call, py::handle payload,
                               py::handle predicted_index, py::handle results, py::handle top_k, py::handle verbose);

// Bind the prediction flows (bind_flows*.cpp).
void bind_regular(ManagerClass& c);
void bind_simple_pass(ManagerClass& c);
void bind_knn_inference(ManagerClass& c);

}  // namespace vk::prediction::bind
