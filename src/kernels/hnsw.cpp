#include "kernels/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

#include <sys/mman.h>

#include "core/sizes.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/simd.hpp"

namespace vk {

// ---- Graph storage ---------------------------------------------------------------------

// Layer 0 and the vectors share one record per node, so a walk that reaches a
// node finds its links and its vector together instead of in two arrays:
//   [link count][settled][cap0 link ids]  (u32, padded to 64 bytes) | [dim floats] (padded to 64 bytes)
// Records sit 64-byte aligned in one buffer that grows geometrically; the upper
// layers (few nodes, rarely walked) keep a list per node and layer.
//
// "Settled": how many links at the front of a set are the set's last neighbour
// selection, in selection order (0 when unknown). Those links passed the
// selection against each other, with the same distances to the node, so a later
// pruning of the set need not compare them with each other again; links added
// since then sit behind them.
struct HNSW::Graph {
    struct Free {
        void operator()(char* p) const { ::operator delete(p, std::align_val_t{kLine}); }
    };
    static constexpr std::size_t kLine = 64;
    static constexpr std::size_t kHead = 2;  // count and settled, before the layer-0 links
    struct Upper {
        std::vector<std::uint32_t> ids;
        std::uint32_t settled = 0;
    };

    std::size_t dim = 0;
    std::size_t cap0 = 0;     // layer-0 link slots per node (budget + 1)
    std::size_t vec_off = 0;  // bytes from a record's start to its vector
    std::size_t rec = 0;      // bytes per record (a multiple of kLine); 0 when that overflows
    std::unique_ptr<char, Free> buf;
    std::size_t room = 0;  // records the buffer holds
    std::vector<std::vector<Upper>> upper;  // per node: layers 1..level
    std::vector<std::int32_t> level;
    std::int64_t entry = -1;
    std::int64_t max_level = -1;
    // Working space of a pruning (which runs under the index's write lock).
    struct Candidate {
        double d;
        std::uint32_t id;
        bool settled;
    };
    std::vector<Candidate> prune_cand, prune_sel;
    std::vector<std::uint32_t> prune_ids;

    Graph(std::size_t dim_, std::size_t cap0_) : dim(dim_), cap0(cap0_) {
        constexpr std::size_t top = std::numeric_limits<std::size_t>::max() / 8;
        if (dim > top / sizeof(float) || cap0 > top / sizeof(std::uint32_t)) return;  // rec stays 0
        vec_off = round_up((kHead + cap0) * sizeof(std::uint32_t));
        rec = vec_off + round_up(dim * sizeof(float));
    }
    static std::size_t round_up(std::size_t b) { return (b + kLine - 1) / kLine * kLine; }

    std::size_t size() const { return level.size(); }
    const char* record(std::size_t id) const { return buf.get() + id * rec; }
    char* record(std::size_t id) { return buf.get() + id * rec; }
    const float* vec(std::size_t id) const { return reinterpret_cast<const float*>(record(id) + vec_off); }
    float* vec(std::size_t id) { return reinterpret_cast<float*>(record(id) + vec_off); }
    const std::uint32_t* head0(std::size_t id) const { return reinterpret_cast<const std::uint32_t*>(record(id)); }
    std::uint32_t* head0(std::size_t id) { return reinterpret_cast<std::uint32_t*>(record(id)); }

    // Room for n records; std::bad_alloc (and nothing changed) when it cannot be had.
    // Grows by half again, so appends stay amortised O(1).
    void reserve(std::size_t n) {
        if (n <= room) return;
        if (rec == 0) throw std::bad_alloc();
        const std::size_t most = std::numeric_limits<std::size_t>::max() / rec;
        if (n > most) throw std::bad_alloc();
        std::size_t want = std::max<std::size_t>(n, room + room / 2);
        want = std::min(std::max<std::size_t>(want, std::min<std::size_t>(16, most)), most);
        char* p;
        try {
            p = static_cast<char*>(::operator new(want * rec, std::align_val_t{kLine}));
        } catch (const std::bad_alloc&) {
            if (want == n) throw;
            want = n;  // the spare room may be what does not fit
            p = static_cast<char*>(::operator new(want * rec, std::align_val_t{kLine}));
        }
        advise_huge(p, want * rec);
        if (size() > 0) std::memcpy(p, buf.get(), size() * rec);
        buf.reset(p);
        room = want;
    }
    // A walk jumps between records all over the buffer: on 4 KB pages nearly
    // every record it reaches misses the address-translation cache as well.
    // Large pages for the whole 2 MB blocks of a big buffer, asked before its
    // pages are first touched (a hint: where the system gives none, nothing changes).
    static void advise_huge(char* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
        constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (a + kHuge - 1) & ~(kHuge - 1), end = (a + bytes) & ~(kHuge - 1);
        if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
        (void)p;
        (void)bytes;
#endif
    }
    // Fills record id (within the reserved room) with a vector and no links.
    void put_record(std::size_t id, const float* v) {
        char* r = record(id);
        std::memset(r, 0, kHead * sizeof(std::uint32_t));
        std::memcpy(vec(id), v, dim * sizeof(float));
        std::memset(r + vec_off + dim * sizeof(float), 0, rec - vec_off - dim * sizeof(float));
    }

