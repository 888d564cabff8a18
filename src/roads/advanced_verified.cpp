/*
 * Answers a call from the pipeline's cache of verified predictions, or leaves it to the models.
 * verified_answer picks the road: title by title when feature rows and token ids cover the titles,
 * otherwise one lookup for the whole call. Both roads accept an entry only from a similarity of
 * 0.95 on and turn it into records plus one chosen label and confidence. An empty result sends the
 * call on, and low_similarity is raised only when an entry was found but fell short.
 */
#include "roads/advanced_verified.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/console.hpp"
#include "core/pyfmt.hpp"

namespace vk::roads {
namespace {

std::string percent(double v) { return pyfmt::format(v, ".1%"); }

// The least similarity accepted, the limit itself included: 0.95 answers, 0.949 does not.
constexpr double kSure = 0.95;

void no_answer() {
    io::print("[=] No verified output from cache available that matched samples, starting advanced prediction...");
}

void unsure(PipelineLink& link, const Value& similarity) {
    io::print("[!] Similarity: " + link.str_of(similarity) +
              " is low, Cannot pick label due to low certainty, Initiating advanced prediction...");
}

VerifiedRecord record(PipelineLink& link, const Value& entry, std::optional<std::int64_t> title) {
    VerifiedRecord r;
    r.title = title;
    r.predicted = link.value_item(entry, "prediction");
    r.confidence = link.float_of(link.value_item(entry, "confidence"), "confidence");
    r.index = link.int_of(link.value_item(entry, "index"), "index");
    return r;
}

// All titles are answered or none: with three titles and a second similarity of 0.94, the first
// title's record is dropped too and the call goes on. The flag is only raised here, so the caller
// has to start it at false.
std::optional<VerifiedAnswer> by_title(PipelineLink& link, const VerifiedCall& c, bool& low_similarity) {
    // Token ids say which title a row is only to a pipeline whose classifier
    // reads them: without one (no vocabulary) every title's ids are padding
    // alone, and one title's ids would find another title's answer.
    const bool by_ids = link.has_attention_classifier();
    VerifiedAnswer a;
    std::map<std::string, std::pair<std::size_t, std::size_t>> votes;  // label -> (count, first title)
    double lowest = 1.0;
    for (std::int64_t i = 0; i < c.titles; ++i) {
        const Value entry = link.verified_lookup(c.X, by_ids ? c.input_ids : Value(), static_cast<std::size_t>(i));
        if (entry.is_none()) {
            no_answer();
            return std::nullopt;
        }
        const Value similarity_value = link.value_item(entry, "similarity");
        const double similarity = link.float_of(similarity_value, "similarity");
        if (similarity < kSure) {
            unsure(link, similarity_value);
            low_similarity = true;
            return std::nullopt;
        }
        lowest = std::min(lowest, similarity);
        a.records.push_back(record(link, entry, i));
        // The post-increment makes the test true only at a label's first title, which is kept as
        // the tie-breaker.
        auto& v = votes[link.str_of(a.records.back().predicted)];
        if (v.first++ == 0) v.second = static_cast<std::size_t>(i);
    }
    // The most frequent answer, the first met among equals.
    std::size_t best = 0, best_first = static_cast<std::size_t>(c.titles);
    // The map runs in label order, so ties need the first title: answers B, A, A, B count two
    // each, and B wins because it was met at title 0 and A at title 1.
    for (const auto& [label, v] : votes)
        if (v.first > best || (v.first == best && v.second < best_first)) best = v.first, best_first = v.second;
    // Each title pushed exactly one record, so a title number is also its record's position.
    const VerifiedRecord& chosen = a.records[best_first];
    io::print("[💎] Using verified cache (combined_sim=" + percent(lowest) + ", titles=" + std::to_string(c.titles) +
              ")");
    io::print("\n[💎] Verified chosen label for samples: " + link.str_of(chosen.predicted) +
              " || Confidence: " + percent(chosen.confidence));
    // The confidence is that of the first title with the chosen label, not a mean over the titles.
    a.label = chosen.predicted;
    a.confidence = Value(chosen.confidence);
    return a;
}

}  // namespace

std::optional<VerifiedAnswer> verified_answer(PipelineLink& link, const VerifiedCall& c, bool& low_similarity) {
    io::print("[🔍] Verifying Samples for possible predicted output in cache for accurate answer...");
    // Title by title while the call has a feature row and a token-id row for each.
    if (c.titles > 0 && !c.X.is_none() && !c.input_ids.is_none() && link.length_of(c.X) >= c.titles &&
        link.length_of(c.input_ids) >= c.titles)
        return by_title(link, c, low_similarity);
    const Value entry = link.verified_lookup(c.X, c.input_ids);
    if (entry.is_none()) {
        no_answer();
        return std::nullopt;
    }
    const Value similarity = link.value_item(entry, "similarity");
    if (link.float_of(similarity, "similarity") >= kSure) {
        io::print("[💎] Using verified cache (combined_sim=" + percent(link.float_of(similarity, "similarity")) +
                  ", hits=" + link.str_of(link.value_item(entry, "hit_count")) + ")");
        VerifiedAnswer a;
        a.label = link.value_item(entry, "prediction");
        a.confidence = link.value_item(entry, "confidence");
        // The title stays unset: this one record stands for the whole call.
        VerifiedRecord r;
        r.predicted = a.label;
        r.confidence = link.float_of(a.confidence, "confidence");
        r.index = link.int_of(link.value_item(entry, "index"), "index");
        io::print("\n[💎] Verified chosen label for samples: " + link.str_of(a.label) +
                  " || Confidence: " + percent(link.float_of(a.confidence, "confidence")));
        a.records.push_back(std::move(r));
        return a;
    }
    unsure(link, similarity);
    low_similarity = true;
    return std::nullopt;
}

}  // namespace vk::roads
