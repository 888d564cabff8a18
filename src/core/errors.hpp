// Error types of the plain C++ layer. The binding layer maps each one to the
// Python exception of the same name, so C++ code can raise what a Python
// caller expects without including pybind11.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk {

struct TypeError : std::runtime_error { using std::runtime_error::runtime_error; };
struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
struct KeyError : std::runtime_error { using std::runtime_error::runtime_error; };
struct IndexError : std::runtime_error { using std::runtime_error::runtime_error; };
struct AttributeError : std::runtime_error { using std::runtime_error::runtime_error; };
struct TimeoutError : std::runtime_error { using std::runtime_error::runtime_error; };
struct LinAlgError : std::runtime_error { using std::runtime_error::runtime_error; };
// Raised where the host language would raise its division-by-zero error.
struct ZeroDivisionError : std::runtime_error { using std::runtime_error::runtime_error; };
struct OverflowError : std::runtime_error { using std::runtime_error::runtime_error; };
// Raised as the host's AssertionError; an empty text gives one without a message.
struct AssertionError : std::runtime_error { using std::runtime_error::runtime_error; };
struct PermissionError : std::runtime_error { using std::runtime_error::runtime_error; };
// A failed system call on a file or socket, raised to the host as OSError with
// its errno (so the host sees FileNotFoundError, ConnectionRefusedError, ...).
// what() reads as the host's str(error): "[Errno 2] No such file or directory: 'x.json'".
struct OSError : std::runtime_error {
    int err;
    std::string filename;  // empty: none
    std::string reason;    // the text in place of strerror(err); empty: strerror's
    explicit OSError(int errnum, std::string file = {});
    OSError(int errnum, std::string file, std::string why);
    // The text the host shows after "[Errno N] ".
    std::string reason_text() const;
};
// The security layer's one exception, raised to Python as Veskarim.SecurityError.
struct SecurityError : std::runtime_error { using std::runtime_error::runtime_error; };

// The host's text for a missing attribute: "'<cls>' object has no attribute '<attr>'".
inline AttributeError no_attribute(std::string_view cls, std::string_view attr) {
    return AttributeError("'" + std::string(cls) + "' object has no attribute '" + std::string(attr) + "'");
}

}  // namespace vk

#include <memory>
namespace vk {
struct HostObject;
// An error raised by host code that C++ caught on its way through. what() is the
// host's str(error); the original error object is kept so that it can be raised
// again unchanged when it reaches the host.
struct HostError : std::runtime_error {
    std::shared_ptr<HostObject> exc;
    std::string type_name;
    HostError(std::string msg, std::shared_ptr<HostObject> e, std::string type)
        : std::runtime_error(std::move(msg)), exc(std::move(e)), type_name(std::move(type)) {}
};
// A host error that ends the work it reaches instead of being handled there:
// KeyboardInterrupt and SystemExit (errors outside the host's Exception family),
// and whatever a host signal handler raised during native work. Catch-alls let
// it pass; it reaches the host unchanged.
struct HostInterrupt : HostError {
    using HostError::HostError;
};
}  // namespace vk
