/*
 * Turns the verdicts of two models on one text into a final class, a confidence and a recorded
 * explanation. prediction_details drives the flow: final_output fuses the verdicts,
 * attention_focus and geometric_features gather the evidence, generate_explanation writes the
 * texts, and the finished record joins the history. The history is shared state behind its own
 * mutex, so the queries copy what they need under the lock and decision_history prints after
 * releasing it. Bad input raises errors in the wording Python would use.
 */
#include "explain/explainer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/text.hpp"
#include "explain/measures.hpp"
#include "kernels/gradient.hpp"

namespace vk::explain {
namespace {

// A small offset for the blended values in final_output and for the divisor of the fallback
// quality. It keeps a disagreement confidence just above zero even when a factor is zero: two
// confidences of 1.0 give 0.00001.
constexpr double kEps = 1e-5;
constexpr std::size_t kFocusWords = 3, kDominantTerms = 3;

// Maps 0 to 0.5. For a very negative x the exponential overflows to infinity and the result is 0,
// not an error.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The first three words of a text as written (str.split()[:3]).
std::vector<std::string> first_words(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view w : text::split(text)) {
        // Stops before a fourth word is copied; a shorter text gives all its words, an empty one
        // an empty list.
        if (out.size() == kFocusWords) break;
        out.emplace_back(w);
    }
    return out;
}

}  // namespace

LocalTime LocalTime::now() {
    using namespace std::chrono;
    // The cast drops the clock's ticks below a microsecond. The count is free of any time zone,
    // which is applied only in text().
    return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()};
}

// Splits the count into whole seconds, which strftime writes as local time, and a six-digit
// fraction: 5 seconds and 678 microseconds end in "05.000678".
std::string LocalTime::text() const {
    std::int64_t sec = micros / 1000000, us = micros % 1000000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder. A
    // count of -1 gives 0 seconds and -1 microseconds, which becomes -1 seconds and 999999
    // microseconds.
    if (us < 0) us += 1000000, sec -= 1;
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    // The reentrant form fills the local tm, so concurrent calls share no static buffer.
    localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out(buf, n);
    // A zero fraction is left out altogether, as Python's str() of a datetime does.
    if (us) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        out += buf;
    }
    return out;
}

// Each call reads the slot again. A method that holds the result keeps one link throughout, while
// a method it calls may already see a newer one from set_pipeline.
PipelinePtr Explainer::need(const char* attr) const { return need_pipeline(pipeline(), attr); }

// A class the pipeline has no label for still gets a name: class 7 becomes "class_7".
Value Explainer::label_of(PipelineLink& p, std::int64_t cls) const {
    if (std::optional<Value> v = p.label_of(cls)) return *v;
    return Value("class_" + std::to_string(cls));
}

// Scalars and strings are written here in Python's spelling; only JSON values and host references
// go through the str_ callback, which may run host code, so callers in these files hold no lock
// around it.
std::string Explainer::as_text(const Value& v) const {
    struct Visitor {
        const Explainer& self;
        // The whole value is kept beside the visited alternative because str_ takes a Value.
        const Value& v;
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return pyfmt::repr(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const json&) const { return self.str_(v); }
        std::string operator()(const HostRef&) const { return self.str_(v); }
    };
    return std::visit(Visitor{*this, v}, v.v);
}

// ---- measures ---------------------------------------------------------------------------------

double Explainer::qvr(const NdArray& x) {
    // The lambda delays the lookup, so the pipeline is needed only if qvr_score asks for the
    // threshold.
    return qvr_score(x, [&] { return need("confidence_threshold")->confidence_threshold(); });
}

