// The handshake's frames (handshake.hpp).
#include "agents/handshake.hpp"

#include "agents/agent_server.hpp"
#include "core/clock.hpp"

namespace vk::agents {

Greeting greeting_of(FrameMembers& m) {
    Greeting g;
    // The nonce and claim are read whatever the type is, so a filled nonce does not mean the type
    // matched.
    g.type_ok = m.equals("type", kAgentInfo);
    g.nonce = m.text("nonce");
    // A boolean is not taken as a claim here, whereas dial_answer_of accepts one.
    g.claim = m.integer("agent_id", false);
    return g;
}

ProofFrame proof_of(FrameMembers& m) {
    ProofFrame f;
    f.type_ok = m.equals("type", kAgentInfo);
    // With a wrong type both proof fields keep their defaults, so proof_none is true only in a
    // frame of the right type.
    if (f.type_ok) {
        f.proof = m.text("proof");
        // A proof that is neither text nor None leaves both fields unset, which keeps it distinct
        // from an agent without a token.
        f.proof_none = m.is_none("proof");
    }
    return f;
}

DialAnswer dial_answer_of(FrameMembers& m) {
    DialAnswer r;
    // Set unconditionally, so only a default-built DialAnswer says that no message came.
    r.message = true;
    r.agent_info = m.equals("type", kAgentInfo);
    r.authenticated = m.equals("type", "ack") && m.equals("status", "authenticated");
    r.nonce = m.text("nonce");
    r.proof = m.text("proof");
    r.agent_id = m.value("agent_id");
    r.agent_id_number = m.integer("agent_id", true);
    r.agent_id_text = m.str("agent_id");
    r.message_text = m.str("message");
    return r;
}

Fields info_frame(std::int64_t agent_id, const Value& agent_name, const std::string& nonce,
                  const std::optional<std::string>& proof) {
    Fields f = {{"type", Value(kAgentInfo)},
                {"agent_id", Value(agent_id)},
                {"agent_name", agent_name},
                {"capabilities", Value(json::array({"prediction", "memory_sync", "ensemble"}))},
                {"timestamp", Value(wall_time())},
                {"nonce", Value(nonce)}};
    // Without a proof the member is left out entirely, while proof_frame still writes it.
    if (proof) f.emplace_back("proof", Value(*proof));
    return f;
}

Fields hello_frame(std::int64_t agent_id, const Value& agent_name, const std::string& nonce) {
    return {{"type", Value(kAgentInfo)},
            {"agent_id", Value(agent_id)},
            {"agent_name", agent_name.is_none() ? Value("unknown") : agent_name},
            {"timestamp", Value(wall_time())},
            {"nonce", Value(nonce)}};
}

Fields proof_frame(const std::optional<std::string>& proof) {
    return {{"type", Value(kAgentInfo)}, {"proof", proof ? Value(*proof) : Value()}};
}

Fields error_frame(const char* message) { return {{"type", Value("error")}, {"message", Value(message)}}; }

// Both texts must match what dial_answer_of compares, or the dialling side never sees itself as
// authenticated.
Fields ack_frame() { return {{"type", Value("ack")}, {"status", Value("authenticated")}}; }

}  // namespace vk::agents
