// The pipeline link over a host pipeline object: every call reads the host
// attribute it needs at that moment (taking the GIL), so a pipeline the host
// builds up or changes later is always seen as it is now.
#pragma once
#include <pybind11/pybind11.h>

#include "core/host/gc.hpp"
#include "core/host/host.hpp"
#include "core/host/tfidf_host.hpp"
#include "core/pipeline_link.hpp"

namespace vk::host {
namespace py = pybind11;

// The link for a host object: the native pipeline's own link for one of its
// objects (see set_native_pipeline_links), else a link that holds the object
// and reads its attributes. None gives an empty link.
PipelinePtr pipeline_link(py::object pipeline);
// The host object behind a link (None for an empty one, or once it is gone).
py::object pipeline_object(const PipelinePtr& link);
// The reference a host link holds to its pipeline, for an owner's cycle-collector
// traverse (null for an empty or native link).
const HostRef* pipeline_ref(const PipelinePtr& link);
// An owner's cycle-collector traverse reports its pipeline with this, given a
// copy of the owner's own link: the pipeline counts as the owner's while no one
// but the owner and this copy holds the link.
void visit_pipeline(GcVisit& visit, const PipelinePtr& copy);

// The native pipeline's hook: given a host object, its own link when the object
// is one of its instances, else null.
using NativeLinks = PipelinePtr (*)(py::handle obj);
void set_native_pipeline_links(NativeLinks f);

// Every operation read from the host object that object() gives, with the GIL.
// A derived link decides how it holds the object and may serve some
// operations natively.
class HostPipelineLink : public PipelineLink {
public:
    // The host pipeline now (None once it is gone).
    virtual py::object object() const = 0;

    double qvr(const NdArray& x) override;
    double confidence_threshold() override;
    std::int64_t num_classes() override;
    std::shared_ptr<Transformer> model2() override;
    std::shared_ptr<lstm::LSTMNetwork> network_model() override;
    std::shared_ptr<lstm::LSTMEngine> lstm_engine() override;
    Value sanitize_for_storage(const Value& v) override;
    double transformer_qvr(const Value& ids) override;
    AttentionPass transformer_forward(const Value& ids, double qvr, bool embedded) override;
    std::int64_t transformer_classes() override;
    std::optional<double> transformer_attention_quality(const NdArray& attn) override;
    Mat dense_forward(const Value& x, const Value& y) override;
    double dense_mean_pred_counts() override;
    Mat second_dense_forward(const Value& x) override;
    std::optional<double> lstm_residual_std() override;
    LstmReading lstm_predict(const Mat& row, const Value& bins) override;
    std::optional<Value> cached(std::string_view key) override;
    std::optional<std::vector<Value>> texts() override;
    bool show_explainability_details() override;
    std::optional<Value> label_of(std::int64_t cls) override;
    double cosine_similarity(const Value& a, const Value& b) override;
    double anisotropy(const NdArray& x) override;
    bool agreement() override;
    double final_conf_score() override;
    void set_final_conf_score(double v) override;
    double temperature() override;
    std::string memory_name() override;
    std::shared_ptr<store::ModelStorage> storage() override;
    Mat safe_to_2d_float(const Value& x) override;
    Mat safe_to_2d_float(const TypedVec& x) override;
    double cosine_robust_similarity(const NdArray& a, const NdArray& b) override;
    bool use_transformer() override;
    bool has_attention_classifier() override;
    double performance_result() override;
    bool has_anisotropy_measurement() override;
    TextFeatures tfidf_features(const Value& text, std::size_t max_terms) override;
    double error_decay() override;
    NdArray calibrate_probs(const NdView& probs, const ClassTargets& target, const Value& attn_weights,
                            const Value& input_ids) override;
    double dense_mean_error_counts() override;
    void add_verified(const Value& x_mlp, const Value& input_ids, const Value& prediction, const Value& confidence,
                      const Value& index, const std::string& source) override;
    Value memory() override;
    std::optional<std::string> memory_entry_refusal(const std::string& key, const Value& entry) override;
    // The batch road: each step through the host object's method or slot of its name.
    BatchBlock block_rows(const BatchBlock& b, std::int64_t begin, std::int64_t end) override;
    BatchBlock block_rows_at(const BatchBlock& b, const std::vector<std::int64_t>& rows) override;
    std::int64_t batch_chunk_size(const BatchBlock& b) override;
    Mat batch_chunk(const BatchBlock& chunk, CallContext& ctx) override;
    std::vector<std::optional<std::vector<double>>> batch_memory_gate(const BatchBlock& b) override;
    Mat batch_dense_rows(const BatchBlock& b, double& performance) override;
    std::optional<Mat> batch_attention_rows(const BatchBlock& b, bool retry, bool& retried) override;
    Mat batch_ensemble_rows(const BatchBlock& b, std::int64_t classes, bool embedded, const CallContext& ctx) override;
    std::optional<Mat> batch_block_proba(const BatchBlock& b) override;
    void save_batch_prediction(const BatchBlock& b, std::int64_t k, const std::vector<double>& row) override;
    Mat batch_labelled_dense_rows(const BatchBlock& b, std::int64_t classes) override;
    std::int64_t cache_save_count() override;
    void set_cache_save_count(std::int64_t n) override;

