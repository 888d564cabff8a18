// The pipeline's stored prediction state read back (bind_pipeline_restore.cpp
// assigns it): every member is read and checked here before the first is
// assigned, so a damaged snapshot changes nothing; an absent member stays
// absent.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

struct StoredState {
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> vocab;
    std::optional<OptInt> vocab_size;
    std::shared_ptr<text::TfidfVectorizer> tfidf;  // restored into a vectoriser of the pipeline's settings
    std::shared_ptr<models::MLP> dense, mlp;
    std::optional<double> threshold, temperature;
    std::optional<std::vector<std::tuple<std::string, double, double>>> label_bins;
    std::optional<std::vector<std::pair<Value, Value>>> reverse_map, label_map;
    std::optional<std::vector<Corrections::Lesson>> lessons;
};

// Reads the members of a stored state's JSON object text; TypeError or
// ValueError naming the first member that is damaged. `own_tfidf`: the
// pipeline's vectoriser when it is the library's (a stored one cannot be
// restored into another).
StoredState read_stored_state(const std::string& object_text, const text::TfidfVectorizer* own_tfidf);

// What a stored state is written from: the pipeline's own parts as it holds
// them, and its host-held maps, label bins and lesson labels already as JSON
// values (nullopt where a value cannot be stored as JSON, which leaves that
// member, or that lesson, out).
struct StateParts {
    std::vector<std::pair<std::string, std::int64_t>> vocab;  // words as UTF-8 (lone surrogates in their 3-byte form)
    OptInt vocab_size;
    std::vector<std::string> tfidf_terms;
    std::vector<double> tfidf_idf;
    std::optional<std::string> dense_network, mlp;  // the networks' binary forms
    double confidence_threshold = 0.0, temperature = 0.0;
    std::optional<nlohmann::ordered_json> reverse_map, label_map, label_bins;
    std::vector<std::pair<std::string, std::optional<nlohmann::ordered_json>>> lessons;  // text, label
};

// The state's JSON object members (no braces; empty for none): a vocabulary
// holding a word that is no valid UTF-8 is left out, a vectoriser without
// terms too.
std::string stored_state_text(const StateParts& s);

// ---- the pipeline's own parts of a stored state (bind_pipeline_restore.cpp
// adds and assigns the host-held maps and label bins)
// What the pipeline's own parts give a stored state, read under the pipeline
// lock the caller holds, without the GIL: the vocabulary, the vectoriser's
// terms and weights, the dense networks' binary forms, the thresholds and the
// lessons, each lesson's label as `label_json` gives it.
StateParts own_state_parts(const Pipeline& p,
                           const std::function<std::optional<nlohmann::ordered_json>(const Value&)>& label_json);
// Puts the pipeline's own members of a state read back in place, under the
// pipeline lock the caller holds exclusively, without the GIL: the lessons,
// the vocabulary, the vectoriser, the thresholds, and a stored dense network's
// weights into a trained network of the library's class in its slot (which
// stays the object the host and the prediction manager hold, with its own
// error tallies). Gives the stored networks that replace their slot's object
// instead, with their slot.
std::vector<std::pair<Slot<models::MLP>*, std::shared_ptr<models::MLP>>> restore_own_parts(Pipeline& p,
                                                                                          StoredState& st);

// Bytes as lower-case hexadecimal digits, the form the state stores networks in.
std::string hex_of(const std::string& bytes);

}  // namespace vk::pipeline
