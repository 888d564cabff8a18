// The TF-IDF row of one text under a fitted scikit-learn TfidfVectorizer, from
// the vectoriser's own analyzer, vocabulary and idf weights instead of a call of
// its transform (whose checks and sparse matrices cost ~30x the row itself).
// Only vectorisers whose weighting is reproduced exactly take this road (raw
// counts, idf weights, unit l2 rows, float64, text given as content); any other
// goes to its transform.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/pipeline_link.hpp"
#include "core/value.hpp"

namespace vk::host {
namespace py = pybind11;

class SklearnTfidfRows {
public:
    // The row of `text` and the terms of its first `max_terms` columns of
    // positive weight; nullopt when the vectoriser has to transform it itself.
    // Call with the GIL held (it guards the cached terms).
    std::optional<TextFeatures> row(py::handle tf, const Value& text, std::size_t max_terms);

private:
    HostRef vocab_;  // the vocabulary the terms below were read from
    std::size_t vocab_len_ = 0;
    // The terms by column; a call keeps its own reference, as host code run by
    // the analyzer may let another thread replace them.
    std::shared_ptr<const std::vector<std::string>> names_;
};

}  // namespace vk::host
