/*
 * Sends requests to connected agents and pairs each reply with its request through an id newly
 * made for that request. Single requests go through ask_peer or request_direct, which reach a
 * connection by the link's exchange; run_exchange holds the connection's gate while it writes one
 * request and reads frames until one settles it. The batch, ping and report functions spread such
 * requests over threads with in_parallel. What they share sits in the agent's RequestState: the
 * gates, the table of pending slots, and the stop counter, whose change ends a wait early.
 */
#include "agents/peer_requests.hpp"

#include <algorithm>
#include <chrono>

#include "agents/deadline.hpp"
#include "agents/handlers.hpp"
#include "agents/request_state.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"

namespace vk::agents {

using Clock = std::chrono::steady_clock;

// Frames are read until one settles the request: a frame naming another id is passed on and the
// loop continues with the time left, while a frame naming this id, or no id, ends it. With a limit
// of 5 s and a late reply read at 3 s, the next read gets about 2 s.
HostRef run_exchange(Agent& a, ExchangeLink& link, double limit, const std::string& rid) {
    // A limit beyond any real wait is held to 1e9 s (a deadline built from
    // 1e30 s or inf would overflow the clock); NaN or negative ends at once.
    const auto deadline = Clock::now() + limit_span(limit);
    // Every read and write of the exchange ends by the deadline, however the
    // peer spreads its bytes.
    const OperationDeadline op(deadline);
    RequestState& st = request_state(a);
    // Read before queueing for the gate, so that a stop during the wait shows as a changed count.
    const std::uint64_t stops = st.stops.load();
    auto gate = st.exchange_gate(link.connection());
    bool entered = false;
    // The wait gives up the host, because the exchange that holds the gate may need the host to
    // finish.
    link.outside_host([&] { entered = st.enter_gate(*gate, stops, deadline); });
    if (!entered) return nullptr;
    // The gate is already locked at this point, so the guard adopts it; every way out from here, a
    // throw included, unlocks it.
    std::unique_lock leave(*gate, std::adopt_lock);
    // The time-out belongs to the connection and outlives this exchange, so it is put back on both
    // the normal and the throwing path.
    const double before = link.timeout();
    auto remaining = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
    HostRef result;
    try {
        // The floor of 1 ms matters because a negative value would mean no time-out at all.
        link.set_timeout(std::max(0.001, remaining()));
        if (link.send(rid)) {
            while (link.receive()) {
                const std::optional<std::string> named = link.reply_names();
                if (named && *named != rid) {
                    // A late reply: the direct request waiting for it gets it.
                    if (std::shared_ptr<ReplySlot> slot = st.pending_slot(*named)) {
                        // The reply is taken with the host held; completing the slot may wait for
                        // another thread, so that part runs without it.
                        HostRef late = link.reply(false);
                        link.outside_host([&] { slot->complete(std::move(late)); });
                    }
                    // Without this test the 1 ms floor below would grant one more read after the
                    // time is spent.
                    if (remaining() <= 0) break;
                    link.set_timeout(std::max(0.001, remaining()));
                    continue;
                }
                // A goodbye leaves the result null, just as silence does. The id is taken out of
                // the reply only when the frame carried one.
                if (!link.goodbye()) result = link.reply(named.has_value());
                break;
            }
        }
    } catch (...) {
        link.set_timeout(before);
        throw;
    }
    link.set_timeout(before);
    return result;
}

// Each item takes the host for its own run, while the caller waits without it; otherwise the
// workers could not get it. The result holds one flag per index, and is empty for n = 0, when no
// thread is started.
std::vector<char> in_parallel(Agent& a, const std::shared_ptr<RequestLink>& link, std::size_t n, std::size_t workers,
                              const char* name, std::function<void(std::size_t)> item) {
    if (n == 0) return {};
    RequestState& st = request_state(a);
    auto keep = std::static_pointer_cast<RequestState>(a.requests);
    // The tally points at one member but shares ownership of the whole RequestState, so items left
    // in the background can still use it after the agent has let go of its own pointer.
    const std::shared_ptr<ThreadTally> tally(keep, &keep->bg);
    const std::uint64_t stops = st.stops.load();
    // The link and the item are captured by value, because a background item may run after this
    // call has returned.
    auto each = [link, item = std::move(item)](std::size_t i) { link->in_host([&] { item(i); }); };
    std::vector<char> ended;
    link->outside_host([&] {
        ended = vk::in_parallel(tally, n, workers, name, std::move(each), [&] { return st.stops.load() == stops; });
    });
    return ended;
}

// The connected flag is set as soon as the entry is found, so callers can tell an unknown agent
// (false) from one that was asked and gave no usable reply (true with a null reply).
PeerAnswer ask_peer(RequestLink& link, const Value& agent_id, double limit, const PeerAsk& ask) {
    PeerAnswer out;
    HostRef entry = link.entry(agent_id);
    if (!entry) return out;
    out.connected = true;
    // The answer step runs inside the guard as well, so an ordinary error while making the answer
    // is printed like a failed exchange and leaves the reply null.
    guarded(
        [&] {
            HostRef connection = link.connection_of(entry);
            HostRef reply = link.exchange(connection, ask.fields, limit, rnd::uuid4());
            if (reply && link.reply_is(reply, ask.reply_type, ask.plain_only))
                out.reply = ask.answer ? ask.answer(reply) : std::move(reply);
        },
        [&](const Failure& f) { io::print(ask.failure_line(f.text)); });
    return out;
}

HostRef request_direct(Agent& a, RequestLink& link, const Value& agent_id, Fields fields, double limit) {
    RequestState& st = request_state(a);
    const std::string rid = rnd::uuid4();
    auto slot = std::make_shared<ReplySlot>();
    {
        // The slot is registered before anything is sent; a reply read by another exchange would
        // otherwise find nobody waiting.
        std::lock_guard lk(st.mu);
        st.pending[rid] = slot;
    }
    // Takes the slot out of the table on every way out, including the error raised below when the
    // agent is not connected; the table would otherwise keep dead ids.
    struct Cleanup {
        RequestState& st;
        std::string rid;
        ~Cleanup() {
            std::lock_guard lk(st.mu);
            st.pending.erase(rid);
        }
    } cleanup{st, rid};
    HostRef connection = link.connection_in_table(agent_id);
    HostRef reply = connection ? link.exchange(connection, fields, limit, rid) : nullptr;
    if (reply) return reply;
    // A reply read by another exchange on this connection completes the slot.
    bool done = false;
    // The slot is looked at once and not waited on. Its mutex may be held by the completing
    // thread, so the lock is taken without the host.
    link.outside_host([&] {
        std::unique_lock lk(slot->mu);
        done = slot->done;
    });
    return done ? slot->value : nullptr;
}

namespace {
double connection_timeout(Agent& a) { return static_cast<double>(a.settings().connection_timeout); }
}  // namespace

HostRef request_prediction_direct(Agent& a, RequestLink& link, const Value& agent_id, const Value& text,
                                  double limit) {
    // Unlike ask_peer, this path does not check the reply's type: whatever the exchange or the
    // slot yields is returned.
    return request_direct(
        a, link, agent_id,
        {{"type", Value(kPredictRequest)}, {"text", text}, {"token", Value()}, {"timestamp", Value(wall_time())}},
        limit);
}

HostRef request_prediction(Agent& a, RequestLink& link, const Value& agent_id, const Value& text, double limit,
                           bool method_form) {
    // The pipeline's own entry has no connection, so it has to be answered here, before ask_peer
    // looks for one.
    if (link.is_local(agent_id)) return link.local_prediction(text);
    PeerAsk ask;
    ask.reply_type = kPredictResponse;
    // The shared token never travels: the connection was authenticated by proof.
    ask.fields = {{"type", Value(kPredictRequest)}, {"text", text}, {"token", Value()}};
    std::string who;
    if (method_form) {
        who = link.text_of(agent_id);
        ask.fields.emplace_back("timestamp", Value(wall_time()));
        ask.failure_line = [who](const std::string& e) { return "Request failed for " + who + ": " + e; };
    } else {
        ask.fields.emplace_back("requester", Value(a.identity()));
        ask.failure_line = [](const std::string& e) { return "[❌] Prediction request failed: " + e; };
    }
    PeerAnswer r = ask_peer(link, agent_id, limit, ask);
    // ask_peer prints failed requests itself, so only the missing entry is left to report here.
    if (!r.connected)
        io::print(method_form ? "Agent " + who + " not connected" : "[❌] No connection to " + link.text_of(agent_id));
    return std::move(r.reply);
}

std::vector<HostRef> request_predictions(Agent& a, const std::shared_ptr<RequestLink>& link, const Value& agent_id,
                                         std::vector<Value> texts, double limit, std::size_t workers) {
    const std::size_t n = texts.size();
    if (n == 0) throw ValueError("max_workers must be greater than 0");
    // The workers own what they use (the link holds the agent): a batch left
    // at Ctrl-C or stop() ends in the background.
    auto out = std::make_shared<std::vector<HostRef>>(n);
    auto asked = std::make_shared<std::vector<Value>>(std::move(texts));
    Agent* agent = &a;
    const std::vector<char> ended =
        in_parallel(a, link, n, workers, "vk-agent-batch", [agent, link, agent_id, asked, out, limit](std::size_t i) {
            (*out)[i] = request_prediction(*agent, *link, agent_id, (*asked)[i], limit, false);
        });
    // Items still running write only their own slot, which is not read.
    std::vector<HostRef> answers(n);
    for (std::size_t i = 0; i < n; ++i)
        if (ended[i]) answers[i] = (*out)[i];
    return answers;
}

PeerAnswer request_vote(RequestLink& link, const Value& agent_id, const Value& text, double limit) {
    PeerAsk ask;
    ask.fields = {{"type", Value(kVoteRequest)}, {"text", text}};
    ask.reply_type = kVoteResponse;
    ask.plain_only = true;
    // Capturing the link by reference is enough, since ask_peer runs this function before it
    // returns.
    ask.answer = [&link](const HostRef& reply) { return link.vote_answer(reply); };
    ask.failure_line = [](const std::string& e) { return "[-] Vote request failed: " + e; };
    return ask_peer(link, agent_id, limit, ask);
}

PeerAnswer request_memory(RequestLink& link, const Value& agent_id, const Value& name, double limit) {
    PeerAsk ask;
    ask.fields = {{"type", Value(kMemorySyncRequest)}, {"memory_name", name}, {"peer_type", Value("external")}};
    ask.reply_type = kMemorySyncResponse;
    ask.plain_only = true;
    // No answer function is set, so ask_peer hands back the reply itself.
    ask.failure_line = [](const std::string& e) { return "Memory sync failed: " + e; };
    return ask_peer(link, agent_id, limit, ask);
}

// Works on one snapshot of the table: peers, entries, answered and ended share their indexes. With
// a worker for each peer the waits overlap, so ten silent peers at a 5 s limit cost about 5 s, not
// 50.
std::vector<Value> broadcast_ping(Agent& a, const std::shared_ptr<RequestLink>& link) {
    auto peers = link->peers();
    // The pipeline's own entry ("local", no connection) is neither pinged nor dropped.
    std::erase_if(peers, [&](const auto& kv) { return link->is_local(kv.first); });
    const double limit = connection_timeout(a);
    auto entries = std::make_shared<std::vector<HostRef>>();
    for (auto& kv : peers) entries->push_back(kv.second);
    // One char per peer lets threads write neighbouring elements without a lock; the packed bits
    // of a vector of bool would not.
    auto answered = std::make_shared<std::vector<char>>(peers.size(), 0);
    const std::vector<char> ended =
        in_parallel(a, link, peers.size(), peers.size(), "vk-agent-ping", [link, entries, answered, limit](std::size_t i) {
            (*answered)[i] = guarded(
                [&] {
                    HostRef connection = link->connection_of((*entries)[i]);
                    const Fields ping{{"type", Value(kPing)}};
                    HostRef reply = link->exchange(connection, ping, limit, rnd::uuid4());
                    return static_cast<char>(reply && link->reply_is(reply, kPong, false));
                },
                [](const Failure&) { return char(0); });
        });
    std::vector<Value> alive;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // A ping still running when the agent stopped tells nothing of its peer.
        if (!ended[i]) continue;
        const auto& [id, entry] = peers[i];
        if ((*answered)[i]) {
            alive.push_back(id);
            link->seen(entry);
            continue;
        }
        // The entry is passed along with the id, so a peer that has reconnected under a new entry
        // during the ping is not forgotten.
        io::print("[===] Removing Agent id: " + link->text_of(id));
        link->drop(id, entry);
    }
    return alive;
}

