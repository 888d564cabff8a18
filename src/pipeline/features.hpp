// The pipeline's feature preparation in plain C++: token ids of the word
// vocabulary, TF-IDF rows with the repair of rows that hold no term, rule
// labels, sequence tensors folded from flat rows and their pooled features,
// and column adaptation. The prediction flows call these on the facade for
// every text; the host methods of the same names (bind_pipeline_features*.cpp)
// convert their arguments and call them.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/text_map.hpp"

namespace vk::pipeline {

class Pipeline;

// ---- vocabulary and token ids (features_vocab.cpp) -------------------------------------------

using Vocab = TextMap<std::int64_t>;

// Grows the vocabulary with the words of the texts (str.lower().split()), in
// order: an empty vocabulary first takes the special tokens; a new word takes
// the next free id (largest id + 1, or the number of special tokens when the
// vocabulary is empty). Words already present keep their ids.
void grow_vocab(Vocab& vocab, const std::vector<std::pair<std::string, std::int64_t>>& special,
                const std::vector<std::string>& texts);

// The ids of a text's words: `max_len` ids, unknown words as `unk`, cut at the
// end, padded at the end with `pad`. `words` receives the number of words.
std::vector<std::int64_t> token_ids(const Vocab& vocab, std::string_view sentence, std::int64_t max_len,
                                    std::int64_t pad, std::int64_t unk, std::size_t* words = nullptr);

// The pipeline's encoding of one text with its own vocabulary: `max_len` ids
// (the pipeline's max_seq_len when absent); a blank text is all padding, and a
// text of more words than fit prints its truncation line.
std::vector<std::int64_t> encode(const Pipeline& p, std::string_view sentence,
                                 std::optional<std::int64_t> max_len = std::nullopt);
// The same with another vocabulary.
std::vector<std::int64_t> encode_with(const Pipeline& p, const Vocab& vocab, std::string_view sentence,
                                      std::optional<std::int64_t> max_len = std::nullopt);
// The truncation line of a text of `words` words cut to `max_len`.
std::string truncation_line(std::string_view sentence, std::size_t words, std::int64_t max_len);

// Token-id rows of several texts (rows x max_seq_len, row-major).
struct IdRows {
    std::int64_t rows = 0, cols = 0;
    std::vector<std::int64_t> ids;
};
IdRows encode_rows(const Pipeline& p, const std::vector<std::string>& texts);

// ---- TF-IDF rows (features_tfidf.cpp) --------------------------------------------------------

// Dense TF-IDF rows of texts (already lower-cased) with the pipeline's
// vectoriser as last fitted; ValueError before the first fit.
Mat tfidf_rows(const Pipeline& p, const std::vector<std::string>& lowered_texts);
// Fits the pipeline's vectoriser on the texts (lower-cased) and records the
// vocabulary's size as vocab_size; with `rows`, returns the texts' rows.
std::optional<Mat> fit_tfidf(Pipeline& p, const std::vector<std::string>& lowered_texts, bool rows);

// The indices of the rows whose values sum to exactly 0.
template <class M> std::vector<std::int64_t> zero_rows(const M& x) {
    std::vector<std::int64_t> out;
    for (Eigen::Index i = 0; i < x.rows(); ++i)
        if (x.row(i).sum() == 0) out.push_back(i);
    return out;
}
// The 128 bits of the MD5 digest of a text's bytes, most significant first.
std::array<unsigned char, 16> md5(std::string_view bytes);
// A row of `cols` draws, uniform on [0.01, 0.1), from a generator seeded with
// the MD5 digest of the text: the same text always gives the same row.
std::vector<double> checksum_row(std::string_view text, std::int64_t cols);
// The same draws as float32 values, each still inside [0.01, 0.1).
std::vector<float> checksum_row_f32(std::string_view text, std::int64_t cols);

// ---- rule labels (features_rules.cpp) ---------------------------------------------------------

// Ordered (pattern, label index) rules searched anywhere in a lower-cased
// text. Patterns use Python's common syntax (PCRE2, Unicode classes); a search
// that needs more work than its limits allow counts as no match, as does a
// pattern or text beyond the length bounds, so outside rules cannot stall
// the pipeline. A pattern that does not compile is a ValueError.
class RuleSet {
public:
    static constexpr std::size_t kMaxPattern = 2000;   // code units of one pattern
    static constexpr std::size_t kMaxText = 16384;     // bytes of one text
    static constexpr std::uint32_t kMatchLimit = 200000;
    static constexpr std::uint32_t kDepthLimit = 2000;

