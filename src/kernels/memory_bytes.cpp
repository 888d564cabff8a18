// The binary form (core/binform.hpp) of the graph index and the per-head
// memory: their snapshots field by field, restored through the validating,
// all-or-nothing snapshot paths.
#include "core/binform.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "kernels/hnsw.hpp"
#include "kernels/per_head_memory.hpp"

namespace vk {
namespace {

// The order and width of these writes are the format. read_snapshot takes the same fields in the
// same order, so a field added, moved or widened here needs the same change there.
void write_snapshot(bin::Writer& w, const HNSWSnapshot& s) {
    w.i64(s.dim);
    w.i64(s.M);
    w.i64(s.ef_construction);
    w.text(s.metric);
    w.opt_i64(s.seed);
    w.u64(s.vectors.size());
    for (const auto& v : s.vectors) w.f32s(v.data(), v.size());
    w.u64(s.neighbors.size());
    for (const auto& layers : s.neighbors) {
        w.u64(layers.size());
        for (const auto& ids : layers) w.i64s(ids);
    }
    w.i64s(s.max_level_of);
    w.i64(s.entry_point);
    w.i64(s.max_level);
    // No count precedes the generator words: the reader fills as many as its own array holds, so a
    // change of that size changes the layout.
    for (auto word : s.rng_state.words) w.u32(word);
    w.i64(s.rng_state.pos);
}

HNSWSnapshot read_snapshot(bin::Reader& r) {
    HNSWSnapshot s;
    s.dim = r.i64();
    s.M = r.i64();
    s.ef_construction = r.i64();
    s.metric = r.text();
    s.seed = r.opt_i64();
    const std::uint64_t n = r.count(8);
    s.vectors.reserve(n);
    // Ctrl-C ends the read of a snapshot of millions of nodes.
    for (std::uint64_t i = 0; i < n; ++i) {
        // i & 4095 is 0 at 0, 4096, 8192 and so on, so the check costs one call per 4096 vectors.
        if ((i & 4095) == 0) check_interrupt();
        s.vectors.push_back(r.f32s());
    }
    const std::uint64_t m = r.count(8);
    s.neighbors.reserve(m);
    for (std::uint64_t i = 0; i < m; ++i) {
        if ((i & 4095) == 0) check_interrupt();
        std::vector<std::vector<std::int64_t>> layers(r.count(8));
        for (auto& ids : layers) ids = r.i64s();
        s.neighbors.push_back(std::move(layers));
    }
    s.max_level_of = r.i64s();
    s.entry_point = r.i64();
    s.max_level = r.i64();
    for (auto& word : s.rng_state.words) word = r.u32();
    const std::int64_t pos = r.i64();
    // N itself is allowed and means that the words are regenerated before the next draw. The test
    // is made on 64 bits, before the cast, as a value like 2^32 would otherwise become 0 and pass.
    if (pos < 0 || pos > MT19937::N) r.fail("generator position out of range");
    s.rng_state.pos = static_cast<int>(pos);
    return s;
}

}  // namespace

std::string HNSW::save_bytes() const {
    bin::Writer w;
    write_snapshot(w, to_dict());
    return bin::frame("HNSW", w.data());
}

// The frame name must be the one save_bytes uses. All fields are read before from_snapshot builds
// anything, so a failed read leaves no half-made index.
std::shared_ptr<HNSW> HNSW::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "HNSW");
    HNSWSnapshot s = read_snapshot(r);
    r.done();
    return from_snapshot(s);
}

std::string PerHeadMemory::save_bytes() const {
    PerHeadMemorySnapshot s = to_dict();
    std::shared_ptr<HNSW> arch = hnsw_arch(), first = indices().front();
    bin::Writer w;
    // M_, ef_construction_ and proper_seed_ are not among the fields that to_dict fills, so they
    // travel ahead of the snapshot.
    w.i64(M_);
    w.i64(ef_construction_);
    w.u64(proper_seed_.size());
    for (const auto& p : proper_seed_) w.opt_i64(p);
    w.i64(s.n_heads);
    w.i64(s.head_dim);
    w.i64(s.capacity);
    w.i64(s.k);
    w.text(s.metric);
    w.i64(s.evict_batch);
    w.opt_i64(s.seed);
    // Seeds, indices and the outer list of values carry no count of their own; load_bytes sizes
    // all three from n_heads.
    for (const auto& h : s.head_seeds) w.opt_i64(h);
    for (const auto& idx : s.indices) write_snapshot(w, idx);
    for (const auto& head : s.values) {
        w.u64(head.size());
        for (const auto& v : head) w.f64s(v.data(), v.size());
    }
    w.i64s(s.count);
    // hnsw_arch: head 0's index, or the index head 0 had before its first rebuild.
    w.boolean(arch == first);
    // The extra index is stored only when it is a different object, so that loading can bring back
    // the sharing instead of two equal copies.
    if (arch != first) w.section(arch->save_bytes());
    return bin::frame("PerHeadMemory", w.data());
}

std::shared_ptr<PerHeadMemory> PerHeadMemory::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "PerHeadMemory");
    const std::int64_t M = r.i64(), ef = r.i64();
    std::vector<std::optional<std::int64_t>> proper(r.count(1));
    for (auto& p : proper) p = r.opt_i64();
    PerHeadMemorySnapshot s;
    s.n_heads = r.i64();
    s.head_dim = r.i64();
    if (s.n_heads < 1 || s.n_heads > (1 << 16) || s.head_dim < 1)
        r.fail("the memory's heads are out of range");
    // proper_seed_ lies outside the snapshot, so restore cannot check its length; it has to be
    // done here.
    if (proper.size() != static_cast<std::size_t>(s.n_heads)) r.fail("one seed per head is needed");
    s.capacity = r.i64();
    s.k = r.i64();
    s.metric = r.text();
    s.evict_batch = r.i64();
    s.seed = r.opt_i64();
    s.head_seeds.resize(static_cast<std::size_t>(s.n_heads));
    for (auto& h : s.head_seeds) h = r.opt_i64();
    for (std::int64_t h = 0; h < s.n_heads; ++h) s.indices.push_back(read_snapshot(r));
    s.values.resize(static_cast<std::size_t>(s.n_heads));
    for (auto& head : s.values) {
        head.resize(r.count(8));
        for (auto& v : head) v = r.f64s();
    }
    s.count = r.i64s();
    const bool shared = r.boolean();
    std::shared_ptr<HNSW> arch;
    if (!shared) arch = HNSW::load_bytes(r.bytes());
    r.done();
    if (s.capacity < 0 || s.k < 0) r.fail("negative capacity or k");
    // The memory built here is a shell: restore replaces its empty indices, its seeds and the
    // evict batch derived from 0.1. M and ef must be right already, as restore does not touch
    // them.
    auto m = std::make_shared<PerHeadMemory>(s.n_heads, s.head_dim, s.capacity, s.k, s.metric, M, 0.1, ef, std::nullopt);
    m->restore(s);  // validated, all or nothing
    // restore locks mu_ itself, so the lock is taken only once it has returned.
    std::lock_guard lock(m->mu_);
    m->proper_seed_ = std::move(proper);
    // After restore, hnsw_arch_ still points to the shell's first index, so it must be set in both
    // cases.
    m->hnsw_arch_ = shared ? m->indices_.front() : std::move(arch);
    return m;
}

}  // namespace vk
