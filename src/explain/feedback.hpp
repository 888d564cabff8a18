// Learning from corrections typed at the console, in plain C++: the similarity
// row of a corrected text against the label table with its checksum mark, the
// learning-rate boost, and the guarded fine-tune of a dense network. A
// correction is learned in the network's own input form together with a
// replay of what the network already answers, so one example moves the
// network towards the label without overwriting the rest of what it knows.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/array.hpp"

namespace vk::models {
class MLP;
}

namespace vk::explain::feedback {

// The mark of a text whose similarity row carries no usable signal: the MD5
// digest of its bytes, read as a big-endian integer, modulo 1000, over 10000,
// plus 1e-5 (a value in [1e-5, 0.1)).
double checksum_mark(std::string_view text);

// The 1 x L row of dot products of the text's TF-IDF row with each label's row.
Mat similarity_row(const Mat& label_rows, const Mat& text_row);

// Whether the row is all (near) zero or holds a value that is not finite: the
// two checks of the similarity row that need no anisotropy.
bool flat_or_broken(const Mat& row);

// The factor (between 1 and 2) by which a correction raises the network's own
// rate: 2 / (1 + AEL), AEL = (1 - 1 / (1 + std(x))) * sigmoid(anisotropy) + 1e-5.
double boost_factor(const Mat& x, double anisotropy);

// Every row that is not all zero, as indices in order.
std::vector<std::int64_t> nonzero_rows(const Mat& x);

// At most `n` indices out of 0..count-1, evenly spread and in order.
std::vector<std::int64_t> spread(std::int64_t count, std::int64_t n);

// Zero rows padded on the right to `cols` columns (wider rows stay as they are).
Mat pad_columns(const Mat& x, Eigen::Index cols);

// The network's input and output widths (0 for a network without layers).
struct Widths {
    Eigen::Index in = 0, out = 0;
};
Widths widths(const models::MLP& m);

// What a guarded fine-tune learns: the examples to learn (rows and one-hot
// targets of the network's widths) and the rows to replay, whose targets are
// the network's own current answers.
struct Lesson {
    Mat x, y;
    Mat replay;
};
// Fits the network on (x, y) for `epochs` epochs at rate `lr`; the network's
// own rate is the same afterwards, however the fit ends. Returns false when
// the network refused the data (it says why). The caller holds its lock.
bool fit_at(models::MLP& m, const Mat& x, const Mat& y, double lr, std::int64_t epochs, bool verbose);

// Fits the network on the lesson, each example repeated so that together they
// make about a fifth of a batch of at most `max_samples` rows, the rest being
// replayed rows, for `epochs` epochs at rate `lr`. The network's own rate is
// the same afterwards, however the fit ends. Returns false when the network
// refused the data (it says why). The caller holds the network's lock.
bool fine_tune(models::MLP& m, const Lesson& lesson, double lr, std::int64_t epochs, std::int64_t max_samples,
               bool verbose);

// fine_tune, kept only when it does no harm: afterwards the network answers
// every example with its target, and of the replayed rows at most a share of
// `moved_share` change their class or move their top probability by more than
// `moved_by` (a sharper network would be preferred over the others on texts
// it never learned). Otherwise the weights are put back as they were. Returns
// whether the new weights were kept. The caller holds the network's lock.
struct Harm {
    double moved_share = 0.005, moved_by = 0.02;
};
bool fine_tune_kept(models::MLP& m, const Lesson& lesson, double lr, std::int64_t epochs, std::int64_t max_samples,
                    bool verbose, Harm harm = {});

}  // namespace vk::explain::feedback
