/*
 * Three independent steps that close a decision, each printing the line that reports its outcome.
 * A confidence can first be blended with a performance score, a label is then announced against a
 * threshold, and a voted label is finally weighed against a second one. No state is shared: the
 * caller passes the results of one step on to the next and acts on the returned flags.
 */
#include "roads/chain_close.hpp"

#include <cctype>

#include "core/console.hpp"
#include "core/pyfmt.hpp"
#include "prediction/chain.hpp"

namespace vk::roads {
namespace {

std::string percent(double v) { return pyfmt::format(v, ".1%"); }

// A text beginning with "unknown" in any case.
bool unknown_text(const std::string& s) {
    // A text shorter than seven characters is taken whole and so cannot match; "Unknown topic" is
    // cut to "Unknown" and matches.
    std::string head = s.substr(0, 7);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // the bytes of non-ASCII text can be.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return head == "unknown";
}

}  // namespace

double calibrated_decision(double confidence, double performance) {
    // Exactly 0.8 is returned unchanged, and so is NaN, because the comparison is negated.
    if (!(confidence > 0.8)) return confidence;
    const double blended = prediction::chain::blend(confidence, performance);
    io::print("[⚡] Confidence calibrated to be around: " + pyfmt::repr(blended));
    return blended;
}

bool announce_decision(const ShownLabel& label, double confidence, double threshold) {
    const bool unknown = label.text && unknown_text(label.shown);
    // A confidence equal to the threshold counts as sure, while an unknown text takes this branch
    // even at 0.99.
    if (unknown || confidence < threshold) {
        // An unknown label is announced as such; its confidence stays the decision's own.
        const bool as_unknown = label.none || unknown;
        io::print("\n[⚠️] Final prediction is " + (as_unknown ? std::string("Unknown") : label.shown) +
                  " with uncertain confidence: " + percent(confidence) +
                  ". Consider more consistent data for the model to learn from.");
        // False here means that the label keeps its own text although its confidence was too low.
        return as_unknown;
    }
    io::print("\n[🎯] Final chosen label for input: " + label.shown + " || Confidence: " + percent(confidence));
    return false;
}

bool second_opinion_wins(const ShownLabel& voted, const std::function<std::string()>& voted_confidence_shown,
                         const std::optional<std::string>& second, double second_confidence, std::int64_t correct,
                         std::int64_t second_correct, const std::function<bool()>& autonomous,
                         const std::function<double()>& threshold) {
    // The comparison is strict: with 5 right answers each, the choice falls to the autonomous test
    // below.
    if (second && second_correct > correct) {
        io::print("[⚡] Second Prediction: " + *second + " has higher accuracies, relying on: " + *second +
                  " as final label.");
        return true;
    }
    // The short-circuit order keeps both callbacks unread when there is no second label, and the
    // threshold unread when the pipeline is not autonomous.
    if (second && autonomous() && second_confidence > threshold()) {
        io::print("[⚡] Autonomous Prediction used second predicted label: " + *second);
        return true;
    }
    io::print("[⚡] Final Prediction: " + voted.shown + " with confidence: " + voted_confidence_shown());
    return false;
}

}  // namespace vk::roads
