// The single roads besides predict_proba, plain C++ over the pipeline's port:
// hybrid_prediction's single form (the remembered answer when the last
// probability judgement found both models agreeing on this query, else the
// weighted ensemble, whose rows the prediction memory then keeps) and
// mlp_predict (the trained dense network's probability rows for texts, their
// TF-IDF rows under the vectoriser as fitted, a vectoriser never fitted being
// fitted on these texts first, or for feature rows as given).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/call_context.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::roads {

// The library's dense network about to answer must have been trained: an
// empty or never-trained one would answer near-uniform rows as if it knew.
// (A network of another class is the host's own business.)
void require_trained_dense(PipelineLink& link);

struct MlpCall {
    Value given;        // a list of texts, or feature rows as the caller gave them
    bool texts = false;
};
Value mlp_predict(PipelineLink& link, CallContext& ctx, const MlpCall& call);

// The ensemble method: "dynamic" for an autonomous pipeline, else asked at the console.
std::string ensemble_method(PipelineLink& link);

struct HybridCall {
    Value input_ids, x, y, embedded;
};
Value hybrid_single(PipelineLink& link, CallContext& ctx, const HybridCall& call);

// What hybrid_prediction asks of the host side of its call besides the link:
// the labels and feature rows its rules give its dataset, its token ids as an
// array, their shape and the block form for a query of many rows.
struct HybridEntry {
    virtual ~HybridEntry() = default;
    // Whether the pipeline makes feature rows with its own feature_generation.
    virtual bool own_feature_generation() = 0;
    // The labels the rules give the dataset (mlp_training_features(...)[1]),
    // without making feature rows.
    virtual Value rule_labels() = 0;
    // The feature rows and the labels of the dataset under the rules
    // (feature_generation), each only when wanted (none otherwise).
    virtual std::pair<Value, Value> features(bool want_rows, bool want_labels) = 0;
    // The token ids as the models take them (a list as an array).
    virtual Value query_ids() = 0;
    // Reads the shape of the token ids: the dataset's texts become the
    // explanations' texts for the rest of the call when they are one per row;
    // gives the row count of token ids of two axes (nullopt otherwise).
    virtual std::optional<std::int64_t> note_query(const Value& ids) = 0;
    // The block form (_batch_hybrid_prediction) of a query of many rows.
    virtual Value block_answer(const Value& ids, const Value& x, const Value& y) = 0;
};

// hybrid_prediction: the feature rows and labels the call did not give (the
// labels alone from the rules when only they are missing and the pipeline's
// own feature generation serves, which would refit the vectoriser the trained
// dense network reads), then the block form for many rows, else the single form.
struct HybridEntryCall {
    Value x, y, embedded;
};
Value hybrid_prediction(PipelineLink& link, HybridEntry& host, CallContext& ctx, const HybridEntryCall& call);

}  // namespace vk::roads
