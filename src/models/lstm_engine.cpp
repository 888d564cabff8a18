#include "models/lstm_engine.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/accel_kernels.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "core/simd.hpp"
#include "kernels/activations.hpp"
#include "kernels/elementwise.hpp"
#include "kernels/pool.hpp"
#include "kernels/vmath.hpp"

namespace vk::lstm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double squash(double qvr) { return 1.0 / (1.0 + std::exp(-qvr)); }

std::uint64_t splitmix64(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The key of the dropout masks of one input: its sequence rows (as the cell
// reads them) folded entry by entry. The passes over an input, and every
// answer built on their spread, depend on that input alone: not on how many
// passes ran before, on another thread, or before a restart.
std::uint64_t input_key(const Mat& rows) {
    std::uint64_t k = splitmix64((std::uint64_t(rows.rows()) << 32) ^ std::uint64_t(rows.cols()));
    for (Index i = 0; i < rows.size(); ++i) {
        const double v = rows.data()[i] + 0.0;  // -0.0 reads as 0.0
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        k = splitmix64(k ^ bits);
    }
    return k;
}

// The gate non-linearities of the dropout passes, on contiguous blocks, N
// doubles at a time through GCC/Clang vector extensions. The exponential uses
// range reduction by ln 2 (Cody-Waite) and a degree-13 Taylor polynomial on
// |r| <= ln2/2 (a few ulp); its argument is kept within [-708, 709] by the clips.
// (-Wpsabi: the vector types never cross a call boundary, so ABI notes do not apply.)
#pragma GCC diagnostic ignored "-Wpsabi"
template <int N> struct Lanes {
    typedef double D __attribute__((vector_size(8 * N)));
    typedef long long I __attribute__((vector_size(8 * N)));
};

template <int N> inline typename Lanes<N>::D vexp(typename Lanes<N>::D x) {
    return vmath::exp_core<typename Lanes<N>::D, typename Lanes<N>::I>(x);
}

enum class Fn { Sigmoid, Tanh };

// In place on n contiguous doubles: the logistic with its argument clipped to
// [-500, 500], or the hyperbolic tangent as 2 / (1 + e^(-2x)) - 1.
template <int N, Fn F> inline void apply(double* p, Index n) {
    using D = typename Lanes<N>::D;
    auto f = [](D v) {
        if constexpr (F == Fn::Sigmoid) {
            v = v < -500.0 ? -500.0 : v;
            v = v > 500.0 ? 500.0 : v;
            return 1.0 / (1.0 + vexp<N>(-v));
        } else {
            v = v < -40.0 ? -40.0 : v;
            v = v > 40.0 ? 40.0 : v;
            return 2.0 / (1.0 + vexp<N>(-2.0 * v)) - 1.0;
        }
    };
    Index k = 0;
    for (; k + N <= n; k += N) {
        D v;
        std::memcpy(&v, p + k, sizeof v);
        v = f(v);
        std::memcpy(p + k, &v, sizeof v);
    }
    if (k < n) {
        D v = {};
        std::memcpy(&v, p + k, sizeof(double) * std::size_t(n - k));
        v = f(v);
        std::memcpy(p + k, &v, sizeof(double) * std::size_t(n - k));
    }
}

// apply() on U vectors at a time, each operation done for all U before the
// next, so the U long dependency chains of the exponential interleave instead
// of waiting on each other. Every entry goes through the same operations as in
// apply() (the exponential written out as in vmath::exp_core); the last
// n % (U N) entries go through apply(). The divisions of a group run while the
// next group's polynomial does, one after each of its steps: a division holds
// the issue of the multiply-adds for a while, and a group's divisions issued
// back to back would leave the multiply-adds waiting at every group's end. A
// group's denominators wait in its own place in p meanwhile.
#define VK_EACH _Pragma("GCC unroll 16") for (int u = 0; u < U; ++u)
template <int N, int U, Fn F> inline void apply_wide(double* p, Index n) {
    static_assert(U <= 12, "one division after each of the polynomial's 12 steps");
    using D = typename Lanes<N>::D;
    using I = typename Lanes<N>::I;
    const double magic = 6755399441055744.0;
    const long long mbits = __builtin_bit_cast(long long, magic);
    constexpr double coef[12] = {1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
                                 1.0 / 5040.0,     1.0 / 720.0,     1.0 / 120.0,    1.0 / 24.0,
                                 1.0 / 6.0,        0.5,             1.0,            1.0};
    // The clips as one maximum and one minimum: vmaxpd(lo, v) is
    // lo > v ? lo : v, which is v < lo ? lo : v, NaN kept, and likewise
    // vminpd(hi, v) (written out: the compiler keeps the select as a
    // compare and a blend).
    constexpr double lim = F == Fn::Sigmoid ? 500.0 : 40.0;
    const D lo = D{} - lim, hi = D{} + lim;
    double* prev = nullptr;  // the group whose divisions are pending
    auto divide = [&](int u) {
        D d;
        std::memcpy(&d, prev + u * N, sizeof(D));
        if constexpr (F == Fn::Sigmoid)
            d = 1.0 / d;
        else
            d = 2.0 / d - 1.0;
        std::memcpy(prev + u * N, &d, sizeof(D));
    };
    Index k0 = 0;
    for (; k0 + N * U <= n; k0 += N * U) {
        D v[U], x[U], t[U], r[U], q[U];
        VK_EACH std::memcpy(&v[u], p + k0 + u * N, sizeof(D));
        VK_EACH {
            asm("vmaxpd %1, %2, %0" : "=v"(v[u]) : "v"(v[u]), "v"(lo));
            asm("vminpd %1, %2, %0" : "=v"(v[u]) : "v"(v[u]), "v"(hi));
            // -2v as -(v + v): the same value, by an addition rather than a multiplication.
            if constexpr (F == Fn::Sigmoid)
                x[u] = -v[u];
            else
                x[u] = -(v[u] + v[u]);
        }
        VK_EACH t[u] = x[u] * 1.4426950408889634 + magic;
        VK_EACH {
            const D kk = t[u] - magic;
            r[u] = x[u] - kk * 0.693145751953125 - kk * 1.42860682030941723212e-6;
        }
        VK_EACH q[u] = r[u] * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
#pragma GCC unroll 12
        for (int s = 0; s < 12; ++s) {
            VK_EACH q[u] = q[u] * r[u] + coef[s];
            if (prev && s < U) divide(s);
        }
        VK_EACH {
            const I scale = (__builtin_bit_cast(I, t[u]) - mbits + 1023) << 52;
            const D d = q[u] * __builtin_bit_cast(D, scale) + 1.0;
            std::memcpy(p + k0 + u * N, &d, sizeof(D));
        }
        prev = p + k0;
    }
    if (prev)
        for (int u = 0; u < U; ++u) divide(u);
    apply<N, F>(p + k0, n - k0);
}
#undef VK_EACH

// One step of all passes: z holds the pre-activation blocks f, i, g, o of n
// entries each; c and h (n each) become the new cell and masked hidden states.
// The dropout passes do not clip the cell state.
template <int N>
inline void step_impl(double* z, double* c, double* h, const double* m, Index n) {
    apply<N, Fn::Sigmoid>(z, 2 * n);
    apply<N, Fn::Tanh>(z + 2 * n, n);
    apply<N, Fn::Sigmoid>(z + 3 * n, n);
    for (Index k = 0; k < n; ++k) c[k] = z[k] * c[k] + z[n + k] * z[2 * n + k];
    std::memcpy(h, c, sizeof(double) * std::size_t(n));
    apply<N, Fn::Tanh>(h, n);
    for (Index k = 0; k < n; ++k) h[k] *= z[3 * n + k] * m[k];
}

void step_base(double* z, double* c, double* h, const double* m, Index n) { step_impl<2>(z, c, h, m, n); }

using simd::has_v3;
using simd::has_v4;

#if VK_X86_DISPATCH
// One step of the passes in columns [s0, s0 + B) of the state (H x S, row-major,
// one column per pass): z (4H x B, row-major, scratch) = x + Wh * h, then the
// gates, the new cell state and the masked hidden state, with m the block's
// mask (H x B). The product runs in tiles of 4 rows by V N passes kept in
// registers (4 V accumulators: 8 fill the fused multiply-add pipes at the
// AVX-512 level, the AVX2 level takes 12 to keep them busy), every entry summed from x along K in order (fused multiply-add);
// the last B % (V N) passes go through the same tile on a copy of their columns
// padded with zeros (pad: K x V N, at most K x 16), so each pass gets the same bits whatever
// block it falls in and whatever the vector width. The gates run A vectors at
// a time (apply_wide). zero_h says h is +0 throughout (before the first step).
template <int N, int A, int V>
inline void block_step(const double* __restrict W, const double* __restrict x, double* __restrict h,
                       double* __restrict c, const double* __restrict m, double* __restrict z,
                       double* __restrict pad, Index H, Index S, Index s0, Index B, bool zero_h) {
    using D = typename Lanes<N>::D;
    constexpr Index C = V * N;
    const Index R = 4 * H, K = H;
    auto tile = [&](Index r, const double* hp, Index hs, double* out, Index cols) {
        const double* w[4] = {W + r * K, W + (r + 1) * K, W + (r + 2) * K, W + (r + 3) * K};
        D a[4][V];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            D xq;
            for (int l = 0; l < N; ++l) xq[l] = x[r + q];
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) a[q][v] = xq;
        }
        for (Index j = 0; j < K; ++j, hp += hs) {
            D hv[V];
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) std::memcpy(&hv[v], hp + v * N, sizeof(D));
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                const double wq = w[q][j];
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v) a[q][v] += wq * hv[v];
            }
        }
        if (cols == C) {
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q)
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v) std::memcpy(out + q * B + v * N, &a[q][v], sizeof(D));
            return;
        }
        alignas(64) double t[4][C];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q)
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) std::memcpy(&t[q][v * N], &a[q][v], sizeof(D));
        for (Index q = 0; q < 4; ++q) std::memcpy(out + q * B, t[q], static_cast<std::size_t>(cols) * sizeof(double));
    };
    double* hb = h + s0;
    double* cb = c + s0;
    const Index full = B - B % C, rest = B - full;
    if (zero_h) {
        // Every term w * (+0) is a zero the sum starting from x leaves as it is
        // (the caller checks that W is finite and x holds no zero).
        for (Index r = 0; r < R; ++r) std::fill(z + r * B, z + r * B + B, x[r]);
    } else {
        if (rest) {
            for (Index j = 0; j < K; ++j) {
                std::memcpy(pad + j * C, hb + j * S + full, static_cast<std::size_t>(rest) * sizeof(double));
                std::fill(pad + j * C + rest, pad + j * C + C, 0.0);
            }
        }
        for (Index r = 0; r < R; r += 4) {
            for (Index s = 0; s < full; s += C) tile(r, hb + s, S, z + r * B + s, C);
            if (rest) tile(r, pad, C, z + r * B + full, rest);
        }
    }
    const Index n = H * B;
    apply_wide<N, A, Fn::Sigmoid>(z, 2 * n);
    apply_wide<N, A, Fn::Tanh>(z + 2 * n, n);
    apply_wide<N, A, Fn::Sigmoid>(z + 3 * n, n);
    // The new cell state, and its tanh in place of the spent forget gates.
    for (Index j = 0; j < H; ++j) {
        double *zf = z + j * B, *cj = cb + j * S;
        const double *zi = zf + n, *zg = zi + n;
        for (Index k = 0; k < B; ++k) zf[k] = cj[k] = zf[k] * cj[k] + zi[k] * zg[k];
    }
    apply_wide<N, A, Fn::Tanh>(z, n);
    for (Index j = 0; j < H; ++j) {
        const double *tc = z + j * B, *zo = tc + 3 * n, *mj = m + j * B;
        double* hj = hb + j * S;
        for (Index k = 0; k < B; ++k) hj[k] = tc[k] * (zo[k] * mj[k]);
    }
}

