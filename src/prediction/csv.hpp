// A reader of comma-separated text as label files are written: UTF-8 (a leading
// byte-order mark ignored), comma-separated, the first record naming the
// columns, fields optionally in double quotes with "" standing for one quote and
// line breaks allowed inside quotes, records ended by \n, \r\n or \r, blank
// lines skipped. It reads records as Python's csv module does with its default
// dialect. Cells keep their raw text; only a cell that is empty (or absent from
// a short record) counts as missing.
#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vk::csv {

// A file or text that cannot be read as such a table; what() is the reason.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Table {
    std::vector<std::string> columns;
    // One entry per column for every data record; nullopt for a missing cell.
    std::vector<std::vector<std::optional<std::string>>> rows;

    // The position of the column with this exact name (the last of equal names,
    // as a dictionary of the record would keep it), or nullopt.
    std::optional<std::size_t> column(std::string_view name) const;
};

// Parses the whole text. ReadError for invalid UTF-8, a text without a header,
// or a record with more fields than the header.
Table parse(std::string_view text);

// Reads and parses a file. ReadError with the system's reason (as the host
// writes an OSError: "[Errno 13] Permission denied: 'path'") when it cannot be read.
Table read_file(const std::string& path);

}  // namespace vk::csv
