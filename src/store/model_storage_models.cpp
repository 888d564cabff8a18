// The store's rows of whole models: the recurrent model's weight snapshot and
// the attention classifier's .npz archive (weight_storage), the verified-answer
// cache, the graph index and per-head memory snapshots, and binary snapshots
// and pipeline descriptions in model_storage.
//
// Every restore decodes the whole stored state and checks it against the live
// model (keys, shapes, numeric element types) before its first assignment, so
// a refused row changes nothing.
#include <chrono>
#include <ctime>

#include "core/console.hpp"
#include "core/fallback.hpp"
#include "core/pyfmt.hpp"
#include "core/pyjson.hpp"
#include "core/weight_store.hpp"
#include "kernels/hnsw.hpp"
#include "kernels/per_head_memory.hpp"
#include "models/lstm.hpp"
#include "models/lstm_engine.hpp"
#include "models/transformer.hpp"
#include "store/npz.hpp"
#include "store/readback.hpp"
#include "store/rows.hpp"

namespace vk::store {
using rows::handled;
using rows::Open;

namespace {

using Tree = nlohmann::ordered_json;

// The classifier's arrays in the archive's order.
constexpr const char* kArchiveKeys[17] = {"token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed",
                                          "W_k_fixed", "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale",
                                          "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias"};

// Slot k must be the member that kArchiveKeys[k] names: the save and the restore pair the two
// lists by position, so a change to one needs the same change in the other. The slots point at the
// classifier's shared pointers themselves, so writing through a slot replaces the array the
// classifier holds. Callers hold the classifier's mutex while they use them.
std::array<std::shared_ptr<NdArray>*, 17> archive_slots(Transformer& t) {
    return {&t.token_embedding, &t.pos_embedding, &t.W_q, &t.W_k, &t.W_v, &t.W_q_fixed, &t.W_k_fixed,
            &t.W_v_fixed, &t.W_o, &t.ffn1, &t.ffn2, &t.ln1_scale, &t.ln1_shift, &t.ln2_scale,
            &t.ln2_shift, &t.output, &t.output_bias};
}

// The local time as the host's datetime.isoformat() writes it.
std::string iso_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The remainder keeps just the part below one second; the whole seconds come from secs.
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // isoformat() leaves the fraction out when it is zero, so a time on a whole second ends after
    // the seconds.
    if (micros) {
        std::string digits = std::to_string(micros);
        // Zeros on the left keep the fraction at six digits: 4200 microseconds become ".004200",
        // where ".4200" would read as 0.42 seconds.
        out += "." + std::string(6 - digits.size(), '0') + digits;
    }
    return out;
}

// Describes doubles in place without copying them, so the buffer must outlive the view and must
// not change while the writer reads it.
pyjson::ArrayView view_of(const double* data, std::vector<std::ptrdiff_t> shape) {
    pyjson::ArrayView v;
    v.data = reinterpret_cast<const char*>(data);
    v.elem = pyjson::Elem::Float;
    v.itemsize = 8;
    v.strides.assign(shape.size(), 8);
    // Strides are in bytes and built from the last axis back, for rows stored one after another.
    // Shape {3, 4} starts as {8, 8}; at k = 1 the first becomes 8 * 4 = 32, the distance from one
    // row to the next.
    for (std::size_t k = shape.size(); k-- > 1;) v.strides[k - 1] = v.strides[k] * shape[k];
    v.shape = std::move(shape);
    return v;
}

// ---- the recurrent model's snapshot ----

// The engine, its network and the cell, locked in the models' own order.
std::vector<LockSet::Level> lstm_locks(const lstm::LSTMNetwork& net, const lstm::LSTMEngine& eng) {
    // The save and the restore both take their locks from this list, so the two lock in one order.
    return {{&eng}, {&net}, {net.cell.get()}};
}

// Writes the JSON object that restore_lstm reads back, so the keys of the two must agree. The
// shared locks are held until the text is complete, which keeps weights, statistics and quantiles
// from one state. The text must end with its closing brace, because save_weights inserts further
// members just before it.
std::string lstm_snapshot(lstm::LSTMNetwork& net, lstm::LSTMEngine& eng) {
    LockSet lk(lstm_locks(net, eng), LockSet::Shared);
    // Checked before anything is written: without quantiles the save ends here and no partial
    // snapshot exists.
    if (!eng.quantiles) throw AttributeError("'LSTMEngine' object has no attribute 'quantiles'");
    const lstm::LSTMCell& cell = *net.cell;
    pyjson::Writer w;
    w.begin_dict();
    w.key("lstm_W");
    w.array(view_of(cell.W.data(), {cell.W.rows(), cell.W.cols()}));
    w.key("lstm_b");
    w.array(view_of(cell.b.data(), {cell.b.size()}));
    w.key("Wy");
    // A network without an output matrix is stored as null, which restore_lstm reads as "no
    // matrix".
    if (net.Wy) w.array(view_of(net.Wy->data(), {net.Wy->rows(), net.Wy->cols()}));
    else w.null();
    w.key("by");
    w.array(view_of(net.by.data(), {net.by.size()}));
    // An unset statistic is written as null, not left out. What it becomes on loading depends on
    // the road; see stat in restore_lstm.
    for (auto [key, v] : {std::pair{"residual_mean", eng.residual_mean}, {"residual_std", eng.residual_std}}) {
        w.key(key);
        if (v) w.number(*v);
        else w.null();
    }
    w.key("quantiles");
    w.begin_dict();
    for (const auto& [level, range] : *eng.quantiles) {
        // JSON object keys are text, so a level such as 0.9 is stored under "0.9" and parsed back
        // with read_number.
        w.key(pyfmt::repr(level));
        w.begin_list();
        w.number(range.first);
        w.number(range.second);
        w.end_list();
    }
    w.end_dict();
    w.key("n_samples");
    w.integer(eng.n_samples);
    w.key("saved_at");
    w.string(iso_now());
    w.end_dict();
    return w.take();
}

// Booleans, null and numeric strings such as "1.5" are refused; integers are accepted and widened
// to double.
double number(const Tree& j, const std::string& what) {
    if (!j.is_number()) throw TypeError(what + " must be a number");
    return j.get<double>();
}

// An empty list gives an empty vector; comparing the length with the live model is left to the
// caller.
Vec vector_of(const Tree& j, const std::string& what) {
    if (!j.is_array()) throw TypeError(what + " must be a list of numbers");
    Vec v(static_cast<Eigen::Index>(j.size()));
    for (std::size_t i = 0; i < j.size(); ++i) v[static_cast<Eigen::Index>(i)] = number(j[i], what);
    return v;
}

// The first row sets the width and each row must match it: [[1, 2], [3]] has width 2 and fails at
// its second row. A first element that is no list sets width 0 and then fails the same check at
// row 0. An empty list gives a 0 by 0 matrix, which is left to the caller's shape check.
Mat matrix_of(const Tree& j, const std::string& what) {
    if (!j.is_array()) throw TypeError(what + " must be a list of rows");
    const std::size_t rows = j.size(), cols = rows ? (j[0].is_array() ? j[0].size() : 0) : 0;
    Mat m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    for (std::size_t r = 0; r < rows; ++r) {
        if (!j[r].is_array() || j[r].size() != cols) throw ValueError(what + " is not a rectangular list of rows");
        for (std::size_t c = 0; c < cols; ++c) m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = number(j[r][c], what);
    }
    return m;
}

std::string shape_text(Eigen::Index r, Eigen::Index c) { return pyfmt::shape({r, c}); }

// A snapshot's member, or null when it is absent (and, on the table road, when it is null).
const Tree* member(const Tree& snap, const char* key, bool null_is_absent) {
    // With null_is_absent false, a null member is returned as a node, so the caller can tell
    // "stored as null" from "not stored".
    auto it = snap.find(key);
    if (it == snap.end() || (null_is_absent && it->is_null())) return nullptr;
    return &*it;
}

// Decodes and checks a whole snapshot against the live network and engine,
// then assigns it; returns its saved_at text.
std::string restore_lstm(const Tree& snap, bool null_is_absent, lstm::LSTMNetwork& net, lstm::LSTMEngine& eng) {
    if (!snap.is_object()) throw TypeError("a weight snapshot must be a JSON object");
    // Held from the first shape check to the last assignment, so the shapes compared are still the
    // live ones when the values are copied in, and no reader that takes these locks sees half a
    // snapshot.
    LockSet lk(lstm_locks(net, eng), LockSet::Exclusive);
    // Only a missing key is a KeyError here. A key stored as null comes back as a node and then
    // fails in matrix_of or vector_of with a TypeError.
    auto required = [&](const char* key) -> const Tree& {
        const Tree* m = member(snap, key, false);
        if (!m) throw KeyError(std::string("'") + key + "'");
        return *m;
    };
    lstm::LSTMCell& cell = *net.cell;
    Mat W = matrix_of(required("lstm_W"), "lstm_W");
    if (W.rows() != cell.W.rows() || W.cols() != cell.W.cols())
        throw ValueError("lstm_W has shape " + shape_text(W.rows(), W.cols()) + ", the cell's W has " +
                         shape_text(cell.W.rows(), cell.W.cols()));
    Vec b = vector_of(required("lstm_b"), "lstm_b");
    if (b.size() != cell.b.size())
        throw ValueError("lstm_b has " + std::to_string(b.size()) + " values, the cell's b " + std::to_string(cell.b.size()));
    Vec by = vector_of(required("by"), "by");
    if (by.size() != net.by.size())
        throw ValueError("by has " + std::to_string(by.size()) + " values, the network's " + std::to_string(net.by.size()));
    std::shared_ptr<Mat> Wy;
    // A missing, null or empty Wy is accepted and leaves the pointer null, so the assignment below
    // removes the network's output matrix.
    if (const Tree* m = member(snap, "Wy", false); m && m->is_array() && !m->empty()) {
        Wy = std::make_shared<Mat>(matrix_of(*m, "Wy"));
        // The output matrix needs one row per value of by and a quarter of the rows of the cell's
        // W as columns: a W of 256 rows asks for 64 columns. by has already been matched to the
        // network, so its size can serve here.
        if (Wy->rows() != by.size() || Wy->cols() != cell.W.rows() / 4)
            throw ValueError("Wy has shape " + shape_text(Wy->rows(), Wy->cols()) + ", the network's head needs " +
                             shape_text(by.size(), cell.W.rows() / 4));
    }
    // Three outcomes: a missing member gives the default, a null gives an unset value, a number
    // gives itself. On the table road null counts as missing, so a residual_mean saved while unset
    // comes back as 0.0 there, but stays unset when the module answered.
    auto stat = [&](const char* key, double absent) -> std::optional<double> {
        const Tree* m = member(snap, key, null_is_absent);
        if (!m) return absent;
        if (m->is_null()) return std::nullopt;
        return number(*m, key);
    };
    const std::optional<double> mean = stat("residual_mean", 0.0), sd = stat("residual_std", 1.0);
    // Starts from the engine's live count, so a snapshot without n_samples leaves it as it is. A
    // stored count must be an integer of at least 1; 3.0 is refused because JSON holds it as a
    // floating number.
    std::int64_t n_samples = eng.n_samples;
    if (const Tree* m = member(snap, "n_samples", null_is_absent)) {
        if (!m->is_number_integer() || m->get<std::int64_t>() < 1) throw ValueError("n_samples must be a positive integer");
        n_samples = m->get<std::int64_t>();
    }
    // Without a stored member q stays empty, and the engine then gets an empty set of ranges, not
    // an unset one, so a later lstm_snapshot still passes its quantiles check.
    lstm::Quantiles q;
    if (const Tree* m = member(snap, "quantiles", null_is_absent)) {
        if (!m->is_object()) throw TypeError("quantiles must be an object of interval levels");
        for (auto it = m->begin(); it != m->end(); ++it) {
            // The key is the text that lstm_snapshot wrote for the level. "0.9" becomes 0.9 again,
            // and a key that is no number refuses the whole snapshot.
            auto level = readback::read_number(it.key());
            if (!level) throw ValueError("could not convert string to float: " + pyfmt::repr(std::string_view(it.key())));
            const Tree& pair = it.value();
            if (!pair.is_array() || pair.size() != 2) throw ValueError("a quantile range must hold two numbers");
            q.push_back({*level, {number(pair[0], "a quantile bound"), number(pair[1], "a quantile bound")}});
        }
    }
    // Used for the printed line only, so a missing or null time is no error and a value that is no
    // string is shown as its JSON text.
    std::string saved_at = "unknown";
    if (const Tree* m = member(snap, "saved_at", true)) saved_at = m->is_string() ? m->get<std::string>() : m->dump();
    // Everything decoded and checked: assign.
    // Copied into the buffers the models have (of the same shapes): numpy views
    // of them stay valid and show the loaded values.
    cell.W = W;
    cell.b = b;
    // The output matrix is replaced by pointer, unlike W, b and by, since either side may have
    // none. A holder of the former matrix keeps the former values.
    net.Wy = std::move(Wy);
    net.by = by;
    eng.residual_mean = mean;
    eng.residual_std = sd;
    eng.n_samples = n_samples;
    eng.quantiles = std::move(q);
    return saved_at;
}

// ---- the classifier's archive ----

std::string transformer_archive(const std::shared_ptr<Transformer>& t) {
    if (!t) throw AttributeError("'NoneType' object has no attribute 'token_embedding'");
    npz::Archive a;
    {
        // One shared lock covers the reading of all 17 arrays, so the archive is of a single
        // state. The archive's bytes are put together after the lock is released, which keeps
        // writers waiting for a shorter time.
        std::shared_lock lk(t->mutex());
        auto slots = archive_slots(*t);
        for (int k = 0; k < 17; ++k) a.emplace_back(kArchiveKeys[k], npz::from(**slots[k]));
    }
    return npz::write(a);
}

// Checks every array of the archive against the classifier, then assigns all.
void restore_transformer(const std::shared_ptr<Transformer>& t, const npz::Archive& a) {
    if (!t) throw AttributeError("'NoneType' object has no attribute 'token_embedding'");
    // Exclusive across both loops: the shapes checked in the first are still valid when the second
    // assigns.
    std::unique_lock lk(t->mutex());
    auto slots = archive_slots(*t);
    // Converted arrays wait here until the last one has passed, so a failure at array 16 leaves
    // the first 16 of the classifier untouched.
    std::array<NdArray, 17> values;
    for (int k = 0; k < 17; ++k) {
        const std::string key = kArchiveKeys[k];
        // Found by name, so the order of the archive's entries does not matter and extra entries
        // are ignored.
        auto it = std::find_if(a.begin(), a.end(), [&](const auto& m) { return m.first == key; });
        if (it == a.end()) throw KeyError(key + " is not a file in the archive");
        const npz::Array& arr = it->second;
        const auto& want = (*slots[k])->shape;
        std::vector<std::ptrdiff_t> got(arr.shape.begin(), arr.shape.end());
        // The token table may hold another number of rows (a vocabulary that grew).
        const bool fits = k == 0 ? got.size() == 2 && got[1] == want[1] : got == want;
        // With a live token table of 5000 by 64, a stored 6000 by 64 fits and a 6000 by 128 does
        // not. The other 16 arrays must match in each dimension.
        if (!fits)
            throw ValueError(key + " has shape " + pyfmt::shape(got) + " in the archive, the classifier's is " +
                             pyfmt::shape(want));
        // The conversion can refuse an element type, so it belongs in this checking loop and not
        // in the assigning one.
        values[static_cast<std::size_t>(k)] = npz::to_f64(arr);
    }
    // Each slot gets a new array and the old buffers are not written to, so code that still holds
    // an old pointer keeps reading the old values.
    for (int k = 0; k < 17; ++k) *slots[k] = std::make_shared<NdArray>(std::move(values[static_cast<std::size_t>(k)]));
}

// Hands a save to the optional weight-storage module: true when it took it.
// Prints the module's line, or the line of the fallback to SQLite.
bool module_save(const char* op, const std::vector<wstore::Arg>& args, const std::string& what) {
    // False asks the caller to store the same data with SQLite. An error that handled() does not
    // accept passes through, so it does not lead to a fallback.
    try {
        wstore::call(op, args);
        io::print("[||] " + what + " saved through the kelmvarn weight-storage module");
        return true;
    } catch (const std::exception& e) {
        if (!handled(e)) throw;
        io::print("[!] kelmvarn could not save the " + what + ", falling back to SQLite: " + e.what());
        return false;
    }
}

// A column that holds a blob or NULL is refused before the JSON parser sees it. load_snapshot_row
// calls this inside its reporter, so the refusal is printed, not thrown to the caller.
std::string cell_text(const sql::Cell& c, const char* what) {
    if (c.kind != sql::Cell::Kind::Text) throw TypeError(std::string(what) + " is not JSON text");
    return c.text;
}

}  // namespace