VK_TARGET_V3 void block_step_v3(const double* W, const double* x, double* h, double* c, const double* m, double* z,
                                double* pad, Index H, Index S, Index s0, Index B, bool zero_h) {
    block_step<4, 8, 3>(W, x, h, c, m, z, pad, H, S, s0, B, zero_h);
}
VK_TARGET_V4 void block_step_v4(const double* W, const double* x, double* h, double* c, const double* m, double* z,
                                double* pad, Index H, Index S, Index s0, Index B, bool zero_h) {
    block_step<8, 8, 2>(W, x, h, c, m, z, pad, H, S, s0, B, zero_h);
}
#endif

// z = Wh * h + x (broadcast along each row).
void gate_product(const Mat& Wh, const Mat& h, const double* x, Mat& z) {
    z.noalias() = Wh * h;
    z.colwise() += Eigen::Map<const Vec>(x, Wh.rows());
}

double mean_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? kNaN : s / double(v.size());
}

double pop_std(const std::vector<double>& v) {
    double m = mean_of(v), s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return v.empty() ? kNaN : std::sqrt(s / double(v.size()));
}

// Python's round() of a float to an integer: halves go to the even neighbour.
std::int64_t round_half_even(double x) { return std::int64_t(std::nearbyint(x)); }

std::vector<double> linspace100(std::int64_t n) {
    std::vector<double> out(std::size_t(std::max<std::int64_t>(n, 0)));
    if (n == 1) out[0] = 0.0;
    if (n > 1) {
        double step = 100.0 / double(n - 1);
        for (std::int64_t j = 0; j < n; ++j) out[std::size_t(j)] = double(j) * step;
        out.back() = 100.0;
    }
    return out;
}

}  // namespace

