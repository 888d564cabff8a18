// The row conventions every saver and reader of the store follows, written once.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "store/connections.hpp"
#include "store/location.hpp"
#include "store/model_storage.hpp"
#include "store/sqlite.hpp"

namespace vk::store::rows {

// Rows of model_storage that hold a memory dictionary (not an object snapshot,
// which fills model_binary, nor a pipeline description, which fills metadata).
inline constexpr char kMemoryRows[] = " AND model_binary IS NULL AND metadata IS NULL";
inline constexpr char kBinaryRows[] = " AND model_binary IS NOT NULL";
inline constexpr char kPipelineRows[] = " AND model_binary IS NULL AND metadata IS NOT NULL";
// Rows of weight_storage: the classifier's archives (bytes) and the recurrent
// model's snapshots (JSON text, whatever model type their caller gave).
inline constexpr char kArchiveRows[] = " AND model_type = 'transformer' AND typeof(weights) = 'blob'";
inline constexpr char kSnapshotRows[] = " AND NOT (model_type IS 'transformer' AND typeof(weights) = 'blob')";

// A connection on the store's file (store/connections.hpp).
using store::Open;

// True for errors a catch-all may handle (not the host's interrupts).
bool handled(const std::exception& e);

using Column = std::pair<std::string_view, sql::Param>;

// Inserts a row (the given columns, is_active 1) and makes it the only active
// row of its memory name among the rows `kind` selects; returns its id. The
// caller holds the transaction.
std::int64_t insert_active(sql::Connection& c, std::string_view table, std::initializer_list<Column> columns,
                           const sql::Param& name, std::string_view kind = "");

// The newest active row of a name that `select` (a statement with the name as its
// one parameter) gives, its first column decoded; None when there is none. The
// connection is given back before decoding.
Value read_newest(const std::string& path, const std::string& select, const Arg& name, const Decode& decode);

// The first column of the newest active row, raw (the connection given back).
std::optional<sql::Cell> newest_cell(const std::string& path, const std::string& select, const Arg& name);

}  // namespace vk::store::rows
