#include "core/errors.hpp"

#include <cstring>

namespace vk {

namespace {

// The host's repr of a plain text: single quotes unless the text holds one and
// no double quote; backslashes and the chosen quote escaped.
std::string quoted(const std::string& s) {
    const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == '\\' || c == q) out += '\\';
        out += c;
    }
    return out + q;
}

std::string os_error_text(int err, const std::string& file, const std::string& why = {}) {
    std::string text = "[Errno " + std::to_string(err) + "] " + (why.empty() ? std::string(std::strerror(err)) : why);
    if (!file.empty()) text += ": " + quoted(file);
    return text;
}

}  // namespace

OSError::OSError(int errnum, std::string file)
    : std::runtime_error(os_error_text(errnum, file)), err(errnum), filename(std::move(file)) {}

OSError::OSError(int errnum, std::string file, std::string why)
    : std::runtime_error(os_error_text(errnum, file, why)), err(errnum), filename(std::move(file)),
      reason(std::move(why)) {}

std::string OSError::reason_text() const { return reason.empty() ? std::string(std::strerror(err)) : reason; }

}  // namespace vk