    // ---- the flows
    std::vector<Value> knn_settings() override;
    void ensure_attention_classifier(const std::vector<Value>& settings, std::int64_t num_classes) override;
    Value new_knn_classifier(const std::vector<Value>& settings, std::int64_t num_classes, const Value& metric) override;
    Value features_to_sequence(const Mat& rows) override;
    Value training_epochs() override;
    std::pair<Value, Value> knn_train(const Value& model, const Value& seq, const Mat& targets,
                                      const KnnTraining& how) override;
    KnnPass knn_forward(const Value& model, const Value& seq, double qvr) override;
    Mat probability_rows(const Value& probs, const char* what) override;
    bool holds_nothing(const Value& v) override;
    Value hybrid_prediction(const HybridArgs& args, bool use_embedded) override;

    // ---- the single roads
    NdArray numbers(const Value& v, const char* what) override;
    Value probability_gate(const Value& input_ids, const Value& x) override;
    bool own_probability_gate() override;
    Value id_list() override;
    SinglePass attention_predict(const Value& input_ids, bool embedded) override;
    NdArray dense_rows(const Value& x) override;
    Value peer_help(const Value& probs, const Value& attention, const Value& input_ids, bool agreement) override;
    Value calibrate_rows(const Value& probs, const std::vector<std::int64_t>& classes, const Value& attention,
                         const Value& input_ids) override;
    void note_agreement(bool agreement, const Value& input_ids, double threshold_by) override;
    bool autonomous() override;
    void save_peer_needs(const Value& record, const NdArray& dense_rows, const Value& ids) override;
    void save_probabilities(const Value& input_ids, const Value& x, const Value& probs) override;
    Value rows_value(const NdArray& rows) override;
    void query_qvr(const Value& input_ids) override;
    std::optional<std::int64_t> query_rows(const Value& input_ids) override;
    bool has_attention() override;
    Value batch_proba(const Value& input_ids, const Value& x, const Value& type) override;
    Value trained_dense_answer(const Value& x) override;
    Value mlp_answer(const Value& x) override;
    std::optional<std::string> untrained_dense_network() override;
    bool vectoriser_fitted() override;
    void fit_vectoriser(const Value& texts) override;
    Value tfidf_rows(const Value& texts) override;
    Value dense_prediction(const Value& rows) override;
    Value memory_gate(const Value& input_ids, const Value& x) override;
    bool agreed_on(const Value& input_ids) override;
    void set_autonomous() override;
    Value ensemble_rows(const Value& input_ids, const Value& x, const Value& y, const std::string& method,
                        const Value& embedded) override;
    void save_predictions(const Value& input_ids, const Value& x, const Value& rows) override;

