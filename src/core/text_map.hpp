// An insertion-ordered map from text keys to values with its own mutex: a
// table the host edits in place as a dict (through a live proxy, see
// src/core/host/live_map.hpp) while C++ reads it without the GIL.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vk {

template <class V> class TextMap {
public:
    using Item = std::pair<std::string, V>;

    // The value under a key, copied out.
    std::optional<V> get(std::string_view key) const {
        std::lock_guard lk(mu_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        return items_[it->second].second;
    }
    bool contains(std::string_view key) const {
        std::lock_guard lk(mu_);
        return index_.find(key) != index_.end();
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    std::vector<Item> items() const {
        std::lock_guard lk(mu_);
        return items_;
    }
    // Sets a key's value; a new key goes last, an existing one keeps its place.
    void put(std::string key, V value) {
        std::lock_guard lk(mu_);
        put_locked(std::move(key), std::move(value));
    }
    // The value under key, first setting it to `value` when the key is new.
    V setdefault(std::string key, V value) {
        std::lock_guard lk(mu_);
        auto it = index_.find(std::string_view(key));
        if (it != index_.end()) return items_[it->second].second;
        put_locked(std::move(key), value);
        return value;
    }
    // Removes a key and returns its value (nullopt when absent).
    std::optional<V> take(std::string_view key) {
        std::lock_guard lk(mu_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        const std::size_t pos = it->second;
        V v = std::move(items_[pos].second);
        index_.erase(it);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
        for (std::size_t k = pos; k < items_.size(); ++k) index_[items_[k].first] = k;
        return v;
    }
    // Removes and returns the last item (nullopt when empty).
    std::optional<Item> pop_last() {
        std::lock_guard lk(mu_);
        if (items_.empty()) return std::nullopt;
        Item it = std::move(items_.back());
        items_.pop_back();
        index_.erase(it.first);
        return it;
    }
    // Replaces the whole content (a later key of `items` wins, in its first place).
    void assign(std::vector<Item> items) {
        std::vector<Item> old;
        std::lock_guard lk(mu_);
        old.swap(items_);
        index_.clear();
        for (auto& [k, v] : items) put_locked(std::move(k), std::move(v));
    }
    void clear() { assign({}); }
    // Runs f(items, index) under the lock, for bulk reads and edits in C++.
    template <class F> decltype(auto) with_lock(F&& f) {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(*this);
    }
    // Calls f(key, value) for every item in order, under the lock (f must not
    // call back into the map nor reach the host).
    template <class F> void for_each(F&& f) const {
        std::lock_guard lk(mu_);
        for (const auto& [k, v] : items_) f(k, v);
    }
    // For use inside with_lock.
    std::optional<V> get_locked(std::string_view key) const {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        return items_[it->second].second;
    }
    std::size_t size_locked() const { return items_.size(); }
    void put_locked(std::string key, V value) {
        auto it = index_.find(std::string_view(key));
        if (it != index_.end()) {
            items_[it->second].second = std::move(value);
            return;
        }
        index_.emplace(key, items_.size());
        items_.emplace_back(std::move(key), std::move(value));
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    mutable std::mutex mu_;
    std::vector<Item> items_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace vk
