// The batch road: a batch's token-id rows and feature rows predicted chunk by
// chunk, and one chunk answered from the prediction memory first, then by one
// pass of each model over its fresh rows. Plain C++ over the pipeline link;
// the texts of the rows travel in the call's context to the explanations.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/call_context.hpp"
#include "core/pipeline_link.hpp"

namespace vk::roads {

// Rows begin..end of a batch whose chunk failed with `error` (they hold NaN).
struct FailedRows {
    std::int64_t begin = 0, end = 0;
    std::exception_ptr error;
};

struct BatchAnswer {
    Mat rows;  // samples x classes
    std::vector<FailedRows> failed;
};

// The class count; a pipeline that has none cannot predict ("[!] num_classes
// unavailable in <where> ...").
std::int64_t classes_for(PipelineLink& link, const char* where);
// The same for a class count the caller read.
std::int64_t classes_for(std::int64_t count, const char* where);

// The batch's rows, chunk by chunk: chunks of `chunk_size` rows (nullopt: the
// size the pipeline picks from free memory), each answered by the pipeline's
// chunk step; a failed chunk's rows are NaN and its error is kept with them.
// Prints the batch's size line, and the progress lines when `progress` (each
// chunk's through `inline_print`, which writes without a line end).
// ctx.texts, when given, holds the text of each row of the batch.
BatchAnswer predict_in_chunks(PipelineLink& link, const BatchBlock& batch, std::optional<std::int64_t> chunk_size,
                              bool progress, CallContext& ctx,
                              const std::function<void(const std::string&)>& inline_print);

// One chunk: remembered rows from the prediction memory, the fresh rows from
// one pass of each model (per row the surer of the dense network and the
// attention classifier, the weak rows alone through the block probability
// road; the weighted ensemble for a chunk of more than 100 rows), and the first
// fresh row saved to the prediction memory. Sets ctx.performance_result when
// the dense network ran.
Mat chunk_rows(PipelineLink& link, const BatchBlock& chunk, CallContext& ctx);

// The block form of the hybrid prediction: remembered rows from the prediction
// memory, the fresh rows from the weighted ensemble for a block of more than
// 100 rows, else per row the surer of the dense network (given the block's
// label rows) and the attention classifier (embedded as `embedded` asks), the
// weak rows alone through the ensemble; the first fresh row saved to the
// prediction memory while fewer than two were saved that way. ctx.texts, when
// given, holds the text of each row, for the ensemble's explanations.
Mat hybrid_block_rows(PipelineLink& link, const BatchBlock& block, bool embedded, CallContext& ctx);

// Token-id rows and feature rows describe the same texts, row i of each the
// same text: a block of one cut by the other's positions would pair a text
// with another's row, or fail half-way with an indexing error.
void require_same_rows(const BatchBlock& b, const char* where);

// What the request of row i of a batch receives: the error of the failed chunk
// that holds the row (the last one listed), null when none does.
std::exception_ptr chunk_error(const std::vector<FailedRows>& failed, std::int64_t i);
// A row of w numbers as a request's answer: nullopt when every entry is NaN
// (its chunk gave no prediction); else the index of its first maximum and that
// maximum (index -1 for a row of no entries).
struct RowAnswer {
    std::int64_t best = -1;
    double confidence = 0.0;
};
std::optional<RowAnswer> row_answer(const double* d, std::int64_t w);

// A chunk size of 8 to 64 rows from a tenth of the available memory, given the
// bytes of one row of token ids and features (32 when it cannot be told).
std::int64_t chunk_size_for(double row_bytes);

}  // namespace vk::roads