    // The links of a node on a layer as a contiguous run of ids.
    std::pair<const std::uint32_t*, std::size_t> link_span(std::size_t id, std::int64_t layer) const {
        if (layer == 0) {
            const std::uint32_t* p = head0(id);
            return {p + kHead, p[0]};
        }
        const auto& v = upper[id][static_cast<std::size_t>(layer - 1)].ids;
        return {v.data(), v.size()};
    }
    // Walks the links of a node on a layer.
    template <class F> void for_links(std::size_t id, std::int64_t layer, F&& f) const {
        const auto [p, n] = link_span(id, layer);
        for (std::size_t i = 0; i < n; ++i) f(p[i]);
    }
    // Replaces a node's set on a layer; `settled` of them (from the front) are a
    // neighbour selection's result in its order.
    void set_links(std::size_t id, std::int64_t layer, const std::uint32_t* ids, std::size_t n, std::size_t settled) {
        if (layer == 0) {
            std::uint32_t* p = head0(id);
            p[0] = static_cast<std::uint32_t>(n);
            p[1] = static_cast<std::uint32_t>(settled);
            std::copy(ids, ids + n, p + kHead);
        } else {
            auto& u = upper[id][static_cast<std::size_t>(layer - 1)];
            u.ids.assign(ids, ids + n);
            u.settled = static_cast<std::uint32_t>(settled);
        }
    }
    std::size_t link_count(std::size_t id, std::int64_t layer) const {
        return layer == 0 ? head0(id)[0] : upper[id][static_cast<std::size_t>(layer - 1)].ids.size();
    }
    std::size_t settled(std::size_t id, std::int64_t layer) const {
        return layer == 0 ? head0(id)[1] : upper[id][static_cast<std::size_t>(layer - 1)].settled;
    }
    // Forgets every set's settled front (the distances they were chosen by no longer hold).
    void unsettle() {
        for (std::size_t i = 0; i < size(); ++i) {
            head0(i)[1] = 0;
            for (auto& u : upper[i]) u.settled = 0;
        }
    }
    // Adds `e` to the node's set (a set: an id already present is not added again).
    void add_link(std::size_t id, std::int64_t layer, std::uint32_t e) {
        if (layer == 0) {
            std::uint32_t* p = head0(id);
            for (std::uint32_t i = 0; i < p[0]; ++i)
                if (p[kHead + i] == e) return;
            p[kHead + p[0]] = e;
            ++p[0];
        } else {
            auto& v = upper[id][static_cast<std::size_t>(layer - 1)].ids;
            if (std::find(v.begin(), v.end(), e) == v.end()) v.push_back(e);
        }
    }
};

namespace {

// Per-thread visited markers, reused across searches: a search takes the next
// epoch, so nothing is cleared between searches (all marks once in 65535).
// Two bytes a node keep the markers of a large index in the core's own cache.
struct Visited {
    std::vector<std::uint16_t> mark;
    std::uint16_t epoch = 0;
    std::uint16_t begin(std::size_t n) {
        if (mark.size() < n) mark.resize(n + n / 2 + 16, 0);
        if (++epoch == 0) {
            std::fill(mark.begin(), mark.end(), std::uint16_t{0});
            epoch = 1;
        }
        return epoch;
    }
};

// A binary min-heap in an array with the host heap routines' exact rules, so that
// equal distances resolve in the same order (push, pop, build, sift with a hole).
// Always inlined: the walk's variant for each level keeps them in its own code.
#define VK_HEAP_OP __attribute__((always_inline)) inline
template <class T> VK_HEAP_OP void sift_up_to(std::vector<T>& h, std::size_t start, std::size_t pos) {
    T item = h[pos];
    while (pos > start) {
        const std::size_t parent = (pos - 1) >> 1;
        if (item < h[parent]) {
            h[pos] = h[parent];
            pos = parent;
        } else {
            break;
        }
    }
    h[pos] = item;
}
template <class T> VK_HEAP_OP void sift_down(std::vector<T>& h, std::size_t pos) {
    const std::size_t end = h.size(), start = pos;
    T item = h[pos];
    std::size_t child = 2 * pos + 1;
    while (child < end) {
        const std::size_t right = child + 1;
        if (right < end && !(h[child] < h[right])) child = right;
        h[pos] = h[child];
        pos = child;
        child = 2 * pos + 1;
    }
    h[pos] = item;
    sift_up_to(h, start, pos);
}
template <class T> VK_HEAP_OP void heap_push(std::vector<T>& h, const T& item) {
    h.push_back(item);
    sift_up_to(h, 0, h.size() - 1);
}
template <class T> VK_HEAP_OP T heap_pop(std::vector<T>& h) {
    T last = h.back();
    h.pop_back();
    if (h.empty()) return last;
    T top = h[0];
    h[0] = last;
    sift_down(h, 0);
    return top;
}
template <class T> VK_HEAP_OP void heapify(std::vector<T>& h) {
    for (std::size_t i = h.size() / 2; i-- > 0;) sift_down(h, i);
}

using FPair = std::pair<float, std::uint32_t>;

// Single-precision kernels with a fixed summation order: 16 running lanes in
// two sets (even and odd blocks of 16, two independent chains), a tail, then a
// fixed reduction tree. Built for AVX-512, AVX2 and the baseline, chosen by
// the level in use; no multiply-add is fused, so every build gives bit-identical distances
// (and a seed gives the same graph on any processor). The bodies are inlined
// into each level's variant of a caller (the layer walk has its own per level).
#define VK_HNSW_KERNEL static inline __attribute__((always_inline, optimize("fp-contract=off")))
typedef float F8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));
template <bool Wide>
VK_HNSW_KERNEL float sum_sq_diff_body(const float* __restrict a, const float* __restrict b, std::size_t n) {
    // Each set's 16 lanes: in one vector of sixteen at AVX-512 (Wide), else in
    // two of eight (which stay in registers at AVX2 and the baseline, where a
    // vector of sixteen would not); the lanes add the same values in the same
    // order either way. (The sums pass by reference: a vector of sixteen passed
    // by value has another calling convention below AVX-512.)
    auto load_sq = [&](auto& d, std::size_t at) {
        using V = std::remove_reference_t<decltype(d)>;
        V x, y;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        d = (x - y) * (x - y);
    };
    F8 r;
    std::size_t i = 0;
    if constexpr (Wide) {
        F16 e = {}, o = {}, d;
        for (; i + 32 <= n; i += 32) {
            load_sq(d, i);
            e += d;
            load_sq(d, i + 16);
            o += d;
        }
        for (; i + 16 <= n; i += 16) {
            load_sq(d, i);
            e += d;
        }
        const F16 s = e + o;
        F8 lo, hi;
        std::memcpy(&lo, &s, sizeof lo);
        std::memcpy(&hi, reinterpret_cast<const char*>(&s) + sizeof lo, sizeof hi);
        r = lo + hi;
    } else {
        F8 e0 = {}, e1 = {}, o0 = {}, o1 = {}, d;
        for (; i + 32 <= n; i += 32) {
            load_sq(d, i);
            e0 += d;
            load_sq(d, i + 8);
            e1 += d;
            load_sq(d, i + 16);
            o0 += d;
            load_sq(d, i + 24);
            o1 += d;
        }
        for (; i + 16 <= n; i += 16) {
            load_sq(d, i);
            e0 += d;
            load_sq(d, i + 8);
            e1 += d;
        }
        r = (e0 + o0) + (e1 + o1);
    }
    float tail = 0.0f;
    for (; i < n; ++i) {
        const float t = a[i] - b[i];
        tail += t * t;
    }
    return (((r[0] + r[4]) + (r[1] + r[5])) + ((r[2] + r[6]) + (r[3] + r[7]))) + tail;
}

