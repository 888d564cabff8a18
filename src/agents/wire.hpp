// The agents' wire: frames (a 4-byte big-endian length, then that many bytes of
// UTF-8 JSON) read and written over a connection, the parsed message tree, the
// bytes its signature covers, and arrays restored from their wire form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vk::agents {

// The largest body a frame may announce, the slice size of body reads, and
// the deepest nesting of lists and objects a received message may have.
constexpr std::int64_t kMaxMessageSize = 10485760;
constexpr std::int64_t kChunkSize = 8192;
constexpr std::size_t kMaxWireDepth = 512;

// A connection frames travel on: the agent's own connection or a host socket.
class Connection {
public:
    virtual ~Connection() = default;
    // At most `max` bytes into buf; 0 when the peer has closed. Throws
    // vk::TimeoutError when the connection's time-out runs out, another error
    // when the connection fails.
    virtual std::size_t recv_some(char* buf, std::size_t max) = 0;
    // Every byte, or an error.
    virtual void send_all(std::string_view bytes) = 0;
    // Closes the connection; errors are dropped.
    virtual void close() noexcept = 0;
    // Held for the whole of one frame written, so frames never interleave.
    virtual std::mutex& send_mutex() = 0;
    // Seconds a frame has from its first byte to its last (0: no limit beyond
    // each read's own time-out).
    virtual double frame_seconds() const { return 0; }
};

// The 4-byte prefix and the body in one buffer.
std::string frame_bytes(std::string_view body);
// Writes the big-endian length of what follows the first four bytes into them
// (a frame built in place); OverflowError past 2**32 - 1 bytes, as struct's 'I'.
void put_frame_length(std::string& frame);

// One frame read: what arrived and how the read ended.
struct FrameRead {
    enum class End { Frame, Empty, TooLarge, Closed };
    End end = End::Frame;
    std::string prefix;        // the length bytes received
    std::uint64_t length = 0;  // the announced body length
    std::string body;
};
// Reads the prefix, collected across reads (one more read after a time-out
// while nothing has arrived; none after any other error), then, unless it
// announces more than max_size, exactly that many body bytes in reads of at
// most `chunk` bytes, held in a buffer that grows with the bytes that arrive
// (never by the announced length alone). Once the first byte is in, the rest
// of the frame must come within the connection's frame_seconds() (a
// vk::TimeoutError otherwise). on_prefix runs once the four bytes are in. Time-outs and
// connection errors propagate; `consumed` then tells whether part of a frame
// was taken from the stream.
FrameRead read_frame(Connection& c, std::int64_t max_size, std::int64_t chunk, bool& consumed,
                     const std::function<void(const FrameRead&)>& on_prefix);

// The body as strict UTF-8 (the host's bytes.decode() message otherwise).
void check_utf8(std::string_view body);

// A received message as parsed: an ordered JSON tree. Integers beyond 64 bits
// keep their digits (binary subtype kBigInt); arrays restored from their wire
// form are placeholders (binary subtype kArray) numbering DecodedArray items.
using Tree = nlohmann::ordered_json;
constexpr std::uint64_t kBigInt = 1, kArray = 2, kFloats = 3;
// json.loads of the text, nested at most kMaxWireDepth levels (deeper:
// NestingTooDeep, any other fault: pyjson::JsonDecodeError).
struct NestingTooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};
Tree parse_message(std::string_view text);
// parse_message for the frame reader: the "data" list of a wire array (an
// object whose "__ndarray__" member, true, comes before "data") that holds
// floats only is kept packed in one node (binary subtype kFloats: the count,
// the doubles, and the list's text with each number as it was received).
// `packed` tells whether any list was.
Tree parse_received(std::string_view text, bool& packed);

// json.dumps of a received tree (integers beyond 64 bits as their digits):
// members in their order, or with sort_keys sorted at every level.
std::string tree_json(const Tree& t, bool sort_keys);

// The bytes a signature covers: the message's top-level members without
// "signature", a text "timestamp" naming its offset replaced by its epoch
// seconds, as json.dumps(copy, sort_keys=True) writes them. Throws TypeError
// when the message is not an object.
std::string signature_base(const Tree& message);
// The same bytes, except that packed lists are written with their numbers as
// received: equal to signature_base whenever the sender wrote each float in its
// shortest form (as json.dumps does), and formed without writing any number.
std::string signature_base_as_received(const Tree& message);

// An array restored from its wire form: numeric elements in a native buffer,
// texts (a "<U" element type) as a list.
struct DecodedArray {
    std::string dtype;  // numpy's name of the element type
    char kind = 'f';    // 'b', 'i', 'u', 'f' or 'U'
    int itemsize = 8;
    std::vector<std::int64_t> shape;
    std::vector<unsigned char> bytes;
    std::vector<std::string> texts;
};

// Assembles one array from its element type name, its shape and its elements:
// the shape's product is checked (without overflow) against the number of
// elements before anything is allocated. Errors are ValueError or TypeError.
class ArrayAssembler {
public:
    ArrayAssembler(std::string_view dtype, std::vector<std::int64_t> shape);
    void expect(std::uint64_t count);
    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void big_integer(std::string_view digits);
    void number(double x);
    void text(std::string_view s);
    // Any other element (an object).
    void other(std::string_view type);
    DecodedArray finish();
    // The element kind: 'b', 'i', 'u', 'f' or 'U'.
    char kind() const { return a_.kind; }

private:
    template <class T> void put(T v);
    void put_double(double x);
    void put_int(long double v, bool exact_int);
    DecodedArray a_;
    std::uint64_t expected_ = 0, count_ = 0;
    unsigned char* p_ = nullptr;
};

// Replaces every wire-form array in the tree by a placeholder and its restored
// array (appended to `out`); nested values of a restored array are not looked
// at. Errors as ArrayAssembler's, and ValueError for a missing member. With
// numeric_only, arrays of other element types than booleans and numbers are
// refused (TypeError) before anything is allocated.
void decode_arrays(Tree& tree, std::vector<DecodedArray>& out, bool numeric_only = false);

}  // namespace vk::agents