// The returned pointer is the operation's own share: the pipeline stays alive until the operation
// ends, even if set_pipeline replaces it meanwhile. The attribute name only shapes the message, as
// the host words it for None.
PipelinePtr ModelStorage::require_pipeline(const char* attr) const {
    PipelinePtr p = pipeline();
    if (!p) throw AttributeError(std::string("'NoneType' object has no attribute '") + attr + "'");
    return p;
}

// ---------------------------------------------------------------- weights

void ModelStorage::save_weights(const Arg& name, const Arg& model_type) {
    // Errors from here to the snapshot, such as a missing network or engine, reach the caller.
    // Those of the SQLite save further down are reported as a printed line.
    Open c(get_database_path());
    PipelinePtr p = require_pipeline("network_model");
    auto net = p->network_model();
    if (!net) throw AttributeError("'NoneType' object has no attribute 'cell'");
    auto eng = p->lstm_engine();
    if (!eng) throw AttributeError("'NoneType' object has no attribute 'residual_mean'");
    // Taken before any transaction begins, so the model's locks and the database's write lock are
    // not held together.
    std::string snapshot = lstm_snapshot(*net, *eng);
    // What predictions need besides the weights (vocabulary, vectoriser, dense
    // networks, label maps) joins the snapshot as further members, so that a
    // later process restores the pipeline as it answered.
    or_report("[!] Cant store the prediction state: ", [&] {
        const std::string members = p->prediction_state();
        // The snapshot's last character is its closing brace, so the members go in just before it:
        // {"n_samples": 5} with the members "vocab": {} becomes {"n_samples": 5, "vocab": {}}. The
        // members must therefore come as comma-separated pairs without braces of their own.
        if (!members.empty()) snapshot.insert(snapshot.size() - 1, ", " + members);
    });
    if (wstore::available()) {
        if (module_save("save_lstm_weights", {Value(path()), name.value, Value(snapshot)}, "recurrent model weights"))
            return;
    } else {
        io::print("[=] kelmvarn weight-storage module unavailable, saving the weights with SQLite");
    }
    or_report("[-] Cant save Weights due to: ", [&] {
        // The classifier's archive joins the snapshot's transaction: a save is whole or absent.
        std::optional<std::string> archive;
        // A failing archive must not cost the recurrent weights: its error is kept here, the
        // snapshot row is committed, and the error is thrown again afterwards so that it is still
        // reported.
        std::exception_ptr archive_error;
        try {
            archive = transformer_archive(p->model2());
        } catch (const std::exception& e) {
            if (!handled(e)) throw;
            archive_error = std::current_exception();
        }
        if (archive && wstore::available()) {
            // Once the module has the archive, the reset keeps the transaction below from storing
            // it a second time. If the module refuses, the archive stays set and goes to SQLite.
            if (module_save("save_transformer_weights", {Value(path()), name.value, wstore::Bytes{*archive}},
                            "transformer weights"))
                archive.reset();
        } else if (archive) {
            io::print("[=] kelmvarn weight-storage module unavailable, saving the transformer weights with SQLite");
        }
        {
            // Snapshot and archive share one table and one name; the row filters keep them apart,
            // and the load queries use the same two filters. The inner block closes the
            // transaction before anything is printed.
            sql::Transaction tx(c);
            rows::insert_active(c, "weight_storage", {{"model_type", model_type.param}, {"weights", sql::Param::text_of(snapshot)}},
                                name.param, rows::kSnapshotRows);
            if (archive)
                rows::insert_active(c, "weight_storage",
                                    {{"model_type", sql::Param::str("transformer")}, {"weights", sql::Param::blob_of(*archive)}},
                                    name.param, rows::kArchiveRows);
            tx.commit();
        }
        if (archive) io::print("[||] Transformer weights saved!");
        // Thrown only after the commit, so the snapshot row stays, and the line that says all
        // weights were saved is skipped.
        if (archive_error) std::rethrow_exception(archive_error);
        io::print("[||] All Weights dictionary saved!");
    });
}

