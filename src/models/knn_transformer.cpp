/*
 * Runs the base class's attention, reads stored neighbours for the same queries, and blends the
 * two results per head through a sigmoid gate. The forward sublayer keeps its memory results in a
 * MemoryPass attached to the workspace; the cache accessors and the backward hooks read that same
 * object, so a forward pass has to come first. w.concat carries the blended output into the base's
 * output projection, while local_out keeps the unblended attention whenever the gate applied.
 * Going back, the gradient at the head outputs is split by the same gate into an ordinary share, a
 * memory share and the gate logits' gradient.
 */
#include "models/knn_transformer.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "models/memory_attention.hpp"

namespace vk {

using attention::CacheTable;
using attention::CacheValue;
using attention::Key;
using attention::Workspace;
namespace mem = attention::memory;

namespace {

// The subclass's keys, numbered after the base's.
enum MemKey : int {
    // The order from here to kHasMemory is the order of the rows that cache_keys appends to the
    // base's table; a new key has to be added in both places.
    kLocalOut = attention::kKeyCount,
    kKMem,
    kVMem,
    kMemMask,
    kMemOut,
    kMemWeights,
    kGate,
    kHasMemory,
};

// Null both when the workspace has no extension and when it has one of another type, since
// dynamic_cast yields null for either.
const MemoryPass* as_pass(const Workspace& w) { return dynamic_cast<const MemoryPass*>(w.ext.get()); }

// Reuses the attached MemoryPass, so its buffers and the mem_zero state carry over from pass to
// pass; a missing or different extension is replaced by a fresh one.
MemoryPass& pass_of(Workspace& w) {
    if (auto* p = dynamic_cast<MemoryPass*>(w.ext.get())) return *p;
    w.ext = std::make_unique<MemoryPass>();
    return static_cast<MemoryPass&>(*w.ext);
}

const MemoryPass& pass_or_throw(const Workspace& w) {
    const MemoryPass* p = as_pass(w);
    if (!p) throw ValueError("the forward cache holds no memory attention; run forward first");
    return *p;
}

// Integer division: H * h equals d_model only when the heads divide it evenly.
std::ptrdiff_t head_width(const Transformer& m) { return m.d_model / m.n_heads; }

CacheValue heads(const Transformer& m, const Workspace& w, const Mat& x) {
    return attention::heads_entry(x, w.B, m.n_heads, w.S, head_width(m));
}

CacheValue slots_entry(const NdArrayF& a) { return attention::f32_entry(a.data, a.shape); }

struct Names {
    int key;
    const char* name;
};
constexpr Names kMemoryKeys[] = {{kLocalOut, "local_out"}, {kKMem, "K_mem"},        {kVMem, "V_mem"},
                                 {kMemMask, "mem_mask"},   {kMemOut, "mem_out"},    {kMemWeights, "mem_weights"},
                                 {kGate, "gate"},          {kHasMemory, "has_memory"}};

// The single quotes give the key the look of a Python KeyError message.
std::string quoted(int key) {
    for (const auto& n : kMemoryKeys)
        if (n.key == key) return std::string("'") + n.name + "'";
    return "'?'";
}

}  // namespace

KNNAugmentedTransformer::KNNAugmentedTransformer(std::int64_t vocab_size, std::int64_t d, std::int64_t H,
                                                 std::int64_t num_classes, double learning_rate, double attn_dropout,
                                                 double ffn_dropout, double wd, std::int64_t memory_capacity,
                                                 std::int64_t k, std::string memory_metric, double mem_gate_init_bias,
                                                 std::optional<std::int64_t> min_neighbors)
    : Transformer(vocab_size, d, H, num_classes, learning_rate, attn_dropout, ffn_dropout, wd) {
    // A gate logit that is not finite turns into NaN at the first weight-decay step.
    if (!std::isfinite(mem_gate_init_bias))
        throw ValueError("mem_gate_init_bias must be a finite number, got " + std::to_string(mem_gate_init_bias));
    head_dim = d_model / n_heads;
    memory = std::make_shared<PerHeadMemory>(n_heads, head_dim, memory_capacity, k, std::move(memory_metric));
    // Without a given threshold, half of k rounded down but at least 1: k = 8 gives 4, k = 1 gives
    // 1. A given value is taken as it is, zero included, and zero makes the gate apply to queries
    // without neighbours too.
    memory_min_neighbors = min_neighbors ? *min_neighbors : std::max<std::int64_t>(k / 2, 1);
    // One logit per head, all starting equal. A logit of 3.0 gives g of about 0.95, so the blend
    // starts close to the ordinary attention.
    mem_gate = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{n_heads}, mem_gate_init_bias);
    memory_k = k;
}

// ---- the forward cache ---------------------------------------------------------------------------

