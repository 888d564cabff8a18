#include "core/model_lock.hpp"

#include "core/interrupt.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vk {

namespace {
constexpr auto kForever = std::chrono::steady_clock::time_point::max();
// Per thread: the mutexes it holds in shared mode and how often.
thread_local std::vector<std::pair<const ModelMutex*, int>> t_shared;
// Per thread: which of those holds are reading holds.
thread_local std::vector<std::pair<const ModelMutex*, int>> t_reading;

int count_in(const std::vector<std::pair<const ModelMutex*, int>>& held, const ModelMutex* m) {
    for (const auto& [mu, n] : held)
        if (mu == m) return n;
    return 0;
}

void add_to(std::vector<std::pair<const ModelMutex*, int>>& held, const ModelMutex* m, int delta) {
    auto it = std::find_if(held.begin(), held.end(), [m](const auto& e) { return e.first == m; });
    if (it == held.end()) {
        held.emplace_back(m, delta);
    } else if ((it->second += delta) == 0) {
        *it = held.back();
        held.pop_back();
    }
}
HostLockHooks g_host_lock;

// The host's lock let go of for the length of a wait. Declared before the
// wait's unique_lock, so m_ is always released before the host lock is taken
// back (a thread holding the host lock may be about to take m_).
class HostLockReleased {
public:
    HostLockReleased() : token_(g_host_lock.release ? g_host_lock.release() : nullptr) {}
    ~HostLockReleased() {
        if (token_) g_host_lock.reacquire(token_);
    }
    HostLockReleased(const HostLockReleased&) = delete;
    HostLockReleased& operator=(const HostLockReleased&) = delete;

private:
    void* token_;
};
}  // namespace

void set_host_lock_hooks(const HostLockHooks& h) { g_host_lock = h; }

int ModelMutex::shared_here() const { return count_in(t_shared, this); }
void ModelMutex::note_shared(int delta) const { add_to(t_shared, this, delta); }
int ModelMutex::reading_here() const { return count_in(t_reading, this); }
void ModelMutex::note_reading(int delta) const { add_to(t_reading, this, delta); }

void ModelMutex::lock() {
    bool section = false;
    {
        std::lock_guard lk(m_);
        if (owned_here()) {
            ++depth_;
            return;
        }
        if (shared_here() > 0) {
            if (reading_here() == 0)
                throw std::runtime_error("a model cannot be changed from inside one of its own read-only calls");
            if (section_depth_ == 0 || section_here()) {
                section_owner_ = std::this_thread::get_id();
                ++section_depth_;
                return;
            }
            section = true;
        } else if (depth_ == 0 && readers_ == 0) {
            owner_ = std::this_thread::get_id();
            depth_ = 1;
            return;
        }
    }
    if (section) {  // another reading holds the write section: wait for it without the host's lock
        HostLockReleased released;
        std::unique_lock lk(m_);
        interruptible_wait_until(cv_, lk, kForever, [&] { return section_depth_ == 0; });
        section_owner_ = std::this_thread::get_id();
        section_depth_ = 1;
        return;
    }
    // Contended: wait without the host's lock, which the holder may need.
    HostLockReleased released;
    std::unique_lock lk(m_);
    ++waiting_writers_;
    try {
        interruptible_wait_until(cv_, lk, kForever, [&] { return depth_ == 0 && readers_ == 0; });
    } catch (...) {  // Ctrl-C while waiting: readers held back by this writer may go on
        --waiting_writers_;
        lk.unlock();
        cv_.notify_all();
        throw;
    }
    --waiting_writers_;
    owner_ = std::this_thread::get_id();
    depth_ = 1;
}

bool ModelMutex::try_lock() {
    std::unique_lock lk(m_);
    if (owned_here()) {
        ++depth_;
        return true;
    }
    if (shared_here() > 0 && reading_here() > 0) {
        if (section_depth_ != 0 && !section_here()) return false;
        section_owner_ = std::this_thread::get_id();
        ++section_depth_;
        return true;
    }
    if (depth_ != 0 || readers_ != 0) return false;
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    return true;
}

void ModelMutex::unlock() {
    {
        std::lock_guard lk(m_);
        if (!owned_here() && section_here()) {
            if (--section_depth_ > 0) return;
            section_owner_ = std::thread::id();
        } else {
            if (--depth_ > 0) return;
            owner_ = std::thread::id();
        }
    }
    cv_.notify_all();
}

void ModelMutex::lock_shared() {
    {
        std::lock_guard lk(m_);
        if (owned_here()) {  // the writer reading its own model
            ++depth_;
            return;
        }
        if (shared_here() > 0 || (depth_ == 0 && waiting_writers_ == 0)) {
            note_shared(+1);
            ++readers_;
            return;
        }
    }
    // Contended: wait without the host's lock, which the holder may need.
    HostLockReleased released;
    std::unique_lock lk(m_);
    interruptible_wait_until(cv_, lk, kForever, [&] { return depth_ == 0 && waiting_writers_ == 0; });
    note_shared(+1);
    ++readers_;
}

bool ModelMutex::try_lock_shared() {
    std::unique_lock lk(m_);
    if (owned_here()) {
        ++depth_;
        return true;
    }
    if (shared_here() == 0 && (depth_ != 0 || waiting_writers_ != 0)) return false;
    note_shared(+1);
    ++readers_;
    return true;
}

void ModelMutex::unlock_shared() {
    bool wake = false;
    {
        std::lock_guard lk(m_);
        if (shared_here() == 0) {  // granted through the exclusive hold
            --depth_;
            if (depth_ == 0) {
                owner_ = std::thread::id();
                wake = true;
            }
        } else {
            note_shared(-1);
            wake = --readers_ == 0;
        }
    }
    if (wake) cv_.notify_all();
}

void ModelMutex::lock_reading() {
    lock_shared();
    std::lock_guard lk(m_);
    if (!owned_here()) note_reading(+1);  // the exclusive owner's hold is exclusive already
}

void ModelMutex::unlock_reading() {
    {
        std::lock_guard lk(m_);
        if (!owned_here()) note_reading(-1);
    }
    unlock_shared();
}

LockSet::LockSet(std::vector<Level> levels, Mode mode) : mode_(mode) {
    try {
        for (Level& objects : levels) {
            std::erase(objects, nullptr);
            std::sort(objects.begin(), objects.end());
            objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
            for (const Lockable* o : objects) {
                if (mode_ == Exclusive) o->mutex().lock();
                else o->mutex().lock_shared();
                held_.push_back(o);
            }
        }
    } catch (...) {
        release();
        throw;
    }
}

LockSet::~LockSet() { release(); }

void LockSet::release() noexcept {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (mode_ == Exclusive) (*it)->mutex().unlock();
        else (*it)->mutex().unlock_shared();
    }
    held_.clear();
}

}  // namespace vk
