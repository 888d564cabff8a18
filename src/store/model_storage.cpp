/*
 * Keeps each kind of model state in its own SQLite table, where a save adds a new active row and
 * retires the earlier ones, and a load takes the newest active row. start() must run before the
 * other operations on a new file, since it creates the tables. Several operations go through the
 * external weight-storage module when that is available and use the SQL here otherwise. Payloads
 * cross this layer as text made by an Encode callback and are turned back by a Decode callback.
 * The paths, the pipeline and the memory name are shared between threads under mu_.
 */
#include "store/model_storage.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/console.hpp"
#include "core/fallback.hpp"
#include "core/weight_store.hpp"
#include "store/location.hpp"
#include "store/rows.hpp"

namespace vk::store {
using rows::Open;
using rows::handled;
using rows::kMemoryRows;
using rows::read_newest;

namespace {

// Without anyone at a terminal to type another path, the store refuses at
// once and names the folder it could not use: asking would end in EOFError,
// or wait forever on an open pipe.
[[noreturn]] void refuse_unusable_folder(const std::string& file, const std::exception& e) {
    // The folder part of the path: "a.db" gives ".", "/a.db" gives "/", and "/x/a.db" gives "/x".
    const auto slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    // EIO remains when neither test finds a cause. Creating a file needs write and search
    // permission on the folder; a file that is already there must itself be readable and writable.
    int err = EIO;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) err = errno;
    else if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0) err = errno;
    throw OSError(err, folder,
                  std::string("the model store cannot create or open its database file in this folder (") + e.what() +
                      "; no terminal to ask for another path): make the folder writable, or keep the store "
                      "in one that is (XDG_DATA_HOME for the default location)");
}

// The columns that end every table, including the closing parenthesis of the CREATE statement, so
// it has to come last in each definition.
#define VK_TABLE_TAIL "is_active INTEGER DEFAULT 0, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"

// table_info() indexes this array with the number of the Table value, so the entries must stay in
// the order of that enumeration. Each holds the table's name, its CREATE statement and the line
// printed on success. The \n after a "--" note inside the SQL is needed: without it the rest of
// the statement would belong to the note.
const TableInfo kInfo[] = {
    {"model_storage",
     "CREATE TABLE IF NOT EXISTS model_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "model_version TEXT, model_type TEXT, "
     "model_data TEXT, -- JSON string for dict\n"
     "model_binary BLOB, -- persisted object files\n"
     "trained_on TEXT, "
     "metadata TEXT, -- JSON for extra information\n" VK_TABLE_TAIL,
     "|| Update Saved to database! "},
    {"model_attn_storage",
     "CREATE TABLE IF NOT EXISTS model_attn_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "model_type TEXT, model_data TEXT, " VK_TABLE_TAIL,
     "|| Update Attention Saved to database! "},
    {"agent_attn_storage",
     "CREATE TABLE IF NOT EXISTS agent_attn_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "model_type TEXT, model_attn_data TEXT, model_target_pred TEXT, agent_id TEXT, " VK_TABLE_TAIL,
     "|| Update Agent Saved to database! "},
    {"node_storage",
     "CREATE TABLE IF NOT EXISTS node_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "model_type TEXT, node_data TEXT, node_id TEXT, " VK_TABLE_TAIL,
     "|| Update Node Saved to database! "},
    {"weight_storage",
     "CREATE TABLE IF NOT EXISTS weight_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "model_type TEXT, weights TEXT, " VK_TABLE_TAIL,
     "|| Update Agent Saved to database! "},
    {"accurate_cache_storage",
     "CREATE TABLE IF NOT EXISTS accurate_cache_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "cache TEXT, " VK_TABLE_TAIL,
     "|| Update cached to database! "},
    {"hnsw_weight_storage",
     "CREATE TABLE IF NOT EXISTS hnsw_weight_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "model_type TEXT, weights TEXT, " VK_TABLE_TAIL,
     "|| Update Agent Saved to database! "},
    {"head_memory_storage",
     "CREATE TABLE IF NOT EXISTS head_memory_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, "
     "model_type TEXT, weights TEXT, " VK_TABLE_TAIL,
     "|| Update Agent Saved to database! "},
};
#undef VK_TABLE_TAIL

