/*
 * Joins the signature parts into one labelled text and hashes it with OpenSSL's SHA-256, so
 * signatures can be compared as plain strings.
 */
#include "pipeline/answer_signature.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace vk::pipeline {

std::string signature_text(const SignatureParts& s) {
    std::string text = "classes=" + std::to_string(s.classes) + ";reverse_map=" + s.reverse_map +
                       ";label_map=" + s.label_map + ";road=" + s.road;
    // Without a road the text ends at "road=", so a changed state leaves that signature the same.
    if (!s.road.empty()) text += ";state=" + std::to_string(s.state);
    return text;
}

std::string answer_signature(const SignatureParts& s) { return sha256_hex(signature_text(s)); }

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(n) * 2, '0');
    for (unsigned int i = 0; i < n; ++i) {
        // High four bits first: byte 0xA7 becomes "a7", and 32 digest bytes fill 64 characters.
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace vk::pipeline