VK_HNSW_KERNEL void dot3_body(const float* __restrict a, const float* __restrict b, std::size_t n, float& ab, float& aa,
                              float& bb) {
    float xy[16] = {}, xx[16] = {}, yy[16] = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int j = 0; j < 16; ++j) {
            xy[j] += a[i + j] * b[i + j];
            xx[j] += a[i + j] * a[i + j];
            yy[j] += b[i + j] * b[i + j];
        }
    float txy = 0.0f, txx = 0.0f, tyy = 0.0f;
    for (; i < n; ++i) {
        txy += a[i] * b[i];
        txx += a[i] * a[i];
        tyy += b[i] * b[i];
    }
    auto red = [](float* v) {
        for (int j = 0; j < 8; ++j) v[j] += v[j + 8];
        return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
    };
    ab = red(xy) + txy;
    aa = red(xx) + txx;
    bb = red(yy) + tyy;
}

template <bool Wide> VK_HNSW_KERNEL float l2_body(const float* a, const float* b, std::size_t n) {
    return std::sqrt(sum_sq_diff_body<Wide>(a, b, n));
}
VK_HNSW_KERNEL float cosine_body(const float* a, const float* b, std::size_t n) {
    float dot, aa, bb;
    dot3_body(a, b, n, dot, aa, bb);
    return 1.0f - dot / (std::sqrt(aa) * std::sqrt(bb) + 1e-12f);
}

// `ret name params` running body<Wide> args compiled for the level in use:
// Wide at AVX-512 only.
#if VK_X86_DISPATCH
#define VK_HNSW_LEVELS(ret, name, body, params, args)                                                      \
    __attribute__((noinline, optimize("fp-contract=off"))) VK_TARGET_V4 ret name##_v4 params {              \
        return body<true> args;                                                                            \
    }                                                                                                      \
    __attribute__((noinline, optimize("fp-contract=off"))) VK_TARGET_V3 ret name##_v3 params {              \
        return body<false> args;                                                                           \
    }                                                                                                      \
    __attribute__((noinline, optimize("fp-contract=off"))) ret name##_v0 params { return body<false> args; } \
    ret name params {                                                                                      \
        switch (::vk::simd::level()) {                                                                     \
            case ::vk::simd::Level::avx512: return name##_v4 args;                                         \
            case ::vk::simd::Level::avx2: return name##_v3 args;                                           \
            default: return name##_v0 args;                                                                \
        }                                                                                                  \
    }
#else
#define VK_HNSW_LEVELS(ret, name, body, params, args) \
    __attribute__((optimize("fp-contract=off"))) ret name params { return body<false> args; }
#endif

template <bool Wide> VK_HNSW_KERNEL float metric_body(bool euclid, const float* a, const float* b, std::size_t n) {
    return euclid ? l2_body<Wide>(a, b, n) : cosine_body(a, b, n);
}
// The distance between two vectors of n values (Euclidean or cosine).
VK_HNSW_LEVELS(float, metric_distance, metric_body, (bool euclid, const float* a, const float* b, std::size_t n),
               (euclid, a, b, n))
inline float l2(const float* a, const float* b, std::size_t n) { return metric_distance(true, a, b, n); }
inline float cosine(const float* a, const float* b, std::size_t n) { return metric_distance(false, a, b, n); }

HnswMetric metric_kind(const std::string& m) {
    if (m == "euclidean") return HnswMetric::Euclidean;
    if (m == "cosine") return HnswMetric::Cosine;
    return HnswMetric::Unknown;
}

constexpr std::int64_t kMaxLevel = 128;

// Capacity for at least n elements, doubling (so appends stay amortised O(1)).
template <class V> void grow_to(V& v, std::size_t n) {
    if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
}

}  // namespace

// ---- Construction and attributes -------------------------------------------------------------

namespace {
// Link counts are 32-bit and layer 0 holds up to 2M + 1 links per node.
constexpr std::int64_t kMaxM = std::int64_t{1} << 30;
void check_M(std::int64_t M) {
    if (M < 2) throw ValueError("M must be at least 2, got " + std::to_string(M));
    if (M > kMaxM) throw ValueError("M must be at most " + std::to_string(kMaxM) + ", got " + std::to_string(M));
}
}  // namespace

