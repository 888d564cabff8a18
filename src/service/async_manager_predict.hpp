// The prediction entry points of PipelineAsyncManager, their plain C++ half:
// the timed work on the manager's loop (text road and advanced road), the
// blocking bridges, the attempts of one synchronous request with its
// statistics and audit events, the capacity test, and the queued road's
// hand-over and completion.
//
// The pipeline, the agent and the prediction manager are host collaborators
// reached through one port the binding implements (PredictPort). Nothing here
// holds a C++ mutex while the port, a callback or the console is called.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "service/async_manager.hpp"

namespace vk::service {

// Work that one attempt starts: begin(done) starts it and returns its cancel
// hook; done is called once, on any thread, without the GIL.
using PredictWork = std::function<CancelFn(Done)>;

// The parts of an advanced request.
struct AdvancedRequest {
    Value test_titles, label_map, rules, X, y;
    Value agent_id;  // none: the agent layer's default
    bool use_transformer = false;
};

// The manager's host collaborators, implemented by the binding. Each call
// takes the GIL itself when it needs it.
class PredictPort {
public:
    virtual ~PredictPort() = default;
    // The text road for one input: the pipeline's predict_async_await (its own
    // limits inside), decided now (the library's pipeline natively).
    virtual PredictWork text_work(const Value& input) = 0;
    // ensure_autonomous and text_work in one step.
    virtual PredictWork prepare_text(const Value& input) = 0;
    // The advanced road: the agent's request_advanced_prediction_async with the
    // manager's prediction manager, given `timeout`, on the agent's local road
    // (agent id "local", whatever the request names), whose answer is the
    // advanced prediction's triple. TypeError when the parts
    // do not have their types (lists and a dictionary).
    virtual PredictWork advanced_work(const AdvancedRequest& r, double timeout) = 0;
    // Whether an advanced answer is the agent layer's failure answer (a
    // mapping whose "prediction" and "result" are both none).
    virtual bool failed_answer(const Value& answer) = 0;
    // Puts the pipeline in unattended mode before it predicts (once).
    virtual void ensure_autonomous() = 0;
};

// "[-] Prediction timed out after 30.0s" and its advanced twin.
std::string prediction_timeout_text(double timeout);
std::string advanced_timeout_text(double timeout);

// The text road's work under `timeout`, timed on `ex` (the coroutine's own
// limit): a time-out becomes TimeoutError with prediction_timeout_text,
// other errors pass unchanged. Returns the hook that stops it.
CancelFn run_text(const ExecutorRef& ex, const PredictWork& work, double timeout, Done done);
// The advanced road's work under timeout + 5 s: a time-out becomes
// TimeoutError with advanced_timeout_text; any other error prints "[!] Error
// in asynchronous advanced prediction: " with its text and answers none.
CancelFn run_advanced(const ExecutorRef& ex, const PredictWork& work, double timeout, Done done);

// The same on the manager's loop. The text road's work on the loop under `timeout`: a time-out becomes
// TimeoutError with prediction_timeout_text, other errors pass unchanged.
std::shared_ptr<LoopFuture> begin_text(AsyncManager& m, PredictWork work, double timeout);
// The advanced road's work on the loop under timeout + 5 s: a time-out becomes
// TimeoutError with advanced_timeout_text; any other error prints "[!] Error in
// asynchronous advanced prediction: " with its text and answers none.
std::shared_ptr<LoopFuture> begin_advanced(AsyncManager& m, PredictWork work, double timeout);

// A blocking bridge: registers the future as a pending task, waits for it at
// most timeout + 1 s and unregisters it. A wait that runs out cancels the
// future (the work stops) and throws TimeoutError without text. Call without
// the GIL, never on the loop thread.
Value bridge_wait(AsyncManager& m, const std::shared_ptr<LoopFuture>& f, double timeout);

// RuntimeError when called on the manager's own loop thread (a blocking entry
// there would wait for work that cannot run).
void refuse_on_loop_thread(AsyncManager& m, const char* entry);

// One synchronous request after its guards: at most `retries` attempts, one
// right after the other, with the statistics, warnings and audit events of
// each. Throws the last attempt's error (a time-out as TimeoutError "[-]
// Prediction timed out after ...s"). Call without the GIL.
struct AttemptPlan {
    bool advanced = false;
    PredictWork work;  // the road's work
    Value preview;     // "text_preview" of the audit events
    std::optional<std::string> client_ip;
};
Value run_attempts(AsyncManager& m, PredictPort& port, const AttemptPlan& plan, double timeout,
                   std::int64_t retries);

// SecurityError "[--] Server at capacity - too many pending requests" (audited
// as "resource_limit") when max_pending_tasks tasks are pending.
void check_capacity(AsyncManager& m, const std::optional<std::string>& client_ip);

// "[=] req_N" from the counter shared with task ids.
std::string next_request_id(AsyncManager& m);

// The {"error": text, "success": false} record a queued request's callback gets.
Value callback_failure(const std::string& error);

// The advanced batch report's re-scoring of one title's probability row.
struct TitleScore {
    std::int64_t predicted_index = 0;
    double pred_conf = 0.0;                                // raised above 0.8, kept within [0, 1]
    std::vector<std::pair<std::int64_t, double>> top;      // the three largest, largest first
};

class BatchRescorer {
public:
    BatchRescorer(std::size_t n_classes, double decay, double performance_score)
        : errors_(n_classes, 0.0), preds_(n_classes, 0.0), decay_(decay), performance_(performance_score) {}
    // The boost of the advanced prediction's class (when confidence, rate and
    // index are all known), the reputation of the classes predicted before,
    // the normalisation, the decision and the top three.
    TitleScore score(std::vector<double> probs, std::optional<double> confidence, std::optional<double> attn_rate,
                     std::optional<std::int64_t> final_idx) const;
    // Decays the counts and records the title's verdict (IndexError for an
    // index beyond the label map).
    void learn(std::int64_t predicted_index, bool correct);

private:
    std::vector<double> errors_, preds_;
    double decay_, performance_;
};

// The mean of 1 / (1 + e^-w) over n weights.
double mean_sigmoid(const double* w, std::size_t n);

}  // namespace vk::service
