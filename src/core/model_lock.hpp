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
// wait for itself; that raises instead, unless the shared hold is a reading
// hold (below).
//
// A reading hold is the shared hold of a prediction that also writes the
// values it makes per call (the prediction memory it saves to, the counts of
// its saves): it reads the learned state beside other readings, and when the
// same thread asks for the exclusive mode meanwhile, it gets the mutex's write
// section instead, which one thread at a time holds among the reading holds.
// Learning still waits until every shared hold is gone, so a reading never
// sees the learned state change under it; its writes never meet another
// reading's writes.
//
// Nothing waits for this lock while holding the host's global lock (the GIL):
// the binding layer waits with it released (see src/core/host/call.hpp), and a
// call that reaches a contended model lock with the GIL held (plain code the
// host calls directly, a component reaching its pipeline's models) lets go of
// it for the wait through the hooks below. A holder of a model lock may
// therefore call back into the host. A wait in the host's main thread ends at
// Ctrl-C (KeyboardInterrupt). Plain C++ code uses
// std::unique_lock/std::shared_lock.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vk {

// The host's global lock as the model locks see it. release lets go of it when
// the calling thread holds it and returns what reacquire needs to take it back
// (null when there was nothing to let go of). Installed once by the binding
// layer; without it (plain C++ use) a wait touches nothing else.
struct HostLockHooks {
    void* (*release)() = nullptr;
    void (*reacquire)(void*) = nullptr;
};
void set_host_lock_hooks(const HostLockHooks& h);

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
    // A shared hold whose exclusive requests take the write section.
    void lock_reading();
    void unlock_reading();

private:
    bool owned_here() const { return depth_ > 0 && owner_ == std::this_thread::get_id(); }
    int shared_here() const;             // this thread's shared holds of this mutex
    void note_shared(int delta) const;
    int reading_here() const;            // this thread's reading holds of this mutex
    void note_reading(int delta) const;
    bool section_here() const { return section_depth_ > 0 && section_owner_ == std::this_thread::get_id(); }

    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    int depth_ = 0;            // exclusive holds of owner_
    int readers_ = 0;          // shared holds of all threads
    int waiting_writers_ = 0;
    std::thread::id section_owner_;
    int section_depth_ = 0;    // write-section holds of section_owner_
};

// A reading hold of a mutex for a scope (see ModelMutex).
class ReadingHold {
public:
    explicit ReadingHold(ModelMutex& m) : m_(m) { m_.lock_reading(); }
    ~ReadingHold() { m_.unlock_reading(); }
    ReadingHold(const ReadingHold&) = delete;
    ReadingHold& operator=(const ReadingHold&) = delete;

private:
    ModelMutex& m_;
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
