// Whole-file reads and writes, and file-name patterns, on the host's terms.
// Failures of the system calls are OSError with the errno and the file name the
// caller gave, as the host's own file functions report them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::files {

// Replaces (or creates) the file at `path` with `bytes` so that a reader, a
// crash or a kill at any moment sees either the old file whole or the new one
// whole: the bytes go to a fresh temporary file in the same folder, are synced
// to disk, and the temporary file is renamed over `path` (the folder is synced
// afterwards). A new file gets the usual permissions (0666 less the umask); a
// replaced file keeps its mode. With `mode` given (0600 for files that hold
// security state) the file gets exactly that mode from its creation on, new or
// replaced. On failure the temporary file is removed and the old file is
// untouched.
void write_atomic(const std::string& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);

// Creates the folder and any missing parents, each new one with `mode`; an
// existing folder is accepted as it is (OSError when a part is not a folder).
void make_dirs(const std::string& path, int mode);

// The whole content of the file at `path`; ValueError when it is longer than
// max_bytes.
std::string read_all(const std::string& path, std::size_t max_bytes);

// The names of existing files that match a shell-style pattern, as the host's
// glob.glob(pattern) gives them: '*', '?' and '[...]' in any part, a leading dot
// of a name matched only by a literal dot, backslash an ordinary character,
// names in the pattern's relative or absolute form, unsorted (the order in
// which the folders list them).
std::vector<std::string> glob(const std::string& pattern);

}  // namespace vk::files