void sweep_peers(Agent& a, const std::shared_ptr<RequestLink>& link) {
    // Listed before the ping, because broadcast_ping takes silent peers out of the table and they
    // could not be named afterwards.
    const auto ids = link->peers();
    if (ids.empty()) return;
    RequestState& st = request_state(a);
    const std::uint64_t stops = st.stops.load();
    const std::vector<Value> alive = broadcast_ping(a, link);
    // A sweep cut short by stop() tells nothing of the peers it did not hear from.
    if (st.stops.load() != stops) return;
    for (const auto& [id, entry] : ids) {
        const bool answered =
            std::any_of(alive.begin(), alive.end(), [&](const Value& v) { return link->same_id(v, id); });
        if (!answered) io::log_warning("[=] Agent " + link->text_of(id) + " not responding");
    }
}

// The failed agent is skipped. Peers without a connection are handled on this thread, and the
// others get one exchange each on the workers.
void report_failure(Agent& a, const std::shared_ptr<RequestLink>& link, const Value& agent_id, const Fields& report) {
    std::vector<HostRef> connections;
    for (auto& [id, entry] : link->peers()) {
        if (link->same_id(id, agent_id)) continue;
        connections.push_back(link->connection_of(entry));
    }
    auto live = std::make_shared<std::vector<HostRef>>();
    for (auto& c : connections) {
        if (!c) link->send_to_none(report);  // its "socket is None" line
        else live->push_back(c);
    }
    const double limit = connection_timeout(a);
    // The items need a copy of their own, since the caller's report may be gone while some still
    // run in the background.
    auto sent = std::make_shared<Fields>(report);
    in_parallel(a, link, live->size(), live->size(), "vk-agent-report", [link, live, sent, limit](std::size_t i) {
        // A peer that fails to take the report is no error of the others'; each
        // exchange names its own request in its own copy of the report.
        guarded([&] { link->exchange((*live)[i], *sent, limit, rnd::uuid4()); }, [](const Failure&) {});
    });
}

}  // namespace vk::agents
