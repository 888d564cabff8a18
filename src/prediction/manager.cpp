/*
 * Keeps per-class tallies of predictions and errors and uses them to shift probability away from
 * classes that were often wrong. charge_error records the mistakes; penalize fades both tallies,
 * counts the new predictions and rescales the rows. Both throw TypeError while a tally they need
 * is null, so reset_tallies or the setters must run first. The tallies are shared buffers under
 * tally_mutex(): decay and counting write into the current buffer, while a change of size installs
 * a new one.
 */
#include "prediction/manager.hpp"

#include <optional>
#include <string>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fallback.hpp"

namespace vk::prediction {
namespace {

constexpr const char* kPenaltyFailed = "[!] Cant check and calibrate probs based on penalty due to: ";

void add_each(NdArray& counts, const std::vector<std::int64_t>& idx) {
    const auto n = static_cast<std::int64_t>(counts.size());
    for (std::int64_t i : idx) (void)axis_index(i, n);  // all or nothing, as the host's index assignment
    for (std::int64_t i : idx) counts.data[axis_index(i, n)] += 1.0;
}

}  // namespace

// With size 3, -1 maps to 2, while 3 and -4 throw. The message quotes the index as given, before
// the size is added.
std::size_t axis_index(std::int64_t i, std::int64_t size, int axis) {
    const std::int64_t at = i < 0 ? i + size : i;
    if (at < 0 || at >= size)
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis " + std::to_string(axis) +
                         " with size " + std::to_string(size));
    return static_cast<std::size_t>(at);
}

PredictionManager::PredictionManager(PipelinePtr pipeline) : pipeline_(std::move(pipeline)) {}

PipelinePtr PredictionManager::require_pipeline() const {
    if (auto p = pipeline_.get()) return p;
    throw AttributeError("'NoneType' object has no attribute 'error_decay'");
}

Tally PredictionManager::error_counts() const {
    std::lock_guard lk(tally_mutex());
    return error_counts_;
}
Tally PredictionManager::pred_counts() const {
    std::lock_guard lk(tally_mutex());
    return pred_counts_;
}
void PredictionManager::set_error_counts(Tally t) {
    std::lock_guard lk(tally_mutex());
    error_counts_ = std::move(t);
}
void PredictionManager::set_pred_counts(Tally t) {
    std::lock_guard lk(tally_mutex());
    pred_counts_ = std::move(t);
}
void PredictionManager::reset_tallies(std::size_t n) {
    // Both buffers are built before the lock and swapped under one hold, so penalize can't see one
    // new tally beside one old.
    const std::vector<std::ptrdiff_t> shape{static_cast<std::ptrdiff_t>(n)};
    auto e = std::make_shared<NdArray>(shape), p = std::make_shared<NdArray>(shape);
    std::lock_guard lk(tally_mutex());
    error_counts_ = std::move(e);
    pred_counts_ = std::move(p);
}

bool PredictionManager::penalize(ProbRows* probs, const ClassIndices& predicted,
                                 const std::function<std::int64_t()>& n_classes) {
    // Read before the tallies are touched: without a pipeline this throws and nothing has decayed.
    const double decay = require_pipeline()->error_decay();
    {
        std::lock_guard lk(tally_mutex());
        // Both are checked before either is scaled, so a null tally can't leave the other one
        // decayed alone.
        if (!error_counts_ || !pred_counts_)
            throw TypeError("unsupported operand type(s) for *=: 'NoneType' and 'float'");
        for (double& v : error_counts_->data) v *= decay;
        for (double& v : pred_counts_->data) v *= decay;
    }
    if (!probs) {
        io::print("[!] Warning final probabilities is None! returning the None probabilities...");
        return false;
    }
    or_report(kPenaltyFailed, [&] {
        // A conversion error is rethrown inside or_report, so it ends as a printed line; the decay
        // above stays in effect.
        if (predicted.error) std::rethrow_exception(predicted.error);
        {
            std::lock_guard lk(tally_mutex());
            add_each(*pred_counts_, predicted.values);
        }
        // Runs between the two locked sections, so the callback isn't called with tally_mutex()
        // held.
        const std::int64_t n = n_classes();
        // Each class's reputation, from one consistent reading of the tallies.
        std::vector<double> reputation(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 1.0);
        {
            std::lock_guard lk(tally_mutex());
            if (static_cast<std::int64_t>(pred_counts_->size()) != n) {
                // The tally no longer covers the label map: a fresh one, counting this prediction.
                auto fresh = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{static_cast<std::ptrdiff_t>(n)});
                // The count added above went into the buffer being replaced, so the prediction is
                // entered again here.
                add_each(*fresh, predicted.values);
                pred_counts_ = std::move(fresh);
            }
            const NdArray& pc = *pred_counts_;
            const NdArray& ec = *error_counts_;
            for (std::int64_t c = 0; c < n; ++c) {
                const double count = pc.data[static_cast<std::size_t>(c)];
                // A class without predictions keeps reputation 1.0 and its column isn't scaled.
                if (!(count > 0.0)) continue;
                const double errors = ec.data[axis_index(c, static_cast<std::int64_t>(ec.size()))];
                // With 3 errors in 6 predictions the factor is 1 / 1.5, about 0.667; without
                // errors it is 1.
                reputation[static_cast<std::size_t>(c)] = 1.0 / (1.0 + errors / (count + 1e-08));
            }
        }
        if (probs->ndim == 0) throw TypeError("len() of unsized object");
        // Column c of every row scaled by class c's reputation, then every row renormalised.
        for (std::int64_t r = 0; r < probs->rows; ++r) {
            double* row = probs->data + r * probs->cols;
            double sum = 0.0;
            for (std::int64_t c = 0; c < probs->cols; ++c) {
                // Columns past the label map keep their value but still enter the sum. A row 0.6,
                // 0.4 with reputations 0.5 and 1 becomes 0.3, 0.4, then about 0.43, 0.57.
                if (c < n) row[c] *= reputation[static_cast<std::size_t>(c)];
                sum += row[c];
            }
            // A row with almost no mass left stays scaled but not normalised, which avoids
            // dividing by zero.
            if (sum > 1e-08)
                for (std::int64_t c = 0; c < probs->cols; ++c) row[c] /= sum;
        }
    });
    return true;
}

void PredictionManager::charge_error(std::int64_t cls, std::int64_t known_classes) {
    std::lock_guard lk(tally_mutex());
    if (!error_counts_) throw TypeError("'NoneType' object is not subscriptable");
    const auto size = static_cast<std::int64_t>(error_counts_->size());
    // With size 3, class 4 and 5 known classes, the tally grows to 5 entries and the last becomes
    // 1. The default known_classes of 0 rules widening out, and a negative class goes straight to
    // axis_index.
    if (cls >= size && cls < known_classes && error_counts_->shape.size() == 1) {
        auto wide = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{static_cast<std::ptrdiff_t>(known_classes)});
        std::copy(error_counts_->data.begin(), error_counts_->data.end(), wide->data.begin());
        error_counts_ = std::move(wide);
    }
    error_counts_->data[axis_index(cls, static_cast<std::int64_t>(error_counts_->size()))] += 1.0;
}

}  // namespace vk::prediction
