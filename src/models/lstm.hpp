// The recurrent sequence model: the four-gate cell, the network with its linear
// head, and the shared pieces (step records, row shaping, percentiles) that the
// engine in lstm_engine.hpp builds on. Plain C++; the binding layer turns the
// records into host tuples and lists only when the host asks for them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/fields.hpp"
#include "core/model_lock.hpp"
#include "core/pipeline_link.hpp"
#include "kernels/geometry.hpp"

namespace vk::lstm {

using Index = Eigen::Index;

// What the recurrent model reads of its owning pipeline (qvr, confidence_threshold).
using vk::PipelineLink;
using vk::PipelinePtr;

// Per-step records of one forward call, one row per step. xh holds the
// concatenation [x, h_prev] (so x and h_prev are its two column ranges).
struct StepCache {
    Mat xh;                                         // T x (I + H)
    Mat c_prev, f, i, g, o, c_new, tanh_c;          // T x H each
    Index steps() const { return xh.rows(); }
    void resize(Index T, Index I, Index H);
};

struct CellForward {
    Mat hs, cs;  // T x H
    StepCache cache;
};

struct CellGrads {
    Mat dW;  // 4H x (I + H)
    Vec db;  // 4H

    static constexpr auto fields() { return std::tuple{field("dW", &CellGrads::dW), field("db", &CellGrads::db)}; }
};

struct CellBackward {
    CellGrads grads;
    Mat dx;      // T x I
    Vec dh, dc;  // gradients at the states entering the first processed step
};

// Rows of an input sequence as the cell reads them: a 1-D sequence is T scalar
// steps, a 2-D one T rows; each row is cut or zero-extended to width I.
Mat sequence_rows(const NdArray& x_seq, Index I);

// Percentiles over all values, linear interpolation at (p/100)(n-1); any NaN
// makes every percentile NaN. `values` must not be empty.
std::vector<double> percentiles(std::vector<double> values, const std::vector<double>& ps);

class LSTMCell : public Lockable {
public:
    LSTMCell(std::int64_t input_size, std::int64_t hidden_size, std::int64_t seed);
    // The whole state in the system's binary form, and a new object from such
    // bytes (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<LSTMCell> load_bytes(std::string_view bytes);

    std::int64_t input_size;
    std::int64_t hidden_size;
    Mat W;   // 4H x (I + H), blocks forget, input, candidate, output
    Vec b;   // 4H
    Mat Wy;  // H x H, drawn at construction, unused by the cell's passes
    Vec by;  // H zeros
    // The model's own generator, seeded by `seed`. The network's head redraw,
    // the engine's dropout masks and its fit's shuffles draw from it, so one
    // seed reproduces a whole run and nothing reseeds a shared generator.
    std::mt19937_64 rng;

    Index I() const { return Index(input_size); }
    Index H() const { return Index(hidden_size); }

    // Step loop from h0/c0 (zeros when null); fills `out` (buffers reused).
    void forward(const Mat& rows, const Vec* h0, const Vec* c0, CellForward& out) const;
    // Back-propagation through the first T records (latest first).
    void backward(const Mat& dhs, const StepCache& cache, const Vec* dh_next, const Vec* dc_next, Index T,
                  CellBackward& out) const;
};

struct NetForward {
    Mat preds;  // T x O
    CellForward cell;
};

struct OutGrads {
    Mat dWy;  // O x H
    Vec dby;  // O
};

struct NetBackward {
    CellGrads cell;
    OutGrads out;
    Mat dx;
};

struct LossResult {
    double loss;
    Mat dpreds;
};

class LSTMNetwork : public Lockable {
public:
    LSTMNetwork(PipelinePtr pipeline, std::int64_t input_size, std::int64_t hidden_size, std::int64_t output_size,
                std::int64_t seed);
    // The whole state in the system's binary form, and a new object from such
    // bytes, with no pipeline (validated: ValueError for foreign, damaged or inconsistent bytes).
    std::string save_bytes() const;
    static std::shared_ptr<LSTMNetwork> load_bytes(std::string_view bytes);

    std::shared_ptr<LSTMCell> cell;
    std::shared_ptr<GeometricWeightShaping> weight_shaper;  // shapes the first head (O x H)
    std::shared_ptr<Mat> Wy;  // O x H once created; null until the first forward pass
    Vec by;                   // O
    PipelinePtr pipeline;
    bool trained = false;
    std::vector<double> grad_norm_history;

    Index O() const { return by.size(); }

    // Creates the head from x_seq when it does not exist yet (with the shape
    // check and repair); no-op otherwise.
    void ensure_head(const NdArray& x_seq);
    // Checks that an existing head fits the cell and output sizes.
    void check_head() const;

    // The forward pass (creating the head on first use). The caller holds the
    // network and its cell exclusively, or shared once the head exists.
    void forward(const NdArray& x_seq, NetForward& out);
    // The host's forward: takes the locks itself, shared once the head exists
    // (several run at once), exclusive for the pass that creates it.
    NetForward run_forward(const NdArray& x_seq);
    static LossResult loss_mse(const Mat& preds, const Vec& targets, double AMR);
    void backward(const Mat& dpreds, const Mat& hs, const StepCache& cache, NetBackward& out) const;
    // Global-norm clipped gradient step, in place on the four parameter arrays
    // and (when clipping) on the gradients. Returns false when the step was
    // skipped because the gradient norm was not finite.
    bool update(CellGrads& cg, OutGrads& og, double lr, double max_norm);
    // One training step on one sequence; AMR null asks the pipeline.
    double train_step(const NdArray& x_seq, const Vec& targets, double lr, std::optional<double> AMR,
                      bool log_grad_health, Mat* preds_out = nullptr);

private:
    NetForward scratch_f_;
    NetBackward scratch_b_;
};

// Global L2 norm of the four gradients.
double grad_norm(const CellGrads& cg, const OutGrads& og);

}  // namespace vk::lstm
