// Where the store's database file lives: a per-user data directory (the
// package's own folder may be read-only or shared between users), the file
// created readable and writable by its owner only.
#pragma once
#include <string>

namespace vk::store {

// $XDG_DATA_HOME/Veskarim when XDG_DATA_HOME names an absolute directory, else
// ~/.local/share/Veskarim; created (mode 0700) when missing. A directory that
// cannot be created is still returned: opening the file there then fails.
std::string data_dir();

// name under base by the platform's joining rule: an absolute name stands alone.
std::string join(const std::string& base, const std::string& name);

// The absolute form of a path (a relative one taken from the working directory).
std::string absolute(const std::string& path);

// Whether anything exists at path.
bool exists(const std::string& path);

// A database file that exists must belong to the calling user: PermissionError otherwise.
void check_owner(const std::string& path);
// Creates a missing database file with mode 0600 (before SQLite opens it, so
// it and its journals are never readable by others), then checks its owner.
void prepare_file(const std::string& path);

}  // namespace vk::store
