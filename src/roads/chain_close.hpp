// The close of the advanced cascade's decision chain: a sure decision's
// confidence blended with the pipeline's performance score, the decision's
// announcement, and the finish's choice between the cascade's decision and
// the in-device peer's second opinion. Plain C++: labels come as the text the
// host writes them; the caller keeps the labels' own values.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vk::roads {

// A label as the close reads it: none, a text (`shown` is then the text), or
// another value (`shown` as the host writes it).
struct ShownLabel {
    bool none = false;
    bool text = false;
    std::string shown;
};

// A confidence above 0.8 blended with the performance score (the line
// printed); any other is kept.
double calibrated_decision(double confidence, double performance);

// Announces the decision against the confidence threshold; true when its
// label is announced as "Unknown" (none, or a text naming no known class),
// which the caller then takes as the label.
bool announce_decision(const ShownLabel& label, double confidence, double threshold);

// The finish's final label: the second opinion (`second`, absent when there
// is none) when its answers were right more often, or when the pipeline is
// autonomous and the opinion's confidence is above the threshold (read only
// then, in that order); else the cascade's, announced with its confidence as
// shown (written only then). True: the second opinion.
bool second_opinion_wins(const ShownLabel& voted, const std::function<std::string()>& voted_confidence_shown,
                         const std::optional<std::string>& second, double second_confidence, std::int64_t correct,
                         std::int64_t second_correct, const std::function<bool()>& autonomous,
                         const std::function<double()>& threshold);

}  // namespace vk::roads
