// The text forms of a free-form Value that plain C++ code writes: its str(), as
// a printed line shows it, and its JSON in the store's text form (values JSON
// cannot hold become their text). Native values are written here; host objects
// (and JSON trees, which the host shows in its own notation) go through hooks
// the binding layer installs.
#pragma once
#include <optional>
#include <string>

#include "core/pyjson.hpp"
#include "core/value.hpp"

namespace vk {

struct ValueTextHooks {
    std::string (*str)(const Value& v) = nullptr;        // str(v)
    std::string (*json_text)(const Value& v) = nullptr;  // json.dumps(v) in the store's text form
};
void set_value_text_hooks(const ValueTextHooks& h);

// str(v) for the values plain C++ holds itself (None, bool, int, float, text);
// nullopt for JSON trees and host objects.
std::optional<std::string> plain_str(const Value& v);
// str(v) as the host writes it.
std::string value_str(const Value& v);
// Writes v as the next value of w (a one-line writer).
void write_value(pyjson::Writer& w, const Value& v);

}  // namespace vk
