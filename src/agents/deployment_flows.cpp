/*
 * Runs the deployment's predictions and peer connections as coroutines over the host port h. A
 * prediction moves outward in stages: a local answer, then the connected peers when that answer is
 * unsure, then the consecutive ensemble when the peer stage fails or still leaves doubt. The
 * connection flows open links, retry them with growing pauses and keep them alive until shutdown.
 * Awaitables whose failure has a planned answer go through settle, which hands the error back as
 * data, while those under wait let it end the flow. Values and strings are taken by copy so that
 * the coroutine frame owns them across suspensions; the host, deployment and links are references
 * and must outlive the flow.
 */
#include "agents/deployment_flows.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "agents/deployment.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/pyfmt.hpp"
#include "core/records.hpp"
#include "core/value_text.hpp"

namespace vk::agents {

namespace {

// Percent text of a confidence with one decimal (0.873 -> "87.3%").
std::string percent(double confidence) { return pyfmt::format(confidence * 100.0, ".1f") + "%"; }

// str() of an error an awaitable ended with, as the host writes it.
std::string outcome_text(const std::exception_ptr& e) {
    // An exception_ptr can only be examined by throwing it again. An error that does not derive
    // from std::exception is not caught here and leaves the function.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return failure_text(x);
    }
}

// A record without a confidence counts as 0, so it ranks as the least sure answer instead of
// failing the comparison.
double confidence_of(DeploymentHost& h, const Value& record) { return h.number(h.member(record, "confidence", 0)); }

std::string prediction_text(DeploymentHost& h, const Value& record) { return value_str(h.member(record, "prediction")); }

// The local prediction when the peer-assisted one failed.
Value peers_failed(DeploymentHost& h, const Value& texts, const std::string& error_text,
                   const std::exception_ptr& error) {
    // The fallback runs the "basic" method whatever method the caller asked for, and it computes a
    // new local answer even when predict_with_peers already had one.
    io::print("[=] Peer prediction failed: " + error_text);
    h.print_traceback(error);
    return predict_local(h, texts, "basic");
}

// The most confident answer when it beats the local one, else the local one.
Value choose(DeploymentHost& h, const Value& local, const std::vector<Value>& answers) {
    // peer_count is the number of peers that answered, not the number asked or connected.
    const std::size_t n = answers.size();
    const Value count(static_cast<std::int64_t>(n));
    // This return also keeps the code below from indexing an empty list of answers.
    if (n == 0) return h.with_member(local, "peer_count", count);
    std::vector<double> confidences;
    for (const Value& a : answers) confidences.push_back(confidence_of(h, a));
    const double lc = confidence_of(h, local);
    // With a local confidence of 0.55 and answers of 0.70 and 0.70, the first answer wins the tie
    // and is returned with peer_count 2. With a local 0.70 the peers are not more confident, so
    // the local record is returned, also with peer_count 2.
    const PeerChoice c = choose_peer_answer(lc, confidences);
    const Value& best = answers[c.best];
    io::print("[==] Local: " + percent(lc) + ", Best peer: " + percent(confidence_of(h, best)));
    if (c.use_peer) {
        io::print("[/==] Using peer result: " + prediction_text(h, best));
        return h.with_member(best, "peer_count", count);
    }
    return h.with_member(local, "peer_count", count);
}

// The confidence of 0.0 makes a failed prediction lose to any positive threshold, so a failed
// local answer still leads predict_with_peers on to the peers.
Value error_record(DeploymentHost& h, const char* prediction, const std::string& error) {
    return h.record({{"prediction", prediction}, {"confidence", 0.0}, {"error", error}});
}

}  // namespace

