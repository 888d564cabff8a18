// Field tables: one list of (name, &T::member) per record or statistics struct,
// written once next to the struct and used for every form of it — its host
// properties and dict (src/core/host/fields.hpp), its JSON form (below) and its
// stored form.
//
//   struct QueueStats {
//       std::int64_t processed = 0;
//       std::optional<std::string> last_error;
//       static constexpr auto fields() {
//           return std::tuple{vk::field("processed", &QueueStats::processed),
//                             vk::field_if_set("last_error", &QueueStats::last_error)};
//       }
//   };
//
// A derived struct extends its base's table with std::tuple_cat(Base::fields(), ...).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/interrupt.hpp"

namespace vk {

template <class T, class M> struct Field {
    std::string_view name;
    M T::*member;
    bool omit_empty = false;  // an empty optional is left out of the dict and JSON forms
    using Owner = T;
    using Type = M;
    const M& of(const T& obj) const { return obj.*member; }
    M& of(T& obj) const { return obj.*member; }
};

template <class T, class M> constexpr Field<T, M> field(std::string_view name, M T::*member) { return {name, member}; }

// A field whose empty value is left out of the dict and JSON forms (None/null otherwise).
template <class T, class M>
constexpr Field<T, std::optional<M>> field_if_set(std::string_view name, std::optional<M> T::*member) {
    return {name, member, true};
}

template <class T>
concept Record = requires { T::fields(); };

// Calls f(field) for every field of T's table, in table order.
template <Record T, class F> constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... fl) { (f(fl), ...); }, T::fields());
}

template <class M> struct is_optional : std::false_type {};
template <class M> struct is_optional<std::optional<M>> : std::true_type {};

// ---- JSON form ------------------------------------------------------------------------------------
// Values map as JSON does: numbers, bool, text, optional (null when empty),
// vectors (arrays), maps with text keys (objects) and nested records (objects).
// A type with another JSON shape provides JsonCodec<Type>.
template <class M, class = void> struct JsonCodec;

template <Record T> nlohmann::ordered_json fields_to_json(const T& obj);
// The record from a JSON object of its fields: every key must be there with a
// value of the field's type; ValueError "invalid <what>: ..." otherwise.
template <Record T> T fields_from_json(const nlohmann::json& j, std::string_view what);

namespace json_detail {
[[noreturn]] inline void invalid(std::string_view what, std::string_view field, std::string_view must) {
    throw ValueError("invalid " + std::string(what) + ": " + std::string(field) + " must be " + std::string(must));
}
}  // namespace json_detail

template <class M> struct JsonCodec<M, std::enable_if_t<std::is_same_v<M, bool>>> {
    static nlohmann::ordered_json to(M v) { return v; }
    static M from(const nlohmann::json& j, std::string_view what, std::string_view f) {
        if (!j.is_boolean()) json_detail::invalid(what, f, "true or false");
        return j.get<bool>();
    }
};
template <class M> struct JsonCodec<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
    static nlohmann::ordered_json to(M v) { return v; }
    static M from(const nlohmann::json& j, std::string_view what, std::string_view f) {
        if (!j.is_number_integer()) json_detail::invalid(what, f, "an integer");
        return j.get<M>();
    }
};
template <class M> struct JsonCodec<M, std::enable_if_t<std::is_floating_point_v<M>>> {
    static nlohmann::ordered_json to(M v) { return static_cast<double>(v); }
    static M from(const nlohmann::json& j, std::string_view what, std::string_view f) {
        if (!j.is_number()) json_detail::invalid(what, f, "a number");
        return static_cast<M>(j.get<double>());
    }
};
template <> struct JsonCodec<std::string> {
    static nlohmann::ordered_json to(const std::string& v) { return v; }
    static std::string from(const nlohmann::json& j, std::string_view what, std::string_view f) {
        if (!j.is_string()) json_detail::invalid(what, f, "text");
        return j.get<std::string>();
    }
};
template <class M> struct JsonCodec<std::optional<M>> {
    static nlohmann::ordered_json to(const std::optional<M>& v) {
        return v ? JsonCodec<M>::to(*v) : nlohmann::ordered_json(nullptr);
    }
    static std::optional<M> from(const nlohmann::json& j, std::string_view what, std::string_view f) {
        if (j.is_null()) return std::nullopt;
        return JsonCodec<M>::from(j, what, f);
    }
};
template <class M> struct JsonCodec<std::vector<M>> {
    static nlohmann::ordered_json to(const std::vector<M>& v) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& e : v) a.push_back(JsonCodec<M>::to(e));
        return a;
    }
    static std::vector<M> from(const nlohmann::json& j, std::string_view what, std::string_view f) {
        if (!j.is_array()) json_detail::invalid(what, f, "a list");
        std::vector<M> out;
        out.reserve(j.size());
        for (const auto& e : j) {
            if ((out.size() & 4095) == 4095) check_interrupt();  // a huge list ends at Ctrl-C
            out.push_back(JsonCodec<M>::from(e, what, f));
        }
        return out;
    }
};
template <class M> struct JsonCodec<std::map<std::string, M>> {
    static nlohmann::ordered_json to(const std::map<std::string, M>& v) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        for (const auto& [k, e] : v) o[k] = JsonCodec<M>::to(e);
        return o;
    }
    static std::map<std::string, M> from(const nlohmann::json& j, std::string_view what, std::string_view f) {
        if (!j.is_object()) json_detail::invalid(what, f, "an object");
        std::map<std::string, M> out;
        for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = JsonCodec<M>::from(it.value(), what, f);
        return out;
    }
};
template <Record M> struct JsonCodec<M> {
    static nlohmann::ordered_json to(const M& v) { return fields_to_json(v); }
    static M from(const nlohmann::json& j, std::string_view what, std::string_view) { return fields_from_json<M>(j, what); }
};

template <Record T> nlohmann::ordered_json fields_to_json(const T& obj) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for_each_field<T>([&](const auto& f) {
        const auto& v = f.of(obj);
        if constexpr (is_optional<std::decay_t<decltype(v)>>::value)
            if (f.omit_empty && !v) return;
        j[std::string(f.name)] = JsonCodec<std::decay_t<decltype(v)>>::to(v);
    });
    return j;
}

template <Record T> T fields_from_json(const nlohmann::json& j, std::string_view what) {
    if (!j.is_object()) {
        std::string first;
        for_each_field<T>([&](const auto& f) {
            if (first.empty()) first = f.name;
        });
        throw ValueError("invalid " + std::string(what) + ": not an object of its fields (missing key \"" + first + "\")");
    }
    T obj{};
    for_each_field<T>([&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Type;
        const std::string key(f.name);
        if (!j.contains(key)) {
            if (f.omit_empty) return;
            throw ValueError("invalid " + std::string(what) + ": missing key \"" + key + "\"");
        }
        f.of(obj) = JsonCodec<M>::from(j.at(key), what, f.name);
    });
    return obj;
}

}  // namespace vk
