#include "prediction/manager_start.hpp"

#include <cerrno>

#include "core/async.hpp"
#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "prediction/label_file.hpp"

namespace vk::prediction {

void start_manager(PredictionManager& m, const LabelLoad& l) {
    forget_label_problem();
    io::print("📖 Loading labels from text file...");
    if (!guarded_print("Error loading labels: ", l.load)) l.forget();
    if (!l.has_label_map()) throw Warning("[!] Label map is None, consider adding label map!");
    // A manager without labelled examples has nothing to learn or name
    // classes from: say why instead of going on with an empty label map.
    const std::size_t n = l.labels();
    if (n == 0) {
        const LabelProblem why = last_label_problem();
        if (why.not_found) throw OSError(ENOENT, l.file_name());
        throw ValueError("no labelled examples for the prediction manager: " +
                         (why.text.empty() ? std::string("the label loader gave an empty label map") : why.text));
    }
    m.reset_tallies(n);
    m.decay = m.require_pipeline()->error_decay();
    io::print("✅ Loaded " + std::to_string(l.titles()) + " labeled examples");
}

}  // namespace vk::prediction
