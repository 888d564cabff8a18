// What the feature bind files share: the text form of host values and the
// TF-IDF rows of the pipeline's vectoriser.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "pipeline/bind_pipeline.hpp"
#include "pipeline/feature_steps.hpp"

namespace vk::pipeline::bind {

// A text as it is, anything else as str() gives it (UTF-8, lone surrogates kept).
std::string text_form(py::handle v);
// The texts of an array's elements (row-major) joined by single blanks.
std::string joined_texts(py::handle arr);
// The dense TF-IDF rows of texts under the vectoriser's latest fit.
py::array_t<double> rows_of(Pipeline& p, py::handle texts);
// Fits the pipeline's vectoriser on the texts (vocab_size follows) and gives their rows.
py::array_t<double> fit_rows(Pipeline& p, py::handle texts);
// A name of the host's builtins module.
py::object builtins(const char* name);
py::array_t<std::int64_t> int_array(const std::vector<std::int64_t>& v);
// Gives the labels a label map lacks (sorted) the indices after its largest,
// in place, with one warning line that names the caller `who`.
void extend_label_map(py::handle label_map, py::handle labels, const char* who);

// The feature steps' host over the pipeline's slots; used with the GIL held.
class SlotFeatureHost final : public FeatureHost {
public:
    explicit SlotFeatureHost(Pipeline& p) : p_(p) {}
    void unlocked(const std::function<void()>& work) override;
    std::optional<std::int64_t> host_model_classes() override;
    std::optional<std::int64_t> manager_label_count() override;
    std::int64_t host_attention_width() override;
    void store_classifier(std::shared_ptr<Transformer> t) override;

private:
    Pipeline& p_;
};

// The dataset features' methods (bind_pipeline_features_dataset.cpp), registered by bind_features.
void bind_dataset_features(PipelineClass& c);

}  // namespace vk::pipeline::bind
