#include "core/text.hpp"

#include <atomic>

#include "core/utf8.hpp"

namespace vk::text {
namespace {

std::atomic<LowerHook> g_lower{nullptr};

void lower_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The length of the character at p (a malformed byte counts as one character)
// and whether it is white space.
std::size_t step(const unsigned char* p, const unsigned char* end, bool& space) {
    unsigned cp = 0;
    std::size_t n = utf8::decode(p, end, cp);
    if (n == 0) {
        space = false;
        return 1;
    }
    space = is_space(cp);
    return n;
}

}  // namespace

bool is_ascii(std::string_view s) {
    unsigned char acc = 0;
    for (unsigned char c : s) acc |= c;
    return acc < 0x80;
}

bool is_space(unsigned cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    const auto* base = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = base + s.size();
    const unsigned char* p = base;
    const unsigned char* start = nullptr;
    while (p < end) {
        bool space;
        const std::size_t n = *p < 0x80 ? (space = is_space(*p), 1) : step(p, end, space);
        if (space) {
            if (start) out.emplace_back(s.substr(start - base, p - start));
            start = nullptr;
        } else if (!start) {
            start = p;
        }
        p += n;
    }
    if (start) out.emplace_back(s.substr(start - base, end - start));
    return out;
}

std::string lower(std::string_view s) {
    if (!is_ascii(s))
        if (LowerHook hook = g_lower.load()) return hook(s);
    std::string out(s);
    lower_ascii(out);
    return out;
}

std::vector<std::string> lower_words(std::string_view s) {
    const std::string low = lower(s);
    std::vector<std::string> out;
    for (std::string_view w : split(low)) out.emplace_back(w);
    return out;
}

void set_lower_hook(LowerHook hook) { g_lower.store(hook); }

}  // namespace vk::text
