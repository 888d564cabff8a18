// Model updates handed to the pipeline, the trust rule for them, and the
// arithmetic of peer votes.
#include "pipeline/hooks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "core/error_policy.hpp"
#include "core/errors.hpp"
#include "core/model_lock.hpp"
#include "core/pyfmt.hpp"
#include "models/dense.hpp"
#include "models/mlp.hpp"
#include "models/transformer.hpp"

namespace vk::pipeline {

namespace {

// The order is tied to the slot list in transformer_array: the name at position k selects the slot
// at position k. A name added, removed or moved here needs the same change there.
constexpr std::array<const char*, 17> kTransformerArrays = {
    "token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
    "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"};

// Returns the address of the model's own slot, or null for an unknown name. A known name can still
// lead to an empty slot, so the caller tests both the address and what it points to.
std::shared_ptr<NdArray>* transformer_array(Transformer& t, const std::string& name) {
    std::shared_ptr<NdArray>* slots[17] = {&t.token_embedding, &t.pos_embedding, &t.W_q, &t.W_k, &t.W_v,
                                           &t.W_q_fixed, &t.W_k_fixed, &t.W_v_fixed, &t.W_o, &t.ffn1,
                                           &t.ffn2, &t.ln1_scale, &t.ln1_shift, &t.ln2_scale, &t.ln2_shift,
                                           &t.output, &t.output_bias};
    for (std::size_t k = 0; k < kTransformerArrays.size(); ++k)
        if (name == kTransformerArrays[k]) return slots[k];
    return nullptr;
}

// Any name other than the first two ends at focused_mlp, so the name must have passed
// is_dense_model first. The same holds for dense_slot_empty.
std::shared_ptr<models::MLP> dense_model(Pipeline& p, const std::string& model) {
    if (model == "mlp") return p.parts.mlp.model();
    if (model == "model3") return p.parts.model3.model();
    return p.parts.focused_mlp.model();
}

// Lets update_weights tell a slot with nothing in it, a ValueError, from one that holds something
// other than the library's MLP, a TypeError; dense_model gives null in both cases.
bool dense_slot_empty(Pipeline& p, const std::string& model) {
    if (model == "mlp") return p.parts.mlp.is_none();
    if (model == "model3") return p.parts.model3.is_none();
    return p.parts.focused_mlp.is_none();
}

// "layers.<i>.W" / "layers.<i>.b": the layer index and which array.
std::optional<std::pair<std::size_t, char>> dense_param(const std::string& name) {
    constexpr std::string_view prefix = "layers.";
    // After the prefix there must be room for at least one digit, the dot and the letter, hence
    // the 3. This also keeps the lengths computed below from wrapping around.
    if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const char which = name.back();
    if ((which != 'W' && which != 'b') || name[name.size() - 2] != '.') return std::nullopt;
    // Cuts out what lies between the prefix and the final two characters: "layers.12.W" has 11
    // characters, so 11 - 7 - 2 = 2 of them are taken from position 7, giving "12".
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 2);
    // Nine digits at most keep the number within 32 bits, so std::stoul cannot throw. The digit
    // test also refuses signs and spaces, which stoul would accept.
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
    return std::pair{static_cast<std::size_t>(std::stoul(digits)), which};
}

// Always two-dimensional, for b as well as W, so an update for either must arrive as a
// two-dimensional array.
std::vector<std::ptrdiff_t> mat_shape(const Mat& m) { return {m.rows(), m.cols()}; }

// Where one checked update goes.
struct Target {
    // Points into the caller's list of updates and is valid only during the update_weights call.
    const ParamUpdate* update;
    Mat* mat = nullptr;                // a dense layer's W or b
    std::shared_ptr<NdArray> array;    // an array of the attention classifier
};

}  // namespace

const std::vector<std::string>& updatable_models() {
    static const std::vector<std::string> names = {"mlp", "model3", "focused_mlp", "model2"};
    return names;
}

bool is_dense_model(const std::string& model) { return model == "mlp" || model == "model3" || model == "focused_mlp"; }

