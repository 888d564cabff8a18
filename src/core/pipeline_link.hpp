// What the rest of the system needs of the pipeline that owns it. Components
// keep a PipelinePtr and call through it; they never look up host attributes
// themselves. The binding layer implements it over a host pipeline object,
// reading each attribute at the moment of use (src/core/host/pipeline_host.hpp);
// the native pipeline implements it directly. Later components add what they
// need here, in one place.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/call_context.hpp"
#include "core/errors.hpp"
#include "core/typed_vec.hpp"
#include "core/value.hpp"

namespace vk {

class Transformer;
namespace lstm {
class LSTMNetwork;
class LSTMEngine;
}  // namespace lstm
namespace store {
class ModelStorage;
}  // namespace store

// One pass of the attention classifier: its class rows (samples x classes) and
// its attention weights (samples x heads x queries x keys).
struct AttentionPass {
    Mat probs;
    NdArray attention;
};

// What the ensemble reads of one uncertainty report of the recurrent engine:
// the last predicted value, the overall confidence, the label-bin shares in the
// report's order (absent when the report has none) and, only then, the last
// Monte-Carlo confidence.
struct LstmReading {
    double raw = 0.0;
    double overall = 0.0;
    std::optional<std::vector<double>> shares;
    std::vector<std::string> share_labels;  // the bins' labels, as the host prints them
    double mc_confidence = 0.0;
};

// The TF-IDF row of one text, dense, and the vocabulary terms of its first
// columns of positive weight, in column order.
struct TextFeatures {
    std::vector<double> row;
    std::vector<std::string> terms;
};

// The classes handed to the probability calibration: one per row, or a single
// class for a single probability vector.
struct ClassTargets {
    std::vector<std::int64_t> classes;
    bool single = false;
};

// How a memory-augmented classifier trains: its epochs, mode, learning rate
// and batch size, as the caller and the pipeline gave them.
struct KnnTraining {
    Value epochs, mode, lr, batch_size;
};

// One pass of a memory-augmented classifier: its class rows and attention
// weights as it gave them.
struct KnnPass {
    Value probs, attention;
};

// What a flow hands the pipeline's hybrid prediction: its rules, attention
// input, prepared texts, feature rows and labels, as the call made them.
struct HybridArgs {
    Value rules, input_ids, datasets, X, y;
};

// A block of a batch: its token-id rows, feature rows and label rows (None
// when the caller gave none) as the caller gave them (row i of each belongs to
// the same text), the number of token-id rows and, when it can be told, of
// feature rows.
struct BatchBlock {
    Value ids, X, y;
    std::int64_t rows = 0;
    std::optional<std::int64_t> x_rows;
};

// What a flow hands the pipeline's training hook (transformer_utilities): its
// training rows, the rows before standardisation, the training labels, rules,
// prepared texts, label map and batch size, as the call made them.
struct FlowTraining {
    Value X_provided, X_raw, y_true, rules, datasets, label_map, batch_size;
};

// How a hybrid prediction's answer reads: its type's text, and its length when
// it is a tuple.
struct AnswerShape {
    std::string type_text;
    std::optional<std::size_t> tuple_length;
};

// A value's class indices as one flat array (the value kept as the host's
// array), with its shape and its text as the host prints them.
struct FlatIndices {
    Value array;
    std::size_t size = 0;
    std::string shape_text, text;
};

struct PipelineLink {
    virtual ~PipelineLink() = default;

    // ---- the recurrent model
    // The pipeline's QVR score of one sample array (its QVR_Encoder).
    virtual double qvr(const NdArray& x) = 0;
    // The pipeline's confidence_threshold, read afresh at each call.
    virtual double confidence_threshold() = 0;

    // ---- the model store
    // The pipeline's number of output classes (_get_num_classes()); 0 when it
    // gives none. Errors of the pipeline reach the caller.
    virtual std::int64_t num_classes() = 0;
    // The pipeline's cleaned copy of a value tree for storage (_sanitize_for_storage).
    virtual Value sanitize_for_storage(const Value& v) = 0;
    // The pipeline's models: the attention classifier (model2; null while none),
    // the recurrent network (network_model) and its engine (lstm_engine; null
    // while none). TypeError when the attribute holds another kind of object.
    virtual std::shared_ptr<Transformer> model2() = 0;
    virtual std::shared_ptr<lstm::LSTMNetwork> network_model() = 0;
    virtual std::shared_ptr<lstm::LSTMEngine> lstm_engine() = 0;
    // What predictions need besides the models' weights, so that a later
    // process restores the pipeline as it answered: the vocabulary, the TF-IDF
    // vectoriser, the dense networks and the label maps, as the text of JSON
    // object members (no braces; empty when the pipeline has none to give).
    virtual std::string prediction_state() { return {}; }
    // Puts back what prediction_state gave (a JSON object of those members):
    // every member is read and checked before the first is assigned.
    virtual void restore_prediction_state(const std::string& object_text) { (void)object_text; }

