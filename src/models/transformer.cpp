#include "models/transformer.hpp"
#include "kernels/gradient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/opt.hpp"
#include "core/random.hpp"
#include "kernels/per_head_memory.hpp"

namespace vk {
namespace tf {

namespace {
constexpr const char* kKeyNames[kKeyCount] = {
    "embedded_input", "input_ids", "mask", "seq_len", "batch_size", "x_token", "x_pos", "Q", "K", "V",
    "x_attn_input", "attn_weights", "attn_output", "attn_concat", "attn_out", "attn_drop_mask", "alpha",
    "x_ln1_input", "x_after_ln1", "ln1_mean", "ln1_var", "ffn_input", "ffn_pre", "ffn_act", "ffn_drop_mask",
    "ffn_out", "x_ln2_input", "x_after_ln2", "ln2_mean", "ln2_var", "x_pooled", "logits", "probs"};
}  // namespace

const char* key_name(Key k) { return kKeyNames[static_cast<int>(k)]; }

std::optional<Key> key_from_name(std::string_view name) {
    for (int i = 0; i < kKeyCount; ++i)
        if (name == kKeyNames[i]) return static_cast<Key>(i);
    return std::nullopt;
}

void CacheIndex::mark(Key k, bool is_none) {
    int i = static_cast<int>(k);
    if (!present[i]) {
        present[i] = true;
        order.emplace_back(kKeyNames[i]);
    }
    none[i] = is_none;
}

bool CacheIndex::has(const std::string& key) const {
    if (auto k = key_from_name(key)) return has(*k);
    return extra.count(key) > 0;
}

void CacheIndex::erase(const std::string& key) {
    if (auto k = key_from_name(key)) {
        int i = static_cast<int>(*k);
        if (!present[i]) return;
        present[i] = false;
        none[i] = false;
        if (*k == Key::alpha) alpha.reset();
    } else if (!extra.erase(key)) {
        return;
    }
    order.erase(std::find(order.begin(), order.end(), key));
}

void CacheIndex::set_extra(const std::string& key, ExtraValue v) {
    if (!extra.count(key)) order.push_back(key);
    extra[key] = std::move(v);
}

}  // namespace tf

// ------------------------------------------------------------------------------------------------
// Array code of the scores.
namespace tfmath {
namespace {

constexpr double kEps = 1e-5;

// Sums over the rows of an attention map (rows x L) of each row's entropy and
// of its largest weight.
void row_entropy_and_max(const NdArray& w, std::ptrdiff_t rows, std::ptrdiff_t L, double& ent_sum, double& max_sum) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* p = w.ptr() + r * L;
        double e = 0, m = p[0];
        for (std::ptrdiff_t k = 0; k < L; ++k) {
            e -= p[k] * std::log(p[k] + kEps);
            m = std::max(m, p[k]);
        }
        ent_sum += e;
        max_sum += m;
    }
}

double clip01(double v) { return std::isnan(v) ? v : std::min(1.0, std::max(0.0, v)); }

}  // namespace

double qvr_score(const NdArray& X) {
    if (X.ndim() == 0) throw TypeError("len() of unsized object");
    std::vector<std::ptrdiff_t> gshape = X.shape;
    std::vector<double> g(X.size());
    try {
        vk::gradient_into(X.ptr(), gshape, gshape.size() - 1, g.data());
    } catch (const ValueError&) {
        std::ptrdiff_t rows = X.shape[0];
        if (rows == 0) throw ValueError("cannot reshape an array of size 0 into shape (0, -1)");
        gshape = {rows, std::ptrdiff_t(X.size()) / rows};
        vk::gradient_into(X.ptr(), gshape, 1, g.data());
    }
    double grad_energy, x_mag;
    if (X.ndim() > 1) {
        std::ptrdiff_t gc = gshape.back(), gr = gc ? std::ptrdiff_t(g.size()) / gc : 0;
        std::ptrdiff_t xc = X.shape.back(), xr = xc ? std::ptrdiff_t(X.size()) / xc : 0;
        double gs = 0, xs = 0;
        for (std::ptrdiff_t r = 0; r < gr; ++r) gs += ConstMatMap(g.data(), gr, gc).row(r).norm();
        for (std::ptrdiff_t r = 0; r < xr; ++r) xs += ConstMatMap(X.ptr(), xr, xc).row(r).norm();
        grad_energy = gs / double(gr) + kEps;  // an empty set of rows gives NaN, as a mean of nothing
        x_mag = xs / double(xr) + kEps;
    } else {
        grad_energy = Eigen::Map<const Eigen::VectorXd>(g.data(), g.size()).norm() + kEps;
        x_mag = Eigen::Map<const Eigen::VectorXd>(X.ptr(), X.size()).norm() + kEps;
    }
    return std::log1p(x_mag) * std::log1p(grad_energy) + kEps;
}

double anisotropy(const NdArray& x) {
    std::vector<double> val;
    bool ok = x.ndim() > 0;
    for (auto n : x.shape) ok = ok && n >= 2;
    std::vector<double> g;
    if (ok) {
        g.resize(x.size());
        if (x.ndim() == 1) {
            vk::gradient_into(x.ptr(), x.shape, 0, g.data());
            for (double v : g) val.push_back(std::abs(v));
        } else {
            for (std::size_t ax = 0; ax < x.shape.size(); ++ax) {
                vk::gradient_into(x.ptr(), x.shape, ax, g.data());
                double s = 0;
                for (double v : g) s += v * v;
                val.push_back(std::sqrt(s));
            }
        }
    } else {
        if (x.ndim() == 0) throw ValueError("anisotropy needs an array with at least one axis");
        std::ptrdiff_t rows = x.shape[0];
        if (rows == 0) throw ValueError("cannot reshape an array of size 0 into shape (0, -1)");
        std::ptrdiff_t cols = std::ptrdiff_t(x.size()) / rows;
        std::ptrdiff_t br = std::min<std::ptrdiff_t>(rows, 10), bc = std::min<std::ptrdiff_t>(cols, 10);
        std::vector<double> block;
        for (std::ptrdiff_t r = 0; r < br; ++r)
            for (std::ptrdiff_t c = 0; c < bc; ++c) block.push_back(x.data[r * cols + c]);
        g.resize(block.size());
        vk::gradient_into(block.data(), {std::ptrdiff_t(block.size())}, 0, g.data());
        for (double v : g) val.push_back(std::abs(v));
    }
    return pstd_of(val) / mean_of(val) + kEps;
}

