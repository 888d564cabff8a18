// The handlers of peers' frames, plain C++ over the AgentHost port. The
// dispatcher (bind_agent_requests.cpp) finds a frame's handler by its type in
// one table and converts the request in and the reply out.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "agents/agent.hpp"
#include "agents/agent_host.hpp"

namespace vk::agents {

constexpr int kPredictRequest = 1, kPredictResponse = 2, kMemorySyncRequest = 3, kMemorySyncResponse = 4,
              kVoteRequest = 5, kVoteResponse = 6, kFailureReport = 7, kTrustUpdate = 8, kPing = 10, kPong = 11,
              kDisconnect = 12;

// Whether the sender holds at least `required` in the agent's trust registry;
// a refusal prints why. `who` is the sender's text form.
bool check_trust_level(Agent& a, const Value& sender, const std::string& who, TrustLevel required);

// A prediction request as the handler reads it.
struct PredictRequest {
    Value text;                 // "text"
    bool text_is_str = false;   // a text is cleaned; any other value goes as its text form
    bool titles_none = true;    // "test_titles" missing or None
    Value titles, label_map, rules, X, y;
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

}  // namespace vk::agents
