#include "explain/explainer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/opt.hpp"
#include "core/pyfmt.hpp"
#include "kernels/gradient.hpp"

namespace vk::explain {
namespace {

constexpr double kEps = 1e-5;

double mean_of(const double* v, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += v[i];
    return n ? s / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
}

double pstd(const double* v, std::size_t n) {
    const double m = mean_of(v, n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (v[i] - m) * (v[i] - m);
    return n ? std::sqrt(s / static_cast<double>(n)) : std::numeric_limits<double>::quiet_NaN();
}

std::string unpack_error(int got) {
    return got > 4 ? "too many values to unpack (expected 4)"
                   : "not enough values to unpack (expected 4, got " + std::to_string(got) + ")";
}

// The module's QVR score of an array: ln(1 + mean row norm) * ln(1 + mean row
// norm of its gradient along the last axis, or along every axis when that fails).
double module_qvr(const NdArray& x, PipelineLink& p) {
    if (opt::available() && x.ndim() == 2) return opt::call_scalar("optimized_qvr_encoder", {&x});
    if (x.ndim() == 0) throw TypeError("len() of unsized object");
    if (x.shape[0] == 0) {
        io::print("[!] X size is 0, QVR Will be replaced by minimum confidence threshold");
        return p.confidence_threshold();
    }
    double grad_energy;
    try {
        grad_energy = mean_row_norm(gradient(x, -1));
    } catch (const ValueError&) {
        grad_energy = mean_row_norm(gradient(x));
    }
    return std::log1p(mean_row_norm(x)) * std::log1p(grad_energy);
}

// The attention classifier's own quality score of 4-D weights (batch, heads, queries, keys).
double own_quality(const NdArray& w, PipelineLink& p) {
    if (w.ndim() != 4) throw ValueError(unpack_error(w.ndim()));
    const std::size_t seq_len = static_cast<std::size_t>(w.shape[2]), last = static_cast<std::size_t>(w.shape[3]);
    const std::size_t rows = last ? w.size() / last : 0;
    double entropy = 0.0, maxes = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = w.ptr() + r * last;
        double e = 0.0, mx = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < last; ++j) {
            e += row[j] * std::log(row[j] + kEps);
            mx = std::isnan(row[j]) || std::isnan(mx) ? std::numeric_limits<double>::quiet_NaN() : std::max(mx, row[j]);
        }
        entropy += -e;
        maxes += mx;
    }
    const double n_rows = static_cast<double>(rows);
    const double norm_entropy = 1.0 - (entropy / n_rows) / std::log(static_cast<double>(seq_len));
    const double avg_max = maxes / n_rows;
    const double var = std::pow(pstd(w.ptr(), w.size()), 2.0);
    const double norm_var = std::clamp(var * static_cast<double>(seq_len), 0.0, 1.0);
    const double amr = 1.0 / (1.0 + std::exp(-module_qvr(w, p)) + kEps);
    const double quality = norm_entropy * (1.0 - amr) + avg_max * amr + norm_var * amr;
    return std::clamp(quality, 0.0, 1.0);
}

}  // namespace

LocalTime LocalTime::now() {
    using namespace std::chrono;
    return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()};
}

PipelinePtr Explainer::need() const {
    PipelinePtr p = pipeline();
    if (!p) throw AttributeError("'NoneType' object has no attribute 'reverse_map'");
    return p;
}

Value Explainer::label_of(PipelineLink& p, std::int64_t cls) const {
    if (std::optional<Value> v = p.label_of(cls)) return *v;
    return Value("class_" + std::to_string(cls));
}

double Explainer::attention_quality(const NdArray* attn) {
    if (!attn) return 0.5;
    if (attn->ndim() == 0) throw TypeError("len() of unsized object");
    if (attn->shape[0] == 0) return 0.5;
    PipelinePtr p = need();
    try {
        if (std::optional<double> q = p->transformer_attention_quality(*attn)) return *q;
        return own_quality(*attn, *p);
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[-] Error occurred while computing attention quality: ") + e.what());
        io::print("[-] Attention weights shape: " + pyfmt::shape(attn->shape));
        return 1.0 / (1.0 + std::exp(-module_qvr(*attn, *p)) + kEps);
    }
}

