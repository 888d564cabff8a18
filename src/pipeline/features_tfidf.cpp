// TF-IDF rows of the pipeline's vectoriser and the checksum rows that stand in
// for rows without any vocabulary term.
#include <cmath>
#include <mutex>
#include <random>
#include <shared_mutex>

#include <openssl/evp.h>

#include "core/errors.hpp"
#include "kernels/tfidf.hpp"
#include "pipeline/features.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {
namespace {

// Callers get a shared pointer and must hold on to it while they use the vectoriser's mutex, since
// it keeps the object alive even if the pipeline's slot changes meanwhile.
std::shared_ptr<text::TfidfVectorizer> vectorizer(const Pipeline& p) {
    auto v = p.parts.tfidf.model();
    if (!v) throw TypeError("the pipeline's tfidf is not its TF-IDF vectoriser");
    return v;
}

// The generator of a text's checksum row: the digest's four 32-bit words,
// most significant first, through a seed sequence.
std::mt19937_64 checksum_generator(std::string_view text) {
    const std::array<unsigned char, 16> d = md5(text);
    std::array<std::uint32_t, 4> words{};
    // Each word takes four consecutive bytes, shifted in from the left: the bytes 01 02 03 04
    // become 0x01020304. The byte order is spelled out by the shifts, so the seed does not depend
    // on the machine's endianness.
    for (std::size_t i = 0; i < 16; ++i) words[i / 4] = (words[i / 4] << 8) | d[i];
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
}

// The range is half open: draw and checksum_row_f32 both keep their values at or above kLow and
// strictly below kHigh.
constexpr double kLow = 0.01, kHigh = 0.1;

// The top 53 bits of the generator's output, scaled by 2^-53, give a double in [0, 1) without
// rounding. Mapping it onto the range can still round up to kHigh, which the last line replaces
// with the next double below.
double draw(std::mt19937_64& g) {
    const double u = static_cast<double>(g() >> 11) * 0x1.0p-53;
    const double v = kLow + (kHigh - kLow) * u;
    return v < kHigh ? v : std::nextafter(kHigh, 0.0);
}

}  // namespace

Mat tfidf_rows(const Pipeline& p, const std::vector<std::string>& lowered_texts) {
    auto v = vectorizer(p);
    // Transforms share the lock with each other but not with fit_tfidf, so a row is never computed
    // from a half-fitted vocabulary.
    std::shared_lock lk(v->mutex());
    return v->transform(lowered_texts).dense();
}

// The result is empty when rows is false; the vectoriser is then only fitted and the dense matrix
// is not built.
std::optional<Mat> fit_tfidf(Pipeline& p, const std::vector<std::string>& lowered_texts, bool rows) {
    auto v = vectorizer(p);
    std::optional<Mat> out;
    std::int64_t terms = 0;
    {
        std::unique_lock lk(v->mutex());
        if (rows) out = v->fit_transform(lowered_texts).dense();
        else v->fit(lowered_texts);
        // The term count is read before the lock is released, so the vocabulary size stored below
        // belongs to this fit and not to a later one by another thread.
        terms = static_cast<std::int64_t>(v->terms().size());
    }
    p.settings.vocab_size.set(OptInt{true, true, terms});
    return out;
}

std::array<unsigned char, 16> md5(std::string_view bytes) {
    std::array<unsigned char, 16> out{};
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_md5(), nullptr) != 1 || n != 16)
        throw std::runtime_error("MD5 digest failed");
    return out;
}

// One draw is made per column from a generator seeded by the text alone, so the same text gives
// the same row again and a shorter row is the beginning of a longer one. A negative column count
// gives an empty row.
std::vector<double> checksum_row(std::string_view text, std::int64_t cols) {
    std::mt19937_64 g = checksum_generator(text);
    std::vector<double> row(static_cast<std::size_t>(std::max<std::int64_t>(cols, 0)));
    for (double& x : row) x = draw(g);
    return row;
}

// Narrowing to float can leave the range: 0.01 becomes about 0.0099999998 and 0.1 becomes about
// 0.1000000015. Such a value is moved one float step back inside, and the comparisons are made in
// double so that the bounds themselves are not rounded.
std::vector<float> checksum_row_f32(std::string_view text, std::int64_t cols) {
    const std::vector<double> d = checksum_row(text, cols);
    std::vector<float> row(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
        float f = static_cast<float>(d[i]);
        if (static_cast<double>(f) < kLow) f = std::nextafter(f, 1.0f);
        if (static_cast<double>(f) >= kHigh) f = std::nextafter(f, 0.0f);
        row[i] = f;
    }
    return row;
}

}  // namespace vk::pipeline