// What keeps a write's cost the same however long the history: the
// write-ahead log (a commit appends to the log; readers and the writer do not
// wait for each other) and an index on what every statement filters on (the
// memory name and the active flag), so retiring the previous active row reads
// a few index entries instead of the whole table. A file that cannot take them
// (read-only, held by another process) works as it is.
void keep_writes_flat(sql::Connection& c, const TableInfo& info) {
    try {
        // The mode is asked for first, so a file already in write-ahead mode is not switched
        // again. The inner braces end the query's statement before the mode is changed, which is
        // why the result is kept outside them.
        std::optional<std::vector<sql::Cell>> mode;
        {
            sql::Statement st(c, "PRAGMA journal_mode");
            mode = st.first();
        }
        if (!mode || (*mode)[0].text != "wal") c.exec("PRAGMA journal_mode=WAL");
        const std::string table = info.name;
        c.exec(("CREATE INDEX IF NOT EXISTS " + table + "_memory_active ON " + table + " (memory_name, is_active)")
                   .c_str());
    } catch (const sql::DbError&) {
    }
}

}  // namespace

// There is no range check: t must be one of the declared tables.
const TableInfo& table_info(Table t) { return kInfo[static_cast<int>(t)]; }

namespace {
// In UTF-8 the bytes after the first one of a character have the form 10xxxxxx; any other byte
// starts a character.
bool lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
}  // namespace

// Returns the byte offset at which the text is to be cut, or its full size when it is short
// enough. The cut falls on the first byte of the character after the last one shown, so no
// character is split. If the limit were 3, "abcd" would be cut at offset 3, where the count has
// reached 3.
std::size_t shown_bytes(std::string_view s) {
    if (s.size() <= kShownChars) return s.size();  // no more characters than bytes
    std::size_t chars = 0;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (lead_byte(s[k]) && chars++ == kShownChars) return k;
    return s.size();
}

std::string shown(std::string s) {
    const std::size_t cut = shown_bytes(s);
    if (cut == s.size()) return s;
    // The part before the cut holds exactly kShownChars characters, so only the rest has to be
    // counted, and that must happen before the resize removes it. With a limit of 3, "abcde" would
    // become "abc... (5 characters)".
    const std::size_t chars = kShownChars + std::count_if(s.begin() + cut, s.end(), lead_byte);
    s.resize(cut);
    return s + "... (" + std::to_string(chars) + " characters)";
}

// Numbers keep their type and NULL becomes an empty Value; any other kind of cell is passed on
// through its text member.
Value payload_of(const sql::Cell& c) {
    switch (c.kind) {
        case sql::Cell::Kind::Null: return Value();
        case sql::Cell::Kind::Int: return Value(c.i);
        case sql::Cell::Kind::Real: return Value(c.d);
        default: return Value(c.text);
    }
}

ModelStorage::ModelStorage(PipelinePtr p, std::string db_path) : pipeline_(std::move(p)) { settle(std::move(db_path)); }

// Resolves the name and checks the owner before any member changes, so a PermissionError leaves
// the earlier paths in place. The file system is also touched before the lock is taken. db_path_
// keeps the name as it was given, while path_ is the absolute file that the operations use.
void ModelStorage::settle(std::string db_path) {
    std::string base = data_dir();
    std::string file = absolute(join(base, db_path));
    check_owner(file);
    std::lock_guard lk(mu_);
    db_path_ = std::move(db_path);
    base_dir_ = std::move(base);
    path_ = std::move(file);
}

