#include "core/secret.hpp"

#include <openssl/crypto.h>

namespace vk {

// Swapping moves the bytes without leaving a copy behind in the source (a
// heap buffer changes hands; a short text's bytes are exchanged), and the
// source then wipes what it received.
Secret::Secret(Secret&& o) noexcept {
    s_.swap(o.s_);
    o.wipe();
}

Secret& Secret::operator=(Secret&& o) noexcept {
    if (this != &o) {
        s_.swap(o.s_);
        o.wipe();
    }
    return *this;
}

void Secret::wipe() noexcept {
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
    s_.clear();
}

std::optional<SecretSetting::Copy> SecretSetting::get() const {
    std::lock_guard lk(mu_);
    if (!s_) return std::nullopt;
    return Copy{std::string(s_->view()), bytes_};
}

void SecretSetting::set(std::optional<std::string> value, bool bytes) {
    std::optional<Secret> next;
    if (value) next.emplace(std::move(*value));
    {
        std::lock_guard lk(mu_);
        s_.swap(next);
        bytes_ = bytes;
    }
}

}  // namespace vk
