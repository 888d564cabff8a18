// A plain coroutine of the deployment's running operations: straight-line
// C++ that waits where the host would `await`. What it waits on is a host
// awaitable (a Value holding the host object) made by one of its port's
// members; the flow hands it to its runner, which awaits it on the host loop
// and resumes the flow with the outcome (core/host/script.hpp runs flows as
// host coroutines, agents/bind_deployment_run.cpp).
//
//   Flow body(DeploymentHost& h) {
//       Value r = co_await wait(h.sleep(0.5));          // `await`: an error is thrown here
//       Outcome o = co_await settle(h.ask_peer(k, t));  // `try: await ... except Exception`
//       co_return r;
//   }
//
// The runner calls the flow on the loop's thread with the host's lock held.
// A cancellation of the host coroutine is thrown at the flow's current wait
// (settle throws it too), so a flow that must tidy up catches it there, tidies
// up and throws it on.
#pragma once
#include <coroutine>
#include <exception>
#include <utility>

#include "core/async.hpp"
#include "core/value.hpp"

namespace vk::agents {

class Flow {
public:
    struct promise_type {
        Value waiting;             // the awaitable of the current wait
        Outcome resumed;           // what the wait ended with
        bool cancelled = false;    // the wait ended by the flow's cancellation
        Value result;
        std::exception_ptr error;  // the error that left the body
        Flow get_return_object() { return Flow(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { error = std::current_exception(); }
        void return_value(Value v) { result = std::move(v); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    explicit Flow(Handle h) : h_(h) {}
    Flow(Flow&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;
    ~Flow() {
        if (h_) h_.destroy();
    }

    // Runs the body to its next wait or its end; true while it waits.
    bool step() {
        h_.resume();
        return !h_.done();
    }
    // The awaitable the flow waits on (while step() answers true).
    const Value& waiting() const { return h_.promise().waiting; }
    // Ends the current wait with `o`, or with the flow's cancellation `e`.
    void resume(Outcome o) { h_.promise().resumed = std::move(o); }
    void cancel(std::exception_ptr e) {
        h_.promise().resumed = Outcome::fail(std::move(e));
        h_.promise().cancelled = true;
    }
    // The body's answer; the error that left it is thrown.
    Value result() {
        if (h_.promise().error) std::rethrow_exception(h_.promise().error);
        return std::move(h_.promise().result);
    }

private:
    Handle h_;
};

// The waits of a flow (see above).
struct FlowWait {
    Value awaitable;
    bool settle = false;
    Flow::promise_type* p = nullptr;
    bool await_ready() const noexcept { return false; }
    void await_suspend(Flow::Handle h) {
        p = &h.promise();
        p->waiting = std::move(awaitable);
    }
    Outcome take() {
        p->waiting = Value();
        Outcome o = std::move(p->resumed);
        p->resumed = Outcome();
        if (p->cancelled || (!settle && o.error)) std::rethrow_exception(o.error);
        return o;
    }
};
struct ValueWait : FlowWait {
    Value await_resume() { return take().value; }
};
struct OutcomeWait : FlowWait {
    Outcome await_resume() { return take(); }
};
inline ValueWait wait(Value awaitable) { return ValueWait{{std::move(awaitable), false}}; }
inline OutcomeWait settle(Value awaitable) { return OutcomeWait{{std::move(awaitable), true}}; }

}  // namespace vk::agents
