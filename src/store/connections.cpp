#include "store/connections.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <utility>

#include "store/location.hpp"

namespace vk::store {
namespace {

struct Idle {
    std::string path;
    FileId id;
    pid_t pid;
    std::unique_ptr<sql::Connection> c;
};

// Idle connections, most recently returned last. Every open and close happens
// under the lock, so no thread opens a file while another still closes a
// connection on an earlier file of the same name (closing the last connection
// of a file removes its write-ahead log by name).
struct Pool {
    std::mutex mu;
    std::list<Idle> idle;
    bool closed = false;  // the process is ending: nothing is kept any more
};

void close_at_exit() { close_idle_connections(); }

// Never destroyed: threads may still end operations while the process exits.
Pool& pool() {
    static Pool* p = [] {
        auto* made = new Pool;
        std::atexit(close_at_exit);
        return made;
    }();
    return *p;
}

// A connection inherited from the parent of a forked process is never used
// nor closed in the child (closing would release the parent's file locks).
void drop(Idle& e) {
    if (e.pid != ::getpid()) (void)e.c.release();
    else e.c.reset();
}

}  // namespace

Open::Open(const std::string& path) : path_(path) {
    prepare_file(path);
    struct stat st;
    known_ = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (known_) id_ = {st.st_dev, st.st_ino};
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    // Connections on an earlier file of this name are closed before anything
    // opens this one; the most recently returned one on this file is taken.
    const pid_t me = ::getpid();
    auto pick = p.idle.end();
    for (auto it = p.idle.begin(); it != p.idle.end();) {
        if (it->path != path) {
            ++it;
        } else if (known_ && it->id == id_ && it->pid == me) {
            pick = it++;
        } else {
            drop(*it);
            it = p.idle.erase(it);
        }
    }
    if (pick != p.idle.end()) {
        c_ = std::move(pick->c);
        p.idle.erase(pick);
    }
    if (!c_) c_ = std::make_unique<sql::Connection>(path);
    changes_ = c_->total_changes();
}

Open::~Open() {
    if (!c_ || !known_ || !c_->reusable()) return;  // closed with the handle
    if (c_->total_changes() != changes_) c_->fold_log();
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    if (p.closed) {
        c_.reset();
        return;
    }
    p.idle.push_back(Idle{path_, id_, ::getpid(), std::move(c_)});
    while (p.idle.size() > kIdleConnections) {
        drop(p.idle.front());
        p.idle.pop_front();
    }
}

void close_idle_connections() {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    p.closed = true;
    for (Idle& e : p.idle) drop(e);
    p.idle.clear();
}

}  // namespace vk::store
