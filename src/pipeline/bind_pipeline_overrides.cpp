// The one answer to "has the host replaced this method?" for the pipeline and
// the models in its slots. The methods a host subclass (or an instance
// attribute) may replace are listed here, once per class; for each host type
// the answer is worked out once and kept until the type changes
// (host::OverrideTable). A replaced method is still called, through the host.
#include "core/host/overrides.hpp"
#include "models/lstm_engine.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/bind_pipeline.hpp"

namespace vk::pipeline::bind {

namespace {

host::OverrideTable& pipeline_table() {
    static auto* t = new host::OverrideTable{
        // measures, gates, calibration, savers and the prediction roads
        "_get_num_classes", "is_memory_corrupted", "_validate_properties", "_validate_tuple_memory",
        "_validate_list_memory", "_validate_dict_memory", "_sanitize_for_storage", "cosine_similarity",
        "cosine_robust_similarity", "QVR_Encoder", "anisotropy_measurement", "_to_array", "_gate_from_list",
        "model_memory_gate", "model_probability_gate", "_calibrate_probs", "_softmax", "modular_prediction_saving",
        "modular_probability_saving", "mlp_predict", "hybrid_prediction", "predict_proba",
        // vocabulary, encoders and feature rows
        "text_encoder", "encode", "transformer_input_encoding", "input_encoding", "sequence_encoding",
        "_sync_vocab_to_embedding", "initialize_fitting", "data_preparation", "_refit_sparse_data", "train",
        "initialize_model_encoding", "automatic_parameterization", "automatic_dense_layer", "initialize_model_",
        "auto_generate_labels_from_texts", "mlp_training_features", "feature_generation", "_features_to_sequence",
        "transformer_pooled_features", "shape_adaptation", "_safe_to_2d_float", "_coerce_to_2d_float",
        "_convert_to_2d_float", "_normalize_to_2d", "_safe_to_2d", "_pad_ragged_to_array", "_safe_convert",
        "_sanitize_string_chars",
        // training
        "training_necessary_condition", "_should_train_transformer", "transformer_utilities",
        "_get_ensemble_confidence_for_true_class", "lstm_setup_inference", "_set_lstm_samples",
        "_extract_cache_samples_for_lstm", "_get_last_scalar", "_format_label_confidence", "_validate_onehot",
        "k_fold_cross_validate", "evaluate_mlp_performance",
        // the batch road and the entry points
        "prediction_batch", "_batch_prediction_core", "_process_batch_chunk", "_batch_predict_proba",
        "_batch_hybrid_prediction", "_calculate_optimal_batch_size", "_coerce_batch_size", "_batch_model_memory_gate",
        "predict_async", "predict_single", "predict_async_await", "predict_batch_async",
        // the agent, peers and files
        "_setup_async_queue", "_handle_custom_prediction_async", "_handle_model_update_async", "update_weights",
        "_cross_session_availability", "validate_writable_path", "safe_pickle_save_with_feedback",
        "_handle_distributed_connections", "init_distributed", "connect_peers", "get_network_status",
        "broadcast_to_peers", "shutdown", "shutdown_async"};
    return *t;
}

template <class T> host::OverrideTable& model_table();
template <> host::OverrideTable& model_table<Transformer>() {
    static auto* t = new host::OverrideTable{"predict", "forward", "QVR_Encoder"};
    return *t;
}
template <> host::OverrideTable& model_table<lstm::LSTMEngine>() {
    static auto* t = new host::OverrideTable{"predict"};
    return *t;
}
template <> host::OverrideTable& model_table<models::MLP>() {
    static auto* t = new host::OverrideTable{"forward", "prediction"};
    return *t;
}

}  // namespace

py::object host_override(py::handle self, const char* name) {
    if (!pipeline_table().replaced(self, py::type::of<Pipeline>(), name)) return {};
    return self.attr(name);
}

template <class T> bool own_model_method(py::handle obj, const char* name) {
    return !obj.is_none() && !model_table<T>().replaced(obj, py::type::of<T>(), name);
}
template bool own_model_method<Transformer>(py::handle, const char*);
template bool own_model_method<models::MLP>(py::handle, const char*);
template bool own_model_method<lstm::LSTMEngine>(py::handle, const char*);

// The advanced cascade: the prediction manager's steps a host subclass may replace.
bool manager_replaced(py::handle manager, py::handle own, const char* name) {
    static auto* t = new host::OverrideTable{"display_hybrid_results", "_compute_need_ensemble_method", "error_counts"};
    return t->replaced(manager, own, name);
}

}  // namespace vk::pipeline::bind
