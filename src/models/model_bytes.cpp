// The models' binary form (core/binform.hpp): every learned array, setting and
// generator state a model needs to predict as it did, field by field. Forward
// caches and scratch are not kept: a loaded model starts without a last pass.
// Loading checks every extent against the model it rebuilds before taking a
// value, so inconsistent bytes are refused, never half taken.
#include <array>
#include <sstream>

#include "core/binform.hpp"
#include "core/errors.hpp"
#include "kernels/geometry.hpp"
#include "kernels/per_head_memory.hpp"
#include "models/dense.hpp"
#include "models/knn_transformer.hpp"
#include "models/lstm.hpp"
#include "models/lstm_engine.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"

namespace vk {
namespace {

// Shared by the loaders below for values read from the bytes: a failed condition becomes a
// ValueError with one common prefix, so the text passed in names only what did not fit.
void check(bool ok, const char* what) {
    if (!ok) throw ValueError(std::string("invalid snapshot bytes: ") + what);
}

// The shaper is kept as a presence flag and its two sizes alone; read_shaper builds a new one from
// those sizes, so a null pointer comes back null.
void write_shaper(bin::Writer& w, const std::shared_ptr<GeometricWeightShaping>& g) {
    w.boolean(bool(g));
    if (g) {
        w.i64(g->input_size);
        w.i64(g->output_size);
    }
}

std::shared_ptr<GeometricWeightShaping> read_shaper(bin::Reader& r) {
    if (!r.boolean()) return nullptr;
    const std::int64_t in = r.i64(), out = r.i64();
    // Tested before the constructor sees the sizes; zero is accepted, only negative values are
    // refused.
    check(in >= 0 && out >= 0, "negative weight-shaper sizes");
    return std::make_shared<GeometricWeightShaping>(in, out);
}

// The leading flag keeps a null pointer apart from an array without elements: null is the flag
// alone, an empty array is the flag and its own record.
void write_opt_nd(bin::Writer& w, const std::shared_ptr<NdArray>& a) {
    w.boolean(bool(a));
    if (a) w.nd(*a);
}

std::shared_ptr<NdArray> read_opt_nd(bin::Reader& r) {
    if (!r.boolean()) return nullptr;
    return std::make_shared<NdArray>(r.nd());
}

bool same_shape(const NdArray& a, const std::vector<std::ptrdiff_t>& shape) { return a.shape == shape; }

// The text form of a standard generator's state (the library's own round trip).
template <class G> std::string rng_text(const G& g) {
    std::ostringstream s;
    s << g;
    return s.str();
}

template <class G> void set_rng(G& g, const std::string& text) {
    std::istringstream s(text);
    // Parsing goes into a separate generator, so text that cannot be read throws while g still has
    // its former state.
    G parsed;
    s >> parsed;
    check(!s.fail(), "unreadable generator state");
    g = parsed;
}

}  // namespace

namespace models {

std::string Dense::save_bytes() const {
    // Holds the optimizer's lock for the whole write, so its step count and moment buffers are
    // read together. The layer's own lock is not taken here; MLP::save_bytes holds the layers'
    // locks while it calls this.
    LockSet parts({opt.get()}, LockSet::Shared);
    bin::Writer w;
    write_shaper(w, special_weight);
    w.mat(W);
    w.mat(b);
    w.i64s(std::vector<std::int64_t>(params_shape_W.begin(), params_shape_W.end()));
    w.i64s(std::vector<std::int64_t>(params_shape_b.begin(), params_shape_b.end()));
    w.boolean(bool(opt));
    if (opt) {
        w.f64(opt->lr);
        w.f64(opt->beta1);
        w.f64(opt->beta2);
        w.f64(opt->eps);
        w.f64(opt->weight_decay);
        w.boolean(opt->amsgrad);
        w.i64(opt->t);
        // Three lists in a fixed order, each led by its length so that load_bytes knows where the
        // next one starts; an empty list is just the count 0.
        for (const auto* bufs : {&opt->m, &opt->v, &opt->v_max}) {
            w.u64(bufs->size());
            for (const auto& buf : *bufs) {
                w.text(buf.key);
                // A buffer without an array is written as a default NdArray, so after loading it
                // points to that array instead of being null.
                w.nd(buf.value ? *buf.value : NdArray());
            }
        }
    }
    w.boolean(activation_name.has_value());
    if (activation_name) w.text(*activation_name);
    // load_bytes passes the same name to unframe, so the two strings must change together.
    return bin::frame("Dense", w.data());
}

std::shared_ptr<Dense> Dense::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "Dense");
    std::shared_ptr<Dense> d(new Dense());
    d->special_weight = read_shaper(r);
    d->W = r.mat();
    d->b = r.mat();
    // The bias is one row with a value per column of W: weights of 4 x 3 need a bias of 1 x 3.
    check(d->b.rows() == 1 && d->b.cols() == d->W.cols(), "a layer's bias does not fit its weights");
    for (auto* shape : {&d->params_shape_W, &d->params_shape_b}) {
        auto v = r.i64s();
        shape->assign(v.begin(), v.end());
    }
    if (r.boolean()) {
        // Built for no parameters, because the loop below appends the saved buffers with their
        // keys; naming parameters here as well could leave entries beside the loaded ones.
        auto o = std::make_shared<AdamOptimizer>(std::vector<std::pair<std::string, Shape>>{});
        o->lr = r.f64();
        o->beta1 = r.f64();
        o->beta2 = r.f64();
        o->eps = r.f64();
        o->weight_decay = r.f64();
        o->amsgrad = r.boolean();
        o->t = r.i64();
        for (auto* bufs : {&o->m, &o->v, &o->v_max}) {
            const std::uint64_t n = r.count(16);
            for (std::uint64_t k = 0; k < n; ++k) {
                std::string key = r.text();
                bufs->push_back({std::move(key), std::make_shared<NdArray>(r.nd())});
            }
        }
        d->opt = std::move(o);
    }
    if (r.boolean()) d->activation_name = r.text();
    // The activation itself is not in the bytes. It is looked up from the name, so this has to
    // follow the read above; a layer saved without a name passes an empty optional.
    d->act = activation_of(d->activation_name);
    r.done();
    return d;
}