// The pointer is copied under the lock, so a caller keeps working with the pipeline it got even if
// another thread sets a new one meanwhile.
PipelinePtr ModelStorage::pipeline() const {
    std::lock_guard lk(mu_);
    return pipeline_;
}
void ModelStorage::set_pipeline(PipelinePtr p) {
    std::lock_guard lk(mu_);
    pipeline_ = std::move(p);
}
Arg ModelStorage::memory_name() const {
    std::lock_guard lk(mu_);
    return memory_name_;
}
void ModelStorage::set_memory_name(Arg a) {
    std::lock_guard lk(mu_);
    memory_name_ = std::move(a);
}
std::string ModelStorage::db_path() const {
    std::lock_guard lk(mu_);
    return db_path_;
}
// Resolves everything anew, including the data directory, so a changed XDG_DATA_HOME or HOME takes
// effect here. No tables are created in the new file.
void ModelStorage::set_db_path(std::string p) { settle(std::move(p)); }
std::string ModelStorage::path() const {
    std::lock_guard lk(mu_);
    return path_;
}
std::string ModelStorage::base_dir() const {
    std::lock_guard lk(mu_);
    return base_dir_;
}

// path() is read once, so the file that is printed, tested and returned is the same one even if
// another thread changes the path in between.
std::string ModelStorage::get_database_path() const {
    const std::string file = path();
    io::print("Running as script, path: " + base_dir());
    io::print("Looking for database at: " + file);
    io::print(std::string("Database exists: ") + (exists(file) ? "True" : "False"));
    return file;
}

// Creates one table and its index. If that fails, it asks for another file and tries a second
// time; an error in this second attempt goes to the caller, since no handler surrounds it. The
// success line is printed only when the first attempt worked.
void ModelStorage::setup_table(Table t) {
    const TableInfo& info = table_info(t);
    // Tells a file that could not be opened from one that opened but failed later. After an empty
    // answer only the second case is worth another attempt.
    bool opened = false;
    try {
        Open c(get_database_path());
        opened = true;
        c.exec(info.create);
        keep_writes_flat(c, info);
    } catch (const std::exception& e) {
        // An interrupt from the host must end the operation, not lead to a question about the
        // path.
        if (!handled(e)) throw;
        io::print(std::string("|| Cant Update Database: ") + e.what());
        if (!io::can_ask()) refuse_unusable_folder(path(), e);
        std::string answer = io::input("|| Insert Database filepath: ");
        if (!answer.empty()) {
            // The typed file becomes the store's file for every later operation.
            std::string file = absolute(answer);
            // A refused owner throws before path_ is replaced, so the store keeps its earlier
            // file. Only path_ changes here; db_path_ and base_dir_ keep their values.
            check_owner(file);
            std::lock_guard lk(mu_);
            path_ = std::move(file);
        } else {
            io::print("|| Skipping Database Modification...");
            if (!opened) return;
        }
        // The lock above ended with its block, so path() can take mu_ again here.
        Open c(path());
        c.exec(info.create);
        keep_writes_flat(c, info);
        return;
    }
    io::print(info.success);
}

// The tables come first because the lookups below query them. Only when an active peer row exists
// for the name are its agent ids loaded and put in place of the current id history.
void ModelStorage::start(Arg name, const Decode& decode, const Items& items) {
    for (Table t : kTables) setup_table(t);
    set_memory_name(name);
    if (!wstore::truth(memory_exists(name, Arg::of("Peer")))) return;
    io::print("|| Found Matched ID from memory: " + name.text + "!");
    Value ids = load_agent_id(name, decode);
    std::vector<Value> list = items(ids);
    // The list is built before the lock is taken. Because it is declared earlier than the lock,
    // the old entries it holds after the swap are destroyed once the lock has been released.
    std::lock_guard lk(id_history->mu);
    id_history->items.swap(list);
}

