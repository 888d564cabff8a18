// The verified-answer cache: answers a user or a prediction flow confirmed, kept
// with the features and token ids they were given for, found again by the exact
// ids or by scored feature similarity, evicted by fewest hits, and written to
// the model store after every addition from a user source, so they are found
// again (exact ids included) after a restart.
//
// Records are plain C++ structs in insertion order. Every call that reads or
// changes them holds the cache's own lock (exclusive for calls that change
// records, hit counts included; shared for reads); it may call the pipeline and
// print while holding it, so it is only ever waited for with the host's GIL
// released (the lock order is this lock, then the GIL).
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_set>
#include <vector>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/array.hpp"
#include "core/fields.hpp"
#include "core/model_lock.hpp"
#include "core/ordered_map.hpp"
#include "core/pipeline_link.hpp"
#include "core/typed_vec.hpp"
#include "core/value.hpp"

namespace vk {

// One confirmed answer.
struct VerifiedAnswer {
    NdArray x_mlp;                        // the features as 64-bit floats, flattened (one axis)
    std::optional<TypedVec> input_ids;    // the token ids flattened, of the element type they came with
    std::optional<std::string> ids_hash;  // the ids' digest; none without ids or when they cannot be hashed
    Value prediction;                     // the answer, as given
    double confidence = 0.0;
    std::optional<std::int64_t> index;    // the class index
    std::string source = "user_confirmed";
    std::int64_t hit_count = 0;
    std::string added_at;                 // local ISO 8601 time of storing
    std::optional<std::string> last_hit;  // local ISO 8601 time of the last lookup hit

    static constexpr auto fields() {
        using R = VerifiedAnswer;
        return std::tuple{field("x_mlp", &R::x_mlp),         field("input_ids", &R::input_ids),
                          field("ids_hash", &R::ids_hash),   field("prediction", &R::prediction),
                          field("confidence", &R::confidence), field("index", &R::index),
                          field("source", &R::source),       field("hit_count", &R::hit_count),
                          field("added_at", &R::added_at),   field("last_hit", &R::last_hit)};
    }
};

// The answer a lookup found, with the record's values at the moment of the hit.
struct CacheMatch {
    Value prediction;
    double confidence = 0.0;
    std::optional<std::int64_t> index;
    double similarity = 0.0;
    std::string source;
    std::int64_t hit_count = 0;
    std::string match_type;  // "exact_ids" or "feature_similarity"

    static constexpr auto fields() {
        using M = CacheMatch;
        return std::tuple{field("prediction", &M::prediction), field("confidence", &M::confidence),
                          field("index", &M::index),           field("similarity", &M::similarity),
                          field("source", &M::source),         field("hit_count", &M::hit_count),
                          field("match_type", &M::match_type)};
    }
};

// An argument already converted, or the error its conversion raised; the error
// is raised where the method first uses the argument, so it is reported there.
template <class T> class Checked {
public:
    Checked(T v) : v_(std::move(v)) {}
    static Checked failed(std::exception_ptr e) {
        Checked c;
        c.err_ = std::move(e);
        return c;
    }
    bool ok() const { return !err_; }
    const T& get() const {
        if (err_) std::rethrow_exception(err_);
        return *v_;
    }

private:
    Checked() = default;
    std::optional<T> v_;
    std::exception_ptr err_;
};

// Features as a caller gave them: the array their key is made from (a list or
// tuple is flattened first) and the features themselves as 64-bit floats.
struct FeaturesIn {
    Checked<NdArray> keyed;
    Checked<NdArray> array;
    static FeaturesIn of(const NdArray& x) { return {x, x}; }
};

// Token ids as a caller gave them. They become one flat array the first time
// they are needed: as the caller's array facility reads them (`infer`, nullopt
// when it cannot), else through the pipeline's 2-D float coercion of `raw`. The
// outcome, array or error, is kept for the rest of the call.
class IdsIn {
public:
    IdsIn(Value raw, std::function<std::optional<TypedVec>()> infer)
        : raw_(std::move(raw)), infer_(std::move(infer)) {}
    explicit IdsIn(TypedVec ids) : flat_(std::move(ids)) {}

    const TypedVec& flat(PipelineLink& pipeline);

private:
    Value raw_;
    std::function<std::optional<TypedVec>()> infer_;
    std::optional<TypedVec> flat_;
    std::exception_ptr error_;
};

class AccurateAnswerCache : public Lockable {
public:
    using Records = OrderedMap<VerifiedAnswer>;
    using HashIndex = OrderedMap<std::string>;

