// The pipeline's answer from memory before any model runs: stored-entry
// matching over a memory held as a list of pairs (_to_array, _gate_from_list)
// and the two gates over the prediction memory (model_memory_gate for
// predictions, model_probability_gate for probabilities). The memory holds the
// host's own values, read as the host gives them; similarities are computed in
// C++ (bind_pipeline_measures.cpp). A gate holds the pipeline lock for its whole
// run, since its removal pass changes the memory in place.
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
#include "core/host/kit.hpp"
#include "core/number_text.hpp"
#include "pipeline/bind_pipeline.hpp"

namespace vk::pipeline::bind {

namespace {

bool is_array(py::handle v) { return py::isinstance<py::array>(v); }
bool list_or_tuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
bool interrupt(py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

py::module_ numpy() { return py::module_::import("numpy"); }

py::object float32_array(py::handle v) { return numpy().attr("array")(v, py::arg("dtype") = numpy().attr("float32")); }

// `work`'s result, or None for any error it raises (interrupts pass).
template <class F> py::object or_none(F&& work) {
    try {
        return work();
    } catch (py::error_already_set& e) {
        if (interrupt(e)) throw;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
    }
    return py::none();
}

py::object parse_output_text(py::handle text);

// ---- reading stored inputs and outputs ------------------------------------------------------------

// The numbers of a query or a stored value (an array, a list, a text of
// numbers), without leading axes of length 1; nullopt when it holds no
// rectangular block of numbers.
std::optional<NdArray> numbers_of(py::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr())) return std::nullopt;
    std::optional<NdArray> out;
    try {
        if (PyUnicode_Check(v.ptr())) {
            std::vector<double> nums = numbers_from_text(host::utf8_pass(py::str(v)));
            NdArray a;
            a.shape = {static_cast<std::ptrdiff_t>(nums.size())};
            a.data = std::move(nums);
            out = std::move(a);
        } else {
            out = host::as_nd(v, "value");
        }
    } catch (py::error_already_set& e) {
        if (interrupt(e)) throw;
        return std::nullopt;
    } catch (const HostInterrupt&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
bool row_of_classes(py::handle out, std::int64_t classes) {
    std::optional<NdArray> a;
    if (PyUnicode_Check(out.ptr())) {
        try {
            a = host::as_nd(parse_output_text(out), "output");
        } catch (const HostInterrupt&) {
            throw;
        } catch (py::error_already_set& e) {
            if (interrupt(e)) throw;
        } catch (const std::exception&) {
        }
    } else {
        a = numbers_of(out);
    }
    if (!a || classes < 1) return false;
    return a->shape.size() == 1 && a->shape[0] == classes;
}

// ---- stored values into arrays ------------------------------------------------------------------

py::object text_to_array(const std::string& text) {
    if (!text.empty() && text.front() == '[')
        return or_none([&] { return float32_array(py::module_::import("json").attr("loads")(text)); });
    std::string_view t = text;
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
    return or_none([&]() -> py::object {
        std::vector<double> nums;
        for (auto part : py::str(std::string(t)).attr("split")()) nums.push_back(parse_float(host::utf8_pass(py::str(part))));
        if (nums.empty()) return py::none();
        return float32_array(py::cast(nums));
    });
}

py::object to_array(py::handle value) {
    if (value.is_none()) {
        io::print("[!] Value is None!");
        return py::none();
    }
    if (is_array(value)) {
        if (py::reinterpret_borrow<py::array>(value).size() == 0) return py::none();
        return value.attr("copy")();
    }
    if (list_or_tuple(value)) return or_none([&] { return float32_array(value); });
    if (PyUnicode_Check(value.ptr())) return text_to_array(host::utf8_pass(py::str(value)));
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        py::list one;
        one.append(value);
        return float32_array(one);
    }
    io::print("[!] Cannot convert to array: " + py::str(py::type::of(value)).cast<std::string>());
    return py::none();
}

py::object gate_from_list(py::handle memory, py::handle x) {
    if (!PyList_CheckExact(memory.ptr())) throw host::must_be("memory", "list", memory);
    io::print("[=] Extracting from list memory.. handling possible corruption...");
    py::list items = py::reinterpret_borrow<py::list>(memory)[py::slice(0, PY_SSIZE_T_MAX, 1)];  // the list as it is now
    const std::optional<NdArray> query = numbers_of(x);
    for (py::handle item : items) {
        if (!list_or_tuple(item) || py::len(item) < 2) continue;
        py::object stored_x = item[py::int_(0)], stored_out = item[py::int_(1)];
        if (PyLong_Check(stored_x.ptr()) || PyFloat_Check(stored_x.ptr())) {
            io::print("[!] Skipping corrupted entry — stored_x is scalar: " + py::str(stored_x).cast<std::string>());
            continue;
        }
        if (stored_x.is_none() || stored_out.is_none()) continue;
        py::object arr;
        if (!guarded_print("[!] Could not convert stored_x to array: ", [&] { arr = to_array(stored_x); })) continue;
        if (arr.is_none() || py::reinterpret_borrow<py::array>(arr).ndim() == 0) continue;
        py::object found;
        bool matched = false;
        guarded_print("[!] Similarity check failed: ", [&] {
            io::print("[=] Checking similarity from stored X data...");
            std::optional<NdArray> stored = numbers_of(arr);
            if (query && stored && same_ids(*query, *stored)) {
                found = to_array(stored_out);
                matched = !found.is_none();
            }
        });
        if (matched) return found;
    }
    io::print("[=] Cant get item from memory, possible dangerous data corruption!");
    return py::none();
}

// ---- the gates ------------------------------------------------------------------------------------

struct Twin {
    const char* trans_prefix;
    const char* mlp_prefix;
    double threshold;
    const char* direct_line;
    const char* reason_prefix;
    bool memory_gate;  // model_memory_gate (else model_probability_gate)
};
constexpr Twin kMemoryGate{"TW", "MW", 0.8, "[+] Memory is a direct array, converting...", "[REASON]: ", true};
constexpr Twin kProbabilityGate{"TP", "MP", 0.85, "[+] Memory is a direct probability, converting...",
                                "[MEMORY FAULT REASON]: ", false};

std::string shape_text(py::handle arr) { return host::repr(arr.attr("shape")); }

// The text rule: "[" and "]" stripped from both ends, numbers split at ",".
py::object parse_output_text(py::handle text) {
    std::string s = host::utf8_pass(py::str(text));
    std::string_view t = s;
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
    std::vector<double> nums;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = t.find(',', start);
        nums.push_back(parse_float(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return host::to_numpy(Vec(Eigen::Map<Vec>(nums.data(), static_cast<Eigen::Index>(nums.size()))));
}

py::object copy_output(py::handle out) {
    if (out.is_none()) return py::none();
    if (is_array(out)) return out.attr("copy")();
    if (list_or_tuple(out)) return py::reinterpret_steal<py::list>(PySequence_List(out.ptr()));
    throw TypeError("a stored output must be an array, a list or a text, not " + host::type_name(out));
}

// The stored output of a matched entry, which must hold exactly two parts.
py::object output_of(py::handle entry) {
    const auto n = py::len(entry);
    if (n != 2)
        throw ValueError(n > 2 ? std::string("too many values to unpack (expected 2)")
                               : "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return entry[py::int_(1)];
}

py::object direct_array(Pipeline& p, const Twin& tw, py::handle memory, const MemoryVerdict& v) {
    py::array arr = py::reinterpret_borrow<py::array>(memory);
    const std::int64_t classes = num_classes(p, py::none(), py::none());
    const bool fits = classes != 0 && arr.ndim() > 0 && arr.shape(arr.ndim() - 1) == classes;
    if (!fits) {
        if (classes == 0) io::print("[!] Cant get number of classes from transformer and MLP model!");
        else io::print("[!] Memory shape mismatch! shape: " + shape_text(arr) + ", No matching memory! ");
        return py::none();
    }
    if (v.corrupted) {
        io::print("[!] Memory corruption detected, Trying possible conversion to extract memory...");
        io::print(tw.reason_prefix + v.reason);
        return py::none();  // a memory flagged as corrupted never answers
    }
    io::print(tw.direct_line);
    if (arr.ndim() == 1) {
        io::print("[+] Memory is flat array shape " + shape_text(arr) + ", converting to 2D...");
        py::object row = arr.attr("reshape")(1, arr.shape(0));
        io::print("[+] Memory converted to shape " + shape_text(row) + ", returning it.");
        return row;
    }
    if (arr.ndim() == 2) {
        io::print("[+] Memory already in correct shape " + shape_text(arr) + ", returning it.");
        return py::reinterpret_borrow<py::object>(memory);
    }
    io::print("[!] Memory has unexpected dimensions: " + std::to_string(arr.ndim()) + "D, shape: " + shape_text(arr) +
              ", No matching memory!");
    return py::none();
}

py::object list_memory(const Twin& tw, py::handle memory, const MemoryVerdict& v, py::handle x) {
    io::print("[==] Memory is a list, checking contents...");
    if (py::len(memory) > 0 && is_array(memory[py::int_(0)]) && !v.corrupted) {
        io::print("[+] Got probability features inside list!");
        return memory[py::int_(0)].attr("copy")();
    }
    // A list subtype is scanned as the plain list it holds.
    py::list plain = py::reinterpret_steal<py::list>(PySequence_List(memory.ptr()));
    if (!plain) throw py::error_already_set();
    py::object found = gate_from_list(plain, x);
    if (tw.memory_gate) {
        if (found.is_none()) {
            io::print("[!] No matching item from memory!");
            return py::none();
        }
        return gate_from_list(plain, x);  // the answer of a second scan, as callers have always seen it
    }
    if (found.is_none()) io::print("[!] No matching memory types!");
    return found;
}

// The removal pass over a snapshot of a dict memory's entries.
void remove_corrupted(Pipeline& p, const Twin& tw, py::handle memory) {
    py::list entries = py::list(memory.attr("items")());
    for (py::handle kv : entries) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        const MemoryVerdict ev = memory_verdict(p, value);
        if (!ev.corrupted) continue;
        const std::string k = host::utf8_pass(py::str(key));  // a key may hold lone surrogates
        if (tw.memory_gate && PyUnicode_Check(key.ptr()) && k.rfind("supervised", 0) == 0) continue;
        io::print("[!] Removing corrupted entry " + k + ": " + ev.reason);
        if (PyObject_DelItem(memory.ptr(), key.ptr()) != 0) throw py::error_already_set();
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
        py::object value;
        py::str saved;  // the label signature it was saved under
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

DictEntries dict_entries(const Twin& tw, py::handle memory) {
    DictEntries d;
    py::object labels = py::none();
    if (PyDict_Check(memory.ptr())) {
        PyObject* g = PyDict_GetItemString(memory.ptr(), kAnswerLabelsKey);
        if (g && PyDict_Check(g)) labels = py::reinterpret_borrow<py::object>(g);
    }
    if (labels.is_none()) return d;
    for (py::handle kv : py::list(memory.attr("items")())) {
        py::object key = kv[py::int_(0)], value = kv[py::int_(1)];
        if (!PyUnicode_Check(key.ptr())) continue;
        std::string k = host::utf8_pass(py::str(key));
        const bool t = k.rfind(tw.trans_prefix, 0) == 0, m = k.rfind(tw.mlp_prefix, 0) == 0;
        if (!t && !m) continue;
        if (!is_array(value) && !list_or_tuple(value)) continue;
        PyObject* saved = PyDict_GetItem(labels.ptr(), key.ptr());
        if (!saved || !PyUnicode_Check(saved)) continue;
        DictEntries::Entry e;
        e.trans = t;
        e.key = std::move(k);
        e.value = value;
        e.saved = py::reinterpret_borrow<py::str>(saved);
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
py::object dict_answer(py::handle self, Pipeline& p, const Twin& tw, DictEntries& d, const std::optional<NdArray>& ids,
                       const std::optional<NdArray>& row, HeldLines* held = nullptr) {
    auto no_match = [held](const char* line) { held ? held->add(line) : io::print(line); };
    std::vector<py::object> trans, mlp;
    for (DictEntries::Entry& e : d.entries) {
        if (!(e.trans ? ids : row)) continue;
        if (e.state == DictEntries::Entry::unknown) {
            if (held) held->flush();
            if (!d.signature) d.signature = answer_signature(self, p);
            if (!d.host_signature) d.host_signature = answer_signature(self, p, "");
            const std::string saved = host::utf8_pass(e.saved);
            if (saved != *d.signature && saved != *d.host_signature) {
                e.state = DictEntries::Entry::other_labels;
            } else {
                if (d.classes < 0) d.classes = num_classes(p, py::none(), py::none());
                std::optional<NdArray> stored;
                if (py::len(e.value) == 2) stored = numbers_of(py::object(e.value[py::int_(0)]));
                const bool readable = stored && row_of_classes(py::object(e.value[py::int_(1)]), d.classes);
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
    if (tw.memory_gate) {
        if (trans.empty() && mlp.empty()) {
            no_match("🔄 No Matching Memory!");
            return py::none();
        }
        if (held) held->flush();
        py::object out;
        if (!trans.empty() && !mlp.empty()) {
            for (auto& e : trans) out = output_of(e);
            for (auto& e : mlp) out = output_of(e);
            if (PyUnicode_Check(out.ptr())) out = parse_output_text(out);
            return copy_output(out);
        }
        io::print(mlp.empty() ? "[+] Found matching memory from transformer past memory!"
                              : "[+] Found matching memory from mlp past memory!");
        for (auto& e : mlp.empty() ? trans : mlp) {
            out = output_of(e);
            if (PyUnicode_Check(out.ptr())) out = parse_output_text(out);
        }
        return copy_output(out);
    }
    if (trans.empty() && mlp.empty()) {
        no_match("🔄 No Matching Probability!");
        return py::none();
    }
    if (held) held->flush();
    io::print("[+] Memory length found:");
    io::print("[=] MLP Memory length: " + std::to_string(mlp.size()));
    io::print("[=] Transformer Memory length: " + std::to_string(trans.size()));
    py::object output_trans = py::none(), output_mlp = py::none();
    for (auto& e : trans) output_trans = output_of(e);
    for (auto& e : mlp) output_mlp = output_of(e);
    py::object output = !output_trans.is_none() ? output_trans : output_mlp;
    if (output.is_none()) {
        io::print("[!] No matched memory from given samples.");
        return py::none();
    }
    if (PyUnicode_Check(output.ptr())) return parse_output_text(output);
    return copy_output(output);
}

py::object dict_memory(py::handle self, Pipeline& p, const Twin& tw, py::handle memory, py::handle x, py::handle x2) {
    remove_corrupted(p, tw, memory);
    DictEntries d = dict_entries(tw, memory);
    py::object answer = dict_answer(self, p, tw, d, numbers_of(x), numbers_of(x2));
    report_unreadable(d);
    return answer;
}

py::object gate(py::handle self, const Twin& tw, py::handle x, py::handle x2) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    py::object memory = self.attr("memory");
    const MemoryVerdict v = memory_verdict(p, memory);
    if (is_array(memory)) return direct_array(p, tw, memory, v);
    if (PyList_Check(memory.ptr())) return list_memory(tw, memory, v, x);
    if (PyDict_Check(memory.ptr())) return dict_memory(self, p, tw, memory, x, x2);
    io::print("[!] No matching memory types!");
    return py::none();
}

// A block of rows of numbers (a NumPy array of whole or real numbers), read
// once; row i is what numbers_of gives for the slice block[i:i+1].
struct RowBlock {
    NdArray all;
    std::vector<std::ptrdiff_t> row_shape;  // the slice's shape: 1, then the block's other axes
    std::size_t row_size = 0;

    static std::optional<RowBlock> of(py::handle v) {
        if (!is_array(v)) return std::nullopt;
        py::array a = py::reinterpret_borrow<py::array>(v);
        const char k = a.dtype().kind();
        if (a.ndim() < 1 || (k != 'i' && k != 'u' && k != 'f')) return std::nullopt;
        RowBlock b;
        b.all = host::as_nd(v, "rows");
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

// The gate's answers to each query (ids[i:i+1], X[i:i+1]) of a block, the
// same as one gate call per row gives them; a dict memory is cleaned and read
// once for the whole block, and its unreadable entries are named once.
py::list gate_rows(py::handle self, const Twin& tw, py::handle ids, py::handle X) {
    Pipeline& p = self.cast<Pipeline&>();
    host::ExclusiveLock held(p);
    const auto n = static_cast<std::ptrdiff_t>(py::len(ids));
    py::list out;
    py::object memory = self.attr("memory");
    std::optional<RowBlock> id_rows, feature_rows;
    if (PyDict_Check(memory.ptr())) {
        id_rows = RowBlock::of(ids);
        feature_rows = RowBlock::of(X);
    }
    if (!id_rows || !feature_rows) {
        for (std::ptrdiff_t i = 0; i < n; ++i)
            out.append(gate(self, tw, ids[py::slice(i, i + 1, 1)], X[py::slice(i, i + 1, 1)]));
        return out;
    }
    if (n == 0) return out;
    (void)memory_verdict(p, memory);
    remove_corrupted(p, tw, memory);
    DictEntries d = dict_entries(tw, memory);
    {
        HeldLines held;
        for (std::ptrdiff_t i = 0; i < n; ++i)
            out.append(dict_answer(self, p, tw, d, id_rows->row(i), feature_rows->row(i), &held));
    }
    report_unreadable(d);
    return out;
}

}  // namespace

py::object memory_gate(py::handle self, py::handle x, py::handle x2) { return gate(self, kMemoryGate, x, x2); }
py::object probability_gate(py::handle self, py::handle x, py::handle x2) {
    return gate(self, kProbabilityGate, x, x2);
}
py::list memory_gate_rows(py::handle self, py::handle ids, py::handle X) { return gate_rows(self, kMemoryGate, ids, X); }
py::list probability_gate_rows(py::handle self, py::handle ids, py::handle X) {
    return gate_rows(self, kProbabilityGate, ids, X);
}

void bind_gates(PipelineClass& c) {
    c.def("_to_array", [](const Pipeline&, py::handle value) { return to_array(value); }, py::arg("value"),
          "A stored value (array, list or tuple of numbers, text of numbers, single number) as an array, or None.");
    c.def("_gate_from_list", [](const Pipeline&, py::handle memory, py::handle x, py::handle x2) {
        (void)x2;
        return gate_from_list(memory, x);
    }, py::arg("memory"), py::arg("x"), py::arg("x2"),
       "The stored output of the first pair of a list memory whose input is similar to x, as an array, or None.");
    c.def("model_memory_gate", [](py::object self, py::handle x, py::handle x2) { return memory_gate(self, x, x2); },
          py::arg("x"), py::arg("x2"), "The remembered prediction for a query (token ids x, feature row x2), or None.");
    c.def("model_probability_gate",
          [](py::object self, py::handle x, py::handle x2) { return probability_gate(self, x, x2); },
          py::arg("x"), py::arg("x2"),
          "The remembered class probabilities for a query (token ids x, feature row x2), or None.");
}

}  // namespace vk::pipeline::bind
