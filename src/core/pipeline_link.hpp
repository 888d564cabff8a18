// What the rest of the system needs of the pipeline that owns it. Components
// keep a PipelinePtr and call through it; they never look up host attributes
// themselves. The binding layer implements it over a host pipeline object,
// reading each attribute at the moment of use (src/core/host/pipeline_host.hpp);
// the native pipeline implements it directly. Later components add what they
// need here, in one place.
#pragma once
#include <cstdint>
#include <memory>

#include "core/array.hpp"
#include "core/value.hpp"

namespace vk {

class Transformer;
namespace lstm {
class LSTMNetwork;
class LSTMEngine;
}  // namespace lstm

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
};
using PipelinePtr = std::shared_ptr<PipelineLink>;

}  // namespace vk
