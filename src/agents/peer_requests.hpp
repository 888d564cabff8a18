// The requests this agent sends its connected agents, plain C++ over what
// they need of the host agent: one exchange on a connection (one at a time,
// within one time limit, replies paired by request id), one request to one
// connected agent, and the ping and failure report sent to every peer at once.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent.hpp"
#include "core/value.hpp"

namespace vk::agents {

// One exchange on one connection of the host agent: its request written by the
// agent's writer, its replies read by the agent's reader.
class ExchangeLink {
public:
    virtual ~ExchangeLink() = default;
    // The connection (the key of its exchange gate).
    virtual const void* connection() const = 0;
    // The connection's time-out in seconds (negative: none), and its setting.
    virtual double timeout() = 0;
    virtual void set_timeout(double seconds) = 0;
    // The request, named `rid`, written: false when it was not sent.
    virtual bool send(const std::string& rid) = 0;
    // The next frame read: false when it is no reply (none, or not a mapping
    // with members).
    virtual bool receive() = 0;
    // The request the reply read names, when it names one by a text.
    virtual std::optional<std::string> reply_names() = 0;
    // Whether the reply read is a goodbye to a request of another type.
    virtual bool goodbye() = 0;
    // The reply read (without the request it names, with `unnamed`).
    virtual HostRef reply(bool unnamed) = 0;
    // Runs work that waits (for the gate, for a waiting request) without the host.
    virtual void outside_host(const std::function<void()>& work) = 0;
};

// The exchange of one request and its reply on the link's connection, never
// interleaved with another exchange there, all within `limit` seconds (the wait
// for the connection included). A reply naming another request (a late one) is
// passed to a waiting direct request or dropped. The reply, or null when
// nothing came in time, the send failed or the peer said goodbye.
HostRef run_exchange(Agent& a, ExchangeLink& link, double limit, const std::string& rid);

// A request's members, in their order (values the host's as they were given).
using Fields = std::vector<std::pair<const char*, Value>>;

// What the requests to peers need of the host agent. Agent ids, entries of
// its connected agents' table and connections are the host's values as they
// are (Values holding host references).
class RequestLink {
public:
    virtual ~RequestLink() = default;
    // A connected agent's entry in the table (null when it is not connected).
    virtual HostRef entry(const Value& agent_id) = 0;
    // The table's agents and entries, as one look at it.
    virtual std::vector<std::pair<Value, HostRef>> peers() = 0;
    // An entry's connection ("sock"; null for None).
    virtual HostRef connection_of(const HostRef& entry) = 0;
    // A connected agent's connection, read in one look at the table (an error
    // when it is not connected).
    virtual HostRef connection_in_table(const Value& agent_id) = 0;
    // One exchange of the request on a connection (see run_exchange): the
    // reply, or null.
    virtual HostRef exchange(const HostRef& connection, const Fields& request, double limit,
                             const std::string& rid) = 0;
    // Whether a reply is of the type (and, with `plain_only`, carries no "error").
    virtual bool reply_is(const HostRef& reply, int type, bool plain_only) = 0;
    // Whether an agent id is the pipeline's own entry ("local"); whether two ids are the same.
    virtual bool is_local(const Value& agent_id) = 0;
    virtual bool same_id(const Value& a, const Value& b) = 0;
    // An agent id's text form.
    virtual std::string text_of(const Value& v) = 0;
    // A peer that answered: its entry's last contact is now.
    virtual void seen(const HostRef& entry) = 0;
    // A peer that did not: forgotten (when its entry is still the one given),
    // its connection taken off the agent's connections and closed.
    virtual void drop(const Value& agent_id, const HostRef& entry) = 0;
    // A failure report to a missing connection: the agent's writer tells it.
    virtual void send_to_none(const Fields& report) = 0;
    // Runs work holding the host (one take for a worker's item), and work that
    // waits without it.
    virtual void in_host(const std::function<void()>& work) = 0;
    virtual void outside_host(const std::function<void()>& work) = 0;

