// The TF-IDF vectoriser of the text features, with scikit-learn's
// TfidfVectorizer defaults: tokens are the runs of two or more word characters
// of the lower-cased text (the pattern (?u)\b\w\w+\b, Unicode word characters),
// the vocabulary keeps the max_features terms of largest corpus count (equal
// counts in term order), idf = ln((1 + n) / (1 + df)) + 1, and each row is
// scaled to unit Euclidean length (a row without vocabulary terms stays zero).
//
// Texts arrive lower-cased as the host's str.lower() gives them (the binding
// lowers them, an ASCII text by bytes); lone surrogates may be present in their
// three-byte form and never belong to a token.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/array.hpp"
#include "core/model_lock.hpp"

namespace vk::text {

// Rows in compressed sparse row form: row i holds the columns
// indices[indptr[i] .. indptr[i+1]) in increasing order, with their values.
struct SparseRows {
    std::int64_t rows = 0, cols = 0;
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int32_t> indices;
    std::vector<double> data;

    Mat dense() const;
    // Writes the values into a zeroed row-major rows x cols buffer.
    void scatter(double* out) const;
};

// Calls f(token) for every token of a lower-cased text, in text order.
template <class F> void for_each_token(std::string_view text, F&& f);

// The token texts of one lower-cased text (the host's findall of the pattern).
std::vector<std::string> tokens(std::string_view text);

class TfidfVectorizer : public Lockable {
public:
    // max_features: none, or at least 1 (ValueError otherwise).
    explicit TfidfVectorizer(std::optional<std::int64_t> max_features = std::nullopt);

    std::optional<std::int64_t> max_features() const { return max_features_; }
    void set_max_features(std::optional<std::int64_t> m);

    // Learns the vocabulary and idf of the texts; ValueError "empty vocabulary;
    // perhaps the documents only contain stop words" when no text holds a token
    // (the previous fit then stays).
    void fit(const std::vector<std::string>& texts);
    // fit, then the rows of the same texts (one tokenisation).
    SparseRows fit_transform(const std::vector<std::string>& texts);
    // The rows of texts with the vocabulary of the latest fit; ValueError
    // "The TF-IDF vectorizer is not fitted" before the first.
    SparseRows transform(const std::vector<std::string>& texts) const;

    bool fitted() const { return !terms_.empty(); }
    // The vocabulary's terms in column order (sorted), and their idf weights.
    const std::vector<std::string>& terms() const { return terms_; }
    const std::vector<double>& idf() const { return idf_; }
    // The column of a term, or -1.
    std::int32_t column(std::string_view term) const;
    // Puts back a fitted state (terms in column order, sorted and distinct, and
    // their idf weights, finite and positive) as terms() and idf() gave it;
    // ValueError, changing nothing, for a state no fit could have left.
    void restore(std::vector<std::string> terms, std::vector<double> idf);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // Provisional term ids per text, then the kept terms and their idf.
    SparseRows learn(const std::vector<std::string>& texts, bool rows);
    void require_fitted() const;

    std::optional<std::int64_t> max_features_;
    std::vector<std::string> terms_;
    std::vector<double> idf_;
    std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> index_;
};

// ---- the tokenizer, inline for the counting loops ---------------------------

namespace detail {
// Positions [begin, end) of the tokens of a text holding bytes >= 0x80 (the
// Unicode pattern), appended to out as pairs.
void unicode_tokens(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out);
inline bool ascii_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c >= 'A' && c <= 'Z');
}
inline bool has_high_byte(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}
}  // namespace detail

template <class F> void for_each_token(std::string_view text, F&& f) {
    if (!detail::has_high_byte(text)) {
        // ASCII: a token is a maximal run of [0-9A-Za-z_] of two or more characters.
        const std::size_t n = text.size();
        std::size_t i = 0;
        while (i < n) {
            while (i < n && !detail::ascii_word(static_cast<unsigned char>(text[i]))) ++i;
            const std::size_t start = i;
            while (i < n && detail::ascii_word(static_cast<unsigned char>(text[i]))) ++i;
            if (i - start >= 2) f(text.substr(start, i - start));
        }
        return;
    }
    thread_local std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.clear();
    detail::unicode_tokens(text, spans);
    for (auto [b, e] : spans) f(text.substr(b, e - b));
}

}  // namespace vk::text
