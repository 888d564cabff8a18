// The prediction entry points' plain half: timed work on the manager's loop,
// the blocking bridges, the attempts of a synchronous request, the capacity
// test and the queued road (submit_request and its completion).
#include "service/async_manager_predict.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "core/pyfmt.hpp"

namespace vk::service {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also lands
    // here. It also keeps huge values away from the duration cast, which could overflow.
    if (!(seconds < 1e9)) return Clock::time_point::max();  // beyond any wait, or NaN
    // A negative wait becomes zero: the deadline is now.
    if (seconds < 0) seconds = 0;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Throws the stored exception again to learn its type. The pointer must not be null, so callers
// ask only about failed outcomes.
bool is_interrupt(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const HostInterrupt&) {
        return true;
    } catch (...) {
        return false;
    }
}

// An exception that does not derive from std::exception has no traceback to print and is passed
// over.
void print_traceback_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        io::print_traceback(x);
    } catch (...) {
    }
}

// Runs `work` under a limit of `limit` seconds, timed on `ex`: `on_end` turns
// the work's outcome (or the limit's TimeoutError) into the one done gets.
// The returned hook stops the timer and the work.
//
// A limit that runs out asks the work to stop before it reports the timeout, so
// whoever hears of the timeout (a caller who then sends the next request to the
// same host loop) finds the stop already on its way. The work's stop hook is
// known only once its start returns, which a short limit can beat: the timer
// then leaves both the stop and the report to the starting thread.
CancelFn run_limited(const ExecutorRef& ex, const PredictWork& work, double limit,
                     std::function<Outcome(Outcome)> on_end, Done done) {
    struct Ending {
        // Decides the race between the work's answer and the limit: whoever claims first reports,
        // and the loser's result is dropped.
        std::atomic<bool> once{false};
        Done done;
        std::function<Outcome(Outcome)> on_end;

        // exchange returns the old value, so only the first caller sees false and gets true back.
        bool claim() { return !once.exchange(true); }
        void report(Outcome o) { done(on_end(std::move(o))); }
        // The empty text is a marker; on_end replaces it with the road's own message.
        void report_timeout() { report(Outcome::fail_with(TimeoutError(""))); }
    };
    // Apart from Ending: the work's answer path holds Ending, and a stop hook
    // that holds that path must not keep itself alive through it.
    struct StopSlot {
        std::mutex mu;
        CancelFn fn;               // the work's stop hook, once its start returned
        bool started = false;      // the start has returned (or thrown)
        bool limit_ran_out = false;
    };
    auto end = std::make_shared<Ending>();
    end->done = std::move(done);
    end->on_end = std::move(on_end);
    auto slot = std::make_shared<StopSlot>();
    CancelFn timer;
    // A limit of 1e9 seconds or more, or NaN, sets no timer. The timer hook then stays empty,
    // which is why each use of it is tested.
    if (limit < 1e9)
        timer = ex->call_later(std::max(0.0, limit), [end, slot] {
            // Claiming before looking at the slot shuts out a late answer: from here on the work's
            // callback can no longer report.
            if (!end->claim()) return;  // the work answered first
            CancelFn stop;
            {
                std::lock_guard g(slot->mu);
                slot->limit_ran_out = true;
                // The start has not returned, so there is no stop hook yet. The claim is already
                // made, and the starting thread sees limit_ran_out and finishes the job.
                if (!slot->started) return;  // the starting thread stops and reports
                // Taken out under the lock but called after it, so the stop hook may run foreign
                // code without holding slot->mu.
                stop.swap(slot->fn);
            }
            if (stop) stop();
            end->report_timeout();
        });
    CancelFn c;
    try {
        // The executor lives while the work may still end (its timer dies with it).
        c = work([end, timer, ex](Outcome o) {
            // The timer must exist before the work starts, because this callback holds a copy of
            // its hook and may run before work() has even returned.
            if (timer) timer();
            if (end->claim()) end->report(std::move(o));
        });
    } catch (...) {
        // A start that throws will not answer, so the outcome must be reported here; the timer is
        // stopped first.
        if (timer) timer();
        bool ran_out;
        {
            std::lock_guard g(slot->mu);
            slot->started = true;
            ran_out = slot->limit_ran_out;
        }
        // If the limit ran out during the start, the timer has already claimed the ending and left
        // the report to this thread, so no second claim is made. Otherwise the exception is
        // reported only if the work had not answered before it threw.
        if (ran_out) end->report_timeout();
        else if (end->claim()) end->report(Outcome::fail(std::current_exception()));
        // The outcome is already reported, so there is nothing left to stop and the hook is empty.
        return {};
    }
    bool ran_out;
    {
        // started and fn change under one lock, so the timer either sees no start and leaves the
        // stop to this thread, or finds the hook in place.
        std::lock_guard g(slot->mu);
        slot->started = true;
        ran_out = slot->limit_ran_out;
        if (!ran_out) slot->fn = c;
    }
    // Same order as in the timer: stop the work, then report the timeout.
    if (ran_out) {
        if (c) c();
        end->report_timeout();
    }
    // The hook reports nothing itself. With the timer stopped, done is called only if the stopped
    // work still answers.
    return [timer, c, ex] {
        if (timer) timer();
        if (c) c();
    };
}