NdArray sample_of(const NdArray& X, Index j) {
    if (X.ndim() == 0) throw TypeError("len() of unsized object");
    if (j < 0 || j >= X.shape[0]) throw IndexError("index " + std::to_string(j) + " is out of bounds for axis 0");
    NdArray s;
    s.shape.assign(X.shape.begin() + 1, X.shape.end());
    std::size_t n = NdArray::count(s.shape);
    s.data.assign(X.data.begin() + std::ptrdiff_t(j * n), X.data.begin() + std::ptrdiff_t((j + 1) * n));
    return s;
}

LSTMEngine::LSTMEngine(PipelinePtr p, std::shared_ptr<LSTMNetwork> m, double d, std::int64_t n)
    : pipeline(std::move(p)), model(std::move(m)), dropout(d), n_samples(n) {}

std::vector<LockSet::Level> LSTMEngine::parts() const {
    return {{model.get()}, {model ? model->cell.get() : nullptr}};
}

PipelineLink& LSTMEngine::pipe() const {
    if (!pipeline) throw AttributeError("'NoneType' object has no attribute 'QVR_Encoder'");
    return *pipeline;
}

// ---------------------------------------------------------------- Monte-Carlo passes

Mat LSTMEngine::mc_passes(const NdArray& x_seq, Index S) {
    LockSet lk(parts(), LockSet::Exclusive);  // a first pass may set the network's head
    LSTMNetwork& net = *model;
    LSTMCell& c = *net.cell;
    const Index I = c.I(), H = c.H();
    const double p = dropout;
    if (1.0 - p == 0.0) throw ValueError("float division by zero");
    Mat rows = sequence_rows(x_seq, I);
    net.ensure_head(x_seq);
    net.check_head();
    if (net.O() < 1) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    const Index T = rows.rows();
    const double inv_keep = 1.0 / (1.0 - p) + 1e-5;
    // Input part of each step's pre-activations, one row per step.
    Mat xz(T, 4 * H);
    xz.noalias() = rows * c.W.leftCols(I).transpose();
    xz.rowwise() += c.b.transpose();
    const Mat Wh = c.W.rightCols(H);
    const RowVec wy = net.Wy->row(0);
    const double by0 = net.by[0];
    // States of all S passes side by side: one column per pass.
    Mat h = Mat::Zero(H, S), cs = Mat::Zero(H, S);
    Mat out(S, T);
    // The masks come from a counter-based stream keyed by the input itself: the
    // same input gets the same masks at every call, and the draws of a step are
    // computed side by side instead of one after another.
    const std::uint64_t key = input_key(rows);
    // A unit survives when its uniform draw k * 2^-53 exceeds p, that is when the
    // 53-bit integer k exceeds floor(p * 2^53): the same test without a division.
    const bool all_drop = !(p < 1.0);  // also for NaN
    const std::int64_t thr = p < 0.0 ? -1 : all_drop ? 0 : std::int64_t(std::floor(p * 0x1.0p53));
    const Index HS = H * S;
    const std::int64_t cut = all_drop ? std::numeric_limits<std::int64_t>::max() : thr;
#if VK_X86_DISPATCH
    if (has_v3()) {
        // The passes in blocks of columns, each block's step done whole (product,
        // gates, mask, prediction) while its columns sit in the near cache; the
        // blocks of a step spread over the compute pool. A pass gets the same
        // bits in any block: every block is at least kBlock wide (the last takes
        // the remainder) unless S itself is smaller.
        // The width is a whole number of the product's tiles: 2 x 16 passes at
        // the AVX-512 level, 3 x 12 at the AVX2 level.
        const bool v4 = has_v4();
        const Index kBlock = v4 ? 32 : 36;
        const Index nb = S == 0 ? 0 : std::max<Index>(1, S / kBlock);
        const Index widest = nb <= 1 ? S : S - (nb - 1) * kBlock;
        // Per block: gate scratch (4H x widest), mask (H x widest), tail pad (H x 16).
        const Index per = 5 * H * widest + 16 * H;
        std::vector<double> scratch(std::size_t(nb * per));
        const bool wh_finite = Wh.allFinite();
        for (Index t = 0; t < T; ++t) {
            check_interrupt();  // the passes touch only their own state
            const double* xr = xz.row(t).data();
            // The state is +0 before the first step: its product only adds zeros,
            // which leave each sum at x unless W holds an infinity or NaN (a NaN
            // term) or x a zero (whose sign the terms can change).
            const bool zero_h = t == 0 && wh_finite && std::none_of(xr, xr + 4 * H, [](double v) { return v == 0.0; });
            pool::for_each(nb, [&](std::ptrdiff_t b) {
                const Index s0 = Index(b) * kBlock, B = b == nb - 1 ? S - s0 : kBlock;
                double* zb = scratch.data() + b * per;
                double* mb = zb + 4 * H * widest;
                double* pad = mb + H * widest;
                // The mask entries of the block's columns: the stream is indexed by
                // (step, unit, pass), so a block draws its own part of the step's draw.
                for (Index j = 0; j < H; ++j)
                    ew::dropout_mask(mb + j * B, B, key, std::uint64_t(t) * std::uint64_t(HS) + std::uint64_t(j * S + s0),
                                     cut, inv_keep);
                if (v4)
                    block_step_v4(Wh.data(), xr, h.data(), cs.data(), mb, zb, pad, H, S, s0, B, zero_h);
                else
                    block_step_v3(Wh.data(), xr, h.data(), cs.data(), mb, zb, pad, H, S, s0, B, zero_h);
                auto o = out.col(t).segment(s0, B);
                o.noalias() = (wy * h.middleCols(s0, B)).transpose();
                o.array() += by0;
            });
        }
        return out;
    }
#endif
    Mat z(4 * H, S);
    Vec mask(HS);
    double* mp = mask.data();
    for (Index t = 0; t < T; ++t) {
        check_interrupt();  // the passes touch only their own state
        // One mask draw per step for all passes, in (unit, pass) order.
        ew::dropout_mask(mp, HS, key, std::uint64_t(t) * std::uint64_t(HS), cut, inv_keep);
        gate_product(Wh, h, xz.row(t).data(), z);
        step_base(z.data(), cs.data(), h.data(), mp, HS);
        out.col(t).noalias() = (wy * h).transpose();
        out.col(t).array() += by0;
    }
    return out;
}

