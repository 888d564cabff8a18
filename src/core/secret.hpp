// Text that must not linger in memory (keys, tokens, passwords): the bytes are
// overwritten when the holder goes away, whichever way its scope ends (return
// or exception), and when it is moved from.
#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view s) : s_(s) {}
    // Takes over the text's own buffer (no copy is left behind).
    explicit Secret(std::string&& s) noexcept { s_.swap(s); }
    Secret(const char* p, std::size_t n) : s_(p, n) {}
    Secret(Secret&& o) noexcept;
    Secret& operator=(Secret&& o) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    std::string_view view() const { return s_; }
    const char* data() const { return s_.data(); }
    std::size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    // Overwrites the bytes and empties the text.
    void wipe() noexcept;

private:
    std::string s_;
};

// A secret attribute shared between threads: absent, or text or bytes kept in
// a Secret. Reads hand out a copy for the caller to use at once.
class SecretSetting {
public:
    struct Copy {
        std::string value;
        bool bytes = false;
    };
    std::optional<Copy> get() const;
    void set(std::optional<std::string> value, bool bytes = false);

private:
    mutable std::mutex mu_;
    std::optional<Secret> s_;
    bool bytes_ = false;
};

}  // namespace vk
