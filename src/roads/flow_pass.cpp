#include "roads/flow_pass.hpp"

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/value_text.hpp"

namespace vk::roads {

PassAnswer pass_titled_answer(PipelineLink& pipe, const PassTitles& in) {
    const std::vector<prediction::PassRecord> records =
        prediction::pass_records(in.probs, in.classes, in.n_samples, in.show_proba, in.top_k, *in.labels);
    io::print(prediction::pass_report(records, in.texts, in.show_proba, in.top_k));
    const std::size_t best = prediction::pass_choice(records, in.probs != nullptr);
    const prediction::PassRecord& r = records[best];
    const std::string label = value_str(r.predicted);
    const double threshold = pipe.confidence_threshold();
    if (label.rfind("unknown", 0) == 0 || r.confidence < threshold)
        io::print("\n[⚠️] Final prediction is " + label +
                  " with uncertain confidence. Consider collecting more data or adjusting the model.");
    else
        io::print("\n✨ Most confident: '" + in.texts[best] + "' → " + label + " (" + pyfmt::format(r.confidence, ".1%") +
                  ")");
    return {r.predicted, r.confidence};
}

PassForm pass_form(bool is_tuple, std::size_t length, const std::function<bool()>& probability_rows) {
    using Part = PassForm::Part;
    io::print("[=] Length: " + std::to_string(length));
    PassForm f;
    if (is_tuple && length == 3) {
        f = {Part::first, Part::second, Part::third, false};
        io::print("✅ Extracted: indices, probs, attention");
    } else if (is_tuple && length == 2) {
        f = {Part::first, Part::second, Part::none, false};
        io::print("✅ Extracted: indices, probs");
    } else if (is_tuple) {
        io::print("⚠️ Unknown tuple format with " + std::to_string(length) + " elements");
        f = {Part::first, length > 1 ? Part::second : Part::none, Part::none, false};
    } else if (probability_rows()) {
        f = {Part::whole, Part::whole, Part::none, true};
        io::print("✅ Single value return");
    } else {
        io::print("✅ Single value return");
    }
    return f;
}

void pass_rows_check(std::size_t n_samples, std::size_t n_indices) {
    io::print("[=] No titles provided for prediction, skipping accuracy validation.");
    if (n_samples == 0) throw ValueError("no samples to predict");
    if (n_indices < n_samples)
        throw ValueError("the hybrid prediction gave " + std::to_string(n_indices) + " class indices for " +
                         std::to_string(n_samples) + " samples: each sample needs its own prediction");
}

}  // namespace vk::roads
