// What one prediction call hands from step to step: the values a road used to
// leave on the shared pipeline for its next step to read (the batch's texts,
// the titles and label map of a flow, the models' agreement, the calibration
// temperature, the performance score and the final confidence of the
// explanations). A road makes one context per call, passes it down by
// reference and reads it back with the result, so two calls on one pipeline,
// on one thread after another or on two threads at once, never see each
// other's values. Where the pipeline shows such a value as an attribute, the
// road writes the call's value there once, at the end of the call.
#pragma once
#include <optional>
#include <vector>

#include "core/value.hpp"

namespace vk {

struct CallContext {
    // The texts of the rows the call predicts, row i the text of row i (absent
    // when the caller gave feature rows without their texts).
    std::optional<std::vector<Value>> texts;
    // A flow's titles and label map, as the caller gave them.
    std::optional<std::vector<Value>> titles;
    std::optional<Value> labels;
    // Whether the models agreed on the call's query.
    std::optional<bool> agreement;
    // The calibration temperature the call's rows were scaled with.
    std::optional<double> temperature;
    // The dense network's performance score read for the call.
    std::optional<double> performance_result;
    // The final confidence the call's explanation worked out.
    std::optional<double> final_conf_score;
};

}  // namespace vk