std::function<Outcome(Outcome)> text_ending(double timeout) {
    return [text = prediction_timeout_text(timeout)](Outcome o) {
        // Catches the limit's own empty TimeoutError as well as one raised inside the work; both
        // get the same text.
        if (!o.ok() && is_timeout_error(o.error)) return Outcome::fail_with(TimeoutError(text));
        return o;
    };
}

std::function<Outcome(Outcome)> advanced_ending(double timeout) {
    return [text = advanced_timeout_text(timeout)](Outcome o) {
        if (o.ok()) return o;
        // Tested before the catch-all below, so a timeout reaches the caller as an error instead
        // of turning into an empty answer.
        if (is_timeout_error(o.error)) return Outcome::fail_with(TimeoutError(text));
        // A cancellation or a host interrupt must stay visible to the waiting side, so it is not
        // turned into none.
        if (is_cancelled_error(o.error) || is_interrupt(o.error)) return o;
        io::print("[!] Error in asynchronous advanced prediction: " + error_text(o.error));
        return Outcome::of(Value());
    };
}

// Starts `work` from the calling thread, timed on the manager's loop: the
// work's own start never waits (a batcher submission, or a host coroutine
// handed to its loop), so no hop to the loop thread comes first.
std::shared_ptr<LoopFuture> on_manager_loop(AsyncManager& m, PredictWork work, double limit,
                                            std::function<Outcome(Outcome)> on_end) {
    // The shared pointer keeps the loop alive during this call even if the manager lets go of it
    // meanwhile.
    std::shared_ptr<EventLoop> l = m.loop();
    if (!l || !l->running()) throw std::runtime_error("[-] Event loop not available");
    auto fut = LoopFuture::make();
    CancelFn c = run_limited(l->executor_ref(), work, limit, std::move(on_end),
                             [fut](Outcome o) { fut->set_outcome(std::move(o)); });
    // The hook exists only once the work has started, so the future may already hold its outcome
    // at this point.
    fut->set_cancel_hook(std::move(c));
    return fut;
}

}  // namespace

std::string prediction_timeout_text(double timeout) {
    return "[-] Prediction timed out after " + pyfmt::repr(timeout) + "s";
}

std::string advanced_timeout_text(double timeout) {
    return "[-] Advanced prediction timed out after " + pyfmt::repr(timeout) + "s";
}

CancelFn run_text(const ExecutorRef& ex, const PredictWork& work, double timeout, Done done) {
    return run_limited(ex, work, timeout, text_ending(timeout), std::move(done));
}

CancelFn run_advanced(const ExecutorRef& ex, const PredictWork& work, double timeout, Done done) {
    // The limit is longer than the one named in the message: with timeout 30 the work gets 35
    // seconds, and the text still says 30.0s.
    return run_limited(ex, work, timeout + 5.0, advanced_ending(timeout), std::move(done));
}

std::shared_ptr<LoopFuture> begin_text(AsyncManager& m, PredictWork work, double timeout) {
    return on_manager_loop(m, std::move(work), timeout, text_ending(timeout));
}

std::shared_ptr<LoopFuture> begin_advanced(AsyncManager& m, PredictWork work, double timeout) {
    return on_manager_loop(m, std::move(work), timeout + 5.0, advanced_ending(timeout));
}

