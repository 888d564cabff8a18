/*
 * Computes HMAC-SHA256 signatures and compares texts in constant time, turns zoned ISO 8601 texts
 * into UTC seconds, and makes random tokens and RSA keys with their PEM form. A Digest wraps one
 * OpenSSL context that runs begin, add and end for each hash; the rounds of one HMAC share it, and
 * the process shares one SHA-256 algorithm object. Time texts go through Cursor, which reads date,
 * clock and offset from left to right, and a malformed part ends in nullopt. Checked OpenSSL calls
 * report failure through crypto_failure, which throws std::runtime_error.
 */
#include "agents/signing.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

namespace vk::agents {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// High nibble first, so the byte 0xAF becomes "af"; zero bytes give an empty string.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[p[i] >> 4];
        out[2 * i + 1] = kHex[p[i] & 15];
    }
    return out;
}

[[noreturn]] void crypto_failure(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the computed year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
    // gives -400 / 400 = -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered from March as 0; the unsigned sum with -3 wraps to the right value. 1
    // January is month 10, so doy is (153 * 10 + 2) / 5 + 0 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, era 4, yoe 369 and doe 135080; 584388 + 135080 - 719468 is
    // 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int month_days(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// A reader over the text, one field of fixed digits at a time.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool end() const { return i >= s.size(); }
    bool at(char c) const { return i < s.size() && s[i] == c; }
    // All or nothing: i and out change only when n ASCII digits are there, so a sign, a space or a
    // short field fails without moving the cursor.
    bool digits(std::size_t n, int& out) {
        if (i + n > s.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += n;
        return true;
    }
    // A fraction after '.' or ',': one digit or more, the first six kept.
    bool fraction(int& micros) {
        if (!at('.') && !at(',')) return true;
        ++i;
        std::size_t n = 0;
        micros = 0;
        while (!end() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the sixth are read but dropped, so .1234567 gives 123456 without
            // rounding.
            if (n < 6) micros = micros * 10 + (s[i] - '0');
            ++n, ++i;
        }
        if (n == 0) return false;
        // Scales a short fraction up to micros: .5 becomes 500000.
        for (std::size_t k = n; k < 6; ++k) micros *= 10;
        return true;
    }
    // HH[:MM[:SS[.f]]] (extended) or HH[MM[SS[.f]]] (basic): seconds and micros.
    bool clock(int& h, int& m, int& sec, int& us) {
        // Zeroed first, so fields the text leaves out read as 0 after an early return. Ranges are
        // left to the caller.
        h = m = sec = us = 0;
        if (!digits(2, h)) return false;
        if (end() || at('+') || at('-')) return true;
        // The first separator fixes the form for the rest: 12:30:45 and 123045 pass, 12:3045 does
        // not.
        const bool extended = at(':');
        if (extended) ++i;
        if (!digits(2, m)) return false;
        if (end() || at('+') || at('-')) return true;
        if (extended) {
            if (!at(':')) return false;
            ++i;
        }
        if (!digits(2, sec)) return false;
        return fraction(us);
    }
};


// SHA-256 looked up once for the life of the process: HMAC() and an
// implicitly fetched digest look the algorithm up by name on every call, which
// cost more than the hashing of a request's few hundred bytes.
const EVP_MD* sha256() {
    // A local static is initialised once even when threads race for it, and the fetched object is
    // kept until the process ends.
    static const EVP_MD* md = [] {
        const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return m ? m : EVP_sha256();
    }();
    return md;
}

// One reusable context: begin() resets it, add() may run any number of times, and end() writes 32
// bytes to out. Copying is deleted because the destructor frees c_.
class Digest {
public:
    Digest() : c_(EVP_MD_CTX_new()) {
        if (!c_) crypto_failure("HMAC-SHA256");
    }
    ~Digest() { EVP_MD_CTX_free(c_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void begin() {
        if (EVP_DigestInit_ex2(c_, sha256(), nullptr) != 1) crypto_failure("HMAC-SHA256");
    }
    void add(const void* p, std::size_t n) {
        // An empty view may carry a null pointer, so it is skipped.
        if (n && EVP_DigestUpdate(c_, p, n) != 1) crypto_failure("HMAC-SHA256");
    }
    void end(unsigned char* out) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(c_, out, &n) != 1 || n != 32) crypto_failure("HMAC-SHA256");
    }

private:
    EVP_MD_CTX* c_;
};

}  // namespace

