/*
 * Turns numbers, strings, arrays and matrices into one flat byte string and reads them back.
 * Fields carry no tags of their own, so Reader calls must mirror the Writer calls in type and
 * order. Writer methods append to a single buffer, while Reader methods advance a single cursor
 * through take(), which refuses to pass the end. frame() wraps a finished body with its header,
 * and unframe() and type_of() share open_frame() to check and strip it.
 */
#include "core/binform.hpp"

#include <cstring>

#include "core/errors.hpp"

namespace vk::bin {
namespace {

template <class T> void put(std::string& out, T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);  // little-endian machines only (the build targets x86-64)
    out.append(b, sizeof v);
}

}  // namespace

void Writer::u32(std::uint32_t v) { put(out_, v); }
void Writer::u64(std::uint64_t v) { put(out_, v); }
void Writer::f64(double v) { put(out_, v); }

void Writer::bytes(std::string_view b) {
    u64(b.size());
    out_.append(b);
}

// An absent value costs one flag byte, a present one nine: the flag and eight bytes of value.
void Writer::opt_f64(const std::optional<double>& v) {
    boolean(v.has_value());
    if (v) f64(*v);
}

void Writer::opt_i64(const std::optional<std::int64_t>& v) {
    boolean(v.has_value());
    if (v) i64(*v);
}

void Writer::f64s(const double* p, std::size_t n) {
    u64(n);
    out_.append(reinterpret_cast<const char*>(p), n * sizeof(double));
}

void Writer::f32s(const float* p, std::size_t n) {
    u64(n);
    out_.append(reinterpret_cast<const char*>(p), n * sizeof(float));
}

void Writer::i64s(const std::vector<std::int64_t>& v) {
    u64(v.size());
    out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(std::int64_t));
}

// No element count is written, because the reader derives it from rows times columns. Elements go
// out in the matrix's own storage order.
void Writer::mat(const Mat& m) {
    i64(m.rows());
    i64(m.cols());
    out_.append(reinterpret_cast<const char*>(m.data()), static_cast<std::size_t>(m.size()) * sizeof(double));
}

void Writer::vec(const Vec& v) { f64s(v.data(), static_cast<std::size_t>(v.size())); }

// The reader takes the element count from the product of the extents, so a.data must hold exactly
// that many. Shape {2, 3} takes 8 + 16 + 48 = 72 bytes.
void Writer::nd(const NdArray& a) {
    u64(a.shape.size());
    for (auto d : a.shape) i64(d);
    out_.append(reinterpret_cast<const char*>(a.data.data()), a.data.size() * sizeof(double));
}

void Reader::fail(const std::string& what) const { throw ValueError("invalid snapshot bytes: " + what); }

const char* Reader::take(std::size_t n) {
    // Comparing n with what remains, instead of adding it to pos_, cannot wrap for a huge n, and
    // it keeps pos_ within the data.
    if (n > remaining()) fail("truncated");
    const char* p = s_.data() + pos_;
    pos_ += n;
    return p;
}

std::uint8_t Reader::u8() { return static_cast<std::uint8_t>(*take(1)); }

bool Reader::boolean() {
    const auto v = u8();
    if (v > 1) fail("a flag is neither 0 nor 1");
    return v == 1;
}

std::uint32_t Reader::u32() {
    std::uint32_t v;
    // The cursor can stand at any offset, so the value is copied out instead of read through a
    // possibly misaligned pointer.
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
}

std::uint64_t Reader::u64() {
    std::uint64_t v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
}

double Reader::f64() {
    double v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
}

std::uint64_t Reader::count(std::size_t min_size) {
    const std::uint64_t n = u64();
    // Dividing avoids the overflow that n * min_size could hit. With 20 bytes left and 8-byte
    // items, at most 2 pass; a min_size of 0 skips the check.
    if (min_size && n > remaining() / min_size) fail("a count exceeds the bytes that remain");
    return n;
}

std::string_view Reader::bytes() {
    const std::uint64_t n = count(1);
    return std::string_view(take(n), n);
}

std::optional<double> Reader::opt_f64() {
    if (!boolean()) return std::nullopt;
    return f64();
}

std::optional<std::int64_t> Reader::opt_i64() {
    if (!boolean()) return std::nullopt;
    return i64();
}