void refuse_on_loop_thread(AsyncManager& m, const char* entry) {
    auto l = m.loop();
    // With no loop at all there is nothing to block, so the call passes.
    if (l && l->in_loop_thread())
        throw std::runtime_error(std::string("[-] ") + entry +
                                 " cannot be called on the manager's event-loop thread: it would wait for work "
                                 "that cannot run");
}

Value bridge_wait(AsyncManager& m, const std::shared_ptr<LoopFuture>& f, double timeout) {
    // While registered, the future counts as pending; each way out of this function must remove it
    // again, or the capacity would shrink for good.
    const std::string id = m.add_task(TrackedFuture{f, Value()}, timeout);
    bool settled = false;
    try {
        // The extra second lets a text request's own limit report first. An advanced request's
        // limit is timeout + 5, so here the wait ends first: with 30, at 31 seconds against 35.
        settled = f->wait_until(deadline_after(timeout + 1.0));
    } catch (...) {
        // The wait itself can throw, for instance on a host interrupt; the work is then stopped
        // and unregistered before the error goes on.
        f->cancel();
        m.remove_task(id);
        throw;
    }
    if (!settled) f->cancel();  // the work stops and frees its capacity
    m.remove_task(id);
    // Thrown without text; run_attempts recognises it by type and supplies the message.
    if (!settled) throw TimeoutError("");
    Outcome o = f->outcome();
    if (!o.ok()) std::rethrow_exception(o.error);
    return std::move(o.value);
}

