// Confidence and calibration of a classifier's logits: the tempered row softmax
// and per-row confidence summaries, temperature fitting on validation logits,
// the expected calibration error with its reliability-diagram bins, and the
// statistics of Monte-Carlo passes. Entropies are in nats with 1e-12 inside the
// logarithm; standard deviations are population ones; ties of the row maximum
// go to the lowest index.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "spiking/array.hpp"

namespace vk::spiking {

// softmax(logits / temperature) row by row; logits must be 2-D (B, C).
Array softmax_probs(const Array& logits, double temperature);

struct RowConfidence {
    std::int64_t pred;
    double confidence, entropy, entropy_frac;
};
// The summary of one probability row of C entries.
RowConfidence row_confidence(const double* p, std::ptrdiff_t C);

// Class labels as row indices into (B, C) logits or probabilities: integers only,
// negative ones counting from the last class (IndexError otherwise, as host
// indexing raises).
std::vector<std::int64_t> label_indices(const Array& labels, std::ptrdiff_t B, std::ptrdiff_t C);

// Mean negative log-likelihood of the labels under softmax(logits / T).
double temperature_nll(const Array& logits, const std::vector<std::int64_t>& labels, double T);
// Gradient descent on the NLL from T = 1.0, with central differences of half
// width 1e-3 and the temperature floored at 1e-3.
double fit_temperature(const Array& logits, const std::vector<std::int64_t>& labels, double lr, std::int64_t n_steps);

// Equal-width confidence bins: bin 0 is [0, 1/n], every later bin (lo, hi];
// confidences outside [0, 1] or NaN belong to no bin. Empty bins give NaN
// accuracy and confidence.
struct Calibration {
    std::vector<double> centers, accuracy, confidence;
    std::vector<std::int64_t> counts;
    double ece = 0.0;
};
// probs (N, C) and N labels compared with each row's arg-maximum; one pass over the rows.
Calibration calibrate(const Array& probs, const Array& labels, std::int64_t n_bins);

// Mean and population standard deviation over passes of (B, C) probabilities.
struct PassStats {
    Array mean, std;
};
PassStats pass_stats(const std::vector<Array>& probs);

}  // namespace vk::spiking