HNSW::HNSW(std::int64_t dim, std::int64_t M, std::int64_t ef_construction, std::string metric,
           std::optional<std::int64_t> seed)
    : dim_(dim), M_(M), M0_(M >= 2 && M <= kMaxM ? 2 * M : 0), mL_(0.0), ef_construction_(ef_construction), metric_(std::move(metric)),
      kind_(metric_kind(metric_)), seed_(seed) {
    if (dim < 1) throw ValueError("dim must be a positive integer, got " + std::to_string(dim));
    checked_elements("HNSW vectors", {dim});
    check_M(M);
    mL_ = 1.0 / std::log(static_cast<double>(M));
    if (seed) rng_.seed(*seed);
    else rng_.seed_from_os();
    g_ = std::make_unique<Graph>(static_cast<std::size_t>(dim), static_cast<std::size_t>(M0_) + 1);
}

HNSW::~HNSW() = default;

std::shared_ptr<HNSW> HNSW::from_snapshot(const HNSWSnapshot& s) {
    auto idx = std::make_shared<HNSW>(s.dim, s.M, s.ef_construction, s.metric, s.seed);
    idx->restore(s);
    return idx;
}

void HNSW::set_M(std::int64_t m) {
    check_M(m);
    std::unique_lock lock(mu_);
    M_ = m;
}

void HNSW::set_metric(std::string m) {
    std::unique_lock lock(mu_);
    metric_ = std::move(m);
    const HnswMetric kind = metric_kind(metric_);
    if (kind != kind_) g_->unsettle();
    kind_ = kind;
}

std::int64_t HNSW::size() const {
    std::shared_lock lock(mu_);
    return static_cast<std::int64_t>(g_->size());
}
std::int64_t HNSW::entry_point() const {
    std::shared_lock lock(mu_);
    return g_->entry;
}
std::int64_t HNSW::max_level() const {
    std::shared_lock lock(mu_);
    return g_->max_level;
}
std::int64_t HNSW::level_of(std::int64_t id) const {
    std::shared_lock lock(mu_);
    if (id < 0 || id >= static_cast<std::int64_t>(g_->size())) throw IndexError("node id out of range");
    return g_->level[static_cast<std::size_t>(id)];
}
std::vector<float> HNSW::vectors_copy() const {
    std::shared_lock lock(mu_);
    const Graph& g = *g_;
    std::vector<float> out(g.size() * g.dim);
    for (std::size_t i = 0; i < g.size(); ++i) std::copy(g.vec(i), g.vec(i) + g.dim, out.data() + i * g.dim);
    return out;
}
std::vector<float> HNSW::vector_copy(std::int64_t id) const {
    std::shared_lock lock(mu_);
    if (id < 0 || id >= static_cast<std::int64_t>(g_->size())) throw IndexError("node id out of range");
    const float* p = g_->vec(static_cast<std::size_t>(id));
    return std::vector<float>(p, p + dim_);
}
void HNSW::copy_vector(std::int64_t id, float* out, std::size_t n) const {
    std::shared_lock lock(mu_);
    if (id < 0 || id >= static_cast<std::int64_t>(g_->size())) throw IndexError("node id out of range");
    if (static_cast<std::int64_t>(n) != dim_)
        throw ValueError("the index holds vectors of length " + std::to_string(dim_) + ", expected " + std::to_string(n));
    const float* p = g_->vec(static_cast<std::size_t>(id));
    std::copy(p, p + dim_, out);
}
std::vector<std::int64_t> HNSW::neighbors_of(std::int64_t id, std::int64_t layer) const {
    std::shared_lock lock(mu_);
    if (id < 0 || id >= static_cast<std::int64_t>(g_->size())) throw IndexError("node id out of range");
    if (layer < 0 || layer > g_->level[static_cast<std::size_t>(id)]) throw IndexError("layer out of range");
    std::vector<std::int64_t> out;
    g_->for_links(static_cast<std::size_t>(id), layer, [&](std::uint32_t e) { out.push_back(e); });
    return out;
}
MT19937::State HNSW::rng_state() const {
    std::shared_lock lock(mu_);
    return rng_.state();
}

// ---- Distances and levels -------------------------------------------------------------------

void HNSW::check_metric() const {
    if (kind_ == HnswMetric::Unknown) throw ValueError("Unknown Metric: " + metric_);
}

double HNSW::distance(const float* a, const float* b, std::size_t n) const {
    std::shared_lock lock(mu_);
    check_metric();
    return kind_ == HnswMetric::Euclidean ? l2(a, b, n) : cosine(a, b, n);
}

std::int64_t HNSW::random_level() {
    std::unique_lock lock(mu_);
    const double u = rng_.random();
    if (u <= 0.0) throw ValueError("math domain error");
    return static_cast<std::int64_t>(-std::log(u) * mL_);
}

void HNSW::check_vector(const float* v, std::size_t n, const char* what) const {
    if (static_cast<std::int64_t>(n) != dim_)
        throw ValueError(std::string(what) + " has length " + std::to_string(n) + ", expected " + std::to_string(dim_));
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) throw ValueError(std::string(what) + " contains NaN or infinity");
}

// ---- Layer search, selection, pruning ---------------------------------------------------------

