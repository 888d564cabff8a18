// The attention classifier as the pipeline sizes, widens and feeds it.
#include <algorithm>
#include <random>
#include <shared_mutex>

#include "core/console.hpp"
#include "core/random.hpp"
#include "models/transformer.hpp"
#include "pipeline/features.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {
namespace {

// The leading block that two arrays of the same rank share.
void copy_overlap(const NdArray& from, NdArray& to) {
    // Arrays of different rank share no block, so the target keeps the values it was built with.
    if (from.ndim() != to.ndim()) return;
    // Equal shapes copy whole at any rank; above rank 2 this is the one case that copies at all.
    if (from.shape == to.shape) {
        to.data = from.data;
        return;
    }
    if (from.ndim() == 1) {
        std::copy_n(from.data.begin(), std::min(from.size(), to.size()), to.data.begin());
        return;
    }
    if (from.ndim() != 2) return;
    // Going from 100 x 64 to 120 x 64 copies rows 0 to 99 and leaves rows 100 to 119 as the
    // constructor set them. Rows are copied one by one because the two row lengths may differ.
    const std::ptrdiff_t rows = std::min(from.shape[0], to.shape[0]), cols = std::min(from.shape[1], to.shape[1]);
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        std::copy_n(from.ptr() + i * from.shape[1], cols, to.ptr() + i * to.shape[1]);
}

}  // namespace

std::shared_ptr<Transformer> new_classifier(std::int64_t vocab_rows, std::int64_t d_model, std::int64_t n_heads,
                                            std::int64_t num_classes) {
    return std::make_shared<Transformer>(vocab_rows, d_model, n_heads, num_classes);
}

// Takes no lock itself: the caller holds the source's mutex, and the target must not be shared
// with other threads yet, as in carried below.
void carry_weights(const Transformer& from, Transformer& to) {
    // A weight array that is not listed here does not survive a rebuild; it keeps what
    // new_classifier gave it.
    const std::shared_ptr<NdArray> Transformer::*arrays[] = {
        &Transformer::token_embedding, &Transformer::pos_embedding, &Transformer::W_q,        &Transformer::W_k,
        &Transformer::W_v,             &Transformer::W_q_fixed,     &Transformer::W_k_fixed,  &Transformer::W_v_fixed,
        &Transformer::W_o,             &Transformer::ffn1,          &Transformer::ffn2,       &Transformer::ln1_scale,
        &Transformer::ln1_shift,       &Transformer::ln2_scale,     &Transformer::ln2_shift,  &Transformer::output,
        &Transformer::output_bias};
    for (auto member : arrays)
        if (from.*member && to.*member) copy_overlap(*(from.*member), *(to.*member));
    to.transformer_lr = from.transformer_lr;
    to.encoded = from.encoded;
}

// Returns the former row count if the table grew and nullopt if it was large enough. The caller
// holds the model's mutex exclusively, since the table pointer is replaced.
std::optional<std::int64_t> grow_token_table(Transformer& t, std::int64_t vocab_size) {
    const NdArray& old = *t.token_embedding;
    const std::int64_t rows = old.shape.empty() ? 0 : old.shape[0];
    // The table never shrinks, so token ids handed out earlier stay inside it.
    if (vocab_size <= rows) return std::nullopt;
    const std::int64_t d = old.ndim() == 2 ? old.shape[1] : t.d_model;
    auto grown = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{vocab_size, d});
    // The width stays the same, so the old rows are a prefix of the new storage and one flat copy
    // keeps each row at its id.
    std::copy(old.data.begin(), old.data.end(), grown->data.begin());
    std::mt19937_64& g = rnd::module_generator();
    std::normal_distribution<double> nd(0.0, 1.0);
    // Only the added rows are drawn, with a standard deviation of 0.02; each draw advances the
    // module-wide generator.
    for (std::size_t k = old.size(); k < grown->size(); ++k) grown->data[k] = nd(g) * 0.02;
    // This may free the array that `old` refers to, so `old` must not be read from here on; `rows`
    // was copied out earlier.
    t.token_embedding = std::move(grown);
    return rows;
}

