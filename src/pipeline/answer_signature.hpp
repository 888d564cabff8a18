// The signature of the classes a remembered answer was given under: the class
// count, the texts of the reverse and forward label maps, the road that gave
// the answer and the mark of the learned state, as one text hashed with
// SHA-256. The prediction memory's savers write it beside each pair and its
// gates compare it before they hand an answer back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::pipeline {

struct SignatureParts {
    std::int64_t classes = 0;
    // Each map as its text: the repr of its sorted (repr(key), repr(value))
    // pairs, "None" for a pipeline without such a map.
    std::string reverse_map = "None", label_map = "None";
    // The road that gave the answer; empty for an answer stored by hand, which
    // serves every road (and then the learned-state mark is left out).
    std::string road;
    std::uint64_t state = 0;
};

// The signature text the parts make ("classes=...;reverse_map=...;...").
std::string signature_text(const SignatureParts& s);
// SHA-256 of the signature text, as 64 lowercase hexadecimal digits.
std::string answer_signature(const SignatureParts& s);
// SHA-256 of `data`, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace vk::pipeline