namespace {

// Per-thread working space of a walk, kept between walks so a search allocates
// nothing but its answer.
struct WalkSpace {
    Visited visited;
    std::vector<FPair> C, W;
    std::vector<std::uint32_t> fresh;  // the unvisited links of the node being expanded
};
// Out of line, so the caller keeps the address: inlined, the compiler may look
// the thread's variable up again (a library call) at every use in the walk.
__attribute__((noinline)) WalkSpace& walk_space() {
    thread_local WalkSpace space;
    return space;
}

// Records measured ahead of the one being measured, and the most bytes of a
// vector fetched ahead (longer vectors stream in behind the first lines).
constexpr std::size_t kAhead = 3;
constexpr std::size_t kFetchBytes = 1024;

struct Measure {
    const HNSW::Graph& g;
    const float* q;
    bool euclid;
    float operator()(std::uint32_t id) const {
        return euclid ? l2(q, g.vec(id), g.dim) : cosine(q, g.vec(id), g.dim);
    }
    void fetch(std::uint32_t id) const {
        const char* p = reinterpret_cast<const char*>(g.vec(id));
        const std::size_t bytes = std::min(g.dim * sizeof(float), kFetchBytes);
        for (std::size_t off = 0; off < bytes; off += HNSW::Graph::kLine) __builtin_prefetch(p + off);
    }
};

// The layer walk with ef: C holds the candidates to expand (nearest first), W
// the ef nearest found so far (as negated distances, farthest on top); W is
// left in ws.W. Compiled once per level with the distance inlined, so the
// walk's bookkeeping overlaps the arithmetic of each distance.
template <class Dist>
__attribute__((always_inline)) inline void walk_body(const HNSW::Graph& g, Dist dist, const std::vector<std::int64_t>& eps,
                                                     std::size_t efs, std::int64_t layer, WalkSpace& ws) {
    auto fetch = [&g](std::uint32_t id) {
        const char* p = reinterpret_cast<const char*>(g.vec(id));
        const std::size_t bytes = std::min(g.dim * sizeof(float), kFetchBytes);
        for (std::size_t off = 0; off < bytes; off += HNSW::Graph::kLine) __builtin_prefetch(p + off);
    };
    const std::uint16_t epoch = ws.visited.begin(g.size());
    std::uint16_t* mark = ws.visited.mark.data();
    std::vector<FPair>& C = ws.C;
    std::vector<FPair>& W = ws.W;
    std::vector<std::uint32_t>& fresh = ws.fresh;
    C.clear();
    W.clear();
    // W never holds more than ef entries nor more than the index's nodes.
    W.reserve(std::min<std::size_t>(std::max<std::size_t>(efs, 1), g.size()) + eps.size() + 1);
    for (std::int64_t e : eps) mark[e] = epoch;
    for (std::int64_t e : eps) C.emplace_back(dist(static_cast<std::uint32_t>(e)), static_cast<std::uint32_t>(e));
    heapify(C);
    for (const auto& p : C) W.emplace_back(-p.first, p.second);
    heapify(W);

    while (!C.empty()) {
        const FPair c = heap_pop(C);
        const float f = -W[0].first;
        if (c.first > f && W.size() >= efs) break;
        const auto [links, count] = g.link_span(c.second, layer);
        // The unvisited links first (marked as found, as a one-by-one walk marks
        // them), then their distances in link order with the next records fetched
        // ahead: the walk waits on memory, not on arithmetic.
        if (fresh.size() < count) fresh.resize(count);
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t e = links[i];
            if (mark[e] == epoch) continue;
            mark[e] = epoch;
            fresh[n++] = e;
            __builtin_prefetch(g.vec(e));  // every miss under way at once
        }
        for (std::size_t j = 0; j < std::min(n, kAhead); ++j) fetch(fresh[j]);
        for (std::size_t j = 0; j < n; ++j) {
            if (j + kAhead < n) fetch(fresh[j + kAhead]);
            const std::uint32_t e = fresh[j];
            const float de = dist(e);
            if (de < -W[0].first || W.size() < efs) {
                heap_push(C, FPair(de, e));
                heap_push(W, FPair(-de, e));
                if (W.size() > efs) heap_pop(W);
            }
        }
        // The next node to expand: its links share its record.
        if (layer == 0 && !C.empty()) __builtin_prefetch(g.record(C[0].second));
    }
}

template <bool Wide>
__attribute__((always_inline)) inline void walk_at(const HNSW::Graph& g, const float* q, bool euclid,
                                                   const std::vector<std::int64_t>& eps, std::size_t efs,
                                                   std::int64_t layer, WalkSpace& ws) {
    const float* __restrict query = q;
    const std::size_t dim = g.dim;
    if (euclid)
        walk_body(g, [&](std::uint32_t id) { return l2_body<Wide>(query, g.vec(id), dim); }, eps, efs, layer, ws);
    else
        walk_body(g, [&](std::uint32_t id) { return cosine_body(query, g.vec(id), dim); }, eps, efs, layer, ws);
}
VK_HNSW_LEVELS(void, walk_layer, walk_at,
               (const HNSW::Graph& g, const float* q, bool euclid, const std::vector<std::int64_t>& eps, std::size_t efs,
                std::int64_t layer, WalkSpace& ws),
               (g, q, euclid, eps, efs, layer, ws))

}  // namespace

std::int64_t HNSW::descend_locked(const float* q, std::int64_t ep, std::int64_t top, std::int64_t stop) const {
    // The layer walk with ef = 1: from the nearest node so far, move to its first
    // strictly nearer neighbour of least distance until none is nearer. A node seen
    // before can never be strictly nearer again, so no visited marks are needed.
    const Graph& g = *g_;
    const Measure dist{g, q, kind_ == HnswMetric::Euclidean};
    std::uint32_t cur = static_cast<std::uint32_t>(ep);
    float best = dist(cur);
    for (std::int64_t lc = top; lc > stop; --lc) {
        for (bool moved = true; moved;) {
            moved = false;
            const auto [links, count] = g.link_span(cur, lc);
            if (count > 0) dist.fetch(links[0]);
            for (std::size_t i = 0; i < count; ++i) {
                if (i + 1 < count) dist.fetch(links[i + 1]);
                const float d = dist(links[i]);
                if (d < best) {
                    best = d;
                    cur = links[i];
                    moved = true;
                }
            }
        }
    }
    return cur;
}