double Explainer::anisotropy(const Attention& a) {
    // Fetched outside the try because the fallbacks below read its threshold; an error from this
    // lookup reaches the caller.
    PipelinePtr p = need("confidence_threshold");
    // Must come before shape[0] is read, as a zero-dimensional array has no first axis.
    if (a.w.ndim() == 0) throw TypeError("len() of unsized object");
    if (a.w.shape[0] == 0) return p->confidence_threshold();
    try {
        // Both measures get a one-dimensional copy: weights of shape (2, 3, 4, 4) become 96
        // numbers in storage order.
        NdArray flat;
        flat.shape = {static_cast<std::ptrdiff_t>(a.w.size())};
        flat.data = a.w.data;
        if (p->has_anisotropy_measurement()) return p->anisotropy(flat);
        return flat_anisotropy(flat);
    } catch (const HostInterrupt&) {
        // This handler stands ahead of the general one so that an interrupt from the host is never
        // turned into a default value.
        throw;
    } catch (const std::exception&) {
        return p->confidence_threshold();
    }
}

double Explainer::attention_quality(const Attention& a) {
    if (a.w.ndim() == 0) throw TypeError("len() of unsized object");
    // Answered before the pipeline is looked up, so empty weights do not need one.
    if (a.w.shape[0] == 0) return 0.5;
    PipelinePtr p = need("model2");
    const auto no_shape = [&] { return no_attribute(a.shapeless, "shape"); };
    try {
        // The classifier's own measure is tried first and needs no shape from the given object;
        // only the module's measure after it insists on one.
        if (std::optional<double> q = p->transformer_attention_quality(a.w)) return *q;
        if (!a.shapeless.empty()) throw no_shape();
        return own_attention_quality(a.w, [&] { return qvr(a.w); });
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        io::print(std::string("[-] Error occurred while computing attention quality: ") + e.what());
        // The message has been printed by now, but a shapeless object cannot have its shape
        // reported, so the shape error replaces the one that was caught.
        if (!a.shapeless.empty()) throw no_shape();
        io::print("[-] Attention weights shape: " + pyfmt::shape(a.w.shape));
        // The sigmoid of the QVR score with kEps in the divisor: a score of 0 gives 1 / 2.00001,
        // just under 0.5. This runs outside the try, so a failure of qvr itself reaches the
        // caller.
        return 1.0 / (1.0 + std::exp(-qvr(a.w)) + kEps);
    }
}

// Without weights the first three words are returned as written; with weights, the lower-cased
// words at the three best-scored positions. The error for a text that is no str names the string
// method of the path taken.
std::vector<std::string> Explainer::attention_focus(const Attention* a, const InputText& text) {
    if (!a || (a->w.ndim() > 0 && a->w.shape[0] == 0)) {
        if (!text.utf8) throw no_attribute(text.kind, "split");
        return first_words(*text.utf8);
    }
    if (!text.utf8) throw no_attribute(text.kind, "lower");
    std::vector<std::string> words = text::lower_words(*text.utf8);
    if (!a->first_shapeless.empty()) throw no_attribute(a->first_shapeless, "ndim");
    std::vector<std::string> focus;
    // Scores may cover more positions than the text has words, and those beyond the end are
    // dropped: with two words, positions 5, 1 and 0 give the second word, then the first.
    for (std::size_t pos : top3(focus_scores(a->w)))
        if (pos < words.size()) focus.push_back(words[pos]);
    if (!focus.empty()) return focus;
    // Reached when no top position fell inside the text; the first words are then lower-cased,
    // unlike those from first_words.
    if (words.size() > kFocusWords) words.resize(kFocusWords);
    return words;
}

// The text is vectorised once and every measure comes from that single row, so the figures belong
// together.
GeometricFeatures Explainer::geometric_features(const Value& text) {
    PipelinePtr p = need("tfidf");
    TextFeatures tf = p->tfidf_features(text, kDominantTerms);
    // qvr is given a matrix of one row and n columns, while row_shape reads the flat row.
    NdArray row({1, static_cast<std::ptrdiff_t>(tf.row.size())});
    std::copy(tf.row.begin(), tf.row.end(), row.data.begin());
    const RowShape shape = row_shape(tf.row);
    GeometricFeatures g;
    g.anisotropy = shape.anisotropy;
    g.qvr = qvr(row);
    g.dominant_features.items = std::move(tf.terms);
    g.feature_energy = shape.energy;
    return g;
}