Value run_attempts(AsyncManager& m, PredictPort& port, const AttemptPlan& plan, double timeout,
                   std::int64_t retries) {
    // Taken once before the loop, so the recorded response time of a later attempt includes the
    // failed ones before it.
    const double started = wall_now();
    const std::string of = "/" + std::to_string(retries);
    // With retries at 0 or below the loop body does not run, and the call ends in the error at the
    // bottom.
    for (std::int64_t attempt = 0; attempt < retries; ++attempt) {
        const bool last = attempt + 1 >= retries;
        std::exception_ptr error;
        try {
            // plan.work is copied for each attempt, so the same work must be able to start more
            // than once.
            Value answer = plan.advanced ? bridge_wait(m, begin_advanced(m, plan.work, timeout), timeout)
                                         : bridge_wait(m, begin_text(m, plan.work, timeout), timeout);
            // A failure answer arrives as a normal value; throwing here sends it down the same
            // retry and audit path as an exception.
            if (plan.advanced && port.failed_answer(answer))
                throw std::runtime_error("[-] Advanced prediction answered no prediction and no result");
            m.record_success(wall_now() - started);
            return answer;
        } catch (const HostInterrupt&) {
            // An interrupt ends the request at once: no retry, no statistic and no audit event.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        // Counted from 1 for the reader: the first of three attempts shows as 1/3.
        const std::string n = std::to_string(attempt + 1) + of;
        if (is_timeout_error(error)) {
            io::log_warning("[-] Request timed out (attempt " + n + ")");
            m.bump_stat("timed_out_requests");
            m.audit("prediction_failed", {{"error", Value("Request timed out")}, {"text_preview", plan.preview}},
                    plan.client_ip);
            // Earlier attempts fall through to the next round; only the last one throws, with the
            // message in place of the bare TimeoutError.
            if (last) throw TimeoutError(prediction_timeout_text(timeout));
        } else {
            const std::string text = error_text(error);
            io::log_warning("[-] Request failed (attempt " + n + "): " + text);
            print_traceback_of(error);
            m.bump_stat("failed_requests");
            m.audit("prediction_failed", {{"error", Value(text)}, {"text_preview", plan.preview}}, plan.client_ip);
            if (last) std::rethrow_exception(error);
        }
    }
    throw std::runtime_error("[-] Unexpected error in retry loop");
}

void check_capacity(AsyncManager& m, const std::optional<std::string>& client_ip) {
    // The limit itself is already too many: with max_pending_tasks at 100, the request passes at
    // 99 pending tasks and is refused at 100.
    if (static_cast<std::int64_t>(m.pending_task_count()) < m.config->max_pending_tasks) return;
    m.audit("resource_limit", {{"reason", Value("max_pending_tasks")}}, client_ip);
    throw SecurityError("[--] Server at capacity - too many pending requests");
}

std::string next_request_id(AsyncManager& m) {
    std::lock_guard lk(m.task_lock);
    return "[=] req_" + std::to_string(m.task_counter.fetch_add(1));
}

Value callback_failure(const std::string& error) {
    json r = json::object();
    r["error"] = error;
    r["success"] = false;
    return Value(std::move(r));
}

// ---- the advanced batch report's re-scoring -----------------------------------------------------

TitleScore BatchRescorer::score(std::vector<double> probs, std::optional<double> confidence,
                                std::optional<double> attn_rate, std::optional<std::int64_t> final_idx) const {
    const auto n = static_cast<std::int64_t>(probs.size());
    // max_element below would return the end of an empty row, and reading that would be out of
    // bounds.
    if (n == 0) throw ValueError("attempt to get argmax of an empty sequence");
    if (confidence && attn_rate && final_idx) {
        // Low attention rate and high confidence give a large boost: rate 0.25 and confidence 0.8
        // give 0.75 * 0.8 = 0.6.
        const double boost = (1.0 - *attn_rate) * *confidence;
        if (*final_idx >= 0 && *final_idx < n) {
            double& p = probs[static_cast<std::size_t>(*final_idx)];
            // The cap keeps one boosted class from taking everything: 0.3 + 0.6 gives 0.9, but 0.5
            // + 0.6 stops at 0.95.
            p = std::min(p + boost, 0.95);
        } else {
            // An index outside the row names no class, so every class gets the boost, held between
            // 0 and 0.95.
            for (double& p : probs) p = std::clamp(p + boost, 0.0, 0.95);
        }
    }
    for (std::size_t c = 0; c < preds_.size(); ++c) {
        // A class without recorded predictions has no reputation and keeps its probability. The
        // test also skips NaN counts.
        if (!(preds_[c] > 0)) continue;
        if (c >= probs.size())
            throw IndexError("index " + std::to_string(c) + " is out of bounds for axis 0 with size " +
                             std::to_string(probs.size()));
        // Share of wrong verdicts among the decayed counts: 1 error in 2 predictions gives about
        // 0.5, and the probability is multiplied by 1 / 1.5, about 0.67.
        const double error_rate = errors_[c] / (preds_[c] + 1e-08);
        probs[c] *= 1.0 / (1.0 + error_rate);
    }
    double sum = 0.0;
    for (double p : probs) sum += p;
    // A row that sums to almost nothing is left unscaled, which avoids dividing by zero.
    if (sum > 1e-08)
        for (double& p : probs) p /= sum;
    TitleScore out;
    // On a tie max_element returns the first, so the lowest index wins.
    out.predicted_index = std::max_element(probs.begin(), probs.end()) - probs.begin();
    out.pred_conf = probs[static_cast<std::size_t>(out.predicted_index)];
    // Only the reported confidence is raised; probs, and with it the top list, keeps the
    // normalised value. With a performance score of 0.1, 0.85 becomes 0.950005.
    if (out.pred_conf > 0.8) out.pred_conf = std::min(1.0, out.pred_conf + performance_ + 5e-06);
    std::vector<std::int64_t> order(probs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
    // Stable, so equal probabilities keep index order and the first entry agrees with
    // predicted_index.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return probs[static_cast<std::size_t>(a)] > probs[static_cast<std::size_t>(b)];
    });
    for (std::size_t i = 0; i < order.size() && i < 3; ++i)
        out.top.emplace_back(order[i], probs[static_cast<std::size_t>(order[i])]);
    return out;
}

void BatchRescorer::learn(std::int64_t predicted_index, bool correct) {
    // Checked before the decay, so a rejected index leaves the counts untouched.
    if (predicted_index < 0 || predicted_index >= static_cast<std::int64_t>(preds_.size()))
        throw IndexError("index " + std::to_string(predicted_index) + " is out of bounds for axis 0 with size " +
                         std::to_string(preds_.size()));
    // Old verdicts fade before the new one is added at full weight. With decay 0.9, a class at 2
    // predictions and 1 error that is wrong again goes to 2.8 and 1.9.
    for (double& e : errors_) e *= decay_;
    for (double& p : preds_) p *= decay_;
    preds_[static_cast<std::size_t>(predicted_index)] += 1.0;
    if (!correct) errors_[static_cast<std::size_t>(predicted_index)] += 1.0;
}

