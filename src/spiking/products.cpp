/*
 * Computes the products a layer needs, with the first two axes of the input flattened into R rows:
 * currents x * W + b, weight gradients x^T * g and input gradients gm * W^T. When at most half of
 * the input is non-zero, the first two avoid a full multiplication and add up just the rows of W
 * or g that the non-zero elements select; other input goes to the dense gemm product. Currents
 * list the non-zeros row by row through RowCurrents, while weight gradients turn row bit masks
 * into one row list per input column. Both lists end in sum_rows, which picks the AVX-512, AVX2 or
 * plain loop at run time. Input gradients use the dense product.
 */
#include "spiking/products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/simd.hpp"
#include "kernels/gemm.hpp"

namespace vk::spiking {
namespace {

bool has_avx2() { return simd::has_v3(); }

// Bit masks of the non-zero elements of rows [r0, r1) of a (R, F) matrix (MW =
// ceil(F / 64) words per row); adds their count to `nz` and sets `differ` when a
// non-zero element is not 1.0.
__attribute__((target("avx2,popcnt"))) void nonzero_masks_avx2(const double* x, std::ptrdiff_t r0, std::ptrdiff_t r1,
                                                               std::ptrdiff_t F, std::uint64_t* masks, std::size_t& nz,
                                                               bool& differ) {
    // Every row starts on a fresh word, so threads working on different rows never write to the
    // same word. F = 100 takes 2 words.
    const std::ptrdiff_t MW = (F + 63) / 64;
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    int diff = 0;
    for (std::ptrdiff_t r = r0; r < r1; ++r) {
        const double* row = x + r * F;
        std::uint64_t* m = masks + r * MW;
        // Bits are only ORed in below, so the words must start at zero.
        std::fill(m, m + MW, 0);
        std::ptrdiff_t k = 0;
        for (; k + 4 <= F; k += 4) {
            const __m256d v = _mm256_loadu_pd(row + k);
            // The unordered compare is true for NaN, so a NaN counts as non-zero and is not
            // dropped from the sums; -0.0 counts as zero.
            const int bnz = _mm256_movemask_pd(_mm256_cmp_pd(v, zero, _CMP_NEQ_UQ));
            // Ones are a subset of the non-zeros, so the XOR leaves the lanes that are neither 0
            // nor 1. Lanes 0, 1, 0.5, 1 give 14 ^ 10 = 4, the bit of 0.5.
            diff |= bnz ^ _mm256_movemask_pd(_mm256_cmp_pd(v, one, _CMP_EQ_OQ));
            // k is a multiple of 4, so the four bits never straddle two words: k = 68 goes to word
            // 1, shifted by 4.
            m[k >> 6] |= std::uint64_t(bnz) << (k & 63);
            nz += std::size_t(__builtin_popcount(unsigned(bnz)));
        }
        for (; k < F; ++k)
            if (row[k] != 0.0 || row[k] != row[k]) {
                m[k >> 6] |= std::uint64_t(1) << (k & 63);
                ++nz;
                diff |= row[k] != 1.0;
            }
    }
    // The flag is only raised, never cleared, so the caller must start it at false.
    differ = differ || diff;
}

// The same with AVX-512: eight elements per compare, the mask bits straight from it.
VK_TARGET_V4 void nonzero_masks_v4(const double* x, std::ptrdiff_t r0, std::ptrdiff_t r1, std::ptrdiff_t F,
                                   std::uint64_t* masks, std::size_t& nz, bool& differ) {
    const std::ptrdiff_t MW = (F + 63) / 64;
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
    unsigned diff = 0;
    for (std::ptrdiff_t r = r0; r < r1; ++r) {
        const double* row = x + r * F;
        std::uint64_t* m = masks + r * MW;
        std::fill(m, m + MW, 0);
        std::ptrdiff_t k = 0;
        for (; k + 8 <= F; k += 8) {
            const __m512d v = _mm512_loadu_pd(row + k);
            const unsigned bnz = _mm512_cmp_pd_mask(v, zero, _CMP_NEQ_UQ);
            diff |= bnz ^ unsigned(_mm512_cmp_pd_mask(v, one, _CMP_EQ_OQ));
            m[k >> 6] |= std::uint64_t(bnz) << (k & 63);
            nz += std::size_t(__builtin_popcount(bnz));
        }
        // The last F % 8 elements go one by one, since a full load would read past the end of the
        // row.
        for (; k < F; ++k)
            if (row[k] != 0.0 || row[k] != row[k]) {
                m[k >> 6] |= std::uint64_t(1) << (k & 63);
                ++nz;
                diff |= row[k] != 1.0;
            }
    }
    differ = differ || diff;
}

// The fallback for CPUs without either vector form; it sets the same bits and counts as they do,
// NaN included.
void nonzero_masks_plain(const double* x, std::ptrdiff_t r0, std::ptrdiff_t r1, std::ptrdiff_t F, std::uint64_t* masks,
                         std::size_t& nz, bool& differ) {
    const std::ptrdiff_t MW = (F + 63) / 64;
    for (std::ptrdiff_t r = r0; r < r1; ++r) {
        std::uint64_t* m = masks + r * MW;
        std::fill(m, m + MW, 0);
        for (std::ptrdiff_t k = 0; k < F; ++k) {
            const double v = x[r * F + k];
            if (v != 0.0 || v != v) {
                m[k >> 6] |= std::uint64_t(1) << (k & 63);
                ++nz;
                differ |= v != 1.0;
            }
        }
    }
}

// The masks of all R rows (in row blocks on the pool for large inputs). False
// when more than half of the elements are non-zero: such input takes the dense
// product. `binary`: every non-zero element is 1.0.
bool nonzero_masks(const double* x, std::ptrdiff_t R, std::ptrdiff_t F, std::uint64_t* masks, bool& binary) {
    std::mutex mu;
    std::size_t nz = 0;
    bool differ = false;
    gemm::parallel_rows(R, double(R) * double(F), [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        std::size_t n = 0;
        bool d = false;
        if (simd::has_v4()) nonzero_masks_v4(x, r0, r1, F, masks, n, d);
        else if (has_avx2()) nonzero_masks_avx2(x, r0, r1, F, masks, n, d);
        else nonzero_masks_plain(x, r0, r1, F, masks, n, d);
        // Each block counts into its own n and d and takes the lock once at its end, so the scan
        // itself runs without sharing.
        std::lock_guard lk(mu);
        nz += n;
        differ = differ || d;
    });
    binary = !differ;
    return nz * 2 <= std::size_t(R * F);
}

// The positions of the set bits of one row's mask, in order.
int active(const std::uint64_t* m, std::ptrdiff_t MW, std::int32_t* idx) {
    int n = 0;
    for (std::ptrdiff_t w = 0; w < MW; ++w)
        for (std::uint64_t bits = m[w]; bits; bits &= bits - 1) idx[n++] = std::int32_t(w * 64 + __builtin_ctzll(bits));
    return n;
}

// acc[j .. j + 4*NQ) = sum over the listed rows of w (rows O apart) from column j,
// each times its value (1.0 when not Weighted), in list order; plus bias after the sum.
template <bool Weighted, int NQ>
__attribute__((target("avx2"))) void sum_block_avx2(const double* w, std::ptrdiff_t O, std::ptrdiff_t j,
                                                    const std::int32_t* idx, const double* vals, int n,
                                                    const double* bias, double* acc) {
    // NQ is a compile-time count, so the running sums can stay in registers for the whole list and
    // acc is written only once at the end.
    __m256d a[NQ];
    for (auto& v : a) v = _mm256_setzero_pd();
    for (int i = 0; i < n; ++i) {
        const double* r = w + std::ptrdiff_t(idx[i]) * O + j;
        if constexpr (Weighted) {
            const __m256d s = _mm256_set1_pd(vals[i]);
            for (int q = 0; q < NQ; ++q) a[q] = _mm256_add_pd(a[q], _mm256_mul_pd(s, _mm256_loadu_pd(r + 4 * q)));
        } else {
            for (int q = 0; q < NQ; ++q) a[q] = _mm256_add_pd(a[q], _mm256_loadu_pd(r + 4 * q));
        }
    }
    for (int q = 0; q < NQ; ++q) {
        // An empty list leaves the sums at zero, so acc then receives just the bias, or zeros when
        // bias is null.
        if (bias) a[q] = _mm256_add_pd(a[q], _mm256_loadu_pd(bias + j + 4 * q));
        _mm256_storeu_pd(acc + j + 4 * q, a[q]);
    }
}

// The AVX-512 form: eight columns per vector.
template <bool Weighted, int NQ>
VK_TARGET_V4 void sum_block_v4(const double* w, std::ptrdiff_t O, std::ptrdiff_t j, const std::int32_t* idx,
                               const double* vals, int n, const double* bias, double* acc) {
    __m512d a[NQ];
    for (auto& v : a) v = _mm512_setzero_pd();
    // Rows are added in list order here as in the other forms. Floating-point sums depend on that
    // order, so keep it the same in all of them.
    for (int i = 0; i < n; ++i) {
        const double* r = w + std::ptrdiff_t(idx[i]) * O + j;
        if constexpr (Weighted) {
            const __m512d s = _mm512_set1_pd(vals[i]);
            for (int q = 0; q < NQ; ++q) a[q] = _mm512_add_pd(a[q], _mm512_mul_pd(s, _mm512_loadu_pd(r + 8 * q)));
        } else {
            for (int q = 0; q < NQ; ++q) a[q] = _mm512_add_pd(a[q], _mm512_loadu_pd(r + 8 * q));
        }
    }
    for (int q = 0; q < NQ; ++q) {
        if (bias) a[q] = _mm512_add_pd(a[q], _mm512_loadu_pd(bias + j + 8 * q));
        _mm512_storeu_pd(acc + j + 8 * q, a[q]);
    }
}

// Columns [j, O) one by one, in list order.
template <bool Weighted>
void sum_columns(const double* w, std::ptrdiff_t O, std::ptrdiff_t j, const std::int32_t* idx, const double* vals,
                 int n, const double* bias, double* acc) {
    // Also serves as the whole product, from j = 0, when no vector form is available.
    for (; j < O; ++j) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += Weighted ? vals[i] * w[std::ptrdiff_t(idx[i]) * O + j] : w[std::ptrdiff_t(idx[i]) * O + j];
        acc[j] = bias ? s + bias[j] : s;
    }
}

// acc[0..O) = sum over the listed rows of w: blocks of up to 8 vectors of
// `Lanes` columns, each one pass over the list (`block<NQ>(j)` sums NQ vectors
// from column j), then the columns left one by one.
template <int Lanes, bool Weighted, class Block>
void sum_by_blocks(const Block& block, const double* w, std::ptrdiff_t O, const std::int32_t* idx, const double* vals,
                   int n, const double* bias, double* acc) {
    std::ptrdiff_t j = 0;
    // NQ cannot be deduced from the argument j, hence the explicit template call.
    for (; j + 8 * Lanes <= O; j += 8 * Lanes) block.template operator()<8>(j);
    // Fewer than 8 vectors are left here. With O = 100 and 8 lanes, the loop covers 64 columns,
    // case 4 covers 32 more, and the last 4 go to sum_columns.
    switch ((O - j) / Lanes) {
        case 7: block.template operator()<7>(j); break;
        case 6: block.template operator()<6>(j); break;
        case 5: block.template operator()<5>(j); break;
        case 4: block.template operator()<4>(j); break;
        case 3: block.template operator()<3>(j); break;
        case 2: block.template operator()<2>(j); break;
        case 1: block.template operator()<1>(j); break;
        default: break;
    }
    // The switch does not advance j, so the start is worked out again: 64 + 36 / 8 * 8 = 96 in
    // that example.
    sum_columns<Weighted>(w, O, j + (O - j) / Lanes * Lanes, idx, vals, n, bias, acc);
}

template <bool Weighted>
void sum_rows_isa(const double* w, std::ptrdiff_t O, const std::int32_t* idx, const double* vals, int n,
                  const double* bias, double* acc) {
    if (simd::has_v4()) {
        auto block = [&]<int NQ>(std::ptrdiff_t j) { sum_block_v4<Weighted, NQ>(w, O, j, idx, vals, n, bias, acc); };
        // The lane count must match the vector width of the block function, or columns would be
        // skipped or written twice.
        sum_by_blocks<8, Weighted>(block, w, O, idx, vals, n, bias, acc);
    } else if (has_avx2()) {
        auto block = [&]<int NQ>(std::ptrdiff_t j) { sum_block_avx2<Weighted, NQ>(w, O, j, idx, vals, n, bias, acc); };
        sum_by_blocks<4, Weighted>(block, w, O, idx, vals, n, bias, acc);
    } else {
        sum_columns<Weighted>(w, O, 0, idx, vals, n, bias, acc);
    }
}

void sum_rows(const double* w, std::ptrdiff_t O, const std::int32_t* idx, const double* vals, int n, const double* bias,
              double* acc) {
    // Null vals means that every listed element is 1.0, which lets the loops add rows without
    // multiplying.
    if (vals) sum_rows_isa<true>(w, O, idx, vals, n, bias, acc);
    else sum_rows_isa<false>(w, O, idx, vals, n, bias, acc);
}

}  // namespace

