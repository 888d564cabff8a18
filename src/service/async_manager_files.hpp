// Reading the manager's security files (state file, bootstrap token file).
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace vk::service {

// The whole content of a security file; nullopt when it does not exist.
// SecurityError when it is not a regular file, belongs to another user, may be
// written by group or others, or is larger than max_bytes; OSError when it
// cannot be read. `what` names the file in the messages.
std::optional<std::string> read_security_file(const std::string& path, const char* what, std::size_t max_bytes);

}  // namespace vk::service
