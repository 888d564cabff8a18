/*
 * Reduces a data sample to a few scalar scores and turns those into the upper bound of a uniform
 * draw for weight matrices. The scores build on one another: QVR and anisotropy feed the
 * eigenvalue encoder, whose noise and random matrix feed the spectral similarity, and
 * tolvic_weight_shaping combines them all. weight_shaping wraps that draw, cleaning the sample
 * before it and normalising the matrix after it. Draws advance whichever generator is in use, so
 * the order of calls is part of a seeded result. Accelerated kernels replace the array paths of
 * QVR and anisotropy when they are available.
 */
#include "kernels/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Eigenvalues>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/accel_kernels.hpp"
#include "core/pyfmt.hpp"
#include "core/random.hpp"
#include "kernels/gradient.hpp"

namespace vk {
namespace {

// Added after a division, not to its divisor, so a NaN from 0 / 0 stays NaN and still reaches the
// finiteness tests further down.
constexpr double kEps = 1e-5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The full gradient, or the gradient of the flattened 10x10 block when an axis
// is too short (the block fallback's own error propagates).
std::vector<NdArray> gradient_with_fallback(const NdArray& x) {
    // The 0-D throw is caught right here and block10 then raises its own ValueError. A 5 x 1
    // sample shows the useful case: axis 1 is too short, but the flattened block has 5 values and
    // one gradient comes back.
    try {
        if (x.ndim() == 0) throw ValueError("a sample without axes has no gradient");
        return gradient(x);
    } catch (const ValueError&) {
        return {gradient(block10(x), 0)};
    }
}

// Sample covariance of the columns of X (divisor N - 1).
Mat covariance(const Mat& X) {
    // A single row would divide by zero, which is why spectral_signature returns before this call
    // when it has fewer than two.
    const double n = static_cast<double>(X.rows());
    Mat centered = X.rowwise() - X.colwise().mean();
    return (centered.transpose() * centered) / (n - 1.0);
}

// Eigenvalues of a symmetric matrix (lower triangle), descending.
std::vector<double> eigvals_desc(const Mat& cov) {
    // A one-column sample ends here, so both encoders put a noise column beside it first.
    if (cov.rows() == 1 && cov.cols() == 1)
        throw LinAlgError("0-dimensional array given. Array must be at least two-dimensional");
    std::vector<double> out;
    if (cov.rows() == 0) return out;
    Eigen::SelfAdjointEigenSolver<Mat> es(cov, Eigen::EigenvaluesOnly);
    if (es.info() != Eigen::Success) throw LinAlgError("Eigenvalues did not converge");
    const Vec& ev = es.eigenvalues();
    out.assign(ev.data(), ev.data() + ev.size());
    // Eigen returns the eigenvalues in increasing order, while the running sums and leading shares
    // below need the largest first.
    std::sort(out.begin(), out.end(), [](double a, double b) { return a > b; });
    return out;
}

// The map is copied into the returned Mat, so the result does not depend on the array's lifetime.
// Only two axes are read: samples with more must be flattened first.
Mat as_matrix2(const NdArray& a) {
    // 1-D: one row; 2-D: itself.
    if (a.ndim() == 1) return Eigen::Map<const Mat>(a.ptr(), 1, a.shape[0]);
    return Eigen::Map<const Mat>(a.ptr(), a.shape[0], a.shape[1]);
}

NdArray draw_uniform(const std::vector<std::ptrdiff_t>& shape, double low, double high, std::mt19937_64& g) {
    // Checked before the first draw, so a refused range leaves the generator where it was.
    check_uniform_range(low, high);
    NdArray out(shape);
    for (double& v : out.data) v = uniform_draw(g, low, high);
    return out;
}

}  // namespace

// Tests the difference rather than the two bounds, since finite bounds can still overflow: -1e308
// and 1e308 are 2e308 apart, which is infinite. A NaN bound is caught as well.
void check_uniform_range(double low, double high) {
    if (!std::isfinite(high - low)) throw ValueError("Range exceeds valid bounds");
}

// Keeps the top 53 bits of one generator step and scales them by 2^-53, so u lies in [0, 1). An
// output of 2^63 becomes 2^52 and u = 0.5, which on [0, 4) gives 2. The range is not checked here;
// callers do that once before their loop.
double uniform_draw(std::mt19937_64& g, double low, double high) {
    const double u = static_cast<double>(g() >> 11) * (1.0 / 9007199254740992.0);
    return low + (high - low) * u;
}

// ---- QVR and anisotropy -------------------------------------------------------------

double qvr_array_path(const NdArray& x) {
    // A constant sample has a zero gradient, and log1p(0) = 0 makes its whole score 0.
    const std::vector<NdArray> g = gradient_with_fallback(x);
    const double grad_mag = mean_row_norm(g);
    const double sample_mag = mean_row_norm(x);
    return std::log1p(sample_mag) * std::log1p(grad_mag);
}

double qvr_encoder(const NdArray& x) {
    if (x.ndim() == 0) throw TypeError("len() of unsized object");
    // Without rows both the gradient and the block fallback would throw, so this case is answered
    // first.
    if (x.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return 0.0;
    }
    if (x.ndim() == 2 && accel::available()) return accel::call_scalar("optimized_qvr_encoder", {&x});
    return qvr_array_path(x);
}

double qvr_encoder(const Mat& x) { return qvr_encoder(NdArray::from(x)); }

double anisotropy_array_path(const NdArray& x) {
    if (x.ndim() == 0) return kNaN;  // no axes: no gradient values at all
    const std::vector<NdArray> g = gradient_with_fallback(x);
    std::vector<double> v;
    // A single 1-D gradient gives one value per point; otherwise there is one norm per axis. Axis
    // norms of 3 and 1 have mean 2 and deviation 1, giving 0.5 + 1e-5.
    if (g.size() == 1 && g[0].ndim() == 1) {
        for (double d : g[0].data) v.push_back(std::abs(d));
    } else {
        for (const auto& gi : g) v.push_back(whole_norm(gi));
    }
    return pstd_of(v) / mean_of(v) + kEps;
}

double anisotropy_measurement(const NdArray& x) {
    if (accel::available()) {
        NdArray flat = reshape_rows(x);
        return accel::call_scalar("optimized_anisotropy", {&flat});
    }
    return anisotropy_array_path(x);
}

double anisotropy_measurement(const Mat& x) { return anisotropy_measurement(NdArray::from(x)); }

// ---- Spectral encoders ------------------------------------------------------------------

EigenEncoding eigenvalue_encoder(const NdArray& x, std::mt19937_64* own) {
    // The noise is drawn first and floating_point last from the same generator; swapping them
    // would change the results for a given seed.
    auto& gen = own ? *own : rnd::module_generator();
    const double qvr = qvr_encoder(x);
    const double amr = 1.0 / (1.0 + std::exp(-qvr)) + kEps;
    const double mag = mean_row_norm(x);
    const NdArray raw = x.ndim() > 2 ? reshape_rows(x) : x;
    const double aniso = anisotropy_measurement(raw);

    EigenEncoding enc;
    // The noise spans 0 to the sample's mean row norm, so it follows the sample's scale. A NaN or
    // infinite norm throws here.
    enc.structured_noise = draw_uniform(raw.shape, 0.0, mag, gen);

    // Stacking the noise under the sample doubles the rows, so even a 1-D sample of 5 values
    // becomes 2 x 5 and has a covariance.
    const Mat rm = as_matrix2(raw), nm = as_matrix2(enc.structured_noise);
    Mat X(rm.rows() + nm.rows(), rm.cols());
    X << rm, nm;
    if (X.cols() == 1) {
        // n rows of one value: the sample and its noise side by side.
        const Eigen::Index n = static_cast<Eigen::Index>(raw.size());
        X.resize(n, 2);
        for (Eigen::Index i = 0; i < n; ++i) {
            X(i, 0) = raw.data[i];
            X(i, 1) = enc.structured_noise.data[i];
        }
    }
    const std::vector<double> ev = eigvals_desc(covariance(X));
    const std::size_t d = ev.size();
    double total = 0.0;
    for (double e : ev) total += e;
    std::vector<double> energy(d), growth(d);
    double run = 0.0;
    // energy[i] is the share of the total held by the first i + 1 eigenvalues: 5, 3, 2 give 0.5,
    // 0.8, 1.0.
    for (std::size_t i = 0; i < d; ++i) {
        run += ev[i];
        energy[i] = run / total;
        growth[i] = 1.0 / (1.0 + std::exp(-energy[i]));
    }
    const double consistency = pstd_of(growth);
    // Binary search for the first share of at least 0.9. With 0.5, 0.8, 1.0 it tests 0.8, then
    // 1.0, stops at index 2 and k is 3. If the total is 0 the shares are NaN, the comparison is
    // false throughout and k is 1.
    std::size_t lo = 0, hi = d;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (energy[mid] < 0.9) lo = mid + 1;
        else hi = mid;
    }
    enc.k = static_cast<std::int64_t>(lo) + 1;