// Works in passes over the same list: find and lock the models, lock their layers, check each
// update, then copy. A throw in any of the checking passes leaves the weights untouched, so new
// checks belong before the copying loop.
void update_weights(Pipeline& p, const std::vector<ParamUpdate>& updates, bool shapes_only) {
    if (updates.empty()) throw ValueError("weights name no parameter to update");

    // The models reached, each locked once: owners first, then their layers.
    std::vector<const Lockable*> owners, layers;
    // Owns a reference to each locked model. It is declared before the lock sets and so is
    // destroyed after them, which means a model cannot disappear while its lock is still held.
    std::vector<std::shared_ptr<void>> keep;
    std::set<std::pair<std::string, std::string>> seen;
    // Several updates usually concern one model, and its pointer must enter the lock list once
    // only, however many of its parameters are named.
    auto add = [](std::vector<const Lockable*>& v, const Lockable* l) {
        if (std::find(v.begin(), v.end(), l) == v.end()) v.push_back(l);
    };
    for (const ParamUpdate& u : updates) {
        // The key is the model together with the name, so "layers.0.W" may be given for both mlp
        // and model3 but not twice for mlp.
        if (!seen.insert({u.model, u.name}).second)
            throw ValueError("parameter '" + u.name + "' of " + u.model + " is given twice");
        if (is_dense_model(u.model)) {
            auto mlp = dense_model(p, u.model);
            if (!mlp) {
                if (dense_slot_empty(p, u.model)) throw ValueError(u.model + " is not built, its weights cannot be updated");
                throw TypeError(u.model + " is not the library's MLP, its weights cannot be updated");
            }
            keep.push_back(mlp);
            add(owners, mlp.get());
        } else if (u.model == "model2") {
            auto t = p.parts.model2.model();
            if (!t) {
                if (p.parts.model2.is_none()) throw ValueError("model2 is not built, its weights cannot be updated");
                throw TypeError("model2 is not the library's Transformer, its weights cannot be updated");
            }
            keep.push_back(t);
            add(owners, t.get());
        } else {
            throw KeyError("'" + u.model + "' is not a model whose weights can be updated (mlp, model3, focused_mlp, model2)");
        }
    }
    // The owners are locked before their layer lists are read in the next loop, so the lists
    // cannot change between collecting the layers and locking them.
    LockSet owner_locks(owners, LockSet::Exclusive);
    for (const ParamUpdate& u : updates)
        if (is_dense_model(u.model))
            for (const auto& layer : dense_model(p, u.model)->layers) add(layers, layer.get());
    LockSet layer_locks(layers, LockSet::Exclusive);

    // Every update checked before the first one is applied.
    std::vector<Target> targets;
    for (const ParamUpdate& u : updates) {
        Target t{&u, nullptr, nullptr};
        std::vector<std::ptrdiff_t> want;
        if (is_dense_model(u.model)) {
            auto mlp = dense_model(p, u.model);
            auto param = dense_param(u.name);
            // The index must lie below the number of layers: with two layers, "layers.1.b" is
            // accepted and "layers.2.b" is refused. A malformed name gets the same error, which
            // spells out the expected form.
            if (!param || param->first >= mlp->layers.size())
                throw KeyError("'" + u.name + "' is not a parameter of " + u.model + " (layers.<i>.W or layers.<i>.b, " +
                               std::to_string(mlp->layers.size()) + " layers)");
            models::Dense& layer = *mlp->layers[param->first];
            t.mat = param->second == 'W' ? &layer.W : &layer.b;
            want = mat_shape(*t.mat);
        } else {
            auto model = p.parts.model2.model();
            std::shared_ptr<NdArray>* slot = transformer_array(*model, u.name);
            // The first test catches an unknown name, the second a known array that this model
            // does not have.
            if (!slot || !*slot) throw KeyError("'" + u.name + "' is not a parameter of model2");
            t.array = *slot;
            want = t.array->shape;
        }
        // The whole shape is compared, not the number of elements, so 8 values shaped (8,) are
        // refused where (1, 8) is wanted. The copying below relies on this equality.
        if (u.value.shape != want)
            throw ValueError("parameter '" + u.name + "' of " + u.model + " has shape " + pyfmt::shape(want) + ", not " +
                             pyfmt::shape(u.value.shape));
        // In this mode the values carry no data, so the check for finite numbers is skipped and no
        // target is recorded; the loop goes on to check the remaining names and shapes.
        if (shapes_only) continue;
        // One NaN or infinity anywhere in an array refuses the whole call, including updates that
        // were already checked.
        if (!std::all_of(u.value.data.begin(), u.value.data.end(), [](double x) { return std::isfinite(x); }))
            throw ValueError("parameter '" + u.name + "' of " + u.model + " holds values that are not finite");
        targets.push_back(std::move(t));
    }

    if (shapes_only) return;
    // Copied into the models' own buffers, so views the host holds see the new values.
    for (const Target& t : targets) {
        const NdArray& v = t.update->value;
        // The shapes were found equal, so the map covers exactly the update's data and the
        // assignment has no need to resize the layer's matrix.
        if (t.mat) {
            *t.mat = Eigen::Map<const Mat>(v.ptr(), t.mat->rows(), t.mat->cols());
        } else {
            // Writes into the existing array; putting a new array in the slot would leave its
            // other holders with the old values.
            std::copy(v.data.begin(), v.data.end(), t.array->data.begin());
        }
    }
}

