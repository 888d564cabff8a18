/*
 * Stores keys and values separately for each head and finds the nearest stored keys, with their
 * values, for a batch of queries. Entry i of a head is id i in its index and the i-th run of
 * head_dim_ numbers in its values, so insertion, eviction and search all depend on both staying in
 * the same order. write appends and evicts the oldest entries by rebuilding the index;
 * retrieve_into sizes the output and sends each non-empty head to a graph search or, when it is
 * small, to a full scan. The mutex mu_ guards the members throughout, and the search threads run
 * while retrieve_into holds it.
 */
#include "kernels/per_head_memory.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "core/sizes.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyfmt.hpp"
#include "kernels/gemm.hpp"

namespace vk {
namespace {

std::shared_ptr<HNSW> make_index(std::int64_t dim, std::int64_t M, std::int64_t efc, const std::string& metric,
                                 std::optional<std::int64_t> seed) {
    return std::make_shared<HNSW>(dim, M, efc, metric, seed);
}

// Runs f(i) for every i in items, on up to `threads` threads; the first error is rethrown.
template <class F> void parallel_for(const std::vector<std::size_t>& items, unsigned threads, F&& f) {
    if (threads <= 1 || items.size() <= 1) {
        for (std::size_t i : items) f(i);
        return;
    }
    const unsigned n = std::min<unsigned>(threads, static_cast<unsigned>(items.size()));
    // Each thread writes only its own slot, so the errors need no lock.
    std::vector<std::exception_ptr> errors(n);
    std::vector<std::thread> pool;
    pool.reserve(n);
    for (unsigned t = 0; t < n; ++t)
        pool.emplace_back([&, t] {
            try {
                // Thread t takes every n-th item from t on: with 7 items and 3 threads, thread 0
                // gets items 0, 3 and 6.
                for (std::size_t i = t; i < items.size(); i += n) f(items[i]);
            } catch (...) {
                // An exception that left the thread function would end the process. It is kept
                // instead, and only this thread's remaining items are skipped.
                errors[t] = std::current_exception();
            }
        });
    // All threads are joined before anything is rethrown, as they hold references to errors, items
    // and f.
    for (auto& th : pool) th.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

PerHeadMemory::PerHeadMemory(std::int64_t n_heads, std::int64_t head_dim, std::int64_t capacity, std::int64_t memory_k,
                             std::string metric, std::int64_t M, double evict_fraction, std::int64_t ef_construction,
                             std::optional<std::int64_t> seed)
    : n_heads_(n_heads), head_dim_(head_dim), capacity_(capacity), memory_k_(memory_k),
      ef_construction_(ef_construction), metric_(std::move(metric)), M_(M), seed_(seed) {
    if (n_heads < 1) throw ValueError("n_heads must be at least 1, got " + std::to_string(n_heads));
    if (head_dim < 1) throw ValueError("head_dim must be at least 1, got " + std::to_string(head_dim));
    if (memory_k < 0) throw ValueError("memory_k must be non-negative, got " + std::to_string(memory_k));
    checked_elements("PerHeadMemory heads", {n_heads, head_dim});
    const double eb = std::trunc(static_cast<double>(capacity) * evict_fraction);
    if (!std::isfinite(eb)) throw ValueError("evict_fraction must be a finite number");
    // At least one entry goes per eviction, however small the capacity: 25 at 0.1 gives 2, while 5
    // at 0.1 truncates to 0 and is raised to 1.
    evict_batch_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(eb));
    // Head h is seeded with seed + h, which must stay a 64-bit integer.
    if (seed && *seed > std::numeric_limits<std::int64_t>::max() - (n_heads - 1))
        throw ValueError("seed + n_heads - 1 must fit in a signed 64-bit integer, got seed " + std::to_string(*seed) +
                         " with " + std::to_string(n_heads) + " heads");
    // Each head's seed is recorded as its index is built, in the one loop that looks for Ctrl-C: millions of
    // heads take minutes to build, and even their seeds alone take a noticeable while.
    for (std::int64_t h = 0; h < n_heads; ++h) {
        if (h > 0) check_interrupt();
        const std::optional<std::int64_t> head_seed = seed ? std::optional<std::int64_t>(*seed + h) : std::nullopt;
        // The two seed lists start out equal but can part later: restore replaces head_seeds_ and
        // leaves proper_seed_ alone.
        head_seeds_.push_back(head_seed);
        proper_seed_.push_back(head_seed);
        indices_.push_back(make_index(head_dim, M, ef_construction, metric_, head_seed));
    }
    // This shares head 0's index rather than copying it. A rebuild replaces indices_[0] only, so
    // from then on the two pointers differ.
    hnsw_arch_ = indices_[0];
    values_.assign(static_cast<std::size_t>(n_heads), {});
    count_.assign(static_cast<std::size_t>(n_heads), 0);
}

// Lowering the capacity evicts nothing by itself; the excess goes at the head's next write. At 0
// writes store nothing more, but entries already held can still be retrieved.
void PerHeadMemory::set_capacity(std::int64_t c) {
    if (c < 0) throw ValueError("capacity must be non-negative, got " + std::to_string(c));
    std::lock_guard lock(mu_);
    capacity_ = c;
}
void PerHeadMemory::set_memory_k(std::int64_t k) {
    if (k < 0) throw ValueError("memory_k must be non-negative, got " + std::to_string(k));
    std::lock_guard lock(mu_);
    memory_k_ = k;
}
void PerHeadMemory::set_evict_batch(std::int64_t e) {
    if (e < 1) throw ValueError("evict_batch must be at least 1, got " + std::to_string(e));
    std::lock_guard lock(mu_);
    evict_batch_ = e;
}
std::shared_ptr<HNSW> PerHeadMemory::hnsw_arch() const {
    std::lock_guard lock(mu_);
    return hnsw_arch_;
}
// The lock covers only the copying of the pointers. The indices themselves are then shared with
// the caller, which is why eviction and search compare index size with value size.
std::vector<std::shared_ptr<HNSW>> PerHeadMemory::indices() const {
    std::lock_guard lock(mu_);
    return indices_;
}
std::vector<double> PerHeadMemory::values_copy(std::int64_t h) const {
    std::lock_guard lock(mu_);
    if (h < 0 || h >= n_heads_) throw IndexError("head out of range");
    return values_[static_cast<std::size_t>(h)];
}
std::vector<std::int64_t> PerHeadMemory::counts() const {
    std::lock_guard lock(mu_);
    return count_;
}

// ---- Writing and eviction ------------------------------------------------------------------

void PerHeadMemory::write(const NdArray& K, const NdArray& V) {
    if (K.ndim() != 4)
        throw ValueError("K must have four dimensions (batch, heads, sequence, key length), got shape " + pyfmt::shape(K.shape));
    const std::ptrdiff_t B = K.shape[0], H = K.shape[1], S = K.shape[2], D = K.shape[3];
    // The lock is taken before the shape checks because restore can change n_heads_ and head_dim_.
    std::lock_guard lock(mu_);
    if (H > n_heads_)
        throw ValueError("K has " + std::to_string(H) + " heads, the memory " + std::to_string(n_heads_));
    if (D != head_dim_) throw ValueError("K has keys of length " + std::to_string(D) + ", expected " + std::to_string(head_dim_));
    if (V.ndim() != 4 || V.shape[0] < B || V.shape[1] < H || V.shape[2] < S || V.shape[3] != head_dim_)
        throw ValueError("V of shape " + pyfmt::shape(V.shape) + " does not hold a value of length " +
                         std::to_string(head_dim_) + " for every key of K " + pyfmt::shape(K.shape));
    // The whole of K is checked before the first insert, so a bad key in the last batch leaves
    // every head as it was.
    for (double x : K.data)
        if (!std::isfinite(x)) throw ValueError("K contains NaN or infinity");

    const std::size_t d = static_cast<std::size_t>(head_dim_);
    std::vector<float> key(d);
    for (std::ptrdiff_t h = 0; h < H; ++h) {
        const std::size_t hh = static_cast<std::size_t>(h);
        if (capacity_ <= 0) continue;  // a head without room never stores
        bool took = false;
        // Entries age in this order: all positions of batch 0, then those of batch 1, and so on.
        // The order decides what eviction drops first.
        for (std::ptrdiff_t b = 0; b < B; ++b)
            for (std::ptrdiff_t s = 0; s < S; ++s) {
                // A full head forgets its oldest entries first, so the newest are kept.
                if (count_[hh] >= capacity_) evict_locked(hh, true);
                const double* kp = K.ptr() + ((b * H + h) * S + s) * D;
                for (std::size_t i = 0; i < d; ++i) key[i] = static_cast<float>(kp[i]);
                indices_[hh]->insert(key.data(), d);
                // V may be larger than K in its first three dimensions, so its offset is built
                // from its own shape; the surplus is ignored.
                const double* vp = V.ptr() + ((b * V.shape[1] + h) * V.shape[2] + s) * V.shape[3];
                values_[hh].insert(values_[hh].end(), vp, vp + d);
                ++count_[hh];
                took = true;
            }
        // A head that took something ends the write below its capacity, leaving room for the next
        // one: at capacity 10 with a batch of 1, the tenth entry triggers an eviction that leaves
        // 9.
        if (took && count_[hh] >= capacity_) evict_locked(hh, true);
    }
}

// Drops one batch even from a head that is not full; with 3 entries and a batch of 5 the head ends
// up empty.
void PerHeadMemory::evict_and_rebuild(std::int64_t h) {
    std::lock_guard lock(mu_);
    if (h < 0 || h >= n_heads_) throw IndexError("head " + std::to_string(h) + " out of range");
    evict_locked(static_cast<std::size_t>(h), false);
}

// The caller must hold mu_. The new index and values are built completely before they replace the
// old ones, so an exception during the rebuild leaves the head unchanged.
void PerHeadMemory::evict_locked(std::size_t h, bool below_capacity) {
    const std::size_t d = static_cast<std::size_t>(head_dim_);
    // This is a reference to the slot, not a copy of the pointer: once indices_[h] is assigned
    // below, it names the new index.
    const auto& old = indices_[h];
    if (old->dim() != head_dim_)
        throw ValueError("the index of head " + std::to_string(h) + " holds keys of length " + std::to_string(old->dim()) +
                         ", the memory " + std::to_string(head_dim_));
    // The index is shown to the host and may have been changed from outside: only
    // entries that have both a key and a value are kept.
    const std::vector<float> keys = old->vectors_copy();
    // The smallest of the three sizes counts, so a key without a value, or the reverse, at the end
    // is dropped.
    const std::size_t count = std::min({static_cast<std::size_t>(count_[h]), keys.size() / d, values_[h].size() / d});
    std::int64_t drop = evict_batch_;
    // A head left above its capacity (the capacity was lowered) drops its excess in the same rebuild.
    if (below_capacity) drop = std::max<std::int64_t>(drop, static_cast<std::int64_t>(count) - capacity_ + 1);
    // Limiting the drop to count keeps the ranges below valid. With 12 entries, capacity 5 and a
    // batch of 2, the drop is max(2, 12 - 5 + 1) = 8, which leaves 4.
    const std::size_t keep_from = std::min(count, static_cast<std::size_t>(drop));
    // M and ef_construction come from the index being replaced, not from the memory's own members.
    // No seed is passed, and head_seeds_ is not updated.
    auto fresh = make_index(head_dim_, old->M(), old->ef_construction(), metric_, std::nullopt);
    // Survivors go in oldest first, so their new ids from 0 match their places in kept.
    for (std::size_t i = keep_from; i < count; ++i) fresh->insert(keys.data() + i * d, d);
    std::vector<double> kept(values_[h].begin() + static_cast<std::ptrdiff_t>(keep_from * d),
                             values_[h].begin() + static_cast<std::ptrdiff_t>(count * d));
    indices_[h] = std::move(fresh);
    values_[h] = std::move(kept);
    count_[h] = static_cast<std::int64_t>(count - keep_from);
}

// ---- Retrieval ----------------------------------------------------------------------------------

void PerHeadMemory::search_head(std::size_t h, const QueryRows& Q, MemoryReadout& out, std::int64_t k) const {
    // Runs under the lock held by retrieve_into, possibly beside other heads. It needs no lock of
    // its own since it only reads the memory and writes only to this head's slots in out, which
    // must already be sized and zeroed.
    const std::ptrdiff_t B = Q.B, H = Q.H, S = Q.S;
    const std::size_t d = static_cast<std::size_t>(head_dim_), kk = static_cast<std::size_t>(k);
    const HNSW& index = *indices_[h];
    // The search width is at least 50, so a small k still explores enough of the graph: k = 4
    // searches with 50, k = 80 with 80.
    const std::int64_t ef = std::max<std::int64_t>(k, 50);
    const std::vector<double>& vals = values_[h];
    const std::size_t stored = std::min(static_cast<std::size_t>(count_[h]), vals.size() / d);
    if (stored <= kScanBelow) {
        scan_head(h, Q, out, k);
        return;
    }
    std::vector<float> q(d);
    for (std::ptrdiff_t b = 0; b < B; ++b)
        for (std::ptrdiff_t s = 0; s < S; ++s) {
            // Row-major place of this query in the output: with H = 2 and S = 3, batch 1, head 1,
            // position 2 gives (1 * 2 + 1) * 3 + 2 = 11.
            const std::size_t pos = static_cast<std::size_t>((b * H + static_cast<std::ptrdiff_t>(h)) * S + s);
            const double* qp = Q.at(b, static_cast<std::ptrdiff_t>(h), s);
            for (std::size_t i = 0; i < d; ++i) q[i] = static_cast<float>(qp[i]);
            const auto hits = index.search(q.data(), d, k, ef);
            std::size_t j = 0;
            for (const auto& [id, dist] : hits) {
                const std::size_t uid = static_cast<std::size_t>(id);
                // j does not advance for a skipped hit, so results fill the slots from the front
                // without gaps. Slots left over keep their zeros and a mask of 0.
                if (uid >= stored) continue;  // a key without a value (index changed from outside)
                const std::size_t slot = pos * kk + j;
                index.copy_vector(id, out.K_mem.data.data() + slot * d, d);
                const double* vp = vals.data() + uid * d;
                float* vo = out.V_mem.data.data() + slot * d;
                for (std::size_t i = 0; i < d; ++i) vo[i] = static_cast<float>(vp[i]);
                out.mem_mask.data[slot] = 1.0f;
                ++j;
            }
        }
}

void PerHeadMemory::scan_head(std::size_t h, const QueryRows& Q, MemoryReadout& out, std::int64_t k) const {
    // All queries of the head against all its keys in one product: for a few
    // thousand keys a scan costs less than a graph search per query, and it finds
    // the exact nearest (ties by age).
    const std::ptrdiff_t B = Q.B, H = Q.H, S = Q.S, nq = B * S;
    const std::size_t d = static_cast<std::size_t>(head_dim_), kk = static_cast<std::size_t>(k);
    const std::vector<double>& vals = values_[h];
    const std::size_t stored = std::min(static_cast<std::size_t>(count_[h]), vals.size() / d);
    indices_[h]->scan_vectors([&](const float* keys, std::size_t count, std::size_t stride, bool euclid) {
        // Only keys that have a value take part, so each id chosen below is a valid row of vals.
        const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(std::min(count, stored)), dd = static_cast<std::ptrdiff_t>(d);
        if (n == 0 || kk == 0) return;
        Mat Kd(n, dd);
        Vec kn(n);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            for (std::ptrdiff_t m = 0; m < dd; ++m) Kd(i, m) = double(keys[std::size_t(i) * stride + std::size_t(m)]);
            // Each metric gets the norm its score needs: squared for Euclidean, plain for cosine.
            kn[i] = euclid ? Kd.row(i).squaredNorm() : Kd.row(i).norm();
        }
        // Queries in blocks, so the block of products stays a few megabytes.
        const std::ptrdiff_t block = std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(nq, (1 << 18) / n));
        Mat Qb(block, dd), G;
        std::vector<double> score(static_cast<std::size_t>(n)), best_d(kk);
        std::vector<std::ptrdiff_t> best_i(kk);
        for (std::ptrdiff_t q0 = 0; q0 < nq; q0 += block) {
            const std::ptrdiff_t rows = std::min(block, nq - q0);
            Qb.resize(rows, dd);
            for (std::ptrdiff_t r = 0; r < rows; ++r) {
                // The flat query number is split back into batch and position: with S = 3, query 7
                // is batch 2, position 1.
                const double* qp = Q.at((q0 + r) / S, static_cast<std::ptrdiff_t>(h), (q0 + r) % S);
                for (std::ptrdiff_t m = 0; m < dd; ++m) {
                    const float v = static_cast<float>(qp[m]);  // queries are searched as float keys are stored
                    // Testing after the narrowing also catches a finite double that is too large
                    // for a float, such as 1e300.
                    if (!std::isfinite(v)) throw ValueError("query contains NaN or infinity");
                    Qb(r, m) = double(v);
                }
            }
            // G gets one row per query and one column per key. The pointer data() + r * n below
            // relies on its rows lying one after another.
            gemm::matmul(gemm::arg(Qb), gemm::arg(Kd, true), G);
            for (std::ptrdiff_t r = 0; r < rows; ++r) {
                // Euclidean: rank by |k|^2 - 2 q.k (|q|^2 is the same for every key); cosine: by the distance.
                const double* g = G.data() + r * n;
                if (euclid) {
                    // Scores are only compared and never returned, so leaving out a term common to
                    // all keys does no harm.
                    for (std::ptrdiff_t i = 0; i < n; ++i) score[std::size_t(i)] = kn[i] - 2.0 * g[i];
                } else {
                    const double qn = Qb.row(r).norm();
                    // The small constant prevents a division by zero: a zero query or key gets
                    // distance 1.
                    for (std::ptrdiff_t i = 0; i < n; ++i) score[std::size_t(i)] = 1.0 - g[i] / (qn * kn[i] + 1e-12);
                }
                // The kk smallest scores, kept sorted; an equal score keeps the older entry first.
                std::size_t filled = 0;
                double worst = std::numeric_limits<double>::infinity();
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    const double sc = score[std::size_t(i)];
                    // While slots are free each key enters; later only a strictly smaller score
                    // does. With kk = 2, scores 0.5, 0.2, 0.5, 0.1 give [0.5], then [0.2, 0.5],
                    // the tie is skipped, and 0.1 leaves [0.1, 0.2].
                    if (!(sc < worst) && filled == kk) continue;
                    std::size_t j = filled < kk ? filled++ : kk - 1;
                    for (; j > 0 && sc < best_d[j - 1]; --j) {
                        best_d[j] = best_d[j - 1];
                        best_i[j] = best_i[j - 1];
                    }
                    best_d[j] = sc;
                    best_i[j] = i;
                    if (filled == kk) worst = best_d[kk - 1];
                }
                const std::ptrdiff_t b = (q0 + r) / S, s = (q0 + r) % S;
                const std::size_t pos = static_cast<std::size_t>((b * H + static_cast<std::ptrdiff_t>(h)) * S + s);
                for (std::size_t j = 0; j < filled; ++j) {
                    const std::size_t id = static_cast<std::size_t>(best_i[j]), slot = pos * kk + j;
                    // Keys lie stride numbers apart in the index, but only the d numbers of the
                    // vector are copied.
                    std::copy(keys + id * stride, keys + id * stride + d, out.K_mem.data.data() + slot * d);
                    const double* vp = vals.data() + id * d;
                    float* vo = out.V_mem.data.data() + slot * d;
                    for (std::size_t i = 0; i < d; ++i) vo[i] = static_cast<float>(vp[i]);
                    out.mem_mask.data[slot] = 1.0f;
                }
            }
        }
    });
}

