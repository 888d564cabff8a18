/*
 * Turns CSV bytes into a table of optional strings. read_file loads the whole file and hands it to
 * parse, which drops a byte order mark, checks the encoding, then pulls records one at a time from
 * the Parser. The first record that is not blank names the columns, and later ones become rows of
 * exactly that width. Failures to open, read, decode or split leave as ReadError.
 */
#include "prediction/csv.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/pyfmt.hpp"
#include "core/utf8.hpp"

namespace vk::csv {
namespace {

// Checks that text is well-formed UTF-8 (no surrogates), with the host codec's message otherwise.
void check_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* begin = p;
    while (p < end) {
        unsigned cp = 0;
        std::size_t n = utf8::decode(p, end, cp);
        if (n == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // Picks the wording by the byte where decoding stopped: 0xff can't start a sequence
            // and is an invalid start byte, while an encoded surrogate begins with 0xed, a valid
            // lead, and is reported as a bad continuation.
            const bool lead = *p < 0x80 || (*p >= 0xC2 && *p <= 0xF4);
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02x", unsigned(*p));
            throw ReadError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                            std::to_string(p - begin) + ": " + (lead ? "invalid continuation byte" : "invalid start byte"));
        }
        p += n;
    }
}

// The records of the text, each a list of fields, as Python's csv reader with
// the default dialect splits them (a blank line is an empty record).
class Parser {
public:
    // Only a view is kept, so the text must outlive the parser.
    explicit Parser(std::string_view text) : s_(text) {}

    // The next record, or nullopt at the end of the text.
    std::optional<std::vector<std::string>> next() {
        // A line break at the very end of the text therefore adds no empty record.
        if (pos_ >= s_.size()) return std::nullopt;
        std::vector<std::string> fields;
        std::string field;
        enum { StartField, InField, InQuoted, QuoteInQuoted } state = StartField;
        bool any = false;  // a field was started on this record
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            const bool eol = c == '\n' || c == '\r';
            switch (state) {
                case StartField:
                    if (eol) {
                        // Once any character was seen, the field open at the line break counts
                        // even if empty: "a,," gives three fields. A line holding only a pair of
                        // quotes gives one empty field, so it is not a blank record.
                        if (any) fields.push_back(std::move(field));
                        return end_line(c, std::move(fields));
                    }
                    any = true;
                    if (c == '"') state = InQuoted;
                    else if (c == ',') fields.emplace_back();
                    else field += c, state = InField;
                    break;
                case InField:
                    if (eol) {
                        fields.push_back(std::move(field));
                        return end_line(c, std::move(fields));
                    }
                    // The clear is needed because a moved-from string has unspecified content,
                    // which could leak into the next field. A quote met in this state is ordinary
                    // text.
                    if (c == ',') fields.push_back(std::move(field)), field.clear(), state = StartField;
                    else field += c;
                    break;
                case InQuoted:
                    if (c == '"') state = QuoteInQuoted;
                    else field += c;  // line breaks inside quotes belong to the field
                    break;
                case QuoteInQuoted:
                    if (c == '"') {
                        // A doubled quote stands for one quote and the field stays quoted, so
                        // "a""b" reads as a"b.
                        field += '"', state = InQuoted;
                    } else if (c == ',') {
                        fields.push_back(std::move(field)), field.clear(), state = StartField;
                    } else if (eol) {
                        fields.push_back(std::move(field));
                        return end_line(c, std::move(fields));
                    } else {
                        field += c, state = InField;  // text after a closing quote joins the field
                    }
                    break;
            }
        }
        // The text ended inside a record: its last field is kept, also an unclosed quoted one.
        if (any) fields.push_back(std::move(field));
        return fields;
    }

private:
    std::vector<std::string> end_line(char c, std::vector<std::string> fields) {
        // Takes CR LF as one break. Otherwise the LF would come back as an extra blank record and
        // shift the record numbers in parse's errors.
        if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
        return fields;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// The scan doesn't stop at a match, so the last of several columns with the same name wins;
// nullopt means there is none.
std::optional<std::size_t> Table::column(std::string_view name) const {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) at = i;
    return at;
}

Table parse(std::string_view text) {
    // Left in place, the mark would become part of the first column's name. Byte positions in
    // decoding errors are counted after it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    check_utf8(text);
    Parser parser(text);
    Table t;
    std::optional<std::vector<std::string>> rec;
    while ((rec = parser.next()) && rec->empty()) {}
    if (!rec) throw ReadError("No columns to parse from file");
    t.columns = std::move(*rec);
    // Counts records, not physical lines: the header is 1, blank records after it count, those
    // before it don't, and a quoted field spanning lines adds nothing. An overlong record after a
    // header and one blank line is reported as record 3.
    std::size_t line = 1;
    while ((rec = parser.next())) {
        ++line;
        if (rec->empty()) continue;
        if (rec->size() > t.columns.size())
            throw ReadError("Error tokenizing data: expected " + std::to_string(t.columns.size()) +
                            " fields in record " + std::to_string(line) + ", saw " + std::to_string(rec->size()));
        // Cells start as nullopt, so a short record is padded on the right and an empty field
        // looks the same as a missing one. With three columns, "a,,c" and "a" both have no value
        // in the second.
        std::vector<std::optional<std::string>> row(t.columns.size());
        for (std::size_t i = 0; i < rec->size(); ++i)
            if (!(*rec)[i].empty()) row[i] = std::move((*rec)[i]);
        t.rows.push_back(std::move(row));
    }
    return t;
}

Table read_file(const std::string& path) {
    // Binary mode leaves line breaks for the parser to interpret, and the smart pointer closes the
    // file on every exit, including the throws.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    auto os_error = [&](int err) {
        return ReadError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                         pyfmt::repr(utf8::lossy(path)));
    };
    if (!f) throw os_error(errno);
    std::string text;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    // fread returns 0 both at the end and on failure, so the error flag decides before a partial
    // text could be parsed. EIO stands in when errno was not set.
    if (std::ferror(f.get())) throw os_error(errno ? errno : EIO);
    return parse(text);
}

}  // namespace vk::csv
