// Vocabulary of asynchronous work in the plain C++ layer: the outcome of an
// operation, the completion callback that receives it, the cancel hook an
// operation hands back, the error types the host sees as its own built-in
// Warning / Exception / asyncio.CancelledError, and the hooks through which
// plain C++ code reaches host callables without including the binding layer.
#pragma once
#include <chrono>
#include <exception>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/value.hpp"

namespace vk {

// Raised to the host as its built-in Warning.
struct Warning : std::runtime_error { using std::runtime_error::runtime_error; };
// Raised to the host as its plain built-in Exception.
struct PlainException : std::runtime_error { using std::runtime_error::runtime_error; };
// Raised to the host as asyncio.CancelledError: the operation was cancelled.
struct CancelledError : std::runtime_error {
    CancelledError() : std::runtime_error("") {}
};

// What an asynchronous operation ends with: a value, or an error.
struct Outcome {
    Value value;
    std::exception_ptr error;
    bool ok() const { return !error; }
    static Outcome of(Value v) { return Outcome{std::move(v), nullptr}; }
    static Outcome fail(std::exception_ptr e) { return Outcome{Value(), std::move(e)}; }
    template <class E> static Outcome fail_with(E e) { return fail(std::make_exception_ptr(std::move(e))); }
};

// Called exactly once with the outcome, on any thread, without the GIL.
using Done = std::function<void(Outcome)>;
// Asks a running operation to stop early; safe to call more than once, from
// any thread, after the operation finished too. May be empty.
using CancelFn = std::function<void()>;

// Where asynchronous work runs: an EventLoop thread, or a host asyncio loop.
struct Executor {
    virtual ~Executor() = default;
    // Runs fn on the executor's thread; callable from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // True while posted work will run (a stopped or closed loop is not live).
    virtual bool live() const = 0;
    virtual bool in_thread() const = 0;
    // Runs fn after `seconds` on the executor's thread. The returned hook (any
    // thread, any number of calls) makes sure fn does not run afterwards.
    virtual CancelFn call_later(double seconds, std::function<void()> fn) = 0;
};
using ExecutorRef = std::shared_ptr<Executor>;

// str(e) of an error as the host would print it.
std::string error_text(const std::exception_ptr& e);
// True for a time-out (vk::TimeoutError or a host TimeoutError).
bool is_timeout_error(const std::exception_ptr& e);
// True for a cancellation (vk::CancelledError or a host CancelledError).
bool is_cancelled_error(const std::exception_ptr& e);

// Access to the host from plain C++ code; installed by the binding layer. Each
// hook takes the GIL itself; call none of them while holding a C++ mutex.
struct HostHooks {
    // fn(x) where x is the outcome's value, or its error as the host's exception
    // object. Host errors come back as HostError.
    void (*call_with_outcome)(const Value& fn, const Outcome& arg) = nullptr;
    // Full traceback text of an error, as the host's traceback module writes it.
    std::string (*traceback_text)(const std::exception_ptr& e) = nullptr;
    // Runs fn while holding the GIL (lets a C++ thread batch several host calls
    // into one GIL hold). Without a host, fn simply runs.
    void (*with_host)(const std::function<void()>& fn) = nullptr;
    // Whether the module logger takes lines of this level (10 debug ... 50);
    // answered from a cache that is refreshed a few times a second.
    bool (*log_enabled)(int level) = nullptr;
    // The error a value stands for when it is a host exception object (a handler
    // that returned an error instead of raising it), else null.
    std::exception_ptr (*error_of_value)(const Value& v) = nullptr;
    // Fails the host coroutine calls in flight whose event loop has closed (their
    // Done gets an error on the shared executor). Cheap when none is in flight.
    void (*reap_orphaned_calls)() = nullptr;
};
void set_host_hooks(const HostHooks& h);
const HostHooks& host_hooks();

// Set once the host interpreter begins to exit; from then on C++ threads make no
// host calls and owners stop their threads without waiting for them.
bool host_exiting();
void set_host_exiting();

// How an owner of native threads stops them at host exit: `wake` asks them to
// stop (it must not block), `wait` waits for them until the deadline at most
// (threads still busy then are left to end with the process).
struct ExitHook {
    std::function<void()> wake;
    std::function<void(std::chrono::steady_clock::time_point deadline)> wait;
};
// Registers a hook; it stays registered while the returned token lives.
std::shared_ptr<void> add_exit_hook(ExitHook hook);
// Host exit: sets host_exiting(), wakes every registered owner, then waits for
// them, `seconds` in all. Called once, by the binding layer, without the GIL.
void run_exit_hooks(double seconds);

// Blocks the calling thread (all signals blocked) until the process is gone.
[[noreturn]] void park_thread();

// A call into a library that the process tears down at its very end, after the
// host has finalised (OpenBLAS frees its buffers then). Keep one alive around
// each such call: once end_library_calls() has run, a thread that starts one
// parks instead of touching the library, and end_library_calls waits for the
// calls in flight.
class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};
// Called once when the process ends (a C atexit handler the binding layer
// registers): refuses new library calls and waits for those in flight, `seconds`
// at most.
void end_library_calls(double seconds);

}  // namespace vk