    // ---- the weighted ensemble, the node registry and the explanations
    // Token ids, feature rows and label rows travel as the caller gave them.
    // The attention classifier (model2): QVR score of a batch, one forward pass
    // (the pass's other settings at their defaults), its class count (columns
    // of its output matrix) and its attention-quality measure (nullopt while
    // the pipeline has no classifier or the classifier has no such measure).
    virtual double transformer_qvr(const Value& input_ids) = 0;
    virtual AttentionPass transformer_forward(const Value& input_ids, double qvr, bool embedded) = 0;
    virtual std::int64_t transformer_classes() = 0;
    virtual std::optional<double> transformer_attention_quality(const NdArray& attn) = 0;
    // The dense network of the prediction roads (model3): class rows of x (the
    // validation line printed when y is given) and the mean of its per-class
    // prediction counts (1e-5 while it has none, the count term the network's own
    // performance score takes before its first error-count correction).
    virtual Mat dense_forward(const Value& x, const Value& y) = 0;
    virtual double dense_mean_pred_counts() = 0;
    // The pipeline's second dense network (mlp).
    virtual Mat second_dense_forward(const Value& x) = 0;
    // The recurrent engine: its residual spread (nullopt while there is no
    // engine or it is not calibrated) and the reading of its report on one
    // sample, its features as a sequence of single values (features x 1, the
    // form the set-up fits the engine on). A failed internal check of the engine
    // is an AssertionError.
    virtual std::optional<double> lstm_residual_std() = 0;
    virtual LstmReading lstm_predict(const Mat& row, const Value& label_bins) = 0;
    // The pipeline's cache entry under key (nullopt when the cache is None,
    // empty or lacks the key).
    virtual std::optional<Value> cached(std::string_view key) = 0;
    // The texts of the latest encoded batch (nullopt while there are none).
    virtual std::optional<std::vector<Value>> texts() = 0;
    virtual bool show_explainability_details() = 0;
    // The label of a class index (the reverse label map's entry; nullopt when
    // the map has none).
    virtual std::optional<Value> label_of(std::int64_t cls) = 0;
    // Similarity and geometry measures of the pipeline.
    virtual double cosine_similarity(const Value& a, const Value& b) = 0;
    virtual double anisotropy(const NdArray& x) = 0;
    // The calibration state the node registry reads, and the explanations' final confidence.
    virtual bool agreement() = 0;
    virtual double final_conf_score() = 0;
    virtual void set_final_conf_score(double v) = 0;
    virtual double temperature() = 0;

    // ---- the verified-answer cache
    // The pipeline's memory_name (TypeError when it is not text) and its model
    // store (storage; null while None, TypeError for another kind of object).
    virtual std::string memory_name() = 0;
    virtual std::shared_ptr<store::ModelStorage> storage() = 0;
    // The pipeline's 2-D float coercion (_safe_to_2d_float): of a value as a
    // caller gave it, and of a flat array of its own element type.
    virtual Mat safe_to_2d_float(const Value& x) = 0;
    virtual Mat safe_to_2d_float(const TypedVec& x) = 0;
    // The robust cosine similarity of two feature vectors (cosine_robust_similarity);
    // the cache also uses anisotropy() above.
    virtual double cosine_robust_similarity(const NdArray& a, const NdArray& b) = 0;

    // ---- the explanations
    // Whether the attention classifier's reasoning is in use (use_transformer).
    virtual bool use_transformer() = 0;
    // Whether the pipeline offers its anisotropy measure (anisotropy()).
    virtual bool has_anisotropy_measurement() = 0;
    // The text's row under the pipeline's TF-IDF vectoriser (tfidf) with the
    // terms of its first `max_terms` columns of positive weight. Errors of the
    // vectoriser (not fitted, a text it cannot take) reach the caller.
    virtual TextFeatures tfidf_features(const Value& text, std::size_t max_terms) = 0;

    // ---- the prediction manager
    // The pipeline's error_decay, read afresh at each call.
    virtual double error_decay() = 0;
    // The temperature calibration of probability rows (_calibrate_probs): a new
    // array of the shape of `probs`; `target` holds the class of each row, or
    // one class for a single vector. Attention weights and token ids travel as
    // the caller gave them.
    virtual NdArray calibrate_probs(const NdView& probs, const ClassTargets& target, const Value& attn_weights,
                                    const Value& input_ids) = 0;
    // The mean of the dense network's (model3) error tallies; 0 while it has
    // none, NaN for empty tallies. An error while there is no dense network.
    virtual double dense_mean_error_counts() = 0;
    // Offers a confirmed answer to the pipeline's verified-answer cache
    // (accurate_cache_lookup.add_verified) with one sample's feature and
    // token-id rows; the values travel as the caller gave them.
    virtual void add_verified(const Value& x_mlp, const Value& input_ids, const Value& prediction,
                              const Value& confidence, const Value& index, const std::string& source) = 0;