namespace {

// The positions and values of the non-zero elements of one row; `all_one` is
// cleared when one of them is not 1.0.
VK_TARGET_V4 int row_nonzeros_v4(const double* row, std::ptrdiff_t F, std::int32_t* idx, double* vals, bool& all_one) {
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
    const __m256i step = _mm256_set1_epi32(8);
    // Holds the column numbers of the eight lanes and moves on by 8 together with k.
    __m256i pos = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int n = 0;
    unsigned diff = 0;
    std::ptrdiff_t k = 0;
    for (; k + 8 <= F; k += 8, pos = _mm256_add_epi32(pos, step)) {
        const __m512d v = _mm512_loadu_pd(row + k);
        const __mmask8 nz = _mm512_cmp_pd_mask(v, zero, _CMP_NEQ_UQ);
        diff |= unsigned(nz) ^ unsigned(_mm512_cmp_pd_mask(v, one, _CMP_EQ_OQ));
        // compress in registers, then a plain store (a masked compress to memory is slow);
        // the buffers have room for a full vector past the last element
        _mm512_storeu_pd(vals + n, _mm512_maskz_compress_pd(nz, v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + n), _mm256_maskz_compress_epi32(nz, pos));
        // n grows only by the lanes kept, so the next store overwrites the zero filler. At k = 8
        // with lanes 1 and 4 set, idx receives 9 and 12 and n grows by 2.
        n += __builtin_popcount(unsigned(nz));
    }
    for (; k < F; ++k)
        if (row[k] != 0.0 || row[k] != row[k]) {
            diff |= row[k] != 1.0;
            idx[n] = std::int32_t(k);
            vals[n++] = row[k];
        }
    // Can only clear the flag, so the caller sets it to true before each row.
    all_one = all_one && !diff;
    return n;
}

int row_nonzeros(const double* row, std::ptrdiff_t F, std::int32_t* idx, double* vals, bool& all_one) {
    if (simd::has_v4()) return row_nonzeros_v4(row, F, idx, vals, all_one);
    int n = 0;
    bool diff = false;
    for (std::ptrdiff_t k = 0; k < F; ++k) {
        const double v = row[k];
        // Every element is written at slot n, but n advances only for a non-zero one, so the next
        // element overwrites a zero. This avoids a branch per element.
        idx[n] = std::int32_t(k);
        vals[n] = v;
        const bool nz = v != 0.0 || v != v;
        diff |= nz & (v != 1.0);
        n += nz;
    }
    all_one = all_one && !diff;
    return n;
}

}  // namespace