std::pair<std::int64_t, double> Explainer::final_output(const Verdict& mlp, const Verdict& trans,
                                                       const NdArray* attn) {
    PipelinePtr p = need();
    std::int64_t final_pred;
    double final_conf;
    if (mlp.cls == trans.cls) {
        final_pred = mlp.cls;
        final_conf = trans.confidence > mlp.confidence ? trans.confidence : mlp.confidence;
    } else {
        // One row of the attention: the first sample's first head, first query.
        if (!attn) throw TypeError("'NoneType' object is not subscriptable");
        if (attn->ndim() == 0) throw TypeError("invalid index to scalar variable.");
        if (attn->shape[0] == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
        if (attn->ndim() == 2)
            throw IndexError("too many indices for array: array is 1-dimensional, but 2 were indexed");
        NdArray row;
        if (attn->ndim() == 1) {
            row.data = {attn->data[0]};
        } else {
            row.shape.assign(attn->shape.begin() + 3, attn->shape.end());
            row.data.assign(attn->data.begin(), attn->data.begin() + static_cast<std::ptrdiff_t>(NdArray::count(row.shape)));
        }
        const double aniso = p->anisotropy(row);
        std::vector<double> growth(row.size()), aat(row.size());
        for (std::size_t j = 0; j < row.size(); ++j) {
            growth[j] = 1.0 / (1.0 + std::exp(-row.data[j]));
            aat[j] = growth[j] * (1.0 - aniso) + kEps;
        }
        const double quality = attention_quality(attn);
        const double mean_aat = mean_of(aat.data(), aat.size());
        if (mlp.confidence > trans.confidence) {
            final_pred = mlp.cls;
            final_conf = mlp.confidence * (1.0 - trans.confidence) * (1.0 - mean_aat) + kEps;
        } else {
            final_pred = trans.cls;
            final_conf = trans.confidence * (1.0 - mlp.confidence) * mean_aat + kEps;
        }
        const std::string bar(50, '=');
        io::print(bar);
        io::print("===== TOLVICION LAYER ======");
        io::print(bar);
        io::print("[= TOLVICION =] Consistency of tolvicion transformation: " + pyfmt::repr(pstd(aat.data(), aat.size())));
        io::print("[= TOLVICION =] Attention Quality: " + pyfmt::repr(quality));
        io::print("[= TOLVICION =] Sigmoid growth of Attention weight consistency: " +
                  pyfmt::repr(pstd(growth.data(), growth.size())));
        io::print("[=] Note: Very little Consistency meaning Transformer attention quality is Healthy and focused");
    }
    final_conf = std::isnan(final_conf) ? final_conf : std::clamp(final_conf, 0.0, 1.0);
    double consensus = (mlp.confidence + trans.confidence + final_conf) / 3;
    if (!std::isfinite(consensus)) consensus = p->confidence_threshold();
    return {final_pred, consensus};
}

LstmExplanation Explainer::lstm_explanation(const LstmReportView& r) const {
    LstmExplanation e;
    e.mc_confidence = r.mc_confidence;
    e.gate_uncertainty = r.gate_uncertainty;
    e.gate_stability = 1 - r.gate_uncertainty;
    e.overall = r.overall;
    e.interval = {r.interval_low, r.interval_high};
    e.mc_std = r.mc_std;
    e.label_confidence = r.label_confidence;
    if (r.shares && !r.shares->empty()) {
        auto best = r.shares->begin();
        for (auto it = r.shares->begin() + 1; it != r.shares->end(); ++it)
            if (it->second > best->second) best = it;
        e.dominant_label = best->first;
        e.dominant_prob = best->second;
    }
    return e;
}

std::pair<ExplanationDetails, std::string> Explainer::prediction_details(const DetailsArgs& a) {
    PipelinePtr p = need();
    const NdArray* attn = a.attn ? &*a.attn : nullptr;
    const auto [final_cls, final_conf] = final_output(a.mlp, a.transformer, attn);

    ExplanationDetails d;
    d.input_text = a.input_text;
    d.final_label = label_of(*p, final_cls);
    d.final_confidence = final_conf;
    d.final_class = final_cls;
    d.mlp = {label_of(*p, a.mlp.cls), a.mlp.confidence, a.mlp.cls};
    d.transformer.label = label_of(*p, a.transformer.cls);
    d.transformer.confidence = a.transformer.confidence;
    d.transformer.cls = a.transformer.cls;
    d.transformer.attention_weights = a.attn_value;
    if (a.lstm) d.lstm = lstm_explanation(*a.lstm);
    d.agreement = a.mlp.cls == a.transformer.cls;
    if (attn) {
        if (attn->ndim() == 0) throw TypeError("len() of unsized object");
        if (attn->shape[0] == 0) {
            d.anisotropy = p->confidence_threshold();
        } else {
            try {
                NdArray flat;
                flat.shape = {static_cast<std::ptrdiff_t>(attn->size())};
                flat.data = attn->data;
                d.anisotropy = p->anisotropy(flat);
            } catch (const HostInterrupt&) {
                throw;
            } catch (const std::exception&) {
                d.anisotropy = p->confidence_threshold();
            }
        }
        d.attention_quality = attention_quality(attn);
    }

    const auto pct = [](double v) { return pyfmt::format(v, ".1%"); };
    std::string text = "Predicted " + str_(d.final_label) + " with " + pct(final_conf) +
                       " confidence: the dense network says " + str_(d.mlp.label) + " (" + pct(a.mlp.confidence) +
                       "), the attention classifier " + str_(d.transformer.label) + " (" +
                       pct(a.transformer.confidence) + "); the two models " + (d.agreement ? "agree." : "disagree.");

    DecisionRecord rec;
    rec.timestamp = LocalTime::now();
    rec.input = a.input_text;
    rec.prediction = d.final_label;
    rec.confidence = final_conf;
    rec.explanation = text;
    rec.details = d;
    {
        std::lock_guard lk(mu_);
        history_.push_back(std::move(rec));
    }
    if (final_conf != 0.0) {
        io::print("[||] Final confidence set to:  " + pyfmt::repr(final_conf));
        p->set_final_conf_score(final_conf);
    }
    return {std::move(d), std::move(text)};
}

std::vector<DecisionRecord> Explainer::history() const {
    std::lock_guard lk(mu_);
    return history_;
}

std::string Explainer::explain_decision(std::int64_t idx) const {
    std::lock_guard lk(mu_);
    const auto n = static_cast<std::int64_t>(history_.size());
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) return "Decision not found";
    return history_[static_cast<std::size_t>(idx)].explanation;
}

}  // namespace vk::explain
