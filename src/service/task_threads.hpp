// A small bounded set of named threads that run posted tasks in order: threads
// start on demand up to the bound, an idle one waits for the next task, and a
// task that never returns only takes its own thread. Threads hold the shared
// state, so the owner may go first; at host exit they are woken and leave.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace vk {

class TaskThreads {
public:
    TaskThreads(std::string name, int max_threads);
    ~TaskThreads();
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Queues fn; it runs on one of the threads (a new one when all are busy and
    // the bound allows). Tasks queued after stop() or host exit are dropped.
    void post(std::function<void()> fn);
    // Threads running a task now (for tests and health views).
    int busy() const;
    // Idle threads leave; queued tasks are dropped; running ones finish alone.
    void stop();

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace vk
