// The one locking rule of the model objects. Every model owns a ModelMutex:
// calls that change the model (training, backward passes, updates, parameter
// assignment, passes that leave caches behind) hold it exclusively; calls that
// only read the model (predictions whose scratch is per call) hold it shared and
// run concurrently.
//
// Both modes are re-entrant on one thread: the exclusive owner may take either
// mode again, and a shared holder may take the shared mode again even while a
// writer waits (writers are otherwise preferred, so training is never starved by
// a stream of predictions). A shared holder asking for the exclusive mode would
// wait for itself; that raises instead.
//
// The binding layer always waits for this lock with the GIL released (see
// src/core/host/call.hpp); a wait in the host's main thread ends at Ctrl-C
// (KeyboardInterrupt). Plain C++ code uses std::unique_lock/std::shared_lock.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vk {

class ModelMutex {
public:
    ModelMutex() = default;
    ModelMutex(const ModelMutex&) = delete;
    ModelMutex& operator=(const ModelMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    bool owned_here() const { return depth_ > 0 && owner_ == std::this_thread::get_id(); }
    int shared_here() const;             // this thread's shared holds of this mutex
    void note_shared(int delta) const;

    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    int depth_ = 0;            // exclusive holds of owner_
    int readers_ = 0;          // shared holds of all threads
    int waiting_writers_ = 0;
};

// A model object's lock, as the binding kit finds it: model.mutex().
class Lockable {
public:
    ModelMutex& mutex() const { return mu_; }

private:
    mutable ModelMutex mu_;
};

// The locks of several model objects (a network's layers, a network and its
// cell) in one mode, released together. They are taken level by level, an
// owner's level before the levels of what it holds (the order in which a call
// on the owner reaches them), and within a level in address order, so two
// threads locking overlapping sets never wait for each other in a cycle. A
// model takes the locks of the objects it holds this way, after its own.
class LockSet {
public:
    enum Mode { Shared, Exclusive };
    using Level = std::vector<const Lockable*>;
    LockSet(std::vector<Level> levels, Mode mode);
    LockSet(Level objects, Mode mode) : LockSet(std::vector<Level>{std::move(objects)}, mode) {}
    ~LockSet();
    LockSet(const LockSet&) = delete;
    LockSet& operator=(const LockSet&) = delete;

private:
    void release() noexcept;
    std::vector<const Lockable*> held_;
    Mode mode_;
};

}  // namespace vk
