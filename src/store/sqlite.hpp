// A small RAII layer over the SQLite C API: a connection that closes itself, a
// prepared statement with parameters bound as the host's sqlite3 module binds
// them, and a transaction that rolls back unless committed. Errors carry the
// class name the host's sqlite3 module gives them and SQLite's own message.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vk::sql {

// How long a call waits for a lock that another connection holds.
inline constexpr std::chrono::seconds kBusyTimeout{30};

struct DbError : std::runtime_error {
    std::string kind;  // the host's class: "OperationalError", "IntegrityError", ...
    DbError(std::string msg, std::string k) : std::runtime_error(std::move(msg)), kind(std::move(k)) {}
    bool operational() const { return kind == "OperationalError"; }
};

// One statement parameter, or a value the host's sqlite3 module would refuse:
// Unsupported keeps the value's type name, Refused the whole message and, in
// `kind`, the class of the error.
struct Param {
    enum class Kind { Null, Int, Real, Text, Blob, Unsupported, Refused };
    Kind kind = Kind::Null;
    std::int64_t i = 0;
    double d = 0.0;
    std::string text;
    std::string kind_name;
    const std::string* view = nullptr;  // the bytes of text_of / blob_of

    static Param null() { return {}; }
    static Param integer(std::int64_t v) { Param p; p.kind = Kind::Int; p.i = v; return p; }
    static Param real(double v) { Param p; p.kind = Kind::Real; p.d = v; return p; }
    static Param str(std::string s) { Param p; p.kind = Kind::Text; p.text = std::move(s); return p; }
    static Param blob(std::string b) { Param p; p.kind = Kind::Blob; p.text = std::move(b); return p; }
    // A payload bound where it lies, without a copy (SQLite's own included):
    // the bytes must stay in place until the statement has run.
    static Param text_of(const std::string& s) { Param p; p.kind = Kind::Text; p.view = &s; return p; }
    static Param blob_of(const std::string& b) { Param p; p.kind = Kind::Blob; p.view = &b; return p; }
    static Param unsupported(std::string type_name) {
        Param p;
        p.kind = Kind::Unsupported;
        p.text = std::move(type_name);
        return p;
    }
    static Param refused(std::string message, std::string error_kind) {
        Param p;
        p.kind = Kind::Refused;
        p.text = std::move(message);
        p.kind_name = std::move(error_kind);
        return p;
    }
};

// One column value of a fetched row.
struct Cell {
    enum class Kind { Null, Int, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t i = 0;
    double d = 0.0;
    std::string text;  // text or blob bytes
    // The host's repr() of the value (None, 17, 'text', b'bytes').
    std::string repr() const;
};
// The host's repr() of a fetched row: a tuple of its cells, or None.
std::string row_repr(const std::optional<std::vector<Cell>>& row);

class Statement;

class Connection {
public:
    // Opens the file (creating it when missing) with the busy timeout set.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const char* sql);
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }
    // Raises the error SQLite reported for the last call on this connection.
    [[noreturn]] void fail(int rc) const;
    // An interruption that arrived while SQLite waited for a lock.
    void rethrow_pending();
    // Outside any transaction and with no interruption pending: the connection
    // may serve another operation.
    bool reusable() const;
    // Rows changed through this connection since it opened.
    std::int64_t total_changes() const;
    // Copies the write-ahead log's frames into the file and empties the log,
    // without waiting for other connections (a reader in the way leaves them).
    void fold_log() noexcept;

private:
    static int busy(void* self, int count);
    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point busy_since_{};
    std::exception_ptr pending_;
};

class Statement {
public:
    Statement(Connection& c, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds parameter idx (1-based); refused values raise as the host's module would.
    Statement& bind(int idx, const Param& p);
    // Steps once: true when a row is ready.
    bool step();
    // Runs to completion.
    void run();
    // The current row's cells.
    std::vector<Cell> row() const;
    // The first row, if any.
    std::optional<std::vector<Cell>> first();

private:
    Connection& c_;
    sqlite3_stmt* st_ = nullptr;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& c_;
    bool open_ = true;
};

}  // namespace vk::sql
