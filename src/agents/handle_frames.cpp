// The replies to peers' frames and the dispatcher that finds a frame's handler
// by its type.
#include "agents/handlers.hpp"
#include "core/clock.hpp"

namespace vk::agents {

Fields trust_refusal() { return {{"type", Value("error")}, {"message", Value("Insufficient trust level")}}; }

Fields error_reply(int type, const std::string& error) { return {{"type", Value(type)}, {"error", Value(error)}}; }

Fields prediction_reply(const Value& prediction, const Value& confidence, const Value& probabilities,
                        std::int64_t agent_id, bool success) {
    Fields r = {{"type", Value(kPredictResponse)},
                {"prediction", prediction},
                {"confidence", confidence},
                {"probabilities", probabilities},
                {"agent_id", Value(agent_id)}};
    // Added only when asked for: replies to peers leave the argument at its default, so they carry
    // no "success" member at all, not a false one.
    if (success) r.emplace_back("success", Value(true));
    return r;
}

Fields reply_to_predict(Agent& a, AgentHost& host, Frame& f, bool basic) {
    const PredictRequest req = f.predict_request();
    const PredictReply r = handle_predict(a, host, req, f.sender(), f.sender_text(), basic);
    // The refusal is tested first because a refused reply has no error text; without this line it
    // would go out as a prediction with empty values.
    if (r.refused) return trust_refusal();
    if (r.error) return error_reply(kPredictResponse, *r.error);
    return prediction_reply(r.prediction, r.confidence, r.probabilities, r.agent_id);
}

Fields reply_to_memory_sync(AgentHost& host, Frame& f, bool in_process) {
    const MemorySyncAsk ask = f.memory_sync();
    // An unreadable peer type is reported only when a name was given. With an empty name the
    // request still goes to handle_memory_sync, so the missing name is the error the requester
    // sees.
    const MemorySyncReply r = ask.unreadable && host.truth(ask.name_given)
                                  ? MemorySyncReply{ask.unreadable, Value()}
                                  : handle_memory_sync(host, ask.name, ask.local, in_process);
    if (r.error) return error_reply(kMemorySyncResponse, *r.error);
    return {{"type", Value(kMemorySyncResponse)},
            {"memory_name", ask.name_given},
            {"data", r.data},
            {"timestamp", Value(wall_time())}};
}

Fields reply_to_vote(Agent& a, AgentHost& host, Frame& f) {
    const Value text = f.vote_text();
    const VoteReply r = handle_vote(a, host, text, f.sender());
    if (r.error) return error_reply(kVoteResponse, *r.error);
    return {{"type", Value(kVoteResponse)},
            {"prediction", r.prediction},
            {"confidence", r.confidence},
            {"agent_id", Value(r.agent_id)},
            {"trust_score", r.trust_score}};
}

Fields reply_to_failure_report(Agent& a, AgentHost& host, ReportWindow& window, Frame& f) {
    const FailureReport r = f.failure_report();
    // The acknowledgement does not tell whether the report counted: a repeat within the minute, or
    // a report about the reporter itself, is still logged and answered "failure_recorded".
    if (!handle_failure_report(a, host, window, r, f.sender(), f.sender_text())) return trust_refusal();
    return {{"type", Value("ack")}, {"status", Value("failure_recorded")}};
}

Fields reply_to_trust_update(Agent& a, AgentHost& host, Frame& f) {
    const Value target = f.trust_target();
    // The score goes in as a callback and not as a value, so a refused sender's score is never
    // read from the frame.
    const TrustUpdate r =
        handle_trust_update(a, host, f.sender(), f.sender_text(), target, [&] { return f.trust_score(); });
    if (r == TrustUpdate::Refused) return trust_refusal();
    if (r == TrustUpdate::NotAScore)
        return {{"type", Value("error")}, {"message", Value("Trust score must be a number in [0, 1]")}};
    return {{"type", Value("ack")}, {"status", Value("trust_updated")}};
}

// "success" depends on the kind: Error has none, Failed has false, Manager has true whatever the
// argument says, and Single follows the argument.
Fields queue_reply_fields(const QueueReply& r, bool success) {
    using Kind = QueueReply::Kind;
    if (r.kind == Kind::Error || r.kind == Kind::Failed) {
        Fields e = error_reply(kPredictResponse, r.error);
        if (r.kind == Kind::Failed) e.emplace_back("success", Value(false));
        return e;
    }
    // The manager's road gives only a label and a confidence, so this reply has neither
    // probabilities nor an agent id.
    if (r.kind == Kind::Manager)
        return {{"type", Value(kPredictResponse)},
                {"prediction", r.prediction},
                {"confidence", r.confidence},
                {"success", Value(true)}};
    return prediction_reply(r.prediction, r.confidence, r.probabilities, r.agent_id, success);
}

namespace {

using Handler = Fields (*)(Agent&, AgentHost&, ReportWindow&, Frame&);

// Gives the memory-sync reply the signature that gated expects, and fixes in_process to false, so
// a peer asking for type "local" gets the error text.
Fields memory_sync_by_peer(Agent&, AgentHost& host, Frame& f) { return reply_to_memory_sync(host, f, false); }

// Memory sync and vote answer a sender of standard trust only.
template <Fields (*Body)(Agent&, AgentHost&, Frame&)>
Fields gated(Agent& a, AgentHost& host, ReportWindow&, Frame& f) {
    bool trusted = false;
    const Value sender = f.sender();
    const std::string who = f.sender_text();
    // The sender's id and text are read from the frame beforehand, while the host is held; the
    // check outside it works on those locals only.
    host.outside_host([&] { trusted = check_trust_level(a, sender, who, TrustLevel::STANDARD); });
    return trusted ? Body(a, host, f) : trust_refusal();
}

// Only memory sync and vote are wrapped in gated. The handlers of predictions, failure reports and
// trust updates ask check_trust_level themselves, and a ping is answered without a trust level.
constexpr std::pair<int, Handler> kFrameHandlers[] = {
    {kPredictRequest,
     [](Agent& a, AgentHost& host, ReportWindow&, Frame& f) { return reply_to_predict(a, host, f, true); }},
    {kMemorySyncRequest, gated<memory_sync_by_peer>},
    {kVoteRequest, gated<reply_to_vote>},
    {kFailureReport, reply_to_failure_report},
    {kTrustUpdate, [](Agent& a, AgentHost& host, ReportWindow&, Frame& f) { return reply_to_trust_update(a, host, f); }},
    {kPing, [](Agent&, AgentHost&, ReportWindow&, Frame&) -> Fields {
         return {{"type", Value(kPong)}, {"timestamp", Value(wall_time())}};
     }},
};

}  // namespace

std::optional<Fields> reply_to_frame(Agent& a, AgentHost& host, ReportWindow& window, Frame& f) {
    // A goodbye has no row in the table, so without this test it would fall through to the general
    // acknowledgement below.
    if (f.is(kDisconnect)) return std::nullopt;
    for (const auto& [code, handler] : kFrameHandlers)
        if (f.is(code)) return handler(a, host, window, f);
    // For example, a frame of type 9 matches no row and is answered with type "ack" and status
    // "ok".
    return Fields{{"type", Value("ack")}, {"status", Value("ok")}};
}

}  // namespace vk::agents
