// The advanced cascade's fallback and guarded finish. An ordinary error of
// any stage hands the call to the regular flow (its own errors leave the call
// without an answer). The finish: the result display of the call's
// records and the choice of the final label, the dense network's evaluation
// on the call's labelled rows, and the cleaning of the pipeline's run-time
// cache. Each step's ordinary error is reported (with its traceback) and the
// next step runs. Plain C++; the steps are reached through FinishHost, whose
// errors leave as the host's errors in their C++ form (their tracebacks are
// the host's own).
#pragma once
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "core/error_policy.hpp"


namespace vk::roads {

struct FinishHost {
    virtual ~FinishHost() = default;
    // The records' result display (display_hybrid_results): how many answers,
    // and how many second opinions, were right.
    virtual std::pair<std::int64_t, std::int64_t> display_counts() = 0;
    // The final label chosen between the decision and the second opinion, given those counts.
    virtual void choose_final(std::int64_t correct, std::int64_t sec_correct) = 0;
    // The dense network's evaluation on the call's rows and labels.
    virtual void evaluate_dense() = 0;
    // The pipeline's run-time cache emptied (PipelineLink::clear_run_cache).
    virtual void clear_cache() = 0;
};

struct FinishCall {
    // The records are shown (a titled call with records that did not fall
    // back: the regular flow has shown its own records and fed the cache
    // and the tallies itself).
    bool show_records = false;
    bool has_rows = false;  // the call has feature rows and labels
};

void finish(FinishHost& h, const FinishCall& c);

// The fallback's steps over the call's host objects (errors in their C++ form, as above).
struct FallbackHost {
    virtual ~FallbackHost() = default;
    // A pass still running aside ends (before the regular flow asks the classifier).
    virtual void end_aside() = 0;
    // The titles and label map the call took, shown on the pipeline (before the
    // regular flow, which shows its own).
    virtual void show_call_values() = 0;
    // The regular flow over the call's titles, label map, rules and rows: its
    // records and its first record's label and confidence become the answer.
    virtual void regular() = 0;
    // No records, no label, confidence 0.
    virtual void no_answer() = 0;
};

// Reports the stage's error `e` with its traceback and falls back to the regular flow.
void regular_fallback(FallbackHost& h, const std::exception& e);

// Prints `prefix` and the failure's text, then its traceback.
void report_failure(std::string_view prefix, const Failure& f);

}  // namespace vk::roads