// Answers whether an active row exists for the name in the table that type selects; an unknown
// type means model_storage. The result is a boolean from SQLite or whatever the weight-storage
// module answers. Errors do not reach the caller, apart from a host interrupt: a database error
// gives false, and a failure of the module gives an empty Value.
Value ModelStorage::memory_exists(const Arg& name, const Arg& type) {
    try {
        // The file is opened even when the module will answer, so a missing file is created first
        // and a failure to open it is reported by the handlers below.
        Open c(get_database_path());
        if (wstore::available()) {
            try {
                Value answer = wstore::call("verify_memory_exist", {Value(path()), name.value, type.value});
                io::print("[=] Memory exist: " + wstore::text(answer));
                return answer;
            } catch (const std::exception& e) {
                if (!handled(e)) throw;
                return Value();
            }
        }
        const char* table = "model_storage";
        const char* line = "|| Retrieved Memory: ";
        // The extra condition applies to model_storage alone and is cleared for the other tables.
        // It is appended directly after a WHERE condition, so its text has to continue one.
        const char* extra = kMemoryRows;
        if (type.is("Transformer")) table = "model_attn_storage", line = "|| Retrieved Attention: ", extra = "";
        else if (type.is("Peer")) table = "agent_attn_storage", line = "|| Retrieved Peer Memory: ", extra = "";
        else if (type.is("Accurate-Cache"))
            table = "accurate_cache_storage", line = "|| Retrieved Accurate Fact Cache Memory for memory: ", extra = "";
        // A table name cannot be a bound parameter, so it is joined into the text from the fixed
        // names above; the memory name is bound.
        sql::Statement st(c, std::string("SELECT 1 FROM ") + table + " WHERE memory_name = ? AND is_active = 1" +
                                 extra + " LIMIT 1");
        st.bind(1, name.param);
        const bool found = st.step();
        io::print(line + name.text);
        return Value(found);
    } catch (const sql::DbError& e) {
        if (!e.operational()) {
            io::print(std::string("[!] Unexpected error in handling memory: ") + e.what());
            return Value(false);
        }
        io::print(std::string("[!] Database error: ") + e.what());
        return Value(false);
    } catch (const std::exception& e) {
        if (!handled(e)) throw;
        io::print(std::string("[!] Unexpected error in handling memory: ") + e.what());
        return Value(false);
    }
}

// Reads the agent ids stored with the newest active peer row. An answer from the weight-storage
// module is returned as it is, without decode; a stored cell goes through decode.
Value ModelStorage::load_agent_id(const Arg& name, const Decode& decode) {
    return or_fallback<Value>("[-] Error loading ID from database: ", Value(), [&]() -> Value {
        // The row is kept outside the inner braces so that the connection's use ends before the
        // result is printed and decoded.
        std::optional<std::vector<sql::Cell>> row;
        {
            Open c(get_database_path());
            if (wstore::available()) {
                // This return leaves the whole lambda: when the module fails, the empty Value is
                // the result and the SQL below is not tried.
                return or_fallback<Value>("[!] Cant load agent ID data from DB: ", Value(), [&] {
                    Value answer = wstore::call("load_agent_id", {Value(path()), name.value});
                    io::print("[+] Got Agent ID Data from Database!");
                    return answer;
                });
            }
            sql::Statement st(c,
                              "SELECT agent_id FROM agent_attn_storage WHERE memory_name = ? AND is_active = 1 "
                              "ORDER BY id DESC LIMIT 1");
            st.bind(1, name.param);
            row = st.first();
        }
        io::print("[+] Retrieved Agent ID of " + name.text + ": result: " + shown(sql::row_repr(row)));
        // No row gives an empty Value without calling decode, whereas a row whose column is NULL
        // does reach decode, as an empty Value.
        if (!row) return Value();
        return decode(payload_of((*row)[0]));
    });
}

// Marks the active rows of a memory as inactive in both model tables; nothing is deleted. The two
// updates share one transaction, so they take effect together at the commit. The result is false
// when the work failed.
bool ModelStorage::fix_corrupted_memory(const Arg& name) {
    return or_fallback("[!] Failed to clear memory: ", false, [&] {
        {
            Open c(path());
            sql::Transaction tx(c);
            sql::Statement(c, std::string("UPDATE model_storage SET is_active = 0 WHERE memory_name = ? AND "
                                          "is_active = 1") + kMemoryRows)
                .bind(1, name.param)
                .run();
            sql::Statement(c, "UPDATE model_attn_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 1")
                .bind(1, name.param)
                .run();
            tx.commit();
        }
        io::print("[✅] Cleared corrupted memory for " + name.text);
        return true;
    });
}

