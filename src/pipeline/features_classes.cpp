// The class count the pipeline's models distinguish (_get_num_classes): the
// trained models win over a label map or probability rows the caller gives.
#include <string>

#include "core/console.hpp"
#include "pipeline/feature_steps.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

std::int64_t class_count(const Pipeline& p, FeatureHost& host, std::optional<std::int64_t> label_map_size,
                         const std::function<std::int64_t()>& probs_columns) {
    std::optional<std::int64_t> count;
    // A contended classifier lock lets go of the host's lock for the wait.
    const ModelClasses mc = p.model_classes();
    count = mc.needs_host ? host.host_model_classes() : mc.count;
    auto compare = [&](std::int64_t n, const char* what) {
        if (!count) {
            count = n;
        } else if (*count != n) {
            io::print("[⚠️] num_classes mismatch: model=" + std::to_string(*count) + " " + what + "=" +
                      std::to_string(n) + " — using model output as source of truth");
        }
    };
    if (label_map_size) compare(*label_map_size, "label_map");
    else if (probs_columns) compare(probs_columns(), "mlp_probs");
    // The manager's label map, else a single class: the vocabulary's size is
    // no class count.
    if (!count) count = host.manager_label_count().value_or(1);
    return *count;
}

}  // namespace vk::pipeline
