// The peer menu: help from an in-device or external peer for a prediction the
// pipeline has already made, chosen at the console unless the pipeline runs
// unattended. Network events never switch an unattended pipeline back to the
// console; each peer vote counts once, weighted by the trust this pipeline
// keeps for that peer, and leaves every row a distribution.
#include <algorithm>

#include "core/console.hpp"
#include "core/fallback.hpp"
#include "core/pyfmt.hpp"
#include "pipeline/hooks.hpp"

namespace vk::pipeline {

namespace {

constexpr std::int64_t kPeerPort = 5555;

// Shared by in_device and by external, which falls back to it when the connection is refused.
Value device_peer(PeerMenuState& s, const Value& probs, const Value& attn, const Value& ids, const Value& agreement) {
    return s.agent.peer_request(probs, attn, ids, "DevicePeer", agreement);
}

// The answer comes from the first request alone. The ping sent on low trust can only switch on
// external_peer_enabled, which peer_menu reads on a later attended call. The test is strict: with
// a threshold of 0.45, a trust of 0.40 sends the ping and a trust of 0.45 does not.
Value in_device(PeerMenuState& s, const Value& probs, const Value& attn, const Value& ids, const Value& agreement) {
    io::print("=== IN-DEVICE PEER REQUEST INITIATED ===");
    Value out = device_peer(s, probs, attn, ids, agreement);
    if (s.agent.peer_trust() < s.pipeline.confidence_threshold()) {
        io::print("[-] Peer trust is low, broadcasting ping to check for better peers...");
        std::string shown;
        const auto alive = s.agent.broadcast_ping(shown);
        if (!alive.empty()) {
            io::print("[+] Alive agents: " + shown +
                      " identified, enabling external peer connections for better assistance...");
            // External help is enabled; an unattended pipeline stays unattended.
            s.pipeline.settings.external_peer_enabled.set(true);
        }
    }
    return out;
}

// The agents the connection to `address` added (compared with the ids before
// it), else the connected agents at that address.
std::vector<Value> connected_at(AgentPort& agent, const std::vector<Value>& before, const std::string& address) {
    std::vector<Value> added;
    for (const Value& id : agent.remote_agent_ids()) {
        const bool old = std::any_of(before.begin(), before.end(), [&](const Value& b) { return values_equal(b, id); });
        if (!old) added.push_back(id);
    }
    // An address that was already connected may add no new id. The second pass then finds the
    // known agents by host, leaving out the id "local", so a repeated connection still has peers
    // to ask.
    if (!added.empty()) return added;
    for (const Value& id : agent.remote_agent_ids()) {
        if (const std::string* t = id.text(); t && *t == "local") continue;
        if (agent.remote_host(id) == address) added.push_back(id);
    }
    return added;
}

// The request-prediction round: remote predictions of the intents from the
// connected agent, then one ensemble vote per alive agent.
void prediction_round(PeerMenuState& s, Value& probs, const std::vector<Value>& peers, const Value& attn,
                      const Value& ids, const Value& agreement) {
    const std::vector<Value> intents = s.intents();
    // The vote below takes intents.back(), which is undefined on an empty vector, so an empty list
    // has to stop here.
    if (intents.empty()) throw ValueError("there is no intent to ask the peers about");
    for (const Value& intent : intents) {
        if (peers.empty()) {
            io::print("[+] Remote prediction: None");
            continue;
        }
        // These replies are only printed; probs changes further down, through the votes or the
        // fallback request.
        for (const Value& peer : peers) io::print("[+] Remote prediction: " + s.agent.request_prediction(peer, intent));
    }
    // Each intent is shown to the connected peers, but the ensemble votes on the last one only.
    const Value& intent = intents.back();

    io::print("=== Checking network status with broadcast ping... ===");
    std::string shown;
    const auto alive = s.agent.broadcast_ping(shown);
    if (!alive.empty()) {
        io::print("[+] Alive agents: " + shown + " identified, requesting ensemble votes...");
        const double threshold = s.pipeline.confidence_threshold();
        // The ping decides whether voting happens at all; the ids asked come from the agent's own
        // list, and one that returns no vote is passed over.
        for (const Value& agent_id : s.agent.remote_agent_ids()) {
            auto vote = s.agent.request_ensemble_vote(agent_id, intent);
            if (!vote) continue;
            // A peer with no kept trust counts as 0.0, so it enters vote_factor with the lowest
            // standing rather than being skipped.
            const double trust = s.agent.kept_trust(agent_id).value_or(0.0);
            io::print("[+] Prediction: " + vote->prediction);
            io::print("[+] Confidence: " + pyfmt::repr(vote->confidence));
            io::print("[+] Trust: " + pyfmt::repr(trust));
            const double factor = vote_factor(trust, vote->confidence, threshold);
            // Factors build on each other, since each vote scales the rows left by the one before.
            // A factor of exactly 1.0 would change nothing, so the call is spared.
            if (factor != 1.0) probs = s.agent.scale_rows(probs, factor);
        }
    } else {
        io::print("[-] No alive agents found, Total: " + shown + " Agent found. Using local prediction only.");
        // With nobody alive there are no votes to apply, and a single peer request under
        // "ExternalPeer" replaces probs instead.
        probs = s.agent.peer_request(probs, attn, ids, "ExternalPeer", agreement);
    }
    s.agent.print_network_status();
}

Value external(PeerMenuState& s, const Value& probs, const Value& attn, const Value& ids, const Value& agreement) {
    io::print("=== EXTERNAL PEER REQUEST INITIATED ===");
    const std::string address = io::input("[=] Insert IP Number to connect with peer: ");
    // An empty address ends the request before the server is started or a connection is tried, and
    // the caller gets its own probs back.
    if (address.empty()) {
        io::print("[-] Invalid Choice... returning previous probs.");
        s.agent.report_failure("processing", "InvalidChoice");
        return probs;
    }
    // Declared outside the try so that the last handler can still return it; prediction_round
    // updates it through a reference.
    Value current = probs;
    try {
        if (!s.agent.server_running()) s.agent.start_server();
        // This snapshot must be taken before connecting. Taken afterwards, it would already hold
        // the new agent's id, and connected_at would see nothing added and have to search by host.
        const std::vector<Value> before = s.agent.remote_agent_ids();
        if (!s.agent.connect_to_agent(address, kPeerPort)) {
            io::print("[-] No Peer agents found, Using local prediction only.");
            return device_peer(s, probs, attn, ids, agreement);
        }
        io::print("[=+=] Successfully connected to external peer at " + address + "!");
        const std::vector<Value> peers = connected_at(s.agent, before, address);
        io::print("=== EXTERNAL PEER REQUEST INITIATED ===");
        io::print("[1]. Request prediction");
        io::print("[2]. Handle Peer uncertainty");
        const std::string choice = io::input("[=] Pick your choice [1/2]: ");
        // Any answer other than "1" or "2" leaves current as it came in, so the menu returns probs
        // unchanged.
        if (choice == "1") {
            prediction_round(s, current, peers, attn, ids, agreement);
        } else if (choice == "2") {
            current = s.agent.peer_request(current, attn, ids, "ExternalPeer", agreement);
        }
        return current;
    } catch (const PassThrough&) {
        // Handlers are tried in order, so PassThrough and HostInterrupt are listed ahead of
        // std::exception. They leave this function as they are instead of being printed and
        // reported as a connection failure.
        throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[-] Error establishing connections: ") + e.what() + ", returning previous probs.");
        s.agent.report_failure("processing", e.what());
        return current;
    }
}

}  // namespace

Value peer_menu(PeerMenuState& s, const Value& probs, const Value& attn, const Value& ids, const Value& agreement) {
    io::print("=== AGENT DISTRIBUTIED INFERENCE HANDLING ===");
    io::print("1. Handle local In-device Peer");
    io::print("2. Handle external-device Peer");
    std::optional<std::string> program;
    // Unattended, program stays empty and no console read can block. An empty optional equals none
    // of the strings below, so the autonomous flag alone picks the in-device road, whatever
    // external_peer_enabled says.
    if (!s.pipeline.settings.autonomous.get()) program = io::input("[=] Pick your choice [1/2] (choose N to skip): ");
    if (program == "1" || s.pipeline.settings.autonomous.get()) return in_device(s, probs, attn, ids, agreement);
    if (program == "2" || s.pipeline.settings.external_peer_enabled.get()) return external(s, probs, attn, ids, agreement);
    if (program == "N") {
        io::print("|| Skipping Peer connections, returning previous probs");
    } else {
        io::print("[-] Invalid choice! returning previous probs");
    }
    return probs;
}

}  // namespace vk::pipeline