// Runs to its end without suspending. A failure inside the guarded part comes back as a record
// with prediction "error", so callers must look at the record to tell a failure from an answer.
Value predict_local(DeploymentHost& h, const Value& texts, const std::string& method) {
    io::print("[==] Initiating predict sync...");
    return guarded(
        [&]() -> Value {
            // The host returns the parts in the order result, prediction, confidence. The count is
            // checked first because the record below indexes all three.
            if (method == "advanced") {
                const std::vector<Value> parts = h.advanced_prediction(texts);
                if (parts.size() != 3)
                    throw ValueError(parts.size() > 3 ? "too many values to unpack (expected 3)"
                                                      : "not enough values to unpack (expected 3, got " +
                                                            std::to_string(parts.size()) + ")");
                return h.record({{"prediction", parts[1]}, {"confidence", parts[2]}, {"result", parts[0]}});
            }
            // Every method name other than "advanced" ends here, and only the first text is
            // predicted.
            Value r = h.predict_one(h.first_text(texts, true));
            // None is let through as it is. Another kind that is no record is thrown inside the
            // guarded part and so becomes an error record instead of reaching callers that read
            // members from it.
            if (!r.is_none() && !h.is_record(r))
                throw TypeError("predict_single returned " + r.kind() + ", not a record");
            return r;
        },
        [&](const Failure& f) {
            const std::string msg = "[-] Prediction failed: " + f.text;
            io::log_error(msg);
            io::print(msg);
            h.print_traceback(f.error, true);
            return error_record(h, "error", f.text);
        });
}

// Two awaits in a row: the submission yields the value that wait_for_result then waits on.
// Failures of either one come back as a record, not as an exception.
Flow predict_queued(DeploymentHost& h, Value texts, Value api_key, Value client_ip) {
    Outcome s = co_await settle(h.submit(texts, api_key, client_ip));
    std::exception_ptr error = s.error;
    if (s.ok()) {
        // The limit is in whole seconds and at least 1. A time scale of 1 gives 30; a scale of
        // 0.01 gives 0.3, which rounds to 0 and is raised to 1.
        const auto limit = std::max<std::int64_t>(1, std::llround(30.0 * deployment_time_scale()));
        Outcome r = co_await settle(h.wait_for_result(s.value, limit));
        // Only a timeout while waiting for the result gets the "timeout" record. A timeout raised
        // by the submission itself takes the general error path below.
        if (!r.ok() && is_timeout_error(r.error)) {
            io::log_error("[-] Async prediction timed out for: " + value_str(texts));
            co_return error_record(h, "timeout", "Request timeout");
        }
        // A none result is not an error here and is returned unchanged; the caller has to handle
        // it.
        if (r.ok() && !r.value.is_none() && !h.is_record(r.value))
            error = std::make_exception_ptr(
                TypeError("the delivered result is " + r.value.kind() + ", not a record"));
        else if (r.ok())
            co_return r.value;
        else
            error = r.error;
    }
    // Reached by a failed submission, a failed wait and a delivered value of the wrong kind, with
    // error set in each case.
    const std::string text = outcome_text(error);
    io::log_error("[-] Async prediction failed: " + text);
    h.print_traceback(error);
    co_return error_record(h, "error", text);
}

// Gives one record per text, in the order of the texts, so a failed text keeps its place and does
// not spoil the others.
Flow predict_batch(DeploymentHost& h, std::vector<Value> texts, Value api_key, Value client_ip) {
    // All texts are awaited as one operation. A single text's failure is expected as an error
    // value in the list, whereas a failure of the whole operation ends this flow.
    const std::vector<Value> outcomes = h.items(co_await wait(h.queued_predictions(texts, api_key, client_ip)));
    std::vector<Value> out;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const Value& t = texts[k];
        // Outcomes are matched to texts by position. at() throws if the list is shorter than the
        // texts, rather than reading past its end.
        const Value& o = outcomes.at(k);
        if (h.is_error(o))
            out.push_back(h.record({{"text", t}, {"prediction", "error"}, {"confidence", 0.0}, {"error", value_str(o)}}));
        else if (!h.is_record(o))  // nothing was delivered for this text
            out.push_back(h.record({{"text", t}, {"prediction", "error"}, {"confidence", 0.0},
                                    {"error", "no result was delivered"}}));
        else
            out.push_back(h.merged(h.record({{"text", t},
                                             {"prediction", h.member(o, "prediction")},
                                             {"confidence", h.member(o, "confidence", 0)}}),
                                   o));
    }
    co_return h.list(out);
}

