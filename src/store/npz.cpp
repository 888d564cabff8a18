/*
 * Turns named numeric arrays into an in-memory ZIP of .npy members and back, using libzip. On the
 * way out, from() wraps doubles as an Array, npy() renders it with its text header, and write()
 * deflates the members into one byte string. On the way in, read() bounds each member's declared
 * size, lets parse_header() fill in type, order and shape, and takes the data once its length
 * matches. An Array keeps its bytes as stored, so byte swapping, widening and Fortran reordering
 * wait until to_f64().
 */
#include "store/npz.hpp"

#include <zip.h>

#include <cstring>
#include <memory>

#include "core/errors.hpp"
#include "core/numbits.hpp"
#include "core/pyfmt.hpp"

namespace vk::npz {
namespace {

// Six bytes: the hex escape ends at N, which is not a hex digit.
constexpr std::string_view kNpyMagic = "\x93NUMPY";

// Callers rely on this not returning: in read(), for example, the branch for an unknown format
// version leaves the header length unset.
[[noreturn]] void bad(const std::string& what) { throw ValueError("invalid .npz archive: " + what); }

// Complex passes here, so such arrays can be read and kept; to_f64() is where they are turned
// down.
bool numeric_kind(char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c'; }

// ---- the .npy header: a Python dict literal with three keys ----

struct HeaderParser {
    // A view, not a copy: the header text must outlive the parser.
    std::string_view s;
    std::size_t i = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    }
    // Skips blanks even when c does not follow, so a failed try may move i but never past a
    // meaningful character.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    void expect(char c) {
        if (!eat(c)) bad(std::string("unreadable .npy header (expected '") + c + "')");
    }
    // Accepts either quote character and knows no escape sequences: the text ends at the next
    // quote of the same kind.
    std::string quoted() {
        ws();
        if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) bad("unreadable .npy header (expected a quoted text)");
        const char q = s[i++];
        const std::size_t start = i;
        while (i < s.size() && s[i] != q) ++i;
        if (i >= s.size()) bad("unreadable .npy header (unterminated text)");
        // The length is taken from i before its increment, which then steps over the closing
        // quote.
        return std::string(s.substr(start, i++ - start));
    }
    std::int64_t integer() {
        ws();
        std::int64_t v = 0;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Tested before the multiplication: v is at most 2^56 here, so v * 10 + 9 stays far
            // below the 64-bit limit.
            if (v > (std::int64_t(1) << 56)) bad("an extent is too large");
            v = v * 10 + (s[i++] - '0');
        }
        if (i < s.size() && s[i] == 'L') ++i;  // written by old Python 2 numpy
        if (i == start) bad("unreadable .npy header (expected an extent)");
        return v;
    }
};

void parse_header(std::string_view text, Array& a) {
    HeaderParser p{text};
    p.expect('{');
    bool have_descr = false, have_order = false, have_shape = false;
    // Keys may come in any order. A comma after the last value is fine, because the loop then
    // meets the closing brace and stops.
    while (!p.eat('}')) {
        const std::string key = p.quoted();
        p.expect(':');
        p.ws();
        if (key == "descr") {
            // A structured type is written as a list, so it is caught here to get a clearer
            // message than quoted() would give.
            if (p.i < text.size() && text[p.i] == '[') bad("structured arrays are not read");
            a.descr = p.quoted();
            have_descr = true;
        } else if (key == "fortran_order") {
            p.ws();
            if (text.substr(p.i, 4) == "True") a.fortran = true, p.i += 4;
            else if (text.substr(p.i, 5) == "False") a.fortran = false, p.i += 5;
            else bad("unreadable .npy header (fortran_order)");
            have_order = true;
        } else if (key == "shape") {
            p.expect('(');
            // Handles "()" for a scalar, which leaves no extents, and "(3,)", where the comma is
            // eaten and the next eat() finds the parenthesis. Without a comma the parenthesis must
            // follow at once.
            while (!p.eat(')')) {
                a.shape.push_back(p.integer());
                if (!p.eat(',')) {
                    p.expect(')');
                    break;
                }
            }
            have_shape = true;
        } else {
            bad("unknown .npy header key '" + key + "'");
        }
        if (!p.eat(',')) {
            p.expect('}');
            break;
        }
    }
    if (!have_descr || !have_order || !have_shape) bad("a .npy header lacks descr, fortran_order or shape");
    const char order = a.descr.empty() ? '?' : a.descr[0];
    // Tested before the length check below, since an object type may be written without a size and
    // would otherwise be reported as merely unknown.
    if (a.kind() == 'O') bad("object arrays are refused (they would need unpickling)");
    if (a.descr.size() < 3 || (order != '<' && order != '>' && order != '|' && order != '='))
        bad("unknown element type '" + a.descr + "'");
    if (!numeric_kind(a.kind())) bad("element type '" + a.descr + "' is not numeric");
    const int size = a.itemsize();
    // to_f64() depends on this list: its last branch for each kind assumes 8 bytes without
    // testing. An itemsize() of 0, meaning an unreadable size, fails here too.
    const bool ok = (a.kind() == 'b' && size == 1) || ((a.kind() == 'i' || a.kind() == 'u') &&
                                                       (size == 1 || size == 2 || size == 4 || size == 8)) ||
                    (a.kind() == 'f' && (size == 2 || size == 4 || size == 8)) ||
                    (a.kind() == 'c' && (size == 8 || size == 16));
    if (!ok) bad("element type '" + a.descr + "' is not read");
}