// Returns the new row's id only when the row was written here; after a save through the
// weight-storage module, or after a reported failure, there is no id.
std::optional<std::int64_t> ModelStorage::save_model_dict(const Arg& name, const Encode& encode, const Arg& type,
                                                          const Arg& model_type) {
    Open c(get_database_path());
    // Encoding runs outside the reporting block, so its errors reach the caller, and before the
    // transaction, so none is open while a large payload is being built.
    const std::string text = encode();
    std::optional<std::int64_t> id;
    if (wstore::available()) {
        or_report("[!] Cant save Pipelines dictionary due to: ", [&] {
            wstore::call("save_pipelines_dict", {Value(path()), name.value, model_type.value, Value(text)});
            io::print("[=] Pipelines dictionary saved through the kelmvarn weight-storage module");
        });
    } else {
        // Only the attention table holds a single kind of row. In model_storage the extra
        // condition limits which earlier rows the new one retires.
        const bool attention = type.is("Transformer");
        const std::string table = attention ? "model_attn_storage" : "model_storage";
        or_report("[-] Cant save model memory due to: ", [&] {
            sql::Transaction tx(c);
            const std::int64_t row = rows::insert_active(
                c, table, {{"model_type", model_type.param}, {"model_data", sql::Param::text_of(text)}}, name.param,
                attention ? "" : kMemoryRows);
            tx.commit();
            // Set after the commit, so a failed commit does not hand out the id of a row that was
            // not kept.
            id = row;
        });
    }
    io::print("✅ Memory '" + name.text + "' saved as dict (ID: " + (id ? std::to_string(*id) : "None") + ")");
    return id;
}

// When the weight-storage module is available it alone decides: its failure gives an empty Value
// and SQLite is not asked, unlike in load_transformer_dict(). The module also receives the
// pipeline's class count, so that path needs a pipeline to be set.
Value ModelStorage::load_model_dict(const Arg& name, const Decode& decode) {
    if (wstore::available()) {
        return or_fallback<Value>("[!] Cant load the model dictionary through kelmvarn: ", Value(), [&]() -> Value {
            // Works on its own copy of the pointer, so the null test and the call below concern
            // the same object.
            PipelinePtr p = pipeline();
            if (!p) throw AttributeError("'NoneType' object has no attribute '_get_num_classes'");
            const std::int64_t count = p->num_classes();
            Value answer = wstore::call("load_and_validate_model_dict", {Value(path()), name.value, Value(count)});
            if (answer.is_none()) return Value();
            return decode(answer);
        });
    }
    return or_fallback<Value>("[!] Error loading model dict: ", Value(), [&] {
        return read_newest(path(),
                           std::string("SELECT model_data FROM model_storage WHERE memory_name = ? AND is_active = 1") +
                               kMemoryRows + " ORDER BY id DESC LIMIT 1",
                           name, decode);
    });
}

// Tries the weight-storage module first and falls back to the SQLite row when the module throws.
// The module's answer is returned without decode, even when it is empty; only an exception leads
// to the fallback.
Value ModelStorage::load_transformer_dict(const Arg& name, const Decode& decode) {
    return or_fallback<Value>("[!] Error handling attention dict: ", Value(), [&]() -> Value {
        if (wstore::available()) {
            try {
                Value answer = wstore::call("load_attention_dict", {Value(path()), name.value});
                io::print("[+] Attention memory loaded through the kelmvarn weight-storage module");
                return answer;
            } catch (const std::exception& e) {
                // An interrupt must not be taken for a failed module, or the load would carry on
                // with SQLite.
                if (!handled(e)) throw;
                io::print(std::string("[=]: ") + e.what() + " (loading the attention memory from the SQLite store)");
            }
        }
        return read_newest(path(),
                           "SELECT model_data FROM model_attn_storage WHERE memory_name = ? AND is_active = 1 "
                           "ORDER BY id DESC LIMIT 1",
                           name, decode);
    });
}

