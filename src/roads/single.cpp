/*
 * Answers one query from the dense network alone or from a remembered answer backed by a weighted
 * ensemble, reaching models and stores only through the link. hybrid_prediction fills in missing
 * feature rows and labels, lets the host read the shape of the token ids, then hands many rows to
 * the host's block form and the rest to hybrid_single. There a remembered answer ends the call
 * early; otherwise a method is chosen, the ensemble runs and its rows are saved.
 */
#include "roads/single.hpp"

#include <stdexcept>
#include <string>

#include "core/console.hpp"

namespace vk::roads {

void require_trained_dense(PipelineLink& link) {
    if (std::optional<std::string> name = link.untrained_dense_network())
        throw std::runtime_error("mlp_predict needs a trained dense network, but the pipeline's " + *name +
                                 " has not been trained: train the pipeline first (train, then transformer_utilities)");
}

Value mlp_predict(PipelineLink& link, CallContext&, const MlpCall& call) {
    Value rows = call.given;
    if (call.texts) {
        // Fitting comes before tfidf_rows, which needs a fitted vectoriser; one already fitted is
        // left alone.
        if (!link.vectoriser_fitted()) link.fit_vectoriser(call.given);
        rows = link.tfidf_rows(call.given);
    }
    return link.dense_prediction(rows);
}

std::string ensemble_method(PipelineLink& link) {
    if (link.autonomous()) {
        io::print("[+] Autonomous dynamic prediction: ");
        return "dynamic";
    }
    for (const char* line : {"= Prediction Method needed: ", "[1]. dynamic", "[2]. meta", "[3]. attention",
                             "[-] Autonomous prediction give the model full control of its dynamic prediction, "
                             "without any user input."})
        io::print(line);
    // Only an exact "Y" counts: "y" or "yes" goes on to the manual question.
    if (io::input("[=] Autonomous prediction initiated? [Y/N] (press N to insert manual prediction method): ") == "Y") {
        link.set_autonomous();
        return "dynamic";
    }
    std::string method = io::input("|| Choose one method (ex: dynamic): ");
    if (method.empty()) {
        io::print("|| Invalid Method.. returning to dynamic prediction..");
        return "dynamic";
    }
    return method;
}

Value hybrid_single(PipelineLink& link, CallContext&, const HybridCall& call) {
    Value remembered = link.memory_gate(call.input_ids, call.x);
    // Both conditions must hold, so a remembered answer the models did not agree on is computed
    // again. Returning here also skips the console questions and the save.
    if (!remembered.is_none() && link.agreed_on(call.input_ids)) return remembered;
    const std::string method = ensemble_method(link);
    Value rows = link.ensemble_rows(call.input_ids, call.x, call.y, method, call.embedded);
    link.save_predictions(call.input_ids, call.x, rows);
    io::print("🚀 Memory Added!");
    return rows;
}

Value hybrid_prediction(PipelineLink& link, HybridEntry& host, CallContext& ctx, const HybridEntryCall& call) {
    Value x = call.x, y = call.y;
    const bool own_features = host.own_feature_generation();
    if (!x.is_none() && y.is_none() && own_features) y = host.rule_labels();
    // Labels filled in just above make this false, so features runs only when rows are missing or
    // the pipeline does not make its own.
    if (x.is_none() || y.is_none()) {
        // A given value is kept; only what is missing is derived.
        auto [rows, labels] = host.features(x.is_none(), y.is_none());
        if (x.is_none()) x = std::move(rows);
        if (y.is_none()) y = std::move(labels);
    }
    const Value ids = host.query_ids();
    const std::optional<std::int64_t> rows = host.note_query(ids);
    // Token ids of shape 3 x 128 take the block form; one row, no rows or another number of axes
    // take the single form.
    if (rows && *rows > 1) return host.block_answer(ids, x, y);
    return hybrid_single(link, ctx, {ids, x, y, call.embedded});
}

}  // namespace vk::roads
