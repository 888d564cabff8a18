/*
 * Supplies random bytes and the seeds, tokens and UUIDs made from them. Seeds and tokens draw on
 * the pointer form of secure_bytes(), which throws rather than return unfilled bytes. uuid4() asks
 * the kernel first and falls back to that same function. module_generator() is a Mersenne Twister,
 * fit for simulation and sampling but not for secrets.
 */
#include "core/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>

#include <stdexcept>

namespace vk::rnd {

void secure_bytes(unsigned char* out, std::size_t n) {
    // A zero count makes no library call, so an empty vector's data pointer is never used.
    if (n && RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("secure random bytes unavailable");
}

std::vector<unsigned char> secure_bytes(std::size_t n) {
    std::vector<unsigned char> b(n);
    secure_bytes(b.data(), n);
    return b;
}

std::uint64_t os_seed() {
    std::uint64_t s = 0;
    secure_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s);
    return s;
}

std::mt19937_64& module_generator() {
    // Built on a thread's first call, so no lock is needed as long as the reference stays on that
    // thread.
    thread_local std::mt19937_64 gen(os_seed());
    return gen;
}

std::string token_hex(std::size_t nbytes) {
    static const char* hex = "0123456789abcdef";
    auto b = secure_bytes(nbytes);
    std::string s;
    s.reserve(2 * nbytes);
    for (unsigned char c : b) { s += hex[c >> 4]; s += hex[c & 15]; }
    return s;
}

// Each 3 bytes become 4 characters and no "=" padding is added, so 16 bytes give 22 characters.
std::string token_urlsafe(std::size_t nbytes) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto b = secure_bytes(nbytes);
    std::string s;
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        s += tbl[(v >> 18) & 63]; s += tbl[(v >> 12) & 63]; s += tbl[(v >> 6) & 63]; s += tbl[v & 63];
    }
    if (b.size() - i == 1) {
        // One leftover byte fills two characters, the second padded with four zero bits: 0xFF
        // becomes "_w".
        unsigned v = b[i] << 16;
        s += tbl[(v >> 18) & 63]; s += tbl[(v >> 12) & 63];
    } else if (b.size() - i == 2) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        s += tbl[(v >> 18) & 63]; s += tbl[(v >> 12) & 63]; s += tbl[(v >> 6) & 63];
    }
    return s;
}

std::string uuid4() {
    unsigned char b[16];
    // Straight from the kernel's generator: one short system call, where the
    // library generator's per-call work cost several times more on each request.
    ssize_t got = -1;
    do {
        got = ::getrandom(b, sizeof b, 0);
    } while (got < 0 && errno == EINTR);
    // Any other error or a short read refills the whole buffer.
    if (got != static_cast<ssize_t>(sizeof b)) secure_bytes(b, 16);
    // Sets the version digit to 4; the next line sets the variant bits, making that digit 8, 9, a
    // or b.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

}  // namespace vk::rnd
