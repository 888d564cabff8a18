// The advanced cascade's verified answer: before any model is asked, the
// pipeline's verified-answer cache may answer the call. A titled batch is
// looked up one title at a time, as the result display stores its verified
// answers (one title's feature row and token ids each), and is answered when
// every title has a sure entry; any other call is looked up as a whole. Plain
// C++; the cache and its entries (the host's mappings) are reached through the
// pipeline link.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::roads {

// What the lookup reads of the call: its number of titles (0: none), its
// feature rows and token ids.
struct VerifiedCall {
    std::int64_t titles = 0;
    Value X, input_ids;
};

// One answered record: the title it answers (none for the whole batch), the
// entry's prediction, confidence and class index.
struct VerifiedRecord {
    std::optional<std::int64_t> title;
    Value predicted;
    double confidence = 0.0;
    std::int64_t index = 0;
};

struct VerifiedAnswer {
    std::vector<VerifiedRecord> records;
    Value label, confidence;  // the chosen prediction and confidence, as the cache gave them
};

// The verified answer, or none (and the call goes on; `low_similarity` tells
// that an entry was found but not sure enough).
std::optional<VerifiedAnswer> verified_answer(PipelineLink& link, const VerifiedCall& c, bool& low_similarity);

}  // namespace vk::roads
