/*
 * Wraps SQLite's C calls so that failures become DbError and handles are released by destructors.
 * A Statement or Transaction works on a Connection it only refers to, so the Connection must
 * outlive both. While SQLite waits for a lock it calls busy, which cannot throw through C code and
 * therefore parks an interruption in the Connection. For that reason exec, the preparing of a
 * statement and step call rethrow_pending before they look at the result code.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/interrupt.hpp"

#include "core/pyfmt.hpp"

namespace vk::sql {
namespace {

// The host's sqlite3 module's exception class for a primary result code.
std::string kind_of(int rc) {
    // The low byte of a result code is the primary code; masking makes extended codes map to the
    // same class.
    switch (rc & 0xff) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND: return "InternalError";
        case SQLITE_NOMEM: return "MemoryError";
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: return "OperationalError";
        case SQLITE_TOOBIG: return "DataError";
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH: return "IntegrityError";
        case SQLITE_MISUSE:
        case SQLITE_RANGE: return "InterfaceError";
        default: return "DatabaseError";
    }
}

// Picks quotes as Python does: double quotes only when the bytes hold a single quote and no double
// one, so it's becomes b"it's". Bytes outside printable ASCII are written as \x and two hex
// digits.
std::string bytes_repr(std::string_view b) {
    const bool dq = b.find('\'') != std::string_view::npos && b.find('"') == std::string_view::npos;
    const char q = dq ? '"' : '\'';
    std::string out = "b";
    out += q;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : b) {
        if (c == q || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) out += "\\x", out += hex[c >> 4], out += hex[c & 15];
        else out += static_cast<char>(c);
    }
    out += q;
    return out;
}

}  // namespace

std::string Cell::repr() const {
    switch (kind) {
        case Kind::Null: return "None";
        case Kind::Int: return std::to_string(i);
        case Kind::Real: return pyfmt::repr(d);
        case Kind::Text: return pyfmt::repr(std::string_view(text));
        case Kind::Blob: return bytes_repr(text);
    }
    return "None";
}

std::string row_repr(const std::optional<std::vector<Cell>>& row) {
    if (!row) return "None";
    std::string out = "(";
    for (std::size_t k = 0; k < row->size(); ++k) out += (k ? ", " : "") + (*row)[k].repr();
    // Python writes a tuple of one with a trailing comma, as in (17,).
    if (row->size() == 1) out += ",";
    return out + ")";
}

Connection::Connection(const std::string& path) {
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
    // Connection at the same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it holds the message. The
        // text is copied before the handle is closed, and the closing must happen here because the
        // destructor does not run after a throwing constructor.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(msg, kind_of(rc));
    }
    sqlite3_extended_result_codes(db_, 0);
    // SQLite keeps this pointer, so the object must stay at its address; the deleted copy
    // operations ensure that.
    sqlite3_busy_handler(db_, &Connection::busy, this);
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

// Waits for another connection's lock in short sleeps, up to kBusyTimeout.
int Connection::busy(void* self, int count) {
    auto* c = static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    // SQLite counts the calls for one lock from 0, so a count of 0 starts the clock of a new wait.
    if (count == 0) c->busy_since_ = now;
    if (now - c->busy_since_ >= kBusyTimeout) return 0;
    try {
        check_interrupt();  // Ctrl-C ends the wait; the error is raised once SQLite has returned
    } catch (...) {
        // An exception must not unwind through SQLite's C frames. It is stored, and returning 0
        // makes SQLite give up the wait and return to the caller, which raises it.
        c->pending_ = std::current_exception();
        return 0;
    }
    // Sleeps 1, 2, 4, 8 and 16 ms, then 25 ms each time. Capping the count at 5 also keeps the
    // shift from overflowing in a long wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(count, 5), 25)));
    return 1;
}

// The exchange empties `pending_` before throwing, so an interruption is raised once and does not
// block later use of the connection.
void Connection::rethrow_pending() {
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
}

// SQLite switches autocommit off between BEGIN and the end of the transaction, so a nonzero value
// means none is open.
bool Connection::reusable() const { return db_ && !pending_ && sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

void Connection::fold_log() noexcept {
    // This checkpoint mode would call the busy handler and could wait up to the full timeout, so
    // the handler is taken out for the call and put back afterwards. The result is ignored: a log
    // that could not be emptied is no error here.
    sqlite3_busy_handler(db_, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_handler(db_, &Connection::busy, this);
}

// The message belongs to the latest call on the connection, so call this before any other SQLite
// call can replace it.
void Connection::fail(int rc) const { throw DbError(sqlite3_errmsg(db_), kind_of(rc)); }

void Connection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    // Must come before the test of rc: an interrupted wait also ends with a busy code and would
    // otherwise be reported as a locked database.
    rethrow_pending();
    if (rc != SQLITE_OK) fail(rc);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Compiles only the first statement in `sql`; text after it is ignored without an error. When
// preparing fails SQLite leaves `st_` null, so throwing here leaks nothing.
Statement::Statement(Connection& c, std::string_view sql) : c_(c) {
    const int rc = sqlite3_prepare_v2(c.handle(), sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
    c_.rethrow_pending();
    if (rc != SQLITE_OK) c.fail(rc);
}

Statement::~Statement() { sqlite3_finalize(st_); }

// Refused and unsupported values throw before SQLite sees them. Returning the statement allows
// calls to be chained.
Statement& Statement::bind(int idx, const Param& p) {
    int rc = SQLITE_OK;
    switch (p.kind) {
        case Param::Kind::Null: rc = sqlite3_bind_null(st_, idx); break;
        case Param::Kind::Int: rc = sqlite3_bind_int64(st_, idx, p.i); break;
        case Param::Kind::Real: rc = sqlite3_bind_double(st_, idx, p.d); break;
        case Param::Kind::Text: {
            // With a view SQLite keeps the caller's pointer (SQLITE_STATIC). Text owned by the
            // Param is copied (SQLITE_TRANSIENT), because the Param may be a temporary that is
            // gone before the statement runs.
            const std::string& t = p.view ? *p.view : p.text;
            rc = sqlite3_bind_text64(st_, idx, t.data(), t.size(), p.view ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        case Param::Kind::Blob: {
            const std::string& b = p.view ? *p.view : p.text;
            rc = sqlite3_bind_blob64(st_, idx, b.data(), b.size(), p.view ? SQLITE_STATIC : SQLITE_TRANSIENT);
            break;
        }
        case Param::Kind::Unsupported:
            throw DbError("Error binding parameter " + std::to_string(idx) + ": type '" + p.text + "' is not supported",
                          "ProgrammingError");
        case Param::Kind::Refused: throw DbError(p.text, p.kind_name);
    }
    if (rc != SQLITE_OK) c_.fail(rc);
    return *this;
}

// Returns false only when the statement is complete; fail does not return, so every other code
// ends in an exception.
bool Statement::step() {
    const int rc = sqlite3_step(st_);
    c_.rethrow_pending();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    c_.fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

// Valid only after step returned true. SQLite's column pointers expire with the next step, so text
// and blobs are copied into the cells.
std::vector<Cell> Statement::row() const {
    const int n = sqlite3_column_count(st_);
    std::vector<Cell> out(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        Cell& c = out[static_cast<std::size_t>(k)];
        switch (sqlite3_column_type(st_, k)) {
            case SQLITE_INTEGER: c.kind = Cell::Kind::Int; c.i = sqlite3_column_int64(st_, k); break;
            case SQLITE_FLOAT: c.kind = Cell::Kind::Real; c.d = sqlite3_column_double(st_, k); break;
            case SQLITE_TEXT: {
                c.kind = Cell::Kind::Text;
                auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, k));
                // The length is asked for after the text, because fetching the text may convert
                // its encoding and change the length. Passing it explicitly keeps embedded zero
                // bytes.
                c.text.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, k)));
                break;
            }
            case SQLITE_BLOB: {
                c.kind = Cell::Kind::Blob;
                auto* p = static_cast<const char*>(sqlite3_column_blob(st_, k));
                // SQLite returns a null pointer for a blob of length zero, which assign must not
                // be given.
                c.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, k)));
                break;
            }
            default: c.kind = Cell::Kind::Null; break;
        }
    }
    return out;
}

// Does not run the statement to its end, so after a row it stays open, with its read lock, until
// it is destroyed.
std::optional<std::vector<Cell>> Statement::first() {
    if (!step()) return std::nullopt;
    return row();
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the work.
Transaction::Transaction(Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    // Goes around exec because a destructor must not throw; the result of the rollback is dropped.
    if (open_) sqlite3_exec(c_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    c_.exec("COMMIT");
    // Reached only when COMMIT succeeded. If it throws, the flag stays set and the destructor
    // rolls back.
    open_ = false;
}

}  // namespace vk::sql
