// The deployment's peer links: the agent's table of connected agents read and
// tidied (live links, dead links, the peers worth asking), one connection
// attempt, the manual peer registry, the end of a link and a keep-alive pass,
// and the start of peer discovery.
//
// The table is the agent's own host-owned mapping and the links' sockets are
// whatever the agent gives; both are reached through the port below, which
// the binding implements over the pipeline's agent. The operations run on the
// deployment's loop thread, where the port is called with the host's lock
// held; a host error leaves the port as the host layer raised it, and the one
// error policy (core/error_policy.hpp) tells it apart.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace vk::agents {

class Deployment;
struct LinkWatch;

// One entry of the agent's table as the links read it.
struct LinkEntry {
    Value key;                        // the key as the table holds it
    std::string key_text;             // str() of the key
    bool key_is_text = false;         // the key is a text
    bool is_record = false;           // the entry is a mapping of the table's own kind
    std::optional<std::string> host;  // its "host" when that is a text
    Value port;                       // its "port" (none when absent)
    Value sock;                       // its "sock" (none when absent or for an entry of another kind)
};

// The agent's table of connected agents and the links' sockets.
class AgentLinks {
public:
    virtual ~AgentLinks() = default;
    // A snapshot of the table, in its order.
    virtual std::vector<LinkEntry> entries() = 0;
    // The table's entry under `key` removed (nothing when it has none).
    virtual void forget(const Value& key) = 0;
    // Whether a port value the host keeps equals `port` as the host compares them.
    virtual bool port_is(const Value& value, std::int64_t port) = 0;
    // Whether two socket values are the same object.
    virtual bool same_socket(const Value& a, const Value& b) = 0;
    // Whether a socket still knows its peer (none and false values do not).
    virtual bool alive(const Value& sock) = 0;
    // Closes a socket; an ordinary error of the close is ignored.
    virtual void close(const Value& sock) = 0;
    // The table as the host writes it out.
    virtual std::string table_text() = 0;
};

// What the deployment's peer operations need of the agent and of the
// deployment's host side, beside the table.
class DeploymentLinks : public AgentLinks {
public:
    // The agent's connect_to_agent: the new link's socket, none when the
    // answer is false.
    virtual std::optional<Value> connect(const std::string& host, std::int64_t port) = 0;
    // Whether `port` is the agent's own port setting.
    virtual bool own_port_is(std::int64_t port) = 0;
    // The agent's trust for a peer that passed the handshake, under its key.
    virtual void trust(const std::string& key, const Value& api_key) = 0;
    // The agent's connection under `key` ended (its disconnect_agent).
    virtual void disconnect(const Value& key) = 0;
    // A new link's keep-alive started and its peer recorded as connected.
    virtual void keep(const std::string& host, std::int64_t port, const Value& sock) = 0;
    // The known peers as (host, port); entries of another form are skipped
    // with their warning.
    virtual std::vector<std::pair<std::string, std::int64_t>> known_peers() = 0;
    // The broadcast discovery started unless it runs.
    virtual void start_broadcast() = 0;
    // The agent's PING on a link, sent and answered as one exchange of it
    // within `limit` seconds: whether the answer was a PONG.
    virtual bool ping(const Value& sock, double limit) = 0;
    // The peer's address as the host writes it out.
    virtual std::string peer_name(const Value& sock) = 0;
};

// A live connection to (host, port) in the table: same host text and port, a
// socket, and the socket still knows its peer.
bool live_connection(AgentLinks& links, const std::string& host, std::int64_t port);
// Closes a link's socket and removes its entries of the table together, so no
// later user meets a closed socket there.
void drop_link(AgentLinks& links, const Value& sock);
// Removes the entries without a socket or with one that lost its peer (but
// "local"), closing their sockets; prints each.
void drop_dead_links(AgentLinks& links);
// The keys of the entries whose link is alive (but "local" and `me`), with the
// lines the peer-assisted prediction prints about each.
std::vector<Value> live_peer_keys(AgentLinks& links, const std::string& me);

// One connection attempt to a peer (none while another attempt to it runs);
// true when it is connected. Errors become their logged line and false.
bool connect_to_peer(Deployment& d, DeploymentLinks& links, const std::string& host, std::int64_t port);
// The end of a link: its known-peer entry is marked disconnected, its socket
// closed and its entry of the table removed.
void end_link(Deployment& d, AgentLinks& links, const std::string& host, std::int64_t port, const Value& sock);
// One pass of a link's keep-alive after its pause: true when the link is
// given up (and ended).
bool keep_alive_pass(Deployment& d, DeploymentLinks& links, const std::string& host, std::int64_t port,
                     const Value& sock, LinkWatch& watch, double limit);
// Tries this host's other addresses on the four ports above the discovery port.
void discover_local_peers(Deployment& d, DeploymentLinks& links);
// Connects the known peers; a failed one starts the local probe and the
// broadcast discovery.
void start_peer_discovery(Deployment& d, DeploymentLinks& links);
// Connects the agent to a peer, records it and starts its keep-alive.
bool add_peer(DeploymentLinks& links, const std::string& host, std::int64_t port, const Value& api_key);
// Disconnects the agent from a peer and forgets the peer.
void remove_peer(Deployment& d, DeploymentLinks& links, const std::string& host, std::int64_t port);

}  // namespace vk::agents
