/*
 * Runs one regular prediction call from its prepared rows to the printed verdict. Rows come from
 * prepare_flow_rows and are trained on unless the trained models are kept; after that the
 * attention pass, the dense rows and the records follow in that order, because each step reads
 * what the earlier ones left in local values or in the host. Titles go through a batch path with a
 * report written in the background, and samples without titles through a loop that fuses one row
 * at a time. Both paths end in regular_choice, which may replace the first record's answer.
 */
#include "roads/flow_regular.hpp"

#include <mutex>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/value_text.hpp"
#include "roads/flow_pass.hpp"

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
    // The embedded rows win when both are given. With `x` null, `ids` is dereferenced, so one of
    // the two has to be there.
    if (x) t.forward_embedded(*x, o, false);
    else t.forward_ids(*ids, o, false);
    // Handed back by value: the classifier's workspace belongs to the lock's holder, and a later
    // pass may write over it.
    return t.ws.probs;
}

AttentionAside::AttentionAside(Transformer& t, std::optional<NdArray> x, attention::IdBatch ids,
                               attention::ForwardOptions o)
    : o_(std::move(o)), x_(std::move(x)), ids_(std::move(ids)) {
    // Started in the body, once the options, rows and ids are in place, since the task reads them
    // through `this`. The classifier is held by reference and has to outlive the pass.
    run_.emplace([this, &t] {
        // One lock covers both attempts, so no other holder of it gets in between the embedded
        // rows and the token ids.
        std::unique_lock lk(t.mutex());
        if (x_) {
            try {
                return titled_pass_rows(t, &*x_, nullptr, o_);
            } catch (const HostInterrupt&) {
                // Caught ahead of the general handler, so that an interrupt ends the pass instead
                // of starting a second one over the ids.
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
        // When the pipeline counts the hybrid value as holding nothing, the first record's label
        // and confidence stand and `recalibrated` stays false.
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
    // Tests the first record's own confidence, not the recalibrated one: with a threshold of 0.5,
    // a first confidence of 0.8 and a recalibrated 0.4, the verdict is given 0.4 and the answer is
    // still written back. It can also be true with `recalibrated` false, and then `label` is
    // unset.
    c.write_back = first.confidence > pipe.confidence_threshold();
    return c;
}

}  // namespace vk::roads

namespace vk::roads {

void regular_flow(PipelineLink& pipe, FlowHost& flow, RegularHost& host, const RegularCall& call) {
    using namespace prediction;
    pipe.show_flow_call(call.titles, call.label_map);
    // A label map that cannot be read fails here, before anything is prepared.
    (void)flow.labels(call.label_map);
    // A first count only. Preparation may set it to the label map's length, and the dense
    // network's width replaces it later: with four labels and a network of five columns, five is
    // used from there on.
    std::int64_t num_classes = pipe.label_map_class_count(call.label_map);
    FlowRowsArgs args{call.titles, call.label_map, call.rules, call.X, call.y, num_classes,
                      "[🔄] Creating automatic X samples because X is not provided manually.", false};
    // The titles' rows are made once their attention pass has started (beside it, where it runs aside).
    args.rows_later = given(pipe, call.titles);
    FlowRows prep = prepare_flow_rows(pipe, flow, args);
    num_classes = prep.num_classes;
    Value X = prep.X, y = prep.y;
    if (!prep.keep_models)
        pipe.train_flow_rows({prep.split ? prep.X_train : X, prep.X_gen.is_none() ? X : prep.X_gen,
                              prep.split ? prep.y_train : y, call.rules, prep.datasets, call.label_map,
                              call.batch_size});
    pipe.cover_vocabulary();
    const LabelTable labels = flow.labels(call.label_map);

    // The prepared texts are plain texts, not (text, intent) pairs: their ids come
    // from the vocabulary, and the trained classifier is not resized for them.
    Value input_ids = prep.datasets.is_none() ? pipe.rows_sequence(X) : host.text_ids(prep.datasets);
    // Generated rows that were not split become the rows to predict on. While the rows are pending
    // both values are none, and X stays none until the texts' rows are made below.
    if (X.is_none() && !prep.X_gen.is_none()) X = prep.X_gen;
    const bool use_embedded = host.vectors(input_ids);
    const bool titled = given(pipe, call.titles);
    // The recurrent model's hint serves only the fused records of rows without titles.
    const Value lstm_probs = lstm_hint(pipe, input_ids, prep.X_gen.is_none() ? X : prep.X_gen, !titled);

    AttentionRows att;
    if (host.attention_in_use(call.use_transformer)) {
        io::print("[🔄] Using Transformer for probability calibration");
        att = host.attention(input_ids, titled ? call.titles : Value(), use_embedded);
        // From here on the ids are those the pass worked on; the anisotropy, the calibration, the
        // display and the hybrid prediction all read them.
        input_ids = att.input_ids;
    } else {
        io::print("[⚡] Using MLP only for predictions");
    }
    // Pending rows can wait no longer than this, as the dense network needs X next.
    if (prep.rows_pending) X = flow.rows_of_texts(prep.datasets);
    host.ensure_vectoriser(call.titles);

    const DenseRows dense = host.dense_rows(X, y);
    // The classes are those of the network that answered: none of its answers
    // is replaced by a class of some other network's width.
    if (dense.rows.cols() > 0) num_classes = dense.rows.cols();
    const std::vector<std::int64_t> mlp_classes = dense_classes(dense.rows, num_classes);

    std::size_t count = 0;  // the records made
    // Declared before the report, since locals are destroyed in reverse order: the background task
    // goes first, then the vectors it reads.
    std::vector<TitledRecord> records;
    std::vector<TitleText> texts;
    std::optional<Background<std::string>> report;  // the titled batch's report (reads the two above)
    std::int64_t final_class_idx = 0;
    if (titled) {
        const std::optional<double> anisotropy = host.anisotropy(input_ids);
        TitledInputs in;
        // The inputs point at locals of this function (the dense rows, the labels, the attention
        // rows), which have to stay alive until titled_records returns.
        in.mlp_probs = &dense.rows;
        in.mlp_classes = mlp_classes;
        in.num_classes = num_classes;
        in.show_proba = call.show_proba;
        in.mlp_ranked = false;
        in.top_k = call.top_k;
        in.labels = &labels;
        const std::size_t n = pipe.value_length(call.titles);
        // What the records take from the dense network alone is made first
        // (while a pass run aside may still be working).
        texts = host.begin_records(call.titles, dense_answers(in, n), call.show_proba,
                                   att.aside || !att.trans_probs.is_none());
        const std::optional<Mat> trans = host.attention_rows();
        if (trans) in.trans_probs = &*trans;
        in.anisotropic_rate = anisotropy ? anisotropic_rate(*anisotropy) : 1.0;
        // Filled at the first request and reused after it: three titles asking cost one
        // calibration, and a batch in which none asks costs nothing.
        std::optional<Mat> calibrated;
        in.batch_calibration = [&]() -> const Mat& {
            if (!calibrated) calibrated = host.batch_calibration(dense, mlp_classes, input_ids);
            return *calibrated;
        };
        records = titled_records(in, n);
        // The report is written on a thread of its own while the records are finished.
        report.emplace([&] { return regular_report(records, texts, call.show_proba); });
        // The report's thread is reading `records` and `texts` meanwhile, so neither may be
        // changed before report->get() returns.
        host.finish_records(records);
        // Counted by the texts, not by `n`: a sequence of length 5 that yields 4 titles takes its
        // final class from records[3].
        count = texts.size();
        if (count > 0) final_class_idx = records[count - 1].index;
    } else {
        const Value lstm_idx = lstm_probs.is_none() ? Value() : pipe.argmax_rows(lstm_probs);
        const Value target_probs = host.penalized_rows(dense, mlp_classes);
        const SampleValues sample{dense.probs, target_probs, pipe.argmax_rows(target_probs), att.trans_probs,
                                  lstm_probs,  lstm_idx,     att.attn_weights,               input_ids,
                                  num_classes};
        for (Eigen::Index i = 0; i < dense.rows.rows(); ++i) {
            const Value outcome = flow.sample_prediction(i, sample);
            if (outcome.is_none()) throw TypeError("the fusion of sample " + std::to_string(i) + " gave None");
            host.add_sample_record(outcome);
        }
        count = static_cast<std::size_t>(dense.rows.rows());
    }

    // The report, the result display and the final decision.
    if (report) io::print(report->get());
    // The steps below read the first record, so a call that made none stops here.
    if (count == 0) throw IndexError("list index out of range");
    const double first_confidence = host.first_confidence();
    // Strictly below: a confidence equal to the threshold gives neither the verbose display nor
    // the write-back.
    const bool verbose = first_confidence < pipe.confidence_threshold();
    if (titled) host.display(X, input_ids, final_class_idx, call.top_k, verbose);
    RegularFirst said = host.first_answer();
    said.confidence = first_confidence;
    const HybridArgs hybrid{call.rules, input_ids, prep.datasets, X, y};
    const RegularChoice c = regular_choice(
        pipe, said, [&] { return pipe.hybrid_prediction(hybrid, use_embedded); }, num_classes, labels);
    if (c.write_back) host.write_back(c);
}

}  // namespace vk::roads
