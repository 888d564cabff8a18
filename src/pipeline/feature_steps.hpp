// The pipeline's feature steps that reach beyond its own C++ state: the class
// count of the models in its slots, the attention classifier's inputs (the
// sequence encoding, the token table's growth, the classifier sized for a
// class count, the token-id rows of titles) and the fold of flat feature rows
// into sequences. They run on the facade and reach what only the host holds (a
// model of another class put in a slot, the prediction manager, a new model
// stored in a slot) through FeatureHost, which the binding layer implements.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "pipeline/features.hpp"

namespace vk {
class Transformer;
}

namespace vk::pipeline {

class Pipeline;

// What the feature steps need of the host they run for. Every member is called
// with the host's lock held, as the steps themselves are; its errors reach the
// step's caller.
struct FeatureHost {
    virtual ~FeatureHost() = default;
    // Runs plain work with the host's lock let go, taken back afterwards.
    virtual void unlocked(const std::function<void()>& work) = 0;
    // The class count of models in the slots that are not the library's own:
    // model2's output columns, overridden by the last layer of mlp; nullopt
    // when they give none.
    virtual std::optional<std::int64_t> host_model_classes() = 0;
    // The size of the prediction manager's label map; nullopt while the
    // pipeline has no manager (or one that is false).
    virtual std::optional<std::int64_t> manager_label_count() = 0;
    // The width (d_model) of a classifier in model2 that is not the library's own.
    virtual std::int64_t host_attention_width() = 0;
    // Puts one of the library's classifiers in model2.
    virtual void store_classifier(std::shared_ptr<Transformer> t) = 0;
};

// Plain work run through host.unlocked, its result handed back.
template <class F> auto unlocked(FeatureHost& host, F&& f) {
    std::optional<decltype(f())> out;
    host.unlocked([&] { out.emplace(f()); });
    return std::move(*out);
}

// ---- rule labels (features_rules.cpp) ---------------------------------------------------------

// For each lower-cased text, the index of the first of the patterns (RuleSet)
// found in it, or -1.
std::vector<std::int64_t> first_matches(const std::vector<std::string>& patterns,
                                        const std::vector<std::string>& lowered_texts);

// ---- the class count (features_classes.cpp) ---------------------------------------------------

// _get_num_classes: the models' count (model2's output columns, then the last
// dense layer's), else the label map's size or the probability rows' width
// (`probs_columns`, read only then; empty when none were given), else the
// manager's label map, else 1. A count the models give wins over the
// arguments, with a line when they differ.
std::int64_t class_count(const Pipeline& p, FeatureHost& host, std::optional<std::int64_t> label_map_size,
                         const std::function<std::int64_t()>& probs_columns);

// ---- the attention classifier's inputs (features_encoders.cpp) --------------------------------

// The library's classifier in model2 (null while there is none); TypeError
// when model2 holds another kind of object.
std::shared_ptr<Transformer> classifier_of(const Pipeline& p);
// Grows model2's token table to the vocabulary's size, with its line.
void sync_vocab_to_embedding(Pipeline& p, FeatureHost& host);
// model2 for `classes` classes: kept when it already has at least as many,
// widened (its trained weights carried over) when it has fewer, built when absent.
void ensure_classifier(Pipeline& p, FeatureHost& host, std::int64_t classes);
// sequence_encoding: the embedded sequences (texts x max_len x d_model) of
// the elements `read_items` gives, through model2's token and positional
// tables (model2 built first, for `classes()` classes, while there is none).
NdArray sequence_encoding(Pipeline& p, FeatureHost& host, std::int64_t max_len,
                          const std::function<std::int64_t()>& classes,
                          const std::function<std::vector<SequenceText>()>& read_items);
// input_encoding's targets and token ids, once the intents are numbered:
// model2 sized for `count` classes, the one-hot rows of the labels (a label
// outside them leaves its row zero, with a line naming `intent_text(i)`) and
// each text's token ids (all padding for one that is no str).
struct IntentBatch {
    Mat targets;
    std::vector<std::vector<std::int64_t>> ids;
};
IntentBatch intent_batch(Pipeline& p, FeatureHost& host, const std::vector<std::int64_t>& labels, std::int64_t count,
                         const std::vector<std::optional<std::string>>& texts,
                         const std::function<std::string(std::size_t)>& intent_text);
// transformer_input_encoding: the token ids of the titles `next_title` hands
// over one by one (the text of each, nullopt for one that is no str; nothing
// after the last), max_seq_len each (all padding for one that is no str);
// nullopt, after its line and before any title is read, with an empty vocabulary.
using TitleReader = std::function<std::optional<std::optional<std::string>>()>;
std::optional<IdRows> title_id_rows(const Pipeline& p, FeatureHost& host, const TitleReader& next_title);

// ---- sequence tensors (features_encoders.cpp) -------------------------------------------------

// _features_to_sequence: flat rows (one per sample) folded into a (samples, T,
// d_model) tensor, non-finite values first set to 0 (with their line). The
// width is `given_width()` when one was given (read only then; empty when not),
// else model2's, else the fold's own rule; the conversion says its line.
NdArray features_to_sequence(const Pipeline& p, FeatureHost& host, Mat flat,
                             const std::function<std::int64_t()>& given_width, std::int64_t min_seq_len);

}  // namespace vk::pipeline
