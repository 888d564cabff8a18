/*
 * Keeps verified answers in memory, finds them again by exact token ids or by similarity, and
 * writes them to the model storage. Construction reads the stored records and rebuilds the id
 * index; add_verified stores a record, may evict another and saves unless the source is automatic;
 * lookup tries the digest of the ids and then scans the records. touched_, dropped_ and
 * stored_row_ describe how records_ differs from the last stored row, so code that changes
 * records_ must update them too. Adding, evicting and looking up hold the lock throughout, and
 * evict_locked expects it to be held already.
 */
#include "guards/answer_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/fallback.hpp"
#include "core/pyjson.hpp"
#include "core/value_text.hpp"
#include "core/weight_store.hpp"
#include "store/model_storage.hpp"
#include "store/readback.hpp"

namespace vk {

namespace {

// MD5 of several byte runs, as 32 lowercase hexadecimal characters. The digest
// names records and id sequences; it protects nothing.
class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) fail();
    }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    // A copy would free the same context twice.
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* p, std::size_t n) {
        // Empty runs are skipped, as the data pointer of an empty vector may be null.
        if (n && EVP_DigestUpdate(ctx_, p, n) != 1) fail();
    }
    // Finishes the digest, so it can be called once per object, after the last update.
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_, d, &n) != 1) fail();
        static const char* digits = "0123456789abcdef";
        std::string s;
        s.reserve(2 * n);
        for (unsigned int i = 0; i < n; ++i) {
            // The high half of the byte comes first, so 0x3f becomes "3f".
            s += digits[d[i] >> 4];
            s += digits[d[i] & 15];
        }
        return s;
    }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("MD5 digest failed"); }
    EVP_MD_CTX* ctx_;
};

std::string hash_of_ids(const TypedVec& ids) {
    // Converting to 64-bit integers first makes the digest depend on the id values and not on the
    // element type that held them. Ids that are no whole numbers raise ValueError here, which the
    // callers deal with.
    const std::vector<std::int64_t> v = ids.as_int64();
    Md5 md;
    md.update(v.data(), v.size() * sizeof(std::int64_t));
    return md.hex();
}

// Stored features and query features both pass through here, so the similarity compares vectors of
// one axis. The original shape survives only in the record's key.
NdArray flat_features(const NdArray& x) {
    NdArray out;
    out.shape = {static_cast<std::ptrdiff_t>(x.size())};
    out.data = x.data;
    return out;
}

// The view borrows the buffer of x, which must stay alive and unchanged while the view is in use.
pyjson::ArrayView features_view(const NdArray& x) {
    pyjson::ArrayView v;
    v.data = reinterpret_cast<const char*>(x.data.data());
    v.elem = pyjson::Elem::Float;
    v.itemsize = 8;
    v.shape = {static_cast<std::ptrdiff_t>(x.size())};
    // Strides count bytes, so neighbouring doubles lie 8 apart.
    v.strides = {8};
    return v;
}

// ---- the stored form, field by field -----------------------------------------------------------

void put(pyjson::Writer& w, const NdArray& x) { w.array_text(features_view(x)); }
// The put and get overloads are chosen by field type while the field table is walked. A new field
// type in VerifiedAnswer needs one of each, and the two must agree on the stored form; an empty
// optional is written as null and read back as empty.
void put(pyjson::Writer& w, const std::optional<TypedVec>& ids) {
    if (ids) w.array_text(ids->view());
    else w.null();
}
void put(pyjson::Writer& w, const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.null();
}
void put(pyjson::Writer& w, const std::string& s) { w.string(s); }
void put(pyjson::Writer& w, const Value& v) { write_value(w, v); }
void put(pyjson::Writer& w, double x) { w.number(x); }
void put(pyjson::Writer& w, std::int64_t i) { w.integer(i); }
void put(pyjson::Writer& w, const std::optional<std::int64_t>& i) {
    if (i) w.integer(*i);
    else w.null();
}

using Tree = nlohmann::ordered_json;

// The exact array behind a stored array value: the marked text the cache
// writes, or a JSON list.
std::optional<store::readback::ExactArray> stored_array(const Tree& t) {
    if (t.is_string()) return store::readback::marked_array(t.get_ref<const std::string&>());
    // A list is turned back into text so that both stored forms go through the same exact reader.
    if (t.is_array()) return store::readback::marked_array(pyjson::dumps(t));
    return std::nullopt;
}

