#include "pipeline/pipeline.hpp"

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
        if (!m->layers.empty() && m->layers.back()) out.count = m->layers.back()->b.cols();
    }
    return out;
}

double Pipeline::qvr(const NdArray& x) const { return qvr_score(x, confidence_threshold()); }

}  // namespace vk::pipeline
