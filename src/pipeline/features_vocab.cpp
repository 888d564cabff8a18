// Token ids of the word vocabulary.
#include <algorithm>

#include "core/console.hpp"
#include "core/text.hpp"
#include "pipeline/features.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

// Adds the words of the texts that the vocabulary lacks, without changing an id already given. The
// special entries are stored only in an empty vocabulary, so later calls do not put them back or
// renumber them.
void grow_vocab(Vocab& vocab, const std::vector<std::pair<std::string, std::int64_t>>& special,
                const std::vector<std::string>& texts) {
    if (vocab.size() == 0)
        for (const auto& [k, v] : special) vocab.put(k, v);
    std::int64_t next = static_cast<std::int64_t>(special.size());
    const auto items = vocab.items();
    if (!items.empty()) {
        // New ids start after the highest one in use and not at the vocabulary's size, so gaps
        // cannot lead to a duplicate: ids 0, 1 and 7 continue with 8.
        next = items.front().second;
        for (const auto& [k, v] : items) next = std::max(next, v);
        ++next;
    }
    for (const std::string& t : texts) {
        for (const std::string& w : text::lower_words(t)) {
            // A new word is stored at once, so its second occurrence in the same texts is found
            // here and uses up no further id.
            if (vocab.contains(w)) continue;
            vocab.put(w, next++);
        }
    }
}

// Returns exactly max_len ids, or none for a negative length. With a length of 4, a two-word
// sentence gives two ids and two paddings, and a six-word one keeps its first four ids. The words
// output, if asked for, receives the count before the cut.
std::vector<std::int64_t> token_ids(const Vocab& vocab, std::string_view sentence, std::int64_t max_len,
                                    std::int64_t pad, std::int64_t unk, std::size_t* words) {
    const std::size_t len = static_cast<std::size_t>(std::max<std::int64_t>(max_len, 0));
    std::vector<std::int64_t> ids;
    ids.reserve(len);
    // The split words are views into this lowered copy, so it has to stay alive until the lookup
    // loop is done.
    const std::string low = text::lower(sentence);
    const std::vector<std::string_view> ws = text::split(low);
    if (words) *words = ws.size();
    for (std::size_t i = 0; i < ws.size() && ids.size() < len; ++i) ids.push_back(vocab.get(ws[i]).value_or(unk));
    ids.resize(len, pad);
    return ids;
}

std::string truncation_line(std::string_view sentence, std::size_t words, std::int64_t max_len) {
    return "[!] Truncated \"" + std::string(text::prefix_chars(sentence, 40)) + "...\" (" + std::to_string(words) +
           " tokens → " + std::to_string(max_len) + ")";
}

// A length given by the caller takes precedence over the max_seq_len setting. The vocabulary is a
// separate argument so that a caller can encode against one other than the pipeline's own.
std::vector<std::int64_t> encode_with(const Pipeline& p, const Vocab& vocab, std::string_view sentence,
                                      std::optional<std::int64_t> max_len) {
    const std::int64_t len = max_len.value_or(p.settings.max_seq_len.get());
    const std::int64_t pad = p.settings.pad_idx.get();
    std::size_t words = 0;
    std::vector<std::int64_t> ids = token_ids(vocab, sentence, len, pad, p.settings.unk_idx.get(), &words);
    // The full word count from token_ids shows whether something was cut: 6 words at length 4
    // print the line, 4 words at length 4 do not.
    if (static_cast<std::int64_t>(words) > len) io::print(truncation_line(sentence, words, len));
    return ids;
}

std::vector<std::int64_t> encode(const Pipeline& p, std::string_view sentence, std::optional<std::int64_t> max_len) {
    return encode_with(p, *p.vocab, sentence, max_len);
}

// No length is passed to encode, so it uses the same max_seq_len setting as the column count here.
// Both treat a negative setting as 0, which keeps the flat list at rows times cols.
IdRows encode_rows(const Pipeline& p, const std::vector<std::string>& texts) {
    IdRows out;
    out.rows = static_cast<std::int64_t>(texts.size());
    out.cols = std::max<std::int64_t>(p.settings.max_seq_len.get(), 0);
    out.ids.reserve(texts.size() * static_cast<std::size_t>(out.cols));
    for (const std::string& t : texts) {
        const std::vector<std::int64_t> ids = encode(p, t);
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    }
    return out;
}

}  // namespace vk::pipeline
