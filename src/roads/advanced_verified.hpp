// The advanced cascade's verified answer: before any model is asked, the
// pipeline's verified-answer cache may answer the call. A titled batch is
// looked up one title at a time, as the result display stores its verified
// answers (one title's feature row and token ids each), and is answered when
// every title has a sure entry; any other call is looked up as a whole. Plain
// C++; the cache is reached through VerifiedHost, its entries (the host's
// mappings) through the pipeline link.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::roads {

struct VerifiedHost {
    virtual ~VerifiedHost() = default;
    // The cache's entry for row `row` of the call's feature rows (with that
    // row of its token ids when `by_ids`), or for the call's rows as a whole;
    // none when the cache has no answer.
    virtual Value lookup_row(std::int64_t row, bool by_ids) = 0;
    virtual Value lookup_all() = 0;
};

// What the lookup reads of the call.
struct VerifiedCall {
    std::int64_t titles = 0;  // the call's titles (0: none)
    // The number of feature rows and of token-id rows (none when the call has
    // none; the token ids' only while the feature rows are as many as the titles).
    std::optional<std::int64_t> rows, id_rows;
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
std::optional<VerifiedAnswer> verified_answer(PipelineLink& link, VerifiedHost& h, const VerifiedCall& c,
                                              bool& low_similarity);

}  // namespace vk::roads