    const double trA = static_cast<double>(enc.k) / (1.0 - aniso) + kEps;
    const double trB = (0.5 + consistency) / (1.0 + trA * trA);
    double trC = (0.16666666666666666 + amr) / (1.0 - trB * trB) + kEps;
    // A squared trB of exactly 1 makes the quotient infinite; the replacement multiplies by that
    // difference instead. A NaN aniso, as from a constant sample, survives both forms, so the last
    // resort uses amr alone.
    if (!std::isfinite(trC)) {
        trC = aniso * (trB * trB - 1.0) + kEps;
        if (!std::isfinite(trC)) trC = 1.0 - amr;
    }
    // trC is negative when trB squared is well above 1, so the bounds are ordered around 0. A NaN
    // trC lands in both bounds and the range check throws.
    const double min_val = 0.0 < trC ? 0.0 : trC;
    const double max_val = 0.0 > trC ? 0.0 : trC;
    check_uniform_range(min_val, max_val);
    enc.floating_point.resize(X.rows(), X.cols());
    for (Eigen::Index i = 0; i < enc.floating_point.size(); ++i)
        enc.floating_point.data()[i] = uniform_draw(gen, min_val, max_val);
    return enc;
}

// Too few rows or a failed decomposition gives k zeros, while a near-zero spectrum gives min(k, d)
// of them. Lengths can therefore differ between two samples.
Vec spectral_signature(const NdArray& x, const NdArray* structured_noise, std::int64_t k) {
    if (k < 0) throw ValueError("negative dimensions are not allowed");
    const NdArray flat = reshape_rows(x);
    const Eigen::Index n = flat.shape[0];
    Mat X = Eigen::Map<const Mat>(flat.ptr(), n, flat.shape[1]);
    if (X.cols() == 1) {
        if (!structured_noise) throw ValueError("structured_noise is required for a single-column sample");
        const NdArray& nz = *structured_noise;
        Mat noise;
        if (nz.ndim() == 0) throw ValueError("structured_noise without axes has no rows");
        if (nz.ndim() == 1) {
            const Eigen::Index m = nz.shape[0];
            // Noise with one value per row becomes a column. Any other length is repeated as a
            // whole row: 4 sample rows and 3 noise values make a 4 x 3 block, so X ends up 4 x 4.
            if (m == n) noise = Eigen::Map<const Mat>(nz.ptr(), n, 1);
            else noise = Eigen::Map<const Mat>(nz.ptr(), 1, m).replicate(n, 1);
        } else {
            const NdArray nf = nz.ndim() > 2 ? reshape_rows(nz) : nz;
            noise = Eigen::Map<const Mat>(nf.ptr(), nf.shape[0], nf.shape[1]);
        }
        if (noise.rows() != X.rows()) {
            const Eigen::Index min_rows = std::min(noise.rows(), X.rows());
            // eval() copies the block before the assignment resizes X, which would otherwise be
            // read while it changes.
            X = X.topRows(min_rows).eval();
            noise = noise.topRows(min_rows).eval();
            io::print("[⚠️] spectral_signature: row count mismatch, truncated to " +
                      pyfmt::format(static_cast<std::int64_t>(min_rows), "") +
                      " rows");
        }
        Mat wide(X.rows(), 1 + noise.cols());
        wide << X, noise;
        X = std::move(wide);
    }
    if (X.rows() < 2) {
        io::print("[⚠️] spectral_signature: only " + pyfmt::format(static_cast<std::int64_t>(X.rows()), "") +
                  " sample(s), cannot compute covariance — returning zeros");
        return Vec::Zero(k);
    }
    try {
        const std::vector<double> ev = eigvals_desc(covariance(X));
        double sum = 0.0;
        for (double e : ev) sum += e;
        const Eigen::Index m = std::min<Eigen::Index>(k, static_cast<Eigen::Index>(ev.size()));
        if (sum <= 1e-8) return Vec::Zero(m);
        Vec out(m);
        // Eigenvalues 3 and 1 with k = 5 give two entries, about 0.75 and 0.25.
        for (Eigen::Index i = 0; i < m; ++i) out[i] = ev[i] / (sum + 1e-8);
        return out;
    } catch (const LinAlgError& e) {
        io::print(std::string("[⚠️] spectral_signature: eigendecomposition failed: ") + e.what());
        return Vec::Zero(k);
    }
}

