// Geometry of a data sample: the QVR score, the anisotropy, the spectral
// encoders and the geometric shaping of initial weight matrices.
//
// A sample is an n-dimensional array whose first axis runs over rows and whose
// last axis over features. The measures are plain functions so that every model
// can call them; GeometricWeightShaping bundles them with a layer's sizes.
#pragma once
#include <cstdint>
#include <optional>
#include <random>

#include "core/array.hpp"

namespace vk {

// ---- QVR score and anisotropy ---------------------------------------------------
// QVR = ln(1 + mean row norm of the sample) * ln(1 + mean row norm of its full
// gradient). A sample without rows prints "[!] X size is 0, QVR Will be replaced
// by minimum confidence threshold" and gives 0.0. When the full gradient cannot
// be taken (an axis of fewer than 2 points) the gradient of the flattened 10x10
// block is used. Two-dimensional samples go to the accelerated kernel when it is
// available. ValueError for a 0-D sample or when the block fallback fails too.
double qvr_encoder(const NdArray& x);
double qvr_encoder(const Mat& x);
// The array path alone (no empty test, no kernel): ln1p(mean row norm of x) *
// ln1p(mean row norm of the gradient, with the 10x10 block fallback).
double qvr_array_path(const NdArray& x);

// std(v) / mean(v) + 1e-5 over v, the whole norms of the per-axis gradients (the
// absolute gradient values for a 1-D sample or the block fallback). A constant
// sample gives NaN (0 / 0); callers test for finiteness. The accelerated kernel,
// when available, receives the sample reshaped to (rows, everything else).
double anisotropy_measurement(const NdArray& x);
double anisotropy_measurement(const Mat& x);
double anisotropy_array_path(const NdArray& x);

// ---- Spectral encoders ------------------------------------------------------------
struct EigenEncoding {
    std::int64_t k = 1;       // leading eigenvalues holding 90 % of the spectrum (1 .. d + 1)
    Mat floating_point;       // random matrix of the stacked sample's shape
    NdArray structured_noise; // noise of the (flattened) sample's shape
};
// Draws come from the calling thread's module generator.
// Noise draws come from `gen` when given, else from the module generator.
EigenEncoding eigenvalue_encoder(const NdArray& x, std::mt19937_64* gen = nullptr);
// Normalised leading covariance eigenvalues (descending), min(k, d) of them, or
// zeros with the printed "[⚠️] spectral_signature: ..." lines. `structured_noise`
// is read only when the sample has exactly one column (may be null otherwise;
// ValueError when it is needed and null).
Vec spectral_signature(const NdArray& x, const NdArray* structured_noise, std::int64_t k = 5);
// exp(-|sig(a) - sig(b)|) over the common prefix of the two signatures (k = 5).
double spectral_similarity(const NdArray& a, const NdArray& b, const NdArray* structured_noise);

// ---- Weight shaping ---------------------------------------------------------------------
class GeometricWeightShaping {
public:
    GeometricWeightShaping(std::int64_t input_size, std::int64_t output_size)
        : input_size(input_size), output_size(output_size) {}

    std::int64_t input_size;   // rows of every matrix made
    std::int64_t output_size;  // columns

    // Cleans the sample (NaN -> 0, +-inf -> +-1e99), flattens it to 2-D, replaces a
    // constant sample by uniform noise, then draws and normalises: the result is
    // input_size x output_size with entries in [0, 1). ValueError for a size of 0.
    // A model with a seed passes its own generator, so its weights are reproducible;
    // without one the draws come from a fresh entropy-seeded generator.
    Mat weight_shaping(const NdArray& x, std::mt19937_64* gen = nullptr) const;
    Mat weight_shaping(const Mat& x, std::mt19937_64* gen = nullptr) const;
    // The raw draw: uniform [0, e), e from the anisotropy, the eigenvalue encoder,
    // the QVR score and the spectral similarity.
    Mat tolvic_weight_shaping(const NdArray& x, std::mt19937_64* gen = nullptr) const;

    // The class's measures, identical to the free functions above.
    static double QVR_Encoder(const NdArray& x) { return qvr_encoder(x); }
    static double anisotropy(const NdArray& x) { return anisotropy_measurement(x); }
};

// Uniform draws on [low, high) (the 53-bit method); ValueError for a non-finite range.
double uniform_draw(std::mt19937_64& g, double low, double high);
void check_uniform_range(double low, double high);

}  // namespace vk
