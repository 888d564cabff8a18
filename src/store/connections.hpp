// The store's connections: one SQLite connection per file and thread at a time,
// kept open between operations. Opening a connection and reading the schema
// cost more than a small write itself, and the page cache a kept connection
// holds saves the file's reads; SQLite serialises the connections of several
// threads and processes through its file locks (write-ahead log, busy timeout).
#pragma once
#include <memory>
#include <string>
#include <sys/types.h>

#include "store/sqlite.hpp"

namespace vk::store {

// The file a path names at one moment (a file removed and made again, or
// replaced by a rename, is another file).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// A connection on the store's file for the length of one operation: an idle one
// of the same file when there is one, else a new one. Returned to the idle set
// when the operation ends outside a transaction; the file is created owner-only
// when missing. An operation that wrote folds the write-ahead log into the file
// as it ends, so an idle connection leaves no frames behind: the file alone
// holds the store (a copy of it is whole), and a file that replaces it under
// the same name never meets a log that is not its own.
class Open {
public:
    explicit Open(const std::string& path);
    ~Open();
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

    operator sql::Connection&() { return *c_; }
    sql::Connection& connection() { return *c_; }
    void exec(const char* sql) { c_->exec(sql); }
    std::int64_t last_insert_rowid() const { return c_->last_insert_rowid(); }

private:
    std::unique_ptr<sql::Connection> c_;
    std::string path_;
    FileId id_;
    bool known_ = false;  // id_ names the file the connection opened
    std::int64_t changes_ = 0;  // the connection's changes when the operation began
};

// Idle connections kept at most, over all files (the least recently used go first).
inline constexpr std::size_t kIdleConnections = 16;

// Closes every idle connection (their write-ahead logs are folded into the files).
void close_idle_connections();

}  // namespace vk::store