std::string MLP::save_bytes() const {
    // Keeps the layers and the softmax stage from changing between the sections written below. The
    // softmax stage has no entry in the bytes: a loaded network has the one its constructor
    // leaves.
    LockSet lk(parts(), LockSet::Shared);
    bin::Writer w;
    w.u64(layers.size());
    // Each layer goes in as its own complete Dense frame, in network order, which lets load_bytes
    // hand the section unchanged to Dense::load_bytes.
    for (const auto& l : layers) w.section(l->save_bytes());
    w.f64(lr);
    write_opt_nd(w, error_counts);
    write_opt_nd(w, pred_counts);
    w.opt_f64(error_decay);
    w.boolean(trained_once);
    w.f64(temp_QVR_sample);
    w.f64(temp_anisotropy_sample);
    w.boolean(acc2.has_value());
    if (acc2) w.f64s(acc2->data(), acc2->size());
    return bin::frame("MLP", w.data());
}

std::shared_ptr<MLP> MLP::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "MLP");
    auto m = std::make_shared<MLP>();
    const std::uint64_t n = r.count(8);
    // A layer that is refused throws out of this loop, and the partly filled network is released
    // with m, so the caller gets either a whole network or an exception.
    for (std::uint64_t k = 0; k < n; ++k) m->layers.push_back(Dense::load_bytes(r.bytes()));
    m->lr = r.f64();
    m->error_counts = read_opt_nd(r);
    m->pred_counts = read_opt_nd(r);
    m->error_decay = r.opt_f64();
    m->trained_once = r.boolean();
    m->temp_QVR_sample = r.f64();
    m->temp_anisotropy_sample = r.f64();
    if (r.boolean()) m->acc2 = r.f64s();
    r.done();
    return m;
}

}  // namespace models

namespace {

// The attention classifier's state in the order it is written.
struct TransformerState {
    // The state is collected here first because the classifier's constructor needs its sizes, and
    // two of them, the vocabulary and the classes, are known only from the arrays' shapes.
    std::int64_t d = 0, H = 0;
    double attn = 0, ffn = 0, lr = 0, wd = 0;
    // Indexed in the order of slots_of: 0 is token_embedding, 15 is output and 16 is output_bias.
    std::array<NdArray, 17> arrays;
    bool encoded = false;
    std::int64_t quality_step = 0, forward_count = 0;
    std::optional<double> attn_scale, alpha, cached_quality;
    std::shared_ptr<PerHeadMemory> memory;
    std::shared_ptr<GeometricWeightShaping> shaping;