    explicit RuleSet(const std::vector<std::string>& patterns);
    ~RuleSet();
    RuleSet(const RuleSet&) = delete;
    RuleSet& operator=(const RuleSet&) = delete;

    // The index of the first rule found in the text, or -1.
    std::int64_t first_match(std::string_view lowered_text) const;
    // Whether rule i is found in the text (false past a limit).
    bool search(std::size_t i, std::string_view text) const;
    std::size_t size() const { return codes_.size(); }

private:
    std::vector<void*> codes_;  // pcre2_code_8*, null for a pattern over the bound
    void* context_ = nullptr;   // pcre2_match_context_8*
};

// ---- sequence tensors, pooling and column adaptation (features_sequence.cpp) ------------------

// The numbers of a text as the sequence fold reads them: "[", "]" and "..."
// dropped, commas as blanks, one value per token, 0.0 for a token that is no
// finite number (or one of nan, null, none, inf, -inf, infinity).
std::vector<double> parse_numbers(std::string_view text);

// The width rule of the sequence fold for n_features columns with no width given.
std::int64_t derived_width(std::int64_t n_features, std::int64_t min_seq_len);

// Flat rows folded into (n_samples, T, d_model); see fold_rows.
struct SequenceFold {
    NdArray tensor;
    std::int64_t d_model = 1, T = 0, pad_amount = 0;
    std::int64_t sanitized = 0;       // non-finite input values set to 0
    bool final_check = false;         // the final sanitising ran
    std::int64_t final_bad = 0;       // non-finite values it found
};
// `x`: the flat matrix (non-finite values already counted and replaced by the
// caller or here); `width`: the step width (already resolved, at least 1).
// Rows are padded by repeating them from their start; time steps without spread
// get the same tiny noise on every call (a fresh generator seeded with 0).
SequenceFold fold_rows(Mat x, std::int64_t width, std::int64_t min_seq_len);
// Replaces NaN and infinities by 0.0; returns how many there were.
std::int64_t sanitize_non_finite(double* data, std::size_t n);

// Mean, maximum and population standard deviation over the second axis of an
// array of two or more axes, joined along the result's last axis: a (n, T, d)
// tensor gives (n, 3d), a (n, F) matrix one vector of 3n values. An array
// whose second axis has length 1 is first read as one column of all its values
// (with its two status lines). ValueError for fewer than two axes or an empty
// second axis.
NdArray pooled_features(NdView x);

// The leading min(cols, target) columns of x in a zero matrix of target columns.
Mat adapt_columns(const Eigen::Ref<const Mat>& x, std::int64_t target);

}  // namespace vk::pipeline

namespace vk {
class Transformer;
}

namespace vk::pipeline {

// ---- the attention classifier's inputs (features_attention.cpp) ------------------------------

// A new untrained attention classifier as the pipeline builds it.
std::shared_ptr<Transformer> new_classifier(std::int64_t vocab_rows, std::int64_t d_model, std::int64_t n_heads,
                                            std::int64_t num_classes);
// Copies every trained array of `from` into `to` where the two agree in shape;
// the output head and its bias keep their leading columns, the token table its
// leading rows. Both classifiers must have the same width and heads.
void carry_weights(const Transformer& from, Transformer& to);
// Appends rows (standard normal draws x 0.02, from the module generator) to
// the token table until it has `vocab_size` rows; returns the old row count
// when it grew. The table never shrinks.
std::optional<std::int64_t> grow_token_table(Transformer& t, std::int64_t vocab_size);
// Embedded sequences (rows, cols, d_model): token rows plus positional rows.
// Every id must lie inside the token table and cols inside the positional one.
NdArray embed_rows(const Transformer& t, const IdRows& ids);

}  // namespace vk::pipeline

