// The system's own binary form for whole objects (models, indices, value
// trees): a magic, a version, a type tag and one length-checked body. Bodies
// are written field by field; sections nest objects with their own length.
// The reader checks every length against the bytes that remain before it
// allocates, so foreign or truncated bytes give a clear ValueError and never
// an oversized allocation; nothing is evaluated.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"

namespace vk::bin {

inline constexpr std::string_view kMagic = "\x89VKSNAP\n";  // 8 bytes; refuses text and pickles alike
inline constexpr std::uint16_t kVersion = 1;

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void boolean(bool b) { u8(b ? 1 : 0); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f64(double v);
    void bytes(std::string_view b);  // length, then the bytes
    void text(std::string_view t) { bytes(t); }
    void opt_f64(const std::optional<double>& v);
    void opt_i64(const std::optional<std::int64_t>& v);
    void f64s(const double* p, std::size_t n);  // count, then the values
    void f32s(const float* p, std::size_t n);
    void i64s(const std::vector<std::int64_t>& v);
    void mat(const Mat& m);
    void vec(const Vec& v);
    void nd(const NdArray& a);
    // A nested object: its bytes with their length.
    void section(std::string_view body) { bytes(body); }
    std::string take() { return std::move(out_); }
    const std::string& data() const { return out_; }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::string_view data) : s_(data) {}

    std::uint8_t u8();
    bool boolean();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64();
    std::string_view bytes();
    std::string text() { return std::string(bytes()); }
    std::optional<double> opt_f64();
    std::optional<std::int64_t> opt_i64();
    std::vector<double> f64s();
    std::vector<float> f32s();
    std::vector<std::int64_t> i64s();
    Mat mat();
    Vec vec();
    NdArray nd();
    Reader section() { return Reader(bytes()); }
    // A count of items that each take at least `min_size` bytes (bounded by what remains).
    std::uint64_t count(std::size_t min_size);
    std::size_t remaining() const { return s_.size() - pos_; }
    // All bytes read: ValueError otherwise.
    void done() const;
    [[noreturn]] void fail(const std::string& what) const;

private:
    const char* take(std::size_t n);
    std::string_view s_;
    std::size_t pos_ = 0;
};

// magic, version, type tag, body length, body.
std::string frame(std::string_view type, std::string_view body);
// The body of framed bytes of that type; ValueError for anything else (foreign
// bytes, another version or type, a wrong length).
Reader unframe(std::string_view bytes, std::string_view type);
// The type tag of framed bytes (ValueError when they are not framed).
std::string type_of(std::string_view bytes);

}  // namespace vk::bin
