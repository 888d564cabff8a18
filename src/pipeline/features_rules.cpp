// Rule patterns through PCRE2 with bounded work per search.
#include <pcre2.h>

#include "core/errors.hpp"
#include "pipeline/feature_steps.hpp"
#include "pipeline/features.hpp"

namespace vk::pipeline {
namespace {

// The set keeps its PCRE2 handles as void pointers, so each use casts them back.
pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchData {
    // One offset pair is enough, because search reads only the return code and no match positions.
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(md); }
};

}  // namespace

RuleSet::RuleSet(const std::vector<std::string>& patterns) {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    if (!ctx) throw std::bad_alloc();
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
    pcre2_set_heap_limit(ctx, 20000);  // KiB
    context_ = ctx;
    // With the space reserved, push_back cannot throw after a successful compile and leak the new
    // code.
    codes_.reserve(patterns.size());
    for (const std::string& pat : patterns) {
        if (pat.size() > kMaxPattern) {
            // The null slot keeps codes_[i] in step with patterns[i]; search treats it as never
            // matching.
            codes_.push_back(nullptr);
            continue;
        }
        int err = 0;
        PCRE2_SIZE offset = 0;
        // Python's str patterns: Unicode classes, and lone surrogates pass through unchecked.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(),
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
        if (!code) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            // The destructor does not run when a constructor throws, so the codes compiled so far
            // and the context are freed by hand. Null slots are fine to pass.
            for (void* c : codes_) pcre2_code_free(code_of(c));
            pcre2_match_context_free(ctx);
            // The number of filled slots is the zero-based index of the failing pattern: after two
            // accepted patterns it reads 2.
            throw ValueError("rule pattern " + std::to_string(codes_.size()) + " does not compile: " +
                             reinterpret_cast<const char*>(msg) + " at position " + std::to_string(offset));
        }
        codes_.push_back(code);
    }
}

RuleSet::~RuleSet() {
    for (void* c : codes_) pcre2_code_free(code_of(c));
    pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
}

// The index must be below the number of patterns; it is not checked.
bool RuleSet::search(std::size_t i, std::string_view text) const {
    if (!codes_[i] || text.size() > kMaxText) return false;
    // A match writes into this block, so each thread has its own and can search the same set at
    // the same time.
    thread_local MatchData data;
    const int rc = pcre2_match(code_of(codes_[i]), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               data.md, static_cast<pcre2_match_context*>(context_));
    // A pattern with capture groups returns 0 when it matches, because the single offset pair is
    // too small for them; hence >= 0 and not > 0.
    return rc >= 0;  // no match, or a limit reached
}

// Pattern order is priority: the lowest matching index wins, and -1 means none. Patterns are
// compiled case-sensitive, so the text must arrive lowered.
std::int64_t RuleSet::first_match(std::string_view lowered_text) const {
    for (std::size_t i = 0; i < codes_.size(); ++i)
        if (search(i, lowered_text)) return static_cast<std::int64_t>(i);
    return -1;
}

std::vector<std::int64_t> first_matches(const std::vector<std::string>& patterns,
                                        const std::vector<std::string>& lowered_texts) {
    // The patterns are compiled once for all texts; one that does not compile throws before any
    // text is searched.
    RuleSet set(patterns);
    std::vector<std::int64_t> out;
    out.reserve(lowered_texts.size());
    for (const std::string& t : lowered_texts) out.push_back(set.first_match(t));
    return out;
}

}  // namespace vk::pipeline
