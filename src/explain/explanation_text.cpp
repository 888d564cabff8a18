// The texts of the explanation module: the plain-language explanation of one
// decision, its confidence verdict, the comparison of two recorded decisions,
// the banner around a text and the confidence bar.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "explain/explainer.hpp"

namespace vk::explain {
namespace {

// Scales to a percentage with one decimal: 0.8567 becomes "85.7%".
std::string pct(double v) { return pyfmt::format(v, ".1%"); }
std::string fixed3(double v) { return pyfmt::format(v, ".3f"); }
std::string fixed4(double v) { return pyfmt::format(v, ".4f"); }

// Lines joined by single line breaks.
class Lines {
public:
    void add(std::string_view line) {
        // The break goes before each line but the first, so the text never gains a trailing one. A
        // flag is used instead of testing for empty text, so an empty first line still counts as a
        // line. Callers start a line with a break of their own to get a blank line above it.
        if (!first_) text_ += '\n';
        text_ += line;
        first_ = false;
    }
    // Moves the text out, so it is the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    bool first_ = true;
};

// Joins at most limit items with commas; SIZE_MAX means no limit, and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& items, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

// None and the empty string count as no label. Any other value counts as one, even 0 or false.
bool label_set(const Value& v) {
    if (v.is_none()) return false;
    if (const std::string* s = v.text()) return !s->empty();
    return true;
}

}  // namespace

// Builds the explanation section by section, then asks explain_confidence and compare_decisions
// for the other two texts. It changes neither the decision nor the history, but compare_decisions
// takes the history mutex, so the caller must not hold it.
ExplanationTexts Explainer::generate_explanation(const ExplanationDetails& d) {
    // Read once, so the transformer section and the wording for a disagreement follow the same
    // setting.
    const bool use_transformer = need("use_transformer")->use_transformer();
    const std::optional<LstmExplanation>& lstm = d.lstm;
    const GeometricFeatures& geo = d.geometric_features;
    const std::string final_label = as_text(d.final_label);
    Lines l;

    l.add("📌 Decision: I think my prediction is: **" + final_label + "**");
    l.add("[=] Confidence Degree: " + pyfmt::repr(d.final_confidence) + "\n");
    l.add("🧠 Geometric MLP Reasoning:");
    l.add("   • Detected Detail: " + joined(geo.dominant_features.items, 3));
    l.add("   • Geometric complexity signature: " + fixed3(geo.anisotropy));
    l.add("   • Energy: signature " + fixed3(geo.feature_energy));
    l.add("   • Confidence Focus: " + pct(d.mlp.confidence) + " to → " + as_text(d.mlp.label));

    // Strictly above 0.6: a gate uncertainty of 0.35 gives a stability of 0.65, which is stable.
    // Without an LSTM part the flag is false.
    const bool stable = lstm && lstm->gate_stability > 0.6;
    if (lstm) {
        l.add("\n⏳ LSTM Memory Reasoning:");
        l.add("   • MC Dropout Confidence: " + pct(lstm->mc_confidence) + " (spread: ±" + fixed4(lstm->mc_std) + ")");
        l.add("   • Gate Stability: " + pct(lstm->gate_stability) + " (" +
              (stable ? "stable memory" : "actively rewriting memory — uncertain transition") + ")");
        l.add("   • Prediction Interval: [" + fixed4(lstm->interval.first) + ", " + fixed4(lstm->interval.second) + "]");
        l.add("   • Overall LSTM Confidence: " + pct(lstm->overall));
        // Skipped when there is no dominant label, since as_text would print "None" in its place.
        if (label_set(lstm->dominant_label))
            l.add("   • Strongest Sequence Signal: " + as_text(lstm->dominant_label) + " (" + pct(lstm->dominant_prob) +
                  ")");
    }

    if (use_transformer) {
        l.add("\n🌀 Transformer Reasoning:");
        if (!d.transformer.attention_words.items.empty())
            l.add("   • Focused on: '" + joined(d.transformer.attention_words.items, SIZE_MAX) + "'");
        // A decision made without attention has neither measure: quality then reads "None" and
        // anisotropy 0.500.
        l.add("   • Attention quality: " + (d.attention_quality ? pyfmt::repr(*d.attention_quality) : "None"));
        l.add("   • Attention anisotropy: " + fixed3(d.anisotropy.value_or(0.5)));
        l.add("   • Confidence Focus: " + pct(d.transformer.confidence) + " to → " + as_text(d.transformer.label));
    }

    // Prepared for the two disagreement branches, which add it only when there is an LSTM part;
    // otherwise it stays empty.
    const std::string lstm_line =
        lstm ? "   LSTM " + std::string(stable ? "reinforces" : "is uncertain about") +
                   " the sequence context (gate stability: " + pct(lstm->gate_stability) + ")"
             : std::string();
    const std::string weighting =
        "   I weighted them with " + pct(d.final_confidence) + " confident in " + final_label;
    // Agreement is tested first, whatever the transformer setting. A disagreement names both
    // models' labels when the transformer is in use, and otherwise only the MLP's beside the LSTM
    // line.
    if (d.agreement) {
        l.add("\n✅ Models Agreed:");
        l.add("   Both geometric and contextual analysis point to the same conclusion");
        l.add(stable ? "[=+=] LSTM memory is stable — sequence history supports this decision"
                     : "[!] LSTM Uncertain - Sequence history does not supports this decision");
    } else if (use_transformer) {
        l.add("\n⚠️ Models Disagreed:");
        l.add("   Geometric MLP Focusing on → " + as_text(d.mlp.label) + " detail");
        l.add("   Transformer Focusing on → " + as_text(d.transformer.label) + " detail");
        if (lstm) l.add(lstm_line);
        l.add(weighting);
    } else {
        l.add("🌀 Supporting Argument From LSTM:");
        if (lstm) l.add(lstm_line);
        l.add("   Geometric MLP Focusing on → " + as_text(d.mlp.label) + " detail");
        l.add(weighting);
    }

    // This limit is fixed and separate from uncertainty_threshold, so changing that setting does
    // not move this note.
    if (d.final_confidence < 0.6) {
        l.add("\n🤔 Uncertainty Note:");
        l.add("   I'm not very confident about this prediction || Confidence: " + pyfmt::repr(d.final_confidence));
        l.add("   • This pattern is unusual in my training data");
        l.add("   • More same examples would help me learn enough pattern");
    }

    // Anisotropy appears a second time with a finer rounding: 0.12346 reads 0.123 in the MLP
    // section and 0.1235 here.
    l.add("\n🔬 Geometric Signature:");
    l.add("   • QVR Signature: " + fixed4(geo.qvr));
    l.add("   • Anisotropy Signature: " + fixed4(geo.anisotropy));

    ExplanationTexts out;
    out.explanation = l.take();
    // The verdict judges each model's own confidence, not the fused one.
    out.verdict = explain_confidence({d.mlp.confidence, d.transformer.confidence, d.agreement, d.attention_quality});
    // These are the two newest records already in the history. prediction_details calls this
    // method before it appends, so when it explains a third decision, the comparison covers the
    // first and the second.
    out.comparison = compare_decisions(-2, -1);
    return out;
}

std::string Explainer::explain_confidence(const ConfidenceInputs& in) const {
    Lines l;
    // Only the outer bands get a line: above 0.8 or below 0.5. A model at 0.65, or exactly at
    // either limit, is passed over in silence, while the agreement line further down is added in
    // every case.
    if (in.mlp > 0.8) l.add("✅ MLP is very confident (" + pct(in.mlp) + ") due to strong geometric patterns");
    else if (in.mlp < 0.5) l.add("🤔 MLP is uncertain (" + pct(in.mlp) + ") due to ambiguous geometric patterns");
    if (in.transformer > 0.8)
        l.add("✅ Transformer is confident (" + pct(in.transformer) + ") with focused attention");
    else if (in.transformer < 0.5)
        l.add("🤔 Transformer is uncertain with uncertainty up to: (" + pct(in.transformer) +
              "), due to scattered attention");
    l.add(in.agreement ? "[✅] Both Models agree, reinforcing confidence"
                       : "[⚠️] Both Models disagree, reducing overall confidence");
    // A prediction without attention weights has no quality, and no line for it.
    if (const auto& q = in.attention_quality) {
        // Again the middle is silent: a quality from 0.3 to 0.7 adds nothing.
        if (*q > 0.7) l.add("[✅] High attention quality: (" + pct(*q) + ") indicates clear consistent patterns!");
        else if (*q < 0.3)
            l.add("[-] Low Attention Quality: (" + pct(*q) +
                  ") Indicates inconsistent and ambiguous patterns on seen data!");
    }
    return l.take();
}

std::string Explainer::compare_decisions(std::int64_t idx1, std::int64_t idx2) const {
    // Holds copies of the fields the text needs, so the records may be evicted once the lock is
    // released.
    struct Side {
        Value input, prediction;
        double confidence;
    };
    Side a, b;
    {
        std::lock_guard lk(history->mu);
        const auto& items = history->items;
        const auto n = static_cast<std::int64_t>(items.size());
        // Tested before the positions, so with fewer than two records even a bad position gives
        // this text and no exception.
        if (n < 2) return "Need at least two decisions to compare";
        // Negative positions count from the end: with 3 records, -2 is position 1 and -1 is
        // position 2, while -4 throws. The lock guard releases the mutex when that happens.
        auto at = [&](std::int64_t i) -> Side {
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw IndexError("list index out of range");
            const DecisionRecord& r = items[static_cast<std::size_t>(i)];
            return {r.input, r.prediction, r.confidence};
        };
        a = at(idx1);
        b = at(idx2);
    }
    // Earlier and later follow the order of the arguments, not the positions in the history. Only
    // a strictly higher second confidence counts as a rise.
    const bool up = b.confidence > a.confidence;
    Lines l;
    l.add("🔄 Ensemble Decision Comparison");
    l.add(std::string(36, '='));
    l.add("[<] Ensemble Earlier Decision:");
    // The lock is already released here, which matters because as_text may call back into the
    // host.
    l.add("[+] Input: " + as_text(a.input));
    l.add("[+] Detail Focus: " + as_text(a.prediction) + " (" + pct(a.confidence) + ")");
    l.add("🧠 Ensemble Later Decision:");
    l.add("[=] Input: " + as_text(b.input));
    l.add("[=] Detail Focus: " + as_text(b.prediction) + " (" + pct(b.confidence) + ")");
    l.add("🔬 Ensemble Learning Progress: ");
    l.add("• Confidence " + std::string(up ? "increased" : "decreased") + " from " + pct(a.confidence) + " to " +
          pct(b.confidence));
    l.add("• The model is becoming " + std::string(up ? "more" : "less") + " certain");
    return l.take();
}

// Starts with a line break and ends on the closing bar without one; the text itself is inserted
// unwrapped.
std::string Explainer::banner(std::string_view text) {
    const std::string bar(80, '=');
    std::string out = "\n" + bar + "\n🤖 AI EXPLANATION\n" + bar + "\n";
    out += text;
    out += "\n" + bar;
    return out;
}

// Draws max_width cells, the filled ones first: 0.37 at width 10 scales to 3.7 and gives 3 full
// and 7 light blocks. Values outside 0 to 1 are clipped, and a width of zero or less gives an
// empty string.
std::string Explainer::draw_bar(double value, std::int64_t max_width) {
    // min(1, value) keeps 1 for NaN, as the comparison with NaN is false.
    const double v = std::max(value < 1.0 ? value : 1.0, 0.0);
    // Truncated while still a double, so the size can be checked before the conversion to an
    // integer, which is undefined for values out of range.
    const double scaled = std::trunc(v * static_cast<double>(max_width));
    if (scaled >= 0x1p62) throw std::bad_alloc();  // more blocks than memory holds
    // Both counts lie between max_width and 0, so neither overflows.
    const std::int64_t filled = scaled <= -0x1p62 ? max_width : static_cast<std::int64_t>(scaled);
    const std::int64_t empty = max_width - filled;
    const std::string full = "█", light = "░";
    // A negative width makes the counts zero or negative; raising them to 0 first keeps the
    // unsigned sum from wrapping to a huge number.
    const std::uint64_t chars = static_cast<std::uint64_t>(std::max<std::int64_t>(0, filled)) +
                                static_cast<std::uint64_t>(std::max<std::int64_t>(0, empty));
    // Refuses more than 2^32 cells before any memory is reserved.
    if (chars > (std::uint64_t{1} << 32)) throw std::bad_alloc();
    std::string out;
    // Both blocks take the same number of bytes in UTF-8, three each, so one reservation fits any
    // mix: 10 cells need 30 bytes.
    out.reserve(static_cast<std::size_t>(chars) * full.size());
    for (std::int64_t i = 0; i < filled; ++i) out += full;
    for (std::int64_t i = 0; i < empty; ++i) out += light;
    return out;
}

}  // namespace vk::explain
