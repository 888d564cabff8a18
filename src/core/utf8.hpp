// UTF-8 as the host's strings travel in C++: a lone surrogate (which a host
// string may hold) keeps its three-byte form, as "surrogatepass" writes it.
#pragma once
#include <cstddef>
#include <string>

namespace vk::utf8 {

// Appends the encoding of code point cp.
inline void append(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The well-formed sequence starting at p (an ASCII byte included): its length
// and code point, or 0 when the bytes are no such sequence.
inline std::size_t decode(const unsigned char* p, const unsigned char* end, unsigned& cp) {
    const unsigned char c = *p;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1f;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0f;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return 0;
    if (static_cast<std::size_t>(end - p) <= n) return 0;
    for (std::size_t k = 1; k <= n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    return n + 1;
}

// The bytes as text to show: well-formed sequences kept, every other byte
// written as U+FFFD (file-system paths need not be UTF-8).
inline std::string lossy(const std::string& bytes) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned cp = 0;
        const std::size_t n = decode(p, end, cp);
        if (n == 0) {
            append(out, 0xFFFD);
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

}  // namespace vk::utf8
