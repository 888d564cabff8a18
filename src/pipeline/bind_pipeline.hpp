// IntegratedPipeline for the host, shared by its bind files. The bound object
// is the C++ facade (pipeline.hpp); the state only the host reads or replaces
// (the prediction memory, the request and agent settings, the asyncio tasks)
// lives in the instance's own attribute dict. Each flow's bind file adds its
// methods through one registration function, called in order by the class
// binder in bind_pipeline.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/async.hpp"
#include "core/host/values.hpp"
#include "core/pipeline_link.hpp"
#include "pipeline/calibrate.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline::bind {
namespace py = pybind11;

using PipelineClass = py::class_<Pipeline, std::shared_ptr<Pipeline>>;

// ---- slots: the host object as given, and its C++ part when it is one
template <class T> py::object slot_object(const Slot<T>& s) { return host::unwrap(s.object()); }
template <class T> void set_slot(Slot<T>& s, py::handle v) {
    Held<T> h;
    if (!v.is_none()) {
        h.object = host::wrap(py::reinterpret_borrow<py::object>(v));
        if constexpr (!std::is_same_v<T, Opaque>)
            if (py::isinstance<T>(v)) h.model = v.cast<std::shared_ptr<T>>();
    }
    s.set(std::move(h));
}

// ---- registration, one function per bind file
void bind_attributes(PipelineClass& c);     // bind_pipeline_attrs.cpp: the attribute table
void bind_memory_upkeep(PipelineClass& c);  // bind_pipeline_memory.cpp: memory check and sanitiser
void bind_measures(PipelineClass& c);       // bind_pipeline_measures.cpp: similarity and geometric measures
void bind_gates(PipelineClass& c);          // bind_pipeline_gates.cpp: stored-entry matching and memory gates
void bind_calibration(PipelineClass& c);    // bind_pipeline_calibrate.cpp: calibration and temperature softmax
void bind_savers(PipelineClass& c);         // bind_pipeline_savers.cpp: the prediction memory's savers
void bind_prediction(PipelineClass& c);     // bind_pipeline_predict.cpp: predict_proba
void bind_features(PipelineClass& c);       // bind_pipeline_features.cpp: vocabulary, encoders, feature rows
void bind_coercion(PipelineClass& c);       // bind_pipeline_features_coerce.cpp: 2-D float coercion
void bind_training(PipelineClass& c);       // bind_pipeline_training*.cpp: gates, orchestration, evaluation
void bind_batch_road(PipelineClass& c);     // bind_pipeline_batch.cpp: prediction_batch and its chunked road
void bind_batch_entries(PipelineClass& c);  // bind_pipeline_batch_entries.cpp: single and asynchronous entry points
void bind_hooks(PipelineClass& c);          // bind_pipeline_hooks.cpp: queue hooks, update_weights, console tools
void bind_peers(PipelineClass& c);          // bind_pipeline_peers.cpp: peer controls and the peer menu

// ---- the measures, for the flows that call them on host values (bind_pipeline_measures.cpp)
// cosine_similarity / cosine_robust_similarity of the pipeline.
py::object cosine_similarity(py::handle a, py::handle b);
py::object cosine_robust_similarity(py::handle a, py::handle b);

// ---- entry points one file offers the others
// The host's own version of one of the pipeline's methods (a subclass's method,
// or an instance attribute of that name) bound to `self`; a null object when the
// pipeline's native method serves, so flows call it in C++ directly. The
// replaceable methods are listed once, and each host type is resolved once
// (bind_pipeline_overrides.cpp); a name that is not a method of the pipeline is
// a std::logic_error.
py::object host_override(py::handle self, const char* name);
// Whether `obj` (a model in one of the pipeline's slots) runs `name` with the
// library model T's own method (neither a host subclass nor an instance
// attribute replaced it), so its C++ part can run directly. T is Transformer
// (predict, forward, QVR_Encoder), models::MLP (forward, prediction) or
// lstm::LSTMEngine (predict).
template <class T> bool own_model_method(py::handle obj, const char* name);
// The advanced cascade: whether the prediction manager `manager` (of the
// library's class `own`) serves `name` otherwise than that class does
// (display_hybrid_results, _compute_need_ensemble_method, error_counts).
bool manager_replaced(py::handle manager, py::handle own, const char* name);
// _safe_convert and _safe_to_2d_float (bind_pipeline_features_coerce.cpp).
py::object safe_convert(py::handle x);
py::object safe_to_2d_float(py::handle x);
// The prediction memory's gates (bind_pipeline_gates.cpp), savers
// (bind_pipeline_savers.cpp), the calibration (bind_pipeline_calibrate.cpp) and
// the QVR score (bind_pipeline_measures.cpp), for the prediction flows.
py::object memory_gate(py::handle self, py::handle x, py::handle x2);
py::object probability_gate(py::handle self, py::handle x, py::handle x2);
// The answers of the pipeline's own gates to each query (ids[i:i+1], X[i:i+1]) of
// a block, as one call per row gives them, the memory read once.
py::list memory_gate_rows(py::handle self, py::handle ids, py::handle X);
py::list probability_gate_rows(py::handle self, py::handle ids, py::handle X);
void save_predictions(py::handle self, py::handle x, py::handle x2, py::handle out);
void save_probabilities(py::handle self, py::handle x, py::handle x2, py::handle probs);
// The signature of the pipeline's classes as they are now: the class count and
// the labels of reverse_map and label_map.
// With `road`, the signature an answer of that road gets (else of the road
// answering on this thread; "" is the host's own save, which every road reads).
std::string answer_signature(py::handle self, Pipeline& p, const char* road = nullptr);
py::object calibrate_probs(py::handle self, py::handle probs, py::handle target_preds, py::handle attn);
// One row of _calibrate_probs(row[None], [target], attn[k:k+1]) in place, with
// `entry` the row's attention (attn[k]; None when there is none): the same
// values and the same temperature left on the pipeline as that call.
void calibrate_row(py::handle self, Pipeline& p, std::vector<double>& row, std::int64_t target, py::handle entry);
// The same with the row's attention worked out beforehand.
void calibrate_row(Pipeline& p, std::vector<double>& row, std::int64_t target, const RowAttention& attention);
// The attention calibrate_row reads for each of `rows` of a block of attention
// entries (attn[k], or none for a row past the block's end or when attn is
// None), worked out in one native pass with the values one host call per row
// gives; nullopt when that call would not be the pipeline's own measure (a
// replaced measure or conversion, an accelerator module) or the block is not a
// float64 array of entries, so the caller asks row by row.
std::optional<std::vector<RowAttention>> block_attention(py::handle self, Pipeline& p, py::handle attn,
                                                         const std::vector<std::int64_t>& rows);
