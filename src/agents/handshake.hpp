// The handshake's frames in plain C++: what the server and the dialling side
// write (as members in their order) and what they read of the frames that
// come back. The frames themselves go through the agent's reader and writer,
// which the host may replace; what they carry is read through FrameMembers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "agents/peer_requests.hpp"
#include "core/value.hpp"

namespace vk::agents {

// A received frame's members, read as the host compares and prints them (a
// member that is absent is None). Read with the host lock held.
class FrameMembers {
public:
    virtual ~FrameMembers() = default;
    // Whether the member equals the number or the text.
    virtual bool equals(const char* name, std::int64_t code) = 0;
    virtual bool equals(const char* name, const char* text) = 0;
    // The member when it is a text; whether it is None.
    virtual std::optional<std::string> text(const char* name) = 0;
    virtual bool is_none(const char* name) = 0;
    // The member when it is an integer (a boolean only `with_bools`).
    virtual std::optional<std::int64_t> integer(const char* name, bool with_bools) = 0;
    // The member as it was sent, and its text form (str()).
    virtual Value value(const char* name) = 0;
    virtual std::string str(const char* name) = 0;
};

// What a peer's greeting carried.
struct Greeting {
    bool type_ok = false;                 // the frame type is the agent-info code
    std::optional<std::string> nonce;     // when the nonce is a text
    std::optional<std::int64_t> claim;    // the agent id it claims, when an integer
};

// What a peer's proof frame carried.
struct ProofFrame {
    bool type_ok = false;
    std::optional<std::string> proof;  // when the proof is a text
    bool proof_none = false;           // the proof is None (an agent without a token)
};

// What an answer frame of the dialling side's handshake carried.
struct DialAnswer {
    bool message = false;                         // a mapping with members came
    bool agent_info = false;                      // its type is the agent-info code
    bool authenticated = false;                   // its type is "ack" and its status "authenticated"
    std::optional<std::string> nonce, proof;      // when they are texts
    Value agent_id;                               // its "agent_id" as sent (none when absent)
    std::optional<std::int64_t> agent_id_number;  // the id when it is an exact integer
    std::string agent_id_text;                    // str() of the id
    std::string message_text;                     // str() of its "message"
};

Greeting greeting_of(FrameMembers& m);
ProofFrame proof_of(FrameMembers& m);
DialAnswer dial_answer_of(FrameMembers& m);

// The server's answer to a greeting: this agent's info, its nonce and, when
// it holds the token, its proof.
Fields info_frame(std::int64_t agent_id, const Value& agent_name, const std::string& nonce,
                  const std::optional<std::string>& proof);
// The dialling side's greeting (an agent without a name is "unknown") and its proof.
Fields hello_frame(std::int64_t agent_id, const Value& agent_name, const std::string& nonce);
Fields proof_frame(const std::optional<std::string>& proof);
// A refusal with its message, and the acknowledgement of an admitted peer.
Fields error_frame(const char* message);
Fields ack_frame();

}  // namespace vk::agents
