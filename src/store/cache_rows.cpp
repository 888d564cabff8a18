// The verified-answer cache's rows (accurate_cache_storage). The active row
// (is_active 1) holds the whole cache as one JSON object; the cache's later
// confirmations add change rows after it (is_active 2: the records each one
// added or changed, the keys it dropped), so a confirmation stores what it
// changed instead of the whole cache again. After kChangesPerSnapshot change
// rows the next save writes the whole cache as the new active row and retires
// them. A reader takes the active row and applies the change rows written after
// it in order; a reader that knows only the active row reads the cache as that
// snapshot left it.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/console.hpp"
#include "core/fallback.hpp"
#include "core/pyjson.hpp"
#include "store/model_storage.hpp"
#include "store/rows.hpp"

namespace vk::store {
using rows::Open;

namespace {

using Member = std::pair<std::string_view, std::string_view>;  // key text (quoted), value text

// The members of a JSON object text, as the texts of their keys and values.
// The text is one this system's writer produced (json.dumps' form); anything
// else raises ValueError.
std::vector<Member> object_members(std::string_view text) {
    std::vector<Member> out;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    };
    auto bad = [] { return ValueError("a stored answer cache is not a JSON object"); };
    // The end of the string that starts at i (its closing quote included).
    auto string_end = [&](std::size_t k) {
        for (++k; k < text.size(); ++k) {
            if (text[k] == '\\') ++k;
            else if (text[k] == '"') return k + 1;
        }
        throw bad();
    };
    skip_space();
    if (i >= text.size() || text[i] != '{') throw bad();
    ++i;
    skip_space();
    if (i < text.size() && text[i] == '}') return out;
    for (;;) {
        skip_space();
        if (i >= text.size() || text[i] != '"') throw bad();
        const std::size_t k0 = i;
        i = string_end(i);
        const std::string_view key = text.substr(k0, i - k0);
        skip_space();
        if (i >= text.size() || text[i] != ':') throw bad();
        ++i;
        skip_space();
        const std::size_t v0 = i;
        int depth = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                i = string_end(i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (i >= text.size() || i == v0) throw bad();
        std::size_t v1 = i;
        while (v1 > v0 && (text[v1 - 1] == ' ' || text[v1 - 1] == '\n' || text[v1 - 1] == '\r' || text[v1 - 1] == '\t'))
            --v1;
        out.emplace_back(key, text.substr(v0, v1 - v0));
        if (text[i] == '}') return out;
        ++i;  // the comma
    }
}

std::string key_of(std::string_view quoted) { return pyjson::loads(quoted).get<std::string>(); }

// The snapshot text with the change rows applied: each drops its "del" keys,
// then stores its "put" members (a key already present keeps its place, a new
// one goes last), as the cache's own dictionary changed.
std::string apply_changes(const std::string& snapshot, const std::vector<std::string>& changes) {
    struct Item {
        std::string key, value;  // texts
        bool gone = false;
    };
    std::vector<Item> items;
    std::unordered_map<std::string, std::size_t> at;  // key -> its live item
    auto put = [&](std::string_view k, std::string_view v) {
        std::string name = key_of(k);
        auto it = at.find(name);
        if (it != at.end()) {
            items[it->second].value = v;
            return;
        }
        at.emplace(std::move(name), items.size());
        items.push_back(Item{std::string(k), std::string(v)});
    };
    for (const auto& [k, v] : object_members(snapshot)) put(k, v);
    for (const std::string& change : changes) {
        std::string_view puts = "{}";
        for (const auto& [k, v] : object_members(change)) {
            const std::string name = key_of(k);
            if (name == "put") {
                puts = v;
            } else if (name == "del") {
                for (const auto& d : pyjson::loads(v)) {
                    auto it = at.find(d.get<std::string>());
                    if (it == at.end()) continue;
                    items[it->second].gone = true;
                    at.erase(it);
                }
            }
        }
        for (const auto& [k, v] : object_members(puts)) put(k, v);
    }
    std::string out = "{";
    bool first = true;
    for (const Item& item : items) {
        if (item.gone) continue;
        if (!first) out += ", ";
        first = false;
        out += item.key;
        out += ": ";
        out += item.value;
    }
    return out + "}";
}

constexpr char kNewestSnapshot[] =
    "SELECT id, cache FROM accurate_cache_storage WHERE memory_name = ? AND is_active = 1 ORDER BY id DESC LIMIT 1";

}  // namespace

void ModelStorage::save_accurate_cache_dict(const Arg& name, const Encode& payload) {
    Open c(get_database_path());
    const std::string text = payload();
    or_report("[-] Cant save accurate cache memory due to: ", [&] {
        {
            sql::Transaction tx(c);
            rows::insert_active(c, "accurate_cache_storage", {{"cache", sql::Param::text_of(text)}}, name.param);
            // Changes of earlier snapshots are in this one.
            sql::Statement(c, "UPDATE accurate_cache_storage SET is_active = 0 WHERE memory_name = ? AND is_active = 2")
                .bind(1, name.param)
                .run();
            tx.commit();
        }
        io::print("|| Accurate cache saved!");
    });
}

std::optional<std::int64_t> ModelStorage::save_accurate_cache_changes(const Arg& name, const Encode& changes,
                                                                      const Encode& snapshot,
                                                                      std::optional<std::int64_t> after) {
    Open c(get_database_path());
    std::optional<bool> whole;  // unset: the store could not be read
    or_report("[-] Cant save accurate cache memory due to: ", [&] {
        // Changes go after the caller's own last row only: when another writer
        // stored the cache since, or none is stored, the whole cache is written.
        sql::Statement st(c, "SELECT max(id), sum(is_active = 2) FROM accurate_cache_storage WHERE memory_name = ? "
                             "AND is_active IN (1, 2)");
        st.bind(1, name.param);
        auto r = st.first();
        const bool newest_is_ours = r && after && (*r)[0].kind == sql::Cell::Kind::Int && (*r)[0].i == *after;
        whole = !newest_is_ours || (*r)[1].i >= kChangesPerSnapshot;
    });
    if (!whole) return std::nullopt;
    const std::string text = *whole ? snapshot() : changes();
    std::optional<std::int64_t> id;
    or_report("[-] Cant save accurate cache memory due to: ", [&] {
        {
            sql::Transaction tx(c);
            std::int64_t row = 0;
            if (*whole) {
                row = rows::insert_active(c, "accurate_cache_storage", {{"cache", sql::Param::text_of(text)}}, name.param);
                sql::Statement(c, "UPDATE accurate_cache_storage SET is_active = 0 WHERE memory_name = ? AND "
                                  "is_active = 2")
                    .bind(1, name.param)
                    .run();
            } else {
                sql::Statement(c, "INSERT INTO accurate_cache_storage (memory_name, cache, is_active) VALUES (?, ?, 2)")
                    .bind(1, name.param)
                    .bind(2, sql::Param::text_of(text))
                    .run();
                row = c.last_insert_rowid();
            }
            tx.commit();
            id = row;
        }
        io::print("|| Accurate cache saved!");
    });
    return id;
}

Value ModelStorage::load_accurate_cache(const Arg& name, const Decode& decode, std::int64_t* last_row) {
    return or_fallback<Value>("[!] Error handling cache dict: ", Value(), [&]() -> Value {
        std::optional<std::vector<sql::Cell>> snap;
        std::vector<std::string> changes;
        {
            Open c(get_database_path());
            {
                sql::Statement st(c, kNewestSnapshot);
                st.bind(1, name.param);
                snap = st.first();
            }
            if (!snap) return Value();
            sql::Statement st(c, "SELECT cache, id FROM accurate_cache_storage WHERE memory_name = ? AND "
                                 "is_active = 2 AND id > ? ORDER BY id");
            st.bind(1, name.param).bind(2, sql::Param::integer((*snap)[0].i));
            std::int64_t last = (*snap)[0].i;
            while (st.step()) {
                auto row = st.row();
                last = row[1].i;
                if (row[0].kind == sql::Cell::Kind::Text) changes.push_back(std::move(row[0].text));
            }
            if (last_row) *last_row = last;
        }
        const sql::Cell& cell = (*snap)[1];
        if (changes.empty() || cell.kind != sql::Cell::Kind::Text) return decode(payload_of(cell));
        return decode(Value(apply_changes(cell.text, changes)));
    });
}

}  // namespace vk::store
