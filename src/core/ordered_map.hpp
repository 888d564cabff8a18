// A map of text keys that keeps insertion order, as the host's dict does: a key
// stored again keeps its place, a new key goes last, erasing takes constant time.
#pragma once
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace vk {

template <class V> class OrderedMap {
public:
    using Item = std::pair<std::string, V>;

    V* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    // Stores v under key, in the key's place when it is already there.
    V& put(const std::string& key, V v) {
        if (V* old = find(key)) return *old = std::move(v);
        items_.emplace_back(key, std::move(v));
        index_.emplace(key, std::prev(items_.end()));
        return items_.back().second;
    }
    bool erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        items_.erase(it->second);
        index_.erase(it);
        return true;
    }
    void clear() {
        items_.clear();
        index_.clear();
    }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::list<Item> items_;
    std::unordered_map<std::string, typename std::list<Item>::iterator> index_;
};

}  // namespace vk
