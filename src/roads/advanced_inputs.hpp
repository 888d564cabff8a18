// The advanced cascade's request rows: a request's feature rows and labels
// split into training and validation parts (the manager's split), labels that
// are class indices made one-hot over the label map's classes, and the rows
// standardised with the training rows' statistics, summed in the order numpy
// sums them so that the numbers are the ones numpy gives. Titles given with
// their rows keep every row (title i on row i); without titles the validation
// rows are predicted. Plain C++; the host values are read and made through the
// pipeline link.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "roads/flow_steps.hpp"

namespace vk::roads {

// The line printed before the request's rows are read.
extern const char* const kProcessingRowsLine;

// A request's titles, label map and rows (X and y as the binding read their
// text form), the class count so far; then the parts the prediction reads.
struct RequestRows {
    Value titles, label_map, X, y;
    std::int64_t num_classes = 0;
    Value X_train, X_val, y_train, y_val;
};

void request_rows(PipelineLink& pipe, FlowHost& manager, RequestRows& r);

// The training step's targets: labels given as class indices of one axis go
// as one-hot rows over the label map's classes (at least); any other labels as
// they are.
Value training_targets(PipelineLink& pipe, const Value& y_train, const Value& label_map);

}  // namespace vk::roads
