/*
 * Runs a whole prediction pass, from the caller's titles or feature rows to one label with its
 * confidence. The rows are prepared and, where needed, trained on; then a probability call and a
 * hybrid prediction are made, and the hybrid answer, whose form can vary, is reduced to class
 * indices and probability rows. With titles the answer comes from per-title records and a printed
 * report; without them each sample goes through the host's fusion. The smaller functions hold the
 * steps that depend on little of the pipeline, and simple_pass fixes their order.
 */
#include "roads/flow_pass.hpp"

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "core/fallback.hpp"
#include "core/pyfmt.hpp"
#include "core/value_text.hpp"

namespace vk::roads {

// Builds the records, prints the report and picks one record as the answer. The choice is told
// whether probability rows exist, since the records can be made without them.
PassAnswer pass_titled_answer(PipelineLink& pipe, const PassTitles& in) {
    const std::vector<prediction::PassRecord> records =
        prediction::pass_records(in.probs, in.classes, in.n_samples, in.show_proba, in.top_k, *in.labels);
    io::print(prediction::pass_report(records, in.texts, in.show_proba, in.top_k));
    const std::size_t best = prediction::pass_choice(records, in.probs != nullptr);
    const prediction::PassRecord& r = records[best];
    const std::string label = value_str(r.predicted);
    const double threshold = pipe.confidence_threshold();
    // Searching backwards from position 0 tests only the start of the text, so "unknown_3" counts
    // as uncertain at any confidence.
    if (label.rfind("unknown", 0) == 0 || r.confidence < threshold)
        io::print("\n[⚠️] Final prediction is " + label +
                  " with uncertain confidence. Consider collecting more data or adjusting the model.");
    else
        io::print("\n✨ Most confident: '" + in.texts[best] + "' → " + label + " (" + pyfmt::format(r.confidence, ".1%") +
                  ")");
    // The verdict changes only the printed line: an uncertain label is returned with its
    // confidence all the same.
    return {r.predicted, r.confidence};
}

// Maps the answer's form to the positions where its parts are found, without touching the answer
// itself; simple_pass fetches the parts afterwards.
PassForm pass_form(bool is_tuple, std::size_t length, const std::function<bool()>& probability_rows) {
    using Part = PassForm::Part;
    io::print("[=] Length: " + std::to_string(length));
    PassForm f;
    if (is_tuple && length == 3) {
        f = {Part::first, Part::second, Part::third, false};
        io::print("✅ Extracted: indices, probs, attention");
    } else if (is_tuple && length == 2) {
        f = {Part::first, Part::second, Part::none, false};
        io::print("✅ Extracted: indices, probs");
    } else if (is_tuple) {
        io::print("⚠️ Unknown tuple format with " + std::to_string(length) + " elements");
        // A tuple of one has only indices, while one of four gives its first two items and the
        // rest are ignored.
        f = {Part::first, length > 1 ? Part::second : Part::none, Part::none, false};
    } else if (probability_rows()) {
        // The whole matrix serves as the probabilities, and the flag tells the caller to take each
        // row's argmax as its class.
        f = {Part::whole, Part::whole, Part::none, true};
        io::print("✅ Single value return");
    } else {
        // The form keeps its defaults: the whole answer is the indices, with neither probabilities
        // nor attention.
        io::print("✅ Single value return");
    }
    return f;
}

void pass_rows_check(std::size_t n_samples, std::size_t n_indices) {
    io::print("[=] No titles provided for prediction, skipping accuracy validation.");
    if (n_samples == 0) throw ValueError("no samples to predict");
    // Surplus indices are accepted; only too few are refused, as with 3 indices for 5 samples.
    if (n_indices < n_samples)
        throw ValueError("the hybrid prediction gave " + std::to_string(n_indices) + " class indices for " +
                         std::to_string(n_samples) + " samples: each sample needs its own prediction");
}

// The announcement does not depend on `needed`, but the recurrent pass does, so a caller that will
// not use the rows does not pay for them.
Value lstm_hint(PipelineLink& pipe, const Value& input_ids, const Value& x, bool needed) {
    if (!pipe.has_label_bins()) return Value();
    io::print("[=] label_bins cache found!");
    if (!needed) return Value();
    return pipe.lstm_rows(input_ids, x);
}

std::optional<std::pair<Value, Value>> simple_pass(PipelineLink& pipe, FlowHost& host, const PassCall& call) {
    using Answer = std::optional<std::pair<Value, Value>>;
    pipe.show_flow_call(call.titles, call.label_map);
    // Read outside the fallback, so an error here reaches the caller instead of becoming an empty
    // answer.
    const std::int64_t num_classes_0 = pipe.label_map_class_count(call.label_map);
    return or_fallback<Answer>("[=] Error during robust prediction: ", std::nullopt, [&]() -> Answer {
        FlowRowsArgs args{call.titles, call.label_map, call.rules, call.X, call.y, num_classes_0,
                          "[🔄] Creating automatic X samples because X Samples is not provided manually.", true};
        FlowRows prep = prepare_flow_rows(pipe, host, args);
        // Neither a training split nor kept models means that nothing was prepared, so the pass
        // stops before any model is called.
        if (!prep.split && !prep.keep_models)
            throw ValueError("no feature rows to predict: give X, or titles with rules to make them");
        const std::int64_t num_classes = prep.num_classes;
        Value X = prep.X, y = prep.y;
        // Without labels the hybrid prediction would derive them, refitting the
        // vectoriser: the ensemble reads no labels, so zero rows stand in.
        if (prep.keep_models && y.is_none())
            y = pipe.zero_rows(pipe.value_length(X), std::max<std::int64_t>(num_classes, 1));
        // Training comes before the predictions below, so that they use the newly trained models.
        // Generated rows take the place of X here when there are any.
        if (!prep.keep_models)
            pipe.train_flow_rows({prep.X_train, prep.X_gen.is_none() ? X : prep.X_gen, prep.y_train, call.rules,
                                  prep.datasets, call.label_map, call.batch_size});
        pipe.cover_vocabulary();
        const prediction::LabelTable labels = host.labels(call.label_map);
        // The datasets' own encoding is used when they exist; otherwise a sequence is made from
        // the feature rows.
        const Value input_ids = prep.datasets.is_none() ? pipe.rows_sequence(X) : pipe.input_encoding(prep.datasets);
        // Every row of the probability call, one per sample; without raw rows
        // from the caller, the rows of the samples themselves.
        const Value pred_probs = pipe.hybrid_proba(input_ids, call.X_raw.is_none() ? prep.X_raw : call.X_raw);
        HybridArgs hybrid{call.rules, input_ids, prep.datasets, X, y};
        // The second try differs only in the flag, which is false instead of true; a failure there
        // goes on to the outer fallback.
        const Value pred_result = guarded([&] { return pipe.hybrid_prediction(hybrid, true); },
                                          [&](const Failure&) { return pipe.hybrid_prediction(hybrid, false); });
        // The recurrent rows are wanted only without titles, because the titled answer below does
        // not read them.
        const Value lstm_probs = lstm_hint(pipe, input_ids, X, !given(pipe, call.titles));

        io::print("\n[🔍] Prediction result structure:");
        const AnswerShape shape = pipe.answer_shape(pred_result);
        io::print("[=] Type: " + shape.type_text);
        // An answer that is no tuple is passed with length 1, which is also the length printed for
        // it.
        const PassForm form = pass_form(shape.tuple_length.has_value(), shape.tuple_length.value_or(1),
                                        [&] { return pipe.holds_probability_rows(pred_result); });
        // Fetches one part by its position; an absent part becomes None, which the checks below
        // rely on.
        auto part = [&](PassForm::Part at) -> Value {
            switch (at) {
                case PassForm::Part::whole: return pred_result;
                case PassForm::Part::first: return pipe.value_item(pred_result, std::size_t{0});
                case PassForm::Part::second: return pipe.value_item(pred_result, std::size_t{1});
                case PassForm::Part::third: return pipe.value_item(pred_result, std::size_t{2});
                case PassForm::Part::none: break;
            }
            return Value();
        };
        const Value pred_indices = form.indices_of_rows ? pipe.argmax_rows(pred_result) : part(form.indices);
        const Value hybrid_probs = part(form.probs), attn_weights = part(form.attention);
        // The hybrid prediction's own probabilities come first; those of the separate probability
        // call fill in when it gave none.
        Value final_probs = hybrid_probs.is_none() ? pred_probs : hybrid_probs;
        const FlatIndices indices = pipe.flat_indices(pred_indices);
        io::print("\n[📊] Processed predictions:");
        io::print("[=] pred_indices shape: " + indices.shape_text);
        io::print("[=] pred_indices: " + indices.text);
        if (!final_probs.is_none()) {
            const std::optional<std::string> s = pipe.shape_text(final_probs);
            io::print("[=] final_probs shape: " + s.value_or("unknown"));
            final_probs = pipe.as_rows(final_probs);
        }
        const bool titled = given(pipe, call.titles);
        std::size_t n_samples = 0;
        // If there are no titles and the probabilities have no leading size, the count stays 0 and
        // pass_rows_check refuses the call.
        if (titled) {
            n_samples = pipe.value_length(call.titles);
        } else if (const std::optional<std::int64_t> n = pipe.leading_size(pred_probs)) {
            n_samples = static_cast<std::size_t>(*n);
        }

        if (titled) {
            PassTitles in;
            // The count is cut to the shorter side: 5 indices for 3 titles give 3 classes, and 2
            // indices for 3 titles give 2.
            in.classes = pipe.class_indices(indices.array, std::min(indices.size, n_samples));
            // Declared outside the condition because `in` keeps only a pointer to the matrix,
            // which must live until the titled answer is made.
            std::optional<Mat> probs;
            if (!final_probs.is_none()) probs = pipe.probability_rows(final_probs, "probabilities");
            in.texts = pipe.value_texts(call.titles);
            in.probs = probs ? &*probs : nullptr;
            in.n_samples = n_samples;
            in.show_proba = call.show_proba;
            in.top_k = call.top_k;
            in.labels = &labels;
            const PassAnswer a = pass_titled_answer(pipe, in);
            return std::pair<Value, Value>(a.label, Value(a.confidence));
        }
        // Must come before the loop: with at least one sample, `outcome` is set before its items
        // are read.
        pass_rows_check(n_samples, indices.size);
        const Value lstm_idx = lstm_probs.is_none() ? Value() : pipe.argmax_rows(lstm_probs);
        const Value best_idx = pipe.argmax_rows(final_probs);
        Value outcome;
        const SampleValues sample{pred_probs, final_probs, best_idx, Value(), lstm_probs,
                                  lstm_idx,   attn_weights, input_ids, num_classes};
        // Each sample is fused, but each result replaces the one before, so with 3 samples the
        // answer is that of index 2.
        for (std::size_t i = 0; i < n_samples; ++i)
            outcome = host.sample_prediction(static_cast<std::int64_t>(i), sample);
        return std::pair<Value, Value>(pipe.value_item(outcome, "predicted"), pipe.value_item(outcome, "confidence"));
    });
}

}  // namespace vk::roads