// HMAC-SHA256 as RFC 2104 builds it: SHA-256 over the key padded with 0x5c
// and the inner digest, which is SHA-256 over the key padded with 0x36 and the
// data (a key longer than the 64-byte block is hashed first).
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    constexpr std::size_t kBlock = 64;
    // The zeros in k0 are the key's padding: a 20-byte key leaves 44 of them, a hashed long key
    // 32.
    unsigned char k0[kBlock] = {}, pad[kBlock], inner[32], out[32];
    Digest d;
    if (key.size() > kBlock) {
        d.begin();
        d.add(key.data(), key.size());
        d.end(k0);
    } else if (!key.empty()) {
        std::memcpy(k0, key.data(), key.size());
    }
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x36;
    d.begin();
    d.add(pad, kBlock);
    d.add(data.data(), data.size());
    d.end(inner);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x5c;
    d.begin();
    d.add(pad, kBlock);
    d.add(inner, sizeof inner);
    d.end(out);
    // Unlike a plain memset of a dying buffer, this wipe is not dropped by the optimiser.
    OPENSSL_cleanse(k0, sizeof k0);
    OPENSSL_cleanse(pad, sizeof pad);
    return hex(out, sizeof out);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must match first.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Subtracts the offset from the local time: "1970-01-01T01:00:00+01:00" is 3600 local seconds less
// 3600, giving 0.0.
std::optional<double> zoned_iso_seconds(std::string_view raw) {
    // Every "Z" stands for "+00:00".
    std::string text;
    text.reserve(raw.size() + 8);
    for (char c : raw) {
        if (c == 'Z') text += "+00:00";
        else text += c;
    }
    Cursor c{text};
    int y = 0, mo = 0, d = 0;
    if (!c.digits(4, y)) return std::nullopt;
    const bool extended = c.at('-');
    if (extended) ++c.i;
    if (!c.digits(2, mo)) return std::nullopt;
    if (extended) {
        if (!c.at('-')) return std::nullopt;
        ++c.i;
    }
    if (!c.digits(2, d)) return std::nullopt;
    // The month is tested before month_days() uses it as a table index.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo)) return std::nullopt;
    if (c.end()) return std::nullopt;  // a date alone has no offset
    // The separator: any one character.
    {
        unsigned cp = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + c.i;
        const std::size_t n = utf8::decode(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size(), cp);
        if (!n) return std::nullopt;
        // Steps over the whole UTF-8 character, so a separator of several bytes is not split.
        c.i += n;
    }
    int h, mi, s, us;
    if (!c.clock(h, mi, s, us)) return std::nullopt;
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    if (!c.at('+') && !c.at('-')) return std::nullopt;  // no offset: naive
    const int sign = c.at('-') ? -1 : 1;
    ++c.i;
    int oh, om, os, ous;
    if (!c.clock(oh, om, os, ous) || !c.end()) return std::nullopt;
    if (om > 59 || os > 59) return std::nullopt;
    // The sign covers the whole offset: -05:30 is -(18000 + 1800) = -19800 seconds.
    const std::int64_t offset_us = sign * ((std::int64_t(oh) * 3600 + om * 60 + os) * 1000000 + ous);
    // Also bounds the offset's hours, which have no test of their own: 23:59 passes, 24:00 does
    // not.
    if (offset_us <= -86400LL * 1000000 || offset_us >= 86400LL * 1000000) return std::nullopt;
    // Whole microseconds are kept until the final division, so subtracting the offset loses
    // nothing.
    const std::int64_t local_us =
        ((days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s) *
         1000000) +
        us;
    return static_cast<double>(local_us - offset_us) / 1e6;
}

// The result has 64 digits whatever nbytes is; the raw random bytes are wiped once hashed.
std::string random_digest_hex(std::size_t nbytes) {
    std::vector<unsigned char> b = rnd::secure_bytes(nbytes);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(b.data(), b.size(), md);
    OPENSSL_cleanse(b.data(), b.size());
    return hex(md, sizeof md);
}

void KeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

PrivateKey make_key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!ctx) crypto_failure("RSA key generation");
    // Frees the context on each way out, the throw below included.
    struct CtxFree {
        EVP_PKEY_CTX* c;
        ~CtxFree() { EVP_PKEY_CTX_free(c); }
    } free_ctx{ctx};
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    // The chain stops at the first failure, and keygen_init has to precede the settings. The set1
    // call copies e, so e is freed here in either case.
    const bool ok = e && BN_set_word(e, 65537) && EVP_PKEY_keygen_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 &&
                    EVP_PKEY_keygen(ctx, &key) > 0;
    BN_free(e);
    if (!ok) crypto_failure("RSA key generation");
    return PrivateKey(key);
}

std::string private_key_pem(const PrivateKey& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) crypto_failure("PEM encoding");
    struct BioFree {
        BIO* b;
        ~BioFree() { BIO_free(b); }
    } free_bio{bio};
    if (!PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        crypto_failure("PEM encoding");
    char* p = nullptr;
    // p points into memory the BIO owns, so the text is copied before free_bio runs.
    const long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<std::size_t>(n));
    return out;
}

int key_bits(const PrivateKey& key) { return EVP_PKEY_get_bits(key.get()); }

unsigned long key_public_exponent(const PrivateKey& key) {
    BIGNUM* e = nullptr;
    // With e null OpenSSL allocates the number, and the caller has to free it.
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e)) crypto_failure("reading the public exponent");
    const unsigned long v = BN_get_word(e);
    BN_free(e);
    return v;
}

void save_pem(const std::string& path, std::string_view data) { files::write_atomic(path, data, 0600); }

}  // namespace vk::agents
