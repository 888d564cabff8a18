// The handler of a peer's vote request: this agent's own prediction of the text.
#include "agents/handlers.hpp"

namespace vk::agents {

VoteReply handle_vote(Agent& a, AgentHost& host, const Value& text, const Value& sender) {
    VoteReply r;
    if (!host.truth(text)) {
        r.error = "No text provided";
        return r;
    }
    return reply_or_error<VoteReply>([&] {
        host.unattended();
        SinglePrediction p = host.predict_one(text);
        r.trust_score = host.peer_trust(sender);
        r.prediction = std::move(p.prediction);
        r.confidence = std::move(p.confidence);
        r.agent_id = a.identity();
        return r;
    });
}

}  // namespace vk::agents
