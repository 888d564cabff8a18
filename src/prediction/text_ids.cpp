/*
 * Encodes a batch of optional texts into one flat id matrix and keeps each word count, so
 * truncation notices can be printed later without encoding again.
 */
#include "prediction/text_ids.hpp"

#include <algorithm>

#include "core/console.hpp"
#include "core/interrupt.hpp"

namespace vk::prediction {

TextIdRows text_id_rows(const pipeline::Vocab& vocab, std::vector<std::optional<std::string>> texts,
                        std::int64_t max_len, std::int64_t pad, std::int64_t unk) {
    TextIdRows out;
    const std::size_t n = texts.size(), L = static_cast<std::size_t>(max_len);
    out.texts = std::move(texts);
    out.max_len = max_len;
    // Every slot starts as padding, so an absent text can be skipped: its row stays pad and its
    // count 0.
    out.ids.assign(n * L, pad);
    out.words.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4096 == 0) check_interrupt();
        if (!out.texts[i]) continue;
        const std::vector<std::int64_t> r = pipeline::token_ids(vocab, *out.texts[i], max_len, pad, unk, &out.words[i]);
        // Row i begins at i * max_len: with max_len 5, text 2 starts at slot 10.
        std::copy(r.begin(), r.end(), out.ids.begin() + static_cast<std::ptrdiff_t>(i * L));
    }
    return out;
}

void print_truncations(const TextIdRows& rows, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (rows.texts[i] && static_cast<std::int64_t>(rows.words[i]) > rows.max_len)
            io::print(pipeline::truncation_line(*rows.texts[i], rows.words[i], rows.max_len));
}

}  // namespace vk::prediction