double robust_quality(const NdArray& w, double qvr, double anis) {
    std::ptrdiff_t seq_len = w.shape[2], L = w.shape[3];
    std::ptrdiff_t rows = L ? std::ptrdiff_t(w.size()) / L : 0;
    if (L == 0 && w.size() == 0 && w.shape[0] * w.shape[1] * w.shape[2] > 0)
        throw ValueError("zero-size array to reduction operation maximum which has no identity");
    double ent_sum = 0, max_sum = 0;
    row_entropy_and_max(w, rows, L, ent_sum, max_sum);
    double mean_ent = ent_sum / double(rows), avg_max = max_sum / double(rows);
    double norm_entropy = 1.0 - mean_ent / std::log(double(seq_len));
    double mean = 0, var = 0;
    for (double v : w.data) mean += v;
    mean /= double(w.size());
    for (double v : w.data) var += (v - mean) * (v - mean);
    var /= double(w.size());
    double norm_var = clip01(var * double(seq_len));
    double amr = 1.0 / (1.0 + std::exp(-qvr));
    double qualified = (1.0 - amr) + kEps * anis;
    double score = qualified * norm_entropy + qualified * avg_max + anis * norm_var;
    return clip01(score);
}

double direct_quality(const NdArray& w, std::optional<double> qvr) {
    std::ptrdiff_t N = std::ptrdiff_t(w.size()), seq_len = w.shape[2], L = w.shape[3];
    if (L != seq_len) throw ValueError("the attention map's last two axes must have equal sizes");
    std::vector<double> g(w.size()), norms;
    for (std::size_t ax = 0; ax < 4; ++ax) {
        vk::gradient_into(w.ptr(), w.shape, ax, g.data());
        double s = 0;
        for (double v : g) s += v * v;
        norms.push_back(std::sqrt(s));
    }
    double q;
    if (qvr) {
        q = *qvr;
    } else {
        double grad_energy = mean_of(norms);
        double x_mag = Eigen::Map<const Eigen::VectorXd>(w.ptr(), N).norm();
        q = std::log1p(x_mag / double(N)) * std::log1p(grad_energy);
    }
    double amr = 1.0 / (1.0 + std::exp(-q));
    double anis = pstd_of(norms) / (mean_of(norms) + kEps);
    std::ptrdiff_t rows = N / L;
    double ent_sum = 0, max_sum = 0, mean = 0, var = 0;
    row_entropy_and_max(w, rows, L, ent_sum, max_sum);
    for (double v : w.data) mean += v;
    mean /= double(N);
    for (double v : w.data) var += (v - mean) * (v - mean);
    var /= double(N);
    double norm_entropy = 1.0 - (ent_sum / double(rows)) / std::log(double(seq_len) + kEps);
    double avg_max = max_sum / double(rows);
    double norm_var = clip01(var * double(seq_len));
    double qualified = (1.0 - amr) + kEps * anis;
    double score = qualified * norm_entropy + qualified * avg_max + anis * norm_var;
    return std::min(1.0, std::max(0.0, score));
}

namespace {
// Strides (in elements) that broadcast `shape` against `full` (numpy's rules).
std::vector<std::ptrdiff_t> broadcast_strides(std::vector<std::ptrdiff_t> shape, const std::vector<std::ptrdiff_t>& full,
                                              const char* what) {
    if (shape.size() > full.size()) throw ValueError(std::string(what) + " has more axes than the array it masks");
    while (shape.size() < full.size()) shape.insert(shape.begin(), 1);
    std::vector<std::ptrdiff_t> st(full.size());
    std::ptrdiff_t acc = 1;
    for (int i = int(full.size()) - 1; i >= 0; --i) {
        if (shape[i] != 1 && shape[i] != full[i])
            throw ValueError(std::string("operands could not be broadcast together: ") + what);
        st[i] = shape[i] == 1 ? 0 : acc;
        acc *= shape[i];
    }
    return st;
}

double param_at(const NdArray& p, std::size_t flat, std::ptrdiff_t col, std::ptrdiff_t d, std::size_t total) {
    if (p.size() == 1) return p.data[0];
    if (p.size() == std::size_t(d) && (p.ndim() <= 1 || p.shape.back() == d)) return p.data[std::size_t(col)];
    if (p.size() == total) return p.data[flat];
    throw ValueError("operands could not be broadcast together (layer-norm parameter of " +
                     std::to_string(p.size()) + " values for a last axis of " + std::to_string(d) + ")");
}
}  // namespace