// None can mean that no row exists or that a handled error was printed. Callers treat both as
// nothing stored.
Value ModelStorage::load_weights_row(const Arg& name, const Decode& decode) {
    return or_fallback<Value>("[!] Error handling Weight dict: ", Value(), [&] {
        return rows::read_newest(get_database_path(),
                                 std::string("SELECT weights FROM weight_storage WHERE memory_name = ? AND is_active = 1") +
                                     rows::kSnapshotRows + " ORDER BY id DESC LIMIT 1",
                                 name, decode);
    });
}

// None is also the answer when a snapshot was found but could not be restored; that failure shows
// only in the printed report.
Value ModelStorage::load_weights(const Arg& name) {
    // The table road: the snapshot's text, after a check that it is JSON.
    auto from_table = [&] {
        Value v = load_weights_row(name, [](const Value& payload) {
            const std::string* t = payload.text();
            if (!t) throw TypeError("the JSON object must be str, bytes or bytearray, not " + payload.kind());
            // The parsed result is dropped. The call is there to throw on damaged text, which
            // load_weights_row then reports and turns into None.
            pyjson::loads(*t);
            return payload;
        });
        if (v.is_none()) io::print("[-] No Saved Weight found: " + name.text);
        return v;
    };
    Value snap;
    bool from_module = false;
    if (wstore::available()) {
        try {
            // Only a thrown error leads to the table. An empty answer from the module counts as
            // "nothing saved" and ends the load below.
            snap = wstore::call("load_lstm_weights", {Value(path()), name.value});
            io::print("[+] Recurrent model weights loaded through the kelmvarn weight-storage module");
            from_module = true;
        } catch (const std::exception& e) {
            if (!handled(e)) throw;
            // from_module stays false here, so the text is restored by the table's rule that null
            // means absent.
            snap = from_table();
            io::print(std::string("[=] Loading the recurrent model weights failed: ") + e.what() +
                      " (SQLite is used as the fallback)");
        }
    } else {
        snap = from_table();
    }
    if (!wstore::truth(snap)) {
        io::print("[=] No saved weights for " + name.text);
        return Value(false);
    }
    or_report("[!] Cant load any Weights due to: ", [&] {
        const Tree tree = pyjson::loads(wstore::json(snap));
        PipelinePtr p = require_pipeline("network_model");
        auto net = p->network_model();
        if (!net) throw AttributeError("'NoneType' object has no attribute 'cell'");
        auto eng = p->lstm_engine();
        if (!eng) throw AttributeError("'NoneType' object has no attribute 'residual_mean'");
        // The order matters: restore_lstm throws on a snapshot that does not fit, and then neither
        // the prediction state nor the classifier is touched.
        const std::string saved_at = restore_lstm(tree, !from_module, *net, *eng);
        // A snapshot saved without prediction state has none of these members, and the pipeline
        // then keeps the vocabulary and label maps it has.
        if (tree.is_object() && (tree.contains("dense_network") || tree.contains("tfidf") || tree.contains("vocab") ||
                                 tree.contains("mlp") || tree.contains("reverse_map") || tree.contains("label_map")))
            p->restore_prediction_state(pyjson::dumps(tree));
        // Reports its own failures and returns false, so the recurrent weights restored above stay
        // loaded even when the classifier's archive is missing or refused.
        const bool loaded = load_transformer_weights(name);
        io::print(std::string("[=] Transformer weights loaded: ") + (loaded ? "True" : "False"));
        if (loaded) io::print("[=] All Weights loaded for " + name.text + "  (saved at " + saved_at + ")");
    }, Report::PrintTraceback);
    return Value();
}

