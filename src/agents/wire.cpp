/*
 * Reads and writes length-prefixed frames, parses JSON text into trees, builds the sorted text a
 * signature covers, and turns marked array objects into typed buffers. Both parse functions drive
 * TreeBuilder; values that JSON node types cannot hold become binary nodes told apart by subtype:
 * kBigInt for digits, kFloats for packed lists, kArray for the index of a decoded array.
 * write_tree, count_leaves and feed must therefore agree on how a packed list is opened.
 * decode_arrays counts an array's leaves, has an ArrayAssembler check the count against the shape,
 * feeds it the elements in order and puts an index in the tree.
 */
#include "agents/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agents/deadline.hpp"
#include "agents/signing.hpp"
#include "core/errors.hpp"
#include "core/pyfmt.hpp"
#include "core/pyjson.hpp"

namespace vk::agents {
namespace {

// A packed list of floats: [u64 count][count doubles][the list's text as received].
struct Packed {
    // Both doubles and text point into the binary node they came from, so a Packed is good only
    // while that node lives unchanged.
    std::uint64_t n = 0;
    const unsigned char* doubles = nullptr;
    std::string_view text;
    double at(std::uint64_t i) const {
        double x;
        // memcpy reads the bytes without needing a real, aligned double object behind them.
        std::memcpy(&x, doubles + 8 * i, 8);
        return x;
    }
};

Packed packed_of(const Tree& t) {
    const auto& b = t.get_binary();
    Packed p;
    // The node must be one that end_list() built, since the count in it is used as it stands. With
    // two floats the text starts at 8 + 16 = 24.
    std::memcpy(&p.n, b.data(), 8);
    p.doubles = b.data() + 8;
    const std::size_t head = 8 + 8 * p.n;
    p.text = std::string_view(reinterpret_cast<const char*>(b.data()) + head, b.size() - head);
    return p;
}

// Builds the ordered tree; integers beyond 64 bits keep their digits. With
// `pack`, a wire array's "data" list of floats is kept as one packed node.
class TreeBuilder final : public pyjson::Handler {
public:
    explicit TreeBuilder(bool pack = false) : pack_(pack) {}

    Tree root;
    bool packed_any = false;