    // ---- the advanced cascade's decision chain
    double peer_assistance_threshold() override;
    Value peer_menu(const Value& probs, const Value& attention, const Value& input_ids, const Value& agreement) override;
    Value device_peer_output(const Value& probs, const Value& attention, const Value& input_ids,
                             const Value& agreement) override;
    double anisotropy_of(const Value& x) override;
    // ---- the training road: each step through the host object's method or attribute of its name
    Value training_label_map(const Value& given) override;
    Value encoded_targets(const Value& datasets) override;
    std::vector<std::pair<std::int64_t, std::int64_t>> class_moves(const Value& label_map) override;
    std::int64_t label_map_width(const Value& label_map) override;
    std::vector<std::string> label_map_classes(const Value& label_map) override;
    std::optional<std::vector<std::string>> reverse_map_classes() override;
    void name_classes_by(const Value& label_map) override;
    Value sanitize_string_chars(const Value& v) override;
    void text_encoder(const Value& datasets) override;
    Value sequence_encoding(const Value& datasets, const Value& label_map, std::int64_t max_len) override;
    Value features_sequence(const Value& X, std::int64_t d_model) override;
    bool training_necessary_condition(const Value& sequences, const Value& X_raw) override;
    double training_anisotropy(const Value& x) override;
    double qvr_of(const Value& x) override;
    // the training gate
    bool close_cached_answer(const Value& x, const Value& input_ids) override;
    std::vector<Value> mlp_training_features(const Value& rules, const Value& datasets, const Value& label_map) override;
    Value refit_sparse_data(const Value& X, const Value& texts) override;
    Value transformer_pooled_features(const Value& sequences) override;
    Value shape_adaptation(const Value& X, std::int64_t input_dim) override;
    void initialize_model(const Value& X, const Value& input_dim, std::int64_t n_classes) override;
    void lstm_setup_inference(const Value& X, const Value& y, const Value& input_ids) override;
    std::int64_t num_classes_for(const Value& label_map) override;
    std::pair<bool, std::string> should_train_transformer(const Value& sequences, const Value& X_raw,
                                                          const Value& ram_headroom_mb) override;
    std::optional<std::vector<EncodedText>> encode_dataset_texts(const Value& datasets) override;
    double attention_classifier_lr() override;
    void train_attention_classifier(const Value& x, const Value& targets, std::int64_t epochs, const std::string& mode,
                                    double lr, bool embedded, const Value& batch_size) override;
    void train_host_dense_network(const Value& X, const Value& y, const Value& X_val, const Value& y_val,
                                  std::int64_t epochs, double lr, const Value& max_samples) override;
    bool load_pipeline_weights() override;
    void save_pipeline_weights() override;
    std::optional<std::string> memory_name_text() override;
    std::string memory_name_repr() override;
    std::string quoted(const std::string& text) override;
    std::int64_t length_of(const Value& v) override;
    std::vector<std::int64_t> shape_of(const Value& v) override;
    std::int64_t atleast_1d_rows(const Value& v) override;
    std::int64_t int_of(const Value& v, const char* what) override;
    double float_of(const Value& v, const char* what) override;
    std::string item_text(const Value& v, std::int64_t i) override;
    bool first_is_text(const Value& v) override;
    bool same_object(const Value& a, const Value& b) override;
    std::int64_t class_count(const Value& y) override;
    Value provided_rows(const Value& v) override;
    Value array_copy(const Value& v) override;
    Value int64_rows(const std::vector<Value>& rows) override;
    Mat float_rows(const Value& v) override;
    NdArray float64_array(const Value& v) override;
    Mat matrix(const Value& v, const char* what) override;
    std::optional<std::vector<double>> label_values(const Value& y) override;
    std::optional<Mat> numeric_rows(const Value& v, std::optional<std::int64_t> rows) override;
    std::string str_of(const Value& v) override;
    Value as_array(const Value& v) override;
    double max_value(const Value& v) override;
    // ---- the dense network's evaluation
    Value dense_folds(const Value& X, const Value& y, const Value& k, const Value& seed) override;
    std::optional<std::vector<Value>> next_fold(const Value& folds) override;
    void train_host_dense_fold(const Value& X, const Value& y, std::int64_t epochs, double lr) override;
    std::vector<std::int64_t> dense_confusion_matrix(const Value& y_true, const Value& y_pred,
                                                     std::int64_t n_classes) override;
    void log_diagnostic(const Value& recorder, const std::string& name, double value,
                        std::optional<std::int64_t> step) override;
    bool onehot_needed(const Value& y) override;
    Value k_fold_step(const Value& X, const Value& y, std::int64_t input_dim, std::int64_t n_classes, const Value& k,
                      const Value& seed) override;
    FoldSummary fold_summary(const Value& result) override;
    // ---- the block form of predict_proba: each step through the host object's method or attribute of its name
    void ask_block_memory_gate(const BatchBlock& b) override;
    std::int64_t block_classes() override;
    std::vector<GateRow> block_probability_gate(const BatchBlock& b) override;
    BlockPrediction block_attention_predict(const BatchBlock& b) override;
    Mat block_dense_forward(const BatchBlock& b) override;
    std::vector<std::vector<double>> calibrate_block_rows(const Mat& probs, const Value& attention, const BatchBlock& b,
                                                          const std::vector<std::int64_t>& rows,
                                                          const std::vector<std::int64_t>& classes) override;
    std::int64_t prob_save_count() override;
    void set_prob_save_count(std::int64_t n) override;
    void save_block_probability(const BatchBlock& b, std::int64_t k, const std::vector<double>& row) override;
    void in_write_section(const std::function<void()>& write) override;
    // ---- the flows' shared steps
    void show_flow_call(const Value& titles, const Value& label_map) override;
    std::int64_t label_map_class_count(const Value& label_map) override;
    void train_flow_rows(const FlowTraining& rows) override;
    void cover_vocabulary() override;
    Value rows_sequence(const Value& X) override;
    Value input_encoding(const Value& datasets) override;
    Value hybrid_proba(const Value& input_ids, const Value& x) override;
    bool has_label_bins() override;
    Value lstm_rows(const Value& input_ids, const Value& x) override;
    std::pair<Value, Value> data_preparation(const Value& titles, const Value& label_map) override;
    Value rule_labels(const Value& rules, const Value& datasets, const Value& label_map) override;
    bool one_hot_labels(const Value& y) override;
    std::size_t value_length(const Value& v) override;
    std::vector<std::string> value_texts(const Value& v) override;
    Value value_item(const Value& v, const char* key) override;
    Value value_item(const Value& v, std::size_t k) override;
    AnswerShape answer_shape(const Value& v) override;
    bool holds_probability_rows(const Value& v) override;
    Value argmax_rows(const Value& v) override;
    FlatIndices flat_indices(const Value& v) override;
    std::vector<std::int64_t> class_indices(const Value& array, std::size_t n) override;
    std::optional<std::string> shape_text(const Value& v) override;
    std::optional<std::int64_t> leading_size(const Value& v) override;
    Value as_rows(const Value& v) override;
    Value zero_rows(std::size_t rows, std::int64_t cols) override;
    std::int64_t row_count(const Value& v) override;
    bool below(const Value& y, std::int64_t n) override;
    Value one_hot(const Value& y, std::int64_t n) override;
    Value copy_of(const Value& v) override;
    Mat value_matrix(const Value& v, const char* what) override;
    Value matrix_value(const Mat& rows) override;
    // the advanced cascade's request rows
    LabelNumbers label_numbers(const Value& y) override;
    // the advanced cascade's verified answer
    Value verified_lookup(const Value& x_mlp, const Value& input_ids, std::optional<std::size_t> row) override;

protected:
    template <class F> auto with_pipeline(F&& f) {
        return with_gil([&] { return f(object()); });
    }
    // The model an attribute holds now (null for None).
    template <class M> std::shared_ptr<M> model(const char* attr, const char* kind);

private:
    SklearnTfidfRows sklearn_rows_;  // used under the GIL