// None means that there is no answer: no link, a dead socket, no usable reply or a failed
// exchange. predict_with_peers skips such a peer without counting it.
Flow ask_peer(DeploymentHost& h, Value agent_id, Value texts) {
    const std::optional<Value> sock = h.link_of(agent_id);
    if (!sock) co_return Value();
    io::print("[==] Preparing Message...");
    std::vector<std::pair<const char*, Value>> request{{"type", h.message_type("PREDICT_REQUEST")}};
    if (h.is_request(texts)) {
        // The receiving dispatcher reads these members at the top level; the
        // API key stays here (the link was authenticated by its handshake).
        for (const char* k : {"test_titles", "label_map", "rules", "X", "y"}) request.emplace_back(k, h.member(texts, k));
        // Unlike the members copied above, this one has a default: a request that does not mention
        // it asks for the transformer.
        request.emplace_back("use_transformer", h.member(texts, "use_transformer", true));
    } else {
        // A plain input sends its first text only, even when several were given.
        request.emplace_back("text", h.first_text(texts, false));
        request.emplace_back("timestamp", wall_time());
    }
    // The message is built before the guarded part, so an error up to here ends the flow as an
    // error, while one raised during the exchange is printed and turned into none.
    const Value message = h.record(request);
    const std::string key = value_str(agent_id);
    co_return guarded(
        [&]() -> Value {
            // The exchange may take 10 seconds at a time scale of 1.
            const double limit = 10.0 * deployment_time_scale();
            if (!h.alive(*sock)) {
                io::print("[=] Socket to " + key + " is dead");
                return Value();
            }
            io::print("[=] Socket still present!");
            // One exchange of the link: the answer names this request, so a
            // late answer to an earlier one (or a keep-alive's PONG) is never
            // taken for it, and no other request on the link reads this one's answer.
            const Value reply = h.exchange(*sock, message, limit);
            if (!reply.is_none()) io::print("[==] Successfully send prediction message!");
            // is_record is tested first because the later tests read the reply as a record. An
            // empty record or one of another type is treated like no response.
            if (h.is_record(reply) && h.truth(reply) && values_equal(h.member(reply, "type"), Value(2))) {
                io::print("[=+=] Got response from peer: " + value_str(reply));
                // Only these two members are passed on; whatever else the peer put into its reply
                // is dropped.
                return h.record({{"prediction", h.member(reply, "prediction")},
                                 {"confidence", h.member(reply, "confidence", 0)}});
            }
            io::print("[-] No response from peer.");
            return Value();
        },
        [&](const Failure& f) {
            io::print("[=] Error asking peer " + key + ": " + f.text);
            return Value();
        });
}

