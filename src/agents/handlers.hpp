// The handlers of peers' frames, plain C++ over the AgentHost port. The
// dispatcher (bind_agent_requests.cpp) finds a frame's handler by its type in
// one table and converts the request in and the reply out.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "agents/agent.hpp"
#include "agents/agent_host.hpp"
#include "agents/peer_requests.hpp"
#include "core/error_policy.hpp"

namespace vk::agents {

constexpr int kPredictRequest = 1, kPredictResponse = 2, kMemorySyncRequest = 3, kMemorySyncResponse = 4,
              kVoteRequest = 5, kVoteResponse = 6, kFailureReport = 7, kTrustUpdate = 8, kPing = 10, kPong = 11,
              kDisconnect = 12;

// Whether the sender holds at least `required` in the agent's trust registry;
// a refusal prints why. `who` is the sender's text form.
bool check_trust_level(Agent& a, const Value& sender, const std::string& who, TrustLevel required);

// The parts of a prediction request as the requester sent them: its text, or
// its titles with their label map, rules, X and y.
struct PredictionParts {
    Value text;                 // "text"
    bool text_is_str = false;   // a text is cleaned; any other value goes as its text form
    Value titles, label_map, rules, X, y;
};

// A prediction request as the handler reads it.
struct PredictRequest : PredictionParts {
    bool titles_none = true;    // "test_titles" missing or None
};

// A prediction reply: refused (the trust refusal), an error text, or the
// prediction (from one text or from the manager's advanced prediction).
struct PredictReply {
    bool refused = false;
    std::optional<std::string> error;
    Value prediction, confidence, probabilities;
    std::int64_t agent_id = 0;
};

// A peer's prediction request: trust gate, cleaning, rate limit, then the
// single prediction of its text or the manager's advanced prediction of its
// titles, logged as an interaction. `basic` is the "basic_prediction" method.
PredictReply handle_predict(Agent& a, AgentHost& host, const PredictRequest& req, const Value& sender,
                            const std::string& who, bool basic);

// Runs body for a reply; an ordinary error becomes a reply of its text (the one
// error policy: Ctrl-C and the host's BaseExceptions pass).
template <class Reply, class Body> Reply reply_or_error(Body&& body) {
    return guarded(std::forward<Body>(body), [](const Failure& f) {
        Reply e;
        e.error = f.text;
        return e;
    });
}

// A peer's vote request: this agent's prediction of the text, with the trust
// it holds for the sender; an error text instead when there is no text or the
// prediction fails.
struct VoteReply {
    std::optional<std::string> error;
    Value prediction, confidence, trust_score;
    std::int64_t agent_id = 0;
};
VoteReply handle_vote(Agent& a, AgentHost& host, const Value& text, const Value& sender);

// A memory-sync request: the prediction memory's entry of that name, or for
// peer type "local" (served to in-process requests only) the model memory
// stored under it; an error text instead.
struct MemorySyncReply {
    std::optional<std::string> error;
    Value data;
};
MemorySyncReply handle_memory_sync(AgentHost& host, const Value& name, bool local, bool in_process);

// Which failure reports count against the failed agent's trust: one reporter
// counts once a minute per failed agent (at most 10,000 pairs are remembered).
class ReportWindow {
public:
    bool counts(const std::string& reporter, const std::string& failed, double now);

private:
    std::mutex mu_;
    std::map<std::string, double> last_;  // reporter \x1f failed agent -> last counted report
};

// A peer's failure report, as the handler reads it.
struct FailureReport {
    Value failed, task_type, reason;
    std::string failed_text;    // the failed agent's text form
    bool about_itself = false;  // the reporter or this agent is the failed one: it never counts
};

// A peer's failure report: trust gate; a report that counts lowers the failed
// agent's trust; it is logged as an interaction. False: the sender is refused.
bool handle_failure_report(Agent& a, AgentHost& host, ReportWindow& window, const FailureReport& r,
                           const Value& sender, const std::string& who);

// A peer's trust update: trust gate, then the score (read by `score` once the
// sender passed; nullopt when it is no number) set on the connected target.
enum class TrustUpdate { Refused, NotAScore, Done };
TrustUpdate handle_trust_update(Agent& a, AgentHost& host, const Value& sender, const std::string& who,
                                const Value& target, const std::function<std::optional<double>()>& score);

// ---- the in-process queue's handlers ----

// A queued prediction request as the handler reads it: a mapping of titles
// (with label map, rules, X and y), a mapping of a text, or any other payload
// given as its text form (None when it is empty).
struct QueuePredictRequest : PredictionParts {
    enum class Form { Titles, Text, Other } form = Form::Other;
};

// A queued prediction's reply: an error text (with "success": false when the
// prediction itself failed), the manager's label and confidence, or one
// text's prediction.
struct QueueReply {
    enum class Kind { Error, Failed, Manager, Single } kind = Kind::Error;
    std::string error;
    Value prediction, confidence, probabilities;
    std::int64_t agent_id = 0;
};

// What a queued prediction runs on the shared executor once its request was read.
struct QueuePredictWork {
    bool use_manager = false;  // the manager's advanced prediction of the titles
    Value text;
    AdvancedAsk ask;
};

// Reads and cleans a queued prediction request and prints what it got, on the
// caller: a reply at once, or the work for the executor.
std::variant<QueueReply, QueuePredictWork> start_queue_predict(AgentHost& host, QueuePredictRequest req);
// The work's reply; an ordinary error becomes the failed reply, logged.
QueueReply run_queue_predict(Agent& a, AgentHost& host, const QueuePredictWork& w);
// A queued prediction's reply as the queue answers it ("success" with the
// queue's own road, none with a given method's).
Fields queue_reply_fields(const QueueReply& r, bool success);

// A prediction request given as a mapping, for the given method and manager:
// titles (cleaned) go to the manager's advanced prediction, a text (cleaned)
// to the single prediction.
struct MethodPredictRequest : PredictionParts {
    bool titles_given = false;  // "test_titles" in the request
    std::string method;
    bool manager_given = false;  // the manager's truth
};
struct MethodPredictWork {
    bool advanced = false;
    Value text;
    AdvancedAsk ask;
};
std::variant<QueueReply, MethodPredictWork> start_method_predict(AgentHost& host, MethodPredictRequest req);
// The work's reply by the given manager (`manager`, as the caller passed it).
QueueReply run_method_predict(Agent& a, AgentHost& host, const Value& manager, const MethodPredictWork& w);

// The queue's wrappers of the vote and memory-sync handlers: the line that
// logs a request from `sender`, and the failure reply (its error logged).
void log_wrapped_request(bool vote, const std::string& sender);
Fields wrapped_failure(bool vote, const std::string& error);

// ---- the replies to peers' frames ----

// A memory-sync request as the handler reads it: the name (and the name as the
// requester gave it, which the reply names), whether the peer type is "local",
// and the error of a peer type that cannot be compared.
struct MemorySyncAsk {
    Value name, name_given;
    bool local = false;
    std::optional<std::string> unreadable;
};

// A peer's frame as the dispatcher and the handlers read it; every member is
// read when the handler asks for it.
class Frame {
public:
    virtual ~Frame() = default;
    // Whether the frame is of that type.
    virtual bool is(int type) = 0;
    // The sender's id and its text form.
    virtual Value sender() = 0;
    virtual std::string sender_text() = 0;
    virtual PredictRequest predict_request() = 0;
    virtual MemorySyncAsk memory_sync() = 0;
    virtual Value vote_text() = 0;
    virtual FailureReport failure_report() = 0;
    // A trust update's target and its score (nullopt when it is no number).
    virtual Value trust_target() = 0;
    virtual std::optional<double> trust_score() = 0;
};

// The replies' members in their order.
Fields trust_refusal();
Fields error_reply(int type, const std::string& error);
// A prediction reply ("success" added for the queue).
Fields prediction_reply(const Value& prediction, const Value& confidence, const Value& probabilities,
                        std::int64_t agent_id, bool success = false);

// Each handler's reply to its frame (`basic`: the "basic_prediction" method;
// `in_process`: a request from the in-process queue).
Fields reply_to_predict(Agent& a, AgentHost& host, Frame& f, bool basic);
Fields reply_to_memory_sync(AgentHost& host, Frame& f, bool in_process);
Fields reply_to_vote(Agent& a, AgentHost& host, Frame& f);
Fields reply_to_failure_report(Agent& a, AgentHost& host, ReportWindow& window, Frame& f);
Fields reply_to_trust_update(Agent& a, AgentHost& host, Frame& f);

// The reply to a peer's frame by its type: its handler's (memory sync and vote
// for a sender of standard trust only), an acknowledgement for a type without
// one, none for a goodbye.
std::optional<Fields> reply_to_frame(Agent& a, AgentHost& host, ReportWindow& window, Frame& f);

}  // namespace vk::agents