using numbits::load;

struct ZipCloser {
    // Discarding frees the archive without writing anything, which suits both a finished read and
    // a write abandoned by an exception.
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};
struct FileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};

// Reads exactly n bytes of a member (ValueError for fewer or a damaged member).
void read_exact(zip_file_t* f, char* out, std::uint64_t n) {
    while (n) {
        // zip_fread may deliver less than asked for, hence the loop. With n of 0 nothing is read.
        const zip_int64_t got = zip_fread(f, out, n);
        if (got < 0) bad(std::string("damaged member: ") + zip_error_strerror(zip_file_get_error(f)));
        if (got == 0) bad("a member is shorter than its header says");
        out += got;
        n -= static_cast<std::uint64_t>(got);
    }
}

}  // namespace

// Reads the digits after the first two characters of descr, so "<f8" gives 8. Returns 0 for a
// non-digit or once the number has passed 1000, which also keeps v from overflowing.
int Array::itemsize() const {
    int v = 0;
    for (std::size_t i = 2; i < descr.size(); ++i) {
        if (descr[i] < '0' || descr[i] > '9' || v > 1000) return 0;
        v = v * 10 + (descr[i] - '0');
    }
    return v;
}

// An empty shape gives 1, the single element of a scalar, and a zero extent gives 0. The product
// is not checked for overflow here; read() bounds the shape against the bytes present.
std::size_t Array::count() const {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

Array from(const NdArray& a) {
    Array out;
    out.descr = "<f8";
    out.shape.assign(a.shape.begin(), a.shape.end());
    // The doubles are copied as they lie in memory, which agrees with "<f8" on a little-endian
    // host.
    out.data.assign(reinterpret_cast<const char*>(a.data.data()), a.data.size() * sizeof(double));
    return out;
}

// Expects an Array whose type has passed the checks of parse_header() and whose data holds count()
// * itemsize() bytes; neither is tested again.
NdArray to_f64(const Array& a) {
    NdArray out(std::vector<std::ptrdiff_t>(a.shape.begin(), a.shape.end()));
    const std::size_t n = a.count(), size = static_cast<std::size_t>(a.itemsize());
    const bool swap = a.descr[0] == '>';
    const char k = a.kind();
    if (k == 'c') throw TypeError("complex element type '" + a.descr + "' cannot become real weights");
    // With fewer than two axes, C and Fortran order lay out the elements identically, so the flag
    // can be ignored.
    if (k == 'f' && size == 8 && !swap && (!a.fortran || a.shape.size() < 2)) {
        std::memcpy(out.data.data(), a.data.data(), n * sizeof(double));  // already what the model holds
        return out;
    }
    // Holds the converted values still in stored order; any reordering is a separate step
    // afterwards.
    std::vector<double> flat(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char* p = a.data.data() + i * size;
        double v = 0;
        // Any nonzero byte counts as true. In the integer branches below, 64-bit values beyond
        // 2^53 may be rounded, as a double cannot hold them all.
        if (k == 'b') v = *p ? 1.0 : 0.0;
        else if (k == 'i')
            v = size == 1 ? double(*reinterpret_cast<const std::int8_t*>(p))
                : size == 2 ? double(load<std::int16_t>(p, swap))
                : size == 4 ? double(load<std::int32_t>(p, swap))
                            : double(load<std::int64_t>(p, swap));
        else if (k == 'u')
            v = size == 1 ? double(*reinterpret_cast<const std::uint8_t*>(p))
                : size == 2 ? double(load<std::uint16_t>(p, swap))
                : size == 4 ? double(load<std::uint32_t>(p, swap))
                            : double(load<std::uint64_t>(p, swap));
        else
            v = size == 2 ? numbits::half_to_double(load<std::uint16_t>(p, swap)) : size == 4 ? double(load<float>(p, swap)) : load<double>(p, swap);
        flat[i] = v;
    }
    if (!a.fortran || a.shape.size() < 2) {
        out.data = std::move(flat);
        return out;
    }
    // Fortran order: the first axis varies fastest in the stored bytes.
    const std::size_t nd = a.shape.size();
    // Strides count elements, not bytes. For shape (2, 3), fstride is {1, 2} and cstride is {3,
    // 1}.
    std::vector<std::size_t> fstride(nd, 1), cstride(nd, 1);
    for (std::size_t d = 1; d < nd; ++d) fstride[d] = fstride[d - 1] * static_cast<std::size_t>(a.shape[d - 1]);
    // The test decrements d before the body runs, so the first pass uses nd - 2 and the unsigned
    // index stops cleanly at 0. nd is at least 2 here.
    for (std::size_t d = nd - 1; d-- > 0;) cstride[d] = cstride[d + 1] * static_cast<std::size_t>(a.shape[d + 1]);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t rest = i, src = 0;
        // Splits the C-order position i into one index per axis and rebuilds the stored position.
        // With shape (2, 3), i = 4 gives indices 1 and 1, so src = 1 * 1 + 1 * 2 = 3.
        for (std::size_t d = 0; d < nd; ++d) {
            const std::size_t idx = rest / cstride[d];
            rest %= cstride[d];
            src += idx * fstride[d];
        }
        out.data[i] = flat[src];
    }
    return out;
}

