// The agent's status reports.
#include "agents/agent_status.hpp"

#include <string>

#include "core/clock.hpp"
#include "core/console.hpp"

namespace vk::agents {

void send_agent_info(Agent& a, const Value& type, const Value& name, const std::function<void(const Fields&)>& send) {
    send({{"type", type},
          {"agent_id", Value(a.identity())},
          {"agent_name", name},
          {"capabilities", Value(json::array({"prediction", "memory_sync", "ensemble"}))},
          {"timestamp", Value(wall_time())}});
    // Both lines come after send, so an exception from it leaves them untold.
    io::print("[==] Sent agent info for authentication");
    io::log_info("[==] Sent agent info for authentication");
}

Fields ping_reply(Agent& a) {
    return {{"pong", Value(true)}, {"timestamp", Value(wall_time())}, {"agent_id", Value(a.identity())}};
}

Fields health_reply(AgentHost& host) {
    Fields r{{"status", Value("healthy")}, {"queue_stats", host.queue_stats()}};
    r.emplace_back("connected_agents", Value(host.connected_count()));
    r.emplace_back("memory_size", Value(host.memory_size().value_or(0)));
    const std::optional<double> start = host.start_time();
    // The difference of two wall clock readings, so setting the system clock shifts the reported
    // uptime.
    r.emplace_back("uptime", start ? Value(wall_time() - *start) : Value(0));
    return r;
}

std::vector<std::pair<Value, Fields>> peer_statuses(RequestLink& link) {
    std::vector<std::pair<Value, Fields>> out;
    for (auto& [id, e] : link.peers()) {
        Fields s{{"connected", Value(true)}, {"trust", link.member(e, "trust")}};
        s.emplace_back("failures", link.member(e, "failures"));
        // Only the last contact is converted; the other members are passed on just as the entry
        // holds them.
        s.emplace_back("last_seen", link.iso_time(link.member(e, "last_seen")));
        s.emplace_back("host", link.member(e, "host"));
        s.emplace_back("port", link.member(e, "port"));
        out.emplace_back(id, std::move(s));
    }
    return out;
}

void check_health(Agent& a, AgentHost& host, const std::shared_ptr<RequestLink>& link) {
    // Fetched once, so the logged text and the pending count describe the same moment.
    const Value stats = host.queue_stats();
    io::log_debug("[=] Queue stats: " + host.text_of(stats));
    const Value pending = host.pending_count(stats);
    // Strictly above: 100 pending messages stay silent, 101 warn.
    if (host.number_of(pending) > 100) io::log_warning("[=] High pending count: " + host.text_of(pending));
    // Comes last, so an exception from the host calls above skips the sweep for this round.
    sweep_peers(a, link);
}

void print_network_status(AgentHost& host, RequestLink& link) {
    // The parentheses matter: with braces this would be a string of two characters, the one with
    // code 60 and '='.
    const std::string rule(60, '=');
    io::print("");
    io::print(rule);
    io::print("🤖 == AGENT NETWORK STATUS ==");
    io::print(rule);
    io::print("[=] Local Agent: " + host.memory_name_text());
    io::print("[=] Port: " + host.port_text());
    // One list serves both the count and the loop, so the printed number matches the agents shown
    // under it.
    const auto entries = link.peers();
    io::print("[=] Connected Agents: " + std::to_string(entries.size()));
    // This is the local agent's own log, read once; the same text is printed under every connected
    // agent.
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