    // ---- the session files
    // The pipeline's prediction memory (memory): the host's own mapping, shared,
    // so edits through it reach the pipeline.
    virtual Value memory() = 0;
    // Why the pipeline's dictionary validator (_validate_dict_memory, with the
    // pipeline's class count) refuses a memory that holds only `entry` under
    // `key`; nullopt when it accepts it. Errors of the validator reach the caller.
    virtual std::optional<std::string> memory_entry_refusal(const std::string& key, const Value& entry) = 0;

    // ---- the advanced cascade
    // Whether the pipeline holds an attention classifier (model2 is not None).
    virtual bool has_attention_classifier() = 0;
    // The dense network's performance score the pipeline shows (performance_result).
    virtual double performance_result() = 0;

    // ---- the flows
    // The settings a memory-augmented classifier is built with, as the
    // pipeline holds them: vocab_size, transformer_d_model, transformer_heads,
    // memory_capacity and memory_k, in that order.
    virtual std::vector<Value> knn_settings() = 0;
    // While the pipeline has no attention classifier (model2 is None), makes
    // one of those settings (the first three) and the class count.
    virtual void ensure_attention_classifier(const std::vector<Value>& settings, std::int64_t num_classes) = 0;
    // Makes a memory-augmented classifier of the settings, the class count and
    // the memory metric, the pipeline's knn_tf, and gives it.
    virtual Value new_knn_classifier(const std::vector<Value>& settings, std::int64_t num_classes,
                                     const Value& metric) = 0;
    // The pipeline's conversion of feature rows into the attention input (_features_to_sequence).
    virtual Value features_to_sequence(const Mat& rows) = 0;
    // The pipeline's transformer_training_epochs, as it holds it.
    virtual Value training_epochs() = 0;
    // A memory-augmented classifier's training pass over a sequence batch and
    // its one-hot targets: (losses, accuracies) as it gives them.
    virtual std::pair<Value, Value> knn_train(const Value& model, const Value& seq, const Mat& targets,
                                              const KnnTraining& how) = 0;
    // Its pass over a sequence batch with a QVR score, without training.
    virtual KnnPass knn_forward(const Value& model, const Value& seq, double qvr) = 0;
    // Rows of probabilities a step gave (a 1-D value is one row); ValueError
    // naming `what` for more than two dimensions.
    virtual Mat probability_rows(const Value& probs, const char* what) = 0;
    // Whether a value a step gave holds nothing (None, or of length 0).
    virtual bool holds_nothing(const Value& v) = 0;
    // The pipeline's hybrid prediction (hybrid_prediction), as it gives it.
    virtual Value hybrid_prediction(const HybridArgs& args, bool use_embedded) = 0;

    // ---- the batch road
    // Rows begin..end of a block, and its rows at the given positions, in the
    // form the block came in.
    virtual BatchBlock block_rows(const BatchBlock& b, std::int64_t begin, std::int64_t end) = 0;
    virtual BatchBlock block_rows_at(const BatchBlock& b, const std::vector<std::int64_t>& rows) = 0;
    // The chunk size the pipeline picks for a batch from free memory
    // (_calculate_optimal_batch_size through _coerce_batch_size, default 32).
    virtual std::int64_t batch_chunk_size(const BatchBlock& b) = 0;
    // The rows of one chunk (_process_batch_chunk), samples x classes as the
    // chunk answered them; ctx carries the chunk's texts.
    virtual Mat batch_chunk(const BatchBlock& chunk, CallContext& ctx) = 0;
    // Per row, the prediction memory's remembered row (_batch_model_memory_gate,
    // flattened), nullopt where it has none.
    virtual std::vector<std::optional<std::vector<double>>> batch_memory_gate(const BatchBlock& b) = 0;
    // The dense network that predicts (model3 once trained, else mlp): its rows
    // of the block's feature rows and its performance score of them. An error
    // when the pipeline has neither.
    virtual Mat batch_dense_rows(const BatchBlock& b, double& performance) = 0;
    // The attention classifier's rows of the block's token ids, without dropout:
    // embedded false first, then once more embedded `retry` when that fails
    // (`retried` tells which answered); nullopt while there is no classifier.
    virtual std::optional<Mat> batch_attention_rows(const BatchBlock& b, bool retry, bool& retried) = 0;
    // The weighted ensemble's rows of a block (method "dynamic"); its
    // explanations read ctx.texts, the texts of the block's rows, when given.
    virtual Mat batch_ensemble_rows(const BatchBlock& b, std::int64_t classes, bool embedded,
                                    const CallContext& ctx) = 0;
    // The block form of the probability prediction (_batch_predict_proba, type
    // "Hybrid"); nullopt when it gives none.
    virtual std::optional<Mat> batch_block_proba(const BatchBlock& b) = 0;
    // Row k of the block with its answer into the prediction memory
    // (modular_prediction_saving), each as a 1-D row.
    virtual void save_batch_prediction(const BatchBlock& b, std::int64_t k, const std::vector<double>& row) = 0;
    // The dense network's rows of the block's feature rows given its label rows
    // (zero rows of `classes` columns when it has none).
    virtual Mat batch_labelled_dense_rows(const BatchBlock& b, std::int64_t classes) = 0;
    // How many times the block road of the hybrid prediction saved a row to the
    // prediction memory (_cache_save_count), and its update.
    virtual std::int64_t cache_save_count() = 0;
    virtual void set_cache_save_count(std::int64_t n) = 0;