RowCurrents::RowCurrents(const Array& W, const Array* b)
    : F_(W.dim(0)), O_(W.dim(1)), w_(W.data()), b_(b ? b->data() : nullptr) {
    const std::ptrdiff_t lanes = simd::has_v4() ? 8 : 4;
    // Rounds up to whole vectors: 10 columns with 8 lanes become 16, and 16 stay 16.
    OP_ = (O_ + lanes - 1) / lanes * lanes;
    if (OP_ != O_) {  // narrow rows are padded to whole vectors (zero columns), summed, then cut
        wp_.assign(static_cast<std::size_t>(F_ * OP_), 0.0);
        for (std::ptrdiff_t k = 0; k < F_; ++k) std::copy(w_ + k * O_, w_ + (k + 1) * O_, wp_.data() + k * OP_);
        // From here w_ points into this object's own copy. Without padding it points at the
        // caller's data, which must then outlive this object.
        w_ = wp_.data();
        if (b_) {
            bp_.assign(static_cast<std::size_t>(OP_), 0.0);
            std::copy(b_, b_ + O_, bp_.data());
            b_ = bp_.data();
        }
    }
}

void RowCurrents::rows(const double* x, std::ptrdiff_t n, double* out) const {
    // The scratch buffers belong to the call, not the object, so several threads can run rows() on
    // one RowCurrents.
    std::vector<std::int32_t> idx(static_cast<std::size_t>(F_ + 8));
    std::vector<double> vals(static_cast<std::size_t>(F_ + 8)), row(static_cast<std::size_t>(OP_));
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        bool all_one = true;
        const int k = row_nonzeros(x + r * F_, F_, idx.data(), vals.data(), all_one);
        // A padded sum writes OP_ columns, which would spill into the next row of out, so it goes
        // to scratch and only the first O_ are copied.
        double* dst = OP_ == O_ ? out + r * O_ : row.data();
        // The choice is made per row: a row of plain spikes skips the multiplications even when
        // other rows hold other values.
        sum_rows(w_, OP_, idx.data(), all_one ? nullptr : vals.data(), k, b_, dst);
        if (OP_ != O_) std::copy(row.begin(), row.begin() + O_, out + r * O_);
    }
}