    // Valid only once read_transformer has confirmed that arrays 0 and 15 have two axes. The token
    // table is vocabulary x d and the output weights are d x classes.
    std::int64_t vocab() const { return arrays[0].shape[0]; }
    std::int64_t classes() const { return arrays[15].shape[1]; }
};

// The one definition of the array order, used for both writing and applying. Moving an entry
// changes the byte layout and breaks the fixed indices 0 and 15 used above and in
// read_transformer. It returns the addresses of the members, so apply_state can replace the arrays
// they point to.
std::array<std::shared_ptr<NdArray>*, 17> slots_of(Transformer& t) {
    return {&t.token_embedding, &t.pos_embedding, &t.W_q, &t.W_k, &t.W_v, &t.W_q_fixed, &t.W_k_fixed, &t.W_v_fixed,
            &t.W_o, &t.ffn1, &t.ffn2, &t.ln1_scale, &t.ln1_shift, &t.ln2_scale, &t.ln2_shift, &t.output,
            &t.output_bias};
}

// Also the first part of the KNNAugmentedTransformer form, which appends its own fields after it;
// read_transformer must take the fields in exactly this order.
void write_transformer(bin::Writer& w, const Transformer& t) {
    w.i64(t.d_model);
    w.i64(t.n_heads);
    w.f64(t.attn_dropout_rate);
    w.f64(t.ffn_dropout_rate);
    w.f64(t.transformer_lr);
    w.f64(t.weight_decay);
    // The cast is there because slots_of takes a mutable classifier; this loop only reads through
    // the pointers.
    for (auto* p : slots_of(const_cast<Transformer&>(t))) w.nd(**p);
    w.boolean(t.encoded);
    w.i64(t._attn_quality_step);
    w.i64(t._forward_count);
    w.opt_f64(t._attn_scale);
    w.opt_f64(t.alpha);
    w.opt_f64(t._cached_attn_quality);
    w.boolean(bool(t.memory));
    if (t.memory) w.section(t.memory->save_bytes());
    write_shaper(w, t.shaping);
}

TransformerState read_transformer(bin::Reader& r) {
    TransformerState s;
    s.d = r.i64();
    s.H = r.i64();
    s.attn = r.f64();
    s.ffn = r.f64();
    s.lr = r.f64();
    s.wd = r.f64();
    // H of at least 1 keeps the constructor's d / H defined, and d >= H gives each head at least
    // one column: d = 2 with H = 3 would give 0. At the upper limit of 1,048,576 the constructor's
    // 4 * d * d elements come to 2^42, still within 64 bits.
    check(s.d >= 1 && s.H >= 1 && s.d >= s.H && s.d <= (1 << 20), "the classifier's widths are out of range");
    for (auto& a : s.arrays) a = r.nd();
    // Only the two arrays that supply constructor sizes are tested here. The others are compared
    // in apply_state, once a classifier of those sizes exists.
    check(s.arrays[0].ndim() == 2 && s.arrays[0].shape[1] == s.d, "token_embedding does not fit d_model");
    check(s.arrays[15].ndim() == 2 && s.arrays[15].shape[0] == s.d, "output does not fit d_model");
    s.encoded = r.boolean();
    s.quality_step = r.i64();
    s.forward_count = r.i64();
    s.attn_scale = r.opt_f64();
    s.alpha = r.opt_f64();
    s.cached_quality = r.opt_f64();
    if (r.boolean()) s.memory = PerHeadMemory::load_bytes(r.bytes());
    s.shaping = read_shaper(r);
    return s;
}

// Puts the state into a classifier built with its sizes: every array must have its array's shape.
void apply_state(Transformer& t, TransformerState& s) {
    auto slots = slots_of(t);
    // All checks run before the first assignment, so a mismatch leaves t as it was built. The
    // expected shapes are those the constructor made, for example 100 rows for pos_embedding.
    for (int k = 0; k < 17; ++k)
        check(same_shape(s.arrays[static_cast<std::size_t>(k)], (*slots[k])->shape), "a classifier array does not have its shape");
    // A missing memory passes here; KNNAugmentedTransformer::load_bytes, which cannot do without
    // one, tests for it itself.
    check(!s.memory || (s.memory->n_heads() == t.n_heads && s.memory->head_dim() == t.head_dim),
          "the per-head memory does not fit the classifier's heads");
    // The arrays are moved out of s, so a state can be applied once. Each slot gets a new array
    // object instead of new values in the old one.
    for (int k = 0; k < 17; ++k) *slots[k] = std::make_shared<NdArray>(std::move(s.arrays[static_cast<std::size_t>(k)]));
    t.encoded = s.encoded;
    t._attn_quality_step = s.quality_step;
    t._forward_count = s.forward_count;
    t._attn_scale = s.attn_scale;
    t.alpha = s.alpha;
    t._cached_attn_quality = s.cached_quality;
    // Replaces the memory the constructor made, with null when the bytes held none.
    t.memory = std::move(s.memory);
    t.shaping = std::move(s.shaping);
}

}  // namespace