std::vector<HNSW::Scored> HNSW::search_layer_locked(const float* q, const std::vector<std::int64_t>& eps,
                                                   std::int64_t ef, std::int64_t layer) const {
    const Graph& g = *g_;
    WalkSpace& ws = walk_space();
    walk_layer(g, q, kind_ == HnswMetric::Euclidean, eps, ef < 0 ? 0 : static_cast<std::size_t>(ef), layer, ws);
    const std::vector<FPair>& W = ws.W;
    std::vector<Scored> out;
    out.reserve(W.size());
    for (const auto& p : W) out.emplace_back(static_cast<double>(-p.first), static_cast<std::int64_t>(p.second));
    return out;
}

std::vector<HNSW::Scored> HNSW::search_layer(const float* q, const std::vector<std::int64_t>& entry_points,
                                             std::int64_t ef, std::int64_t layer) const {
    std::shared_lock lock(mu_);
    check_metric();
    check_vector(q, static_cast<std::size_t>(dim_), "query");
    if (entry_points.empty()) throw ValueError("entry_points must not be empty");
    for (std::int64_t e : entry_points) {
        if (e < 0 || e >= static_cast<std::int64_t>(g_->size())) throw IndexError("entry point out of range");
        if (layer < 0 || layer > g_->level[static_cast<std::size_t>(e)])
            throw IndexError("entry point " + std::to_string(e) + " has no layer " + std::to_string(layer));
    }
    return search_layer_locked(q, entry_points, ef, layer);
}

std::vector<std::int64_t> HNSW::select_locked(std::vector<Scored>& cand, std::int64_t m) const {
    std::sort(cand.begin(), cand.end());
    std::vector<std::int64_t> sel;
    const std::size_t dim = static_cast<std::size_t>(dim_);
    check_metric();
    const bool euclid = kind_ == HnswMetric::Euclidean;
    for (const auto& [d, c] : cand) {
        if (static_cast<std::int64_t>(sel.size()) >= m) break;
        const float* vc = g_->vec(static_cast<std::size_t>(c));
        bool keep = true;
        for (std::int64_t s : sel) {
            const float* vs = g_->vec(static_cast<std::size_t>(s));
            const double ds = euclid ? l2(vc, vs, dim) : cosine(vc, vs, dim);
            if (ds < d) {
                keep = false;
                break;
            }
        }
        if (keep) sel.push_back(c);
    }
    return sel;
}

std::vector<std::int64_t> HNSW::select_neighbors_heuristic(std::vector<Scored> candidates, std::int64_t m) const {
    std::shared_lock lock(mu_);
    for (const auto& [d, c] : candidates)
        if (c < 0 || c >= static_cast<std::int64_t>(g_->size())) throw IndexError("candidate id out of range");
    return select_locked(candidates, m);
}

void HNSW::prune_locked(std::int64_t node, std::int64_t layer) {
    const std::int64_t m = layer == 0 ? M0_ : M_;
    Graph& g = *g_;
    const std::size_t id = static_cast<std::size_t>(node);
    const auto [links, count] = g.link_span(id, layer);
    if (static_cast<std::int64_t>(count) <= m) return;
    check_metric();
    const std::size_t dim = static_cast<std::size_t>(dim_);
    const bool euclid = kind_ == HnswMetric::Euclidean;
    const float* base = g.vec(id);
    std::size_t settled = std::min(g.settled(id, layer), count);
    auto& cand = g.prune_cand;
    cand.clear();
    for (std::size_t i = 0; i < count; ++i) __builtin_prefetch(g.vec(links[i]));
    for (std::size_t i = 0; i < count; ++i) {
        const float* vn = g.vec(links[i]);
        const double d = euclid ? l2(base, vn, dim) : cosine(base, vn, dim);
        if (std::isnan(d)) settled = 0;  // no order to rely on
        cand.push_back({d, links[i], false});
    }
    for (std::size_t i = 0; i < settled; ++i) cand[i].settled = true;
    // The order of (distance, id) pairs, as the neighbour selection sorts them.
    std::sort(cand.begin(), cand.end(), [](const Graph::Candidate& x, const Graph::Candidate& y) {
        return x.d < y.d || (!(y.d < x.d) && x.id < y.id);
    });
    // The neighbour selection, skipping the comparisons of two settled links:
    // the last selection kept the later of them against the earlier at these
    // same distances, and in the same order.
    auto& sel = g.prune_sel;
    sel.clear();
    for (const auto& c : cand) {
        if (static_cast<std::int64_t>(sel.size()) >= m) break;
        const float* vc = g.vec(c.id);
        bool keep = true;
        for (const auto& s : sel) {
            if (c.settled && s.settled) continue;
            const float* vs = g.vec(s.id);
            const double ds = euclid ? l2(vc, vs, dim) : cosine(vc, vs, dim);
            if (ds < c.d) {
                keep = false;
                break;
            }
        }
        if (keep) sel.push_back(c);
    }
    auto& ids = g.prune_ids;
    ids.clear();
    for (const auto& s : sel) ids.push_back(s.id);
    g.set_links(id, layer, ids.data(), ids.size(), ids.size());
}

void HNSW::prune(std::int64_t node, std::int64_t layer) {
    std::unique_lock lock(mu_);
    if (node < 0 || node >= static_cast<std::int64_t>(g_->size())) throw IndexError("node id out of range");
    if (layer < 0 || layer > g_->level[static_cast<std::size_t>(node)]) throw IndexError("layer out of range");
    check_metric();
    prune_locked(node, layer);
}

// ---- Insert and search ----------------------------------------------------------------------------

