// Host texts for the text features: documents as the TF-IDF vectoriser takes
// them, lower-cased exactly as the host's str.lower() does.
#pragma once
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace vk::host {
namespace py = pybind11;

// The UTF-8 of one text lower-cased as str.lower() gives it (lone surrogates
// kept in their three-byte form), by text::lower; another object by its own lower().
std::string lowered(py::handle text);

// An iterable of raw documents (str; bytes decoded as strict UTF-8), each
// lowered. A bare str or bytes is a ValueError ("Iterable over raw text
// documents expected, string object received."), a NaN document a ValueError,
// any other item the host's AttributeError of its missing lower().
std::vector<std::string> lowered_documents(py::handle docs);

}  // namespace vk::host
