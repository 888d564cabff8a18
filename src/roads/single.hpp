// The single roads besides predict_proba, plain C++ over the pipeline's port:
// hybrid_prediction's single form (the remembered answer when the last
// probability judgement found both models agreeing on this query, else the
// weighted ensemble, whose rows the prediction memory then keeps) and
// mlp_predict (the trained dense network's probability rows for texts, their
// TF-IDF rows under the vectoriser as fitted, a vectoriser never fitted being
// fitted on these texts first, or for feature rows as given).
#pragma once
#include <string>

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

}  // namespace vk::roads