// Reads the stored state without touching the live pipeline. Labels are appended to taught without
// clearing it, and they are added even when the result is nullopt.
std::optional<std::vector<std::string>> ModelStorage::stored_classes(const Arg& name, std::vector<std::string>* taught) {
    Value snap;
    if (wstore::available()) {
        try {
            snap = wstore::call("load_lstm_weights", {Value(path()), name.value});
        } catch (const std::exception& e) {
            if (!handled(e)) throw;
        }
    }
    // Here the table is asked both after a module error and after an empty module answer, unlike
    // in load_weights. The payload is passed on as it is because it is parsed just below.
    if (!wstore::truth(snap)) snap = load_weights_row(name, [](const Value& payload) { return payload; });
    if (!wstore::truth(snap)) return std::nullopt;
    Tree tree;
    try {
        tree = pyjson::loads(wstore::json(snap));
    } catch (const std::exception& e) {
        if (!handled(e)) throw;
        return std::nullopt;  // a damaged snapshot: the load reports it
    }
    // A label that is no string is named by its JSON text, so the number 3 becomes "3".
    auto text = [](const Tree& t) { return t.is_string() ? t.get<std::string>() : pyjson::dumps(t); };
    if (taught && tree.is_object())
        if (auto it = tree.find("corrections"); it != tree.end() && it->is_array())
            for (const Tree& l : *it)
                if (l.is_array() && l.size() == 2) taught->push_back(text(l[1]));
    // Both maps are stored as lists of pairs, with the name on opposite sides: [0, "cat"] in
    // reverse_map is read at position 1, ["cat", 0] in label_map at position 0. The first map that
    // yields a name wins, and names keep their stored order.
    for (auto [key, at] : {std::pair{"reverse_map", 1}, {"label_map", 0}}) {
        auto it = tree.is_object() ? tree.find(key) : tree.end();
        if (!tree.is_object() || it == tree.end() || !it->is_array() || it->empty()) continue;
        std::vector<std::string> names;
        for (const Tree& kv : *it)
            if (kv.is_array() && kv.size() == 2) names.push_back(text(kv[static_cast<std::size_t>(at)]));
        // A map whose entries are all malformed yields no names, and the loop goes on to the next
        // map.
        if (!names.empty()) return names;
    }
    return std::nullopt;
}