void attention_nd(const NdArray& Q, const NdArray& K, const NdArray& V, const NdArray* mask, double scale,
                  NdArray& out, NdArray& weights) {
    if (Q.ndim() != 4 || K.ndim() != 4 || V.ndim() != 4) throw ValueError("Q, K and V must have four axes");
    const std::ptrdiff_t B = Q.shape[0], H = Q.shape[1], Sq = Q.shape[2], dk = Q.shape[3], Sk = K.shape[2],
                         dv = V.shape[3];
    if (K.shape[0] != B || K.shape[1] != H || K.shape[3] != dk || V.shape[0] != B || V.shape[1] != H ||
        V.shape[2] != Sk)
        throw ValueError("Q, K and V do not fit together");
    std::vector<std::ptrdiff_t> st;
    if (mask) st = broadcast_strides(mask->shape, {B, H, Sq, Sk}, "mask");
    weights = NdArray({B, H, Sq, Sk});
    out = NdArray({B, H, Sq, dv});
    for (std::ptrdiff_t b = 0; b < B; ++b)
        for (std::ptrdiff_t h = 0; h < H; ++h) {
            std::ptrdiff_t bh = b * H + h;
            ConstMatMap q(Q.ptr() + bh * Sq * dk, Sq, dk), k(K.ptr() + bh * Sk * dk, Sk, dk),
                v(V.ptr() + bh * Sk * dv, Sk, dv);
            MatMap A(weights.ptr() + bh * Sq * Sk, Sq, Sk);
            A.noalias() = q * k.transpose();
            for (std::ptrdiff_t r = 0; r < Sq; ++r) {
                double* row = A.data() + r * Sk;
                double mx = -std::numeric_limits<double>::infinity();
                for (std::ptrdiff_t c = 0; c < Sk; ++c) {
                    double sc = std::min(50.0, std::max(-50.0, row[c] * scale));
                    if (mask) sc += (1.0 - mask->data[std::size_t(b * st[0] + h * st[1] + r * st[2] + c * st[3])]) * -1e9;
                    row[c] = sc;
                    mx = std::max(mx, sc);
                }
                double sum = 0;
                for (std::ptrdiff_t c = 0; c < Sk; ++c) sum += (row[c] = std::exp(row[c] - mx));
                for (std::ptrdiff_t c = 0; c < Sk; ++c) row[c] /= (sum + 1e-8);
            }
            MatMap(out.ptr() + bh * Sq * dv, Sq, dv).noalias() = A * v;
        }
}

void layer_norm_nd(const NdArray& x, const NdArray& scale, const NdArray& shift, double eps, NdArray& out,
                   NdArray& mean, NdArray& var) {
    if (x.ndim() == 0) throw ValueError("layer normalisation needs at least one axis");
    const std::ptrdiff_t d = x.shape.back(), rows = d ? std::ptrdiff_t(x.size()) / d : 0;
    std::vector<std::ptrdiff_t> sshape = x.shape;
    sshape.back() = 1;
    out = NdArray(x.shape);
    mean = NdArray(sshape);
    var = NdArray(sshape);
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* p = x.ptr() + r * d;
        double m = 0, v = 0;
        for (std::ptrdiff_t c = 0; c < d; ++c) m += p[c];
        m /= double(d);
        for (std::ptrdiff_t c = 0; c < d; ++c) v += (p[c] - m) * (p[c] - m);
        v /= double(d);
        mean.data[r] = m;
        var.data[r] = v;
        double sd = std::sqrt(v + eps);
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            std::size_t f = std::size_t(r * d + c);
            out.data[f] = (p[c] - m) / sd * param_at(scale, f, c, d, x.size()) + param_at(shift, f, c, d, x.size());
        }
    }
}

NdArray layer_norm_backward_nd(const NdArray& dout, const NdArray& x, const NdArray& scale, const NdArray* mean_in,
                               const NdArray* var_in) {
    if (x.ndim() == 0 || dout.shape != x.shape) throw ValueError("d_out and x must have the same shape");
    const std::ptrdiff_t d = x.shape.back(), rows = d ? std::ptrdiff_t(x.size()) / d : 0;
    NdArray dx(x.shape);
    for (const NdArray* s : {mean_in, var_in})
        if (s && s->size() != std::size_t(rows)) throw ValueError("mean and var must hold one value per row of x");
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double* p = x.ptr() + r * d;
        const double* g0 = dout.ptr() + r * d;
        double m = 0, v = 0;
        if (mean_in) {
            m = mean_in->data[r];
        } else {
            for (std::ptrdiff_t c = 0; c < d; ++c) m += p[c];
            m /= double(d);
        }
        if (var_in) {
            v = var_in->data[r];
        } else {
            double mm = 0;
            for (std::ptrdiff_t c = 0; c < d; ++c) mm += p[c];
            mm /= double(d);
            for (std::ptrdiff_t c = 0; c < d; ++c) v += (p[c] - mm) * (p[c] - mm);
            v /= double(d);
        }
        double sd = std::sqrt(v + 1e-5), dvar = 0, dmean = 0;
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            double g = g0[c] * param_at(scale, std::size_t(r * d + c), c, d, x.size());
            dvar += g * (p[c] - m) * -0.5 * std::pow(sd, -3.0);
            dmean += g * (-1.0 / sd);
        }
        for (std::ptrdiff_t c = 0; c < d; ++c) {
            double g = g0[c] * param_at(scale, std::size_t(r * d + c), c, d, x.size());
            dx.data[r * d + c] = g / sd + dvar * 2.0 * (p[c] - m) / double(d) + dmean / double(d);
        }
    }
    return dx;
}

double learning_rate(std::int64_t epoch, std::int64_t epochs, double lr_base, std::string_view schedule,
                     double warmup_frac) {
    auto warmup = static_cast<std::int64_t>(std::trunc(double(epochs) * warmup_frac));
    if (schedule == "cosine_warmup") {
        if (epoch < warmup) return lr_base * double(epoch + 1) / double(warmup);
        if (epochs - warmup == 0) throw tf::ZeroDivision("float division by zero");
        double progress = double(epoch - warmup) / double(epochs - warmup);
        return lr_base * 0.5 * (1.0 + std::cos(M_PI * progress));
    }
    if (schedule == "step") {
        auto step = static_cast<std::int64_t>(std::trunc(0.3 * double(epochs)));
        if (step == 0) throw tf::ZeroDivision("integer division or modulo by zero");
        std::int64_t q = epoch / step;
        if ((epoch % step != 0) && ((epoch < 0) != (step < 0))) --q;  // floor division
        return lr_base * std::pow(0.5, double(q));
    }
    return lr_base;
}

}  // namespace tfmath

// ------------------------------------------------------------------------------------------------

