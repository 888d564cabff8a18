// predict_proba's single form, the hybrid judgement of one query: the
// probability memory first, then the attention classifier and the dense
// network side by side; rows of agreeing models get a confidence boost, rows
// they disagree on are recalibrated or handed to peer help; the dense
// network's row stands where it is surer; then the peer-needs row and the
// probability memory are written. The road reads beside other readings; what
// it writes (the agreement, the id list, peer help, the calibration, the
// peer-needs row and the memory) it writes in the call's write section.
// Plain C++ over the pipeline's port.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/array.hpp"
#include "core/call_context.hpp"
#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::roads {

struct ProbaQuery {
    Value input_ids, x;
    bool embedded = false;
    Value memory;  // the probability gate's answer (none: no answer)
    Value ids;     // the id list of the peer-needs row
};

struct ProbaAnswer {
    Value rows;                   // the answer as the road or the step that gave it made it
    bool two_d = false;           // a remembered answer, to be shown as rows of two axes
    bool missing_inputs = false;  // neither token ids nor feature rows: no answer
};

// The hybrid judgement of one query whose memory answer and id list are in `q`.
ProbaAnswer hybrid_single(PipelineLink& link, CallContext& ctx, const ProbaQuery& q);

// predict_proba: the probability memory, then by the query's form: the trained
// dense network alone (no token ids), the dense network when there is no
// attention classifier, the block form for many rows, the hybrid judgement
// (`hybrid`: the "Hybrid" type with the attention classifier in use) or the
// second dense network.
struct ProbaCall {
    Value input_ids, x, type;
    bool hybrid = false;
    bool embedded = false;
};
ProbaAnswer predict_proba(PipelineLink& link, CallContext& ctx, const ProbaCall& call);

// ---- the road's arithmetic, shared with the block form
// The index of the first maximum of each run of the last axis (a run holding
// NaN gives its first NaN), as numpy's argmax along the last axis.
std::vector<std::int64_t> classes_of(const NdArray& a);
// Element-wise agreement of two class lists; one class on a side is compared
// with every class of the other (numpy's allclose).
bool agree(const std::vector<double>& x, const std::vector<std::int64_t>& y);
// Rows of agreeing models: each row's class entry * 1.2, capped at 0.95, the
// row renormalised (rows past the classes are left alone).
void boost(NdArray& rows, const std::vector<std::int64_t>& classes);
// Per row, the dense network's row where it is surer of its class than the
// fused row is of its own; true when a row changed.
bool keep_surer(NdArray& rows, const NdArray& dense_rows);

// ---- the block form's arithmetic (_batch_predict_proba), over the rows of
// the attention classifier (`trans`) and the dense network (`dense`) for the
// block's n fresh rows. Row k reads row min(k, rows - 1) of each; a row's
// class is its first maximum, one past the `classes` counting as class 0.
struct BlockJudgement {
    std::vector<std::int64_t> dense_class;  // per fresh row
    std::vector<char> agree;                // the two classes are one
    // Where they agree, the attention row boosted: its class entry * 1.2,
    // capped at 0.95, the row divided by its sum (unless that is 1e-8 or
    // less); empty where they do not (the calibration's rows).
    std::vector<std::vector<double>> rows;
};
// IndexError when either model gave no row.
BlockJudgement judge_block(const Eigen::Ref<const Mat>& trans, const Eigen::Ref<const Mat>& dense, std::int64_t classes,
                           std::int64_t n);
// Per fresh row, the dense network's row where its maximum over the classes
// both rows have is above the fused row's: cut to the classes (summed to 1
// again when the network has more) or padded with zeros.
void keep_surer_dense(std::vector<std::vector<double>>& rows, const Eigen::Ref<const Mat>& dense, std::int64_t classes);

// The block form itself: per row the probability memory's row, the fresh rows
// from one prediction of each model, judged as above (the disagreeing ones
// calibrated through the pipeline's calibration) and the first one saved to the
// probability memory while fewer than two were saved that way; rows x classes.
// nullopt when the fresh rows' pass failed (its error printed).
std::optional<Mat> block_proba(PipelineLink& link, const BatchBlock& b);

}  // namespace vk::roads