void ModelStorage::save_transformer_weights(const Arg& name) {
    PipelinePtr p = require_pipeline("model2");
    std::shared_ptr<Transformer> t = p->model2();
    Open c(get_database_path());
    // Built outside the reporter, so a missing classifier throws to the caller here, whereas
    // save_weights commits its snapshot first and then reports the error.
    const std::string archive = transformer_archive(t);
    if (wstore::available()) {
        // When the module refuses, control falls through to the SQLite save below with the same
        // bytes.
        if (module_save("save_transformer_weights", {Value(path()), name.value, wstore::Bytes{archive}},
                        "transformer weights"))
            return;
    } else {
        io::print("[=] kelmvarn weight-storage module unavailable, saving the transformer weights with SQLite");
    }
    or_report("[!] Transformer weight save failed: ", [&] {
        {
            sql::Transaction tx(c);
            rows::insert_active(c, "weight_storage",
                                {{"model_type", sql::Param::str("transformer")}, {"weights", sql::Param::blob_of(archive)}},
                                name.param, rows::kArchiveRows);
            tx.commit();
        }
        io::print("[||] Transformer weights saved!");
    });
}

bool ModelStorage::load_transformer_weights(const Arg& name) {
    Open c(get_database_path());
    return or_fallback("[!] Transformer weight load failed: ", false, [&] {
        std::optional<npz::Archive> archive;
        if (wstore::available()) {
            try {
                Value answer = wstore::call("load_transformer_weights", {Value(path()), name.value});
                // archive is set only once the answer has been decoded, so a module answer that is
                // not a readable archive leads to the table just like a failed call.
                archive = npz::read(wstore::bytes(answer));
                io::print("[+] Transformer weight data loaded through the kelmvarn weight-storage module");
            } catch (const std::exception& e) {
                if (!handled(e)) throw;
                io::print(std::string("[=] Loading the transformer weights failed: ") + e.what() +
                          " (SQLite will handle the weights)");
            }
        }
        if (!archive) {
            sql::Statement st(c, std::string("SELECT weights FROM weight_storage WHERE memory_name = ? AND is_active = 1") +
                                     rows::kArchiveRows + " ORDER BY id DESC LIMIT 1");
            st.bind(1, name.param);
            auto row = st.first();
            // No stored archive is an ordinary result: its own line is printed and false is
            // returned without the failure message.
            if (!row) {
                io::print("[=] No saved transformer weights for " + name.text);
                return false;
            }
            // The blob's raw bytes are carried in the cell's text member.
            archive = npz::read((*row)[0].text);
        }
        // A missing classifier or an array that does not fit throws here; the fallback prints the
        // reason and returns false, with the classifier's arrays as they were.
        restore_transformer(require_pipeline("model2")->model2(), *archive);
        io::print("[||] Transformer weights loaded!");
        return true;
    });
}

