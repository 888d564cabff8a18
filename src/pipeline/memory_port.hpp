// The prediction memory as the gates see it. The memory is the host's own
// value (the user may put any value in its place: a dictionary, a list, an
// array, ...), and so are its entries and their parts: each is held as an
// Item, reached only through this port, and given back unchanged where an
// answer is one of them. The decisions about them (which entry answers, what
// is removed, what is printed) are made in memory_gates.cpp.
//
// The gates run with the pipeline lock and the GIL held: every member is
// called with the GIL held and answers without letting go of it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/value.hpp"

namespace vk::pipeline {

// A value of the memory as the host holds it (None: the empty value).
using MemoryItem = Value;

// The memory key under which the savers record, per entry key, the label
// signature the entry was saved under (the gates reuse an entry only under
// the same signature).
inline constexpr const char* kAnswerLabelsKey = "answer_labels";

// The two gates and their savers: model_memory_gate (predictions, under "TW" and "MW") and
// model_probability_gate (probabilities, under "TP" and "MP").
enum class Gate { memory, probability };

struct MemoryPort {
    // The kinds the gates tell apart. A boolean is also an integer, as the
    // host's numbers are; an array is one of the array facility's (or of a
    // subclass); lists, tuples and dictionaries include their subclasses.
    enum class Kind { none, boolean, integer, real, text, array, list, tuple, dict, other };

    virtual ~MemoryPort() = default;

    // ---- the pipeline
    // Its memory now (a memory of another kind than a dictionary, and None, are
    // the savers' to replace), its class count (0 when it gives none), whether its
    // memory check flags a value as corrupted (with the reason), and the
    // signature of its classes for an answer of the road answering now
    // (`host_save`: for an answer the host stored by hand).
    virtual MemoryItem memory() = 0;
    virtual std::int64_t num_classes() = 0;
    virtual std::string signature(bool host_save) = 0;
    // The class count as the memory check reads it (the library's own models
    // natively, the host's otherwise) and whether the pipeline holds its dense
    // network (model3).
    virtual std::int64_t class_count() = 0;
    virtual bool has_dense_network() = 0;

    // ---- reading a value
    virtual Kind kind(const MemoryItem& v) = 0;
    // Whether it is a list of the host's own class (no subclass).
    virtual bool exact_list(const MemoryItem& v) = 0;
    virtual std::size_t length(const MemoryItem& v) = 0;
    // v[i] of a list, a tuple or an array.
    virtual MemoryItem at(const MemoryItem& v, std::size_t i) = 0;
    // str(v) (lone surrogates kept), the text of its type (str(type(v)):
    // "<class 'dict'>") and its type's name.
    virtual std::string text(const MemoryItem& v) = 0;
    virtual std::string type_text(const MemoryItem& v) = 0;
    // The numbers of a value (an array, a list of numbers, a number); an
    // error for a value that holds no rectangular block of numbers.
    virtual NdArray numbers(const MemoryItem& v) = 0;
    // The rows of a block of numbers: an array of integers or reals of at
    // least one axis; nullopt for anything else.
    virtual std::optional<NdArray> number_block(const MemoryItem& v) = 0;
    // An array's axes, and its shape as the host prints it.
    virtual std::vector<std::int64_t> dims(const MemoryItem& a) = 0;
    virtual std::string shape_text(const MemoryItem& a) = 0;
    // Python's str.split() of a text (its words).
    virtual std::vector<std::string> words(const std::string& text) = 0;

    // ---- what the memory check reads of a value
    // Whether it is an instance of the array facility's array class, and a
    // number as the check counts one: an integer (booleans included) or a real
    // of the host, or one of the array facility's integer or floating scalars;
    // float(v) of a number; the name of its type.
    virtual bool ndarray(const MemoryItem& v) = 0;
    virtual bool number(const MemoryItem& v) = 0;
    virtual double to_double(const MemoryItem& number) = 0;
    virtual std::string type_name(const MemoryItem& v) = 0;
    // An array's element kind (its dtype's kind letter), its axes as its
    // shape gives them, its element count and whether all its elements are
    // finite; the texts of an array of texts or bytes, in order (bytes read
    // as UTF-8, undecodable bytes kept as escapes).
    virtual std::string dtype_kind(const MemoryItem& a) = 0;
    virtual std::vector<std::int64_t> shape(const MemoryItem& a) = 0;
    virtual std::int64_t array_size(const MemoryItem& a) = 0;
    virtual bool all_finite(const MemoryItem& a) = 0;
    virtual std::vector<std::string> array_texts(const MemoryItem& a) = 0;
    // tuple(v), and a dictionary's pairs as the check reads them (a plain dict
    // directly, a dict of another kind through its own items()).
    virtual MemoryItem as_tuple(const MemoryItem& v) = 0;
    virtual std::vector<std::pair<MemoryItem, MemoryItem>> check_items(const MemoryItem& d) = 0;

    // ---- dictionaries: their pairs now, in order; one value by its key;
    // a pair's removal in place.
    virtual std::vector<std::pair<MemoryItem, MemoryItem>> items(const MemoryItem& d) = 0;
    virtual std::optional<MemoryItem> get(const MemoryItem& d, const MemoryItem& key) = 0;
    virtual std::optional<MemoryItem> get(const MemoryItem& d, const char* key) = 0;
    virtual void remove(const MemoryItem& d, const MemoryItem& key) = 0;