double qvr_encoder(py::handle self, py::handle x);
py::object anisotropy_measurement(py::handle self, py::handle x);
// A flow's step: the host's version of the method `name` when it replaced the
// pipeline's (see host_override), else the native one.
template <class Native, class... A> py::object own_or_host(py::handle self, const char* name, Native&& native,
                                                           A&&... args) {
    if (py::object f = host_override(self, name)) return f(std::forward<A>(args)...);
    return py::object(native());
}
// feature_generation(rules, dataset) under the pipeline lock the caller holds
// (bind_pipeline_features_dataset.cpp).
py::tuple feature_generation(py::handle self, Pipeline& p, py::handle rules, py::handle dataset);
// _get_num_classes(label_map, mlp_probs) (bind_pipeline.cpp).
std::int64_t num_classes(Pipeline& p, py::handle label_map, py::handle mlp_probs);
// Loads, checks and repairs or resets the stored prediction memory of the
// pipeline's memory name at construction (bind_pipeline_memory.cpp).
void restore_memory(py::handle self, Pipeline& p, py::handle memory_name);

// ---- the prediction memory's savers and checks (bind_pipeline_savers.cpp)
// The class count as num_classes(p, None, None) gives it, read from the
// library's own models without letting go of the GIL (a contended model lock
// lets go of it for the wait); the host only for a model of another class or
// a pipeline whose models give none.
std::int64_t class_count_now(Pipeline& p);
// The pipeline's attribute `name` (nullptr when it has none, as getattr with a
// default), read from the object's own attributes where its type defines no
// attribute of that name and reads attributes the plain way.
py::object pipeline_attr(py::handle self, const char* name);
// Builds the pipeline's agent again as its construction does (bind_pipeline.cpp).
void init_distributed(py::handle self, Pipeline& p);
// Runs host work (GIL held, errors to done) on the shared executor, never on
// an awaiting loop's thread, and hands its result to done
// (bind_pipeline_peers.cpp).
void on_executor(std::function<py::object()> work, Done done);
// Registers the pipeline's message handlers on its asynchronous agent's queue
// and starts the agent's threads (bind_pipeline_hooks.cpp).
void setup_async_queue(py::handle self, Pipeline& p);
// The state beside the models' weights that a restarted process needs to
// predict as before, as JSON members for the store's weight snapshot, and its
// restore (bind_pipeline_restore.cpp). Both run with the GIL held.
std::string prediction_state(py::handle self, Pipeline& p);
void restore_prediction_state(py::handle self, Pipeline& p, const std::string& object_text);
// ---- the single roads' steps on the pipeline's own parts (bind_pipeline_predict.cpp), GIL held
// The id list of a peer-needs row: the store's history with this agent's id
// added once, or, when the history cannot take it, the pipeline's temporary list.
py::object id_list(py::handle self, Pipeline& p);
// The attention classifier's pass and the dense network's rows of one query:
// the library's models natively, a model of another kind through its methods.
PipelineLink::SinglePass attention_predict(Pipeline& p, py::handle input_ids, py::handle embedded);
NdArray dense_rows(Pipeline& p, py::handle X);

// mlp_predict's steps: the answering dense network (model3 once it exists,
// else mlp), whether the TF-IDF vectoriser is fitted, and which of the
// library's dense networks about to answer was never trained.
py::object answering_dense_network(Pipeline& p);
bool tfidf_fitted(Pipeline& p);

// The pipeline's own link for one of its instances (bind_pipeline_link.cpp);
// installs itself as the host bridge's native-link hook when first used.
PipelinePtr native_link(py::handle self);
void install_native_links();

}  // namespace vk::pipeline::bind
