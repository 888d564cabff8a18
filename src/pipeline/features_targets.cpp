// The encoders' class targets: the class counts input_encoding and
// initialize_model_encoding size their one-hot rows by, the rows themselves
// with their out-of-range lines, and sequence_encoding's token-id rows.
#include <algorithm>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "pipeline/features.hpp"
#include "pipeline/pipeline.hpp"

namespace vk::pipeline {

namespace {

std::string i2s(std::int64_t v) { return std::to_string(v); }

}  // namespace

// The wider count wins, so the width never drops below what the model was built for. With 5 model
// classes, a batch of 7 gives 7, a batch of 3 gives 5 with an informational line, and a batch of
// exactly 5 gives 5 in silence.
std::int64_t batch_class_count(std::int64_t model_classes, std::int64_t B) {
    if (B > model_classes) {
        io::print("[⚠️] input_encoding: batch has " + i2s(B) + " classes but model only supports " + i2s(model_classes) +
                  " — expanding num_classes to " + i2s(B));
        return B;
    }
    if (B < model_classes)
        io::print("[=] input_encoding: batch has " + i2s(B) + "/" + i2s(model_classes) +
                  " classes — using full model class count");
    return model_classes;
}

// Labels are class indices from 0, so covering label 6 takes 7 columns: a count of 4 becomes 7,
// while a largest label of 3 leaves it at 4. The list must hold at least one label, because the
// maximum is read without a test for an empty range.
std::int64_t cover_labels(std::int64_t count, const std::vector<std::int64_t>& labels) {
    const std::int64_t max_label = *std::max_element(labels.begin(), labels.end());
    // Only the upper end is covered here. A negative label passes unnoticed and is reported later
    // by intent_onehot, which leaves its row at zero.
    if (max_label < count) return count;
    io::print("[⚠️] Max label index " + i2s(max_label) + " >= num_classes " + i2s(count) + " — expanding num_classes to " +
              i2s(max_label + 1));
    return max_label + 1;
}

// The callback receives the sample's index, not its label, and is called only for a label that is
// out of range, so callers pay for the text lookup only when a line is printed.
Mat intent_onehot(const std::vector<std::int64_t>& labels, std::int64_t count,
                  const std::function<std::string(std::size_t)>& intent_text) {
    Mat y = Mat::Zero(static_cast<Eigen::Index>(labels.size()), count);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The label is used directly as the column index, so both bounds must hold before the
        // write. The matrix starts at zero, which means a rejected label needs no clean-up and its
        // row stays aligned with its sample.
        if (labels[i] >= 0 && labels[i] < count) {
            y(static_cast<Eigen::Index>(i), labels[i]) = 1.0;
        } else {
            io::print("[⚠️] Label " + i2s(labels[i]) + " out of range for num_classes=" + i2s(count) + " at sample " +
                      i2s(static_cast<std::int64_t>(i)) + " (intent=\"" + intent_text(i) + "\") — row left as zeros");
        }
    }
    return y;
}

// Follows the same rule as batch_class_count, but n is a number of distinct classes and not the
// largest label. Labels 1, 2, 3 with c = 3 therefore keep a width of 3 although label 3 has no
// column; dense_onehot deals with that case.
std::int64_t dense_class_count(std::int64_t c, std::int64_t n) {
    if (n > c) {
        io::print("[⚠️] Batch contains " + i2s(n) + " unique classes but model only supports " + i2s(c) +
                  " — expanding to " + i2s(n));
        return n;
    }
    if (n < c)
        io::print("[=] Batch only contains " + i2s(n) + "/" + i2s(c) +
                  " classes — using full model class count for onehot width");
    return c;
}