std::vector<double> Reader::f64s() {
    const std::uint64_t n = count(sizeof(double));
    std::vector<double> v(n);
    if (n) std::memcpy(v.data(), take(n * sizeof(double)), n * sizeof(double));
    return v;
}

std::vector<float> Reader::f32s() {
    const std::uint64_t n = count(sizeof(float));
    std::vector<float> v(n);
    if (n) std::memcpy(v.data(), take(n * sizeof(float)), n * sizeof(float));
    return v;
}

std::vector<std::int64_t> Reader::i64s() {
    const std::uint64_t n = count(sizeof(std::int64_t));
    std::vector<std::int64_t> v(n);
    if (n) std::memcpy(v.data(), take(n * sizeof(std::int64_t)), n * sizeof(std::int64_t));
    return v;
}

Mat Reader::mat() {
    const std::int64_t r = i64(), c = i64();
    // Signs are checked before the casts and c before the division. With 100 bytes left there is
    // room for 12 doubles, so 5 columns allow at most 2 rows.
    if (r < 0 || c < 0 || (c && static_cast<std::uint64_t>(r) > remaining() / sizeof(double) / static_cast<std::uint64_t>(c)))
        fail("a matrix is larger than the bytes that remain");
    Mat m(r, c);
    const std::size_t n = static_cast<std::size_t>(r * c) * sizeof(double);
    if (n) std::memcpy(m.data(), take(n), n);
    return m;
}

Vec Reader::vec() {
    std::vector<double> v = f64s();
    // The Map only views v; converting it to the returned Vec copies the values before v is
    // destroyed.
    return Eigen::Map<Vec>(v.data(), static_cast<Eigen::Index>(v.size()));
}

NdArray Reader::nd() {
    const std::uint64_t nd = count(sizeof(std::int64_t));
    std::vector<std::ptrdiff_t> shape;
    std::uint64_t total = 1;
    for (std::uint64_t k = 0; k < nd; ++k) {
        const std::int64_t d = i64();
        if (d < 0) fail("a negative extent");
        shape.push_back(d);
        if (d && total > remaining() / static_cast<std::uint64_t>(d)) fail("an array is larger than the bytes that remain");
        total *= static_cast<std::uint64_t>(d);
    }
    // The loop bounds elements by bytes, which keeps the product from wrapping; this check allows
    // for 8 bytes each. An empty shape leaves total at 1, so one value is read.
    if (total > remaining() / sizeof(double)) fail("an array is larger than the bytes that remain");
    NdArray a(shape);
    if (total) std::memcpy(a.data.data(), take(total * sizeof(double)), total * sizeof(double));
    return a;
}

void Reader::done() const {
    if (remaining()) fail(std::to_string(remaining()) + " bytes left over");
}

std::string frame(std::string_view type, std::string_view body) {
    Writer w;
    // The magic goes in raw, without a length. Type "ab" with a 5-byte body gives 8 + 4 + (8 + 2)
    // + (8 + 5) = 35 bytes.
    std::string out(kMagic);
    w.u32(kVersion);
    w.text(type);
    w.bytes(body);
    return out + w.take();
}

namespace {
Reader open_frame(std::string_view bytes, std::string& type) {
    if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic)
        throw ValueError("not a Veskarim snapshot: the bytes do not start with its magic number");
    Reader r(bytes.substr(kMagic.size()));
    const std::uint32_t version = r.u32();
    if (version != kVersion)
        throw ValueError("Veskarim snapshot of version " + std::to_string(version) + "; this build reads version " +
                         std::to_string(kVersion));
    type = r.text();
    Reader body = r.section();
    // The outer reader must end exactly where the body does; the body's own reader still stands at
    // its start.
    r.done();
    return body;
}
}  // namespace

// The returned Reader views into bytes, which must outlive it. Calling done() on it after the last
// field is left to the caller.
Reader unframe(std::string_view bytes, std::string_view type) {
    std::string got;
    Reader body = open_frame(bytes, got);
    if (got != type) throw ValueError("Veskarim snapshot of a " + got + ", not of a " + std::string(type));
    return body;
}

std::string type_of(std::string_view bytes) {
    std::string got;
    open_frame(bytes, got);
    return got;
}

}  // namespace vk::bin