// ---------------------------------------------------------------- the verified-answer cache

// Its rows are written and read in cache_rows.cpp.

// ---------------------------------------------------------------- graph index and per-head memory

namespace {

// The lock covers only the reading of the pointer. The returned share keeps the memory alive
// afterwards, so callers work on it without holding the classifier's mutex.
std::shared_ptr<PerHeadMemory> classifier_memory(const std::shared_ptr<Transformer>& t) {
    if (!t) throw AttributeError("'NoneType' object has no attribute 'memory'");
    std::shared_lock lk(t->mutex());
    if (!t->memory) throw AttributeError("'NoneType' object has no attribute 'hnsw_arch'");
    return t->memory;
}

// The snapshot a save writes: to_dict's tree as JSON text.
template <class Snapshot> std::string snapshot_text(const Snapshot& s) { return pyjson::dumps(to_json(s)); }

// Files a snapshot's JSON text as the new active row of its table.
void save_snapshot_row(sql::Connection& c, const char* table, const Arg& name, const Arg& model_type,
                       const std::string& text, const char* fail_prefix, const char* done_line) {
    // The transaction ends in the inner block, before the success line is printed, so a failed
    // commit is reported and is not announced as saved.
    or_report(fail_prefix, [&] {
        {
            sql::Transaction tx(c);
            rows::insert_active(c, table, {{"model_type", model_type.param}, {"weights", sql::Param::text_of(text)}},
                                name.param);
            tx.commit();
        }
        io::print(done_line);
    });
}

}  // namespace

