/*
 * Holds the pipeline's construction state and the answers it derives from its model slots and
 * settings. A construction is bracketed by begin_construction and end_construction, the second
 * telling whether it succeeded. After the models are compared on a query, note_agreement stores
 * the flag with that query's key, and agreement_was_for later matches a query against it.
 */
#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <shared_mutex>

#include "models/dense.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"
#include "pipeline/measures.hpp"

namespace vk::pipeline {

bool Pipeline::begin_construction() {
    if (initialized_.load() || constructing_.load()) return false;
    constructing_.store(true);
    return true;
}

// On success initialized_ is set before constructing_ is cleared, so there is no moment when both
// are false and a new construction could begin.
void Pipeline::end_construction(bool ok) {
    if (ok) initialized_.store(true);
    constructing_.store(false);
}

ModelClasses Pipeline::model_classes() const {
    ModelClasses out;
    if (parts.model2.foreign()) {
        out.needs_host = true;
    } else if (auto t = parts.model2.model()) {
        std::shared_lock lk(t->mutex());
        out.count = t->num_classes();
    }
    if (parts.mlp.foreign()) {
        out.needs_host = true;
    } else if (auto m = parts.mlp.model()) {
        // Overrides model2's count: 3 there and 4 bias columns here give 4. Without layers the
        // earlier count stands.
        if (!m->layers.empty() && m->layers.back()) out.count = m->layers.back()->b.cols();
    }
    return out;
}

double Pipeline::qvr(const NdArray& x) const { return qvr_score(x, confidence_threshold()); }

namespace {

// The identity of a query: the shape and float64 bytes of its token ids.
std::string query_key(const NdArray& a) {
    std::string key;
    // The shape keeps equal data apart: 2x3 ids start with "2,3,:" and 3x2 ids with "3,2,:".
    for (auto n : a.shape) key += std::to_string(n) + ",";
    key += ':';
    key.append(reinterpret_cast<const char*>(a.data.data()), a.data.size() * sizeof(double));
    return key;
}

}  // namespace

void Pipeline::note_agreement(bool agreement, const NdArray& input_ids, double threshold_by) {
    settings.agreement.set(agreement);
    set_agreement_query(query_key(input_ids));
    const double t = settings.peer_assistance_threshold.get() + threshold_by;
    // A threshold of 0.9 moved by 0.2 is kept at 1.0.
    settings.peer_assistance_threshold.set(std::clamp(t, 0.0, 1.0));
}

bool Pipeline::agreement_was_for(const NdArray& input_ids) const { return agreement_was_for(query_key(input_ids)); }

std::optional<std::string> Pipeline::untrained_dense_network() const {
    const bool trained = !parts.model3.is_none();
    std::shared_ptr<models::MLP> m = trained ? parts.model3.model() : parts.mlp.model();
    // A foreign model3 has no C++ part and ends here; mlp is not consulted in its place.
    if (!m) return std::nullopt;
    std::shared_lock lk(m->mutex());
    if (!m->layers.empty() && m->trained_once) return std::nullopt;
    return trained ? "model3" : "mlp";
}

}  // namespace vk::pipeline