bool RowCurrents::worth_it(const double* x, std::ptrdiff_t R, std::ptrdiff_t F) {
    // Only the first 64 rows at most are sampled: R = 1000 and F = 100 reads 6400 elements and
    // says yes up to 3200 non-zeros. The answer only picks the route, since rows() copes with any
    // density.
    const std::ptrdiff_t n = std::min<std::ptrdiff_t>(R, 64) * F;
    std::ptrdiff_t nz = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) nz += x[i] != 0.0;
    return nz * 2 <= n;
}

void input_currents(const Array& x, const Array& W, const Array* b, double* out) {
    const std::ptrdiff_t F = W.dim(0), O = W.dim(1), R = x.dim(0) * x.dim(1);
    const double* xs = x.data();
    if (R == 0) return;
    if (F && O >= 4 && RowCurrents::worth_it(xs, R, F)) {
        const RowCurrents cur(W, b);
        // Each block writes its own rows of out and only reads cur, so no lock is needed.
        gemm::parallel_rows(R, double(R) * double(F) * double(O) * 0.25,
                            [&](std::ptrdiff_t r0, std::ptrdiff_t r1) { cur.rows(xs + r0 * F, r1 - r0, out + r0 * O); });
        return;
    }
    gemm::matmul_ld({xs, R, F}, F, {W.data(), F, O}, O, out, O);
    // The dense product leaves the bias out, while the sparse route above has already added it
    // inside sum_rows.
    if (b) {
        const double* bs = b->data();
        for (std::ptrdiff_t r = 0; r < R; ++r)
            for (std::ptrdiff_t o = 0; o < O; ++o) out[r * O + o] += bs[o];
    }
}

