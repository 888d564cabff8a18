// The agent's peer assistance (peer_assist.hpp).
#include "agents/peer_assist.hpp"

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"

namespace vk::agents {

// The outcome travels as an optional: an empty one means the caller's probs go back unchanged and
// unsaved, a filled one is saved and returned. Refusals return the empty value directly, while
// thrown errors reach it through the guarded handlers.
Value assist_with_peer(PeerAssistHost& h, const Value& probs, const std::string& kind, bool agreement) {
    // Runs before admission and for either kind, though its answer matters only to DevicePeer.
    // This call, the id and the admission stand outside the guard, so what they throw reaches the
    // caller.
    const bool memory_exist = h.sync_local_peer();
    const Value who = h.temporary_id();
    if (!h.admit(who, kind == "DevicePeer")) {
        io::print("[-] Connection to peer agent " + h.text_of(who) + " is not permitted, returning regular probs...");
        return probs;
    }
    io::print("[||] Connection established and permitted with peer agent: " + h.text_of(who));
    // None: the rows stay as they were (told).
    using Rows = std::optional<Value>;
    const Rows result = guarded(
        [&]() -> Rows {
            PeerEvidence ev;
            if (memory_exist && kind == "DevicePeer") {
                ev = h.stored_evidence();
                // Throwing, unlike returning nullopt, leads to the outer handler and so to
                // report_failure.
                if (!ev.pair) throw ValueError("the stored peer record is not a pair");
                // No other agent's record is in force (the newest row is this
                // agent's own, or there is none): there is simply no evidence,
                // which is no failure to report to the peers.
                if (ev.attn.is_none() || ev.target.is_none()) {
                    io::print("[-] No stored peer record for " + h.memory_name_text() + ", returning regular probs...");
                    return std::nullopt;
                }
            } else if (kind == "ExternalPeer") {
                ev = h.external_evidence();
                // Tested before the pair, since a refused message may carry no pair and would
                // otherwise be reported as a failure.
                if (ev.refused) {
                    io::print("[-] No valid in device peer memory id found in database for memory name: " +
                              h.memory_name_text() + " and error: " + *ev.refused);
                    return std::nullopt;
                }
                if (!ev.pair) throw ValueError("the external peer message is not a pair");
                // Only the target is required here; an absent attn is passed on to the uncertainty
                // gates.
                if (ev.target.is_none()) {
                    io::print("[-] Cant get viable components needed for processing request, returning regular probs...");
                    return std::nullopt;
                }
            } else {
                // Also reached by a DevicePeer when the sync found no stored memory.
                io::print("[-] Invalid type..., returning regular probs...");
                return std::nullopt;
            }
            if (!agreement) return h.through_uncertainty(ev.target, ev.attn);
            // The inner guard keeps a processing failure from the outer handler: it is printed,
            // but report_failure is not called.
            return guarded([&]() -> Rows { return h.processed(ev.target); },
                           [](const Failure& f) -> Rows {
                               io::print("[-] Error processing request: " + f.text + ", returning regular probs");
                               return std::nullopt;
                           });
        },
        [&](const Failure& f) -> Rows {
            io::print("[-] Error handling request... " + f.text + ", returning regular probs");
            h.report_failure(f.text);
            return std::nullopt;
        });
    if (!result) return probs;
    io::print("[||] Successfully calibrate probs with previous Peer using database!");
    // Outside the guard: if saving throws, the caller gets the error and not the adjusted rows.
    h.save(*result);
    return *result;
}

}  // namespace vk::agents
