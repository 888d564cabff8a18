// The pipeline's answer from memory before any model runs: stored-entry
// matching over a memory held as a list of pairs (to_array, gate_from_list)
// and the two gates over the prediction memory (model_memory_gate for
// predictions, model_probability_gate for probabilities). The memory holds the
// host's own values, reached through the memory port (memory_port.hpp) and
// read as the host gives them. A gate runs under the pipeline lock its caller
// holds for the whole run, since its removal pass changes the memory in place.
//
// A stored answer is the models' answer to the inputs stored with it, so it is
// reused only for those very inputs: the same token ids (and, in the
// dictionary form, a feature row equal to rounding as well), saved under the
// label signature of the pipeline's classes as they are now, with one column
// per class. Anything else goes to the models: a look-alike input would get
// another text's answer, and another pipeline's answer (a shared memory name)
// would be read under the wrong classes. Entries that cannot be read (ragged
// or non-numeric inputs, outputs that are no row of the classes) are passed
// over with a line instead of failing the prediction.
//
// A memory that the check flags as corrupted never answers directly; entries
// held as tuples (as the savers keep them while the process runs) are matched
// like the lists they become once read back from the store.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "core/console.hpp"
#include "core/error_policy.hpp"
#include "core/number_text.hpp"
#include "pipeline/memory_port.hpp"