// Equal signatures give 1, and the value falls as they part: (0.75, 0.25) against (0.5, 0.5) is
// 0.354 apart and gives about 0.70.
double spectral_similarity(const NdArray& a, const NdArray& b, const NdArray* structured_noise) {
    const Vec sa = spectral_signature(a, structured_noise, 5);
    const Vec sb = spectral_signature(b, structured_noise, 5);
    const Eigen::Index m = std::min(sa.size(), sb.size());
    return std::exp(-(sa.head(m) - sb.head(m)).norm());
}

// ---- Weight shaping ---------------------------------------------------------------------------

Mat GeometricWeightShaping::tolvic_weight_shaping(const NdArray& x, std::mt19937_64* gen) const {
    // With a null gen only the final weights come from `fresh`; eigenvalue_encoder receives the
    // null too and draws from the module generator.
    std::mt19937_64 fresh;
    if (!gen) fresh.seed(rnd::os_seed());
    std::mt19937_64& rng = gen ? *gen : fresh;
    const double aniso = anisotropy_measurement(x);
    const EigenEncoding enc = eigenvalue_encoder(x, gen);
    const double qvr = qvr_encoder(x);
    const double amr = 1.0 / (1.0 + std::exp(-qvr));
    const NdArray fp = NdArray::from(enc.floating_point);
    const double sim = spectral_similarity(x, fp, &enc.structured_noise);
    const double ael = (0.3 + sim + kEps) * aniso;
    double e = (static_cast<double>(enc.k) + ael) * (1.0 - amr) + kEps;
    // A NaN anisotropy makes e NaN through ael. The fallback leaves out k and ael, so a QVR of 0
    // gives a bound of 0.50001.
    if (!std::isfinite(e)) e = (1.0 - amr) + kEps;
    if (input_size < 0 || output_size < 0) throw ValueError("negative dimensions are not allowed");
    check_uniform_range(0.0, e);
    Mat w(input_size, output_size);
    for (Eigen::Index i = 0; i < w.size(); ++i) w.data()[i] = uniform_draw(rng, 0.0, e);
    return w;
}

