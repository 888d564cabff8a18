/*
 * Runs the work on the shared executor against a timer on the loop and hands the caller a single
 * answer, with a failure or a timeout turned into a printed line and an answer of nulls.
 */
#include "agents/advanced_request.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <asio/post.hpp>

#include "core/console.hpp"
#include "core/event_loop.hpp"

namespace vk::agents {

namespace {

Value failure_answer() {
    json r = json::object();
    r["prediction"] = nullptr;
    r["result"] = nullptr;
    return Value(std::move(r));
}

void print_failure(const std::exception_ptr& error) {
    io::print("[!] Cannot request advanced prediction async: " + error_text(error));
}

}  // namespace

void answer_advanced_failure(const Done& done, const std::exception_ptr& error) {
    print_failure(error);
    done(Outcome::of(failure_answer()));
}

CancelFn run_local_advanced(const ExecutorRef& loop, double limit, std::function<Value()> work, Done done) {
    // The timer and the work share this flag: whichever reaches finish first sets it and answers,
    // and the other's outcome is dropped, so done is not called twice.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto finish = [once, done = std::move(done)](Outcome o) {
        if (once->exchange(true)) return;
        if (!o.ok()) {
            print_failure(o.error);
            o = Outcome::of(failure_answer());
        }
        done(std::move(o));
    };
    CancelFn timer;
    // A limit of 1e9 or more starts no timer; a negative one counts as 0.
    if (limit < 1e9)
        timer = loop->call_later(std::max(0.0, limit), [finish] { finish(Outcome::fail_with(TimeoutError(""))); });
    // The loop is held until the work ends.
    asio::post(shared_executor(), [work = std::move(work), finish, timer, loop] {
        Outcome o;
        try {
            o = Outcome::of(work());
        } catch (...) {
            o = Outcome::fail(std::current_exception());
        }
        if (timer) timer();
        finish(std::move(o));
    });
    // Ends the timer only: the work still runs, and its answer reaches done unless the timeout
    // came first.
    return [timer] {
        if (timer) timer();
    };
}

}  // namespace vk::agents