// Opening the file and encoding the nodes can throw to the caller; errors of the write itself are
// only reported.
void ModelStorage::save_nodes_dict(const Arg& name, const Encode& encode, const Arg& node_id, const Arg& model_type) {
    Open c(get_database_path());
    const std::string text = encode();
    or_report("[-] Cant save Node memory due to: ", [&] {
        {
            // The inner braces end the transaction before the success line is printed, and an
            // exception on the way skips that line.
            sql::Transaction tx(c);
            rows::insert_active(c, "node_storage",
                                {{"model_type", model_type.param}, {"node_data", sql::Param::text_of(text)},
                                 {"node_id", node_id.param}},
                                name.param);
            tx.commit();
        }
        io::print("[||] Node data dictionary saved!");
    });
}

Value ModelStorage::load_node_dict(const Arg& name, const Decode& decode) {
    return or_fallback<Value>("[!] Error handling node dict: ", Value(), [&] {
        return read_newest(get_database_path(),
                           "SELECT node_data FROM node_storage WHERE memory_name = ? AND is_active = 1 "
                           "ORDER BY id DESC LIMIT 1",
                           name, decode);
    });
}

// Stores the attention data, the target prediction and the agent ids of one peer in a single row,
// so a later request finds parts that belong together.
void ModelStorage::save_peer_needs_dict(const Arg& name, const Encode& model_dict, const Encode& target_pred,
                                        const Encode& agent_id, const Arg& model_type) {
    Open c(get_database_path());
    // All three callbacks run before the transaction begins; if one of them throws, nothing has
    // been written.
    const std::string attn = model_dict(), target = target_pred(), agents = agent_id();
    or_report("[-] Cant save model memory due to: ", [&] {
        {
            sql::Transaction tx(c);
            rows::insert_active(c, "agent_attn_storage",
                                {{"model_type", model_type.param}, {"model_attn_data", sql::Param::text_of(attn)},
                                 {"model_target_pred", sql::Param::text_of(target)}, {"agent_id", sql::Param::text_of(agents)}},
                                name.param);
            tx.commit();
        }
        io::print("|| Peer data Needs dictionary saved!");
    });
}

// Looks for the newest active peer row whose ids do not occur in the given history and returns its
// attention data and target prediction. No matching row and a handled failure both give a pair of
// empty Values.
std::pair<Value, Value> ModelStorage::load_peer_request_dict(const Arg& name, const HistoryArg& history,
                                                             const Decode& decode) {
    io::print("|| Peer request with Agent");
    using Pair = std::pair<Value, Value>;
    return or_fallback<Pair>("|| Cant load peer request memory due to: ", Pair(), [&]() -> Pair {
        std::optional<std::vector<sql::Cell>> row;
        {
            Open c(get_database_path());
            // An error noted while the history was prepared is raised only here, inside the
            // fallback, so it is reported like a failed load.
            if (!history.error.empty()) throw TypeError(history.error);
            // The history is one JSON parameter, however long. A row is skipped
            // when any id it was filed under is in the history (a row holds the
            // JSON list of its writer's ids, or a single id): an agent never
            // takes the row it wrote itself, the answer to its own previous
            // query, as a peer's evidence for the next one.
            // Ids of up to 200 characters are looked up among the history's
            // short ids, longer ones among its long ones: an index entry too
            // large for a page is read back whole at every comparison, so one
            // huge id in the history would otherwise cost its size for every
            // id the row was filed under.
            sql::Statement st(c,
                              "SELECT model_attn_data, model_target_pred FROM agent_attn_storage WHERE "
                              "memory_name = ?1 AND is_active = 1 AND NOT EXISTS (SELECT 1 FROM json_each("
                              "CASE WHEN json_valid(agent_id) THEN agent_id ELSE json_quote(agent_id) END) AS filed "
                              "WHERE CAST(filed.value AS TEXT) IN (SELECT CAST(value AS TEXT) FROM json_each(?2) "
                              "WHERE length(CAST(value AS TEXT)) <= 200) "
                              "OR (length(CAST(filed.value AS TEXT)) > 200 AND CAST(filed.value AS TEXT) IN ("
                              "SELECT CAST(value AS TEXT) FROM json_each(?2) WHERE length(CAST(value AS TEXT)) > 200))) "
                              "ORDER BY id DESC LIMIT 1");
            // ?2 occurs twice in the statement but is one parameter, bound once. Both sides are
            // compared as text, so an id filed as the number 7 matches "7" in the history. A
            // stored id that is not valid JSON is quoted first, because json_each would raise an
            // error on it.
            st.bind(1, name.param).bind(2, sql::Param::str(history.json));
            row = st.first();
        }
        io::print("|| Retrieved Peer Request memory: " + name.text + " for agent_id: " + history.text +
                  ": result: " + shown(sql::row_repr(row)));
        if (!row) return Pair();
        // Decoding starts after the block that held the connection, so slow callbacks do not keep
        // it in use.
        Value attn = decode(payload_of((*row)[0]));
        Value target = decode(payload_of((*row)[1]));
        return Pair(std::move(attn), std::move(target));
    });
}

