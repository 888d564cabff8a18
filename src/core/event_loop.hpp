// Event loops of the service layers and the shared executor.
//
// An EventLoop is an asio::io_context run by one named thread. Owners (message
// queue, async manager, agent, deployment) create one, post work to it, and stop
// it. The thread holds a reference to the loop's state, so destroying the owner
// never pulls the io_context away from a thread still inside a handler; the
// destructor stops the loop and lets the thread finish on its own (a thread is
// never joined from a destructor, which may run while the GIL is held).
//
// At host exit (run_exit_hooks) every loop is stopped and its thread gets a
// bounded time to end.
//
// stop() joins the thread: call it without the GIL (py::gil_scoped_release in the
// binding), never from the loop's own thread (there it only stops the loop).
#pragma once
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>

#include <memory>
#include <string>
#include <thread>

#include "core/async.hpp"

namespace vk {

class EventLoop {
public:
    // name: the thread's name as the system shows it (at most 15 bytes are kept).
    explicit EventLoop(std::string name);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the thread if it is not running; safe to call again after stop().
    void start();
    // Stops the loop (pending handlers are dropped) and joins the thread. From the
    // loop's own thread it only stops the loop.
    void stop();
    bool running() const;
    // Waits until the thread has left the loop (or the deadline passed) and
    // joins it; Ctrl-C in the host's main thread ends the wait (HostInterrupt).
    // True when it has ended. Not from the loop's own thread.
    bool wait_ended(std::chrono::steady_clock::time_point deadline);
    bool in_loop_thread() const;
    const std::string& name() const;

    asio::io_context& context();
    asio::io_context::executor_type executor();
    // Queues f to run on the loop thread (starts nothing: call start() first).
    template <class F> void post(F&& f) { asio::post(context(), std::forward<F>(f)); }

    // This loop as an Executor (timers are asio steady timers on the loop).
    ExecutorRef executor_ref();

    struct State;

private:
    std::shared_ptr<State> st_;
};

// The one thread pool for model work, shared by every loop (sized to the CPU
// count). It lives for the whole process; its threads carry no host state.
asio::thread_pool& shared_executor();

}  // namespace vk