std::string Transformer::save_bytes() const {
    bin::Writer w;
    write_transformer(w, *this);
    return bin::frame("Transformer", w.data());
}

std::shared_ptr<Transformer> Transformer::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "Transformer");
    TransformerState s = read_transformer(r);
    r.done();
    // The constructor takes the learning rate before the dropout rates, unlike the byte order. It
    // also fills the weights with draws from the module's generator before apply_state replaces
    // them, so loading advances that generator.
    auto t = std::make_shared<Transformer>(s.vocab(), s.d, s.H, s.classes(), s.lr, s.attn, s.ffn, s.wd);
    apply_state(*t, s);
    return t;
}

std::string KNNAugmentedTransformer::save_bytes() const {
    bin::Writer w;
    write_transformer(w, *this);
    w.i64(memory_min_neighbors);
    w.i64(memory_k);
    w.nd(*mem_gate);
    w.boolean(write_enabled_.load());
    return bin::frame("KNNAugmentedTransformer", w.data());
}

std::shared_ptr<KNNAugmentedTransformer> KNNAugmentedTransformer::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "KNNAugmentedTransformer");
    TransformerState s = read_transformer(r);
    // The declarations are evaluated from left to right, which matches the order in which
    // save_bytes wrote the two values.
    const std::int64_t min_neighbors = r.i64(), k = r.i64();
    NdArray gate = r.nd();
    const bool writes = r.boolean();
    r.done();
    // Needed before the construction below, which reads the capacity and the metric through this
    // pointer.
    check(s.memory != nullptr, "the memory-augmented classifier has no memory");
    // The gate holds one value per head, so with 4 heads its shape must be exactly {4}.
    check(k >= 0 && same_shape(gate, {s.H}), "the memory gate does not fit the heads");
    auto t = std::make_shared<KNNAugmentedTransformer>(s.vocab(), s.d, s.H, s.classes(), s.lr, s.attn, s.ffn, s.wd,
                                                       s.memory->capacity(), k, s.memory->metric(), 3.0, min_neighbors);
    // The constructor was given only the memory's capacity and metric; this step puts in the
    // loaded memory itself, together with the weights.
    apply_state(*t, s);
    t->mem_gate = std::make_shared<NdArray>(std::move(gate));
    t->set_memory_write_enabled(writes);
    return t;
}

namespace lstm {

std::string LSTMCell::save_bytes() const {
    bin::Writer w;
    w.i64(input_size);
    w.i64(hidden_size);
    w.mat(W);
    w.vec(b);
    w.mat(Wy);
    w.vec(by);
    // The generator's state is part of the cell, so a loaded cell continues the random sequence
    // from where the saved one stood.
    w.text(rng_text(rng));
    return bin::frame("LSTMCell", w.data());
}

std::shared_ptr<LSTMCell> LSTMCell::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "LSTMCell");
    const std::int64_t I = r.i64(), H = r.i64();
    Mat W = r.mat();
    Vec b = r.vec();
    Mat Wy = r.mat();
    Vec by = r.vec();
    const std::string state = r.text();
    r.done();
    // The W and b hold four blocks of H rows over the input and hidden columns side by side. With
    // I = 3 and H = 2, W is 8 x 5, b has 8 values, Wy is 2 x 2 and by has 2.
    check(I >= 0 && H >= 0 && W.rows() == 4 * H && W.cols() == I + H && b.size() == 4 * H && Wy.rows() == H &&
              Wy.cols() == H && by.size() == H,
          "the cell's arrays do not fit its sizes");
    // Built with zero sizes because everything is replaced below; the two sizes have to be set
    // along with the arrays, as the constructor's zeros would not describe them.
    auto c = std::make_shared<LSTMCell>(0, 0, 0);
    c->input_size = I;
    c->hidden_size = H;
    c->W = std::move(W);
    c->b = std::move(b);
    c->Wy = std::move(Wy);
    c->by = std::move(by);
    set_rng(c->rng, state);
    return c;
}