namespace {

std::shared_ptr<NdArray> normal_array(std::vector<std::ptrdiff_t> shape, std::mt19937_64& g) {
    auto a = std::make_shared<NdArray>(std::move(shape));
    std::normal_distribution<double> nd(0.0, 1.0);
    for (double& v : a->data) v = nd(g) * 0.02;
    return a;
}

// Map of head h's columns within a (rows x H*hd) buffer.
using Strided = Eigen::Map<Mat, 0, Eigen::OuterStride<>>;
using CStrided = Eigen::Map<const Mat, 0, Eigen::OuterStride<>>;

}  // namespace

Transformer::Transformer(std::int64_t vocab_size, std::int64_t d, std::int64_t H, std::int64_t num_classes,
                         double learning_rate, double attn_dropout, double ffn_dropout, double wd)
    : d_model(d), n_heads(H), attn_dropout_rate(attn_dropout), ffn_dropout_rate(ffn_dropout),
      transformer_lr(learning_rate), weight_decay(wd) {
    if (H == 0) throw tf::ZeroDivision("integer division or modulo by zero");
    if (vocab_size < 0 || d < 0 || H < 0 || num_classes < 0) throw ValueError("negative dimensions are not allowed");
    std::int64_t h = d / H;
    auto& g = gen();
    token_embedding = normal_array({vocab_size, d}, g);
    pos_embedding = normal_array({100, d}, g);
    W_q = normal_array({H, d, h}, g);
    W_k = normal_array({H, d, h}, g);
    W_v = normal_array({H, d, h}, g);
    W_q_fixed = std::make_shared<NdArray>(*W_q);
    W_k_fixed = std::make_shared<NdArray>(*W_k);
    W_v_fixed = std::make_shared<NdArray>(*W_v);
    W_o = normal_array({d, d}, g);
    ffn1 = normal_array({d, 4 * d}, g);
    ffn2 = normal_array({4 * d, d}, g);
    ln1_scale = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 1.0);
    ln1_shift = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 0.0);
    ln2_scale = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 1.0);
    ln2_shift = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{d}, 0.0);
    output = normal_array({d, num_classes}, g);
    output_bias = std::make_shared<NdArray>(std::vector<std::ptrdiff_t>{num_classes}, 0.0);
    head_dim = d_model / n_heads;
    make_memory();
}

Transformer::~Transformer() = default;

std::mt19937_64& Transformer::gen() { return rnd::module_generator(); }

void Transformer::clear_forward_cache(bool keep_essential, std::int64_t max_age) {
    // The passes write plain keys only; per-pass copies and pointers come from
    // other writers, so a cache without such keys has nothing to prune.
    if (cache.extra.empty()) return;
    static const char* const essential[] = {"input_ids", "mask", "alpha", "attn_weights", "probs", "logits"};
    std::int64_t oldest = _forward_count - max_age;
    std::map<std::int64_t, std::vector<std::string>> groups;
    std::vector<std::string> pointers;
    auto parse_int = [](std::string_view s, std::int64_t& out) {
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!s.empty() && ws(s.front())) s.remove_prefix(1);
        while (!s.empty() && ws(s.back())) s.remove_suffix(1);
        bool neg = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        if (s.empty() || s.front() == '_' || s.back() == '_') return false;
        long double v = 0;
        char prev = 0;
        for (char c : s) {
            if (c == '_') {
                if (prev == '_') return false;
            } else if (c >= '0' && c <= '9') {
                v = v * 10 + (c - '0');
            } else {
                return false;
            }
            prev = c;
        }
        if (neg) v = -v;
        v = std::clamp<long double>(v, (long double)std::numeric_limits<std::int64_t>::min() / 2,
                                    (long double)std::numeric_limits<std::int64_t>::max() / 2);
        out = static_cast<std::int64_t>(v);
        return true;
    };
    const std::vector<std::string> keys = cache.order;  // snapshot
    for (const auto& key : keys) {
        if (key.find("_f") != std::string::npos) {
            std::size_t p = key.find("_f");
            if (key.find("_f", p + 2) != std::string::npos) continue;  // three or more parts
            std::int64_t n;
            if (!parse_int(std::string_view(key).substr(p + 2), n)) continue;
            groups[n].push_back(key);
        } else if (key.rfind("latest_", 0) == 0) {
            pointers.push_back(key);
        }
    }
    for (auto it = groups.begin(); it != groups.end();) {
        if (it->first < oldest) {
            for (const auto& k : it->second) cache.erase(k);
            it = groups.erase(it);
        } else {
            ++it;
        }
    }
    if (!keep_essential) return;
    for (const auto& ptr : pointers) {
        std::string base = ptr;
        for (std::size_t p; (p = base.find("latest_")) != std::string::npos;) base.erase(p, 7);
        bool recent = false;
        for (const auto& [n, ks] : groups)
            for (const auto& k : ks)
                if (k.rfind(base + "_f", 0) == 0) recent = true;
        bool ess = std::find(std::begin(essential), std::end(essential), base) != std::end(essential);
        if (!recent && ess) cache.erase(ptr);
    }
}

double Transformer::get_attn_scale(double d_k) {
    if (!_attn_scale) _attn_scale = 1.0 / std::sqrt(d_k);
    return *_attn_scale;
}

void Transformer::layer_norm_rows(const Mat& in, const NdArray& scale, const NdArray& shift, Mat& out, Vec& mean,
                                  Vec& var) {
    const std::ptrdiff_t n = in.rows(), d = in.cols();
    if (scale.size() != std::size_t(d) || shift.size() != std::size_t(d))
        throw ValueError("layer normalisation parameters do not match d_model");
    out.resize(n, d);
    mean.resize(n);
    var.resize(n);
    auto sc = Eigen::Map<const RowVec>(scale.ptr(), d), sh = Eigen::Map<const RowVec>(shift.ptr(), d);
    tfmath::parallel_rows(n, double(n) * double(d) * 8.0, [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        for (std::ptrdiff_t r = r0; r < r1; ++r) {
            double m = in.row(r).mean();
            double v = (in.row(r).array() - m).square().mean();
            mean[r] = m;
            var[r] = v;
            double inv = 1.0 / std::sqrt(v + 1e-5);
            out.row(r) = ((in.row(r).array() - m) * inv * sc.array() + sh.array()).matrix();
        }
    });
}