// Works in stages: local answer, connections, a short pause, the choice whether to ask, then the
// peers one by one. A failure caught before the first peer is asked goes to peers_failed; after
// that, a failing peer costs only its own answer.
Flow predict_with_peers(DeploymentHost& h, Value texts, Value api_key, std::string method, bool disable_sync) {
    io::print("[=+=] Starting peer-augmented prediction");
    Value local, ensure;
    std::optional<Failure> failed;
    // A co_return inside the lambda could not end this flow, so the handler stores the failure and
    // the test after the call acts on it. The guarded block further down works the same way.
    guarded(
        [&] {
            if (disable_sync) {
                // With the local model left out, a record with no prediction and confidence 0.0
                // stands in for its answer. It falls below any positive threshold, so connected
                // peers are asked; if none answers, this record itself is returned with peer_count
                // 0.
                local = h.with_member(h.with_member(Value(json::object()), "prediction", Value()), "confidence", 0.0);
            } else {
                local = predict_local(h, texts, method);
                io::print("[==] Local prediction Result: " + prediction_text(h, local) + " (" +
                          percent(confidence_of(h, local)) + ")");
            }
            ensure = h.ensure_connections(api_key);
        },
        [&](const Failure& f) { failed = f; });
    if (failed) co_return peers_failed(h, texts, failed->text, failed->error);
    Outcome ensured = co_await settle(ensure);
    if (!ensured.ok()) co_return peers_failed(h, texts, outcome_text(ensured.error), ensured.error);
    io::print("[=] Peer connection ensured: " + value_str(ensured.value));
    Outcome paused = co_await settle(h.sleep(deployment_time_scale() * 0.3));
    if (!paused.ok()) co_return peers_failed(h, texts, outcome_text(paused.error), paused.error);
    std::vector<Value> peers;
    bool local_only = false;
    guarded(
        [&] {
            // The keys are read after the connection step and the pause, so that links opened just
            // now can be included.
            peers = live_peer_keys(h, h.self_id());
            io::print("[=+=] Connected peers: " + std::to_string(peers.size()));
            const double threshold = h.confidence_threshold(0.6);
            const double lc = confidence_of(h, local);
            // An answer exactly at the threshold is sure enough: with a threshold of 0.6, a
            // confidence of 0.6 stays local and 0.59 asks the peers.
            if (peers.empty() || lc >= threshold) {
                io::print("[==] Using local result (confidence: " + percent(lc) + ")");
                local_only = true;
                return;
            }
            io::print("[=/=] Asking " + std::to_string(peers.size()) + " peers...");
        },
        [&](const Failure& f) { failed = f; });
    if (failed) co_return peers_failed(h, texts, failed->text, failed->error);
    // The count is 0 even when peers are connected, because none was asked. multi_modal_prediction
    // accepts only results with a count above 0.
    if (local_only) co_return h.with_member(local, "peer_count", Value(std::int64_t{0}));
    std::vector<Value> answers;
    // Peers are asked in turn, each one awaited before the next, so waiting times add up. The
    // order matters too: on equal confidence the earlier answer wins.
    for (const Value& key : peers) {
        const std::string who = "[/=-] Peer " + value_str(key);
        Value aw;
        // Creating the awaitable can fail before there is anything to await, so that step has its
        // own guard beside the settle below.
        if (!guarded_print(who + " failed: ", [&] { aw = h.ask_peer(key, texts); })) continue;
        Outcome ans = co_await settle(aw);
        if (!ans.ok()) {
            io::print(who + " failed: " + outcome_text(ans.error));
        } else if (!ans.value.is_none()) {
            answers.push_back(ans.value);
            io::print("[/==] Peer " + value_str(key) + " result: " + prediction_text(h, ans.value) + " (" +
                      percent(confidence_of(h, ans.value)) + ")");
        }
    }
    co_return choose(h, local, answers);
}

