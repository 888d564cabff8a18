// The handler of a peer's prediction request, and the trust gate every
// handler of a peer's frame asks first.
#include <stdexcept>

#include "agents/handlers.hpp"
#include "agents/records.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"

namespace vk::agents {

namespace {

constexpr std::int64_t kTextAmount = 1000, kStructureAmount = 100000;

PredictReply error_reply(std::string what) {
    PredictReply r;
    r.error = std::move(what);
    return r;
}

// Runs body; an ordinary error prints `line` with its text and becomes the
// error reply (the one error policy: Ctrl-C and the host's BaseExceptions pass).
template <class Body> PredictReply guarded_prediction(const char* line, Body&& body) {
    return guarded(std::forward<Body>(body), [&](const Failure& f) {
        io::print(std::string(line) + f.text);
        return error_reply(f.text);
    });
}

bool rate_ok(Agent& a, AgentHost& host, const std::string& who) {
    bool ok = false;
    host.outside_host([&] { ok = a.check_rate_limit(who); });
    return ok;
}

}  // namespace

bool check_trust_level(Agent& a, const Value& sender, const std::string& who, TrustLevel required) {
    const std::optional<TrustedAgentEntry> e = a.trusted_agents.get(sender);
    if (!e) {
        io::print("[-] Agent " + who + " not trusted");
        return false;
    }
    const TrustLevel have = e->trust_level.value_or(TrustLevel::BASIC);
    if (static_cast<int>(have) >= static_cast<int>(required)) return true;
    io::print("[-] Agent " + who + " trust level " + trust_level_name(have) + " < required " +
              trust_level_name(required));
    return false;
}

PredictReply predict_text(Agent& a, AgentHost& host, const Value& t, const Value& sender) {
    return guarded_prediction("[-] Prediction error: ", [&] {
        host.unattended();
        SinglePrediction p = host.predict_one(t);
        PredictReply r;
        r.prediction = std::move(p.prediction);
        r.confidence = std::move(p.confidence);
        r.probabilities = std::move(p.probabilities);
        r.agent_id = a.identity();
        host.log_interaction(sender, "prediction", r.confidence);
        return r;
    });
}

PredictReply handle_predict(Agent& a, AgentHost& host, const PredictRequest& req, const Value& sender,
                            const std::string& who, bool basic) {
    PredictReply refused;
    refused.refused = true;
    // A request of one text (the form a peer builds for plain texts) is read
    // as one text whatever manager this agent has; a request of titles goes to
    // the manager's advanced prediction. A text is gated, cleaned and counted
    // against the rate limit in one step outside the host.
    if (req.titles_none && req.text_is_str && !req.text.text()->empty()) {
        bool trusted = false, rate = false;
        Value t;
        {
            // The gate's lines are written once the host is held again.
            io::LineRun run;
            host.outside_host([&] {
                trusted = check_trust_level(a, sender, who, TrustLevel::STANDARD);
                if (!trusted) return;
                t = Value(sanitize_text(*req.text.text(), kTextAmount));
                rate = a.check_rate_limit(who);
            });
        }
        if (!trusted) return refused;
        if (!rate) return error_reply("Rate limit exceeded");
        return predict_text(a, host, t, sender);
    }
    bool trusted = false;
    host.outside_host([&] { trusted = check_trust_level(a, sender, who, TrustLevel::STANDARD); });
    if (!trusted) return refused;
    const bool has_manager = host.has_manager();
    const bool text_form = req.titles_none && host.truth(req.text);
    if ((basic && !has_manager) || text_form) {
        if (!host.truth(req.text)) return error_reply("No text provided");
        const Value t(req.text_is_str ? sanitize_text(*req.text.text(), kTextAmount) : host.text_of(req.text));
        if (!rate_ok(a, host, who)) return error_reply("Rate limit exceeded");
        return predict_text(a, host, t, sender);
    }
    io::print("[DEBUG] X immediately after deserialization: shape=" + host.shape_text(req.X));
    if (!host.truth(req.titles) && host.truth(req.label_map) && host.truth(req.rules))
        return error_reply("No test titles provided");
    // Titles, label map and rules are cleaned through their nested lists and mappings.
    AdvancedAsk ask;
    ask.titles = host.cleaned(req.titles, kStructureAmount, false);
    ask.label_map = host.cleaned(req.label_map, kStructureAmount, false);
    ask.rules = host.cleaned(req.rules, kStructureAmount, false);
    ask.X = host.cleaned(req.X, kStructureAmount, true);
    ask.y = host.cleaned(req.y, kStructureAmount, true);
    if (!rate_ok(a, host, who)) return error_reply("Rate limit exceeded");
    return guarded_prediction("[-] Advanced prediction error: ", [&] {
        if (!has_manager) throw std::runtime_error("the agent has no prediction manager");
        host.unattended();
        AdvancedPrediction p = host.advanced(ask);
        host.log_interaction(sender, "prediction", p.confidence);
        PredictReply r;
        r.prediction = std::move(p.label);
        r.confidence = std::move(p.confidence);
        r.probabilities = std::move(p.results);
        r.agent_id = a.identity();
        return r;
    });
}

}  // namespace vk::agents