Mat GeometricWeightShaping::weight_shaping(const NdArray& x_in, std::mt19937_64* own) const {
    NdArray x = x_in;
    for (double& v : x.data) {
        // The square of 1e99 is 1e198, still finite, so the sums of squares taken later do not
        // overflow as they would with infinities.
        if (std::isnan(v)) v = 0.0;
        else if (std::isinf(v)) v = v > 0 ? 1e99 : -1e99;
    }
    if (x.ndim() > 2) x = reshape_rows(x);
    // A constant sample has zero gradients and its anisotropy would be 0 / 0. These draws come
    // before the encoder's on the same generator when `own` is given.
    if (pstd_of(x.data) == 0.0) {
        auto& gen = own ? *own : rnd::module_generator();
        for (double& v : x.data) v = uniform_draw(gen, 0.0, 1.0);
    }
    Mat ctx = tolvic_weight_shaping(x, own);
    // maxCoeff needs at least one entry, so an empty matrix has to be refused before the next
    // line.
    if (ctx.size() == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    // The 1e-5 keeps the divisor above zero and the largest entry just under 1: a maximum of 0.5
    // becomes about 0.99998.
    ctx /= (ctx.cwiseAbs().maxCoeff() + 1e-5);
    return ctx;
}

Mat GeometricWeightShaping::weight_shaping(const Mat& x, std::mt19937_64* gen) const {
    return weight_shaping(NdArray::from(x), gen);
}

}  // namespace vk