namespace vk::pipeline {

// ---- class targets of the encoders (features_targets.cpp) ------------------------------------

// The class count input_encoding sizes its targets by: the model's, widened to
// the batch's when the batch has more (each difference says its line).
std::int64_t batch_class_count(std::int64_t model_classes, std::int64_t batch_classes);
// The count widened past the largest label, with its line when it grows.
std::int64_t cover_labels(std::int64_t count, const std::vector<std::int64_t>& labels);
// One-hot rows of `count` classes; a label outside them leaves its row zero,
// with a line naming `intent_text(i)`.
Mat intent_onehot(const std::vector<std::int64_t>& labels, std::int64_t count,
                  const std::function<std::string(std::size_t)>& intent_text);

// The dense network's class count for a batch of `batch_classes` distinct
// labels against the model's `model_classes` (each difference says its line).
std::int64_t dense_class_count(std::int64_t model_classes, std::int64_t batch_classes);
// A label as initialize_model_encoding reads it: `value` when it fits 64 bits,
// and its text (set for the labels outside the classes only).
struct ClassLabel {
    bool fits = true;
    std::int64_t value = 0;
    std::string text;
};
// One-hot rows of `c` classes; a label outside 0..c-1 prints its line, and
// then the set-up is refused (ValueError naming the first) unless `refuse` is false.
Mat dense_onehot(const std::vector<ClassLabel>& labels, std::int64_t c, bool refuse = true);

// An element of sequence_encoding's dataset: whether its text is usable,
// whether it is a str, and its text (its str() when it is not one).
struct SequenceText {
    bool usable = false, is_text = false;
    std::string text;
};
// The token-id rows of the usable elements, `max_len` ids each (all padding
// for an element that is not a str); ids outside the token table's `V` rows
// become the unknown id (or are clamped) with one line per text, and the
// dropped elements say their line.
IdRows sequence_ids(const Pipeline& p, const std::vector<SequenceText>& items, std::int64_t max_len, std::int64_t V);

}  // namespace vk::pipeline

namespace vk::pipeline {

// ---- the repair of sparse feature rows (features_repair.cpp) ---------------------------------

// The rows whose values, added left to right, give exactly 0.
std::vector<std::int64_t> exact_zero_rows(const Eigen::Ref<const Mat>& x);
// Those rows when their share of all rows is above `threshold` (after the
// line that says so); none otherwise. ZeroDivisionError for no rows.
std::optional<std::vector<std::int64_t>> sparse_zero_rows(const Eigen::Ref<const Mat>& x, double threshold);
// Writes checksum rows (seeded from `text_of(i)`) over the listed rows of a
// row-major buffer of `cols` columns, each with its line.
void checksum_fill(double* data, std::int64_t cols, const std::vector<std::int64_t>& rows,
                   const std::function<std::string(std::int64_t)>& text_of);
void checksum_fill(float* data, std::int64_t cols, const std::vector<std::int64_t>& rows,
                   const std::function<std::string(std::int64_t)>& text_of);

}  // namespace vk::pipeline

namespace vk::pipeline {

// ---- the classifier's class count (features_attention.cpp) -----------------------------------

// What a call should put in model2 for a class count: nothing (`fresh` null)
// when `old` serves as it is, else the new classifier; `from_old` tells that
// `old` was kept or carried over.
struct ClassifierChoice {
    std::shared_ptr<Transformer> fresh;
    bool from_old = false;
};
// The training road's: `old` kept when it has exactly `classes`, else rebuilt
// with its trained weights carried over (after its line); a new classifier
// sized to the vocabulary (and vocab_size) when there is none.
ClassifierChoice classifier_with_classes(const Pipeline& p, const std::shared_ptr<Transformer>& old, std::int64_t classes);
// The encoders': `old` kept when it has at least `classes`, widened (weights
// carried over) when its width and heads are the pipeline's, else a new one.
ClassifierChoice classifier_at_least(const Pipeline& p, const std::shared_ptr<Transformer>& old, std::int64_t classes);

}  // namespace vk::pipeline
