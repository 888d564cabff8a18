// The advanced cascade's vote stage after the per-sample records are voted
// on: without the ensemble road, the results are shown and the vote is
// announced as the answer; with it, a vote both models agree on with a sure,
// known label settles the answer, and any other goes on to the decision chain
// (with the disagreement between the models told). Plain C++ over the
// pipeline's port; the records' host form and the result display are the
// caller's.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/call_context.hpp"
#include "core/pipeline_link.hpp"
#include "prediction/advanced.hpp"

namespace vk::roads {

struct VoteStage {
    const prediction::advanced::Vote* vote = nullptr;
    const std::vector<prediction::advanced::Record>* records = nullptr;
    bool need_ensemble = false;
    bool has_titles = false;
    // Whether the attention classifier takes part in this call.
    std::function<bool()> transformer_in_use;
    // The result display of the records (titled calls only).
    std::function<void()> show_results;
};

enum class VoteEnd {
    Announced,  // the vote is the answer (no ensemble road)
    Agreed,     // both models agree on a sure, known label: the answer
    Undecided,  // the decision chain decides
};

struct VoteResult {
    VoteEnd end = VoteEnd::Undecided;
    bool unknown = false;       // the vote named no known class (announced as "Unknown")
    bool disagreement = false;  // Undecided: the models disagree
};

// The models' agreement the call's hybrid probabilities left is read once
// into ctx.agreement.
VoteResult vote_stage(PipelineLink& link, CallContext& ctx, const VoteStage& s);

// ---- the titled records' result display, written from the native records
// Whether the manager's own display of titled records can be written from
// the records alone: titled records with text labels (the caller tells that
// there is one per title, that no title has an expected label and that no
// ranked lists are shown: nothing to confirm, none to charge).
bool display_from_records(const std::vector<prediction::advanced::Record>& records);
// The display's lines, as the manager's display_hybrid_results writes them
// for such records (`titles`: each title's text).
std::string display_lines(const std::vector<prediction::advanced::Record>& records,
                          const std::vector<std::string>& titles);

}  // namespace vk::roads