void ModelStorage::save_hnsw_memory(const Arg& name, const Arg& model_type) {
    Open c(get_database_path());
    // The snapshot text is an argument and so is complete before save_snapshot_row starts. A
    // missing pipeline, classifier or memory therefore throws to the caller, while a database
    // error is printed.
    save_snapshot_row(c, "hnsw_weight_storage", name, model_type,
                      snapshot_text(classifier_memory(require_pipeline("model2")->model2())->hnsw_arch()->to_dict()),
                      "[-] Cant save Weights due to: ", "[||] All HNSW Setup dictionary saved!");
}

void ModelStorage::save_memory_head(const Arg& name, const Arg& model_type) {
    Open c(get_database_path());
    // As in save_hnsw_memory, the memory is turned into text before the reporter and the
    // transaction begin, so errors in making it reach the caller.
    save_snapshot_row(c, "head_memory_storage", name, model_type,
                      snapshot_text(classifier_memory(require_pipeline("model2")->model2())->to_dict()),
                      "[-] Cant save Memory heads due to: ", "[||] All kNN-Memory heads dictionary saved!");
}

// The shared road of both loads. It returns False when no active row exists and None otherwise,
// also when restore threw and the error was printed.
Value ModelStorage::load_snapshot_row(const char* table, const Arg& name, const char* found_line,
                                      const std::function<void(const std::string& text)>& restore) {
    auto cell = rows::newest_cell(get_database_path(),
                                  std::string("SELECT weights FROM ") + table +
                                      " WHERE memory_name = ? AND is_active = 1 ORDER BY id DESC LIMIT 1",
                                  name);
    if (!cell) {
        io::print("[=] No saved weights for " + name.text);
        return Value(false);
    }
    // Printed before the row is decoded, so this line can be followed by a failure report.
    io::print(found_line);
    or_report("[!] Cant load any Weights due to: ", [&] { restore(cell_text(*cell, "the stored snapshot")); },
              Report::PrintTraceback);
    return Value();
}