std::string LSTMNetwork::save_bytes() const {
    // The cell's save_bytes takes no lock of its own, so its lock is held here. A network needs a
    // cell to be saved: the pointer is used without a test.
    LockSet parts({cell.get()}, LockSet::Shared);
    bin::Writer w;
    w.section(cell->save_bytes());
    write_shaper(w, weight_shaper);
    w.boolean(bool(Wy));
    if (Wy) w.mat(*Wy);
    w.vec(by);
    w.boolean(trained);
    w.f64s(grad_norm_history.data(), grad_norm_history.size());
    return bin::frame("LSTMNetwork", w.data());
}

std::shared_ptr<LSTMNetwork> LSTMNetwork::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "LSTMNetwork");
    auto cell = LSTMCell::load_bytes(r.bytes());
    auto shaper = read_shaper(r);
    std::shared_ptr<Mat> Wy;
    if (r.boolean()) Wy = std::make_shared<Mat>(r.mat());
    Vec by = r.vec();
    const bool trained = r.boolean();
    std::vector<double> history = r.f64s();
    r.done();
    // The head has a row per output and a column per hidden unit: one output over 16 hidden units
    // needs 1 x 16. Without a head there is nothing to compare.
    check(!Wy || (Wy->rows() == by.size() && Wy->cols() == cell->H()), "the output head does not fit the cell");
    // The output count is read from by here, so this must come before by is moved into the network
    // below.
    auto n = std::make_shared<LSTMNetwork>(nullptr, 0, 0, by.size(), 0);
    n->cell = std::move(cell);
    n->weight_shaper = std::move(shaper);
    n->Wy = std::move(Wy);
    n->by = std::move(by);
    n->trained = trained;
    n->grad_norm_history = std::move(history);
    return n;
}

std::string LSTMEngine::save_bytes() const {
    LockSet lk(parts(), LockSet::Shared);
    bin::Writer w;
    w.boolean(bool(model));
    if (model) w.section(model->save_bytes());
    w.f64(dropout);
    w.i64(n_samples);
    w.opt_f64(residual_std);
    w.opt_f64(residual_mean);
    w.opt_f64(calibration_coverage);
    w.opt_i64(n_calibration_samples);
    // The flag keeps quantiles that were never set apart from a set but empty list, which is
    // written as the flag and the count 0.
    w.boolean(quantiles.has_value());
    if (quantiles) {
        w.u64(quantiles->size());
        for (const auto& [level, range] : *quantiles) {
            w.f64(level);
            w.f64(range.first);
            w.f64(range.second);
        }
    }
    return bin::frame("LSTMEngine", w.data());
}

std::shared_ptr<LSTMEngine> LSTMEngine::load_bytes(std::string_view bytes) {
    bin::Reader r = bin::unframe(bytes, "LSTMEngine");
    std::shared_ptr<LSTMNetwork> net;
    if (r.boolean()) net = LSTMNetwork::load_bytes(r.bytes());
    const double dropout = r.f64();
    const std::int64_t n_samples = r.i64();
    // The model may be null when the engine was saved without one. The residual and calibration
    // values are not constructor arguments and are filled in afterwards, in the order they were
    // written.
    auto e = std::make_shared<LSTMEngine>(nullptr, std::move(net), dropout, n_samples);
    e->residual_std = r.opt_f64();
    e->residual_mean = r.opt_f64();
    e->calibration_coverage = r.opt_f64();
    e->n_calibration_samples = r.opt_i64();
    if (r.boolean()) {
        Quantiles q;
        const std::uint64_t n = r.count(24);
        for (std::uint64_t k = 0; k < n; ++k) {
            const double level = r.f64(), lo = r.f64(), hi = r.f64();
            // Entries are appended as read, so the levels keep their saved order; nothing sorts
            // them here.
            q.push_back({level, {lo, hi}});
        }
        e->quantiles = std::move(q);
    }
    r.done();
    return e;
}

}  // namespace lstm
}  // namespace vk