namespace vk::pipeline {

namespace {

using Kind = MemoryPort::Kind;

bool list_or_tuple(Kind k) { return k == Kind::list || k == Kind::tuple; }
bool host_number(Kind k) { return k == Kind::boolean || k == Kind::integer || k == Kind::real; }

// `work`'s result, or None for any ordinary error it raises.
template <class F> MemoryItem or_none(F&& work) {
    return guarded([&] { return work(); }, [](const Failure&) { return MemoryItem(); });
}

std::string_view strip_brackets(std::string_view t) {
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
    return t;
}

// The text rule of stored outputs: "[" and "]" stripped from both ends,
// numbers split at ",".
std::vector<double> output_numbers(const std::string& text) {
    const std::string_view t = strip_brackets(text);
    std::vector<double> nums;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = t.find(',', start);
        nums.push_back(parse_float(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return nums;
}

MemoryItem parse_output_text(MemoryPort& port, const MemoryItem& text) {
    return port.float64_array(output_numbers(port.text(text)));
}

// ---- reading stored inputs and outputs ------------------------------------------------------------

// Numbers as a block of one axis.
NdArray flat(std::vector<double> nums) {
    NdArray a;
    a.shape = {static_cast<std::ptrdiff_t>(nums.size())};
    a.data = std::move(nums);
    return a;
}

// The numbers `work` reads, or nothing for any ordinary error it raises.
template <class F> std::optional<NdArray> or_nothing(F&& work) {
    return guarded([&]() -> std::optional<NdArray> { return work(); },
                   [](const Failure&) -> std::optional<NdArray> { return std::nullopt; });
}

// The numbers of a query or a stored value (an array, a list, a text of
// numbers), without leading axes of length 1; nullopt when it holds no
// rectangular block of numbers.
std::optional<NdArray> numbers_of(MemoryPort& port, const MemoryItem& v) {
    const Kind k = port.kind(v);
    if (k == Kind::none || k == Kind::boolean) return std::nullopt;
    std::optional<NdArray> out = or_nothing([&] {
        if (k != Kind::text) return port.numbers(v);
        return flat(numbers_from_text(port.text(v)));
    });
    if (!out) return std::nullopt;
    while (out->shape.size() >= 2 && out->shape.front() == 1) out->shape.erase(out->shape.begin());
    if (out->size() == 0) return std::nullopt;
    return out;
}

// Two blocks of numbers of one shape whose entries agree within atol + rtol * |b|
// (NaN agrees with nothing).
bool same_numbers(const NdArray& a, const NdArray& b, double rtol, double atol) {
    const bool vectors = a.shape.size() <= 1 && b.shape.size() <= 1;
    if (a.size() != b.size() || (!vectors && a.shape != b.shape)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::abs(a.data[i] - b.data[i]) <= atol + rtol * std::abs(b.data[i]))) return false;
    return true;
}

// Token ids match exactly; feature rows to the rounding of their stored form
// (the store keeps single-precision numbers).
bool same_ids(const NdArray& a, const NdArray& b) { return same_numbers(a, b, 0.0, 0.0); }
bool same_row(const NdArray& a, const NdArray& b) { return same_numbers(a, b, 1e-5, 1e-6); }

// Whether a stored output is one row over `classes` classes (a flat row, or a
// block of one row); outputs held as text are read by the gates' text rule.
bool row_of_classes(MemoryPort& port, const MemoryItem& out, std::int64_t classes) {
    std::optional<NdArray> a;
    if (port.kind(out) == Kind::text) {
        a = or_nothing([&] { return flat(output_numbers(port.text(out))); });
    } else {
        a = numbers_of(port, out);
    }
    if (!a || classes < 1) return false;
    return a->shape.size() == 1 && a->shape[0] == classes;
}

// ---- stored values into arrays ------------------------------------------------------------------

MemoryItem text_to_array(MemoryPort& port, const std::string& text) {
    if (!text.empty() && text.front() == '[') return or_none([&] { return port.float32_json(text); });
    const std::string_view t = strip_brackets(text);
    return or_none([&]() -> MemoryItem {
        std::vector<double> nums;
        for (const std::string& part : port.words(std::string(t))) nums.push_back(parse_float(part));
        if (nums.empty()) return MemoryItem();
        return port.float32_array(nums);
    });
}

std::int64_t size_of(const std::vector<std::int64_t>& dims) {
    std::int64_t n = 1;
    for (std::int64_t d : dims) n *= d;
    return n;
}

// ---- the gates ------------------------------------------------------------------------------------

struct Twin {
    const char* trans_prefix;
    const char* mlp_prefix;
    const char* direct_line;
    const char* reason_prefix;
    bool memory_gate;  // model_memory_gate (else model_probability_gate)
};
constexpr Twin kMemoryGate{"TW", "MW", "[+] Memory is a direct array, converting...", "[REASON]: ", true};
constexpr Twin kProbabilityGate{"TP", "MP", "[+] Memory is a direct probability, converting...",
                                "[MEMORY FAULT REASON]: ", false};
const Twin& twin_of(Gate g) { return g == Gate::memory ? kMemoryGate : kProbabilityGate; }

MemoryItem copy_output(MemoryPort& port, const MemoryItem& out) {
    const Kind k = port.kind(out);
    if (k == Kind::none) return MemoryItem();
    if (k == Kind::array) return port.copy(out);
    if (list_or_tuple(k)) return port.plain_list(out);
    throw TypeError("a stored output must be an array, a list or a text, not " + port.type_name(out));
}

// The stored output of a matched entry, which must hold exactly two parts.
MemoryItem output_of(MemoryPort& port, const MemoryItem& entry) {
    const std::size_t n = port.length(entry);
    if (n != 2)
        throw ValueError(n > 2 ? std::string("too many values to unpack (expected 2)")
                               : "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return port.at(entry, 1);
}

MemoryItem direct_array(MemoryPort& port, const Twin& tw, const MemoryItem& memory, bool corrupted,
                        const std::string& reason) {
    const std::int64_t classes = port.num_classes();
    const std::vector<std::int64_t> dims = port.dims(memory);
    const bool fits = classes != 0 && !dims.empty() && dims.back() == classes;
    if (!fits) {
        if (classes == 0) io::print("[!] Cant get number of classes from transformer and MLP model!");
        else io::print("[!] Memory shape mismatch! shape: " + port.shape_text(memory) + ", No matching memory! ");
        return MemoryItem();
    }
    if (corrupted) {
        io::print("[!] Memory corruption detected, Trying possible conversion to extract memory...");
        io::print(tw.reason_prefix + reason);
        return MemoryItem();  // a memory flagged as corrupted never answers
    }
    io::print(tw.direct_line);
    if (dims.size() == 1) {
        io::print("[+] Memory is flat array shape " + port.shape_text(memory) + ", converting to 2D...");
        MemoryItem row = port.one_row(memory);
        io::print("[+] Memory converted to shape " + port.shape_text(row) + ", returning it.");
        return row;
    }
    if (dims.size() == 2) {
        io::print("[+] Memory already in correct shape " + port.shape_text(memory) + ", returning it.");
        return memory;
    }
    io::print("[!] Memory has unexpected dimensions: " + std::to_string(dims.size()) + "D, shape: " +
              port.shape_text(memory) + ", No matching memory!");
    return MemoryItem();
}

MemoryItem list_memory(MemoryPort& port, const Twin& tw, const MemoryItem& memory, bool corrupted, const MemoryItem& x) {
    io::print("[==] Memory is a list, checking contents...");
    if (port.length(memory) > 0 && port.kind(port.at(memory, 0)) == Kind::array && !corrupted) {
        io::print("[+] Got probability features inside list!");
        return port.copy(port.at(memory, 0));
    }
    // A list subtype is scanned as the plain list it holds.
    const MemoryItem plain = port.plain_list(memory);
    MemoryItem found = gate_from_list(port, plain, x);
    if (tw.memory_gate) {
        if (found.is_none()) {
            io::print("[!] No matching item from memory!");
            return MemoryItem();
        }
        return gate_from_list(port, plain, x);  // the answer of a second scan, as callers have always seen it
    }
    if (found.is_none()) io::print("[!] No matching memory types!");
    return found;
}

// The removal pass over a snapshot of a dict memory's entries.
void remove_corrupted(MemoryPort& port, const Twin& tw, const MemoryItem& memory) {
    for (const auto& [key, value] : port.items(memory)) {
        const MemoryCheck verdict = check_memory(port, value, std::nullopt);
        if (!verdict.corrupted) continue;
        const std::string k = port.text(key);  // a key may hold lone surrogates
        if (tw.memory_gate && port.kind(key) == Kind::text && k.rfind("supervised", 0) == 0) continue;
        io::print("[!] Removing corrupted entry " + k + ": " + verdict.reason);
        port.remove(memory, key);
    }
}

// A dict memory's entries that may answer a query, in the memory's order: the
// entries of the gate's two prefixes, saved with a label signature. What the
// matching pass makes of each (its signature, whether it can be read) does
// not depend on the query: it is worked out at the first query that reaches
// the entry and kept for the next ones.
struct DictEntries {
    struct Entry {
        enum State { unknown, other_labels, unreadable, readable } state = unknown;
        bool trans;  // the attention classifier's prefix (else the dense network's)
        std::string key;
        MemoryItem value;
        std::string saved;  // the label signature it was saved under
        NdArray stored;
    };
    std::vector<Entry> entries;
    std::optional<std::string> signature, host_signature;
    std::int64_t classes = -1;
    std::vector<std::string> unreadable;  // keys found unreadable, reported once per pass
};

// One line for the entries a pass found unreadable, however many queries of the
// pass reached them. A memory saved while the models had another class count
// holds such entries until they are saved again: an expected state, not news
// for every row.
void report_unreadable(const DictEntries& d) {
    if (d.unreadable.empty()) return;
    if (d.unreadable.size() == 1) {
        io::print("[!] Skipping unreadable memory entry " + d.unreadable.front());
        return;
    }
    std::string keys;
    for (const std::string& k : d.unreadable) keys += (keys.empty() ? "" : ", ") + k;
    io::print("[!] Skipping unreadable memory entries " + keys);
}

DictEntries dict_entries(MemoryPort& port, const Twin& tw, const MemoryItem& memory) {
    DictEntries d;
    std::optional<MemoryItem> labels;
    if (port.kind(memory) == Kind::dict) {
        std::optional<MemoryItem> g = port.get(memory, kAnswerLabelsKey);
        if (g && port.kind(*g) == Kind::dict) labels = std::move(g);
    }
    if (!labels) return d;
    for (const auto& [key, value] : port.items(memory)) {
        if (port.kind(key) != Kind::text) continue;
        std::string k = port.text(key);
        const bool t = k.rfind(tw.trans_prefix, 0) == 0, m = k.rfind(tw.mlp_prefix, 0) == 0;
        if (!t && !m) continue;
        const Kind vk = port.kind(value);
        if (vk != Kind::array && !list_or_tuple(vk)) continue;
        std::optional<MemoryItem> saved = port.get(*labels, key);
        if (!saved || port.kind(*saved) != Kind::text) continue;
        DictEntries::Entry e;
        e.trans = t;
        e.key = std::move(k);
        e.value = value;
        e.saved = port.text(*saved);
        d.entries.push_back(std::move(e));
    }
    return d;
}

// The "no match" lines of a block's queries, written as one console write
// instead of one per query. Anything else that may print (a host call, an
// answer's own lines) first writes what is held, so the order stays as
// printed; what is held is written when the block ends, by an error too.
class HeldLines {
public:
    HeldLines() = default;
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;
    ~HeldLines() {
        try {
            flush();
        } catch (...) {  // lines that cannot be written are lost, never a second error while unwinding
        }
    }
    void add(std::string_view line) {
        text_.append(line);
        text_.push_back('\n');
    }
    void flush() {
        if (text_.empty()) return;
        std::string text = std::move(text_);
        text_.clear();
        text.pop_back();  // the console adds the last line's end
        io::print(text);
    }

private:
    std::string text_;
};

// The answer of the dict memory to one query (its token ids and feature row,
// when they hold numbers): an answer is reused only where both stored inputs
// are the query's own, under the signature the entries were saved with. With
// `held`, its "no match" line is held there and its other lines follow what
// is held.
MemoryItem dict_answer(MemoryPort& port, const Twin& tw, DictEntries& d, const std::optional<NdArray>& ids,
                       const std::optional<NdArray>& row, HeldLines* held = nullptr) {
    auto no_match = [held](const char* line) { held ? held->add(line) : io::print(line); };
    std::vector<MemoryItem> trans, mlp;
    for (DictEntries::Entry& e : d.entries) {
        if (!(e.trans ? ids : row)) continue;
        if (e.state == DictEntries::Entry::unknown) {
            if (held) held->flush();
            if (!d.signature) d.signature = port.signature(false);
            if (!d.host_signature) d.host_signature = port.signature(true);
            if (e.saved != *d.signature && e.saved != *d.host_signature) {
                e.state = DictEntries::Entry::other_labels;
            } else {
                if (d.classes < 0) d.classes = port.num_classes();
                std::optional<NdArray> stored;
                if (port.length(e.value) == 2) stored = numbers_of(port, port.at(e.value, 0));
                const bool readable = stored && row_of_classes(port, port.at(e.value, 1), d.classes);
                e.state = readable ? DictEntries::Entry::readable : DictEntries::Entry::unreadable;
                if (readable) e.stored = std::move(*stored);
                else d.unreadable.push_back(e.key);
            }
        }
        if (e.state == DictEntries::Entry::other_labels || e.state == DictEntries::Entry::unreadable) continue;
        if (!(e.trans ? same_ids(*ids, e.stored) : same_row(*row, e.stored))) continue;
        (e.trans ? trans : mlp).push_back(e.value);
    }
    if (trans.empty() || mlp.empty()) trans.clear(), mlp.clear();
    auto read_text = [&](MemoryItem out) { return port.kind(out) == Kind::text ? parse_output_text(port, out) : out; };
    if (tw.memory_gate) {
        if (trans.empty() && mlp.empty()) {
            no_match("🔄 No Matching Memory!");
            return MemoryItem();
        }
        if (held) held->flush();
        MemoryItem out;
        if (!trans.empty() && !mlp.empty()) {
            for (auto& e : trans) out = output_of(port, e);
            for (auto& e : mlp) out = output_of(port, e);
            return copy_output(port, read_text(out));
        }
        io::print(mlp.empty() ? "[+] Found matching memory from transformer past memory!"
                              : "[+] Found matching memory from mlp past memory!");
        for (auto& e : mlp.empty() ? trans : mlp) out = read_text(output_of(port, e));
        return copy_output(port, out);
    }
    if (trans.empty() && mlp.empty()) {
        no_match("🔄 No Matching Probability!");
        return MemoryItem();
    }
    if (held) held->flush();
    io::print("[+] Memory length found:");
    io::print("[=] MLP Memory length: " + std::to_string(mlp.size()));
    io::print("[=] Transformer Memory length: " + std::to_string(trans.size()));
    MemoryItem output_trans, output_mlp;
    for (auto& e : trans) output_trans = output_of(port, e);
    for (auto& e : mlp) output_mlp = output_of(port, e);
    const MemoryItem output = !output_trans.is_none() ? output_trans : output_mlp;
    if (output.is_none()) {
        io::print("[!] No matched memory from given samples.");
        return MemoryItem();
    }
    if (port.kind(output) == Kind::text) return parse_output_text(port, output);
    return copy_output(port, output);
}

MemoryItem dict_memory(MemoryPort& port, const Twin& tw, const MemoryItem& memory, const MemoryItem& x,
                       const MemoryItem& x2) {
    remove_corrupted(port, tw, memory);
    DictEntries d = dict_entries(port, tw, memory);
    MemoryItem answer = dict_answer(port, tw, d, numbers_of(port, x), numbers_of(port, x2));
    report_unreadable(d);
    return answer;
}

// A block of rows of numbers, read once; row i is what numbers_of gives for
// the slice block[i:i+1].
struct RowBlock {
    NdArray all;
    std::vector<std::ptrdiff_t> row_shape;  // the slice's shape: 1, then the block's other axes
    std::size_t row_size = 0;

    static std::optional<RowBlock> of(MemoryPort& port, const MemoryItem& v) {
        std::optional<NdArray> a = port.number_block(v);
        if (!a) return std::nullopt;
        RowBlock b;
        b.all = std::move(*a);
        b.row_shape.assign(b.all.shape.begin(), b.all.shape.end());
        b.row_shape[0] = 1;
        b.row_size = 1;
        for (std::size_t i = 1; i < b.row_shape.size(); ++i) b.row_size *= std::size_t(b.row_shape[i]);
        return b;
    }

    std::optional<NdArray> row(std::ptrdiff_t i) const {
        if (i >= all.shape[0] || row_size == 0) return std::nullopt;
        NdArray r;
        r.shape = row_shape;
        while (r.shape.size() >= 2 && r.shape.front() == 1) r.shape.erase(r.shape.begin());
        r.data.assign(all.data.begin() + std::ptrdiff_t(i * row_size), all.data.begin() + std::ptrdiff_t((i + 1) * row_size));
        return r;
    }
};

}  // namespace

MemoryItem to_array(MemoryPort& port, const MemoryItem& value) {
    const Kind k = port.kind(value);
    if (k == Kind::none) {
        io::print("[!] Value is None!");
        return MemoryItem();
    }
    if (k == Kind::array) {
        if (size_of(port.dims(value)) == 0) return MemoryItem();
        return port.copy(value);
    }
    if (list_or_tuple(k)) return or_none([&] { return port.float32_array(value); });
    if (k == Kind::text) return text_to_array(port, port.text(value));
    if (host_number(k)) return port.float32_scalar(value);
    io::print("[!] Cannot convert to array: " + port.type_text(value));
    return MemoryItem();
}

MemoryItem gate_from_list(MemoryPort& port, const MemoryItem& memory, const MemoryItem& x) {
    if (!port.exact_list(memory)) throw TypeError("memory must be list, not " + port.type_name(memory));
    io::print("[=] Extracting from list memory.. handling possible corruption...");
    const MemoryItem items = port.plain_list(memory);  // the list as it is now
    const std::optional<NdArray> query = numbers_of(port, x);
    const std::size_t n = port.length(items);
    for (std::size_t i = 0; i < n; ++i) {
        const MemoryItem item = port.at(items, i);
        if (!list_or_tuple(port.kind(item)) || port.length(item) < 2) continue;
        const MemoryItem stored_x = port.at(item, 0), stored_out = port.at(item, 1);
        if (host_number(port.kind(stored_x))) {
            io::print("[!] Skipping corrupted entry — stored_x is scalar: " + port.text(stored_x));
            continue;
        }
        if (stored_x.is_none() || stored_out.is_none()) continue;
        MemoryItem arr;
        if (!guarded_print("[!] Could not convert stored_x to array: ", [&] { arr = to_array(port, stored_x); })) continue;
        if (arr.is_none() || port.dims(arr).empty()) continue;
        MemoryItem found;
        bool matched = false;
        guarded_print("[!] Similarity check failed: ", [&] {
            io::print("[=] Checking similarity from stored X data...");
            std::optional<NdArray> stored = numbers_of(port, arr);
            if (query && stored && same_ids(*query, *stored)) {
                found = to_array(port, stored_out);
                matched = !found.is_none();
            }
        });
        if (matched) return found;
    }
    io::print("[=] Cant get item from memory, possible dangerous data corruption!");
    return MemoryItem();
}

MemoryItem gate_answer(MemoryPort& port, Gate gate, const MemoryItem& x, const MemoryItem& x2) {
    const Twin& tw = twin_of(gate);
    const MemoryItem memory = port.memory();
    const MemoryCheck verdict = check_memory(port, memory, std::nullopt);
    switch (port.kind(memory)) {
        case Kind::array: return direct_array(port, tw, memory, verdict.corrupted, verdict.reason);
        case Kind::list: return list_memory(port, tw, memory, verdict.corrupted, x);
        case Kind::dict: return dict_memory(port, tw, memory, x, x2);
        default: break;
    }
    io::print("[!] No matching memory types!");
    return MemoryItem();
}

std::vector<MemoryItem> gate_rows(MemoryPort& port, Gate gate, const MemoryItem& ids, const MemoryItem& X) {
    const Twin& tw = twin_of(gate);
    const auto n = static_cast<std::ptrdiff_t>(port.length(ids));
    std::vector<MemoryItem> out;
    const MemoryItem memory = port.memory();
    std::optional<RowBlock> id_rows, feature_rows;
    if (port.kind(memory) == Kind::dict) {
        id_rows = RowBlock::of(port, ids);
        feature_rows = RowBlock::of(port, X);
    }
    if (!id_rows || !feature_rows) {
        for (std::ptrdiff_t i = 0; i < n; ++i)
            out.push_back(gate_answer(port, gate, port.row_slice(ids, std::size_t(i)), port.row_slice(X, std::size_t(i))));
        return out;
    }
    if (n == 0) return out;
    (void)check_memory(port, memory, std::nullopt);
    remove_corrupted(port, tw, memory);
    DictEntries d = dict_entries(port, tw, memory);
    {
        HeldLines held;
        for (std::ptrdiff_t i = 0; i < n; ++i) out.push_back(dict_answer(port, tw, d, id_rows->row(i), feature_rows->row(i), &held));
    }
    report_unreadable(d);
    return out;
}

}  // namespace vk::pipeline