    // Reads the pipeline's memory_name and storage, asks the store whether a
    // cache is stored under the name and, when it is, reloads its records
    // (arrays restored, records without the fields the cache needs dropped
    // with one line) and rebuilds the exact-ids index from them.
    AccurateAnswerCache(PipelinePtr pipeline, double similarity_threshold = 0.85, std::int64_t max_size = 500);

    // Settings, read by the calls under the lock (the binding's setters take it).
    std::string memory_name;
    double similarity_threshold;
    std::int64_t max_size;
    double max_threshold = 0.7;
    bool memory_exist = false;

    PipelinePtr pipeline() const;
    void set_pipeline(PipelinePtr p);

    // Stores one confirmed answer; failures print one line and store what the
    // steps before them stored. Sources not beginning with "automatic" write
    // the cache to the store: the records added, hit or dropped since its last
    // stored row (the whole cache when the store holds none of its own).
    void add_verified(const FeaturesIn& x_mlp, IdsIn* input_ids, Value prediction, const Checked<double>& confidence,
                      const Checked<std::optional<std::int64_t>>& index, std::string source = "user_confirmed");
    // The verified answer for these features and ids, or nullopt; never fails
    // (errors print one line). A hit counts itself on its record.
    std::optional<CacheMatch> lookup(const FeaturesIn& x_mlp, IdsIn* input_ids);

    TypedVec flatten_indices(IdsIn& ids);
    std::optional<std::string> hash_ids(IdsIn& ids);
    // The record key of a feature array: MD5 of its shape (64-bit integers)
    // followed by its values as 64-bit floats (-0.0 written as 0.0, every NaN
    // as one NaN), as 32 lowercase hexadecimal characters.
    static std::string make_key(const NdArray& x);
    // Removes the record with the fewest hits, the earliest added among equals.
    void evict_lru();
    // Two id arrays brought to one 2-D shape through the pipeline's coercion;
    // nullopt after printing the failure line.
    std::optional<std::pair<Mat, Mat>> adapt_ids_shape(const Value& a, const Value& b);
    std::optional<std::pair<Mat, Mat>> adapt_ids_shape(const TypedVec& a, const TypedVec& b);

    // Runs f(records, exact_hash_index) holding the lock shared.
    template <class F> auto read(F&& f) const {
        std::shared_lock lk(mutex());
        return std::forward<F>(f)(records_, hash_index_);
    }
    // The stored form of the whole cache: one JSON object of the records, arrays
    // as their full-precision marked texts.
    std::string snapshot_json() const;
    // What changed since the last stored row: {"del": [keys dropped], "put":
    // {key: record} of the records added or hit, in the cache's order}.
    std::string changes_json() const;

    // For the host's cycle collector: visits the pipeline link and the records'
    // host values when the lock is free; drops them for clear.
    template <class V> void visit_host_values(V&& visit) const {
        std::shared_lock lk(mutex(), std::try_to_lock);
        if (!lk.owns_lock()) return;
        for (const auto& [key, r] : records_) visit(r.prediction);
    }
    void drop_host_values();

private:
    // The pipeline; AttributeError naming `attr` while there is none.
    PipelinePtr require_pipeline(const char* attr) const;
    TypedVec flatten(IdsIn& ids);
    std::optional<std::string> digest(IdsIn& ids);
    void evict_locked(const std::string* keep);
    std::optional<std::pair<Mat, Mat>> adapt(const std::function<Mat(PipelineLink&)>& a,
                                                     const std::function<Mat(PipelineLink&)>& b);
    double id_agreement(const TypedVec& a, const TypedVec& b);
    void reload(store::ModelStorage& storage);

    // Scans in progress on the lock owner's thread. Host code that a scan calls
    // (the pipeline's measures, a stored value's text) runs on that thread and
    // may call the cache again; it may read it, but not add or remove records
    // under the scan's feet.
    struct Scan {
        explicit Scan(const AccurateAnswerCache& c) : c_(c) { ++c_.scans_; }
        ~Scan() { --c_.scans_; }
        const AccurateAnswerCache& c_;
    };
    void check_not_scanning() const;
    mutable int scans_ = 0;

    PipelineSlot pipeline_;
    Records records_;
    HashIndex hash_index_;
    // Since the last row this cache stored or read: the keys added or hit,
    // the keys dropped, in order; and that row's id.
    std::unordered_set<std::string> touched_;
    std::vector<std::string> dropped_;
    std::optional<std::int64_t> stored_row_;
};

}  // namespace vk
