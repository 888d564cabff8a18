// An outgoing connection of the agent and its handshake (agent_dial.hpp).
#include "agents/agent_dial.hpp"

#include "agents/agent.hpp"
#include "agents/agent_server.hpp"
#include "agents/deadline.hpp"
#include "agents/net.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/random.hpp"
#include "core/tls.hpp"

namespace vk::agents {

namespace {

// The handshake once dialled; false when the peer is refused (told).
bool authenticate(Agent& a, DialPort& link, const std::string& h, std::int64_t port, const std::string& hp) {
    // Drawn anew for each attempt: it goes out in the hello and then enters both the check of the
    // server's proof and this side's own proof, tying the two to this one handshake.
    const std::string nonce_c = rnd::token_hex(16);
    // Shared by both sends of the handshake. It returns false so that a caller can close, record
    // and leave in one return statement.
    auto refused_send = [&] {
        io::print("[-] Failed to send authentication to " + hp);
        a.log_security_event(Value("authentication_failed"), Value(json{{"agent", hp}}));
        link.close();
        return false;
    };
    if (!link.send(hello_frame(a.identity(), link.agent_name(), nonce_c))) return refused_send();
    io::print("[=?=] Authentication sent");
    // The answer is copied out inside the callback, while the port holds the host lock. When no
    // frame came the callback does not fill it, so the default value is what the checks below see.
    auto receive = [&] {
        DialAnswer r;
        link.receive([&](FrameMembers& m) { r = dial_answer_of(m); });
        return r;
    };
    DialAnswer info = receive();
    if (!info.message) {
        io::print("[-] No response from " + hp);
        link.close();
        return false;
    }
    // The peer's nonce must pass here first, because both proofs below are computed over it.
    if (!info.agent_info || !info.nonce || !valid_nonce(*info.nonce)) {
        io::print("[❌] Invalid agent response from " + hp);
        link.close();
        link.report_failure(Value(hp), "authentication", "Failed authentication from " + hp);
        return false;
    }
    // This check comes before the client's proof is sent, so a peer turned down here never
    // receives that proof.
    if (!server_admitted(a, hp, nonce_c, *info.nonce, info.proof)) {
        link.close();
        return false;
    }
    // The nonces swap places compared with the call above: the server's comes first here, the
    // client's first there.
    if (!link.send(proof_frame(client_proof(a, *info.nonce, nonce_c)))) return refused_send();
    DialAnswer ack = receive();
    if (!ack.message || !ack.authenticated) {
        const std::string why = ack.message ? ack.message_text : "no answer";
        io::print("[-] Authentication refused by " + hp + ": " + why);
        link.close();
        return false;
    }
    // The value form serves the table and the reports, the text form the console. A peer that gave
    // no id goes by its host:port in both.
    const Value remote_id = info.agent_id.is_none() ? Value(hp) : info.agent_id;
    const std::string remote = info.agent_id.is_none() ? hp : info.agent_id_text;
    // Only an id that came as a number can match, since the identity sent in the hello is an
    // integer.
    if (info.agent_id_number && *info.agent_id_number == a.identity()) {
        io::print("[❌] Rejecting self-connection attempt to " + hp);
        link.close();
        return false;
    }
    // A claimed id never takes over another connection's entry.
    if (auto other = link.held_elsewhere(remote_id, h, port)) {
        io::print("[❌] Agent " + remote + " is already connected at " + *other + ", rejecting " + hp);
        link.close();
        return false;
    }
    // Permission is asked before the link is recorded, so a denied peer gets no entry in the
    // table.
    if (!link.establish(remote_id)) {
        io::print("[❌] Connection to peer " + remote + " denied by query node.");
        link.close();
        link.report_failure(remote_id, "peer_establishment", "Connection to peer " + remote + " denied");
        return false;
    }
    io::print("[===] Connection to peer is permitted");
    link.record(remote_id, rnd::uuid4().substr(0, 8));
    io::print("[=✅=] Connected to agent " + remote + " at " + hp);
    if (a.settings().running) io::print("[=+=] server is still listening for messages!");
    return true;
}

}  // namespace

// Failures inside the try block come back as false, except an interrupt, which is rethrown.
// Whatever the steps before it throw goes straight to the caller, and no socket has been dialled
// by then.
bool dial_agent(Agent& a, DialPort& link, const std::string& h, std::int64_t port, std::int64_t own_port) {
    const std::string hp = h + ":" + std::to_string(port);
    if (!outgoing_allowed(a, h, port, own_port)) return false;
    AgentNet& n = net_of(a);
    // One copy serves the whole dial, so a settings change made meanwhile does not alter this
    // attempt's TLS choice or time-out.
    const AgentSettings s = a.settings();
    std::shared_ptr<tls::Context> ctx;
    if (s.enable_ssl) ctx = link.client_context();
    tell_socket_made(a, hp);
    // Stays false until the port has taken the connection, so a dial that fails earlier does not
    // close a socket the port never had.
    bool made = false;
    auto close = [&] {
        if (made) link.close();
    };
    try {
        auto loop = n.loop;
        const double timeout = static_cast<double>(s.connection_timeout);
        // The connect, the TLS handshake and the authentication, all within
        // the time-out together.
        const OperationDeadline op(timeout);
        std::shared_ptr<NetConnection> c =
            NetConnection::dial(loop, ctx, h, static_cast<std::uint16_t>(port), timeout, 1 << 20);
        link.dialled(c);
        made = true;
        if (c->tls()) io::print("[==] Socket Connected with SSL Provided!");
        return authenticate(a, link, h, port, hp);
    } catch (const HostInterrupt&) {
        close();
        throw;
    } catch (const TimeoutError&) {
        close();
        io::print("[❌] Connection timeout to " + hp);
        return false;
    } catch (const OSError& e) {
        close();
        // A refused connection is an expected outcome and gets one line; other socket errors also
        // print their traceback.
        if (e.err == ECONNREFUSED) {
            io::print("[❌] Connection refused by " + hp + " - server not running?");
            return false;
        }
        io::print("[❌] Failed to connect to " + hp + ": " + e.what());
        io::print_traceback(e);
        return false;
    } catch (const std::exception& e) {
        close();
        io::print("[❌] Failed to connect to " + hp + ": " + e.what());
        io::print_traceback(e);
        return false;
    }
}

}  // namespace vk::agents