namespace rows {

// True for every exception except a host interrupt, which the handlers in this layer must rethrow.
// The pointer form of dynamic_cast gives null for other types and does not throw.
bool handled(const std::exception& e) { return !dynamic_cast<const HostInterrupt*>(&e); }

// Inserts a row as the active one and retires the earlier active rows of the same name. The
// callers wrap it in a transaction; without one, a reader could see two active rows between the
// statements. kind is SQL appended to the retiring update, so rows that fail its test stay active.
// Table and column names go into the text unquoted and must be fixed identifiers.
std::int64_t insert_active(sql::Connection& c, std::string_view table, std::initializer_list<Column> columns,
                           const sql::Param& name, std::string_view kind) {
    std::string names = "memory_name", marks = "?";
    // Adds a name and a mark together so that the two lists stay the same length. For model_type
    // and node_data, the statement ends up with the columns memory_name, model_type, node_data,
    // is_active and four marks.
    for (const auto& col : columns) names += ", " + std::string(col.first), marks += ", ?";
    sql::Statement ins(c, "INSERT INTO " + std::string(table) + " (" + names + ", is_active) VALUES (" + marks + ", ?)");
    int k = 1;
    // Binding follows the order of the names: the memory name first, then the columns as given,
    // and the active flag last.
    ins.bind(k++, name);
    for (const auto& col : columns) ins.bind(k++, col.second);
    ins.bind(k, sql::Param::integer(1));
    ins.run();
    // SQLite keeps this value per connection, so inserts by other connections do not disturb it.
    // The update below relies on the same value to spare the new row, so no other insert may come
    // between.
    const std::int64_t id = c.last_insert_rowid();
    // Only the rows still active are looked at (a kind test may have to read past a large payload).
    sql::Statement(c, "UPDATE " + std::string(table) +
                          " SET is_active = 0 WHERE memory_name = ? AND is_active = 1 AND id != last_insert_rowid()" +
                          std::string(kind))
        .bind(1, name)
        .run();
    return id;
}

// The query must have one parameter, the memory name, and the wanted column first. The cell is
// moved out of the row, so it outlives the statement and the connection, both of which end on
// return.
std::optional<sql::Cell> newest_cell(const std::string& path, const std::string& select, const Arg& name) {
    Open c(path);
    sql::Statement st(c, select);
    st.bind(1, name.param);
    auto row = st.first();
    if (!row) return std::nullopt;
    return std::move((*row)[0]);
}

// Decodes after newest_cell() has finished with the connection. Without a row, decode is not
// called and the result is an empty Value; a NULL cell does go through decode.
Value read_newest(const std::string& path, const std::string& select, const Arg& name, const Decode& decode) {
    std::optional<sql::Cell> cell = newest_cell(path, select, name);
    if (!cell) return Value();
    return decode(payload_of(*cell));
}

}  // namespace rows
}  // namespace vk::store
