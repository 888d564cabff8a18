// The model store: one SQLite file with eight tables of versioned rows, and the
// savers and readers of the system's learned state. Each operation takes a
// connection on the one file the store settled on (a kept one of that file
// when one is idle, store/connections.hpp), and holds no transaction while it
// waits for anything but SQLite (encoding, decoding and printing happen before
// or after).
//
// Payloads arrive as JSON text through an Encode callback and leave through a
// Decode callback, so the caller (the binding layer for host values, native
// code for its own) decides how values become text and back.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"
#include "store/sqlite.hpp"

namespace vk::store {

enum class Table { Model, Attention, Agent, Node, Weight, AccurateCache, Hnsw, HeadMemory };

struct TableInfo {
    const char* name;
    const char* create;   // the creation statement
    const char* success;  // the line printed once the table exists
};
const TableInfo& table_info(Table t);
inline constexpr Table kTables[] = {Table::Model,  Table::Attention,     Table::Agent, Table::Node,
                                    Table::Weight, Table::AccurateCache, Table::Hnsw,  Table::HeadMemory};

// A value the caller passed as a name, a kind or a type: kept unchanged for the
// optional module, as the statement parameter the host's sqlite3 module would
// bind, as its str() for printed lines, and as text when it is text.
struct Arg {
    Value value;
    sql::Param param;
    std::string text;
    std::optional<std::string> str;
    bool is(std::string_view s) const { return str && *str == s; }
    static Arg of(std::string s) {
        Arg a;
        a.value = Value(s);
        a.param = sql::Param::str(s);
        a.text = s;
        a.str = std::move(s);
        return a;
    }
};

// A payload's JSON text (errors reach the operation's caller, before any write).
using Encode = std::function<std::string()>;
// A stored payload (the column's text, or a module's answer) to the caller's value.
using Decode = std::function<Value(const Value& payload)>;
// The agent ids of a decoded agent-id value.
using Items = std::function<std::vector<Value>(const Value& decoded)>;

// The store's agent-id history, shown to the host as a live list.
struct IdHistory {
    std::mutex mu;
    std::vector<Value> items;
};

// An agent-id history prepared for the peer reader: its entries as one JSON
// list, and its text for the printed line; or why it cannot be used.
struct HistoryArg {
    std::string json;
    std::string text;
    std::string error;        // non-empty: the reader fails with this message
};

// The longest text of a given or stored value that a printed line shows. An
// agent-id history gains an id at every prediction and each peer row stores it
// whole, so its text, and the text of a row holding it, can run to many megabytes.
inline constexpr std::size_t kShownChars = 2000;

// s itself while it is no longer than kShownChars characters; else its first
// kShownChars characters, then "... (N characters)" with N its whole length.
std::string shown(std::string s);
// The length in bytes of the first kShownChars characters of s (all of s when shorter).
std::size_t shown_bytes(std::string_view s);

// Change rows of the verified-answer cache after which its next save stores the whole cache.
inline constexpr std::int64_t kChangesPerSnapshot = 128;

class ModelStorage {
public:
    // Keeps the pipeline and settles the file: db_path under the per-user data
    // directory (an absolute path stands alone), created owner-only.
    ModelStorage(PipelinePtr pipeline, std::string db_path);

    // The rest of construction: the eight tables, the memory name, and the
    // agent-id history of that name when peer-needs rows exist for it.
    void start(Arg memory_name, const Decode& decode, const Items& items);

    // Attributes; each read is a copy taken under the store's own small lock, so
    // host threads may change them while operations run.
    PipelinePtr pipeline() const;
    void set_pipeline(PipelinePtr p);
    Arg memory_name() const;
    void set_memory_name(Arg a);
    std::string db_path() const;
    void set_db_path(std::string p);  // settles the file again
    std::string path() const;         // the settled file
    std::shared_ptr<IdHistory> id_history = std::make_shared<IdHistory>();

    // Prints the three location lines and returns the file's path.
    std::string get_database_path() const;
    void setup_table(Table t);

