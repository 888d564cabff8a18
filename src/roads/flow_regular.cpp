#include "roads/flow_regular.hpp"

#include <mutex>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/value_text.hpp"

namespace vk::roads {

attention::ForwardOptions titled_pass_options(std::optional<double> qvr) {
    attention::ForwardOptions o;
    o.training = false;
    o.attn_dropout = 0.1;
    o.ffn_dropout = 0.1;
    o.pad_token_id = 0;
    o.qvr = qvr;
    return o;
}

Mat titled_pass_rows(Transformer& t, const NdArray* x, const attention::IdBatch* ids,
                     const attention::ForwardOptions& o) {
    if (x) t.forward_embedded(*x, o, false);
    else t.forward_ids(*ids, o, false);
    return t.ws.probs;
}

AttentionAside::AttentionAside(Transformer& t, std::optional<NdArray> x, attention::IdBatch ids,
                               attention::ForwardOptions o)
    : o_(std::move(o)), x_(std::move(x)), ids_(std::move(ids)) {
    run_.emplace([this, &t] {
        std::unique_lock lk(t.mutex());
        if (x_) {
            try {
                return titled_pass_rows(t, &*x_, nullptr, o_);
            } catch (const HostInterrupt&) {
                throw;
            } catch (const std::exception&) {
            }
        }
        return titled_pass_rows(t, nullptr, &ids_, o_);
    });
}

Mat AttentionAside::rows() { return run_->get(); }

RegularChoice regular_choice(PipelineLink& pipe, const RegularFirst& first, const std::function<Value()>& hybrid,
                             std::int64_t num_classes, const prediction::LabelTable& labels) {
    RegularChoice c;
    std::string shown = first.label;
    double confidence = first.confidence;
    if (!first.models_agree) {
        io::print("\n[⚠️] Disagreement detected between MLP and Transformer predictions. Using calibrated "
                  "probabilities for final decision.");
        const Value calibrated = hybrid();
        if (!pipe.holds_nothing(calibrated)) {
            const prediction::MeanChoice m = prediction::mean_row_choice(
                pipe.probability_rows(calibrated, "calibrated probabilities"), num_classes, labels.entries);
            if (m.clamped_from)
                io::print("[⚠️] Clamping " + std::to_string(*m.clamped_from) + " → " + std::to_string(m.index));
            c.recalibrated = true;
            c.label = labels.label_or_unknown(m.index);
            c.confidence = confidence = m.confidence;
            c.index = m.index;
            shown = value_str(c.label);
        }
    }
    io::print(prediction::regular_verdict(shown, confidence, pipe.confidence_threshold()));
    c.write_back = first.confidence > pipe.confidence_threshold();
    return c;
}

}  // namespace vk::roads
