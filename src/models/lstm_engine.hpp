// The recurrent model's uncertainty layer: Monte-Carlo dropout (the passes of a
// report run side by side in blocks of columns, one product per block and time
// step, the blocks spread over the compute pool), gate uncertainty, residual
// and quantile calibration, prediction intervals, label bins and the fit.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/lstm.hpp"

namespace vk::lstm {

// Calibrated residual quantiles: confidence level -> (lower bias, upper bias),
// in insertion order.
using Quantiles = std::vector<std::pair<double, std::pair<double, double>>>;
using Range = std::pair<double, double>;

struct UncertaintyReport {
    Vec prediction, mc_mean, mc_std, mc_confidence, gate_uncertainty, interval_low, interval_high;
    std::optional<std::vector<double>> label_confidence;  // normalised shares in bin order
    double overall = 0.0;

    static constexpr auto fields() {
        using R = UncertaintyReport;
        return std::tuple{field("prediction", &R::prediction), field("mc_mean", &R::mc_mean),
                          field("mc_std", &R::mc_std), field("mc_confidence", &R::mc_confidence),
                          field("gate_uncertainty", &R::gate_uncertainty), field("interval_low", &R::interval_low),
                          field("interval_high", &R::interval_high), field("label_confidence", &R::label_confidence),
                          field("overall", &R::overall)};
    }
};

// Value ranges of derived label bins. kind says which labels the caller puts
// on them: two-value ranges take labels 0 and 1; the dominant-value branch
// names its first range "Base" and the others labels 1 .. n-1; the spread
// branch takes labels 0 .. n-1.
struct BinRanges {
    enum Kind { TwoValue, Dominant, Spread } kind;
    std::vector<Range> ranges;
};

struct FitOptions {
    std::int64_t epochs = 50;
    double lr = 0.005;
    std::int64_t print_every = 5;
    std::optional<std::string> class_index_warning;  // printed right after the banner
};

class LSTMEngine : public Lockable {
public:
    LSTMEngine(PipelinePtr pipeline, std::shared_ptr<LSTMNetwork> model, double dropout, std::int64_t n_samples);
    // The whole state in the system's binary form, and a new object from such
    // bytes, with no pipeline (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<LSTMEngine> load_bytes(std::string_view bytes);

    PipelinePtr pipeline;
    std::shared_ptr<LSTMNetwork> model;
    double dropout;
    std::int64_t n_samples;
    std::optional<double> residual_std;
    std::optional<double> residual_mean;
    std::optional<double> calibration_coverage;
    std::optional<std::int64_t> n_calibration_samples;
    std::optional<Quantiles> quantiles;

    // The engine's calls read its own settings (the caller holds the engine
    // shared, or exclusively where they write its calibration) and take the
    // network's and cell's locks themselves: exclusively where they draw from
    // the cell's generator or may create the head.
    //
    // S dropout passes over one sequence, run together: row s is pass s, one
    // prediction of the first output per time step (S x T). The masks are a
    // fixed function of the input and of each entry's (step, unit, pass).
    Mat mc_passes(const NdArray& x_seq, Index S);
    // Gate uncertainty per step from the forget and input gates of a forward cache.
    static Vec gate_uncertainty(const StepCache& cache, double AMR);
    Vec gate_uncertainty(const NdArray& x_seq, double AMR) const;

    void calibrate_residual(const std::vector<NdArray>& X_val, const std::vector<double>& y_val);
    void calibrate(const std::vector<NdArray>& X_val, const std::vector<double>& y_val);
    Range interval(double m, double confidence_level) const;

    static std::vector<double> label_shares(const Vec& samples, const std::vector<Range>& bounds);
    static BinRanges derive_bins(const std::vector<double>& y, std::int64_t n_bins,
                                 const std::optional<Range>& value_range, bool value_range_truthy);
    // The labels the ranges of derived bins get when the caller names none, in range order.
    static std::vector<std::string> default_bin_labels(const BinRanges& b, std::int64_t n_bins);

    UncertaintyReport predict(const NdArray& x_seq, const std::vector<Range>* label_bins, double confidence_level);

    // X: samples along the first axis; Y: one target row per sample.
    void fit_stm(const NdArray& X, const std::vector<Vec>& Y, const FitOptions& opt);

    // Pass-count search on `engine` (not this one).
    static std::int64_t optimal_samples(LSTMEngine& engine, const NdArray& x_seq, double tolerance,
                                        std::int64_t max_n);

    static void architectural_summary(const LSTMNetwork& model);

    // The network, then its cell: the locks the engine's calls take after its own.
    std::vector<LockSet::Level> parts() const;

private:
    double last_prediction(const NdArray& x);
    PipelineLink& pipe() const;
};

// Sample j of an array whose first axis runs over samples.
NdArray sample_of(const NdArray& X, Index j);

}  // namespace vk::lstm
