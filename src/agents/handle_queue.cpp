// The in-process queue's handlers: a queued prediction request (as a payload,
// or as a mapping for a given method and manager), read and printed on the
// caller and predicted on the shared executor, and the wrappers of the vote
// and memory-sync handlers.
#include <stdexcept>

#include "agents/handlers.hpp"
#include "agents/records.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/error_policy.hpp"

namespace vk::agents {

namespace {

// Used for texts and nested structures alike, while the handler of peers' predictions gives its
// structures 100000.
constexpr std::int64_t kAmount = 1000;

// The kind decides what the queue answers: queue_reply_fields adds "success": false for Failed and
// nothing for Error.
QueueReply error_reply(std::string what, QueueReply::Kind kind = QueueReply::Kind::Error) {
    QueueReply r;
    r.kind = kind;
    r.error = std::move(what);
    return r;
}

// A text cleaned as the requester's text: a string cleaned, any other value its text form.
Value cleaned_text(AgentHost& host, const Value& t, bool is_str) {
    std::string form = host.text_of(t);
    return Value(is_str ? sanitize_text(form, kAmount) : std::move(form));
}

QueueReply single_reply(Agent& a, SinglePrediction p) {
    QueueReply r;
    r.kind = QueueReply::Kind::Single;
    r.prediction = std::move(p.prediction);
    r.confidence = std::move(p.confidence);
    r.probabilities = std::move(p.probabilities);
    r.agent_id = a.identity();
    return r;
}

// The advanced prediction's parts of a request, taken from it.
template <class Request> AdvancedAsk ask_of(Request& req, bool show_proba) {
    // The request's parts are moved out, so callers must finish every test on them first. The text
    // is not taken here; each caller moves it separately.
    AdvancedAsk ask;
    ask.titles = std::move(req.titles);
    ask.label_map = std::move(req.label_map);
    ask.rules = std::move(req.rules);
    ask.X = std::move(req.X);
    ask.y = std::move(req.y);
    ask.show_proba = show_proba;
    return ask;
}

// An ordinary error of a queued prediction: logged, and the reply of its text.
template <class Body> QueueReply logged_failure(QueueReply::Kind kind, Body&& body) {
    return guarded(std::forward<Body>(body), [&](const Failure& f) {
        io::log_info("[==] error in async method predict request: " + f.text);
        return error_reply(f.text, kind);
    });
}

}  // namespace

// Runs on the caller: a QueueReply in the result ends the request at once, while a
// QueuePredictWork is meant for run_queue_predict. There is no guard here, so an error thrown by
// the host reaches the caller instead of becoming a reply.
std::variant<QueueReply, QueuePredictWork> start_queue_predict(AgentHost& host, QueuePredictRequest req) {
    using Form = QueuePredictRequest::Form;
    QueuePredictWork w;
    if (req.form == Form::Titles) {
        if (host.truth(req.titles)) req.titles = host.cleaned(req.titles, kAmount, false);
        if (host.truth(req.label_map)) req.label_map = host.cleaned(req.label_map, kAmount, false);
        if (host.truth(req.rules)) req.rules = host.cleaned(req.rules, kAmount, false);
        // X and y are tested for None only, so they are cleaned whatever their truth, unlike the
        // titles, label map and rules above.
        if (!req.X.is_none()) req.X = host.cleaned(req.X, kAmount, false);
        if (!req.y.is_none()) req.y = host.cleaned(req.y, kAmount, false);
        io::print(req.X.is_none() || req.y.is_none()
                      ? "[=] Got necessary titles, label_map and rules."
                      : "[=] Got necessary titles, label_map, rules and X And Y samples.");
    } else if (req.form == Form::Text) {
        if (host.truth(req.text)) req.text = cleaned_text(host, req.text, req.text_is_str);
        io::print("[=] Got text: " + host.text_of(req.text));
    }
    // A payload of the Other form went through neither branch above, so its text is judged here
    // just as it came.
    if (!host.truth(req.text) && !host.truth(req.titles)) {
        io::print("[===] ERROR: No text or test_titles in message payload!");
        return error_reply("No text or test_titles provided");
    }
    io::print("[=] Initiating prediction method");
    // Tests for None, not truth: an empty list of titles that came with a text passes the check
    // above and still counts as advanced.
    const bool advanced = req.form == Form::Titles && !req.titles.is_none();
    const bool manager = host.has_manager();
    // Stops the request before any work is handed over. run_queue_predict asks again, since the
    // pipeline may be gone by the time the work runs.
    host.require_pipeline();
    if (advanced) {
        io::print("[=] initiating Advanced prediction method...");
        host.unattended();
        if (!manager) {
            io::print("[=] Initaiting basic prediction...");
            // Titles without a prediction manager: there is no single text to predict.
            if (!host.truth(req.text)) {
                const std::string what = "the agent has no prediction manager for titles";
                io::log_info("[==] error in async method predict request: " + what);
                // Failed, not Error, so the answer carries "success": false just like a prediction
                // that fails on the executor. The line is logged by hand because logged_failure
                // does not wrap this function.
                return error_reply(what, QueueReply::Kind::Failed);
            }
        }
    } else {
        io::print("[=] Basic prediction method");
    }
    // Titles with a text but no manager end up here as false, and run_queue_predict then predicts
    // the text alone.
    w.use_manager = advanced && manager;
    w.text = std::move(req.text);
    w.ask = ask_of(req, true);
    return w;
}

QueueReply run_queue_predict(Agent& a, AgentHost& host, const QueuePredictWork& w) {
    // The guard covers the pipeline check too, so a pipeline that is gone becomes a logged Failed
    // reply.
    return logged_failure(QueueReply::Kind::Failed, [&] {
        host.require_pipeline();
        if (w.use_manager) {
            auto [label, confidence] = host.queued_advanced(w.ask);
            QueueReply r;
            r.kind = QueueReply::Kind::Manager;
            r.prediction = std::move(label);
            r.confidence = std::move(confidence);
            return r;
        }
        return single_reply(a, host.predict_one(w.text));
    });
}

std::variant<QueueReply, MethodPredictWork> start_method_predict(AgentHost& host, MethodPredictRequest req) {
    if (req.titles_given) {
        io::print("[DEBUG] X immediately after deserialization: shape=" + host.shape_text(req.X));
        req.titles = host.cleaned(req.titles, kAmount, false);
        req.label_map = host.cleaned(req.label_map, kAmount, false);
        req.rules = host.cleaned(req.rules, kAmount, false);
    } else if (!req.text.is_none()) {
        req.text = cleaned_text(host, req.text, req.text_is_str);
    }
    // Comes after the cleaning, so it judges the cleaned values and not what the requester sent.
    if (!host.truth(req.text) && !host.truth(req.titles)) {
        io::print("[===] ERROR: No matched configuration in message for prediction!");
        return error_reply("No text provided");
    }
    io::print("[=] Initiating prediction method: " + req.method);
    io::print("[=] Advanced prediction method");
    MethodPredictWork w;
    // False in one case only: the method is "basic_prediction" and no manager was given.
    // "basic_prediction" with a manager is advanced, and so is another method name without one.
    w.advanced = req.method != "basic_prediction" || req.manager_given;
    if (!w.advanced) io::print("[=] basic prediction method");
    w.text = std::move(req.text);
    w.ask = ask_of(req, false);
    return w;
}

QueueReply run_method_predict(Agent& a, AgentHost& host, const Value& manager, const MethodPredictWork& w) {
    // Failures are of kind Error here, so the reply to a given method has no "success" member.
    return logged_failure(QueueReply::Kind::Error, [&] {
        host.require_pipeline();
        if (w.advanced) {
            std::vector<Value> triple = host.advanced_by(manager, w.ask);
            // The size is checked before the three are indexed; thrown inside the guard, the error
            // becomes a reply with this text.
            if (triple.size() != 3) throw ValueError("the advanced prediction did not give three values");
            QueueReply r;
            r.kind = QueueReply::Kind::Single;
            // The manager's order differs from the reply's: probabilities come first, then the
            // label, then the confidence. The kind is Single so that the reply keeps its
            // probabilities and agent id.
            r.prediction = std::move(triple[1]);
            r.confidence = std::move(triple[2]);
            r.probabilities = std::move(triple[0]);
            r.agent_id = a.identity();
            return r;
        }
        return single_reply(a, host.predict_one(w.text));
    });
}

void log_wrapped_request(bool vote, const std::string& sender) {
    io::log_info(std::string(vote ? "[=] Processing ensemble vote from " : "[=] Processing memory sync from ") +
                 sender);
}

// Unlike the other error replies, this one has no "type" member; a "status" of "failed" marks it.
Fields wrapped_failure(bool vote, const std::string& error) {
    io::log_error(std::string(vote ? "[❌] Ensemble vote failed: " : "[❌] Memory sync failed: ") + error);
    return {{"error", Value(error)}, {"status", Value("failed")}};
}

}  // namespace vk::agents
