/*
 * Scores a numeric sample in two ways, by its size times its steepness and by the relative spread
 * of its gradient, with a printed line and a fallback value for many failures. For the first,
 * qvr_of converts the sample and hands it to the pipeline, while qvr_score picks the kernel or the
 * plain formula and sends errors to qvr_failed. For the second, anisotropy_of uses the accelerated
 * kernel when present, else anisotropy_score, which tries the pointwise magnitudes before the
 * norm-based fallback. HostInterrupt is caught ahead of std::exception in each try block and
 * rethrown, so an interrupt is not turned into a score.
 */
#include "pipeline/measures.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/opt.hpp"
#include "kernels/gradient.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

namespace {
constexpr double kEps = 1e-05;

// Array results are averaged over all their values together, so arrays of 2 and 6 values share one
// divisor of 8 and the longer one weighs more. No values at all give NaN.
double kernel_qvr(const NdArray& x) {
    opt::KResult r = opt::call("optimized_qvr_encoder", {&x});
    if (r.scalar) return *r.scalar;
    double sum = 0.0;
    std::size_t n = 0;
    for (const auto& a : r.arrays) {
        for (double v : a.data) sum += v;
        n += a.size();
    }
    return n ? sum / static_cast<double>(n) : std::nan("");
}

double score_rows(const NdArray& x, double threshold) {
    // The kernel is chosen before the row count is looked at, so with it present a 2-D sample
    // without rows goes there too and the size line below is not printed.
    if (opt::available() && x.ndim() == 2) return kernel_qvr(x);
    if (x.ndim() == 0) throw TypeError("len() of unsized object");
    if (x.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return threshold;
    }
    double grad_energy, x_mag;
    if (x.ndim() >= 2 && x.shape[1] == 1) {
        grad_energy = mean_row_norm(gradient(x, 0));
        x_mag = mean_row_norm(x);
    } else {
        grad_energy = whole_gradient_norm(NdView(x));
        x_mag = whole_norm(x);
    }
    const double q = std::log1p(x_mag) * std::log1p(grad_energy);
    // A constant column has gradient 0, so q is 0 and a threshold of 0.7 gives 0.30001.
    if (q <= kEps) return (1.0 - threshold) + kEps;
    return q;
}

// A vector is scored as a column; any other input in place.
double score(const NdArray& in, double threshold) {
    if (in.ndim() != 1) return score_rows(in, threshold);
    // The shape is changed on a copy, as the input is const. {5} becomes {5, 1}, which meets both
    // the kernel's 2-D test and the column branch of score_rows.
    NdArray x = in;
    x.shape = {x.shape[0], 1};
    return score_rows(x, threshold);
}
}  // namespace

double qvr_failed(const std::exception& e, double threshold) {
    io::print(std::string("[!] Cant calculate QVR from samples due to: ") + e.what() + ", using normalized value...");
    return (1.0 - threshold) + kEps;
}

double qvr_score(const NdArray& x, double threshold) {
    try {
        return score(x, threshold);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        return qvr_failed(e, threshold);
    }
}

namespace {

// std / mean + eps of the fallback's norms.
double fallback_anisotropy(const NdArray& x) {
    std::vector<double> norms;
    std::vector<NdArray> grads;
    bool whole = true;
    try {
        grads = gradient(x);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        // One axis that cannot be differentiated drops the per-axis norms altogether and moves on
        // to the block below. An error in that block is not caught here but reaches
        // anisotropy_score.
        whole = false;
    }
    if (whole) {
        for (const auto& g : grads) norms.push_back(whole_norm(g));
    } else {
        NdArray block = block10(x);
        NdArray g = gradient(block, 0);
        norms.reserve(g.size());
        for (double v : g.data) norms.push_back(std::fabs(v));
    }
    return pstd_of(norms) / mean_of(norms) + kEps;
}

}  // namespace

std::optional<double> anisotropy_from_magnitudes(const NdArray& x, double threshold) {
    if (x.ndim() == 0) return std::nullopt;
    double a;
    try {
        const Moments m = magnitude_moments(NdView(x));
        // No usable magnitudes is an answer of 0.0, unlike nullopt, which sends anisotropy_score
        // to its fallback.
        if (m.count == 0.0) return 0.0;
        a = std::sqrt(m.variance()) / (m.mean + kEps);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::isfinite(a) ? a : threshold;
}

double anisotropy_score(const NdArray& x, double threshold) {
    if (std::optional<double> a = anisotropy_from_magnitudes(x, threshold)) return *a;
    double a;
    {
        try {
            a = fallback_anisotropy(x);
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            io::print(std::string("[!] Cant calculate anisotropy due to: ") + e.what());
            a = threshold;
        }
    }
    // If all fallback norms are zero, the division is 0 / 0 and gives NaN, which becomes the
    // threshold here.
    return std::isfinite(a) ? a : threshold;
}

double qvr_of(const Pipeline& p, const std::function<NdArray()>& sample) {
    const double th = p.confidence_threshold();
    NdArray x;
    try {
        x = sample();
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        return qvr_failed(e, th);
    }
    // Outside the try, so only a failed conversion is answered by the floor at this point.
    return p.qvr(x);
}

accel::KResult anisotropy_of(const Pipeline& p, const std::function<NdArray()>& sample,
                             std::optional<std::size_t> list_length) {
    if (accel::available()) {
        NdArray column = sample();
        // The values are laid out as one column whatever the sample's shape, so {2, 3} becomes {6,
        // 1}.
        column.shape = {static_cast<std::ptrdiff_t>(column.size()), 1};
        return accel::call("optimized_anisotropy", {&column});
    }
    accel::KResult out;
    NdArray nd;
    if (list_length) {
        // Printed before sample() runs, so the line appears even if the conversion then throws.
        io::print("[=] Converting list to array with shape: " + std::to_string(*list_length));
        nd = reshape_rows(sample());
    } else {
        try {
            nd = sample();
        } catch (const HostInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            io::print(std::string("[!] Cant calculate anisotropy due to: ") + e.what());
            out.scalar = p.confidence_threshold();
            return out;
        }
    }
    out.scalar = anisotropy_score(nd, p.confidence_threshold());
    return out;
}

}  // namespace vk::pipeline
