// The agents' message signatures and secret material: HMAC-SHA256 in lowercase
// hexadecimal, compared in constant time; the seconds a zoned ISO 8601 time
// text stands for; fresh keys and tokens; RSA keys and their PEM files.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace vk::agents {

// HMAC-SHA256 of `data` under `key`, as 64 lowercase hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Equality of two texts in time that does not depend on where they first
// differ; texts of different lengths are unequal.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// The seconds since 1970-01-01T00:00:00 UTC of an ISO 8601 date and time that
// names its offset: "Z" (read as "+00:00") or +HH[:MM[:SS[.ffffff]]]. A text
// without an offset, or one that is no such date and time, gives nullopt: it is
// signed as the text itself, so it verifies the same on every machine at any
// moment.
std::optional<double> zoned_iso_seconds(std::string_view text);

// The SHA-256 digest, in lowercase hexadecimal, of `nbytes` fresh random bytes
// (48 for a signing key, 32 for a shared token).
std::string random_digest_hex(std::size_t nbytes);

// A new RSA private key (2048-bit modulus, public exponent 65537).
struct KeyFree {
    void operator()(evp_pkey_st* k) const;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, KeyFree>;
PrivateKey make_key();
// The key as PEM text, PKCS#8 without encryption.
std::string private_key_pem(const PrivateKey& key);
// The key's modulus size in bits and its public exponent.
int key_bits(const PrivateKey& key);
unsigned long key_public_exponent(const PrivateKey& key);

// Writes `data` to `path` as the whole file, atomically; a new file is created
// readable and writable by its owner only (an existing one keeps its mode).
// The open error of a missing folder propagates and nothing is created.
void save_pem(const std::string& path, std::string_view data);

}  // namespace vk::agents
