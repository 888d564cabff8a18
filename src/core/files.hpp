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

// Paths as the platform joins them: whether a path is absolute, and `b`
// joined to `a` with one separator (an absolute `b` starts again).
bool is_absolute(const std::string& p);
std::string join(const std::string& a, const std::string& b);

// A descriptor closed when it goes out of scope; -1 holds nothing.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd();
    explicit operator bool() const { return fd >= 0; }
    // Closes now; the errno of a failed close, else 0.
    int close_now();
};

// Opens a file that holds security records and checks what was opened: a
// regular file that belongs to the process's effective user and that neither
// group nor others may write. O_CLOEXEC and O_NONBLOCK are added to `flags`, so
// a FIFO never holds the open up; a new file gets `create_mode`. With
// `follow_links` false a symbolic link at `path` is refused, never followed
// (a dangling one included). A refusal is SecurityError "[-] Refusing the " +
// what + " '" + path + "': " + the reason; nothing has been read or written
// then. An empty Fd when nothing exists at `path` and `flags` does not create
// it; OSError for any other failure of the open.
Fd open_private(const std::string& path, int flags, std::string_view what, bool follow_links, unsigned create_mode = 0600);

// Replaces (or creates) the file at `path` with `bytes` so that a reader, a
// crash or a kill at any moment sees either the old file whole or the new one
// whole: the bytes go to a fresh temporary file in the same folder, are synced
// to disk, and the temporary file is renamed over `path` (the folder is synced
// afterwards). Only a regular file or a missing name is replaced: a FIFO, a
// device, a socket or a folder at `path` (also behind a symbolic link) is
// refused with OSError before anything is written. A new file is owner-only
// (0600); a replaced file keeps its mode. With `mode` given (0600 for files
// that hold security state) the file gets exactly that mode from its creation
// on, new or replaced. On failure the temporary file is removed and the old
// file is untouched. Temporaries of earlier writes of the same target that no
// live process holds (a write killed half-way) are removed first.
void write_atomic(const std::string& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);

// Creates the folder and any missing parents, each new one with `mode`; an
// existing folder is accepted as it is (OSError when a part is not a folder).
void make_dirs(const std::string& path, int mode);

// OSError when something other than a regular file exists at `path` (followed
// through symbolic links); nothing when it is a regular file or missing.
void check_replaceable(const std::string& path);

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
