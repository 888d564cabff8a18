#include "kernels/tfidf.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "core/errors.hpp"
#include "kernels/pool.hpp"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace vk::text {

namespace {

// \b\w\w+\b with Unicode word characters, compiled and JIT-compiled once. A run
// of word characters is matched whole, so the pattern's work is linear.
class TokenPattern {
public:
    TokenPattern() {
        int err = 0;
        PCRE2_SIZE at = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\b\w\w+\b)"), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &err, &at, nullptr);
        if (!code_) throw std::runtime_error("token pattern does not compile");
        jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
        ctx_ = pcre2_match_context_create(nullptr);
        if (!ctx_) throw std::bad_alloc();
        pcre2_set_match_limit(ctx_, 10'000'000);
        pcre2_set_depth_limit(ctx_, 1000);
    }
    ~TokenPattern() {
        pcre2_match_context_free(ctx_);
        pcre2_code_free(code_);
    }
    TokenPattern(const TokenPattern&) = delete;
    TokenPattern& operator=(const TokenPattern&) = delete;

    // Every match of a valid UTF-8 text, as byte spans.
    void matches(std::string_view s, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
        thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
        if (!md) throw std::bad_alloc();
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
        PCRE2_SIZE start = 0;
        while (start <= s.size()) {
            const int rc = jit_ ? pcre2_jit_match(code_, subject, s.size(), start, 0, md.get(), ctx_)
                                : pcre2_match(code_, subject, s.size(), start, PCRE2_NO_UTF_CHECK, md.get(), ctx_);
            if (rc == PCRE2_ERROR_NOMATCH) return;
            if (rc < 0) throw std::runtime_error("token pattern match failed (code " + std::to_string(rc) + ")");
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
            out.emplace_back(ov[0], ov[1]);
            start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
        }
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_context* ctx_ = nullptr;
    bool jit_ = false;
};

const TokenPattern& token_pattern() {
    static const TokenPattern p;
    return p;
}

// A lone surrogate's three bytes (ED A0..BF xx) are not valid UTF-8; being no
// word character, each becomes three blanks, which leaves every token as it is.
bool has_surrogate(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    return false;
}

constexpr const char* kNotFitted = "The TF-IDF vectorizer is not fitted";
constexpr const char* kEmpty = "empty vocabulary; perhaps the documents only contain stop words";

// One text's (column, count) pairs, columns increasing; out-of-vocabulary
// tokens (column < 0) dropped.
void count_row(std::vector<std::int32_t>& cols, std::vector<std::pair<std::int32_t, double>>& out) {
    out.clear();
    std::sort(cols.begin(), cols.end());
    for (std::size_t i = 0; i < cols.size();) {
        std::size_t j = i;
        while (j < cols.size() && cols[j] == cols[i]) ++j;
        if (cols[i] >= 0) out.emplace_back(cols[i], static_cast<double>(j - i));
        i = j;
    }
}

// Appends one weighted, unit-length row (the norm summed in column order).
void append_row(SparseRows& r, const std::vector<std::pair<std::int32_t, double>>& counts,
                const std::vector<double>& idf) {
    const std::size_t base = r.data.size();
    double ss = 0.0;
    for (auto [c, n] : counts) {
        const double v = n * idf[static_cast<std::size_t>(c)];
        r.indices.push_back(c);
        r.data.push_back(v);
        ss += v * v;
    }
    if (ss != 0.0) {
        const double norm = std::sqrt(ss);
        for (std::size_t k = base; k < r.data.size(); ++k) r.data[k] /= norm;
    }
    r.indptr.push_back(static_cast<std::int64_t>(r.data.size()));
    ++r.rows;
}

}  // namespace

namespace detail {
void unicode_tokens(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    if (!has_surrogate(text)) {
        token_pattern().matches(text, out);
        return;
    }
    std::string clean(text);
    for (std::size_t i = 0; i + 2 < clean.size(); ++i) {
        if (static_cast<unsigned char>(clean[i]) == 0xED && static_cast<unsigned char>(clean[i + 1]) >= 0xA0) {
            clean[i] = clean[i + 1] = clean[i + 2] = ' ';
            i += 2;
        }
    }
    token_pattern().matches(clean, out);
}
}  // namespace detail