Vec LSTMEngine::gate_uncertainty(const StepCache& k, double AMR) {
    const Index T = k.steps();
    if (T == 0) return Vec::Zero(1);
    const double scale = 1.0 - AMR;
    Vec out(T);
    const double H = double(k.f.cols());
    for (Index t = 0; t < T; ++t) {
        double fi = 1.0 - k.f.row(t).sum() / H;
        double ia = k.i.row(t).sum() / double(k.i.cols());
        double v = scale * (fi + ia);
        out[t] = std::isnan(v) ? v : std::clamp(v, 0.0, 1.0);
    }
    return out;
}

namespace {

// The forget- and input-gate rows of the accelerated cell kernel's step records
// over x_seq as given. The kernel gets copies of the weights, taken under the
// cell's lock, and runs without it.
StepCache kernel_gate_records(const LSTMCell& cell, const NdArray& x_seq) {
    NdArray W, b;
    {
        LockSet lk({&cell}, LockSet::Shared);
        W = NdArray::from(cell.W);
        b = NdArray({cell.b.size()});
        std::copy(cell.b.data(), cell.b.data() + cell.b.size(), b.data.begin());
    }
    const char* kernel = "optimized_lstm_cell_forward";
    accel::KResult r = accel::call(kernel, {&x_seq, &W, &b, cell.input_size, cell.hidden_size});
    if (r.arrays.size() + (r.records ? 1 : 0) != 3 || r.scalar)
        throw ValueError(std::string("expected 3 values to unpack from ") + kernel);
    if (!r.records) throw ValueError(std::string(kernel) + " returned no list of step records");
    const auto& recs = *r.records;
    StepCache k;
    const Index T = Index(recs.size());
    if (T == 0) return k;
    auto width = [&](std::size_t part) {
        if (recs[0].size() <= part)
            throw ValueError(std::string(kernel) + " returned a step record of " + std::to_string(recs[0].size()) +
                             " values; the gates are its 4th and 5th");
        return Index(recs[0][part].size());
    };
    k.xh.resize(T, 0);
    k.f.resize(T, width(3));
    k.i.resize(T, width(4));
    auto gate_row = [&](Mat& m, Index t, std::size_t part, const char* what) {
        const auto& rec = recs[std::size_t(t)];
        if (rec.size() <= part || Index(rec[part].size()) != m.cols())
            throw ValueError(std::string(what) + " must hold " + std::to_string(m.cols()) + " values");
        std::copy(rec[part].data.begin(), rec[part].data.end(), m.row(t).data());
    };
    for (Index t = 0; t < T; ++t) {
        gate_row(k.f, t, 3, "forget gate");
        gate_row(k.i, t, 4, "input gate");
    }
    return k;
}

}  // namespace

