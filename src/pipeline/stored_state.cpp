// Reading the pipeline's stored prediction state back (stored_state.hpp).
#include "pipeline/stored_state.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/pyjson.hpp"
#include "kernels/tfidf.hpp"
#include "models/mlp.hpp"

namespace vk::pipeline {

namespace {

using Tree = nlohmann::ordered_json;

std::string bytes_of_hex(const Tree& t, const char* what) {
    if (!t.is_string()) throw TypeError(std::string(what) + " must be a text of hexadecimal digits");
    const std::string& h = t.get_ref<const std::string&>();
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
    if (t.is_number_integer()) return Value(t.get<std::int64_t>());
    if (t.is_number()) return Value(t.get<double>());
    if (t.is_string()) return Value(t.get<std::string>());
    throw TypeError(std::string(what) + " holds a value that is no label or class index");
}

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

}  // namespace

std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

StoredState read_stored_state(const std::string& object_text, const text::TfidfVectorizer* own_tfidf) {
    const Tree state = pyjson::loads(object_text);
    if (!state.is_object()) throw TypeError("the stored prediction state must be a JSON object");
    StoredState s;
    if (auto it = state.find("vocab"); it != state.end()) {
        if (!it->is_object()) throw TypeError("vocab must be an object of words and token ids");
        s.vocab.emplace();
        for (auto w = it->begin(); w != it->end(); ++w) {
            if (!w.value().is_number_integer()) throw TypeError("vocab's token ids must be integers");
            s.vocab->emplace_back(w.key(), w.value().get<std::int64_t>());
        }
    }
    if (auto it = state.find("vocab_size"); it != state.end()) {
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
        s.tfidf = std::make_shared<text::TfidfVectorizer>(own_tfidf->max_features());
        s.tfidf->restore(std::move(terms), std::move(idf));
    }
    if (auto it = state.find("dense_network"); it != state.end()) s.dense = network_of(*it, "dense_network");
    if (auto it = state.find("mlp"); it != state.end()) s.mlp = network_of(*it, "mlp");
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
            s.lessons->push_back({l[0].get<std::string>(), value_of(l[1], "corrections")});
        }
    }
    return s;
}

}  // namespace vk::pipeline