// Accepts the main prediction only if it is a confident record that at least one peer contributed
// to; anything else goes to the consecutive ensemble.
Flow multi_modal_prediction(DeploymentHost& h, Value texts, Value api_key, Value method, bool disable_sync) {
    Value main;
    std::exception_ptr error;
    std::string error_text;
    // Shared by both guarded blocks. An error while judging the main result therefore counts as a
    // failed main prediction as well, which later limits the ensemble to one try.
    auto fail = [&](const Failure& f) {
        error = f.error;
        error_text = f.text;
    };
    guarded(
        [&] {
            if (!h.autonomous()) {
                // The deployment runs unattended: no prediction may stop at a
                // console question (this changes the shared pipeline for good).
                io::print("[==] Initiating Autonomous ensemble prediction...");
                h.make_unattended();
            }
            main = h.peers_prediction(texts, api_key, method, disable_sync);
        },
        fail);
    if (!error) {
        Outcome r = co_await settle(main);
        if (!r.ok()) {
            error = r.error;
            error_text = outcome_text(r.error);
        } else {
            bool taken = false;
            guarded(
                [&] {
                    const double threshold = h.confidence_threshold(Value());
                    // The comparison is strict, unlike the one in predict_with_peers: a confidence
                    // equal to the threshold is not taken.
                    taken = h.is_record(r.value) && h.truth(r.value) && confidence_of(h, r.value) > threshold &&
                            h.number(h.member(r.value, "peer_count", 0)) > 0;
                },
                fail);
            if (taken) co_return r.value;
        }
    }
    // An unsure or peerless answer asks the consecutive ensemble, and asks it
    // again when that first try fails; a failed main prediction asks it once.
    const bool retry_on_failure = !error;
    if (retry_on_failure) io::print("[=] Initiating Consecutive peer ensemble...");
    else io::print("[=] Main prediction failed: " + error_text + ", using consecutive ensemble...");
    Outcome c = co_await settle(h.consecutive_prediction(texts, api_key, method));
    if (c.ok()) co_return c.value;
    // After a failed main prediction the ensemble's error ends the flow. Otherwise the code goes
    // on to a second try, whose error is not caught either.
    if (!retry_on_failure) std::rethrow_exception(c.error);
    io::print("[=] Main prediction failed: " + outcome_text(c.error) + ", using consecutive ensemble...");
    co_return co_await wait(h.consecutive_prediction(texts, api_key, method));
}

// Nothing is caught here: a failing ensemble ends the flow with its error. The result is marked
// with fallback true so that callers can tell it from a normal prediction.
Flow fallback_prediction(DeploymentHost& h, Value texts) {
    io::print("[=] Using Secure Peer Agent fallback...");
    const Value peers = h.fallback_peers();
    io::print("[===] Peer addresses: " + value_str(peers));
    const Value r = co_await wait(h.fallback_ensemble(peers, texts));
    Value prediction = h.item(r, "prediction"), confidence = h.item(r, "confidence"), source = h.member(r, "source");
    co_return h.record({{"prediction", prediction},
                        {"confidence", confidence},
                        {"source", source.is_none() ? Value("unknown") : source},
                        {"fallback", true}});
}

// Each entry is guarded separately, so a malformed one is logged and skipped while the rest are
// kept in their order. Duplicates are not removed.
std::vector<std::pair<std::string, std::int64_t>> known_peer_pairs(DeploymentHost& h) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const Value& entry : h.items(h.load_known_peers())) {
        guarded(
            [&] {
                const std::vector<Value> pair = h.items(entry);
                if (pair.size() > 2) throw ValueError("too many values to unpack (expected 2)");
                if (pair.size() < 2)
                    throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(pair.size()) +
                                     ")");
                std::string host = h.host_text(pair[0]);
                // The port is converted before emplace_back runs, so an entry with a bad port
                // leaves no half-filled pair behind.
                out.emplace_back(std::move(host), h.port_number(pair[1]));
            },
            [&](const Failure& f) {
                io::log_warning("[-] Skipping known peer entry " + h.repr(entry) + ": " + f.text);
            });
    }
    return out;
}

Flow connect_flow(Deployment& d, DeploymentLinks& links, std::string host, std::int64_t port) {
    co_return connect_to_peer(d, links, host, port);
}

// Wraps a plain operation as a flow. It has no await of its own, so op blocks whoever runs the
// flow until it returns; the result is none.
Flow run_now(void (*op)(Deployment&, DeploymentLinks&), Deployment& d, DeploymentLinks& links) {
    op(d, links);
    co_return Value();
}

