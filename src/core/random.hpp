// Randomness: per-object generators seeded by the caller, a module generator
// seeded from the operating system for code without a seed, and secure bytes
// for tokens, keys and nonces.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vk::rnd {

// A 64-bit seed from the operating system's entropy.
std::uint64_t os_seed();
// This thread's generator, seeded once from the OS (never reseeded by the system).
std::mt19937_64& module_generator();
// Cryptographically strong bytes from OpenSSL; throws on failure.
void secure_bytes(unsigned char* out, std::size_t n);
std::vector<unsigned char> secure_bytes(std::size_t n);
// Python's secrets.token_hex(n) / token_urlsafe(n) forms.
std::string token_hex(std::size_t nbytes);
std::string token_urlsafe(std::size_t nbytes);
// A random UUID4 in its canonical text form.
std::string uuid4();

}  // namespace vk::rnd