const CacheTable& KNNAugmentedTransformer::cache_keys() const {
    using T = const Transformer&;
    using W = const Workspace&;
    // Built once, on the first call, and shared by all instances. That works because the accessors
    // capture nothing and get the model and workspace as arguments.
    static const CacheTable table = [&] {
        CacheTable t = Transformer::cache_keys();
        const CacheTable own = {
            {"local_out", [](T m, W w) {
                 const MemoryPass& p = pass_or_throw(w);
                 // An ungated pass makes no copy of the ordinary output, because w.concat was
                 // never mixed and still holds it.
                 return heads(m, w, p.gated ? p.local_out : w.concat);
             }},
            {"K_mem", [](T, W w) { return slots_entry(pass_or_throw(w).slots.K_mem); }},
            {"V_mem", [](T, W w) { return slots_entry(pass_or_throw(w).slots.V_mem); }},
            {"mem_mask", [](T, W w) { return slots_entry(pass_or_throw(w).slots.mem_mask); }},
            {"mem_out", [](T m, W w) { return heads(m, w, pass_or_throw(w).mem_out); }},
            {"mem_weights", [](T m, W w) {
                 const MemoryPass& p = pass_or_throw(w);
                 return attention::f64_entry(p.weights, {w.B, m.n_heads, w.S, p.k});
             }},
            {"gate", [](T m, W w) { return attention::f64_entry(pass_or_throw(w).gate, {1, m.n_heads, 1, 1}); }},
            {"has_memory", [](T m, W w) {
                 return attention::f32_entry(pass_or_throw(w).has_memory, {w.B, m.n_heads, w.S, 1});
             }},
        };
        t.insert(t.end(), own.begin(), own.end());
        return t;
    }();
    // Guards the enum's numbering only: eight keys, at offsets 0 to 7 after the base's.
    static_assert(kHasMemory == attention::kKeyCount + 7);
    return table;
}

const MemoryPass& KNNAugmentedTransformer::memory_pass() const { return pass_or_throw(ws); }

// ---- the attention sublayer ----------------------------------------------------------------------

void KNNAugmentedTransformer::multi_head_attention(const attention::AttentionArgs& a, Workspace& w) const {
    check_attention(a);
    const std::ptrdiff_t B = a.B, S = a.S, H = n_heads, h = head_width(*this), Hh = H * h, BS = B * S;
    // The loop over the gate logits below reads H of them straight from the data, so the count is
    // settled before any work starts.
    if (mem_gate->size() != std::size_t(H))
        throw ValueError("mem_gate holds " + std::to_string(mem_gate->size()) + " logits for " + std::to_string(H) +
                         " heads");
    MemoryPass& mp = pass_of(w);
    // Cleared before this pass computes anything, because the local_out accessor and the backward
    // passes choose their source by this flag and would otherwise pick an older pass's copy.
    mp.gated = false;

    // The ordinary attention; its output stays in w.concat until the gate mixes.
    project_heads(a, w, false);
    softmax_heads(a, w, w.concat);
    mark(w, kLocalOut);
    mark(w, Key::attn_weights);

    // Neighbours of every query and the attention over them.
    memory->retrieve_into({w.Q.data(), B, H, S, h, S * Hh, h, Hh}, mp.slots);
    // The slot count comes from the readout itself, not from memory_k. A mask that is not
    // four-dimensional counts as k = 0, which leaves the weights empty.
    const std::ptrdiff_t k = mp.slots.mem_mask.shape.size() == 4 ? mp.slots.mem_mask.shape[3] : 0;
    const mem::Dims d{B, H, S, k, h};
    const std::size_t nw = std::size_t(d.queries() * k);
    mp.k = k;
    if (mp.slots.zero) {
        // Zeros left by an earlier pass are reused, but only if the shape still fits, as the batch
        // may have changed. With B = 2, H = 2, S = 3 and k = 4 there are 12 queries and 48 weights
        // to match.
        if (!(mp.mem_zero && mp.weights.size() == nw && mp.mem_out.rows() == BS && mp.mem_out.cols() == Hh)) {
            mp.weights.assign(nw, 0.0);
            mp.mem_out.setZero(BS, Hh);
        }
        mp.mem_zero = true;
    } else {
        mp.weights.resize(nw);
        mp.mem_out.resize(BS, Hh);
        mem::forward<float>(d, mem::side_by_side<const double>(w.Q.data(), S, H, h),
                            {mp.slots.K_mem.data.data(), mp.slots.V_mem.data.data(), mp.slots.mem_mask.data.data()},
                            mp.weights.data(), mem::side_by_side(mp.mem_out.data(), S, H, h));
        // The buffers now hold real values, so the next zero readout must fill them again.
        mp.mem_zero = false;
    }
    for (int key : {kKMem, kVMem, kMemMask, kMemOut, kMemWeights}) mark(w, key);

    // The gate: per head, where a query has enough neighbours.
    bool gated;
    // With a zero readout each query has 0 neighbours, so one comparison settles them all: a
    // threshold of 4 leaves the gate off, a threshold of 0 turns it on everywhere. In the second
    // case the memory output is zero and the head output becomes g times the ordinary attention.
    if (mp.slots.zero) {
        gated = 0 >= memory_min_neighbors && d.queries() > 0;
        mp.has_memory.assign(std::size_t(d.queries()), gated ? 1.0f : 0.0f);
    } else {
        gated = mem::neighbour_flags(d, mp.slots.mem_mask.data.data(), memory_min_neighbors, mp.has_memory);
    }
    mp.gate.resize(std::size_t(H));
    // Computed even if the gate applies nowhere, since the gate entry is marked below and
    // require_backward_keys expects H values.
    for (std::ptrdiff_t i = 0; i < H; ++i) mp.gate[std::size_t(i)] = mem::sigmoid(mem_gate->data[std::size_t(i)]);
    mark(w, kGate);
    mark(w, kHasMemory);
    if (gated) {
        // The copy has to come before the mix, which writes its result over w.concat; the backward
        // pass needs the unmixed output.
        mp.local_out = w.concat;
        mem::mix(d, mp.gate.data(), mp.has_memory.data(), mem::side_by_side<const double>(mp.local_out.data(), S, H, h),
                 mem::side_by_side<const double>(mp.mem_out.data(), S, H, h), mem::side_by_side(w.concat.data(), S, H, h));
        mp.gated = true;
    }
    // Marked only here, once w.concat holds the final head outputs, mixed or not.
    mark(w, Key::attn_output);
    mark(w, Key::attn_concat);
    output_projection(w);
}