// Yields true when at least one known peer is connected, whether it already was or has just been
// reached. Peers are tried one after the other, and a failed one does not stop the loop.
Flow ensure_peer_connections(Deployment& d, DeploymentHost& h, Value api_key) {
    io::print("[=] Ensuring peer connections...");
    // Dead links are dropped before the loop looks for live connections.
    drop_dead_links(h);
    const auto peers = h.known_peers();
    if (peers.empty()) {
        io::print("[=] No known peers configured");
        co_return false;
    }
    bool successful = false;
    for (const auto& [host, port] : peers) {
        const std::string key = host + ":" + std::to_string(port);
        // An entry naming this deployment does not count as a connection, so a list holding
        // nothing else yields false.
        if (d.is_own_entry(host, port)) {
            io::print("[=] Skipping self: " + key);
            continue;
        }
        if (live_connection(h, host, port)) {
            io::print("[=] Already connected to " + key);
            successful = true;
            continue;
        }
        io::print("[=] Connecting to " + key + "...");
        const std::string error_line = "[=] ❌ Error connecting to " + key + ": ";
        Value attempt;
        // As with the peers' answers, an error on starting the attempt and one on awaiting it are
        // caught separately but print the same line.
        if (!guarded_print(error_line, [&] { attempt = h.connect_attempt(host, port, api_key); })) continue;
        Outcome s = co_await settle(attempt);
        if (!s.ok()) {
            io::print(error_line + outcome_text(s.error));
        } else if (h.truth(s.value)) {
            io::print("[=] ✅ Connected to " + key);
            successful = true;
        } else {
            io::print("[=] ❌ Failed to connect to " + key);
        }
    }
    co_return successful;
}

// Returns true at once for a live connection. A timeout or error of the attempt becomes a printed
// line and false.
Flow single_attempt(DeploymentHost& h, std::string host, std::int64_t port, Value api_key, double timeout) {
    if (live_connection(h, host, port)) co_return true;
    const std::string hp = host + ":" + std::to_string(port);
    Outcome s = co_await settle(h.add_peer_in_worker(host, port, api_key, timeout));
    if (!s.ok()) {
        if (is_timeout_error(s.error)) io::print("[=] Connection timeout to " + hp);
        else io::print("[=] Connection error to " + hp + ": " + outcome_text(s.error));
        co_return false;
    }
    // The link is looked for after a pause of 0.1 seconds at a time scale of 1. This wait is not
    // settled, so a cancellation during it ends the flow with an error instead of false.
    co_await wait(h.sleep(std::max(0.0, deployment_time_scale() * 0.1)));
    if (live_connection(h, host, port)) co_return true;
    // If no live connection shows up after the pause, the attempt's own result decides.
    co_return h.truth(s.value);
}

// Prints settings and addresses from the deployment itself and the remaining values from s, which
// the caller must have filled in beforehand.
void print_status(const Deployment& d, const DeploymentStatus& s) {
    const std::string line(70, '=');
    auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
    io::print("\n" + line);
    io::print("=== 🤖 COHESIVE INTEGRATED PIPELINE - STATUS ===");
    io::print(line);
    io::print("📊 State: " + s.state);
    io::print("🔒 Security Level: " + s.security_level);
    io::print("🌐 Peers Enabled: " + flag(d.enable_peers.load()));
    io::print("🔗 Connected Peers: " + std::to_string(s.connected));
    io::print("📡 Peer Port: " + std::to_string(d.peer_discovery_port));
    std::string ips;
    for (const auto& ip : d.local_ips) ips += (ips.empty() ? "" : ", ") + ip;
    io::print("🖥️  Local IPs: " + ips);
    io::print("⏳ Queue Size: " + s.queue_size);
    io::print("🔑 API Key Required: " + flag(s.key_required));
    if (s.key_required) io::print("🔑 Default API Key: " + s.default_key.substr(0, 4) + "...");
    // The heading appears only when there are peers to list below it.
    if (!s.peers.empty()) {
        io::print("\n📡 Connected Peers:");
        for (const auto& p : s.peers) io::print("   → " + p);
    }
    io::print(line);
}