MemoryReadout PerHeadMemory::retrieve(const NdArray& Q) const {
    if (Q.ndim() != 4)
        throw ValueError("Q must have four dimensions (batch, heads, sequence, d), got shape " + pyfmt::shape(Q.shape));
    const std::ptrdiff_t B = Q.shape[0], H = Q.shape[1], S = Q.shape[2], D = Q.shape[3];
    MemoryReadout out;
    // The last three numbers are the distances between neighboring batches, heads and positions in
    // a row-major array.
    retrieve_into({Q.ptr(), B, H, S, D, H * S * D, S * D, D}, out);
    return out;
}

void PerHeadMemory::retrieve_into(const QueryRows& Q, MemoryReadout& out) const {
    const std::ptrdiff_t B = Q.B, H = Q.H, S = Q.S, D = Q.D;
    // Held until the search ends, so no write or restore can swap an index while the threads read
    // it.
    std::lock_guard lock(mu_);
    if (H > n_heads_) throw ValueError("Q has " + std::to_string(H) + " heads, the memory " + std::to_string(n_heads_));
    const std::int64_t k = memory_k_;
    const std::vector<std::ptrdiff_t> kshape{B, H, S, static_cast<std::ptrdiff_t>(k), D}, mshape{B, H, S, static_cast<std::ptrdiff_t>(k)};
    std::vector<std::size_t> active;
    for (std::ptrdiff_t h = 0; h < H; ++h)
        if (count_[static_cast<std::size_t>(h)] > 0) active.push_back(static_cast<std::size_t>(h));
    // With nothing to search the result is all zeros. The query length is then not checked, and
    // the output takes the query's own D.
    const bool none = active.empty() || k == 0 || B * S == 0;
    if (!none && D != head_dim_)
        throw ValueError("Q has queries of length " + std::to_string(D) + ", expected " + std::to_string(head_dim_));
    // An output that is still all zero and has the right shape is reused without clearing.
    // Checking the shape of K_mem is enough, as the other two shapes follow from it.
    if (!(none && out.zero && out.K_mem.shape == kshape)) {
        out.K_mem.shape = kshape;
        out.V_mem.shape = kshape;
        out.mem_mask.shape = mshape;
        out.K_mem.data.assign(NdArray::count(kshape), 0.0f);
        out.V_mem.data.assign(out.K_mem.data.size(), 0.0f);
        out.mem_mask.data.assign(NdArray::count(mshape), 0.0f);
    }
    // Set before the search begins, so if a query fails halfway the partly filled output is not
    // taken for zeros next time.
    out.zero = none;
    if (none) return;

    // Heads are independent: search them side by side when there is enough work.
    std::size_t work = 0;
    // Work is queries times stored keys, at most 4096 per head. With 64 queries and 1000 keys per
    // head, 4 heads make 256000 and use threads, while 3 make 192000 and do not.
    for (std::size_t h : active) work += static_cast<std::size_t>(B * S) * static_cast<std::size_t>(std::min<std::int64_t>(count_[h], 4096));
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = work >= 200000 ? std::min<unsigned>(hw, 8) : 1;
    parallel_for(active, threads, [&](std::size_t h) { search_head(h, Q, out, k); });
}