// ---- predictions ---------------------------------------------------------------------------------

namespace {
// Counts a running prediction for as long as it runs, however it ends.
struct Predicting {
    // A counter and not a flag, so that predictions may overlap: with two running it stands at 2,
    // and memory_write_enabled reads false until both have ended.
    std::atomic<int>& n;
    explicit Predicting(std::atomic<int>& c) : n(c) { ++n; }
    ~Predicting() { --n; }
    // A copy would count down a second time for a single count up.
    Predicting(const Predicting&) = delete;
    Predicting& operator=(const Predicting&) = delete;
};
}  // namespace

attention::Prediction KNNAugmentedTransformer::predict_ids(const attention::IdBatch& ids) {
    // The guard needs a name: an unnamed temporary would end at the semicolon, before the base's
    // prediction starts.
    Predicting p(predicting_);
    return Transformer::predict_ids(ids);
}

attention::Prediction KNNAugmentedTransformer::predict_embedded(const NdArray& x) {
    Predicting p(predicting_);
    return Transformer::predict_embedded(x);
}

// ---- backward passes -----------------------------------------------------------------------------

void KNNAugmentedTransformer::require_backward_keys(bool dynamic) const {
    Transformer::require_backward_keys(dynamic);
    // Both kinds of backward pass undo the gate; only the dynamic one goes on into the memory
    // attention and so needs its slots and weights. The mask is not asked for, because
    // mem::backward is called with a null mask.
    std::vector<int> need{kGate, kHasMemory, kLocalOut, kMemOut};
    if (dynamic) need.insert(need.end(), {kKMem, kVMem, kMemWeights});
    for (int key : need)
        if (!cache.has(key)) throw KeyError(quoted(key));
    const MemoryPass& mp = pass_or_throw(ws);
    const std::ptrdiff_t H = n_heads, Hh = H * head_width(*this), BS = ws.B * ws.S, Q = ws.B * H * ws.S;
    // Marked keys do not prove that the buffers fit together, and the kernels work on raw
    // pointers, so the sizes are compared too. For B = 1, S = 3, H = 2, h = 4 and k = 8, mem_out
    // must be 3 x 8, has_memory 6 long, the weights 48 and K_mem 192.
    const bool ok = mp.gate.size() == std::size_t(H) && mp.has_memory.size() == std::size_t(Q) &&
                    mp.mem_out.rows() == BS && mp.mem_out.cols() == Hh && mp.weights.size() == std::size_t(Q * mp.k) &&
                    mp.slots.K_mem.data.size() == std::size_t(Q * mp.k * head_width(*this)) &&
                    (!mp.gated || (mp.local_out.rows() == BS && mp.local_out.cols() == Hh)) &&
                    mem_gate->size() == std::size_t(H);
    if (!ok) throw ValueError("the forward cache does not hold one complete pass; run forward before a backward pass");
}