    // Two values from a result the host would unpack as `a, b = r`.
    static std::pair<py::object, py::object> unpack2(py::handle r);
    static py::object last_item(py::handle seq);
};

// The batch road's conversions, shared with the native link (GIL held): a
// block of probability rows as a matrix (a 1-D block is one row; ValueError
// "expected a block of probability rows, got N dimensions" beyond two axes);
// each entry of a gate's answer list flattened, nullopt for None; the rows of
// a model-input block at the given positions; a block's number of rows.
Mat probability_block(py::handle v);
std::vector<std::optional<std::vector<double>>> flat_rows(py::handle answers);
py::object rows_at(py::handle a, const std::vector<std::int64_t>& rows);
// The dense network's rows of a block and its performance score; the attention
// classifier's rows (see PipelineLink::batch_attention_rows); the ensemble's
// rows with `texts` (None: the pipeline's own) for its explanations.
Mat dense_block_rows(py::handle dense, py::handle X, double& performance);
Mat labelled_dense_block_rows(py::handle dense, const BatchBlock& b, std::int64_t classes);
Mat attention_block_rows(py::handle model2, py::handle ids, bool retry, bool& retried);
Mat ensemble_block_rows(py::handle ensemble, py::handle ids, py::handle X, std::int64_t classes, bool embedded,
                        const CallContext& ctx);

// The block form of predict_proba's conversions, shared with the native link
// (GIL held): a gate's answer for each row of a block (gate(ids[i:i+1],
// X[i:i+1])); each answer's first row as a private 1-D copy (None stays None);
// each answer's first row as the block form reads it (see
// PipelineLink::GateRow); the attention classifier's prediction of a block;
// row k of `probs` (no row past its end) calibrated toward class `cls` by
// `calibrate` with the attention entry and token-id row k, its first row.
py::list per_row_answers(py::handle gate, py::handle ids, py::handle X);
py::list first_row_copies(py::handle answers);
std::vector<PipelineLink::GateRow> gate_first_rows(py::handle answers);
PipelineLink::BlockPrediction block_prediction(py::handle model2, py::handle ids);
std::vector<double> calibrated_row(py::handle calibrate, const Mat& probs, std::int64_t k, std::int64_t cls,
                                   py::handle attention, py::handle ids);

// The texts of the rows a batch road hands the ensemble, for the explanation
// step of that one call on this thread, in place of the pipeline's `texts`
// (which hold the whole batch, when the ensemble gets only the rows the
// memory did not answer). Made and ended with the GIL held.
// A host value as the single roads carry it: None as an empty value, anything
// else as the host's own object.
Value kept(py::object o);
// The same for an argument as a binding receives it (the training bindings).
inline Value kept(py::handle h) { return kept(py::reinterpret_borrow<py::object>(h)); }
// The dense network's rows as rows of two axes (ValueError for another rank).
NdArray two_axes(NdArray rows);

class ExplainedTexts {
public:
    explicit ExplainedTexts(py::object texts);
    ~ExplainedTexts();
    ExplainedTexts(const ExplainedTexts&) = delete;
    ExplainedTexts& operator=(const ExplainedTexts&) = delete;
    // The texts of the innermost scope on this thread; None outside any (and in
    // a scope opened with None, until a text list is noted in it).
    static py::object current();
    // Whether a scope is open on this thread: a call is running whose texts
    // (if it has any) the scope holds. Inside one, the pipeline's `texts` are
    // another call's, never this one's.
    static bool open();
    // A flow's texts, as it also leaves them on the pipeline: they become the
    // innermost open scope's, so that the flow's explanations read its own texts
    // while another thread's flow writes the pipeline's. Nothing outside a scope.
    static void note(py::object texts);

private:
    py::object texts_;
    PyObject* previous_;
    ExplainedTexts* outer_;
};

}  // namespace vk::host