// The refuse flag chooses what happens to labels outside the range: when set, the call ends in a
// ValueError; when clear, the matrix is returned with zero rows at those samples.
Mat dense_onehot(const std::vector<ClassLabel>& labels, std::int64_t c, bool refuse) {
    Mat y = Mat::Zero(static_cast<Eigen::Index>(labels.size()), c);
    // A label outside 0..c-1 (classes numbered from 1, say) would leave its
    // row without a class and that class never learnt: after its line, the
    // set-up is refused before any layer changes.
    std::vector<std::size_t> outside;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const ClassLabel& k = labels[i];
        // The fits flag is tested before the value is compared, so a label marked as not fitting
        // is never used as an index. The messages print the label's text for the same reason.
        if (k.fits && k.value >= 0 && k.value < c) {
            y(static_cast<Eigen::Index>(i), k.value) = 1.0;
        } else {
            io::print("[⚠️] Label " + k.text + " out of range for " + i2s(c) + " classes at sample " +
                      i2s(static_cast<std::int64_t>(i)) + " — skipping onehot assignment");
            outside.push_back(i);
        }
    }
    // The throw waits until the loop has ended, so each label outside the range has had its own
    // line and the error can give their total. For c = 3 and labels 1, 2, 3 it reports one label
    // outside 0 to 2, label 3 at sample 2.
    if (refuse && !outside.empty()) {
        const std::size_t i = outside.front();
        throw ValueError("class indices must run from 0 to " + i2s(c - 1) + " for " + i2s(c) + " classes, but " +
                         i2s(static_cast<std::int64_t>(outside.size())) + " label(s) lie outside, the first " +
                         labels[i].text + " at sample " + i2s(static_cast<std::int64_t>(i)) +
                         ": number the classes 0, 1, 2, ... (classes numbered from 1: subtract one from each label)");
    }
    return y;
}

// Builds a flat list in which each kept item adds one row of max_len ids, so row r starts at r *
// max_len. Dropped items add no row, which makes the row count smaller than the number of items. V
// must be at least 1, since valid ids run from 0 to V - 1.
IdRows sequence_ids(const Pipeline& p, const std::vector<SequenceText>& items, std::int64_t max_len, std::int64_t V) {
    // Elements without a usable text are left out, as input_encoding leaves
    // out their pairs, so the sequences stay aligned with its targets.
    IdRows rows;
    rows.cols = max_len;
    std::int64_t dropped = 0;
    const std::int64_t unk = p.settings.unk_idx.get();
    for (const SequenceText& item : items) {
        if (!item.usable) {
            ++dropped;
            continue;
        }
        // A usable item that is not text still keeps its place, as a row made of padding only.
        // That row goes through the range check below like the others, so a padding id outside the
        // range is replaced too.
        std::vector<std::int64_t> ids =
            item.is_text ? encode(p, item.text, max_len)
                         : std::vector<std::int64_t>(static_cast<std::size_t>(max_len), p.settings.pad_idx.get());
        std::int64_t bad = 0;
        for (std::int64_t& id : ids)
            if (id < 0 || id >= V) {
                ++bad;
                // The unknown-word id is preferred as the replacement, but only if it lies in the
                // range itself. With V = 100 and id 120, an unknown id of 1 gives 1, while an
                // unknown id of 100 is no use and the id is clamped to 99.
                id = unk >= 0 && unk < V ? unk : std::clamp<std::int64_t>(id, 0, V - 1);
            }
        // The replacements are counted for the whole row, so a text with many bad ids prints one
        // line and not one per token.
        if (bad)
            io::print("[⚠️] sequence_encoding: " + i2s(bad) + " token id(s) out of range [0, " + i2s(V) + ") for text=\"" +
                      std::string(text::prefix_chars(item.text, 50)) +
                      "\" — clamping to valid range. This usually means vocab grew after model2 was constructed; "
                      "consider rebuilding model2 or resizing token_embedding.");
        rows.ids.insert(rows.ids.end(), ids.begin(), ids.end());
        ++rows.rows;
    }
    if (dropped) io::print("[⚠️] sequence_encoding: dropped " + i2s(dropped) + " entries with empty/None text");
    return rows;
}

}  // namespace vk::pipeline
