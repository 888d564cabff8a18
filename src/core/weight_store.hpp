// The optional weight-storage companion module, bound as `wc` in the package
// namespace, with its flag `_WEIGHT_CORE_AVAILABLE`. The model store asks
// available() at every call and, while it is true, hands its work to the
// module's operations. A host call that reads the flag once at its start (with
// the GIL) holds a FlagRead, so its GIL-free work asks no more. Arguments and answers are the host's own values and pass
// through unchanged; the binding layer installs the hooks that reach them.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace vk::wstore {

// Bytes handed to the module as a host bytes object.
struct Bytes {
    std::string data;
};
using Arg = std::variant<Value, Bytes>;

struct Hooks {
    bool (*flag)() = nullptr;                                           // _WEIGHT_CORE_AVAILABLE, read anew
    Value (*call)(const char* op, const std::vector<Arg>& args) = nullptr;  // wc.<op>(*args)
    std::string (*text)(const Value& v) = nullptr;                      // str(v)
    bool (*truth)(const Value& v) = nullptr;                            // bool(v)
    std::string (*bytes)(const Value& v) = nullptr;                     // bytes(v)
    std::string (*json)(const Value& v) = nullptr;                      // json.dumps(v)
};
void set_hooks(const Hooks& h);

// The module flag's truth now (or as the innermost FlagRead of this thread
// holds it); false when no host is attached.
bool available();

// The flag as one host call read it at its start, for this thread's operations
// of that call.
class FlagRead {
public:
    explicit FlagRead(bool value);
    ~FlagRead();
    FlagRead(const FlagRead&) = delete;
    FlagRead& operator=(const FlagRead&) = delete;

private:
    int before_;
};
// Calls wc.<op>; a missing module or operation and any error it raises come back
// as errors (HostError), to be handled by the caller.
Value call(const char* op, const std::vector<Arg>& args);
// str(), bool() and bytes() of a value the module returned.
std::string text(const Value& v);
bool truth(const Value& v);
std::string bytes(const Value& v);
// The JSON text of a value the module returned (a dictionary, for instance).
std::string json(const Value& v);

}  // namespace vk::wstore