Vec LSTMEngine::gate_uncertainty(const NdArray& x_seq, double AMR) const {
    if (accel::available()) return gate_uncertainty(kernel_gate_records(*model->cell, x_seq), AMR);
    LockSet lk({model->cell.get()}, LockSet::Shared);
    CellForward cf;
    model->cell->forward(sequence_rows(x_seq, model->cell->I()), nullptr, nullptr, cf);
    return gate_uncertainty(cf.cache, AMR);
}

// ---------------------------------------------------------------- calibration

double LSTMEngine::last_prediction(const NdArray& x) {
    NetForward f;
    model->forward(x, f);
    if (f.preds.rows() == 0 || f.preds.cols() == 0)
        throw IndexError("index 0 is out of bounds: the network gave no prediction for a sample");
    return f.preds(f.preds.rows() - 1, 0);
}

void LSTMEngine::calibrate_residual(const std::vector<NdArray>& X, const std::vector<double>& y) {
    LockSet lk(parts(), LockSet::Exclusive);
    const std::size_t n = X.size();
    if (n == 0) {
        residual_mean = 0.0;
        residual_std = 1.0;
        return;
    }
    if (y.size() < n) throw IndexError("list index out of range: fewer targets than validation inputs");
    std::vector<double> errors(n);
    for (std::size_t j = 0; j < n; ++j) errors[j] = std::abs(last_prediction(X[j]) - y[j]);
    auto q = percentiles(errors, {25.0, 75.0});
    const double iqr = q[1] - q[0], lo = q[0] - 1.5 * iqr, hi = q[1] + 1.5 * iqr;
    std::vector<double> clean;
    std::size_t inside = 0;
    for (double e : errors)
        if (e >= lo && e <= hi) {
            clean.push_back(e);
            ++inside;
        }
    if (clean.empty()) clean = errors;
    residual_mean = mean_of(clean);
    double sd = pop_std(clean);
    if (1e-6 > sd) sd = 1e-6;
    residual_std = sd;
    if (n < 20) {
        if (0.1 > *residual_std) residual_std = 0.1;
        io::print("[!] Small val set (" + pyfmt::format(std::int64_t(n), "") + " samples) — flooring σ to 0.1");
    }
    calibration_coverage = double(inside) / double(n);
    n_calibration_samples = std::int64_t(n);
    io::print("[=] Calibrated: residual μ=" + pyfmt::format(*residual_mean, ".4f") + " σ=" +
              pyfmt::format(*residual_std, ".4f") + " coverage=" + pyfmt::format(*calibration_coverage, ".1%") +
              " n=" + pyfmt::format(*n_calibration_samples, ""));
}

void LSTMEngine::calibrate(const std::vector<NdArray>& X, const std::vector<double>& y) {
    LockSet lk(parts(), LockSet::Exclusive);
    const std::size_t n = X.size();
    if (n == 0) {
        residual_mean = 0.0;
        residual_std = 1.0;
        quantiles = Quantiles{};
        return;
    }
    if (y.size() < n) throw IndexError("list index out of range: fewer targets than validation inputs");
    std::vector<double> res(n);
    for (std::size_t j = 0; j < n; ++j) res[j] = last_prediction(X[j]) - y[j];
    residual_mean = mean_of(res);
    double sd = pop_std(res);
    if (1e-6 > sd) sd = 1e-6;
    residual_std = sd;
    const std::string ns = pyfmt::format(std::int64_t(n), "");
    if (n < 20) {
        auto p = percentiles(res, {10.0, 90.0});
        Range r{p[0], p[1]};
        quantiles = Quantiles{{0.9, r}, {0.95, r}, {0.99, r}};
        io::print("[!] n=" + ns + " too small for tail quantiles — using 10th/90th for all intervals");
        if (0.1 > *residual_std) residual_std = 0.1;
    } else if (n < 50) {
        auto p = percentiles(res, {2.5, 5.0, 95.0, 97.5});
        quantiles = Quantiles{{0.9, {p[1], p[2]}}, {0.95, {p[0], p[3]}}, {0.99, {p[0], p[3]}}};
        io::print("[!] n=" + ns + " insufficient for 99% interval — using 95% as proxy");
    } else {
        auto p = percentiles(res, {0.5, 2.5, 5.0, 95.0, 97.5, 99.5});
        quantiles = Quantiles{{0.9, {p[2], p[3]}}, {0.95, {p[1], p[4]}}, {0.99, {p[0], p[5]}}};
    }
    const Range& q90 = quantiles->front().second;
    io::print("[=] Calibrated: μ=" + pyfmt::format(*residual_mean, ".4f") + " σ=" +
              pyfmt::format(*residual_std, ".4f") + " n=" + ns + " 90%=[" + pyfmt::format(q90.first, ".4f") + ", " +
              pyfmt::format(q90.second, ".4f") + "]");
}