std::int64_t HNSW::insert(const float* v, std::size_t n) {
    std::unique_lock lock(mu_);
    check_vector(v, n, "vector");
    if (g_->size() > 0) check_metric();  // the first node needs no distance
    if (g_->size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw ValueError("index is full");
    const std::vector<float> own(v, v + n);  // the caller's buffer may alias the index's storage
    return insert_locked(own.data());
}

std::int64_t HNSW::insert_locked(const float* v) {
    Graph& g = *g_;
    const MT19937::State rng_before = rng_.state();
    const double u = rng_.random();
    if (u <= 0.0) throw ValueError("math domain error");
    const std::int64_t level = std::min<std::int64_t>(static_cast<std::int64_t>(-std::log(u) * mL_), kMaxLevel);
    const std::size_t id = g.size();

    // All or nothing: the searches (which only read the graph) and the node's
    // storage come first, so an error (MemoryError included) leaves the index and
    // its generator as they were. The new node is searched from its own copy;
    // nothing links to it until the last phase.
    std::vector<std::vector<std::int64_t>> chosen;  // per layer min(level, max_level) .. 0
    try {
        if (g.entry != -1) {
            std::vector<std::int64_t> ep{descend_locked(v, g.entry, g.max_level, level)};
            for (std::int64_t lc = std::min(level, g.max_level); lc >= 0; --lc) {
                const auto W = search_layer_locked(v, ep, ef_construction_, lc);
                std::vector<Scored> cand = W;
                chosen.push_back(select_locked(cand, lc == 0 ? M0_ : M_));
                ep.clear();
                for (const auto& p : W) ep.push_back(p.second);
            }
        }
        // Room grows geometrically: reserving the exact size would copy the
        // whole index on every insert.
        g.reserve(id + 1);
        grow_to(g.upper, id + 1);
        grow_to(g.level, id + 1);
        std::vector<Graph::Upper> upper(static_cast<std::size_t>(level));
        // From here on nothing allocates but the links of the upper layers.
        g.put_record(id, v);
        g.upper.push_back(std::move(upper));
        g.level.push_back(static_cast<std::int32_t>(level));
    } catch (...) {
        g.upper.resize(id);
        g.level.resize(id);
        rng_.set_state(rng_before);
        throw;
    }

    if (g.entry == -1) {
        g.entry = static_cast<std::int64_t>(id);
        g.max_level = level;
        return static_cast<std::int64_t>(id);
    }
    std::int64_t lc = std::min(level, g.max_level);
    for (const auto& sel : chosen) {
        const std::vector<std::uint32_t> ids(sel.begin(), sel.end());
        g.set_links(id, lc, ids.data(), ids.size(), ids.size());
        for (std::int64_t n : sel) {
            g.add_link(static_cast<std::size_t>(n), lc, static_cast<std::uint32_t>(id));
            prune_locked(n, lc);
        }
        --lc;
    }
    if (level > g.max_level) {
        g.max_level = level;
        g.entry = static_cast<std::int64_t>(id);
    }
    return static_cast<std::int64_t>(id);
}

std::vector<HNSW::Hit> HNSW::search(const float* q, std::size_t n, std::int64_t k, std::int64_t ef) const {
    if (k < 0) throw ValueError("k must be non-negative, got " + std::to_string(k));
    std::shared_lock lock(mu_);
    const Graph& g = *g_;
    if (g.entry == -1) return {};
    check_vector(q, n, "query");
    check_metric();
    if (ef == 0) ef = std::max(ef_construction_, k);
    auto W = search_layer_locked(q, {descend_locked(q, g.entry, g.max_level, 0)}, ef, 0);
    std::stable_sort(W.begin(), W.end(), [](const Scored& a, const Scored& b) { return a.first < b.first; });
    std::vector<Hit> out;
    const std::size_t take = std::min<std::size_t>(W.size(), static_cast<std::size_t>(k));
    out.reserve(take);
    for (std::size_t i = 0; i < take; ++i) out.emplace_back(W[i].second, W[i].first);
    return out;
}

void HNSW::scan_vectors(const std::function<void(const float*, std::size_t, std::size_t, bool)>& f) const {
    std::shared_lock lock(mu_);
    check_metric();
    const Graph& g = *g_;
    f(g.size() ? g.vec(0) : nullptr, g.size(), g.rec / sizeof(float), kind_ == HnswMetric::Euclidean);
}

// ---- Snapshot --------------------------------------------------------------------------------

HNSWSnapshot HNSW::to_dict() const {
    std::shared_lock lock(mu_);
    const Graph& g = *g_;
    HNSWSnapshot s;
    s.dim = dim_;
    s.M = M_;
    s.ef_construction = ef_construction_;
    s.metric = metric_;
    s.seed = seed_;
    const std::size_t n = g.size(), dim = static_cast<std::size_t>(dim_);
    s.vectors.reserve(n);
    s.neighbors.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.vectors.emplace_back(g.vec(i), g.vec(i) + dim);
        std::vector<std::vector<std::int64_t>> layers;
        for (std::int64_t l = 0; l <= g.level[i]; ++l) {
            std::vector<std::int64_t> ids;
            g.for_links(i, l, [&](std::uint32_t e) { ids.push_back(e); });
            layers.push_back(std::move(ids));
        }
        s.neighbors.push_back(std::move(layers));
        s.max_level_of.push_back(g.level[i]);
    }
    s.entry_point = g.entry;
    s.max_level = g.max_level;
    s.rng_state = rng_.state();
    return s;
}

namespace {
// A mask: the snapshot's per-node loops ask about Ctrl-C once every 4096 nodes.
constexpr std::size_t kNodesPerInterruptCheck = 4095;
}  // namespace