    // ---- the status reports ----
    // An entry's member (an error without it).
    virtual Value member(const HostRef& entry, const char* name) = 0;
    // A number's text with two decimals; a time's clock (HH:MM:SS) and ISO forms.
    virtual std::string fixed_text(const Value& v) = 0;
    virtual std::string clock_time(const Value& t) = 0;
    virtual Value iso_time(const Value& t) = 0;

    // ---- the requests' answers ----
    // The pipeline's own record of one text (the agent id "local").
    virtual HostRef local_prediction(const Value& text) = 0;
    // A vote reply as the requester answers it: (its prediction, the reply).
    virtual HostRef vote_answer(const HostRef& reply) = 0;
};

// Runs item(i) for i in [0, n) on up to `workers` named threads of the agent
// (each item holding the host once), the caller waiting without it; the first
// error (in index order) is raised after all have ended. item must own what it
// uses: the caller stops waiting at Ctrl-C (raised here), at the agent's stop()
// and at host exit, and the items still running then end in the background.
// Which items ended.
std::vector<char> in_parallel(Agent& a, const std::shared_ptr<RequestLink>& link, std::size_t n, std::size_t workers,
                              const char* name, std::function<void(std::size_t)> item);

// One request to a connected agent and its reply within `limit` seconds.
struct PeerAsk {
    Fields fields;
    int reply_type = 0;
    bool plain_only = false;  // a reply carrying an "error" is no answer
    // The answer made of the reply (the reply itself without one).
    std::function<HostRef(const HostRef&)> answer;
    // The line printed when the request fails with an ordinary error, of its text.
    std::function<std::string(const std::string&)> failure_line;
};
struct PeerAnswer {
    bool connected = false;
    HostRef reply;  // the answer to a reply of the asked type; null without one
};
PeerAnswer ask_peer(RequestLink& link, const Value& agent_id, double limit, const PeerAsk& ask);

// The prediction of one text by an agent ("local": the pipeline's own
// record): the peer's reply of the prediction type, or null. The agent's own
// form names this agent as the requester; the method's form (`method_form`)
// carries the time instead, and prints its own lines.
HostRef request_prediction(Agent& a, RequestLink& link, const Value& agent_id, const Value& text, double limit,
                           bool method_form);
// One prediction per text, in their order, by an agent (see
// request_prediction), at most `workers` requests at once (see in_parallel);
// null for a request without a reply or one that had not ended.
std::vector<HostRef> request_predictions(Agent& a, const std::shared_ptr<RequestLink>& link, const Value& agent_id,
                                         std::vector<Value> texts, double limit, std::size_t workers);
// A connected agent's vote for a text (its answer: see RequestLink::vote_answer),
// and its prediction memory of that name (its reply); a reply carrying an
// "error" is no answer.
PeerAnswer request_vote(RequestLink& link, const Value& agent_id, const Value& text, double limit);
PeerAnswer request_memory(RequestLink& link, const Value& agent_id, const Value& name, double limit);

// A prediction request paired by its request id: registered as waiting under
// a new id while its own exchange runs; a reply read by another exchange on
// that connection completes it too. The reply, or null when none came.
HostRef request_direct(Agent& a, RequestLink& link, const Value& agent_id, Fields fields, double limit);
// The prediction request of one text, paired so (see request_direct).
HostRef request_prediction_direct(Agent& a, RequestLink& link, const Value& agent_id, const Value& text,
                                  double limit);

// Pings every peer at once; the silent ones are dropped and their connections
// closed. The pipeline's own entry is no peer. The ids that answered.
std::vector<Value> broadcast_ping(Agent& a, const std::shared_ptr<RequestLink>& link);

// One health sweep: every peer pinged at once (see broadcast_ping); those that
// did not answer are named in the log, unless the agent stopped meanwhile.
void sweep_peers(Agent& a, const std::shared_ptr<RequestLink>& link);

// Tells every other peer at once that an agent failed a task (`report`: the
// report's members); each report is one exchange.
void report_failure(Agent& a, const std::shared_ptr<RequestLink>& link, const Value& agent_id, const Fields& report);

}  // namespace vk::agents
