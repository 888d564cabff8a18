/*
 * Turns peer evidence into numbers, decides which calibration applies, and adjusts probability
 * rows in place. numbers_of_text parses printed arrays, RowsView slices flat data into rows, and
 * peer_gate either leaves the rows to the pipeline or yields an expected attention level of the
 * kind calibrate_rows takes as ael. calibrate_rows then scales one class per row and divides by
 * the row's sum. The trust it records is output only; the scaling uses the error quality.
 */
#include "agents/peer_calibration.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/spread.hpp"

namespace vk::agents {

// An array of at most one axis gives the same whole span for any i. Otherwise size 12 with 3 rows
// gives width 4, and row 2 starts at offset 8. The index is not checked, so callers bound it
// first.
std::pair<const double*, std::size_t> RowsView::row(std::size_t i) const {
    if (ndim <= 1) return {data, size};
    const std::size_t width = size / std::max<std::size_t>(1, rows);
    return {data + i * width, width};
}

// Pieces are split at whitespace only: "[0.1 0.9]" gives 0.1 and 0.9, but in "[0.1, 0.9]" the
// piece "0.1," is not wholly a number, so reading stops with nothing, or throws when strict.
std::vector<double> numbers_of_text(std::string s, bool strict) {
    for (const char* cut : {"[", "]", "..."}) {
        for (std::size_t at; (at = s.find(cut)) != std::string::npos;) s.erase(at, std::strlen(cut));
    }
    std::vector<double> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i >= s.size()) break;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        const std::string piece = s.substr(i, j - i);
        i = j;
        char* end = nullptr;
        const double v = std::strtod(piece.c_str(), &end);
        if (end != piece.c_str() + piece.size() || piece.empty()) {
            if (strict) throw ValueError("could not convert string to float: '" + piece + "'");
            break;
        }
        out.push_back(v);
    }
    return out;
}

namespace {

// Ties go to the lowest index, as the comparison is strict.
std::size_t argmax(const double* p, std::size_t n) {
    if (n == 0) throw ValueError("attempt to get argmax of an empty sequence");
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (p[i] > p[best]) best = i;
    return best;
}

// For class indices this acts as equality: 2 against 3 differs by 1, far above the tolerance of
// 0.00004. The result becomes 1.0 or 0.0 as a factor.
bool agree(double a, double b) { return std::abs(a - b) <= 1e-5 + 1e-5 * std::abs(b); }

}  // namespace

void calibrate_rows(double* rows, std::size_t n_rows, std::size_t classes, const RowsView& target,
                    const RowsView& local, bool have_local, const RowsView& attn, double anisotropy, double ael,
                    std::vector<double>& trust) {
    std::size_t n = n_rows;
    if (target.size == 0) n = 0;
    if (target.ndim > 1) n = std::min(n, target.rows);
    if (have_local) n = std::min(n, local.rows);
    for (std::size_t i = 0; i < n; ++i) {
        double* out = rows + i * classes;
        auto [t, tn] = target.row(i);
        const std::size_t k = argmax(t, tn);  // the class the peer's target row points at
        double quality, justified, boost;
        if (have_local && i < attn.rows) {
            auto [l, ln] = local.row(i);
            quality = ln > 0 ? population_std(l, ln) : ael;
            const double consensus = agree(static_cast<double>(k), static_cast<double>(argmax(attn.data, attn.size)));
            justified = (1.0 - ael) + (1.0 - quality) * consensus;
            boost = justified * anisotropy + 1e-5;
        } else {
            // Without local attention the first row throws, so the rest of this branch serves rows
            // past the end of the peer's attention, which reuse its last row.
            if (!have_local) throw ValueError("no local attention weights for row " + std::to_string(i));
            // The row's attention quality: the mean of its logistic values.
            auto [l, ln] = local.row(i);
            double q = 0;
            for (std::size_t j = 0; j < ln; ++j) q += 1.0 / (1.0 + std::exp(-l[j]));
            quality = ln ? q / static_cast<double>(ln) : ael;
            auto [pa, pn] = attn.row(std::min(i, attn.rows - 1));
            const double consensus = agree(static_cast<double>(argmax(out, classes)), static_cast<double>(argmax(pa, pn)));
            justified = (1.0 - ael) * consensus + 1e-5;
            boost = (1.0 + justified) * quality + 1e-5;
        }
        const double error_quality = (1.0 - quality) * anisotropy + 1e-5;
        double tr = (1.0 - error_quality) + boost * justified;
        // NaN is tested first because clamp would let it through.
        tr = std::isnan(tr) ? 0.0 : std::clamp(tr, 0.0, 1.0);
        trust.push_back(tr);
        // The trust is already pushed, so this row has one though it stays unscaled.
        if (k >= classes) break;  // a target beyond the classes: the rows so far stand
        // With an error quality of 0.2 the factor is 1.2: the row 0.5, 0.3, 0.2 with k = 0 becomes
        // 0.6, 0.3, 0.2, then about 0.545, 0.273, 0.182. Above an error quality of 1/3 the factor
        // falls below 1 and lowers the class.
        const double raised = out[k] * (1.5 * (1.0 - error_quality));
        // The cap precedes the division, so the final value can still exceed 0.95. A NaN is kept
        // and spreads through the sum to the whole row.
        out[k] = std::isnan(raised) ? raised : std::min(raised, 0.95);
        double sum = 0;
        for (std::size_t j = 0; j < classes; ++j) sum += out[j];
        for (std::size_t j = 0; j < classes; ++j) out[j] /= sum;
    }
}

std::optional<double> peer_gate(double similarity, double anisotropy, double qvr,
                                const std::function<double()>& confidence_threshold) {
    const double amr = 1.0 / (1.0 + std::exp(-qvr));
    const double quality = (1.0 - amr) * anisotropy;
    io::print("[=] Batch similarity: " + pyfmt::repr(similarity) +
              " With quality rate of attention: " + pyfmt::repr(quality));
    // Both comparisons are strict, so exactly 0.75, or a NaN, goes on to the local level.
    if (quality > 0.75 && similarity > 0.75) return std::nullopt;
    io::print("[!] Low uncertainty, normalizing with local agent data...");
    const double confidence = confidence_threshold();
    // The last term equals quality, which thus counts twice: confidence 0.6, anisotropy 0.4 and
    // qvr 0 give 0.6 + 0.2 + 0.2 = 1.0.
    return confidence + quality + (1.0 - amr) * anisotropy;
}

}  // namespace vk::agents
