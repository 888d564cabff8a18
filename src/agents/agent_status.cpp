// The agent's status reports.
#include "agents/agent_status.hpp"

#include <string>

#include "core/clock.hpp"
#include "core/console.hpp"

namespace vk::agents {

PingReply ping_reply(Agent& a) { return PingReply{wall_time(), a.identity()}; }

HealthReply health_reply(AgentHost& host) {
    HealthReply r;
    r.queue_stats = host.queue_stats();
    r.connected_agents = host.connected_count();
    r.memory_size = host.memory_size().value_or(0);
    const std::optional<double> start = host.start_time();
    r.uptime = start ? Value(wall_time() - *start) : Value(0);
    return r;
}

std::vector<PeerStatus> peer_statuses(RequestLink& link) {
    std::vector<PeerStatus> out;
    for (auto& [id, e] : link.peers()) {
        PeerStatus s;
        s.agent_id = id;
        s.trust = link.member(e, "trust");
        s.failures = link.member(e, "failures");
        s.last_seen = link.iso_time(link.member(e, "last_seen"));
        s.host = link.member(e, "host");
        s.port = link.member(e, "port");
        out.push_back(std::move(s));
    }
    return out;
}

void check_health(Agent& a, AgentHost& host, const std::shared_ptr<RequestLink>& link) {
    const Value stats = host.queue_stats();
    io::log_debug("[=] Queue stats: " + host.text_of(stats));
    const Value pending = host.pending_count(stats);
    if (host.number_of(pending) > 100) io::log_warning("[=] High pending count: " + host.text_of(pending));
    sweep_peers(a, link);
}

void print_network_status(AgentHost& host, RequestLink& link) {
    const std::string rule(60, '=');
    io::print("");
    io::print(rule);
    io::print("🤖 == AGENT NETWORK STATUS ==");
    io::print(rule);
    io::print("[=] Local Agent: " + host.memory_name_text());
    io::print("[=] Port: " + host.port_text());
    const auto entries = link.peers();
    io::print("[=] Connected Agents: " + std::to_string(entries.size()));
    const std::string log = host.own_log_text();
    for (auto& [id, e] : entries) {
        io::print("");
        io::print("  📡 " + link.text_of(id));
        io::print("     Trust: " + link.fixed_text(link.member(e, "trust")));
        io::print("     Failures: " + link.text_of(link.member(e, "failures")));
        io::print("     Last seen: " + link.clock_time(link.member(e, "last_seen")));
        io::print("     Agent Communication Log: " + log);
    }
    io::print(rule);
}

}  // namespace vk::agents