    // ---- the single roads
    // Values travel as the caller gave them; rows a step hands back keep the
    // host's own value (`given`) beside their numbers, so an answer passed on
    // unchanged is returned as that step gave it.
    // The numbers of a host value (ValueError naming `what` when it has none).
    virtual NdArray numbers(const Value& v, const char* what) = 0;
    // The probability gate's answer for one query (model_probability_gate;
    // none: the memory has no answer) and whether it is the pipeline's own gate.
    virtual Value probability_gate(const Value& input_ids, const Value& x) = 0;
    virtual bool own_probability_gate() = 0;
    // The id list a peer-needs row records: the store's id history with this
    // agent's id added once (or the pipeline's temporary list).
    virtual Value id_list() = 0;
    // The attention classifier's (model2.predict) classes, probability rows and
    // attention weights for one query.
    struct SinglePass {
        Value classes, probs, attention;
    };
    virtual SinglePass attention_predict(const Value& input_ids, bool embedded) = 0;
    // The dense network's rows (model3 once it exists, else mlp) as rows of two axes.
    virtual NdArray dense_rows(const Value& x) = 0;
    // The peer handling of rows the models disagree on (_handle_distributed_connections).
    virtual Value peer_help(const Value& probs, const Value& attention, const Value& input_ids, bool agreement) = 0;
    // _calibrate_probs(probs, classes, attention[, input_ids]) of the pipeline.
    virtual Value calibrate_rows(const Value& probs, const std::vector<std::int64_t>& classes, const Value& attention,
                                 const Value& input_ids) = 0;
    // The models' agreement on a query: agreement, the query it was for and
    // peer_assistance_threshold moved by `threshold_by` (kept within [0, 1]).
    virtual void note_agreement(bool agreement, const Value& input_ids, double threshold_by) = 0;
    virtual bool autonomous() = 0;
    // The peer-needs row (the store's save_peer_needs_dict under memory_name)
    // and the probability memory (modular_probability_saving).
    virtual void save_peer_needs(const Value& record, const NdArray& dense_rows, const Value& ids) = 0;
    virtual void save_probabilities(const Value& input_ids, const Value& x, const Value& probs) = 0;
    // Rows the road made, as a value the host steps take.
    virtual Value rows_value(const NdArray& rows) = 0;
    // The QVR score of a query's token ids (QVR_Encoder; the road only asks it).
    virtual void query_qvr(const Value& input_ids) = 0;
    // The row count of token ids of two axes (nullopt for another rank); an
    // error when they have no shape.
    virtual std::optional<std::int64_t> query_rows(const Value& input_ids) = 0;
    // Whether the pipeline has its attention classifier (model2).
    virtual bool has_attention() = 0;
    // The block form of predict_proba (_batch_predict_proba) for queries of many rows.
    virtual Value batch_proba(const Value& input_ids, const Value& x, const Value& type) = 0;
    // The rows of the trained dense network (model3.forward) and of the second
    // one (mlp.forward), as they give them.
    virtual Value trained_dense_answer(const Value& x) = 0;
    virtual Value mlp_answer(const Value& x) = 0;
    // mlp_predict's steps: which of the library's dense networks about to answer
    // was never trained ("model3" or "mlp"; nullopt when it was, or when the
    // network is the host's own), whether the TF-IDF vectoriser is fitted, its
    // fitting on texts (initialize_fitting), its dense rows of texts, and the
    // answering dense network's (model3 once it exists, else mlp) prediction.
    virtual std::optional<std::string> untrained_dense_network() = 0;
    virtual bool vectoriser_fitted() = 0;
    virtual void fit_vectoriser(const Value& texts) = 0;
    virtual Value tfidf_rows(const Value& texts) = 0;
    virtual Value dense_prediction(const Value& rows) = 0;
    // hybrid_prediction's steps: the memory gate's answer (model_memory_gate;
    // none: no answer), whether the last probability judgement found the
    // models agreeing on this very query, the pipeline made autonomous, the
    // weighted ensemble's rows (ensemble.predict_ensemble(...)[0]) and the
    // prediction memory's saver (modular_prediction_saving).
    virtual Value memory_gate(const Value& input_ids, const Value& x) = 0;
    virtual bool agreed_on(const Value& input_ids) = 0;
    virtual void set_autonomous() = 0;
    virtual Value ensemble_rows(const Value& input_ids, const Value& x, const Value& y, const std::string& method,
                                const Value& embedded) = 0;
    virtual void save_predictions(const Value& input_ids, const Value& x, const Value& rows) = 0;