// When the models agree, the higher confidence stands and the attention is not read. When they
// differ, one attention row weighs the more confident model against the other. The value returned
// is the mean of both confidences and the fused one, not the fused one alone.
std::pair<std::int64_t, double> Explainer::final_output(const Verdict& mlp, const Verdict& trans,
                                                       const Attention* attn) {
    PipelinePtr p = need("confidence_threshold");
    std::int64_t final_pred;
    double final_conf;
    if (mlp.cls == trans.cls) {
        final_pred = mlp.cls;
        final_conf = trans.confidence > mlp.confidence ? trans.confidence : mlp.confidence;
    } else {
        // One row of the attention: the first sample's first head, first query.
        if (!attn) throw TypeError("'NoneType' object is not subscriptable");
        const NdArray& w = attn->w;
        // These checks follow the order of indexing the first element and then its first head and
        // query, so each shape fails with the error that step would give.
        if (w.ndim() == 0) throw TypeError("invalid index to scalar variable.");
        if (w.shape[0] == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
        if (w.ndim() == 2 && attn->first_shapeless.empty())
            throw IndexError("too many indices for array: array is 1-dimensional, but 2 were indexed");
        NdArray row;
        if (w.ndim() == 1) {
            // The first element of one-dimensional weights is a single number, so the row keeps an
            // empty shape.
            row.data = {w.data[0]};
        } else if (!attn->first_shapeless.empty()) {
            // A first element that is no array is measured as it stands.
            row.shape.assign(w.shape.begin() + 1, w.shape.end());
            row.data.assign(w.data.begin(), w.data.begin() + static_cast<std::ptrdiff_t>(NdArray::count(row.shape)));
        } else {
            // Weights are stored row by row, so the wanted row starts at offset 0: for shape (2,
            // 4, 6, 6) it is the first six numbers. Three-dimensional weights leave an empty shape
            // and one number.
            row.shape.assign(w.shape.begin() + 3, w.shape.end());
            if (w.shape[1] == 0 || w.shape[2] == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
            row.data.assign(w.data.begin(), w.data.begin() + static_cast<std::ptrdiff_t>(NdArray::count(row.shape)));
        }
        // Called directly, without the fallback of anisotropy(), so an error of the measure ends
        // the explanation.
        const double aniso = p->anisotropy(row);
        if (attn->first_is_sequence) throw TypeError("bad operand type for unary -: '" + attn->first_shapeless + "'");
        std::vector<double> growth(row.size()), aat(row.size());
        for (std::size_t j = 0; j < row.size(); ++j) {
            growth[j] = sigmoid(row.data[j]);
            // Uneven attention damps the sigmoid: a weight of 0 with anisotropy 0.2 gives 0.5 *
            // 0.8 + 0.00001 = 0.40001.
            aat[j] = growth[j] * (1.0 - aniso) + kEps;
        }
        // Only reported below; it does not enter the confidence.
        const double quality = attention_quality(*attn);
        double mean_aat, sd_aat, mean_growth, sd_growth;
        auto moments = [](const std::vector<double>& v, double& m, double& sd) {
            m = mean_of(v);
            sd = pstd_of(v);
        };
        moments(aat, mean_aat, sd_aat);
        moments(growth, mean_growth, sd_growth);
        // The winner is scaled by the other model's doubt and by the attention. With a mean of
        // 0.4, MLP 0.9 against transformer 0.6 gives 0.9 * 0.4 * 0.6 + 0.00001 = 0.21601; with the
        // confidences swapped, 0.9 * 0.4 * 0.4 + 0.00001 = 0.14401. A tie goes to the transformer.
        if (mlp.confidence > trans.confidence) {
            final_pred = mlp.cls;
            final_conf = mlp.confidence * (1.0 - trans.confidence) * (1.0 - mean_aat) + kEps;
        } else {
            final_pred = trans.cls;
            final_conf = trans.confidence * (1.0 - mlp.confidence) * mean_aat + kEps;
        }
        const std::string bar(50, '=');
        io::print(bar + "\n===== TOLVICION LAYER ======\n" + bar +
                  "\n[= TOLVICION =] Consistency of tolvicion transformation: " + pyfmt::repr(sd_aat) +
                  "\n[= TOLVICION =] Attention Quality: " + pyfmt::repr(quality) +
                  "\n[= TOLVICION =] Sigmoid growth of Attention weight consistency: " + pyfmt::repr(sd_growth) +
                  "\n[=] Note: Very little Consistency meaning Transformer attention quality is Healthy and focused");
    }
    // NaN passes through on purpose: it makes the mean below NaN as well, which is then replaced
    // by the pipeline's threshold.
    final_conf = std::isnan(final_conf) ? final_conf : std::clamp(final_conf, 0.0, 1.0);
    // Confidences 0.9 and 0.6 with a fused 0.21601 give about 0.572.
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
    // Absent or empty shares leave the dominant label and its probability at their defaults. The
    // strict comparison keeps the first of equal shares.
    if (r.shares && !r.shares->empty()) {
        auto best = r.shares->begin();
        for (auto it = r.shares->begin() + 1; it != r.shares->end(); ++it)
            if (it->second > best->second) best = it;
        e.dominant_label = best->first;
        e.dominant_prob = best->second;
    }
    return e;
}

// ---- one decision ---------------------------------------------------------------------------------

std::pair<std::shared_ptr<const ExplanationDetails>, std::string> Explainer::prediction_details(const DetailsArgs& a) {
    PipelinePtr p = need("show_explainability_details");
    const bool show = p->show_explainability_details();
    const Attention* attn = a.attn ? &*a.attn : nullptr;
    // All the measuring and writing up to generate_explanation happens before the history is
    // touched, so an exception there leaves no record behind.
    const auto [final_cls, final_conf] = final_output(a.mlp, a.transformer, attn);
    std::vector<std::string> focus = attention_focus(attn, a.text);
    GeometricFeatures geo = geometric_features(a.text.value);

    // The history record and the caller share this one object, so it must not change once the
    // texts are written.
    auto d = std::make_shared<ExplanationDetails>();
    d->input_text = a.text.value;
    d->final_label = label_of(*p, final_cls);
    d->final_confidence = final_conf;
    d->final_class = final_cls;
    d->mlp = {label_of(*p, a.mlp.cls), a.mlp.confidence, a.mlp.cls};
    d->transformer.label = label_of(*p, a.transformer.cls);
    d->transformer.confidence = a.transformer.confidence;
    d->transformer.cls = a.transformer.cls;
    d->transformer.attention_words.items = std::move(focus);
    d->transformer.attention_weights = attn ? attn->given : Value();
    if (a.lstm) d->lstm = lstm_explanation(*a.lstm);
    d->geometric_features = std::move(geo);
    d->agreement = a.mlp.cls == a.transformer.cls;
    // Without attention both measures stay unset, and the texts rely on that to tell a missing
    // value from a low one.
    if (attn) {
        d->anisotropy = anisotropy(*attn);
        d->attention_quality = attention_quality(*attn);
    }
    ExplanationTexts texts = generate_explanation(*d);

    DecisionRecord rec;
    rec.timestamp.local = LocalTime::now();
    rec.input = d->input_text;
    rec.prediction = d->final_label;
    rec.confidence = final_conf;
    rec.explanation = Value(texts.explanation);
    rec.details.own = d;
    {
        // Declared before the lock guard and so destroyed after it: the contents of evicted
        // records are released without holding the mutex.
        std::deque<DecisionRecord> gone;  // released after the lock
        std::lock_guard lk(history->mu);
        history->items.push_back(std::move(rec));
        // The append may bring the history to 1001 records; the oldest then moves out.
        while (history->items.size() > History::max_items) {
            gone.push_back(std::move(history->items.front()));
            history->items.pop_front();
        }
    }

    if (show) {
        io::print(banner(texts.explanation));
        io::print(banner(texts.verdict));
        io::print(banner(texts.comparison));
        // Called for its printed report; the result is not used. The lambda may capture by
        // reference because it is run only during this call.
        uncertain_predictions({final_conf, [&] {
                                   return UncertainPrediction{d->input_text, d->final_label, Value(final_conf),
                                                              d->attention_quality ? Value(*d->attention_quality)
                                                                                   : Value()};
                               }});
        // The history lock is free here, so the callback may query the history.
        if (final_conf < 0.15 && a.feedback) a.feedback(*d, texts.explanation);
    }
    // A confidence of exactly zero is neither announced nor passed to the pipeline.
    if (final_conf != 0.0) {
        io::print("[||] Final confidence set to:  " + pyfmt::repr(final_conf));
        p->set_final_conf_score(final_conf);
    }
    return {std::move(d), std::move(texts.explanation)};
}

// ---- the history ------------------------------------------------------------------------------------

Value Explainer::explain_decision(std::int64_t idx) const {
    std::lock_guard lk(history->mu);
    const auto n = static_cast<std::int64_t>(history->items.size());
    // Counts from the end as Python does: with 5 records, -1 means position 4, while -6 becomes -1
    // and is rejected. A bad position gives a text here, where compare_decisions throws.
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) return Value("Decision not found");
    return history->items[static_cast<std::size_t>(idx)].explanation;
}

std::vector<DecisionSummary> Explainer::decision_history(std::int64_t limit) const {
    std::vector<DecisionSummary> out;
    {
        std::lock_guard lk(history->mu);
        const auto& items = history->items;
        const auto n = static_cast<std::int64_t>(items.size());
        // history[-limit:]
        std::int64_t start;
        // With 5 records, a limit of 2 starts at 3, a limit of 0 at 0 (all of them) and a limit of
        // -2 at 2. The smallest integer has no positive counterpart, so it is caught before the
        // negation.
        if (limit > 0) start = std::max<std::int64_t>(0, n - limit);
        else if (limit == 0) start = 0;
        else start = limit == std::numeric_limits<std::int64_t>::min() ? n : std::min(n, -limit);
        for (std::int64_t i = start; i < n; ++i) {
            const DecisionRecord& r = items[static_cast<std::size_t>(i)];
            // The id counts within the returned slice: for 5 records and a limit of 2, positions 3
            // and 4 get ids 0 and 1. It is not a position for explain_decision.
            out.push_back({i - start, r.timestamp, r.input, r.prediction, r.confidence});
        }
    }
    for (const DecisionSummary& s : out) {
        const std::string when = s.timestamp.local ? s.timestamp.local->text() : as_text(s.timestamp.given);
        io::print("=== DECISION HISTORY REPORT ===\n[=] ID: " + std::to_string(s.id) + "\n[=] Timestamp: " + when +
                  "\n[=] Processed Input: " + as_text(s.input) + "\n[=] Prediction: " + as_text(s.prediction) +
                  "\n[=] Confidence: " + pyfmt::repr(s.confidence));
    }
    return out;
}

std::vector<UncertainPrediction> Explainer::uncertain_predictions(const UncertainInputs& in) const {
    std::vector<UncertainPrediction> out;
    // The comparison is strict, so a confidence equal to the threshold is not uncertain. The entry
    // is built only when needed, and the list holds one element at most; an empty list still
    // prints its count.
    if (in.confidence < uncertainty_threshold.load()) out.push_back(in.entry());
    std::string report = "\n🔍 Found " + std::to_string(out.size()) + " uncertain predictions:";
    for (std::size_t i = 0; i < out.size() && i < 10; ++i)
        report += "\n   • '" + as_text(out[i].text) + "' → " + as_text(out[i].prediction) + " (" +
                  pyfmt::format(in.confidence, ".1%") + ")";
    io::print(report);
    return out;
}

}  // namespace vk::explain
