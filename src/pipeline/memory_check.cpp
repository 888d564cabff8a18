// The prediction memory's check (is_memory_corrupted with its normalisation
// and its tuple, list and dictionary validators) and the restore at
// construction that keeps, repairs or resets the stored memory by the
// verdict. The memory holds the host's own values (arrays, tuples, texts,
// numbers), reached through the memory port and read as the host gives them,
// without copying arrays.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/console.hpp"
#include "core/number_text.hpp"
#include "pipeline/memory_port.hpp"

namespace vk::pipeline {

namespace {

using Kind = MemoryPort::Kind;

MemoryCheck ok(std::string reason) { return {false, std::move(reason), std::nullopt}; }
// The fix is advice for display; restore_stored_memory decides by the reason alone.
MemoryCheck bad(std::string reason, std::string fix) { return {true, std::move(reason), std::move(fix)}; }

bool list_or_tuple(Kind k) { return k == Kind::list || k == Kind::tuple; }
bool host_number(Kind k) { return k == Kind::boolean || k == Kind::integer || k == Kind::real; }

// The number of code points of a UTF-8 text (lone surrogates count as one).
std::int64_t code_points(const std::string& s) {
    std::int64_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "aé", three bytes long,
    // counts as 2.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

MemoryCheck scalar_verdict(MemoryPort& port, const MemoryItem& v) {
    const double d = port.to_double(v);
    // Both ends are valid. NaN fails both comparisons and is reported as out of range.
    if (d >= 0.0 && d <= 1.0) return ok("Valid scalar probability");
    return bad("Scalar value " + port.text(v) + " out of [0,1] range", "Clear and reinitialize");
}

// Words the verdict for memory that normalise_memory refused: a list of the wrong length or a
// plain number. It is given the memory as stored, so the type named is the stored one.
MemoryCheck unusable(MemoryPort& port, const MemoryItem& memory) {
    if (port.kind(memory) == Kind::list) {
        const std::int64_t c = port.class_count();
        return bad("Hybrid feature list (length " + std::to_string(port.length(memory)) + ", expected " +
                       std::to_string(c) + ") stored as memory",
                   "Clear memory and retrain");
    }
    return bad("Unexpected memory type: " + port.type_name(memory), "Clear and reinitialize memory");
}

}  // namespace

// ---- the tuple check -------------------------------------------------------------------------

MemoryCheck check_tuple(MemoryPort& port, const MemoryItem& t) {
    // Reads the leading items in order and returns at the first fault, so the reason names the
    // lowest bad position. An empty tuple gets the same answer as one of a single element.
    const std::size_t n = port.length(t);
    if (n < 2) return bad("Single-element tuple — likely wrapping error", "Unwrap or clear entry");
    const std::string fix = "Clear this memory entry";
    // Only the first four items are inspected; a None at position 4 or later goes unnoticed.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) {
        const MemoryItem item = port.at(t, i);
        const std::string at = std::to_string(i);
        const Kind k = port.kind(item);
        if (k == Kind::none) return bad("Tuple contains None at position " + at, fix);
        if (k == Kind::text) {
            const std::string text = port.text(item);
            const std::int64_t len = code_points(text);
            if (len == 0) return bad("Tuple contains empty string at position " + at, fix);
            std::size_t ctrl = 0;
            // The bytes must be unsigned: as signed char, the bytes of non-ASCII letters would be
            // negative and count as control characters.
            for (unsigned char ch : text)
                if (ch < 32 && ch != '\n' && ch != '\t' && ch != '\r') ++ctrl;
            if (ctrl > 0)
                return bad("Tuple string at position " + at + " contains " + std::to_string(ctrl) +
                               " non-printable characters",
                           fix);
            // The limit is in code points, not bytes, so 2000 accented letters still pass and 2001
            // do not.
            if (len > 2000)
                return bad("Tuple string at position " + at + " is suspiciously long (" + std::to_string(len) + " chars)",
                           fix);
        } else if (port.ndarray(item)) {
            // Emptiness is tested before finiteness so that an array without values gets its own
            // reason.
            if (port.array_size(item) == 0) return bad("Tuple contains empty array at position " + at, fix);
            if (!port.all_finite(item)) return bad("Tuple array at position " + at + " contains NaN or Inf values", fix);
        } else if (port.number(item)) {
            if (!std::isfinite(port.to_double(item))) return bad("Tuple contains non-finite scalar at position " + at, fix);
        } else if (list_or_tuple(k)) {
            if (port.length(item) == 0) return bad("Tuple contains empty sequence at position " + at, fix);
        } else {
            const std::string type = port.type_name(item);
            // Flags and timestamps are accepted by type name when none of the branches above took
            // them.
            if (type != "bool" && type != "bool_" && type != "datetime")
                return bad("Tuple contains unexpected type " + type + " at position " + at, "Need to Clear this memory entry");
        }
    }
    return ok("Valid tuple memory entry (len=" + std::to_string(n) + ")");
}

// ---- the list check ------------------------------------------------------------------------------

MemoryCheck check_list(MemoryPort& port, const MemoryItem& memory, std::int64_t classes) {
    // Tries three readings in turn: one probability per class, a list of entries, a list of
    // arrays. A list that fails the first goes on to the next, so with three classes [0.2, 1.5,
    // 0.1] is neither entries nor arrays and ends at the last line as suspicious contents.
    const std::size_t n = port.length(memory);
    // The tests below start from true and the last line reads sample.front(), so an empty list has
    // to leave here.
    if (n == 0) return bad("Empty list", "Initialize new memory dict");
    std::vector<MemoryItem> sample;
    // The first five elements stand for the list in the probability and entry tests; a value of
    // 7.0 at index 5 would not be seen.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 5); ++i) sample.push_back(port.at(memory, i));

    if (static_cast<std::int64_t>(n) == classes) {
        bool numbers = true;
        for (auto& v : sample) numbers = numbers && port.number(v);
        if (numbers) {
            bool unit = true;
            for (auto& v : sample) {
                const double d = port.to_double(v);
                unit = unit && d >= 0.0 && d <= 1.0;
            }
            if (unit) return ok("Valid probability list");
        }
    }
    bool entries = true;
    // The kind is tested first, so length is asked of lists and tuples only. Single-element
    // entries do not count as entries.
    for (auto& v : sample) entries = entries && list_or_tuple(port.kind(v)) && port.length(v) > 1;
    if (entries) {
        for (auto& v : sample) {
            // A list entry is turned into a tuple so that check_tuple serves both forms.
            const MemoryItem entry = port.kind(v) == Kind::tuple ? v : port.as_tuple(v);
            MemoryCheck e = check_tuple(port, entry);
            if (e.corrupted) return MemoryCheck{true, "List contains corrupted entry: " + e.reason, e.fix};
        }
        return ok("Valid memory entries list");
    }
    bool arrays = false;
    // One array among the sampled elements is enough to choose this reading.
    for (auto& v : sample) arrays = arrays || port.ndarray(v);
    if (arrays) {
        // Unlike the sampled tests, this walks the whole list and skips elements that are not
        // arrays. With three classes, shapes (3,), (3, 8) and (8, 3) fit, and (8,) does not.
        for (std::size_t i = 0; i < n; ++i) {
            const MemoryItem v = port.at(memory, i);
            if (!port.ndarray(v)) continue;
            const auto d = port.shape(v);
            const bool fits = (!d.empty() && d[0] == classes) || (d.size() > 1 && d[1] == classes);
            if (!fits) return bad("List contains arrays with mismatched shapes", "Clear and retrain");
        }
        return ok("Valid list of probability arrays");
    }
    if (static_cast<std::int64_t>(n) != classes)
        return bad("Hybrid feature list (length " + std::to_string(n) + ", expected " + std::to_string(classes) +
                       ") stored as memory",
                   "Clear memory and retrain");
    return bad("Suspicious list contents — type: " + port.type_name(sample.front()), "Inspect memory contents");
}

// ---- the dictionary check -------------------------------------------------------------------------

MemoryCheck check_dict(MemoryPort& port, const MemoryItem& memory, std::int64_t classes) {
    // Returns at the first faulty pair. Values that are neither arrays nor tuples pass with only
    // their key checked.
    const auto items = port.check_items(memory);
    if (items.empty()) return ok("Empty dict (no memory yet)");
    for (const auto& [key, value] : items) {
        const std::string key_text = port.text(key);
        const Kind kk = port.kind(key);
        if (host_number(kk)) return bad("Dict has numeric key: " + key_text, "Likely deserialization error, clear memory");
        const std::int64_t key_len = code_points(key_text);
        if (key_len > 100)
            return bad("Dict has very long key (" + std::to_string(key_len) + " chars)", "Possible corruption, clear memory");
        if (port.ndarray(value)) {
            const auto d = port.shape(value);
            // A class count of 0 means there is nothing to compare with, so the shape test is
            // skipped, as it is for an array without axes. With three classes, (3,) and (7, 3)
            // pass and (7,) is refused.
            if (classes > 0 && !d.empty() && d[0] != classes && (d.size() < 2 || d[1] != classes))
                return bad("Array shape " + port.shape_text(value) + " doesn't match " + std::to_string(classes) +
                               " classes in key '" + key_text + "'",
                           "Hybrid feature stored incorrectly, clear entry");
            // Reached only once the shape has passed, so with three classes an array of shape (0,)
            // is reported for its shape instead.
            if (port.array_size(value) == 0) return bad("Empty array in key '" + key_text + "'", "Corrupted array, clear entry");
            if (!port.all_finite(value))
                return bad("NaN/Inf values in array at key '" + key_text + "'", "Corrupted values, clear entry");
        } else if (port.kind(value) == Kind::tuple) {
            MemoryCheck e = check_tuple(port, value);
            if (e.corrupted) return MemoryCheck{true, "Corrupted tuple value at key '" + key_text + "': " + e.reason, e.fix};
        }
    }
    return ok("Valid dict structure");
}

// ---- normalisation and the whole check --------------------------------------------------------

std::optional<MemoryItem> normalise_memory(MemoryPort& port, const MemoryItem& memory) {
    // Turns stored texts and text arrays into numeric arrays and passes other usable memory
    // through unchanged. nullopt means the memory cannot be used, and check_memory then words the
    // verdict through unusable.
    MemoryItem m = memory;
    Kind k = port.kind(m);
    if (k == Kind::integer || k == Kind::boolean || k == Kind::real) {
        io::print("[!] Memory is single scalar! returning 0.0 similarity");
        return std::nullopt;
    }
    // The result goes on through the array and list tests below, which therefore ask the port
    // about m again and do not rely on k.
    if (k == Kind::text) m = port.float64_array(numbers_from_text(port.text(m)));
    if (port.ndarray(m)) {
        const std::string kind = port.dtype_kind(m);
        if (kind == "U" || kind == "S") {
            std::string joined;
            // The elements are joined by single spaces, so "0.2" and "0.8" are parsed as one text,
            // "0.2 0.8".
            for (const std::string& e : port.array_texts(m)) {
                if (!joined.empty()) joined += ' ';
                joined += e;
            }
            m = port.float64_array(numbers_from_tokens(joined, false));
        }
    }
    // The length rule holds only with a dense network. Without one, a list of any length goes on
    // to check_list.
    if (port.kind(m) == Kind::list && port.has_dense_network()) {
        const std::int64_t c = port.class_count();
        if (static_cast<std::int64_t>(port.length(m)) != c) {
            io::print("[!] Memory length is not tied with current number of classes! skipping Memory.");
            return std::nullopt;
        }
    }
    return m;
}

MemoryCheck check_memory(MemoryPort& port, const MemoryItem& memory, std::optional<std::int64_t> num_classes) {
    // A count given by the caller wins over the port's, and a negative one becomes 0.
    // normalise_memory and unusable still ask the port for its own count.
    std::int64_t classes = num_classes ? *num_classes : port.class_count();
    if (classes < 0) classes = 0;
    if (port.kind(memory) == Kind::none) return bad("Unexpected memory type: NoneType", "Clear and reinitialize memory");
    std::optional<MemoryItem> m = normalise_memory(port, memory);
    // The original memory is passed on, as m holds nothing here.
    if (!m) return unusable(port, memory);
    if (port.ndarray(*m)) {
        const auto d = port.shape(*m);
        // An array without axes must be settled first, because the tests below read d[0]. Boolean,
        // integer, unsigned and floating kinds are judged as a single probability.
        if (d.empty()) {
            const std::string kind = port.dtype_kind(*m);
            if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return scalar_verdict(port, *m);
            return bad("Unexpected array shape: () for " + std::to_string(classes) + " classes", "Clear memory and retrain model");
        }
        if (d.size() == 1 && d[0] == classes) return ok("Valid probability array");
        if (d.size() == 2 && d[1] == classes) return ok("Valid probability matrix");
        // Comes after the two matches, so with three classes a (0, 3) array still counts as a
        // valid matrix, while (0, 5) is empty.
        if (d[0] == 0) return bad("Empty array", "Clear and reinitialize");
        return bad("Unexpected array shape: " + port.shape_text(*m) + " for " + std::to_string(classes) + " classes",
                   "Clear memory and retrain model");
    }
    switch (port.kind(*m)) {
        case Kind::tuple: return check_tuple(port, *m);
        case Kind::list: return check_list(port, *m, classes);
        case Kind::dict: return check_dict(port, *m, classes);
        default: break;
    }
    // Plain booleans, integers and reals were refused by normalise_memory, so this takes values
    // the port calls numbers but gives another kind.
    if (port.number(*m)) return scalar_verdict(port, *m);
    return bad("Unexpected memory type: " + port.type_name(*m), "Clear and reinitialize memory");
}

void restore_stored_memory(MemoryPort& port, const MemoryItem& name) {
    if (!port.stored_memory_exists(name)) {
        port.set_memory(port.new_dict());
        return;
    }
    io::print("|| Found Matched Memory: " + port.text(name) + "!");
    const MemoryItem memory = port.stored_memory(name);
    // Set before the check, so a passed or kept memory needs no further step; only the reset at
    // the end replaces it.
    port.set_memory(memory);
    const MemoryCheck v = check_memory(port, memory, std::nullopt);
    if (!v.corrupted) {
        io::print("[✅] Memory validation passed: " + v.reason);
        return;
    }
    io::print("[⚠️] MEMORY CORRUPTION DETECTED!");
    io::print("    Reason: " + v.reason);
    io::print("    Suggestion: " + (v.fix ? *v.fix : std::string("None")));
    // The reason's wording decides between keeping and resetting, so rewording a verdict above can
    // change what happens here. "Unexpected array shape" leads to a reset, also when it is wrapped
    // in a longer reason, while "Empty list" keeps the memory. Lowering ASCII letters lets the
    // search ignore case.
    std::string lower = v.reason;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const char* line = nullptr;
    if (lower.find("deserialization") != std::string::npos) line = "[!] Deserialization error - resetting memory";
    else if (lower.find("unexpected") != std::string::npos) line = "[!] Unexpected shape in memory - resetting memory";
    // No matching word means the corrupted memory set above stays in use.
    if (!line) {
        io::print("[!] Keeping memory but will validate on access");
        return;
    }
    io::print(line);
    // Both sides are handled on a reset: the stored memory by its name, then the live one, which
    // becomes an empty dict.
    port.fix_stored_memory(name);
    port.set_memory(port.new_dict());
}

}  // namespace vk::pipeline
