// A free-form value that crosses between the host and the C++ layer unchanged:
// plain scalars and text are held natively, JSON trees for values built in C++,
// and anything else the host passed as an opaque reference to the host object.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace vk {

using json = nlohmann::json;

// An object owned by the host. The binding layer derives from it; C++ code only
// keeps it alive and hands it back.
struct HostObject {
    virtual ~HostObject() = default;
    virtual std::string type_name() const = 0;
};
using HostRef = std::shared_ptr<HostObject>;

struct Value {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, json, HostRef> v;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(std::int64_t(i)) {}
    Value(std::int64_t i) : v(i) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(json j) : v(std::move(j)) {}
    Value(HostRef h) : v(std::move(h)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(v); }
    bool is_text() const { return std::holds_alternative<std::string>(v); }
    bool is_number() const {
        return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v) ||
               std::holds_alternative<bool>(v);
    }
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const HostRef* host() const { return std::get_if<HostRef>(&v); }

    // The value as a double, as the host's arithmetic would take it; a TypeError
    // names the kind otherwise.
    double number(const char* what = "value") const {
        if (auto p = std::get_if<double>(&v)) return *p;
        if (auto p = std::get_if<std::int64_t>(&v)) return double(*p);
        if (auto p = std::get_if<bool>(&v)) return *p ? 1.0 : 0.0;
        throw TypeError(std::string("unsupported operand type for ") + what + ": '" + kind() + "'");
    }
    std::string kind() const {
        switch (v.index()) {
            case 0: return "NoneType";
            case 1: return "bool";
            case 2: return "int";
            case 3: return "float";
            case 4: return "str";
            case 5: return "dict";
            default: return std::get<HostRef>(v) ? std::get<HostRef>(v)->type_name() : "NoneType";
        }
    }
};

}  // namespace vk