Range LSTMEngine::interval(double m, double level) const {
    if (!quantiles) throw AttributeError(
            "'LSTMEngine' object has no attribute 'quantiles': prediction intervals need calibrate(X_val, Y_val) "
            "first (fit_stm calibrates only the residual spread)");
    const Quantiles& q = *quantiles;
    const Range* pair = nullptr;
    for (const auto& kv : q)
        if (kv.first == level) pair = &kv.second;
    if (!pair) {
        if (q.empty()) {
            if (!residual_std) throw TypeError("unsupported operand type(s) for -: 'float' and 'NoneType': residual_std is None, "
                                              "the engine is not calibrated (run fit_stm or calibrate first)");
            return {m - *residual_std, m + *residual_std};
        }
        std::vector<std::size_t> order(q.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return q[a].first < q[b].first; });
        std::size_t best = order[0];
        for (std::size_t k : order)
            if (std::abs(q[k].first - level) < std::abs(q[best].first - level)) best = k;
        io::print("[!] Confidence level not found, using closest: " + pyfmt::repr(q[best].first));
        pair = &q[best].second;
    }
    // The biases are quantiles of (prediction - target), so the target lies in
    // [m - upper, m - lower].
    double low = m - pair->second, high = m - pair->first;
    if (low > high) std::swap(low, high);
    return {low, high};
}

// ---------------------------------------------------------------- label bins

std::vector<double> LSTMEngine::label_shares(const Vec& s, const std::vector<Range>& bounds) {
    const Index n = s.size();
    std::vector<double> out(bounds.size(), 0.0);
    if (n == 0) return out;
    if (bounds.empty()) throw IndexError("too many indices for array: label_bins holds no label");
    for (std::size_t j = 0; j < bounds.size(); ++j) {
        std::int64_t hits = 0;
        for (Index k = 0; k < n; ++k) hits += (bounds[j].first <= s[k] && s[k] < bounds[j].second);
        out[j] = double(hits) / double(n);
    }
    return out;
}

BinRanges LSTMEngine::derive_bins(const std::vector<double>& y, std::int64_t n_bins,
                                  const std::optional<Range>& value_range, bool value_range_truthy) {
    std::vector<double> uniq = y;
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    if (uniq.empty()) throw IndexError("index 0 is out of bounds for axis 0 with size 0: y_values is empty");
    if (uniq.size() <= 2) {
        // Two contiguous ranges split at the midpoint, so continuous predictions
        // between the two values still land in a bin.
        double u0 = uniq.front(), u1 = uniq.back(), mid = 0.5 * (u0 + u1);
        return {BinRanges::TwoValue, {{u0 - 1e-6, mid}, {mid, u1 + 1e-6}}};
    }
    const double dominant = percentiles(y, {50.0})[0];
    std::size_t eq = 0;
    for (double v : y) eq += (v == dominant);
    const double dominant_frac = double(eq) / double(y.size());
    const double ymin = uniq.front();
    auto top_edge = [&](double B) {
        if (value_range) return value_range->second;
        double span = B - ymin;
        return B + std::max(0.1 * span, 1e-3);
    };
    BinRanges out;
    if (dominant_frac > 0.5) {
        out.kind = BinRanges::Dominant;
        std::vector<double> rest;
        for (double v : y)
            if (v != dominant) rest.push_back(v);
        auto b = percentiles(rest, linspace100(n_bins));
        if (b.empty()) throw IndexError("index 0 is out of bounds for axis 0 with size 0: n_bins must be positive");
        double base_lo = value_range_truthy && value_range ? value_range->first : -1e-6;
        out.ranges.push_back({base_lo, b[0]});
        for (std::int64_t i = 0; i + 1 < n_bins; ++i) {
            double hi = i < n_bins - 2 ? b[std::size_t(i + 1)] : top_edge(b[std::size_t(i + 1)]);
            out.ranges.push_back({b[std::size_t(i)], hi});
        }
        return out;
    }
    out.kind = BinRanges::Spread;
    auto b = percentiles(y, linspace100(n_bins + 1));
    for (std::int64_t i = 0; i < n_bins; ++i) {
        double hi = i < n_bins - 1 ? b[std::size_t(i + 1)] : top_edge(b[std::size_t(i + 1)]);
        out.ranges.push_back({b[std::size_t(i)], hi});
    }
    return out;
}

std::vector<std::string> LSTMEngine::default_bin_labels(const BinRanges& b, std::int64_t n_bins) {
    std::vector<std::string> out;
    switch (b.kind) {
        case BinRanges::TwoValue: return {"Negative", "Positive"};
        case BinRanges::Dominant:
            out.push_back("Base");
            for (std::int64_t i = 1; i < n_bins; ++i) out.push_back("Level_" + std::to_string(i));
            return out;
        case BinRanges::Spread:
            for (std::int64_t i = 1; i <= n_bins; ++i) out.push_back("Level_" + std::to_string(i));
            return out;
    }
    return out;
}

