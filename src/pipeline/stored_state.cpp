// Reading the pipeline's stored prediction state back (stored_state.hpp).
#include "pipeline/stored_state.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/errors.hpp"
#include "core/pyjson.hpp"
#include "kernels/tfidf.hpp"
#include "models/mlp.hpp"

namespace vk::pipeline {

namespace {

using Tree = nlohmann::ordered_json;

// The inverse of hex_of: each pair of digits makes one byte, so "4f" gives 4 * 16 + 15 = 79. Only
// lower-case letters are accepted, which is the form hex_of writes. `what` is the member's name
// and serves the error texts only.
std::string bytes_of_hex(const Tree& t, const char* what) {
    if (!t.is_string()) throw TypeError(std::string(what) + " must be a text of hexadecimal digits");
    const std::string& h = t.get_ref<const std::string&>();
    // Without this test the halved size below would silently drop the last digit.
    if (h.size() % 2) throw ValueError(std::string(what) + " has an odd number of hexadecimal digits");
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw ValueError(std::string(what) + " holds a character that is no hexadecimal digit");
    };
    std::string out(h.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(digit(h[2 * i]) * 16 + digit(h[2 * i + 1]));
    return out;
}

// A label or class index as the state keeps it.
Value value_of(const Tree& t, const char* what) {
    if (t.is_null()) return Value(nullptr);
    if (t.is_boolean()) return Value(t.get<bool>());
    // Integers must be tested before the general number test, which is true for them as well;
    // otherwise class index 3 would come back as the floating-point 3.0.
    if (t.is_number_integer()) return Value(t.get<std::int64_t>());
    if (t.is_number()) return Value(t.get<double>());
    if (t.is_string()) return Value(t.get<std::string>());
    throw TypeError(std::string(what) + " holds a value that is no label or class index");
}

// Maps are kept as lists of pairs because a JSON object key can only be text, while a key here may
// also be a number, a boolean or null. The pairs keep the order of the list, and a repeated key is
// kept twice.
std::vector<std::pair<Value, Value>> pairs_of(const Tree& t, const char* what) {
    if (!t.is_array()) throw TypeError(std::string(what) + " must be a list of [key, value] pairs");
    std::vector<std::pair<Value, Value>> out;
    for (const Tree& kv : t) {
        if (!kv.is_array() || kv.size() != 2) throw ValueError(std::string(what) + " must be a list of [key, value] pairs");
        Value k = value_of(kv[0], what);
        out.emplace_back(std::move(k), value_of(kv[1], what));
    }
    return out;
}

std::shared_ptr<models::MLP> network_of(const Tree& t, const char* what) {
    return models::MLP::load_bytes(bytes_of_hex(t, what));
}

// Whether a text is valid UTF-8 as a strict decoder takes it (no lone
// surrogates, no overlong forms, nothing past U+10FFFF).
bool valid_utf8(const std::string& s) {
    // Read as unsigned, since a signed char would make bytes from 0x80 up negative and break the
    // range tests.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len;
        // The second byte is where the special cases show: four lead bytes narrow its range, and
        // later bytes use the full 0x80 to 0xBF.
        unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
        // Lead bytes that match no branch end in the final else: 0x80 to 0xBF only continue a
        // sequence, 0xC0 and 0xC1 could only start overlong forms, and those from 0xF5 up would
        // pass U+10FFFF.
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // A second byte below 0xA0 would spell a value under U+0800, which fits in two bytes.
            if (c == 0xE0) lo = 0xA0;
            // Surrogates start at U+D800, which would be ED A0 80, so the second byte must stop at
            // 0x9F.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // Below 0x90 the value would be under U+10000 and fit in three bytes.
            if (c == 0xF0) lo = 0x90;
            // F4 90 80 80 would be U+110000, the first value past the end of Unicode.
            if (c == 0xF4) hi = 0x8F;
        } else return false;
        // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
        // below inside the string.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char b = p[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

// Builds the members in a fixed order in an ordered tree, leaves out the optional parts that are
// not there, and cuts the outer braces off at the end. The threshold and the temperature are
// written without a presence test. The member names must match those read_stored_state looks up.
std::string stored_state_text(const StateParts& s) {
    Tree state = Tree::object();
    Tree vocab = Tree::object();
    bool words_ok = true;
    for (const auto& [word, id] : s.vocab) {
        if (!valid_utf8(word)) {
            words_ok = false;  // a word with lone surrogates: no JSON text
            break;
        }
        vocab[word] = id;
    }
    // One bad word leaves out the whole vocabulary, not just that word: restore_own_parts then
    // keeps the words the pipeline has instead of replacing them with part of a list.
    if (words_ok) state["vocab"] = std::move(vocab);
    // Three cases are kept apart: a size that was not set is not written, one set to nothing is
    // written as null, and otherwise the number is written. read_stored_state turns them back the
    // same way.
    if (s.vocab_size.set) state["vocab_size"] = s.vocab_size.present ? Tree(s.vocab_size.value) : Tree(nullptr);
    // The two lists go by position: the weight at index i belongs to the term at index i.
    if (!s.tfidf_terms.empty()) state["tfidf"] = Tree{{"terms", s.tfidf_terms}, {"idf", s.tfidf_idf}};
    if (s.dense_network) state["dense_network"] = hex_of(*s.dense_network);
    if (s.mlp) state["mlp"] = hex_of(*s.mlp);
    // The thresholds the calibration of unsure rows reads (the training gate
    // derives the first from the data it was given, so a later load would
    // derive another from its own call).
    state["confidence_threshold"] = s.confidence_threshold;
    state["temperature"] = s.temperature;
    if (s.reverse_map) state["reverse_map"] = *s.reverse_map;
    if (s.label_map) state["label_map"] = *s.label_map;
    // The recurrent model's label bins, which its set-up derived from the
    // training targets: without them a restored engine answers without bins.
    if (s.label_bins) state["label_bins"] = *s.label_bins;
    // The lessons of corrections, [[text, label], ...] in the order taught.
    if (!s.lessons.empty()) {
        Tree lessons = Tree::array();
        // A lesson without a JSON label is passed over; if that happens to all of them, an empty
        // list is still written, and reading it back clears the lessons.
        for (const auto& [text, label] : s.lessons)
            if (label) lessons.push_back(Tree::array({Tree(text), *label}));
        state["corrections"] = std::move(lessons);
    }
    // An object {"a": 1} leaves here as "a": 1, so the text needs its braces again before
    // read_stored_state can parse it.
    std::string text = pyjson::dumps(state);
    // The members alone: the store writes them after its own.
    return text.size() <= 2 ? std::string() : text.substr(1, text.size() - 2);
}

std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps the shifted value within 0 to 15; a negative char would index before
    // the digit table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Fills a local result member by member and returns it only at the end, so an exception on the way
// hands nothing to the caller. Members with names it does not look up are ignored. own_tfidf is
// only asked for its feature limit and is not changed.
StoredState read_stored_state(const std::string& object_text, const text::TfidfVectorizer* own_tfidf) {
    const Tree state = pyjson::loads(object_text);
    if (!state.is_object()) throw TypeError("the stored prediction state must be a JSON object");
    StoredState s;
    if (auto it = state.find("vocab"); it != state.end()) {
        if (!it->is_object()) throw TypeError("vocab must be an object of words and token ids");
        // Created before the loop, so an empty stored vocabulary counts as present and empties the
        // pipeline's own, unlike a missing one, which leaves it alone.
        s.vocab.emplace();
        for (auto w = it->begin(); w != it->end(); ++w) {
            if (!w.value().is_number_integer()) throw TypeError("vocab's token ids must be integers");
            s.vocab->emplace_back(w.key(), w.value().get<std::int64_t>());
        }
    }
    if (auto it = state.find("vocab_size"); it != state.end()) {
        // Null is kept as set but without a value, so restoring clears the size; a missing member
        // leaves the optional empty and the current size in place.
        if (it->is_null()) s.vocab_size = OptInt{false, true, 0};
        else if (it->is_number_integer()) s.vocab_size = OptInt{true, true, it->get<std::int64_t>()};
        else throw TypeError("vocab_size must be an integer or null");
    }
    if (auto it = state.find("tfidf"); it != state.end()) {
        if (!it->is_object() || !it->contains("terms") || !it->contains("idf"))
            throw TypeError("tfidf must be an object with terms and idf");
        std::vector<std::string> terms;
        std::vector<double> idf;
        for (const Tree& t : it->at("terms")) {
            if (!t.is_string()) throw TypeError("tfidf terms must be texts");
            terms.push_back(t.get<std::string>());
        }
        for (const Tree& w : it->at("idf")) {
            if (!w.is_number()) throw TypeError("tfidf idf weights must be numbers");
            idf.push_back(w.get<double>());
        }
        if (!own_tfidf) throw TypeError("the pipeline's tfidf is not the library's vectoriser; its stored state cannot be restored");
        // Restoring into a fresh vectoriser with the same feature limit means that terms or
        // weights it refuses cause an error here, while the pipeline's own is still untouched.
        s.tfidf = std::make_shared<text::TfidfVectorizer>(own_tfidf->max_features());
        s.tfidf->restore(std::move(terms), std::move(idf));
    }
    // The networks are decoded in full at this point, so damaged bytes are found before
    // restore_own_parts changes anything.
    if (auto it = state.find("dense_network"); it != state.end()) s.dense = network_of(*it, "dense_network");
    if (auto it = state.find("mlp"); it != state.end()) s.mlp = network_of(*it, "mlp");
    // A missing key gives nullopt, but a key that is there with null, text or an infinite number
    // is an error.
    auto finite = [&](const char* key) -> std::optional<double> {
        auto it = state.find(key);
        if (it == state.end()) return std::nullopt;
        if (!it->is_number() || !std::isfinite(it->get<double>())) throw TypeError(std::string(key) + " must be a finite number");
        return it->get<double>();
    };
    s.threshold = finite("confidence_threshold");
    s.temperature = finite("temperature");
    if (auto it = state.find("label_bins"); it != state.end()) {
        if (!it->is_array()) throw TypeError("label_bins must be a list of [label, low, high]");
        s.label_bins.emplace();
        for (const Tree& b : *it) {
            // The order of these tests matters: the size is checked before the elements are
            // indexed, and each type before its value is read.
            if (!b.is_array() || b.size() != 3 || !b[0].is_string() || !b[1].is_number() || !b[2].is_number() ||
                !std::isfinite(b[1].get<double>()) || !std::isfinite(b[2].get<double>()))
                throw TypeError("label_bins must be a list of [label, low, high]");
            s.label_bins->emplace_back(b[0].get<std::string>(), b[1].get<double>(), b[2].get<double>());
        }
    }
    if (auto it = state.find("reverse_map"); it != state.end()) s.reverse_map = pairs_of(*it, "reverse_map");
    if (auto it = state.find("label_map"); it != state.end()) s.label_map = pairs_of(*it, "label_map");
    if (auto it = state.find("corrections"); it != state.end()) {
        if (!it->is_array()) throw TypeError("corrections must be a list of [text, label]");
        s.lessons.emplace();
        for (const Tree& l : *it) {
            if (!l.is_array() || l.size() != 2 || !l[0].is_string())
                throw TypeError("corrections must be a list of [text, label]");
            // The label goes through value_of, so null, a boolean, a number or a text is accepted,
            // and a list or an object is refused.
            s.lessons->push_back({l[0].get<std::string>(), value_of(l[1], "corrections")});
        }
    }
    return s;
}

// Leaves the maps and label bins unset, for the caller to fill in before stored_state_text writes
// the result.
StateParts own_state_parts(const Pipeline& p,
                           const std::function<std::optional<nlohmann::ordered_json>(const Value&)>& label_json) {
    StateParts parts;
    parts.vocab = p.vocab->items();
    parts.vocab_size = p.settings.vocab_size.get();
    if (auto tf = p.parts.tfidf.model()) {
        // Both lists are copied under one shared lock, so that a refit cannot slip in between and
        // leave terms and weights of different fits.
        std::shared_lock lk(tf->mutex());
        parts.tfidf_terms = tf->terms();
        parts.tfidf_idf = tf->idf();
    }
    // Each output member is paired with its slot so both networks share one loop; an empty slot
    // leaves its member unset, and it is then not written.
    for (auto [bytes, slot] : {std::pair{&parts.dense_network, &p.parts.model3}, {&parts.mlp, &p.parts.mlp}})
        if (auto m = slot->model()) *bytes = m->save_bytes();
    parts.confidence_threshold = p.settings.confidence_threshold.get();
    parts.temperature = p.settings.temperature.get();
    // A label that cannot be expressed as JSON stays in the list as nullopt and is dropped when
    // the text is written.
    for (const Corrections::Lesson& l : p.corrections->lessons) parts.lessons.emplace_back(l.text, label_json(l.label));
    return parts;
}

// Empties parts of st as it goes: the lessons and the vocabulary are moved out, so st cannot be
// used for a second restore. The slots themselves are not changed; the caller has to install the
// networks returned here.
std::vector<std::pair<Slot<models::MLP>*, std::shared_ptr<models::MLP>>> restore_own_parts(Pipeline& p,
                                                                                          StoredState& st) {
    if (st.lessons) p.corrections->lessons = std::move(*st.lessons);
    // Called even when the state brought no lessons, and only after a new list is in place.
    p.corrections->learned();
    if (st.vocab) p.vocab->assign(std::move(*st.vocab));
    if (st.vocab_size) p.settings.vocab_size.set(*st.vocab_size);
    if (st.tfidf) {
        // Relies on the slot still holding a vectoriser: st.tfidf is only set when
        // read_stored_state was given one.
        auto own = p.parts.tfidf.model();
        // The existing object is refilled under its exclusive lock instead of being swapped, so
        // holders of a pointer to it see the restored terms.
        std::unique_lock lk(own->mutex());
        own->restore(st.tfidf->terms(), st.tfidf->idf());
    }
    std::vector<std::pair<Slot<models::MLP>*, std::shared_ptr<models::MLP>>> replaced;
    for (auto [slot, stored] : {std::pair{&p.parts.model3, st.dense}, {&p.parts.mlp, st.mlp}}) {
        if (!stored) continue;
        std::shared_ptr<models::MLP> live = slot->model();
        // The flag is read under a shared lock that ends with the lambda. It must be released
        // before the exclusive lock below, because a shared_mutex cannot be upgraded and the
        // thread would block itself. An empty slot counts as untrained.
        const bool trained = live && [&] {
            std::shared_lock lk(live->mutex());
            return live->trained_once;
        }();
        if (!trained) {
            replaced.emplace_back(slot, stored);
            continue;
        }
        // All fields are replaced under one exclusive lock, so a reader that takes the lock does
        // not see new layers beside the old learning rate.
        std::unique_lock lk(live->mutex());
        live->layers = stored->layers;
        live->lr = stored->lr;
        live->temp_QVR_sample = stored->temp_QVR_sample;
        live->temp_anisotropy_sample = stored->temp_anisotropy_sample;
        live->acc2 = stored->acc2;
    }
    // An absent threshold or temperature leaves the current setting as it is.
    if (st.threshold) p.settings.confidence_threshold.set(*st.threshold);
    if (st.temperature) p.settings.temperature.set(*st.temperature);
    return replaced;
}

}  // namespace vk::pipeline