std::string npy(const Array& a) {
    std::vector<std::ptrdiff_t> dims(a.shape.begin(), a.shape.end());
    std::string header = "{'descr': '" + a.descr + "', 'fortran_order': " + (a.fortran ? "True" : "False") +
                         ", 'shape': " + pyfmt::shape(dims) + ", }";
    // Counts magic, two version bytes, two length bytes, the dictionary and the final newline. The
    // padding makes the data start at a multiple of 64: a 57-character dictionary gives 68, so 60
    // spaces are added and the data begins at 128.
    const std::size_t unpadded = kNpyMagic.size() + 2 + 2 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string out(kNpyMagic);
    out += '\x01';
    // Appended as a char; as a string literal, the zero byte would end the text and add nothing.
    out += '\x00';
    // The length is stored low byte first and covers padding and newline, 118 in the example
    // above.
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>((header.size() >> 8) & 0xff);
    out += header;
    out += a.data;
    return out;
}

std::string write(const Archive& archive) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src) throw ValueError(std::string("cannot build an archive: ") + zip_error_strerror(&err));
    // Opening the archive hands one reference to libzip, which closing gives up. This second one
    // keeps the source alive so that the finished bytes can be read from it.
    zip_source_keep(src);
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep_src(src, &zip_source_free);
    std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_TRUNCATE, &err));
    if (!z) throw ValueError(std::string("cannot build an archive: ") + zip_error_strerror(&err));
    std::vector<std::string> members;  // the buffers must live until the archive is closed
    // libzip is given pointers into these strings, so reserving up front keeps the vector from
    // reallocating and moving them.
    members.reserve(archive.size());
    for (const auto& [key, arr] : archive) {
        members.push_back(npy(arr));
        const std::string& m = members.back();
        zip_source_t* s = zip_source_buffer(z.get(), m.data(), m.size(), 0);
        if (!s) throw ValueError(std::string("cannot build an archive: ") + zip_strerror(z.get()));
        // With the overwrite flag, a repeated key replaces the earlier member instead of failing.
        const zip_int64_t idx = zip_file_add(z.get(), (key + ".npy").c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            // Ownership of s passes to the archive only when the add succeeds, so it must be freed
            // here on failure.
            zip_source_free(s);
            throw ValueError(std::string("cannot build an archive: ") + zip_strerror(z.get()));
        }
        zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    }
    // zip_close frees the archive on success but not on failure. Releasing it first avoids a
    // double free, and the failure path copies the message before discarding the handle it belongs
    // to.
    zip_t* raw = z.release();
    if (zip_close(raw) < 0) {
        std::string msg = zip_strerror(raw);
        zip_discard(raw);
        throw ValueError("cannot build an archive: " + msg);
    }
    zip_stat_t st;
    if (zip_source_stat(src, &st) < 0 || zip_source_open(src) < 0) throw ValueError("cannot read the built archive");
    std::string out(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t got = st.size ? zip_source_read(src, out.data(), st.size) : 0;
    zip_source_close(src);
    if (got != static_cast<zip_int64_t>(st.size)) throw ValueError("cannot read the built archive");
    return out;
}