// All three conditions must hold: the sender is text and equals "local", the trust is a number,
// and the message still judges that trust proper. A sender that is not text counts as not local.
bool trusted_local_sender(const Message& m) {
    const std::string* sender = m.sender.text();
    if (!sender || *sender != "local") return false;
    if (!m.trust.is_number()) return false;
    return m.proper_trust();
}

double vote_factor(double kept_trust, double confidence, double threshold) {
    // The negated comparison also gives 1 when the threshold is NaN. The confidence is compared as
    // it came, before it is clamped.
    if (!std::isfinite(kept_trust) || !std::isfinite(confidence) || !(confidence > threshold)) return 1.0;
    const double trust = std::clamp(kept_trust, 0.0, 1.0);
    const double conf = std::clamp(confidence, 0.0, 1.0);
    // Lies between 1 and 2: a trust of 0.8 and a confidence of 0.5 above the threshold give 1.4.
    return 1.0 + trust * conf;
}

void scale_and_normalise_rows(NdArray& block, double factor) {
    if (block.data.empty()) return;
    // Rows run along the last axis, so a block of higher rank is handled as one long list of rows,
    // and an array without dimensions counts as a single column.
    const std::size_t cols = block.ndim() >= 1 ? static_cast<std::size_t>(block.shape.back()) : 1;
    if (cols == 0) return;
    for (std::size_t r = 0; r < block.data.size() / cols; ++r) {
        double* row = block.ptr() + r * cols;
        double sum = 0.0;
        // Scales in place and sums the scaled values in one go: the row 1, 3 with factor 2 becomes
        // 2, 6 with sum 8, and then 0.25, 0.75. By the time the sum is tested the factor has
        // already been written, so a row that fails the test keeps its scaled values.
        for (std::size_t c = 0; c < cols; ++c) sum += (row[c] *= factor);
        if (sum > 0.0 && std::isfinite(sum))
            for (std::size_t c = 0; c < cols; ++c) row[c] /= sum;
    }
}

// ---- the agent's queue handlers ---------------------------------------------------------------

namespace {

constexpr const char* kUntrusted = "model updates are accepted only from a local sender with proper trust";

// A failed handler's reply, with the error's text as the host shows it.
HookReply failure(bool prediction, const Failure& f) {
    // A failed prediction carries an empty prediction and a confidence of 0 ahead of the success
    // flag, so a reader finds the same leading keys as in a successful reply.
    HookReply reply;
    if (prediction) {
        reply.emplace_back("prediction", Value());
        reply.emplace_back("confidence", Value(0.0));
    }
    reply.emplace_back("success", Value(false));
    reply.emplace_back("error", Value(f.text));
    return reply;
}

}  // namespace

HookReply custom_prediction_reply(HookPort& port) {
    return guarded(
        [&] {
            // A payload without a text is predicted as the empty string and is not treated as an
            // error at this point.
            const Value text = port.get(port.payload(), "text", Value(""));
            auto [prediction, confidence] = port.predict_single(text);
            return HookReply{{"prediction", std::move(prediction)}, {"confidence", std::move(confidence)},
                             {"success", Value(true)}};
        },
        [](const Failure& f) { return failure(true, f); });
}

HookReply model_update_reply(HookPort& port, bool trusted) {
    return guarded(
        [&] {
            const Value payload = port.payload();
            // The refusal comes before the weights are looked up, so nothing in an untrusted
            // message gets as far as update_weights.
            if (!trusted) return HookReply{{"success", Value(false)}, {"error", Value(kUntrusted)}};
            const Value weights = port.get(payload, "weights");
            // The host's own notion of truth decides, so missing and empty weights get the same
            // answer, which carries a message and no error key.
            if (!port.truth(weights)) return HookReply{{"success", Value(false)}, {"message", Value("No weights provided")}};
            port.update_weights(weights);
            return HookReply{{"success", Value(true)}, {"message", Value("Model updated")}};
        },
        [](const Failure& f) { return failure(false, f); });
}

}  // namespace vk::pipeline
