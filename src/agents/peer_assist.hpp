// The agent's peer assistance in plain C++: rows the models disagree on are
// adjusted with a peer's evidence, the agent's stored in-device peer record
// or the last external peer's message, once the registry admits the peer;
// every refusal or failure gives the rows as they were (told). What it needs
// of the host agent is the port below; rows and evidence travel as the host
// gave them.
#pragma once
#include <optional>
#include <string>

#include "core/value.hpp"

namespace vk::agents {

// A peer's evidence: its attention weights and target predictions.
struct PeerEvidence {
    bool pair = false;                   // the evidence came as a pair
    Value attn, target;
    std::optional<std::string> refused;  // the error that refused the external message
};

class PeerAssistHost {
public:
    virtual ~PeerAssistHost() = default;
    // The memory sync with the local peer; whether the stored peer memory exists.
    virtual bool sync_local_peer() = 0;
    // The peer served (the agent's temporary id), a value's text, and the
    // agent's memory name as text.
    virtual Value temporary_id() = 0;
    virtual std::string text_of(const Value& v) = 0;
    virtual std::string memory_name_text() = 0;
    // The registry's admission of the peer (`device`: the in-device peer).
    virtual bool admit(const Value& who, bool device) = 0;
    // The stored peer record, and the agent's external peer message.
    virtual PeerEvidence stored_evidence() = 0;
    virtual PeerEvidence external_evidence() = 0;
    // The rows through the uncertainty gates (never fails), and through the
    // agent's process_peer_request.
    virtual Value through_uncertainty(const Value& target, const Value& attn) = 0;
    virtual Value processed(const Value& target) = 0;
    // The agent's report of its own failure to process, and the adjusted rows
    // stored as the local peer presence.
    virtual void report_failure(const std::string& reason) = 0;
    virtual void save(const Value& rows) = 0;
};

// The rows adjusted with the evidence of the peer of that kind ("DevicePeer"
// or "ExternalPeer"); `agreement`: the models agreed, so the agent's
// process_peer_request adjusts them, else the uncertainty gates.
Value assist_with_peer(PeerAssistHost& host, const Value& probs, const std::string& kind, bool agreement);

}  // namespace vk::agents