void Transformer::dropout_inplace(Mat& x, double rate, bool training, double alpha_mult, tf::DropMask& m) {
    m.present = false;
    m.scale = 1.0;
    if (!training || rate == 0) return;
    double r = rate * alpha_mult;
    if (r == 0) return;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto& g = gen();
    m.keep.resize(std::size_t(x.size()));
    m.scale = 1.0 / (1.0 - r);
    double* p = x.data();
    for (std::size_t i = 0; i < m.keep.size(); ++i) {
        m.keep[i] = u(g) > r ? 1.0f : 0.0f;
        p[i] = p[i] * double(m.keep[i]) * m.scale;
    }
    m.present = true;
}

void Transformer::multi_head_attention(const tf::AttentionArgs& a) {
    const std::ptrdiff_t B = a.B, S = a.S, d = d_model, H = n_heads, hd = d / H, Hh = H * hd, BS = B * S;
    if (W_o->shape[0] != Hh)
        throw ValueError("the heads laid side by side have " + std::to_string(Hh) + " columns but W_o has " +
                         std::to_string(W_o->shape[0]) + " rows (d_model must be a multiple of n_heads)");
    const Mat& x = *a.x;
    for (const Mat* w : {a.Wq, a.Wk, a.Wv})
        if (w->rows() != d || w->cols() != Hh) throw ValueError("blended projections must be (n_heads, d_model, head_dim)");
    if (x.rows() != BS || x.cols() != d) throw ValueError("attention input must be (batch, positions, d_model)");
    Mat* dst[3] = {&ws.Q, &ws.K, &ws.V};
    const Mat* W[3] = {a.Wq, a.Wk, a.Wv};
    if (opt::available()) {
        NdArray xin({B, S, d});
        std::copy(x.data(), x.data() + x.size(), xin.data.begin());
        for (int t = 0; t < 3; ++t) {
            NdArray w({H, d, hd});
            for (std::ptrdiff_t h = 0; h < H; ++h)
                for (std::ptrdiff_t i = 0; i < d; ++i)
                    for (std::ptrdiff_t m = 0; m < hd; ++m) w.data[(h * d + i) * hd + m] = (*W[t])(i, h * hd + m);
            NdArray r = opt::call_array("optimized_project_heads", {&xin, &w, std::int64_t(B), std::int64_t(S),
                                                                    std::int64_t(H), std::int64_t(d), std::int64_t(hd)},
                                        {B, H, S, hd});
            dst[t]->resize(BS, Hh);
            for (std::ptrdiff_t b = 0; b < B; ++b)
                for (std::ptrdiff_t h = 0; h < H; ++h)
                    for (std::ptrdiff_t s = 0; s < S; ++s)
                        for (std::ptrdiff_t m = 0; m < hd; ++m)
                            (*dst[t])(b * S + s, h * hd + m) = r.data[((b * H + h) * S + s) * hd + m];
        }
    } else {
        for (int t = 0; t < 3; ++t) tfmath::matmul(tfmath::arg(x), tfmath::arg(*W[t]), *dst[t]);
    }
    cache.mark(tf::Key::Q);
    cache.mark(tf::Key::K);
    cache.mark(tf::Key::V);
    cache.mark(tf::Key::x_attn_input);

    const double scale = get_attn_scale(double(hd));
    ws.attn.resize(std::size_t(B * H * S * S));
    ws.concat.resize(BS, Hh);
    tfmath::parallel_rows(B, double(B) * double(H) * double(S) * double(S) * double(2 * hd + 8),
                          [&](std::ptrdiff_t b0, std::ptrdiff_t b1) {
    for (std::ptrdiff_t b = b0; b < b1; ++b) {
        const float* mk = a.mask ? a.mask + b * S : nullptr;
        for (std::ptrdiff_t h = 0; h < H; ++h) {
            const std::ptrdiff_t off = b * S * Hh + h * hd;
            MatMap A(ws.attn.data() + (b * H + h) * S * S, S, S);
            tfmath::matmul_ld({ws.Q.data() + off, S, hd, false}, Hh, {ws.K.data() + off, S, hd, true}, Hh, A.data(), S);
            for (std::ptrdiff_t r = 0; r < S; ++r) {
                double* row = A.data() + r * S;
                double mx = -std::numeric_limits<double>::infinity();
                for (std::ptrdiff_t c = 0; c < S; ++c) {
                    double sc = std::min(50.0, std::max(-50.0, row[c] * scale));
                    if (mk) sc += (1.0 - double(mk[c])) * -1e9;
                    row[c] = sc;
                    mx = std::max(mx, sc);
                }
                double sum = 0;
                for (std::ptrdiff_t c = 0; c < S; ++c) {
                    row[c] = std::exp(row[c] - mx);
                    sum += row[c];
                }
                double inv = 1.0 / (sum + 1e-8);
                for (std::ptrdiff_t c = 0; c < S; ++c) row[c] *= inv;
            }
            tfmath::matmul_ld({A.data(), S, S, false}, S, {ws.V.data() + off, S, hd, false}, Hh, ws.concat.data() + off, Hh);
        }
    }
    });
    cache.mark(tf::Key::attn_weights);
    cache.mark(tf::Key::attn_output);
    cache.mark(tf::Key::attn_concat);
    tfmath::matmul(tfmath::arg(ws.concat), tfmath::arg(*W_o), ws.attn_out);
    cache.mark(tf::Key::attn_out);
}

