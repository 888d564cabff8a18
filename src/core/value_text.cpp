/*
 * Renders a Value as printed text or as JSON by the index of its variant: 0 to 4 are written
 * natively, and later ones go to process-wide hooks that are null until installed.
 */
#include "core/value_text.hpp"

#include "core/pyfmt.hpp"

namespace vk {
namespace {
ValueTextHooks g_hooks;
}  // namespace

void set_value_text_hooks(const ValueTextHooks& h) { g_hooks = h; }

std::optional<std::string> plain_str(const Value& v) {
    switch (v.v.index()) {
        case 0: return "None";
        case 1: return std::get<bool>(v.v) ? "True" : "False";
        case 2: return std::to_string(std::get<std::int64_t>(v.v));
        case 3: return pyfmt::repr(std::get<double>(v.v));
        case 4: return std::get<std::string>(v.v);
        default: return std::nullopt;
    }
}

std::string value_str(const Value& v) {
    if (auto s = plain_str(v)) return *s;
    if (g_hooks.str) return g_hooks.str(v);
    // Without a str hook a JSON tree still prints as its dump, while a host object shows just its
    // kind in angle brackets.
    if (auto j = std::get_if<json>(&v.v)) return j->dump();
    return "<" + v.kind() + " object>";
}

void write_value(pyjson::Writer& w, const Value& v) {
    switch (v.v.index()) {
        case 0: w.null(); return;
        case 1: w.boolean(std::get<bool>(v.v)); return;
        case 2: w.integer(std::get<std::int64_t>(v.v)); return;
        case 3: w.number(std::get<double>(v.v)); return;
        case 4: w.string(std::get<std::string>(v.v)); return;
        case 5: pyjson::write_tree(w, std::get<json>(v.v)); return;
        default:
            if (!g_hooks.json_text) throw TypeError("Object of type " + v.kind() + " is not JSON serializable");
            // The hook returns finished JSON text, so it goes in through encoded(); string() would
            // write it as a text value.
            w.encoded(g_hooks.json_text(v));
    }
}

}  // namespace vk
