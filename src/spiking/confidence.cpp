/*
 * Turns rows of logits into probabilities and measures how well those probabilities match the
 * labels. Softmax_probs and temperature_nll share one row softmax, so a temperature found by
 * fit_temperature is judged on the same values that softmax_probs returns for it. Row_confidence
 * and calibrate share one arg-maximum and so agree on the predicted class. Labels go through
 * label_indices before temperature_nll or fit_temperature, which use them directly as column
 * positions. No state is kept between calls.
 */
#include "spiking/confidence.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "kernels/gemm.hpp"

namespace vk::spiking {
namespace {

void check_rows(const Array& a, const char* what) {
    if (a.ndim() != 2)
        throw ValueError(std::string(what) + " must be a 2-D (rows, classes) array, got " + std::to_string(a.ndim()) +
                         "-D");
}

// The index of the largest entry (the first; a NaN counts as largest).
std::ptrdiff_t argmax(const double* r, std::ptrdiff_t C) {
    std::ptrdiff_t best = 0;
    // The scan ends once the best entry is NaN, so the first NaN wins. The strict comparison keeps
    // ties low: {0.2, 0.4, 0.4} gives 1. With C of 0 the result is still 0, which is why calibrate
    // rejects zero-width rows first.
    for (std::ptrdiff_t c = 1; c < C && !std::isnan(r[best]); ++c)
        if (r[c] > r[best] || std::isnan(r[c])) best = c;
    return best;
}

// One row of softmax(z / T) into out.
void softmax_row(const double* z, std::ptrdiff_t C, double T, double* out) {
    double m = -INFINITY;
    bool nan = false;
    for (std::ptrdiff_t c = 0; c < C; ++c) {
        out[c] = z[c] / T;
        if (std::isnan(out[c])) nan = true;
        else if (out[c] > m) m = out[c];
    }
    // NaN fails every comparison and would be left out of the maximum, so it is put back here and
    // the whole row becomes NaN.
    if (nan) m = NAN;
    double s = 0.0;
    for (std::ptrdiff_t c = 0; c < C; ++c) {
        // Subtracting the maximum leaves the probabilities unchanged but makes the largest
        // exponent 0, so exp cannot overflow on finite scores. For z = {1000, 1001} and T = 1 the
        // exponents are -1 and 0, giving about 0.269 and 0.731.
        out[c] = std::exp(out[c] - m);
        s += out[c];
    }
    for (std::ptrdiff_t c = 0; c < C; ++c) out[c] /= s;
}

}  // namespace

Array softmax_probs(const Array& logits, double T) {
    check_rows(logits, "logits");
    const std::ptrdiff_t B = logits.dim(0), C = logits.dim(1);
    // A row without classes has no maximum. With no rows either, the call goes on and returns an
    // empty array.
    if (C == 0 && B > 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    Array out = Array::empty(logits.shape);
    // Each row touches only its own C entries of the output, so row ranges can run at the same
    // time without locking.
    gemm::parallel_rows(B, double(B) * double(C) * 20.0, [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
        for (std::ptrdiff_t b = b0; b < b1; ++b) softmax_row(logits.data() + b * C, C, T, out.data() + b * C);
    });
    return out;
}

// Needs at least one entry, because the predicted position is read even when C is 0.
RowConfidence row_confidence(const double* p, std::ptrdiff_t C) {
    RowConfidence r;
    r.pred = argmax(p, C);
    r.confidence = p[r.pred];
    double h = 0.0;
    // The small constant keeps the logarithm finite, so a zero probability adds 0 instead of NaN.
    for (std::ptrdiff_t c = 0; c < C; ++c) h += p[c] * std::log(p[c] + 1e-12);
    r.entropy = -h;
    // log(C) is the entropy of a uniform row, so four equal entries give about 1.386 / 1.386 = 1,
    // and a one-hot row gives about 0.
    r.entropy_frac = r.entropy / std::log(double(C));
    return r;
}

std::vector<std::int64_t> label_indices(const Array& labels, std::ptrdiff_t B, std::ptrdiff_t C) {
    if (std::ptrdiff_t(labels.size()) != B || labels.ndim() != 1)
        throw IndexError("shape mismatch: indexing arrays could not be broadcast together with shapes (" +
                         std::to_string(B) + ",) " + shape_text(labels.shape));
    std::vector<std::int64_t> out(static_cast<std::size_t>(B));
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        const double v = labels.data()[b];
        // This has to precede the cast, since converting NaN or infinity to an integer is
        // undefined. Infinity equals its own floor, hence the separate finiteness test.
        if (v != std::floor(v) || !std::isfinite(v))
            throw IndexError("arrays used as indices must be of integer (or boolean) type");
        auto k = std::int64_t(v);
        if (k >= C || k < -C)
            throw IndexError("index " + std::to_string(k) + " is out of bounds for axis 1 with size " + std::to_string(C));
        // With C = 10, label -1 becomes 9 and -10 becomes 0, while -11 has already been rejected.
        out[std::size_t(b)] = k < 0 ? k + C : k;
    }
    return out;
}

// Labels must hold at least B entries, each in [0, C), as label_indices returns them; they are not
// checked again here.
double temperature_nll(const Array& logits, const std::vector<std::int64_t>& labels, double T) {
    check_rows(logits, "logits");
    const std::ptrdiff_t B = logits.dim(0), C = logits.dim(1);
    std::vector<double> row(static_cast<std::size_t>(C));
    double s = 0.0;
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        softmax_row(logits.data() + b * C, C, T, row.data());
        // The constant caps the loss of a sample whose true class has probability 0 at about 27.6.
        s += std::log(row[std::size_t(labels[std::size_t(b)])] + 1e-12);
    }
    return -(s / double(B));
}