void weight_grads(const Array& x, const double* g, Array& gW, Array* gb) {
    const std::ptrdiff_t F = gW.dim(0), O = gW.dim(1), R = x.dim(0) * x.dim(1);
    double* w = gW.data();
    const double* xs = x.data();
    // The bias gradient is the column sum of g. It comes before the early return, so with no rows
    // it is still set to zeros.
    if (gb) {
        double* bs = gb->data();
        std::fill(bs, bs + O, 0.0);
        for (std::ptrdiff_t r = 0; r < R; ++r)
            for (std::ptrdiff_t o = 0; o < O; ++o) bs[o] += g[r * O + o];
    }
    // A sum over nothing is zero, and gW must not keep what it held before.
    if (R == 0 || F == 0) {
        std::fill(w, w + F * O, 0.0);
        return;
    }
    const std::ptrdiff_t MW = (F + 63) / 64;
    std::vector<std::uint64_t> masks(static_cast<std::size_t>(R * MW));
    bool binary = false;
    // The masks are built only for O >= 4, and a false result sends the input to the dense product
    // at the end.
    if (O >= 4 && nonzero_masks(xs, R, F, masks.data(), binary)) {
        // The rows where each input spiked, column by column; gW[k] sums their gm rows.
        std::vector<std::int32_t> start(static_cast<std::size_t>(F + 1), 0), rows;
        // The count of column k goes into start[k + 1], one place up, so that the running sum
        // below turns counts into first positions. i % MW is the word's place within its row.
        for (std::size_t i = 0; i < masks.size(); ++i)
            for (std::uint64_t bits = masks[i]; bits; bits &= bits - 1)
                ++start[std::size_t((std::ptrdiff_t(i) % MW) * 64 + __builtin_ctzll(bits)) + 1];
        // Counts 2, 0, 1 for three columns turn start from 0, 2, 0, 1 into 0, 2, 2, 3: column k
        // owns the slots from start[k] up to start[k + 1], and column 1 is empty.
        for (std::ptrdiff_t k = 0; k < F; ++k) start[std::size_t(k + 1)] += start[std::size_t(k)];
        rows.resize(std::size_t(start[std::size_t(F)]));
        std::vector<double> vals(binary ? 0 : rows.size());
        // A moving copy of the first positions, because start itself is still needed to find each
        // column's range.
        std::vector<std::int32_t> fill(start.begin(), start.end() - 1);
        // Going through the rows in rising order leaves each column's list in rising order too, so
        // its sum adds the rows of g from first to last.
        for (std::ptrdiff_t r = 0; r < R; ++r)
            for (std::ptrdiff_t q = 0; q < MW; ++q)
                for (std::uint64_t bits = masks[std::size_t(r * MW + q)]; bits; bits &= bits - 1) {
                    const std::ptrdiff_t k = q * 64 + __builtin_ctzll(bits);
                    const std::size_t at = std::size_t(fill[std::size_t(k)]++);
                    rows[at] = std::int32_t(r);
                    if (!binary) vals[at] = xs[r * F + k];
                }
        // Each row of gW is assigned, not added to, and a column that never spiked has an empty
        // list and gets zeros.
        for (std::ptrdiff_t k = 0; k < F; ++k)
            sum_rows(g, O, rows.data() + start[std::size_t(k)], binary ? nullptr : vals.data() + start[std::size_t(k)],
                     start[std::size_t(k + 1)] - start[std::size_t(k)], nullptr, w + k * O);
        return;
    }
    // The true flag marks x as transposed, giving (F, R) times (R, O) = (F, O), the shape of gW.
    gemm::MatArg a{xs, R, F, true};
    gemm::matmul_ld(a, F, {g, R, O}, O, w, O);
}

void input_grads(const double* gm, std::ptrdiff_t R, const Array& W, double* out) {
    const std::ptrdiff_t F = W.dim(0), O = W.dim(1);
    if (R == 0) return;
    // With no outputs every input gradient is an empty sum, so out is filled with zeros here.
    if (O == 0) {
        std::fill(out, out + R * F, 0.0);
        return;
    }
    // W is passed with the transpose flag, so (R, O) times (O, F) gives one gradient row of F
    // values per input row.
    gemm::MatArg bt{W.data(), F, O, true};
    gemm::matmul_ld({gm, R, O}, O, bt, O, out, F);
}

}  // namespace vk::spiking