    // ---- new values for answers
    // A copy of an array, a plain list of a sequence's items, an array
    // reshaped to one row, a float32 array of a value (numpy.array(v,
    // dtype=float32)), of numbers, and of the JSON text's value; a float64
    // array of numbers; rows i..i+1 of a block (v[i:i+1]).
    virtual MemoryItem copy(const MemoryItem& a) = 0;
    virtual MemoryItem plain_list(const MemoryItem& seq) = 0;
    virtual MemoryItem one_row(const MemoryItem& a) = 0;
    virtual MemoryItem float32_array(const MemoryItem& v) = 0;
    virtual MemoryItem float32_scalar(const MemoryItem& number) = 0;  // numpy.array([number], dtype=float32)
    virtual MemoryItem float32_array(const std::vector<double>& numbers) = 0;
    virtual MemoryItem float32_json(const std::string& text) = 0;
    virtual MemoryItem float64_array(const std::vector<double>& numbers) = 0;
    virtual MemoryItem row_slice(const MemoryItem& block, std::size_t i) = 0;

    // ---- the memory in place and in the model store
    // The pipeline's memory set to a value, a new empty dictionary; whether the
    // store holds a memory of that name, the stored memory (its unreadable
    // entries dropped, with a line each) and the store's repair of it.
    virtual void set_memory(const MemoryItem& m) = 0;
    virtual MemoryItem new_dict() = 0;
    virtual bool stored_memory_exists(const MemoryItem& name) = 0;
    virtual MemoryItem stored_memory(const MemoryItem& name) = 0;
    virtual void fix_stored_memory(const MemoryItem& name) = 0;

    // ---- the savers
    // The pipeline's memory_name; a value cleaned for storage; the pair
    // (a, b); why the memory check refuses an entry under `key` (nullopt: it
    // accepts it); d[key] as the dictionary reads it; d[key] = v; and the
    // memory written through the pipeline's model store under the name.
    virtual MemoryItem memory_name() = 0;
    virtual MemoryItem sanitized(const MemoryItem& v) = 0;
    virtual MemoryItem pair(const MemoryItem& a, const MemoryItem& b) = 0;
    virtual std::optional<std::string> entry_fault(const char* key, const MemoryItem& entry) = 0;
    virtual MemoryItem item_at(const MemoryItem& d, const char* key) = 0;
    virtual void set_item(const MemoryItem& d, const char* key, const MemoryItem& v) = 0;
    virtual void store_memory(const MemoryItem& name, const MemoryItem& memory, const char* model_type) = 0;
};

// The verdict of the memory check (is_memory_corrupted): whether the memory
// is corrupted, why, and the suggested fix. Its texts are a closed
// vocabulary that callers branch on. A memory that cannot serve at all (None,
// a bare host number, a list that no longer fits the classes) is corrupted.
struct MemoryCheck {
    bool corrupted = false;
    std::string reason;
    std::optional<std::string> fix;
};
// The check of a memory for `classes` classes (nullopt: the pipeline's count).
MemoryCheck check_memory(MemoryPort& port, const MemoryItem& memory, std::optional<std::int64_t> classes);
// What the check judges: the memory with its text forms read into arrays;
// nullopt when it cannot serve (a bare host number, or a list that no longer
// fits the classes), after the line that says so.
std::optional<MemoryItem> normalise_memory(MemoryPort& port, const MemoryItem& memory);
// The verdicts on one tuple entry, a list memory and a dictionary memory.
MemoryCheck check_tuple(MemoryPort& port, const MemoryItem& t);
MemoryCheck check_list(MemoryPort& port, const MemoryItem& memory, std::int64_t classes);
MemoryCheck check_dict(MemoryPort& port, const MemoryItem& memory, std::int64_t classes);
// The savers (modular_prediction_saving for Gate::memory,
// modular_probability_saving for Gate::probability): the latest answer `out`
// for token ids x and feature rows x2 kept in the memory under the gate's two
// keys, beside the signature of the classes it was given under, then the
// whole memory written through the model store.
void save_answer(MemoryPort& port, Gate kind, const MemoryItem& x, const MemoryItem& x2, const MemoryItem& out);
// At construction: loads the stored memory of that name into the pipeline
// and keeps, or resets and repairs it by the check's verdict; an empty
// dictionary when the store holds none.
void restore_stored_memory(MemoryPort& port, const MemoryItem& name);

// The gate's answer to one query (token ids x, feature row x2), None when the
// memory has none.
MemoryItem gate_answer(MemoryPort& port, Gate gate, const MemoryItem& x, const MemoryItem& x2);
// Its answers to each query (ids[i:i+1], X[i:i+1]) of a block of n rows, the
// same as one call per row gives them.
std::vector<MemoryItem> gate_rows(MemoryPort& port, Gate gate, const MemoryItem& ids, const MemoryItem& X);
// The stored output of the first pair of a list memory whose input holds the
// same token ids as x, as an array; None for none. TypeError for a memory
// that is no list.
MemoryItem gate_from_list(MemoryPort& port, const MemoryItem& memory, const MemoryItem& x);
// A stored value (an array, a list or tuple of numbers, a text of numbers, a
// single number) as an array, or None.
MemoryItem to_array(MemoryPort& port, const MemoryItem& value);

}  // namespace vk::pipeline