Mat SparseRows::dense() const {
    Mat m = Mat::Zero(rows, cols);
    scatter(m.data());
    return m;
}

void SparseRows::scatter(double* out) const {
    for (std::int64_t i = 0; i < rows; ++i) {
        double* row = out + i * cols;
        for (auto k = indptr[static_cast<std::size_t>(i)]; k < indptr[static_cast<std::size_t>(i) + 1]; ++k)
            row[indices[static_cast<std::size_t>(k)]] = data[static_cast<std::size_t>(k)];
    }
}

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

TfidfVectorizer::TfidfVectorizer(std::optional<std::int64_t> max_features) { set_max_features(max_features); }

void TfidfVectorizer::set_max_features(std::optional<std::int64_t> m) {
    if (m && *m < 1)
        throw ValueError("The 'max_features' parameter of TfidfVectorizer must be an int in the range [1, inf) or None. Got " +
                         std::to_string(*m) + " instead.");
    max_features_ = m;
}

std::int32_t TfidfVectorizer::column(std::string_view term) const {
    auto it = index_.find(term);
    return it == index_.end() ? -1 : it->second;
}

void TfidfVectorizer::require_fitted() const {
    if (!fitted()) throw ValueError(kNotFitted);
}

void TfidfVectorizer::fit(const std::vector<std::string>& texts) { learn(texts, false); }

SparseRows TfidfVectorizer::fit_transform(const std::vector<std::string>& texts) { return learn(texts, true); }

SparseRows TfidfVectorizer::learn(const std::vector<std::string>& texts, bool rows) {
    struct Stat {
        std::int64_t count = 0, df = 0, last = -1;
    };
    // Terms by first appearance; views into the caller's texts.
    std::unordered_map<std::string_view, std::int32_t> seen;
    seen.reserve(texts.size() * 4 + 16);
    std::vector<std::string_view> names;
    std::vector<Stat> stats;
    std::vector<std::int32_t> ids;           // provisional ids of every token, text after text
    std::vector<std::size_t> ends;           // end of each text's ids
    if (rows) ends.reserve(texts.size());
    for (std::size_t d = 0; d < texts.size(); ++d) {
        for_each_token(texts[d], [&](std::string_view t) {
            auto [it, fresh] = seen.try_emplace(t, static_cast<std::int32_t>(names.size()));
            if (fresh) {
                names.push_back(t);
                stats.emplace_back();
            }
            Stat& s = stats[static_cast<std::size_t>(it->second)];
            ++s.count;
            if (s.last != static_cast<std::int64_t>(d)) {
                ++s.df;
                s.last = static_cast<std::int64_t>(d);
            }
            if (rows) ids.push_back(it->second);
        });
        if (rows) ends.push_back(ids.size());
    }
    if (names.empty()) throw ValueError(kEmpty);

    // Term order, then the most frequent max_features terms (ties in term order).
    std::vector<std::int32_t> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return names[a] < names[b]; });
    if (max_features_ && static_cast<std::int64_t>(order.size()) > *max_features_) {
        std::vector<std::int32_t> by_count = order;
        std::stable_sort(by_count.begin(), by_count.end(),
                         [&](std::int32_t a, std::int32_t b) { return stats[a].count > stats[b].count; });
        by_count.resize(static_cast<std::size_t>(*max_features_));
        std::sort(by_count.begin(), by_count.end(), [&](std::int32_t a, std::int32_t b) { return names[a] < names[b]; });
        order.swap(by_count);
    }

    std::vector<std::int32_t> remap(names.size(), -1);
    std::vector<std::string> terms;
    std::vector<double> idf;
    terms.reserve(order.size());
    idf.reserve(order.size());
    const double n1 = static_cast<double>(texts.size()) + 1.0;
    for (std::size_t j = 0; j < order.size(); ++j) {
        const std::int32_t p = order[j];
        remap[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(j);
        terms.emplace_back(names[static_cast<std::size_t>(p)]);
        idf.push_back(std::log(n1 / (static_cast<double>(stats[static_cast<std::size_t>(p)].df) + 1.0)) + 1.0);
    }
    std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> index;
    index.reserve(terms.size());
    for (std::size_t j = 0; j < terms.size(); ++j) index.emplace(terms[j], static_cast<std::int32_t>(j));

    SparseRows out;
    if (rows) {
        out.cols = static_cast<std::int64_t>(terms.size());
        out.indptr.reserve(texts.size() + 1);
        std::vector<std::int32_t> cols;
        std::vector<std::pair<std::int32_t, double>> counts;
        std::size_t begin = 0;
        for (std::size_t end : ends) {
            cols.clear();
            for (std::size_t k = begin; k < end; ++k) cols.push_back(remap[static_cast<std::size_t>(ids[k])]);
            count_row(cols, counts);
            append_row(out, counts, idf);
            begin = end;
        }
    }
    terms_.swap(terms);
    idf_.swap(idf);
    index_.swap(index);
    return out;
}