    // ---- the advanced cascade's decision chain (values travel as the call holds them)
    // The pipeline's peer_assistance_threshold.
    virtual double peer_assistance_threshold() = 0;
    // The peer menu's rows for rows the models disagree on
    // (_handle_distributed_connections, agreement as given); the menu may make
    // the pipeline interactive, so the autonomous flag is put back as it was.
    virtual Value peer_menu(const Value& probs, const Value& attention, const Value& input_ids,
                            const Value& agreement) = 0;
    // The agent's stored in-device peer output for rows
    // (distribution._handle_peer_agent_request, type "DevicePeer").
    virtual Value device_peer_output(const Value& probs, const Value& attention, const Value& input_ids,
                                     const Value& agreement) = 0;
    // The anisotropy measure of a value as given (anisotropy_measurement).
    virtual double anisotropy_of(const Value& x) = 0;
    // ---- the training road (transformer_utilities, pipeline/training_road.cpp)
    // Values travel as the caller and the pipeline's steps gave them; each step
    // named after a method of the pipeline calls it by name, so a step the host
    // replaced is the one that runs.
    // The label map the models' classes follow: the call's, else the
    // pipeline's label_map; none when neither has entries. TypeError for a
    // value that is no mapping.
    virtual Value training_label_map(const Value& given) = 0;
    // input_encoding(datasets)'s targets.
    virtual Value encoded_targets(const Value& datasets) = 0;
    // The pipeline's classes (reverse_map) join the label map after its
    // largest index (in place, with its warning line; the pipeline's own only) ...
    virtual void extend_label_map_by_classes(const Value& label_map) { (void)label_map, only_own_pipeline(); }
    // ... and each (class id, label map index) of reverse_map's entries.
    virtual std::vector<std::pair<std::int64_t, std::int64_t>> class_moves(const Value& label_map) = 0;
    // One past the label map's largest index, at least its size.
    virtual std::int64_t label_map_width(const Value& label_map) = 0;
    // The label map's keys, each as the store names a class (a text as itself,
    // anything else as its JSON text), and reverse_map's values alike (nullopt
    // when reverse_map is no dict).
    virtual std::vector<std::string> label_map_classes(const Value& label_map) = 0;
    virtual std::optional<std::vector<std::string>> reverse_map_classes() = 0;
    // reverse_map becomes the label map turned round.
    virtual void name_classes_by(const Value& label_map) = 0;
    // _sanitize_string_chars, text_encoder, sequence_encoding(datasets,
    // label_map=, max_len=), _features_to_sequence(X, d_model=),
    // training_necessary_condition, anisotropy_measurement and QVR_Encoder
    // of host values, mlp_training_features (its four values),
    // _refit_sparse_data, transformer_pooled_features, shape_adaptation,
    // initialize_model_, lstm_setup_inference(X, y, input_ids=) and
    // _get_num_classes(label_map=) (none: _get_num_classes()) of the pipeline.
    virtual Value sanitize_string_chars(const Value& v) = 0;
    virtual void text_encoder(const Value& datasets) = 0;
    virtual Value sequence_encoding(const Value& datasets, const Value& label_map, std::int64_t max_len) = 0;
    virtual Value features_sequence(const Value& X, std::int64_t d_model) = 0;
    virtual bool training_necessary_condition(const Value& sequences, const Value& X_raw) = 0;
    virtual double training_anisotropy(const Value& x) = 0;
    virtual double qvr_of(const Value& x) = 0;
    virtual std::vector<Value> mlp_training_features(const Value& rules, const Value& datasets,
                                                     const Value& label_map) = 0;
    virtual Value refit_sparse_data(const Value& X, const Value& texts) = 0;
    virtual Value transformer_pooled_features(const Value& sequences) = 0;
    virtual Value shape_adaptation(const Value& X, std::int64_t input_dim) = 0;
    virtual void initialize_model(const Value& X, const Value& input_dim, std::int64_t n_classes) = 0;
    virtual void lstm_setup_inference(const Value& X, const Value& y, const Value& input_ids) = 0;
    virtual std::int64_t num_classes_for(const Value& label_map) = 0;
    // (allowed, reason as text) of _should_train_transformer(sequences, X_raw,
    // min_seq_len=3, min_anisotropy=0.35, min_samples=10, ram_headroom_mb=).
    virtual std::pair<bool, std::string> should_train_transformer(const Value& sequences, const Value& X_raw,
                                                                  const Value& ram_headroom_mb) = 0;
    // The TF-IDF rows of texts under the vectoriser's latest fit, and its refit on them.
    virtual Value training_tfidf_rows(const Value& texts) { (void)texts, only_own_pipeline(); }
    virtual Mat refit_tfidf_rows(const Value& texts) { (void)texts, only_own_pipeline(); }
    // Per dataset element, the token ids of its text (element 0 of a pair, as
    // encode(text, vocab) gives them) and whether the text is blank; nullopt
    // when an element holds no text.
    struct EncodedText {
        Value ids;
        bool blank = false;
    };
    virtual std::optional<std::vector<EncodedText>> encode_dataset_texts(const Value& datasets) = 0;
    // The attention classifier (model2): its learning rate (transformer_lr) and
    // its train(x, targets, epochs=, mode=, lr=, embedded=, batch_size=); a
    // classifier the road built is put in its place.
    virtual double attention_classifier_lr() = 0;
    virtual void train_attention_classifier(const Value& x, const Value& targets, std::int64_t epochs,
                                            const std::string& mode, double lr, bool embedded,
                                            const Value& batch_size) = 0;
    virtual void set_attention_classifier(std::shared_ptr<Transformer> model) { (void)model, only_own_pipeline(); }
    // A dense network (model3) of another kind trains through its train(X, y,
    // X_val=, y_val=, epochs=, lr=, max_samples_for_focused_fit=).
    virtual void train_host_dense_network(const Value& X, const Value& y, const Value& X_val, const Value& y_val,
                                          std::int64_t epochs, double lr, const Value& max_samples) = 0;
    // A recurrent engine over network_model (LSTMEngine(pipeline, network,
    // dropout=, n_samples=)) put in lstm_engine.
    virtual void new_lstm_engine(double dropout, std::int64_t n_samples) {
        (void)dropout, (void)n_samples, only_own_pipeline();
    }
    // The store's load_weights(memory_name) (true when it answered False) and
    // save_weights(memory_name, model_type="Pipeline").
    virtual bool load_pipeline_weights() = 0;
    virtual void save_pipeline_weights() = 0;
    // memory_name as text (nullopt when it is none), and as the host writes it.
    virtual std::optional<std::string> memory_name_text() = 0;
    virtual std::string memory_name_repr() = 0;
    // A text as the host writes it (its repr).
    virtual std::string quoted(const std::string& text) = 0;
    // Host values as the road reads them: their length, np.shape, the number
    // of rows of np.atleast_1d, the int() or float() of a number (errors naming
    // `what`), the text of element i (a text as it is, else str()), whether
    // element 0 is a text, whether two values are one object, and their
    // distinct labels (columns of rows of two or more axes).
    virtual std::int64_t length_of(const Value& v) = 0;
    virtual std::vector<std::int64_t> shape_of(const Value& v) = 0;
    virtual std::int64_t atleast_1d_rows(const Value& v) = 0;
    virtual std::int64_t int_of(const Value& v, const char* what) = 0;
    virtual double float_of(const Value& v, const char* what) = 0;
    virtual std::string item_text(const Value& v, std::int64_t i) = 0;
    virtual bool first_is_text(const Value& v) = 0;
    virtual bool same_object(const Value& a, const Value& b) = 0;
    virtual std::int64_t class_count(const Value& y) = 0;
    // np.asarray(v), a value of one axis as a column; np.array(v, copy=True);
    // np.asarray of id rows as int64.
    virtual Value provided_rows(const Value& v) = 0;
    virtual Value array_copy(const Value& v) = 0;
    virtual Value int64_rows(const std::vector<Value>& rows) = 0;
    // np.array(v, dtype=float64) (one axis: one row) as a matrix;
    // np.asarray(v, dtype=float64); a float matrix as host::as_mat reads it.
    virtual Mat float_rows(const Value& v) = 0;
    virtual NdArray float64_array(const Value& v) = 0;
    virtual Mat matrix(const Value& v, const char* what) = 0;
    // The values of labels of numbers of one axis (or a column); nullopt
    // for other labels.
    virtual std::optional<std::vector<double>> label_values(const Value& y) = 0;
    // The rows as a float matrix when they are numbers of two axes (one axis:
    // a column) with `rows` rows when given; nullopt otherwise (texts, None,
    // ragged rows).
    virtual std::optional<Mat> numeric_rows(const Value& v, std::optional<std::int64_t> rows) = 0;
    // str() of a value; np.asarray(v); float(np.max(v)).
    virtual std::string str_of(const Value& v) = 0;
    virtual Value as_array(const Value& v) = 0;
    virtual double max_value(const Value& v) = 0;