double mean_sigmoid(const double* w, std::size_t n) {
    // Zero weights have no mean, so the answer is NaN instead of a division by zero.
    if (n == 0) return std::nan("");
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += 1.0 / (1.0 + std::exp(-w[i]));
    return s / static_cast<double>(n);
}

// ---- members of the manager ---------------------------------------------------------------------

void AsyncManager::record_success(double elapsed) {
    // Held from reading the average to writing it back, so two requests finishing together do not
    // lose an update.
    std::lock_guard lk(lock);
    bump_stat("successful_requests");
    double avg = 0.0;
    for (auto& [k, v] : stats())
        if (k == "avg_response_time") avg = v.number("avg_response_time");
    // A moving average that gives the newest request a tenth: from 1.0, a request of 2.0 seconds
    // moves it to 1.1. With no average stored it starts from 0, so the first such request gives
    // 0.2.
    set_stat("avg_response_time", Value(0.1 * elapsed + 0.9 * avg));
}

void AsyncManager::set_predict_port(std::shared_ptr<PredictPort> p) {
    // Declared outside the locked block so that the old port, if this was its last owner, is
    // destroyed after port_mu_ is released.
    std::shared_ptr<PredictPort> old;
    {
        std::lock_guard lk(port_mu_);
        old = std::exchange(port_, std::move(p));
    }
}

std::shared_ptr<PredictPort> AsyncManager::predict_port() const {
    std::lock_guard lk(port_mu_);
    return port_;
}

namespace {

void call_callback(const Value& cb, const Outcome& arg) {
    // Without a callback, or without a host hook to call it through, the result is dropped
    // silently.
    if (cb.is_none() || !host_hooks().call_with_outcome) return;
    try {
        host_hooks().call_with_outcome(cb, arg);
    } catch (...) {
        // The callback is called once; its own error is only logged.
        io::log_error("[-] Async request failed: " + error_text(std::current_exception()));
    }
}

}  // namespace

void AsyncManager::submit_request(QueuedPredictRequest request, const std::optional<std::string>& method) {
    auto l = loop();
    if (!l || !l->running()) {
        io::log_error("[-] Cannot submit request: event loop not available");
        // The callback runs right here on the submitting thread, before submit_request returns.
        call_callback(request.callback, Outcome::of(callback_failure("event_loop_unavailable")));
        return;
    }
    auto port = predict_port();
    if (!port) throw std::runtime_error("the manager has no pipeline to predict with");
    const double t = default_timeout;
    std::shared_ptr<LoopFuture> f;
    // Any other method name, or none, takes the text road.
    if (method && *method == "advanced") {
        AdvancedRequest r;
        r.test_titles = request.test_titles;
        r.label_map = request.label_map;
        r.rules = request.rules;
        r.X = request.X;
        r.y = request.y;
        // Must come before the advanced work is built and started; on the text road prepare_text
        // includes this step.
        port->ensure_autonomous();
        f = begin_advanced(*this, port->advanced_work(r, t), t);
    } else {
        // Work the request already carries is used as it is; the port prepares the input only when
        // there is none.
        PredictWork work = request.text_road ? std::move(request.text_road) : port->prepare_text(request.text);
        f = begin_text(*this, std::move(work), t);
    }
    // Registered before the completion callback is attached, because that callback needs the id to
    // remove the task.
    const std::string id = add_task(TrackedFuture{f, Value()}, t);
    // Weak, so a request still under way does not keep the manager alive; if it is gone, the
    // callback still gets its answer.
    std::weak_ptr<AsyncManager> self = weak_from_this();
    f->add_done_callback([self, id, cb = std::move(request.callback)](const std::shared_ptr<LoopFuture>& fut) {
        // Unregistered before the user's callback runs, so a callback that submits again finds the
        // place already free.
        if (auto m = self.lock()) m->remove_task(id);
        Outcome o = fut->outcome();
        if (o.ok()) return call_callback(cb, o);
        const std::string text = error_text(o.error);
        io::log_error("[-] Async request failed: " + text);
        // A failed request reaches the callback as an ordinary value, the error record, not as a
        // failed outcome.
        call_callback(cb, Outcome::of(callback_failure(text)));
    });
}

}  // namespace vk::service