Value ModelStorage::load_hnsw_setup(const Arg& name) {
    return load_snapshot_row("hnsw_weight_storage", name, "[+] HNSW Setup memory is found!", [&](const std::string& text) {
        const HNSWSnapshot s = hnsw_snapshot_from_json(pyjson::loads_unordered(text));
        const std::shared_ptr<HNSW> arch = classifier_memory(require_pipeline("model2")->model2())->hnsw_arch();
        // Both sizes must match before restore runs: a graph saved with dim 64 and M 16 is refused
        // by a classifier whose index has dim 64 and M 32, and the live index stays as it was.
        if (s.dim != arch->dim() || s.M != arch->M())
            throw ValueError("the saved graph index (dim " + std::to_string(s.dim) + ", M " + std::to_string(s.M) +
                             ") does not fit the classifier's (dim " + std::to_string(arch->dim()) + ", M " +
                             std::to_string(arch->M()) + ")");
        arch->restore(s);
        io::print("[+] All HNSW Setups are loaded!");
    });
}

Value ModelStorage::load_head_memory_setup(const Arg& name) {
    return load_snapshot_row("head_memory_storage", name, "[+] Memory head setup is found!", [&](const std::string& text) {
        const PerHeadMemorySnapshot s = per_head_memory_snapshot_from_json(pyjson::loads_unordered(text));
        std::shared_ptr<Transformer> t = require_pipeline("model2")->model2();
        std::shared_ptr<PerHeadMemory> memory = classifier_memory(t);
        // Heads and head size are compared one by one, not by their product: 8 heads of 64 do not
        // fit 4 heads of 128, though both make 512.
        if (s.n_heads != t->n_heads || s.head_dim != t->head_dim)
            throw ValueError("the saved memory (" + std::to_string(s.n_heads) + " heads of " + std::to_string(s.head_dim) +
                             ") does not fit the classifier's (" + std::to_string(t->n_heads) + " heads of " +
                             std::to_string(t->head_dim) + ")");
        memory->restore(s);
        io::print("[+] All Per-Head Memory Setups are loaded!");
    });
}

// ---------------------------------------------------------------- binary snapshots and pipeline descriptions

std::optional<std::int64_t> ModelStorage::save_model_binary(const Arg& name, const Encode& bytes, const Arg& model_type) {
    using Id = std::optional<std::int64_t>;
    // The encoding runs inside the fallback too, so a handled error from it is logged and gives
    // nullopt, the same as a failed write.
    return or_fallback<Id>("[-] Error handling: ", std::nullopt, [&]() -> Id {
        Open c(path());
        // Encoded before the transaction opens, so a slow encoder does not hold the database's
        // write lock.
        const std::string b = bytes();
        std::int64_t id;
        {
            sql::Transaction tx(c);
            id = rows::insert_active(c, "model_storage", {{"model_type", model_type.param}, {"model_binary", sql::Param::blob_of(b)}},
                                     name.param, rows::kBinaryRows);
            tx.commit();
        }
        io::print("✅ Memory '" + name.text + "' saved as binary (ID: " + std::to_string(id) + ")");
        return id;
    }, Report::LogError);
}

// The decoder runs outside any handler, so its errors reach the caller. None is returned without
// calling it when no active row exists.
Value ModelStorage::load_model_binary(const Arg& name, const Decode& decode) {
    auto cell = rows::newest_cell(path(),
                                  std::string("SELECT model_binary FROM model_storage WHERE memory_name = ? AND is_active = 1") +
                                      rows::kBinaryRows + " ORDER BY id DESC LIMIT 1",
                                  name);
    if (!cell) return Value();
    return decode(Value(cell->text));
}

// Nothing is caught here, unlike in save_model_binary: an encoding or database error reaches the
// caller, so a returned id means the row was committed.
std::int64_t ModelStorage::save_complete_pipeline(const Arg& name, const Encode& data, const Encode& metadata) {
    Open c(path());
    // Both texts are ready before the transaction begins, so a failure in either leaves the table
    // unchanged.
    const std::string text = data(), meta = metadata();
    std::int64_t id;
    {
        sql::Transaction tx(c);
        // Pipeline descriptions share model_storage with the binary snapshots. The fixed type and
        // the kPipelineRows filter mark them off from the rows that load_model_binary reads.
        id = rows::insert_active(c, "model_storage",
                                 {{"model_type", sql::Param::str("pipeline")}, {"model_data", sql::Param::text_of(text)},
                                  {"metadata", sql::Param::str(meta)}},
                                 name.param, rows::kPipelineRows);
        tx.commit();
    }
    io::print("✅ Integrated pipeline '" + name.text + "' saved");
    return id;
}

}  // namespace vk::store
