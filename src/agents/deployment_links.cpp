// The deployment's peer links over the agent's table (deployment_links.hpp).
#include "agents/deployment_links.hpp"

#include "agents/deployment.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"

namespace vk::agents {

namespace {

std::string address(const std::string& host, std::int64_t port) { return host + ":" + std::to_string(port); }

// Whether a kept port value equals `port`: numbers the table holds natively
// are compared here, any other value by the host.
bool same_port(AgentLinks& links, const Value& value, std::int64_t port) {
    if (auto i = std::get_if<std::int64_t>(&value.v)) return *i == port;
    if (auto b = std::get_if<bool>(&value.v)) return (*b ? 1 : 0) == port;
    if (auto d = std::get_if<double>(&value.v)) return *d == static_cast<double>(port);
    if (value.host()) return links.port_is(value, port);
    return false;
}

// An entry of the table that names (host, port).
bool names(AgentLinks& links, const LinkEntry& e, const std::string& host, std::int64_t port) {
    // The cheap native checks come first, so the host is asked about a port only for a record
    // whose host text already matches.
    return e.is_record && e.host && *e.host == host && same_port(links, e.port, port);
}

}  // namespace

// A dead entry for the address does not end the search, so a second entry with a live socket still
// gives true.
bool live_connection(AgentLinks& links, const std::string& host, std::int64_t port) {
    for (const LinkEntry& e : links.entries())
        if (names(links, e, host, port) && links.alive(e.sock)) return true;
    return false;
}

// Unlinks by socket rather than by address: every record holding this socket is forgotten, except
// the "local" one. The socket is closed once, after the loop, even when no entry held it; a none
// socket is not closed.
void drop_link(AgentLinks& links, const Value& sock) {
    for (const LinkEntry& e : links.entries()) {
        if (e.key_text == "local" || !e.is_record) continue;
        if (links.same_socket(e.sock, sock)) links.forget(e.key);
    }
    if (!sock.is_none()) links.close(sock);
}

// Works in two passes, first collecting and then removing, so the table is not changed while its
// entries are being probed. An entry without a socket counts as dead too, but is dropped without
// the detection line.
void drop_dead_links(AgentLinks& links) {
    std::vector<const LinkEntry*> dead;
    // The pointers in `dead` point into this vector, so it has to stay alive and unchanged until
    // the second loop is done.
    const std::vector<LinkEntry> entries = links.entries();
    for (const LinkEntry& e : entries) {
        if (e.key_is_text && e.key_text == "local") continue;
        if (e.sock.is_none()) {
            dead.push_back(&e);
        } else if (!links.alive(e.sock)) {
            io::print("[=] Dead connection detected: " + e.key_text);
            dead.push_back(&e);
        }
    }
    for (const LinkEntry* e : dead) {
        io::print("[=] Removing dead connection: " + e->key_text);
        links.forget(e->key);
        // A dead link's socket is closed with its entry.
        if (!e->sock.is_none()) links.close(e->sock);
    }
}

// Gives the table's own keys, not their texts, so that they can be used to look the links up
// again. The answer holds for the moment of the probe; a link may die before its key is used.
std::vector<Value> live_peer_keys(AgentLinks& links, const std::string& me) {
    std::vector<Value> peers;
    for (const LinkEntry& e : links.entries()) {
        if (e.key_text == "local" || e.key_text == me) {
            io::print("[=^=] peer in sight: " + links.table_text());
            continue;
        }
        if (e.sock.is_none()) {
            io::print("[=] No socket is available");
        } else if (links.alive(e.sock)) {
            peers.push_back(e.key);
            io::print("[=+=] Socket is alive!");
        } else {
            io::print("[=] Socket is not available");
        }
    }
    return peers;
}

bool connect_to_peer(Deployment& d, DeploymentLinks& links, const std::string& host, std::int64_t port) {
    // The attempt stays in scope until the function returns, so it covers both the look at the
    // table and the connect. Without one the answer is false before the table is read.
    auto attempt = d.begin_connecting(address(host, port));
    if (!attempt) return false;
    const std::string hp = address(host, port);
    return guarded(
        [&] {
            for (const LinkEntry& e : links.entries()) {
                // An entry for the address is enough here and its socket is not probed, so a dead
                // link counts as connected until drop_dead_links has removed it.
                if (names(links, e, host, port)) {
                    io::log_debug("[=+=] Already connected to " + hp);
                    return true;
                }
            }
            io::log_info("🔗 Connecting to peer " + hp);
            std::optional<Value> sock = links.connect(host, port);
            if (sock) {
                io::log_info("✅ Connected to peer " + hp);
                links.keep(host, port, *sock);
                return true;
            }
            io::log_warning("[❌] Failed to connect to " + hp);
            return false;
        },
        [&](const Failure& f) {
            io::log_error("[-] Peer connection error " + hp + " - " + f.text);
            return false;
        });
}

void end_link(Deployment& d, AgentLinks& links, const std::string& host, std::int64_t port, const Value& sock) {
    const std::string key = address(host, port);
    // The changed record has to be put back under its key to take effect. An address without a
    // record gets none, and its link is still dropped.
    if (auto p = d.known_peers->get(key)) {
        p->connected = false;
        d.known_peers->put(key, std::move(*p));
    }
    drop_link(links, sock);
}

bool keep_alive_pass(Deployment& d, DeploymentLinks& links, const std::string& host, std::int64_t port,
                     const Value& sock, LinkWatch& watch, double limit) {
    // `gone` starts true and is cleared only after both the ping and the peer's name came through,
    // so an error in either leaves it set. A ping that merely goes unanswered gives gone = false
    // and pong = false, which the watch judges separately.
    bool gone = true, pong = false;
    guarded(
        [&] {
            // The agent's PING, sent and answered as one exchange of the
            // link: no other request on it reads this PONG, and this pass
            // reads no other request's answer.
            pong = links.ping(sock, limit);
            io::print("[==] Peer name: " + links.peer_name(sock));
            gone = false;
        },
        [](const Failure&) {});
    // The watch carries its state from pass to pass and decides when to stop. True tells the
    // caller that the link has already been ended and no further pass should run on this socket.
    if (!watch.give_up(!gone, pong)) return false;
    io::log_warning("[-] Peer " + address(host, port) + " disconnected");
    end_link(d, links, host, port, sock);
    return true;
}

void discover_local_peers(Deployment& d, DeploymentLinks& links) {
    io::log_info("🔍 Scanning for local peers...");
    for (const auto& [ip, port] : d.local_probe_targets()) connect_to_peer(d, links, ip, port);
}

void start_peer_discovery(Deployment& d, DeploymentLinks& links) {
    for (const auto& [host, port] : links.known_peers()) {
        // An error counts as a failed connection, so one bad peer does not keep the rest of the
        // list from being tried.
        const bool failed = guarded([&] { return !connect_to_peer(d, links, host, port); },
                                    [](const Failure&) { return true; });
        if (!failed) continue;
        guarded(
            [&] {
                // The flag is read again after the scan, so switching it off while the local
                // targets are being tried still prevents the broadcast. This block runs once for
                // each known peer that failed.
                if (d.peer_discovery_broadcast.load()) discover_local_peers(d, links);
                if (d.peer_discovery_broadcast.load()) links.start_broadcast();
            },
            [&](const Failure& f) { io::log_error("[❌] Peer connection error " + address(host, port) + " - " + f.text); });
    }
}

// Unlike connect_to_peer, this neither looks for an existing entry nor catches errors: what the
// connect or the table raises reaches the caller.
bool add_peer(DeploymentLinks& links, const std::string& host, std::int64_t port, const Value& api_key) {
    const std::string key = address(host, port);
    std::optional<Value> sock = links.connect(host, port);
    const bool self_addr = host == "127.0.0.1" || host == "localhost" || host == "0.0.0.0";
    if (self_addr && (port == 0 || links.own_port_is(port))) {
        io::print("[❌] Cannot add self as peer (" + key + ")");
        return false;
    }
    if (sock) {
        // Trust is recorded only for a peer that passed the authenticated
        // handshake.
        if (!api_key.is_none()) links.trust(key, api_key);
        links.keep(host, port, *sock);
        io::log_info("✅ Manually added peer " + key);
        return true;
    }
    io::log_error("[-] Failed to add peer " + key);
    return false;
}

void remove_peer(Deployment& d, DeploymentLinks& links, const std::string& host, std::int64_t port) {
    for (const LinkEntry& e : links.entries()) {
        if (names(links, e, host, port)) {
            // The entry's own key is used, since the table's key need not be the "host:port" text.
            // The search stops at the first match.
            links.disconnect(e.key);
            break;
        }
    }
    const std::string key = address(host, port);
    // The known-peers record goes even when no link matched, so a peer that is currently offline
    // can be removed too.
    d.known_peers->take(key);
    io::log_info("[-] Removed peer " + key);
}

}  // namespace vk::agents
