/*
 * Turns a batch result into one outcome per row, and runs predictions whose end is reported
 * through a callback. A bounded call races a timer against the started work and passes on
 * whichever ends first. The shared-executor path computes the rows, then lets an optional
 * follow-up step finish before it hands them over.
 */
#include "pipeline/batch_entries.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <asio/post.hpp>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/event_loop.hpp"

namespace vk::pipeline {

namespace {

// Rethrowing gives access to the std::exception for the traceback; other thrown types get only the
// log line.
void report_failure(const std::exception_ptr& e) {
    io::log_error("[-] Async prediction failed: " + error_text(e));
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        io::print_traceback(x);
    } catch (...) {
    }
}

}  // namespace

std::vector<Delivery> deliveries(BatchResult& result, const std::vector<roads::FailedRows>& failed, std::size_t n) {
    std::vector<std::optional<Value>> seen;
    // Caches one label per class. If class 2 comes first, the cache grows to three slots; when
    // neither map knows it, the label is "2". The index must not be negative.
    auto label_of = [&](std::int64_t k) {
        if (static_cast<std::size_t>(k) >= seen.size()) seen.resize(static_cast<std::size_t>(k) + 1);
        std::optional<Value>& l = seen[static_cast<std::size_t>(k)];
        if (!l) l = result.reverse_label(k);
        if (!l) l = result.mapped_label(k);
        if (!l) l = Value(std::to_string(k));
        return *l;
    };
    std::vector<Delivery> out;
    const std::size_t m = std::min(n, result.size());
    out.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        Value row = result.row(i);
        const std::exception_ptr err = roads::chunk_error(failed, static_cast<std::int64_t>(i));
        // A chunk error wins over the row's content; a None row without an error is delivered as a
        // successful None with no record.
        if (err || row.is_none()) {
            out.push_back({err ? Outcome::fail(err) : Outcome::of(Value()), Value()});
            continue;
        }
        const std::vector<double> d = result.numbers(i, row);
        const std::optional<roads::RowAnswer> answer = roads::row_answer(d.data(), static_cast<std::int64_t>(d.size()));
        if (!answer) {
            out.push_back({Outcome::fail_with(ValueError("no prediction for this text: its chunk failed")), Value()});
            continue;
        }
        Value rec;
        // The record is built before the row is moved away; a negative best class leaves it empty.
        if (answer->best >= 0) rec = result.record(label_of(answer->best), answer->confidence, row);
        out.push_back({Outcome::of(std::move(row)), std::move(rec)});
    }
    return out;
}

CancelFn bounded_call(ExecutorRef ex, double seconds, std::string message, const std::function<CancelFn(Done)>& start,
                      Done done) {
    // Shared by the timer and the call's callback: the first exchange wins, later outcomes are
    // dropped.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto finish = [once, done = std::move(done)](Outcome o) {
        if (!once->exchange(true)) done(std::move(o));
    };
    // The timer is set before start returns its cancel function, so both share this slot, which
    // may still be empty.
    auto cancel_call = std::make_shared<CancelFn>();
    CancelFn timer;
    if (seconds < 1e9)
        timer = ex->call_later(std::max(0.0, seconds), [finish, cancel_call, message] {
            // Finishing before cancelling makes the timeout the reported outcome, not the
            // cancellation it causes.
            finish(Outcome::fail_with(TimeoutError(message)));
            if (*cancel_call) (*cancel_call)();
        });
    // The executor lives while the call may still end (its timer dies with it).
    *cancel_call = start([finish, timer, message, ex](Outcome o) {
        if (timer) timer();
        if (!o.ok() && is_timeout_error(o.error)) return finish(Outcome::fail_with(TimeoutError(message)));
        // Cancellations are not logged; other errors are, even when the timer has already
        // answered.
        if (!o.ok() && !is_cancelled_error(o.error)) report_failure(o.error);
        finish(std::move(o));
    });
    return [cancel_call, timer, ex] {
        if (timer) timer();
        if (*cancel_call) (*cancel_call)();
    };
}

void predict_on_shared_executor(std::function<Value()> predict, std::function<void(Value, Done)> then, Done done) {
    asio::post(shared_executor(), [predict = std::move(predict), then = std::move(then), done = std::move(done)] {
        Value rows;
        try {
            rows = predict();
        } catch (...) {
            return done(Outcome::fail(std::current_exception()));
        }
        if (!then) return done(Outcome::of(rows));
        // The follow-up's success value is discarded in favour of the rows, but its failure
        // replaces them.
        then(rows, [done, rows](Outcome o) { done(o.ok() ? Outcome::of(rows) : std::move(o)); });
    });
}

}  // namespace vk::pipeline
