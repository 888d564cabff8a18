// The agent's calibration of probability rows against a peer's evidence: per
// row, the class the peer's target row points at is raised by the peer's
// trust in the evidence (the attention's quality, the consensus of the two
// attentions and their anisotropy), then the row is normalised again.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::agents {

// The numbers of peer evidence given as text, as an array printed as text
// shows them: brackets and ellipses removed, read up to the first piece that
// is not a number (strict: such a piece is a ValueError).
std::vector<double> numbers_of_text(std::string s, bool strict);

// A float64 array as the calibration reads it: its data in C order, its
// number of axes and its length along the first axis (1 for a scalar).
struct RowsView {
    const double* data = nullptr;
    std::size_t ndim = 0, rows = 1, size = 0;
    // Row i, or the whole array when it has at most one axis.
    std::pair<const double*, std::size_t> row(std::size_t i) const;
};

// Calibrates the `n_rows` x `classes` rows in place (C order) against the
// peer's target rows, the local attention (`local`, absent when have_local is
// false) and the peer's attention weights, with the attention's anisotropy
// and the expected attention level `ael`. Each row's trust, in row order,
// goes to `trust` (the row's raise uses it); a ValueError (an empty row, a row
// without local attention) ends the work after the trusts given so far.
void calibrate_rows(double* rows, std::size_t n_rows, std::size_t classes, const RowsView& target,
                    const RowsView& local, bool have_local, const RowsView& attn, double anisotropy, double ael,
                    std::vector<double>& trust);

// The uncertainty gate over the measures of a peer's attention: its
// similarity to the local attention, its anisotropy and its QVR score (told).
// None when the pipeline's calibration takes the rows (the similarity and the
// attention's quality both above 0.75); else the expected attention level of
// the agent's own calibration, of the pipeline's confidence threshold (read
// only then).
std::optional<double> peer_gate(double similarity, double anisotropy, double qvr,
                                const std::function<double()>& confidence_threshold);

}  // namespace vk::agents