// Nothing is range-checked here: each id must be a row of the token table, ids.cols must not
// exceed the position rows, and the caller holds the model's mutex.
NdArray embed_rows(const Transformer& t, const IdRows& ids) {
    const NdArray& tok = *t.token_embedding;
    const NdArray& pos = *t.pos_embedding;
    const std::int64_t d = tok.shape[1];
    NdArray out({ids.rows, ids.cols, d});
    double* o = out.ptr();
    for (std::int64_t i = 0; i < ids.rows; ++i)
        for (std::int64_t s = 0; s < ids.cols; ++s, o += d) {
            // With d = 4, token id 3 starts at element 12 of the table.
            const double* a = tok.ptr() + ids.ids[static_cast<std::size_t>(i * ids.cols + s)] * d;
            const double* b = pos.ptr() + s * pos.shape[1];
            for (std::int64_t k = 0; k < d; ++k) o[k] = a[k] + b[k];
        }
    return out;
}

}  // namespace vk::pipeline

namespace vk::pipeline {

namespace {

// The new model is built before the lock is taken, so writers of the old one wait only for the
// copy.
std::shared_ptr<Transformer> carried(const Transformer& old, std::int64_t rows, std::int64_t d, std::int64_t heads,
                                     std::int64_t classes) {
    auto fresh = new_classifier(rows, d, heads, classes);
    std::shared_lock lk(old.mutex());
    carry_weights(old, *fresh);
    return fresh;
}

}  // namespace

// A null first field in the result means the old classifier already fits; the second field tells
// whether the weights come from it.
ClassifierChoice classifier_with_classes(const Pipeline& p, const std::shared_ptr<Transformer>& old, std::int64_t classes) {
    if (!old) {
        const OptInt vs = p.settings.vocab_size.get();
        // With no configured vocab_size and 500 known tokens this is max(1, 500, 2) = 500.
        const std::int64_t rows =
            std::max<std::int64_t>({vs.present ? vs.value : 1, static_cast<std::int64_t>(p.vocab->size()), 2});
        return {new_classifier(rows, p.settings.transformer_d_model.get(), p.settings.transformer_heads.get(), classes),
                false};
    }
    // The sizes are copied out and the lock ends with the lambda, because carried locks the same
    // mutex again on this thread.
    const auto [have, od, oh, rows] = [&] {
        std::shared_lock lk(old->mutex());
        return std::tuple{old->num_classes(), old->d_model, old->n_heads, old->token_embedding->shape[0]};
    }();
    if (have == classes) return {nullptr, true};
    io::print("[=] model2 has " + std::to_string(have) + " classes, the batch " + std::to_string(classes) +
              " — rebuilding its output head");
    // Rows, width and heads come from the old model and not from the settings, so its other arrays
    // carry over whole and only those sized by the class count change shape.
    return {carried(*old, rows, od, oh, classes), true};
}

ClassifierChoice classifier_at_least(const Pipeline& p, const std::shared_ptr<Transformer>& old, std::int64_t classes) {
    const std::int64_t d = p.settings.transformer_d_model.get(), heads = p.settings.transformer_heads.get();
    const std::int64_t rows = std::max<std::int64_t>(static_cast<std::int64_t>(p.vocab->size()), 2);
    if (old) {
        const auto [have, od, oh] = [&] {
            std::shared_lock lk(old->mutex());
            return std::tuple{old->num_classes(), old->d_model, old->n_heads};
        }();
        // Spare classes are fine here, unlike in classifier_with_classes: a model with 5 classes
        // serves a request for 3.
        if (have >= classes) return {nullptr, true};
        // Weights carry over only if width and head count still match the settings; otherwise a
        // newly initialised model is returned, marked as not from the old one.
        if (od == d && oh == heads) return {carried(*old, rows, d, heads, classes), true};
    }
    return {new_classifier(rows, d, heads, classes), false};
}

}  // namespace vk::pipeline
