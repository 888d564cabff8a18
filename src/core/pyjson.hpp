// The system's one JSON codec. The writer produces byte for byte the text of
// Python's json.dumps (", " and ": ", ASCII-only \u escapes with surrogate
// pairs, floats in repr form, NaN/Infinity, dictionary order), with the few
// options the system uses. The reader accepts exactly what json.loads accepts,
// reports the same messages and positions, and is bounded: a size limit, a
// nesting limit, and no recursion on the C stack.
//
// Text is UTF-8 in and out; a lone surrogate (which host strings may hold) is
// carried as its three-byte encoding (ED A0..BF xx), as Python's "surrogatepass"
// error handler writes it.
//
// Arrays written as text. With text_form on and arrays_as_lists off, an array is
// written as a JSON string holding its full-precision JSON-list text, with the
// opening bracket written as the escape \u005b. Any JSON reader sees the plain
// list text; this reader reports such strings as `marked`, so text that a writer
// of this codec produced for an array can be told apart from a text that only
// looks like one (json.dumps never escapes a bracket).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace vk::pyjson {

struct ArrayTexts;

struct Options {
    bool sort_keys = false;
    int indent = -1;               // < 0: one line; >= 0: a new line and indent blanks per level
    bool text_form = false;        // values JSON cannot hold are written as their text form
    bool arrays_as_lists = false;  // arrays are written as JSON lists, as their tolist() would be
    // Values JSON cannot hold are written as the JSON text of their str(), as
    // json.dumps(obj, default=str) writes them (array scalars included).
    bool default_str = false;
    // Arrays are written in the agents' wire form: an object with "__ndarray__"
    // true, "data" (the elements flattened in row-major order), "shape" and
    // "dtype" (in sorted member order when sort_keys is on).
    bool wire_arrays = false;
    // With wire_arrays on one line: the "data" texts of numeric arrays already
    // written, by array object; an array found here is not formatted again (a
    // message written twice, as its signature base and as its frame body).
    ArrayTexts* array_texts = nullptr;
};

// The "data" texts of arrays written once, by array object. `owner` keeps the
// array alive while its text is kept, so no other array can take its address.
struct KeptArrayText {
    std::shared_ptr<void> owner;
    std::string text;
};
struct ArrayTexts {
    std::unordered_map<const void*, KeptArrayText> by_array;
};

// The element kinds an array buffer can be written from.
enum class Elem : std::uint8_t { Bool, Int, UInt, Float };

// A strided view of an array buffer (numpy's layout: byte strides, any order).
struct ArrayView {
    const char* data = nullptr;
    Elem elem = Elem::Float;
    int itemsize = 8;   // 1, 2, 4 or 8 (2 for a float: IEEE half precision)
    bool swap = false;  // stored in the other byte order
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides;
};

class Writer {
public:
    explicit Writer(const Options& o = {});

    const Options& options() const { return opt_; }
    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void integer_text(std::string_view digits);  // an integer of any size, as its decimal text
    void number(double x);                       // repr form; NaN, Infinity, -Infinity
    void string(std::string_view utf8);
    void begin_list();
    void end_list();
    void begin_dict();
    void end_dict();
    void key(std::string_view utf8);  // a member name; its value follows
    // A value already encoded by a writer with the same options, written as it is.
    void encoded(std::string_view json_text);
    // An array as a JSON list (nested per axis), element by element.
    void array(const ArrayView& a);
    // An array's elements as one flat JSON list, in row-major order.
    void flat_list(const ArrayView& a);
    // An array as a JSON string holding its JSON-list text, marked as above
    // (an array without axes is written as its element).
    void array_text(const ArrayView& a);

    std::size_t depth() const { return stack_.size(); }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline(std::size_t level);
    void list_text(const ArrayView& a, std::size_t k, const char* p, bool skip_open);
    void list_nested(const ArrayView& a, std::size_t k, const char* p);
    void flat_elements(const ArrayView& a, std::size_t k, const char* p, bool& first);
    void element(const char* p, const ArrayView& a);