bool get(const Tree& t, NdArray& out) {
    auto a = stored_array(t);
    if (!a) return false;
    // Integers and booleans are widened to double, so a stored list 1, 2 comes back as 1.0, 2.0.
    out.data = a->kind == store::readback::ExactArray::Kind::Float ? a->f
                                                                    : std::vector<double>(a->i.begin(), a->i.end());
    out.shape = {static_cast<std::ptrdiff_t>(out.data.size())};
    return true;
}
bool get(const Tree& t, std::optional<TypedVec>& out) {
    // null is a valid stored value here: it clears the field and counts as read.
    if (t.is_null()) return out.reset(), true;
    auto a = stored_array(t);
    if (!a) return false;
    using K = store::readback::ExactArray::Kind;
    // The element kind is kept, so ids saved as integers do not come back as floating-point
    // numbers.
    if (a->kind == K::Float) out = TypedVec::of_doubles(a->f.data(), a->f.size());
    else if (a->kind == K::Int) out = TypedVec::of_ints(a->i);
    else out = TypedVec::of_bools(a->i);
    return true;
}
bool get(const Tree& t, std::optional<std::string>& out) {
    if (t.is_null()) return out.reset(), true;
    if (!t.is_string()) return false;
    out = t.get<std::string>();
    return true;
}
bool get(const Tree& t, std::string& out) {
    if (!t.is_string()) return false;
    out = t.get<std::string>();
    return true;
}
bool get(const Tree& t, Value& out) {
    switch (t.type()) {
        case Tree::value_t::null: out = Value(); return true;
        case Tree::value_t::boolean: out = Value(t.get<bool>()); return true;
        case Tree::value_t::number_integer: out = Value(t.get<std::int64_t>()); return true;
        case Tree::value_t::number_unsigned:
            // The parser holds non-negative integers as unsigned, so ordinary counts arrive here
            // too. 5 becomes a signed 5, while 9223372036854775808 does not fit a signed 64-bit
            // integer and becomes a double.
            if (t.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                out = Value(t.get<double>());
            else out = Value(t.get<std::int64_t>());
            return true;
        case Tree::value_t::number_float: out = Value(t.get<double>()); return true;
        case Tree::value_t::string: out = Value(t.get<std::string>()); return true;
        // Lists and objects go through text because the ordered tree is a different type from the
        // json that Value is built from.
        default: out = Value(json::parse(t.dump())); return true;
    }
}
bool get(const Tree& t, double& out) {
    if (!t.is_number()) return false;
    out = t.get<double>();
    return true;
}
bool get(const Tree& t, std::int64_t& out) {
    // A floating-point number is refused even when it is whole, such as 3.0. Unsigned values also
    // pass is_number_integer, hence the separate range test.
    if (!t.is_number_integer() ||
        (t.is_number_unsigned() && t.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
        return false;
    out = t.get<std::int64_t>();
    return true;
}
bool get(const Tree& t, std::optional<std::int64_t>& out) {
    if (t.is_null()) return out.reset(), true;
    std::int64_t i;
    if (!get(t, i)) return false;
    out = i;
    return true;
}

// Fields a stored record must have; the others take their defaults when absent.
bool required(std::string_view name) {
    // Lookup compares x_mlp and returns the prediction and confidence, while eviction orders
    // records by hit_count and added_at.
    return name == "x_mlp" || name == "prediction" || name == "confidence" || name == "hit_count" ||
           name == "added_at";
}

// A stored record, or nullopt when a field the cache needs is missing or unreadable.
std::optional<VerifiedAnswer> record_of(const Tree& t) {
    if (!t.is_object()) return std::nullopt;
    VerifiedAnswer r;
    bool ok = true;
    for_each_field<VerifiedAnswer>([&](const auto& f) {
        // The walk over the fields cannot be stopped early, so after the first failure the
        // remaining fields are passed over.
        if (!ok) return;
        auto it = t.find(std::string(f.name));
        // An absent optional field keeps its default, but a field that is present and unreadable
        // rejects the record, optional or not.
        if (it == t.end()) ok = !required(f.name);
        else ok = get(*it, f.of(r));
    });
    if (!ok) return std::nullopt;
    r.ids_hash.reset();  // worked out again from the ids
    return r;
}

}  // namespace

// ---- token ids ----------------------------------------------------------------------------------

const TypedVec& IdsIn::flat(PipelineLink& pipeline) {
    if (flat_) return *flat_;
    // A failed conversion is remembered as well, so later calls raise the same error without
    // running it again. add_verified depends on this when it calls digest and then flatten.
    if (error_) std::rethrow_exception(error_);
    try {
        // Inference comes first and may yield nothing; the raw value then goes through the
        // pipeline's conversion to doubles.
        if (infer_) flat_ = infer_();
        if (!flat_) {
            Mat m = pipeline.safe_to_2d_float(raw_);
            flat_ = TypedVec::of_doubles(m.data(), static_cast<std::size_t>(m.size()));
        }
        return *flat_;
    } catch (...) {
        error_ = std::current_exception();
        throw;
    }
}

// ---- construction -------------------------------------------------------------------------------

AccurateAnswerCache::AccurateAnswerCache(PipelinePtr pipeline, double threshold, std::int64_t size)
    : similarity_threshold(threshold), max_size(size), pipeline_(std::move(pipeline)) {
    // The argument only names the attribute in the error raised when there is no pipeline.
    PipelinePtr p = require_pipeline("memory_name");
    memory_name = p->memory_name();
    std::shared_ptr<store::ModelStorage> storage = p->storage();
    if (!storage) throw AttributeError("'NoneType' object has no attribute 'memory_exists'");
    memory_exist = wstore::truth(
        storage->memory_exists(store::Arg::of(memory_name), store::Arg::of("Accurate-Cache")));
    if (memory_exist) reload(*storage);
}

void AccurateAnswerCache::reload(store::ModelStorage& storage) {
    Records loaded;
    std::vector<std::string> dropped;
    // Works on local containers and hands them over at the end. A payload that throws part way
    // leaves loaded and dropped as they were, and a further call replaces the earlier result
    // instead of adding to it.
    store::Decode decode = [&](const Value& payload) -> Value {
        const std::string* text = payload.text();
        if (!text) throw TypeError("the JSON object must be str, bytes or bytearray, not " + payload.kind());
        Tree tree = pyjson::loads(*text);
        Records recs;
        std::vector<std::string> bad;
        // Valid JSON that is not an object gives an empty cache.
        if (tree.is_object()) {
            for (auto it = tree.begin(); it != tree.end(); ++it) {
                // A bad record costs only itself; its key is kept for the notice below.
                if (auto r = record_of(it.value())) recs.put(it.key(), std::move(*r));
                else bad.push_back(it.key());
            }
        }
        loaded = std::move(recs);
        dropped = std::move(bad);
        return Value(true);
    };
    std::int64_t last_row = 0;
    storage.load_accurate_cache(store::Arg::of(memory_name), decode, &last_row);
    if (!dropped.empty()) {
        std::string keys;
        // The notice names at most five keys: of seven dropped records it lists five and then ",
        // ...".
        for (std::size_t i = 0; i < dropped.size() && i < 5; ++i) keys += (i ? ", " : "") + dropped[i];
        if (dropped.size() > 5) keys += ", ...";
        io::print("[⚠️] Dropped " + std::to_string(dropped.size()) +
                  " stored verified answer(s) that lack the fields the cache needs: " + keys);
    }
    records_ = std::move(loaded);
    // Zero means that no row is known, and the next save is then told so by an empty stored_row_.
    stored_row_ = last_row > 0 ? std::optional<std::int64_t>(last_row) : std::nullopt;
    // The records have just come from the store, so no change is waiting to be saved.
    touched_.clear();
    dropped_.clear();
    // The exact-ids index, as the additions in this order left it.
    for (auto& [key, r] : records_) {
        if (!r.input_ids) continue;
        try {
            r.ids_hash = hash_of_ids(*r.input_ids);
            hash_index_.put(*r.ids_hash, key);
        } catch (const ValueError&) {
            // Ids that are no whole numbers have no digest; the record is found by similarity.
        }
    }
}

void AccurateAnswerCache::check_not_scanning() const {
    // Scans hold references and pointers into records_, which an addition or removal could leave
    // dangling.
    if (scans_) throw std::runtime_error("the verified-answer cache cannot add or remove answers while it is scanning them");
}

PipelinePtr AccurateAnswerCache::pipeline() const { return pipeline_.get(); }
void AccurateAnswerCache::set_pipeline(PipelinePtr p) { pipeline_.set(std::move(p)); }

PipelinePtr AccurateAnswerCache::require_pipeline(const char* attr) const {
    PipelinePtr p = pipeline();
    if (!p) throw AttributeError(std::string("'NoneType' object has no attribute '") + attr + "'");
    return p;
}

void AccurateAnswerCache::drop_host_values() {
    // The record stays with an empty prediction, so its features, counters and index entry are
    // kept.
    for (auto& [key, r] : records_)
        if (r.prediction.host()) r.prediction = Value();
}

// ---- keys, digests and flat ids -----------------------------------------------------------------

std::string AccurateAnswerCache::make_key(const NdArray& x) {
    Md5 md;
    for (std::ptrdiff_t d : x.shape) {
        const std::int64_t n = d;
        // The shape goes in before the values, so the same four numbers get different keys as 1 x
        // 4 and as 2 x 2. The fixed 64-bit width keeps the bytes independent of the platform's
        // index type.
        md.update(&n, sizeof n);
    }
    // Values are normalised in a small stack buffer, which spares a copy of the whole array. The
    // chunk size does not affect the digest: 1000 values go in as 512 and 488, and MD5 sees one
    // continuous stream.
    constexpr std::size_t kChunk = 512;
    double buf[kChunk];
    for (std::size_t i = 0; i < x.size(); i += kChunk) {
        const std::size_t n = std::min(kChunk, x.size() - i);
        for (std::size_t k = 0; k < n; ++k) {
            const double v = x.data[i + k];
            // Equal values give equal keys: one zero and one NaN.
            buf[k] = v == 0.0 ? 0.0 : std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
        }
        md.update(buf, n * sizeof(double));
    }
    return md.hex();
}

// Flattening, hashing and shape adaptation touch no record: they need no lock.
TypedVec AccurateAnswerCache::flatten_indices(IdsIn& ids) { return flatten(ids); }

TypedVec AccurateAnswerCache::flatten(IdsIn& ids) {
    io::print("[=] Handling Input indices for inhomogenous shape checks.");
    // The converted ids are kept in the IdsIn object, so repeated calls, as in a lookup's scan,
    // repeat the notice but not the conversion.
    return ids.flat(*require_pipeline("_safe_to_2d_float"));
}

std::optional<std::string> AccurateAnswerCache::hash_ids(IdsIn& ids) { return digest(ids); }

std::optional<std::string> AccurateAnswerCache::digest(IdsIn& ids) {
    // A failure here is reported and gives no digest, so a lookup can still go on by similarity.
    io::print("[=] Creating a hash ID ");
    return or_fallback<std::optional<std::string>>("[!] cannot create a Hash ID for samples due to: ", std::nullopt,
                                                  [&] { return std::optional(hash_of_ids(flatten(ids))); });
}

// ---- storing and eviction -----------------------------------------------------------------------

void AccurateAnswerCache::add_verified(const FeaturesIn& x_mlp, IdsIn* input_ids, Value prediction,
                                       const Checked<double>& confidence,
                                       const Checked<std::optional<std::int64_t>>& index, std::string source) {
    std::unique_lock lk(mutex());
    or_report("[!] Failed to add samples and answer to Answer cache due to: ", [&] {
        // The key depends on the features alone, so a second answer for the same features goes
        // under the same key.
        const std::string key = make_key(x_mlp.keyed.get());
        std::optional<std::string> ids_hash;
        std::optional<TypedVec> flat_ids;
        if (input_ids) {
            // digest swallows its error but flatten does not. Ids that cannot be flattened
            // therefore end the whole addition, while ids that flatten but are no whole numbers
            // are stored without a digest.
            ids_hash = digest(*input_ids);
            flat_ids = flatten(*input_ids);
        }
        // The record is completed before the cache is touched, so a value that throws while being
        // read leaves the cache unchanged.
        VerifiedAnswer r;
        r.x_mlp = flat_features(x_mlp.array.get());
        r.input_ids = std::move(flat_ids);
        r.ids_hash = ids_hash;
        r.prediction = prediction;
        r.confidence = confidence.get();
        r.index = index.get();
        r.source = source;
        r.added_at = local_iso_now();
        check_not_scanning();
        records_.put(key, std::move(r));
        touched_.insert(key);
        if (ids_hash) hash_index_.put(*ids_hash, key);
        // The record this call stored stays: eviction takes one of the others.
        if (static_cast<std::int64_t>(records_.size()) > max_size) evict_locked(&key);
        io::print("[💎] Verified answer cached: " + value_str(prediction) + " (source=" + source + ")");
        // rfind from position 0 tests for the prefix. Automatic answers are not saved at once, but
        // they stay in touched_ and go out with the next save.
        if (source.rfind("automatic", 0) != 0) {
            std::shared_ptr<store::ModelStorage> storage = require_pipeline("storage")->storage();
            if (!storage) throw AttributeError("'NoneType' object has no attribute 'save_accurate_cache_dict'");
            // What changed since the cache's last stored row, or the whole
            // cache when the store holds another writer's rows since.
            std::optional<std::int64_t> row = storage->save_accurate_cache_changes(
                store::Arg::of(memory_name), [this] { return changes_json(); }, [this] { return snapshot_json(); },
                stored_row_);
            // Without a row the marks stay in place, and the next save covers these changes as
            // well.
            if (row) {
                stored_row_ = row;
                touched_.clear();
                dropped_.clear();
            }
        }
    });
}

void AccurateAnswerCache::evict_lru() {
    std::unique_lock lk(mutex());
    // No key is protected, so any record can be the victim.
    evict_locked(nullptr);
}

void AccurateAnswerCache::evict_locked(const std::string* keep) {
    or_report("[!] cannot delete certain cache due to: ", [&] {
        check_not_scanning();
        const Records::Item* victim = nullptr;
        for (const auto& item : records_) {
            if (keep && item.first == *keep) continue;
            const VerifiedAnswer& r = item.second;
            // The fewest hits lose, and among equals the earliest added_at; last_hit plays no
            // part. A new record with 0 hits goes before an old one with 2. The strict comparison
            // keeps the first record met on a full tie.
            if (!victim || std::tie(r.hit_count, r.added_at) < std::tie(victim->second.hit_count, victim->second.added_at))
                victim = &item;
        }
        if (!victim) return;
        // Copied because victim points into records_ and dangles after the erase; its digest is
        // read before that for the same reason.
        const std::string key = victim->first;
        if (const auto& h = victim->second.ids_hash; h && !h->empty()) hash_index_.erase(*h);
        records_.erase(key);
        dropped_.push_back(key);
        // Past a cache's worth of removals the whole cache is the smaller row.
        if (dropped_.size() > static_cast<std::size_t>(std::max<std::int64_t>(max_size, 1))) {
            dropped_.clear();
            touched_.clear();
            stored_row_.reset();
        }
    });
}

// One record as "key": {field: value, ...}, in the field table's order.
static void put_record(pyjson::Writer& w, const std::string& key, const VerifiedAnswer& r) {
    w.key(key);
    w.begin_dict();
    // Reading and writing walk the same field table, so renaming a field there makes older stored
    // records lose it, and lose the whole record if the field is required.
    for_each_field<VerifiedAnswer>([&](const auto& f) {
        w.key(f.name);
        put(w, f.of(r));
    });
    w.end_dict();
}

std::string AccurateAnswerCache::snapshot_json() const {
    pyjson::Options o;
    o.text_form = true;
    pyjson::Writer w(o);
    // Lives until the function returns, so check_not_scanning can refuse changes while the loop
    // holds references into records_.
    Scan scan(*this);
    w.begin_dict();
    for (const auto& [key, r] : records_) {
        put_record(w, key, r);
    }
    w.end_dict();
    return w.take();
}

std::string AccurateAnswerCache::changes_json() const {
    pyjson::Options o;
    o.text_form = true;
    pyjson::Writer w(o);
    Scan scan(*this);
    w.begin_dict();
    // A key that was evicted and then added again stands in both parts; a reader that takes the
    // removals first ends up with the new record.
    w.key("del");
    w.begin_list();
    for (const std::string& key : dropped_) w.string(key);
    w.end_list();
    w.key("put");
    w.begin_dict();
    for (const auto& [key, r] : records_) {
        // Walking records_ and not touched_ keeps the cache's order and leaves out touched keys
        // that have been evicted since.
        if (!touched_.count(key)) continue;
        put_record(w, key, r);
    }
    w.end_dict();
    w.end_dict();
    return w.take();
}

// ---- lookup -------------------------------------------------------------------------------------

std::optional<std::pair<Mat, Mat>> AccurateAnswerCache::adapt_ids_shape(const Value& a, const Value& b) {
    return adapt([&](PipelineLink& p) { return p.safe_to_2d_float(a); },
                        [&](PipelineLink& p) { return p.safe_to_2d_float(b); });
}

std::optional<std::pair<Mat, Mat>> AccurateAnswerCache::adapt_ids_shape(const TypedVec& a, const TypedVec& b) {
    return adapt([&](PipelineLink& p) { return p.safe_to_2d_float(a); },
                        [&](PipelineLink& p) { return p.safe_to_2d_float(b); });
}

std::optional<std::pair<Mat, Mat>> AccurateAnswerCache::adapt(const std::function<Mat(PipelineLink&)>& fa,
                                                                      const std::function<Mat(PipelineLink&)>& fb) {
    using Pair = std::optional<std::pair<Mat, Mat>>;
    // The conversions come in as functions so that host values and typed ids share this code, and
    // their errors end as nullopt like the others.
    return or_fallback<Pair>("[!] cannot adapt indices shape due to: ", std::nullopt, [&]() -> Pair {
        PipelinePtr p = require_pipeline("_safe_to_2d_float");
        Mat a = fa(*p);
        Mat b = fb(*p);
        // Differing shapes are cut to the top left part they share: 1 x 5 and 1 x 3 are both
        // returned as 1 x 3.
        if (a.rows() != b.rows() || a.cols() != b.cols()) {
            const Eigen::Index rows = std::min(a.rows(), b.rows()), cols = std::min(a.cols(), b.cols());
            // The explicit copy is needed because the source block lies inside the matrix being
            // resized.
            a = Mat(a.topLeftCorner(rows, cols));
            b = Mat(b.topLeftCorner(rows, cols));
        }
        return std::pair{std::move(a), std::move(b)};
    });
}

// The share of the compared positions at which two id sequences agree; 1.0 when
// there is nothing to compare.
double AccurateAnswerCache::id_agreement(const TypedVec& a, const TypedVec& b) {
    if (a.size() != b.size()) {
        auto adapted = adapt([&](PipelineLink& p) { return p.safe_to_2d_float(a); },
                                    [&](PipelineLink& p) { return p.safe_to_2d_float(b); });
        // If the shapes could not be adapted, the element by element comparison below still gives
        // an answer.
        if (adapted) {
            const Mat& x = adapted->first;
            const Mat& y = adapted->second;
            const Eigen::Index rows = std::min(x.rows(), y.rows());
            const Eigen::Index n = rows * x.cols();
            if (n == 0 || x.cols() != y.cols()) return 1.0;
            // Surplus ids do not count against the match: 1, 2, 3, 4 against 1, 2, 9 agree at two
            // of three positions, about 0.67.
            const auto same = (x.topRows(rows).array() == y.topRows(rows).array()).count();
            return static_cast<double>(same) / static_cast<double>(n);
        }
    }
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 1.0;
    // Compares the common prefix in the ids' own types, without the detour through doubles that
    // unequal lengths take.
    std::size_t same = 0;
    for (std::size_t i = 0; i < n; ++i) same += TypedVec::equal(a, i, b, i);
    return static_cast<double>(same) / static_cast<double>(n);
}

namespace {

CacheMatch match_of(VerifiedAnswer& r, double similarity, const char* type) {
    // Counted before the copy below, so the hit_count returned includes this hit. The higher count
    // also moves the record back in the order of eviction.
    r.hit_count += 1;
    r.last_hit = local_iso_now();
    CacheMatch m;
    m.prediction = r.prediction;
    m.confidence = r.confidence;
    m.index = r.index;
    m.similarity = similarity;
    m.source = r.source;
    m.hit_count = r.hit_count;
    m.match_type = type;
    return m;
}

// NaN stays NaN; the comparisons in lookup are then false, so a record with such a similarity is
// not chosen.
double unit(double x) { return std::isnan(x) ? x : std::clamp(x, 0.0, 1.0); }

}  // namespace

std::optional<CacheMatch> AccurateAnswerCache::lookup(const FeaturesIn& x_mlp, IdsIn* input_ids) {
    // A lookup writes too, since a hit changes the record's counters and touched_.
    std::unique_lock lk(mutex());
    using Result = std::optional<CacheMatch>;
    return or_fallback<Result>("[!] Cant search for Correct answer in cache due to: ", std::nullopt, [&]() -> Result {
        PipelinePtr p = require_pipeline("confidence_threshold");
        const double confidence_threshold = p->confidence_threshold();
        // A pipeline threshold of 0.5 or less is too low for the confidence test below, and
        // max_threshold stands in for it.
        const double t = confidence_threshold <= 0.5 ? max_threshold : confidence_threshold;
        // An empty cache returns before the query's measures are worked out.
        if (records_.empty()) return std::nullopt;

        // The query's own measures. Features that do not form an array leave
        // them at their fallbacks; the similarity path then reports the error.
        double qvr = std::numeric_limits<double>::quiet_NaN(), anisotropy = qvr;
        if (x_mlp.array.ok()) {
            qvr = p->qvr(x_mlp.array.get());
            anisotropy = p->anisotropy(x_mlp.array.get());
        }
        // The fallback also chooses the branch used below: a threshold of 0.7 gives 0.3 and the
        // modelling side, a threshold of 0.4 gives 0.6 and the environmental side.
        if (!std::isfinite(qvr)) qvr = 1.0 - confidence_threshold;
        if (!std::isfinite(anisotropy)) anisotropy = 0.15;

        if (input_ids) {
            // An exact match skips both the similarity and the confidence tests. Without a digest,
            // or when the index or the records do not know it, the search goes on below.
            if (auto h = digest(*input_ids)) {
                if (const std::string* key = hash_index_.find(*h))
                    if (VerifiedAnswer* r = records_.find(*key)) {
                        // The hit changes the record, so the next save has to include it.
                        touched_.insert(*key);
                        return match_of(*r, 1.0, "exact_ids");
                    }
            }
        }

        const NdArray q = flat_features(x_mlp.array.get());
        // The factors of the query may lower a record's similarity, never raise it.
        const double qvr_factor = unit(qvr), env_factor = unit(anisotropy);
        double best = 0.0;
        VerifiedAnswer* best_match = nullptr;
        const std::string* best_key = nullptr;
        Scan scan(*this);
        for (auto& [key, r] : records_) {
            const double mlp_sim = p->cosine_robust_similarity(q, r.x_mlp);
            // When either side has no ids, the sequences count as equal: a feature similarity of
            // 0.8 then gives (0.8 + 1) / 2 = 0.9.
            double seq_sim = 1.0;
            if (input_ids && r.input_ids) seq_sim = id_agreement(flatten(*input_ids), *r.input_ids);
            const double similarity = unit((mlp_sim + seq_sim) / 2.0);
            const double environmental = similarity * env_factor;
            const double modelling = similarity * qvr_factor;
            // The query's qvr decides which side applies, and at exactly 0.5 neither does.
            // Similarities 0.9 and 0.7 average 0.8; with qvr 0.3 the modelling score is 0.24, and
            // a record of confidence above 0.5 takes the lead if best is lower. Of equal scores
            // the first record wins.
            const bool by_modelling = modelling > best && qvr < 0.5 && r.confidence > 0.5;
            const bool by_environment = environmental > best && qvr > 0.5 && r.confidence > t;
            if (by_modelling || by_environment) {
                best = by_modelling ? modelling : environmental;
                // These pointers stay valid after the loop because scan is still alive and
                // records_ does not change.
                best_match = &r;
                best_key = &key;
            }
        }
        // best is the scaled score, not the plain similarity. The pointer test is still needed,
        // since a threshold of 0 or less would pass with no record chosen.
        if (best_match && best >= similarity_threshold) {
            touched_.insert(*best_key);
            return match_of(*best_match, best, "feature_similarity");
        }
        return std::nullopt;
    });
}

}  // namespace vk
