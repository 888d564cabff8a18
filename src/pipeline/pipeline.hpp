// The pipeline: the hub that owns the models and components of one text
// classifier and the state they share. The facade keeps its scalar settings in
// one config struct (read by any thread without a lock), its vocabulary in a
// table the host edits in place, and each component or model in a typed slot
// that also holds the host object as the host gave it. Objects that only the
// host reads or replaces (its request state, its asyncio tasks, the prediction
// memory of host values) live with the binding.
//
// Flows add their own files: construction and state here (pipeline.cpp),
// features, training, prediction and persistence each in their own file, with
// bindings split the same way (see docs/developing.md, "The pipeline").
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/array.hpp"
#include "core/model_lock.hpp"
#include "core/secret.hpp"
#include "core/text_map.hpp"
#include "core/value.hpp"
#include "pipeline/corrections.hpp"

namespace vk {
namespace models {
class MLP;
}
class Transformer;
class KNNAugmentedTransformer;
namespace lstm {
class LSTMNetwork;
class LSTMEngine;
}  // namespace lstm
namespace store {
class ModelStorage;
}
namespace text {
class StandardScaler;
class TfidfVectorizer;
}  // namespace text
}  // namespace vk

namespace vk::pipeline {

// A setting shared between threads: relaxed atomic reads and writes, or a
// small lock for values wider than the processor's atomics.
template <class T, bool = std::atomic<T>::is_always_lock_free> class Setting {
public:
    Setting(T v = T{}) : v_(v) {}
    Setting(const Setting& o) : v_(o.get()) {}
    Setting& operator=(const Setting& o) {
        set(o.get());
        return *this;
    }
    T get() const { return v_.load(std::memory_order_relaxed); }
    void set(T v) { v_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<T> v_;
};
template <class T> class Setting<T, false> {
public:
    Setting(T v = T{}) : v_(v) {}
    Setting(const Setting& o) : v_(o.get()) {}
    Setting& operator=(const Setting& o) {
        set(o.get());
        return *this;
    }
    T get() const {
        std::lock_guard lk(mu_);
        return v_;
    }
    void set(T v) {
        std::lock_guard lk(mu_);
        v_ = v;
    }

private:
    mutable std::mutex mu_;
    T v_;
};

// A number that keeps whether the host gave it as an int or a float.
struct Number {
    double value = 0.0;
    bool integral = false;
    static Number of_int(std::int64_t i) { return {static_cast<double>(i), true}; }
    static Number of_float(double d) { return {d, false}; }
};

// An optional integer: absent (None, or not set at all) or a value.
struct OptInt {
    bool present = false;  // false: None
    bool set = false;      // false: the attribute does not exist yet
    std::int64_t value = 0;
};

// The pipeline's scalar settings with their initial values.
struct Settings {
    // Model sizes and training settings.
    Setting<std::int64_t> input_size{1}, hidden{32}, output_size{1};
    Setting<double> dropout_rate{0.1};
    Setting<std::int64_t> max_size{500};
    Setting<double> error_decay{0.85}, performance_result{1.0};
    Setting<Number> max_ram_allowed{Number::of_int(150)};
    Setting<std::int64_t> mlp_training_epochs{1000};
    Setting<double> mlp_lr{0.1}, transformer_lr{0.1};
    Setting<std::int64_t> transformer_d_model{32}, transformer_heads{4}, transformer_training_epochs{100},
        lstm_training_epochs{100};
    Setting<double> lstm_lr{0.05};
    Setting<std::int64_t> lstm_hidden_dim{64}, lstm_n_samples{0}, memory_capacity{8000}, memory_k{8}, max_seq_len{16};
    Setting<Number> timeout{Number::of_int(120)};
    Setting<OptInt> embedding_dim{OptInt{}};
    // Thresholds, scores and flags.
    Setting<double> confidence_threshold{0.45}, peer_assistance_threshold{0.0}, final_conf_score{0.0}, temperature{1.0};
    Setting<bool> use_transformer{true}, agreement{false}, external_peer_enabled{false}, autonomous{false},
        show_explainability_details{true}, freeze_learning{false}, unsuitable_tolerance{false},
        unsuitable_conditions{false}, unsuitable_peer_request{false};
    // Vocabulary and token constants.
    Setting<OptInt> vocab_size{OptInt{false, true, 0}};
    Setting<std::int64_t> pad_idx{0}, unk_idx{1};
    // Counters and identity.
    Setting<std::int64_t> cache_save_count{0}, prob_save_count{0}, agent_id{0};
};

// What a slot holds: the host object as given (null for None) and, when it is
// of the slot's class, its C++ part.
template <class T> struct Held {
    HostRef object;
    std::shared_ptr<T> model;
};

// A component or model slot. A slot of class void holds any host object.
template <class T> class Slot {
public:
    Held<T> get() const {
        std::lock_guard lk(mu_);
        return h_;
    }
    void set(Held<T> h) {
        Held<T> old;
        {
            std::lock_guard lk(mu_);
            old = std::move(h_);
            h_ = std::move(h);
        }
    }
    // The C++ part (null while the slot holds None or an object of another class).
    std::shared_ptr<T> model() const {
        std::lock_guard lk(mu_);
        return h_.model;
    }
    HostRef object() const {
        std::lock_guard lk(mu_);
        return h_.object;
    }
    bool is_none() const {
        std::lock_guard lk(mu_);
        return !h_.object;
    }
    // True when the slot holds an object that is not of its class.
    bool foreign() const {
        std::lock_guard lk(mu_);
        return h_.object && !h_.model;
    }
    // The host reference, only for the cycle collector (see gc.hpp).
    const HostRef& ref_unlocked() const { return h_.object; }
    void clear() { set(Held<T>{}); }

private:
    mutable std::mutex mu_;
    Held<T> h_;
};
struct Opaque {};  // the class of slots that hold host objects only

struct Components {
    Slot<text::StandardScaler> standard_scaler;
    Slot<text::TfidfVectorizer> tfidf;
    Slot<lstm::LSTMNetwork> network_model;
    Slot<lstm::LSTMEngine> scrapper_model, lstm_engine;
    Slot<store::ModelStorage> storage;
    Slot<Opaque> distribution, ensemble, session_automation, batcher, query_node, accurate_cache_lookup, manager;
    Slot<models::MLP> mlp, focused_mlp, model3;
    Slot<Transformer> model2;
    Slot<KNNAugmentedTransformer> knn_tf;

    // f(name, slot) for every slot, in construction order.
    template <class F> void for_each(F&& f) {
        f("standard_scaler", standard_scaler);
        f("tfidf", tfidf);
        f("network_model", network_model);
        f("scrapper_model", scrapper_model);
        f("lstm_engine", lstm_engine);
        f("storage", storage);
        f("distribution", distribution);
        f("ensemble", ensemble);
        f("session_automation", session_automation);
        f("batcher", batcher);
        f("query_node", query_node);
        f("accurate_cache_lookup", accurate_cache_lookup);
        f("manager", manager);
        f("mlp", mlp);
        f("focused_mlp", focused_mlp);
        f("model3", model3);
        f("model2", model2);
        f("knn_tf", knn_tf);
    }
};

// The class count the models give (model2's output columns, then, overriding
// it, the last dense layer's bias columns), as far as C++ can read it.
struct ModelClasses {
    std::optional<std::int64_t> count;
    bool needs_host = false;  // a slot holds a host object of another class
};

class Pipeline : public Lockable {
public:
    Settings settings;
    Components parts;
    std::shared_ptr<TextMap<std::int64_t>> vocab = std::make_shared<TextMap<std::int64_t>>();
    // The host's live view of the vocabulary, made once so that every read
    // gives the same object (it refers to the table only, never the pipeline).
    Slot<Opaque> vocab_view;
    SecretSetting secret_key, shared_auth_token;
    // The lessons of corrections and the learned-state mark (corrections.hpp).
    std::shared_ptr<Corrections> corrections = std::make_shared<Corrections>();

    // The query (its token ids' shape and float64 bytes) whose models the last
    // agreement flag compared: a remembered answer serves only that query.
    void set_agreement_query(std::string key) {
        std::lock_guard lk(query_mu_);
        agreement_query_ = std::move(key);
    }
    bool agreement_was_for(const std::string& key) const {
        std::lock_guard lk(query_mu_);
        return agreement_query_ == key;
    }

    // ---- the single roads: the models' agreement on a query (its token ids), the
    // peer threshold moved by `threshold_by` (kept within [0, 1]); and which of
    // the library's dense networks about to answer was never trained ("model3"
    // or "mlp"; nullopt when it was, or when the network is the host's own).
    void note_agreement(bool agreement, const NdArray& input_ids, double threshold_by);
    bool agreement_was_for(const NdArray& input_ids) const;
    std::optional<std::string> untrained_dense_network() const;

    // ---- construction state: a construction runs at most once at a time, and
    // the object counts as initialised only once one has completed.
    // Under the module's construction lock: false when the object is already
    // initialised or being constructed; otherwise marks the construction begun.
    bool begin_construction();
    // Marks it completed (initialised) or failed (a later call may try again).
    void end_construction(bool ok);
    bool initialized() const { return initialized_.load(); }
    // Resets the settings to their initial values (a construction's first step).
    void reset_settings() { settings = Settings{}; }

    // ---- shared reads
    double confidence_threshold() const { return settings.confidence_threshold.get(); }
    ModelClasses model_classes() const;
    // The pipeline's QVR score of a converted sample (see measures.hpp).
    double qvr(const NdArray& x) const;

private:
    std::atomic<bool> constructing_{false}, initialized_{false};
    mutable std::mutex query_mu_;
    std::string agreement_query_;
};

}  // namespace vk::pipeline