// Repeats a check of the shutdown event, a pause and one pass over the link. The flow ends on
// shutdown, on a failed or cancelled pause, or when keep_alive_pass returns true.
Flow keep_alive(Deployment& d, DeploymentHost& h, std::string host, std::int64_t port, Value link) {
    const std::string hp = host + ":" + std::to_string(port);
    io::log_info("📡 Peer communication active for " + hp);
    // Declared outside the loop so that missed answers can add up over the passes. Two misses
    // followed by a PONG start again at 0; three in a row give the link up.
    LinkWatch watch;
    for (;;) {
        // The event is looked at only here, so if it is set during the pause and the pause runs
        // out normally, one more pass is made before the link is ended.
        if (d.shutdown_event->is_set()) {
            end_link(d, h, host, port, link);
            co_return Value();
        }
        // Only the pause is covered. If it ends with an error, the link is ended first and the
        // error is thrown on, so that whoever cancelled the flow still sees it as cancelled.
        try {
            co_await wait(h.sleep(std::max(0.0, 5.0 * deployment_time_scale())));
        } catch (const std::exception&) {
            io::log_info("[-] Peer communication cancelled for " + hp);
            end_link(d, h, host, port, link);
            throw;
        }
        if (keep_alive_pass(d, h, host, port, link, watch, 5.0 * deployment_time_scale())) co_return Value();
    }
}

// Yields true once the peer is listed or an attempt reports success, and false when the attempts
// are used up.
Flow connect_with_retry(DeploymentHost& h, RetryAgent& agent, std::string where, std::int64_t max_retries,
                        Value delay) {
    for (std::int64_t n = 1;; ++n) {
        // With max_retries of 0 or less the result is false at once, even if the peer is already
        // listed.
        if (n > max_retries) co_return false;
        if (agent.listed()) {
            io::print("[/==] Already connected to " + where + ", skipping retry");
            co_return true;
        }
        io::print("[/==] Attempt " + std::to_string(n) + "/" + std::to_string(max_retries) + ": Connecting to " +
                  where + "...");
        const std::string failed_line = "[=/] Attempt " + std::to_string(n) + " failed: ";
        bool awaitable = false;
        Value result;
        // add_peer reports through awaitable whether its result must still be awaited; otherwise
        // the result is final already.
        bool failed = !guarded_print(failed_line, [&] { result = agent.add_peer(awaitable); });
        if (!failed && awaitable) {
            Outcome s = co_await settle(result);
            if (!s.ok()) {
                io::print(failed_line + outcome_text(s.error));
                failed = true;
            }
            result = s.value;
        }
        if (!failed && h.truth(result)) {
            co_await wait(h.sleep(std::max(0.0, deployment_time_scale() * 0.5)));
            bool found = false;
            // A reported success ends the retries even if the peer is not listed; found only
            // chooses the printed line. If the look-up itself throws, the attempt counts as failed
            // and the loop goes on.
            if (guarded_print(failed_line, [&] { found = agent.listed(); })) {
                if (found) io::print("[✅] Successfully connected on attempt " + std::to_string(n));
                else io::print("[⚠️] Connection reported success but peer not found");
                co_return true;
            }
        }
        // The attempt failed: another one after a growing pause, unless the
        // peer got connected meanwhile.
        if (n >= max_retries) co_return false;
        if (agent.listed()) {
            io::print("[=+=] Already connected, stopping retries");
            co_return true;
        }
        io::print("[===] Waiting " + value_str(delay) + "s before retry...");
        // The pause grows by half each time: a delay of 2 gives 2, 3, then 4.5 seconds at a time
        // scale of 1. None follows the last attempt, so three attempts have two pauses. The line
        // printed above shows the delay before scaling.
        const double pause = h.number(delay);
        co_await wait(h.sleep(pause * deployment_time_scale()));
        delay = Value(pause * 1.5);
    }
}

}  // namespace vk::agents