void KNNAugmentedTransformer::gate_backward(bool parts) {
    MemoryPass& mp = pass_of(ws);
    const std::ptrdiff_t B = ws.B, S = ws.S, H = n_heads, h = head_width(*this), Hh = H * h;
    // Zeroed before the early return, because gradient_groups hands this matrix out either way; an
    // ungated pass must give a zero gradient, not the previous step's.
    mp.g_mem_gate.setZero(1, H);
    // Where the gate applied nowhere, the whole gradient is the ordinary attention's.
    if (!mp.gated) return;
    // Left as default views unless `parts` is set; only then are the two share buffers sized and
    // attached.
    mem::HeadRows<double> d_local, d_mem;
    if (parts) {
        mp.d_local.resize(B * S, Hh);
        mp.d_mem.resize(B * S, Hh);
        d_local = mem::side_by_side(mp.d_local.data(), S, H, h);
        d_mem = mem::side_by_side(mp.d_mem.data(), S, H, h);
    }
    mem::mix_backward({B, H, S, mp.k, h}, mp.gate.data(), mp.has_memory.data(),
                      mem::side_by_side<const double>(ws.d_concat.data(), S, H, h),
                      mem::side_by_side<const double>(mp.local_out.data(), S, H, h),
                      mem::side_by_side<const double>(mp.mem_out.data(), S, H, h), d_local, d_mem, mp.g_mem_gate.data());
}

// The order is fixed: the projection's backward step provides ws.d_concat, the gate splits it, and
// heads_backward then takes the ordinary share down to the heads.
void KNNAugmentedTransformer::attention_backward() {
    output_projection_backward();
    gate_backward(true);
    const MemoryPass& mp = pass_or_throw(ws);
    // An ungated pass never wrote d_local, so the whole gradient at the head outputs goes to the
    // ordinary attention.
    heads_backward(mp.gated ? mp.d_local : ws.d_concat);
    // The memory attention's share of the query gradient (its keys and values take none).
    if (mp.gated && !mp.mem_zero) {
        const std::ptrdiff_t S = ws.S, H = n_heads, h = head_width(*this);
        mem::backward<float>({ws.B, H, S, mp.k, h}, mem::side_by_side<const double>(mp.d_mem.data(), S, H, h),
                             {mp.slots.K_mem.data.data(), mp.slots.V_mem.data.data(), nullptr}, mp.weights.data(),
                             mem::side_by_side(ws.dQ.data(), S, H, h), true);
    }
}

void KNNAugmentedTransformer::fixed_attention_step() {
    // The gate's gradient, from the gradient at the head outputs.
    output_projection_backward();
    // No shares are requested, since this pass goes no further back than the gate logits.
    gate_backward(false);
}

// Hands out pointers, not copies: the gradient must already have been filled by gate_backward, and
// the workspace's MemoryPass must stay in place while the set is in use.
void KNNAugmentedTransformer::gradient_groups(bool dynamic, attention::GradientSet& out) {
    Transformer::gradient_groups(dynamic, out);
    out.push_back({mem_gate.get(), &pass_of(ws).g_mem_gate, false});
}

// Leaves the pass's own buffers untouched and returns fresh arrays. The argument and the shares
// are laid out (B, H, S, h), the pass's outputs (B*S, H*h), hence the by_head views next to
// side_by_side ones: entry (b, i, s, j) of the first is row b*S + s, column i*h + j of the second.
KNNAugmentedTransformer::GateGradients KNNAugmentedTransformer::gate_and_local_mem_grads(const NdArray& dc) const {
    for (int key : {kGate, kHasMemory, kLocalOut, kMemOut})
        if (!cache.has(key)) throw KeyError(quoted(key));
    const MemoryPass& mp = pass_or_throw(ws);
    const std::ptrdiff_t B = ws.B, S = ws.S, H = n_heads, h = head_width(*this);
    const std::vector<std::ptrdiff_t> shape{B, H, S, h};
    // Checked before the raw pointer is read, as the kernel takes its extents from the last pass
    // and not from the argument.
    if (dc.shape != shape)
        throw ValueError("d_combined must have the shape of the last pass's head outputs " + pyfmt::shape(shape) +
                         ", got " + pyfmt::shape(dc.shape));
    GateGradients r{NdArray(shape), NdArray(shape), NdArray({H})};
    const Mat& local = mp.gated ? mp.local_out : ws.concat;
    mem::mix_backward({B, H, S, mp.k, h}, mp.gate.data(), mp.has_memory.data(), mem::by_head(dc.ptr(), H, S, h),
                      mem::side_by_side<const double>(local.data(), S, H, h),
                      mem::side_by_side<const double>(mp.mem_out.data(), S, H, h), mem::by_head(r.d_local.ptr(), H, S, h),
                      mem::by_head(r.d_mem.ptr(), H, S, h), r.d_gate.ptr());
    return r;
}

}  // namespace vk