    // ---- the training gate (training_necessary_condition, pipeline/training_road.cpp)
    // Whether the verified answers (accurate_cache_lookup.lookup(x_mlp=, input_ids=))
    // hold a match of similarity 0.95 or more; a match without a similarity is no close one.
    virtual bool close_cached_answer(const Value& x, const Value& input_ids) = 0;

    // ---- the dense network's evaluation (k_fold_cross_validate, evaluate_mlp_performance;
    // pipeline/training_eval.cpp)
    // The folds of the dense network's (model3) k_fold_split(X, y, k=, seed=),
    // one at a time as it yields them: (X_train, y_train, X_val, y_val); nullopt
    // after the last.
    virtual Value dense_folds(const Value& X, const Value& y, const Value& k, const Value& seed) = 0;
    virtual std::optional<std::vector<Value>> next_fold(const Value& folds) = 0;
    // A dense network of another kind trains a fold through its train(X, y, epochs=, lr=).
    virtual void train_host_dense_fold(const Value& X, const Value& y, std::int64_t epochs, double lr) = 0;
    // The dense network's confusion_matrix(y_true, y_pred, n) as counts, row-major.
    virtual std::vector<std::int64_t> dense_confusion_matrix(const Value& y_true, const Value& y_pred,
                                                             std::int64_t n_classes) = 0;
    // The diagnostics recorder's log_scalar(name, value[, step=]).
    virtual void log_diagnostic(const Value& recorder, const std::string& name, double value,
                                std::optional<std::int64_t> step) = 0;
    // The truth of _validate_onehot(y) of the pipeline.
    virtual bool onehot_needed(const Value& y) = 0;
    // The pipeline's k_fold_cross_validate(X, y, input_dim, n_classes, k=, seed=)
    // and what its summary reads of the result.
    virtual Value k_fold_step(const Value& X, const Value& y, std::int64_t input_dim, std::int64_t n_classes,
                              const Value& k, const Value& seed) = 0;
    struct FoldSummary {
        double mean = 0.0, stdev = 0.0;
        std::string matrix_text, accuracies_text;  // str() of the matrix, repr() of the accuracies
    };
    virtual FoldSummary fold_summary(const Value& result) = 0;

protected:
    // The steps that reach into the pipeline's own parts (its vectoriser, its
    // model slots, the label map's extension): only the library's pipeline
    // trains over the link.
    [[noreturn]] static void only_own_pipeline() {
        throw TypeError("only the library's own pipeline trains through the pipeline link");
    }

public:
    // ---- the block form of predict_proba (_batch_predict_proba)
    // The memory gate's answer for each row of a block (model_memory_gate; the
    // pipeline's own gate reads its memory once for the block). The block form
    // asks it before anything else and reads none of its rows.
    virtual void ask_block_memory_gate(const BatchBlock& b) = 0;
    // The pipeline's class count as its _get_num_classes gives it (0 for none).
    virtual std::int64_t block_classes() = 0;
    // Per row, the probability gate's remembered row (model_probability_gate:
    // the first row of its answer), not `given` where it has none. A row that
    // holds no numbers keeps the error reading it raised, for where it is read.
    struct GateRow {
        bool given = false;
        std::vector<double> row;
        std::exception_ptr unreadable;
    };
    virtual std::vector<GateRow> block_probability_gate(const BatchBlock& b) = 0;
    // The attention classifier's prediction of the block's token ids
    // (model2.predict): its probability rows and its attention weights as it
    // gave them.
    struct BlockPrediction {
        Mat probs;
        Value attention;
    };
    virtual BlockPrediction block_attention_predict(const BatchBlock& b) = 0;
    // The answering dense network's (model3 once it exists, else mlp) rows of
    // the block's feature rows (forward).
    virtual Mat block_dense_forward(const BatchBlock& b) = 0;
    // Rows `rows` of the attention classifier's rows `probs`, each calibrated
    // (_calibrate_probs) toward its class in `classes` with its attention entry
    // and its token-id row of the block; in the order of `rows`.
    virtual std::vector<std::vector<double>> calibrate_block_rows(const Mat& probs, const Value& attention,
                                                                  const BatchBlock& b,
                                                                  const std::vector<std::int64_t>& rows,
                                                                  const std::vector<std::int64_t>& classes) = 0;
    // How many rows the block form saved to the probability memory
    // (_prob_save_count), its update, and the save of row k of a block with
    // its answer (modular_probability_saving, each as a 1-D row).
    virtual std::int64_t prob_save_count() = 0;
    virtual void set_prob_save_count(std::int64_t n) = 0;
    virtual void save_block_probability(const BatchBlock& b, std::int64_t k, const std::vector<double>& row) = 0;
    // Runs `write` as one write of the call: under a reading hold of the
    // pipeline, in its write section (one thread at a time among the readings).
    virtual void in_write_section(const std::function<void()>& write) = 0;
    // ---- the flows' shared steps (the regular flow and the simple pass)
    // Shows a flow's titles and label map on the pipeline (titles, labels), where
    // the steps it calls by name read them.
    virtual void show_flow_call(const Value& titles, const Value& label_map) = 0;
    // The class count of a label map (_get_num_classes(label_map=...)); 0 for None.
    virtual std::int64_t label_map_class_count(const Value& label_map) = 0;
    // The training hook over a flow's prepared rows (transformer_utilities).
    virtual void train_flow_rows(const FlowTraining& rows) = 0;
    // Grows the classifier's token table to the vocabulary (_sync_vocab_to_embedding,
    // when the pipeline has it).
    virtual void cover_vocabulary() = 0;
    // The attention input of feature rows (_features_to_sequence) and of
    // prepared texts (transformer_input_encoding), as the pipeline gives them.
    virtual Value rows_sequence(const Value& X) = 0;
    virtual Value input_encoding(const Value& datasets) = 0;
    // The probability prediction of a call's rows (predict_proba, type "Hybrid",
    // embedded), as the pipeline gives it.
    virtual Value hybrid_proba(const Value& input_ids, const Value& x) = 0;
    // Whether the cache holds label bins (false when it is None or empty), and
    // the recurrent model's rows for them: the first element of the ensemble's
    // _get_lstm_probs(input_ids, X, label_bins=cache["label_bins"]).
    virtual bool has_label_bins() = 0;
    virtual Value lstm_rows(const Value& input_ids, const Value& x) = 0;
    // data_preparation(titles, label_map): the prepared texts and their rows.
    virtual std::pair<Value, Value> data_preparation(const Value& titles, const Value& label_map) = 0;
    // The labels the rules give the prepared texts, in the label map's class
    // indices (the second element of mlp_training_features(rules, datasets, label_map=...)).
    virtual Value rule_labels(const Value& rules, const Value& datasets, const Value& label_map) = 0;
    // Whether labels are to be made one-hot (_validate_onehot).
    virtual bool one_hot_labels(const Value& y) = 0;
    // Host values as the flows read them: len(v) and str() of each element;
    // v[key] of a mapping and v[k] of a sequence; how a hybrid prediction's
    // answer reads; whether v is rows of probabilities (a list or array of two
    // axes, more than one column, floats), not class indices; the position of
    // each row's largest value (numpy's argmax over the rows of atleast_2d(v));
    // v's class indices as one flat array, and the first n of them; str(v.shape)
    // (nullopt without a shape) and its first entry (nullopt when it has none);
    // v as rows (a 1-D array as one row); zero rows (float64); the rows of v
    // (numpy's shape(v)[0]); whether n exceeds the largest label (numpy's
    // max(y)); labels k as rows of the n x n identity (numpy's indexing, with
    // its errors); a copy of an array; a value's numbers as a float64 matrix
    // (errors naming `what`) and rows made here as a host array.
    virtual std::size_t value_length(const Value& v) = 0;
    virtual std::vector<std::string> value_texts(const Value& v) = 0;
    virtual Value value_item(const Value& v, const char* key) = 0;
    virtual Value value_item(const Value& v, std::size_t k) = 0;
    virtual AnswerShape answer_shape(const Value& v) = 0;
    virtual bool holds_probability_rows(const Value& v) = 0;
    virtual Value argmax_rows(const Value& v) = 0;
    virtual FlatIndices flat_indices(const Value& v) = 0;
    virtual std::vector<std::int64_t> class_indices(const Value& array, std::size_t n) = 0;
    virtual std::optional<std::string> shape_text(const Value& v) = 0;
    virtual std::optional<std::int64_t> leading_size(const Value& v) = 0;
    virtual Value as_rows(const Value& v) = 0;
    virtual Value zero_rows(std::size_t rows, std::int64_t cols) = 0;
    virtual std::int64_t row_count(const Value& v) = 0;
    virtual bool below(const Value& y, std::int64_t n) = 0;
    virtual Value one_hot(const Value& y, std::int64_t n) = 0;
    virtual Value copy_of(const Value& v) = 0;
    virtual Mat value_matrix(const Value& v, const char* what) = 0;
    virtual Value matrix_value(const Mat& rows) = 0;