    // The module's answer unchanged, or True/False (False after a handled error).
    Value memory_exists(const Arg& name, const Arg& type);
    Value load_agent_id(const Arg& name, const Decode& decode);
    bool fix_corrupted_memory(const Arg& name);

    std::optional<std::int64_t> save_model_dict(const Arg& name, const Encode& encode, const Arg& type,
                                                const Arg& model_type);
    // decode also repairs: it is handed the stored text and returns the result.
    Value load_model_dict(const Arg& name, const Decode& decode);
    Value load_transformer_dict(const Arg& name, const Decode& decode);

    void save_nodes_dict(const Arg& name, const Encode& encode, const Arg& node_id, const Arg& model_type);
    Value load_node_dict(const Arg& name, const Decode& decode);

    void save_peer_needs_dict(const Arg& name, const Encode& model_dict, const Encode& target_pred,
                              const Encode& agent_id, const Arg& model_type);
    std::pair<Value, Value> load_peer_request_dict(const Arg& name, const HistoryArg& history, const Decode& decode);

    // ---- the pipeline's model weights (weight_storage)
    void save_weights(const Arg& name, const Arg& model_type);
    // False when no snapshot is found, None otherwise.
    Value load_weights(const Arg& name);
    // The decoded snapshot of the newest active snapshot row (never an archive row), or None.
    Value load_weights_row(const Arg& name, const Decode& decode);
    // The class names the newest weight snapshot was saved with (the values of
    // its reverse_map, else the keys of its label_map; a name that is no text as
    // its JSON text), or nullopt when nothing is stored or it names no classes.
    // The classes of the state stored under a name; `taught`, when given, gets the
    // labels of the stored corrections (a correction may add a class of its own).
    std::optional<std::vector<std::string>> stored_classes(const Arg& name, std::vector<std::string>* taught = nullptr);
    void save_transformer_weights(const Arg& name);
    bool load_transformer_weights(const Arg& name);

    // ---- the verified-answer cache (accurate_cache_storage, store/cache_rows.cpp)
    // The whole cache as the name's new active row.
    void save_accurate_cache_dict(const Arg& name, const Encode& payload);
    // What changed since the caller's own last row `after` (changes: a JSON
    // object {"del": [keys], "put": {key: record}}) as a change row, or the
    // whole cache (snapshot) as the new active row when the name's newest row
    // is not the caller's, none is stored, or kChangesPerSnapshot change rows
    // have gathered. The id of the row written; nullopt when nothing was
    // (after printing the failure line).
    std::optional<std::int64_t> save_accurate_cache_changes(const Arg& name, const Encode& changes,
                                                            const Encode& snapshot, std::optional<std::int64_t> after);
    // The active row with the change rows after it applied, decoded; last_row
    // (when given) receives the id of the newest row read.
    Value load_accurate_cache(const Arg& name, const Decode& decode, std::int64_t* last_row = nullptr);

    // ---- the classifier's graph index and per-head memory
    void save_hnsw_memory(const Arg& name, const Arg& model_type);
    void save_memory_head(const Arg& name, const Arg& model_type);
    Value load_hnsw_setup(const Arg& name);
    Value load_head_memory_setup(const Arg& name);

    // ---- binary snapshots and pipeline descriptions (model_storage)
    std::optional<std::int64_t> save_model_binary(const Arg& name, const Encode& bytes, const Arg& model_type);
    Value load_model_binary(const Arg& name, const Decode& decode);
    std::int64_t save_complete_pipeline(const Arg& name, const Encode& data, const Encode& metadata);

private:
    void settle(std::string db_path);
    PipelinePtr require_pipeline(const char* attr) const;
    // Reads a snapshot row and hands its JSON text to `restore` under the load's handler.
    Value load_snapshot_row(const char* table, const Arg& name, const char* found_line,
                            const std::function<void(const std::string& text)>& restore);
    std::string base_dir() const;
    mutable std::mutex mu_;
    PipelinePtr pipeline_;
    Arg memory_name_;
    std::string db_path_, base_dir_, path_;
};

// The payload value of a fetched column (its text; bytes as text), as a decoder takes it.
Value payload_of(const sql::Cell& c);

}  // namespace vk::store
