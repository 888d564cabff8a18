// Host forms of the explanation module's inputs and records: attention
// weights, texts, probability rows, the recurrent engine's report, explanation
// records and history records given by host code.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>

#include "core/host/kit.hpp"
#include "explain/explainer.hpp"

namespace vk::host {
// A local time as the host's naive local datetime.
template <> struct HostCodec<explain::LocalTime> {
    static py::object to(const explain::LocalTime& t);
};
template <> struct HostCodec<explain::Stamp> {
    static py::object to(const explain::Stamp& s) {
        return s.local ? HostCodec<explain::LocalTime>::to(*s.local) : from_value(s.given);
    }
};
template <> struct HostCodec<explain::DetailsRef> {
    static py::object to(const explain::DetailsRef& d) { return d.own ? to_dict(*d.own) : from_value(d.given); }
};
// Words as a list of str (a lone surrogate of the text comes back as it was).
template <> struct HostCodec<explain::WordList> {
    static py::object to(const explain::WordList& w) {
        py::list out(w.items.size());
        for (std::size_t i = 0; i < w.items.size(); ++i) out[i] = str_from_pass(w.items[i]);
        return out;
    }
};
}  // namespace vk::host

namespace vk::explain::bind {
namespace py = pybind11;

// Attention weights: None gives none. With `check_len`, an object without a
// length raises the host's TypeError first.
std::optional<Attention> attention_arg(py::handle obj, bool check_len);
InputText input_text(py::handle obj);
// The class and confidence of the explained row of a probability block (a 1-D
// block is the row; a deeper block's row gives an array confidence, reduced to
// its mean clipped to [0, 1]).
Verdict first_row(py::handle probs, const char* what);
// The dense network's verdict, with its fallbacks for a plain number and for a
// value that is no block (its first element).
Verdict dense_verdict(py::handle probs);
// A confidence: a number, or an array reduced to its mean clipped to [0, 1].
double confidence_arg(py::handle v, const char* name);
// A probability block as the explanation read it: a 1-D array as one row,
// anything else as given.
py::object as_rows(py::handle probs);
std::optional<LstmReportView> report_of(py::handle r);

// An explanation record given by host code, as the explanation text reads it:
// an absent attention quality reads 0.5, an absent or None anisotropy 0.5.
ExplanationDetails details_of(py::handle d);
// What the confidence verdict reads of a record (no quality when it is None or absent).
ConfidenceInputs confidence_inputs(py::handle d);
// A history record given by host code (a mapping with the six keys).
DecisionRecord record_of(py::handle r);
py::object record_to_host(const DecisionRecord& r);

}  // namespace vk::explain::bind