    // ---- the advanced cascade's request rows (roads/advanced_inputs.cpp)
    // Labels as numpy reads them (np.asarray): their dtype's kind and text,
    // their shape and their values, as float64 for a floating kind and as
    // int64 for booleans and integers (none for other kinds).
    struct LabelNumbers {
        char kind = 'O';
        std::string dtype_text;
        std::vector<std::int64_t> shape;
        std::vector<double> floats;
        std::vector<std::int64_t> ints;
    };
    virtual LabelNumbers label_numbers(const Value& y) = 0;

    // ---- the advanced cascade's verified answer (roads/advanced_verified.cpp)
    // The verified-answer cache's entry (accurate_cache_lookup.lookup(x_mlp=,
    // input_ids=)) for feature rows and token ids as the caller gave them, or
    // for their row `row` alone (token ids none stay none); none when it has no
    // answer.
    virtual Value verified_lookup(const Value& x_mlp, const Value& input_ids,
                                  std::optional<std::size_t> row = std::nullopt) = 0;
};
using PipelinePtr = std::shared_ptr<PipelineLink>;

// The pipeline, or the host's error for reading `attr` of a missing one
// ("'NoneType' object has no attribute 'attr'").
inline PipelinePtr need_pipeline(PipelinePtr p, std::string_view attr) {
    if (!p) throw no_attribute("NoneType", attr);
    return p;
}

// A component's pipeline, which the host may replace while calls run: each
// call takes its own reference first.
class PipelineSlot {
public:
    explicit PipelineSlot(PipelinePtr p = nullptr) : p_(std::move(p)) {}
    PipelinePtr get() const {
        std::lock_guard lk(mu_);
        return p_;
    }
    void set(PipelinePtr p) {
        std::lock_guard lk(mu_);
        p_ = std::move(p);
    }

private:
    mutable std::mutex mu_;
    PipelinePtr p_;
};

}  // namespace vk