void Transformer::forward_ids(const tf::IdBatch& ids, const tf::ForwardOptions& o) {
    ++_forward_count;
    clear_forward_cache(true, 5);
    const std::ptrdiff_t B = ids.B, S = ids.S, d = d_model, V = vocab_size();
    for (auto id : ids.ids)
        if (id < 0 || id >= V)
            throw IndexError("index " + std::to_string(id) + " is out of bounds for axis 0 with size " +
                             std::to_string(V));
    if (S > pos_embedding->shape[0])
        throw ValueError("a sequence of " + std::to_string(S) + " positions is longer than the " +
                         std::to_string(pos_embedding->shape[0]) + " rows of pos_embedding");
    ws.embedded = false;
    ws.B = B;
    ws.S = S;
    ws.width = d;
    ws.ids.B = B;
    ws.ids.S = S;
    ws.ids.ids.assign(ids.ids.begin(), ids.ids.end());
    ws.x.resize(B * S, d);
    ConstMatMap tok(token_embedding->ptr(), V, d), pos(pos_embedding->ptr(), pos_embedding->shape[0], d);
    for (std::ptrdiff_t b = 0; b < B; ++b)
        for (std::ptrdiff_t s = 0; s < S; ++s) ws.x.row(b * S + s) = tok.row(ids.at(b, s)) + pos.row(s);
    cache.mark(tf::Key::embedded_input, true);
    cache.mark(tf::Key::input_ids);
    ws.mask.resize(std::size_t(B * S));
    for (std::size_t i = 0; i < ws.mask.size(); ++i) ws.mask[i] = ids.ids[i] != o.pad_token_id ? 1.0f : 0.0f;
    double sd = std::numeric_limits<double>::quiet_NaN();
    if (!ids.ids.empty()) {
        double m = 0, v = 0;
        for (auto id : ids.ids) m += double(id);
        m /= double(ids.ids.size());
        for (auto id : ids.ids) v += (double(id) - m) * (double(id) - m);
        sd = std::sqrt(v / double(ids.ids.size()));
    }
    forward_common(o, sd, ids.ids.empty());
}

void Transformer::forward_embedded(const NdArray& xin, const tf::ForwardOptions& o) {
    ++_forward_count;
    clear_forward_cache(true, 5);
    if (xin.ndim() != 3) throw ValueError("embedded input must have two or three axes");
    const std::ptrdiff_t B = xin.shape[0], S = xin.shape[1], w = xin.shape[2];
    if (w != d_model)
        throw ValueError("embedded input has width " + std::to_string(w) + ", the model's d_model is " +
                         std::to_string(d_model));
    ws.embedded = true;
    ws.B = B;
    ws.S = S;
    ws.width = w;
    ws.emb_in = ConstMatMap(xin.ptr(), B * S, w);
    cache.mark(tf::Key::embedded_input);
    cache.mark(tf::Key::input_ids, true);
    ws.x = ws.emb_in;
    double sd = std::numeric_limits<double>::quiet_NaN();
    if (xin.size()) {
        double m = 0, v = 0;
        for (double a : xin.data) m += a;
        m /= double(xin.size());
        for (double a : xin.data) v += (a - m) * (a - m);
        sd = std::sqrt(v / double(xin.size()));
    }
    forward_common(o, sd, xin.size() == 0);
}