// Every step evaluates the loss twice over all rows. With n_steps of 0 or less the starting
// temperature 1.0 is returned.
double fit_temperature(const Array& logits, const std::vector<std::int64_t>& labels, double lr, std::int64_t n_steps) {
    const double eps = 1e-3, floor = 1e-3;
    double T = 1.0;
    for (std::int64_t i = 0; i < n_steps; ++i) {
        const double up = T + eps;
        const double down = floor > T - eps ? floor : T - eps;  // the lower probe never goes below the floor
        const double nll_plus = temperature_nll(logits, labels, up);
        const double nll_minus = temperature_nll(logits, labels, down);
        // Away from the floor the probes are 2 * eps apart; at the floor, their real distance.
        const double width = down == T - eps ? 2 * eps : up - down;
        // At T = 0.001 the probes are 0.002 and 0.001, so the difference is divided by 0.001
        // rather than 0.002.
        const double grad = (nll_plus - nll_minus) / width;
        const double next = T - lr * grad;
        // The floor keeps the temperature positive, which the division in softmax_row relies on.
        T = floor > next ? floor : next;
    }
    return T;
}

Calibration calibrate(const Array& probs, const Array& labels, std::int64_t n_bins) {
    check_rows(probs, "probs");
    const std::ptrdiff_t N = probs.dim(0), C = probs.dim(1);
    if (std::ptrdiff_t(labels.size()) != N)
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(N) + ",) " +
                         shape_text(labels.shape));
    if (C == 0 && N > 0) throw ValueError("attempt to get argmax of an empty sequence");
    Calibration out;
    // A negative bin count acts as zero: the row loop is skipped, the vectors stay empty and ece
    // stays 0.
    const std::int64_t nb = std::max<std::int64_t>(n_bins, 0);
    const double step = nb ? 1.0 / double(nb) : 0.0;
    // The last edge is exactly 1.0 rather than a rounded product, so a confidence of 1.0 always
    // fits the top bin.
    auto edge = [&](std::int64_t k) { return k == nb ? 1.0 : double(k) * step; };
    std::vector<double> correct(static_cast<std::size_t>(nb), 0.0), conf(static_cast<std::size_t>(nb), 0.0);
    out.counts.assign(static_cast<std::size_t>(nb), 0);
    for (std::ptrdiff_t r = 0; r < N && nb; ++r) {
        const double* p = probs.data() + r * C;
        const std::ptrdiff_t pred = argmax(p, C);
        const double c = p[pred];
        if (!(c >= 0.0 && c <= 1.0)) continue;  // outside [0, 1] or NaN: no bin
        // The product gives a first guess, capped so that 1.0 lands in the last bin; the loops
        // then correct it against the real edges. With 4 bins, 0.5 starts in bin 2 and moves down
        // to bin 1, whose upper edge it equals.
        std::int64_t i = std::min<std::int64_t>(std::int64_t(c * double(nb)), nb - 1);
        while (i > 0 && c <= edge(i)) --i;  // an inner edge belongs to the lower bin
        while (i < nb - 1 && c > edge(i + 1)) ++i;
        out.counts[std::size_t(i)] += 1;
        conf[std::size_t(i)] += c;
        // The label is compared as stored, so a negative one never matches a prediction here.
        correct[std::size_t(i)] += double(pred) == labels.data()[r] ? 1.0 : 0.0;
    }
    for (std::int64_t i = 0; i < nb; ++i) {
        const double lo = edge(i), hi = edge(i + 1);
        out.centers.push_back((lo + hi) / 2);
        const auto n = double(out.counts[std::size_t(i)]);
        const double acc = n ? correct[std::size_t(i)] / n : NAN, cf = n ? conf[std::size_t(i)] / n : NAN;
        out.accuracy.push_back(acc);
        out.confidence.push_back(cf);
        // Skipping empty bins keeps their NaN out of the sum. With N = 10, a bin of 4 rows with
        // accuracy 0.75 and confidence 0.85 adds 0.4 * 0.1 = 0.04.
        if (n) out.ece += (n / double(N)) * std::abs(acc - cf);
    }
    return out;
}

// The first pass sets the shape and element count, and every other pass must hold at least as many
// elements.
PassStats pass_stats(const std::vector<Array>& probs) {
    if (probs.empty()) throw ValueError("need at least one array to stack");
    const Shape shape = probs.front().shape;
    const std::size_t n = probs.front().size(), S = probs.size();
    PassStats out{Array::zeros(shape), Array::zeros(shape)};
    double* m = out.mean.data();
    double* sd = out.std.data();
    for (const Array& p : probs)
        for (std::size_t i = 0; i < n; ++i) m[i] += p.data()[i];
    // The mean must be complete before the second sweep measures deviations from it. Passes of 0.2
    // and 0.6 give mean 0.4 and deviation 0.2; a single finite pass gives deviation 0.
    for (std::size_t i = 0; i < n; ++i) m[i] /= double(S);
    for (const Array& p : probs)
        for (std::size_t i = 0; i < n; ++i) {
            const double d = p.data()[i] - m[i];
            sd[i] += d * d;
        }
    for (std::size_t i = 0; i < n; ++i) sd[i] = std::sqrt(sd[i] / double(S));
    return out;
}

}  // namespace vk::spiking