// ---------------------------------------------------------------- report

UncertaintyReport LSTMEngine::predict(const NdArray& x_seq, const std::vector<Range>* bins, double level) {
    LockSet lk(parts(), LockSet::Exclusive);
    UncertaintyReport r;
    NetForward f;
    model->forward(x_seq, f);
    double AMR = squash(pipe().qvr(x_seq));
    if (f.preds.cols() < 1) throw IndexError("index 0 is out of bounds for axis 1 with size 0");
    r.prediction = f.preds.col(0);
    if (std::isnan(AMR) || std::isinf(AMR) || AMR <= 1e-10) AMR = pipe().confidence_threshold() + 1e-5;
    if (n_samples < 1) throw ValueError("need at least one array to stack");
    const Index S = Index(n_samples);
    Mat samples = mc_passes(x_seq, S);
    const Index T = samples.cols();
    r.mc_mean = samples.colwise().mean().transpose();
    r.mc_std.resize(T);
    for (Index t = 0; t < T; ++t)
        r.mc_std[t] = std::sqrt((samples.col(t).array() - r.mc_mean[t]).square().sum() / double(S));
    if (!residual_std) throw TypeError("unsupported operand type(s) for +: 'NoneType' and 'float': residual_std is None, "
                                         "the engine is not calibrated (run fit_stm or calibrate first)");
    r.mc_confidence = (-(r.mc_std.array() / (*residual_std + 1e-8))).exp().matrix();
    // The deterministic pass above ran the same cell on the same input.
    r.gate_uncertainty = gate_uncertainty(f.cell.cache, AMR);
    r.interval_low.resize(T);
    r.interval_high.resize(T);
    for (Index t = 0; t < T; ++t) {
        Range iv = interval(r.mc_mean[t], level);
        r.interval_low[t] = iv.first;
        r.interval_high[t] = iv.second;
    }
    if (T == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0: x_seq has no time step");
    if (bins) {
        auto shares = label_shares(samples.col(T - 1), *bins);
        double total = std::accumulate(shares.begin(), shares.end(), 0.0) + 1e-8;
        for (double& s : shares) s /= total;
        r.label_confidence = std::move(shares);
    }
    const double gate_stability = 1.0 - r.gate_uncertainty[r.gate_uncertainty.size() - 1];
    double overall = (1.0 - AMR) * r.mc_confidence[T - 1] + pipe().confidence_threshold() * gate_stability;
    // A confidence: kept within [0, 1] (NaN stays NaN).
    r.overall = std::isnan(overall) ? overall : std::clamp(overall, 0.0, 1.0);
    return r;
}

// ---------------------------------------------------------------- fit

void LSTMEngine::fit_stm(const NdArray& X, const std::vector<Vec>& Y, const FitOptions& opt) {
    LockSet lk(parts(), LockSet::Exclusive);
    io::print("[= =] Training LSTM with confidence layers (MC dropout + gate uncertainty + prediction intervals)");
    LSTMNetwork& net = *model;
    if (opt.class_index_warning) io::print(*opt.class_index_warning);
    const double QVR = pipe().qvr(X);
    const double AMR = squash(QVR);
    // The share of samples that train; the rest validate.
    const double split_ratio = 0.8;
    const std::int64_t n = X.ndim() == 0 ? throw TypeError("len() of unsized object") : std::int64_t(X.shape[0]);
    std::int64_t n_train;
    const std::string ns = pyfmt::format(n, "");
    if (n < 2) {
        io::print("[⚠️] fit_stm: only " + ns +
                  " sample(s) — cannot create a validation split, training on all data, validation will be skipped");
        n_train = n;
    } else {
        n_train = round_half_even(split_ratio * double(n));
        n_train = std::max<std::int64_t>(1, std::min(n_train, n - 1));
    }
    if (std::int64_t(Y.size()) < n_train) throw IndexError("index out of range: fewer targets than samples");
    const std::int64_t n_val = n - n_train;
    if (n_val <= 0)
        io::print("[⚠️] fit_stm: no validation samples remain after split — skipping validation loss reporting this run");
    std::vector<NdArray> X_te;
    std::vector<double> y_te;
    std::vector<Vec> Y_te;
    for (std::int64_t j = n_train; j < n; ++j) {
        X_te.push_back(sample_of(X, j));
        if (j >= std::int64_t(Y.size())) throw IndexError("index out of range: fewer targets than samples");
        Y_te.push_back(Y[std::size_t(j)]);
    }
    std::vector<std::int64_t> idx(static_cast<std::size_t>(n_train));
    std::iota(idx.begin(), idx.end(), 0);
    double val_loss = 0.0;
    const bool not_allowed = AMR < 0.0 || AMR > 1.0 || !std::isfinite(AMR) || n < 2;
    if (not_allowed) {
        io::print("[⚠️] fit_stm: training not allowed — AMR=" + pyfmt::format(AMR, ".4f") + ", n_samples=" + ns +
                  " — skipping training loop, proceeding to calibration if possible");
    } else {
        std::vector<NdArray> X_tr;
        for (std::int64_t j = 0; j < n_train; ++j) X_tr.push_back(sample_of(X, j));
        std::mt19937_64& g = net.cell->rng;
        for (std::int64_t epoch = 1; epoch <= opt.epochs; ++epoch) {
            for (std::size_t k = idx.size(); k > 1; --k) {
                std::uniform_int_distribution<std::size_t> pick(0, k - 1);
                std::swap(idx[k - 1], idx[pick(g)]);
            }
            double epoch_loss = 0.0;
            for (std::int64_t j : idx) {
                check_interrupt();  // between steps: the weights hold the last completed step
                epoch_loss += net.train_step(X_tr[std::size_t(j)], Y[std::size_t(j)], opt.lr, AMR, true);
            }
            epoch_loss /= (double(n_train) + 0.001);
            const bool last = epoch == opt.epochs;
            if (epoch % opt.print_every == 0 || epoch == 1 || last) {
                val_loss = 0.0;
                NetForward f;
                for (std::size_t j = 0; j < X_te.size(); ++j) {
                    check_interrupt();
                    net.forward(X_te[j], f);
                    const Mat& P = f.preds;
                    const Vec& tgt = Y_te[j];
                    if (P.rows() == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
                    const Index minF = std::min<Index>(P.rows(), tgt.size());
                    const Index la = std::min<Index>(P.cols(), minF), lb = std::min<Index>(tgt.size(), minF);
                    const Index m = std::max(la, lb);
                    if (la != lb && la != 1 && lb != 1)
                        throw ValueError("operands could not be broadcast together with shapes (" +
                                         std::to_string(la) + ",) (" + std::to_string(lb) + ",)");
                    double sq = 0;
                    for (Index k = 0; k < m; ++k) {
                        double d = P(P.rows() - 1, la == 1 ? 0 : k) - tgt[lb == 1 ? 0 : k];
                        sq += d * d;
                    }
                    // Weighted like the training loss, so the two printed losses compare.
                    val_loss += (1.0 - AMR) * (m ? sq / double(m) : kNaN);
                }
                val_loss /= double(X_te.size());
                io::print("[=] Epoch " + pyfmt::format(epoch, ">4") + "/" + pyfmt::format(opt.epochs, "") +
                          "  [=] train_loss=" + pyfmt::format(epoch_loss, ".6f") +
                          "  val_loss=" + pyfmt::format(val_loss, ".6f"));
            }
        }
        io::print("[=] Training complete!");
        io::print("[=] Final val loss: " + pyfmt::format(val_loss, ".6f"));
    }
    io::print("===== CALIBRATION METHOD =====");
    if (!X_te.empty()) {
        std::vector<double> y_first;
        for (const Vec& v : Y_te) {
            if (v.size() == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0: empty target");
            y_first.push_back(v[0]);
        }
        calibrate_residual(X_te, y_first);
    } else {
        io::print("[⚠️] Skipping calibration — no validation samples available");
    }
}

// ---------------------------------------------------------------- pass-count search

std::int64_t LSTMEngine::optimal_samples(LSTMEngine& engine, const NdArray& x_seq, double tolerance,
                                         std::int64_t max_n) {
    std::optional<double> prev;
    for (std::int64_t n = 10; n < max_n; n += 10) {
        Mat s = engine.mc_passes(x_seq, Index(n));
        const Index T = s.cols();
        double acc = 0;
        for (Index t = 0; t < T; ++t) {
            double m = s.col(t).mean();
            acc += std::sqrt((s.col(t).array() - m).square().sum() / double(n));
        }
        const double current = T ? acc / double(T) : kNaN;
        if (prev) {
            const double delta = std::abs(current - *prev);
            io::print("  n=" + pyfmt::format(n, ">4") + "  std=" + pyfmt::format(current, ".5f") +
                      "  delta=" + pyfmt::format(delta, ".5f"));
            if (delta < tolerance) {
                io::print("  → Converged at n=" + pyfmt::format(n, ""));
                return n;
            }
        }
        prev = current;
    }
    return max_n;
}

void LSTMEngine::architectural_summary(const LSTMNetwork& model) {
    LockSet lk(std::vector<LockSet::Level>{{&model}, {model.cell.get()}}, LockSet::Shared);
    const LSTMCell& c = *model.cell;
    if (!model.Wy) throw AttributeError("'NoneType' object has no attribute 'shape'");
    const std::int64_t hidden = c.hidden_size, input = c.input_size, output = model.Wy->rows();
    const std::int64_t lstm_params = c.W.size() + c.b.size();
    const std::int64_t linear_params = model.Wy->size() + model.by.size();
    const std::int64_t total = lstm_params + linear_params;
    io::print("\n┌─────────────────────────────────────────┐");
    io::print("  │          LSTM Architecture Summary      │");
    io::print("  ├─────────────────────────────────────────┤");
    io::print(" │  Input  size   : " + pyfmt::format(input, "<24") + "                │");
    io::print(" │  Hidden size   : " + pyfmt::format(hidden, "<24") + "                │");
    io::print(" │  Output size   : " + pyfmt::format(output, "<24") + "                │");
    io::print(" │  LSTM   params : " + pyfmt::format(lstm_params, "<24,") + "        │");
    io::print(" │  Linear params : " + pyfmt::format(linear_params, "<24,") + "       │");
    io::print(" │  Total  params : " + pyfmt::format(total, "<24,") + "           │");
    io::print("  └─────────────────────────────────────────┘");
}

}  // namespace vk::lstm
