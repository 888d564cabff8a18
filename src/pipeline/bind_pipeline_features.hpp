// What the feature bind files share: the text form of host values and the
// TF-IDF rows of the pipeline's vectoriser.
#pragma once
#include <string>

#include <pybind11/numpy.h>

#include "pipeline/bind_pipeline.hpp"

namespace vk::pipeline::bind {

// A text as it is, anything else as str() gives it (UTF-8, lone surrogates kept).
std::string text_form(py::handle v);
// The texts of an array's elements (row-major) joined by single blanks.
std::string joined_texts(py::handle arr);
// The dense TF-IDF rows of texts under the vectoriser's latest fit.
py::array_t<double> rows_of(Pipeline& p, py::handle texts);

}  // namespace vk::pipeline::bind
