// The attention classifier's inputs as the pipeline prepares them: the
// classifier sized for a class count, its token table grown to the
// vocabulary, the embedded sequences of a dataset and the token-id rows of
// titles; and flat feature rows folded into sequences.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "models/transformer.hpp"
#include "pipeline/feature_steps.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

namespace {

std::string i2s(std::int64_t v) { return std::to_string(v); }

// Even an empty vocabulary gets two rows.
std::int64_t table_rows_for(const Pipeline& p) { return std::max<std::int64_t>(static_cast<std::int64_t>(p.vocab->size()), 2); }

// f under the model's lock in shared mode, with the host's lock let go.
template <class F> auto read_model(FeatureHost& host, const Transformer& t, F&& f) {
    // The host's lock is released before the wait for the model's mutex, so a slow writer does not
    // block the host. The result is returned by value, since a reference into the model would
    // outlive the lock.
    return unlocked(host, [&] {
        std::shared_lock lk(t.mutex());
        return f();
    });
}

}  // namespace

// Returns null when no classifier is set, which callers have to check; a foreign model2 throws
// instead.
std::shared_ptr<Transformer> classifier_of(const Pipeline& p) {
    if (p.parts.model2.foreign()) throw TypeError("model2 is not an attention classifier (Transformer)");
    return p.parts.model2.model();
}

void sync_vocab_to_embedding(Pipeline& p, FeatureHost& host) {
    auto t = classifier_of(p);
    if (!t) return;
    // The size is read before the host's lock is let go, so growth and message use the same
    // number.
    const auto vocab_size = static_cast<std::int64_t>(p.vocab->size());
    // The lock is exclusive because grow_token_table swaps the table pointer that embed_rows reads
    // under a shared lock.
    std::optional<std::int64_t> old = unlocked(host, [&] {
        std::unique_lock lk(t->mutex());
        return grow_token_table(*t, vocab_size);
    });
    if (old) io::print("[=] token embedding grown: " + i2s(*old) + " → " + i2s(vocab_size));
}

// A foreign model2 counts as no classifier here and gets replaced, where classifier_of would
// throw.
void ensure_classifier(Pipeline& p, FeatureHost& host, std::int64_t classes) {
    auto old = p.parts.model2.foreign() ? nullptr : p.parts.model2.model();
    ClassifierChoice c = unlocked(host, [&] { return classifier_at_least(p, old, classes); });
    // Storing comes before the sync, which fetches the classifier from p again. A null `fresh`
    // means the present one stays.
    if (c.fresh) host.store_classifier(std::move(c.fresh));
    // A kept classifier may have fewer token rows than the vocabulary; a wholly new one was
    // already sized for it.
    if (c.from_old) sync_vocab_to_embedding(p, host);
}

// Creates the classifier if there is none, grows its table, checks the length, and only then reads
// and embeds the texts. The result has one row of max_len vectors for each row of ids.
NdArray sequence_encoding(Pipeline& p, FeatureHost& host, std::int64_t max_len,
                          const std::function<std::int64_t()>& classes,
                          const std::function<std::vector<SequenceText>()>& read_items) {
    if (max_len < 0) throw ValueError("max_len must not be negative, got " + i2s(max_len));
    // The class count is asked for only when a classifier has to be built.
    if (p.parts.model2.is_none()) {
        const std::int64_t c = classes();
        host.store_classifier(unlocked(host, [&] {
            return new_classifier(table_rows_for(p), p.settings.transformer_d_model.get(),
                                  p.settings.transformer_heads.get(), c);
        }));
    }
    sync_vocab_to_embedding(p, host);
    // The shared pointer keeps this model alive while the host's lock is let go, even if another
    // one is stored meanwhile.
    auto t = classifier_of(p);
    const auto [V, pos_rows] = read_model(host, *t, [&] {
        return std::pair{t->token_embedding->shape[0], t->pos_embedding->shape[0]};
    });
    // embed_rows indexes the positions unchecked, so the limit is enforced here: with 128
    // positions, 128 passes and 129 throws. This happens before any item is read.
    if (max_len > pos_rows)
        throw ValueError("max_len " + i2s(max_len) + " exceeds the " + i2s(pos_rows) + " positions of the classifier");
    const std::vector<SequenceText> items = read_items();
    // No model lock is held between reading V and embedding. That works because grow_token_table
    // only adds rows, so an id below V stays inside the table.
    IdRows rows = unlocked(host, [&] { return sequence_ids(p, items, max_len, V); });
    return read_model(host, *t, [&] { return embed_rows(*t, rows); });
}