    Options opt_;
    std::string out_;
    struct Level {
        bool dict;
        std::size_t count;
    };
    std::vector<Level> stack_;
    bool after_key_ = false;
};

// Appends s as the body of a JSON string (no quotes), escaped as json.dumps does.
void append_escaped(std::string& out, std::string_view utf8);

// Writes a JSON tree built in C++ (nlohmann::json or ordered_json).
template <class J> void write_tree(Writer& w, const J& j, std::size_t depth = 0) {
    if (depth > 10000) throw ValueError("JSON tree nested too deeply to write");
    switch (j.type()) {
        case J::value_t::null: w.null(); break;
        case J::value_t::boolean: w.boolean(j.template get<bool>()); break;
        case J::value_t::number_integer: w.integer(j.template get<std::int64_t>()); break;
        case J::value_t::number_unsigned: w.unsigned_integer(j.template get<std::uint64_t>()); break;
        case J::value_t::number_float: w.number(j.template get<double>()); break;
        case J::value_t::string: w.string(j.template get_ref<const std::string&>()); break;
        case J::value_t::array:
            w.begin_list();
            for (const auto& e : j) write_tree(w, e, depth + 1);
            w.end_list();
            break;
        case J::value_t::object: {
            w.begin_dict();
            std::vector<typename J::const_iterator> items;
            for (auto it = j.begin(); it != j.end(); ++it) items.push_back(it);
            if (w.options().sort_keys)
                std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
            for (const auto& it : items) {
                w.key(it.key());
                write_tree(w, it.value(), depth + 1);
            }
            w.end_dict();
            break;
        }
        case J::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
        default: w.null(); break;
    }
}

template <class J> std::string dumps(const J& j, const Options& o = {}) {
    Writer w(o);
    write_tree(w, j);
    return w.take();
}

// ------------------------------------------------------------------ reader

struct Limits {
    std::size_t max_depth = 1000;                 // nesting of lists and objects
    std::size_t max_bytes = std::size_t(1) << 30;  // length of the text
};

// json.JSONDecodeError's content: the message, the character (code point)
// position, and its line and column; what() reads as Python's str(error).
struct JsonDecodeError : ValueError {
    std::string msg;
    std::size_t pos, lineno, colno;
    JsonDecodeError(std::string msg, std::size_t pos, std::size_t lineno, std::size_t colno);
    // The error at a byte offset of the UTF-8 text.
    static JsonDecodeError at(std::string msg, std::string_view text, std::size_t byte_pos);
};

// Receives the values of a text in document order. Strings arrive unescaped;
// the view is valid only during the call.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void null() = 0;
    virtual void boolean(bool b) = 0;
    virtual void integer(std::int64_t v) = 0;
    virtual void big_integer(std::string_view digits) = 0;  // beyond 64 bits, with its sign
    virtual void number(double x) = 0;
    // A float with its text as it stands in the JSON text (NaN, Infinity and
    // -Infinity included), for handlers that keep it; the others get number(x).
    virtual void number_text(double x, std::string_view text) { number(x); }
    virtual void string(std::string_view utf8, bool marked) = 0;
    virtual void key(std::string_view utf8) = 0;
    virtual void begin_list() = 0;
    virtual void end_list() = 0;
    virtual void begin_dict() = 0;
    virtual void end_dict() = 0;
};

// Parses one JSON text (surrounding white space allowed), as json.loads does.
void parse(std::string_view text, Handler& h, const Limits& lim = {});

// The text as an ordered nlohmann tree. Integers beyond 64 bits become doubles.
nlohmann::ordered_json loads(std::string_view text, const Limits& lim = {});
// The same as a plain (key-sorted) nlohmann tree.
nlohmann::json loads_unordered(std::string_view text, const Limits& lim = {});

}  // namespace vk::pyjson
