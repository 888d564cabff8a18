#include "pipeline/measures.hpp"

#include <cmath>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/opt.hpp"
#include "kernels/gradient.hpp"

namespace vk::pipeline {

namespace {
constexpr double kEps = 1e-05;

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

double score(const NdArray& in, double threshold) {
    NdArray x = in;
    if (x.ndim() == 1) x.shape = {x.shape[0], 1};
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
        grad_energy = whole_norm(gradient(x));
        x_mag = whole_norm(x);
    }
    const double q = std::log1p(x_mag) * std::log1p(grad_energy);
    if (q <= kEps) return (1.0 - threshold) + kEps;
    return q;
}
}  // namespace

double qvr_score(const NdArray& x, double threshold) {
    try {
        return score(x, threshold);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[!] Cant calculate QVR from samples due to: ") + e.what() + ", using normalized value...");
        return (1.0 - threshold) + kEps;
    }
}

}  // namespace vk::pipeline