Archive read(std::string_view bytes, std::uint64_t max_bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) bad(zip_error_strerror(&err));
    // Opening takes over src on success; on failure it still belongs to this function, which frees
    // it below.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!z) {
        zip_source_free(src);
        bad(std::string("not a ZIP container (") + zip_error_strerror(&err) + ")");
    }
    Archive out;
    std::uint64_t total = 0;
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) < 0) bad(zip_strerror(z.get()));
        std::string name = st.name ? st.name : "";
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".npy") != 0) bad("member '" + name + "' is not a .npy array");
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) bad("member '" + name + "' has no size");
        // Deflate cannot expand data more than about 1032 times: a larger claim is a lie.
        if (st.size > max_bytes - total || st.size > st.comp_size * 1100 + 4096) bad("member '" + name + "' is too large");
        std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
        if (!f) bad(zip_strerror(z.get()));
        char pre[10];
        if (st.size < 10) bad("member '" + name + "' is too short for a .npy array");
        read_exact(f.get(), pre, 10);
        if (std::string_view(pre, 6) != kNpyMagic) bad("member '" + name + "' is not a .npy array");
        const int major = static_cast<unsigned char>(pre[6]);
        std::uint64_t hlen, hstart = 10;
        if (major == 1) {
            // Little-endian, as npy() writes it: bytes 118 and 0 give 118. Versions 2 and 3 use
            // four length bytes, so their header text starts two bytes later.
            hlen = static_cast<unsigned char>(pre[8]) | (static_cast<unsigned>(static_cast<unsigned char>(pre[9])) << 8);
        } else if (major == 2 || major == 3) {
            char more[2];
            read_exact(f.get(), more, 2);
            hlen = static_cast<unsigned char>(pre[8]) | (std::uint64_t(static_cast<unsigned char>(pre[9])) << 8) |
                   (std::uint64_t(static_cast<unsigned char>(more[0])) << 16) |
                   (std::uint64_t(static_cast<unsigned char>(more[1])) << 24);
            hstart = 12;
        } else {
            bad("member '" + name + "' has .npy format version " + std::to_string(major));
        }
        // Checked before the header string is allocated, so its size stays within the limit
        // already applied to the member.
        if (hlen > st.size - hstart) bad("member '" + name + "' has a header longer than itself");
        std::string header(hlen, '\0');
        read_exact(f.get(), header.data(), hlen);
        Array a;
        parse_header(header, a);
        // The data must be exactly what the header's shape and type need.
        std::uint64_t need = static_cast<std::uint64_t>(a.itemsize());
        // Dividing the bytes left by d, rather than multiplying first, keeps need from
        // overflowing. For "<f8" and shape (2, 3) it goes 8, 16, 48. A zero extent makes need 0,
        // and it stays 0.
        for (auto d : a.shape) {
            if (d < 0 || (d && need > (st.size - hstart - hlen) / static_cast<std::uint64_t>(d)))
                bad("member '" + name + "' holds fewer bytes than its shape needs");
            need *= static_cast<std::uint64_t>(d);
        }
        if (need != st.size - hstart - hlen) bad("member '" + name + "' does not hold what its header describes");
        a.data.resize(need);
        if (need) read_exact(f.get(), a.data.data(), need);
        char probe;
        // Reading on past the data makes libzip reach the member's end and compare its checksum. A
        // result of 1 means surplus bytes, a negative one an error; only 0 is a proper end.
        if (zip_fread(f.get(), &probe, 1) != 0) bad("member '" + name + "' is damaged (checksum or length)");
        total += st.size;
        // The key is the member name without ".npy", undoing what write() appended.
        out.emplace_back(name.substr(0, name.size() - 4), std::move(a));
    }
    return out;
}

}  // namespace vk::npz