void Transformer::forward_common(const tf::ForwardOptions& o, double sd, bool ids_empty) {
    const std::ptrdiff_t B = ws.B, S = ws.S, d = d_model, H = n_heads, hd = d / H, Hh = H * hd, BS = B * S,
                         C = num_classes();
    cache.mark(tf::Key::mask, ws.embedded);
    cache.mark(tf::Key::seq_len);
    cache.mark(tf::Key::batch_size);
    cache.mark(tf::Key::x_token);
    cache.mark(tf::Key::x_pos);

    // Blend weight from the QVR score.
    std::optional<double> qvr = o.qvr;
    if (!qvr) {
        NdArray xs({B, S, d});
        std::copy(ws.x.data(), ws.x.data() + ws.x.size(), xs.data.begin());
        if (B == 0) {
            io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
            qvr = attn_dropout_rate;
        } else {
            try {
                qvr = qvr_encoder(xs);
            } catch (const ValueError&) {
                qvr.reset();  // no score for this shape: the fallback below takes over
            }
        }
    }
    double q = qvr ? *qvr : std::numeric_limits<double>::quiet_NaN();
    double consistency = 1.0 / (1.0 + sd);
    if (!std::isfinite(q)) q = 1.0 - consistency;
    double a = 1.0 / (1.0 + std::exp(-q));
    if (!std::isfinite(a)) a = (1.0 - o.ffn_dropout) * 0.5;
    if (ids_empty) {
        io::print("[⚠️] score computation: input_ids is empty — using safe default consistency");
        consistency = (1.0 - o.attn_dropout) * 0.5;
    } else {
        consistency = std::isfinite(sd) ? 1.0 / (1.0 + sd) : (1.0 - o.attn_dropout) * 0.5;
    }
    double rate;
    if (o.update_rate) {
        rate = *o.update_rate;
    } else {
        double alpha_rate = 1.0 / (1.0 + a);
        rate = alpha_rate * (1.0 - o.ffn_dropout) * consistency + 1e-3;
    }
    if (!std::isfinite(rate)) {
        if (!std::isfinite(consistency)) consistency = (1.0 - o.ffn_dropout) * 0.5;
        rate = consistency;
    }
    if (rate == 0) throw tf::ZeroDivision("float division by zero");
    double period = std::trunc(1.0 / rate + 1e-6);
    bool should_update = true;
    if (o.training) {
        double p = std::max(period, 1.0);
        should_update = !(p < 9.2e18) ? _attn_quality_step == 0
                                      : _attn_quality_step % static_cast<std::int64_t>(p) == 0;
    }

    // Blended projections, heads side by side.
    const double om = 1.0 - a;
    Mat* mix[3] = {&ws.Wq_mix, &ws.Wk_mix, &ws.Wv_mix};
    const NdArray* Wt[3] = {W_q.get(), W_k.get(), W_v.get()};
    const NdArray* Wf[3] = {W_q_fixed.get(), W_k_fixed.get(), W_v_fixed.get()};
    for (int t = 0; t < 3; ++t) {
        mix[t]->resize(d, Hh);
        for (std::ptrdiff_t h = 0; h < H; ++h)
            for (std::ptrdiff_t i = 0; i < d; ++i)
                for (std::ptrdiff_t m = 0; m < hd; ++m) {
                    std::size_t idx = std::size_t((h * d + i) * hd + m);
                    (*mix[t])(i, h * hd + m) = om * Wf[t]->data[idx] + a * Wt[t]->data[idx];
                }
    }
    ws.alpha_used = a;

    tf::AttentionArgs args;
    args.B = B;
    args.S = S;
    args.x = &ws.x;
    args.mask = ws.embedded ? nullptr : ws.mask.data();
    args.Wq = &ws.Wq_mix;
    args.Wk = &ws.Wk_mix;
    args.Wv = &ws.Wv_mix;
    multi_head_attention(args);
    ws.attn_scale = _attn_scale.value_or(1.0 / std::sqrt(double(hd)));

    const double current_alpha = cache.alpha.value_or(0.0);
    // Dropout of the attention output: ws.attn_out keeps the value before dropout.
    ws.x_ln1_in = ws.attn_out;
    dropout_inplace(ws.x_ln1_in, attn_dropout_rate, o.training, current_alpha, ws.attn_drop);
    cache.mark(tf::Key::attn_drop_mask, !ws.attn_drop.present);

    // Attention quality; a measure that is not a number leaves the last good value in place.
    double quality;
    if (o.training) {
        ++_attn_quality_step;
        if (should_update && _attn_quality_step % 10 == 0) {
            NdArray w({B, H, S, S});
            std::copy(ws.attn.begin(), ws.attn.end(), w.data.begin());
            NdArray mk;
            if (!ws.embedded) {
                mk = NdArray({B, 1, 1, S});
                std::copy(ws.mask.begin(), ws.mask.end(), mk.data.begin());
            }
            quality = attention_quality_computing(w, q, ws.embedded ? nullptr : &mk);
            if (std::isfinite(quality)) _cached_attn_quality = quality;
            else quality = _cached_attn_quality.value_or(0.5);
        } else {
            quality = _cached_attn_quality.value_or(0.5);
        }
    } else {
        _attn_quality_step = 0;
        quality = a * (1.0 - current_alpha);
        if (std::isfinite(quality)) _cached_attn_quality = quality;
        else quality = _cached_attn_quality.value_or(0.5);
    }
    double a_next = 0.95 * a + 0.05 * quality;
    alpha = a_next;
    cache.alpha = a_next;
    cache.mark(tf::Key::alpha);

    // First residual and normalisation.
    ws.x_ln1_in += ws.x;
    cache.mark(tf::Key::x_ln1_input);
    layer_norm_rows(ws.x_ln1_in, *ln1_scale, *ln1_shift, ws.x1, ws.ln1_mean, ws.ln1_var);
    cache.mark(tf::Key::x_after_ln1);
    cache.mark(tf::Key::ln1_mean);
    cache.mark(tf::Key::ln1_var);
    cache.mark(tf::Key::ffn_input);

    // Feed-forward.
    tfmath::matmul(tfmath::arg(ws.x1), tfmath::arg(*ffn1), ws.ffn_pre);
    cache.mark(tf::Key::ffn_pre);
    ws.ffn_act = ws.ffn_pre.cwiseMax(0.0);
    dropout_inplace(ws.ffn_act, ffn_dropout_rate, o.training, current_alpha, ws.ffn_drop);
    cache.mark(tf::Key::ffn_act);
    cache.mark(tf::Key::ffn_drop_mask, !ws.ffn_drop.present);
    tfmath::matmul(tfmath::arg(ws.ffn_act), tfmath::arg(*ffn2), ws.ffn_out);
    cache.mark(tf::Key::ffn_out);
    ws.x_ln2_in = ws.x1 + ws.ffn_out;
    cache.mark(tf::Key::x_ln2_input);
    layer_norm_rows(ws.x_ln2_in, *ln2_scale, *ln2_shift, ws.x2, ws.ln2_mean, ws.ln2_var);
    cache.mark(tf::Key::x_after_ln2);
    cache.mark(tf::Key::ln2_mean);
    cache.mark(tf::Key::ln2_var);

    // Pooling.
    ws.pooled.setZero(B, d);
    for (std::ptrdiff_t b = 0; b < B; ++b) {
        if (ws.embedded) {
            if (S > 0) ws.pooled.row(b) = ws.x2.middleRows(b * S, S).colwise().sum() / double(S);
        } else {
            float len = 0;  // the mask is float32, so are its sums (as the host's arrays compute them)
            for (std::ptrdiff_t s = 0; s < S; ++s) {
                float m = ws.mask[b * S + s];
                len += m;
                if (m != 0.0f) ws.pooled.row(b) += ws.x2.row(b * S + s) * double(m);
            }
            ws.pooled.row(b) /= double(len + 1e-6f);
        }
    }
    cache.mark(tf::Key::x_pooled);

    // Output head.
    if (output->shape[0] != d || output_bias->size() != std::size_t(C))
        throw ValueError("output head shapes do not match: output " + std::to_string(output->shape[0]) + "x" +
                         std::to_string(C) + ", output_bias " + std::to_string(output_bias->size()));
    tfmath::matmul(tfmath::arg(ws.pooled), tfmath::arg(*output), ws.logits);
    ws.logits.rowwise() += Eigen::Map<const RowVec>(output_bias->ptr(), C);
    cache.mark(tf::Key::logits);
    softmax_rows(ws.logits, ws.probs);
    ws.C = C;
    cache.mark(tf::Key::probs);
    (void)BS;
}

void Transformer::softmax_rows(const Mat& x, Mat& out) {
    if (opt::available()) {
        NdArray in = NdArray::from(x);
        NdArray r = opt::call_array("optimized_softmax_2d", {&in}, in.shape);
        out = ConstMatMap(r.ptr(), x.rows(), x.cols());
        return;
    }
    out.resize(x.rows(), x.cols());
    for (std::ptrdiff_t r = 0; r < x.rows(); ++r) {
        if (x.cols() == 0) continue;
        double mx = x.row(r).maxCoeff();
        out.row(r) = (x.row(r).array() - mx).exp().matrix();
        out.row(r) /= out.row(r).sum();
    }
}