    // In this and the other value callbacks unpack() has to come before put(): it may open the
    // plain list that the value then joins.
    void null() override { unpack(), put(Tree(nullptr)); }
    void boolean(bool b) override { unpack(), put(Tree(b)); }
    void integer(std::int64_t v) override { unpack(), put(Tree(v)); }
    void big_integer(std::string_view d) override {
        unpack();
        // The digits travel as raw bytes; the subtype is what marks them as an integer.
        put(Tree::binary(std::vector<std::uint8_t>(d.begin(), d.end()), kBigInt));
    }
    void number(double x) override { unpack(), put(Tree(x)); }
    void number_text(double x, std::string_view t) override {
        // Outside a packed list the received spelling is dropped and the double alone is kept.
        if (!packing_) return put(Tree(x));
        // The separator is rewritten while the digits stay as received: [1.0,2.50] is kept as
        // [1.0, 2.50].
        if (!doubles_.empty()) text_ += ", ";
        text_ += t;
        doubles_.push_back(x);
    }
    void string(std::string_view s, bool) override { unpack(), put(Tree(std::string(s))); }
    void key(std::string_view s) override { key_.assign(s); }
    void begin_list() override {
        unpack();
        // The mark must come before "data" in the object; in the other order the list is built
        // plainly, which feed() handles too. While packing, the list has no entry on stack_. An
        // inner list is not packed either, because unpack() has just made an array the top of the
        // stack.
        if (pack_ && key_ == "data" && in_wire_array()) {
            packing_ = true;
            doubles_.clear();
            text_.assign("[");
            return;
        }
        open(Tree::array());
    }
    void begin_dict() override { unpack(), open(Tree::object()); }
    void end_list() override {
        // A packed list was not pushed on stack_, so popping here would close its parent instead.
        if (!packing_) return stack_.pop_back();
        packing_ = false;
        text_ += ']';
        const std::uint64_t n = doubles_.size();
        // For [1.0, 2.50] this is 8 + 16 + 11 = 35 bytes. An empty list is packed as well, with
        // count 0 and the text [].
        std::vector<std::uint8_t> bytes(8 + 8 * n + text_.size());
        std::memcpy(bytes.data(), &n, 8);
        if (n) std::memcpy(bytes.data() + 8, doubles_.data(), 8 * n);
        std::memcpy(bytes.data() + 8 + 8 * n, text_.data(), text_.size());
        put(Tree::binary(std::move(bytes), kFloats));
        packed_any = true;
    }
    void end_dict() override { stack_.pop_back(); }

private:
    // Puts v where the parse stands, as the root, the next list element or the member named by
    // key_, and returns its address there so that open() can push it.
    Tree* place(Tree v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Tree& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // A repeated name keeps its first place and takes the last value, as a dict does.
        Tree& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    void put(Tree v) { place(std::move(v)); }
    // The pointers on stack_ stay good because a container gets no new child while one of its
    // children is still open; only the top one grows.
    void open(Tree v) { stack_.push_back(place(std::move(v))); }

    // Whether the object being built is marked a wire array so far.
    bool in_wire_array() const {
        if (stack_.empty() || !stack_.back()->is_object()) return false;
        auto m = stack_.back()->find("__ndarray__");
        // Stricter than truthy() in decode_arrays: a mark of 1 still makes an array there, but its
        // list is not packed here.
        return m != stack_.back()->end() && m->is_boolean() && m->get<bool>();
    }
    // A list that turns out to hold more than floats becomes a plain list.
    void unpack() {
        if (!packing_) return;
        packing_ = false;
        // key_ still names the list's own member, as no key has arrived since it began, so the
        // plain list lands in the right place. For [1.5, 2] it starts with 1.5 and the integer 2
        // follows; the text gathered so far is not used.
        open(Tree::array());
        Tree& list = *stack_.back();
        list.get_ref<Tree::array_t&>().reserve(doubles_.size());
        for (double x : doubles_) list.push_back(Tree(x));
    }

    std::vector<Tree*> stack_;
    std::string key_;
    bool pack_ = false, packing_ = false;
    std::vector<double> doubles_;
    std::string text_;
};

// Tests for whichever subtype is passed; count_leaves uses it with kFloats.
bool is_big(const Tree& t, std::uint64_t subtype) {
    return t.is_binary() && t.get_binary().has_subtype() && t.get_binary().subtype() == subtype;
}

// json.dumps of a parsed tree: members in their order, or sorted at every level;
// packed lists with their numbers as received when `as_received`.
void write_tree(pyjson::Writer& w, const Tree& t, bool sort_keys, bool as_received = false) {
    switch (t.type()) {
        case Tree::value_t::null: w.null(); break;
        case Tree::value_t::boolean: w.boolean(t.get<bool>()); break;
        case Tree::value_t::number_integer: w.integer(t.get<std::int64_t>()); break;
        case Tree::value_t::number_unsigned: w.unsigned_integer(t.get<std::uint64_t>()); break;
        case Tree::value_t::number_float: w.number(t.get<double>()); break;
        case Tree::value_t::string: w.string(t.get_ref<const std::string&>()); break;
        case Tree::value_t::binary: {
            const auto& b = t.get_binary();
            if (b.subtype() == kFloats) {
                const Packed p = packed_of(t);
                // The received text keeps spellings such as 2.50, which would be lost when the
                // number is written again from its double.
                if (as_received) {
                    w.encoded(p.text);
                } else {
                    w.begin_list();
                    for (std::uint64_t i = 0; i < p.n; ++i) w.number(p.at(i));
                    w.end_list();
                }
                break;
            }
            w.integer_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
            break;
        }
        case Tree::value_t::array:
            w.begin_list();
            for (const auto& e : t) write_tree(w, e, sort_keys, as_received);
            w.end_list();
            break;
        case Tree::value_t::object: {
            // Sorting pointers leaves the tree as it is and copies no members.
            std::vector<std::pair<const std::string*, const Tree*>> items;
            items.reserve(t.size());
            for (auto it = t.begin(); it != t.end(); ++it) items.emplace_back(&it.key(), &it.value());
            // std::string compares bytes as unsigned values, which for UTF-8 is the order of the
            // code points.
            if (sort_keys)
                std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            w.begin_dict();
            for (const auto& [k, v] : items) {
                w.key(*k);
                write_tree(w, *v, sort_keys, as_received);
            }
            w.end_dict();
            break;
        }
        default: w.null(); break;
    }
}

// Python's truth of a member: true, a non-zero number, a non-empty text, list or object.
bool truthy(const Tree& t) {
    switch (t.type()) {
        case Tree::value_t::boolean: return t.get<bool>();
        case Tree::value_t::number_integer: return t.get<std::int64_t>() != 0;
        case Tree::value_t::number_unsigned: return t.get<std::uint64_t>() != 0;
        case Tree::value_t::number_float: return t.get<double>() != 0.0;
        case Tree::value_t::string:
        case Tree::value_t::array:
        case Tree::value_t::object: return !t.empty();
        // Integers kept as digits are too large to be zero, so they count as true; a packed list
        // is true when it holds an element.
        case Tree::value_t::binary: return t.get_binary().subtype() != kFloats || packed_of(t).n != 0;
        default: return false;
    }
}

std::string type_of(const Tree& t) {
    switch (t.type()) {
        case Tree::value_t::null: return "NoneType";
        case Tree::value_t::boolean: return "bool";
        case Tree::value_t::number_integer:
        case Tree::value_t::number_unsigned: return "int";
        case Tree::value_t::binary: return t.get_binary().subtype() == kFloats ? "list" : "int";
        case Tree::value_t::number_float: return "float";
        case Tree::value_t::string: return "str";
        case Tree::value_t::array: return "list";
        default: return "dict";
    }
}

// Has to count exactly what feed() hands over, since expect() sizes the buffer from it. [[1, 2],
// [3]] counts 3. An object counts as one leaf, and feed() then refuses it.
void count_leaves(const Tree& t, std::uint64_t& n) {
    if (is_big(t, kFloats))
        n += packed_of(t).n;
    else if (t.is_array())
        for (const auto& e : t) count_leaves(e, n);
    else
        ++n;
}

// Walks depth first and left to right, so elements arrive in row-major order. The nesting is not
// compared with the shape: a flat list of 6 fills a shape of [2, 3].
void feed(const Tree& t, ArrayAssembler& a) {
    switch (t.type()) {
        case Tree::value_t::array:
            for (const auto& e : t) feed(e, a);
            break;
        case Tree::value_t::null: a.null(); break;
        case Tree::value_t::boolean: a.boolean(t.get<bool>()); break;
        case Tree::value_t::number_integer: a.integer(t.get<std::int64_t>()); break;
        case Tree::value_t::number_unsigned: {
            const auto u = t.get<std::uint64_t>();
            // integer() takes a signed value, so an unsigned one goes over as digits to keep its
            // full range.
            a.big_integer(std::to_string(u));
            break;
        }
        case Tree::value_t::number_float: a.number(t.get<double>()); break;
        case Tree::value_t::string: a.text(t.get_ref<const std::string&>()); break;
        case Tree::value_t::binary: {
            const auto& b = t.get_binary();
            if (b.subtype() == kFloats) {
                const Packed p = packed_of(t);
                for (std::uint64_t i = 0; i < p.n; ++i) a.number(p.at(i));
                break;
            }
            a.big_integer(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
            break;
        }
        default: a.other(type_of(t)); break;
    }
}

std::vector<std::int64_t> shape_of(const Tree& s) {
    if (!s.is_array()) throw TypeError("'" + type_of(s) + "' object cannot be interpreted as a shape");
    std::vector<std::int64_t> out;
    for (const auto& d : s) {
        // is_number_integer() is also true for unsigned nodes, hence the second test. Negative
        // sizes pass here and are refused by the ArrayAssembler constructor.
        if (d.is_number_integer() && !d.is_number_unsigned()) out.push_back(d.get<std::int64_t>());
        else if (d.is_number_unsigned() || is_big(d, kBigInt)) throw ValueError("array is too big");
        else if (d.is_boolean()) out.push_back(d.get<bool>() ? 1 : 0);
        else throw TypeError("'" + type_of(d) + "' object cannot be interpreted as an integer");
    }
    return out;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
    return pyfmt::shape(std::vector<std::ptrdiff_t>(shape.begin(), shape.end()));
}

}  // namespace

void put_frame_length(std::string& frame) {
    // The frame must already start with 4 bytes set aside for the length, as otherwise the
    // subtraction wraps. They are filled most significant byte first: a body of 258 bytes gives 00
    // 00 01 02.
    const std::size_t n = frame.size() - 4;
    if (n > 0xFFFFFFFFull) throw OverflowError("'I' format requires 0 <= number <= 4294967295");
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
}

std::string frame_bytes(std::string_view body) {
    // Tested before the buffer is allocated, so an oversized body is not copied first.
    if (body.size() > 0xFFFFFFFFull) throw OverflowError("'I' format requires 0 <= number <= 4294967295");
    std::string out;
    out.resize(4 + body.size());
    if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
    put_frame_length(out);
    return out;
}

// Reads the 4-byte length and then the body. A peer that closes early is reported in r.end, while
// a timeout that is not retried leaves as an exception; consumed then tells the caller whether any
// byte of the frame was taken.
FrameRead read_frame(Connection& c, std::int64_t max_size, std::int64_t chunk, bool& consumed,
                     const std::function<void(const FrameRead&)>& on_prefix) {
    FrameRead r;
    consumed = false;
    char buf[4];
    bool retried = false;
    // The frame's own deadline, from its first byte on.
    std::optional<OperationDeadline> frame_deadline;
    while (r.prefix.size() < 4) {
        std::size_t n = 0;
        try {
            // Asks for just the missing prefix bytes, so nothing of the body is swallowed here.
            n = c.recv_some(buf, 4 - r.prefix.size());
        } catch (const TimeoutError&) {
            // One more wait while the frame has not begun; a frame cut short stays cut.
            if (retried || !r.prefix.empty()) throw;
            retried = true;
            continue;
        }
        if (n == 0) break;
        // Declared outside the loop so that it lasts through the body reads too; a frame_seconds()
        // of zero or less sets no deadline.
        if (r.prefix.empty() && c.frame_seconds() > 0) frame_deadline.emplace(c.frame_seconds());
        r.prefix.append(buf, n);
        consumed = true;
    }
    if (r.prefix.size() < 4) {
        // The callback also sees a short prefix, and for a full one it runs before the size is
        // judged.
        if (on_prefix) on_prefix(r);
        r.end = r.prefix.empty() ? FrameRead::End::Empty : FrameRead::End::Closed;
        return r;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(r.prefix.data());
    // Unsigned bytes are widened before the shift, so a first byte of 0x80 or more cannot turn the
    // length negative.
    r.length = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
    if (on_prefix) on_prefix(r);
    if (static_cast<std::int64_t>(r.length) > max_size) {
        // The body stays unread in the connection, so the next read would start inside it.
        r.end = FrameRead::End::TooLarge;
        return r;
    }
    // A chunk of zero or less becomes 1, since a request for no bytes could not advance the loop.
    const std::size_t step = static_cast<std::size_t>(std::max<std::int64_t>(1, chunk));
    const std::size_t length = static_cast<std::size_t>(r.length);
    // The buffer grows with what has arrived, doubling: an announced length
    // alone reserves no more than kFirstRoom.
    constexpr std::size_t kFirstRoom = std::size_t(64) << 10;
    std::size_t held = 0;
    while (held < length) {
        const std::size_t want = std::min(step, length - held);
        // With a chunk of 65536 and a frame of 1 MiB the buffer goes from 64 KiB to 128 and then
        // 256 KiB as the data fills it, and min() keeps it from passing the announced length.
        if (r.body.size() < held + want)
            r.body.resize(std::min(length, std::max({held + want, 2 * held, kFirstRoom})));
        const std::size_t n = c.recv_some(r.body.data() + held, want);
        if (n == 0) {
            // Cuts off the room that was never filled, so the body holds just the bytes that
            // arrived.
            r.body.resize(held);
            r.end = FrameRead::End::Closed;
            return r;
        }
        held += n;
    }
    r.body.resize(held);
    return r;
}

void check_utf8(std::string_view body) {
    const auto* s = reinterpret_cast<const unsigned char*>(body.data());
    const std::size_t n = body.size();
    // Throws in every case, so the code after a call to it is not reached. The position reported
    // is the first byte of the sequence, even when a later byte is at fault.
    auto fail = [&](std::size_t pos, const char* why) {
        char b[160];
        std::snprintf(b, sizeof b, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", s[pos], pos, why);
        throw ValueError(b);
    };
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // lo and hi bound the second byte only; later ones may be 0x80 to 0xBF. The narrowed
        // ranges refuse overlong forms (E0 80 80), surrogates (ED A0 80) and code points above
        // U+10FFFF (F4 90 80 80). Lead bytes C0 and C1 could only start overlong forms and are
        // refused outright.
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            fail(i, "invalid start byte");
        }
        for (std::size_t k = 1; k < len; ++k) {
            // The end is tested byte by byte: E2 82 at the end of the text is unexpected end of
            // data, but E2 41 is already an invalid continuation byte.
            if (i + k >= n) fail(i, "unexpected end of data");
            const unsigned b = s[i + k];
            if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) fail(i, "invalid continuation byte");
        }
        i += len;
    }
}

namespace {
void parse_into(std::string_view text, TreeBuilder& b) {
    pyjson::Limits lim;
    lim.max_depth = kMaxWireDepth;
    // Lifts the parser's own size limit, leaving the depth as the limit set here.
    lim.max_bytes = std::numeric_limits<std::size_t>::max();
    try {
        pyjson::parse(text, b, lim);
    } catch (const pyjson::JsonDecodeError& e) {
        // Depth errors are recognised by the start of the parser's message, so a change to that
        // wording would let them through as plain decode errors.
        if (e.msg.rfind("Nesting deeper", 0) == 0)
            throw NestingTooDeep("message nested deeper than " + std::to_string(kMaxWireDepth) + " levels");
        throw;
    }
}
}  // namespace

Tree parse_message(std::string_view text) {
    TreeBuilder b;
    parse_into(text, b);
    return std::move(b.root);
}

Tree parse_received(std::string_view text, bool& packed) {
    // Packing is switched on here; packed reports whether at least one list was stored that way.
    TreeBuilder b(true);
    parse_into(text, b);
    packed = b.packed_any;
    return std::move(b.root);
}

namespace {
std::string base_of(const Tree& message, bool as_received) {
    if (!message.is_object()) throw TypeError("a message to sign must be a dict, not " + type_of(message));
    std::vector<std::pair<const std::string*, const Tree*>> items;
    // The signature cannot cover itself, so it is left out, but at the top level only: a nested
    // member of that name stays in the signed text.
    for (auto it = message.begin(); it != message.end(); ++it)
        if (it.key() != "signature") items.emplace_back(&it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    pyjson::Writer w;
    w.begin_dict();
    for (const auto& [k, v] : items) {
        w.key(*k);
        // Equal moments sign alike: "2024-01-01T00:00:00Z" and "2024-01-01T01:00:00+01:00" both
        // become 1704067200 seconds. A text that zoned_iso_seconds refuses falls through and is
        // written as it is.
        if (*k == "timestamp" && v->is_string()) {
            if (auto secs = zoned_iso_seconds(v->get_ref<const std::string&>())) {
                w.number(*secs);
                continue;
            }
        }
        // Nested objects are sorted as well, so the order in which a sender wrote its members does
        // not change the result.
        write_tree(w, *v, true, as_received);
    }
    w.end_dict();
    return w.take();
}
}  // namespace

std::string signature_base(const Tree& message) { return base_of(message, false); }
std::string signature_base_as_received(const Tree& message) { return base_of(message, true); }

// ---- arrays -----------------------------------------------------------------------------------

ArrayAssembler::ArrayAssembler(std::string_view dtype, std::vector<std::int64_t> shape) {
    a_.dtype.assign(dtype);
    struct Known {
        const char* name;
        char kind;
        int size;
    };
    // Numeric types are matched by these names alone; a short form such as "<f8" is refused.
    static const Known kKnown[] = {{"float64", 'f', 8}, {"float32", 'f', 4}, {"float16", 'f', 2}, {"int64", 'i', 8},
                                   {"int32", 'i', 4},   {"int16", 'i', 2},   {"int8", 'i', 1},    {"uint64", 'u', 8},
                                   {"uint32", 'u', 4},  {"uint16", 'u', 2},  {"uint8", 'u', 1},   {"bool", 'b', 1}};
    bool found = false;
    for (const auto& k : kKnown)
        if (dtype == k.name) {
            a_.kind = k.kind;
            a_.itemsize = k.size;
            found = true;
        }
    // Accepts text types such as "<U5": a byte-order sign, U and one to nine digits. The item size
    // stays 0 because the elements are kept as strings in texts, not in the byte buffer.
    if (!found && dtype.size() > 2 && (dtype[0] == '<' || dtype[0] == '>' || dtype[0] == '=') && dtype[1] == 'U' &&
        std::all_of(dtype.begin() + 2, dtype.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        dtype.size() < 12) {
        a_.kind = 'U';
        a_.itemsize = 0;
        found = true;
    }
    if (!found) throw TypeError("data type '" + std::string(dtype) + "' not understood");
    // Has to be settled before expect() casts the sizes to unsigned, where -1 would become a huge
    // number.
    for (auto d : shape)
        if (d < 0) throw ValueError("negative dimensions are not allowed");
    a_.shape = std::move(shape);
}

// Must run before the first element, because it sets the limit that put() and text() check and
// makes the room they write to. An empty shape has the product 1, so it takes a single element; a
// shape of [2, 3] takes 6 and refuses 5.
void ArrayAssembler::expect(std::uint64_t count) {
    std::uint64_t product = 1;
    bool overflow = false;
    for (auto d : a_.shape) overflow = overflow || __builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product);
    if (overflow || product != count)
        throw ValueError("cannot reshape array of size " + std::to_string(count) + " into shape " +
                         shape_text(a_.shape));
    expected_ = count;
    if (a_.kind == 'U') a_.texts.reserve(count);
    else {
        a_.bytes.resize(count * static_cast<std::uint64_t>(a_.itemsize));
        // Stays valid while elements are stored, since bytes is not resized after this.
        p_ = a_.bytes.data();
    }
}

// T must be as wide as the item size, since the write position is count_ * sizeof(T); the callers
// choose it by itemsize.
template <class T> void ArrayAssembler::put(T v) {
    if (count_ >= expected_) throw ValueError("more elements than the shape holds");
    std::memcpy(p_ + count_ * sizeof(T), &v, sizeof(T));
    ++count_;
}

void ArrayAssembler::put_double(double x) {
    switch (a_.itemsize) {
        case 2: put(static_cast<_Float16>(x)); break;
        case 4: put(static_cast<float>(x)); break;
        default: put(x); break;
    }
}

// An integer element from an exact integer (or a float truncated toward zero),
// refused when the element type cannot hold it.
void ArrayAssembler::put_int(long double v, bool exact_int) {
    // Comes before the range test because NaN compares false with both bounds and would pass it.
    if (!std::isfinite(v)) throw ValueError("cannot convert float " + pyfmt::repr(double(v)) + " to integer");
    // Truncation precedes the range test, so for int8 the value 127.9 is stored as 127 and 128.0
    // is refused.
    if (!exact_int) v = std::trunc(v);
    // int8 gets -128 to 127 and uint8 gets 0 to 255. Exact bounds for the 64-bit types need a long
    // double with a 64-bit mantissa.
    const int bits = a_.itemsize * 8;
    long double lo, hi;
    if (a_.kind == 'u') {
        lo = 0;
        hi = std::ldexp(1.0L, bits) - 1;
    } else {
        lo = -std::ldexp(1.0L, bits - 1);
        hi = std::ldexp(1.0L, bits - 1) - 1;
    }
    if (v < lo || v > hi)
        throw OverflowError("Python integer " + pyfmt::repr(double(v)) + " out of bounds for " + a_.dtype);
    if (a_.kind == 'u') {
        const auto u = static_cast<std::uint64_t>(v);
        switch (a_.itemsize) {
            case 1: put(static_cast<std::uint8_t>(u)); break;
            case 2: put(static_cast<std::uint16_t>(u)); break;
            case 4: put(static_cast<std::uint32_t>(u)); break;
            default: put(u); break;
        }
    } else {
        const auto s = static_cast<std::int64_t>(v);
        switch (a_.itemsize) {
            case 1: put(static_cast<std::int8_t>(s)); break;
            case 2: put(static_cast<std::int16_t>(s)); break;
            case 4: put(static_cast<std::int32_t>(s)); break;
            default: put(s); break;
        }
    }
}

// A missing value becomes NaN in a float array and false in a boolean one; integer and text arrays
// refuse it, as other() throws.
void ArrayAssembler::null() {
    if (a_.kind == 'f') return put_double(std::numeric_limits<double>::quiet_NaN());
    if (a_.kind == 'b') return put(static_cast<std::uint8_t>(0));
    other("NoneType");
}

void ArrayAssembler::boolean(bool b) {
    switch (a_.kind) {
        case 'f': return put_double(b ? 1.0 : 0.0);
        case 'b': return put(static_cast<std::uint8_t>(b));
        case 'U': return text(b ? "True" : "False");
        default: return put_int(b ? 1 : 0, true);
    }
}

void ArrayAssembler::integer(std::int64_t v) {
    switch (a_.kind) {
        case 'f': return put_double(static_cast<double>(v));
        case 'b': return put(static_cast<std::uint8_t>(v != 0));
        case 'U': return text(std::to_string(v));
        default: {
            // Full-width values are stored directly, without the detour through long double. A
            // negative value for uint64 goes on to put_int, which refuses it.
            if (a_.kind == 'u' && a_.itemsize == 8 && v >= 0) return put(static_cast<std::uint64_t>(v));
            if (a_.kind == 'i' && a_.itemsize == 8) return put(v);
            return put_int(static_cast<long double>(v), true);
        }
    }
}

void ArrayAssembler::big_integer(std::string_view digits) {
    const std::string d(digits);
    switch (a_.kind) {
        case 'f': return put_double(std::strtod(d.c_str(), nullptr));
        case 'b': return put(static_cast<std::uint8_t>(1));
        case 'U': return text(d);
        default:
            // uint64 is the one integer type that can hold more than int64 does.
            // 9223372036854775808 is stored, while 18446744073709551616 sets errno to ERANGE and
            // ends in the error below.
            if (a_.kind == 'u' && a_.itemsize == 8 && !d.empty() && d[0] != '-') {
                errno = 0;
                char* end = nullptr;
                const unsigned long long u = std::strtoull(d.c_str(), &end, 10);
                if (errno == 0 && end && *end == '\0') return put(static_cast<std::uint64_t>(u));
            }
            throw OverflowError("Python integer " + d + " out of bounds for " + a_.dtype);
    }
}

void ArrayAssembler::number(double x) {
    switch (a_.kind) {
        case 'f': return put_double(x);
        case 'b': return put(static_cast<std::uint8_t>(x != 0.0));
        case 'U': return text(pyfmt::repr(x));
        // Passing false has put_int drop the fraction, so 2.7 is stored as 2 and -2.7 as -2.
        default: return put_int(static_cast<long double>(x), false);
    }
}

void ArrayAssembler::text(std::string_view s) {
    // Digits in a string are not parsed for numeric types; the error quotes at most 40 bytes of
    // the text.
    if (a_.kind != 'U')
        throw ValueError("could not convert string to " + a_.dtype + ": '" + std::string(s.substr(0, 40)) + "'");
    if (count_ >= expected_) throw ValueError("more elements than the shape holds");
    a_.texts.emplace_back(s);
    ++count_;
}

void ArrayAssembler::other(std::string_view type) {
    throw TypeError("an element of type '" + std::string(type) + "' cannot be converted to " + a_.dtype);
}

// Moves the result out, so the assembler is spent afterwards. The count must match exactly, which
// keeps unfilled elements from being handed on.
DecodedArray ArrayAssembler::finish() {
    if (count_ != expected_) throw ValueError("fewer elements than the shape holds");
    return std::move(a_);
}

// Replaces each marked object in t by a binary node and appends its array to out. When an array is
// refused the exception leaves the earlier ones already replaced and appended, so t is then only
// partly converted.
void decode_arrays(Tree& t, std::vector<DecodedArray>& out, bool numeric_only) {
    if (t.is_array()) {
        for (auto& e : t) decode_arrays(e, out, numeric_only);
        return;
    }
    if (!t.is_object()) return;
    auto mark = t.find("__ndarray__");
    // An object without a true mark is ordinary and searched member by member; a marked one is not
    // searched further, as its members belong to the array.
    if (mark == t.end() || !truthy(mark.value())) {
        for (auto it = t.begin(); it != t.end(); ++it) decode_arrays(it.value(), out, numeric_only);
        return;
    }
    auto data = t.find("data");
    if (data == t.end()) throw KeyError("'data'");
    auto shape = t.find("shape");
    if (shape == t.end()) throw KeyError("'shape'");
    std::string dtype = "float64";
    if (auto d = t.find("dtype"); d != t.end()) {
        if (!d.value().is_string()) throw TypeError("data type must be given by its name, not " + type_of(d.value()));
        dtype = d.value().get<std::string>();
    }
    // The type and the shape are checked before the leaves are counted or any room is made for
    // them.
    ArrayAssembler a(dtype, shape_of(shape.value()));
    if (numeric_only && a.kind() == 'U') throw TypeError("arrays of type '" + dtype + "' are not taken: numbers and booleans only");
    std::uint64_t n = 0;
    count_leaves(data.value(), n);
    a.expect(n);
    feed(data.value(), a);
    out.push_back(a.finish());
    // out may already hold arrays from before; the index counts from its start, so the first array
    // appended to an empty out gets 0.
    const std::uint64_t index = out.size() - 1;
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &index, 8);
    // Comes last because it destroys the members that data and shape refer to.
    t = Tree::binary(std::move(bytes), kArray);
}

std::string tree_json(const Tree& t, bool sort_keys) {
    pyjson::Writer w;
    // as_received stays false, so packed lists are written from their doubles, not from their
    // received text.
    write_tree(w, t, sort_keys);
    return w.take();
}

}  // namespace vk::agents