void HNSW::validate(const HNSWSnapshot& s) const {
    auto bad = [](const std::string& what) { throw ValueError("invalid HNSW snapshot: " + what); };
    if (s.dim < 1) bad("dim must be a positive integer");
    if (s.M < 2 || s.M > kMaxM) bad("M must lie in 2.." + std::to_string(kMaxM));
    const std::size_t n = s.vectors.size();
    if (s.neighbors.size() != n || s.max_level_of.size() != n)
        bad("vectors, neighbors and max_level_of must have the same length");
    if (n >= std::numeric_limits<std::uint32_t>::max() - 1) bad("too many nodes");
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & kNodesPerInterruptCheck) == 0) check_interrupt();  // a snapshot of millions of nodes
        if (static_cast<std::int64_t>(s.vectors[i].size()) != s.dim) bad("vector " + std::to_string(i) + " does not have dim values");
        for (float x : s.vectors[i])
            if (!std::isfinite(x)) bad("vector " + std::to_string(i) + " is not finite");
        if (s.max_level_of[i] < 0 || s.max_level_of[i] > kMaxLevel) bad("level of node " + std::to_string(i) + " out of range");
        if (static_cast<std::int64_t>(s.neighbors[i].size()) != s.max_level_of[i] + 1)
            bad("node " + std::to_string(i) + " must have one neighbour list per layer");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & kNodesPerInterruptCheck) == 0) check_interrupt();
        for (std::size_t l = 0; l < s.neighbors[i].size(); ++l)
            for (std::int64_t e : s.neighbors[i][l]) {
                if (e < 0 || e >= static_cast<std::int64_t>(n)) bad("neighbour id out of range");
                if (s.max_level_of[static_cast<std::size_t>(e)] < static_cast<std::int64_t>(l))
                    bad("neighbour " + std::to_string(e) + " has no layer " + std::to_string(l));
            }
    }
    if (n == 0) {
        if (s.entry_point != -1 || s.max_level != -1) bad("an empty index has entry_point and max_level -1");
    } else {
        if (s.entry_point < 0 || s.entry_point >= static_cast<std::int64_t>(n)) bad("entry_point out of range");
        if (s.max_level != s.max_level_of[static_cast<std::size_t>(s.entry_point)])
            bad("max_level must be the level of the entry point");
    }
    if (s.rng_state.pos < 0 || s.rng_state.pos > MT19937::N) bad("generator position must lie in 0..624");
}

void HNSW::restore(const HNSWSnapshot& s) {
    validate(s);
    const std::size_t n = s.vectors.size();
    std::size_t longest0 = 0;
    for (const auto& layers : s.neighbors) longest0 = std::max(longest0, layers[0].size());
    auto g = std::make_unique<Graph>(static_cast<std::size_t>(s.dim),
                                     std::max<std::size_t>(static_cast<std::size_t>(M0_), longest0) + 1);
    g->reserve(n);
    g->upper.resize(n);
    g->level.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Ctrl-C here leaves the index as it was: the new graph is not in place yet.
        if ((i & kNodesPerInterruptCheck) == 0) check_interrupt();
        g->put_record(i, s.vectors[i].data());
        g->level.push_back(static_cast<std::int32_t>(s.max_level_of[i]));
        g->upper[i].resize(static_cast<std::size_t>(s.max_level_of[i]));
        for (std::size_t l = 0; l < s.neighbors[i].size(); ++l) {
            std::vector<std::uint32_t> ids;  // a set: repeated ids are kept once, first occurrence first
            for (std::int64_t e : s.neighbors[i][l]) {
                // A list of many distinct ids costs a search of the kept ones per id.
                if (ids.size() > kNodesPerInterruptCheck) check_interrupt();
                if (std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(e)) == ids.end())
                    ids.push_back(static_cast<std::uint32_t>(e));
            }
            g->set_links(i, static_cast<std::int64_t>(l), ids.data(), ids.size(), 0);
        }
    }
    g->entry = s.entry_point;
    g->max_level = s.max_level;
    std::unique_lock lock(mu_);
    rng_.set_state(s.rng_state);
    dim_ = s.dim;
    M_ = s.M;
    ef_construction_ = s.ef_construction;
    metric_ = s.metric;
    kind_ = metric_kind(metric_);
    seed_ = s.seed;
    g_ = std::move(g);
}

// ---- JSON forms ---------------------------------------------------------------------------------

nlohmann::ordered_json JsonCodec<MT19937::State>::to(const MT19937::State& st) {
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (std::uint32_t w : st.words) words.push_back(w);
    words.push_back(st.pos);
    return nlohmann::ordered_json::array({3, std::move(words), nullptr});
}

MT19937::State JsonCodec<MT19937::State>::from(const nlohmann::json& j, std::string_view what, std::string_view) {
    auto invalid = [&](const std::string& why) { return ValueError("invalid " + std::string(what) + ": rng_state " + why); };
    if (!j.is_array() || j.size() != 3 || !j[0].is_number_integer() || j[0].get<std::int64_t>() != 3 || !j[1].is_array())
        throw invalid("must be [3, words, null]");
    const auto& words = j[1];
    if (words.size() != MT19937::N + 1) throw invalid("needs 625 integers");
    MT19937::State st;
    for (int i = 0; i < MT19937::N; ++i) {
        const auto& w = words[static_cast<std::size_t>(i)];
        if (!w.is_number_integer() || w.get<std::int64_t>() < 0 || w.get<std::int64_t>() > 0xffffffffLL)
            throw invalid("words are 32-bit integers");
        st.words[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(w.get<std::int64_t>());
    }
    const auto& pos = words[MT19937::N];
    if (!pos.is_number_integer() || pos.get<std::int64_t>() < 0 || pos.get<std::int64_t>() > MT19937::N)
        throw invalid("position must lie in 0..624");
    st.pos = static_cast<int>(pos.get<std::int64_t>());
    return st;
}

nlohmann::ordered_json to_json(const HNSWSnapshot& s) { return fields_to_json(s); }

HNSWSnapshot hnsw_snapshot_from_json(const nlohmann::json& j) { return fields_from_json<HNSWSnapshot>(j, "HNSW snapshot"); }

}  // namespace vk