void TfidfVectorizer::restore(std::vector<std::string> terms, std::vector<double> idf) {
    if (terms.empty() || terms.size() != idf.size())
        throw ValueError("a fitted TF-IDF state needs one idf weight per term and at least one term");
    if (terms.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw ValueError("too many TF-IDF terms");
    for (std::size_t j = 0; j < terms.size(); ++j) {
        if (terms[j].empty() || (j > 0 && !(terms[j - 1] < terms[j])))
            throw ValueError("TF-IDF terms must be distinct, non-empty and sorted");
        if (!std::isfinite(idf[j]) || !(idf[j] > 0.0)) throw ValueError("TF-IDF idf weights must be finite and positive");
    }
    std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> index;
    index.reserve(terms.size());
    for (std::size_t j = 0; j < terms.size(); ++j) index.emplace(terms[j], static_cast<std::int32_t>(j));
    terms_.swap(terms);
    idf_.swap(idf);
    index_.swap(index);
}

SparseRows TfidfVectorizer::transform(const std::vector<std::string>& texts) const {
    require_fitted();
    // Blocks of texts on the compute pool, joined in order.
    constexpr std::size_t kBlock = 512;
    const std::size_t n = texts.size();
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<SparseRows> parts(blocks);
    auto work = [&](std::ptrdiff_t b) {
        SparseRows& r = parts[static_cast<std::size_t>(b)];
        std::vector<std::int32_t> cols;
        std::vector<std::pair<std::int32_t, double>> counts;
        const std::size_t lo = static_cast<std::size_t>(b) * kBlock, hi = std::min(n, lo + kBlock);
        for (std::size_t d = lo; d < hi; ++d) {
            cols.clear();
            for_each_token(texts[d], [&](std::string_view t) {
                const std::int32_t c = column(t);
                if (c >= 0) cols.push_back(c);
            });
            count_row(cols, counts);
            append_row(r, counts, idf_);
        }
    };
    if (blocks > 1) {
        std::exception_ptr failed;
        std::mutex mu;
        pool::for_each(static_cast<std::ptrdiff_t>(blocks), [&](std::ptrdiff_t b) {
            try {
                work(b);
            } catch (...) {
                std::lock_guard lk(mu);
                if (!failed) failed = std::current_exception();
            }
        });
        if (failed) std::rethrow_exception(failed);
    } else if (blocks == 1) {
        work(0);
    }

    SparseRows out;
    out.cols = static_cast<std::int64_t>(terms_.size());
    std::size_t nnz = 0;
    for (const auto& p : parts) nnz += p.data.size();
    out.indices.reserve(nnz);
    out.data.reserve(nnz);
    out.indptr.reserve(n + 1);
    for (const auto& p : parts) {
        const auto base = static_cast<std::int64_t>(out.data.size());
        for (std::size_t i = 1; i < p.indptr.size(); ++i) out.indptr.push_back(base + p.indptr[i]);
        out.indices.insert(out.indices.end(), p.indices.begin(), p.indices.end());
        out.data.insert(out.data.end(), p.data.begin(), p.data.end());
        out.rows += p.rows;
    }
    return out;
}

}  // namespace vk::text