std::vector<std::int64_t> Transformer::labels() const {
    std::vector<std::int64_t> out(std::size_t(ws.probs.rows()), 0);
    for (std::ptrdiff_t r = 0; r < ws.probs.rows(); ++r) {
        std::int64_t best = 0;
        for (std::ptrdiff_t c = 0; c < ws.probs.cols(); ++c) {
            double v = ws.probs(r, c);
            if (std::isnan(v)) {
                best = c;
                break;
            }
            if (v > ws.probs(r, best)) best = c;
        }
        out[std::size_t(r)] = best;
    }
    return out;
}

namespace {
NdArray ids_as_array(const tf::IdBatch& ids) {
    NdArray a({ids.B, ids.S});
    for (std::size_t i = 0; i < ids.ids.size(); ++i) a.data[i] = double(ids.ids[i]);
    return a;
}
}  // namespace

void Transformer::predict_ids(const tf::IdBatch& ids) {
    tf::ForwardOptions o;
    o.training = false;
    o.attn_dropout = 0.0;
    o.ffn_dropout = 0.0;
    o.qvr = predict_qvr(ids_as_array(ids));
    forward_ids(ids, o);
}

void Transformer::predict_embedded(const NdArray& x) {
    tf::ForwardOptions o;
    o.training = false;
    o.attn_dropout = 0.0;
    o.ffn_dropout = 0.0;
    o.qvr = predict_qvr(x);
    forward_embedded(x, o);
}

std::optional<double> Transformer::predict_qvr(const NdArray& x) {
    // The score of the inputs themselves; a batch it cannot score (one position,
    // no positions) gets no score, and the forward pass's fallback takes over.
    if (x.ndim() > 0 && x.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return attn_dropout_rate;
    }
    try {
        auto q = qvr_encoder(x);
        return q ? q : std::optional<double>(std::numeric_limits<double>::quiet_NaN());
    } catch (const ValueError&) {
        return std::numeric_limits<double>::quiet_NaN();
    }
}

std::optional<double> Transformer::qvr_encoder(const NdArray& x) {
    if (opt::available() && x.ndim() == 2) {
        double v = opt::call_scalar("optimized_qvr_encoder", {&x});
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }
    return tfmath::qvr_score(x);
}

double Transformer::anisotropy_measurement(const NdArray& x) {
    if (opt::available()) {
        if (x.ndim() == 0) throw ValueError("anisotropy needs an array with at least one axis");
        NdArray m = x;
        std::ptrdiff_t rows = x.shape[0];
        m.shape = {rows, rows ? std::ptrdiff_t(x.size()) / rows : 0};
        return opt::call_scalar("optimized_anisotropy", {&m});
    }
    return tfmath::anisotropy(x);
}

double Transformer::robust_attention_quality_computing(const NdArray& w, std::optional<double> qvr) {
    if (w.ndim() != 4)
        throw ValueError("not enough values to unpack (expected 4, got " + std::to_string(w.ndim()) + ")");
    double q;
    if (qvr) {
        q = *qvr;
    } else {
        auto s = qvr_encoder(w);
        q = s ? *s : std::numeric_limits<double>::quiet_NaN();
    }
    double anis = anisotropy_measurement(w);
    return tfmath::robust_quality(w, q, anis);
}

double Transformer::attention_quality_computing(const NdArray& w_in, std::optional<double> qvr,
                                                const NdArray* mask) {
    if (w_in.ndim() != 4)
        throw ValueError("not enough values to unpack (expected 4, got " + std::to_string(w_in.ndim()) + ")");
    const NdArray* w = &w_in;
    NdArray masked;
    const std::ptrdiff_t B = w_in.shape[0], H = w_in.shape[1], S = w_in.shape[2], L = w_in.shape[3];
    if (mask) {
        if (L != S) throw ValueError("a masked attention map must be square");
        // Broadcast the mask against (B, H, S, S), numpy's rules.
        std::vector<std::ptrdiff_t> ms = mask->shape;
        if (ms.size() > 4) throw ValueError("mask has more axes than the attention map");
        while (ms.size() < 4) ms.insert(ms.begin(), 1);
        const std::ptrdiff_t full[4] = {B, H, S, S};
        std::ptrdiff_t st[4];
        std::ptrdiff_t acc = 1;
        for (int i = 3; i >= 0; --i) {
            if (ms[i] != 1 && ms[i] != full[i]) throw ValueError("mask does not broadcast to the attention map");
            st[i] = ms[i] == 1 ? 0 : acc;
            acc *= ms[i];
        }
        masked = w_in;
        for (std::ptrdiff_t b = 0; b < B; ++b)
            for (std::ptrdiff_t h = 0; h < H; ++h)
                for (std::ptrdiff_t q = 0; q < S; ++q) {
                    double* row = masked.ptr() + ((b * H + h) * S + q) * S;
                    double sum = 0;
                    for (std::ptrdiff_t k = 0; k < S; ++k) {
                        row[k] *= mask->data[std::size_t(b * st[0] + h * st[1] + q * st[2] + k * st[3])];
                        sum += row[k];
                    }
                    sum += 1e-5;
                    for (std::ptrdiff_t k = 0; k < S; ++k) row[k] /= sum;
                }
        w = &masked;
    }
    // Maps with an odd-sized axis (one sample, one head, odd lengths) take the
    // robust measure; maps whose four axes are all even take the direct one.
    bool unsuitable = false;
    for (auto n : {B, H, S, L}) unsuitable = unsuitable || n < 2 || n % 2;
    if (unsuitable) return robust_attention_quality_computing(*w, qvr);
    return tfmath::direct_quality(*w, qvr);
}

void Transformer::make_memory() {
    memory = std::make_shared<PerHeadMemory>(n_heads, head_dim, 8000, 8, "euclidean");
}

}  // namespace vk
