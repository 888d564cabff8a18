// The token-id rows of a flow's texts under the pipeline's own vocabulary, in
// one pass over the texts, and the truncation lines the pipeline's encode
// prints for them (for the same texts encoded again, printed again).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/features.hpp"

namespace vk::prediction {

struct TextIdRows {
    std::vector<std::optional<std::string>> texts;  // each text; absent for one that is no text, or blank
    std::vector<std::int64_t> ids;                  // texts x max_len, row-major
    std::vector<std::size_t> words;                 // each text's word count
    std::int64_t max_len = 0;
};

// The rows of `texts` (max_len ids each; an absent text is all padding).
TextIdRows text_id_rows(const pipeline::Vocab& vocab, std::vector<std::optional<std::string>> texts,
                        std::int64_t max_len, std::int64_t pad, std::int64_t unk);

// The truncation lines of the first n texts of the rows, in order, as encoding
// each text prints them.
void print_truncations(const TextIdRows& rows, std::size_t n);

}  // namespace vk::prediction