// ---- Snapshot -------------------------------------------------------------------------------------

PerHeadMemorySnapshot PerHeadMemory::to_dict() const {
    // One lock for the whole copy makes counts, values and indices belong to the same moment.
    std::lock_guard lock(mu_);
    PerHeadMemorySnapshot s;
    s.n_heads = n_heads_;
    s.head_dim = head_dim_;
    s.capacity = capacity_;
    s.k = memory_k_;
    s.metric = metric_;
    s.evict_batch = evict_batch_;
    s.seed = seed_;
    s.head_seeds = head_seeds_;
    const std::size_t d = static_cast<std::size_t>(head_dim_);
    for (std::size_t h = 0; h < indices_.size(); ++h) {
        s.indices.push_back(indices_[h]->to_dict());
        std::vector<std::vector<double>> vals;
        // Cuts the flat values into one vector per entry: with head_dim_ 3, entry 1 is numbers 3
        // to 5. restore joins them again.
        for (std::size_t i = 0; i < static_cast<std::size_t>(count_[h]); ++i)
            vals.emplace_back(values_[h].begin() + static_cast<std::ptrdiff_t>(i * d),
                              values_[h].begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
        s.values.push_back(std::move(vals));
    }
    s.count = count_;
    return s;
}

// Everything is checked and built in local variables first, and members change only after the last
// check, so a bad snapshot leaves the memory as it was. M_, ef_construction_, proper_seed_ and
// hnsw_arch_ are not restored here; load_bytes sets them itself.
void PerHeadMemory::restore(const PerHeadMemorySnapshot& s) {
    auto bad = [](const std::string& what) { throw ValueError("invalid PerHeadMemory snapshot: " + what); };
    if (s.n_heads < 1) bad("n_heads must be at least 1");
    if (s.head_dim < 1) bad("head_dim must be at least 1");
    if (s.capacity < 0) bad("capacity must be non-negative");
    if (s.k < 0) bad("k must be non-negative");
    if (s.evict_batch < 1) bad("evict_batch must be at least 1");
    const std::size_t n = static_cast<std::size_t>(s.n_heads);
    // The sizes are checked before the loop, which indexes all of these lists by head.
    if (s.head_seeds.size() != n || s.indices.size() != n || s.values.size() != n || s.count.size() != n)
        bad("head_seeds, indices, values and count need one entry per head");
    std::vector<std::shared_ptr<HNSW>> idx;
    std::vector<std::vector<double>> vals(n);
    for (std::size_t h = 0; h < n; ++h) {
        if (s.indices[h].dim != s.head_dim) bad("index " + std::to_string(h) + " does not have head_dim dimensions");
        // Search uses an index id to find its value, so the three counts must agree for each head.
        if (s.count[h] != static_cast<std::int64_t>(s.values[h].size()) ||
            s.count[h] != static_cast<std::int64_t>(s.indices[h].vectors.size()))
            bad("head " + std::to_string(h) + ": count, values and index vectors disagree");
        for (const auto& v : s.values[h]) {
            if (static_cast<std::int64_t>(v.size()) != s.head_dim) bad("a value of head " + std::to_string(h) + " does not have head_dim numbers");
            vals[h].insert(vals[h].end(), v.begin(), v.end());
        }
        idx.push_back(HNSW::from_snapshot(s.indices[h]));
    }
    // The lock is taken only now, so other calls are not held up while the indices are built.
    std::lock_guard lock(mu_);
    n_heads_ = s.n_heads;
    head_dim_ = s.head_dim;
    capacity_ = s.capacity;
    memory_k_ = s.k;
    metric_ = s.metric;
    evict_batch_ = s.evict_batch;
    seed_ = s.seed;
    head_seeds_ = s.head_seeds;
    indices_ = std::move(idx);
    values_ = std::move(vals);
    count_ = s.count;
}

// ---- JSON forms -------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const PerHeadMemorySnapshot& s) { return fields_to_json(s); }

// The checks that tie the fields together, such as count against values, are made in restore and
// not here.
PerHeadMemorySnapshot per_head_memory_snapshot_from_json(const nlohmann::json& j) {
    return fields_from_json<PerHeadMemorySnapshot>(j, "PerHeadMemory snapshot");
}

}  // namespace vk
