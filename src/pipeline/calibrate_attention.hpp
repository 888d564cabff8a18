// What the probability calibration reads of the attention of each row
// (_calibrate_probs): the row's own entry of the attention weights, the last
// entry for rows past the end, or nothing; and the same worked out for a whole
// block of float entries in one pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/array.hpp"
#include "pipeline/calibrate.hpp"

namespace vk::pipeline {

// The population standard deviation of the entries (NaN for none).
double population_std(const NdArray& a);

// A row's attention when there is none (an empty one alike).
RowAttention no_attention(double threshold);
// A row's attention from its own entry, of the anisotropy the pipeline's measure gave it.
RowAttention entry_attention(const NdArray& entry, double anisotropy, double threshold);

// The attention of `n` rows of `entries` attention entries: none for every row
// when there are no entries; else row i's own entry (i < entries), and for a
// row past the end the logistic of the last entry with entry 0's anisotropy.
// `anisotropy(k)` and `entry(k)` read entry k, in that order, once per row.
std::vector<RowAttention> rows_attention(std::size_t n, std::size_t entries, double threshold,
                                         const std::function<double(std::size_t)>& anisotropy,
                                         const std::function<NdArray(std::size_t)>& entry);

// The attention of each of `rows` (entry rows[i] of `block`, entries of
// `entry_shape` one after the other; none for a row outside the block) as the
// pipeline's own measure gives it, the entries measured on the compute pool
// (one that needs the measure's fallbacks, which may print, after, in order).
std::vector<RowAttention> block_attention_rows(const double* block, std::int64_t entries,
                                               const std::vector<std::ptrdiff_t>& entry_shape,
                                               const std::vector<std::int64_t>& rows, double threshold);

}  // namespace vk::pipeline