namespace {

// A text's token ids, or all padding for one that is no str.
std::vector<std::int64_t> ids_or_padding(const Pipeline& p, FeatureHost& host, const std::optional<std::string>& text) {
    if (text) return unlocked(host, [&] { return encode(p, *text); });
    // The padding row has the configured sequence length, so a missing text still takes up a full
    // row.
    return std::vector<std::int64_t>(static_cast<std::size_t>(p.settings.max_seq_len.get()), p.settings.pad_idx.get());
}

}  // namespace

IntentBatch intent_batch(Pipeline& p, FeatureHost& host, const std::vector<std::int64_t>& labels, std::int64_t count,
                         const std::vector<std::optional<std::string>>& texts,
                         const std::function<std::string(std::size_t)>& intent_text) {
    // May replace the classifier or grow its table, so that it has at least `count` classes before
    // the batch is used.
    ensure_classifier(p, host, count);
    IntentBatch out;
    out.targets = intent_onehot(labels, count, intent_text);
    // Missing texts are kept as padding rather than dropped, so ids[i] still belongs to texts[i].
    for (const std::optional<std::string>& t : texts) out.ids.push_back(ids_or_padding(p, host, t));
    return out;
}

std::optional<IdRows> title_id_rows(const Pipeline& p, FeatureHost& host, const TitleReader& next_title) {
    // An empty vocabulary ends the call before the first title is read.
    if (p.vocab->size() == 0) {
        io::print("[-] Cant get sufficient data!");
        return std::nullopt;
    }
    io::print("🔄 Using Transformer for probability calibration");
    const std::int64_t L = p.settings.max_seq_len.get();
    IdRows out;
    out.cols = std::max<std::int64_t>(L, 0);
    // The outer optional ends the loop; an empty inner one is a title that is no str and becomes a
    // padding row.
    while (std::optional<std::optional<std::string>> title = next_title()) {
        std::vector<std::int64_t> ids = ids_or_padding(p, host, *title);
        // Rows lie end to end and are found at i * cols, so each title must add exactly `cols`
        // ids: with 64 columns, title 2 starts at 128.
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        ++out.rows;
    }
    return out;
}

// The width comes from the caller first, then from the classifier, then from the host for a
// foreign one, and from derived_width if there is no model.
NdArray features_to_sequence(const Pipeline& p, FeatureHost& host, Mat flat,
                             const std::function<std::int64_t()>& given_width, std::int64_t min_seq_len) {
    // `flat` is taken by value, so the zeros written here stay out of a matrix the caller passed
    // as a copy.
    const std::int64_t bad = sanitize_non_finite(flat.data(), static_cast<std::size_t>(flat.size()));
    if (bad) io::print("[!] _features_to_sequence: sanitizing " + i2s(bad) + " non-finite input values");
    const std::int64_t n_features = std::max<std::int64_t>(flat.cols(), 1);
    std::int64_t width;
    if (given_width) {
        width = given_width();
    } else if (!p.parts.model2.is_none()) {
        // model() gives null for a foreign model2, and the host then supplies the width.
        if (auto t = p.parts.model2.model()) width = t->d_model;
        else width = host.host_attention_width();
    } else {
        width = derived_width(n_features, min_seq_len);
    }
    width = std::max<std::int64_t>(width, 1);
    // The shape is noted now because `flat` is moved into the fold and the message still needs it.
    const std::vector<std::ptrdiff_t> flat_shape{flat.rows(), flat.cols()};
    SequenceFold f = unlocked(host, [&] { return fold_rows(std::move(flat), width, min_seq_len); });
    if (f.final_check)
        io::print("[!] _features_to_sequence: FINAL sanitize caught " + i2s(f.final_bad) +
                  " non-finite values (this should be rare — investigate if it triggers often)");
    io::print("[=] Converted X_provided " + pyfmt::shape(flat_shape) + " → sequence_inputs " + pyfmt::shape(f.tensor.shape) +
              " (d_model=" + i2s(f.d_model) + ", T=" + i2s(f.T) + ", padded " + i2s(f.pad_amount) + " values)");
    return std::move(f.tensor);
}

}  // namespace vk::pipeline
